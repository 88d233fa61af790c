#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/confine.h"
#include "platform/paths.h"

// Longest sandbox root accepted, so that every device path still resolves.
enum { ROOT_MAX = 1024 };

static char s_root[ROOT_MAX + 1];
static char s_realRoot[PATH_MAX];
// Set when the last platform_init refused its root: every platform path is
// refused then, so that a caller that goes on anyway touches nothing.
static int s_refused;
static ConfineRoot s_confine;

// The sandbox's command folders, in PATH's order.
static const char* const COMMAND_DIRS[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// What the program opens below the root by fixed names; checked at start,
// before anything is touched.  Other paths (the package's) are checked as
// they are opened.
static const char* const FIXED_PATHS[] = {
    MMC_DEVICE,        MMC_PARTITION1,    FS_PARTITION_DEVICE, FB_DEVICE,
    FB_REQUEST_LOG,    FB_PANEL_IMAGE,    FB_VIRTUAL_SIZE,     FB_BITS_PER_PIXEL,
    BLOCK_COUNT_FILE,  REBOOT_FLAG,       LED_BRIGHTNESS,      UPDATE_DIR,
    TRUSTED_KEYS_FILE, SIGNED_CARD_DIR,   POWER_SUPPLY_DIR,
};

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

// "/.", "/tmp/..", a link to "/", a bind mount of "/": any of them would
// hand this machine's own devices and commands to the program.  A root that
// cannot be resolved is not trusted either.  NULL when the root is a folder
// of its own; its real path is then in `resolved` (PATH_MAX bytes).
static const char* resolved_root_problem(const char* root, char* resolved)
{
    struct stat st, real;
    if (realpath(root, resolved) == NULL)
        return "cannot be resolved to a real path";
    if (strcmp(resolved, "/") == 0)
        return "resolves to the real root: a sandbox must be a folder of its own";
    if (stat(resolved, &st) == 0 && stat("/", &real) == 0 && st.st_dev == real.st_dev &&
        st.st_ino == real.st_ino)
        return "is the real root mounted elsewhere: a sandbox must be a folder of its own";
    return NULL;
}

// "UPDATER_ROOT=ROOT: PATH WHY" on standard error; -1.
static int say_refused(const char* path, const char* why)
{
    char line[5 * PLATFORM_PATH_MAX];
    snprintf(line, sizeof line, "UPDATER_ROOT=%s: %s %s", s_root, path, why);
    // One line whatever the names hold.
    for (char* c = line; *c != '\0'; ++c)
        if ((unsigned char)*c < ' ')
            *c = '?';
    fprintf(stderr, "%s\n", line);
    return -1;
}

// 0 when `path` stays in the sandbox; -1 after saying on standard error
// where it leaves.
static int confined(const char* path)
{
    char why[3 * PLATFORM_PATH_MAX];
    if (confine_check(s_confine, path, why, sizeof why) == 0)
        return 0;
    return say_refused(path, why);
}

// The fixed paths, the command folders and every command in them.
static int confined_at_start(void)
{
    for (const char* path : FIXED_PATHS)
        if (confined(path) != 0)
            return -1;
    for (const char* dir : COMMAND_DIRS) {
        if (confined(dir) != 0)
            return -1;
        char real[PLATFORM_PATH_MAX];
        snprintf(real, sizeof real, "%s%s", s_root, dir);
        DIR* folder = opendir(real);
        if (folder == NULL)
            continue;
        int rc = 0;
        while (struct dirent* e = readdir(folder)) {
            char command[PLATFORM_PATH_MAX];
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            snprintf(command, sizeof command, "%s/%s", dir, e->d_name);
            if ((rc = confined(command)) != 0)
                break;
        }
        closedir(folder);
        if (rc != 0)
            return -1;
    }
    return 0;
}

void platform_allow_image(const char* image)
{
    struct stat st;
    s_confine.hasImage = image != NULL && stat(image, &st) == 0;
    if (s_confine.hasImage) {
        s_confine.imageDevice = st.st_dev;
        s_confine.imageInode = st.st_ino;
    }
}

int platform_init(void)
{
    s_root[0] = '\0';
    s_refused = 0;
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
        why = resolved_root_problem(root, s_realRoot);
    if (why != NULL) {
        fprintf(stderr, "UPDATER_ROOT=%s %s\n", root, why);
        s_refused = 1;
        return -1;
    }

    memcpy(s_root, root, len);
    s_root[len] = '\0';
    s_confine.given = s_root;
    s_confine.real = s_realRoot;
    if (confined_at_start() != 0) {
        s_refused = 1;
        return -1;
    }

    char path[4 * ROOT_MAX + 64] = "";
    for (const char* dir : COMMAND_DIRS)
        snprintf(path + strlen(path), sizeof path - strlen(path), "%s%s%s", path[0] ? ":" : "",
                 s_root, dir);
    setenv("PATH", path, 1);
    return 0;
}

const char* platform_root(void)
{
    return s_root;
}

int platform_confined(const char* path)
{
    if (s_refused)
        return -1;
    return path[0] == '/' && s_root[0] != '\0' ? confined(path) : 0;
}

const char* platform_path(const char* path, char* buf, size_t size)
{
    const char* root = (path[0] == '/') ? s_root : "";
    int n = snprintf(buf, size, "%s%s", root, path);
    int error = n < 0 || (size_t)n >= size ? ENAMETOOLONG : 0;
    if (error == 0 && (s_refused || (root[0] != '\0' && confined(path) != 0)))
        error = EXDEV;
    if (error != 0) {
        if (size > 0)
            buf[0] = '\0';
        errno = error;
        return NULL;
    }
    return buf;
}

int platform_open(const char* path, int flags, mode_t mode)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL)
        return -1;
    if (s_root[0] == '\0' || path[0] != '/')
        return open(real, flags | O_CLOEXEC, mode);
    // In a sandbox nothing waits at its opening (a FIFO would, for a
    // writer), and what was opened must still be what the walls took.
    int fd = open(real, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    char why[PLATFORM_PATH_MAX];
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (confine_opened(path, st, why, sizeof why) != 0)
        error = EXDEV;
    else if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error == 0)
        return fd;
    close(fd);
    if (error == EXDEV)
        say_refused(path, why);
    errno = error;
    return -1;
}

FILE* platform_fopen(const char* path, const char* mode)
{
    char real[PLATFORM_PATH_MAX], closeOnExec[16];
    if (platform_path(path, real, sizeof real) == NULL)
        return NULL;
    // "e": O_CLOEXEC, so the commands the program starts inherit nothing.
    snprintf(closeOnExec, sizeof closeOnExec, "%se", mode);
    return fopen(real, closeOnExec);
}

int open_regular_file(const char* path, struct stat* st, int* notRegular)
{
    *notRegular = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    if (platform_path(path, real, sizeof real) == NULL)
        return NULL;
    return fopen_regular_file(real, notRegular);
}

const char* file_kind(mode_t mode)
{
    static const struct {
        mode_t type;
        const char* name;
    } KINDS[] = {
        {S_IFREG, "a regular file"}, {S_IFDIR, "a folder"},           {S_IFLNK, "a link"},
        {S_IFIFO, "a FIFO"},         {S_IFSOCK, "a socket"},          {S_IFCHR, "a character device"},
        {S_IFBLK, "a block device"},
    };
    for (const auto& kind : KINDS)
        if ((mode & S_IFMT) == kind.type)
            return kind.name;
    return "a file of an unknown kind";
}

int platform_access(const char* path, int mode)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL)
        return -1;
    return access(real, mode);
}

DIR* platform_opendir(const char* path)
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(path, real, sizeof real) == NULL)
        return NULL;
    int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (fd >= 0 && dir == NULL)
        close(fd);
    return dir;
}

int platform_system(const char* command)
{
    fflush(stdout);
    return system(command);
}
