// The slots are filled and taken in the module's order.  A slot holds
// module bytes that were proven (and decompressed) without fault, or the
// failure met where they would begin; the writer's take hands out a piece
// only when all of it is in good slots, and says a failure when it reaches
// it, so the writer's output reads the same however far ahead the filling
// is.  The filler is the thread, or the writer itself where no thread can
// be had.
#include "firmware/module_source.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "firmware/copy_check.h"
#include "firmware/module_pieces.h"
#include "firmware/module_zstd.h"
#include "firmware/package_info.h"

// A slot is one proof block, so a stored module's blocks are proven where
// they are read.  A stored module needs two: the writer holds one while
// the next is proven.  While the writer reads the device ahead (a device
// that may hold the module already) that is all it gets; once the writer
// has stopped and given back the look-ahead's buffers, four: the writer
// pauses while its write-back catches up, then takes several blocks in a
// row faster than they are proven (measured on a PC, four took an eighth
// off a signed first write of a 400 MiB file system).  A compressed
// module is up to 4 MiB ahead for the same reason (2 MiB hid only part of
// the decompression, 4 MiB nearly all of it).
enum { SLOT_BYTES = PROOF_BLOCK, STORED_SLOTS = 2, STORED_SLOTS_FURTHER = 4, COMPRESSED_SLOTS = 16 };

struct Slot {
    unsigned char* bytes;
    bool used;      // it holds the module's slot number `seq`, filled
    unsigned seq;
    size_t length;  // module bytes in it
    int result;     // 1, or the ModuleSourceResult met instead of its bytes
    uint64_t kept;  // a module in pieces: bit k, its k-th piece is the device's own
    char reason[REASON_SIZE];
};

static int s_method = PACKAGE_METHOD_STORED;
static int s_storedSize = 0;
static int64_t s_moduleSize = 0;
static FILE* s_package = NULL;
static bool s_begun = false;  // the slots are there and filling has begun
static bool s_threaded = false;
static int s_failed = 0;  // the failure the writer has been told of
static unsigned s_wanted = STORED_SLOTS;  // slots of a stored module

// The filler's own: what is left of the module, and the decompressor.
static int64_t s_left = 0;
static ZstdModule s_zstd;
static int s_zstdStart = 1;
// A module in pieces: its decided table and its place on the device.
static const PieceTable* s_table = NULL;
static const char* s_device = NULL;
static int64_t s_placeStart = -1;
static PiecesModule s_pieces;
static bool s_lastKept = false;  // every byte of the last take was the device's own
static bool s_backward = false;  // its slots are filled and taken from the module's end

// The slots, guarded by s_lock where there is a thread.  The module's
// slots are counted: the filler fills slot number s_filledUpto into a
// slot whose bytes were taken; the writer takes from slot number
// s_takenUpto at s_takenAt, and holds it until its next take.  So a slot
// can be added between any two takes.
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_changed = PTHREAD_COND_INITIALIZER;
static pthread_t s_thread;
static Slot s_slot[COMPRESSED_SLOTS];
static unsigned s_slots = 0;
static unsigned s_filledUpto = 0, s_takenUpto = 0;
static size_t s_takenAt = 0;
static bool s_stop = false;
static bool s_done = false;  // the filler has filled its last slot
// A piece that reaches over the end of a slot is put together here.
static unsigned char* s_joined = NULL;
static size_t s_joinedBytes = 0;

// The slot that holds slot number `seq`; it is there when seq is below
// s_filledUpto.  Under the lock.
static Slot* holding(unsigned seq)
{
    for (unsigned k = 0; k < s_slots; ++k)
        if (s_slot[k].used && s_slot[k].seq == seq)
            return &s_slot[k];
    return NULL;
}

// A slot whose bytes were all taken, for the filler.  Under the lock, when
// fewer than s_slots are filled and not yet taken.
static Slot* free_slot(void)
{
    for (unsigned k = 0; k < s_slots; ++k)
        if (!s_slot[k].used || s_slot[k].seq < s_takenUpto)
            return &s_slot[k];
    return NULL;
}

static void lock(void)
{
    if (s_threaded)
        pthread_mutex_lock(&s_lock);
}

static void unlock(void)
{
    if (s_threaded)
        pthread_mutex_unlock(&s_lock);
}

static void unlock_and_tell(void)
{
    if (s_threaded) {
        pthread_cond_broadcast(&s_changed);
        pthread_mutex_unlock(&s_lock);
    }
}

// Fills the next slot; only the filler touches it until it is counted
// filled.  The last slot is the one that ends the module or fails.
static void fill_next(void)
{
    lock();
    Slot& slot = *free_slot();
    slot.used = false;  // not to be taken until it is filled
    unlock();
    slot.length = s_left < (int64_t)SLOT_BYTES ? (size_t)s_left : (size_t)SLOT_BYTES;
    if (s_backward) {
        // From the module's end: the slots are taken last one first.
        int64_t index = (s_moduleSize - 1) / SLOT_BYTES - (int64_t)s_filledUpto;
        int64_t at = index * (int64_t)SLOT_BYTES;
        slot.length = s_moduleSize - at < (int64_t)SLOT_BYTES ? (size_t)(s_moduleSize - at) : (size_t)SLOT_BYTES;
        pieces_module_seek(&s_pieces, (uint32_t)(at >> s_table->pieceLog));
    }
    int rc;
    slot.kept = 0;
    slot.reason[0] = '\0';
    if (s_method == PACKAGE_METHOD_STORED) {
        rc = copy_check_read(s_package, slot.bytes, slot.length);
        rc = rc == COPY_READ_CHANGED ? SOURCE_CHANGED : rc < 0 ? SOURCE_SHORT : 1;
    } else if (s_method == PACKAGE_METHOD_PIECES) {
        rc = s_zstdStart < 0 ? s_zstdStart : pieces_module_read(&s_pieces, slot.bytes, slot.length, &slot.kept);
        if (rc < 0)
            snprintf(slot.reason, sizeof slot.reason, "%s", s_pieces.reason);
    } else {
        rc = s_zstdStart < 0 ? s_zstdStart : zstd_module_read(&s_zstd, s_package, slot.bytes, slot.length);
        if (rc < 0)
            snprintf(slot.reason, sizeof slot.reason, "%s", s_zstd.reason);
    }
    slot.result = rc;
    s_left -= (int64_t)slot.length;
    lock();
    slot.used = true;
    slot.seq = s_filledUpto++;
    s_done = rc < 0 || s_left == 0;
    unlock_and_tell();
}

static void* fill_ahead(void*)
{
    for (;;) {
        pthread_mutex_lock(&s_lock);
        while (!s_stop && !s_done && s_filledUpto - s_takenUpto >= s_slots)
            pthread_cond_wait(&s_changed, &s_lock);
        bool stop = s_stop || s_done;
        pthread_mutex_unlock(&s_lock);
        if (stop)
            return NULL;
        fill_next();
    }
}

void module_source_arm(int method, int storedSize, int moduleSize)
{
    module_source_disarm();
    s_method = method;
    s_storedSize = storedSize;
    s_moduleSize = moduleSize;
}

void module_source_arm_pieces(const PieceTable* table, const char* device, int64_t placeStart)
{
    s_table = table;
    s_device = device;
    s_placeStart = placeStart;
    s_backward = table != NULL && (table->flags & PACKAGE_TABLE_BACKWARD) != 0 && s_method == PACKAGE_METHOD_PIECES;
}

bool module_source_backward(void)
{
    return s_backward;
}

bool module_source_decides(void)
{
    return s_method == PACKAGE_METHOD_PIECES;
}

bool module_source_kept(void)
{
    return s_lastKept;
}

void module_source_disarm(void)
{
    if (s_threaded) {
        pthread_mutex_lock(&s_lock);
        s_stop = true;
        pthread_cond_broadcast(&s_changed);
        pthread_mutex_unlock(&s_lock);
        pthread_join(s_thread, NULL);
        s_threaded = false;
    }
    if (s_begun && s_method == PACKAGE_METHOD_ZSTD)
        zstd_module_end(&s_zstd);
    if (s_begun && s_method == PACKAGE_METHOD_PIECES)
        pieces_module_end(&s_pieces);
    s_table = NULL;
    s_lastKept = false;
    s_backward = false;
    s_begun = false;
    for (Slot& slot : s_slot) {
        free(slot.bytes);
        slot.bytes = NULL;
    }
    free(s_joined);
    s_joined = NULL;
    s_joinedBytes = 0;
    s_slots = 0;
    s_method = PACKAGE_METHOD_STORED;
    s_failed = 0;
    s_wanted = STORED_SLOTS;
}

void module_source_read_further(void)
{
    s_wanted = STORED_SLOTS_FURTHER;
    if (!s_begun || s_method != PACKAGE_METHOD_STORED)
        return;
    lock();
    s_slots = s_wanted;
    unlock_and_tell();
}

// The slots, the decompressor and the thread, on the first take.  1, or
// SOURCE_NO_MEMORY.  Without a thread the writer fills each slot as it
// takes it.
static int begin(FILE* package)
{
    s_package = package;
    unsigned count = s_method == PACKAGE_METHOD_STORED ? s_wanted : (unsigned)COMPRESSED_SLOTS;
    s_filledUpto = s_takenUpto = 0;
    s_takenAt = 0;
    s_stop = false;
    s_done = false;
    s_left = s_moduleSize;
    // A stored module's slots are all had now, though it may fill only two
    // of them for a while: one it has not filled stays out of the
    // updater's resident memory.
    unsigned had = s_method == PACKAGE_METHOD_STORED ? (unsigned)STORED_SLOTS_FURTHER : count;
    size_t bytes = s_moduleSize < SLOT_BYTES ? (size_t)s_moduleSize : (size_t)SLOT_BYTES;
    for (unsigned k = 0; k < had; ++k) {
        s_slot[k].used = false;
        if ((s_slot[k].bytes = (unsigned char*)malloc(bytes > 0 ? bytes : 1)) == NULL)
            return SOURCE_NO_MEMORY;
    }
    s_slots = count;
    s_begun = true;
    if (s_method == PACKAGE_METHOD_ZSTD)
        s_zstdStart = zstd_module_start(&s_zstd, package, s_storedSize, (int)s_moduleSize);
    if (s_method == PACKAGE_METHOD_PIECES)
        s_zstdStart = s_table == NULL || s_table->moduleSize != s_moduleSize
                          ? SOURCE_CHANGED  // nothing proves such a module
                          : pieces_module_start(&s_pieces, s_table, fileno(package), s_device, s_placeStart);
    // Set first: the thread takes the lock from its first slot on.
    s_threaded = true;
    if (pthread_create(&s_thread, NULL, fill_ahead, NULL) != 0)
        s_threaded = false;
    return 1;
}

// The slot the writer takes from next, filled: the one it held is given
// back first.  NULL when the module has no more.
static Slot* next_filled(void)
{
    lock();
    bool givenBack = s_takenAt > 0 && s_takenAt == holding(s_takenUpto)->length;
    if (givenBack) {
        ++s_takenUpto;
        s_takenAt = 0;
    }
    while (s_filledUpto == s_takenUpto && !s_done) {
        if (s_threaded) {
            pthread_cond_broadcast(&s_changed);
            pthread_cond_wait(&s_changed, &s_lock);
        } else {
            fill_next();
        }
    }
    bool none = s_filledUpto == s_takenUpto;
    Slot* slot = none ? NULL : holding(s_takenUpto);
    // The filler waits only for a slot to be given back: a take within
    // the slot (a module of 512-byte chunks takes 512 from each) need not
    // wake it.
    if (givenBack)
        unlock_and_tell();
    else
        unlock();
    return slot;
}

// `length` bytes from the slots: in place when one slot holds them all,
// else joined.  1, or the failure of the first slot short of them (its
// reason printed).
// Whether the bytes [at, at + n) of `slot` are all of pieces kept.
static bool slot_kept(const Slot* slot, size_t at, size_t n)
{
    if (s_method != PACKAGE_METHOD_PIECES || slot->kept == 0)
        return false;
    unsigned log = s_table->pieceLog;
    for (size_t k = at >> log; k <= (at + n - 1) >> log; ++k)
        if (!(slot->kept >> k & 1))
            return false;
    return true;
}

static int take(size_t length, unsigned char** bytes)
{
    s_lastKept = true;
    for (size_t joined = 0; joined < length;) {
        Slot* slot = next_filled();
        if (slot == NULL)
            return SOURCE_SHORT;  // asked for more than the module holds
        if (slot->result < 0) {
            if (slot->result == SOURCE_DAMAGED || (slot->result == SOURCE_CHANGED && slot->reason[0] != '\0'))
                printf("%s\n", slot->reason);
            return slot->result;
        }
        size_t n = slot->length - s_takenAt < length - joined ? slot->length - s_takenAt : length - joined;
        s_lastKept = s_lastKept && slot_kept(slot, s_takenAt, n);
        if (joined == 0 && n == length) {
            *bytes = slot->bytes + s_takenAt;
            s_takenAt += n;
            return 1;
        }
        if (s_joinedBytes < length) {
            free(s_joined);
            s_joinedBytes = 0;
            if ((s_joined = (unsigned char*)malloc(length)) == NULL)
                return SOURCE_NO_MEMORY;
            s_joinedBytes = length;
        }
        memcpy(s_joined + joined, slot->bytes + s_takenAt, n);
        joined += n;
        s_takenAt += n;
    }
    *bytes = s_joined;
    return 1;
}

int module_source_take(FILE* package, size_t length, unsigned char** bytes)
{
    *bytes = NULL;
    s_lastKept = false;
    if (s_failed < 0)
        return s_failed;
    int rc = s_begun ? 1 : begin(package);
    if (rc < 0 && s_method != PACKAGE_METHOD_STORED) {
        printf("bad compressed module: no memory to decompress it\n");
        rc = SOURCE_DAMAGED;
    }
    if (rc > 0)
        rc = take(length, bytes);
    if (rc < 0) {
        *bytes = NULL;
        s_failed = rc;
        s_lastKept = false;
    }
    return rc;
}
