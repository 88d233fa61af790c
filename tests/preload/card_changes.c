/* Loaded into the updater with LD_PRELOAD, it makes the update card serve
 * other bytes once the package has been checked: the first openings of a
 * path ending in /mnt/updatesd/update.img (SAME_OPENINGS of them) get the
 * file, every later one the file named by CARD_SECOND_BYTES, through
 * open(2) as through fopen(3).  With CARD_IN_PLACE set, the file itself is
 * changed instead, just before the first later opening: the bytes of
 * CARD_SECOND_BYTES are written over it and its times are put back, as a
 * card changed in place would look.  The updater reads the package's head
 * for the result record in one opening, checks the package in the next and
 * writes it from the one after, so only a writer that proves it copies the
 * checked bytes can tell.
 *
 * Test-only; needs a dynamically linked updater. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int s_opened = 0;
enum { SAME_OPENINGS = 2 };

static int real_open(const char* path, int flags)
{
    static int (*real)(const char*, int, ...);
    if (!real)
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, 0);
}

/* Writes the second bytes over `path`, its times kept. */
static void change_in_place(const char* path, const char* second)
{
    struct stat st;
    int from = real_open(second, O_RDONLY);
    int to = real_open(path, O_WRONLY);
    if (from < 0 || to < 0 || fstat(to, &st) != 0)
        abort();
    char buffer[65536];
    ssize_t n;
    while ((n = read(from, buffer, sizeof buffer)) > 0)
        if (write(to, buffer, (size_t)n) != n)
            abort();
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(to, times) != 0)
        abort();
    close(from);
    close(to);
}

static const char* served(const char* path)
{
    static const char tail[] = "/mnt/updatesd/update.img";
    size_t n = strlen(path), t = sizeof tail - 1;
    const char* second = getenv("CARD_SECOND_BYTES");
    if (n < t || strcmp(path + n - t, tail) != 0 || second == NULL)
        return path;
    if (s_opened++ < SAME_OPENINGS)
        return path;
    const char* inPlace = getenv("CARD_IN_PLACE");
    if (inPlace == NULL || inPlace[0] == '\0')
        return second;
    if (s_opened == SAME_OPENINGS + 1)
        change_in_place(path, second);
    return path;
}

#define FOPEN_WRAPPER(name)                                                      \
    FILE* name(const char* path, const char* mode)                               \
    {                                                                            \
        static FILE* (*real)(const char*, const char*);                          \
        if (!real)                                                               \
            real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
        return real(served(path), mode);                                         \
    }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define OPEN_WRAPPER(name)                                                       \
    int name(const char* path, int flags, ...)                                   \
    {                                                                            \
        static int (*real)(const char*, int, ...);                              \
        if (!real)                                                               \
            real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);      \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;       \
        va_end(ap);                                                              \
        return real(served(path), flags, mode);                                  \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
