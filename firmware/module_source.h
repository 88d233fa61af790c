// Where the module writer takes a module's bytes from.  A module stored as
// it is comes from the package as it lies; a compressed one
// (firmware/package_info.h) is decompressed from its stored data.  Either
// way the stored bytes are read through the module's CopyCheck, so every
// one is proven before it is used, and the writer gets the module's own
// bytes, chunk by chunk, and compares and writes them as it always has.
// The kind of source (firmware/module_bytes.h) is chosen when it is made,
// by how the package stores the module.
//
// The bytes are made ready on a thread of their own, ahead of the writer:
// a stored module's next block is read and proven while the writer writes
// and reads back the one before, and a compressed module is decompressed a
// few slots ahead.  Proving and decompressing then hide behind the writing
// instead of adding to it.  A module in pieces, whose every piece is a
// frame with its own digests, gets one such thread to a core, up to
// FILLERS_MOST: they fill the slots ahead in turn, each decompressing its
// own frames (on a PC, one alone fell behind the writer, and two still
// kept it waiting when other work shared the cores).
// The threads live no longer than their source.
//
// A compressed module is one zstd frame, decompressed as a stream: memory
// stays bounded by the largest window taken (PACKAGE_ZSTD_WINDOW_MAX), one
// proof block of stored data and the slots.  A take hands out nothing of a
// frame the decompressor found damaged, and the module's last bytes only
// once the whole frame has decompressed to exactly the recorded size and
// its checksum matched.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "firmware/copy_check.h"
#include "firmware/manifest.h"
#include "firmware/module_bytes.h"

// How the package holds the module about to be copied, as the package
// reader took it, and what proves its stored bytes.
struct PieceTable;

struct ModuleOrigin {
    int method;      // PACKAGE_METHOD_*
    int storedSize;  // the stored bytes, from the module's offset
    StoredProof proof;
    // A module in pieces: its table as the update decided it
    // (firmware/piece_table.h), which must outlive the source, and its
    // place, `device` from byte `placeStart` (negative: no room on the
    // device).  Without a table such a module's first take fails as changed.
    const PieceTable* pieces = NULL;
    const char* device = NULL;
    int64_t placeStart = -1;
    // A module stored as it is that the device held at its place (`device`
    // from byte `placeStart`) when it was checked: `proof` is of those
    // bytes, and each block is taken from the place where it still proves,
    // else from the package (firmware/module_held.h).
    bool held = false;
};

class ModuleSource {
public:
    // The source of a module of `moduleSize` bytes that `package` holds, as
    // `origin` says, from the stream's position.  Nothing is read, had or
    // started before the first take.
    ModuleSource(const ModuleOrigin& origin, FILE* package, int moduleSize);
    // Stops the thread and frees the slots and the kind; the bytes last
    // taken go with them.
    ~ModuleSource();

    // The writer has stopped reading the device ahead and given back its
    // buffers: a stored module may be read and proven further ahead, in that
    // memory.  Between takes, or before the first.
    void ReadFurther();

    // The module's next `length` bytes: `*bytes` points at them, and they
    // are the caller's to read and change until the next take or the
    // source's end.  1, or a ModuleSourceResult, with `*bytes` NULL: nothing
    // to be written.  Once a take has failed, every later one says the same.
    int Take(size_t length, unsigned char** bytes);

    // Whether the source knows where the device holds the module's bytes
    // already (a module in pieces): the writer then need not read the device
    // ahead to find out.
    bool Decides() const { return m_decides; }
    // Whether every byte of the last take is the device's own at its place,
    // read from the medium and proven during the take: nothing of it needs
    // writing.
    bool Kept() const { return m_lastKept; }
    // Whether the module is taken from its end: its last slot first, then
    // the one before, each from its first byte.  The writer copies its
    // stretches in that order.
    bool Backward() const { return m_bytes != NULL && m_bytes->Backward(); }

    // A slot is one proof block, so a stored module's blocks are proven
    // where they are read.
    enum { SLOT_BYTES = PROOF_BLOCK, MOST_SLOTS = 16 };
    // Fillers at most, one to a core: a module in pieces is decompressed
    // by all of them at once, each claiming the next slot in turn.
    enum { FILLERS_MOST = 4 };

private:
    ModuleSource(const ModuleSource&);
    ModuleSource& operator=(const ModuleSource&);

    // The module's bytes from slot number `seq` on, filled by the filler,
    // taken by the writer.
    struct Slot {
        unsigned char* bytes;
        bool used;      // it holds the module's slot number `seq`, filled
        bool filling;   // a filler is filling it with slot number `seq`
        unsigned seq;
        size_t length;  // module bytes in it
        int result;     // 1, or the ModuleSourceResult met instead of its bytes
        uint64_t kept;  // the kind's Kept after filling it
        char reason[REASON_SIZE];
    };

    int Begin();
    Slot* Holding(unsigned seq);
    Slot* FreeSlot();
    void Lock();
    void Unlock();
    void UnlockAndTell();
    void FillNext(ModuleBytes* kind);
    void FillAhead(ModuleBytes* kind);
    static void* Filler(void* filler);
    void TakeTwins();
    Slot* NextFilled();
    int TakeFromSlots(size_t length, unsigned char** bytes);
    bool SlotKept(const Slot* slot, size_t at, size_t n) const;

    ModuleBytes* m_bytes;  // the kind, chosen when made; NULL: none could be had
    // A filler's thread fills slots with its own kind: the first with
    // m_bytes, each other with a twin of it.
    struct FillerThread {
        ModuleSource* source;
        ModuleBytes* kind;
        pthread_t thread;
    };
    ModuleBytes* m_twin[FILLERS_MOST - 1];  // twins for the other fillers
    unsigned m_twins;
    bool m_seeks;  // each slot is made from the kind's Seek to it
    int64_t m_moduleSize;
    bool m_compressed;
    unsigned m_wanted;        // slots to fill ahead now
    unsigned m_wantedFurther;  // after ReadFurther
    bool m_begun;   // the slots are there and filling has begun
    bool m_threaded;     // the first filler runs
    unsigned m_running;  // fillers whose threads run
    int m_failed;   // the failure the writer has been told of
    int m_started;  // the kind's Start
    bool m_decides;   // a module in pieces
    bool m_lastKept;  // every byte of the last take was the device's own

    // The slots, guarded by m_lock where there is a thread.  The module's
    // slots are counted (m_slotCount in all, one at least): a filler claims
    // slot number m_claimed and fills it into a slot whose bytes were
    // taken; m_filledUpto counts the slots filled from the first without a
    // gap (two fillers finish out of turn); the writer takes from slot
    // number m_takenUpto at m_takenAt, and holds it until its next take.  So
    // a slot can be added between any two takes.  m_end is one past the
    // first slot found failed or the last: nothing from there is claimed.
    pthread_mutex_t m_lock;
    pthread_cond_t m_changed;
    FillerThread m_filler[FILLERS_MOST];
    Slot m_slot[MOST_SLOTS];
    unsigned m_slots;
    unsigned m_slotCount;
    unsigned m_claimed, m_filledUpto, m_takenUpto, m_end;
    size_t m_takenAt;
    bool m_stop;
    bool m_done;  // the slots up to m_end are all filled
    // A piece that reaches over the end of a slot is put together here.
    unsigned char* m_joined;
    size_t m_joinedBytes;
};
