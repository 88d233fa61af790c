#include "firmware/medium.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"

int medium_open(Medium* m, const char* path, size_t most)
{
    m->path = path;
    m->direct = 1;
    // A read widened to whole blocks covers at most one more block at
    // either end.
    m->bufferBytes = (most + MEDIUM_BLOCK - 1) / MEDIUM_BLOCK * MEDIUM_BLOCK + 2 * MEDIUM_BLOCK;
    m->buffer = NULL;
    m->ahead = NULL;
    m->fd = platform_open(path, O_RDONLY | O_DIRECT);
    if (m->fd < 0) {
        // No direct I/O here (some file systems refuse it at open).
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

static void stop_reading_ahead(Medium* m);

void medium_close(Medium* m)
{
    stop_reading_ahead(m);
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

enum { AHEAD_IDLE, AHEAD_ASKED, AHEAD_READ };

static void* read_ahead(void* arg)
{
    Medium* m = (Medium*)arg;
    MediumAhead* a = m->ahead;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        while (a->state != AHEAD_ASKED && !a->quit)
            pthread_cond_wait(&a->changed, &a->lock);
        if (a->quit)
            break;
        pthread_mutex_unlock(&a->lock);
        int rc = read_at_least(m->fd, a->buffer, a->from, a->want, a->need);
        pthread_mutex_lock(&a->lock);
        a->result = rc;
        a->state = AHEAD_READ;
        pthread_cond_broadcast(&a->changed);
    }
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

static void stop_reading_ahead(Medium* m)
{
    MediumAhead* a = m->ahead;
    if (a == NULL)
        return;
    // A read under way finishes into its buffer before that goes.
    pthread_mutex_lock(&a->lock);
    a->quit = true;
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
    pthread_join(a->thread, NULL);
    pthread_cond_destroy(&a->changed);
    pthread_mutex_destroy(&a->lock);
    free(a->buffer);
    delete a;
    m->ahead = NULL;
}

static MediumAhead* start_reading_ahead(Medium* m)
{
    MediumAhead* a = new (std::nothrow) MediumAhead();
    if (a == NULL)
        return NULL;
    if (posix_memalign((void**)&a->buffer, MEDIUM_BLOCK, m->bufferBytes) != 0) {
        delete a;
        return NULL;
    }
    a->state = AHEAD_IDLE;
    a->quit = false;
    pthread_mutex_init(&a->lock, NULL);
    pthread_cond_init(&a->changed, NULL);
    m->ahead = a;
    // The thread only reads: a small stack will do.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    bool started = pthread_create(&a->thread, &attr, read_ahead, m) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        free(a->buffer);
        delete a;
        m->ahead = NULL;
    }
    return m->ahead;
}

// The whole blocks a direct read of [pos, pos + length) covers.
static void direct_span(off_t pos, size_t length, off_t* from, size_t* want, size_t* need)
{
    *from = pos & ~(off_t)(MEDIUM_BLOCK - 1);
    off_t end = pos + (off_t)length;
    off_t upto = (end + MEDIUM_BLOCK - 1) & ~(off_t)(MEDIUM_BLOCK - 1);
    *want = (size_t)(upto - *from);
    *need = (size_t)(end - *from);
}

void medium_read_ahead(Medium* m, off_t pos, size_t length)
{
    off_t from;
    size_t want, need;
    direct_span(pos, length, &from, &want, &need);
    if (!m->direct || want > m->bufferBytes)
        return;
    MediumAhead* a = m->ahead != NULL ? m->ahead : start_reading_ahead(m);
    if (a == NULL)
        return;
    pthread_mutex_lock(&a->lock);
    if (a->state == AHEAD_IDLE) {
        a->from = from;
        a->want = want;
        a->need = need;
        a->state = AHEAD_ASKED;
        pthread_cond_broadcast(&a->changed);
    }
    pthread_mutex_unlock(&a->lock);
}

// The read asked ahead, when it is of exactly these blocks: its result,
// its bytes swapped into m->buffer.  1 when there was no such read.
static int take_read_ahead(Medium* m, off_t from, size_t want, size_t need)
{
    MediumAhead* a = m->ahead;
    if (a == NULL)
        return 1;
    pthread_mutex_lock(&a->lock);
    while (a->state == AHEAD_ASKED)
        pthread_cond_wait(&a->changed, &a->lock);
    bool same = a->state == AHEAD_READ && a->from == from && a->want == want && a->need == need;
    int rc = a->result;
    a->state = AHEAD_IDLE;
    if (same) {
        unsigned char* b = m->buffer;
        m->buffer = a->buffer;
        a->buffer = b;
    }
    pthread_mutex_unlock(&a->lock);
    return same ? rc : 1;
}

const unsigned char* medium_read(Medium* m, off_t pos, size_t length)
{
    if (m->direct) {
        off_t from;
        size_t want, need;
        direct_span(pos, length, &from, &want, &need);
        int rc = -2;
        if (want <= m->bufferBytes) {
            rc = take_read_ahead(m, from, want, need);
            if (rc == 1)
                rc = read_at_least(m->fd, m->buffer, from, want, need);
        }
        if (rc == 0)
            return m->buffer + (pos - from);
        if (rc == -1)
            return NULL;
        // The descriptor opened but does not take direct reads (character
        // devices, some file systems): read plainly after dropping the
        // cached pages, so the read has to reach the medium.
        stop_reading_ahead(m);
        close(m->fd);
        m->direct = 0;
        m->fd = platform_open(m->path, O_RDONLY);
        if (m->fd < 0)
            return NULL;
    }
    if (length > m->bufferBytes)
        return NULL;
    posix_fadvise(m->fd, pos, (off_t)length, POSIX_FADV_DONTNEED);
    if (read_at_least(m->fd, m->buffer, pos, length, length) != 0)
        return NULL;
    return m->buffer;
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

int medium_flush(int fd)
{
    if (fdatasync(fd) == 0)
        return 1;
    return (errno == EINVAL || errno == EROFS) ? 1 : -1;
}
