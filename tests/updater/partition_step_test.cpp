// The partitioning step in-process, in a sandbox with the recording mkdosfs
// stub: the vector it hands the tool (shown by the line it prints and the
// table written), the format command, the same work in both modes, and a
// block count the tool must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/common/sandbox.h"
#include "updater/globals.h"
#include "updater/mbr_tool.h"
#include "updater/partition.h"

namespace {

struct StepRun {
    int result;
    std::string out;
};

StepRun RunStep(int factoryMode)
{
    testing::internal::CaptureStdout();
    StepRun run;
    run.result = MBR(factoryMode);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// The sector the tool writes for `blocks`, made on an image of the sandbox.
std::string ToolSector(Sandbox& sandbox, const std::string& blocks)
{
    sandbox.write("ref.img", "");
    char name[] = "mbr", f[] = "-f", path[] = "/ref.img", s[] = "-s", w[] = "-w";
    std::string count = blocks;
    char* argv[] = {name, f, path, s, &count[0], w, nullptr};
    testing::internal::CaptureStdout();
    mbr_main(6, argv);
    testing::internal::GetCapturedStdout();
    return sandbox.read("ref.img");
}

class PartitionStep : public testing::Test {
protected:
    void SetUp() override
    {
        m_savedBlocks = g_mmcblk;
        m_sandbox.enter();
    }
    void TearDown() override { g_mmcblk = m_savedBlocks; }

    static SandboxOptions Options()
    {
        SandboxOptions o;
        o.blocks = 4194304;
        return o;
    }
    Sandbox m_sandbox{Options()};
    int m_savedBlocks = 0;
};

TEST_F(PartitionStep, WritesTheTableAndFormatsPartition1InBothModes)
{
    const std::string mmc = m_sandbox.path("dev/mmcblk0");
    const std::string sector = ToolSector(m_sandbox, "4194304");
    ASSERT_EQ(512u, sector.size());
    const std::string formatCall = "mkdosfs [" + m_sandbox.root() + "/dev/mmcblk0p1]\n";

    g_mmcblk = 4194304;
    std::string log;
    for (int factoryMode : {0, 1}) {
        SCOPED_TRACE(factoryMode);
        write_range(mmc, 0, std::string(512, '\0'));
        StepRun run = RunStep(factoryMode);
        EXPECT_EQ(1, run.result);
        EXPECT_EQ("mbr -f /dev/mmcblk0 -s 4194304 -wset mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n",
                  run.out);
        EXPECT_EQ(sector, read_range(mmc, 0, 512));
        log += formatCall;
        EXPECT_EQ(log, m_sandbox.read("var/log/mkdosfs.log"));
    }
}

TEST_F(PartitionStep, ANegativeBlockCountLeavesTheTableButStillFormats)
{
    // A size file that reads as -1 must not become a device of 4 billion
    // blocks.
    const std::string mmc = m_sandbox.path("dev/mmcblk0");
    const std::string old(512, '\x6B');
    write_range(mmc, 0, old);
    g_mmcblk = -1;
    StepRun run = RunStep(0);
    EXPECT_EQ(1, run.result);
    EXPECT_EQ("mbr -f /dev/mmcblk0 -s -1 -wsd size is error\n", run.out);
    EXPECT_EQ(old, read_range(mmc, 0, 512));
    EXPECT_EQ("mkdosfs [" + m_sandbox.root() + "/dev/mmcblk0p1]\n", m_sandbox.read("var/log/mkdosfs.log"));
}

}  // namespace
