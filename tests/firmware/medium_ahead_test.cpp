// Reading the device ahead of the copy: whatever the writer asks for and in
// whatever order, it gets the bytes the file holds there, and bytes handed
// out stay as they were while the next stretch is read into the other
// buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/medium_ahead.h"
#include "tests/common/temp_dir.h"

namespace {

const size_t kStretch = 64 * 1024;

std::string pattern(size_t bytes)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        s[i] = (char)(i * 7 + (i >> 11));
    return s;
}

struct Ahead : ::testing::Test {
    TempDir dir;
    std::string bytes = pattern(10 * kStretch + 1000);
    std::string path = dir.put("device.img", bytes);
    MediumAhead ahead;

    void SetUp() override { ASSERT_EQ(medium_ahead_open(&ahead, path.c_str(), kStretch), 1); }
    void TearDown() override { medium_ahead_close(&ahead); }

    // Reads stretch s (the last one short) and checks its bytes.
    ::testing::AssertionResult read_is_right(size_t s, size_t nextLength)
    {
        size_t length = std::min(kStretch, bytes.size() - s * kStretch);
        const unsigned char* got = medium_ahead_read(&ahead, (off_t)(s * kStretch), length, nextLength);
        if (got == nullptr)
            return ::testing::AssertionFailure() << "stretch " << s << " not read";
        if (std::string((const char*)got, length) != bytes.substr(s * kStretch, length))
            return ::testing::AssertionFailure() << "stretch " << s << " read other bytes";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Ahead, EveryStretchInOrderReadAhead)
{
    // The writer's way: the first stretch read now, the second asked for
    // once the first proved worth it, from then on each the one after.
    EXPECT_TRUE(read_is_right(0, kStretch));
    medium_ahead_start(&ahead, (off_t)kStretch, kStretch);
    for (size_t s = 1; s <= 10; ++s)
        EXPECT_TRUE(read_is_right(s, s + 1 < 10 ? kStretch : 1000));
}

TEST_F(Ahead, BytesHandedOutStayWhileTheNextIsRead)
{
    const unsigned char* first = medium_ahead_read(&ahead, 0, kStretch, kStretch);
    ASSERT_NE(first, nullptr);
    medium_ahead_start(&ahead, (off_t)kStretch, kStretch);
    usleep(100 * 1000);  // the read ahead has long ended
    EXPECT_EQ(std::string((const char*)first, kStretch), bytes.substr(0, kStretch));
    EXPECT_TRUE(read_is_right(1, kStretch));
}

TEST_F(Ahead, OtherBytesThanReadAheadAreReadNow)
{
    struct Step {
        size_t stretch;
        bool startNext;  // asks for stretch + 1 after reading
    };
    const std::vector<Step> steps = {{0, true}, {3, true}, {4, false}, {9, true}, {2, true}, {2, true},
                                     {3, false}, {10, false}, {0, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.stretch);
        EXPECT_TRUE(read_is_right(step.stretch, kStretch));
        if (step.startNext)
            medium_ahead_start(&ahead, (off_t)((step.stretch + 1) * kStretch), kStretch);
    }
}

TEST(MediumAhead, ClosesWithAReadUnderWay)
{
    TempDir dir;
    std::string path = dir.put("device.img", pattern(4 * kStretch));
    MediumAhead ahead;
    ASSERT_EQ(medium_ahead_open(&ahead, path.c_str(), kStretch), 1);
    ASSERT_NE(medium_ahead_read(&ahead, 0, kStretch, kStretch), nullptr);
    medium_ahead_start(&ahead, (off_t)kStretch, kStretch);
    medium_ahead_close(&ahead);
    // Past the device's end, read now or ahead: no bytes.
    ASSERT_EQ(medium_ahead_open(&ahead, path.c_str(), kStretch), 1);
    EXPECT_NE(medium_ahead_read(&ahead, 0, kStretch, kStretch), nullptr);
    medium_ahead_start(&ahead, (off_t)(4 * kStretch), kStretch);
    EXPECT_EQ(medium_ahead_read(&ahead, (off_t)(4 * kStretch), kStretch, kStretch), nullptr);
    EXPECT_EQ(medium_ahead_read(&ahead, (off_t)(5 * kStretch), kStretch, 0), nullptr);
    medium_ahead_close(&ahead);
}

}  // namespace
