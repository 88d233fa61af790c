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
#include "platform/paths.h"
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
// implementation.  What is checked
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

static bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The DER bytes of a base64 body, which must be exactly `prefix` and 32 key
// bytes; blanks and line ends inside the body are passed over, as OpenSSL's
// decoder passes them, nothing else.  The base64 is decoded by the C
// library's resolver code (b64_pton), which libsodium's decoder would bring
// its whole start-up into the device program with.
static int der_key(const char* base64, size_t length, const unsigned char* prefix,
                   size_t prefixSize, unsigned char key[ED25519_KEY_SIZE])
{
    char text[128];
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = base64[i];
        if (blank(c))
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

// One PEM block of a key file: its kind ("PUBLIC KEY") and its body.
struct PemBlock {
    const char* kind;
    size_t kindLength;
    const char* body;
    size_t bodyLength;
};

static bool pem_block_is(const PemBlock& block, const char* kind)
{
    return block.kindLength == strlen(kind) && memcmp(block.kind, kind, block.kindLength) == 0;
}

// Where the line at `p` ends: its CR or LF (old Macs end lines with CR
// alone), or the end of the text.
static const char* line_end(const char* p, const char* textEnd)
{
    while (p < textEnd && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

// The kind of a BEGIN line at `line` ("-----BEGIN KIND-----" and nothing
// but blanks after it): its length, with *kind; 0 when the line is no such
// line.
static size_t pem_begin_kind(const char* line, const char* textEnd, const char** kind)
{
    static const char BEGIN[] = "-----BEGIN ";
    const size_t beginLength = sizeof BEGIN - 1;
    if ((size_t)(textEnd - line) < beginLength || memcmp(line, BEGIN, beginLength) != 0)
        return 0;
    *kind = line + beginLength;
    const char* lineEnd = line_end(*kind, textEnd);
    const char* close = (const char*)memmem(*kind, (size_t)(lineEnd - *kind), "-----", 5);
    if (close == NULL || close == *kind || close - *kind > 64)
        return 0;
    for (const char* p = close + 5; p < lineEnd; ++p)
        if (!blank(*p))
            return 0;
    return (size_t)(close - *kind);
}

// The next PEM block from *at, read as OpenSSL reads PEM files: a block
// begins on a line of its own with "-----BEGIN KIND-----" and ends with
// "-----END KIND-----"; lines of other text before, between and after the
// blocks are passed over, as is a byte order mark at the start.  Blanks
// around the lines and CR LF (or CR) line ends do not matter.  *at moves
// past the block.  1, 0 at the end of the text, -1 for a block without its
// end.
static int pem_next_block(const char* text, size_t length, size_t* at, PemBlock* block)
{
    const char* textEnd = text + length;
    size_t p = *at;
    if (p == 0 && length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        p = 3;
    const char* kind = NULL;
    size_t kindLength = 0;
    for (;;) {
        while (p < length && blank(text[p]))
            ++p;
        if (p == length) {
            *at = p;
            return 0;
        }
        kindLength = pem_begin_kind(text + p, textEnd, &kind);
        if (kindLength > 0)
            break;
        p = (size_t)(line_end(text + p, textEnd) - text);
    }
    char end[96];
    int endLength = snprintf(end, sizeof end, "-----END %.*s-----", (int)kindLength, kind);
    const char* body = kind + kindLength + 5;
    const char* stop = (const char*)memmem(body, (size_t)(textEnd - body), end, (size_t)endLength);
    if (stop == NULL)
        return -1;
    block->kind = kind;
    block->kindLength = kindLength;
    block->body = body;
    block->bodyLength = (size_t)(stop - body);
    *at = (size_t)(stop - text) + (size_t)endLength;
    return 1;
}

int pem_public_keys(const char* text, size_t length, TrustedKeys* keys)
{
    size_t at = 0;
    int found = 0, tooMany = 0, rc;
    PemBlock block;
    while ((rc = pem_next_block(text, length, &at, &block)) > 0) {
        if (!pem_block_is(block, "PUBLIC KEY"))
            continue;
        if (keys->count == TRUSTED_KEYS_MAX) {
            // Counted past the limit only when good, so that a damaged key
            // is named as such.
            unsigned char key[ED25519_KEY_SIZE];
            if (der_key(block.body, block.bodyLength, PUBLIC_PREFIX, sizeof PUBLIC_PREFIX, key) < 0)
                return -1;
            tooMany = 1;
        } else if (trusted_key_add(block.body, block.bodyLength, keys) < 0) {
            return -1;
        }
        ++found;
    }
    if (rc < 0 || found == 0)
        return -1;
    return tooMany ? PEM_TOO_MANY_KEYS : found;
}

int pem_private_key(const char* text, size_t length, unsigned char seed[ED25519_KEY_SIZE])
{
    size_t at = 0;
    int found = 0, encrypted = 0, rc;
    PemBlock block;
    while ((rc = pem_next_block(text, length, &at, &block)) > 0) {
        if (pem_block_is(block, "ENCRYPTED PRIVATE KEY"))
            ++encrypted;
        else if (pem_block_is(block, "PRIVATE KEY") && found++ == 0 &&
                 der_key(block.body, block.bodyLength, PRIVATE_PREFIX, sizeof PRIVATE_PREFIX, seed) < 0)
            rc = -1;
        if (rc < 0)
            break;
    }
    if (rc == 0 && found == 1 && encrypted == 0)
        return 1;
    explicit_bzero(seed, ED25519_KEY_SIZE);
    return rc == 0 && found == 0 && encrypted == 1 ? PEM_ENCRYPTED : -1;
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

// The compiled-in keys leave room for the key file's.
static_assert((int)BUILTIN_TRUSTED_KEYS_MAX < (int)TRUSTED_KEYS_MAX, "no room for the key file's keys");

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
    if (added == PEM_TOO_MANY_KEYS) {
        char why[128];
        if (g_builtinTrustedKeyCount > 0)
            snprintf(why, sizeof why, "holds too many keys (at most %d beside the %d compiled in)",
                     TRUSTED_KEYS_MAX - g_builtinTrustedKeyCount, g_builtinTrustedKeyCount);
        else
            snprintf(why, sizeof why, "holds too many keys (at most %d)", TRUSTED_KEYS_MAX);
        return key_file_refused(reason, why);
    }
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

bool manifest_revokes(const PackageManifest& manifest, const unsigned char id[PACKAGE_KEY_ID_SIZE])
{
    for (uint32_t r = 0; r < manifest.trust.revoked; ++r)
        if (memcmp(manifest.revoked[r], id, PACKAGE_KEY_ID_SIZE) == 0)
            return true;
    return false;
}

// Adds `id` to the ", "-separated list, unless it is there already: a key
// that signed several slots is named once.  Every id has the same length.
static void add_id(char* list, size_t size, const char* id)
{
    const size_t idLength = KEY_ID_TEXT_SIZE - 1;
    size_t used = strlen(list);
    for (size_t at = 0; at < used; at += idLength + 2)
        if (strncmp(list + at, id, idLength) == 0)
            return;
    snprintf(list + used, size - used, "%s%s", used ? ", " : "", id);
}

int manifest_signature_check(const PackageManifest& manifest, const TrustedKeys& keys,
                             const TrustRecord* record, char keyId[KEY_ID_TEXT_SIZE],
                             char reason[REASON_SIZE])
{
    keyId[0] = '\0';
    reason[0] = '\0';
    int filled = 0, good = -1;
    char unknown[PACKAGE_MANIFEST_MAX_SLOTS * (KEY_ID_TEXT_SIZE + 2)] = "";
    char revoked[PACKAGE_MANIFEST_MAX_SLOTS * (KEY_ID_TEXT_SIZE + 2)] = "";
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
        if ((record != NULL && trust_record_revokes(*record, slot.keyId)) ||
            manifest_revokes(manifest, slot.keyId)) {
            add_id(revoked, sizeof revoked, id);
            continue;
        }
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
        if (!known)
            add_id(unknown, sizeof unknown, id);
    }
    if (filled == 0) {
        snprintf(reason, REASON_SIZE, "bad package: it is not signed (no signature slot is filled)");
        return -1;
    }
    if (good < 0 && unknown[0] == '\0') {
        snprintf(reason, REASON_SIZE, "bad package: signed only by revoked key %s", revoked);
        return -1;
    }
    if (good < 0) {
        snprintf(reason, REASON_SIZE,
                 "bad package: it is signed only by keys this device does not trust (%s)%s%s%s",
                 unknown, revoked[0] ? " or has revoked (" : "", revoked, revoked[0] ? ")" : "");
        return -1;
    }
    return 1;
}
