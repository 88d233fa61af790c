#include "firmware/module_pieces.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <zstd.h>

#include "firmware/module_bytes.h"

int pieces_module_start(PiecesModule* p, const PieceTable* table, int packageFd, const char* device,
                        int64_t placeStart)
{
    memset(p, 0, sizeof *p);
    p->table = table;
    p->packageFd = packageFd;
    p->placeStart = placeStart;
    // The frames are read one by one, with gaps for the pieces kept.
    posix_fadvise(packageFd, 0, 0, POSIX_FADV_RANDOM);
    p->deviceOpen = placeStart >= 0 && table->kept + table->copied + table->partial > 0 &&
                    medium_open(&p->device, device, (size_t)1 << table->pieceLog, MEDIUM_FILE_DIRECT) > 0;
    p->dctx = ZSTD_createDCtx();
    p->frame = (unsigned char*)malloc(PACKAGE_PIECE_FRAME_MAX);
    if (table->partial > 0)
        p->part = (unsigned char*)malloc((size_t)1 << table->pieceLog);
    return p->dctx != NULL && p->frame != NULL && (table->partial == 0 || p->part != NULL) ? 1 : SOURCE_NO_MEMORY;
}

// Piece `k` from the medium into `to`, when it was decided kept and still
// proves.
static bool take_kept(PiecesModule* p, uint32_t k, unsigned char* to)
{
    const PieceTable& t = *p->table;
    if (t.piece[k].from != PIECE_KEPT || !p->deviceOpen)
        return false;
    const unsigned char* held =
        medium_read(&p->device, (off_t)(p->placeStart + ((int64_t)k << t.pieceLog)), piece_length(t, k));
    if (held == NULL || !piece_bytes_proven(t, k, held))
        return false;
    memcpy(to, held, piece_length(t, k));
    return true;
}

// Piece `k` from its planned sources on the device into `to`, when it was
// decided copied and every source still proves.
static bool take_copy(PiecesModule* p, uint32_t k, unsigned char* to)
{
    const PieceTable& t = *p->table;
    return t.piece[k].from == PIECE_COPY && p->deviceOpen &&
           piece_copy(t, k, &p->device, p->placeStart, NULL, to);
}

// A thin package: the device no longer holds what the check found.
static int changed_on_device(PiecesModule* p, uint32_t k)
{
    snprintf(p->reason, sizeof p->reason,
             "the device's bytes of piece %u changed since the check, and the package does not"
             " carry its frame", k);
    return SOURCE_CHANGED;
}

// Piece `k` from its frame on the card into `to` (a partial frame with the
// rest gathered on the device, every source proven again).
static int take_frame(PiecesModule* p, uint32_t k, unsigned char* to)
{
    const PieceTable& t = *p->table;
    const PieceRecord& r = t.piece[k];
    if (r.frameSize == 0)
        return changed_on_device(p, k);
    bool partial = piece_frame_part(t, k) > 0;
    if (partial && (p->part == NULL || !p->deviceOpen))
        return changed_on_device(p, k);  // decided otherwise in the check: its sources were not there
    // A frame the check kept is proven again all the same; any other is
    // read from the card again.
    const unsigned char* frame = r.kept;
    if (frame == NULL) {
        ssize_t got = pread(p->packageFd, p->frame, r.frameSize, (off_t)(t.framesOffset + r.frameAt));
        if (got < 0 || (size_t)got != r.frameSize)
            return SOURCE_SHORT;
        p->cardBytes += got;
        frame = p->frame;
    }
    if (!piece_frame_proven(t, k, frame, r.frameSize))
        return SOURCE_CHANGED;
    if (partial) {
        char why[REASON_SIZE];
        int taken = piece_partial_take(t, k, &p->device, p->placeStart, frame, p->dctx, p->part, to, why);
        if (taken < 0)
            snprintf(p->reason, sizeof p->reason, "bad compressed module: the frame of piece %u %.160s", k, why);
        return taken > 0 ? 1 : taken < 0 ? SOURCE_DAMAGED : changed_on_device(p, k);
    }
    size_t length = piece_length(t, k);
    size_t made = ZSTD_decompressDCtx(p->dctx, to, length, frame, r.frameSize);
    if (ZSTD_isError(made) || made != length) {
        snprintf(p->reason, sizeof p->reason, "bad compressed module: the frame of piece %u %s", k,
                 ZSTD_isError(made) ? ZSTD_getErrorName(made) : "holds fewer bytes than its piece");
        return SOURCE_DAMAGED;
    }
    return 1;
}

int pieces_module_read(PiecesModule* p, unsigned char* to, size_t length, uint64_t* kept)
{
    const PieceTable& t = *p->table;
    *kept = 0;
    p->reason[0] = '\0';
    for (unsigned n = 0; length > 0; ++n) {
        if (p->next >= t.count)
            return SOURCE_SHORT;  // the writer never asks past the module
        uint32_t k = p->next;
        size_t piece = piece_length(t, k);
        if (piece > length)
            return SOURCE_SHORT;  // slots hold whole pieces
        if (take_kept(p, k, to)) {
            *kept |= (uint64_t)1 << n;
        } else if (!take_copy(p, k, to)) {
            int rc = take_frame(p, k, to);
            if (rc < 0)
                return rc;
        }
        to += piece;
        length -= piece;
        ++p->next;
    }
    return 1;
}

void pieces_module_seek(PiecesModule* p, uint32_t k)
{
    p->next = k;
}

void pieces_module_end(PiecesModule* p)
{
    if (p->deviceOpen)
        medium_close(&p->device);
    p->deviceOpen = false;
    ZSTD_freeDCtx(p->dctx);
    free(p->frame);
    free(p->part);
    p->dctx = NULL;
    p->frame = NULL;
    p->part = NULL;
}

PiecesBytes::PiecesBytes(int packageFd, const PieceTable* table, const char* device, int64_t placeStart,
                         int moduleSize)
    : m_table(table), m_packageFd(packageFd), m_device(device), m_placeStart(placeStart),
      m_moduleSize(moduleSize), m_kept(0)
{
    memset(&m_p, 0, sizeof m_p);
}

PiecesBytes::~PiecesBytes()
{
    pieces_module_end(&m_p);
}

int PiecesBytes::Start()
{
    if (m_table->moduleSize != m_moduleSize)
        return SOURCE_CHANGED;  // not the module the reader read
    return pieces_module_start(&m_p, m_table, m_packageFd, m_device, m_placeStart);
}

int PiecesBytes::Read(void* to, size_t length)
{
    return pieces_module_read(&m_p, (unsigned char*)to, length, &m_kept);
}

ModuleBytes* PiecesBytes::Twin() const
{
    return new (std::nothrow) PiecesBytes(m_packageFd, m_table, m_device, m_placeStart, m_moduleSize);
}
