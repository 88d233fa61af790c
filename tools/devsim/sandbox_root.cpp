/*
 * Turns a ROOT argument into a path devsim can work with, and reads and removes files under it. A
 * ROOT that need not exist yet goes through sandbox_absolute, which works on text alone, and
 * sandbox_root_path_problem. An existing sandbox goes through sandbox_root_check, which resolves
 * it, applies the same path rules and then looks at each file and folder a run depends on. The
 * checks return the complaint as text, and an empty string means no problem.
 */
#include "tools/devsim/sandbox_root.h"

#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fixtures/sandbox_device.h"
#include "platform/paths.h"

const char SANDBOX_MARKER[] = ".devsim-sandbox";

// Works on the text only: "/tmp/../a//b/" becomes "/a/b", and links are not looked at. A ".." at
// the top has nothing to take away and is dropped, as the kernel does at "/".
std::string sandbox_absolute(const std::string& root)
{
    std::string path = root;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        path = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
    }
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string sandbox_root_path_problem(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "the sandbox root must be an absolute path";
    if (path == "/")
        return "\"/\" is this PC's own root, not a sandbox device";
    for (char c : path)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              strchr("/._+-", c) != NULL))
            return "the updater takes a sandbox root made only of A-Z a-z 0-9 / . _ + -, and " +
                   path + " holds '" + std::string(1, c) + "'";
    return "";
}

// True when root/rel is a plain file (a plain folder with `folder`) and
// every folder on the way from root is one too: a link anywhere could lead
// the updater, or devsim's own writes, to this PC's files.
static bool plain_below(const std::string& root, const std::string& rel, bool folder = false)
{
    std::string path = root;
    // Goes down one component a turn: for "var/log" it looks at root/var and then at root/var/log.
    for (size_t start = 0; start < rel.size();) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos)
            slash = rel.size();
        path += "/" + rel.substr(start, slash - start);
        start = slash + 1;
        // Tested after stepping over the slash, so in a path with a trailing slash, such as
        // "mnt/updatesd/", "updatesd" still counts as the last component.
        bool last = start >= rel.size();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return false;
        // Only the last component may be a file, and only without `folder`. As lstat does not
        // follow links, a link is neither a file nor a folder here and fails both tests.
        if (last && !folder ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// A dangling link exists too, since lstat looks at the link and not at its target.
static bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string sandbox_root_check(const std::string& root, std::string* real)
{
    char resolved[PATH_MAX];
    // Links on the way to ROOT are resolved here and so are allowed; plain_below refuses only
    // those inside the sandbox.
    if (realpath(root.c_str(), resolved) == NULL)
        return "cannot find " + root + ": " + strerror(errno);
    std::string path = resolved;
    std::string problem = sandbox_root_path_problem(path);
    if (!problem.empty())
        return problem;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return root + " is not a folder";
    if (!plain_below(path, SANDBOX_MARKER))
        return root + " is not a sandbox device made by devsim init (it has no " +
               SANDBOX_MARKER + ")";
    // Image files only: a link could lead the updater to a real disk.
    for (const char* device : {MMC_DEVICE, MMC_PARTITION1, FS_PARTITION_DEVICE, FB_DEVICE,
                               BLOCK_COUNT_FILE}) {
        // The constants are device paths from "/"; without the first slash they are relative to
        // ROOT.
        const char* rel = device + 1;
        if (!plain_below(path, rel))
            return root + "/" + rel +
                   " is missing or not a plain file, or a link is on its way: not a sandbox devsim can run";
    }
    // devsim run writes the package and the logs there.
    for (const char* rel : {UPDATE_DIR + 1, "var/log"})
        if (!plain_below(path, rel, true))
            return root + "/" + rel +
                   " is missing or not a plain folder, or a link is on its way: not a sandbox devsim can run";
    // The updater finds reboot along ROOT/usr/sbin, ROOT/usr/bin, ROOT/sbin:
    // the stub in sbin must be the first, and a stub.
    for (const char* rel : {"usr/sbin/" REBOOT_COMMAND, "usr/bin/" REBOOT_COMMAND})
        if (exists(path + "/" + rel))
            return root + "/" + rel + " would be run instead of the sandbox's " REBOOT_COMMAND " stub";
    if (!plain_below(path, SANDBOX_REBOOT))
        return root + "/" SANDBOX_REBOOT
                      " is missing or not a plain file, or a link is on its way: not a sandbox devsim can run";
    *real = path;
    // *real has been set only on this path, so a caller that gets a complaint must not use it.
    return "";
}

// A file that cannot be opened gives the same empty string as an empty one, so callers cannot tell
// the two apart.
std::string sandbox_read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sandbox_read_line(const std::string& path)
{
    std::string text = sandbox_read_text(path);
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    // An entry that is already gone counts as removed. Any other failure returns -1, which makes
    // nftw stop and leaves the rest of the tree in place.
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

void sandbox_remove_tree(const std::string& path)
{
    // FTW_DEPTH visits the contents before their folder, as remove takes only empty folders.
    // FTW_PHYS keeps the walk from following links, so a link is deleted and its target stays. The
    // 16 limits how many folders are held open at once, not the depth.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
