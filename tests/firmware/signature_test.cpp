// Keys in PEM, the manifest reader's refusals, the walk's report, and the
// writer's copy check.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "firmware/copy_check.h"
#include "firmware/manifest.h"
#include "firmware/signature.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"
#include "fixtures/package_signing.h"

namespace {

struct Crypto {
    Crypto() { EXPECT_EQ(crypto_start(), 0); }
};

int public_keys(const std::string& text, TrustedKeys* keys)
{
    keys->count = 0;
    return pem_public_keys(text.data(), text.size(), keys);
}

}  // namespace

// What a key file may hold, with OpenSSL as the judge: a text that
// `openssl pkey -pubin` reads as an Ed25519 key is read, one it cannot read
// is refused.  Where the judge does not apply (marked), the row says why.
// The Ed25519 DER prefix is fixed; an X25519 key (OID 1.3.101.110) has the
// same length and must not pass.
TEST(PemKeys, PublicKeyFiles)
{
    Crypto crypto;
    KeyPair a = key_pair_new(), b = key_pair_new();
    std::string pa = public_key_pem(a.pub), pb = public_key_pem(b.pub);
    std::string body = pa.substr(27, 60);  // after "-----BEGIN PUBLIC KEY-----\n"
    const std::string begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
    auto block = [&](const std::string& b1, const std::string& lead = "", const std::string& tail = "\n") {
        return lead + begin + tail + b1 + tail + lead + end + tail;
    };
    std::string x25519 = block("MCowBQYDK2VuAyEA" + body.substr(16));
    std::string privateKey = [&] {
        char text[256];
        pem_private_key_text(a.seed, text, sizeof text);
        return std::string(text);
    }();
    std::string sixteen, seventeen;
    for (int k = 0; k < TRUSTED_KEYS_MAX; ++k)
        sixteen += public_key_pem(key_pair_new().pub);
    seventeen = sixteen + pa;
    enum { JUDGED, NOT_JUDGED };
    struct Case {
        const char* name;
        std::string text;
        int keys;  // what is read: the number of keys, or the refusal
        int judge;
    } cases[] = {
        {"one key", pa, 1, JUDGED},
        {"two keys", pa + pb, 2, JUDGED},
        {"blank lines around and between", "\n\n" + pa + "\n \t\n" + pb + "\n", 2, JUDGED},
        {"CR LF line ends", block(body, "", "\r\n"), 1, JUDGED},
        {"blanks at the ends of lines", block(body, "", " \t\n"), 1, JUDGED},
        {"body split over two lines", block(body.substr(0, 30) + "\n" + body.substr(30)), 1, JUDGED},
        {"blank inside the body", block(body.substr(0, 30) + " " + body.substr(30)), 1, JUDGED},
        {"indented body", block("  " + body), 1, JUDGED},
        {"a comment before", "# maker key, 2026\n" + pa, 1, JUDGED},
        {"text after", pa + "trust me\n", 1, JUDGED},
        {"text between", pa + "# next year's key\n" + pb, 2, JUDGED},
        {"no line end at the end", pa.substr(0, pa.size() - 1), 1, JUDGED},
        {"a byte order mark", "\xEF\xBB\xBF" + pa, 1, JUDGED},
        {"a certificate before", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pa, 1,
         JUDGED},
        {"a private key before", privateKey + pa, 1, JUDGED},
        {"a BEGIN line with text after it, as text", "-----BEGIN PUBLIC KEY----- x\n" + pa, 1, JUDGED},
        {"empty", "", -1, JUDGED},
        {"blank only", " \n\n", -1, JUDGED},
        {"text only", "trust me\n", -1, JUDGED},
        {"no END line", pa.substr(0, pa.size() - 25), -1, JUDGED},
        {"the END line of another kind", begin + "\n" + body + "\n-----END PRIVATE KEY-----\n", -1, JUDGED},
        {"body cut short", block(body.substr(0, 56)), -1, JUDGED},
        {"body garbled", block(body.substr(0, 20) + "#" + body.substr(21)), -1, JUDGED},
        {"a header line in the block", block("Comment: maker\n\n" + body), -1, JUDGED},
        {"the BEGIN line in the middle of a line", "key: " + pa, -1, JUDGED},
        {"a private key alone", privateKey, -1, JUDGED},
        // OpenSSL reads an X25519 key too, but it is no signing key.
        {"an X25519 key", x25519, -1, NOT_JUDGED},
        {"one letter changed in the prefix", block("MCowBQYDK2VwAyEB" + body.substr(16)), -1, NOT_JUDGED},
        // OpenSSL passes over a block it cannot decode; a device does not
        // trust part of a file it cannot read whole.
        {"a damaged key, then a good one", block(body.substr(0, 20) + "#" + body.substr(21)) + pb, -1,
         NOT_JUDGED},
        // Read as before though OpenSSL is stricter: nothing in them is
        // unclear, and a device that took them must go on taking them.
        {"indented BEGIN and END lines", block(body, "  "), 1, NOT_JUDGED},
        {"CR alone as line ends", block(body, "", "\r"), 1, NOT_JUDGED},
        {"two files joined without a line end between", pa.substr(0, pa.size() - 1) + pb, 2, NOT_JUDGED},
        {"text after the END marker on its line", begin + "\n" + body + "\n" + end + " x\n", 1,
         NOT_JUDGED},
        // OpenSSL reads one key of a file.
        {"as many keys as a device keeps", sixteen, TRUSTED_KEYS_MAX, NOT_JUDGED},
        {"one key more than a device keeps", seventeen, PEM_TOO_MANY_KEYS, NOT_JUDGED},
    };
    bool judge = access("/usr/bin/openssl", X_OK) == 0;
    TempDir dir("pem-keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedKeys keys;
        EXPECT_EQ(public_keys(c.text, &keys), c.keys);
        if (c.judge == JUDGED && judge) {
            RunResult r = run_program(
                {"/usr/bin/openssl", "pkey", "-pubin", "-noout", "-in", dir.put("key.pem", c.text)});
            EXPECT_EQ(r.status == 0, c.keys > 0) << "OpenSSL: " << r.err;
        }
    }
    TrustedKeys keys;
    ASSERT_EQ(public_keys(pa + pb, &keys), 2);
    EXPECT_EQ(memcmp(keys.key[0].key, a.pub, 32), 0);
    EXPECT_EQ(memcmp(keys.key[1].key, b.pub, 32), 0);
    char id[KEY_ID_TEXT_SIZE];
    EXPECT_EQ(std::string(key_id_text(keys.key[1].id, id)), key_id_hex(b.pub));
}

// The key id: the first 8 bytes of SHA-256 of the public key.  For the key
// of 32 zero bytes: printf '\0%.0s' {1..32} | sha256sum  ->  66687aadf862bd77...
TEST(PemKeys, KeyIdIsTheStartOfTheKeysSha256)
{
    Crypto crypto;
    unsigned char zero[32] = {0}, id[PACKAGE_KEY_ID_SIZE];
    char text[KEY_ID_TEXT_SIZE];
    key_id_of(zero, id);
    EXPECT_STREQ(key_id_text(id, text), "66687aadf862bd77");
}

TEST(PemKeys, PrivateKeyReadsBackAndNothingElsePasses)
{
    Crypto crypto;
    KeyPair a = key_pair_new();
    char text[256];
    ASSERT_EQ(pem_private_key_text(a.seed, text, sizeof text), 1);
    unsigned char seed[32];
    EXPECT_EQ(pem_private_key(text, strlen(text), seed), 1);
    EXPECT_EQ(memcmp(seed, a.seed, 32), 0);
    std::string two = std::string(text) + text;
    EXPECT_EQ(pem_private_key(two.data(), two.size(), seed), -1);
    std::string pub = public_key_pem(a.pub);
    EXPECT_EQ(pem_private_key(pub.data(), pub.size(), seed), -1);
    EXPECT_EQ(pem_private_key("", 0, seed), -1);
    // Read as the public keys are: text around it and CR LF line ends.
    std::string edited = "# maker key\r\n" + std::string(text) + "\r\n" + pub;
    EXPECT_EQ(pem_private_key(edited.data(), edited.size(), seed), 1);
    EXPECT_EQ(memcmp(seed, a.seed, 32), 0);
    // What openssl genpkey -aes256 writes: said to be encrypted.
    std::string encrypted = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkG\n"
                            "-----END ENCRYPTED PRIVATE KEY-----\n";
    EXPECT_EQ(pem_private_key(encrypted.data(), encrypted.size(), seed), PEM_ENCRYPTED);
    std::string both = encrypted + text;
    EXPECT_EQ(pem_private_key(both.data(), both.size(), seed), -1);
}

namespace {

// manifest_read on `bytes` as a file.
int read_manifest_of(const std::string& bytes, std::string* reason)
{
    FILE* file = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), file);
    PackageManifest manifest;
    char text[REASON_SIZE];
    int rc = manifest_read(file, &manifest, text);
    fclose(file);
    *reason = text;
    return rc;
}

}  // namespace

// A package that does not begin its extension with the magic carries no
// manifest (every older package); one that does is taken at its word, and
// anything wrong in the manifest itself refuses it.
TEST(ManifestReader, NoManifestOrADamagedOne)
{
    const std::string good = manifest_package_bytes({{"kn", 1, pattern(100, 1)}});
    const size_t m = 40;
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        const char* reason;
    } cases[] = {
        {"an older package", package_bytes({{"kn", 1, "abc"}}), 0, ""},
        {"an empty file", "", 0, ""},
        {"a header cut short", good.substr(0, 39), 0, ""},
        {"an extension of 7 bytes", package_bytes({}, "PKGMNFS"), 0, ""},
        {"an extension of other bytes", package_bytes({}, std::string(300, 'x')), 0, ""},
        {"the magic alone", package_bytes({}, "PKGMNFST"), -1, "cut short"},
        {"cut inside the slots", good.substr(0, 40 + 32 + 48 + 100), -1, "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(read_manifest_of(c.bytes, &reason), c.result);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }

    struct Field {
        const char* name;
        size_t at;
        uint32_t value;
        const char* reason;
    } fields[] = {
        {"format version 3", m + 8, 3, "format version 3, which this updater does not know"},
        {"digest algorithm 0", m + 12, 0, "digest algorithm 0 is not SHA-256"},
        {"33 entries", m + 16, 33, "33 entries, more than 32"},
        {"no slot", m + 20, 0, "0 signature slots, not 1 to 4"},
        {"5 slots", m + 20, 5, "5 signature slots"},
        {"2 entries", m + 16, 2, "takes 272 bytes, the header extension 224"},
        {"reserved bytes", m + 28, 1, "reserved bytes are not zero"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        std::string bytes = good, reason;
        put_le32(&bytes, f.at, f.value);
        EXPECT_EQ(read_manifest_of(bytes, &reason), -1);
        EXPECT_EQ(reason.compare(0, 13, "bad package: "), 0) << reason;
        EXPECT_NE(reason.find(f.reason), std::string::npos) << reason;
    }
    std::string reason;
    EXPECT_EQ(read_manifest_of(good, &reason), 1);
    EXPECT_EQ(reason, "");
}

namespace {

// What a walk told its report, one line a call.
std::string g_told;

void told_progress(long long done, long long total)
{
    g_told += std::to_string(done) + "/" + std::to_string(total) + "\n";
}

void told_finished(int result)
{
    g_told += "end " + std::to_string(result) + "\n";
}

}  // namespace

// The walk tells its report where it is: 0 before the first entry, after
// every read of an entry's data (256 KiB at most) the position reached,
// then its end.  A package of the wrong length is refused before any walk.
TEST(ManifestCheck, TellsItsReportHowFarItIs)
{
    const CheckReport report = {told_progress, told_finished};
    std::string package = manifest_package_bytes({{"kn", 1, pattern(5000, 1)}, {"fs", 1, pattern(0x40000 + 3, 2)}});
    long long total = (long long)package.size();
    long long fsData = total - (0x40000 + 3), knData = fsData - PACKAGE_ENTRY_HEAD_SIZE - 5000;
    std::string bad = package;
    bad[(size_t)knData + 10] ^= 1;
    auto line = [&](long long done) { return std::to_string(done) + "/" + std::to_string(total) + "\n"; };
    struct Case {
        const char* name;
        std::string bytes;
        std::string told;
    } cases[] = {
        {"taken", package,
         line(0) + line(knData + 5000) + line(fsData + 0x40000) + line(total) + "end 1\n"},
        {"kn's data differs", bad, line(0) + line(knData + 5000) + "end -1\n"},
        {"cut by a byte", package.substr(0, package.size() - 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = tmpfile();
        fwrite(c.bytes.data(), 1, c.bytes.size(), file);
        PackageManifest manifest;
        char reason[REASON_SIZE];
        ASSERT_EQ(manifest_read(file, &manifest, reason), 1) << reason;
        g_told.clear();
        manifest_check_package(file, manifest, NULL, &report, reason);
        fclose(file);
        EXPECT_EQ(g_told, c.told);
    }
}

// A package in a temporary file, its manifest read and the package
// checked with its proof taken, as the updater's check leaves them.
struct CheckedPackageFile {
    explicit CheckedPackageFile(const std::string& package) : file(tmpfile())
    {
        fwrite(package.data(), 1, package.size(), file);
        ok = manifest_read(file, &manifest, reason) == 1 && proof_chain_start(&chain, manifest) == 1 &&
             manifest_check_package(file, manifest, &chain, NULL, reason) == 1;
    }
    ~CheckedPackageFile()
    {
        proof_chain_free(&chain);
        fclose(file);
    }
    FILE* file;
    PackageManifest manifest;
    ProofChain chain = {};
    char reason[REASON_SIZE] = "";
    bool ok;
};

// The copy check hands out the checked bytes only: read in chunks of any
// size they come out as they are; a block the card changed fails before any
// byte of it is handed out (the blocks before it were proven); a package cut
// short fails as short; a module without a checked digest fails at its
// first read; one of a package taken without a manifest reads as fread
// does.
TEST(CopyCheck, HandsOutOnlyProvenBlocks)
{
    Crypto crypto;
    // Two whole 256 KiB blocks and a short third, after a module of one sector.
    std::string data = pattern(2 * PROOF_BLOCK + 7, 3);
    std::string boot = pattern(512, 9);
    std::string package = manifest_package_bytes({{"boot", 1, boot}, {"kn", 1, data}});
    CheckedPackageFile checked(package);
    ASSERT_TRUE(checked.ok) << checked.reason;
    FILE* file = checked.file;
    PackageManifest& manifest = checked.manifest;
    ProofChain& chain = checked.chain;
    ASSERT_EQ(chain.count, 4u);

    auto read_module = [&](FILE* from, size_t chunk, std::string* out) {
        fseeko(from, manifest.entries[1].offset, SEEK_SET);
        CopyCheck check(from, stored_proof_checked(&chain, 1), (int)data.size());
        out->clear();
        int rc = 1;
        for (size_t at = 0; at < data.size() && rc > 0; at += chunk) {
            std::string piece(std::min(chunk, data.size() - at), '\xee');
            rc = check.Read(&piece[0], piece.size());
            if (rc > 0)
                *out += piece;
        }
        return rc;
    };
    for (size_t chunk : {(size_t)512, (size_t)PROOF_BLOCK, (size_t)1000, data.size()}) {
        SCOPED_TRACE(chunk);
        std::string out;
        EXPECT_EQ(read_module(file, chunk, &out), 1);
        EXPECT_TRUE(out == data);
    }

    struct Case {
        const char* name;
        std::string served;
        int result;
        size_t handedOut;  // bytes handed out by 512-byte reads before the failure
    };
    std::string changed = package;
    changed[(size_t)manifest.entries[1].offset + 2 * PROOF_BLOCK + 3] ^= 1;
    std::string cut = package.substr(0, package.size() - 1);
    std::string changedFirst = package;
    changedFirst[(size_t)manifest.entries[1].offset] ^= 0x80;
    for (const Case& c : {Case{"the short block changed", changed, COPY_READ_CHANGED, 2 * PROOF_BLOCK},
                          Case{"the first byte changed", changedFirst, COPY_READ_CHANGED, 0},
                          Case{"cut short", cut, COPY_READ_SHORT, 2 * PROOF_BLOCK}}) {
        SCOPED_TRACE(c.name);
        FILE* served = tmpfile();
        fwrite(c.served.data(), 1, c.served.size(), served);
        std::string out;
        EXPECT_EQ(read_module(served, 512, &out), c.result);
        EXPECT_EQ(out.size(), c.handedOut);
        EXPECT_TRUE(out == data.substr(0, out.size()));
        fclose(served);
    }

    // Nothing to prove the module by.
    fseeko(file, manifest.entries[1].offset, SEEK_SET);
    std::string piece(512, '\0');
    for (const StoredProof& nothing : {stored_proof_checked(&chain, -1), stored_proof_checked(NULL, 1)}) {
        CopyCheck check(file, nothing, (int)data.size());
        EXPECT_EQ(check.Read(&piece[0], piece.size()), COPY_READ_CHANGED);
    }
    // Taken without a manifest: read as it is.
    fseeko(file, manifest.entries[1].offset, SEEK_SET);
    CopyCheck unchecked(file, stored_proof_unchecked(), (int)data.size());
    EXPECT_EQ(unchecked.Read(&piece[0], piece.size()), 1);
    EXPECT_TRUE(piece == data.substr(0, 512));
}

// Blocks found elsewhere (on the device) pass only when each is a whole
// block of the checked data, where the reads have come to: the package is
// then read from the block after it, and a block that does not pass is read
// from the package instead, nothing moved.
TEST(CopyCheck, PassesOverWholeCheckedBlocksFoundElsewhere)
{
    Crypto crypto;
    std::string data = pattern(2 * PROOF_BLOCK + 7, 4);
    std::string package = manifest_package_bytes({{"kn", 1, data}});
    CheckedPackageFile checked(package);
    ASSERT_TRUE(checked.ok) << checked.reason;
    FILE* file = checked.file;
    PackageManifest& manifest = checked.manifest;
    ProofChain& chain = checked.chain;
    const unsigned char* bytes = (const unsigned char*)data.data();
    std::string other = data;
    other[PROOF_BLOCK + 5] ^= 1;

    fseeko(file, manifest.entries[0].offset, SEEK_SET);
    CopyCheck check(file, stored_proof_checked(&chain, 0), (int)data.size());
    EXPECT_EQ(check.Pass(bytes, 512), 0);  // not a whole block
    EXPECT_EQ(check.Pass(bytes + PROOF_BLOCK, PROOF_BLOCK), 0);  // another block of the module
    EXPECT_EQ(check.Pass(bytes, PROOF_BLOCK), 1);
    EXPECT_EQ(check.Pass((const unsigned char*)other.data() + PROOF_BLOCK, PROOF_BLOCK), 0);
    std::string read(PROOF_BLOCK, '\0');
    EXPECT_EQ(check.Read(&read[0], 512), 1);
    EXPECT_TRUE(read.substr(0, 512) == data.substr(PROOF_BLOCK, 512));
    EXPECT_EQ(check.Pass(bytes + PROOF_BLOCK, PROOF_BLOCK), 0);  // the reads stand inside the block
    EXPECT_EQ(check.Read(&read[0], PROOF_BLOCK - 512), 1);
    EXPECT_TRUE(read.substr(0, PROOF_BLOCK - 512) == data.substr(PROOF_BLOCK + 512, PROOF_BLOCK - 512));
    EXPECT_EQ(check.Pass(bytes + 2 * PROOF_BLOCK, 7), 1);  // the short last block

    fseeko(file, manifest.entries[0].offset, SEEK_SET);
    CopyCheck unchecked(file, stored_proof_unchecked(), (int)data.size());
    EXPECT_EQ(unchecked.Pass(bytes, PROOF_BLOCK), 0);  // nothing proves them
}
