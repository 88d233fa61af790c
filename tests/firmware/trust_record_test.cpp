// The trust record: where it lies (out of reach of every module and
// partition), read back as written, refused when damaged, and raised by a
// package's rollback index and revoked keys.
#include <gtest/gtest.h>
#include <string.h>

#include "firmware/layout.h"
#include "firmware/trust_record.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"

namespace {

const uint32_t kBlocks = 65536;  // 32 MiB: every place and the record fit

TrustRecord record_of(uint32_t index, const std::vector<std::string>& ids)
{
    TrustRecord r = TrustRecord();
    r.rollbackIndex = index;
    for (const std::string& id : ids)
        memcpy(r.revoked[r.revokedCount++], id.data(), PACKAGE_KEY_ID_SIZE);
    return r;
}

PackageManifest manifest_of(uint32_t index, const std::vector<std::string>& ids)
{
    PackageManifest m;
    memset(&m, 0, sizeof m);
    m.trust.rollbackIndex = index;
    for (const std::string& id : ids)
        memcpy(m.revoked[m.trust.revoked++], id.data(), PACKAGE_KEY_ID_SIZE);
    return m;
}

}  // namespace

// Every module is written from its place's start towards the device end,
// so none reaches a record below the lowest place; every partition ends
// before it, on the eMMC sizes a reader has.
TEST(TrustRecordPlace, NoModuleNorPartitionReachesIt)
{
    for (int m = 0; m < MODULE_COUNT; ++m) {
        SCOPED_TRACE(g_modulePlaces[m].name);
        if (g_modulePlaces[m].distance != 0) {
            EXPECT_LE(g_modulePlaces[m].distance + 0u, TRUST_RECORD_DISTANCE - 512u);
        }
    }
    for (uint32_t blocks : {4194304u, 7733248u, 8388608u}) {
        SCOPED_TRACE(blocks);
        std::string mbr = partition_table_sector(blocks);
        ASSERT_EQ(mbr.size(), 512u);
        for (int p = 0; p < 4; ++p) {
            const unsigned char* e = (const unsigned char*)mbr.data() + 446 + 16 * p;
            uint64_t end = (uint64_t)package_le32(e + 8) + package_le32(e + 12);
            EXPECT_LE(end * 512, (uint64_t)layout_position(blocks, TRUST_RECORD_DISTANCE));
        }
    }
}

struct TrustRecordOnDevice : ::testing::Test {
    Sandbox sandbox{[] {
        SandboxOptions o;
        o.blocks = kBlocks;
        return o;
    }()};
    void SetUp() override { sandbox.enter(); }
    uint64_t at() const { return (uint64_t)layout_position(kBlocks, TRUST_RECORD_DISTANCE); }
};

TEST_F(TrustRecordOnDevice, ReadsBackWhatWasWrittenAndRefusesADamagedOne)
{
    char reason[REASON_SIZE];
    TrustRecord r;
    EXPECT_EQ(trust_record_read(kBlocks, &r, reason), 0);
    EXPECT_EQ(r.rollbackIndex, 0u);
    EXPECT_EQ(r.revokedCount, 0u);

    TrustRecord written = record_of(7, {"AAAAAAAA", "BBBBBBBB"});
    ASSERT_EQ(trust_record_write(kBlocks, written), 1);
    ASSERT_EQ(trust_record_read(kBlocks, &r, reason), 1) << reason;
    EXPECT_EQ(memcmp(&r, &written, sizeof r), 0);
    std::string sector = read_range(sandbox.path("dev/mmcblk0"), at(), 512);
    EXPECT_EQ(sector.substr(0, 8), TRUST_RECORD_MAGIC);

    // Any flipped byte of what the digest covers, or of the digest.
    for (size_t flip : {(size_t)8, (size_t)12, (size_t)16, (size_t)24 + 9, (size_t)160}) {
        SCOPED_TRACE(flip);
        std::string damaged = sector;
        damaged[flip] ^= 1;
        write_range(sandbox.path("dev/mmcblk0"), at(), damaged);
        EXPECT_EQ(trust_record_read(kBlocks, &r, reason), -1);
        EXPECT_NE(strstr(reason, "trust record is damaged"), nullptr) << reason;
    }
    // Without its magic it is no record at all.
    write_range(sandbox.path("dev/mmcblk0"), at(), std::string(8, '\0'));
    EXPECT_EQ(trust_record_read(kBlocks, &r, reason), 0);

    // A device too small for every place holds none, and none is written.
    EXPECT_EQ(trust_record_write(LAYOUT_MIN_BLOCKS_FOR_PLACES - 1, written), -1);
    EXPECT_EQ(trust_record_read(TRUST_RECORD_DISTANCE / 512 - 1, &r, reason), 0);
}

TEST(TrustRecordRaise, TakesTheHigherIndexAndAddsNewRevokedKeys)
{
    struct Case {
        const char* name;
        TrustRecord before;
        PackageManifest package;
        int result;
        uint32_t index;
        uint32_t revoked;
    } cases[] = {
        {"nothing new", record_of(3, {"AAAAAAAA"}), manifest_of(3, {"AAAAAAAA"}), 0, 3, 1},
        {"lower index kept", record_of(3, {}), manifest_of(1, {}), 0, 3, 0},
        {"higher index", record_of(3, {}), manifest_of(4, {}), 1, 4, 0},
        {"a new key", record_of(3, {"AAAAAAAA"}), manifest_of(3, {"BBBBBBBB", "AAAAAAAA"}), 1, 3, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trust_record_raise(&c.before, c.package), c.result);
        EXPECT_EQ(c.before.rollbackIndex, c.index);
        EXPECT_EQ(c.before.revokedCount, c.revoked);
    }
    // Full: one more key does not fit, and the record stays as it was.
    std::vector<std::string> sixteen;
    for (int k = 0; k < TRUST_RECORD_MAX_REVOKED; ++k)
        sixteen.push_back(std::string(7, 'k') + (char)('a' + k));
    TrustRecord full = record_of(1, sixteen), copy = full;
    EXPECT_EQ(trust_record_raise(&full, manifest_of(9, {"ZZZZZZZZ"})), -1);
    EXPECT_EQ(memcmp(&full, &copy, sizeof full), 0);
    EXPECT_EQ(trust_record_raise(&full, manifest_of(1, {sixteen[5]})), 0);
}
