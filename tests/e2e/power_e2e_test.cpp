// The battery gate and the attempts, across runs of the real updater: a
// battery too low writes nothing but the result record and ends as a
// refused package ends; a missing or unreadable battery counts as full; a
// second stage or a resumed update goes on down to 10 %; a package that
// failed 4 runs in a row is not tried a fifth time; a completed run clears
// the count.  Where the battery is fine, standard output is that of a
// device with a full one, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "firmware/result_record.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kFlag[] = "sys/class/misc/reboot-flag/reboot";
const char kLed[] = "sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness";
const char kBattery[] = "sys/class/power_supply/battery/";
const char kPartitioning[] = "mbr -f /dev/mmcblk0 -s 7733248 -w";

// One stage: a kernel and a file system.  Two: a recovery kernel first.
std::string one_stage(int kernelVersion = 5)
{
    return package_bytes({{"kn", kernelVersion, pattern(513, 2)}, {"fs", 9, pattern(3 * 0x40000 + 5, 3)}});
}
std::string two_stages()
{
    return package_bytes({{"rckn", 2, pattern(700, 1)}, {"kn", 5, pattern(513, 2)}, {"fs", 9, pattern(1000, 3)}});
}

struct Reader {
    explicit Reader(const SandboxOptions& o = SandboxOptions()) : sandbox(o) { before = device_bytes(sandbox); }
    void battery(int percent, bool charging) const
    {
        ASSERT_EQ(sandbox_battery(sandbox.root(), percent, charging), 0);
    }
    RunResult run(const std::string& package, const char* mode = "0") const
    {
        sandbox.write("mnt/updatesd/update.img", package);
        RunResult r = sandbox.run_updater({mode, "/mnt/updatesd/update.img"});
        r.out = scrub_build_stamp(r.out);
        return r;
    }
    ResultRecord record() const { return result_record_of(sandbox, kBlocks); }

    Sandbox sandbox;
    DeviceBytes before;
};

// What a run with a full battery prints of `package`.
std::string full_battery_out(const std::string& package, const char* mode = "0")
{
    Reader full;
    return full.run(package, mode).out;
}

// A refusal before the partitioning step: what the run printed up to that
// step, then the one line.
std::string refused_out(const std::string& fullOut, const std::string& line)
{
    size_t at = fullOut.find(kPartitioning);
    return (at == std::string::npos ? fullOut : fullOut.substr(0, at)) + line + "\n";
}

// The same where the device's earlier state shows in what the run printed
// before: the line right after the store's, and no partitioning.
void expect_refused(const std::string& out, const std::string& line)
{
    const std::string tail = "**********\n" + line + "\n";
    EXPECT_EQ(out.find(kPartitioning), std::string::npos) << out;
    EXPECT_TRUE(out.size() > tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
        << out;
}

// Nothing but the record: the eMMC (its record left out), partition 1 and
// partition 2 as before, no formatter run.
void expect_nothing_written(const Reader& r)
{
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.before), "");
    EXPECT_TRUE(image_bytes(r.sandbox.path("dev/mmcblk0p1")).empty());
    EXPECT_FALSE(file_exists(r.sandbox.path("var/log/mkdosfs.log")));
}

struct Gate {
    const char* name;
    const char* mode;
    int percent;
    bool charging;
    bool updates;
};

const Gate kGates[] = {
    {"Discharging19", "0", 19, false, false},
    {"Charging14", "0", 14, true, false},
    {"Discharging20", "0", 20, false, true},
    {"Charging15", "0", 15, true, true},
    {"Empty", "0", 0, false, false},
    {"FactoryDischarging19", "1", 19, false, false},
    {"FactoryCharging14", "1", 14, true, false},
    {"FactoryDischarging20", "1", 20, false, true},
};

class BatteryGate : public testing::TestWithParam<Gate> {};

}  // namespace

// Below the line: the message on standard output (and the screen), the
// record, the flag cleared, and the end of a refused package in the same
// mode (LED, reboot, exit status).  At the line: the update, printed as
// with a full battery.
TEST_P(BatteryGate, RefusesBelowTheLineAndUpdatesFromIt)
{
    const Gate& g = GetParam();
    std::string package = one_stage();
    std::string full = full_battery_out(package, g.mode);
    Reader r;
    r.battery(g.percent, g.charging);
    r.sandbox.write(kFlag, "1\n");  // a second stage's flag, still set
    RunResult run = r.run(package, g.mode);
    if (g.updates) {
        EXPECT_EQ(run.out, full);
        EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
        EXPECT_EQ(r.record().result, (uint32_t)RESULT_COMPLETED);
        return;
    }
    EXPECT_EQ(run.out, refused_out(full, "Battery at " + std::to_string(g.percent) +
                                             " %: charge the reader to 20 % and start the update again"));
    expect_nothing_written(r);
    EXPECT_EQ(r.sandbox.read(kFlag), "0\n");
    ResultRecord record = r.record();
    EXPECT_EQ(record.result, (uint32_t)RESULT_REFUSED);
    EXPECT_EQ(record.detail, (uint32_t)REFUSED_BATTERY);
    EXPECT_EQ(record.attempts, 0u);
    EXPECT_EQ(record.battery, (uint32_t)g.percent | (g.charging ? RESULT_BATTERY_CHARGING : 0));

    // As a package the device refuses ends, in the same mode.
    Reader bad;
    std::string refusedPackage = manifest_package_bytes({{"kn", 5, pattern(513, 2)}});
    refusedPackage.back() ^= 1;
    RunResult badRun = bad.run(refusedPackage, g.mode);
    EXPECT_NE(badRun.out.find("Bad update package: nothing was written."), std::string::npos) << badRun.out;
    EXPECT_EQ(run.status, badRun.status);
    EXPECT_EQ(r.sandbox.read(kLed), bad.sandbox.read(kLed));
    EXPECT_EQ(r.sandbox.read("var/log/reboot.log"), bad.sandbox.read("var/log/reboot.log"));
    EXPECT_EQ(r.sandbox.read(kFlag), bad.sandbox.read(kFlag));
}

INSTANTIATE_TEST_SUITE_P(Levels, BatteryGate, testing::ValuesIn(kGates),
                         [](const testing::TestParamInfo<Gate>& i) { return std::string(i.param.name); });

// A factory jig has no battery, and a battery whose files say no number
// from 0 to 100 is not believed: both count as full.  The lower of two
// batteries counts; a live charger of another kind means charging.
TEST(BatteryFiles, MissingOrMalformedCountAsFullTheLowerOfTwoCounts)
{
    std::string package = one_stage();
    std::string full = full_battery_out(package);
    const std::string low = refused_out(full, "Battery at 12 %: charge the reader to 20 % and start the update again");
    const struct {
        const char* name;
        const char* capacity;  // NULL: no capacity file; "FIFO": a FIFO in its place
        const char* other;     // a second supply's folder and its files, or NULL
        bool updates;
    } cases[] = {
        {"no capacity file", NULL, NULL, true},
        {"letters", "abc\n", NULL, true},
        {"over 100", "101\n", NULL, true},
        {"negative", "-5\n", NULL, true},
        {"with a percent sign", "12%\n", NULL, true},
        {"a fraction", "12.5\n", NULL, true},
        {"empty", "", NULL, true},
        {"a FIFO", "FIFO", NULL, true},
        {"a second battery lower", "80\n", "battery2", false},
        {"a USB input online at 16 %", "16\n", "usb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        std::string capacity = r.sandbox.path(std::string(kBattery) + "capacity");
        unlink(capacity.c_str());
        if (c.capacity != NULL && std::string(c.capacity) == "FIFO")
            ASSERT_EQ(mkfifo(capacity.c_str(), 0644), 0);
        else if (c.capacity != NULL)
            r.sandbox.write(std::string(kBattery) + "capacity", c.capacity);
        std::string other = c.other ? std::string("sys/class/power_supply/") + c.other + "/" : "";
        if (c.other && std::string(c.other) == "battery2") {
            r.sandbox.write(other + "type", "Battery\n");
            r.sandbox.write(other + "capacity", "12\n");
            r.sandbox.write(other + "status", "Discharging\n");
        } else if (c.other) {
            r.sandbox.write(other + "type", "USB\n");
            r.sandbox.write(other + "online", "1\n");
        }
        RunResult run = r.run(package);
        EXPECT_EQ(run.out, c.updates ? full : low);
    }
    SCOPED_TRACE("no power supply at all");
    SandboxOptions jig;
    jig.withBattery = false;
    Reader r(jig);
    EXPECT_EQ(r.run(package).out, full);
    EXPECT_EQ(r.record().battery, (uint32_t)RESULT_BATTERY_NONE);
}

// A second stage at 12 % goes on, and so does a run after one that never
// ended; a new package at 12 % does not, nor anything below 10 %.
TEST(BatteryResume, SecondStageAndInterruptedUpdateGoOnAt12)
{
    {
        SCOPED_TRACE("second stage");
        Reader r;
        ASSERT_EQ(r.run(two_stages()).status, 0);
        ResultRecord first = r.record();
        EXPECT_EQ(first.result, (uint32_t)RESULT_FIRST_STAGE_DONE);
        EXPECT_EQ(first.attempts, 0u);
        EXPECT_EQ(first.stage, 1u);
        EXPECT_EQ(first.bytesWritten, 700u);
        r.battery(12, false);
        RunResult second = r.run(two_stages());
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.out.find("The End"), std::string::npos) << second.out;
        ResultRecord done = r.record();
        EXPECT_EQ(done.result, (uint32_t)RESULT_COMPLETED);
        EXPECT_EQ(done.stage, 2u);
        EXPECT_EQ(done.bytesWritten, 513u + 1000u);
        // Another package is no second stage.
        expect_refused(r.run(one_stage(6)).out,
                       "Battery at 12 %: charge the reader to 20 % and start the update again");
    }
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    SCOPED_TRACE("interrupted");
    Reader r;
    r.sandbox.write("mnt/updatesd/update.img", one_stage());
    std::vector<DeviceWrite> writes;
    // Killed entering the partition table's write: the record says the run
    // has not ended.
    RunResult killed = run_updater_traced(r.sandbox, {"0", "/mnt/updatesd/update.img"}, &writes, "pwrite64", 3);
    ASSERT_EQ(killed.status, KILLED_STATUS);
    ASSERT_EQ(writes.back().position, 0);
    EXPECT_EQ(r.record().result, (uint32_t)RESULT_INTERRUPTED);
    EXPECT_EQ(r.record().attempts, 1u);
    r.battery(9, true);
    EXPECT_EQ(r.run(one_stage()).out,
              refused_out(full_battery_out(one_stage()),
                          "Battery at 9 %: charge the reader to 10 % and start the update again"));
    EXPECT_EQ(r.record().lastAttempt, (uint32_t)RESULT_INTERRUPTED);  // a refusal is no attempt
    r.battery(12, false);
    RunResult resumed = r.run(one_stage());
    EXPECT_EQ(resumed.out, full_battery_out(one_stage()));
    ResultRecord done = r.record();
    EXPECT_EQ(done.result, (uint32_t)RESULT_COMPLETED);
    EXPECT_EQ(done.attempts, 0u);
}

// Partition 2 refuses every write: the file system fails in every run.
// Four runs fail; the fifth writes nothing but the record and says so.
// Another package starts a new count, and a run of it that completes
// clears it.
TEST(Attempts, AFifthRunOfAPackageThatFailsEveryTimeWritesNothing)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    Reader r;
    std::string p2 = r.sandbox.path("dev/mmcblk0p2");
    ASSERT_EQ(rename(p2.c_str(), (p2 + ".image").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", p2.c_str()), 0);
    std::string package = one_stage();
    for (uint32_t n = 1; n <= RESULT_ATTEMPTS_MOST; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        RunResult run = r.run(package);
        EXPECT_NE(run.out.find("Update FAILED, not written: file system"), std::string::npos) << run.out;
        ResultRecord record = r.record();
        EXPECT_EQ(record.attempts, n);
        EXPECT_EQ(record.result, (uint32_t)RESULT_FAILED);
        EXPECT_EQ(record.detail, 1u << MODULE_FILE_SYSTEM);
        EXPECT_EQ(record.bytesWritten, 513u);
    }
    DeviceBytes afterFour = device_bytes(r.sandbox);
    unlink(r.sandbox.path("var/log/reboot.log").c_str());
    std::vector<DeviceWrite> writes;
    RunResult fifth = run_updater_traced(r.sandbox, {"0", "/mnt/updatesd/update.img"}, &writes);
    expect_refused(fifth.out, "the update failed 4 times: take the card out");
    EXPECT_EQ(fifth.status, 1);
    EXPECT_EQ(writes.size(), 2u);
    for (const DeviceWrite& w : writes)
        EXPECT_TRUE(result_record_write(w, kBlocks)) << w.device << " " << w.position;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), afterFour), "");
    EXPECT_EQ(r.sandbox.read(kFlag), "0\n");
    EXPECT_EQ(r.sandbox.read("var/log/reboot.log"), "reboot\n");
    EXPECT_EQ(r.record().detail, (uint32_t)REFUSED_ATTEMPTS);
    EXPECT_EQ(r.record().attempts, (uint32_t)RESULT_ATTEMPTS_MOST);

    std::string next = one_stage(6);
    r.run(next);
    EXPECT_EQ(r.record().attempts, 1u);
    ASSERT_EQ(unlink(p2.c_str()), 0);
    ASSERT_EQ(rename((p2 + ".image").c_str(), p2.c_str()), 0);
    RunResult mended = r.run(next);
    EXPECT_NE(mended.out.find("The End"), std::string::npos) << mended.out;
    EXPECT_EQ(r.record().attempts, 0u);
    EXPECT_EQ(r.record().result, (uint32_t)RESULT_COMPLETED);
}

// A reader started without its card has no package that fails: however
// often, every run partitions as the first did and none says to take the
// card out.
TEST(Attempts, RunsWithoutAPackageAreNotCounted)
{
    Reader r;
    for (uint32_t n = 1; n <= RESULT_ATTEMPTS_MOST + 1; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        RunResult run = r.sandbox.run_updater({"0", "/mnt/updatesd/update.img"});
        EXPECT_NE(run.out.find(kPartitioning), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("take the card out"), std::string::npos) << run.out;
        EXPECT_EQ(r.record().attempts, 0u);
    }
}

// A record that cannot be written is said to be so, and the update goes on:
// the record only tells what happened.
TEST(ResultRecordFault, AnUnwritableRecordNeverStopsTheUpdate)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    std::string package = one_stage();
    std::string full = full_battery_out(package);
    Reader r;
    r.sandbox.write("mnt/updatesd/update.img", package);
    // The run's first pwrite64 to the eMMC is the record's first copy.
    RunResult run = run_updater_injected(r.sandbox, {"0", "/mnt/updatesd/update.img"}, nullptr,
                                         {"pwrite64:error=EIO:when=1"});
    std::string want = full;
    want.insert(want.find(kPartitioning), "result record cannot be written\n");
    EXPECT_EQ(scrub_build_stamp(traced_as_named(run.out)), want);
    EXPECT_EQ(r.record().result, (uint32_t)RESULT_COMPLETED);
}

// A first stage ends in its restart and takes its count back, but not when
// it comes again: the version table did not hold, and the restart would
// come at every start.
TEST(Attempts, AFirstStageThatComesAgainIsCounted)
{
    Reader r;
    ASSERT_EQ(r.run(two_stages()).status, 0);
    EXPECT_EQ(r.record().attempts, 0u);
    write_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), std::string(64, '\0'));
    ASSERT_EQ(r.run(two_stages()).status, 0);
    EXPECT_EQ(r.record().result, (uint32_t)RESULT_FIRST_STAGE_DONE);
    EXPECT_EQ(r.record().attempts, 1u);
    RunResult second = r.run(two_stages());
    EXPECT_NE(second.out.find("The End"), std::string::npos) << second.out;
    EXPECT_EQ(r.record().attempts, 0u);
}
