/*
 * Reads the piece tables of a package and decides for each piece of a module where its bytes come
 * from. piece_tables_read proves a table against the manifest's digest and checks its values, so
 * the later code can index and shift by them without testing again. piece_table_decide then marks
 * the pieces the device already holds, and for the others tries a copy from the device's own
 * bytes, then a frame from the card, whole or completed with device bytes. The marks it leaves in
 * the piece records are shared state: whether a copy's sources survive depends on which pieces are
 * kept.
 */
#include "firmware/piece_table.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "firmware/crypto.h"
#include "firmware/medium.h"

void piece_tables_clear(PieceTables* tables)
{
    memset(tables, 0, sizeof *tables);
}

// Works on a table that was only partly read, and a second call finds nothing left to free because
// the tables are cleared at the end.
void piece_tables_free(PieceTables* tables)
{
    for (PieceTable& t : tables->table) {
        // The array may be missing while the count is already set, when reading stopped between
        // the two, hence the test on the pointer.
        for (uint32_t k = 0; t.piece != NULL && k < t.count; ++k)
            free(t.piece[k].kept);
        free(t.piece);
        free(t.extentFirst);
        free(t.extent);
    }
    piece_tables_clear(tables);
}

static void sha256_of(const void* data, size_t length, unsigned char out[PACKAGE_DIGEST_SIZE])
{
    Sha256 sha;
    sha256_init(&sha);
    sha256_update(&sha, data, length);
    sha256_final(&sha, out);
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
    // A size of 2^31 or more turns negative in this cast and is refused below with the sizes that
    // are not positive.
    t->moduleSize = (int32_t)package_le32(head);
    t->pieceLog = package_le32(head + 4);
    t->count = package_le32(head + 8);
    t->framesSize = (int32_t)package_le32(head + 12);
    t->extents = package_le32(head + 16);
    t->baseVersion = (int32_t)package_le32(head + 20);
    t->flags = package_le32(head + 24);
    t->framesOffset = frames.offset;
    if ((t->flags & ~(uint32_t)(PACKAGE_TABLE_THIN | PACKAGE_TABLE_BACKWARD)) != 0 || package_le32(head + 28) != 0)
        return package_refusal(reason, -1, "the piece table of the %s module has reserved bytes that are"
                               " not zero", name);
    // This has to come before the shift below, which uses the value as its count.
    if (t->pieceLog < PACKAGE_PIECE_LOG_MIN || t->pieceLog > PACKAGE_PIECE_LOG_MAX)
        return package_refusal(reason, -1, "the piece table of the %s module has pieces of 2^%u bytes, not"
                               " 4 KiB to 256 KiB", name, t->pieceLog);
    // The division rounds up: with 4 KiB pieces, 10000 bytes give (9999 >> 12) + 1 = 3 pieces, and
    // 8192 bytes give exactly 2.
    int64_t count = t->moduleSize > 0 ? (((int64_t)t->moduleSize - 1) >> t->pieceLog) + 1 : 0;
    if (t->moduleSize <= 0 || count != (int64_t)t->count)
        return package_refusal(reason, -1, "the piece table of the %s module lists %u pieces for %d bytes",
                               name, t->count, t->moduleSize);
    if (t->extents > PACKAGE_PLAN_EXTENTS_MAX)
        return package_refusal(reason, -1, "the plan of the %s module has %u extents, more than %d", name,
                               t->extents, PACKAGE_PLAN_EXTENTS_MAX);
    // A plan adds one 4-byte extent count for each piece and then the extents themselves. As the
    // entry must have exactly this size, take_records and take_plan can walk the bytes without
    // looking for their end.
    int64_t size = PACKAGE_TABLE_HEAD_SIZE + count * PACKAGE_PIECE_RECORD_SIZE +
                   (t->extents > 0 ? 4 * count + (int64_t)t->extents * PACKAGE_PLAN_EXTENT_SIZE : 0);
    if ((int64_t)tableSize != size)
        return package_refusal(reason, -1, "the piece table of the %s module is %d bytes, not the %lld its"
                               " %u pieces and %u extents take", name, tableSize, (long long)size, t->count,
                               t->extents);
    if (t->framesSize != frames.size)
        return package_refusal(reason, -1, "the piece table of the %s module is for frames of %d bytes, its"
                               " entry holds %d", name, t->framesSize, frames.size);
    return 1;
}

// The piece records from `bytes`, the frames' places summed up.  1, or -1
// with `reason`.
static int take_records(const unsigned char* bytes, PieceTable* t, const char* name, char reason[REASON_SIZE])
{
    // The table stores no positions: the frames lie one after another behind the head of the
    // frames entry, so each place is the sum of the sizes before it. Frames of 100 and 50 bytes
    // start at the head's size and 100 bytes further on.
    int64_t at = PACKAGE_COMPRESSED_HEAD_SIZE;
    for (uint32_t k = 0; k < t->count; ++k, bytes += PACKAGE_PIECE_RECORD_SIZE) {
        PieceRecord& r = t->piece[k];
        r.frameSize = package_le32(bytes);
        memcpy(r.frameSha256, bytes + 4, PACKAGE_DIGEST_SIZE);
        memcpy(r.pieceSha256, bytes + 36, PACKAGE_DIGEST_SIZE);
        r.from = PIECE_UNDECIDED;
        // An empty frame is allowed only in a thin table, where the package may leave frames out.
        if (r.frameSize > PACKAGE_PIECE_FRAME_MAX || (r.frameSize == 0 && !(t->flags & PACKAGE_TABLE_THIN)))
            return package_refusal(reason, -1, "piece %u of the %s module has a frame of %u bytes", k, name,
                                   r.frameSize);
        r.frameAt = (uint32_t)at;
        at += r.frameSize;
        // Testing after each frame keeps the sum within the entry, so the next place fits its
        // 32-bit field.
        if (at > t->framesSize)
            return package_refusal(reason, -1, "the frames of the %s module run past their entry", name);
    }
    if (at != t->framesSize)
        return package_refusal(reason, -1, "the frames of the %s module take %lld of their entry's %d bytes",
                               name, (long long)at, t->framesSize);
    return 1;
}

// The plan from `bytes`: each piece's extents cover it exactly.  1, or -1
// with `reason`.
static int take_plan(const unsigned char* bytes, PieceTable* t, const char* name, char reason[REASON_SIZE])
{
    // One element more than there are pieces: the extents of piece k run from extentFirst[k] up
    // to, not including, extentFirst[k + 1], and this holds for the last piece too.
    t->extentFirst = (uint32_t*)malloc(((size_t)t->count + 1) * sizeof(uint32_t));
    t->extent = (PlanExtent*)malloc((size_t)t->extents * sizeof(PlanExtent) + 1);
    if (t->extentFirst == NULL || t->extent == NULL)
        return package_refusal(reason, -2, "no memory for the plan of the %s module", name);
    uint32_t first = 0;
    for (uint32_t k = 0; k < t->count; ++k) {
        t->extentFirst[k] = first;
        uint32_t n = package_le32(bytes + 4 * (size_t)k);
        // Compared with what is left rather than by adding, which could wrap around. With 5
        // extents in all and 3 given out, a count of 4 exceeds the 2 left and is refused.
        if (n > t->extents - first)
            return package_refusal(reason, -1, "the plan of the %s module lists more extents than it holds",
                                   name);
        first += n;
    }
    t->extentFirst[t->count] = first;
    if (first != t->extents)
        return package_refusal(reason, -1, "the plan of the %s module lists fewer extents than it holds", name);
    const unsigned char* e = bytes + 4 * (size_t)t->count;
    for (uint32_t x = 0; x < t->extents; ++x, e += PACKAGE_PLAN_EXTENT_SIZE) {
        t->extent[x].at = package_le32(e);
        t->extent[x].length = package_le32(e + 4);
        memcpy(t->extent[x].sha256, e + 8, PACKAGE_DIGEST_SIZE);
    }
    bool thin = (t->flags & PACKAGE_TABLE_THIN) != 0;
    for (uint32_t k = 0; k < t->count; ++k) {
        uint64_t covered = 0;
        for (uint32_t x = t->extentFirst[k]; x < t->extentFirst[k + 1]; ++x) {
            const PlanExtent& p = t->extent[x];
            // These two values of `at` are marks, not places on the device, so the range test does
            // not apply to them. In a table that is not thin, the frame mark is treated like any
            // other place.
            bool nowhere = p.at == PACKAGE_PLAN_ZEROS || (thin && p.at == PACKAGE_PLAN_FRAME);
            // The sum is taken in 64 bits, so a place near the top of the 32-bit range cannot wrap
            // around and pass.
            if (p.length < 1 || p.length > ((uint32_t)1 << t->pieceLog) ||
                (!nowhere && (uint64_t)p.at + p.length > 0x80000000ull))
                return package_refusal(reason, -1, "extent %u of the plan of the %s module is out of range", x,
                                       name);
            covered += p.length;
        }
        // A piece without extents has no plan and is left out of this test. For the others the
        // exact sum also bounds what piece_copy writes: extents of 4000 and 96 bytes fill a
        // 4096-byte piece and no more.
        if (t->extentFirst[k + 1] > t->extentFirst[k] && covered != piece_length(*t, k))
            return package_refusal(reason, -1, "the plan of piece %u of the %s module does not cover it", k,
                                   name);
        if (piece_frame_part(*t, k) > 0 && t->piece[k].frameSize == 0)
            return package_refusal(reason, -1, "the plan of piece %u of the %s module takes bytes of a frame"
                                   " the package leaves out", k, name);
    }
    return 1;
}

// Reads and proves one module's table from the table entry `e`, whole: its
// bytes are digested before a complaint about their values is told, so a
// table damaged on the card is called that.
static int read_table(FILE* file, const PackageManifestEntry& e, const PackageManifestEntry& frames,
                      PieceTable* t, int64_t* bytesRead, const char* name, char reason[REASON_SIZE])
{
    enum { TABLE_MAX = 16 << 20 };  // 4 KiB pieces of the largest module, with a plan
    // The upper bound also limits the allocation that follows, as the size comes from the package.
    if (e.size < PACKAGE_TABLE_HEAD_SIZE || e.size > TABLE_MAX)
        return package_refusal(reason, -1, "the piece table of the %s module has %d bytes", name, e.size);
    unsigned char* bytes = (unsigned char*)malloc((size_t)e.size);
    if (bytes == NULL)
        return package_refusal(reason, -2, "no memory for the piece table of the %s module", name);
    // Each step below runs only while rc is positive, so the buffer is freed at a single place.
    // What the steps allocate belongs to `t` and stays there on failure, for piece_tables_free.
    int rc = 1;
    if (fseeko(file, e.offset, SEEK_SET) != 0 || fread(bytes, 1, (size_t)e.size, file) != (size_t)e.size)
        rc = package_refusal(reason, -2, "the package cannot be read in the piece table of the %s module", name);
    *bytesRead += e.size;
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    if (rc > 0) {
        sha256_of(bytes, (size_t)e.size, digest);
        // The libsodium comparison returns 0 when the digests are equal.
        if (crypto_verify_32(digest, e.sha256) != 0)
            rc = package_refusal(reason, -1, "the piece table of the %s module does not match its digest", name);
    }
    if (rc > 0)
        rc = take_head(bytes, frames, e.size, t, name, reason);
    // The records must start zeroed: a `kept` pointer that is not NULL would be taken for a frame
    // in memory, and freed.
    if (rc > 0 && (t->piece = (PieceRecord*)calloc(t->count, sizeof(PieceRecord))) == NULL)
        rc = package_refusal(reason, -2, "no memory for the piece table of the %s module", name);
    if (rc > 0)
        rc = take_records(bytes + PACKAGE_TABLE_HEAD_SIZE, t, name, reason);
    if (rc > 0 && t->extents > 0)
        rc = take_plan(bytes + PACKAGE_TABLE_HEAD_SIZE + (size_t)t->count * PACKAGE_PIECE_RECORD_SIZE, t, name,
                       reason);
    free(bytes);
    if (rc < 0)
        return rc;
    unsigned char* zeros = (unsigned char*)calloc(1, (size_t)1 << t->pieceLog);
    if (zeros == NULL)
        return package_refusal(reason, -2, "no memory for the piece table of the %s module", name);
    // Digests of blank pieces, made once for piece_bytes_proven: the first for a full piece, the
    // second for the last piece, which may be shorter.
    sha256_of(zeros, (size_t)1 << t->pieceLog, t->zeroSha256[0]);
    sha256_of(zeros, piece_length(*t, t->count - 1), t->zeroSha256[1]);
    free(zeros);
    return 1;
}

// A failure returns at once and leaves the tables read so far in place, so the caller must still
// call piece_tables_free, as package_verify does.
int piece_tables_read(FILE* file, const PackageManifest& manifest, PieceTables* tables,
                      char reason[REASON_SIZE])
{
    piece_tables_clear(tables);
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // The module's last entry settles whether it comes in pieces; modules that do not are
        // skipped and stay marked as not present.
        int i = manifest_last_entry(manifest, m);
        if (i < 0 || !package_tag_pieces(manifest.entries[i].tag))
            continue;
        const char* name = g_modulePlaces[m].name;
        // The search runs backwards from the frames entry, so the nearest table before it is used
        // and one listed after it does not count.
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

// The size is compared first, so the digest is computed only over a frame of the recorded length.
bool piece_frame_proven(const PieceTable& t, uint32_t k, const unsigned char* frame, size_t size)
{
    if (size != t.piece[k].frameSize)
        return false;
    unsigned char digest[PACKAGE_DIGEST_SIZE];
    sha256_of(frame, size, digest);
    return crypto_verify_32(digest, t.piece[k].frameSha256) == 0;
}

// Compares in blocks of 4096 bytes with a shorter last one: 10000 bytes are compared as 4096, 4096
// and 1808. It stops at the first block that differs, so data that is not blank usually costs
// little.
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

// `bytes` must hold the whole piece, whose length for the last one may be less than 2^pieceLog. A
// blank piece takes its digest from the two made in read_table instead of hashing the zeros again;
// the comparison with the record is the same either way.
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

// Whether the planned sources of piece `k` lie where this update writes
// nothing before the piece is taken: beyond the module, in the 256 KiB the
// writer takes whole with the piece or after them (or, for a module
// written from its end, before them), or in pieces kept.
static bool sources_left_alone(const PieceTable& t, uint32_t k)
{
    bool backward = (t.flags & PACKAGE_TABLE_BACKWARD) != 0;
    // The writer's progress is judged in units of 256 KiB. With 4 KiB pieces, piece 70 starts at
    // byte 286720 and lies in unit 1; piece 63 lies in unit 0 and is overwritten before it, while
    // piece 64 shares its unit.
    uint64_t own = ((uint64_t)k << t.pieceLog) / PACKAGE_PIECE_MAX;
    for (uint32_t x = t.extentFirst[k]; x < t.extentFirst[k + 1]; ++x) {
        const PlanExtent& p = t.extent[x];
        if (p.at == PACKAGE_PLAN_ZEROS || p.at == PACKAGE_PLAN_FRAME)
            continue;
        // An extent may cross pieces, and each one it touches is tested: 200 bytes from 4000 end
        // at byte 4199, so with 4 KiB pieces both 0 and 1 count. Taking 1 off is sound because
        // take_plan refuses empty extents.
        uint64_t last = ((uint64_t)p.at + p.length - 1) >> t.pieceLog;
        for (uint64_t j = p.at >> t.pieceLog; j <= last; ++j) {
            uint64_t unit = (j << t.pieceLog) / PACKAGE_PIECE_MAX;
            // Only pieces already marked as kept are exempt, so the marks of the whole table must
            // be set before this is asked. Places beyond the module's last piece pass, since this
            // update does not write them.
            if ((backward ? unit > own : unit < own) && j < t.count && t.piece[j].from != PIECE_KEPT)
                return false;
        }
    }
    return true;
}

// The number of bytes piece `k` takes from its decompressed frame: the sum of the extents with the
// frame mark. It is 0 for a table without a plan, and a result above 0 is what makes a piece
// partial.
uint32_t piece_frame_part(const PieceTable& t, uint32_t k)
{
    uint32_t part = 0;
    for (uint32_t x = t.extent != NULL ? t.extentFirst[k] : 0; t.extent != NULL && x < t.extentFirst[k + 1]; ++x)
        part += t.extent[x].at == PACKAGE_PLAN_FRAME ? t.extent[x].length : 0;
    return part;
}

// Gathers piece `k` in `to`, extent by extent in plan order, and proves the result. `to` must have
// room for the whole piece and may be partly written when this returns false. False also covers a
// piece without a plan, and one that needs frame bytes when `frameBytes` is NULL.
bool piece_copy(const PieceTable& t, uint32_t k, Medium* device, int64_t placeStart,
                const unsigned char* frameBytes, unsigned char* to)
{
    if (t.extent == NULL || t.extentFirst[k + 1] == t.extentFirst[k])
        return false;
    unsigned char* start = to;
    for (uint32_t x = t.extentFirst[k]; x < t.extentFirst[k + 1]; ++x) {
        const PlanExtent& p = t.extent[x];
        if (p.at == PACKAGE_PLAN_ZEROS) {
            memset(to, 0, p.length);
        } else if (p.at == PACKAGE_PLAN_FRAME) {
            if (frameBytes == NULL)
                return false;
            // The frame's bytes are used up in order across the extents, so they hold only the
            // parts the device lacks, without gaps.
            memcpy(to, frameBytes, p.length);
            frameBytes += p.length;
        } else {
            const unsigned char* held = medium_read(device, (off_t)(placeStart + p.at), p.length);
            unsigned char digest[PACKAGE_DIGEST_SIZE];
            // Zeros are planned as zeros, never as a source: a blank place
            // is no source, and is told so without a digest.
            if (held == NULL || all_zero(held, p.length))
                return false;
            // Each source is checked by its own digest, so a device holding other bytes there is
            // noticed at the first extent that differs.
            sha256_of(held, p.length, digest);
            if (crypto_verify_32(digest, p.sha256) != 0)
                return false;
            memcpy(to, held, p.length);
        }
        to += p.length;
    }
    // The sources are what the plan says; that the plan gathers the piece
    // is proven too, so no fault of whoever made it reaches the device.
    return piece_bytes_proven(t, k, start);
}

// Returns 1 when the piece was gathered and proven, 0 when the frame was good but the device's
// bytes did not complete the piece, and -1 when the frame itself is wrong. Only the last sets
// `reason`. `scratch` needs room for the bytes the plan takes from the frame, at most one piece.
int piece_partial_take(const PieceTable& t, uint32_t k, Medium* device, int64_t placeStart,
                       const unsigned char* frame, ZSTD_DCtx* dctx, unsigned char* scratch, unsigned char* to,
                       char reason[REASON_SIZE])
{
    uint32_t part = piece_frame_part(t, k);
    // The room given is exactly what the plan takes. If that is 1000 bytes, a frame of 900
    // succeeds with the wrong size and one of 1200 fails for lack of room; both are then reported
    // in the same words.
    size_t made = ZSTD_decompressDCtx(dctx, scratch, part, frame, t.piece[k].frameSize);
    if (!ZSTD_isError(made) && made == part)
        return piece_copy(t, k, device, placeStart, scratch, to) ? 1 : 0;
    bool other = !ZSTD_isError(made) || ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall;
    snprintf(reason, REASON_SIZE, "%s", other ? "holds other than the bytes its plan takes" : ZSTD_getErrorName(made));
    return -1;
}

// Pieces it cannot supply are counted as missing and are not a failure here: the result stays 1,
// and the caller has to look at the count. A failure is a frame that cannot be read or is wrong,
// or a lack of memory. `framesKept` may be NULL, and then no frame stays in memory.
int piece_table_decide(FILE* file, PieceTable* t, const char* name, const char* device,
                       int64_t placeStart, int64_t* framesKept, char reason[REASON_SIZE])
{
    // Only the frames asked for: the kernel's read-ahead would fetch the
    // frames between them too.
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_RANDOM);
    Medium medium;
    // A negative `placeStart` means there is no place to read from. Without an open device no
    // piece is kept or copied, so each one needs a whole frame or is missing.
    bool deviceOpen = placeStart >= 0 && medium_open(&medium, device, (size_t)1 << t->pieceLog,
                                                     MEDIUM_FILE_DIRECT) > 0;
    unsigned char* frame = (unsigned char*)malloc(PACKAGE_PIECE_FRAME_MAX);
    // A partial frame is decompressed and its piece gathered: two pieces
    // more and a decompressor, only for a table that has such frames.
    unsigned char* gathered = NULL;
    ZSTD_DCtx* dctx = NULL;
    int rc = frame != NULL ? 1 : package_refusal(reason, -2, "no memory to check the %s module's frames", name);
    // After a full run kept, copied, card and missing add up to the number of pieces; the partial
    // ones are counted within card as well.
    t->kept = t->copied = t->card = t->missing = t->partial = 0;
    t->cardBytes = 0;
    // The pieces kept first: a copy may take its sources from them.
    for (uint32_t k = 0; k < t->count; ++k) {
        const unsigned char* held =
            deviceOpen ? medium_read(&medium, (off_t)(placeStart + ((int64_t)k << t->pieceLog)),
                                     piece_length(*t, k))
                       : NULL;
        // A failed read counts the same as other bytes: the piece is simply not kept.
        bool kept = held != NULL && piece_bytes_proven(*t, k, held);
        t->piece[k].from = kept ? PIECE_KEPT : PIECE_UNDECIDED;
        t->kept += kept;
    }
    for (uint32_t k = 0; k < t->count && rc > 0; ++k) {
        PieceRecord& r = t->piece[k];
        if (r.from == PIECE_KEPT)
            continue;
        bool partial = piece_frame_part(*t, k) > 0;
        bool alone = deviceOpen && t->extent != NULL && sources_left_alone(*t, k);
        // This is only a trial, made before the card is touched: the gathered bytes are dropped
        // and the mark alone is remembered. The frame buffer is free to serve as its target at
        // this point.
        if (!partial && alone && piece_copy(*t, k, &medium, placeStart, NULL, frame)) {
            r.from = PIECE_COPY;
            ++t->copied;
            continue;
        }
        // A partial frame is useless without its device sources, so it is not even read when they
        // will be overwritten first or no device is open.
        if (r.frameSize == 0 || (partial && !alone)) {
            r.from = PIECE_MISSING;
            ++t->missing;
            continue;
        }
        // Counts what is read from the card, including partial frames whose piece then turns out
        // to be missing.
        t->cardBytes += r.frameSize;
        if (fseeko(file, t->framesOffset + r.frameAt, SEEK_SET) != 0 ||
            fread(frame, 1, r.frameSize, file) != r.frameSize) {
            rc = package_refusal(reason, -2, "the package cannot be read in the frame of piece %u of the %s"
                                 " module", k, name);
            break;
        }
        // The digest is checked before the frame goes to the decompressor or is kept in memory.
        if (!piece_frame_proven(*t, k, frame, r.frameSize)) {
            rc = package_refusal(reason, -1, "the frame of piece %u of the %s module does not match its digest",
                                 k, name);
            break;
        }
        if (partial) {
            size_t piece = (size_t)1 << t->pieceLog;
            // The first half receives the decompressed frame bytes and the second the gathered
            // piece. Both this buffer and the decompressor are reused for later partial pieces.
            if (gathered == NULL && (gathered = (unsigned char*)malloc(2 * piece)) == NULL) {
                rc = package_refusal(reason, -2, "no memory to check the %s module's frames", name);
                break;
            }
            if (dctx == NULL && (dctx = ZSTD_createDCtx()) == NULL) {
                rc = package_refusal(reason, -2, "no memory to check the %s module's frames", name);
                break;
            }
            char why[REASON_SIZE];
            // Using the medium is sound here because a partial piece gets this far only if `alone`
            // is true, which requires an open device.
            int taken = piece_partial_take(*t, k, &medium, placeStart, frame, dctx, gathered, gathered + piece, why);
            if (taken < 0) {
                rc = package_refusal(reason, -1, "the frame of piece %u of the %s module %s", k, name, why);
                break;
            }
            // The frame was good but the device's bytes were not what the plan expects, which
            // loses this piece and does not make the package bad.
            if (taken == 0) {
                r.from = PIECE_MISSING;
                ++t->missing;
                continue;
            }
            ++t->partial;
        }
        r.from = partial ? PIECE_PARTIAL : PIECE_CARD;
        ++t->card;
        // Keeping the frame in memory is optional: past the limit, or when the allocation fails,
        // the piece is still marked as coming from the card. The caller's running total is raised
        // here, so one limit can span several tables. The test for NULL keeps a repeated call from
        // losing an earlier buffer.
        if (framesKept != NULL && *framesKept + r.frameSize <= PIECE_FRAMES_KEPT_MAX && r.kept == NULL &&
            (r.kept = (unsigned char*)malloc(r.frameSize)) != NULL) {
            memcpy(r.kept, frame, r.frameSize);
            *framesKept += r.frameSize;
        }
    }
    // Reached on success and after each break alike; the buffers and the decompressor may still be
    // NULL, which these calls accept.
    free(frame);
    free(gathered);
    ZSTD_freeDCtx(dctx);
    if (deviceOpen)
        medium_close(&medium);
    return rc;
}
