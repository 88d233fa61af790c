// What a device that takes signed packages only trusts beyond the
// signature: only proven bytes reach its places, the card's other files
// reach the waveform tool only as signed, a rollback floor and revoked keys
// kept in its trust record, and no failure end that leaves the reboot flag
// at 1.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "firmware/trust_record.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/keyed_reader.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = KeyedReader::kBlocks;
const char* const kPackage = KeyedReader::kPackage;
const char kTheEnd[] = "------               The End         ---------";
const char kPartitioning[] = "mbr -f /dev/mmcblk0 -s 7733248 -wset mbr dpt1";

struct Keys {
    Keys() { EXPECT_EQ(crypto_start(), 0); }
    KeyPair a = key_pair_new();
    KeyPair b = key_pair_new();
};

std::string key_id(const KeyPair& k)
{
    unsigned char id[PACKAGE_KEY_ID_SIZE];
    key_id_of(k.pub, id);
    return std::string((const char*)id, sizeof id);
}

// boot of 200 sectors (less than one proof block), a recovery kernel of two
// blocks and a bit, a kernel, and a file system of three 256 KiB chunks.
std::vector<PackageEntry> entries(int boot = 2, int kernel = 5)
{
    return {{"boot", boot, fault_pattern(200 * 512, 1)},
            {"rckn", 2, fault_pattern(2 * 0x40000 + 1500, 2)},
            {"kn", kernel, fault_pattern(4096 + 7, 3)},
            {"fs", 9, fault_pattern(3 * 0x40000, 4)}};
}

std::string signed_package(const std::vector<const KeyPair*>& keys,
                           const ManifestTrust& trust = ManifestTrust(),
                           const std::vector<PackageEntry>& e = entries())
{
    std::string package = manifest_package_bytes(e, PACKAGE_DEFAULT_SLOTS, trust);
    for (size_t s = 0; s < keys.size(); ++s)
        package_sign_in_memory(&package, *keys[s], (int)s);
    return package;
}

// A keyed reader that also runs both stages and reads its records.
struct Reader : KeyedReader {
    using KeyedReader::KeyedReader;
    // Runs until a run ends without restarting (at most 3), as the reader does.
    RunResult stages(const std::string& package)
    {
        RunResult run;
        for (int k = 0; k < 3; ++k) {
            run = this->run(package);
            if (run.status != 0)
                break;
        }
        return run;
    }
    // The trust record as its copies hold it (firmware/trust_record.h): the
    // valid copy of the highest sequence number, or none.
    std::string copy(int c) const
    {
        return read_range(sandbox.path("dev/mmcblk0"), trust_record_position(kBlocks, c), 512);
    }
    TrustRecord record() const
    {
        TrustRecord newest = TrustRecord(), r;
        int64_t newestSequence = -1;
        for (int c = 0; c < RECORD_COPIES; ++c) {
            uint32_t sequence = 0;
            if (trust_record_decode((const unsigned char*)copy(c).data(), &r, &sequence) > 0 &&
                (int64_t)sequence > newestSequence) {
                newest = r;
                newestSequence = sequence;
            }
        }
        return newest;
    }
    std::string flag() { return sandbox.read("sys/class/misc/reboot-flag/reboot"); }
};

#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
// Only the changing card's test reads places sector by sector.
std::string place_bytes(const Sandbox& s, int module, size_t length)
{
    bool fs = module == MODULE_FILE_SYSTEM;
    return read_range(s.path(fs ? "dev/mmcblk0p2" : "dev/mmcblk0"), place_position(kBlocks, module),
                      length);
}

std::string old_place_bytes(const DeviceBytes& before, int module, size_t length)
{
    const ImageBytes& image = module == MODULE_FILE_SYSTEM ? before.p2 : before.emmc;
    uint64_t at = place_position(kBlocks, module);
    std::string bytes(length, '\0');
    for (const auto& block : image)
        for (size_t i = 0; i < block.second.size(); ++i)
            if (block.first + i >= at && block.first + i < at + length)
                bytes[block.first + i - at] = block.second[i];
    return bytes;
}

// The sectors of `module`'s place that hold neither what was there before
// nor the checked bytes.
int unproven_sectors(const Reader& r, int module, const std::string& checked)
{
    std::string now = place_bytes(r.sandbox, module, checked.size());
    std::string old = old_place_bytes(r.before, module, checked.size());
    int unproven = 0;
    for (size_t at = 0; at < checked.size(); at += SECTOR_SIZE) {
        std::string s = now.substr(at, SECTOR_SIZE);
        if (s != checked.substr(at, SECTOR_SIZE) && s != old.substr(at, SECTOR_SIZE))
            ++unproven;
    }
    return unproven;
}

int module_of(const std::string& tag)
{
    for (int m = 0; m < MODULE_COUNT; ++m)
        if (tag == g_modulePlaces[m].tag)
            return m;
    return -1;
}
#endif

}  // namespace

// The card serves other bytes to the writer than to the check: the package
// file replaced, or changed in place with its times kept.  A keyed and a
// keyless device alike write no sector the check did not see: the module
// whose bytes changed stops before the changed block, the others are
// written, and the run ends failed, naming it.
TEST(ProvenWrites, ACardThatChangesLeavesNoUnprovenSector)
{
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Keys keys;
    const std::vector<PackageEntry> e = entries();
    struct Case {
        const char* name;
        int entry;       // whose data changes
        size_t at;       // where in it
        bool keyed;
        bool inPlace;
    } cases[] = {
        {"boot's 100th sector, file replaced", 0, 100 * 512, true, false},
        {"boot's 100th sector, changed in place", 0, 100 * 512, true, true},
        {"the recovery kernel's third block, keyless", 1, 2 * 0x40000 + 3, false, false},
        {"the file system's second chunk, changed in place", 3, 0x40000 + 77, true, true},
        {"the file system's last byte, keyless, in place", 3, 3 * 0x40000 - 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        if (c.keyed)
            r.trust({&keys.a});
        const std::string package = signed_package({&keys.a});
        size_t dataAt = (size_t)package_signed_size((long)e.size()) + 2 * sizeof(PackageManifestSlot);
        for (int i = 0; i < c.entry; ++i)
            dataAt += PACKAGE_ENTRY_HEAD_SIZE + e[i].data.size();
        dataAt += PACKAGE_ENTRY_HEAD_SIZE;
        std::string second = package;
        second[dataAt + c.at] ^= 0x20;
        r.sandbox.write(kPackage, package);
        r.sandbox.write("second.img", second);
        RunResult run = run_program({kUpdaterName, "1", std::string("/") + kPackage},
                                    {"UPDATER_ROOT=" + r.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                     "CARD_SECOND_BYTES=" + r.sandbox.path("second.img"),
                                     std::string("CARD_IN_PLACE=") + (c.inPlace ? "1" : "")},
                                    "", UPDATER_DYNAMIC_BIN);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.find(kTheEnd), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("ERROR : the package changed since it was checked"), std::string::npos);
        int changed = module_of(e[c.entry].tag);
        EXPECT_NE(run.out.find(std::string("Update FAILED, not written: ") + g_modulePlaces[changed].name),
                  std::string::npos)
            << run.out;
        for (const PackageEntry& p : e) {
            int m = module_of(p.tag);
            SCOPED_TRACE(p.tag);
            EXPECT_EQ(unproven_sectors(r, m, p.data), 0);
            if (m != changed) {
                EXPECT_TRUE(place_bytes(r.sandbox, m, p.data.size()) == p.data);
            }
        }
        // Nothing of the changed proof block, nor anything after it.
        size_t block = c.at / 0x40000 * 0x40000;
        std::string now = place_bytes(r.sandbox, changed, e[c.entry].data.size());
        std::string old = old_place_bytes(r.before, changed, e[c.entry].data.size());
        EXPECT_TRUE(now.substr(block) == old.substr(block));
        EXPECT_TRUE(now.substr(0, block) == e[c.entry].data.substr(0, block));
    }
#else
    GTEST_SKIP() << "needs the preloaded card library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// The same with a compressed file system: the proof covers its stored
// bytes, so the decompressor never meets a changed block, and nothing
// decompressed from one reaches the device.
TEST(ProvenWrites, ACompressedModuleOfACardThatChangesWritesNothingUnproven)
{
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Keys keys;
    const std::string boot = fault_pattern(200 * 512, 1), fs = compressible(6 * 0x40000 + 77, 8);
    const std::vector<PackageEntry> e = {{"boot", 2, boot}, compressed_entry(MODULE_FILE_SYSTEM, 9, fs)};
    ASSERT_GT(e[1].data.size(), 2u * 0x40000);
    Reader r({&keys.a});
    const std::string package = signed_package({&keys.a}, ManifestTrust(), e);
    // The stored data ends the package; its second proof block changes.
    std::string second = package;
    second[package.size() - e[1].data.size() + 0x40000 + 99] ^= 0x20;
    r.sandbox.write(kPackage, package);
    r.sandbox.write("second.img", second);
    RunResult run = run_program({kUpdaterName, "1", std::string("/") + kPackage},
                                {"UPDATER_ROOT=" + r.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                 "CARD_SECOND_BYTES=" + r.sandbox.path("second.img"), "CARD_IN_PLACE="},
                                "", UPDATER_DYNAMIC_BIN);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("ERROR : the package changed since it was checked"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Update FAILED, not written: file system  !"), std::string::npos) << run.out;
    EXPECT_EQ(unproven_sectors(r, MODULE_FILE_SYSTEM, fs), 0);
    EXPECT_TRUE(place_bytes(r.sandbox, MODULE_BOOT, boot.size()) == boot);
#else
    GTEST_SKIP() << "needs the preloaded card library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// A package changed in place on the card between the two stages: the second
// stage's check refuses it before anything is written, and the reboot flag
// goes to 0, so the device does not run the same refusal at every start.
TEST(ProvenWrites, APackageChangedBetweenTheStagesIsRefusedWithTheFlagAtZero)
{
    Keys keys;
    Reader r({&keys.a});
    std::string package = signed_package({&keys.a});
    RunResult first = r.run(package);
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(r.flag(), "1\n");
    package[package.size() - 5] ^= 1;
    DeviceBytes between = device_bytes(r.sandbox);
    RunResult second = r.run(package);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("does not match its digest\nBad update package: nothing was written.\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(r.flag(), "0\n");
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), between), "");
}

// Every failure end that reboots clears the reboot flag first; the voltage
// marker's end does not touch it.
TEST(RebootFlag, EveryFailureEndThatRebootsClearsIt)
{
    Keys keys;
    struct Case {
        const char* name;
        bool keyed;
        const char* package;  // "": none on the card
        bool marker;
        const char* flagAfter;
    } cases[] = {
        {"package gone, keyless", false, "", false, "0\n"},
        {"package gone, keyed", true, "", false, "0\n"},
        {"unsigned package, keyed", true, "unsigned", false, "0\n"},
        {"damaged manifest, keyless", false, "damaged", false, "0\n"},
        {"package is a folder, keyless", false, "folder", false, "0\n"},
        {"voltage marker", false, "signed", true, "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        if (c.keyed)
            r.trust({&keys.a});
        r.sandbox.write("sys/class/misc/reboot-flag/reboot", "1\n");
        std::string p = c.package;
        if (p == "unsigned")
            r.sandbox.write(kPackage, package_bytes(entries()));
        if (p == "signed")
            r.sandbox.write(kPackage, signed_package({&keys.a}));
        if (p == "damaged") {
            std::string bytes = signed_package({&keys.a});
            bytes[bytes.size() - 1] ^= 1;
            r.sandbox.write(kPackage, bytes);
        }
        if (p == "folder") {
            ASSERT_EQ(mkdir(r.sandbox.path(kPackage).c_str(), 0755), 0);
        }
        if (c.marker)
            r.sandbox.write("mnt/updatesd/chvolt.txt", "");
        RunResult run = r.sandbox.run_updater({"0", std::string("/") + kPackage});
        EXPECT_EQ(run.status, c.marker ? 0 : 1);
        EXPECT_EQ(r.flag(), c.flagAfter);
        EXPECT_EQ(file_exists(r.sandbox.path("var/log/reboot.log")), !c.marker);
    }
}

// A keyless device refuses a package whose manifest does not match before
// the partitioning step: sector 0 and partition 1 keep their bytes and the
// formatter is not run.
TEST(KeylessCheck, ARefusalByTheManifestLeavesSectorZeroAndPartitionOneAlone)
{
    Keys keys;
    Reader r;
    std::string package = signed_package({&keys.a});
    package[package.size() - 1] ^= 1;
    const ImageBytes p1 = image_bytes(r.sandbox.path("dev/mmcblk0p1"));
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        RunResult run = r.run(package, mode);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.find(kPartitioning), std::string::npos) << run.out;
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.before), "");
        EXPECT_TRUE(image_bytes(r.sandbox.path("dev/mmcblk0p1")) == p1);
        EXPECT_FALSE(file_exists(r.sandbox.path("var/log/mkdosfs.log")));
    }
}

// The rollback floor: a keyed device raises its record once a run's
// modules are written (the first stage's too, before its version table),
// refuses a lower index before anything is written, takes an equal one with lower module versions, and a run that
// failed or was refused leaves the record as it was.  A keyless device
// keeps no floor.
TEST(RollbackFloor, RefusesALowerIndexAndTakesAnEqualOne)
{
    Keys keys;
    Reader r({&keys.a});
    ManifestTrust two, one, three;
    two.rollbackIndex = 2;
    one.rollbackIndex = 1;
    three.rollbackIndex = 3;

    // Boot 5 / kernel 9 at index 2, through both stages.
    // The first stage's new boot raises the floor before the version table
    // records it; the second stage has nothing left to raise.
    RunResult stage1 = r.run(signed_package({&keys.a}, two, entries(5, 9)));
    ASSERT_EQ(stage1.status, 0) << stage1.out;
    EXPECT_NE(stage1.out.find("trust record raised: rollback index 2, 0 revoked keys\nUpdating Version...\n"),
              std::string::npos)
        << stage1.out;
    EXPECT_EQ(r.record().rollbackIndex, 2u);
    RunResult stage2 = r.run(signed_package({&keys.a}, two, entries(5, 9)));
    ASSERT_EQ(stage2.status, 1) << stage2.out;
    EXPECT_EQ(stage2.out.find("trust record raised"), std::string::npos) << stage2.out;
    EXPECT_NE(stage2.out.find(kTheEnd), std::string::npos);
    EXPECT_EQ(r.record().rollbackIndex, 2u);

    // Index 1: refused before the partitioning step, nothing written.
    DeviceBytes now = device_bytes(r.sandbox);
    RunResult lower = r.run(signed_package({&keys.a}, one, entries(4, 8)));
    EXPECT_EQ(lower.status, 1);
    EXPECT_NE(lower.out.find("bad package: rollback index 1 is below the device's 2\n"
                             "Bad update package: nothing was written.\n"),
              std::string::npos)
        << lower.out;
    EXPECT_EQ(lower.out.find(kPartitioning), std::string::npos);
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), now), "");
    // A format 1 package carries index 0.
    RunResult plain = r.run(signed_package({&keys.a}));
    EXPECT_NE(plain.out.find("bad package: rollback index 0 is below the device's 2\n"), std::string::npos);

    // Index 2 with boot 4 / kernel 8: taken, the versions go down.
    EXPECT_EQ(r.stages(signed_package({&keys.a}, two, entries(4, 8))).status, 1);
    std::string table = read_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
    EXPECT_EQ(table.substr(4, 4), std::string("\x04\0\0\0", 4));
    EXPECT_EQ(r.record().rollbackIndex, 2u);

    // Index 3 whose file system fails to write: the record stays at 2.
    std::vector<DeviceWrite> writes;
    r.sandbox.write(kPackage, signed_package({&keys.a}, three, entries(4, 8)));
    RunResult failed = run_updater_injected(r.sandbox, {"1", std::string("/") + kPackage}, &writes,
                                  {"pwrite64:error=EIO"}, true);
    EXPECT_NE(failed.out.find("Update FAILED"), std::string::npos) << failed.out;
    EXPECT_EQ(r.record().rollbackIndex, 2u);

    // Without a key, no floor: index 1 is taken and the record left alone.
    r.trust({});
    EXPECT_EQ(r.run(signed_package({&keys.a}, one), "1").status, 1);
    EXPECT_EQ(r.record().rollbackIndex, 2u);
}

// A raise from floor 3 to floor 5 cut short at either copy, the copy being
// written left torn in the ways a cut or a bad sector leaves it: the device
// refuses index 2 by the floor it read (3 or 5, never less), and the maker's
// next package installs and mends both copies.  Both copies damaged: every
// package is refused, factory mode included, the reason naming the record.
TEST(RollbackFloor, ATornCopyNeverLowersItAndTheNextPackageInstalls)
{
    Keys keys;
    Reader r({&keys.a});
    auto index = [&](uint32_t i) {
        ManifestTrust t;
        t.rollbackIndex = i;
        return signed_package({&keys.a}, t);
    };
    ASSERT_EQ(r.run(index(3), "1").status, 1);
    const std::string old = r.copy(0);
    ASSERT_EQ(r.run(index(5), "1").status, 1);
    const std::string raised = r.copy(1);
    ASSERT_EQ(raised, r.copy(0));
    const std::string device = r.sandbox.path("dev/mmcblk0");
    auto put = [&](int c, const std::string& bytes) {
        write_range(device, trust_record_position(kBlocks, c), bytes);
    };
    struct Tear {
        const char* name;
        std::string bytes;
    } tears[] = {
        {"half new, half old", raised.substr(0, 92) + old.substr(92)},
        {"zeros", std::string(512, '\0')},
        {"0xFF", std::string(512, '\xff')},
        {"garbage", fault_pattern(512, 7)},
    };
    for (const Tear& t : tears) {
        for (int cut = 0; cut < 2; ++cut) {
            SCOPED_TRACE(std::string(t.name) + (cut == 0 ? ", first copy" : ", second copy"));
            // A raise writes copy 1 first, then copy 0.
            put(0, cut == 0 ? old : t.bytes);
            put(1, cut == 0 ? t.bytes : raised);
            uint32_t floor = cut == 0 ? 3 : 5;
            RunResult lower = r.run(index(2), "1");
            EXPECT_NE(lower.out.find("bad package: rollback index 2 is below the device's " +
                                     std::to_string(floor) + "\n"),
                      std::string::npos)
                << lower.out;
            RunResult next = r.run(index(6), "1");
            EXPECT_NE(next.out.find("trust record raised: rollback index 6, 0 revoked keys\n"
                                    "......Updating Version...\n"),
                      std::string::npos)
                << next.out;
            EXPECT_NE(next.out.find(kTheEnd), std::string::npos);
            EXPECT_EQ(r.record().rollbackIndex, 6u);
            EXPECT_EQ(r.copy(0), r.copy(1));
            // Back to floor 5 in both copies for the next case.
            put(0, raised);
            put(1, raised);
        }
    }

    put(0, tears[0].bytes);
    put(1, tears[3].bytes);
    DeviceBytes now = device_bytes(r.sandbox);
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        RunResult refused = r.run(index(9), mode);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.out.find("\nthe device's trust record is damaged: neither copy is whole, so its"
                                   " rollback floor and revoked keys are unknown until the factory"
                                   " provisions it again\nBad update package: nothing was written.\n"),
                  std::string::npos)
            << refused.out;
        EXPECT_EQ(refused.out.find("bad package: the device's trust record"), std::string::npos);
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), now), "");
    }

    // Copies that cannot be read (EIO): one such is passed over, both are
    // refused as the damaged ones are.
    put(0, raised);
    put(1, raised);
    r.sandbox.write(kPackage, index(2));
    const std::vector<std::string> args = {"1", std::string("/") + kPackage};
    RunResult oneUnread = run_updater_injected(r.sandbox, args, nullptr, {"pread64:error=EIO:when=1"});
    EXPECT_NE(oneUnread.out.find("bad package: rollback index 2 is below the device's 5\n"), std::string::npos)
        << oneUnread.out;
    RunResult unread = run_updater_injected(r.sandbox, args, nullptr, {"pread64:error=EIO:when=1+"});
    EXPECT_NE(unread.out.find("\nthe device's trust record cannot be read: neither copy can be read, so"
                              " its rollback floor and revoked keys are unknown until the factory"
                              " provisions it again\nBad update package: nothing was written.\n"),
              std::string::npos)
        << unread.out;
}

// The record's write fails (EIO) in a factory run raising floor 2 to 3: at
// its first copy, the floor stays 2 and the version table is not written
// either, so the run ends failed and the same package mends it; at its
// second copy, the device reads floor 3 from the first, the run completes,
// and the next completed run writes the other copy again.
TEST(RollbackFloor, AFailedRecordWriteLeavesTheRunUnrecorded)
{
    Keys keys;
    ManifestTrust two, three;
    two.rollbackIndex = 2;
    three.rollbackIndex = 3;
    const std::string package = signed_package({&keys.a}, three, entries(4, 8));
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing == 0 ? "first copy" : "second copy");
        Reader r({&keys.a});
        ASSERT_EQ(r.run(signed_package({&keys.a}, two), "1").status, 1);
        const std::string table = read_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
        r.sandbox.write(kPackage, package);
        // Which pwrite64 of the run writes the copy (copy 1 goes first).
        std::vector<DeviceWrite> writes;
        {
            Reader scratch({&keys.a});
            ASSERT_EQ(scratch.run(signed_package({&keys.a}, two), "1").status, 1);
            scratch.sandbox.write(kPackage, package);
            ASSERT_EQ(run_updater_traced(scratch.sandbox, {"1", std::string("/") + kPackage}, &writes).status, 1);
        }
        int nth = 0, at = 0;
        for (const DeviceWrite& w : writes) {
            nth += w.call == "pwrite64";
            if (w.call == "pwrite64" && w.device == "mmcblk0" &&
                (uint64_t)w.position == trust_record_position(kBlocks, 1 - failing))
                at = nth;
        }
        ASSERT_GT(at, 0);
        RunResult run = run_updater_injected(r.sandbox, {"1", std::string("/") + kPackage}, nullptr,
                                             {"pwrite64:error=EIO:when=" + std::to_string(at)});
        EXPECT_EQ(run.status, 1);
        const char* const lines[2][2] = {
            {"trust record update failed.\n\n!!!!!!  Update FAILED, not written: version table, trust record",
             "trust record raised: rollback index 3, 0 revoked keys\n"},
            {"trust record: one copy cannot be written; the other holds the raised record\n"
             "trust record raised: rollback index 3, 0 revoked keys\n......Updating Version...\n",
             "trust record: its other copy written again, as the device reads it\n"},
        };
        EXPECT_NE(run.out.find(lines[failing][0]), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(kTheEnd) != std::string::npos, failing == 1) << run.out;
        EXPECT_EQ(r.record().rollbackIndex, failing == 0 ? 2u : 3u);
        // The table records the modules only under the raised floor.
        std::string now = read_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
        EXPECT_EQ(now == table, failing == 0);
        RunResult again = r.run(package, "1");
        EXPECT_NE(again.out.find(lines[failing][1]), std::string::npos) << again.out;
        EXPECT_NE(r.run(package, "1").out.find(kTheEnd), std::string::npos);
        EXPECT_EQ(r.record().rollbackIndex, 3u);
        EXPECT_EQ(r.copy(0), r.copy(1));
    }
}

// Revoking a key: a package signed by a trusted key revokes another; once
// it completed, a package signed only by the revoked key is refused, one
// also signed by a good key is taken; a package cannot be taken by a key it
// revokes itself; more revoked keys than the record holds are refused.
TEST(KeyRevocation, ARevokedKeysSignatureCountsAsNone)
{
    Keys keys;
    Reader r({&keys.a, &keys.b});
    const std::string b = key_id_hex(keys.b.pub);
    ManifestTrust revokeB;
    revokeB.revoked = {key_id(keys.b)};

    // Revoking b in a package that only b signed: b cannot take it.
    RunResult self = r.run(signed_package({&keys.b}, revokeB), "1");
    EXPECT_NE(self.out.find("bad package: signed only by revoked key " + b + "\n"), std::string::npos)
        << self.out;
    EXPECT_EQ(r.record().revokedCount, 0u);

    // Signed by a and b, revoking b: taken by a, b goes into the record.
    RunResult revoking = r.run(signed_package({&keys.b, &keys.a}, revokeB), "1");
    EXPECT_EQ(revoking.status, 1);
    EXPECT_NE(revoking.out.find("package signed by trusted key " + key_id_hex(keys.a.pub) + "\n"),
              std::string::npos)
        << revoking.out;
    EXPECT_NE(revoking.out.find(kTheEnd), std::string::npos);
    EXPECT_NE(revoking.out.find("trust record raised: rollback index 0, 1 revoked key\n"), std::string::npos)
        << revoking.out;
    TrustRecord record = r.record();
    ASSERT_EQ(record.revokedCount, 1u);
    EXPECT_EQ(std::string((const char*)record.revoked[0], 8), key_id(keys.b));

    // From now on b alone is no signature, though the key file still names it.
    DeviceBytes now = device_bytes(r.sandbox);
    RunResult onlyB = r.run(signed_package({&keys.b}), "1");
    EXPECT_NE(onlyB.out.find("bad package: signed only by revoked key " + b +
                             "\nBad update package: nothing was written.\n"),
              std::string::npos)
        << onlyB.out;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), now), "");
    // A key that signed both slots is named once.
    RunResult twiceB = r.run(signed_package({&keys.b, &keys.b}), "1");
    EXPECT_NE(twiceB.out.find("bad package: signed only by revoked key " + b + "\n"), std::string::npos)
        << twiceB.out;
    Keys strangers;
    const std::string c = key_id_hex(strangers.a.pub);
    RunResult twiceC = r.run(signed_package({&strangers.a, &strangers.a}), "1");
    EXPECT_NE(twiceC.out.find("bad package: it is signed only by keys this device does not trust (" + c + ")\n"),
              std::string::npos)
        << twiceC.out;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), now), "");
    RunResult both = r.run(signed_package({&keys.b, &keys.a}), "1");
    EXPECT_NE(both.out.find(kTheEnd), std::string::npos) << both.out;

    // Sixteen more revoked keys do not fit beside b.
    ManifestTrust many;
    for (int k = 0; k < 16; ++k)
        many.revoked.push_back(std::string(7, 'k') + (char)('a' + k));
    RunResult full = r.run(signed_package({&keys.a}, many), "1");
    EXPECT_NE(full.out.find("bad package: it revokes more keys than the 16 this device can hold\n"),
              std::string::npos)
        << full.out;
    EXPECT_EQ(r.record().revokedCount, 1u);
}

// The card's other files on a keyed device: the waveform tool runs only on
// copies of files the package lists, matching their digests; an unsigned or
// changed file skips the step with one line and the update goes on.  A
// keyless device runs the tool as before.
TEST(SignedCardFiles, OnlySignedFilesReachTheWaveformTool)
{
    Keys keys;
    const std::string config = "wf_wbf=panel.wbf\nwf_info=panel.info\n";
    const std::string wbf = fault_pattern(70000, 7), info = "info v2\n";
    ManifestTrust signedFiles;
    signedFiles.cardFiles = {card_file_of("wfconf.ini", config), card_file_of("panel.wbf", wbf),
                             card_file_of("panel.info", info)};
    ManifestTrust noInfo;
    noInfo.cardFiles = {card_file_of("wfconf.ini", config), card_file_of("panel.wbf", wbf)};
    struct Case {
        const char* name;
        bool keyed;
        const ManifestTrust* listed;
        std::string wbfOnCard;
        const char* line;  // the skip line, or NULL when the tool runs
    } cases[] = {
        {"all signed", true, &signedFiles, wbf, NULL},
        {"nothing signed", true, NULL, wbf, "waveform step skipped: wfconf.ini is not signed by the package\n"},
        {"info not signed", true, &noInfo, wbf, "waveform step skipped: panel.info is not signed by the package\n"},
        {"waveform changed", true, &signedFiles, wbf.substr(1) + "x",
         "waveform step skipped: panel.wbf differs from what the package signed\n"},
        {"waveform cut", true, &signedFiles, wbf.substr(1),
         "waveform step skipped: panel.wbf differs from what the package signed\n"},
        {"waveform longer", true, &signedFiles, wbf + std::string(1 << 20, 'w'),
         "waveform step skipped: panel.wbf differs from what the package signed\n"},
        {"keyless, nothing signed", false, NULL, wbf.substr(1), NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        if (c.keyed)
            r.trust({&keys.a});
        // A tool that keeps what it was handed.
        r.sandbox.write("usr/bin/update-wf",
                        "#!/bin/sh\necho \"$@\" >> '" + r.sandbox.path("var/log/update-wf.log") +
                            "'\n/bin/cat \"$1\" > '" + r.sandbox.path("var/log/wbf") + "'\n/bin/cat \"$2\" > '" +
                            r.sandbox.path("var/log/info") + "'\n");
        chmod(r.sandbox.path("usr/bin/update-wf").c_str(), 0755);
        r.sandbox.write("mnt/updatesd/wfconf.ini", config);
        r.sandbox.write("mnt/updatesd/panel.wbf", c.wbfOnCard);
        r.sandbox.write("mnt/updatesd/panel.info", info);
        RunResult run = r.run(signed_package({&keys.a}, c.listed ? *c.listed : ManifestTrust()), "1");
        EXPECT_NE(run.out.find(kTheEnd), std::string::npos) << run.out;
        bool ran = file_exists(r.sandbox.path("var/log/update-wf.log"));
        EXPECT_EQ(ran, c.line == NULL);
        if (c.line != NULL) {
            EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        }
        if (ran) {
            EXPECT_TRUE(r.sandbox.read("var/log/wbf") == c.wbfOnCard);
            EXPECT_EQ(r.sandbox.read("var/log/info"), info);
            std::string from = c.keyed ? "/tmp/updater-card/" : "/mnt/updatesd/";
            EXPECT_EQ(r.sandbox.read("var/log/update-wf.log"),
                      r.sandbox.root() + from + "panel.wbf " + r.sandbox.root() + from + "panel.info\n");
        }
        // The private copies are gone once the step is over.
        EXPECT_FALSE(file_exists(r.sandbox.path("tmp/updater-card")));
    }
}
