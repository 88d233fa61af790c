// The result record: its byte image as README gives it to the booted
// system, a record read back whole, two damaged copies read as none, its
// places out of every module's reach, and the package identity it keeps.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/package_identity.h"
#include "firmware/result_record.h"
#include "fixtures/package_bytes.h"
#include "fixtures/package_signing.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 0x200000;  // 1 GiB, the smallest eMMC the partition tool lays out
const uint64_t kEnd = (uint64_t)kBlocks * 512;

uint32_t le32(const std::string& s, size_t at)
{
    const unsigned char* p = (const unsigned char*)s.data() + at;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

ResultRecord full_record()
{
    ResultRecord r;
    for (size_t i = 0; i < sizeof r.package; ++i)
        r.package[i] = (unsigned char)(0xA0 + i);
    r.attempts = 3;
    r.result = RESULT_FAILED;
    r.detail = (1 << MODULE_KERNEL) | (1 << MODULE_COUNT);
    r.stage = 2;
    r.bytesWritten = 0x123456789ull;  // over 32 bits: both halves land
    r.lastAttempt = RESULT_FAILED;
    r.battery = 42 | RESULT_BATTERY_CHARGING;
    return r;
}

struct ResultRecordOnDevice : ::testing::Test {
    Sandbox sandbox{emmc_of(kBlocks)};
    void SetUp() override { sandbox.enter(); }
    std::string copy(uint32_t distance) const
    {
        return read_range(sandbox.path("dev/mmcblk0"), kEnd - distance, 512);
    }
    void put(uint32_t distance, const std::string& bytes) const
    {
        write_range(sandbox.path("dev/mmcblk0"), kEnd - distance, bytes);
    }
};

}  // namespace

// The map the booted system reads by, field by field.
TEST_F(ResultRecordOnDevice, WritesTheByteImageReadmeGives)
{
    ResultRecord written = full_record();
    ASSERT_EQ(result_record_write(kBlocks, written), 1);
    std::string c = copy(RESULT_RECORD_DISTANCE);
    EXPECT_EQ(c, copy(RESULT_RECORD_COPY_DISTANCE));
    EXPECT_EQ(c.substr(0, 8), "UPDRSULT");
    EXPECT_EQ(le32(c, 8), 1u);
    EXPECT_EQ(le32(c, 12), 1u);  // the first write of a blank device
    EXPECT_EQ(c.substr(16, 32), std::string((const char*)written.package, 32));
    EXPECT_EQ(le32(c, 48), 3u);
    EXPECT_EQ(le32(c, 52), 3u);
    EXPECT_EQ(le32(c, 56), 0x120u);
    EXPECT_EQ(le32(c, 60), 2u);
    EXPECT_EQ(le32(c, 64), 0x23456789u);
    EXPECT_EQ(le32(c, 68), 1u);
    EXPECT_EQ(le32(c, 72), 3u);
    EXPECT_EQ(le32(c, 76), 0x12Au);
    EXPECT_EQ(c.substr(80, 32), sha256_bytes(c.substr(0, 80)));
    EXPECT_EQ(c.substr(112), std::string(400, '\0'));

    ResultRecord back;
    ASSERT_EQ(result_record_read(kBlocks, &back), 1);
    EXPECT_EQ(memcmp(&back, &written, sizeof back), 0);
    ASSERT_EQ(result_record_write(kBlocks, written), 1);
    EXPECT_EQ(le32(copy(RESULT_RECORD_DISTANCE), 12), 2u);
}

// One copy damaged: the other is the record.  Both: no record, so that a
// record never stands in an update's way.
TEST_F(ResultRecordOnDevice, TwoDamagedCopiesReadAsNone)
{
    ResultRecord written = full_record();
    ASSERT_EQ(result_record_write(kBlocks, written), 1);
    std::string good = copy(RESULT_RECORD_DISTANCE);
    const struct {
        const char* name;
        std::string copy0, copy1;
        int read;
    } cases[] = {
        {"copy 0 torn", good.substr(0, 60) + std::string(452, '\x5a'), good, 1},
        {"copy 1 a bit flipped", good, good.substr(0, 50) + "\x01" + good.substr(51), 1},
        {"both torn", good.substr(0, 60) + std::string(452, '\x5a'), pattern(512, 3), 0},
        {"both erased", std::string(512, '\xff'), std::string(512, '\0'), 0},
        {"another record's magic", "UPDTRUST" + good.substr(8), "UPDTRUST" + good.substr(8), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(RESULT_RECORD_DISTANCE, c.copy0);
        put(RESULT_RECORD_COPY_DISTANCE, c.copy1);
        ResultRecord back;
        EXPECT_EQ(result_record_read(kBlocks, &back), c.read);
        ResultRecord none;
        memset(&none, 0, sizeof none);
        EXPECT_EQ(memcmp(&back, c.read ? &written : &none, sizeof back), 0);
    }
    // A device with no record takes the next one.
    ASSERT_EQ(result_record_write(kBlocks, written), 1);
    ResultRecord back;
    EXPECT_EQ(result_record_read(kBlocks, &back), 1);
}

// A device too small for the places holds no record and gets none.
TEST(ResultRecord, NoPlaceOnASmallDevice)
{
    Sandbox sandbox(small_device());
    sandbox.enter();
    ResultRecord r = full_record();
    EXPECT_EQ(result_record_write(8192, r), 0);
    EXPECT_EQ(result_record_read(8192, &r), 0);
    EXPECT_EQ(r.attempts, 0u);
}

// Every module is written from its place's start towards the device end:
// no place plus its room reaches a copy, nor does any copy reach another
// record, and the copies lie in the tail outside every partition.
TEST(ResultRecordLayout, NoModuleOrRecordReachesItsCopies)
{
    const uint32_t copies[] = {RESULT_RECORD_DISTANCE, RESULT_RECORD_COPY_DISTANCE};
    // Byte ranges as distances from the end: [far, near).
    struct Range {
        const char* what;
        uint64_t far, near;
    };
    std::vector<Range> others;
    for (const ModulePlace& p : g_modulePlaces)
        if (p.distance != 0)
            others.push_back({p.name, p.distance, p.distance - p.room});
    for (uint32_t trust : {TRUST_RECORD_DISTANCE, TRUST_RECORD_COPY_DISTANCE})
        others.push_back({"trust record", trust, trust - 512});
    others.push_back({"version table", VERSION_TABLE_DISTANCE, VERSION_TABLE_DISTANCE - 512});
    for (uint32_t c : copies) {
        for (const Range& r : others) {
            SCOPED_TRACE(r.what);
            EXPECT_TRUE(c - 512 >= r.far || c <= r.near) << std::hex << c;
        }
        // The partitions end 200 cylinders (100 MiB) before the device end.
        EXPECT_LT(c, 200u * 1024 * 512);
        EXPECT_EQ(c % 512, 0u);
    }
    // One write gone wrong, or one bad erase block, reaches one copy only.
    EXPECT_GE(RESULT_RECORD_COPY_DISTANCE - RESULT_RECORD_DISTANCE, (uint32_t)RECORD_COPIES_APART);
}

// What names a package: a different module version, size or signed digest
// is another package; the same bytes are the same one.
TEST(PackageIdentity, NamesThePackageByItsHeadOnly)
{
    ASSERT_GE(crypto_start(), 0);
    auto identity = [](const std::string& bytes, int* result = nullptr) {
        FILE* f = fmemopen((void*)bytes.data(), bytes.size(), "r");
        unsigned char digest[PACKAGE_IDENTITY_SIZE];
        int rc = package_identity(f, digest);
        fclose(f);
        if (result)
            *result = rc;
        return std::string((const char*)digest, sizeof digest);
    };
    std::vector<PackageEntry> entries = {{"kn", 5, pattern(700, 1)}, {"fs", 9, pattern(900, 2)}};
    std::vector<PackageEntry> newer = entries, longer = entries, other = entries;
    newer[0].version = 6;
    longer[1].data += "x";
    other[1].data[10] ^= 1;

    std::string plain = package_bytes(entries);
    EXPECT_EQ(identity(plain), identity(package_bytes(entries)));
    EXPECT_NE(identity(plain), identity(package_bytes(newer)));
    EXPECT_NE(identity(plain), identity(package_bytes(longer)));
    // Without a manifest: the header and the entries' heads, as README says.
    std::string heads = plain.substr(0, 40) + plain.substr(40, 12) + plain.substr(40 + 12 + 700, 12);
    EXPECT_EQ(identity(plain), sha256_bytes(heads));

    // With one, its digests name the data too.
    std::string signedPlain = manifest_package_bytes(entries);
    EXPECT_NE(identity(signedPlain), identity(manifest_package_bytes(other)));
    uint32_t manifest = le32(signedPlain, 36);
    EXPECT_EQ(identity(signedPlain), sha256_bytes(signedPlain.substr(0, 40 + manifest)));

    // Cut short or empty: a name all the same, or none.
    int rc = 0;
    EXPECT_EQ(identity(plain.substr(0, 45), &rc).size(), 32u);
    EXPECT_EQ(rc, 1);
    std::string empty = identity(std::string(), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(empty, std::string(32, '\0'));
}
