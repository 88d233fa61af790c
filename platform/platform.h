// The one place that knows where the device's files really are.
//
// On the reader every path is used as written.  On a PC the program runs in
// a sandbox: UPDATER_ROOT names a folder that stands for the device's "/",
// and every absolute platform path (device files, sysfs files, the update
// card, an absolute package path) is opened below it.  Relative paths are
// used as given.  Standard output keeps naming paths as the device would;
// only shell command lines carry resolved paths, because the shell opens them.
//
// A sandbox cannot reach the PC it runs on: every platform path must stay
// below the root as the kernel resolves it (platform/confine.h says what
// leads out).  Every file the layer opens is closed on exec, so the
// commands the program starts hold none of its descriptors.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

// Longest resolved path the layer hands out, terminating NUL included.
enum { PLATFORM_PATH_MAX = 4096 };

// Reads UPDATER_ROOT (call once, at start).  Unset or empty: device mode.
// Set: it must be an absolute path to an existing directory that is not, and
// does not resolve to, "/" (nor is "/" mounted elsewhere), made only of
// A-Z a-z 0-9 / . _ + - ; the device files, the sysfs files, the update
// card's and the key file's folders, the command folders (usr/sbin, usr/bin,
// sbin, bin) and every command in them must stay below it.  Then PATH
// becomes those command folders, so reboot, mkdosfs and update-wf can only
// come from the sandbox.
// Returns 0, or -1 after printing one line on standard error (the caller
// exits with status 2 before touching anything; until the next call every
// platform path is refused).
int platform_init(void);

// A host tool that reads an eMMC image the user named puts it behind
// dev/mmcblk0 of a root of its own, a link out of that root: from this call
// on, the last link of a /dev/ path may lead to that file (NULL: to none
// again).  The updater never calls it.
void platform_allow_image(const char* image);

// "" on the device, the sandbox root otherwise (no trailing slash).
const char* platform_root(void);

// Writes the real location of `path` into buf and returns buf; returns NULL
// (buf holding "") with errno ENAMETOOLONG when it does not fit in `size`
// bytes, EXDEV when it leads out of the sandbox (after one line on standard
// error saying where).
const char* platform_path(const char* path, char* buf, size_t size);

// 0 when the platform path `path` stays in the sandbox (always on the
// device, and for a relative path); -1 after one line on standard error.
// For a path known at start that is opened later (the package's), so that
// it is refused before anything is touched; every opening checks again.
int platform_confined(const char* path);

// open(2), fopen(3) and access(2) on a platform path; what they open is
// closed on exec.
int platform_open(const char* path, int flags, mode_t mode = 0);
FILE* platform_fopen(const char* path, const char* mode);
int platform_access(const char* path, int mode);
// opendir(3) on a platform path (a sysfs class folder, whose entries the
// caller names below the same path); closed on exec like the rest.
DIR* platform_opendir(const char* path);

// Reading a file that only a regular file may stand for (a package, a
// configuration, a key list): a FIFO or a device is refused without waiting
// for a writer.  open_regular_file: open(path, O_RDONLY | O_CLOEXEC) of a
// path used as it is (resolved already, or a host tool's own); the
// descriptor, with the file's status in *st, or -1 with *notRegular set to 1
// when the path is no regular file (otherwise 0, and errno says why).  fopen_regular_file: the
// same as a stream, NULL for -1.  platform_fopen_regular_file: the same for a
// platform path.
int open_regular_file(const char* path, struct stat* st, int* notRegular);
FILE* fopen_regular_file(const char* path, int* notRegular);
FILE* platform_fopen_regular_file(const char* path, int* notRegular);

// What a file of mode `mode` is, for people: "a FIFO", "a character
// device", "a folder"...
const char* file_kind(mode_t mode);

// ioctl(2) on a descriptor from platform_open.  A regular file standing for
// /dev/fb0 is an emulated e-ink panel: its requests are answered here, logged
// to dev/fb0.log and shown on dev/fb0.panel.  Any other descriptor gets the
// real request (which simply fails on an image file where only a block
// device would understand it).  `arg` is the request's argument: a value, or
// the address of its record.
int platform_ioctl(int fd, unsigned long request, unsigned long arg);

// system(3) on a command line whose paths the caller has resolved; standard
// output is flushed first, so the command's own output lands after ours.
int platform_system(const char* command);
