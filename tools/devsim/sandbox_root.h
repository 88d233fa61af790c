// The folders devsim works on.  A slip on the command line must never point
// the updater at the PC's own /dev, so every command but init takes only a
// folder that devsim init made: it carries a marker file, and its device
// files are plain image files, never links to real devices.
#pragma once

#include <string>

// Inside ROOT: the marker devsim init leaves.
extern const char SANDBOX_MARKER[];

// The absolute form of `root` without resolving links (so it names a folder
// that does not exist yet): the current folder put in front of a relative
// path, "." and ".." and doubled slashes taken out.
std::string sandbox_absolute(const std::string& root);

// "" when `path` can be an updater's sandbox root (absolute, not "/", made
// of A-Z a-z 0-9 / . _ + - only); otherwise why not.
std::string sandbox_root_path_problem(const std::string& path);

// Checks that `root` is a sandbox device devsim init made and gives its real
// absolute path in *real.  "" when it is; otherwise why not, for people.
std::string sandbox_root_check(const std::string& root, std::string* real);

// Removes `path` and everything below it, links not followed; what is
// missing already counts as removed.
void sandbox_remove_tree(const std::string& path);

// The whole of a small file, or "" when it cannot be read.
std::string sandbox_read_text(const std::string& path);

// The first line of a small file without its line feed; "" when missing.
std::string sandbox_read_line(const std::string& path);
