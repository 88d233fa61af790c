#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Longest sandbox root accepted, so that every device path still resolves.
enum { ROOT_MAX = 1024 };

static char s_root[ROOT_MAX + 1];

static int root_chars_ok(const char* root)
{
    for (const char* p = root; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

// "/.", "/tmp/..", a link to "/": any of them would hand this machine's own
// devices and commands to the program.  A root that cannot be resolved is
// not trusted either.  NULL when the root is a folder of its own.
static const char* resolved_root_problem(const char* root)
{
    char resolved[PATH_MAX];
    if (realpath(root, resolved) == NULL)
        return "cannot be resolved to a real path";
    if (strcmp(resolved, "/") == 0)
        return "resolves to the real root: a sandbox must be a folder of its own";
    return NULL;
}

int platform_init(void)
{
    s_root[0] = '\0';
    const char* root = getenv("UPDATER_ROOT");
    if (root == NULL || root[0] == '\0')
        return 0;

    size_t len = strlen(root);
    while (len > 1 && root[len - 1] == '/')
        --len;
    struct stat st;
    const char* why = NULL;
    if (root[0] != '/')
        why = "is not an absolute path";
    else if (len == 1)
        why = "is the real root: a sandbox must be a folder of its own";
    else if (len > ROOT_MAX)
        why = "is too long";
    else if (!root_chars_ok(root))
        why = "may only hold the characters A-Z a-z 0-9 / . _ + -";
    else if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        why = "is not an existing directory";
    else
        why = resolved_root_problem(root);
    if (why != NULL) {
        fprintf(stderr, "UPDATER_ROOT=%s %s\n", root, why);
        return -1;
    }

    memcpy(s_root, root, len);
    s_root[len] = '\0';

    char path[4 * ROOT_MAX + 64];
    snprintf(path, sizeof path, "%s/usr/sbin:%s/usr/bin:%s/sbin:%s/bin", s_root, s_root, s_root,
             s_root);
    setenv("PATH", path, 1);
    return 0;
}

const char* platform_root(void)
{
    return s_root;
}

const char* platform_path(const char* path, char* buf, size_t size)
{
    const char* root = (path[0] == '/') ? s_root : "";
    int n = snprintf(buf, size, "%s%s", root, path);
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            buf[0] = '\0';
        return NULL;
    }
    return buf;
}

int platform_open(const char* path, int flags, mode_t mode)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(real, flags, mode);
}

FILE* platform_fopen(const char* path, const char* mode)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return fopen(real, mode);
}

int open_regular_file(const char* path, struct stat* st, int* notRegular)
{
    *notRegular = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        *notRegular = 1;
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE* fopen_regular_file(const char* path, int* notRegular)
{
    struct stat st;
    int fd = open_regular_file(path, &st, notRegular);
    FILE* file = fd >= 0 ? fdopen(fd, "r") : NULL;
    if (fd >= 0 && file == NULL)
        close(fd);
    return file;
}

FILE* platform_fopen_regular_file(const char* path, int* notRegular)
{
    char real[PLATFORM_PATH_MAX];
    *notRegular = 0;
    if (platform_path(path, real, sizeof real) == NULL) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return fopen_regular_file(real, notRegular);
}

int platform_access(const char* path, int mode)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return access(real, mode);
}

int platform_system(const char* command)
{
    fflush(stdout);
    return system(command);
}
