// A record in two copies: which copy is taken from every pair of states a
// device can hold (blank either way, valid of any age, torn, garbage), what
// a write leaves in both, and a device that refuses writes or is too small.
// The record here is a small one of the test's own.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "firmware/crypto.h"
#include "firmware/record_copies.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 8192;  // 4 MiB

// Byte image: "TESTCOPY", sequence (le32), value (le32), zeros, and at
// 480 the SHA-256 of bytes 0 to 479, so that a copy torn anywhere fails.
const size_t kDigested = RECORD_COPY_SIZE - SHA256_BYTES;
struct Value {
    uint32_t value;
};

void put_le32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t le32(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

void encode(const void* record, uint32_t sequence, unsigned char sector[RECORD_COPY_SIZE])
{
    memset(sector, 0, RECORD_COPY_SIZE);
    memcpy(sector, "TESTCOPY", 8);
    put_le32(sector + 8, sequence);
    put_le32(sector + 12, ((const Value*)record)->value);
    sha256(sector, kDigested, sector + kDigested);
}

int decode(const unsigned char sector[RECORD_COPY_SIZE], void* record, uint32_t* sequence)
{
    unsigned char digest[SHA256_BYTES];
    sha256(sector, kDigested, digest);
    if (memcmp(sector, "TESTCOPY", 8) != 0 || memcmp(digest, sector + kDigested, sizeof digest) != 0)
        return -1;
    *sequence = le32(sector + 8);
    if (record != NULL)
        ((Value*)record)->value = le32(sector + 12);
    return 1;
}

const RecordCopies kCopies = {{0x200000, 0x100200}, decode, encode};

std::string copy_of(uint32_t sequence, uint32_t value)
{
    unsigned char sector[RECORD_COPY_SIZE];
    Value v = {value};
    encode(&v, sequence, sector);
    return std::string((const char*)sector, sizeof sector);
}

// What may stand in a copy's sector.
const std::string kZeros(RECORD_COPY_SIZE, '\0');
const std::string kOnes(RECORD_COPY_SIZE, '\xff');
const std::string kGarbage = pattern(RECORD_COPY_SIZE, 5);
// A write of sequence 8 cut halfway over one of sequence 3.
const std::string kTorn = copy_of(8, 80).substr(0, 256) + copy_of(3, 30).substr(256);
// The magic and sequence of the new copy reached the chip, nothing more.
const std::string kTornEarly = copy_of(8, 80).substr(0, 12) + copy_of(3, 30).substr(12);

struct Pair {
    const char* name;
    std::string copy0, copy1;
    int result;
    int newest;
    uint32_t value;  // of the copy taken
    RecordCopyState state0, state1;
};

const Pair kPairs[] = {
    {"zeros_zeros", kZeros, kZeros, RECORD_COPIES_BLANK, -1, 0, RECORD_COPY_BLANK, RECORD_COPY_BLANK},
    {"ones_zeros", kOnes, kZeros, RECORD_COPIES_BLANK, -1, 0, RECORD_COPY_BLANK, RECORD_COPY_BLANK},
    {"valid_blank", copy_of(3, 30), kOnes, 1, 0, 30, RECORD_COPY_VALID, RECORD_COPY_BLANK},
    {"blank_valid", kZeros, copy_of(3, 30), 1, 1, 30, RECORD_COPY_BLANK, RECORD_COPY_VALID},
    {"older_newer", copy_of(3, 30), copy_of(4, 40), 1, 1, 40, RECORD_COPY_VALID, RECORD_COPY_VALID},
    {"newer_older", copy_of(9, 90), copy_of(4, 40), 1, 0, 90, RECORD_COPY_VALID, RECORD_COPY_VALID},
    {"equal", copy_of(5, 50), copy_of(5, 50), 1, 0, 50, RECORD_COPY_VALID, RECORD_COPY_VALID},
    {"valid_torn", copy_of(7, 70), kTorn, 1, 0, 70, RECORD_COPY_VALID, RECORD_COPY_DAMAGED},
    {"torn_early_valid", kTornEarly, copy_of(7, 70), 1, 1, 70, RECORD_COPY_DAMAGED, RECORD_COPY_VALID},
    {"garbage_valid", kGarbage, copy_of(2, 20), 1, 1, 20, RECORD_COPY_DAMAGED, RECORD_COPY_VALID},
    {"valid_zeros_torn", copy_of(2, 20), kZeros.substr(0, 100) + copy_of(2, 20).substr(100), 1, 0, 20,
     RECORD_COPY_VALID, RECORD_COPY_DAMAGED},
    {"garbage_torn", kGarbage, kTorn, RECORD_COPIES_NONE_VALID, -1, 0, RECORD_COPY_DAMAGED,
     RECORD_COPY_DAMAGED},
    {"torn_blank", kTorn, kZeros, RECORD_COPIES_NONE_VALID, -1, 0, RECORD_COPY_DAMAGED, RECORD_COPY_BLANK},
};

// A small device this process has entered.
struct SmallDevice {
    Sandbox sandbox{[] {
        SandboxOptions o;
        o.blocks = kBlocks;
        return o;
    }()};
    SmallDevice() { sandbox.enter(); }
    std::string device() const { return sandbox.path("dev/mmcblk0"); }
};

struct RecordCopiesOnDevice : ::testing::TestWithParam<Pair>, SmallDevice {
    uint64_t at(int c) const { return (uint64_t)kBlocks * 512 - kCopies.distance[c]; }
    std::string copy(int c) const { return read_range(device(), at(c), RECORD_COPY_SIZE); }
    void put(int c, const std::string& bytes) const { write_range(device(), at(c), bytes); }
};

}  // namespace

// The newest valid copy is taken, whatever the other holds; mending puts
// it in both; then a write puts the next sequence number in both, and the
// device reads it.
TEST_P(RecordCopiesOnDevice, TakesTheNewestValidCopyAndWritesTheNextInBoth)
{
    const Pair& p = GetParam();
    put(0, p.copy0);
    put(1, p.copy1);
    Value v = {12345};
    RecordCopiesFound found;
    EXPECT_EQ(record_copies_read(kCopies, kBlocks, &v, &found), p.result);
    EXPECT_EQ(found.newest, p.newest);
    EXPECT_EQ(found.state[0], p.state0);
    EXPECT_EQ(found.state[1], p.state1);
    if (p.result == RECORD_COPIES_READ) {
        EXPECT_EQ(v.value, p.value);
    }
    uint32_t next = p.newest >= 0 ? found.sequence[p.newest] + 1 : 1;

    // Mending copies the copy taken over the other, and touches nothing
    // where there is nothing to copy from.
    const std::string taken = p.newest == 0 ? p.copy0 : p.copy1;
    int mended = record_copies_mend(kCopies, kBlocks);
    if (p.newest < 0) {
        EXPECT_EQ(mended, RECORD_COPIES_ALIKE);
        EXPECT_EQ(copy(0), p.copy0);
        EXPECT_EQ(copy(1), p.copy1);
    } else {
        EXPECT_EQ(mended, p.copy0 == p.copy1 ? RECORD_COPIES_ALIKE : RECORD_COPIES_MENDED);
        EXPECT_EQ(copy(0), taken);
        EXPECT_EQ(copy(1), taken);
    }

    Value written = {777};
    ASSERT_EQ(record_copies_write(kCopies, kBlocks, &written), RECORD_COPIES_WRITTEN);
    EXPECT_EQ(copy(0), copy_of(next, 777));
    EXPECT_EQ(copy(1), copy_of(next, 777));
    Value back = {0};
    ASSERT_EQ(record_copies_read(kCopies, kBlocks, &back, &found), RECORD_COPIES_READ);
    EXPECT_EQ(back.value, 777u);
    EXPECT_EQ(found.sequence[0], next);
}

INSTANTIATE_TEST_SUITE_P(Pairs, RecordCopiesOnDevice, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) { return std::string(i.param.name); });

// Nothing of the other sectors changes, and a device too small for both
// places holds no record and gets none.
TEST(RecordCopies, WritesItsTwoSectorsOnlyAndNeedsRoomForBoth)
{
    SmallDevice small;
    std::string device = small.device();
    std::string before = pattern((size_t)kBlocks * 512, 3);
    write_file(device, before);
    Value v = {1};
    ASSERT_EQ(record_copies_write(kCopies, kBlocks, &v), RECORD_COPIES_WRITTEN);
    std::string after = read_file(device);
    ASSERT_EQ(after.size(), before.size());
    size_t differing = 0;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i] && (i / 512) * 512 != kBlocks * 512 - kCopies.distance[0] &&
            (i / 512) * 512 != kBlocks * 512 - kCopies.distance[1])
            ++differing;
    EXPECT_EQ(differing, 0u);

    RecordCopiesFound found;
    uint32_t tooSmall = kCopies.distance[0] / 512;  // copy 0 would be sector 0
    EXPECT_EQ(record_copies_read(kCopies, tooSmall, &v, &found), RECORD_COPIES_BLANK);
    EXPECT_EQ(record_copies_write(kCopies, tooSmall, &v), RECORD_COPIES_NO_PLACE);
    EXPECT_EQ(record_copies_write(kCopies, 0, &v), RECORD_COPIES_NO_PLACE);
}

// A device that refuses every write (/dev/full, which reads as zeros): the
// first copy fails and nothing is claimed.  The sequence numbers running
// out is refused too, before anything is written.
TEST(RecordCopies, AFailedFirstCopyStopsTheWrite)
{
    SmallDevice small;
    std::string device = small.device();
    Value v = {1};
    write_range(device, (uint64_t)kBlocks * 512 - kCopies.distance[0], copy_of(UINT32_MAX, 5));
    EXPECT_EQ(record_copies_write(kCopies, kBlocks, &v), RECORD_COPIES_NO_PLACE);
    EXPECT_EQ(read_range(device, (uint64_t)kBlocks * 512 - kCopies.distance[1], 512), kZeros);

    ASSERT_EQ(unlink(device.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", device.c_str()), 0);
    EXPECT_EQ(record_copies_write(kCopies, kBlocks, &v), RECORD_COPIES_NOT_WRITTEN);
    RecordCopiesFound found;
    EXPECT_EQ(record_copies_read(kCopies, kBlocks, &v, &found), RECORD_COPIES_BLANK);
}
