#include "firmware/trust_record.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/medium.h"
#include "platform/paths.h"
#include "platform/platform.h"

enum {
    AT_FORMAT = 8,
    AT_INDEX = 12,
    AT_COUNT = 16,
    AT_ZERO = 20,
    AT_IDS = 24,
    AT_DIGEST = AT_IDS + TRUST_RECORD_MAX_REVOKED * PACKAGE_KEY_ID_SIZE,
    DIGESTED = AT_DIGEST,
};

static void put_le32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

static void record_bytes(const TrustRecord& record, unsigned char sector[TRUST_RECORD_SIZE])
{
    memset(sector, 0, TRUST_RECORD_SIZE);
    memcpy(sector, TRUST_RECORD_MAGIC, 8);
    put_le32(sector + AT_FORMAT, TRUST_RECORD_FORMAT);
    put_le32(sector + AT_INDEX, record.rollbackIndex);
    put_le32(sector + AT_COUNT, record.revokedCount);
    memcpy(sector + AT_IDS, record.revoked, record.revokedCount * PACKAGE_KEY_ID_SIZE);
    sha256(sector, DIGESTED, sector + AT_DIGEST);
}

static int64_t record_position(uint32_t blocks)
{
    return layout_position(blocks, TRUST_RECORD_DISTANCE);
}

int trust_record_read(uint32_t blocks, TrustRecord* record, char reason[REASON_SIZE])
{
    memset(record, 0, sizeof *record);
    reason[0] = '\0';
    if (record_position(blocks) < 0)
        return 0;
    unsigned char sector[TRUST_RECORD_SIZE];
    int fd = platform_open(MMC_DEVICE, O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, sector, sizeof sector, (off_t)record_position(blocks)) : -1;
    if (fd >= 0)
        close(fd);
    if (got != (ssize_t)sizeof sector) {
        snprintf(reason, REASON_SIZE, "bad package: the device's trust record cannot be read");
        return -1;
    }
    if (memcmp(sector, TRUST_RECORD_MAGIC, 8) != 0)
        return 0;
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    sha256(sector, DIGESTED, digest);
    uint32_t count = package_le32(sector + AT_COUNT);
    if (memcmp(digest, sector + AT_DIGEST, sizeof digest) != 0 ||
        package_le32(sector + AT_FORMAT) != TRUST_RECORD_FORMAT || count > TRUST_RECORD_MAX_REVOKED ||
        package_le32(sector + AT_ZERO) != 0) {
        snprintf(reason, REASON_SIZE,
                 "bad package: the device's trust record is damaged, so its rollback floor and"
                 " revoked keys are unknown");
        return -1;
    }
    record->rollbackIndex = package_le32(sector + AT_INDEX);
    record->revokedCount = count;
    memcpy(record->revoked, sector + AT_IDS, count * PACKAGE_KEY_ID_SIZE);
    return 1;
}

int trust_record_write(uint32_t blocks, const TrustRecord& record)
{
    // Never somewhere else on a device of unknown size.
    if (blocks < LAYOUT_MIN_BLOCKS_FOR_PLACES || record_position(blocks) < 0)
        return -1;
    unsigned char sector[TRUST_RECORD_SIZE], back[TRUST_RECORD_SIZE];
    record_bytes(record, sector);
    int fd = platform_open(MMC_DEVICE, O_RDWR);
    if (fd < 0)
        return -1;
    off_t at = (off_t)record_position(blocks);
    int result = pwrite(fd, sector, sizeof sector, at) == (ssize_t)sizeof sector &&
                         medium_flush(fd) > 0 &&
                         pread(fd, back, sizeof back, at) == (ssize_t)sizeof back &&
                         memcmp(sector, back, sizeof sector) == 0
                     ? 1
                     : -1;
    close(fd);
    return result;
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
