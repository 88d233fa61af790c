// Blocks the device already holds are not written again.  A factory-mode
// run writes every module; its writes to the eMMC and partition 2 are
// counted under strace: an identical second run writes no module byte, a
// device that differs in one byte gets exactly the chunk that holds it, and
// a module whose first chunk differs is written whole, as on a fresh device.
#include <gtest/gtest.h>

#include "firmware/layout.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"

namespace {

const uint32_t kBlocks = 7733248;
// The kernel four sectors and a remainder, the file system three full
// chunks and a remainder; OEM info over the version table's sector.
const std::vector<size_t> kSizes = {600, 100, 2048, 700, 300, 4 * 512 + 7, 200, 3 * 0x40000 + 1000};
const std::vector<int> kVersions = {2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<std::string> kArgs = {"1", "/mnt/updatesd/update.img"};  // every module, one run
const char kPartitionTable[] = "pwrite64 mmcblk0 0 512";
const std::string kVersionTable = "pwrite64 mmcblk0 " + std::to_string(table_position(kBlocks)) + " 64";

std::vector<std::string> package_modules()
{
    std::vector<std::string> data;
    for (int m = 0; m < MODULE_COUNT; ++m)
        data.push_back(fault_pattern(kSizes[(size_t)m], 100 + m));
    return data;
}

std::string describe(const std::string& call, int module, size_t at, size_t bytes)
{
    const char* device = g_modulePlaces[module].distance == 0 ? "mmcblk0p2" : "mmcblk0";
    return call + " " + device + " " + std::to_string(place_position(kBlocks, module) + at) + " " +
           std::to_string(bytes);
}

// The writes of the firmware: those of the result record, which every run
// makes at its start and its end, are left out.
std::vector<std::string> described(const std::vector<DeviceWrite>& writes)
{
    std::vector<std::string> lines;
    for (const DeviceWrite& w : writes)
        if (!result_record_write(w, kBlocks))
            lines.push_back(w.call + " " + w.device + " " + std::to_string(w.position) + " " +
                        std::to_string(w.bytes));
    return lines;
}

// The writes of module m's chunk that holds byte `at`, or of all its chunks.
void module_writes(int module, std::vector<std::string>* lines, size_t at = (size_t)-1)
{
    size_t size = kSizes[(size_t)module], chunk = (size_t)g_modulePlaces[module].chunk;
    for (size_t c = 0; c < size; c += chunk)
        if (at == (size_t)-1 || (at >= c && at < c + chunk))
            lines->push_back(describe("pwrite64", module, c, std::min(chunk, size - c)));
}

DeviceBytes updated(const DeviceBytes& before, const std::vector<std::string>& modules)
{
    DeviceBytes d = before;
    image_put(&d.emmc, 0, partition_table_sector(kBlocks));
    for (int m = 0; m < MODULE_COUNT; ++m)
        put_module(&d, kBlocks, m, modules[(size_t)m]);
    put_table(&d, kBlocks, version_table(kVersions));
    return d;
}

}  // namespace

TEST(UnchangedBlocks, IdenticalSecondRunWritesNoModule)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    Sandbox sandbox;  // a fresh device: all zeros
    std::vector<std::string> modules = package_modules();
    sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(modules, kVersions)));

    // On a fresh device every chunk is written, as it always was.
    std::vector<DeviceWrite> first, second;
    RunResult run1 = run_updater_traced(sandbox, kArgs, &first);
    std::vector<std::string> want = {kPartitionTable};
    for (int m = 0; m < MODULE_COUNT; ++m)
        module_writes(m, &want);
    want.push_back(kVersionTable);
    EXPECT_EQ(described(first), want);

    RunResult run2 = run_updater_traced(sandbox, kArgs, &second);
    EXPECT_EQ(described(second), std::vector<std::string>({kPartitionTable, kVersionTable}));
    EXPECT_EQ(run1.status, 1);
    EXPECT_EQ(run2.status, 1);
    EXPECT_NE(run2.out.find("The End"), std::string::npos) << run2.out;
    EXPECT_EQ(device_difference(device_bytes(sandbox), updated(DeviceBytes(), modules)), "");

    // Nothing shows that the writes were left out: a device with the same
    // versions installed but other bytes, where every chunk is written,
    // prints the same.
    Sandbox other;
    std::vector<std::string> older;
    for (int m = 0; m < MODULE_COUNT; ++m)
        older.push_back(fault_pattern(kSizes[(size_t)m], 10 + m));
    install_firmware(other, kBlocks, older, kVersions, nullptr);
    other.write("mnt/updatesd/update.img", package_bytes(module_entries(modules, kVersions)));
    EXPECT_EQ(other.run_updater(kArgs).out, traced_as_named(run2.out));
}

TEST(UnchangedBlocks, OneDifferentByteGetsItsChunkWritten)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* name;
        int module;
        size_t at;         // the byte the device holds otherwise
        bool wholeModule;  // written whole: the first chunk differs
    } cases[] = {
        {"file system, second chunk", MODULE_FILE_SYSTEM, 0x40000 + 1234, false},
        {"file system, last byte of the remainder", MODULE_FILE_SYSTEM, 3 * 0x40000 + 999, false},
        {"kernel, third sector", MODULE_KERNEL, 2 * 512 + 100, false},
        {"OEM info, sector under the version table", MODULE_OEM_INFO, 3 * 512 + 200, false},
        {"file system, first chunk", MODULE_FILE_SYSTEM, 10, true},
        {"kernel, first sector", MODULE_KERNEL, 511, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        std::vector<std::string> modules = package_modules();
        std::vector<std::string> installed = modules;
        installed[(size_t)c.module][c.at] ^= 0x40;
        DeviceBytes before;
        install_firmware(sandbox, kBlocks, installed, kVersions, &before);
        sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(modules, kVersions)));

        std::vector<DeviceWrite> writes;
        RunResult run = run_updater_traced(sandbox, kArgs, &writes);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
        std::vector<std::string> want = {kPartitionTable};
        module_writes(c.module, &want, c.wholeModule ? (size_t)-1 : c.at);
        want.push_back(kVersionTable);
        EXPECT_EQ(described(writes), want);
        EXPECT_EQ(device_difference(device_bytes(sandbox), updated(before, modules)), "");
    }
}
