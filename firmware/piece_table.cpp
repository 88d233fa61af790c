#include "firmware/piece_table.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/medium.h"

void piece_tables_clear(PieceTables* tables)
{
    memset(tables, 0, sizeof *tables);
}

void piece_tables_free(PieceTables* tables)
{
    for (PieceTable& t : tables->table)
        free(t.piece);
    piece_tables_clear(tables);
}

static void sha256_of(const void* data, size_t length, unsigned char out[PACKAGE_DIGEST_SIZE])
{
    Sha256 sha;
    sha256_init(&sha);
    sha256_update(&sha, data, length);
    sha256_final(&sha, out);
}

// The manifest's last entry of `module` (the one a reader keeps), or -1.
static int last_entry_of_module(const PackageManifest& manifest, int module)
{
    for (int i = (int)manifest.head.entries - 1; i >= 0; --i)
        if (package_module_of_tag(manifest.entries[i].tag) == module)
            return i;
    return -1;
}

// The last table entry of `module` before entry `before`, or -1.
static int table_entry_of_module(const PackageManifest& manifest, int module, int before)
{
    for (int i = before - 1; i >= 0; --i)
        if (package_table_module_of_tag(manifest.entries[i].tag) == module)
            return i;
    return -1;
}

// The table head's values, checked against each other and the frames
// entry.  1, or -1 with `reason`.
static int take_head(const unsigned char* head, const PackageManifestEntry& frames, int32_t tableSize,
                     PieceTable* t, const char* name, char reason[REASON_SIZE])
{
    t->moduleSize = (int32_t)package_le32(head);
    t->pieceLog = package_le32(head + 4);
    t->count = package_le32(head + 8);
    t->framesSize = (int32_t)package_le32(head + 12);
    t->framesOffset = frames.offset;
    if (package_le32(head + 16) != 0 || package_le32(head + 20) != 0)
        return package_refusal(reason, -1, "the piece table of the %s module has reserved bytes that are not zero",
                      name);
    if (t->pieceLog < PACKAGE_PIECE_LOG_MIN || t->pieceLog > PACKAGE_PIECE_LOG_MAX)
        return package_refusal(reason, -1, "the piece table of the %s module has pieces of 2^%u bytes, not 4 KiB"
                      " to 256 KiB", name, t->pieceLog);
    int64_t count = t->moduleSize > 0 ? (((int64_t)t->moduleSize - 1) >> t->pieceLog) + 1 : 0;
    if (t->moduleSize <= 0 || count != (int64_t)t->count)
        return package_refusal(reason, -1, "the piece table of the %s module lists %u pieces for %d bytes", name,
                      t->count, t->moduleSize);
    if ((int64_t)tableSize != PACKAGE_TABLE_HEAD_SIZE + (int64_t)t->count * PACKAGE_PIECE_RECORD_SIZE)
        return package_refusal(reason, -1, "the piece table of the %s module is %d bytes, not the %lld its %u"
                      " pieces take", name, tableSize,
                      (long long)PACKAGE_TABLE_HEAD_SIZE + (long long)t->count * PACKAGE_PIECE_RECORD_SIZE,
                      t->count);
    if (t->framesSize != frames.size)
        return package_refusal(reason, -1, "the piece table of the %s module is for frames of %d bytes, its entry"
                      " holds %d", name, t->framesSize, frames.size);
    return 1;
}

// Records from `bytes` (`n` of them) into t->piece from record `first`;
// the frames' places summed up in *at.  1, or -1 with `reason`.
static int take_records(const unsigned char* bytes, uint32_t first, uint32_t n, PieceTable* t,
                        int64_t* at, const char* name, char reason[REASON_SIZE])
{
    for (uint32_t k = first; k < first + n; ++k, bytes += PACKAGE_PIECE_RECORD_SIZE) {
        PieceRecord& r = t->piece[k];
        r.frameSize = package_le32(bytes);
        memcpy(r.frameSha256, bytes + 4, PACKAGE_DIGEST_SIZE);
        memcpy(r.pieceSha256, bytes + 36, PACKAGE_DIGEST_SIZE);
        r.from = PIECE_UNDECIDED;
        if (r.frameSize < 1 || r.frameSize > PACKAGE_PIECE_FRAME_MAX)
            return package_refusal(reason, -1, "piece %u of the %s module has a frame of %u bytes", k, name,
                          r.frameSize);
        r.frameAt = (uint32_t)*at;
        *at += r.frameSize;
        if (*at > t->framesSize)
            return package_refusal(reason, -1, "the frames of the %s module run past their entry", name);
    }
    return 1;
}

// Reads and proves one module's table from the table entry `e`: all its
// bytes are digested before a complaint about their values is told, so a
// table damaged on the card is called that.
static int read_table(FILE* file, const PackageManifestEntry& e, const PackageManifestEntry& frames,
                      PieceTable* t, int64_t* bytesRead, const char* name, char reason[REASON_SIZE])
{
    unsigned char head[PACKAGE_TABLE_HEAD_SIZE];
    if (e.size < (int32_t)sizeof head)
        return package_refusal(reason, -1, "the piece table of the %s module is cut short", name);
    if (fseeko(file, e.offset, SEEK_SET) != 0 || fread(head, 1, sizeof head, file) != sizeof head)
        return package_refusal(reason, -2, "the package cannot be read in the piece table of the %s module", name);
    Sha256 sha;
    sha256_init(&sha);
    sha256_update(&sha, head, sizeof head);
    char complaint[REASON_SIZE];
    int valid = take_head(head, frames, e.size, t, name, complaint);
    if (valid > 0)
        t->piece = (PieceRecord*)calloc(t->count, sizeof(PieceRecord));
    enum { RECORDS_AT_ONCE = 256, BUFFER = RECORDS_AT_ONCE * PACKAGE_PIECE_RECORD_SIZE };
    unsigned char* buffer = (unsigned char*)malloc(BUFFER);
    if ((valid > 0 && t->piece == NULL) || buffer == NULL) {
        free(buffer);
        return package_refusal(reason, -2, "no memory for the piece table of the %s module", name);
    }
    int64_t at = PACKAGE_COMPRESSED_HEAD_SIZE;
    uint32_t k = 0;
    for (int64_t left = e.size - (int64_t)sizeof head; left > 0;) {
        size_t bytes = left < BUFFER ? (size_t)left : (size_t)BUFFER;
        if (fread(buffer, 1, bytes, file) != bytes) {
            free(buffer);
            return package_refusal(reason, -2, "the package cannot be read in the piece table of the %s module", name);
        }
        sha256_update(&sha, buffer, bytes);
        left -= (int64_t)bytes;
        uint32_t n = (uint32_t)(bytes / PACKAGE_PIECE_RECORD_SIZE);
        if (valid > 0)
            valid = take_records(buffer, k, n, t, &at, name, complaint);
        k += n;
    }
    free(buffer);
    *bytesRead += e.size;
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    sha256_final(&sha, digest);
    if (crypto_verify_32(digest, e.sha256) != 0)
        return package_refusal(reason, -1, "the piece table of the %s module does not match its digest", name);
    if (valid < 0) {
        snprintf(reason, REASON_SIZE, "%s", complaint);
        return -1;
    }
    if (at != t->framesSize)
        return package_refusal(reason, -1, "the frames of the %s module take %lld of their entry's %d bytes", name,
                      (long long)at, t->framesSize);
    unsigned char* zeros = (unsigned char*)calloc(1, (size_t)1 << t->pieceLog);
    if (zeros == NULL)
        return package_refusal(reason, -2, "no memory for the piece table of the %s module", name);
    sha256_of(zeros, (size_t)1 << t->pieceLog, t->zeroSha256[0]);
    sha256_of(zeros, piece_length(*t, t->count - 1), t->zeroSha256[1]);
    free(zeros);
    return 1;
}

int piece_tables_read(FILE* file, const PackageManifest& manifest, PieceTables* tables,
                      char reason[REASON_SIZE])
{
    piece_tables_clear(tables);
    for (int m = 0; m < MODULE_COUNT; ++m) {
        int i = last_entry_of_module(manifest, m);
        if (i < 0 || !package_tag_pieces(manifest.entries[i].tag))
            continue;
        const char* name = g_modulePlaces[m].name;
        int j = table_entry_of_module(manifest, m, i);
        if (j < 0)
            return package_refusal(reason, -1, "the %s module comes in pieces without a piece table before them",
                          name);
        tables->present[m] = true;
        int rc = read_table(file, manifest.entries[j], manifest.entries[i], &tables->table[m],
                            &tables->tableBytes, name, reason);
        if (rc < 0)
            return rc;
    }
    return 1;
}

bool piece_frame_proven(const PieceTable& t, uint32_t k, const unsigned char* frame, size_t size)
{
    if (size != t.piece[k].frameSize)
        return false;
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    sha256_of(frame, size, digest);
    return crypto_verify_32(digest, t.piece[k].frameSha256) == 0;
}

static bool all_zero(const unsigned char* bytes, size_t n)
{
    static const unsigned char zeros[4096] = {0};
    for (size_t at = 0; at < n; at += sizeof zeros) {
        size_t step = n - at < sizeof zeros ? n - at : sizeof zeros;
        if (memcmp(bytes + at, zeros, step) != 0)
            return false;
    }
    return true;
}

bool piece_bytes_proven(const PieceTable& t, uint32_t k, const unsigned char* bytes)
{
    size_t n = piece_length(t, k);
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    if (all_zero(bytes, n))
        memcpy(digest, t.zeroSha256[k + 1 == t.count ? 1 : 0], sizeof digest);
    else
        sha256_of(bytes, n, digest);
    return crypto_verify_32(digest, t.piece[k].pieceSha256) == 0;
}

int piece_table_decide(FILE* file, PieceTable* t, const char* name, const char* device,
                       int64_t placeStart, char reason[REASON_SIZE])
{
    // Only the frames asked for: the kernel's read-ahead would fetch the
    // frames between them too.
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_RANDOM);
    Medium medium;
    bool deviceOpen = placeStart >= 0 && medium_open(&medium, device, (size_t)1 << t->pieceLog,
                                                     MEDIUM_FILE_DIRECT) > 0;
    unsigned char* frame = (unsigned char*)malloc(PACKAGE_PIECE_FRAME_MAX);
    int rc = frame != NULL ? 1 : package_refusal(reason, -2, "no memory to check the %s module's frames", name);
    t->kept = t->card = 0;
    t->cardBytes = 0;
    for (uint32_t k = 0; k < t->count && rc > 0; ++k) {
        PieceRecord& r = t->piece[k];
        const unsigned char* held =
            deviceOpen ? medium_read(&medium, (off_t)(placeStart + ((int64_t)k << t->pieceLog)),
                                     piece_length(*t, k))
                       : NULL;
        if (held != NULL && piece_bytes_proven(*t, k, held)) {
            r.from = PIECE_KEPT;
            ++t->kept;
            continue;
        }
        r.from = PIECE_CARD;
        ++t->card;
        t->cardBytes += r.frameSize;
        if (fseeko(file, t->framesOffset + r.frameAt, SEEK_SET) != 0 ||
            fread(frame, 1, r.frameSize, file) != r.frameSize)
            rc = package_refusal(reason, -2, "the package cannot be read in the frame of piece %u of the %s module",
                        k, name);
        else if (!piece_frame_proven(*t, k, frame, r.frameSize))
            rc = package_refusal(reason, -1, "the frame of piece %u of the %s module does not match its digest", k,
                        name);
    }
    free(frame);
    if (deviceOpen)
        medium_close(&medium);
    return rc;
}
