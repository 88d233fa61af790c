// A record of one sector kept in two copies at fixed distances from the
// eMMC's end, so that one write cut short (a power cut while the chip
// programs its page) or one bad sector never costs the record.  Each copy
// carries a sequence number; the record is the newest valid copy.  A new
// record goes first over the other copy (the older, a damaged or a blank
// one), reaches the medium and is read back from it; only then is the
// second copy written.  So at most one copy is ever in the middle of a
// write, and the copy that the device takes is never that one.
//
// What a copy's bytes mean (where its sequence number and its check lie)
// is the record's own business: it hands in a decode and an encode call.
#pragma once

#include <stdint.h>

enum { RECORD_COPIES = 2, RECORD_COPY_SIZE = 512 };

// The records' integers, little-endian in their copies.
inline uint32_t record_le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void record_put_le32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

enum RecordCopyState {
    RECORD_COPY_BLANK,       // all 0x00 or all 0xFF: never written (an erased eMMC reads either)
    RECORD_COPY_VALID,       // the record's decode takes it
    RECORD_COPY_DAMAGED,     // written, but the decode refuses it (torn, or a bad sector)
    RECORD_COPY_UNREADABLE,  // the eMMC cannot read it
};

// A record's own calls.
// decode: 1 when `sector` (never a blank one) is a valid copy, its sequence
// number in *sequence and, unless `record` is NULL, the record in *record;
// -1 when it is damaged.
// encode: the copy of `record` that carries `sequence`.
typedef int (*RecordCopyDecode)(const unsigned char sector[RECORD_COPY_SIZE], void* record,
                                uint32_t* sequence);
typedef void (*RecordCopyEncode)(const void* record, uint32_t sequence,
                                 unsigned char sector[RECORD_COPY_SIZE]);

struct RecordCopies {
    uint32_t distance[RECORD_COPIES];  // of each copy's sector from the device end (firmware/layout.h)
    RecordCopyDecode decode;
    RecordCopyEncode encode;
};

// What the two copies hold.
struct RecordCopiesFound {
    RecordCopyState state[RECORD_COPIES];
    uint32_t sequence[RECORD_COPIES];  // of a valid copy; 0 for the others
    int newest;  // the valid copy of the highest sequence (copy 0 of two equal ones); -1: none
};

// Reads both copies of a device of `blocks` blocks from MMC_DEVICE, from
// the medium itself.  *found always says what each holds.
enum {
    RECORD_COPIES_READ = 1,         // the newest valid copy is in *record
    RECORD_COPIES_BLANK = 0,        // both blank, or the device too small to hold both (after
                                    // its sector 0)
    RECORD_COPIES_NONE_VALID = -1,  // no valid copy, and one at least damaged or unreadable
};
int record_copies_read(const RecordCopies& copies, uint32_t blocks, void* record,
                       RecordCopiesFound* found);

// Writes `record` with the sequence number after the newest valid copy's
// (1 when none is valid) to both copies in turn, each flushed to the medium
// and read back from it before the next.  The first is the copy that is not
// the newest valid one; with no valid copy, copy 1, so that copy 0 (where
// a record of one copy lay) is written last.  A copy that fails stops the
// write: the copy the device takes is never written over after a failure.
enum {
    RECORD_COPIES_WRITTEN = 1,       // both copies hold `record`
    RECORD_COPIES_WRITTEN_ONCE = 0,  // the first holds it and is taken; the second could not be
                                     // written
    RECORD_COPIES_NOT_WRITTEN = -1,  // the first could not be written or read back (or the device
                                     // opened): the record reads as it did
    RECORD_COPIES_NO_PLACE = -2,     // the device is too small to hold both, or the sequence
                                     // numbers ran out: nothing written
};
int record_copies_write(const RecordCopies& copies, uint32_t blocks, const void* record);

// Writes the newest valid copy's bytes over the other copy where they
// differ (a write cut short between the two copies, or a copy lost since),
// flushed to the medium and read back.  The copy taken is never written.
enum {
    RECORD_COPIES_MENDED = 1,  // the other copy now holds the same bytes
    RECORD_COPIES_ALIKE = 0,   // nothing to mend: both alike, no valid copy, or no place
    // RECORD_COPIES_NOT_WRITTEN: the other copy could not be written or read back
};
int record_copies_mend(const RecordCopies& copies, uint32_t blocks);

// Whether a sector reads as never written.
bool record_copy_blank(const unsigned char sector[RECORD_COPY_SIZE]);
