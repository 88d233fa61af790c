/*
 * Two slots take turns: one holds the bytes the caller is using while a thread fills the other. A
 * slot goes from FREE through ASKED and READING to READ, and becomes FREE again at the caller's
 * next read. Once the thread runs, slot states change under the lock, while the thread's own
 * medium reads happen outside it. Until medium_ahead_start has brought the thread up, reads go
 * straight into slot 0. The calls must come from one thread at a time, as `threaded` is read
 * without the lock.
 */
#include "firmware/medium_ahead.h"

// The slot asked for first among those still waiting to be read, or -1.
static int next_asked(const MediumAhead* a)
{
    int next = -1;
    // With slot 0 asked as number 5 and slot 1 as number 4, this gives slot 1.
    for (int i = 0; i < 2; ++i)
        if (a->slot[i].state == AheadSlot::ASKED && (next < 0 || a->slot[i].asked < a->slot[next].asked))
            next = i;
    return next;
}

static void* read_ahead(void* arg)
{
    MediumAhead* a = (MediumAhead*)arg;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        int i;
        // When `stop` ends the wait, `i` may be unset; the break below comes before its use.
        while (!a->stop && (i = next_asked(a)) < 0)
            pthread_cond_wait(&a->changed, &a->lock);
        if (a->stop)
            break;
        AheadSlot* s = &a->slot[i];
        // Marked before the lock is let go, so the caller waits for this slot instead of reusing
        // it while its buffer fills.
        s->state = AheadSlot::READING;
        pthread_mutex_unlock(&a->lock);
        unsigned char* got = medium_read(&s->medium, s->pos, s->length);
        pthread_mutex_lock(&a->lock);
        s->got = got;
        // A failed read ends as READ too, with NULL in `got`, or a caller waiting for it would
        // never wake.
        s->state = AheadSlot::READ;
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
    a->held = -1;
    a->threaded = a->noThread = false;
    a->asks = 0;
    a->stop = false;
    for (int i = 0; i < 2; ++i)
        a->slot[i].state = AheadSlot::FREE;
    if (medium_open(&a->slot[0].medium, path, most, MEDIUM_FILE_DIRECT) < 0)
        return -1;
    a->opened = 1;
    return 1;
}

// The second slot and the thread.  False when they cannot be had.
static bool ready_to_read_ahead(MediumAhead* a)
{
    if (a->threaded)
        return true;
    if (a->noThread || a->opened == 0)
        return false;
    // Every failed return below leaves this set, so later starts do not try again.
    a->noThread = true;  // unless all goes well below
    if (medium_open(&a->slot[1].medium, a->path, a->most, MEDIUM_FILE_DIRECT) < 0)
        return false;
    // Counted before the thread is tried: medium_ahead_close then closes this medium even if no
    // thread starts.
    a->opened = 2;
    pthread_mutex_init(&a->lock, NULL);
    pthread_cond_init(&a->changed, NULL);
    a->threaded = medium_thread_start(&a->thread, read_ahead, a);
    if (!a->threaded) {
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        return false;
    }
    a->noThread = false;
    return true;
}

// Asks for a read into a free slot other than the one handed out.  Under
// the lock.
static void ask(MediumAhead* a, off_t pos, size_t length)
{
    for (int i = 0; i < 2; ++i)
        if (a->slot[i].state != AheadSlot::FREE && a->slot[i].pos == pos && a->slot[i].length == length)
            return;  // asked for already
    for (int i = 0; i < 2; ++i) {
        AheadSlot* s = &a->slot[i];
        if (i != a->held && s->state == AheadSlot::FREE) {
            s->pos = pos;
            s->length = length;
            s->asked = a->asks++;
            s->state = AheadSlot::ASKED;
            pthread_cond_broadcast(&a->changed);
            return;
        }
    }
}

// Reads into slot 0 now and hands it out.  Nothing may be under way.
static unsigned char* read_now(MediumAhead* a, off_t pos, size_t length)
{
    a->held = 0;
    AheadSlot* s = &a->slot[0];
    s->state = AheadSlot::READ;
    s->pos = pos;
    s->length = length;
    s->got = medium_read(&s->medium, pos, length);
    return s->got;
}

unsigned char* medium_ahead_read(MediumAhead* a, off_t pos, size_t length, size_t nextLength)
{
    if (!a->threaded)
        return read_now(a, pos, length);
    pthread_mutex_lock(&a->lock);
    // The bytes handed out before are done with.
    if (a->held >= 0)
        a->slot[a->held].state = AheadSlot::FREE;
    // The slot just freed can now take the next request. A repeat of the range just handed out
    // finds no match and is read again, since the caller may have written over those bytes.
    a->held = -1;
    int hit = -1;
    for (int i = 0; i < 2; ++i)
        if (a->slot[i].state != AheadSlot::FREE && a->slot[i].pos == pos && a->slot[i].length == length)
            hit = i;
    if (hit >= 0) {
        // The hit slot is not FREE, so the request can only go into the other. A hit at 4096 with
        // both lengths 4096 asks for 8192 before waiting.
        if (nextLength > 0)
            ask(a, pos + (off_t)length, nextLength);
        while (a->slot[hit].state != AheadSlot::READ)
            pthread_cond_wait(&a->changed, &a->lock);
        a->held = hit;
        unsigned char* got = a->slot[hit].got;
        pthread_mutex_unlock(&a->lock);
        return got;
    }
    // Not read ahead: what is under way is of no use.
    for (int i = 0; i < 2; ++i) {
        // A request cannot be withdrawn, so the thread finishes it first; only then may slot 0's
        // buffer be filled from here.
        while (a->slot[i].state == AheadSlot::ASKED || a->slot[i].state == AheadSlot::READING)
            pthread_cond_wait(&a->changed, &a->lock);
        a->slot[i].state = AheadSlot::FREE;
    }
    unsigned char* got = read_now(a, pos, length);
    pthread_mutex_unlock(&a->lock);
    return got;
}

void medium_ahead_start(MediumAhead* a, off_t pos, size_t length)
{
    if (!ready_to_read_ahead(a))
        return;
    pthread_mutex_lock(&a->lock);
    ask(a, pos, length);
    pthread_mutex_unlock(&a->lock);
}

void medium_ahead_close(MediumAhead* a)
{
    if (a->threaded) {
        pthread_mutex_lock(&a->lock);
        a->stop = true;
        pthread_cond_broadcast(&a->changed);
        pthread_mutex_unlock(&a->lock);
        // The thread may still be inside medium_read, so the lock, descriptors and buffers must
        // outlast it. Requests it has not begun are left unread.
        pthread_join(a->thread, NULL);
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        a->threaded = false;
    }
    for (int i = 0; i < a->opened; ++i)
        medium_close(&a->slot[i].medium);
    a->opened = 0;
}
