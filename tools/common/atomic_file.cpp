#include "tools/common/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

// The temporary file a signal must remove; empty when there is none.
static char s_pending[4096];

static void remove_pending_and_die(int sig)
{
    if (s_pending[0] != '\0')
        unlink(s_pending);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void watch_signals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = remove_pending_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, NULL);
    }
}

static std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static int fail(std::string* error, const std::string& what)
{
    if (error)
        *error = what + ": " + strerror(errno);
    return -1;
}

// Blocks the signals that remove the pending file while it is registered,
// so that a signal never misses a file that exists.
static void block_signals(sigset_t* saved)
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, saved);
}

// The file system's unnamed file in `folder`: it has no name to leave
// behind until it is linked.  Its descriptor, with the path it is read back
// and linked by in *procPath, or -1 where the kernel or the file system
// have none, or /proc is not there to reach it by.
static int open_unnamed(const std::string& folder, std::string* procPath)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    *procPath = "/proc/self/fd/" + std::to_string(fd);
    if (access(procPath->c_str(), F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "OUT.tmp-" and six random letters or digits, as mkstemp names its files.
static std::string temporary_name(const std::string& path)
{
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {0};
    if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) {
        // Any name will do: one taken already is tried again.
        for (unsigned char& r : random)
            r = (unsigned char)rand();
    }
    std::string name = path + ".tmp-";
    for (unsigned char r : random)
        name += LETTERS[r % (sizeof LETTERS - 1)];
    return name;
}

int output_check(const std::string& path, const std::vector<ReadFile>& inputs, std::string* error)
{
    const std::string refused = "cannot put the file in place as " + path + ": ";
    struct stat named, st;
    // Nothing there yet, or nothing to be seen: creating the file says why.
    if (lstat(path.c_str(), &named) != 0)
        return 0;
    const char* viaLink = S_ISLNK(named.st_mode) ? "a link to " : "";
    if (stat(path.c_str(), &st) != 0) {
        *error = refused + "it is a link that leads nowhere (" + strerror(errno) + ")";
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = refused + "it is " + viaLink + file_kind(st.st_mode) + ", not a regular file";
        return -1;
    }
    for (const ReadFile& input : inputs) {
        struct stat seen;
        if (stat(input.first.c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
            *error = refused + "it is " + input.second + " " + input.first;
            return -1;
        }
    }
    return 0;
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (m_named) {
        unlink(m_temp.c_str());
        s_pending[0] = '\0';
    }
    m_named = false;
    m_temp.clear();
}

int AtomicFile::give_up(std::string* error, const std::string& what)
{
    int saved = errno;
    discard();
    errno = saved;
    return fail(error, what);
}

int AtomicFile::open(const std::string& path, std::string* error)
{
    discard();
    m_path = path;
    if (output_check(path, {}, error) != 0)
        return -1;
    std::string temp = path + ".tmp-XXXXXX";
    if (temp.size() >= sizeof s_pending) {
        errno = ENAMETOOLONG;
        return fail(error, "cannot write " + path);
    }
    m_fd = open_unnamed(folder_of(path), &m_temp);
    if (m_fd >= 0)
        return 0;
    watch_signals();
    sigset_t saved;
    block_signals(&saved);
    m_fd = mkstemp(&temp[0]);
    if (m_fd >= 0) {
        m_temp = temp;
        m_named = true;
        memcpy(s_pending, temp.c_str(), temp.size() + 1);
    }
    int mkstempErrno = errno;
    sigprocmask(SIG_SETMASK, &saved, NULL);
    if (m_fd < 0) {
        errno = mkstempErrno;
        return fail(error, "cannot create a file in " + folder_of(path));
    }
    // mkstemp makes it private; the package is an ordinary file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(m_fd, 0666 & ~mask);
    return 0;
}

int AtomicFile::write(const void* data, size_t size, std::string* error)
{
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = ::write(m_fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return give_up(error, "cannot write " + m_path);
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

// The unnamed file linked as OUT; where OUT exists, linked under a
// temporary name that is renamed over OUT at once (a link cannot replace a
// file).  0, or -1 (errno set) with no name of it left.
int AtomicFile::link_in_place()
{
    if (linkat(AT_FDCWD, m_temp.c_str(), AT_FDCWD, m_path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    watch_signals();
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = temporary_name(m_path);
        sigset_t saved;
        block_signals(&saved);
        int linked = linkat(AT_FDCWD, m_temp.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked == 0)
            memcpy(s_pending, name.c_str(), name.size() + 1);
        int linkErrno = errno;
        sigprocmask(SIG_SETMASK, &saved, NULL);
        if (linked != 0 && linkErrno == EEXIST)
            continue;
        if (linked != 0) {
            errno = linkErrno;
            return -1;
        }
        int renamed = rename(name.c_str(), m_path.c_str());
        int renameErrno = errno;
        if (renamed != 0)
            unlink(name.c_str());
        s_pending[0] = '\0';
        errno = renameErrno;
        return renamed;
    }
    errno = EEXIST;
    return -1;
}

int AtomicFile::commit(std::string* error)
{
    if (m_fd < 0) {
        errno = EBADF;
        return fail(error, "cannot write " + m_path);
    }
    // What OUT names may have changed while the bytes were written.
    if (output_check(m_path, {}, error) != 0) {
        discard();
        return -1;
    }
    if (fsync(m_fd) != 0)
        return give_up(error, "cannot write " + m_path);
    if (m_named) {
        int closed = close(m_fd);
        m_fd = -1;
        if (closed != 0)
            return give_up(error, "cannot write " + m_path);
        if (rename(m_temp.c_str(), m_path.c_str()) != 0)
            return give_up(error, "cannot put the file in place as " + m_path);
        s_pending[0] = '\0';
    } else {
        // Linked by its descriptor, which stays open until it has a name.
        if (link_in_place() != 0)
            return give_up(error, "cannot put the file in place as " + m_path);
        close(m_fd);  // flushed and in place: a failing close loses nothing
        m_fd = -1;
    }
    m_named = false;
    m_temp.clear();
    // The new name itself reaches the medium with the folder.
    int dir = ::open(folder_of(m_path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
