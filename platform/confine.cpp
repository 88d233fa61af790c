/*
 * Walks a device path one name at a time below the sandbox root and refuses it at the first step
 * that leaves. The part already walked holds no links and starts with the resolved root; the rest
 * waits in a second buffer. When a name turns out to be a link, its target is put in front of that
 * rest and the walk goes on, so targets meet the same checks as the path itself. The one exception
 * is the last link of a /dev/ path, which may end at a permitted device outside.
 */
#include "platform/confine.h"

#include <ctype.h>
#include <errno.h>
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

// 1 when the link `link` ends at a device a sandbox may use: a loop device,
// /dev/zero, /dev/full or the host tool's own image, by name and number.
static int harmless_device(const ConfineRoot& root, const char* link)
{
    char real[PATH_MAX];
    struct stat st;
    // realpath follows the whole chain of links, so the tests below judge the final target. A
    // dangling link fails here and is then walked like any other.
    if (realpath(link, real) == NULL || stat(real, &st) != 0)
        return 0;
    if (root.hasImage && st.st_dev == root.imageDevice && st.st_ino == root.imageInode)
        return 1;
    if (S_ISCHR(st.st_mode))
        return (strcmp(real, "/dev/zero") == 0 &&
                st.st_rdev == makedev(MEM_MAJOR_NUMBER, ZERO_MINOR_NUMBER)) ||
               (strcmp(real, "/dev/full") == 0 &&
                st.st_rdev == makedev(MEM_MAJOR_NUMBER, FULL_MINOR_NUMBER));
    // Major 259 is shared with partitions of other disks, so the number alone would not prove a
    // loop device; the name must match too.
    if (S_ISBLK(st.st_mode))
        return loop_device_name(real) && (major(st.st_rdev) == LOOP_MAJOR_NUMBER ||
                                          major(st.st_rdev) == BLOCK_EXT_MAJOR_NUMBER);
    return 0;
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
            // At the root itself ".." is refused, not ignored. Without a link so far the path is
            // to blame, otherwise the last link followed is named.
            if (atLength == realLength && links == 0)
                return refuse(why, whySize, "leads out of the sandbox: \"..\" climbs above %s%s",
                              root.given, "");
            if (atLength == realLength)
                return refuse(why, whySize,
                              "leads out of the sandbox: %s links to %s, which climbs above the root",
                              lastLink, lastTarget);
            // `at` is longer than the root here, so the search stops at the root's end at the
            // latest: "/tmp/box/dev" becomes "/tmp/box".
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
        // The same device and inode under the path without the root means that this entry is the
        // PC's own, as under a bind mount.
        if (lstat(devicePath, &host) == 0 && host.st_dev == st.st_dev && host.st_ino == st.st_ino)
            return refuse(why, whySize, "leads out of the sandbox: %s is this PC's own %s", at,
                          devicePath);
        if (!S_ISLNK(st.st_mode))
            continue;
        // Only slashes left means this is the final name, also when it came from an earlier link's
        // target.
        int last = next[strspn(next, "/")] == '\0';
        if (last && device && harmless_device(root, at))
            return 0;
        ssize_t got = readlink(at, target, sizeof target - 1);
        if (got < 0)
            return refuse(why, whySize, "cannot be followed: the link %s cannot be read%s", at, "");
        // This also ends links that point at each other in a circle.
        if (++links > LINKS_MOST)
            return refuse(why, whySize, "cannot be followed: too many links on the way, up to %s%s",
                          at, "");
        target[got] = '\0';
        memcpy(lastLink, at, atLength + 1);
        memcpy(lastTarget, target, (size_t)got + 1);
        const char* inside = target;
        if (target[0] == '/') {
            // An absolute target may spell the root in either form. With root "/tmp/box",
            // "/tmp/box/../etc" leaves "/../etc", whose ".." is then refused at the root.
            inside = below(target, root.real);
            if (inside == NULL)
                inside = below(target, root.given);
            if (inside == NULL)
                return refuse(why, whySize, "leads out of the sandbox: %s links to %s", at, target);
            atLength = realLength;
        } else {
            // A relative target starts from the folder that holds the link, so the link's own name
            // is dropped.
            while (at[--atLength] != '/') {
            }
        }
        at[atLength] = '\0';
        // The link's target takes its place in what is left to walk.
        char joined[PLATFORM_PATH_MAX];
        // `next` points into `rest`, so the new text is built apart before it replaces it. Target
        // "../b" with "/c" left gives "../b//c"; the doubled slash is skipped.
        int length = snprintf(joined, sizeof joined, "%s/%s", inside, next);
        if (length < 0 || (size_t)length >= sizeof joined)
            return refuse(why, whySize, tooLong, "PATH_MAX", "");
        memcpy(rest, joined, (size_t)length + 1);
        next = rest;
    }
}
