// One module in pieces (firmware/package_info.h) taken piece by piece, as
// the update's decision before the partitioning step says
// (firmware/piece_table.h), with every byte proven again just before it is
// handed to the writer: a piece decided kept is read from the medium and
// must still have its piece's SHA-256; a piece decided copied is gathered
// from its planned sources, each read from the medium and proven against
// its SHA-256 (either, when it no longer proves, takes its frame instead);
// a frame is read from the card and must still have its frame's SHA-256,
// and decompress to exactly its piece, or, a partial frame, to the bytes
// its plan takes from it, the rest gathered as a copy's and the whole
// proven (a source that no longer proves fails the module: a thin package
// carries nothing else for the piece).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/manifest.h"
#include "firmware/medium.h"
#include "firmware/module_bytes.h"
#include "firmware/piece_table.h"

struct ZSTD_DCtx_s;

struct PiecesModule {
    const PieceTable* table;
    int packageFd;
    int64_t placeStart;  // negative: the device has no room for the place
    Medium device;
    bool deviceOpen;
    ZSTD_DCtx_s* dctx;
    unsigned char* frame;  // one frame read from the card
    unsigned char* part;   // a partial frame decompressed (NULL: the table decided none)
    uint32_t next;         // the next piece to hand out
    int64_t cardBytes;     // frame bytes read from the card
    char reason[REASON_SIZE];  // why it failed: one line, no line end
};

// 1, or SOURCE_NO_MEMORY.  pieces_module_end in every case.
int pieces_module_start(PiecesModule* p, const PieceTable* table, int packageFd, const char* device,
                        int64_t placeStart);

// The module's next pieces, `length` bytes (whole pieces, or up to the
// module's end) into `to`; bit k of *kept set when the k-th of them is the
// device's own at its place, read from the medium and proven just now.  1,
// or a ModuleSourceResult: SOURCE_CHANGED (a frame is not the one signed),
// SOURCE_SHORT (the package cannot be read there), SOURCE_DAMAGED (a frame
// does not decompress to its piece, with the reason).
int pieces_module_read(PiecesModule* p, unsigned char* to, size_t length, uint64_t* kept);

// The next read begins at piece `k` (a module written from its end is
// read 256 KiB at a time from there).
void pieces_module_seek(PiecesModule* p, uint32_t k);

void pieces_module_end(PiecesModule* p);

// The module source's kind for a module in pieces (firmware/module_bytes.h).
class PiecesBytes : public ModuleBytes {
public:
    PiecesBytes(int packageFd, const PieceTable* table, const char* device, int64_t placeStart, int moduleSize);
    ~PiecesBytes();
    int Start();
    int Read(void* to, size_t length);
    const char* Reason() const { return m_p.reason; }
    uint64_t Kept() const { return m_kept; }
    unsigned PieceLog() const { return m_table->pieceLog; }
    // From the end only where the table says so and some piece is taken
    // from sources on the device, whose order it is for: without one (a
    // blank device, one that keeps or reads the rest) forwards, which
    // writes and reads back faster.
    bool Backward() const
    {
        return (m_table->flags & PACKAGE_TABLE_BACKWARD) != 0 && m_table->copied + m_table->partial > 0;
    }
    void Seek(int64_t at) { pieces_module_seek(&m_p, (uint32_t)(at >> m_table->pieceLog)); }
    // Each piece is a frame of its own, with its own digests: another
    // PiecesBytes, with its own decompressor, frame and device reads, makes
    // other pieces at the same time.
    ModuleBytes* Twin() const;

private:
    PiecesBytes(const PiecesBytes&);
    PiecesBytes& operator=(const PiecesBytes&);

    PiecesModule m_p;
    const PieceTable* m_table;
    int m_packageFd;
    const char* m_device;
    int64_t m_placeStart;
    int m_moduleSize;
    uint64_t m_kept;
};
