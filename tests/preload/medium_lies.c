/* Loaded into the updater with LD_PRELOAD, it makes the eMMC and partition 2
 * a medium that loses writes on their way to the chip while the page cache
 * keeps them: reads through the cache give back what was written, reads
 * that must come from the medium itself (a descriptor opened with O_DIRECT,
 * or one whose cached pages were dropped with POSIX_FADV_DONTNEED) give
 * other bytes.  Only a check that reads the medium can tell.
 *
 * MEDIUM_LIES_RANGE=DEVICE:START:BYTES (DEVICE "mmcblk0" or "mmcblk0p2",
 * START and BYTES in decimal) narrows the lie to one write lost in the
 * middle: only those bytes of that device come back other from the medium.
 *
 * MEDIUM_LIES_CACHE turns the lie to the other side: the medium tells the
 * truth, and the writes and reads through the page cache (a descriptor
 * neither opened with O_DIRECT nor dropped) of the bytes in the range go
 * wrong: "other" reads give other bytes, "fail" reads fail (EIO), "short"
 * writes write only the first half of what they are given and say so.
 * Only the writer's read-back of each chunk can tell.
 *
 * Test-only; needs a dynamically linked updater. */
/* Both the plain and the 64-bit names are defined below: the headers must
 * not map the one onto the other. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { MAX_FD = 4096 };
enum { EMMC = 1, PARTITION_2 = 2 };
static unsigned char s_device[MAX_FD]; /* descriptor of dev/mmcblk0 (EMMC) or dev/mmcblk0p2 */
static unsigned char s_medium[MAX_FD]; /* ... whose reads reach the medium */

/* The bytes that lie: every byte of both devices, or MEDIUM_LIES_RANGE. */
static int s_rangeRead;
static int s_rangeDevice; /* 0: both */
static long long s_rangeStart, s_rangeEnd;

static void read_lie_range(void)
{
    if (s_rangeRead)
        return;
    s_rangeRead = 1;
    s_rangeStart = 0;
    s_rangeEnd = -1; /* no end */
    const char* range = getenv("MEDIUM_LIES_RANGE");
    char device[16];
    long long start, bytes;
    if (range == NULL || sscanf(range, "%15[^:]:%lld:%lld", device, &start, &bytes) != 3)
        return;
    s_rangeDevice = strcmp(device, "mmcblk0p2") == 0 ? PARTITION_2 : EMMC;
    s_rangeStart = start;
    s_rangeEnd = start + bytes;
}

static int ends_with(const char* s, const char* tail)
{
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && strcmp(s + n - t, tail) == 0;
}

static void note_open(int fd, const char* path, int flags)
{
    if (fd < 0 || fd >= MAX_FD)
        return;
    s_device[fd] = path == NULL                        ? 0
                   : ends_with(path, "/dev/mmcblk0")   ? EMMC
                   : ends_with(path, "/dev/mmcblk0p2") ? PARTITION_2
                                                       : 0;
    s_medium[fd] = s_device[fd] && (flags & O_DIRECT) != 0;
}

/* MEDIUM_LIES_CACHE, or "" when the medium lies. */
static const char* cache_lie(void)
{
    const char* how = getenv("MEDIUM_LIES_CACHE");
    return how != NULL ? how : "";
}

/* Whether `fd` is a descriptor whose transfers lie, and [pos, pos + count)
 * reaches into the range. */
static int lies_at(int fd, long long pos, long long count)
{
    if (fd < 0 || fd >= MAX_FD || !s_device[fd] || count <= 0)
        return 0;
    if ((cache_lie()[0] != '\0') == (s_medium[fd] != 0))
        return 0;
    read_lie_range();
    if (s_rangeDevice != 0 && s_rangeDevice != s_device[fd])
        return 0;
    return pos + count > s_rangeStart && (s_rangeEnd < 0 || pos < s_rangeEnd);
}

static void lie(int fd, void* buf, ssize_t got, long long pos)
{
    const char* how = cache_lie();
    if (!lies_at(fd, pos, got) || (how[0] != '\0' && strcmp(how, "other") != 0))
        return;
    unsigned char* p = (unsigned char*)buf;
    for (ssize_t i = 0; i < got; ++i)
        if (pos + i >= s_rangeStart && (s_rangeEnd < 0 || pos + i < s_rangeEnd))
            p[i] ^= 0xA5;
}

/* A read through the cache that fails: -1, else 0. */
static int read_fails(int fd, size_t count, long long pos)
{
    if (strcmp(cache_lie(), "fail") != 0 || !lies_at(fd, pos, (long long)count))
        return 0;
    errno = EIO;
    return -1;
}

/* The bytes a write through the cache takes of `count`. */
static size_t write_takes(int fd, size_t count, long long pos)
{
    if (strcmp(cache_lie(), "short") != 0 || !lies_at(fd, pos, (long long)count))
        return count;
    return count / 2;
}

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_WRAPPER(name)                                                       \
    int name(const char* path, int flags, ...)                                   \
    {                                                                            \
        static int (*real)(const char*, int, ...);                              \
        if (!real)                                                               \
            real = (int (*)(const char*, int, ...))next(#name);                  \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        mode_t mode = mode_arg(flags, ap);                                       \
        va_end(ap);                                                              \
        int fd = real(path, flags, mode);                                        \
        note_open(fd, path, flags);                                              \
        return fd;                                                               \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                     \
    int name(int dir, const char* path, int flags, ...)                          \
    {                                                                            \
        static int (*real)(int, const char*, int, ...);                         \
        if (!real)                                                               \
            real = (int (*)(int, const char*, int, ...))next(#name);             \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        mode_t mode = mode_arg(flags, ap);                                       \
        va_end(ap);                                                              \
        int fd = real(dir, path, flags, mode);                                   \
        note_open(fd, path, flags);                                              \
        return fd;                                                               \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

#define FORTIFIED_OPEN_WRAPPER(name)                                             \
    int name(const char* path, int flags)                                        \
    {                                                                            \
        static int (*real)(const char*, int);                                   \
        if (!real)                                                               \
            real = (int (*)(const char*, int))next(#name);                       \
        int fd = real(path, flags);                                              \
        note_open(fd, path, flags);                                              \
        return fd;                                                               \
    }
FORTIFIED_OPEN_WRAPPER(__open_2)
FORTIFIED_OPEN_WRAPPER(__open64_2)

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))next("close");
    if (fd >= 0 && fd < MAX_FD)
        s_device[fd] = s_medium[fd] = 0;
    return real(fd);
}

#define PREAD_WRAPPER(name, off)                                                 \
    ssize_t name(int fd, void* buf, size_t count, off pos)                       \
    {                                                                            \
        static ssize_t (*real)(int, void*, size_t, off);                        \
        if (!real)                                                               \
            real = (ssize_t(*)(int, void*, size_t, off))next(#name);             \
        if (read_fails(fd, count, (long long)pos))                               \
            return -1;                                                           \
        ssize_t got = real(fd, buf, count, pos);                                 \
        lie(fd, buf, got, (long long)pos);                                                       \
        return got;                                                              \
    }
PREAD_WRAPPER(pread, off_t)
PREAD_WRAPPER(pread64, off64_t)

#define PWRITE_WRAPPER(name, off)                                                \
    ssize_t name(int fd, const void* buf, size_t count, off pos)                 \
    {                                                                            \
        static ssize_t (*real)(int, const void*, size_t, off);                  \
        if (!real)                                                               \
            real = (ssize_t(*)(int, const void*, size_t, off))next(#name);       \
        return real(fd, buf, write_takes(fd, count, (long long)pos), pos);       \
    }
PWRITE_WRAPPER(pwrite, off_t)
PWRITE_WRAPPER(pwrite64, off64_t)

#define PREAD_CHK_WRAPPER(name, off)                                             \
    ssize_t name(int fd, void* buf, size_t count, off pos, size_t buflen)        \
    {                                                                            \
        static ssize_t (*real)(int, void*, size_t, off, size_t);                \
        if (!real)                                                               \
            real = (ssize_t(*)(int, void*, size_t, off, size_t))next(#name);     \
        if (read_fails(fd, count, (long long)pos))                               \
            return -1;                                                           \
        ssize_t got = real(fd, buf, count, pos, buflen);                         \
        lie(fd, buf, got, (long long)pos);                                                       \
        return got;                                                              \
    }
PREAD_CHK_WRAPPER(__pread_chk, off_t)
PREAD_CHK_WRAPPER(__pread64_chk, off64_t)

/* Dropping the cached pages sends the next reads to the medium. */
#define FADVISE_WRAPPER(name, off)                                               \
    int name(int fd, off pos, off len, int advice)                               \
    {                                                                            \
        static int (*real)(int, off, off, int);                                 \
        if (!real)                                                               \
            real = (int (*)(int, off, off, int))next(#name);                     \
        int rc = real(fd, pos, len, advice);                                     \
        if (advice == POSIX_FADV_DONTNEED && fd >= 0 && fd < MAX_FD && s_device[fd]) \
            s_medium[fd] = 1;                                                    \
        return rc;                                                               \
    }
FADVISE_WRAPPER(posix_fadvise, off_t)
FADVISE_WRAPPER(posix_fadvise64, off64_t)
