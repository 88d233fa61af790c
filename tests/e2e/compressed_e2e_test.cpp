// Compressed modules on sandbox devices: a package whose modules are zstd
// frames installs the bytes its plain twin installs, with the same module
// steps on standard output and the same screens, with or without a
// manifest, keyless or keyed; a frame that is not the module its entry
// records fails that module and writes nothing that is not the module's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kPackage[] = "mnt/updatesd/update.img";
const char kBad[] = "Bad update package: nothing was written.\n";
const char kCannot[] = "\n\n!!!!!!!!!  ERROR : the compressed module cannot be decompressed !!!!!\n\n";

// boot, a recovery system, a kernel (512-byte chunks), a logo and a file
// system of several 256 KiB chunks, each with a version the device lacks.
struct Modules {
    std::vector<int> versions = {2, 0, 0, 2, 2, 5, 3, 9};
    std::vector<std::string> data = std::vector<std::string>(MODULE_COUNT);
    Modules()
    {
        data[MODULE_BOOT] = compressible(70 * 1024 + 3, 1);
        data[MODULE_REC_KERNEL] = compressible(200 * 1024, 2);
        data[MODULE_REC_FILE_SYSTEM] = compressible(300 * 1024 + 17, 3);
        data[MODULE_KERNEL] = compressible(600 * 1024 + 5, 4);
        data[MODULE_LOGO] = compressible(600 * 800 * 2, 5);
        data[MODULE_FILE_SYSTEM] = compressible(5 * FS_CHUNK + 1000, 6);
    }
    // The entries, those of `compressed` modules as zstd frames.
    std::vector<PackageEntry> entries(const std::vector<int>& compressed = {}) const
    {
        std::vector<PackageEntry> e;
        for (int m = 0; m < MODULE_COUNT; ++m) {
            if (data[m].empty())
                continue;
            bool z = std::find(compressed.begin(), compressed.end(), m) != compressed.end();
            e.push_back(z ? compressed_entry(m, versions[m], data[m])
                          : PackageEntry{g_modulePlaces[m].tag, versions[m], data[m]});
        }
        return e;
    }
};

// A reader holding an older firmware of the same sizes, so that every
// sector a run writes shows.
struct Reader {
    explicit Reader(const Modules& modules, const KeyPair* trusted = nullptr)
    {
        std::vector<std::string> old;
        for (int m = 0; m < MODULE_COUNT; ++m)
            old.push_back(fault_pattern(modules.data[m].empty() ? 300 : modules.data[m].size(), 50 + m));
        install_firmware(sandbox, kBlocks, old, {1, 1, 1, 1, 1, 1, 1, 1}, &before);
        oldModules = old;
        if (trusted != nullptr)
            sandbox.write("etc/updater/trusted-keys", public_key_pem(trusted->pub));
    }
    RunResult run(const std::string& package, const char* mode = "0")
    {
        sandbox.write(kPackage, package);
        return sandbox.run_updater({mode, std::string("/") + kPackage});
    }
    // The stages until a run ends without restarting; each run's output
    // from the reader's last line on (what the module steps print).
    RunResult stages(const std::string& package, std::vector<std::string>* steps)
    {
        RunResult run;
        for (int k = 0; k < 3; ++k) {
            run = this->run(package);
            std::string out = scrub_build_stamp(run.out);
            size_t end = out.find("...read end...\n");
            steps->push_back(end == std::string::npos ? out : out.substr(end));
            if (run.status != 0)
                break;
        }
        return run;
    }
    // A module's place as it is now, `length` bytes.
    std::string place(int module, size_t length) const
    {
        bool fs = module == MODULE_FILE_SYSTEM;
        return read_range(sandbox.path(fs ? "dev/mmcblk0p2" : "dev/mmcblk0"),
                          place_position(kBlocks, module), length);
    }
    Sandbox sandbox;
    DeviceBytes before;
    std::vector<std::string> oldModules;
};

std::string with_manifest(const std::vector<PackageEntry>& e, const KeyPair* key = nullptr)
{
    std::string package = manifest_package_bytes(e);
    if (key != nullptr)
        package_sign_in_memory(&package, *key, 0);
    return package;
}

}  // namespace

// Kernel, logo and file system compressed (what pkgtool compresses by
// default), or every module: both stages write the bytes the plain package
// writes, print the same module steps and leave the same screen.
TEST(CompressedPackage, InstallsThePlainPackagesBytes)
{
    ASSERT_EQ(crypto_start(), 0);
    KeyPair key = key_pair_new();
    Modules modules;
    Reader plain(modules), plainChecked(modules);
    std::vector<std::string> plainSteps, checkedSteps;
    RunResult p = plain.stages(package_bytes(modules.entries()), &plainSteps);
    ASSERT_EQ(p.status, 1) << p.out;
    ASSERT_EQ(plainSteps.size(), 2u);
    ASSERT_EQ(plainChecked.stages(with_manifest(modules.entries()), &checkedSteps).status, 1);

    const std::vector<int> afterRestart = {MODULE_KERNEL, MODULE_LOGO, MODULE_FILE_SYSTEM};
    std::vector<int> every;
    for (int m = 0; m < MODULE_COUNT; ++m)
        every.push_back(m);
    struct Case {
        const char* name;
        std::string package;
        bool keyed;
        bool manifest;
    } cases[] = {
        {"kn, logo, fs; no manifest", package_bytes(modules.entries(afterRestart)), false, false},
        {"every module; no manifest", package_bytes(modules.entries(every)), false, false},
        {"kn, logo, fs; manifest, keyless", with_manifest(modules.entries(afterRestart)), false, true},
        {"every module; signed, keyed", with_manifest(modules.entries(every), &key), true, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.package.size(), package_bytes(modules.entries()).size());
        Reader r(modules, c.keyed ? &key : nullptr);
        std::vector<std::string> steps;
        RunResult run = r.stages(c.package, &steps);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(steps, plainSteps);
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), device_bytes(plain.sandbox)), "");
        // A package with a manifest shows its check first; how often the
        // percentage is redrawn on the way depends on the stored bytes.
        const Reader& same = c.manifest ? plainChecked : plain;
        EXPECT_TRUE(r.sandbox.read("dev/fb0.panel") == same.sandbox.read("dev/fb0.panel"));
        if (!c.manifest) {
            EXPECT_EQ(r.sandbox.read("dev/fb0.log"), plain.sandbox.read("dev/fb0.log"));
        }
    }
}

// A frame that is not the module its entry records.  Without a manifest
// (or with one its maker made over the faulty frame) the module fails where
// the fault is found: what its place holds is the module's bytes up to
// there and the old firmware's after, its version stays the old one, and
// the run ends failed, naming it.  With a manifest made over the good
// frame, the check finds the change and nothing at all is written.
TEST(CompressedPackage, FaultyFramesFailTheirModuleAndWriteNothingUnproven)
{
    Modules modules;
    const std::string& fs = modules.data[MODULE_FILE_SYSTEM];
    const std::string& kn = modules.data[MODULE_KERNEL];
    CompressOptions unsized;
    unsized.contentSize = false;
    CompressOptions bigWindow = unsized;
    bigWindow.windowLog = PACKAGE_ZSTD_WINDOW_LOG_MAX + 1;
    auto entry = [](int module, const std::string& stored) {
        char tag[4];
        package_compressed_tag(module, tag);
        return PackageEntry{std::string(tag, strnlen(tag, 4)), 7, stored};
    };
    std::string goodFs = compressed_module_bytes(fs);
    // Block 10 of the frame (the module's bytes from 10 x 128 KiB) of a
    // reserved type, which the decompressor refuses where it meets it.
    std::string damagedFs = goodFs;
    size_t block = compressed_block_at(goodFs, 10);
    damagedFs[block] = (char)(damagedFs[block] | 6);
    // Bytes a third in flipped: they may well decompress without a fault,
    // to other bytes, which the frame's checksum finds at its end.
    std::string flippedFs = goodFs;
    for (size_t i = goodFs.size() / 3; i < goodFs.size() / 3 + 64; ++i)
        flippedFs[i] ^= 0x5a;
    std::string longerKn = compressed_module_bytes(kn + "more", unsized);
    longerKn.replace(4, 4, le32_bytes((int32_t)kn.size()));
    std::string cutFs = goodFs.substr(0, compressed_block_at(goodFs, 8) + 100);

    struct Case {
        const char* name;
        int module;
        std::string stored;
        int64_t within;  // the fault spoils no module byte before this one
        bool decodes;    // it may decompress to other bytes up to the checksum
        const char* says;
    } cases[] = {
        {"a file system frame with a damaged block", MODULE_FILE_SYSTEM, damagedFs, 10 * 128 * 1024,
         false, "bad compressed module: zstd: "},
        {"a file system frame mangled a third in", MODULE_FILE_SYSTEM, flippedFs, (int64_t)fs.size(),
         true, "bad compressed module: zstd: "},
        {"a window too large", MODULE_FILE_SYSTEM, compressed_module_bytes(fs, bigWindow), 0, false,
         "bad compressed module: its zstd frame asks for a window of 16777216 bytes"},
        {"a kernel frame longer than recorded", MODULE_KERNEL, longerKn, (int64_t)kn.size(), false,
         "bad compressed module: it decompresses to more than the 614405 bytes its entry records\n"},
        {"a file system frame cut in its ninth block", MODULE_FILE_SYSTEM, cutFs, 8 * 128 * 1024, false,
         "bad compressed module: its data ends inside the zstd frame"},
    };
    for (const Case& c : cases) {
        for (bool manifest : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (manifest ? ", a manifest over the faulty frame" : ""));
            std::vector<PackageEntry> e = modules.entries();
            for (PackageEntry& p : e)
                if (p.tag == g_modulePlaces[c.module].tag)
                    p = entry(c.module, c.stored);
            Reader r(modules);
            RunResult run = r.run(manifest ? with_manifest(e) : package_bytes(e), "1");
            EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(kCannot), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(std::string("Update FAILED, not written: ") +
                                   g_modulePlaces[c.module].name + "  !"),
                      std::string::npos)
                << run.out;
            const std::string& old = r.oldModules[c.module];
            const std::string& want = modules.data[c.module];
            std::string now = r.place(c.module, want.size());
            size_t written = 0;
            while (written < now.size() && now.compare(written, SECTOR_SIZE, want, written, SECTOR_SIZE) == 0 &&
                   now.compare(written, SECTOR_SIZE, old, written, SECTOR_SIZE) != 0)
                written += SECTOR_SIZE;
            EXPECT_LE((int64_t)written, c.within);
            // Past the fault, the old bytes; of a frame that decompressed to
            // other bytes, the chunk that holds the module's end.
            size_t kept = c.decodes ? (want.size() - 1) / FS_CHUNK * FS_CHUNK : written;
            EXPECT_TRUE(now.substr(kept) == old.substr(kept))
                << "other bytes than the old ones past the module's first " << kept;
            // The other modules are written; the failed one keeps its old version.
            EXPECT_EQ(r.place(MODULE_BOOT, modules.data[MODULE_BOOT].size()), modules.data[MODULE_BOOT]);
            std::string table = read_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
            EXPECT_EQ(table.substr(8 * c.module + 4, 4), le32_bytes(1));
        }
    }

    // With a manifest over the good frame, the mangled one is the card's
    // change: the check refuses the package before the partitioning step.
    std::vector<PackageEntry> e = modules.entries();
    e.back() = entry(MODULE_FILE_SYSTEM, goodFs);
    std::string package = with_manifest(e);
    size_t at = package.size() - goodFs.size() + goodFs.size() / 3;
    for (size_t i = at; i < at + 64; ++i)
        package[i] ^= 0x5a;
    Reader r(modules);
    RunResult run = r.run(package, "1");
    EXPECT_NE(run.out.find("bad package: the data of the entry at"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kBad), std::string::npos);
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.before), "");
}

// A module larger than its place, as the head of its compressed entry says,
// refuses the package before any module is written.
TEST(CompressedPackage, AModuleLargerThanItsPlaceIsRefused)
{
    Modules modules;
    std::vector<PackageEntry> e = modules.entries();
    e.push_back(compressed_entry(MODULE_KERNEL, 6, std::string(g_modulePlaces[MODULE_KERNEL].room + 1, '\0')));
    Reader r(modules);
    RunResult run = r.run(package_bytes(e), "1");
    EXPECT_NE(run.out.find("bad package: the kernel module (6291457 bytes) is larger than its place"
                           " (6291456 bytes)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(kBad), std::string::npos);
    DeviceBytes now = device_bytes(r.sandbox);
    DeviceBytes want = r.before;
    image_put(&want.emmc, 0, partition_table_sector(kBlocks));
    EXPECT_EQ(device_difference(now, want), "");
}

// A frame made by the zstd command-line tool, at its strongest level, is a
// compressed module like pkgtool's.
TEST(CompressedPackage, TheZstdToolsFramesInstall)
{
    std::string zstd = run_program({"/bin/sh", "-c", "command -v zstd"}).out;
    if (zstd.empty())
        GTEST_SKIP() << "no zstd command (Debian: zstd)";
    zstd.pop_back();
    Modules modules;
    TempDir dir;
    std::string module = dir.put("fs.bin", modules.data[MODULE_FILE_SYSTEM]);
    RunResult z = run_program({zstd, "-19", "-q", "-c", module});
    ASSERT_EQ(z.status, 0) << z.err;
    std::vector<PackageEntry> e = modules.entries();
    e.back() = {"zfs", 9,
                le32_bytes(PACKAGE_METHOD_ZSTD) + le32_bytes((int32_t)modules.data[MODULE_FILE_SYSTEM].size()) + z.out};
    Reader plain(modules), r(modules);
    RunResult p = plain.run(package_bytes(modules.entries()), "1");
    RunResult run = r.run(package_bytes(e), "1");
    EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), device_bytes(plain.sandbox)), "");
}
