// Signed packages on sandbox devices: a device that holds a trusted key
// takes only packages its maker signed and that match their manifest, and
// refuses every other one before it writes anything at all; a device
// without a key checks a manifest when there is one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "firmware/builtin_info.h"
#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/keyed_reader.h"
#include "tests/common/sandbox.h"
#include "fixtures/package_signing.h"
#include "updater/globals.h"
#include "updater/package_policy.h"
#include "updater/update.h"

namespace {

const uint32_t kBlocks = 7733248;
const char* const kKeyFile = TRUSTED_KEYS_FILE + 1;
const char kBad[] = "Bad update package: nothing was written.\n";
const char kKeyless[] =
    "package manifest checked; signatures not checked: this device holds no trusted key\n";
// Printed when the check of the package's data begins (on the screen, its
// percentage follows).
const std::string kChecking = "Checking the package...\n";
const char kPartitioning[] = "mbr -f /dev/mmcblk0 -s 7733248 -wset mbr dpt1";

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Keys {
    Keys() { EXPECT_EQ(crypto_start(), 0); }
    KeyPair a = key_pair_new();
    KeyPair b = key_pair_new();
};

// boot, OEM info (reaching over the version table, whose bytes the writer
// keeps while it copies), recovery kernel, kernel and file system (more
// than one 256 KiB chunk), over an older firmware.
std::vector<PackageEntry> entries()
{
    return {{"boot", 2, fault_pattern(700, 1)},
            {"oem", 3, fault_pattern(2048, 5)},
            {"rckn", 2, fault_pattern(1500, 2)},
            {"kn", 5, fault_pattern(4096 + 7, 3)},
            {"fs", 9, fault_pattern(0x40000 + 513, 4)}};
}

std::string signed_by(const std::vector<const KeyPair*>& keys)
{
    std::string package = manifest_package_bytes(entries());
    for (size_t s = 0; s < keys.size(); ++s)
        if (keys[s] != nullptr)
            package_sign_in_memory(&package, *keys[s], (int)s);
    return package;
}

typedef KeyedReader Reader;

// Runs until a run ends without restarting (at most 3), as the reader does.
RunResult run_stages(Reader& r, const std::string& package, std::vector<std::string>* outs)
{
    RunResult run;
    for (int k = 0; k < 3; ++k) {
        run = r.run(package);
        outs->push_back(scrub_build_stamp(run.out));
        if (run.status != 0)
            break;
    }
    return run;
}

std::string without(std::string text, const std::string& line)
{
    size_t at = text.find(line);
    if (at != std::string::npos)
        text.erase(at, line.size());
    return text;
}

}  // namespace

// Both stages on a keyed device print what a keyless device prints with the
// same package, except for where the check stands: with the good signature
// before the partitioning step instead of the unchecked signatures in the
// update sequence.  Both devices end with the same bytes.
TEST(SignedPackage, InstallsThroughBothStagesOnAKeyedDevice)
{
    Keys keys;
    std::string package = signed_by({&keys.a});
    Reader keyed({&keys.a}), keyless;
    std::vector<std::string> keyedOut, keylessOut;
    RunResult k = run_stages(keyed, package, &keyedOut);
    RunResult l = run_stages(keyless, package, &keylessOut);
    ASSERT_EQ(keyedOut.size(), 2u);
    ASSERT_EQ(keylessOut.size(), 2u);
    EXPECT_EQ(k.status, 1);
    EXPECT_EQ(l.status, 1);

    std::string good = "package signed by trusted key " + key_id_hex(keys.a.pub) + "\n";
    for (size_t stage = 0; stage < 2; ++stage) {
        SCOPED_TRACE("stage " + std::to_string(stage + 1));
        const std::string& out = keyedOut[stage];
        EXPECT_NE(out.find(kChecking + good + kPartitioning), std::string::npos) << out;
        EXPECT_NE(keylessOut[stage].find(kChecking + kKeyless), std::string::npos);
        EXPECT_EQ(without(keylessOut[stage], kChecking + kKeyless), without(out, kChecking + good));
    }
    EXPECT_TRUE(ends_with(keyedOut[1], "----------------------------------------------\n"));
    EXPECT_EQ(device_difference(device_bytes(keyed.sandbox), device_bytes(keyless.sandbox)), "");

    DeviceBytes want = keyless.before;
    image_put(&want.emmc, 0, partition_table_sector(kBlocks));
    std::vector<PackageEntry> e = entries();
    put_module(&want, kBlocks, MODULE_BOOT, e[0].data);
    put_module(&want, kBlocks, MODULE_OEM_INFO, e[1].data);
    put_module(&want, kBlocks, MODULE_REC_KERNEL, e[2].data);
    put_module(&want, kBlocks, MODULE_KERNEL, e[3].data);
    put_module(&want, kBlocks, MODULE_FILE_SYSTEM, e[4].data);
    put_table(&want, kBlocks, version_table({2, 1, 3, 2, 1, 5, 1, 9}));
    EXPECT_EQ(device_difference(device_bytes(keyed.sandbox), want), "");
}

namespace {

// Where things lie in the signed package of entries(): its header, its
// manifest, its slots, and each entry.
struct Region {
    std::string name;
    size_t at;
    const char* reason;  // a piece of the line that names why
};

std::vector<Region> regions_of(const std::string& package)
{
    const size_t m = PACKAGE_HEADER_SIZE;  // the manifest
    const std::vector<PackageEntry> e = entries();
    const int n = (int)e.size();
    const char* verify = "does not verify";
    std::vector<Region> r = {
        {"header, first byte", 0, verify},
        {"header, last unread byte", 35, verify},
        {"header, extension length (low byte)", 36, "the header extension"},
        {"header, extension length (high byte)", 39, "the header extension"},
        {"manifest magic", m, "it carries no manifest"},
        {"manifest format version", m + 8, "format version"},
        {"manifest digest algorithm", m + 12, "digest algorithm"},
        {"manifest entry count", m + 16, "the header extension"},
        {"manifest slot count", m + 20, "the header extension"},
        {"manifest package length", m + 24, verify},
        {"manifest reserved bytes", m + 31, "reserved bytes"},
    };
    const char* fields[] = {"tag", "version", "size", "offset", "digest"};
    const size_t fieldAt[] = {0, 4, 8, 12, 16 + 31};
    for (int k = 0; k < n; ++k)
        for (int f = 0; f < 5; ++f)
            r.push_back({"manifest record of " + e[(size_t)k].tag + ", " + fields[f],
                         m + sizeof(PackageManifestHead) + (size_t)k * sizeof(PackageManifestEntry) + fieldAt[f],
                         verify});
    r.push_back({"slot 1 key id", (size_t)slot_position(n, 0), "does not trust"});
    r.push_back({"slot 1 signature", (size_t)slot_position(n, 0) + 8 + 63, verify});
    r.push_back({"slot 2 (empty) key id", (size_t)slot_position(n, 1) + 7, "slot 2 is damaged"});
    r.push_back({"slot 2 (empty) signature", (size_t)slot_position(n, 1) + 8, "slot 2 is damaged"});
    size_t at = (size_t)package_signed_size(n) + 2 * sizeof(PackageManifestSlot);
    for (const PackageEntry& entry : e) {
        r.push_back({entry.tag + " entry tag", at, "its tag differs"});
        r.push_back({entry.tag + " entry version", at + 4, "its version differs"});
        r.push_back({entry.tag + " entry size", at + 8, "its size differs"});
        size_t data = at + PACKAGE_ENTRY_HEAD_SIZE, size = entry.data.size();
        r.push_back({entry.tag + " data, first byte", data, "does not match its digest"});
        r.push_back({entry.tag + " data, middle byte", data + size / 2, "does not match its digest"});
        r.push_back({entry.tag + " data, last byte", data + size - 1, "does not match its digest"});
        at = data + size;
    }
    EXPECT_EQ(at, package.size());
    return r;
}

}  // namespace

// One flipped bit anywhere in a signed package: the keyed device refuses it
// before the partitioning step, so the eMMC and partition 2 keep every byte.
TEST(SignedPackage, EveryFlippedBitIsRefusedWithNothingWritten)
{
    Keys keys;
    const std::string package = signed_by({&keys.a});
    Reader r({&keys.a});
    for (const Region& region : regions_of(package)) {
        SCOPED_TRACE(region.name);
        std::string flipped = package;
        flipped[region.at] = (char)(flipped[region.at] ^ 0x01);
        RunResult run = r.run(flipped);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(ends_with(run.out, std::string(kBad))) << run.out;
        // The reason is the line before the end.
        std::string head = run.out.substr(0, run.out.size() - strlen(kBad));
        std::string reason = head.substr(head.rfind('\n', head.size() - 2) + 1);
        EXPECT_NE(reason.find(region.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.compare(0, 13, "bad package: "), 0) << reason;
        EXPECT_EQ(run.out.find(kPartitioning), std::string::npos);
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.before), "");
        EXPECT_EQ(r.sandbox.read("var/log/reboot.log").substr(0, 6), "reboot");
    }
}

// Cut at the end of the manifest, at every entry boundary and inside the
// last entry, or with bytes after the last entry: a device without a key
// refuses it before the partitioning step, as a keyed device does, so the
// partition table, partition 1, the modules' places, the version table and
// partition 2 all keep their bytes.
TEST(SignedPackage, CutOrLongerPackagesAreRefusedOnAKeylessDevice)
{
    const std::string package = manifest_package_bytes(entries());
    std::vector<std::pair<std::string, std::string>> cases;
    size_t at = (size_t)package_signed_size((long)entries().size()) + 2 * sizeof(PackageManifestSlot);
    cases.push_back({"cut after the manifest", package.substr(0, at)});
    for (const PackageEntry& e : entries()) {
        at += PACKAGE_ENTRY_HEAD_SIZE + e.data.size();
        if (at < package.size())
            cases.push_back({"cut after the " + e.tag + " entry", package.substr(0, at)});
    }
    cases.push_back({"cut inside the last entry", package.substr(0, package.size() - 1)});
    cases.push_back({"one byte appended", package + "x"});
    cases.push_back({"an entry appended", package + package_bytes({{"logo", 3, "logo"}}).substr(40)});

    Reader r;
    const DeviceBytes want = r.before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RunResult run = r.run(c.second);
        EXPECT_EQ(run.status, 1);
        std::string tail = std::string(c.second.size() < package.size() ? "it is cut short"
                                                                         : "something follows its last entry") +
                           "\n" + kBad;
        EXPECT_TRUE(ends_with(run.out, tail)) << run.out;
        EXPECT_EQ(run.out.find(kPartitioning), std::string::npos);
        EXPECT_EQ(run.out.find("[ reading"), std::string::npos);
        EXPECT_EQ(device_difference(device_bytes(r.sandbox), want), "");
    }
}

// An entry of 2 GiB less one byte, the most its size field holds, whose
// zeros (a sparse file) match its digest: the manifest check walks past it
// in 64 bits and finds the package whole, and the reader refuses it for
// what it is, a file too large, with nothing written.
TEST(SignedPackage, EntryOfTheLargestSizeIsRefusedForItsSize)
{
    const int32_t size = 0x7fffffff;
    // head -c 2147483647 /dev/zero | sha256sum
    const unsigned char zeros[] = {
        0x25, 0xba, 0x91, 0x87, 0xe4, 0xe7, 0xb8, 0x9d, 0x2a, 0x7f, 0x1a, 0x49, 0xf0, 0x15, 0x5c, 0x23,
        0x3e, 0xa8, 0xfe, 0x0b, 0x19, 0xc8, 0x81, 0xbc, 0x53, 0xd2, 0x3f, 0xd7, 0xb9, 0x3d, 0xed, 0xa0};
    std::string head = package_bytes(
        {{"kn", 5, ""}}, manifest_bytes({{"kn", 5, size, std::string((const char*)zeros, 32)}}, 1));
    head.replace(head.size() - 4, 4, le32_bytes(size));
    Reader r;
    DeviceBytes want = r.before;
    image_put(&want.emmc, 0, partition_table_sector(kBlocks));
    r.sandbox.write("mnt/updatesd/update.img", head);
    ASSERT_EQ(truncate(r.sandbox.path("mnt/updatesd/update.img").c_str(), (off_t)head.size() + size), 0);
    RunResult run = r.sandbox.run_updater({"0", "/mnt/updatesd/update.img"});
    EXPECT_EQ(run.status, 1);
    // The manifest holds (it is checked before the partitioning step); the
    // reader then refuses the package for its size.
    EXPECT_NE(run.out.find(std::string(kKeyless) + kPartitioning), std::string::npos) << run.out;
    EXPECT_TRUE(ends_with(run.out, std::string("bad package: it must be a file smaller than 2 GiB\n") + kBad))
        << run.out;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), want), "");
}

// Which keys a device trusts and which signed the package.
TEST(SignedPackage, TrustedKeys)
{
    Keys keys;
    std::string ida = key_id_hex(keys.a.pub), idb = key_id_hex(keys.b.pub);
    std::string bothKeys = public_key_pem(keys.a.pub) + "\n" + public_key_pem(keys.b.pub);
    std::string pemA = public_key_pem(keys.a.pub);
    struct Case {
        const char* name;
        std::string keyFile;  // "DIR": a folder in its place, "LINK": a link to nowhere
        std::string package;
        std::string line;     // the line before the partitioning step, or the reason
        bool taken;
    } cases[] = {
        {"signed by an unknown key", pemA, signed_by({&keys.b}),
         "bad package: it is signed only by keys this device does not trust (" + idb + ")", false},
        {"unknown key in slot 1, trusted key in slot 2", pemA, signed_by({&keys.b, &keys.a}),
         "package signed by trusted key " + ida, true},
        {"rotation: old and new key trusted, signed by the old", bothKeys, signed_by({&keys.a}),
         "package signed by trusted key " + ida, true},
        {"rotation: old and new key trusted, signed by the new", bothKeys, signed_by({&keys.b}),
         "package signed by trusted key " + idb, true},
        {"no slot filled", pemA, manifest_package_bytes(entries()),
         "bad package: it is not signed (no signature slot is filled)", false},
        {"no manifest at all", pemA, package_bytes(entries()),
         "bad package: it is not signed (it carries no manifest), and this device takes signed"
         " packages only", false},
        {"key file is a folder", "DIR", signed_by({&keys.a}),
         "the trusted-key file /etc/updater/trusted-keys is not a regular file of at most 64 KiB:"
         " no package is taken", false},
        {"key file a dangling link", "LINK", signed_by({&keys.a}),
         "the trusted-key file /etc/updater/trusted-keys cannot be read (No such file or"
         " directory): no package is taken", false},
        {"key file garbled", pemA.substr(0, 40) + "#" + pemA.substr(41), signed_by({&keys.a}),
         "the trusted-key file /etc/updater/trusted-keys holds something other than Ed25519 public"
         " keys (PEM): no package is taken", false},
        {"key file with a line after the key", pemA + "trust me\n", signed_by({&keys.a}),
         "package signed by trusted key " + ida, true},
        {"key file edited on a PC: a comment, blanks at line ends, CR LF", [&] {
             std::string edited = "# maker key\r\n";
             for (char c : pemA)
                 edited += c == '\n' ? std::string(" \r\n") : std::string(1, c);
             return edited;
         }(), signed_by({&keys.a}), "package signed by trusted key " + ida, true},
        {"key file of 17 keys", [&] {
             std::string many;
             for (int k = 0; k < TRUSTED_KEYS_MAX; ++k)
                 many += public_key_pem(key_pair_new().pub);
             return many + pemA;
         }(), signed_by({&keys.a}),
         "the trusted-key file /etc/updater/trusted-keys holds too many keys (at most 16): no package"
         " is taken", false},
        {"key file empty", "\n", signed_by({&keys.a}),
         "the trusted-key file /etc/updater/trusted-keys holds something other than Ed25519 public"
         " keys (PEM): no package is taken", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Reader r;
        if (k.keyFile == "DIR") {
            for (const char* folder : {"etc", "etc/updater", kKeyFile})
                mkdir(r.sandbox.path(folder).c_str(), 0755);
        } else if (k.keyFile == "LINK") {
            r.sandbox.write(kKeyFile, "");
            unlink(r.sandbox.path(kKeyFile).c_str());
            // To nowhere inside the sandbox: a link out is refused at start.
            EXPECT_EQ(symlink("../../nowhere/keys", r.sandbox.path(kKeyFile).c_str()), 0);
        } else {
            r.sandbox.write(kKeyFile, k.keyFile);
        }
        RunResult run = r.run(k.package, "1");
        EXPECT_EQ(run.status, 1);
        if (k.taken) {
            EXPECT_NE(run.out.find(k.line + "\n" + kPartitioning), std::string::npos) << run.out;
            EXPECT_TRUE(ends_with(run.out, "----------------------------------------------\n")) << run.out;
        } else {
            EXPECT_TRUE(ends_with(run.out, k.line + "\n" + kBad)) << run.out;
            EXPECT_EQ(run.out.find(kPartitioning), std::string::npos);
            EXPECT_EQ(device_difference(device_bytes(r.sandbox), r.before), "");
        }
    }
}

// A device without a key installs a signed package, saying once that it did
// not check the signatures, and an unsigned one exactly as before.
TEST(SignedPackage, KeylessDeviceInstallsSignedAndUnsignedPackages)
{
    Keys keys;
    Reader signedReader, plainReader;
    RunResult s = signedReader.run(signed_by({&keys.a}), "1");
    RunResult p = plainReader.run(package_bytes(entries()), "1");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(p.status, 1);
    // Checked before the partitioning step, as on a keyed device.
    EXPECT_NE(s.out.find(kChecking + std::string(kKeyless) + kPartitioning), std::string::npos) << s.out;
    EXPECT_EQ(p.out.find("Checking"), std::string::npos);
    EXPECT_EQ(p.out.find("manifest"), std::string::npos);
    EXPECT_EQ(p.out.find("signed"), std::string::npos);
    EXPECT_EQ(device_difference(device_bytes(signedReader.sandbox), device_bytes(plainReader.sandbox)), "");
}

// The card serves the checked bytes to the check and other bytes when the
// package is opened again to be written.  Changed data: the module it lies
// in is written but fails, is not recorded and is named at the end.
// Changed entry heads: the reader's records are not the manifest's, and
// nothing is written.
TEST(SignedPackage, CardThatChangesBytesAfterTheCheck)
{
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Keys keys;
    const std::string package = signed_by({&keys.a});
    const std::vector<PackageEntry> e = entries();
    const size_t fsData = package.size() - e[4].data.size();
    const size_t knHead = fsData - PACKAGE_ENTRY_HEAD_SIZE - e[3].data.size() - PACKAGE_ENTRY_HEAD_SIZE;
    struct Case {
        const char* name;
        bool keyed;
        size_t at;
        const char* tail;
    } cases[] = {
        {"a file system byte, keyed device", true, fsData + 0x40000 + 3,
         "\n!!!!!!  Update FAILED, not written: file system  !!!!!!\n"},
        {"a file system byte, keyless device", false, fsData + 5,
         "\n!!!!!!  Update FAILED, not written: file system  !!!!!!\n"},
        {"the kernel's version, keyed device", true, knHead + 4,
         "bad package: the kernel module read a second time is not what its manifest lists\n"
         "Bad update package: nothing was written.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        if (c.keyed)
            r.sandbox.write(kKeyFile, public_key_pem(keys.a.pub));
        r.sandbox.write("mnt/updatesd/update.img", package);
        std::string second = package;
        second[c.at] = (char)(second[c.at] ^ 0x40);
        r.sandbox.write("second.img", second);
        RunResult run = run_program({kUpdaterName, "1", "/mnt/updatesd/update.img"},
                                    {"UPDATER_ROOT=" + r.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                     "CARD_SECOND_BYTES=" + r.sandbox.path("second.img")},
                                    "", UPDATER_DYNAMIC_BIN);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(ends_with(run.out, c.tail)) << run.out;
        std::string table = read_range(r.sandbox.path("dev/mmcblk0"), table_position(kBlocks), 64);
        if (std::string(c.tail).find("FAILED") != std::string::npos) {
            EXPECT_NE(run.out.find("ERROR : the package changed since it was checked"), std::string::npos);
            EXPECT_EQ(table, version_table({2, 1, 3, 2, 1, 5, 1, 1}));  // the file system keeps 1
        } else {
            EXPECT_EQ(table, version_table({1, 1, 1, 1, 1, 1, 1, 1}));
        }
    }
#else
    GTEST_SKIP() << "needs the preloaded card library and a dynamically linked updater: "
                    "host builds without sanitizers only";
#endif
}

// The update sequence run in-process, without the entry's check before the
// partitioning step, and several times in one process: a keyed device still
// checks every package, and no run inherits an earlier run's verdict.
TEST(SignedPackage, UpdateSequenceChecksEveryPackageItself)
{
    Keys keys;
    Reader r;
    r.sandbox.enter();
    auto update = [&](const std::string& package, std::string* out) {
        r.sandbox.write("mnt/updatesd/update.img", package);
        return update_in_process("/mnt/updatesd/update.img", kBlocks, out);
    };
    std::string out;
    // Keyless: a signed package, then an unsigned one with other modules.
    EXPECT_EQ(update(signed_by({&keys.a}), &out), 1);
    EXPECT_EQ(out.find(kChecking + kKeyless), 0u) << out;
    EXPECT_EQ(update(package_bytes({{"logo", 4, "logo"}}), &out), 1);
    EXPECT_EQ(out.find("manifest"), std::string::npos) << out;
    EXPECT_NE(out.find("Updating Logo"), std::string::npos) << out;
    // Keyed: the unsigned one is refused, the signed one taken.
    r.sandbox.write(kKeyFile, public_key_pem(keys.a.pub));
    EXPECT_EQ(update(package_bytes({{"logo", 4, "logo"}}), &out), -16);
    EXPECT_TRUE(ends_with(out, std::string("this device takes signed packages only\n") + kBad)) << out;
    EXPECT_EQ(update(signed_by({&keys.a}), &out), 1);
    EXPECT_EQ(out.find(kChecking + "package signed by trusted key " + key_id_hex(keys.a.pub) + "\n"), 0u) << out;
}

// The entry's check before the partitioning step stands for the update
// sequence's only while the package is the file it took, as it stood: a
// package put in its place afterwards is checked again, and is taken or
// refused for what it is.
TEST(SignedPackage, EntryCheckStandsForTheFileItTookOnly)
{
    Keys keys;
    Reader r({&keys.a});
    r.sandbox.enter();
    const char* path = "/mnt/updatesd/update.img";
    auto entry_check = [&](const std::string& package) {
        r.sandbox.write("mnt/updatesd/update.img", package);
        int savedBlocks = g_mmcblk;
        g_mmcblk = (int)kBlocks;
        BuiltinInfoGetter store;
        int result = 0;
        stdout_captured([&] {
            store.Init(kBlocks);
            g_builtinInfo = &store;
            result = CheckSignedPackage(path, 0);
        });
        g_builtinInfo = nullptr;
        g_mmcblk = savedBlocks;
        return result;
    };
    const std::string unsignedLogo = manifest_package_bytes({{"logo", 4, fault_pattern(700, 8)}});
    std::string logo = unsignedLogo;
    package_sign_in_memory(&logo, keys.a, 0);
    std::string out;

    // The same file: not checked a second time.
    ASSERT_EQ(entry_check(signed_by({&keys.a})), 1);
    EXPECT_EQ(update_in_process(path, kBlocks, &out), 1);
    EXPECT_EQ(out.find(kChecking), std::string::npos) << out;
    EXPECT_NE(out.find("........Updating Kernel..."), std::string::npos) << out;

    // Another signed package put in its place: checked, and written.
    ASSERT_EQ(entry_check(signed_by({&keys.a})), 1);
    r.sandbox.write("mnt/updatesd/update.img", logo);
    EXPECT_EQ(update_in_process(path, kBlocks, &out), 1) << out;
    EXPECT_EQ(out.find(kChecking + "package signed by trusted key " + key_id_hex(keys.a.pub) + "\n"), 0u)
        << out;
    EXPECT_NE(out.find(".......Updating Logo..."), std::string::npos) << out;
    EXPECT_EQ(g_failedModules, 0);

    // One its maker did not sign: refused, nothing written.
    ASSERT_EQ(entry_check(logo), 1);
    DeviceBytes before = device_bytes(r.sandbox);
    r.sandbox.write("mnt/updatesd/update.img", unsignedLogo);
    EXPECT_EQ(update_in_process(path, kBlocks, &out), -16);
    EXPECT_TRUE(ends_with(out, kBad)) << out;
    EXPECT_EQ(device_difference(device_bytes(r.sandbox), before), "");
}
