#include "firmware/medium_ahead.h"

static void* read_ahead(void* arg)
{
    MediumAhead* a = (MediumAhead*)arg;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        while (!a->stop && a->state != MediumAhead::ASKED)
            pthread_cond_wait(&a->changed, &a->lock);
        if (a->stop)
            break;
        a->state = MediumAhead::READING;
        Medium* into = &a->medium[1 - a->current];
        off_t pos = a->pos;
        size_t length = a->length;
        pthread_mutex_unlock(&a->lock);
        const unsigned char* got = medium_read(into, pos, length);
        pthread_mutex_lock(&a->lock);
        a->got = got;
        a->state = MediumAhead::READ;
        pthread_cond_broadcast(&a->changed);
    }
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

int medium_ahead_open(MediumAhead* a, const char* path, size_t most)
{
    a->path = path;
    a->most = most;
    a->opened = 0;
    a->current = 0;
    a->threaded = a->noThread = false;
    a->state = MediumAhead::NONE;
    a->stop = false;
    if (medium_open(&a->medium[0], path, most, MEDIUM_FILE_DIRECT) < 0)
        return -1;
    a->opened = 1;
    return 1;
}

// The second descriptor and buffer, and the thread.  False when they cannot
// be had.
static bool ready_to_read_ahead(MediumAhead* a)
{
    if (a->threaded)
        return true;
    if (a->noThread || a->opened == 0)
        return false;
    a->noThread = true;  // unless all goes well below
    if (medium_open(&a->medium[1], a->path, a->most, MEDIUM_FILE_DIRECT) < 0)
        return false;
    a->opened = 2;
    pthread_mutex_init(&a->lock, NULL);
    pthread_cond_init(&a->changed, NULL);
    // The thread only reads: a small stack will do.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    a->threaded = pthread_create(&a->thread, &attr, read_ahead, a) == 0;
    pthread_attr_destroy(&attr);
    if (!a->threaded) {
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        return false;
    }
    a->noThread = false;
    return true;
}

const unsigned char* medium_ahead_read(MediumAhead* a, off_t pos, size_t length)
{
    if (a->threaded) {
        pthread_mutex_lock(&a->lock);
        while (a->state == MediumAhead::ASKED || a->state == MediumAhead::READING)
            pthread_cond_wait(&a->changed, &a->lock);
        bool ahead = a->state == MediumAhead::READ && a->pos == pos && a->length == length;
        a->state = MediumAhead::NONE;
        const unsigned char* got = a->got;
        pthread_mutex_unlock(&a->lock);
        if (ahead) {
            a->current = 1 - a->current;
            return got;
        }
    }
    return medium_read(&a->medium[a->current], pos, length);
}

void medium_ahead_start(MediumAhead* a, off_t pos, size_t length)
{
    if (!ready_to_read_ahead(a))
        return;
    pthread_mutex_lock(&a->lock);
    if (a->state == MediumAhead::NONE) {
        a->pos = pos;
        a->length = length;
        a->state = MediumAhead::ASKED;
        pthread_cond_broadcast(&a->changed);
    }
    pthread_mutex_unlock(&a->lock);
}

void medium_ahead_close(MediumAhead* a)
{
    if (a->threaded) {
        pthread_mutex_lock(&a->lock);
        a->stop = true;
        pthread_cond_broadcast(&a->changed);
        pthread_mutex_unlock(&a->lock);
        pthread_join(a->thread, NULL);
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        a->threaded = false;
    }
    for (int i = 0; i < a->opened; ++i)
        medium_close(&a->medium[i]);
    a->opened = 0;
}
