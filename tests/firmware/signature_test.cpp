// Keys in PEM, the manifest reader's refusals, the walk's report, and the
// writer's copy check.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "firmware/copy_check.h"
#include "firmware/manifest.h"
#include "firmware/signature.h"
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

// What a key file may hold: public keys in PEM, one after another, and
// nothing else.  The Ed25519 DER prefix is fixed; an X25519 key (OID
// 1.3.101.110) has the same length and must not pass.
TEST(PemKeys, PublicKeyFiles)
{
    Crypto crypto;
    KeyPair a = key_pair_new(), b = key_pair_new();
    std::string pa = public_key_pem(a.pub), pb = public_key_pem(b.pub);
    std::string body = pa.substr(27, 60);  // after "-----BEGIN PUBLIC KEY-----\n"
    std::string x25519 = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA" + body.substr(16) +
                         "\n-----END PUBLIC KEY-----\n";
    std::string crlf = "-----BEGIN PUBLIC KEY-----\r\n" + body + "\r\n-----END PUBLIC KEY-----\r\n";
    std::string many;
    for (int k = 0; k <= TRUSTED_KEYS_MAX; ++k)
        many += pa;
    struct Case {
        const char* name;
        std::string text;
        int keys;  // -1: refused
    } cases[] = {
        {"one key", pa, 1},
        {"two keys", pa + pb, 2},
        {"blank lines around and between", "\n\n" + pa + "\n \t\n" + pb + "\n", 2},
        {"CR LF line ends", crlf, 1},
        {"body split over two lines", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 30) + "\n" +
                                          body.substr(30) + "\n-----END PUBLIC KEY-----\n", 1},
        {"empty", "", -1},
        {"blank only", " \n\n", -1},
        {"a comment before", "# maker\n" + pa, -1},
        {"text after", pa + "x\n", -1},
        {"no END line", pa.substr(0, pa.size() - 25), -1},
        {"body cut short", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 56) + "\n-----END PUBLIC KEY-----\n", -1},
        {"blank inside the body", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 30) + " " +
                                      body.substr(30) + "\n-----END PUBLIC KEY-----\n", -1},
        {"one letter changed in the prefix", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEB" +
                                                 body.substr(16) + "\n-----END PUBLIC KEY-----\n", -1},
        {"an X25519 key", x25519, -1},
        {"a private key", [&] {
             char text[256];
             pem_private_key_text(a.seed, text, sizeof text);
             return std::string(text);
         }(), -1},
        {"more keys than a device keeps", many, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedKeys keys;
        EXPECT_EQ(public_keys(c.text, &keys), c.keys);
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

void put32(std::string* bytes, size_t at, uint32_t value)
{
    bytes->replace(at, 4, le32_bytes((int32_t)value));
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
        {"format version 2", m + 8, 2, "format version 2, which this updater does not know"},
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
        put32(&bytes, f.at, f.value);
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

// The writer's copy check: the same bytes in any split pass, one other byte
// fails, an unarmed check passes everything, a module without a checked
// digest never passes.
TEST(CopyCheck, PassesOnlyTheCheckedBytes)
{
    Crypto crypto;
    std::string data = pattern(5000, 3);
    PackageManifest manifest;
    char reason[REASON_SIZE];
    FILE* file = tmpfile();
    std::string package = manifest_package_bytes({{"kn", 1, data}});
    fwrite(package.data(), 1, package.size(), file);
    ASSERT_EQ(manifest_read(file, &manifest, reason), 1);
    CopyTag tag;
    ASSERT_EQ(manifest_check_package(file, manifest, &tag, NULL, reason), 1) << reason;
    fclose(file);

    for (size_t split : {(size_t)0, (size_t)1, (size_t)512, data.size()}) {
        SCOPED_TRACE(split);
        copy_check_arm(&tag);
        copy_check_feed(data.data(), split);
        copy_check_feed(data.data() + split, data.size() - split);
        EXPECT_EQ(copy_check_result(), 1);
    }
    std::string other = data;
    other[4999] ^= 1;
    copy_check_arm(&tag);
    copy_check_feed(other.data(), other.size());
    EXPECT_EQ(copy_check_result(), -1);
    copy_check_arm(&tag);
    copy_check_feed(data.data(), data.size() - 1);
    EXPECT_EQ(copy_check_result(), -1);
    copy_check_arm(NULL);
    copy_check_feed(data.data(), data.size());
    EXPECT_EQ(copy_check_result(), -1);
    copy_check_disarm();
    copy_check_feed(other.data(), other.size());
    EXPECT_EQ(copy_check_result(), 1);
}
