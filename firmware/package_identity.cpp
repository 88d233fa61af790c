/*
 * Feeds a package's header, then either its manifest or its index entries' heads, into one running
 * SHA-256. The file position is moved and not restored, so a caller must seek before reading on.
 */
#include "firmware/package_identity.h"

#include <string.h>

#include "firmware/crypto.h"
#include "firmware/package_info.h"

// The longest manifest a package may carry; a longer extension is no
// manifest, and is passed over unread.
static long manifest_most()
{
    // At the limits this is 32 + 32 * 48 + 1808 + 4 * 72 = 3664 bytes, which fits the 4096-byte
    // buffer below.
    return package_manifest_size(
        PACKAGE_MANIFEST_MAX_ENTRIES, PACKAGE_MANIFEST_MAX_SLOTS,
        package_trust_size(PACKAGE_MANIFEST_VERSION_TRUST, PACKAGE_MANIFEST_MAX_REVOKED,
                           PACKAGE_MANIFEST_MAX_CARD_FILES));
}

static int read_at(FILE* file, long long at, void* into, size_t length)
{
    return fseeko(file, (off_t)at, SEEK_SET) == 0 && fread(into, 1, length, file) == length ? 1 : -1;
}

int package_identity(FILE* package, unsigned char digest[PACKAGE_IDENTITY_SIZE])
{
    memset(digest, 0, PACKAGE_IDENTITY_SIZE);
    unsigned char header[PACKAGE_HEADER_SIZE];
    memset(header, 0, sizeof header);
    if (fseeko(package, 0, SEEK_SET) != 0)
        return -1;
    size_t got = fread(header, 1, sizeof header, package);
    if (got == 0)
        return -1;
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, header, got);
    // A file shorter than the header gets -1, which skips both branches below, so its digest
    // covers just the bytes it has.
    long long extension = got == sizeof header ? (int32_t)package_le32(header + PACKAGE_EXTENSION_LENGTH_AT) : -1;

    unsigned char manifest[4096];
    // The lower bound of 8 keeps the magic compare within the bytes read.
    if (extension >= 8 && extension <= manifest_most() && extension <= (long long)sizeof manifest &&
        read_at(package, PACKAGE_HEADER_SIZE, manifest, (size_t)extension) > 0 &&
        memcmp(manifest, PACKAGE_MANIFEST_MAGIC, 8) == 0) {
        sha256_update(&s, manifest, (size_t)extension);
    } else if (extension >= 0) {
        long long at = PACKAGE_HEADER_SIZE + extension;
        unsigned char head[PACKAGE_ENTRY_HEAD_SIZE];
        for (int n = 0; n < PACKAGE_ENTRIES_MAX && read_at(package, at, head, sizeof head) > 0; ++n) {
            sha256_update(&s, head, sizeof head);
            int32_t size = (int32_t)package_le32(head + 8);
            // A negative size would step backwards; its head is already in the digest.
            if (size < 0)
                break;
            // The sum is 64-bit, so large sizes do not wrap it; past the end of the file the next
            // read fails and ends the walk.
            at += PACKAGE_ENTRY_HEAD_SIZE + size;
        }
    }
    sha256_final(&s, digest);
    return 1;
}
