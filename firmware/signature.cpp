#include "firmware/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <resolv.h>
#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/trusted_keys_builtin.h"
#include "platform/platform.h"

// DER of an Ed25519 SubjectPublicKeyInfo and of a PKCS#8 private key
// (RFC 8410): these bytes, then the 32 key bytes.
static const unsigned char PUBLIC_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
static const unsigned char PRIVATE_PREFIX[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
static const char PUBLIC_BEGIN[] = "-----BEGIN PUBLIC KEY-----";
static const char PUBLIC_END[] = "-----END PUBLIC KEY-----";
static const char PRIVATE_BEGIN[] = "-----BEGIN PRIVATE KEY-----";
static const char PRIVATE_END[] = "-----END PRIVATE KEY-----";

// libsodium keeps sodium_misuse(), which its functions call on a call that
// breaks their contract, in one object file with sodium_init(), whose
// implementation pickers would link every primitive the library has into
// the static device program (BLAKE2b, Argon2, X25519, ChaCha20, Salsa20:
// about 40 KB it never runs).  The same reaction defined here keeps that
// object out.  A libsodium that moved anything the updater calls into that
// object would fail the link loudly (two definitions), never the device.
extern "C" void sodium_misuse(void)
{
    abort();
}

// libsodium's own start-up, sodium_init(), is not called: it lives beside
// sodium_misuse() (above) and would bring back everything that keeps out.
// The functions used here need none of it: SHA-512 and Ed25519 have one
// implementation and Poly1305 starts with its portable one.  What is checked
// instead is that the SHA-256 every digest goes through (OpenSSL's, on the
// code path its own start-up picked: crypto.h) computes what it must: the
// digest of "abc" (FIPS 180-2, appendix B.1).
int crypto_start(void)
{
    static const unsigned char ABC_SHA256[SHA256_BYTES] = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    unsigned char digest[SHA256_BYTES];
    sha256("abc", 3, digest);
    return memcmp(digest, ABC_SHA256, sizeof digest) == 0 ? 0 : -1;
}

void key_id_of(const unsigned char key[ED25519_KEY_SIZE], unsigned char id[PACKAGE_KEY_ID_SIZE])
{
    unsigned char digest[SHA256_BYTES];
    sha256(key, ED25519_KEY_SIZE, digest);
    memcpy(id, digest, PACKAGE_KEY_ID_SIZE);
}

const char* key_id_text(const unsigned char id[PACKAGE_KEY_ID_SIZE], char out[KEY_ID_TEXT_SIZE])
{
    for (int i = 0; i < PACKAGE_KEY_ID_SIZE; ++i)
        snprintf(out + 2 * i, 3, "%02x", id[i]);
    return out;
}

// The DER bytes of a base64 body, which must be exactly `prefix` and 32 key
// bytes; line ends inside the body are allowed, nothing else.  The base64
// is decoded by the C library's resolver code (b64_pton), which libsodium's
// decoder would bring its whole start-up into the device program with.
static int der_key(const char* base64, size_t length, const unsigned char* prefix,
                   size_t prefixSize, unsigned char key[ED25519_KEY_SIZE])
{
    char text[128];
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = base64[i];
        if (c == '\r' || c == '\n')
            continue;
        bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/' || c == '=';
        if (!digit || kept + 1 >= sizeof text)
            return -1;
        text[kept++] = c;
    }
    text[kept] = '\0';
    unsigned char der[96];
    int got = b64_pton(text, der, sizeof der);
    int result = -1;
    // Whole quads only, as PEM writes them: b64_pton takes a body without
    // its padding too.
    if (kept % 4 == 0 && got == (int)(prefixSize + ED25519_KEY_SIZE) &&
        memcmp(der, prefix, prefixSize) == 0) {
        memcpy(key, der + prefixSize, ED25519_KEY_SIZE);
        result = 1;
    }
    explicit_bzero(der, sizeof der);
    explicit_bzero(text, sizeof text);
    return result;
}

int trusted_key_add(const char* base64, size_t length, TrustedKeys* keys)
{
    if (keys->count >= TRUSTED_KEYS_MAX)
        return -1;
    TrustedKey& k = keys->key[keys->count];
    if (der_key(base64, length, PUBLIC_PREFIX, sizeof PUBLIC_PREFIX, k.key) < 0)
        return -1;
    key_id_of(k.key, k.id);
    ++keys->count;
    return 1;
}

static bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The body of the PEM block of kind begin/end at *at (blank space before it
// allowed); *at moves past the block.  1, 0 at the end of the text, -1 for
// anything else.
static int pem_block(const char* text, size_t length, size_t* at, const char* begin,
                     const char* end, const char** body, size_t* bodyLength)
{
    size_t p = *at;
    while (p < length && blank(text[p]))
        ++p;
    if (p == length)
        return 0;
    size_t beginLength = strlen(begin), endLength = strlen(end);
    if (length - p < beginLength || memcmp(text + p, begin, beginLength) != 0)
        return -1;
    p += beginLength;
    const char* stop = (const char*)memmem(text + p, length - p, end, endLength);
    if (stop == NULL)
        return -1;
    *body = text + p;
    *bodyLength = (size_t)(stop - (text + p));
    *at = (size_t)(stop - text) + endLength;
    return 1;
}

int pem_public_keys(const char* text, size_t length, TrustedKeys* keys)
{
    size_t at = 0;
    int added = 0;
    for (;;) {
        const char* body;
        size_t bodyLength;
        int rc = pem_block(text, length, &at, PUBLIC_BEGIN, PUBLIC_END, &body, &bodyLength);
        if (rc == 0)
            return added > 0 ? added : -1;
        if (rc < 0 || trusted_key_add(body, bodyLength, keys) < 0)
            return -1;
        ++added;
    }
}

int pem_private_key(const char* text, size_t length, unsigned char seed[ED25519_KEY_SIZE])
{
    size_t at = 0;
    const char* body;
    size_t bodyLength;
    if (pem_block(text, length, &at, PRIVATE_BEGIN, PRIVATE_END, &body, &bodyLength) != 1 ||
        der_key(body, bodyLength, PRIVATE_PREFIX, sizeof PRIVATE_PREFIX, seed) < 0)
        return -1;
    const char* rest;
    size_t restLength;
    if (pem_block(text, length, &at, PRIVATE_BEGIN, PRIVATE_END, &rest, &restLength) != 0) {
        explicit_bzero(seed, ED25519_KEY_SIZE);
        return -1;
    }
    return 1;
}

static int pem_text(const unsigned char* prefix, size_t prefixSize,
                    const unsigned char key[ED25519_KEY_SIZE], const char* begin, const char* end,
                    char* out, size_t size)
{
    unsigned char der[64];
    memcpy(der, prefix, prefixSize);
    memcpy(der + prefixSize, key, ED25519_KEY_SIZE);
    char base64[100];
    sodium_bin2base64(base64, sizeof base64, der, prefixSize + ED25519_KEY_SIZE,
                      sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(der, sizeof der);
    int n = snprintf(out, size, "%s\n%s\n%s\n", begin, base64, end);
    sodium_memzero(base64, sizeof base64);
    return (n > 0 && (size_t)n < size) ? 1 : -1;
}

int pem_public_key_text(const unsigned char key[ED25519_KEY_SIZE], char* out, size_t size)
{
    return pem_text(PUBLIC_PREFIX, sizeof PUBLIC_PREFIX, key, PUBLIC_BEGIN, PUBLIC_END, out, size);
}

int pem_private_key_text(const unsigned char seed[ED25519_KEY_SIZE], char* out, size_t size)
{
    return pem_text(PRIVATE_PREFIX, sizeof PRIVATE_PREFIX, seed, PRIVATE_BEGIN, PRIVATE_END, out,
                    size);
}

static int key_file_refused(char reason[REASON_SIZE], const char* why)
{
    snprintf(reason, REASON_SIZE, "the trusted-key file %s %s: no package is taken",
             TRUSTED_KEYS_FILE, why);
    return -1;
}

// Reads the whole key file into a heap buffer.  Its length, -1 when it
// cannot be read (errno set), -2 when it is no key list by its size or kind.
static long read_key_file(const char* path, char** text)
{
    // A FIFO in its place must be refused, not waited on.
    struct stat st;
    int notRegular = 0;
    *text = NULL;
    int fd = open_regular_file(path, &st, &notRegular);
    if (fd < 0)
        return notRegular ? -2 : -1;
    long result = -2;
    if (st.st_size <= TRUSTED_KEYS_FILE_MAX) {
        *text = (char*)malloc((size_t)st.st_size + 1);
        ssize_t got = *text != NULL ? read(fd, *text, (size_t)st.st_size + 1) : -1;
        result = got < 0 ? -1 : got > st.st_size ? -2 : got;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

int trusted_keys_load(TrustedKeys* keys, char reason[REASON_SIZE])
{
    keys->count = 0;
    reason[0] = '\0';
    for (int k = 0; k < g_builtinTrustedKeyCount; ++k) {
        const char* body = g_builtinTrustedKeys[k];
        if (trusted_key_add(body, strlen(body), keys) < 0) {
            snprintf(reason, REASON_SIZE, "compiled-in trusted key %d is damaged: no package is taken",
                     k + 1);
            return -1;
        }
    }

    char path[PLATFORM_PATH_MAX];
    struct stat st;
    if (platform_path(TRUSTED_KEYS_FILE, path, sizeof path) == NULL)
        return key_file_refused(reason, "cannot be found (its path is too long)");
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return keys->count;
        char why[128];
        snprintf(why, sizeof why, "cannot be read (%s)", strerror(errno));
        return key_file_refused(reason, why);
    }
    char* text = NULL;
    long length = read_key_file(path, &text);
    int added = length >= 0 ? pem_public_keys(text, (size_t)length, keys) : -1;
    if (text != NULL) {
        free(text);
    }
    if (length == -1) {
        char why[128];
        snprintf(why, sizeof why, "cannot be read (%s)", strerror(errno));
        return key_file_refused(reason, why);
    }
    if (length == -2)
        return key_file_refused(reason, "is not a regular file of at most 64 KiB");
    if (added < 0)
        return key_file_refused(reason, "holds something other than Ed25519 public keys (PEM)");
    return keys->count;
}

static bool all_zero(const unsigned char* p, size_t n)
{
    unsigned char seen = 0;
    for (size_t i = 0; i < n; ++i)
        seen |= p[i];
    return seen == 0;
}

int manifest_signature_check(const PackageManifest& manifest, const TrustedKeys& keys,
                             char keyId[KEY_ID_TEXT_SIZE], char reason[REASON_SIZE])
{
    keyId[0] = '\0';
    reason[0] = '\0';
    int filled = 0, good = -1;
    char unknown[PACKAGE_MANIFEST_MAX_SLOTS * (KEY_ID_TEXT_SIZE + 2)] = "";
    for (uint32_t s = 0; s < manifest.head.slots; ++s) {
        const PackageManifestSlot& slot = manifest.slots[s];
        bool noId = all_zero(slot.keyId, sizeof slot.keyId);
        bool noSignature = all_zero(slot.signature, sizeof slot.signature);
        if (noId && noSignature)
            continue;
        char id[KEY_ID_TEXT_SIZE];
        key_id_text(slot.keyId, id);
        if (noId || noSignature) {
            snprintf(reason, REASON_SIZE, "bad package: signature slot %u is damaged", s + 1);
            return -1;
        }
        ++filled;
        int known = 0, verified = 0;
        for (int k = 0; k < keys.count; ++k) {
            if (memcmp(keys.key[k].id, slot.keyId, sizeof slot.keyId) != 0)
                continue;
            ++known;
            if (crypto_sign_ed25519_verify_detached(slot.signature, manifest.signedBytes,
                                                    manifest.signedSize, keys.key[k].key) == 0)
                verified = 1;
        }
        if (known > 0 && !verified) {
            snprintf(reason, REASON_SIZE,
                     "bad package: the signature in slot %u by trusted key %s does not verify",
                     s + 1, id);
            return -1;
        }
        if (verified && good < 0) {
            good = (int)s;
            memcpy(keyId, id, KEY_ID_TEXT_SIZE);
        }
        if (!known) {
            strcat(unknown, unknown[0] ? ", " : "");
            strcat(unknown, id);
        }
    }
    if (filled == 0) {
        snprintf(reason, REASON_SIZE, "bad package: it is not signed (no signature slot is filled)");
        return -1;
    }
    if (good < 0) {
        snprintf(reason, REASON_SIZE,
                 "bad package: it is signed only by keys this device does not trust (%s)", unknown);
        return -1;
    }
    return 1;
}
