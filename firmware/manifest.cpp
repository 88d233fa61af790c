#include "firmware/manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/medium.h"

// Reads `n` bytes; 1, or 0 when the file has fewer.
static int read_exactly(FILE* file, void* to, size_t n)
{
    // A short count means either the end of the file or a read error; manifest_read asks ferror to
    // tell them apart while it is still unknown whether there is a manifest.
    return fread(to, 1, n, file) == n ? 1 : 0;
}

int package_refusal(char reason[REASON_SIZE], int result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int used = snprintf(reason, REASON_SIZE, "bad package: ");
    vsnprintf(reason + used, (size_t)(REASON_SIZE - used), format, args);
    va_end(args);
    return result;
}

// A card file's name must name a file in the update folder itself.
static bool plain_base_name(const char name[PACKAGE_CARD_NAME_SIZE])
{
    size_t n = strnlen(name, PACKAGE_CARD_NAME_SIZE);
    // A field filled to its last byte has no terminator, so that test has to come before the
    // strcmp calls, which would read past the field.
    if (n == 0 || n == PACKAGE_CARD_NAME_SIZE || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // Only 0x21 to 0x7e without the slash passes: no spaces, control characters or bytes above
    // ASCII, and no path into another folder.
    for (size_t i = 0; i < n; ++i)
        if (name[i] == '/' || (unsigned char)name[i] < 0x21 || (unsigned char)name[i] > 0x7e)
            return false;
    // The bytes behind the name must be zero too, so one name has exactly one spelling in the
    // field and nothing can ride along after the terminator.
    for (size_t i = n; i < PACKAGE_CARD_NAME_SIZE; ++i)
        if (name[i] != '\0')
            return false;
    return true;
}

// Holds a C string to the rule for manifest names by padding it with zeros to a full field first.
// A name as long as the field is refused, since no terminator would fit.
bool manifest_card_name_ok(const char* name)
{
    char field[PACKAGE_CARD_NAME_SIZE] = {};
    size_t n = strlen(name);
    if (n >= sizeof field)
        return false;
    memcpy(field, name, n);
    return plain_base_name(field);
}

// Format 2's trust part, read into `manifest` and its bytes to `at` (in
// signedBytes).  Its length in bytes (0 for format 1), or -1 with `reason`.
static int read_trust_part(FILE* file, PackageManifest* manifest, unsigned char* at,
                           int32_t extension, char reason[REASON_SIZE])
{
    const PackageManifestHead& h = manifest->head;
    if (h.version < PACKAGE_MANIFEST_VERSION_TRUST) {
        long size = package_manifest_size(h.entries, h.slots);
        if (extension != size)
            return package_refusal(reason, -1,
                           "the manifest of %u entries and %u slots takes %ld bytes, the header"
                           " extension %d",
                           h.entries, h.slots, size, extension);
        return 0;
    }
    if (!read_exactly(file, at, sizeof(PackageManifestTrustHead)))
        return package_refusal(reason, -1, "the manifest is cut short");
    PackageManifestTrustHead& t = manifest->trust;
    t.rollbackIndex = package_le32(at);
    t.revoked = package_le32(at + 4);
    t.cardFiles = package_le32(at + 8);
    t.zero = package_le32(at + 12);
    at += sizeof t;
    if (t.revoked > PACKAGE_MANIFEST_MAX_REVOKED)
        return package_refusal(reason, -1, "the manifest revokes %u keys, more than %d", t.revoked,
                       PACKAGE_MANIFEST_MAX_REVOKED);
    if (t.cardFiles > PACKAGE_MANIFEST_MAX_CARD_FILES)
        return package_refusal(reason, -1, "the manifest lists %u card files, more than %d", t.cardFiles,
                       PACKAGE_MANIFEST_MAX_CARD_FILES);
    if (t.zero != 0)
        return package_refusal(reason, -1, "the manifest's reserved bytes are not zero");
    long trust = package_trust_size(h.version, t.revoked, t.cardFiles);
    long size = package_manifest_size(h.entries, h.slots, trust);
    if (extension != size)
        return package_refusal(reason, -1,
                       "the manifest of %u entries, %u revoked keys, %u card files and %u slots"
                       " takes %ld bytes, the header extension %d",
                       h.entries, t.revoked, t.cardFiles, h.slots, size, extension);
    for (uint32_t r = 0; r < t.revoked; ++r, at += PACKAGE_KEY_ID_SIZE) {
        if (!read_exactly(file, at, PACKAGE_KEY_ID_SIZE))
            return package_refusal(reason, -1, "the manifest is cut short");
        memcpy(manifest->revoked[r], at, PACKAGE_KEY_ID_SIZE);
    }
    for (uint32_t c = 0; c < t.cardFiles; ++c, at += sizeof(PackageManifestCardFile)) {
        if (!read_exactly(file, at, sizeof(PackageManifestCardFile)))
            return package_refusal(reason, -1, "the manifest is cut short");
        PackageManifestCardFile& f = manifest->cardFiles[c];
        memcpy(f.name, at, sizeof f.name);
        f.size = package_le32(at + 64);
        f.zero = package_le32(at + 68);
        memcpy(f.sha256, at + 72, sizeof f.sha256);
        if (!plain_base_name(f.name))
            return package_refusal(reason, -1, "the manifest's card file %u has no plain file name", c + 1);
        if (f.zero != 0)
            return package_refusal(reason, -1, "the manifest's reserved bytes are not zero");
        for (uint32_t d = 0; d < c; ++d)
            if (strcmp(manifest->cardFiles[d].name, f.name) == 0)
                return package_refusal(reason, -1, "the manifest lists the card file %s twice", f.name);
    }
    return (int)trust;
}

const PackageManifestCardFile* manifest_card_file(const PackageManifest& manifest, const char* name)
{
    // A format 1 manifest has zero card files, so each lookup in it ends in NULL. The result
    // points into `manifest` and lives no longer than it.
    for (uint32_t c = 0; c < manifest.trust.cardFiles; ++c)
        if (strncmp(manifest.cardFiles[c].name, name, PACKAGE_CARD_NAME_SIZE) == 0)
            return &manifest.cardFiles[c];
    return NULL;
}

int manifest_read(FILE* file, PackageManifest* manifest, char reason[REASON_SIZE])
{
    memset(manifest, 0, sizeof *manifest);
    reason[0] = '\0';
    unsigned char* bytes = manifest->signedBytes;
    // A read that fails is no proof that there is no manifest.
    if (fseeko(file, 0, SEEK_SET) != 0)
        return package_refusal(reason, -2, "the package cannot be read (%s)", strerror(errno));
    if (!read_exactly(file, bytes, PACKAGE_HEADER_SIZE))
        return ferror(file) ? package_refusal(reason, -2, "the package cannot be read") : 0;
    int32_t extension = (int32_t)package_le32(bytes + PACKAGE_EXTENSION_LENGTH_AT);
    unsigned char* head = bytes + PACKAGE_HEADER_SIZE;
    if (extension < 8)
        return 0;
    if (!read_exactly(file, head, 8))
        return ferror(file) ? package_refusal(reason, -2, "the package cannot be read") : 0;
    if (memcmp(head, PACKAGE_MANIFEST_MAGIC, 8) != 0)
        return 0;

    // From here on the package means to carry a manifest: whatever is
    // wrong with it refuses the package.
    if (extension < (int32_t)sizeof(PackageManifestHead) ||
        !read_exactly(file, head + 8, sizeof(PackageManifestHead) - 8))
        return package_refusal(reason, -1, "the manifest is cut short");
    PackageManifestHead& h = manifest->head;
    memcpy(h.magic, head, sizeof h.magic);
    h.version = package_le32(head + 8);
    h.digest = package_le32(head + 12);
    h.entries = package_le32(head + 16);
    h.slots = package_le32(head + 20);
    h.length = package_le32(head + 24);
    h.zero = package_le32(head + 28);
    if (h.version != PACKAGE_MANIFEST_VERSION && h.version != PACKAGE_MANIFEST_VERSION_TRUST)
        return package_refusal(reason, -1, "the manifest has format version %u, which this updater does not know",
                       h.version);
    if (h.digest != PACKAGE_MANIFEST_SHA256)
        return package_refusal(reason, -1, "the manifest's digest algorithm %u is not SHA-256 (%d)", h.digest,
                       PACKAGE_MANIFEST_SHA256);
    if (h.entries > PACKAGE_MANIFEST_MAX_ENTRIES)
        return package_refusal(reason, -1, "the manifest lists %u entries, more than %d", h.entries,
                       PACKAGE_MANIFEST_MAX_ENTRIES);
    if (h.slots < 1 || h.slots > PACKAGE_MANIFEST_MAX_SLOTS)
        return package_refusal(reason, -1, "the manifest has %u signature slots, not 1 to %d", h.slots,
                       PACKAGE_MANIFEST_MAX_SLOTS);
    if (h.zero != 0)
        return package_refusal(reason, -1, "the manifest's reserved bytes are not zero");
    // The least a manifest of this format takes; its whole length is known
    // once format 2's trust head is read.
    long least = package_manifest_size(h.entries, h.slots, package_trust_size(h.version, 0, 0));
    if (extension < least && h.version == PACKAGE_MANIFEST_VERSION)
        return package_refusal(reason, -1,
                       "the manifest of %u entries and %u slots takes %ld bytes, the header"
                       " extension %d",
                       h.entries, h.slots, least, extension);
    if (extension < least)
        return package_refusal(reason, -1, "the manifest is cut short");

    unsigned char* entry = head + sizeof(PackageManifestHead);
    for (uint32_t i = 0; i < h.entries; ++i, entry += sizeof(PackageManifestEntry)) {
        if (!read_exactly(file, entry, sizeof(PackageManifestEntry)))
            return package_refusal(reason, -1, "the manifest is cut short");
        PackageManifestEntry& e = manifest->entries[i];
        memcpy(e.tag, entry, sizeof e.tag);
        e.version = (int32_t)package_le32(entry + 4);
        e.size = (int32_t)package_le32(entry + 8);
        e.offset = (int32_t)package_le32(entry + 12);
        memcpy(e.sha256, entry + 16, sizeof e.sha256);
    }
    int trust = read_trust_part(file, manifest, entry, extension, reason);
    if (trust < 0)
        return trust;
    manifest->signedSize = (size_t)package_signed_size(h.entries, trust);
    for (uint32_t s = 0; s < h.slots; ++s)
        if (!read_exactly(file, &manifest->slots[s], sizeof(PackageManifestSlot)))
            return package_refusal(reason, -1, "the manifest is cut short");
    return 1;
}

// Leaves the stream at its end; manifest_check_package seeks before reading each entry.
static long long file_size(FILE* file)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    return ftello(file);
}

// Lays the entries' proof values end to end in one array, with first[i] as the index of entry i's
// first value. Returns 1, or -1 without memory; proof_chain_free releases the array. The values
// are unset until manifest_check_package has filled them.
int proof_chain_start(ProofChain* chain, const PackageManifest& manifest)
{
    chain->count = 0;
    for (uint32_t i = 0; i < manifest.head.entries; ++i) {
        chain->first[i] = chain->count;
        int32_t size = manifest.entries[i].size;
        // Rounds up without adding to the size, which could overflow near 0x7fffffff. With 256 KiB
        // blocks, 262144 bytes take one value and 262145 take two. An empty entry takes none, and
        // so does a negative size, which the package check refuses.
        chain->count += size > 0 ? (uint32_t)((size - 1) / PROOF_BLOCK + 1) : 0;
    }
    // malloc(0) may return NULL, which would look like a lack of memory, so an empty chain asks
    // for one byte.
    chain->value = (unsigned char(*)[PACKAGE_DIGEST_SIZE])malloc(
        chain->count ? chain->count * PACKAGE_DIGEST_SIZE : 1);
    return chain->value != NULL ? 1 : -1;
}

void proof_chain_free(ProofChain* chain)
{
    // Clearing the pointer makes a second call harmless, as free accepts NULL.
    free(chain->value);
    chain->value = NULL;
    chain->count = 0;
}

// Hashes one block on from the value before it and compares the result with the block's own value.
// Block 2, for example, resumes from value[1] with 524288 bytes counted and must arrive at
// value[2]. The chain must come from a check that returned 1, and each block but the last must be
// a full PROOF_BLOCK.
bool proof_block_matches(const ProofChain& chain, uint32_t entry, uint32_t block, const void* data,
                         size_t length, bool last)
{
    const unsigned char(*value)[PACKAGE_DIGEST_SIZE] = chain.value + chain.first[entry];
    Sha256 sha;
    // Block 0 has no value before it; sha256_resume starts afresh for a count of 0 and does not
    // read the NULL.
    sha256_resume(&sha, block > 0 ? value[block - 1] : NULL, (uint64_t)block * PROOF_BLOCK);
    sha256_update(&sha, data, length);
    unsigned char seen[PACKAGE_DIGEST_SIZE];
    // The last block may end anywhere, so its stored value is the finished digest, padding
    // included. The others end on a 64-byte boundary, where the bare chaining value is defined.
    if (last)
        sha256_final(&sha, seen);
    else
        sha256_chain_value(&sha, seen);
    return crypto_verify_32(seen, value[block]) == 0;
}

int manifest_last_entry(const PackageManifest& manifest, int module)
{
    for (int i = (int)manifest.head.entries - 1; i >= 0; --i)
        if (package_module_of_tag(manifest.entries[i].tag) == module)
            return i;
    return -1;
}

// How far into the package the walk is, told to its report after every
// read of an entry's data.
struct Walk {
    const CheckReport* report;
    // `done` counts from the start of the package, not of the entry, so it can be set against
    // `total`, the package's size.
    long long done, total;
};

static void walked(Walk* walk, long long bytes)
{
    walk->done += bytes;
    if (walk->report != NULL && walk->report->progress != NULL)
        walk->report->progress(walk->done, walk->total);
}

// Where an entry's data is read from while it is digested: the package
// from the stream's position, or the device's place of the module, from
// the medium.
struct DataReader {
    FILE* file;             // NULL: the device
    unsigned char* buffer;  // PROOF_BLOCK bytes, for the package
    Medium* medium;
    int64_t at;             // the place's next byte on the device
};

static const unsigned char* read_data(DataReader* r, size_t want)
{
    if (r->file == NULL) {
        const unsigned char* bytes = medium_read(r->medium, (off_t)r->at, want);
        r->at += (int64_t)want;
        return bytes;
    }
    return fread(r->buffer, 1, want, r->file) == want ? r->buffer : NULL;
}

// SHA-256 of entry `entry`'s `size` data bytes from `reader`, and with
// `chain` the proof's value after each of its blocks.  1, or -2 when they
// cannot be read.
static int digest_data(DataReader* reader, uint32_t entry, int32_t size,
                       unsigned char sha256[PACKAGE_DIGEST_SIZE], ProofChain* chain, Walk* walk)
{
    Sha256 sha;
    sha256_init(&sha);
    int32_t left = size;
    for (uint32_t block = 0; left > 0; ++block) {
        size_t want = left < (int32_t)PROOF_BLOCK ? (size_t)left : (size_t)PROOF_BLOCK;
        const unsigned char* bytes = read_data(reader, want);
        if (bytes == NULL)
            return -2;
        sha256_update(&sha, bytes, want);
        left -= (int32_t)want;
        if (chain != NULL && left > 0)
            sha256_chain_value(&sha, chain->value[chain->first[entry] + block]);
        walked(walk, (long long)want);
    }
    sha256_final(&sha, sha256);
    if (chain != NULL && size > 0)
        memcpy(chain->value[chain->first[entry] + (uint32_t)((size - 1) / PROOF_BLOCK)], sha256,
               PACKAGE_DIGEST_SIZE);
    return 1;
}

// Whether a few blocks spread over an entry's `size` data bytes (from
// `dataAt` in the package) are the same at the place (from `placeStart` on
// the medium).  A device that lacks the module (a blank one, an older
// release) almost always differs in one of them, so its place is not read
// whole for nothing; one that agrees is digested whole all the same.  The
// samples are read without read-ahead: a card reads little else.
static bool samples_agree(FILE* file, long long dataAt, int32_t size, Medium* medium, int64_t placeStart)
{
    enum { SAMPLES = 8, SAMPLE = 4096, SAMPLED_FROM = 1 << 20 };
    if (size < SAMPLED_FROM)
        return true;  // digested whole at once
    int fd = fileno(file);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    bool agree = true;
    unsigned char card[SAMPLE];
    for (int k = 0; k < SAMPLES && agree; ++k) {
        int64_t at = ((int64_t)(size - SAMPLE) * k / (SAMPLES - 1)) / SAMPLE * SAMPLE;
        const unsigned char* held = medium_read(medium, (off_t)(placeStart + at), SAMPLE);
        agree = held != NULL && pread(fd, card, SAMPLE, (off_t)(dataAt + at)) == SAMPLE &&
                memcmp(card, held, SAMPLE) == 0;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return agree;
}

// Whether the device holds entry `i`'s data at the place of its module `m`
// already: the module's last entry (the one a reader takes), stored as it
// is, whose bytes read from the medium at the place have its SHA-256.  Then
// the proof's values are those of the bytes read, which are the data's own.
// The walk hears of the bytes digested, as if read from the package.
static bool place_holds(FILE* file, long long dataAt, const PackageManifest& manifest, uint32_t i,
                        const DevicePlaces* places, ProofChain* chain, Walk* walk)
{
    const PackageManifestEntry& e = manifest.entries[i];
    int m = package_module_of_tag(e.tag);
    if (places == NULL || m < 0 || package_tag_compressed(e.tag) || package_tag_pieces(e.tag) || e.size <= 0 ||
        places->placeStart[m] < 0 || manifest_last_entry(manifest, m) != (int)i)
        return false;
    Medium medium;
    if (medium_open(&medium, g_modulePlaces[m].device, PROOF_BLOCK, MEDIUM_FILE_DIRECT) < 0)
        return false;
    if (!samples_agree(file, dataAt, e.size, &medium, places->placeStart[m])) {
        medium_close(&medium);
        return false;
    }
    DataReader device = {NULL, NULL, &medium, places->placeStart[m]};
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
    bool held = digest_data(&device, i, e.size, sha256, chain, walk) > 0 && crypto_verify_32(sha256, e.sha256) == 0;
    medium_close(&medium);
    return held;
}

// Which field of an entry's head differs from its manifest record, or NULL.
static const char* head_difference(const unsigned char head[PACKAGE_ENTRY_HEAD_SIZE],
                                   const PackageManifestEntry& e, long long offset)
{
    if (memcmp(head, e.tag, 4) != 0)
        return "tag";
    if ((int32_t)package_le32(head + 4) != e.version)
        return "version";
    if ((int32_t)package_le32(head + 8) != e.size)
        return "size";
    // The offset is not stored in the entry's head: it is the place where the walk found the data
    // to begin, compared with the place the manifest gives.
    if (offset != e.offset)
        return "offset";
    return NULL;
}

int manifest_check_package(FILE* file, const PackageManifest& manifest, ProofChain* chain,
                           const CheckReport* report, char reason[REASON_SIZE], const DevicePlaces* places,
                           bool held[MODULE_COUNT])
{
    reason[0] = '\0';
    if (held != NULL)
        memset(held, 0, MODULE_COUNT * sizeof *held);
    const PackageManifestHead& h = manifest.head;
    long long bytes = file_size(file);
    if (bytes < 0)
        return package_refusal(reason, -2, "the package cannot be read (%s)", strerror(errno));
    if (bytes != (long long)h.length)
        return package_refusal(reason, -1, "the package is %lld bytes, its manifest says %u: %s", bytes,
                       h.length, bytes < (long long)h.length ? "it is cut short"
                                                             : "something follows its last entry");

    unsigned char* buffer = (unsigned char*)malloc(PROOF_BLOCK);
    if (buffer == NULL)
        return package_refusal(reason, -2, "no memory to check the package");
    int result = 1;
    long long at = (long long)manifest.signedSize + h.slots * (long long)sizeof(PackageManifestSlot);
    Walk walk = {report, 0, bytes};
    walked(&walk, 0);  // the walk begins
    for (uint32_t i = 0; i < h.entries && result > 0; ++i) {
        const PackageManifestEntry& e = manifest.entries[i];
        char shown[20];
        package_tag_text(e.tag, shown);
        unsigned char head[PACKAGE_ENTRY_HEAD_SIZE];
        if (at + PACKAGE_ENTRY_HEAD_SIZE > bytes) {
            result = package_refusal(reason, -1, "the package ends before the entry [%s] of its manifest", shown);
            break;
        }
        if (fseeko(file, (off_t)at, SEEK_SET) != 0 || !read_exactly(file, head, sizeof head)) {
            result = package_refusal(reason, -2, "the package cannot be read at %lld", at);
            break;
        }
        const char* differs = head_difference(head, e, at + PACKAGE_ENTRY_HEAD_SIZE);
        if (differs != NULL) {
            char seen[20];
            result = package_refusal(reason, -1, "the entry at %lld [%s] is not the manifest's [%s]: its %s differs",
                             at, package_tag_text((const char*)head, seen), shown, differs);
            break;
        }
        if (e.size < 0 || at + PACKAGE_ENTRY_HEAD_SIZE + e.size > bytes) {
            result = package_refusal(reason, -1, "the entry at %lld [%s] runs past the end of the package", at,
                             shown);
            break;
        }
        unsigned char sha256[PACKAGE_DIGEST_SIZE];
        walk.done = at + PACKAGE_ENTRY_HEAD_SIZE;
        if (package_tag_pieces(e.tag)) {
            // Its frames are proven one by one by its signed piece table
            // (package_verify), and only those the update uses are read.
            at += PACKAGE_ENTRY_HEAD_SIZE + (long long)e.size;
            walked(&walk, (long long)e.size);
            continue;
        }
        if (place_holds(file, at + PACKAGE_ENTRY_HEAD_SIZE, manifest, i, places, chain, &walk)) {
            // Its bytes are the device's at the module's place: none is
            // read from the card, and the writer proves them there again.
            if (held != NULL)
                held[package_module_of_tag(e.tag)] = true;
            at += PACKAGE_ENTRY_HEAD_SIZE + (long long)e.size;
            continue;
        }
        // From the stream's position, just after the entry's head.
        walk.done = at + PACKAGE_ENTRY_HEAD_SIZE;
        DataReader card = {file, buffer, NULL, 0};
        if (digest_data(&card, i, e.size, sha256, chain, &walk) < 0) {
            result = package_refusal(reason, -2, "the package cannot be read inside the entry at %lld [%s]", at,
                             shown);
            break;
        }
        if (crypto_verify_32(sha256, e.sha256) != 0) {
            result = package_refusal(reason, -1, "the data of the entry at %lld [%s] does not match its digest",
                             at, shown);
            break;
        }
        at += PACKAGE_ENTRY_HEAD_SIZE + (long long)e.size;  // 12 + 0x7fffffff overflows an int
    }
    if (result > 0 && at != bytes)
        result = package_refusal(reason, -1, "%lld bytes follow the last entry of the manifest", bytes - at);
    free(buffer);
    if (report != NULL && report->finished != NULL)
        report->finished(result);
    return result;
}

int manifest_entry_of_module(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                             int module)
{
    int i = manifest_last_entry(manifest, module);
    return i >= 0 && manifest.entries[i].offset == reader.GetPackage(module).offset &&
                   manifest.entries[i].size == reader.GetStored(module).size
               ? i
               : -1;
}

int manifest_matches_reader(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                            char reason[REASON_SIZE])
{
    reason[0] = '\0';
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const UpdatePackageInfoGetter::Package& record = reader.GetPackage(m);
        int i = manifest_last_entry(manifest, m);
        bool same;
        if (i < 0) {
            same = record.size == 0 && record.offset == 0;
        } else {
            const PackageManifestEntry& e = manifest.entries[i];
            // A compressed entry's size is that of its stored data.
            same = memcmp(record.tag, e.tag, 4) == 0 && record.version == e.version &&
                   reader.GetStored(m).size == e.size && record.offset == e.offset;
        }
        if (!same)
            return package_refusal(reason, -1,
                           "the %s module read a second time is not what its manifest lists",
                           g_modulePlaces[m].name);
    }
    return 1;
}
