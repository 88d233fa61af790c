// Devices that lie: an eMMC or a partition 2 that loses every write
// (/dev/zero), refuses every write (/dev/full), or keeps writes in the page
// cache without them reaching the chip.  Every module written to such a
// device must fail, keep its installed version in the table, and be named at
// the end of the run instead of "The End".
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "firmware/layout.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"

namespace {

const uint32_t kBlocks = 7733248;
const std::vector<size_t> kSizes = {600, 100, 200, 700, 300, 513, 200, 0x40000 + 10};
const std::vector<int> kInstalled = {1, 1, 1, 1, 1, 1, 1, 1};
const std::vector<int> kPackage = {2, 3, 4, 5, 6, 7, 8, 9};
const char kAllModules[] =
    "boot, hard info, OEM info, recovery kernel, recovery file system, kernel, logo, file system";
const char kRawModules[] = "boot, hard info, OEM info, recovery kernel, recovery file system, kernel, logo";
// The version table lies on the eMMC too: /dev/full refuses its write (and
// a flush that fails fails it); /dev/zero takes it, with nothing to flush.
const std::string kRawModulesAndTable = std::string(kRawModules) + ", version table";
const std::string kAllModulesAndTable = std::string(kAllModules) + ", version table";
const char kMismatch[] = "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n";

std::vector<std::string> module_data(int seed)
{
    std::vector<std::string> data;
    for (int m = 0; m < MODULE_COUNT; ++m)
        data.push_back(fault_pattern(kSizes[(size_t)m], seed + m));
    return data;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A reader with an older firmware and the package on its card; `lies`
// (bit 0: the eMMC, bit 1: partition 2) names the images replaced by a link
// to `device`.
struct Reader {
    Reader(int lies, const char* device, uint32_t emmcBlocks = kBlocks)
        : blocks(emmcBlocks), sandbox([&] {
              SandboxOptions o;
              o.blocks = emmcBlocks;
              return o;
          }())
    {
        install_firmware(sandbox, blocks, module_data(10), kInstalled, &before);
        sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(modules, kPackage)));
        const char* images[] = {"dev/mmcblk0", "dev/mmcblk0p2"};
        for (int i = 0; i < 2; ++i) {
            if (!(lies & (1 << i)))
                continue;
            std::string path = sandbox.path(images[i]);
            unlink(path.c_str());
            if (symlink(device, path.c_str()) != 0)
                throw std::runtime_error("cannot link " + path);
        }
    }
    std::string table() const
    {
        return read_range(sandbox.path("dev/mmcblk0"), table_position(blocks), 64);
    }

    uint32_t blocks;
    Sandbox sandbox;
    std::vector<std::string> modules = module_data(100);
    DeviceBytes before;
};

std::string failed_line(const std::string& modules)
{
    return std::string("\n!!!!!!  Update FAILED, not written: ") + modules + "  !!!!!!\n";
}

#if defined(MEDIUM_LIES_LIB) && defined(UPDATER_DYNAMIC_BIN)
// A run in factory mode with the medium library preloaded, lying in the
// `bytes` bytes at `at` of `module`'s place as `lies` (MEDIUM_LIES_*
// settings beside the range) says, in which that module alone fails, with
// one mismatch line, and keeps its installed version in the table.  The
// table's versions.
std::vector<int> run_failing_one_module(const Reader& r, int module, uint64_t at, uint64_t bytes,
                                        std::vector<std::string> lies = {})
{
    bool onP2 = g_modulePlaces[module].distance == 0;
    lies.push_back(std::string("MEDIUM_LIES_RANGE=") + (onP2 ? "mmcblk0p2:" : "mmcblk0:") +
                   std::to_string(place_position(r.blocks, module) + at) + ":" + std::to_string(bytes));
    lies.push_back("UPDATER_ROOT=" + r.sandbox.root());
    lies.push_back("LD_PRELOAD=" MEDIUM_LIES_LIB);
    RunResult run = run_program({kUpdaterName, "1", "/mnt/updatesd/update.img"}, lies, "", UPDATER_DYNAMIC_BIN);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(ends_with(run.out, failed_line(g_modulePlaces[module].name))) << run.out;
    EXPECT_EQ(count(run.out, kMismatch), 1u);
    std::vector<int> versions = kPackage;
    versions[(size_t)module] = kInstalled[(size_t)module];
    EXPECT_EQ(r.table(), version_table(versions));
    return versions;
}
#endif

}  // namespace

TEST(LyingDevice, EveryModuleOnItFailsAndIsNotRecorded)
{
    struct Case {
        const char* name;
        int lies;  // bit 0: the eMMC, bit 1: partition 2
        const char* device;
        std::string failed;
    } cases[] = {
        {"eMMC loses every write", 1, "/dev/zero", kRawModules},
        {"eMMC refuses every write", 1, "/dev/full", kRawModulesAndTable},
        {"partition 2 loses every write", 2, "/dev/zero", "file system"},
        {"partition 2 refuses every write", 2, "/dev/full", "file system"},
        {"both lose every write", 3, "/dev/zero", kAllModules},
        {"both refuse every write", 3, "/dev/full", kAllModulesAndTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.lies, c.device);
        // A boot loader that never got written starts no second stage; on
        // a good eMMC the first stage restarts the reader once.
        RunResult run;
        int runs = 0;
        do
            run = r.sandbox.run_updater({"0", "/mnt/updatesd/update.img"});
        while (++runs < 3 && run.status == 0);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(runs, (c.lies & 1) ? 1 : 2);
        EXPECT_TRUE(ends_with(run.out, failed_line(c.failed))) << run.out;
        EXPECT_EQ(run.out.find("The End"), std::string::npos);
        size_t failures = c.lies == 3 ? MODULE_COUNT : c.lies == 1 ? MODULE_COUNT - 1 : 1;
        EXPECT_EQ(count(run.out, kMismatch), failures);

        // What a real image shows: the modules written there, and a table
        // that records only them.  A linked eMMC keeps no table to look at:
        // there the run's last line is the record, and it names the table.
        DeviceBytes want = r.before;
        std::vector<int> versions = kInstalled;
        for (int m = 0; m < MODULE_COUNT; ++m) {
            bool onP2 = g_modulePlaces[m].distance == 0;
            if (!(c.lies & (onP2 ? 2 : 1))) {
                put_module(&want, kBlocks, m, r.modules[(size_t)m]);
                versions[(size_t)m] = kPackage[(size_t)m];
            }
        }
        if (!(c.lies & 1)) {
            EXPECT_EQ(r.table(), version_table(versions));
            image_put(&want.emmc, 0, partition_table_sector(kBlocks));
            put_table(&want, kBlocks, version_table(versions));
        }
        // A linked device reads as its counterpart of `want`.
        DeviceBytes got = want;
        if (!(c.lies & 1)) {
            got.emmc = image_bytes(r.sandbox.path("dev/mmcblk0"));
            forget_result_record(&got.emmc, kBlocks);
        }
        if (!(c.lies & 2))
            got.p2 = image_bytes(r.sandbox.path("dev/mmcblk0p2"));
        EXPECT_EQ(device_difference(got, want), "");
    }
}

// The read-back of each chunk goes through the page cache, which holds what
// was written even when the chip does not.  A preloaded library makes every
// read from the medium itself (O_DIRECT, or after the cached pages were
// dropped) give other bytes: every chunk still reads back equal, so every
// module lies whole on the image, and only the check on the medium can fail
// them.
TEST(LyingDevice, MediumThatLosesWritesBehindThePageCache)
{
#if defined(MEDIUM_LIES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Reader r(0, nullptr);
    RunResult run = run_program({kUpdaterName, "0", "/mnt/updatesd/update.img"},
                                {"UPDATER_ROOT=" + r.sandbox.root(), "LD_PRELOAD=" MEDIUM_LIES_LIB},
                                "", UPDATER_DYNAMIC_BIN);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(ends_with(run.out, failed_line(kAllModules))) << run.out;
    EXPECT_EQ(count(run.out, kMismatch), (size_t)MODULE_COUNT);
    EXPECT_EQ(r.table(), version_table(kInstalled));

    DeviceBytes want = r.before;
    image_put(&want.emmc, 0, partition_table_sector(kBlocks));
    for (int m = 0; m < MODULE_COUNT; ++m)
        put_module(&want, kBlocks, m, r.modules[(size_t)m]);
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), want), "");
#else
    GTEST_SKIP() << "needs the preloaded medium library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// The same medium, losing one write in the middle of a module: only those
// bytes come back other from the chip.  The module is copied to its end, as
// always, and then fails; every other module is written and recorded.  On a
// device that already holds the package, the bytes that read other there
// are written again and still come back other.
TEST(LyingDevice, MediumThatLosesOneWriteInTheMiddle)
{
#if defined(MEDIUM_LIES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    const size_t kBigFs = 5 * 0x40000 + 10;  // several stretches checked behind the copy
    // An eMMC of an odd number of blocks puts the places at its end off the
    // 4 KiB pages, whose first and last the copy writes while they are read
    // back.
    const uint32_t kOddBlocks = kBlocks + 3;
    struct Case {
        const char* name;
        int module;
        size_t at;  // in the module
        size_t bytes;
        bool holdsPackage;  // the device holds the package before the run
        uint32_t blocks;
    } cases[] = {
        {"file system, 4 KiB in its third stretch", MODULE_FILE_SYSTEM, 2 * 0x80000 - 0x40000 + 8192, 4096, false, kBlocks},
        {"file system, its last byte (checked after the final flush)", MODULE_FILE_SYSTEM, kBigFs - 1, 1, false, kBlocks},
        {"file system, its first sector", MODULE_FILE_SYSTEM, 0, 512, false, kBlocks},
        {"kernel, one byte of its second sector", MODULE_KERNEL, 512, 1, false, kBlocks},
        {"kernel, held already; one byte of its second sector", MODULE_KERNEL, 512, 1, true, kBlocks},
        {"file system, held already; 4 KiB in the middle", MODULE_FILE_SYSTEM, 0x80000 + 4096, 4096, true, kBlocks},
        {"file system, held already; its last stretch", MODULE_FILE_SYSTEM, 5 * 0x40000 + 3, 1, true, kBlocks},
        {"odd eMMC, kernel, one byte of its second sector", MODULE_KERNEL, 512, 1, false, kOddBlocks},
        {"odd eMMC, recovery kernel, its last byte", MODULE_REC_KERNEL, 699, 1, false, kOddBlocks},
        {"odd eMMC, boot, its first byte", MODULE_BOOT, 0, 1, false, kOddBlocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(0, nullptr, c.blocks);
        r.modules[MODULE_FILE_SYSTEM] = fault_pattern(kBigFs, 200);
        r.sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(r.modules, kPackage)));
        if (c.holdsPackage)
            install_firmware(r.sandbox, c.blocks, r.modules, kInstalled, &r.before);
        std::vector<int> versions = run_failing_one_module(r, c.module, c.at, c.bytes);

        DeviceBytes want = r.before;
        image_put(&want.emmc, 0, partition_table_sector(c.blocks));
        for (int m = 0; m < MODULE_COUNT; ++m)
            put_module(&want, c.blocks, m, r.modules[(size_t)m]);
        put_table(&want, c.blocks, version_table(versions));
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), want), "");
    }
#else
    GTEST_SKIP() << "needs the preloaded medium library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// The writer's read-back of each chunk, the other way round: the medium
// keeps the truth, and a preloaded library makes the page cache's side of
// one chunk go wrong, a chunk of zeros over zeros (a fresh place), where a
// read-back that leaves the buffer as it was, or a write that leaves the
// old bytes, would look equal.  The chunk's last byte reads back other, its
// read-back fails, or its write takes only half: only the read-back of the
// chunk (all its bytes and both lengths) can tell, as the check on the
// medium finds the medium right.  The module stops at that chunk, with the mismatch line,
// nothing after it written; every other module is written and recorded.
TEST(LyingDevice, ChunkThatDoesNotReadBackAsWritten)
{
#if defined(MEDIUM_LIES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    struct Module {
        int module;
        size_t chunk;
        size_t failing;  // the chunk that goes wrong, beyond the older firmware's module
    } modules[] = {{MODULE_KERNEL, 512, 4}, {MODULE_FILE_SYSTEM, 0x40000, 2}};
    for (const Module& m : modules) {
        for (const char* how : {"other", "fail", "short"}) {
            SCOPED_TRACE(std::string(g_modulePlaces[m.module].name) + ": " + how);
            Reader r(0, nullptr);
            std::string& data = r.modules[(size_t)m.module];
            data = fault_pattern((m.failing + 2) * m.chunk, 400);
            data.replace(m.failing * m.chunk, m.chunk, m.chunk, '\0');
            r.sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(r.modules, kPackage)));
            // The chunk's last byte: every byte of the chunk must be compared.
            std::vector<int> versions = run_failing_one_module(r, m.module, (m.failing + 1) * m.chunk - 1, 1,
                                                               {std::string("MEDIUM_LIES_CACHE=") + how});

            DeviceBytes want = r.before;
            image_put(&want.emmc, 0, partition_table_sector(kBlocks));
            for (int other = 0; other < MODULE_COUNT; ++other)
                put_module(&want, kBlocks, other,
                           other == m.module ? data.substr(0, (m.failing + 1) * m.chunk) : r.modules[(size_t)other]);
            put_table(&want, kBlocks, version_table(versions));
            EXPECT_EQ(device_difference(device_bytes(r.sandbox), want), "");
        }
    }
#else
    GTEST_SKIP() << "needs the preloaded medium library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// A module counts as written only when the final flush succeeded.  A flush
// that fails (strace's injection on the device files) fails every module; a
// device with nothing to flush (a character device answers EINVAL) does not.
// An image file is read back through the cache once its pages there were
// dropped, where a place begins on a page (elsewhere directly).  Where the
// kernel refuses to drop them, what the cache holds is not the medium: those
// modules fail, the others are written.
TEST(LyingDevice, CachedPagesThatCannotBeDropped)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    for (uint32_t blocks : {kBlocks, kBlocks + 3}) {
        SCOPED_TRACE(blocks);
        Reader r(0, nullptr, blocks);
        RunResult run = run_updater_injected(r.sandbox, {"1", "/mnt/updatesd/update.img"}, nullptr,
                                             {"fadvise64:error=EINVAL"}, true);
        EXPECT_EQ(run.status, 1);
        std::string failed;
        std::vector<int> versions = kPackage;
        for (int m = 0; m < MODULE_COUNT; ++m) {
            if (place_position(blocks, m) % 4096 != 0)
                continue;
            failed += std::string(failed.empty() ? "" : ", ") + g_modulePlaces[m].name;
            versions[(size_t)m] = kInstalled[(size_t)m];
        }
        EXPECT_TRUE(ends_with(run.out, failed_line(failed))) << run.out;
        EXPECT_EQ(r.table(), version_table(versions));
    }
}

TEST(LyingDevice, FlushThatFails)
{
    if (strace_program().empty())
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* error;
        bool fails;
    } cases[] = {{"EIO", true}, {"ENOSPC", true}, {"EINVAL", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Reader r(0, nullptr);
        RunResult run = run_updater_injected(r.sandbox, {"1", "/mnt/updatesd/update.img"}, nullptr,
                                             {std::string("fdatasync:error=") + c.error});
        EXPECT_EQ(run.status, 1);
        if (c.fails) {
            EXPECT_TRUE(ends_with(run.out, failed_line(kAllModulesAndTable))) << run.out;
            EXPECT_EQ(count(run.out, kMismatch), (size_t)MODULE_COUNT);
            EXPECT_EQ(r.table(), version_table(kInstalled));
        } else {
            EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
            EXPECT_EQ(r.table(), version_table(kPackage));
        }
    }
}

// A reader on which no thread can be started (a preloaded library fails
// every pthread_create): the device is read ahead and the medium checked on
// the writer's own thread, a batch of stretches before the copy goes on.
// The run prints and writes what a run with threads does, on a fresh device
// and on one that holds the package already, and a medium that loses one
// write in a later batch is still caught.  The copy stops at the chunk after
// it hears of that: without a thread, right after the stretch that begins
// the next batch (whose posting checks the batch before); with one, where
// the check's thread has come to by then, never sooner.
TEST(LyingDevice, NoThreadToBeHad)
{
#if defined(NO_THREADS_LIB) && defined(MEDIUM_LIES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    const size_t kFs = 20 * 1024 * 1024 + 10;  // the check reads 8 MiB batches
    struct Case {
        const char* name;
        bool holdsPackage;  // the device holds the package before the run
        size_t lostAt;      // a write of 4 KiB lost at this byte of the file system; 0: none
    } cases[] = {
        {"fresh device", false, 0},
        {"held already", true, 0},
        {"fresh device, a write lost in the second batch", false, 10 * 1024 * 1024 + 4096},
        {"held already, a write lost in the third batch", true, 17 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            RunResult run;
            DeviceBytes device;
        } outcome[2];
        for (int threads = 0; threads < 2; ++threads) {
            Reader r(0, nullptr);
            r.modules[MODULE_FILE_SYSTEM] = fault_pattern(kFs, 300);
            r.sandbox.write("mnt/updatesd/update.img", package_bytes(module_entries(r.modules, kPackage)));
            if (c.holdsPackage)
                install_firmware(r.sandbox, kBlocks, r.modules, kInstalled, &r.before);
            std::string preload = threads ? "" : NO_THREADS_LIB;
            std::vector<std::string> env = {"UPDATER_ROOT=" + r.sandbox.root()};
            if (c.lostAt != 0) {
                preload += std::string(threads ? "" : ":") + MEDIUM_LIES_LIB;
                env.push_back("MEDIUM_LIES_RANGE=mmcblk0p2:" + std::to_string(c.lostAt) + ":4096");
            }
            env.push_back("LD_PRELOAD=" + preload);
            Outcome& o = outcome[threads];
            o.run = run_program({kUpdaterName, "1", "/mnt/updatesd/update.img"}, env, "", UPDATER_DYNAMIC_BIN);
            // Command lines carry the sandbox's root.
            for (size_t at; (at = o.run.out.find(r.sandbox.root())) != std::string::npos;)
                o.run.out.replace(at, r.sandbox.root().size(), "ROOT");
            o.device = device_bytes(r.sandbox);
        }
        const RunResult& run = outcome[0].run;
        EXPECT_EQ(run.status, outcome[1].run.status);
        EXPECT_EQ(run.out, outcome[1].run.out);
        if (c.lostAt != 0 && !c.holdsPackage) {
            const size_t kBatch = 8 << 20, kStretch = 0x40000;
            const std::string fs = fault_pattern(kFs, 300);
            // Partition 2 written from its start up to `upto`; the eMMC as
            // the other run left it.
            auto written_upto = [&](size_t upto, const DeviceBytes& other) {
                DeviceBytes d = other;
                d.p2.clear();
                image_put(&d.p2, 0, fs.substr(0, upto));
                return d;
            };
            size_t stop = (c.lostAt / kBatch + 1) * kBatch + kStretch;
            EXPECT_EQ(device_difference(outcome[0].device, written_upto(stop, outcome[1].device)), "");
            ASSERT_FALSE(outcome[1].device.p2.empty());
            size_t reached = (size_t)(outcome[1].device.p2.rbegin()->first + outcome[1].device.p2.rbegin()->second.size());
            EXPECT_GE(reached, stop);
            EXPECT_EQ(device_difference(outcome[1].device, written_upto(std::min(reached, kFs), outcome[0].device)), "");
        } else {
            EXPECT_EQ(device_difference(outcome[0].device, outcome[1].device), "");
        }
        if (c.lostAt != 0) {
            EXPECT_TRUE(ends_with(run.out, failed_line("file system"))) << run.out;
            EXPECT_EQ(count(run.out, kMismatch), 1u);
        } else {
            EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
        }
    }
#else
    GTEST_SKIP() << "needs the preloaded libraries and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}
