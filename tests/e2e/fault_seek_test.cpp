// Seeks that fail.  strace fails the updater's lseek calls on the eMMC, or
// on the package from a chosen one on: nothing may then be written where
// the failed seek would have left it, and a module that cannot be found in
// the package is not written and not recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/package_bytes.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kPackage[] = "mnt/updatesd/update.img";
const std::vector<std::string> kFactoryRun = {"1", "/mnt/updatesd/update.img"};

}  // namespace

// The table is written at its place whatever the descriptor's position: with
// every seek on the eMMC failing, a fresh device ends as one updated without
// the fault, its partition table whole.
TEST(FailedSeek, OnTheEmmcLeavesThePartitionTable)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace";
    std::string bytes = package_bytes({{"kn", 5, pattern(513, 2)}, {"logo", 3, pattern(300, 4)}});
    Sandbox reference, s;
    reference.write(kPackage, bytes);
    s.write(kPackage, bytes);
    ASSERT_EQ(reference.run_updater(kFactoryRun).status, 1);
    RunResult r = run_updater_injected(s, kFactoryRun, nullptr, {"lseek:error=EIO"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_TRUE(read_range(s.path("dev/mmcblk0"), 0, 512) == partition_table_sector(kBlocks))
        << "the partition table was overwritten";
    EXPECT_EQ(device_difference({device_bytes(s).emmc, {}}, {device_bytes(reference).emmc, {}}), "");
}

// The seek to the logo's data fails, and every later one on the package: the
// kernel before it is written, the logo is not, and the table keeps the
// logo's installed version.  An entry the updater passes over lies between
// them, so that the stream must seek (the C library seeks within what it
// has read without asking the kernel).
TEST(FailedSeek, ToAModuleInThePackageFailsThatModule)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace";
    const size_t kernel = 5000, filler = 65536;
    std::string bytes = package_bytes(
        {{"kn", 5, pattern(kernel, 2)}, {"xtra", 1, pattern(filler, 3)}, {"logo", 3, pattern(3000, 4)}});
    const int64_t logoAt = PACKAGE_HEADER_SIZE + 3 * PACKAGE_ENTRY_HEAD_SIZE + kernel + filler;
    Sandbox reference, s;
    reference.write(kPackage, bytes);
    s.write(kPackage, bytes);
    std::vector<int64_t> seeks;
    ASSERT_EQ(run_updater_seeks(reference, kFactoryRun, kPackage, &seeks).status, 1);
    // The module step's seek: the last one to the logo's data, or to the
    // start of the block that holds it.
    int logoSeek = 0;
    for (size_t i = 0; i < seeks.size(); ++i)
        if (seeks[i] <= logoAt && seeks[i] > logoAt - 4096)
            logoSeek = (int)i + 1;
    ASSERT_GT(logoSeek, 0) << "the updater never seeks to the logo's data";

    RunResult r = run_updater_seeks(s, kFactoryRun, kPackage, &seeks, logoSeek);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, testing::EndsWith("\n!!!!!!  Update FAILED, not written: logo  !!!!!!\n"));
    std::string emmc = s.path("dev/mmcblk0");
    EXPECT_TRUE(read_range(emmc, place_position(kBlocks, MODULE_KERNEL), kernel) == pattern(kernel, 2))
        << "the kernel is not written";
    EXPECT_TRUE(read_range(emmc, place_position(kBlocks, MODULE_LOGO), 3000) == std::string(3000, '\0'))
        << "something is written at the logo's place";
    EXPECT_EQ(read_range(emmc, table_position(kBlocks), 64), version_table({0, 0, 0, 0, 0, 5, 0, 0}));
}
