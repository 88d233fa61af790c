#include "firmware/module_zstd.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window a frame asks for
#include <zstd.h>

#include "firmware/copy_check.h"
#include "firmware/package_info.h"

static int damaged(ZstdModule* z, const char* format, ...) __attribute__((format(printf, 2, 3)));
static int damaged(ZstdModule* z, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int used = snprintf(z->reason, sizeof z->reason, "bad compressed module: ");
    vsnprintf(z->reason + used, sizeof z->reason - (size_t)used, format, args);
    va_end(args);
    return SOURCE_DAMAGED;
}

// The next block of stored data into z->in.  1, or SOURCE_SHORT or
// SOURCE_CHANGED as copy_check_read says.
static int fill(ZstdModule* z, FILE* package)
{
    size_t n = z->storedLeft < PROOF_BLOCK ? (size_t)z->storedLeft : (size_t)PROOF_BLOCK;
    int read = copy_check_read(package, z->in, n);
    if (read < 0)
        return read == COPY_READ_CHANGED ? SOURCE_CHANGED : SOURCE_SHORT;
    z->inSize = n;
    z->inPos = 0;
    z->storedLeft -= (int64_t)n;
    return 1;
}

int zstd_module_start(ZstdModule* z, FILE* package, int storedSize, int moduleSize)
{
    memset(z, 0, sizeof *z);
    z->storedLeft = storedSize;
    z->moduleSize = moduleSize;
    z->dctx = ZSTD_createDCtx();
    z->in = (unsigned char*)malloc(PROOF_BLOCK);
    if (z->dctx == NULL || z->in == NULL)
        return damaged(z, "no memory to decompress it");
    // The decompressor itself refuses a larger window too, whatever the
    // frame's header said when it was looked at.
    ZSTD_DCtx_setParameter(z->dctx, ZSTD_d_windowLogMax, PACKAGE_ZSTD_WINDOW_LOG_MAX);
    if (storedSize < PACKAGE_COMPRESSED_HEAD_SIZE)
        return SOURCE_CHANGED;  // the reader took no such entry
    int read = fill(z, package);
    if (read < 0)
        return read;
    // The head was read once by the package reader; the card may have
    // served other bytes then.
    if ((int32_t)package_le32(z->in) != PACKAGE_METHOD_ZSTD ||
        (int32_t)package_le32(z->in + 4) != moduleSize)
        return SOURCE_CHANGED;
    z->inPos = PACKAGE_COMPRESSED_HEAD_SIZE;

    ZSTD_frameHeader header;
    size_t rc = ZSTD_getFrameHeader(&header, z->in + z->inPos, z->inSize - z->inPos);
    if (ZSTD_isError(rc) || (rc > 0 && z->storedLeft > 0) || (rc == 0 && header.frameType != ZSTD_frame))
        return damaged(z, "its data is not a zstd frame");
    if (rc > 0)
        return damaged(z, "its data ends inside the zstd frame's header");
    if (header.windowSize > (unsigned long long)PACKAGE_ZSTD_WINDOW_MAX)
        return damaged(z,
                       "its zstd frame asks for a window of %llu bytes, more than the %d this"
                       " updater decompresses with",
                       header.windowSize, PACKAGE_ZSTD_WINDOW_MAX);
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        header.frameContentSize != (unsigned long long)moduleSize)
        return damaged(z, "its zstd frame holds %llu bytes, its entry records %d",
                       header.frameContentSize, moduleSize);
    if (!header.checksumFlag)
        return damaged(z, "its zstd frame carries no checksum");
    return 1;
}

// One step of the decompressor into `out`, refilling its input first when
// it is used up.  1, or a ModuleSourceResult.
static int step(ZstdModule* z, FILE* package, ZSTD_outBuffer* out)
{
    if (z->inPos == z->inSize && z->storedLeft > 0) {
        int read = fill(z, package);
        if (read < 0)
            return read;
    }
    ZSTD_inBuffer in = {z->in, z->inSize, z->inPos};
    size_t outBefore = out->pos;
    size_t rc = ZSTD_decompressStream(z->dctx, out, &in);
    bool moved = in.pos != z->inPos || out->pos != outBefore;
    z->inPos = in.pos;
    long long at = (long long)(z->handed + (int64_t)out->pos);
    if (ZSTD_isError(rc))
        return damaged(z, "zstd: %s (after %lld of its %lld bytes)", ZSTD_getErrorName(rc), at,
                       (long long)z->moduleSize);
    if (rc == 0)
        z->frameDone = true;
    else if (!moved && z->inPos == z->inSize && z->storedLeft == 0)
        return damaged(z, "its data ends inside the zstd frame (after %lld of its %lld bytes)", at,
                       (long long)z->moduleSize);
    return 1;
}

// After the module's last byte: the frame must end there, its checksum
// good, and the stored data with it.
static int finish_frame(ZstdModule* z, FILE* package)
{
    while (!z->frameDone) {
        unsigned char spare[64];
        ZSTD_outBuffer out = {spare, sizeof spare, 0};
        int rc = step(z, package, &out);
        if (rc < 0)
            return rc;
        if (out.pos > 0)
            return damaged(z, "it decompresses to more than the %lld bytes its entry records",
                           (long long)z->moduleSize);
    }
    long long after = (long long)(z->inSize - z->inPos) + z->storedLeft;
    if (after > 0)
        return damaged(z, "%lld bytes follow its zstd frame", after);
    return 1;
}

int zstd_module_read(ZstdModule* z, FILE* package, void* to, size_t length)
{
    if ((int64_t)length > z->moduleSize - z->handed)
        return SOURCE_SHORT;  // the writer never asks past the module
    ZSTD_outBuffer out = {to, length, 0};
    while (out.pos < out.size) {
        if (z->frameDone)
            return damaged(z, "it decompresses to %lld bytes, its entry records %lld",
                           (long long)(z->handed + (int64_t)out.pos), (long long)z->moduleSize);
        int rc = step(z, package, &out);
        if (rc < 0)
            return rc;
    }
    z->handed += (int64_t)length;
    if (z->handed == z->moduleSize)
        return finish_frame(z, package);
    return 1;
}

void zstd_module_end(ZstdModule* z)
{
    ZSTD_freeDCtx(z->dctx);
    free(z->in);
    z->dctx = NULL;
    z->in = NULL;
}
