// A compressed module is decompressed on a thread of its own, a few slots
// ahead of the writer, so that decompressing hides behind writing and
// reading back.  The thread alone reads the package (and proves its
// blocks) while a compressed module is armed.  A slot holds module bytes
// that decompressed without fault, or the failure met where it would
// begin; the writer's read takes a piece only when all of it is in good
// slots, and says a failure when it reaches it, so the writer's output
// reads the same however far ahead the thread is.
#include "firmware/module_source.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "firmware/copy_check.h"
#include "firmware/module_zstd.h"
#include "firmware/package_info.h"

// 2 MiB ahead: the writer pauses while its write-back catches up, then
// takes several slots in a row faster than they decompress.
enum { SLOT_BYTES = 256 * 1024, SLOTS = 8 };

struct Slot {
    unsigned char* bytes;
    size_t length;  // module bytes in it
    int result;     // 1, or the ModuleSourceResult met instead of its bytes
    char reason[REASON_SIZE];
};

static int s_method = PACKAGE_METHOD_STORED;
static int s_storedSize = 0;
static int64_t s_moduleSize = 0;
static bool s_started = false;
static FILE* s_package = NULL;
static int s_failed = 0;  // the failure the writer has been told of

// The ring, guarded by s_lock.  The thread fills s_slot[s_filledUpto %
// SLOTS]; the writer takes from s_slot[s_takenUpto % SLOTS] at s_takenAt.
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_changed = PTHREAD_COND_INITIALIZER;
static pthread_t s_thread;
static Slot s_slot[SLOTS];
static unsigned s_filledUpto = 0, s_takenUpto = 0;
static size_t s_takenAt = 0;
static bool s_stop = false;
static bool s_done = false;  // the thread has filled its last slot

static void* decompress_ahead(void*)
{
    ZstdModule z;
    int rc = zstd_module_start(&z, s_package, s_storedSize, (int)s_moduleSize);
    int64_t left = s_moduleSize;
    while (left > 0 || rc < 0) {
        pthread_mutex_lock(&s_lock);
        while (!s_stop && s_filledUpto - s_takenUpto == SLOTS)
            pthread_cond_wait(&s_changed, &s_lock);
        bool stop = s_stop;
        pthread_mutex_unlock(&s_lock);
        if (stop)
            break;
        // Only this thread touches the slot until it is counted filled.
        Slot& slot = s_slot[s_filledUpto % SLOTS];
        slot.length = left < SLOT_BYTES ? (size_t)left : (size_t)SLOT_BYTES;
        if (rc > 0)
            rc = zstd_module_read(&z, s_package, slot.bytes, slot.length);
        slot.result = rc;
        if (rc < 0)
            snprintf(slot.reason, sizeof slot.reason, "%s", z.reason);
        left -= (int64_t)slot.length;
        pthread_mutex_lock(&s_lock);
        ++s_filledUpto;
        pthread_cond_broadcast(&s_changed);
        pthread_mutex_unlock(&s_lock);
        if (rc < 0)
            break;
    }
    zstd_module_end(&z);
    pthread_mutex_lock(&s_lock);
    s_done = true;
    pthread_cond_broadcast(&s_changed);
    pthread_mutex_unlock(&s_lock);
    return NULL;
}

void module_source_arm(int method, int storedSize, int moduleSize)
{
    module_source_disarm();
    s_method = method;
    s_storedSize = storedSize;
    s_moduleSize = moduleSize;
}

void module_source_disarm(void)
{
    if (s_started) {
        pthread_mutex_lock(&s_lock);
        s_stop = true;
        pthread_cond_broadcast(&s_changed);
        pthread_mutex_unlock(&s_lock);
        pthread_join(s_thread, NULL);
        s_started = false;
    }
    for (Slot& slot : s_slot) {
        free(slot.bytes);
        slot.bytes = NULL;
    }
    s_method = PACKAGE_METHOD_STORED;
    s_failed = 0;
}

// The thread and its slots, on the first read.  1, or SOURCE_DAMAGED.
static int start_thread(FILE* package)
{
    s_package = package;
    s_filledUpto = s_takenUpto = 0;
    s_takenAt = 0;
    s_stop = false;
    s_done = false;
    for (Slot& slot : s_slot)
        if ((slot.bytes = (unsigned char*)malloc(SLOT_BYTES)) == NULL)
            return SOURCE_DAMAGED;
    if (pthread_create(&s_thread, NULL, decompress_ahead, NULL) != 0)
        return SOURCE_DAMAGED;
    s_started = true;
    return 1;
}

// `length` bytes from the slots into `to`; 1, or the failure of the first
// slot short of them (its reason printed).
static int take(unsigned char* to, size_t length)
{
    while (length > 0) {
        pthread_mutex_lock(&s_lock);
        while (s_filledUpto == s_takenUpto && !s_done)
            pthread_cond_wait(&s_changed, &s_lock);
        bool none = s_filledUpto == s_takenUpto;
        pthread_mutex_unlock(&s_lock);
        if (none)
            return SOURCE_SHORT;  // asked for more than the module holds
        // Filled: the thread leaves it alone until it is given back.
        Slot& slot = s_slot[s_takenUpto % SLOTS];
        if (slot.result < 0) {
            if (slot.result == SOURCE_DAMAGED)
                printf("%s\n", slot.reason);
            return slot.result;
        }
        size_t n = slot.length - s_takenAt < length ? slot.length - s_takenAt : length;
        memcpy(to, slot.bytes + s_takenAt, n);
        to += n;
        length -= n;
        s_takenAt += n;
        if (s_takenAt == slot.length) {
            s_takenAt = 0;
            pthread_mutex_lock(&s_lock);
            ++s_takenUpto;
            pthread_cond_broadcast(&s_changed);
            pthread_mutex_unlock(&s_lock);
        }
    }
    return 1;
}

int module_source_read(FILE* package, void* to, size_t length)
{
    if (s_method == PACKAGE_METHOD_STORED)
        return copy_check_read(package, to, length);
    if (s_failed < 0)
        return s_failed;
    if (!s_started && start_thread(package) < 0) {
        printf("bad compressed module: no memory to decompress it\n");
        s_failed = SOURCE_DAMAGED;
        return s_failed;
    }
    int rc = take((unsigned char*)to, length);
    if (rc < 0) {
        // Nothing of the piece is to be written.
        memset(to, 0, length);
        s_failed = rc;
    }
    return rc;
}
