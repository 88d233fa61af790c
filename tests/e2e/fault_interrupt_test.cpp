// A reader can lose power, or the updater be killed, after any write.  A
// two-stage normal-mode update of a small package with every module is
// killed on entering each of its writes to the eMMC or to partition 2 in
// turn (strace's syscall injection); then the updater runs again with the
// same package, as the reader does after a restart, until a run ends.  At
// every point the eMMC and partition 2 must end as an update that was never
// interrupted leaves them, and the result record must say it completed.
// The same for a keyed device, whose trust record is raised before the
// version table: through both stages on a device without a record, and in
// one factory-mode run over a record it holds.
#include <gtest/gtest.h>

#include "firmware/layout.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/keyed_reader.h"
#include "tests/common/sandbox.h"

namespace {

const uint32_t kBlocks = 7733248;  // the reader's eMMC: the partition table is written for real
const int64_t kEnd = (int64_t)kBlocks * 512;

// By sectors with and without a remainder; OEM info as long as its place
// allows, its fourth sector over the version table; the file system two
// full chunks and a remainder.
const std::vector<size_t> kSizes = {600, 100, 2048, 700, 300, 513, 200, 2 * 0x40000 + 1000};
const std::vector<int> kInstalled = {1, 1, 1, 1, 1, 1, 1, 1};
const std::vector<int> kPackage = {2, 3, 4, 5, 6, 7, 8, 9};

std::vector<std::string> module_data(int seed)
{
    std::vector<std::string> data;
    for (int m = 0; m < MODULE_COUNT; ++m)
        data.push_back(fault_pattern(kSizes[(size_t)m], seed + m));
    return data;
}

// Every write of the uninterrupted update, in order; the reference test
// checks that the updater makes exactly these.  A point is killed on
// entering its write, so that write never reaches the device.
struct Point {
    int stage;  // 1: the first run; 2: the run after the restart
    const char* call;
    const char* device;
    int64_t position;
    int64_t bytes;
    const char* what;
};

// The result record's copies, each write of the record over copy 1 first
// (the one the device does not take while both are equal), then copy 0.
const int64_t kRecordCopy1 = kEnd - 0x2401000, kRecordCopy0 = kEnd - 0x1C01000;

const Point kPoints[] = {
    {1, "pwrite64", "mmcblk0", kRecordCopy1, 512, "result record: run started, copy 1"},
    {1, "pwrite64", "mmcblk0", kRecordCopy0, 512, "result record: run started, copy 0"},
    {1, "pwrite64", "mmcblk0", 0, 512, "partition table"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x46400, 512, "boot 1/2"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x46400 + 512, 88, "boot 2/2"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x100800, 100, "hard info"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x101000, 512, "OEM info 1/4"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x101000 + 512, 512, "OEM info 2/4 (serial number)"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x101000 + 1024, 512, "OEM info 3/4"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x101000 + 1536, 512, "OEM info 4/4 (version table)"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x501000, 512, "recovery kernel 1/2"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x501000 + 512, 188, "recovery kernel 2/2"},
    {1, "pwrite64", "mmcblk0", kEnd - 0xF01000, 300, "recovery file system"},
    {1, "pwrite64", "mmcblk0", kEnd - 0x100A00, 64, "version table"},
    {1, "pwrite64", "mmcblk0", kRecordCopy1, 512, "result record: first stage done, copy 1"},
    {1, "pwrite64", "mmcblk0", kRecordCopy0, 512, "result record: first stage done, copy 0"},
    {2, "pwrite64", "mmcblk0", kRecordCopy1, 512, "result record: run started, copy 1"},
    {2, "pwrite64", "mmcblk0", kRecordCopy0, 512, "result record: run started, copy 0"},
    {2, "pwrite64", "mmcblk0", 0, 512, "partition table"},
    {2, "pwrite64", "mmcblk0", kEnd - 0x1501000, 512, "kernel 1/2"},
    {2, "pwrite64", "mmcblk0", kEnd - 0x1501000 + 512, 1, "kernel 2/2"},
    {2, "pwrite64", "mmcblk0", kEnd - 0x1701000, 200, "logo"},
    {2, "pwrite64", "mmcblk0p2", 0, 0x40000, "file system 1/3"},
    {2, "pwrite64", "mmcblk0p2", 0x40000, 0x40000, "file system 2/3"},
    {2, "pwrite64", "mmcblk0p2", 0x80000, 1000, "file system 3/3"},
    {2, "pwrite64", "mmcblk0", kEnd - 0x100A00, 64, "version table"},
    {2, "pwrite64", "mmcblk0", kRecordCopy1, 512, "result record: completed, copy 1"},
    {2, "pwrite64", "mmcblk0", kRecordCopy0, 512, "result record: completed, copy 0"},
};
const int kPointCount = sizeof kPoints / sizeof kPoints[0];

std::string describe(const DeviceWrite& w)
{
    return w.call + " " + w.device + " " + std::to_string(w.position) + " " + std::to_string(w.bytes);
}

std::string describe(const Point& p)
{
    return std::string(p.call) + " " + p.device + " " + std::to_string(p.position) + " " +
           std::to_string(p.bytes);
}

// A reader with an older firmware installed and the package on its card.
struct Reader {
    explicit Reader(const std::vector<std::string>& newModules = module_data(100))
        : modules(newModules)
    {
        install_firmware(sandbox, kBlocks, module_data(10), kInstalled, &before);
        sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(modules, kPackage)));
    }
    RunResult run() const { return sandbox.run_updater(args); }

    // What an update that was never interrupted leaves.
    DeviceBytes updated() const
    {
        DeviceBytes d = before;
        image_put(&d.emmc, 0, partition_table_sector(kBlocks));
        for (int m = 0; m < MODULE_COUNT; ++m)
            put_module(&d, kBlocks, m, modules[(size_t)m]);
        put_table(&d, kBlocks, version_table(kPackage));
        return d;
    }
    std::string table() const
    {
        return read_range(sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
    }

    Sandbox sandbox;
    std::vector<std::string> modules;
    DeviceBytes before;
    const std::vector<std::string> args = {"0", "/mnt/updatesd/update.img"};
};

// Runs the updater as the reader does after each restart, until a run ends
// without one.  The exit status of the last run.
int RunUntilDone(const Reader& r, int* runs)
{
    RunResult last;
    for (*runs = 1; *runs <= 3; ++*runs) {
        last = r.run();
        if (last.status != 0)
            break;
    }
    return last.status;
}

}  // namespace

TEST(Interruption, UninterruptedUpdateMakesTheWritesSwept)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    Reader r;
    std::vector<DeviceWrite> stage1, stage2;
    EXPECT_EQ(run_updater_traced(r.sandbox, r.args, &stage1).status, 0);
    EXPECT_EQ(run_updater_traced(r.sandbox, r.args, &stage2).status, 1);
    std::vector<std::string> traced, listed;
    for (const DeviceWrite& w : stage1)
        traced.push_back("1 " + describe(w));
    for (const DeviceWrite& w : stage2)
        traced.push_back("2 " + describe(w));
    for (const Point& p : kPoints)
        listed.push_back(std::to_string(p.stage) + " " + describe(p));
    EXPECT_EQ(traced, listed);
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.updated()), "");
    EXPECT_EQ(r.sandbox.read("sys/class/misc/reboot-flag/reboot"), "0\n");
}

class Interruption : public testing::TestWithParam<int> {};

TEST_P(Interruption, EndsAsIfNeverInterrupted)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    const Point& point = kPoints[GetParam()];
    SCOPED_TRACE(std::string("killed entering the write of stage ") + std::to_string(point.stage) +
                 ": " + point.what);
    Reader r;
    if (point.stage == 2) {
        ASSERT_EQ(r.run().status, 0);  // the first stage, whole, up to its restart
    }

    // strace counts each call name apart.
    int nth = 0;
    for (int i = 0; i <= GetParam(); ++i)
        if (kPoints[i].stage == point.stage && std::string(kPoints[i].call) == point.call)
            ++nth;
    std::vector<DeviceWrite> writes;
    RunResult killed = run_updater_traced(r.sandbox, r.args, &writes, point.call, nth);
    ASSERT_EQ(killed.status, KILLED_STATUS);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(describe(writes.back()), describe(point));

    int runs = 0;
    EXPECT_EQ(RunUntilDone(r, &runs), 1) << "after " << runs << " runs";
    EXPECT_EQ(r.sandbox.read("sys/class/misc/reboot-flag/reboot"), "0\n");

    EXPECT_EQ(r.table(), version_table(kPackage));
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.updated()), "");
    // The result record, whichever of its writes was cut: the update
    // completed, and no failed run is left counted.
    ResultRecord record = result_record_of(r.sandbox, kBlocks);
    EXPECT_EQ(record.result, (uint32_t)RESULT_COMPLETED);
    EXPECT_EQ(record.attempts, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryDeviceWrite, Interruption, testing::Range(0, kPointCount),
                         [](const testing::TestParamInfo<int>& info) {
                             const Point& p = kPoints[info.param];
                             int n = 0;
                             for (int i = 0; i <= info.param; ++i)
                                 n += kPoints[i].stage == p.stage;
                             return "Stage" + std::to_string(p.stage) + "Write" +
                                    (n < 10 ? "0" : "") + std::to_string(n);
                         });

namespace {

// A keyed campaign: the mode, the record the device holds before (index 0:
// none), the index the package raises it to.
struct KeyedCampaign {
    const char* name;
    const char* mode;
    uint32_t indexBefore;
    uint32_t index;
};
const KeyedCampaign kKeyedCampaigns[] = {
    {"TwoStages", "0", 0, 4},
    {"FactoryOverARecord", "1", 1, 4},
};

// The writes of an uninterrupted keyed update: the keyless ones, with the
// trust record's two copies (copy 1 first: on a device without a record,
// and over two alike copies) before the table that records the modules.
// In one factory-mode run, every module in that one run.
std::vector<Point> keyed_points(const KeyedCampaign& c)
{
    static const Point kRecord[] = {
        {1, "pwrite64", "mmcblk0", kEnd - TRUST_RECORD_COPY_DISTANCE, 512, "trust record copy 1"},
        {1, "pwrite64", "mmcblk0", kEnd - TRUST_RECORD_DISTANCE, 512, "trust record copy 0"},
    };
    std::vector<Point> points;
    bool oneRun = std::string(c.mode) != "0";
    for (const Point& p : kPoints) {
        bool table = std::string(p.what) == "version table";
        if (oneRun && p.stage == 2 && (table || std::string(p.what) == "partition table"))
            continue;
        // One run has no restart for the result record to tell of.
        std::string what = p.what;
        bool betweenStages = what.find("first stage done") != std::string::npos ||
                             (p.stage == 2 && what.find("run started") != std::string::npos);
        if (oneRun && betweenStages)
            continue;
        if (table && (oneRun || p.stage == 1))
            continue;
        points.push_back(p);
        points.back().stage = oneRun ? 1 : p.stage;
        // The record and then the table, once the run's modules are written.
        bool lastModule = oneRun ? std::string(p.what) == "file system 3/3"
                                 : std::string(p.what) == "recovery file system";
        if (lastModule) {
            points.insert(points.end(), kRecord, kRecord + 2);
            points.push_back({1, "pwrite64", "mmcblk0", kEnd - 0x100A00, 64, "version table"});
        }
    }
    return points;
}

struct KeyedUpdate {
    explicit KeyedUpdate(const KeyedCampaign& c) : campaign(c), reader({&key})
    {
        ManifestTrust trust;
        trust.rollbackIndex = c.index;
        std::string package = manifest_package_bytes(module_entries(modules, kPackage), PACKAGE_DEFAULT_SLOTS, trust);
        package_sign_in_memory(&package, key, 0);
        reader.sandbox.write(KeyedReader::kPackage, package);
        if (c.indexBefore > 0) {
            std::string copy = trust_record_copy(c.indexBefore, 1);
            for (int k = 0; k < 2; ++k)
                write_range(reader.sandbox.path("dev/mmcblk0"), trust_record_position(kBlocks, k), copy);
            put_trust_record(&reader.before, kBlocks, copy);
        }
        args = {c.mode, std::string("/") + KeyedReader::kPackage};
    }
    // What an update that was never interrupted leaves: the record one
    // sequence number on, in both copies.
    DeviceBytes updated() const
    {
        DeviceBytes d = reader.before;
        image_put(&d.emmc, 0, partition_table_sector(kBlocks));
        for (int m = 0; m < MODULE_COUNT; ++m)
            put_module(&d, kBlocks, m, modules[(size_t)m]);
        put_table(&d, kBlocks, version_table(kPackage));
        put_trust_record(&d, kBlocks, trust_record_copy(campaign.index, campaign.indexBefore > 0 ? 2 : 1));
        return d;
    }
    // Runs as the reader does after each restart, until a run ends without
    // one: the last run.
    RunResult run_until_done(int* runs)
    {
        RunResult last;
        for (*runs = 1; *runs <= 3; ++*runs) {
            last = reader.sandbox.run_updater(args);
            if (last.status != 0)
                break;
        }
        return last;
    }

    KeyedCampaign campaign;
    KeyPair key = key_pair_new();
    KeyedReader reader;
    std::vector<std::string> modules = module_data(100);
    std::vector<std::string> args;
};

}  // namespace

class KeyedInterruption : public testing::TestWithParam<KeyedCampaign> {};

TEST_P(KeyedInterruption, UninterruptedUpdateMakesTheWritesSwept)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    KeyedUpdate u(GetParam());
    std::vector<std::string> traced, listed;
    for (int stage = 1, status = 0; status == 0 && stage <= 2; ++stage) {
        std::vector<DeviceWrite> writes;
        status = run_updater_traced(u.reader.sandbox, u.args, &writes).status;
        for (const DeviceWrite& w : writes)
            traced.push_back(std::to_string(stage) + " " + describe(w));
    }
    for (const Point& p : keyed_points(GetParam()))
        listed.push_back(std::to_string(p.stage) + " " + describe(p));
    EXPECT_EQ(traced, listed);
    EXPECT_EQ(device_difference(device_bytes(u.reader.sandbox), u.updated()), "");
}

INSTANTIATE_TEST_SUITE_P(Campaigns, KeyedInterruption, testing::ValuesIn(kKeyedCampaigns),
                         [](const testing::TestParamInfo<KeyedCampaign>& i) { return std::string(i.param.name); });

// A campaign and one of its writes.
struct KeyedPoint {
    int campaign;
    size_t point;
};

std::vector<KeyedPoint> every_keyed_point()
{
    std::vector<KeyedPoint> all;
    for (int c = 0; c < (int)(sizeof kKeyedCampaigns / sizeof kKeyedCampaigns[0]); ++c)
        for (size_t i = 0; i < keyed_points(kKeyedCampaigns[c]).size(); ++i)
            all.push_back({c, i});
    return all;
}

class KeyedInterruptionAt : public testing::TestWithParam<KeyedPoint> {};

// Killed on entering the write, the record's two included; the next runs
// end the update as if never interrupted, the record in both copies.
TEST_P(KeyedInterruptionAt, EndsAsIfNeverInterrupted)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    const KeyedCampaign& campaign = kKeyedCampaigns[GetParam().campaign];
    const std::vector<Point> points = keyed_points(campaign);
    size_t i = GetParam().point;
    const Point& point = points[i];
    SCOPED_TRACE(std::string("killed entering the write of stage ") + std::to_string(point.stage) + ": " +
                 point.what);
    KeyedUpdate u(campaign);
    if (point.stage == 2) {
        ASSERT_EQ(u.reader.sandbox.run_updater(u.args).status, 0);
    }
    int nth = 0;
    for (size_t k = 0; k <= i; ++k)
        nth += points[k].stage == point.stage;
    std::vector<DeviceWrite> writes;
    RunResult killed = run_updater_traced(u.reader.sandbox, u.args, &writes, point.call, nth);
    ASSERT_EQ(killed.status, KILLED_STATUS);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(describe(writes.back()), describe(point));

    int runs = 0;
    RunResult last = u.run_until_done(&runs);
    EXPECT_EQ(last.status, 1) << "after " << runs << " runs\n" << last.out;
    EXPECT_NE(last.out.find("The End"), std::string::npos) << last.out;
    EXPECT_EQ(u.reader.sandbox.read("sys/class/misc/reboot-flag/reboot"), "0\n");
    EXPECT_EQ(device_difference(device_bytes(u.reader.sandbox), u.updated()), "");
}

INSTANTIATE_TEST_SUITE_P(EveryDeviceWrite, KeyedInterruptionAt, testing::ValuesIn(every_keyed_point()),
                         [](const testing::TestParamInfo<KeyedPoint>& info) {
                             size_t n = info.param.point + 1;
                             return std::string(kKeyedCampaigns[info.param.campaign].name) + "Write" +
                                    (n < 10 ? "0" : "") + std::to_string(n);
                         });

// An OEM info module made from the sectors of an updated reader carries that
// reader's version table at the table's place.  Were those bytes to reach the
// device, a run cut short after the OEM info module and before the recovery
// kernel would leave a table saying the recovery system is already new: the
// next run would skip it and never write it.  The writer keeps the device's
// own table there until the run writes it, so the next run writes the
// recovery kernel and the update ends as if never interrupted.
TEST(InterruptionHazard, OemInfoCarryingATableCannotHideModules)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> modules = module_data(100);
    size_t tableInOem = OEM_INFO_RECORD_DISTANCE - VERSION_TABLE_DISTANCE;
    modules[MODULE_OEM_INFO].replace(tableInOem, 64, version_table(kPackage));
    Reader r(modules);
    std::vector<DeviceWrite> writes;
    int recoveryKernel = 0;  // its first write: every point before it is a pwrite64 of stage 1
    while (std::string(kPoints[recoveryKernel].what) != "recovery kernel 1/2")
        ++recoveryKernel;
    RunResult killed = run_updater_traced(r.sandbox, r.args, &writes, "pwrite64", recoveryKernel + 1);
    ASSERT_EQ(killed.status, KILLED_STATUS);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(describe(writes.back()), describe(kPoints[recoveryKernel]));

    RunResult next = r.run();
    EXPECT_EQ(next.status, 0);  // the first stage again, up to its restart
    EXPECT_NE(next.out.find("..........Updating RecKernel...\n"), std::string::npos) << next.out;
    int runs = 0;
    EXPECT_EQ(RunUntilDone(r, &runs), 1) << "after " << runs << " runs";

    // The module's own bytes at the table's place are replaced by the table
    // in the end, as in an update that was never interrupted.
    EXPECT_EQ(r.table(), version_table(kPackage));
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.updated()), "");
}
