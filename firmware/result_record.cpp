/*
 * Turns a ResultRecord into a digested sector and back, and stores it through the two-copy scheme
 * of record_copies. encode and decode share one map of offsets and are handed over in COPIES, so
 * record_copies calls them while it judges or writes the copies. result_record_read and
 * result_record_write narrow its results to a few values and refuse devices below
 * LAYOUT_MIN_BLOCKS_FOR_PLACES. The name functions turn stored numbers into text.
 */
#include "firmware/result_record.h"

#include <stdio.h>
#include <string.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"

// The digest covers bytes 0 to 79, every field before it. Moving a field calls for a new
// RESULT_RECORD_FORMAT: copies already stored would still match their digest and be read at the
// wrong offsets.
enum {
    AT_FORMAT = 8,
    AT_SEQUENCE = 12,
    AT_PACKAGE = 16,
    AT_ATTEMPTS = 48,
    AT_RESULT = 52,
    AT_DETAIL = 56,
    AT_STAGE = 60,
    AT_BYTES = 64,
    AT_LAST_ATTEMPT = 72,
    AT_BATTERY = 76,
    AT_DIGEST = 80,
    DIGESTED = AT_DIGEST,
    AT_ZERO = AT_DIGEST + SHA256_BYTES,
};
static_assert(AT_ZERO == 112 && (int)AT_ZERO <= (int)RECORD_COPY_SIZE, "the map in result_record.h");

static void encode(const void* data, uint32_t sequence, unsigned char sector[RECORD_COPY_SIZE])
{
    const ResultRecord& record = *(const ResultRecord*)data;
    // Clears the tail after the digest too, so equal records with equal sequences give equal
    // sectors, which record_copies_mend compares whole.
    memset(sector, 0, RECORD_COPY_SIZE);
    memcpy(sector, RESULT_RECORD_MAGIC, 8);
    record_put_le32(sector + AT_FORMAT, RESULT_RECORD_FORMAT);
    record_put_le32(sector + AT_SEQUENCE, sequence);
    memcpy(sector + AT_PACKAGE, record.package, sizeof record.package);
    record_put_le32(sector + AT_ATTEMPTS, record.attempts);
    record_put_le32(sector + AT_RESULT, record.result);
    record_put_le32(sector + AT_DETAIL, record.detail);
    record_put_le32(sector + AT_STAGE, record.stage);
    // Low half first: 5 GiB, 0x140000000, is stored as 0x40000000 at 64 and 1 at 68.
    record_put_le32(sector + AT_BYTES, (uint32_t)record.bytesWritten);
    record_put_le32(sector + AT_BYTES + 4, (uint32_t)(record.bytesWritten >> 32));
    record_put_le32(sector + AT_LAST_ATTEMPT, record.lastAttempt);
    record_put_le32(sector + AT_BATTERY, record.battery);
    // Must come last, since it digests the fields set above.
    sha256(sector, DIGESTED, sector + AT_DIGEST);
}

static int decode(const unsigned char sector[RECORD_COPY_SIZE], void* data, uint32_t* sequence)
{
    unsigned char digest[SHA256_BYTES];
    sha256(sector, DIGESTED, digest);
    // All three checks pass before *sequence or *data is touched, so a torn copy changes neither.
    if (memcmp(sector, RESULT_RECORD_MAGIC, 8) != 0 || memcmp(digest, sector + AT_DIGEST, sizeof digest) != 0 ||
        record_le32(sector + AT_FORMAT) != RESULT_RECORD_FORMAT)
        return -1;
    *sequence = record_le32(sector + AT_SEQUENCE);
    if (data == NULL)
        return 1;
    ResultRecord& record = *(ResultRecord*)data;
    memcpy(record.package, sector + AT_PACKAGE, sizeof record.package);
    record.attempts = record_le32(sector + AT_ATTEMPTS);
    record.result = record_le32(sector + AT_RESULT);
    record.detail = record_le32(sector + AT_DETAIL);
    record.stage = record_le32(sector + AT_STAGE);
    // The cast widens the high half before the shift; shifting a 32-bit value by 32 is undefined.
    record.bytesWritten =
        record_le32(sector + AT_BYTES) | (uint64_t)record_le32(sector + AT_BYTES + 4) << 32;
    record.lastAttempt = record_le32(sector + AT_LAST_ATTEMPT);
    record.battery = record_le32(sector + AT_BATTERY);
    return 1;
}

// The order of the distances fixes which place is copy 0 and which is copy 1.
static const RecordCopies COPIES = {{RESULT_RECORD_DISTANCE, RESULT_RECORD_COPY_DISTANCE}, decode, encode};

int result_record_read(uint32_t blocks, ResultRecord* record, RecordCopiesFound* found)
{
    RecordCopiesFound copies;
    if (found == NULL)
        found = &copies;
    memset(record, 0, sizeof *record);
    int read = record_copies_read(COPIES, blocks, record, found);
    // Cleared again because a failed second read may have left fields in *record. The size is
    // tested after the read, so *found is filled either way.
    if (blocks < LAYOUT_MIN_BLOCKS_FOR_PLACES || read != RECORD_COPIES_READ) {
        memset(record, 0, sizeof *record);
        return 0;
    }
    return 1;
}

int result_record_write(uint32_t blocks, const ResultRecord& record)
{
    // Never somewhere else on a device of unknown size.
    if (blocks < LAYOUT_MIN_BLOCKS_FOR_PLACES)
        return 0;
    int written = record_copies_write(COPIES, blocks, &record);
    if (written == RECORD_COPIES_NO_PLACE)
        return 0;
    // One copy written is a success: it carries the higher sequence, so the next read takes it.
    return written >= RECORD_COPIES_WRITTEN_ONCE ? 1 : -1;
}

const char* result_kind_name(uint32_t kind)
{
    static const char* const NAMES[] = {"none", "interrupted", "completed", "failed", "refused",
                                        "first stage done"};
    // The kind is the index, so the order of the names matters; 6 and above give "unknown".
    return kind < sizeof NAMES / sizeof NAMES[0] ? NAMES[kind] : "unknown";
}

const char* refusal_kind_name(uint32_t kind)
{
    static const char* const NAMES[] = {"unknown", "package", "signature", "floor",
                                        "device keys or trust record", "battery", "attempts"};
    // Both 0 and numbers past the table give "unknown"; 5 gives "battery".
    return kind < sizeof NAMES / sizeof NAMES[0] ? NAMES[kind] : "unknown";
}
