// The sandbox's walls: whether a device path, resolved below the root the
// way the kernel resolves it, stays there.
//
// A link on the way that leads out of the root (an absolute target
// elsewhere, or ".." up past the root) would let the program write this
// PC's own files or run its commands, and so would a folder or file that
// is this PC's own under the same name (a bind mount of /dev, say).  Links
// that stay inside are fine.  A path in /dev/ may end in a link to a loop
// device, /dev/zero or /dev/full: the block devices of tests, harmless by
// their kind.  Used by platform.cpp alone.
//
// Nor may anything on the way be a mount point (a bind mount of any folder
// or file is a way out), nor a device node other than one of the tests'
// kinds at the end of a /dev/ path, judged by its number.  What a /dev/ or
// /sys/ path ends at must be a regular file (or such a device): a FIFO
// there would hang the program.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

struct ConfineRoot {
    const char* given;  // the root as UPDATER_ROOT names it (no trailing slash)
    const char* real;   // the same, links resolved
    // A host tool's own eMMC image that the last link of a /dev/ path may
    // lead to (see platform_allow_image); none when hasImage is 0.
    int hasImage;
    dev_t imageDevice;
    ino_t imageInode;
};

// 0 when the absolute device path `path` stays below the root; -1 with the
// reason in `why` ("leads out of the sandbox: ROOT/dev links to /tmp/x").
// What does not exist yet stays inside: nothing there can lead anywhere;
// what cannot be looked at does not.
int confine_check(const ConfineRoot& root, const char* path, char* why, size_t whySize);

// 0 when a file of status `st`, just opened as the device path `path` after
// confine_check took it, is still of a kind a sandbox takes there; -1 with
// the reason in `why`.
int confine_opened(const char* path, const struct stat& st, char* why, size_t whySize);
