// A version table that cannot be written.  The table is what the next run
// trusts, so a run whose table write fails (EIO), is short, or cannot be
// flushed must never restart the reader for the second stage (the next run
// would write the same modules and restart again, for ever) and never end
// with "The End".  strace fails the one call on the eMMC; everything else
// runs as in a run without the fault, which is the reference for standard
// output.
#include <gtest/gtest.h>

#include "firmware/layout.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"
#include "fixtures/package_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kLed[] = "sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness";
const char kFlag[] = "sys/class/misc/reboot-flag/reboot";
const char kFailed[] = "update version failed.\n"
                       "\n!!!!!!  Update FAILED, not written: version table  !!!!!!\n";

struct TableFault {
    const char* name;
    const char* mode;  // the first argument
    bool firstStage;   // the package brings a recovery kernel: two stages in normal mode
    // What strace does to the table's pwrite64 (the run's last one at the
    // table's place), or an injection of its own: the table's fdatasync
    // comes after each module's, and after the two of the result record's
    // copies before the partitioning step.
    const char* injection;
    const char* written;  // "write ret = %d" of the failed write
};

void PrintTo(const TableFault& f, std::ostream* os)
{
    *os << f.name;
}

const TableFault kFaults[] = {
    {"RestartPointWriteFails", "0", true, "error=EIO", "-1"},
    {"RestartPointWriteShort", "0", true, "retval=32", "32"},
    {"RestartPointFlushFails", "0", true, "fdatasync:error=EIO:when=4", "64"},
    {"NormalEndWriteFails", "0", false, "error=EIO", "-1"},
    {"NormalEndFlushFails", "0", false, "fdatasync:error=EIO:when=5", "64"},
    {"FactoryEndWriteFails", "1", true, "error=EIO", "-1"},
    {"FactoryEndWriteShort", "1", false, "retval=63", "63"},
    {"FactoryEndFlushFails", "1", true, "fdatasync:error=EIO:when=6", "64"},
};

class VersionTableFault : public testing::TestWithParam<TableFault> {};

std::string package(bool firstStage)
{
    std::vector<PackageEntry> entries;
    if (firstStage)
        entries.push_back({"rckn", 2, pattern(700, 1)});
    entries.push_back({"kn", 5, pattern(513, 2)});
    entries.push_back({"fs", 9, pattern(1000, 3)});
    return package_bytes(entries);
}

// Everything a run prints before the table's "write ret" line.
std::string before_table_write(const std::string& out)
{
    size_t at = out.rfind("write ret = ");
    return at == std::string::npos ? out : out.substr(0, at);
}


}  // namespace

TEST_P(VersionTableFault, NoRestartAndNoTheEnd)
{
    const TableFault& f = GetParam();
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace";
    bool factory = f.mode[0] != '0';
    std::vector<std::string> args = {f.mode, "/mnt/updatesd/update.img"};

    Sandbox reference;
    reference.write("mnt/updatesd/update.img", package(f.firstStage));
    std::vector<DeviceWrite> writes;
    RunResult good = run_updater_traced(reference, args, &writes);
    ASSERT_EQ(good.status, f.firstStage && !factory ? 0 : 1) << good.out;
    std::string injection = f.injection;
    if (injection.find(':') == std::string::npos) {
        int nth = 0, table = 0;
        for (const DeviceWrite& w : writes) {
            if (w.call != "pwrite64")
                continue;
            ++nth;
            if (w.position == (int64_t)table_position(kBlocks) && w.bytes == 64)
                table = nth;
        }
        ASSERT_GT(table, 0) << "no table write in the reference run";
        injection = "pwrite64:" + injection + ":when=" + std::to_string(table);
    }

    Sandbox s;
    s.write("mnt/updatesd/update.img", package(f.firstStage));
    RunResult r = run_updater_injected(s, args, nullptr, {injection});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(scrub_build_stamp(traced_as_named(r.out)),
              scrub_build_stamp(before_table_write(traced_as_named(good.out))) + "write ret = " +
                  f.written + " \n" + kFailed);
    // A table that was not written leaves none on the eMMC: the next run
    // writes it all again.  (One that was written but not flushed lies in
    // the image all the same; on the reader it may never reach the chip.)
    if (std::string(f.written) != "64") {
        EXPECT_EQ(read_range(s.path("dev/mmcblk0"), table_position(kBlocks), 64),
                  std::string(64, '\0'));
    }
    // The modules before the table are there all the same.
    EXPECT_EQ(read_range(s.path("dev/mmcblk0"), place_position(kBlocks, MODULE_KERNEL), 513),
              f.firstStage && !factory ? std::string(513, '\0') : pattern(513, 2));
    // Never the restart between the stages: flag 0, and a reboot only as the
    // failure end of a normal run.
    EXPECT_EQ(s.read(kFlag), "0\n");
    EXPECT_EQ(s.read(kLed), factory ? "3\n" : "5\n");
    EXPECT_EQ(file_exists(s.path("var/log/reboot.log")) ? s.read("var/log/reboot.log") : "",
              factory ? "" : "reboot\n");
    EXPECT_EQ(s.read("dev/fb0.panel").size(), reference.read("dev/fb0.panel").size());
    EXPECT_NE(s.read("dev/fb0.panel"), reference.read("dev/fb0.panel"));
}

INSTANTIATE_TEST_SUITE_P(Faults, VersionTableFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<TableFault>& info) {
                             return std::string(info.param.name);
                         });
