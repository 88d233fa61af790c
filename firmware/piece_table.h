// The piece tables of a package's modules in pieces (the layout is in
// firmware/package_info.h): read and proven against the manifest during the
// check, then, before the partitioning step, the decision for each piece of
// a module the update will write: the device holds it in place already
// (kept); or elsewhere, where the table's plan says a device holding the
// base release has its bytes (copied: every source read and proven now);
// or its frame comes from the card, read and proven now so that a bad frame
// refuses the package before anything is written.  A thin package may carry
// a partial frame for a piece: only the blocks a device holding the base has
// nowhere; the rest is copied as above, and the piece is gathered and proven
// whole in the check and again in the write.
//
// Pieces are written in module order (or from the module's end, as its
// table says), so a copy is planned only from sources this update does not
// write before the piece is taken: in pieces from its own on (up to its
// own), or in pieces kept.  A source changed after the check
// fails its proof in the write, and the piece's frame is taken instead.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "firmware/layout.h"
#include "firmware/manifest.h"

// PIECE_PARTIAL: a partial frame from the card and the rest copied on the
// device (counted among the card pieces, whose frames it reads).
enum PieceFrom { PIECE_UNDECIDED, PIECE_KEPT, PIECE_COPY, PIECE_CARD, PIECE_MISSING, PIECE_PARTIAL };

struct PlanExtent {
    uint32_t at;  // from the place's first byte; PACKAGE_PLAN_ZEROS: zeros;
                  // PACKAGE_PLAN_FRAME: the next bytes of the piece's frame
    uint32_t length;
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
};

struct PieceRecord {
    uint32_t frameSize;
    uint32_t frameAt;  // from the frames entry's first data byte
    unsigned char frameSha256[PACKAGE_DIGEST_SIZE];
    unsigned char pieceSha256[PACKAGE_DIGEST_SIZE];
    unsigned char from;  // PieceFrom
    // A frame the check read and proved, kept for the write while the
    // frames kept stay within PIECE_FRAMES_KEPT_MAX (NULL: read it again).
    unsigned char* kept;
};

// The frames the check keeps for the write, in all: a device that lacks a
// few pieces then reads each frame from its card once, within the
// updater's memory.
enum { PIECE_FRAMES_KEPT_MAX = 12 << 20 };

struct PieceTable {
    int32_t moduleSize;
    uint32_t pieceLog;
    uint32_t count;
    int32_t framesSize;    // the frames entry's data
    int64_t framesOffset;  // file position of the frames entry's first data byte
    PieceRecord* piece;    // `count` records, on the heap
    // The plan: piece k's extents are extent[extentFirst[k]] up to
    // extent[extentFirst[k + 1]] (count + 1 values); NULL without a plan.
    uint32_t extents;
    uint32_t* extentFirst;
    PlanExtent* extent;
    int32_t baseVersion;
    uint32_t flags;          // PACKAGE_TABLE_THIN
    uint32_t kept, copied, card, missing;  // pieces decided each way
    uint32_t partial;      // of the card pieces, those with a partial frame
    int64_t cardBytes;     // frame bytes read from the card, every one
    // SHA-256 of a whole piece of zeros and of a last piece of zeros, so a
    // blank place is compared without being digested.
    unsigned char zeroSha256[2][PACKAGE_DIGEST_SIZE];
};

struct PieceTables {
    PieceTable table[MODULE_COUNT];
    bool present[MODULE_COUNT];  // the module's last entry is in pieces
    int64_t tableBytes;          // table bytes read from the card
    int64_t framesKept;          // bytes of the frames kept, all tables
};

// The length of piece `k` of `t`.
inline uint32_t piece_length(const PieceTable& t, uint32_t k)
{
    int64_t left = (int64_t)t.moduleSize - ((int64_t)k << t.pieceLog);
    int64_t whole = (int64_t)1 << t.pieceLog;
    return (uint32_t)(left < whole ? left : whole);
}

void piece_tables_clear(PieceTables* tables);
void piece_tables_free(PieceTables* tables);

// The tables of every module whose last entry in `manifest` (the one a
// reader keeps) is a frames entry, read from the package on `file` and
// proven: each table entry's SHA-256 is the manifest's, its values fit its
// frames entry.  1, -1 (a table missing, not the manifest's, or not fitting;
// `reason`), -2 (the file cannot be read, or no memory; `reason`).
// piece_tables_free in every case.
int piece_tables_read(FILE* file, const PackageManifest& manifest, PieceTables* tables,
                      char reason[REASON_SIZE]);

// Decides where each piece of `module`'s table comes from: a piece whose
// bytes the device (`device`, from byte `placeStart`; negative: a place the
// device has no room for) holds already, read from the medium, is kept; one
// whose planned sources the update leaves alone until it is taken and the
// device holds, each proven, is copied; every other piece's frame is read
// from the package on `file` and proven against its SHA-256, or, where a
// thin package left it out, the piece is missing (table->missing).  A
// partial frame is read and proven too, and its piece gathered and proven
// whole; where its sources are not left alone or do not prove, the piece
// is missing.  1, -1 (a frame is not the one signed, or does not
// decompress to its bytes; `reason`), -2 (the package cannot be read, or
// no memory; `reason`).
// Frames it reads are kept (PieceRecord.kept) while `*framesKept` stays
// within PIECE_FRAMES_KEPT_MAX, or not at all with `framesKept` NULL.
int piece_table_decide(FILE* file, PieceTable* table, const char* module, const char* device,
                       int64_t placeStart, int64_t* framesKept, char reason[REASON_SIZE]);

// Whether `frame` (`size` bytes) is piece `k`'s frame.
bool piece_frame_proven(const PieceTable& t, uint32_t k, const unsigned char* frame, size_t size);
// Whether `bytes` (piece `k`'s length) are piece `k`'s module bytes.  An
// all-zero piece is compared without being digested.
bool piece_bytes_proven(const PieceTable& t, uint32_t k, const unsigned char* bytes);

// Piece `k` gathered from its planned sources on `device` (a Medium opened
// for reads of a piece) into `to`, every source proven against its
// SHA-256, and the whole against the piece's; the extents of its frame
// taken in order from `frameBytes` (NULL: none at hand, and such a piece
// is not gathered).  True when all of them prove.
struct Medium;
bool piece_copy(const PieceTable& t, uint32_t k, Medium* device, int64_t placeStart,
                const unsigned char* frameBytes, unsigned char* to);

// The bytes piece `k`'s plan takes from its own frame: 0 for a piece whose
// frame, if any, is whole.
uint32_t piece_frame_part(const PieceTable& t, uint32_t k);

// Piece `k` of a partial frame: `frame` (proven already) decompressed by
// `dctx` into `scratch` (a piece's length), the rest gathered from
// `device` by piece_copy into `to`.  1: gathered and proven; 0: a source on
// the device, or the whole, does not prove; -1: the frame does not
// decompress to exactly the bytes its plan takes (`reason`: what it does
// instead, to follow "the frame of piece K").
struct ZSTD_DCtx_s;
int piece_partial_take(const PieceTable& t, uint32_t k, Medium* device, int64_t placeStart,
                       const unsigned char* frame, ZSTD_DCtx_s* dctx, unsigned char* scratch,
                       unsigned char* to, char reason[REASON_SIZE]);
