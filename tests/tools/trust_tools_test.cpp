// The host tools' side of a device's trust: pkgtool create's rollback index,
// revoked keys and card files (a format 2 manifest), what info and verify
// show of them and how verify checks the card files beside a package, the
// refusals, and devsim show's account of the trust record a keyed update
// leaves on a sandbox device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/package_signing.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

#if defined(DEVSIM_BIN) && defined(PKGTOOL_BIN)

namespace {

// Runs the real pkgtool and devsim programs and judges them by exit status, printed text and the
// bytes they leave on disk. Each test builds its own Files, which owns a temporary folder with the
// sample modules, card files and keys, and whose create() calls pkgtool on them. The package tests
// compare the result with bytes built in memory by the fixtures, or edit a package by hand and
// pass it to verify. The device test goes on from there: it installs a package in a sandbox, then
// damages the stored record on the image one copy at a time.
const char kOpenssl[] = "/usr/bin/openssl";
// The tests run devsim init without giving a size, so this has to equal the size it picks by
// itself. Both record sectors below are counted back from it, and they are used in expected text
// and as the place of raw writes.
const uint32_t kBlocks = 7733248;  // devsim init's eMMC
// The trust record's two sectors: the device end less 0x1801000 and
// 0x2001000 bytes.
const uint32_t kRecordSector = kBlocks - 0x1801000 / 512;
const uint32_t kRecordCopySector = kBlocks - 0x2001000 / 512;

RunResult pkgtool(const std::vector<std::string>& args) { return run_tool(PKGTOOL_BIN, args); }
RunResult devsim(const std::vector<std::string>& args) { return run_tool(DEVSIM_BIN, args); }

std::string hex(const std::string& bytes)
{
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xe9 reaches %x as e9. As a negative
    // char it would widen to ffffffe9, and the three-byte buffer would keep only "ff".
    for (unsigned char c : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string id_of(const KeyPair& key)
{
    unsigned char id[PACKAGE_KEY_ID_SIZE];
    key_id_of(key.pub, id);
    // The length is passed because an id is raw bytes and may contain a zero, where a plain C
    // string would end. This is the form the manifest fixtures take; the tools' printed form comes
    // from key_id_hex.
    return std::string((const char*)id, sizeof id);
}

// A folder with two modules, a waveform configuration and its files, and
// key pairs made here (their PEM files beside them).
struct Files {
    Files()
    {
        // Runs before a test can ask for a key, since key() depends on the crypto library being
        // started. The members declared below are already initialised when this body runs, so temp
        // and the sample strings can be used here.
        EXPECT_EQ(crypto_start(), 0);
        write_file(at("kn.bin"), kn);
        write_file(at("boot.bin"), boot);
        mkdir(at("card").c_str(), 0755);
        write_file(at("card/wfconf.ini"), wfconf);
        write_file(at("card/a.wbf"), wbf);
        write_file(at("card/a.info"), info);
    }
    std::string at(const std::string& name) const { return temp.path(name); }
    // NAME.key and NAME.pub of a fresh key pair.
    KeyPair key(const std::string& name) const
    {
        // The pair is returned as well as written out, so a test can hand the PEM files to the
        // tools and use the same key in memory to work out the expected ids and signatures.
        KeyPair pair = key_pair_new();
        char text[256];
        EXPECT_EQ(pem_private_key_text(pair.seed, text, sizeof text), 1);
        write_file(at(name + ".key"), text);
        chmod(at(name + ".key").c_str(), 0600);
        write_file(at(name + ".pub"), public_key_pem(pair.pub));
        return pair;
    }
    // pkgtool create OUT of the two modules, with `extra` arguments.
    RunResult create(const std::string& out, const std::vector<std::string>& extra = {}) const
    {
        // The names, the numbers after the @ and the order must agree with entries(): the tests
        // compare this command's output byte for byte with a package built from that list.
        std::vector<std::string> args = {"create", out, "boot=" + at("boot.bin") + "@2",
                                         "kn=" + at("kn.bin") + "@5"};
        // The extra options come after OUT and the modules, so a test can end its list with an
        // option that lacks its value and have nothing follow it.
        args.insert(args.end(), extra.begin(), extra.end());
        return pkgtool(args);
    }
    std::vector<PackageEntry> entries() const { return {{"boot", 2, boot}, {"kn", 5, kn}}; }
    TempDir temp{"trust-tools"};
    // The sizes are part of the expected output. The tests spell out 7000 bytes for a.wbf, 28 for
    // wfconf.ini (13 + 15 characters with the newlines) and 8 for a.info, so a change to these
    // strings means changing those texts too.
    std::string kn = pattern(5000, 1), boot = pattern(300, 2);
    std::string wfconf = "wf_wbf=a.wbf\nwf_info=a.info\n", wbf = pattern(7000, 3), info = "panel 6\n";
};

}  // namespace

// The manifest is the fixtures' format 2 manifest byte for byte, signed in
// the first slot; info and verify show every field, in text and JSON.
TEST(PkgtoolTrust, CreateWritesFormat2AndInfoAndVerifyShowIt)
{
    Files f;
    KeyPair maker = f.key("maker"), leaked = f.key("leaked"), older = f.key("older");
    // A file of two PEM blocks, one after the other, shows that --revoke reads every key in a file
    // and not just the first.
    write_file(f.at("two.pub"), read_file(f.at("leaked.pub")) + read_file(f.at("older.pub")));
    // The package goes into the folder that holds the card files, because verify looks for them
    // beside it further down.
    std::string pkg = f.at("card/update.img");
    // The leaked key twice (alone and in a file of two) counts once.
    RunResult r = f.create(pkg, {"--rollback-index", "4294967295", "--revoke", f.at("leaked.pub"),
                                 "--card-file", f.at("card/wfconf.ini"), "--sign", f.at("maker.key"),
                                 "--revoke=" + f.at("two.pub"), "--card-file=" + f.at("card/a.wbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    ManifestTrust trust;
    trust.rollbackIndex = 4294967295u;
    // Keys are expected in the order they first appear on the command line, with the repeat
    // dropped: leaked, leaked, older becomes leaked, older. Card files keep their order too;
    // wfconf.ini before a.wbf would not survive sorting by name.
    trust.revoked = {id_of(leaked), id_of(older)};
    trust.cardFiles = {card_file_of("wfconf.ini", f.wfconf), card_file_of("a.wbf", f.wbf)};
    std::string expected = manifest_package_bytes(f.entries(), PACKAGE_DEFAULT_SLOTS, trust);
    // An Ed25519 signature depends only on the key and the message, so signing here gives the same
    // 64 bytes as pkgtool did and whole packages can be compared.
    package_sign_in_memory(&expected, maker, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two binary
    // packages.
    EXPECT_TRUE(read_file(pkg) == expected) << "not the fixtures' format 2 package";
    // Checks the format number where it lies in the file, 4 little-endian bytes at offset 48, so
    // that this does not rest on the fixtures alone.
    EXPECT_EQ(read_file(pkg).substr(48, 4), le32_bytes(PACKAGE_MANIFEST_VERSION_TRUST));

    const std::string trustLines =
        "rollback index  4294967295\n"
        "revoked key     " + key_id_hex(leaked.pub) + "\n"
        "revoked key     " + key_id_hex(older.pub) + "\n";
    r = pkgtool({"info", pkg, "--pub", f.at("maker.pub")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("manifest: format 2, SHA-256, 2 entries, 2 signature slots"), std::string::npos)
        << r.out;
    // The lines are searched for as one string, which also fixes their order and lets nothing
    // stand between the last card file and the first slot.
    EXPECT_NE(r.out.find(trustLines +
                         "card file       wfconf.ini, 28 bytes, SHA-256 " + hex(sha256_bytes(f.wfconf)) + "\n"
                         "card file       a.wbf, 7000 bytes, SHA-256 " + hex(sha256_bytes(f.wbf)) + "\n"
                         "slot 1: key id " + key_id_hex(maker.pub) + ", signature verifies\n"),
              std::string::npos)
        << r.out;
    r = pkgtool({"info", pkg, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  \"manifest\": {\"format\": 2, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    \"rollback_index\": 4294967295, \"revoked\": [\"" + key_id_hex(leaked.pub) +
                         "\", \"" + key_id_hex(older.pub) + "\"],\n"
                         "    \"card_files\": [{\"name\": \"wfconf.ini\", \"size\": 28, \"sha256\": \"" +
                         hex(sha256_bytes(f.wfconf)) + "\"}, {\"name\": \"a.wbf\", \"size\": 7000, "
                         "\"sha256\": \"" + hex(sha256_bytes(f.wbf)) + "\"}]},\n"),
              std::string::npos)
        << r.out;

    r = pkgtool({"verify", pkg, "--pub", f.at("maker.pub")});
    EXPECT_EQ(r.status, 0) << r.out;
    // Here the whole output is compared, so an extra line fails the test. The index and the
    // revoked keys are printed as in info, but a card file's line ends with the outcome of the
    // check in place of its digest.
    EXPECT_EQ(r.out, pkg + ": taken by a device trusting " + key_id_hex(maker.pub) +
                         " (signed by trusted key " + key_id_hex(maker.pub) + ")\n" +
                         "  rollback index  4294967295\n"
                         "  revoked key     " + key_id_hex(leaked.pub) + "\n"
                         "  revoked key     " + key_id_hex(older.pub) + "\n"
                         "  card file       wfconf.ini, 28 bytes: matches the file beside the package\n"
                         "  card file       a.wbf, 7000 bytes: matches the file beside the package\n");
    r = pkgtool({"verify", pkg, "--pub", f.at("maker.pub"), "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  \"signed_by\": \"" + key_id_hex(maker.pub) + "\",\n"
                         "  \"format\": 2,\n"
                         "  \"rollback_index\": 4294967295,\n"
                         "  \"revoked\": [\"" + key_id_hex(leaked.pub) + "\", \"" + key_id_hex(older.pub) + "\"],\n"
                         "  \"card_files\": [{\"name\": \"wfconf.ini\", \"size\": 28, \"sha256\": \"" +
                         hex(sha256_bytes(f.wfconf)) + "\", \"beside\": \"matches\"}, {\"name\": \"a.wbf\", "
                         "\"size\": 7000, \"sha256\": \"" + hex(sha256_bytes(f.wbf)) +
                         "\", \"beside\": \"matches\"}],\n"
                         "  \"card_files_match\": true,\n"
                         "  \"accepted\": true,\n"),
              std::string::npos)
        << r.out;
}

// Without the new options, or with only the default index, create writes
// format 1 as it always has, and info and verify print what they printed.
TEST(PkgtoolTrust, WithoutTrustTheManifestStaysFormat1)
{
    Files f;
    // No trust is passed to the fixture, and its bytes serve as the reference for both passes of
    // the loop.
    std::string format1 = manifest_package_bytes(f.entries());
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--rollback-index", "0"}}) {
        SCOPED_TRACE(extra.empty() ? "no option" : "--rollback-index 0");
        ASSERT_EQ(f.create(f.at("p.img"), extra).status, 0);
        EXPECT_TRUE(read_file(f.at("p.img")) == format1);
    }
    // p.img now comes from the last pass, the one with an explicit index of 0. That pass has just
    // been found equal to the reference, so the checks below hold for a package made without
    // options as well.
    RunResult r = pkgtool({"info", f.at("p.img")});
    EXPECT_EQ(r.out.find("rollback index"), std::string::npos) << r.out;
    r = pkgtool({"verify", f.at("p.img")});
    EXPECT_EQ(r.out, f.at("p.img") +
                         ": taken by a device without a trusted key (manifest checked, signatures not checked)\n");
    r = pkgtool({"verify", f.at("p.img"), "--json"});
    // With no card files listed, card_files_match is true: it means that nothing was found to be
    // wrong, not that some file was compared.
    EXPECT_NE(r.out.find("  \"format\": 1,\n  \"rollback_index\": 0,\n  \"revoked\": [],\n"
                         "  \"card_files\": [],\n  \"card_files_match\": true,\n"),
              std::string::npos)
        << r.out;
    // A format 2 manifest of an index alone says it has nothing else.
    ASSERT_EQ(f.create(f.at("q.img"), {"--rollback-index", "7"}).status, 0);
    r = pkgtool({"info", f.at("q.img")});
    EXPECT_NE(r.out.find("rollback index  7\nrevoked keys    none\ncard files      none\nslot 1: empty\n"),
              std::string::npos)
        << r.out;
}

// verify checks each card file against the file of its name in the
// package's folder: a changed one fails the check and says which.
TEST(PkgtoolTrust, VerifyChecksTheCardFilesBesideThePackage)
{
    Files f;
    std::string pkg = f.at("card/update.img");
    ASSERT_EQ(f.create(pkg, {"--card-file", f.at("card/wfconf.ini"), "--card-file", f.at("card/a.wbf"),
                             "--card-file", f.at("card/a.info")}).status, 0);
    std::string changed = f.wbf;
    // Flipping one bit keeps the length at 7000, so only the digest can give this change away. The
    // "one byte more" case covers the other path, where the size already differs.
    changed[100] ^= 1;
    struct Case {
        const char* name;
        std::string wbf;  // "" : no a.wbf beside the package
        bool fifo;
        // A listed file that is absent is reported but does not fail verify, while one that
        // differs or cannot be read gives status 1.
        int status;
        std::string line;  // a.wbf's line
        const char* beside;
    } cases[] = {
        {"all match", f.wbf, false, 0, "matches the file beside the package", "matches"},
        {"one byte changed", changed, false, 1,
         "DIFFERS from the file beside the package (its SHA-256 is another)", "differs"},
        {"one byte more", f.wbf + "x", false, 1,
         "DIFFERS from the file beside the package (it has 7001 bytes, the package lists 7000)", "differs"},
        {"not there", "", false, 0, "not beside the package", "missing"},
        {"a FIFO in its place", "", true, 1, "cannot be read beside the package (not a regular file)",
         "unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous case has to go first: mkfifo fails on a name that exists, and
        // the "not there" case needs the name free. The result is ignored because the file may
        // already be gone.
        unlink(f.at("card/a.wbf").c_str());
        if (c.fifo)
            ASSERT_EQ(mkfifo(f.at("card/a.wbf").c_str(), 0644), 0);
        else if (!c.wbf.empty())
            write_file(f.at("card/a.wbf"), c.wbf);
        RunResult r = pkgtool({"verify", pkg});
        EXPECT_EQ(r.status, c.status) << r.out;
        // The lines for wfconf.ini and a.info stay "matches" in every case, which shows that a bad
        // file neither stops the check of the next one nor affects its result.
        EXPECT_NE(r.out.find("  card file       wfconf.ini, 28 bytes: matches the file beside the package\n"
                             "  card file       a.wbf, 7000 bytes: " + c.line + "\n"
                             "  card file       a.info, 8 bytes: matches the file beside the package\n"),
                  std::string::npos)
            << r.out;
        std::string failure = pkg + ": the card file a.wbf beside it ";
        // An equality of two truths: the failure sentence must be there when the status is 1 and
        // must be missing when it is 0, as for the absent file.
        EXPECT_EQ(r.out.find(failure) != std::string::npos, c.status != 0) << r.out;
        r = pkgtool({"verify", pkg, "--json"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find("\"name\": \"a.wbf\", \"size\": 7000, \"sha256\": \"" + hex(sha256_bytes(f.wbf)) +
                             "\", \"beside\": \"" + c.beside + "\"}"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.status ? "\"card_files_match\": false" : "\"card_files_match\": true"),
                  std::string::npos);
        // "accepted" stays true even when a card file differs. It answers whether a device would
        // take the package itself; the card files have their own field and decide the exit status.
        EXPECT_NE(r.out.find("\"accepted\": true"), std::string::npos) << r.out;
    }
    // A package given by a name without a folder looks in the current one.
    unlink(f.at("card/a.wbf").c_str());
    write_file(f.at("card/a.wbf"), changed);
    // The exec makes pkgtool's status the status of the run. The program is started after the cd,
    // so PKGTOOL_BIN has to be an absolute path.
    RunResult r = run_program({"/bin/sh", "-c", "cd '" + f.at("card") + "' && exec " PKGTOOL_BIN " verify update.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("update.img: the card file a.wbf beside it is not the one the package lists"),
              std::string::npos)
        << r.out;
}

// Every refusal of the new options leaves OUT as it was, with the status of
// its kind: 2 for what the command line says, 1 for what the files hold.
TEST(PkgtoolTrust, CreateRefusals)
{
    Files f;
    // Only the PEM files are wanted here, so the returned pair is dropped.
    f.key("maker");
    std::string many;
    for (int k = 0; k < PACKAGE_MANIFEST_MAX_REVOKED; ++k)
        many += public_key_pem(key_pair_new().pub);
    // One file filled to the limit, so that adding one.pub goes over it by exactly one key. The
    // expected messages spell the limits out as 16, so they need changing if the constants do.
    write_file(f.at("sixteen.pub"), many);
    f.key("one");
    // The badly named files below do exist, so a refusal can only come from the name. They hold a
    // space, a two-byte UTF-8 letter, and 64 characters where 63 are allowed.
    write_file(f.at("a b"), "x");
    write_file(f.at("\xc3\xa9.wbf"), "x");
    write_file(f.at(std::string(64, 'n')), "x");
    write_file(f.at(std::string(63, 'n')), "x");
    mkdir(f.at("other").c_str(), 0755);
    // Another folder but the same last part as card/a.wbf. Card files are listed by that part
    // alone, so the two would clash in the package.
    write_file(f.at("other/a.wbf"), "another");
    mkfifo(f.at("fifo").c_str(), 0644);
    std::vector<std::string> seventeen;
    // The <= is meant: it makes c0 to c16, one file more than the limit of 16. Each adds two
    // strings, so the list ends with 34.
    for (int k = 0; k <= PACKAGE_MANIFEST_MAX_CARD_FILES; ++k) {
        std::string name = f.at("c" + std::to_string(k));
        write_file(name, "c");
        seventeen.insert(seventeen.end(), {"--card-file", name});
    }
    const std::string badName = "a card file's name must be 1 to 63 printable ASCII characters";
    // Begins with the quote that closes the rejected value, so each case only adds the value in
    // front of it.
    const std::string badIndex = "': a decimal number from 0 to 4294967295\n";
    struct Case {
        std::vector<std::string> args;
        // Too many card files gives 2, since the command line alone shows the count. Too many keys
        // gives 1, since the count is known only after the --revoke files are read. A folder
        // splits the same way: "other/" has no usable name (2), while "other" has one but cannot
        // be read as a file (1).
        int status;
        // Some cases leave out the end of the message, such as a key id made afresh on each run.
        // The index cases include "+1" and " 1", which strtoul would accept, and "00000000001",
        // whose value is 1 but which has eleven digits where the largest index has ten.
        std::string err;  // what standard error begins with
    } cases[] = {
        {{"--rollback-index", "-1"}, 2, "pkgtool create: bad rollback index '-1" + badIndex},
        {{"--rollback-index", "+1"}, 2, "pkgtool create: bad rollback index '+1" + badIndex},
        {{"--rollback-index", ""}, 2, "pkgtool create: bad rollback index '" + badIndex},
        {{"--rollback-index", "0x10"}, 2, "pkgtool create: bad rollback index '0x10" + badIndex},
        {{"--rollback-index", " 1"}, 2, "pkgtool create: bad rollback index ' 1" + badIndex},
        {{"--rollback-index", "4294967296"}, 2, "pkgtool create: bad rollback index '4294967296" + badIndex},
        {{"--rollback-index", "00000000001"}, 2, "pkgtool create: bad rollback index '00000000001" + badIndex},
        {{"--rollback-index"}, 2, "pkgtool create: option '--rollback-index' needs a value\n"},
        {{"--revoke"}, 2, "pkgtool create: option '--revoke' needs a value\n"},
        {{"--card-file"}, 2, "pkgtool create: option '--card-file' needs a value\n"},
        {{"--revoke", f.at("sixteen.pub"), "--revoke", f.at("one.pub")}, 1,
         "pkgtool create: a package revokes at most 16 keys (as many as a device's record holds); the"
         " --revoke files hold 17\n"},
        {{"--sign", f.at("maker.key"), "--revoke", f.at("one.pub"), "--revoke", f.at("maker.pub")}, 1,
         "pkgtool create: a package may not revoke the key that signs it (key id "},
        {{"--revoke", f.at("maker.key")}, 1,
         "pkgtool create: " + f.at("maker.key") + " holds something other than Ed25519 public keys"},
        {{"--revoke", f.at("fifo")}, 1, "pkgtool create: cannot read " + f.at("fifo") + ": not a regular file"},
        {{"--card-file", f.at("a b")}, 2, "pkgtool create: bad card file '" + f.at("a b") + "': " + badName},
        {{"--card-file", f.at("\xc3\xa9.wbf")}, 2, "pkgtool create: bad card file '" + f.at("\xc3\xa9.wbf")},
        {{"--card-file", f.at(std::string(64, 'n'))}, 2, "pkgtool create: bad card file '"},
        {{"--card-file", f.at("other/")}, 2, "pkgtool create: bad card file '" + f.at("other/") + "'"},
        {{"--card-file", f.at("other/..")}, 2, "pkgtool create: bad card file '" + f.at("other/..") + "'"},
        {{"--card-file", f.at("card/a.wbf"), "--card-file", f.at("other/a.wbf")}, 2,
         "pkgtool create: two card files named a.wbf ('" + f.at("card/a.wbf") + "' and '" +
             f.at("other/a.wbf") + "'): the update folder holds one\n"},
        {{"--card-file", f.at("out.pkg")}, 2,
         "pkgtool create: the card file '" + f.at("out.pkg") + "' has the package's own name\n"},
        {seventeen, 2, "pkgtool create: a package lists at most 16 card files, not 17\n"},
        {{"--card-file", f.at("fifo")}, 1,
         "pkgtool create: cannot read the card file " + f.at("fifo") + ": not a regular file\n"},
        {{"--card-file", f.at("missing")}, 1,
         "pkgtool create: cannot read the card file " + f.at("missing") + ": No such file or directory\n"},
        {{"--card-file", f.at("other")}, 1,
         "pkgtool create: cannot read the card file " + f.at("other") + ": not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Written again for every case, so that one that did overwrite it would not make the
        // following cases fail too. It also means that out.pkg exists when it is named as a card
        // file.
        write_file(f.at("out.pkg"), "the package of yesterday");
        RunResult r = f.create(f.at("out.pkg"), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(read_file(f.at("out.pkg")), "the package of yesterday");
    }
    // At the limits: 16 keys, 16 card files, a name of 63 characters.
    seventeen.resize(2 * (PACKAGE_MANIFEST_MAX_CARD_FILES - 1));
    seventeen.insert(seventeen.end(), {"--card-file", f.at(std::string(63, 'n'))});
    seventeen.insert(seventeen.end(), {"--revoke", f.at("sixteen.pub"), "--sign", f.at("maker.key")});
    RunResult r = f.create(f.at("full.pkg"), seventeen);
    EXPECT_EQ(r.status, 0) << r.err;
    // full.pkg was written to the folder where the card files lie, so verify finds them all beside
    // it.
    r = pkgtool({"verify", f.at("full.pkg"), "--pub", f.at("maker.pub")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  card file       " + std::string(63, 'n') + ", 1 bytes: matches"), std::string::npos)
        << r.out;
}

// A package's own revocations count as a device's do: a signature by a key
// the package revokes is no signature, in verify, and sign and attach will
// not put one in.  Keys made by OpenSSL are revoked as pkgtool's are.
TEST(PkgtoolTrust, RevokedKeysSignNothing)
{
    if (access(kOpenssl, X_OK) != 0)
        GTEST_SKIP() << "no openssl";
    Files f;
    KeyPair maker = f.key("maker");
    ASSERT_EQ(run_program({kOpenssl, "genpkey", "-algorithm", "ed25519", "-out", f.at("leaked.key")}).status, 0);
    ASSERT_EQ(run_program({kOpenssl, "pkey", "-in", f.at("leaked.key"), "-pubout", "-out", f.at("leaked.pub")})
                  .status, 0);
    RunResult der = run_program({kOpenssl, "pkey", "-pubin", "-in", f.at("leaked.pub"), "-outform", "DER"});
    // An Ed25519 public key in DER is a 12-byte header followed by the 32 key bytes, 44 in all.
    // The test stops here on any other length, because the memcpy below reads up to that end.
    ASSERT_EQ(der.out.size(), 44u);
    unsigned char leakedPub[ED25519_KEY_SIZE];
    memcpy(leakedPub, der.out.data() + 12, sizeof leakedPub);
    const std::string leakedId = key_id_hex(leakedPub);

    // The leaked key signs a package that revokes it: refused by create.
    RunResult r = f.create(f.at("self.img"), {"--sign", f.at("leaked.key"), "--revoke", f.at("leaked.pub")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool create: a package may not revoke the key that signs it (key id " + leakedId +
                         ", in " + f.at("leaked.pub") + ")\n");
    EXPECT_FALSE(file_exists(f.at("self.img")));

    std::string pkg = f.at("next.img");
    ASSERT_EQ(f.create(pkg, {"--sign", f.at("maker.key"), "--revoke", f.at("leaked.pub")}).status, 0);
    // Kept for two uses: to show that the refused sign and attach changed nothing, and as the base
    // of the hand-made packages further down.
    std::string before = read_file(pkg);
    r = pkgtool({"sign", pkg, "--key", f.at("leaked.key")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool sign: a package may not revoke the key that signs it: " + pkg +
                         " revokes key id " + leakedId + "\n");
    ASSERT_EQ(pkgtool({"tbs", pkg, f.at("next.tbs")}).status, 0);
    // OpenSSL signs the very bytes that tbs wrote out, so the signature is a genuine one. It is
    // attach's check for revoked keys that has to stop it, not a failed verification.
    ASSERT_EQ(run_program({kOpenssl, "pkeyutl", "-sign", "-rawin", "-inkey", f.at("leaked.key"), "-in",
                           f.at("next.tbs"), "-out", f.at("next.sig")}).status, 0);
    r = pkgtool({"attach", pkg, "--pub", f.at("leaked.pub"), "--sig", f.at("next.sig")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool attach: a package may not revoke the key that signs it: " + pkg +
                         " revokes key id " + leakedId + "\n");
    EXPECT_TRUE(read_file(pkg) == before);

    // Its signature put in the second slot by other means counts for
    // nothing: a device trusting only the leaked key refuses the package, one
    // trusting the maker's too takes it by the maker's, and one that trusts
    // only the leaked key refuses a package only it signed that revokes it.
    std::string cosigned = before;
    unsigned char id[PACKAGE_KEY_ID_SIZE];
    key_id_of(leakedPub, id);
    std::string sig = read_file(f.at("next.sig"));
    // The 8-byte key id goes at the start of the slot's record and the 64-byte signature right
    // after it. Both replace as many bytes as they bring, so the package keeps its length and
    // nothing behind them moves.
    cosigned.replace((size_t)slot_position(2, 1, 16 + 8), 8, (const char*)id, 8);
    cosigned.replace((size_t)slot_position(2, 1, 16 + 8) + 8, 64, sig);
    write_file(pkg, cosigned);
    r = pkgtool({"verify", pkg, "--pub", f.at("leaked.pub")});
    EXPECT_EQ(r.status, 1) << r.out;
    // The message sorts the signers by reason: the maker's signature is good but not trusted by
    // this device, and the leaked key is trusted but revoked by the package itself.
    EXPECT_NE(r.out.find("  bad package: it is signed only by keys this device does not trust (" +
                         key_id_hex(maker.pub) + ") or has revoked (" + leakedId + ")\n"),
              std::string::npos)
        << r.out;
    // The leaked key comes first in this file and is trusted, yet signed_by must name the maker: a
    // revoked key has to be passed over without ending the search.
    write_file(f.at("both.pub"), read_file(f.at("leaked.pub")) + read_file(f.at("maker.pub")));
    r = pkgtool({"verify", pkg, "--pub", f.at("both.pub"), "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  \"signed_by\": \"" + key_id_hex(maker.pub) + "\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \"revoked\": [\"" + leakedId + "\"],\n"), std::string::npos) << r.out;
    std::string alone = cosigned;
    // Moves the leaked key's record into the first slot, over the maker's, and then fills the
    // second with zero bytes, so that the revoked signature is the only one left. The source is
    // read from cosigned, which these edits do not touch.
    alone.replace((size_t)slot_position(2, 0, 16 + 8), sizeof(PackageManifestSlot),
                  cosigned.substr((size_t)slot_position(2, 1, 16 + 8), sizeof(PackageManifestSlot)));
    alone.replace((size_t)slot_position(2, 1, 16 + 8), sizeof(PackageManifestSlot),
                  std::string(sizeof(PackageManifestSlot), '\0'));
    write_file(pkg, alone);
    r = pkgtool({"verify", pkg, "--pub", f.at("leaked.pub")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("  bad package: signed only by revoked key " + leakedId + "\n"), std::string::npos)
        << r.out;
}

// The trust record a keyed update leaves, as devsim show reads it from the
// sandbox and from the eMMC image alone; a damaged one is said to be so.
// And the card files the package signed reach the waveform tool.
TEST(DevsimTrust, ShowReadsTheRecordAKeyedUpdateLeaves)
{
    Files f;
    f.key("maker");
    KeyPair leaked = f.key("leaked");
    std::string root = f.at("root");
    ASSERT_EQ(devsim({"init", root, "--trust", f.at("maker.pub")}).status, 0);
    const std::string sector = "trust record (sectors " + std::to_string(kRecordSector) + " and " +
                               std::to_string(kRecordCopySector) + ")  ";
    const std::string copy0 = "  copy 0, sector " + std::to_string(kRecordSector) + ": ";
    const std::string copy1 = "  copy 1, sector " + std::to_string(kRecordCopySector) + ": ";
    RunResult show = devsim({"show", root});
    // The blank lines and the "result record (" heading in the search string mark both ends of the
    // block, so an extra line within it would fail the test.
    EXPECT_NE(show.out.find("\n\n" + sector + "none: no rollback floor, no revoked key\n" + copy0 +
                            "blank (never written)\n" + copy1 + "blank (never written)\n\nresult record ("),
              std::string::npos)
        << show.out;

    ASSERT_EQ(f.create(f.at("card/update.img"),
                       {"--sign", f.at("maker.key"), "--rollback-index", "3", "--revoke", f.at("leaked.pub"),
                        "--card-file", f.at("card/wfconf.ini"), "--card-file", f.at("card/a.wbf"),
                        "--card-file", f.at("card/a.info")}).status, 0);
    // devsim run is given only the package's path, so the test itself puts the signed card files
    // into the sandbox's update folder.
    for (const char* name : {"wfconf.ini", "a.wbf", "a.info"})
        write_file(root + "/mnt/updatesd/" + name, read_file(f.at(std::string("card/") + name)));
    RunResult run = devsim({"run", root, f.at("card/update.img")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A log that is not empty is the sign that the waveform tool was run.
    EXPECT_NE(read_file(root + "/var/log/update-wf.log"), "");

    const std::string record = sector + "rollback index 3, 1 revoked key\n  revoked  key id " +
                               key_id_hex(leaked.pub) + "\n";
    show = devsim({"show", root});
    EXPECT_EQ(show.status, 0);
    // One update writes both copies with the same sequence number, 1, and with equal numbers copy
    // 0 is the one taken.
    EXPECT_NE(show.out.find("\n\n" + record + copy0 + "valid, sequence 1, taken\n" + copy1 +
                            "valid, sequence 1\n\nresult record ("),
              std::string::npos)
        << show.out;
    // Given the image file instead of the sandbox folder, show has to find the record at the same
    // sectors from the image alone.
    RunResult image = devsim({"show", root + "/dev/mmcblk0"});
    EXPECT_NE(image.out.find("\n\n" + record + copy0), std::string::npos) << image.out;
    EXPECT_NE(image.out.find("\nreboot flag and LED"), std::string::npos) << image.out;

    // One copy damaged: the record stands on the other.
    write_range(root + "/dev/mmcblk0", (uint64_t)kRecordSector * 512 + 12, "\x09");
    show = devsim({"show", root});
    EXPECT_EQ(show.status, 0);
    // The record's own lines are the same as before; only "taken" has moved to copy 1.
    EXPECT_NE(show.out.find(record + copy0 + "damaged\n" + copy1 + "valid, sequence 1, taken\n"),
              std::string::npos)
        << show.out;
    // Both: the record is damaged, and says what needs doing.
    write_range(root + "/dev/mmcblk0", (uint64_t)kRecordCopySector * 512 + 12, "\x09");
    show = devsim({"show", root});
    // The status is still 0: show reports a damaged record as a finding and does not fail because
    // of it.
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find(sector + "the device's trust record is damaged: neither copy is whole, so its"
                                     " rollback floor and revoked keys are unknown until the factory"
                                     " provisions it again\n" +
                            copy0 + "damaged\n" + copy1 + "damaged\n"),
              std::string::npos)
        << show.out;
}

#endif
