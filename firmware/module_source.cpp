// The slots are filled and taken in the module's order.  A slot holds
// module bytes that were proven (and decompressed) without fault, or the
// failure met where they would begin; the writer's take hands out a piece
// only when all of it is in good slots, and says a failure when it reaches
// it, so the writer's output reads the same however far ahead the filling
// is.  The filler is a thread (or one thread to a core, up to
// FILLERS_MOST, each claiming the next slot in turn), or the writer itself
// where no thread can be had.
#include "firmware/module_source.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "firmware/module_held.h"
#include "firmware/module_pieces.h"
#include "firmware/module_zstd.h"
#include "firmware/package_info.h"

// A stored module needs two slots: the writer holds one while the next is
// proven.  While the writer reads the device ahead (a device that may hold
// the module already) that is all it gets; once the writer has stopped and
// given back the look-ahead's buffers, four: the writer pauses while its
// write-back catches up, then takes several blocks in a row faster than
// they are proven (measured on a PC, four took an eighth off a signed first
// write of a 400 MiB file system).  A compressed module is up to 4 MiB
// ahead for the same reason (2 MiB hid only part of the decompression,
// 4 MiB nearly all of it).
enum { STORED_SLOTS = 2, STORED_SLOTS_FURTHER = 4, COMPRESSED_SLOTS = ModuleSource::MOST_SLOTS };

// A module stored as it is: its bytes are the stored bytes, proven.
class StoredBytes : public ModuleBytes {
public:
    StoredBytes(FILE* package, const StoredProof& proof, int storedSize)
        : m_check(package, proof, storedSize)
    {
    }
    int Start() { return 1; }
    int Read(void* to, size_t length)
    {
        int rc = m_check.Read(to, length);
        return rc == COPY_READ_CHANGED ? SOURCE_CHANGED : rc < 0 ? SOURCE_SHORT : 1;
    }
    const char* Reason() const { return ""; }

private:
    CopyCheck m_check;
};

ModuleSource::ModuleSource(const ModuleOrigin& origin, FILE* package, int moduleSize)
    : m_bytes(NULL), m_twins(0), m_seeks(false), m_moduleSize(moduleSize), m_compressed(false), m_wanted(STORED_SLOTS),
      m_wantedFurther(STORED_SLOTS_FURTHER), m_begun(false), m_threaded(false), m_running(0),
      m_failed(0), m_started(1), m_decides(false), m_lastKept(false), m_slots(0), m_slotCount(0), m_claimed(0),
      m_filledUpto(0), m_takenUpto(0), m_end(0), m_takenAt(0), m_stop(false), m_done(false), m_joined(NULL),
      m_joinedBytes(0)
{
    pthread_mutex_init(&m_lock, NULL);
    pthread_cond_init(&m_changed, NULL);
    for (Slot& slot : m_slot) {
        slot.bytes = NULL;
        slot.used = false;
        slot.filling = false;
    }
    // The kind, by how the package stores the module.  Another way of
    // storing one is another ModuleBytes and its case here, with the slots
    // it wants ahead.
    switch (origin.method) {
    case PACKAGE_METHOD_STORED:
        if (origin.held) {
            m_bytes = new (std::nothrow)
                HeldBytes(package, origin.proof, origin.storedSize, origin.device, origin.placeStart);
            m_decides = true;
            break;
        }
        m_bytes = new (std::nothrow) StoredBytes(package, origin.proof, origin.storedSize);
        break;
    case PACKAGE_METHOD_ZSTD:
        m_bytes = new (std::nothrow) ZstdBytes(package, origin.proof, origin.storedSize, moduleSize);
        m_compressed = true;
        m_wanted = m_wantedFurther = COMPRESSED_SLOTS;
        break;
    case PACKAGE_METHOD_PIECES:
        if (origin.pieces == NULL) {
            m_failed = SOURCE_CHANGED;  // nothing proves such a module
            break;
        }
        m_bytes = new (std::nothrow)
            PiecesBytes(fileno(package), origin.pieces, origin.device, origin.placeStart, moduleSize);
        m_compressed = true;
        m_decides = true;
        m_wanted = m_wantedFurther = COMPRESSED_SLOTS;
        break;
    default:
        // The reader takes no other method: these are not the bytes it read.
        m_failed = SOURCE_CHANGED;
        break;
    }
}

ModuleSource::~ModuleSource()
{
    if (m_threaded) {
        pthread_mutex_lock(&m_lock);
        m_stop = true;
        pthread_cond_broadcast(&m_changed);
        pthread_mutex_unlock(&m_lock);
        for (unsigned k = 0; k < m_running; ++k)
            pthread_join(m_filler[k].thread, NULL);
    }
    for (unsigned k = 0; k < m_twins; ++k)
        delete m_twin[k];
    delete m_bytes;
    for (Slot& slot : m_slot)
        free(slot.bytes);
    free(m_joined);
    pthread_cond_destroy(&m_changed);
    pthread_mutex_destroy(&m_lock);
}

// The slot that holds slot number `seq`; it is there when seq is below
// m_filledUpto.  Under the lock.
ModuleSource::Slot* ModuleSource::Holding(unsigned seq)
{
    for (unsigned k = 0; k < m_slots; ++k)
        if (m_slot[k].used && m_slot[k].seq == seq)
            return &m_slot[k];
    return NULL;
}

// A slot whose bytes were all taken, for a filler.  Under the lock, when
// fewer than m_slots are claimed and not yet taken.
ModuleSource::Slot* ModuleSource::FreeSlot()
{
    for (unsigned k = 0; k < m_slots; ++k)
        if (!m_slot[k].filling && (!m_slot[k].used || m_slot[k].seq < m_takenUpto))
            return &m_slot[k];
    return NULL;
}

void ModuleSource::Lock()
{
    if (m_threaded)
        pthread_mutex_lock(&m_lock);
}

void ModuleSource::Unlock()
{
    if (m_threaded)
        pthread_mutex_unlock(&m_lock);
}

void ModuleSource::UnlockAndTell()
{
    if (m_threaded) {
        pthread_cond_broadcast(&m_changed);
        pthread_mutex_unlock(&m_lock);
    }
}

// Claims the next slot and fills it with `kind`; only that filler touches
// it until it is counted filled.  The last slot is the one that ends the
// module or fails.  Under the lock where there is a thread, when a slot is
// free and m_claimed is short of m_end: it unlocks while filling.
void ModuleSource::FillNext(ModuleBytes* kind)
{
    Slot& slot = *FreeSlot();
    slot.used = false;  // not to be taken until it is filled
    slot.filling = true;
    slot.seq = m_claimed++;
    Unlock();
    int64_t at = (int64_t)slot.seq * (int64_t)SLOT_BYTES;
    if (kind->Backward())
        at = ((m_moduleSize - 1) / SLOT_BYTES - (int64_t)slot.seq) * (int64_t)SLOT_BYTES;  // taken last one first
    if (at < 0)
        at = 0;  // an empty module: one slot of nothing
    slot.length = m_moduleSize - at < (int64_t)SLOT_BYTES ? (size_t)(m_moduleSize - at) : (size_t)SLOT_BYTES;
    if (m_seeks)
        kind->Seek(at);
    slot.reason[0] = '\0';
    int rc = m_started < 0 ? m_started : kind->Read(slot.bytes, slot.length);
    slot.kept = rc > 0 ? kind->Kept() : 0;
    if (rc < 0)
        snprintf(slot.reason, sizeof slot.reason, "%s", kind->Reason());
    slot.result = rc;
    Lock();
    slot.filling = false;
    slot.used = true;
    if (rc < 0 && slot.seq < m_end)
        m_end = slot.seq + 1;  // nothing after a failure is claimed, nor handed out
    for (Slot* next; m_filledUpto < m_end && (next = Holding(m_filledUpto)) != NULL;)
        ++m_filledUpto;
    m_done = m_filledUpto >= m_end;
    if (m_threaded)
        pthread_cond_broadcast(&m_changed);
}

// A filler's thread: claims and fills slots while some are free, until the
// module ends or fails or the source stops.
void ModuleSource::FillAhead(ModuleBytes* kind)
{
    pthread_mutex_lock(&m_lock);
    for (;;) {
        while (!m_stop && m_claimed < m_end && m_claimed - m_takenUpto >= m_slots)
            pthread_cond_wait(&m_changed, &m_lock);
        if (m_stop || m_claimed >= m_end)
            break;
        FillNext(kind);
    }
    pthread_mutex_unlock(&m_lock);
}

void* ModuleSource::Filler(void* arg)
{
    FillerThread* filler = (FillerThread*)arg;
    filler->source->FillAhead(filler->kind);
    return NULL;
}

// Twins of a kind that has them, started, for the other fillers: one for
// each further core, up to FILLERS_MOST in all and no more than the module
// has slots.
void ModuleSource::TakeTwins()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned fillers = cores < 1 ? 1 : cores > FILLERS_MOST ? (unsigned)FILLERS_MOST : (unsigned)cores;
    if (fillers > m_slotCount)
        fillers = m_slotCount;
    while (m_started > 0 && m_twins + 1 < fillers) {
        ModuleBytes* twin = m_bytes->Twin();
        if (twin == NULL)
            break;
        if (twin->Start() < 0) {
            delete twin;
            break;
        }
        m_twin[m_twins++] = twin;
    }
}

void ModuleSource::ReadFurther()
{
    m_wanted = m_wantedFurther;
    if (!m_begun)
        return;
    Lock();
    m_slots = m_wanted;
    UnlockAndTell();
}

// The slots, the kind's start and the thread, on the first take.  1, or
// SOURCE_NO_MEMORY.  Without a thread the writer fills each slot as it
// takes it.
int ModuleSource::Begin()
{
    if (m_bytes == NULL)
        return SOURCE_NO_MEMORY;
    m_slotCount = m_moduleSize > 0 ? (unsigned)((m_moduleSize + SLOT_BYTES - 1) / SLOT_BYTES) : 1;
    m_end = m_slotCount;
    // All the slots the module may fill are had now, though it may fill
    // only some of them for a while: one it has not filled stays out of the
    // updater's resident memory.
    size_t bytes = m_moduleSize < SLOT_BYTES ? (size_t)m_moduleSize : (size_t)SLOT_BYTES;
    for (unsigned k = 0; k < m_wantedFurther; ++k)
        if ((m_slot[k].bytes = (unsigned char*)malloc(bytes > 0 ? bytes : 1)) == NULL)
            return SOURCE_NO_MEMORY;
    m_slots = m_wanted;
    m_begun = true;
    m_started = m_bytes->Start();
    // Set first: the thread takes the lock from its first slot on.  The
    // twins are had before any filler starts, and stay to the end even
    // without threads of their own: each slot is then made from its Seek.
    TakeTwins();
    m_seeks = m_bytes->Backward() || m_twins > 0;
    m_threaded = true;
    for (unsigned k = 0; k <= m_twins; ++k) {
        m_filler[k].source = this;
        m_filler[k].kind = k == 0 ? m_bytes : m_twin[k - 1];
        if (pthread_create(&m_filler[k].thread, NULL, Filler, &m_filler[k]) != 0)
            break;
        ++m_running;
    }
    m_threaded = m_running > 0;
    return 1;
}

// The slot the writer takes from next, filled: the one it held is given
// back first.  NULL when the module has no more.
ModuleSource::Slot* ModuleSource::NextFilled()
{
    Lock();
    bool givenBack = m_takenAt > 0 && m_takenAt == Holding(m_takenUpto)->length;
    if (givenBack) {
        ++m_takenUpto;
        m_takenAt = 0;
    }
    while (m_filledUpto == m_takenUpto && !m_done) {
        if (m_threaded) {
            pthread_cond_broadcast(&m_changed);
            pthread_cond_wait(&m_changed, &m_lock);
        } else {
            FillNext(m_bytes);
        }
    }
    bool none = m_filledUpto == m_takenUpto;
    Slot* slot = none ? NULL : Holding(m_takenUpto);
    // The filler waits only for a slot to be given back: a take within
    // the slot (a module of 512-byte chunks takes 512 from each) need not
    // wake it.
    if (givenBack)
        UnlockAndTell();
    else
        Unlock();
    return slot;
}

// `length` bytes from the slots: in place when one slot holds them all,
// else joined.  1, or the failure of the first slot short of them (its
// reason printed).
// Whether the bytes [at, at + n) of `slot` are all of pieces kept.
bool ModuleSource::SlotKept(const Slot* slot, size_t at, size_t n) const
{
    if (slot->kept == 0)
        return false;
    unsigned log = m_bytes->PieceLog();
    for (size_t k = at >> log; k <= (at + n - 1) >> log; ++k)
        if (!(slot->kept >> k & 1))
            return false;
    return true;
}

int ModuleSource::TakeFromSlots(size_t length, unsigned char** bytes)
{
    m_lastKept = true;
    for (size_t joined = 0; joined < length;) {
        Slot* slot = NextFilled();
        if (slot == NULL)
            return SOURCE_SHORT;  // asked for more than the module holds
        if (slot->result < 0) {
            if (slot->result == SOURCE_DAMAGED || (slot->result == SOURCE_CHANGED && slot->reason[0] != '\0'))
                printf("%s\n", slot->reason);
            return slot->result;
        }
        size_t n = slot->length - m_takenAt < length - joined ? slot->length - m_takenAt : length - joined;
        m_lastKept = m_lastKept && SlotKept(slot, m_takenAt, n);
        if (joined == 0 && n == length) {
            *bytes = slot->bytes + m_takenAt;
            m_takenAt += n;
            return 1;
        }
        if (m_joinedBytes < length) {
            free(m_joined);
            m_joinedBytes = 0;
            if ((m_joined = (unsigned char*)malloc(length)) == NULL)
                return SOURCE_NO_MEMORY;
            m_joinedBytes = length;
        }
        memcpy(m_joined + joined, slot->bytes + m_takenAt, n);
        joined += n;
        m_takenAt += n;
    }
    *bytes = m_joined;
    return 1;
}

int ModuleSource::Take(size_t length, unsigned char** bytes)
{
    *bytes = NULL;
    m_lastKept = false;
    if (m_failed < 0)
        return m_failed;
    int rc = m_begun ? 1 : Begin();
    if (rc < 0 && m_compressed) {
        printf("bad compressed module: no memory to decompress it\n");
        rc = SOURCE_DAMAGED;
    }
    if (rc > 0)
        rc = TakeFromSlots(length, bytes);
    if (rc < 0) {
        *bytes = NULL;
        m_failed = rc;
        m_lastKept = false;
    }
    return rc;
}
