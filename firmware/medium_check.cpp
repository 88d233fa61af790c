#include "firmware/medium_check.h"

#include "firmware/digest.h"

// One stretch: read from the medium once its write-back has completed.
static bool stretch_on_medium(MediumCheck* c, const PostedStretch* s)
{
    if (medium_wait_written(c->fd, s->pos, s->bytes) < 0)
        return false;
    const unsigned char* got = medium_read(&c->medium, s->pos, (size_t)s->bytes);
    if (got == NULL)
        return false;
    Digest seen;
    digest_init(&seen);
    digest_update(&seen, got, (size_t)s->bytes);
    return digest_final(&seen) == s->digest;
}

static void* check_posted(void* arg)
{
    MediumCheck* c = (MediumCheck*)arg;
    pthread_mutex_lock(&c->lock);
    for (;;) {
        while (c->checked == c->posted && !c->done)
            pthread_cond_wait(&c->changed, &c->lock);
        if (c->checked == c->posted)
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

int medium_check_start(MediumCheck* c, const char* path, int fd, size_t most)
{
    c->fd = fd;
    c->posted = c->checked = 0;
    c->done = c->abandon = c->failed = false;
    c->threaded = false;
    c->ready = false;
    if (medium_open(&c->medium, path, most) < 0)
        return -1;
    c->ready = true;
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->changed, NULL);
    // The thread only waits and reads: a small stack will do.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    c->threaded = pthread_create(&c->thread, &attr, check_posted, c) == 0;
    pthread_attr_destroy(&attr);
    return 1;
}

void medium_check_post(MediumCheck* c, off_t pos, int bytes, uint64_t digest)
{
    PostedStretch s = {pos, bytes, digest};
    if (!c->ready)
        return;  // fails at the end
    if (!c->threaded) {
        // No thread to be had: check it here, before copying on.
        c->failed = c->failed || !stretch_on_medium(c, &s);
        return;
    }
    pthread_mutex_lock(&c->lock);
    while (c->posted - c->checked == MEDIUM_CHECK_QUEUE)
        pthread_cond_wait(&c->changed, &c->lock);
    c->queue[c->posted % MEDIUM_CHECK_QUEUE] = s;
    ++c->posted;
    pthread_cond_broadcast(&c->changed);
    pthread_mutex_unlock(&c->lock);
}

int medium_check_finish(MediumCheck* c, bool abandon)
{
    if (!c->ready)
        return -1;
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
