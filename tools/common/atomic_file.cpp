#include "tools/common/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
        s_pending[0] = '\0';
    }
    m_temp.clear();
}

int AtomicFile::open(const std::string& path, std::string* error)
{
    discard();
    m_path = path;
    std::string temp = path + ".tmp-XXXXXX";
    if (temp.size() >= sizeof s_pending) {
        errno = ENAMETOOLONG;
        return fail(error, "cannot write " + path);
    }
    watch_signals();
    // Blocked while the name is being registered, so a signal never misses it.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &saved);
    m_fd = mkstemp(&temp[0]);
    if (m_fd >= 0) {
        m_temp = temp;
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
            int saved = errno;
            discard();
            errno = saved;
            return fail(error, "cannot write " + m_path);
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int AtomicFile::commit(std::string* error)
{
    if (m_fd < 0) {
        errno = EBADF;
        return fail(error, "cannot write " + m_path);
    }
    int synced = fsync(m_fd);
    int syncErrno = errno;
    int closed = close(m_fd);
    m_fd = -1;
    if (synced != 0 || closed != 0) {
        int saved = synced != 0 ? syncErrno : errno;
        discard();
        errno = saved;
        return fail(error, "cannot write " + m_path);
    }
    if (rename(m_temp.c_str(), m_path.c_str()) != 0) {
        int saved = errno;
        discard();
        errno = saved;
        return fail(error, "cannot put the file in place as " + m_path);
    }
    m_temp.clear();
    s_pending[0] = '\0';
    // The rename itself reaches the medium with the folder.
    int dir = ::open(folder_of(m_path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
