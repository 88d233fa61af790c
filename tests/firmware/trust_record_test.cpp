// The trust record: where its two copies lie (out of reach of every module
// and partition, and of one bad write), its byte image, the one-copy record
// of earlier updaters read as it was, a copy torn or lost never lowering
// the floor, both copies damaged refused, and the record raised by a
// package's rollback index and revoked keys.
#include <gtest/gtest.h>
#include <string.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/trust_record.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 81920;  // 40 MiB: every place and both copies fit
const uint32_t kCopyDistance[RECORD_COPIES] = {TRUST_RECORD_DISTANCE, TRUST_RECORD_COPY_DISTANCE};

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
// so none reaches a copy below the lowest place; every partition ends
// before both, on the eMMC sizes a reader has; the copies lie 8 MiB apart,
// and apart from the update result record's.
TEST(TrustRecordPlace, NoModuleNorPartitionReachesItsCopies)
{
    for (uint32_t distance : kCopyDistance) {
        SCOPED_TRACE(distance);
        for (int m = 0; m < MODULE_COUNT; ++m) {
            SCOPED_TRACE(g_modulePlaces[m].name);
            if (g_modulePlaces[m].distance != 0) {
                EXPECT_LE(g_modulePlaces[m].distance + 0u, distance - 512u);
            }
        }
        for (uint32_t blocks : {4194304u, 7733248u, 8388608u}) {
            SCOPED_TRACE(blocks);
            std::string mbr = partition_table_sector(blocks);
            ASSERT_EQ(mbr.size(), 512u);
            for (int p = 0; p < 4; ++p) {
                const unsigned char* e = (const unsigned char*)mbr.data() + 446 + 16 * p;
                uint64_t end = (uint64_t)package_le32(e + 8) + package_le32(e + 12);
                EXPECT_LE(end * 512, (uint64_t)layout_position(blocks, distance));
            }
        }
        // The update result record's copies.
        EXPECT_NE(distance, 0x1C01000u);
        EXPECT_NE(distance, 0x2401000u);
    }
    EXPECT_GE(TRUST_RECORD_COPY_DISTANCE - TRUST_RECORD_DISTANCE, (uint32_t)RECORD_COPIES_APART);
    EXPECT_GE(RECORD_COPIES_APART, 8 << 20);
}

struct TrustRecordOnDevice : ::testing::Test {
    Sandbox sandbox{[] {
        SandboxOptions o;
        o.blocks = kBlocks;
        return o;
    }()};
    void SetUp() override { sandbox.enter(); }
    uint64_t at(int copy) const { return trust_record_position(kBlocks, copy); }
    std::string copy(int c) const { return read_range(sandbox.path("dev/mmcblk0"), at(c), 512); }
    void put(int c, const std::string& bytes) const { write_range(sandbox.path("dev/mmcblk0"), at(c), bytes); }
    // The record the device reads, or -1 when it refuses.
    int64_t floor()
    {
        TrustRecord r;
        char reason[REASON_SIZE];
        return trust_record_read(kBlocks, &r, reason) < 0 ? -1 : (int64_t)r.rollbackIndex;
    }
};

// The byte image of trust_record.h, in both copies alike.
TEST_F(TrustRecordOnDevice, WritesTheSameImageToBothCopies)
{
    char reason[REASON_SIZE];
    TrustRecord r;
    EXPECT_EQ(trust_record_read(kBlocks, &r, reason), 0);
    EXPECT_EQ(r.rollbackIndex, 0u);
    EXPECT_EQ(r.revokedCount, 0u);

    TrustRecord written = record_of(7, {"AAAAAAAA", "BBBBBBBB"});
    ASSERT_EQ(trust_record_write(kBlocks, written), 1);
    RecordCopiesFound found;
    ASSERT_EQ(trust_record_read(kBlocks, &r, reason, &found), 1) << reason;
    EXPECT_EQ(memcmp(&r, &written, sizeof r), 0);
    EXPECT_EQ(found.sequence[0], 1u);
    EXPECT_EQ(found.sequence[1], 1u);
    std::string sector = copy(0);
    EXPECT_EQ(copy(1), sector);
    std::string want = trust_record_copy(7, 1, {"AAAAAAAA", "BBBBBBBB"});
    EXPECT_EQ(sector, want);

    // The next raise: sequence 2, in both.
    written.rollbackIndex = 8;
    ASSERT_EQ(trust_record_write(kBlocks, written), 1);
    ASSERT_EQ(trust_record_read(kBlocks, &r, reason, &found), 1) << reason;
    EXPECT_EQ(found.sequence[0], 2u);
    EXPECT_EQ(found.sequence[1], 2u);
    EXPECT_EQ(r.rollbackIndex, 8u);

    // A device too small for both copies holds none, and none is written.
    EXPECT_EQ(trust_record_write(TRUST_RECORD_COPY_DISTANCE / 512, written), -1);
    EXPECT_EQ(trust_record_read(TRUST_RECORD_COPY_DISTANCE / 512 - 1, &r, reason), 0);
}

// An updater that kept one copy left a format 1 record at copy 0 and
// nothing at copy 1: the device keeps that floor, and its next raise goes
// to copy 1 first.  Bytes 20 to 23 of format 1 were zero; anything else
// there is damage.
TEST_F(TrustRecordOnDevice, TheOneCopyRecordOfAnEarlierUpdaterKeepsItsFloor)
{
    std::string old = std::string("UPDTRUST") + std::string("\x01\0\0\0\x05\0\0\0\x01\0\0\0\0\0\0\0", 16) +
                      "CCCCCCCC" + std::string(120, '\0');
    unsigned char digest[32];
    sha256(old.data(), old.size(), digest);
    old += std::string((const char*)digest, 32) + std::string(328, '\0');
    put(0, old);
    char reason[REASON_SIZE];
    TrustRecord r;
    RecordCopiesFound found;
    ASSERT_EQ(trust_record_read(kBlocks, &r, reason, &found), 1) << reason;
    EXPECT_EQ(r.rollbackIndex, 5u);
    EXPECT_TRUE(trust_record_revokes(r, (const unsigned char*)"CCCCCCCC"));
    EXPECT_EQ(found.state[1], RECORD_COPY_BLANK);

    r.rollbackIndex = 6;
    ASSERT_EQ(trust_record_write(kBlocks, r), 1);
    EXPECT_EQ(floor(), 6);

    std::string sequenced = old;
    sequenced[20] = 1;
    sha256(sequenced.data(), 152, digest);
    sequenced.replace(152, 32, (const char*)digest, 32);
    put(0, sequenced);
    put(1, std::string(512, '\0'));
    EXPECT_EQ(trust_record_read(kBlocks, &r, reason, &found), -1);
    EXPECT_EQ(found.state[0], RECORD_COPY_DAMAGED);
}

// A raise from floor 3 to floor 5 cut short in either copy's write, the
// copy being written torn in every way a cut or a bad sector leaves it: the
// device reads 3 or 5, never less, and the next raise mends both copies.
// Two copies without a valid one are refused, naming the record.
TEST_F(TrustRecordOnDevice, ATornCopyNeverLowersTheFloor)
{
    ASSERT_EQ(trust_record_write(kBlocks, record_of(3, {})), 1);
    const std::string old = copy(0);
    ASSERT_EQ(trust_record_write(kBlocks, record_of(5, {})), 1);
    const std::string raised = copy(1);  // the copy a raise from `old` writes first
    struct Tear {
        const char* name;
        std::string bytes;
    } tears[] = {
        {"new head, old tail", raised.substr(0, 100) + old.substr(100)},
        {"old head, new tail", old.substr(0, 100) + raised.substr(100)},
        {"zeros", std::string(512, '\0')},
        {"0xFF", std::string(512, '\xff')},
        {"garbage", pattern(512, 9)},
        {"magic only", "UPDTRUST" + std::string(504, '\0')},
    };
    for (const Tear& t : tears) {
        SCOPED_TRACE(t.name);
        // The first write (copy 1) torn: copy 0 still holds floor 3.
        put(0, old);
        put(1, t.bytes);
        EXPECT_EQ(floor(), 3);
        ASSERT_EQ(trust_record_write(kBlocks, record_of(6, {})), 1);
        EXPECT_EQ(floor(), 6);
        // The second write (copy 0) torn: copy 1 holds floor 5.
        put(0, t.bytes);
        put(1, raised);
        EXPECT_EQ(floor(), 5);
        ASSERT_EQ(trust_record_write(kBlocks, record_of(6, {})), 1);
        EXPECT_EQ(floor(), 6);
        EXPECT_EQ(copy(0), copy(1));
    }

    // Both copies damaged, or a damaged copy 0 beside a blank copy 1 (the
    // one-copy record lost): refused, the reason naming the record.
    for (const auto& pair : {std::make_pair(tears[0].bytes, tears[4].bytes),
                             std::make_pair(tears[4].bytes, std::string(512, '\0'))}) {
        put(0, pair.first);
        put(1, pair.second);
        TrustRecord r;
        char reason[REASON_SIZE];
        EXPECT_EQ(trust_record_read(kBlocks, &r, reason), -1);
        EXPECT_EQ(std::string(reason).rfind("the device's trust record is damaged: ", 0), 0u) << reason;
    }
    // A blank copy 0 beside a damaged copy 1 is only a device's first raise
    // cut short: no record, as before it.
    put(0, std::string(512, '\xff'));
    put(1, tears[0].bytes);
    EXPECT_EQ(floor(), 0);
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
