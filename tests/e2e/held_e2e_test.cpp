// Modules stored as they are (the boot loader and the recovery system of a
// `pkgtool create --compress` package) that the device holds at their
// places already: the check digests them there and reads none of their
// bytes from the card, and the writer proves each of their blocks there
// again just before it takes it; a block the device no longer holds comes
// from the card, proven, and a card that changed since the check writes
// nothing of it.  A run prints and leaves what a run that read the same
// module from the card prints and leaves, and a power cut at any write
// converges after the next run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kPackage[] = "mnt/updatesd/update.img";
const char kKeyFile[] = "etc/updater/trusted-keys";
const char kChanged[] = "\n\n!!!!!!!!!  ERROR : the package changed since it was checked !!!!!\n\n";
const size_t kBlock = 256 * 1024;  // the proof's block, which the writer takes from the place at once
// What a run reads of the card besides the data it digests: the header and
// the whole 4 KiB blocks around each seek of the check, the reader and the
// writer (as the devsim test of the card figures counts them).
const long long kAroundSeeks = 4096 * (4 + 4 * 8);

// A recovery kernel (512-byte chunks) and a recovery file system of several
// proof blocks, both stored as they are, and a file system in pieces.
struct Release {
    std::string rckn = fault_pattern(kBlock + 3000, 21);
    std::string rcfs = fault_pattern(3 * kBlock + 700, 22);
    std::string fs = compressible(6 * 65536 + 100, 23);
    int rcVersion = 2;
    std::vector<PackageEntry> entries() const
    {
        PiecesOptions o;
        o.pieceLog = 16;
        std::vector<PackageEntry> e = {{"rckn", rcVersion, rckn}, {"rcfs", rcVersion, rcfs}};
        std::vector<PackageEntry> f = pieces_entries(MODULE_FILE_SYSTEM, 9, fs, o);
        e.insert(e.end(), f.begin(), f.end());
        return e;
    }
    std::string package() const { return manifest_package_bytes(entries()); }
    // The bytes of the package that are not module data: header, manifest,
    // entry heads and the file system's piece table.
    long long not_stored_data() const
    {
        std::vector<PackageEntry> e = entries();
        return (long long)(package().size() - rckn.size() - rcfs.size() - e[3].data.size());
    }
};

// A device holding `rckn`, `rcfs` and `fs` at their places, of versions
// `versions`; `keys` (or none) trusted.
struct Device {
    Device(const Release& r, const std::vector<int>& versions = {0, 0, 0, 2, 2, 0, 0, 9},
           const KeyPair* key = nullptr)
    {
        std::vector<std::string> modules(MODULE_COUNT);
        modules[MODULE_REC_KERNEL] = r.rckn;
        modules[MODULE_REC_FILE_SYSTEM] = r.rcfs;
        modules[MODULE_FILE_SYSTEM] = r.fs;
        install_firmware(sandbox, kBlocks, modules, versions, &before);
        // What a run that writes no module leaves: the partition table too.
        installed = before;
        image_put(&installed.emmc, 0, partition_table_sector(kBlocks));
        if (key != nullptr)
            sandbox.write(kKeyFile, public_key_pem(key->pub));
    }
    std::vector<std::string> args(const char* mode) const { return {mode, std::string("/") + kPackage}; }
    RunResult run(const std::string& package, const char* mode, long long* cardRead)
    {
        sandbox.write(kPackage, package);
        return run_updater_card_read(sandbox, args(mode), kPackage, cardRead);
    }
    std::string place(int module, size_t length) const
    {
        bool fs = module == MODULE_FILE_SYSTEM;
        return read_range(sandbox.path(fs ? "dev/mmcblk0p2" : "dev/mmcblk0"), place_position(kBlocks, module),
                          length);
    }
    // The mkdosfs stub, which runs between the check and the writes, also
    // writes each of `changes` (bytes at a position of the eMMC).
    void change_after_check(const std::vector<std::pair<uint64_t, std::string>>& changes)
    {
        std::string stub = "#!/bin/sh\n";
        for (size_t k = 0; k < changes.size(); ++k) {
            std::string bytes = "tmp/change" + std::to_string(k);
            sandbox.write(bytes, changes[k].second);
            stub += "/bin/dd if=" + sandbox.path(bytes) + " of=" + sandbox.path("dev/mmcblk0") +
                    " bs=64K seek=" + std::to_string(changes[k].first) +
                    " oflag=seek_bytes conv=notrunc 2>/dev/null\n";
        }
        sandbox.write("sbin/mkdosfs", stub + "exit 0\n");
        chmod(sandbox.path("sbin/mkdosfs").c_str(), 0755);
    }
    Sandbox sandbox;
    DeviceBytes before, installed;
};

}  // namespace

// A factory run over a device holding every module writes none of them:
// it reads from the card the header, the manifest, the entry heads and the
// piece table, and nothing of either stored module, and prints what a run
// prints that read them from the card and found the device holding them
// (here: the mkdosfs stub puts them in place after a check that found the
// device blank).  A device that holds other bytes reads them from the card
// in the check and again in the write, as before.
TEST(HeldModules, ARunOverADeviceHoldingThemReadsNoneOfTheirBytes)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace to count the card's bytes";
    Release r;
    Device held(r);
    long long read = 0;
    RunResult run = held.run(r.package(), "1", &read);
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_LE(read, r.not_stored_data() + kAroundSeeks) << run.out;
    EXPECT_EQ(device_difference(device_bytes(held.sandbox), held.installed), "");

    Release blank = r;
    blank.rckn.assign(r.rckn.size(), '\0');
    blank.rcfs.assign(r.rcfs.size(), '\0');
    Device today(blank);
    today.change_after_check({{place_position(kBlocks, MODULE_REC_KERNEL), r.rckn},
                              {place_position(kBlocks, MODULE_REC_FILE_SYSTEM), r.rcfs}});
    long long readToday = 0;
    RunResult fromCard = today.run(r.package(), "1", &readToday);
    ASSERT_EQ(fromCard.status, 1) << fromCard.out;
    EXPECT_EQ(scrub_build_stamp(traced_as_named(run.out)), scrub_build_stamp(traced_as_named(fromCard.out)));
    EXPECT_EQ(device_difference(device_bytes(today.sandbox), held.installed), "");
    // Each stored module twice, in the check and in the write.
    EXPECT_GE(readToday, 2 * (long long)(r.rckn.size() + r.rcfs.size())) << fromCard.out;
}

// The device's bytes of a held module change after the check (the mkdosfs
// stub writes into the recovery file system's second block): that block is
// read from the card, proven, and written; the rest stays as it was, and
// the device ends with the package's bytes.
TEST(HeldModules, ABlockChangedOnTheDeviceAfterTheCheckComesFromTheCard)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace to count the card's bytes";
    Release r;
    Device d(r);
    d.change_after_check({{place_position(kBlocks, MODULE_REC_FILE_SYSTEM) + kBlock + 17, "changed"}});
    long long read = 0;
    RunResult run = d.run(r.package(), "1", &read);
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_TRUE(d.place(MODULE_REC_FILE_SYSTEM, r.rcfs.size()) == r.rcfs);
    EXPECT_EQ(device_difference(device_bytes(d.sandbox), d.installed), "");
    EXPECT_GE(read, (long long)kBlock) << run.out;
    EXPECT_LE(read, r.not_stored_data() + (long long)kBlock + kAroundSeeks) << run.out;
}

// A recovery file system of a few MiB is first compared with the card at
// a few sampled blocks, and digested at its place only when they agree:
// held whole, its run reads from the card no more than the samples
// besides; held all but one byte that no sample covers, the samples agree,
// the digest does not, and the module is read from the card and written.
TEST(HeldModules, ALargeModuleIsHeldOnlyWhenItsWholeDigestAgrees)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace to count the card's bytes";
    const long long kSamples = 8 * 4096;
    Release r;
    r.rcfs = fault_pattern(5 * kBlock + 700, 25);
    Device held(r);
    long long read = 0;
    RunResult run = held.run(r.package(), "1", &read);
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_LE(read, r.not_stored_data() + kSamples + kAroundSeeks) << run.out;
    EXPECT_EQ(device_difference(device_bytes(held.sandbox), held.installed), "");

    Release old = r;
    old.rcfs[100000] ^= 0x5a;  // between the first two samples
    Device d(old);
    RunResult fromCard = d.run(r.package(), "1", &read);
    ASSERT_EQ(fromCard.status, 1) << fromCard.out;
    EXPECT_TRUE(d.place(MODULE_REC_FILE_SYSTEM, r.rcfs.size()) == r.rcfs);
    EXPECT_GE(read, (long long)r.rcfs.size()) << fromCard.out;
}

// The same, and the card serves other bytes after the check besides (a
// card that lies: the file looks unchanged): the block the device no
// longer holds does not prove from the card either, so nothing of it is
// written and the module fails; the device never gets the card's bytes.
TEST(HeldModules, AChangedBlockFromACardThatChangedIsNeverWritten)
{
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Release r;
    Device d(r);
    uint64_t at = place_position(kBlocks, MODULE_REC_FILE_SYSTEM) + kBlock + 17;
    d.change_after_check({{at, "changed"}});
    std::string package = r.package();
    d.sandbox.write(kPackage, package);
    size_t data = package.find(r.rcfs);
    package.replace(data + kBlock + 17, 7, "garbage");
    d.sandbox.write("second.img", package);
    RunResult run = run_program({kUpdaterName, "1", std::string("/") + kPackage},
                                {"UPDATER_ROOT=" + d.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                 "CARD_SECOND_BYTES=" + d.sandbox.path("second.img")},
                                "", UPDATER_DYNAMIC_BIN);
    EXPECT_NE(run.out.find(kChanged), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Update FAILED, not written: recovery file system"), std::string::npos) << run.out;
    std::string place = d.place(MODULE_REC_FILE_SYSTEM, r.rcfs.size());
    std::string left = r.rcfs;
    left.replace(kBlock + 17, 7, "changed");
    EXPECT_TRUE(place == left);
#else
    GTEST_SKIP() << "needs the card preload and the dynamic updater";
#endif
}

// A keyed two-stage update whose recovery system keeps its bytes under a
// new version: the first stage finds it held and writes none of it; the
// second stage reads no byte of the stored recovery entries, so it
// completes even from a card whose recovery data is damaged by then (its
// header and manifest, which name the package, unchanged).
TEST(HeldModules, TheSecondStageReadsNoByteOfTheRecoverySystem)
{
    if (strace_program().empty())
        GTEST_SKIP() << "needs strace to count the card's bytes";
    ASSERT_EQ(crypto_start(), 0);
    KeyPair key = key_pair_new();
    Release v1, v2;
    v2.rcVersion = 3;
    v2.fs = compressible(v1.fs.size(), 24);
    Device d(v1, {0, 0, 0, 2, 2, 0, 0, 9}, &key);
    std::string package = v2.package();
    package_sign_in_memory(&package, key, 0);
    long long first = 0, second = 0;
    RunResult run = d.run(package, "0", &first);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("package signed by trusted key"), std::string::npos) << run.out;
    EXPECT_LE(first, v2.package().size() - v2.rckn.size() - v2.rcfs.size() + kAroundSeeks) << run.out;

    for (const std::string* module : {&v2.rckn, &v2.rcfs})
        package.replace(package.find(*module), module->size(), std::string(module->size(), 'X'));
    run = d.run(package, "0", &second);
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The End"), std::string::npos) << run.out;
    EXPECT_LE(second, v2.package().size() - v2.rckn.size() - v2.rcfs.size() + kAroundSeeks) << run.out;
    EXPECT_TRUE(d.place(MODULE_REC_FILE_SYSTEM, v2.rcfs.size()) == v2.rcfs);
    EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, v2.fs.size()) == v2.fs);
}

// An update from a release whose recovery kernel differs (read from the
// card) and whose recovery file system is the same (held), killed on
// entering each of its writes, then run again until a run ends: every
// point ends as the update that was never interrupted.
TEST(HeldModules, APowerCutAtAnyWriteConverges)
{
    Release r, old;
    old.rckn = fault_pattern(r.rckn.size(), 31);
    old.fs = r.fs;
    old.fs.replace(2 * 65536, 100, std::string(100, 'o'));
    Device reference(old);
    reference.sandbox.write(kPackage, r.package());
    std::vector<DeviceWrite> writes;
    RunResult run = run_updater_traced(reference.sandbox, reference.args("1"), &writes);
    ASSERT_EQ(run.status, 1) << run.out;
    DeviceBytes want = device_bytes(reference.sandbox);
    ASSERT_TRUE(reference.place(MODULE_REC_KERNEL, r.rckn.size()) == r.rckn);
    // The recovery kernel goes by sector: its first and last sectors and
    // every 64th between, and every other write.
    std::vector<int> points =
        cut_points(writes, "mmcblk0", place_position(kBlocks, MODULE_REC_KERNEL), r.rckn.size());
    ASSERT_GT(points.size(), 4u);
    for (int at : points) {
        SCOPED_TRACE("killed at write " + std::to_string(at));
        Device d(old);
        d.sandbox.write(kPackage, r.package());
        run_cut_then_again(d.sandbox, d.args("1"), at);
        EXPECT_EQ(device_difference(device_bytes(d.sandbox), want), "");
    }
}
