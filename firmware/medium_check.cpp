#include "firmware/medium_check.h"

#include "firmware/digest.h"

// One stretch: read from the medium once its write-back has completed.
static bool stretch_on_medium(MediumCheck* c, const PostedStretch* s)
{
    // Stretches are checked in order: a batch's first waits for all of it.
    if (s->batchEnd != c->waitedUpTo) {
        if (medium_wait_written(c->fd, s->pos, s->batchEnd - s->pos) < 0)
            return false;
        c->waitedUpTo = s->batchEnd;
        // Written back, the batch's pages are of no more use in the cache:
        // dropped, the copy writes the next batches into the same few pages
        // instead of filling the reader's memory with the whole module.  (A
        // regular file read back through the cache has them again, clean:
        // dropping those too measured slower.)
        medium_drop(&c->medium, s->pos, s->batchEnd - s->pos);
    }
    Digest seen;
    digest_init(&seen);
    for (int at = 0; at < s->bytes; at += MEDIUM_CHECK_READ) {
        int n = s->bytes - at < MEDIUM_CHECK_READ ? s->bytes - at : MEDIUM_CHECK_READ;
        const unsigned char* got = medium_read(&c->medium, s->pos + at, (size_t)n);
        if (got == NULL)
            return false;
        digest_update(&seen, got, (size_t)n);
    }
    return digest_final(&seen) == s->digest;
}

static void* check_posted(void* arg)
{
    MediumCheck* c = (MediumCheck*)arg;
    pthread_mutex_lock(&c->lock);
    for (;;) {
        while (c->checked == c->released && !c->done)
            pthread_cond_wait(&c->changed, &c->lock);
        if (c->checked == c->released)
            break;
        PostedStretch s = c->queue[c->checked % MEDIUM_CHECK_QUEUE];
        bool skip = c->failed || c->abandon;
        pthread_mutex_unlock(&c->lock);
        bool equal = skip || stretch_on_medium(c, &s);
        pthread_mutex_lock(&c->lock);
        c->failed = c->failed || !equal;
        ++c->checked;
        pthread_cond_broadcast(&c->changed);
    }
    pthread_mutex_unlock(&c->lock);
    return NULL;
}

int medium_check_start(MediumCheck* c, const char* path, int fd, size_t most, MediumFile file)
{
    c->fd = fd;
    c->posted = c->released = c->checked = 0;
    c->batchStart = c->batchEnd = c->waitedUpTo = 0;
    c->done = c->abandon = c->failed = false;
    c->threaded = false;
    c->ready = false;
    size_t piece = most < (size_t)MEDIUM_CHECK_READ ? most : (size_t)MEDIUM_CHECK_READ;
    if (medium_open(&c->medium, path, piece, file) < 0)
        return -1;
    c->ready = true;
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->changed, NULL);
    c->threaded = medium_thread_start(&c->thread, check_posted, c);
    return 1;
}

// Starts the write-back of the stretches posted since the last batch and
// hands them to the thread.  Under the lock when threaded.
static void release_batch(MediumCheck* c)
{
    if (c->released == c->posted)
        return;
    medium_start_writeback(c->fd, c->batchStart, c->batchEnd - c->batchStart);
    for (int64_t i = c->released; i < c->posted; ++i)
        c->queue[i % MEDIUM_CHECK_QUEUE].batchEnd = c->batchEnd;
    if (!c->threaded) {
        // No thread to be had: check them here, before copying on.
        for (; c->released < c->posted; ++c->released)
            c->failed = c->failed || !stretch_on_medium(c, &c->queue[c->released % MEDIUM_CHECK_QUEUE]);
        c->checked = c->released;
        return;
    }
    c->released = c->posted;
    pthread_cond_broadcast(&c->changed);
}

void medium_check_post(MediumCheck* c, off_t pos, int bytes, uint64_t digest)
{
    if (!c->ready)
        return;  // fails at the end
    if (c->threaded)
        pthread_mutex_lock(&c->lock);
    // A batch is one run of neighbouring stretches.
    if (c->released < c->posted &&
        (pos != c->batchEnd || c->batchEnd - c->batchStart + bytes > MEDIUM_CHECK_BATCH))
        release_batch(c);
    while (c->posted - c->checked == MEDIUM_CHECK_QUEUE)
        pthread_cond_wait(&c->changed, &c->lock);
    if (c->released == c->posted)
        c->batchStart = pos;
    c->batchEnd = pos + bytes;
    PostedStretch s = {pos, bytes, digest, c->batchEnd};
    c->queue[c->posted % MEDIUM_CHECK_QUEUE] = s;
    ++c->posted;
    if (c->posted - c->checked == MEDIUM_CHECK_QUEUE)
        release_batch(c);  // the thread must have something to free the queue with
    if (c->threaded)
        pthread_mutex_unlock(&c->lock);
}

bool medium_check_failed(MediumCheck* c)
{
    if (!c->threaded)
        return c->failed;
    pthread_mutex_lock(&c->lock);
    bool failed = c->failed;
    pthread_mutex_unlock(&c->lock);
    return failed;
}

int medium_check_finish(MediumCheck* c, bool abandon)
{
    if (!c->ready)
        return -1;
    if (!abandon) {
        if (c->threaded)
            pthread_mutex_lock(&c->lock);
        release_batch(c);
        if (c->threaded)
            pthread_mutex_unlock(&c->lock);
    }
    // A module counts as written only when every byte came back from the
    // medium after its write-back, and the final flush succeeded.
    bool flushed = abandon || medium_flush(c->fd) > 0;
    if (c->threaded) {
        pthread_mutex_lock(&c->lock);
        c->done = true;
        c->abandon = abandon;
        pthread_cond_broadcast(&c->changed);
        pthread_mutex_unlock(&c->lock);
        pthread_join(c->thread, NULL);
    }
    pthread_cond_destroy(&c->changed);
    pthread_mutex_destroy(&c->lock);
    medium_close(&c->medium);
    return (flushed && !c->failed) ? 1 : -1;
}
