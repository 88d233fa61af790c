/*
 * Keeps a one-sector record readable by judging two copies of it on the eMMC and rewriting them
 * one at a time. Reading, writing and mending start alike: places_of works out both positions,
 * classify reads both sectors through one Medium and picks `newest`, and the caller acts on that
 * choice. Writes go through a descriptor of their own in write_in_turn, while the read-back uses
 * the Medium already open. No state is held between calls, so each one judges the device afresh.
 */
#include "firmware/record_copies.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "firmware/medium.h"
#include "platform/paths.h"
#include "platform/platform.h"

bool record_copy_blank(const unsigned char sector[RECORD_COPY_SIZE])
{
    // The first byte settles which blank value the rest must match, so a sector mixing 0x00 and
    // 0xFF is not blank.
    if (sector[0] != 0x00 && sector[0] != 0xFF)
        return false;
    for (int i = 1; i < RECORD_COPY_SIZE; ++i)
        if (sector[i] != sector[0])
            return false;
    return true;
}

// Both places lie on the device, after the partition table's sector 0, or
// the record has none.
static int places_of(const RecordCopies& copies, uint32_t blocks, off_t at[RECORD_COPIES])
{
    // `at` may be half filled when this fails, so callers use it only after a 1.
    for (int c = 0; c < RECORD_COPIES; ++c) {
        int64_t position = layout_position(blocks, copies.distance[c]);
        if (position < SECTOR_SIZE)
            return -1;
        at[c] = (off_t)position;
    }
    return 1;
}

// Reads both copies through `medium`, so that what was lost on its way to
// the chip does not come back from the page cache.
static void classify(const RecordCopies& copies, Medium* medium, const off_t at[RECORD_COPIES],
                     RecordCopiesFound* found)
{
    found->newest = -1;
    for (int c = 0; c < RECORD_COPIES; ++c) {
        found->sequence[c] = 0;
        // Without a buffer nothing can be read: both copies count as unreadable, not blank, and
        // result_of then gives RECORD_COPIES_NONE_VALID.
        const unsigned char* sector =
            medium->buffer != NULL ? medium_read(medium, at[c], RECORD_COPY_SIZE) : NULL;
        if (sector == NULL)
            found->state[c] = RECORD_COPY_UNREADABLE;
        else if (record_copy_blank(sector))
            found->state[c] = RECORD_COPY_BLANK;
        else if (copies.decode(sector, NULL, &found->sequence[c]) > 0)
            found->state[c] = RECORD_COPY_VALID;
        else
            found->state[c] = RECORD_COPY_DAMAGED;
        // A refused copy's number is cleared, whatever decode left there. The strict comparison
        // gives copy 0 a tie: sequences 8 and 8 make `newest` 0, while 7 and 8 make it 1.
        if (found->state[c] != RECORD_COPY_VALID)
            found->sequence[c] = 0;
        else if (found->newest < 0 || found->sequence[c] > found->sequence[found->newest])
            found->newest = c;
    }
}

// Stands in for classify when the places do not fit and no sector is read, so *found is defined
// even then.
static void found_blank(RecordCopiesFound* found)
{
    for (int c = 0; c < RECORD_COPIES; ++c) {
        found->state[c] = RECORD_COPY_BLANK;
        found->sequence[c] = 0;
    }
    found->newest = -1;
}

static int result_of(const RecordCopiesFound& found)
{
    // One valid copy is enough, whatever the other holds. Without one, a single damaged or
    // unreadable copy rules out blank, which tells a lost record from one never written.
    if (found.newest >= 0)
        return RECORD_COPIES_READ;
    for (int c = 0; c < RECORD_COPIES; ++c)
        if (found.state[c] != RECORD_COPY_BLANK)
            return RECORD_COPIES_NONE_VALID;
    return RECORD_COPIES_BLANK;
}

// The copies' places, `medium` opened on the device and what each copy
// holds.  1; RECORD_COPIES_NO_PLACE; or RECORD_COPIES_NOT_WRITTEN when the
// device cannot be opened (no medium to close).
static int look(const RecordCopies& copies, uint32_t blocks, Medium* medium, off_t at[RECORD_COPIES],
                RecordCopiesFound* found)
{
    // Neither failure fills *found, so callers test the result before they look at it.
    if (places_of(copies, blocks, at) < 0)
        return RECORD_COPIES_NO_PLACE;
    if (medium_open(medium, MMC_DEVICE, RECORD_COPY_SIZE, MEDIUM_FILE_DIRECT) < 0)
        return RECORD_COPIES_NOT_WRITTEN;
    classify(copies, medium, at, found);
    return 1;
}

int record_copies_read(const RecordCopies& copies, uint32_t blocks, void* record,
                       RecordCopiesFound* found)
{
    off_t at[RECORD_COPIES];
    found_blank(found);
    if (places_of(copies, blocks, at) < 0)
        return RECORD_COPIES_BLANK;
    Medium medium;
    medium_open(&medium, MMC_DEVICE, RECORD_COPY_SIZE, MEDIUM_FILE_DIRECT);  // else every copy unreadable
    classify(copies, &medium, at, found);
    int result = result_of(*found);
    if (result == RECORD_COPIES_READ) {
        // classify decoded with a NULL record, so the sector is read once more to fill *record.
        // Its sequence must be the one classify saw; if not, decode may have filled *record
        // already, and the caller must go by the result.
        const unsigned char* sector = medium_read(&medium, at[found->newest], RECORD_COPY_SIZE);
        uint32_t sequence = 0;
        if (sector == NULL || copies.decode(sector, record, &sequence) < 0 ||
            sequence != found->sequence[found->newest]) {
            found->state[found->newest] = RECORD_COPY_UNREADABLE;
            found->newest = -1;
            result = RECORD_COPIES_NONE_VALID;
        }
    }
    if (medium.buffer != NULL)
        medium_close(&medium);
    return result;
}

// One copy written, flushed to the medium and read back from it.  1, or -1.
static int write_copy(int fd, Medium* medium, off_t at, const unsigned char sector[RECORD_COPY_SIZE])
{
    // A short write counts as a failure. The flush comes before the read-back, or the comparison
    // could pass on bytes that never reached the chip.
    if (pwrite(fd, sector, RECORD_COPY_SIZE, at) != (ssize_t)RECORD_COPY_SIZE || medium_flush(fd) < 0)
        return -1;
    // Read through the cache, the sector must come from the chip again.
    if (!medium->direct && medium_drop(medium, at, RECORD_COPY_SIZE) < 0)
        return -1;
    const unsigned char* back = medium_read(medium, at, RECORD_COPY_SIZE);
    return back != NULL && memcmp(back, sector, RECORD_COPY_SIZE) == 0 ? 1 : -1;
}

// Writes `sector` at each of `places` in turn, stopping at the first that
// fails.  How many were written.
static int write_in_turn(Medium* medium, const off_t* places, int count,
                         const unsigned char sector[RECORD_COPY_SIZE])
{
    int fd = platform_open(MMC_DEVICE, O_RDWR);
    int written = 0;
    // `written` is both the count and the index of the next place, so a failure at the first
    // leaves the second untouched. A device that cannot be opened gives 0.
    while (fd >= 0 && written < count && write_copy(fd, medium, places[written], sector) > 0)
        ++written;
    if (fd >= 0)
        close(fd);
    return written;
}

int record_copies_write(const RecordCopies& copies, uint32_t blocks, const void* record)
{
    off_t at[RECORD_COPIES];
    Medium medium;
    RecordCopiesFound found;
    int looked = look(copies, blocks, &medium, at, &found);
    if (looked < 0)
        return looked;
    uint32_t sequence = found.newest >= 0 ? found.sequence[found.newest] : 0;
    int result = RECORD_COPIES_NO_PLACE;
    // The sequence must not wrap: 0 would follow UINT32_MAX, and classify would go on taking the
    // old copy.
    if (sequence < UINT32_MAX) {
        unsigned char sector[RECORD_COPY_SIZE];
        copies.encode(record, sequence + 1, sector);
        // With copy 0 at sequence 7 and copy 1 at 6, the new 8 goes to copy 1 first; should that
        // fail, copy 0 still holds 7. `newest` of -1 also starts at copy 1.
        int first = found.newest == 1 ? 0 : 1;
        const off_t order[RECORD_COPIES] = {at[first], at[1 - first]};
        // Indexed by the number of copies written: 0, 1 or 2.
        static const int RESULT[] = {RECORD_COPIES_NOT_WRITTEN, RECORD_COPIES_WRITTEN_ONCE,
                                     RECORD_COPIES_WRITTEN};
        result = RESULT[write_in_turn(&medium, order, RECORD_COPIES, sector)];
    }
    medium_close(&medium);
    return result;
}

int record_copies_mend(const RecordCopies& copies, uint32_t blocks)
{
    off_t at[RECORD_COPIES];
    Medium medium;
    RecordCopiesFound found;
    int looked = look(copies, blocks, &medium, at, &found);
    if (looked < 0)
        return looked == RECORD_COPIES_NO_PLACE ? RECORD_COPIES_ALIKE : looked;
    int result = RECORD_COPIES_ALIKE;
    unsigned char newest[RECORD_COPY_SIZE];
    const unsigned char* sector =
        found.newest >= 0 ? medium_read(&medium, at[found.newest], RECORD_COPY_SIZE) : NULL;
    if (sector != NULL) {
        // Copied out because the next medium_read, here or in write_copy, may reuse the memory
        // behind `sector`.
        memcpy(newest, sector, sizeof newest);
        int other = 1 - found.newest;
        const unsigned char* there = medium_read(&medium, at[other], RECORD_COPY_SIZE);
        // An unreadable other copy counts as differing. The result is set to failure first and
        // becomes RECORD_COPIES_MENDED only once the write has been read back.
        if (there == NULL || memcmp(there, newest, sizeof newest) != 0)
            result = RECORD_COPIES_NOT_WRITTEN;
        // The bytes go over unchanged, sequence included: copy 1 at 8 and copy 0 at 7 end as 8 and
        // 8, so the record taken stays the same.
        if (result < 0 && write_in_turn(&medium, &at[other], 1, newest) == 1)
            result = RECORD_COPIES_MENDED;
    }
    medium_close(&medium);
    return result;
}
