#include "platform/confine.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/platform.h"

enum {
    LINKS_MOST = 40,  // as many as the kernel follows in one lookup
    // Device numbers of Linux (Documentation/admin-guide/devices.txt).
    MEM_MAJOR_NUMBER = 1,
    ZERO_MINOR_NUMBER = 5,
    FULL_MINOR_NUMBER = 7,
    LOOP_MAJOR_NUMBER = 7,
    BLOCK_EXT_MAJOR_NUMBER = 259,  // partitions of a loop device: loop0p1
};

static const char* digits_end(const char* p)
{
    // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    while (isdigit((unsigned char)*p))
        ++p;
    return p;
}

// "/dev/loopN" or "/dev/loopNpM".
static int loop_device_name(const char* path)
{
    // Accepts "/dev/loop0" and "/dev/loop0p1"; refuses "/dev/loop", "/dev/loop0p" and
    // "/dev/loop-control", since digits must follow both the prefix and the "p".
    static const char prefix[] = "/dev/loop";
    if (strncmp(path, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char* p = path + sizeof prefix - 1;
    const char* end = digits_end(p);
    if (end == p)
        return 0;
    if (*end == 'p') {
        p = end + 1;
        end = digits_end(p);
        if (end == p)
            return 0;
    }
    return *end == '\0';
}

// 1 when st_rdev is a device of the tests' kinds: /dev/zero or /dev/full
// (character), a loop device (block), or with `partitions` a loop device's
// partition, whose major number it shares with other disks' partitions.
static int device_of_tests(const struct stat& st, int partitions)
{
    if (S_ISCHR(st.st_mode))
        return st.st_rdev == makedev(MEM_MAJOR_NUMBER, ZERO_MINOR_NUMBER) ||
               st.st_rdev == makedev(MEM_MAJOR_NUMBER, FULL_MINOR_NUMBER);
    if (S_ISBLK(st.st_mode))
        return major(st.st_rdev) == LOOP_MAJOR_NUMBER ||
               (partitions && major(st.st_rdev) == BLOCK_EXT_MAJOR_NUMBER);
    return 0;
}

// 1 when the link `link` ends at a device a sandbox may use: a loop device,
// /dev/zero, /dev/full or the host tool's own image, by name and number.
static int harmless_device(const ConfineRoot& root, const char* link)
{
    char real[PATH_MAX];
    struct stat st;
    if (realpath(link, real) == NULL || stat(real, &st) != 0)
        return 0;
    if (root.hasImage && st.st_dev == root.imageDevice && st.st_ino == root.imageInode)
        return 1;
    if (S_ISCHR(st.st_mode))
        return (strcmp(real, "/dev/zero") == 0 || strcmp(real, "/dev/full") == 0) &&
               device_of_tests(st, 0);
    return S_ISBLK(st.st_mode) && loop_device_name(real) && device_of_tests(st, 1);
}

// Files that only a regular file may stand for in a sandbox: what the
// device has in /dev/ and /sys/.  A FIFO there would hang the program (the
// shell's "echo 1 > flag" included), a socket is nothing it can use; a
// folder fails its reads and writes as any broken file does, and is left to
// them.  Under /dev/, the tests' devices too.
static int wants_file(const char* path)
{
    return strncmp(path, "/dev/", 5) == 0 || strncmp(path, "/sys/", 5) == 0;
}

static int file_or_folder(const struct stat& st)
{
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// What a sandbox takes at `at`, where the walk of the device path `path`
// (a /dev/ path when `device`) found a file of status `st` that is no link:
// 0, or -1 with the reason in `why`.  A device node is judged by its number
// (an unpacked device file system carries mmcblk0 as 179:0, which on a PC
// with a card reader is the PC's own card).
static int kind_allowed(const char* path, int device, int last, const char* at, const struct stat& st,
                        char* why, size_t whySize)
{
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (device && last && device_of_tests(st, 0))
            return 0;
        snprintf(why, whySize,
                 "is a device a sandbox may not use: %s is %s %u:%u (a sandbox takes loop devices,"
                 " /dev/zero and /dev/full at a /dev/ path)",
                 at, file_kind(st.st_mode), major(st.st_rdev), minor(st.st_rdev));
        return -1;
    }
    if (!last || !wants_file(path) || file_or_folder(st))
        return 0;
    snprintf(why, whySize, "may only be a regular file%s: %s is %s", device ? " or a device of the tests" : "",
             at, file_kind(st.st_mode));
    return -1;
}

// 1 when `at` (no link) is where a file system, or a bind mount of a folder
// or file, is mounted.  A bind mount within one file system keeps the
// device number, so the kernel's own word is taken (since Linux 5.8; the
// mount ID itself reads 0 under qemu-arm's user mode, which the ARM tests
// run under).  Older kernels do not say: there a mount of another file
// system is still told by its device number.
static int mount_point(const char* at, const struct stat& st)
{
    struct statx sx;
    if (statx(AT_FDCWD, at, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    char parent[PLATFORM_PATH_MAX];
    struct stat up;
    snprintf(parent, sizeof parent, "%s", at);
    *strrchr(parent, '/') = '\0';
    return stat(parent[0] != '\0' ? parent : "/", &up) == 0 && up.st_dev != st.st_dev;
}

int confine_opened(const char* path, const struct stat& st, char* why, size_t whySize)
{
    int device = strncmp(path, "/dev/", 5) == 0;
    if (file_or_folder(st) || (!wants_file(path) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)))
        return 0;
    // The walk before the opening judged the device by its name too.
    if (device && device_of_tests(st, 1))
        return 0;
    snprintf(why, whySize, "changed while it was opened: it is now %s", file_kind(st.st_mode));
    return -1;
}

// What follows `prefix` in `path` when path is prefix or below it, else NULL.
static const char* below(const char* path, const char* prefix)
{
    size_t n = strlen(prefix);
    // The character after the prefix must end a name: with prefix "/tmp/box", "/tmp/box/dev" gives
    // "/dev", while "/tmp/boxes" gives NULL.
    if (strncmp(path, prefix, n) != 0 || (path[n] != '/' && path[n] != '\0'))
        return NULL;
    return path + n;
}

// `what` must take exactly two strings; callers with less to say pass "" for the second.
static int refuse(char* why, size_t whySize, const char* what, const char* a, const char* b)
{
    snprintf(why, whySize, what, a, b);
    return -1;
}

int confine_check(const ConfineRoot& root, const char* path, char* why, size_t whySize)
{
    static const char tooLong[] = "cannot be followed: the way is longer than %s%s";
    char at[PLATFORM_PATH_MAX];    // walked so far: real, below the root, no link in it
    char rest[PLATFORM_PATH_MAX];  // still to walk
    char target[PLATFORM_PATH_MAX];
    char lastLink[PLATFORM_PATH_MAX] = "", lastTarget[PLATFORM_PATH_MAX] = "";  // for people
    size_t realLength = strlen(root.real);
    if (realLength >= sizeof at || strlen(path) >= sizeof rest)
        return refuse(why, whySize, tooLong, "PATH_MAX", "");
    memcpy(at, root.real, realLength + 1);
    size_t atLength = realLength;
    strcpy(rest, path);
    int device = strncmp(path, "/dev/", 5) == 0;
    int links = 0;

    for (const char* next = rest;;) {
        next += strspn(next, "/");
        if (*next == '\0')
            return 0;
        const char* name = next;
        size_t n = strcspn(name, "/");
        next += n;
        if (n == 1 && name[0] == '.')
            continue;
        if (n == 2 && name[0] == '.' && name[1] == '.') {
            if (atLength == realLength && links == 0)
                return refuse(why, whySize, "leads out of the sandbox: \"..\" climbs above %s%s",
                              root.given, "");
            if (atLength == realLength)
                return refuse(why, whySize,
                              "leads out of the sandbox: %s links to %s, which climbs above the root",
                              lastLink, lastTarget);
            while (at[--atLength] != '/') {
            }
            at[atLength] = '\0';
            continue;
        }
        if (atLength + 1 + n >= sizeof at)
            return refuse(why, whySize, tooLong, "PATH_MAX", "");
        at[atLength] = '/';
        memcpy(at + atLength + 1, name, n);
        atLength += 1 + n;
        at[atLength] = '\0';

        struct stat st, host;
        if (lstat(at, &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return 0;
            return refuse(why, whySize, "cannot be followed: %s: %s", at, strerror(errno));
        }
        const char* devicePath = at + realLength;
        if (lstat(devicePath, &host) == 0 && host.st_dev == st.st_dev && host.st_ino == st.st_ino)
            return refuse(why, whySize, "leads out of the sandbox: %s is this PC's own %s", at,
                          devicePath);
        int last = next[strspn(next, "/")] == '\0';
        if (!S_ISLNK(st.st_mode) && mount_point(at, st))
            return refuse(why, whySize, "leads out of the sandbox: %s is a mount point%s", at, "");
        if (!S_ISLNK(st.st_mode)) {
            if (kind_allowed(path, device, last, at, st, why, whySize) != 0)
                return -1;
            continue;
        }
        if (last && device && harmless_device(root, at))
            return 0;
        ssize_t got = readlink(at, target, sizeof target - 1);
        if (got < 0)
            return refuse(why, whySize, "cannot be followed: the link %s cannot be read%s", at, "");
        if (++links > LINKS_MOST)
            return refuse(why, whySize, "cannot be followed: too many links on the way, up to %s%s",
                          at, "");
        target[got] = '\0';
        memcpy(lastLink, at, atLength + 1);
        memcpy(lastTarget, target, (size_t)got + 1);
        const char* inside = target;
        if (target[0] == '/') {
            inside = below(target, root.real);
            if (inside == NULL)
                inside = below(target, root.given);
            if (inside == NULL)
                return refuse(why, whySize, "leads out of the sandbox: %s links to %s", at, target);
            atLength = realLength;
        } else {
            while (at[--atLength] != '/') {
            }
        }
        at[atLength] = '\0';
        // The link's target takes its place in what is left to walk.
        char joined[PLATFORM_PATH_MAX];
        int length = snprintf(joined, sizeof joined, "%s/%s", inside, next);
        if (length < 0 || (size_t)length >= sizeof joined)
            return refuse(why, whySize, tooLong, "PATH_MAX", "");
        memcpy(rest, joined, (size_t)length + 1);
        next = rest;
    }
}
