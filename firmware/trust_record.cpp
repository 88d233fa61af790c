#include "firmware/trust_record.h"

#include <string.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"

enum {
    AT_FORMAT = 8,
    AT_INDEX = 12,
    AT_COUNT = 16,
    AT_SEQUENCE = 20,
    AT_IDS = 24,
    AT_DIGEST = AT_IDS + TRUST_RECORD_MAX_REVOKED * PACKAGE_KEY_ID_SIZE,
    DIGESTED = AT_DIGEST,
};
static_assert(AT_DIGEST + PACKAGE_DIGEST_SIZE <= TRUST_RECORD_SIZE, "the record fits its sector");

static void encode(const void* from, uint32_t sequence, unsigned char sector[TRUST_RECORD_SIZE])
{
    const TrustRecord& record = *(const TrustRecord*)from;
    memset(sector, 0, TRUST_RECORD_SIZE);
    memcpy(sector, TRUST_RECORD_MAGIC, 8);
    record_put_le32(sector + AT_FORMAT, TRUST_RECORD_FORMAT);
    record_put_le32(sector + AT_INDEX, record.rollbackIndex);
    record_put_le32(sector + AT_COUNT, record.revokedCount);
    record_put_le32(sector + AT_SEQUENCE, sequence);
    memcpy(sector + AT_IDS, record.revoked, record.revokedCount * PACKAGE_KEY_ID_SIZE);
    sha256(sector, DIGESTED, sector + AT_DIGEST);
}

int trust_record_decode(const unsigned char sector[TRUST_RECORD_SIZE], TrustRecord* record,
                        uint32_t* sequence)
{
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    sha256(sector, DIGESTED, digest);
    uint32_t format = record_le32(sector + AT_FORMAT);
    uint32_t count = record_le32(sector + AT_COUNT);
    *sequence = record_le32(sector + AT_SEQUENCE);
    if (memcmp(sector, TRUST_RECORD_MAGIC, 8) != 0 || memcmp(digest, sector + AT_DIGEST, sizeof digest) != 0 ||
        count > TRUST_RECORD_MAX_REVOKED ||
        !(format == TRUST_RECORD_FORMAT || (format == TRUST_RECORD_FORMAT_ONE_COPY && *sequence == 0)))
        return -1;
    if (record != NULL) {
        memset(record, 0, sizeof *record);
        record->rollbackIndex = record_le32(sector + AT_INDEX);
        record->revokedCount = count;
        memcpy(record->revoked, sector + AT_IDS, count * PACKAGE_KEY_ID_SIZE);
    }
    return 1;
}

static int decode(const unsigned char sector[TRUST_RECORD_SIZE], void* record, uint32_t* sequence)
{
    return trust_record_decode(sector, (TrustRecord*)record, sequence);
}

static const RecordCopies COPIES = {{TRUST_RECORD_DISTANCE, TRUST_RECORD_COPY_DISTANCE}, decode, encode};

int trust_record_read(uint32_t blocks, TrustRecord* record, char reason[REASON_SIZE],
                      RecordCopiesFound* found)
{
    RecordCopiesFound here;
    if (found == NULL)
        found = &here;
    memset(record, 0, sizeof *record);
    reason[0] = '\0';
    int read = record_copies_read(COPIES, blocks, record, found);
    if (read >= 0)
        return read;
    // Only a first raise cut short leaves copy 0 blank beside a damaged
    // copy 1: there was no floor to lose.
    if (found->state[0] == RECORD_COPY_BLANK && found->state[1] == RECORD_COPY_DAMAGED)
        return 0;
    bool damaged = found->state[0] == RECORD_COPY_DAMAGED || found->state[1] == RECORD_COPY_DAMAGED;
    snprintf(reason, REASON_SIZE, "the device's trust record %s, so its rollback floor and revoked keys"
             " are unknown until the factory provisions it again",
             damaged ? "is damaged: neither copy is whole" : "cannot be read: neither copy can be read");
    return -1;
}

int trust_record_write(uint32_t blocks, const TrustRecord& record)
{
    switch (record_copies_write(COPIES, blocks, &record)) {
    case RECORD_COPIES_WRITTEN:
        return 1;
    case RECORD_COPIES_WRITTEN_ONCE:
        return 0;
    default:
        return -1;
    }
}

int trust_record_mend(uint32_t blocks)
{
    return record_copies_mend(COPIES, blocks);
}

bool trust_record_revokes(const TrustRecord& record, const unsigned char id[PACKAGE_KEY_ID_SIZE])
{
    for (uint32_t r = 0; r < record.revokedCount; ++r)
        if (memcmp(record.revoked[r], id, PACKAGE_KEY_ID_SIZE) == 0)
            return true;
    return false;
}

int trust_record_raise(TrustRecord* record, const PackageManifest& manifest)
{
    TrustRecord raised = *record;
    if (manifest.trust.rollbackIndex > raised.rollbackIndex)
        raised.rollbackIndex = manifest.trust.rollbackIndex;
    for (uint32_t r = 0; r < manifest.trust.revoked; ++r) {
        if (trust_record_revokes(raised, manifest.revoked[r]))
            continue;
        if (raised.revokedCount == TRUST_RECORD_MAX_REVOKED)
            return -1;
        memcpy(raised.revoked[raised.revokedCount++], manifest.revoked[r], PACKAGE_KEY_ID_SIZE);
    }
    if (memcmp(&raised, record, sizeof raised) == 0)
        return 0;
    *record = raised;
    return 1;
}
