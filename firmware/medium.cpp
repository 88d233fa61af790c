#include "firmware/medium.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

int medium_open(Medium* m, const char* path, size_t most, MediumFile file)
{
    m->path = path;
    m->most = most;
    m->direct = 1;
    // A read widened to whole blocks covers at most one more block at
    // either end.
    m->bufferBytes = (most + MEDIUM_BLOCK - 1) / MEDIUM_BLOCK * MEDIUM_BLOCK + 2 * MEDIUM_BLOCK;
    m->buffer = NULL;
    m->droppedFrom = m->droppedTo = 0;
    m->fd = platform_open(path, O_RDONLY | O_DIRECT);
    struct stat st;
    if (m->fd >= 0 && file == MEDIUM_FILE_DROPPED && fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        close(m->fd);
        m->fd = -1;
    }
    if (m->fd < 0) {
        // A regular file, or no direct I/O here (some file systems refuse
        // it at open).
        m->direct = 0;
        m->fd = platform_open(path, O_RDONLY);
    }
    if (m->fd < 0)
        return -1;
    if (posix_memalign((void**)&m->buffer, MEDIUM_BLOCK, m->bufferBytes) != 0) {
        m->buffer = NULL;
        medium_close(m);
        return -1;
    }
    return 1;
}

void medium_close(Medium* m)
{
    if (m->fd >= 0)
        close(m->fd);
    m->fd = -1;
    free(m->buffer);
    m->buffer = NULL;
}

// Reads from `from` into `buffer` until `need` bytes are in, asking for up
// to `want`.  0; -1 on a read error or when the device ends first; -2 when
// the very first read refuses direct I/O.
static int read_at_least(int fd, unsigned char* buffer, off_t from, size_t want, size_t need)
{
    size_t have = 0;
    while (have < need) {
        ssize_t got = pread(fd, buffer + have, want - have, from + (off_t)have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EINVAL && have == 0)
            return -2;
        if (got <= 0)
            return -1;
        have += (size_t)got;
    }
    return 0;
}

unsigned char* medium_read(Medium* m, off_t pos, size_t length)
{
    // A caller's mistake, not the medium's: it must not change how the
    // descriptor reads.
    if (length > m->most)
        return NULL;
    if (m->direct) {
        off_t from = pos & ~(off_t)(MEDIUM_BLOCK - 1);
        off_t end = pos + (off_t)length;
        off_t upto = (end + MEDIUM_BLOCK - 1) & ~(off_t)(MEDIUM_BLOCK - 1);
        int rc = read_at_least(m->fd, m->buffer, from, (size_t)(upto - from), (size_t)(end - from));
        if (rc == 0)
            return m->buffer + (pos - from);
        if (rc == -1)
            return NULL;
        // The descriptor opened but does not take direct reads (character
        // devices, some file systems): read plainly after dropping the
        // cached pages, so the read has to reach the medium.
        close(m->fd);
        m->direct = 0;
        m->fd = platform_open(m->path, O_RDONLY);
        if (m->fd < 0)
            return NULL;
    }
    // Bytes whose cached pages could not be dropped would not come from
    // the medium.
    if ((pos < m->droppedFrom || pos + (off_t)length > m->droppedTo) && medium_drop(m, pos, (off_t)length) < 0)
        return NULL;
    if (read_at_least(m->fd, m->buffer, pos, length, length) != 0)
        return NULL;
    return m->buffer;
}

int medium_drop(Medium* m, off_t pos, off_t length)
{
    // The kernel drops only the pages wholly inside the range: widened to
    // whole pages, the bytes at either end cannot stay behind in the cache.
    off_t from = pos & ~(off_t)(MEDIUM_BLOCK - 1);
    off_t upto = (pos + length + MEDIUM_BLOCK - 1) & ~(off_t)(MEDIUM_BLOCK - 1);
    m->droppedFrom = m->droppedTo = 0;
    if (posix_fadvise(m->fd, from, upto - from, POSIX_FADV_DONTNEED) != 0)
        return -1;
    m->droppedFrom = from;
    m->droppedTo = upto;
    return 1;
}

void medium_start_writeback(int fd, off_t pos, off_t length)
{
    sync_file_range(fd, pos, length, SYNC_FILE_RANGE_WRITE);
}

int medium_wait_written(int fd, off_t pos, off_t length)
{
    unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd, pos, length, flags) == 0)
        return 1;
    if (errno == ESPIPE)
        return 1;  // a character device: nothing is held back to wait for
    if (errno == EIO || errno == ENOSPC)
        return -1;
    // No ranged wait here (an emulator without the call): flush it all.
    return medium_flush(fd);
}

bool medium_thread_start(pthread_t* thread, void* (*run)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    bool started = pthread_create(thread, &attr, run, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

int medium_flush(int fd)
{
    if (fdatasync(fd) == 0)
        return 1;
    return (errno == EINVAL || errno == EROFS) ? 1 : -1;
}
