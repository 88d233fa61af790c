// The standalone mbr program: what a person runs on a disk image, and in a
// sandbox, where /dev/mmcblk0 is the sandbox's image like for the updater.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"

namespace {

RunResult RunMbr(const std::vector<std::string>& options, const std::vector<std::string>& env = {})
{
    std::string emulator = UPDATER_EMULATOR;
    std::vector<std::string> argv;
    if (!emulator.empty())
        argv = {emulator, "-0", "mbr", MBR_BIN};
    else
        argv = {"mbr"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_program(argv, env, "", emulator.empty() ? MBR_BIN : "");
}

const char kWriteLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";

TEST(MbrProgram, WritesAndPrintsATableOnAnImageFile)
{
    TempDir temp("mbr-program");
    std::string dir = temp.dir();
    std::string img = dir + "/disk.img";
    write_file(img, "");
    ASSERT_EQ(0, truncate(img.c_str(), 4194304ll * 512));

    RunResult wrote = RunMbr({"-f", img, "-s", "4194304", "-w"});
    EXPECT_EQ(0, wrote.status) << wrote.err;
    EXPECT_EQ(kWriteLines, wrote.out);
    EXPECT_EQ("\x55\xAA", read_range(img, 510, 2));

    RunResult read = RunMbr({"-f", img, "-s", "4194304", "-r"});
    EXPECT_EQ(0, read.status);
    EXPECT_NE(std::string::npos, read.out.find("dpt2: start_cylinder:1000\n")) << read.out;
    EXPECT_NE(std::string::npos, read.out.find("dpt4: sectors_preceding_part:3887104\n"));

    // The parser's diagnostic names the program as it was called.
    RunResult bad = RunMbr({"-x"});
    EXPECT_EQ("¿¿¿¿¿¿¿ ' x '!\nsd size is error\n", bad.out);
    EXPECT_EQ(0u, bad.err.find("mbr: ")) << bad.err;

    EXPECT_TRUE(temp.remove());
}

TEST(MbrProgram, InASandboxTheDevicePathIsTheSandboxImage)
{
    SandboxOptions options;
    options.blocks = 4194304;
    Sandbox sandbox(options);
    RunResult run = RunMbr({"-f", "/dev/mmcblk0", "-s", "4194304", "-w"},
                           {"UPDATER_ROOT=" + sandbox.root()});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(kWriteLines, run.out);
    EXPECT_EQ("\x55\xAA", read_range(sandbox.path("dev/mmcblk0"), 510, 2));

    RunResult refused = RunMbr({"-f", "/dev/mmcblk0", "-s", "4194304", "-w"},
                               {"UPDATER_ROOT=relative/root"});
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ("", refused.out);
}

// A table that does not reach the device is reported, one line for each
// step that failed, and the tool goes on (status 0) as before.  strace fails
// the one call on the sandbox's image.
TEST(MbrProgram, FailedWriteFlushOrReReadIsReported)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace";
    struct {
        const char* injection;
        const char* line;
        bool tableWritten;
    } cases[] = {
        {"pwrite64:error=EIO:when=1", "mbr: the partition table could not be written: Input/output error\n",
         false},
        {"pwrite64:retval=100:when=1", "mbr: the partition table was written short: 100 of 512 bytes\n",
         false},
        {"pwrite64:error=ENOSPC:when=1",
         "mbr: the partition table could not be written: No space left on device\n", false},
        {"fsync:error=EIO:when=1",
         "mbr: the partition table could not be flushed to the device: Input/output error\n", true},
        // A descriptor with nothing to flush (a character device) is no failure.
        {"fsync:error=EINVAL:when=1", "", true},
        // What the eMMC says while one of its partitions is mounted.
        {"ioctl:error=EBUSY:when=1",
         "mbr: the kernel could not read the new partition table again: Device or resource busy\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.injection);
        SandboxOptions options;
        options.blocks = 4194304;
        Sandbox sandbox(options);
        RunResult run = run_mbr_injected(sandbox, {"-f", "/dev/mmcblk0", "-s", "4194304", "-w"},
                                         c.injection);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(std::string(kWriteLines) + c.line, run.out);
        EXPECT_EQ(c.tableWritten ? "\x55\xAA" : std::string(2, '\0'),
                  read_range(sandbox.path("dev/mmcblk0"), 510, 2));
    }
}

// Roots that are this machine's "/" in other words.  No size is given, so
// even a root that were taken would only print "sd size is error": the
// program never gets as far as opening a disk.
TEST(MbrProgram, RootThatResolvesToTheRealRootIsRefused)
{
    Sandbox sandbox;
    ASSERT_EQ(0, symlink("/", sandbox.path("to-root").c_str()));
    for (const std::string& root : {std::string("/."), std::string("//"), std::string("/tmp/.."),
                                    sandbox.path("to-root")}) {
        SCOPED_TRACE(root);
        RunResult run = RunMbr({"-f", "/dev/mmcblk0", "-r"}, {"UPDATER_ROOT=" + root});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_NE(std::string::npos, run.err.find("real root")) << run.err;
    }
}

// --help and --version are the program's own, taken only as the sole
// argument and before the sandbox root is read; in any other command line
// they are options the tool does not know, as the updater's partitioning
// step would see them.
TEST(MbrProgram, HelpAndVersionOnlyAlone)
{
    const std::string root = "UPDATER_ROOT=/no/such/root";  // refused, were it read
    RunResult version = RunMbr({"--version"}, {root});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("mbr " UPDATER_VERSION "\n", version.out);
    EXPECT_EQ("", version.err);

    RunResult help = RunMbr({"--help"}, {root});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("usage: mbr -f FILE -s BLOCKS -w\n")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("\nexit status:\n  0  ")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("\nfor example:\n  $ ")) << help.out;
    EXPECT_EQ("", help.err);

    Sandbox sandbox;
    const std::vector<std::string> notAlone[] = {
        {"--version", "-s", "1"}, {"-s", "1", "--help"}, {"--help", "--version"}, {"--version", "x"}};
    for (const auto& options : notAlone) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        RunResult run = RunMbr(options, {"UPDATER_ROOT=" + sandbox.root()});
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(std::string::npos, run.out.find("usage:")) << run.out;
        EXPECT_EQ(std::string::npos, run.out.find(UPDATER_VERSION)) << run.out;
        // The parser's '?' line for each unknown option, then the size refused.
        EXPECT_EQ(0u, run.out.find("\xC2\xBF")) << run.out;
        EXPECT_EQ("sd size is error\n", run.out.substr(run.out.size() - 17)) << run.out;
        EXPECT_NE(std::string::npos, run.err.find("unrecognized option")) << run.err;
    }
    RunResult refused = RunMbr({"--version", "x"}, {root});
    EXPECT_EQ(2, refused.status);
}

}  // namespace
