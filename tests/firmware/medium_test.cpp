// Reads from the medium: the file's bytes wherever a read begins and ends,
// direct or through the dropped cache, and a read longer than the medium was
// opened for fails, leaving the descriptor to read as it did; the medium
// check fails a stretch it cannot read so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "firmware/digest.h"
#include "firmware/medium.h"
#include "firmware/medium_check.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

namespace {

const size_t kMost = 3 * MEDIUM_BLOCK + 100;
const size_t kFile = 8 * MEDIUM_BLOCK + 10;

struct MediumReads : ::testing::TestWithParam<MediumFile> {
    TempDir dir;
    std::string bytes = pattern(kFile, 7);
    std::string path = dir.put("device.img", bytes);
    Medium medium;

    void SetUp() override { ASSERT_EQ(medium_open(&medium, path.c_str(), kMost, GetParam()), 1); }
    void TearDown() override { medium_close(&medium); }

    // What a read gives, in a word.
    std::string read(off_t pos, size_t length)
    {
        const unsigned char* got = medium_read(&medium, pos, length);
        if (got == nullptr)
            return "failed";
        return std::string((const char*)got, length) == bytes.substr((size_t)pos, length) ? "the file's"
                                                                                          : "other";
    }
};

TEST_P(MediumReads, TheFileBytesOrAFailure)
{
    // An image file is read directly where the file system takes it.
    int direct = medium.direct;
    struct Read {
        off_t pos;
        size_t length;
        bool fits;  // within kMost and the file
    } reads[] = {
        {0, kMost, true},
        {1, kMost, true},
        {MEDIUM_BLOCK - 1, kMost, true},
        {(off_t)(kFile - kMost), kMost, true},
        {(off_t)kFile - 1, 1, true},
        {(off_t)kFile - 1, 2, false},          // past the end
        {0, kMost + 1, false},                 // longer than opened for
        {1, 4 * MEDIUM_BLOCK + 1000, false},   // ... and than its buffer
        {2 * MEDIUM_BLOCK, kMost, true},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << r.length << " bytes at " << r.pos);
        EXPECT_EQ(read(r.pos, r.length), r.fits ? "the file's" : "failed");
        EXPECT_EQ(medium.direct, direct);
    }
}

INSTANTIATE_TEST_SUITE_P(Medium, MediumReads, ::testing::Values(MEDIUM_FILE_DIRECT, MEDIUM_FILE_DROPPED),
                         [](const ::testing::TestParamInfo<MediumFile>& info) {
                             return std::string(info.param == MEDIUM_FILE_DIRECT ? "Direct" : "Dropped");
                         });

uint64_t digest_of(const std::string& bytes)
{
    Digest d;
    digest_init(&d);
    digest_update(&d, bytes.data(), bytes.size());
    return digest_final(&d);
}

TEST(MediumCheck, FailsAStretchLongerThanItReads)
{
    TempDir dir;
    std::string bytes = pattern(kFile, 8);
    std::string path = dir.put("device.img", bytes);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (size_t stretch : {kMost, kMost + 1}) {
        SCOPED_TRACE(stretch);
        MediumCheck check;
        ASSERT_EQ(medium_check_start(&check, path.c_str(), fd, kMost, MEDIUM_FILE_DIRECT), 1);
        medium_check_post(&check, 0, (int)stretch, digest_of(bytes.substr(0, stretch)));
        EXPECT_EQ(medium_check_finish(&check, false), stretch <= kMost ? 1 : -1);
    }
    close(fd);
}

}  // namespace
