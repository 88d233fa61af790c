// Signing packages with pkgtool, and working with OpenSSL both ways: keys
// made by either tool, signatures made by either tool, checked by the other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/package_info.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"
#include "fixtures/package_signing.h"

namespace {

const char kOpenssl[] = "/usr/bin/openssl";

RunResult pkgtool(const std::vector<std::string>& args) { return run_tool(PKGTOOL_BIN, args); }
RunResult openssl(const std::vector<std::string>& args) { return run_tool(kOpenssl, args); }

// A temporary folder with two modules and a package of them.
struct Files {
    Files()
    {
        write_file(at("kn.bin"), kn);
        write_file(at("boot.bin"), boot);
    }
    std::string at(const std::string& name) const { return temp.path(name); }
    // pkgtool create of the two modules, with `extra` arguments.
    RunResult create(const std::string& name, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"create", at(name), "boot=" + at("boot.bin") + "@2",
                                         "kn=" + at("kn.bin") + "@5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return pkgtool(args);
    }
    TempDir temp{"pkgtool-sign"};
    std::string kn = pattern(5000, 1), boot = pattern(300, 2);
};

bool have_openssl()
{
    return access(kOpenssl, X_OK) == 0;
}

// The signature in slot `slot` (from 0) of a package of two entries.
std::string slot_signature(const std::string& package, int slot)
{
    return package.substr((size_t)slot_position(2, slot) + PACKAGE_KEY_ID_SIZE, PACKAGE_SIGNATURE_SIZE);
}

}  // namespace

TEST(PkgtoolKeys, KeygenWritesPemKeysOpensslReads)
{
    if (!have_openssl())
        GTEST_SKIP() << "no openssl";
    Files f;
    RunResult r = pkgtool({"keygen", f.at("maker")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(f.at("maker.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The private key is never printed; the key id is.
    std::string pub = read_file(f.at("maker.pub"));
    EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(r.out.find(read_file(f.at("maker.key")).substr(28, 20)), std::string::npos);

    // OpenSSL reads the private key and derives the same public key file.
    RunResult derived = openssl({"pkey", "-in", f.at("maker.key"), "-pubout"});
    EXPECT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(derived.out, pub);
    // The id printed is the first 8 bytes of SHA-256 of the raw key, the
    // DER's last 32 bytes.
    RunResult der = openssl({"pkey", "-pubin", "-in", f.at("maker.pub"), "-outform", "DER"});
    ASSERT_EQ(der.out.size(), 44u);
    unsigned char key[32];
    memcpy(key, der.out.data() + 12, 32);
    ASSERT_EQ(crypto_start(), 0);
    EXPECT_EQ(r.out, "key id " + key_id_hex(key) + "\nprivate key " + f.at("maker.key") +
                         " (keep it secret), public key " + f.at("maker.pub") + "\n");

    // Never over an existing key.
    RunResult again = pkgtool({"keygen", f.at("maker")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pkgtool keygen: " + f.at("maker.key") + " exists already: choose another NAME\n");
    EXPECT_EQ(read_file(f.at("maker.pub")), pub);
}

// pkgtool's signature checks with openssl pkeyutl; a key made by openssl
// signs with pkgtool; a signature made by openssl goes in with attach.
TEST(PkgtoolKeys, SignaturesWorkBothWaysWithOpenssl)
{
    if (!have_openssl())
        GTEST_SKIP() << "no openssl";
    Files f;
    ASSERT_EQ(pkgtool({"keygen", f.at("ours")}).status, 0);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", f.at("theirs.key")}).status, 0);
    ASSERT_EQ(openssl({"pkey", "-in", f.at("theirs.key"), "-pubout", "-out", f.at("theirs.pub")}).status, 0);

    // Ours, checked by openssl over the bytes tbs gives.
    RunResult r = f.create("ours.img", {"--sign", f.at("ours.key")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(pkgtool({"tbs", f.at("ours.img"), f.at("ours.tbs")}).status, 0);
    EXPECT_EQ(pkgtool({"tbs", f.at("ours.img"), "-"}).out, read_file(f.at("ours.tbs")));
    EXPECT_EQ(read_file(f.at("ours.tbs")), read_file(f.at("ours.img")).substr(0, (size_t)package_signed_size(2)));
    write_file(f.at("ours.sig"), slot_signature(read_file(f.at("ours.img")), 0));
    RunResult v = openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", f.at("ours.pub"), "-in",
                           f.at("ours.tbs"), "-sigfile", f.at("ours.sig")});
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    // Their key, used by pkgtool sign.
    ASSERT_EQ(f.create("theirs.img").status, 0);
    r = pkgtool({"sign", f.at("theirs.img"), "--key", f.at("theirs.key")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pkgtool({"verify", f.at("theirs.img"), "--pub", f.at("theirs.pub")}).status, 0);

    // Their signature, made with openssl pkeyutl -sign -rawin, attached.
    ASSERT_EQ(f.create("hsm.img").status, 0);
    ASSERT_EQ(pkgtool({"tbs", f.at("hsm.img"), f.at("hsm.tbs")}).status, 0);
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", f.at("theirs.key"), "-in", f.at("hsm.tbs"),
                       "-out", f.at("hsm.sig")}).status, 0);
    std::string before = read_file(f.at("hsm.img"));
    r = pkgtool({"attach", f.at("hsm.img"), "--pub", f.at("ours.pub"), "--sig", f.at("hsm.sig")});
    EXPECT_EQ(r.status, 1);  // not ours: nothing written
    EXPECT_EQ(read_file(f.at("hsm.img")), before);
    r = pkgtool({"attach", f.at("hsm.img"), "--pub", f.at("theirs.pub"), "--sig", f.at("hsm.sig")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slot_signature(read_file(f.at("hsm.img")), 0), read_file(f.at("hsm.sig")));
    r = pkgtool({"verify", f.at("hsm.img"), "--pub", f.at("theirs.pub")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pkgtool({"verify", f.at("hsm.img"), "--pub", f.at("ours.pub")}).status, 1);
    // Signing moves nothing: only the slot differs.
    std::string after = read_file(f.at("hsm.img"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, (size_t)slot_position(2, 0)), before.substr(0, (size_t)slot_position(2, 0)));
    EXPECT_EQ(after.substr((size_t)slot_position(2, 1)), before.substr((size_t)slot_position(2, 1)));
}

// Key rotation: a second signature in the second slot; a device that trusts
// either key takes the package.  And what verify says in each case.
TEST(PkgtoolVerify, RotationAndRefusals)
{
    Files f;
    ASSERT_EQ(pkgtool({"keygen", f.at("old")}).status, 0);
    ASSERT_EQ(pkgtool({"keygen", f.at("new")}).status, 0);
    ASSERT_EQ(pkgtool({"keygen", f.at("other")}).status, 0);
    ASSERT_EQ(f.create("both.img", {"--sign", f.at("old.key")}).status, 0);
    RunResult r = pkgtool({"sign", f.at("both.img"), "--key", f.at("new.key")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": slot 2 signed by key id "), std::string::npos) << r.out;
    // Signing again with the same key replaces its own slot.
    r = pkgtool({"sign", f.at("both.img"), "--key", f.at("new.key")});
    EXPECT_NE(r.out.find(": slot 2 signed by key id "), std::string::npos) << r.out;
    r = pkgtool({"sign", f.at("both.img"), "--key", f.at("other.key")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool sign: every signature slot of the package is filled; give --slot N to replace one\n");

    ASSERT_EQ(f.create("plain.img").status, 0);
    write_file(f.at("old.img"), package_bytes({{"kn", 5, f.kn}}));
    std::string tampered = read_file(f.at("both.img"));
    tampered[tampered.size() - 1] ^= 1;
    write_file(f.at("tampered.img"), tampered);
    write_file(f.at("two.pub"), read_file(f.at("old.pub")) + read_file(f.at("new.pub")));

    struct Case {
        const char* name;
        std::string package;
        std::vector<std::string> pubs;
        int status;
        const char* says;
    } cases[] = {
        {"old key trusted", "both.img", {"old.pub"}, 0, "(signed by trusted key "},
        {"new key trusted", "both.img", {"new.pub"}, 0, "(signed by trusted key "},
        {"both trusted, in one file", "both.img", {"two.pub"}, 0, "(signed by trusted key "},
        {"another key", "both.img", {"other.pub"}, 1,
         "  bad package: it is signed only by keys this device does not trust ("},
        {"no key: signatures not checked", "both.img", {}, 0,
         "taken by a device without a trusted key (manifest checked, signatures not checked)"},
        {"no slot filled", "plain.img", {"old.pub"}, 1,
         "  bad package: it is not signed (no signature slot is filled)"},
        {"an older package, no key", "old.img", {}, 0, "taken by a device without a trusted key (no manifest)"},
        {"an older package, a key", "old.img", {"old.pub"}, 1,
         "  bad package: it is not signed (it carries no manifest), and this device takes signed packages only"},
        {"tampered, no key", "tampered.img", {}, 1, "does not match its digest"},
        {"tampered, a key", "tampered.img", {"old.pub"}, 1, "does not match its digest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify", f.at(c.package)};
        for (const std::string& pub : c.pubs)
            args.insert(args.end(), {"--pub", f.at(pub)});
        r = pkgtool(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        args.push_back("--json");
        RunResult json = pkgtool(args);
        EXPECT_EQ(json.status, c.status);
        EXPECT_NE(json.out.find(c.status == 0 ? "\"accepted\": true" : "\"accepted\": false"),
                  std::string::npos) << json.out;
    }

    // A package that does not match its manifest is not signed.
    std::string before = read_file(f.at("tampered.img"));
    r = pkgtool({"sign", f.at("tampered.img"), "--key", f.at("old.key"), "--slot", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not match its digest"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(f.at("tampered.img")), before);
}

TEST(PkgtoolVerify, BadUsage)
{
    Files f;
    ASSERT_EQ(pkgtool({"keygen", f.at("k")}).status, 0);
    ASSERT_EQ(f.create("p.img").status, 0);
    // A key that is a FIFO is refused, not waited on.
    ASSERT_EQ(mkfifo(f.at("fifo").c_str(), 0644), 0);
    const std::string notAKeyFile = ": not a regular file of at most 65536 bytes\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // what standard error begins with
    } cases[] = {
        {{"sign", f.at("p.img"), "--key", f.at("fifo")}, 1, "pkgtool sign: cannot read " + f.at("fifo") + notAKeyFile},
        {{"verify", f.at("p.img"), "--pub", f.at("fifo")}, 1,
         "pkgtool verify: cannot read " + f.at("fifo") + notAKeyFile},
        {{"sign", f.at("p.img")}, 2, "pkgtool sign: no --key KEY given\n"},
        {{"sign", f.at("p.img"), "--key"}, 2, "pkgtool sign: option '--key' needs a value\n"},
        {{"sign", f.at("p.img"), "--key", f.at("k.key"), "--slot", "3"}, 1,
         "pkgtool sign: the package has 2 signature slots, no slot 3\n"},
        {{"sign", f.at("p.img"), "--key", f.at("k.key"), "--slot", "0"}, 2, "pkgtool sign: bad slot '0': 1 to 4\n"},
        {{"sign", f.at("p.img"), "--key", f.at("k.pub")}, 1,
         "pkgtool sign: " + f.at("k.pub") + " is not an Ed25519 private key (PEM, PKCS#8)\n"},
        {{"sign", f.at("kn.bin"), "--key", f.at("k.key")}, 1,
         "pkgtool sign: " + f.at("kn.bin") + " carries no manifest (pkgtool create writes one)\n"},
        {{"verify", f.at("p.img"), "--pub", f.at("k.key")}, 1,
         "pkgtool verify: " + f.at("k.key") + " holds something other than Ed25519 public keys"},
        {{"attach", f.at("p.img"), "--pub", f.at("k.pub"), "--sig", f.at("boot.bin")}, 1,
         "pkgtool attach: " + f.at("boot.bin") + " is not a raw Ed25519 signature (64 bytes; it has 300)\n"},
        {{"tbs", f.at("p.img")}, 2, "pkgtool tbs: PKG and OUT are needed\n"},
        {{"create", f.at("q.img"), "kn=" + f.at("kn.bin"), "--sign", f.at("k.pub")}, 1,
         "pkgtool create: " + f.at("k.pub") + " is not an Ed25519 private key (PEM, PKCS#8)\n"},
    };
    // A package that is no regular file is refused as the updater refuses
    // it: a FIFO is not waited on, a device is not read as a package.
    write_file(f.at("zero.sig"), std::string(PACKAGE_SIGNATURE_SIZE, '\0'));
    std::vector<Case> notPackages;
    for (const std::string& path : {f.at("fifo"), std::string("/dev/zero")}) {
        const std::string refused = ": cannot read " + path + ": not a regular file\n";
        notPackages.push_back({{"sign", path, "--key", f.at("k.key")}, 1, "pkgtool sign" + refused});
        notPackages.push_back({{"tbs", path, f.at("t.tbs")}, 1, "pkgtool tbs" + refused});
        notPackages.push_back({{"attach", path, "--pub", f.at("k.pub"), "--sig", f.at("zero.sig")}, 1,
                               "pkgtool attach" + refused});
        notPackages.push_back({{"verify", path}, 1, "pkgtool verify" + refused});
    }
    for (const Case& c : notPackages) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = pkgtool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(file_exists(f.at("t.tbs")));
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (have_openssl()) {
        // A key kept encrypted is named so, with the way to decrypt it.
        ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:x", "-out",
                           f.at("locked.key")}).status, 0);
        const std::string locked = f.at("locked.key") +
                                   " holds an encrypted private key: decrypt it first (openssl pkey -in " +
                                   f.at("locked.key") + " -out PLAIN.key asks for its passphrase) and give PLAIN.key\n";
        all.push_back({{"sign", f.at("p.img"), "--key", f.at("locked.key")}, 1, "pkgtool sign: " + locked});
        all.push_back({{"create", f.at("q.img"), "kn=" + f.at("kn.bin"), "--sign", f.at("locked.key")}, 1,
                       "pkgtool create: " + locked});
    }
    std::string before = read_file(f.at("p.img"));
    for (const Case& c : all) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = pkgtool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    EXPECT_EQ(read_file(f.at("p.img")), before);
    EXPECT_FALSE(file_exists(f.at("q.img")));
}
