// The partitioning step in a full updater run: the line it prints, the
// table sfdisk reads from the image afterwards, partition 1 formatted by the
// host's FAT formatter, and the firmware at the device end left as it was.
// The package does not exist, so each run ends right after the step (the
// failure end, with the sandbox's reboot stub).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const char kNoPackage[] = "/mnt/updatesd/update.img";

std::string HostTool(std::initializer_list<const char*> candidates)
{
    for (const char* p : candidates)
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

uint64_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}


// Firmware the step must not touch: sectors 1-31, and patterns at the raw
// places and records counted back from the device end.
struct Keepsakes {
    std::vector<std::pair<uint64_t, std::string>> ranges;

    Keepsakes(const std::string& image, uint64_t bytes)
    {
        ranges = {
            {512, std::string(31 * 512, '\x11')},
            {bytes - 0x1701000, std::string(8192, '\x22')},  // logo place
            {bytes - 0x101000, std::string(1024, '\x33')},   // OEM record
            {bytes - 0x100A00, std::string(512, '\x44')},    // version table
            {bytes - 0x46400, std::string(4096, '\x55')},    // boot place
            {bytes - 512, std::string(512, '\x66')},         // last sector
        };
        for (auto& r : ranges)
            write_range(image, r.first, r.second);
    }
    void ExpectKept(const std::string& image) const
    {
        for (auto& r : ranges)
            EXPECT_EQ(r.second, read_range(image, r.first, r.second.size())) << "at " << r.first;
    }
};

class PartitionRun : public testing::TestWithParam<const char*> {};

TEST_P(PartitionRun, RewritesTheTableAndFormatsPartition1)
{
    SandboxOptions options;  // 7,733,248 blocks
    options.realMkdosfs = true;
    Sandbox sandbox(options);
    const std::string mmc = sandbox.path("dev/mmcblk0");
    const uint64_t bytes = 7733248ull * 512;
    write_range(mmc, 0, std::string(512, '\x77'));
    Keepsakes kept(mmc, bytes);

    RunResult run = sandbox.run_updater({GetParam(), kNoPackage});
    EXPECT_EQ(1, run.status);
    const std::string line =
        "mbr -f /dev/mmcblk0 -s 7733248 -wset mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";
    EXPECT_EQ(1u, Count(run.out, line)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("run mkdosfs")) << run.out;
    EXPECT_EQ("reboot\n", sandbox.read("var/log/reboot.log"));

    EXPECT_EQ(bytes, FileSize(mmc));
    kept.ExpectKept(mmc);
    EXPECT_EQ("\x55\xAA", read_range(mmc, 510, 2));

    std::string sfdisk = HostTool({"/usr/sbin/sfdisk", "/sbin/sfdisk"});
    if (!sfdisk.empty()) {
        RunResult dump = run_program({sfdisk, "--dump", mmc});
        ASSERT_EQ(0, dump.status) << dump.err;
        // K1 = 7552 - 1200 = 6352 cylinders of 1024 sectors.
        EXPECT_EQ("32+6504416 6504448+819200 7323648+102400 7426048+102400 ", sfdisk_partitions(dump.out))
            << dump.out;
    }

    std::string fsck = HostTool({"/usr/sbin/fsck.fat", "/sbin/fsck.fat"});
    if (sandbox_host_mkfs_fat().empty() || fsck.empty())
        GTEST_SKIP() << "no mkfs.fat and fsck.fat on this host";
    RunResult check = run_program({fsck, "-n", sandbox.path("dev/mmcblk0p1")});
    EXPECT_EQ(0, check.status) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(BothModes, PartitionRun, testing::Values("0", "1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '0' ? "Normal" : "Factory");
                         });

TEST(PartitionRunSmallDevice, KeepsTheTableButStillFormatsPartition1)
{
    SandboxOptions options;
    options.blocks = 2097151;
    Sandbox sandbox(options);
    const std::string mmc = sandbox.path("dev/mmcblk0");
    const std::string old(512, '\x77');
    write_range(mmc, 0, old);

    RunResult run = sandbox.run_updater({"1", kNoPackage});
    EXPECT_EQ(1u, Count(run.out, "mbr -f /dev/mmcblk0 -s 2097151 -wsd size is error\n")) << run.out;
    EXPECT_EQ(old, read_range(mmc, 0, 512));
    EXPECT_EQ("mkdosfs [" + sandbox.root() + "/dev/mmcblk0p1]\n", sandbox.read("var/log/mkdosfs.log"));
}

TEST(PartitionRunWithoutFormatter, ReportsTheCommandAfterTwoAttempts)
{
    SandboxOptions options;
    options.withMkdosfs = false;
    Sandbox sandbox(options);

    RunResult run = sandbox.run_updater({"0", kNoPackage});
    EXPECT_EQ(1, run.status);
    const std::string expected = "mbr -f /dev/mmcblk0 -s 7733248 -wset mbr dpt1\nset mbr dpt2\nset mbr dpt3\n"
                                 "set mbr dpt4\nrun mkdosfs " + sandbox.root() + "/dev/mmcblk0p1 error\n";
    EXPECT_EQ(1u, Count(run.out, expected)) << run.out;
    // The shell's "not found", once per attempt.
    EXPECT_EQ(2u, Count(run.err, "mkdosfs")) << run.err;
    // The run goes on to the update, which finds no package: the failure end.
    EXPECT_EQ("reboot\n", sandbox.read("var/log/reboot.log"));
}

}  // namespace

// A partition table that cannot be written is reported in the run's log,
// right after the step's own lines, and the run goes on as it would.
TEST(PartitionRunFailedWrite, IsReportedAndTheRunGoesOn)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace";
    Sandbox reference;
    std::vector<DeviceWrite> writes;
    RunResult good = run_updater_traced(reference, {"0", kNoPackage}, &writes);
    good.out = traced_as_named(good.out);
    // The table is the run's first pwrite64 to sector 0 (the result record
    // goes before it).
    int nth = 0;
    for (const DeviceWrite& w : writes) {
        nth += w.call == "pwrite64";
        if (w.call == "pwrite64" && w.position == 0)
            break;
    }
    ASSERT_GT(nth, 0);
    Sandbox s;
    RunResult r = run_updater_injected(s, {"0", kNoPackage}, nullptr,
                                       {"pwrite64:error=EIO:when=" + std::to_string(nth)});

    std::string want = scrub_build_stamp(good.out);
    const std::string step = "set mbr dpt4\n";
    ASSERT_NE(want.find(step), std::string::npos) << want;
    want.insert(want.find(step) + step.size(),
                "mbr: the partition table could not be written: Input/output error\n");
    EXPECT_EQ(scrub_build_stamp(traced_as_named(r.out)), want);
    EXPECT_EQ(r.status, good.status);
    EXPECT_EQ(read_range(s.path("dev/mmcblk0"), 0, 512), std::string(512, '\0'));
    EXPECT_EQ(s.read("var/log/reboot.log"), "reboot\n");
}
