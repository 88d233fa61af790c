// Whole updates in a sandbox device: what is written where, what the
// version table holds, the reboot flag, and standard output byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "fixtures/package_bytes.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

// The literals in the expected output follow from this size: 7733248 * 512 is 3959422976, and the
// version table seek is that minus 0x100A00 (1051136), giving 3958371840. Change the block count
// and those literals must change too.
const uint32_t kBlocks = 7733248;
// 64-bit, so that the offsets subtracted from it below are 64-bit as well.
const uint64_t kEnd = (uint64_t)kBlocks * 512;
const char kLed[] = "sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness";
const char kFlag[] = "sys/class/misc/reboot-flag/reboot";

// Builds the version table in the order boot, hard, oem, rckn, rcfs, kn, logo, fs. The tests index
// their version arrays by this order, so slot 3 is the recovery kernel and slot 5 the kernel.
// Tests compare the result with the 64 bytes read by Device::table(), so the eight slots must add
// up to exactly that length.
std::string table_of(const int v[8])
{
    return version_slot("boot", v[0]) + version_slot("hard", v[1]) + version_slot("oem", v[2]) + version_slot("rckn", v[3]) +
           version_slot("rcfs", v[4]) + version_slot("kn", v[5]) + version_slot("logo", v[6]) + version_slot("fs", v[7]);
}

// A fresh sandbox with helpers to read back what an update left on it. The sandbox must stay
// declared before emmc, because members are initialised in declaration order and the emmc path is
// taken from it.
struct Device {
    Sandbox sandbox;
    std::string emmc = sandbox.path("dev/mmcblk0");
    // Reads back the first n bytes of a module's place. It finds them through the shared layout
    // table, so a changed distance there moves this read along with it; the literal offsets in the
    // two-stage test stay fixed and would show the change.
    std::string place(int module, size_t n) const
    {
        const ModulePlace& p = g_modulePlaces[module];
        // Distance 0 marks the module that lives at the start of the second partition rather than
        // at a distance back from the end of the whole device. The file system is read this way.
        if (p.distance == 0)
            return read_range(sandbox.path("dev/mmcblk0p2"), 0, n);
        return read_range(emmc, kEnd - p.distance, n);
    }
    std::string table() const { return read_range(emmc, kEnd - 0x100A00, 64); }
    // Sets the installed versions before a run, so the updater finds a table already filled in.
    // Without this call the table starts empty, as the two-stage test expects.
    void install(const int v[8]) { write_range(emmc, kEnd - 0x100A00, table_of(v)); }
    // Stores the package and runs the updater on it. Mode "0" is a normal update and "1" is
    // factory mode. The file is written relative to the sandbox root, while the updater receives
    // the absolute path that it also prints.
    RunResult update(const std::string& package, const char* mode = "0")
    {
        sandbox.write("mnt/updatesd/update.img", package);
        return sandbox.run_updater({mode, "/mnt/updatesd/update.img"});
    }
};

// Opening output of a normal run, up to the read of the version table. DATE.TIME is what
// scrub_build_stamp leaves in place of the build stamp, so output must go through that function
// before it is compared with this text.
const char kHead[] =
    "\n\n----------\nupdater:\nDATE.TIME\n------------\n\n"
    "factoryMode : 0\nupdateFile : /mnt/updatesd/update.img\n"
    "\n\n[Built-in Memory]\nblock :\t\t\t7733248\nbytes(block*512) : 3959422976\n\n"
    "seek ret = 3958371840\nread ret = 64\n";
// Follows the empty-table message in the first run. The missing line break between "-w" and "set
// mbr" is part of the expected bytes.
const char kPartitioning[] = "mbr -f /dev/mmcblk0 -s 7733248 -wset mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";

}  // namespace

TEST(Update, TwoStagesAcrossARestart)
{
    Device d;
    std::string rckn = pattern(1000, 1), kn = pattern(4096 + 7, 2), logo = pattern(512, 3);
    // Three chunks of 0x40000 bytes plus 5, or 786437 bytes, so the file system ends in a partial
    // chunk.
    std::string fs = pattern(3 * 0x40000 + 5, 4);
    std::string package = package_bytes({{"rckn", 2, rckn}, {"kn", 5, kn}, {"logo", 1, logo}, {"fs", 9, fs}});

    RunResult first = d.update(package);
    // Status 0 comes with the raised reboot flag: the recovery kernel was written and the
    // remaining modules wait for the next run. Runs that end without a second stage return 1.
    EXPECT_EQ(first.status, 0);
    // The package offsets can be checked by hand: every entry's data is preceded by 12 bytes. The
    // recovery kernel starts at 52 and is 1000 long, so the kernel starts at 52 + 1000 + 12 =
    // 1064, and the logo at 1064 + 4103 + 12 = 5179.
    EXPECT_EQ(scrub_build_stamp(first.out),
              std::string(kHead) +
                  "\n********* There is nothing in it! ***********\n" + kPartitioning +
                  "[ reading rckn ]\nversion = 2\nsize = 1000\noffset = 52\n\n\n"
                  "[ reading kn ]\nversion = 5\nsize = 4103\noffset = 1064\n\n\n"
                  "[ reading logo ]\nversion = 1\nsize = 512\noffset = 5179\n\n\n"
                  "[ reading fs ]\nversion = 9\nsize = 786437\noffset = 5703\n\n\n"
                  "...read end...\n"
                  "\n\n[ Boot ]\nSize \t = 0\nBuilt-in Version = 0\nPackage Version  = 0\n"
                  "No data or Boot isnt changed,dont update.\n\n"
                  "\n\n[ Hard info ]\nSize \t  = 0\nBuilt-in Version  = 0\nPackage Version   = 0\n"
                  "No data or Hardinfo isnt changed,dont update.\n\n"
                  "\n\n[ OEM info ]\nSize \t  = 0\nBuilt-in Version  = 0\nPackage Version   = 0\n"
                  "No data or OEMinfo isnt changed,dont update.\n\n"
                  "\n\n[ REC Kernel  ]\nSize \t  = 1000\nBuilt-in Version  = 0\nPackage Version   = 2\n"
                  "..........Updating RecKernel...\n"
                  "open  /dev/mmcblk0\nlseek ret = 3954176000 \noffset = 5246976\n"
                  "\n\n[ REC FS  ]\nSize \t\t = 0\nBuilt-in Version  = 0\nPackage Version   = 0\n"
                  "No data or RecFileSystem isnt changed,dont update.\n"
                  "Updating Version...\nseek ret = 3958371840\nwrite ret = 64 \n");
    EXPECT_EQ(d.place(MODULE_REC_KERNEL, 1000), rckn);
    // The kernel place must still be zeros, which shows that the first stage stopped before it.
    EXPECT_EQ(d.place(MODULE_KERNEL, kn.size()), std::string(kn.size(), '\0'));
    const int afterFirst[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(d.table(), table_of(afterFirst));
    EXPECT_EQ(d.sandbox.read(kFlag), "1\n");
    EXPECT_EQ(d.sandbox.read("var/log/reboot.log"), "reboot\n");
    EXPECT_EQ(d.sandbox.read(kLed), "5\n");

    // The device restarts and runs the same package again.
    RunResult second = d.update(package);
    EXPECT_EQ(second.status, 1);
    std::string out = scrub_build_stamp(second.out);
    EXPECT_NE(out.find("\n******   I find some info in it! **********\n"), std::string::npos);
    // The recovery kernel is now at version 2 on both sides, so it is skipped and the run goes on
    // to kernel, logo and file system. The seek results are the device size minus the printed
    // offset: 3959422976 - 22024192 = 3937398784 for the kernel.
    EXPECT_NE(out.find("\n\n[ REC Kernel  ]\nSize \t  = 1000\nBuilt-in Version  = 2\nPackage Version   = 2\n"
                       "No data or RecKernel isnt changed,dont update.\n"
                       "\n\n[ REC FS  ]\nSize \t\t = 0\nBuilt-in Version  = 0\nPackage Version   = 0\n"
                       "No data or RecFileSystem isnt changed,dont update.\n"
                       "\n\n[ Kernel  ]\nSize \t\t = 4103\nPackage Version   = 5\n"
                       "........Updating Kernel...\n"
                       "open  /dev/mmcblk0\nlseek ret = 3937398784 \noffset = 22024192\n"
                       "\n\n[ LOGO  ]\nSize \t  = 512\nBuilt-in Version  = 0\nPackage Version   = 1\n"
                       ".......Updating Logo...\n"
                       "open  /dev/mmcblk0\nlseek ret = 3935301632 \noffset = 24121344\n"
                       "\n\n[ FS  ]\nSize \t\t = 786437\nPackage Version   = 9\n"
                       ".......Updating FileSystem...\n"
                       "open  /dev/mmcblk0p2\noffset = 0\n"
                       "......Updating Version...\nseek ret = 3958371840\nwrite ret = 64 \n"
                       "----------------------------------------------\n\n"
                       "------               The End         ---------\n\n"
                       "----------------------------------------------\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(d.place(MODULE_KERNEL, kn.size()), kn);
    EXPECT_EQ(d.place(MODULE_LOGO, logo.size()), logo);
    // Reading ten bytes beyond the image checks that the partial last chunk was not padded with
    // other data.
    EXPECT_EQ(d.place(MODULE_FILE_SYSTEM, fs.size() + 10), fs + std::string(10, '\0'));
    // Slot 3 keeps the version from the first stage. Modules absent from the package stay at 0.
    const int afterSecond[8] = {0, 0, 0, 2, 0, 5, 1, 9};
    EXPECT_EQ(d.table(), table_of(afterSecond));
    EXPECT_EQ(d.sandbox.read(kFlag), "0\n");
    // The log is appended to, so the second line belongs to this run. A reboot is logged although
    // the flag is now 0 and the status 1.
    EXPECT_EQ(d.sandbox.read("var/log/reboot.log"), "reboot\nreboot\n");
}

TEST(Update, FactoryModeWritesEverythingInOnePass)
{
    Device d;
    const int installed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    d.install(installed);
    std::vector<PackageEntry> entries;
    const char* tags[] = {"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"};
    // The package versions equal the installed ones, so a normal run would skip the first five
    // modules. Sizes and patterns differ per module, which helps expose data written to the wrong
    // place. The tags must stay in module index order.
    for (int m = 0; m < MODULE_COUNT; ++m)
        entries.push_back({tags[m], installed[m], pattern(700 + m, 10 + m)});
    // The OEM info module carries the OEM record at its start.
    entries[MODULE_OEM_INFO].data.replace(0, 14, std::string("oem\0name.img\0\0", 14));
    RunResult r = d.update(package_bytes(entries), "1");
    EXPECT_EQ(r.status, 1);
    for (int m = 0; m < MODULE_COUNT; ++m) {
        SCOPED_TRACE(tags[m]);
        EXPECT_EQ(d.place(m, entries[m].data.size()), entries[m].data);
    }
    EXPECT_EQ(d.table(), table_of(installed));
    EXPECT_EQ(d.sandbox.read(kFlag), "0\n");
    EXPECT_EQ(d.sandbox.read(kLed), "3\n");
    // Factory mode logs no reboot, unlike the normal runs that check this log.
    EXPECT_FALSE(file_exists(d.sandbox.path("var/log/reboot.log")));
    EXPECT_NE(r.out.find("Updating boot...\n\nopen  /dev/mmcblk0\n"), std::string::npos);
}

TEST(Update, VersionRules)
{
    // Equal versions skip the first five in normal mode; lower ones are
    // written like higher ones; kernel, logo and file system always go.
    Device d;
    const int installed[8] = {4, 4, 4, 4, 4, 4, 4, 4};
    d.install(installed);
    std::string hard = pattern(600, 1), kn = pattern(600, 2);
    // Boot and OEM info match the installed version 4, hard info is lower at 3, and the kernel is
    // equal but belongs to the modules that are written regardless.
    std::string package = package_bytes({{"boot", 4, pattern(10, 3)}, {"hard", 3, hard},
                                         {"oem", 4, pattern(10, 4)}, {"kn", 4, kn}});
    RunResult r = d.update(package);
    EXPECT_EQ(r.status, 1);  // only hard info changed: no restart
    EXPECT_NE(r.out.find("No data or Boot isnt changed,dont update.\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("No data or OEMinfo isnt changed,dont update.\n\n"), std::string::npos);
    EXPECT_EQ(d.place(MODULE_HARD_INFO, 600), hard);
    EXPECT_EQ(d.place(MODULE_KERNEL, 600), kn);
    EXPECT_EQ(d.place(MODULE_BOOT, 10), std::string(10, '\0'));
    // The hard info slot goes down from 4 to 3: the table records what was written, not the
    // highest version seen.
    const int after[8] = {4, 3, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(d.table(), table_of(after));
    EXPECT_EQ(d.sandbox.read(kFlag), "0\n");
}

TEST(Update, PackageOnAWriteProtectedCard)
{
    Device d;
    d.sandbox.write("mnt/updatesd/update.img", package_bytes({{"kn", 1, pattern(100, 1)}}));
    // Removes write permission after the file is in place, so the updater has to manage with a
    // package it can only read. Device::update() is not used because it would store the package
    // and run at once, leaving no moment for this call.
    chmod(d.sandbox.path("mnt/updatesd/update.img").c_str(), 0444);
    RunResult r = d.sandbox.run_updater({"0", "/mnt/updatesd/update.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(d.place(MODULE_KERNEL, 100), pattern(100, 1));
}

TEST(Update, DamagedOrOversizedPackageWritesNothing)
{
    // The kernel is the last entry, so dropping the final byte cuts its data while the recovery
    // kernel before it stays whole. That intact module must not be written either.
    std::string good = package_bytes({{"rckn", 2, pattern(100, 1)}, {"kn", 5, pattern(100, 2)}});
    struct Case {
        const char* name;
        std::string package;
        const char* says;
    } cases[] = {
        {"cut inside the kernel", good.substr(0, good.size() - 1), "runs past the end of the file"},
        {"boot too large", package_bytes({{"kn", 1, "k"}, {"boot", 1, std::string(0x46401, 'b')}}),
         "the boot module (287745 bytes) is larger than its place (287744 bytes)"},
        {"OEM info reaching hard info", package_bytes({{"oem", 1, std::string(2049, 'o')}}),
         "the OEM info module (2049 bytes) is larger than its place (2048 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        // 0x1701000 is 24121344, the logo offset printed in the two-stage test. The range
        // therefore runs from the logo to the end of the device and takes in the kernel, the
        // recovery kernel and the version table.
        std::string tailBefore = read_range(d.emmc, kEnd - 0x1701000, 0x1701000);
        RunResult r = d.update(c.package);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Bad update package: nothing was written.\n"), std::string::npos);
        EXPECT_EQ(r.out.find("[ Boot ]"), std::string::npos);
        EXPECT_EQ(read_range(d.emmc, kEnd - 0x1701000, 0x1701000), tailBefore);
        // The file system is on its own partition node, outside the tail compared above.
        EXPECT_EQ(d.place(MODULE_FILE_SYSTEM, 4096), std::string(4096, '\0'));
        EXPECT_EQ(d.sandbox.read("var/log/reboot.log"), "reboot\n");
    }
}

TEST(Update, DeviceThatLosesEveryWrite)
{
    // Every write lost: each module fails and the run says so instead of
    // "The End".
    Device d;
    std::string package = package_bytes({{"boot", 2, pattern(600, 1)}, {"kn", 2, pattern(600, 2)}});
    unlink(d.emmc.c_str());
    // /dev/zero accepts writes, discards them and reads back zeros, so the loss shows up only when
    // the data is compared after writing. The old file has to be unlinked first, since symlink()
    // fails on an existing path.
    ASSERT_EQ(symlink("/dev/zero", d.emmc.c_str()), 0);
    RunResult r = d.update(package);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("The End"), std::string::npos);
    EXPECT_NE(r.out.find("Update FAILED, not written: boot, kernel"), std::string::npos) << r.out;
    // No restart for a boot loader that never got written.
    EXPECT_NE(r.out.find("[ Kernel  ]"), std::string::npos);
    EXPECT_EQ(d.sandbox.read("var/log/reboot.log"), "reboot\n");
}

TEST(Update, FailedModuleKeepsItsInstalledVersion)
{
    Device d;
    const int installed[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    d.install(installed);
    std::string p2 = d.sandbox.path("dev/mmcblk0p2");
    unlink(p2.c_str());
    // Only the file system's partition loses its writes. The kernel and the version table are on
    // the main device, which still works.
    ASSERT_EQ(symlink("/dev/zero", p2.c_str()), 0);
    std::string kn = pattern(600, 2);
    RunResult r = d.update(package_bytes({{"kn", 2, kn}, {"fs", 2, pattern(0x40000 + 10, 3)}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(d.place(MODULE_KERNEL, 600), kn);
    // The kernel slot moves from 1 to 2, while the file system slot stays at 1 although the
    // package carried version 2.
    const int after[8] = {1, 1, 1, 1, 1, 2, 1, 1};
    EXPECT_EQ(d.table(), table_of(after));
    EXPECT_NE(r.out.find("Update FAILED, not written: file system"), std::string::npos) << r.out;
    EXPECT_EQ(d.sandbox.read("var/log/reboot.log"), "reboot\n");
}

namespace {

// Splits text at line breaks. Empty lines are kept, text after the last line break is dropped, and
// empty text gives no lines: "a\n\nb" yields "a" and "".
std::vector<std::string> log_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace

TEST(Update, FileSystemProgressIsDrawnInPlace)
{
    // Row 6 of the screen, after the version line and the block lines: each
    // percentage refreshes its own cells there, 100%! ends the row.
    struct Case {
        int chunks;
        std::vector<std::string> progress;
    } cases[] = {
        {3, {"260 0 132 36 22", "260 0 132 36 22"}},
        {1, {}},
    };
    std::vector<std::string> many;
    for (int p = 1; p < 100; ++p)
        many.push_back(p < 10 ? "260 0 132 24 22" : "260 0 132 36 22");
    for (auto& c : cases) {
        SCOPED_TRACE(c.chunks);
        Device d;
        d.update(package_bytes({{"fs", 1, pattern((size_t)c.chunks * 0x40000 + (c.chunks == 1 ? 9 : 0), 1)}}));
        std::vector<std::string> log = log_lines(d.sandbox.read("dev/fb0.log"));
        // Rows are 22 high, so the two 66-high areas cover rows 0 to 5 and the progress row starts
        // at 6 * 22 = 132.
        std::vector<std::string> expected = {"100 0", "259 1", "260 0 0 600 66", "260 0 66 600 66"};
        expected.insert(expected.end(), c.progress.begin(), c.progress.end());
        expected.push_back("260 0 132 600 22");
        expected.push_back("260 0 154 600 154");
        EXPECT_EQ(log, expected);
    }
    Device d;
    // With 200 chunks, each percentage spans two of them, yet 99 refreshes are expected rather
    // than 199: a value is drawn once, when it changes.
    d.update(package_bytes({{"fs", 1, pattern(200 * 0x40000, 2)}}));
    std::vector<std::string> log = log_lines(d.sandbox.read("dev/fb0.log"));
    // Four lines come before the progress and two after it. This must be an ASSERT, because the
    // iterators below would run past the end of a shorter log.
    ASSERT_EQ(log.size(), 4 + many.size() + 2);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 4 + many.size()), many);
}
