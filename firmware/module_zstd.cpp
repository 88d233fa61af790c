#include "firmware/module_zstd.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window a frame asks for
#include <zstd.h>

#include "firmware/package_info.h"

ZstdBytes::ZstdBytes(FILE* package, const StoredProof& proof, int storedSize, int moduleSize)
    : m_check(package, proof, storedSize), m_storedSize(storedSize), m_dctx(NULL), m_in(NULL),
      m_inSize(0), m_inPos(0), m_storedLeft(storedSize), m_moduleSize(moduleSize), m_handed(0),
      m_frameDone(false)
{
    m_reason[0] = '\0';
}

ZstdBytes::~ZstdBytes()
{
    ZSTD_freeDCtx(m_dctx);
    free(m_in);
}

const char* ZstdBytes::Reason() const
{
    return m_reason;
}

int ZstdBytes::Damaged(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int used = snprintf(m_reason, sizeof m_reason, "bad compressed module: ");
    vsnprintf(m_reason + used, sizeof m_reason - (size_t)used, format, args);
    va_end(args);
    return SOURCE_DAMAGED;
}

// The next block of stored data into m_in.  1, or SOURCE_SHORT or
// SOURCE_CHANGED as the copy check says.
int ZstdBytes::Fill()
{
    size_t n = m_storedLeft < PROOF_BLOCK ? (size_t)m_storedLeft : (size_t)PROOF_BLOCK;
    int read = m_check.Read(m_in, n);
    if (read < 0)
        return read == COPY_READ_CHANGED ? SOURCE_CHANGED : SOURCE_SHORT;
    m_inSize = n;
    m_inPos = 0;
    m_storedLeft -= (int64_t)n;
    return 1;
}

int ZstdBytes::Start()
{
    m_dctx = ZSTD_createDCtx();
    m_in = (unsigned char*)malloc(PROOF_BLOCK);
    if (m_dctx == NULL || m_in == NULL)
        return Damaged("no memory to decompress it");
    // The decompressor itself refuses a larger window too, whatever the
    // frame's header said when it was looked at.
    ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_windowLogMax, PACKAGE_ZSTD_WINDOW_LOG_MAX);
    if (m_storedSize < PACKAGE_COMPRESSED_HEAD_SIZE)
        return SOURCE_CHANGED;  // the reader took no such entry
    int read = Fill();
    if (read < 0)
        return read;
    // The head was read once by the package reader; the card may have
    // served other bytes then.
    if ((int32_t)package_le32(m_in) != PACKAGE_METHOD_ZSTD ||
        (int32_t)package_le32(m_in + 4) != (int32_t)m_moduleSize)
        return SOURCE_CHANGED;
    m_inPos = PACKAGE_COMPRESSED_HEAD_SIZE;

    ZSTD_frameHeader header;
    size_t rc = ZSTD_getFrameHeader(&header, m_in + m_inPos, m_inSize - m_inPos);
    if (ZSTD_isError(rc) || (rc > 0 && m_storedLeft > 0) || (rc == 0 && header.frameType != ZSTD_frame))
        return Damaged("its data is not a zstd frame");
    if (rc > 0)
        return Damaged("its data ends inside the zstd frame's header");
    if (header.windowSize > (unsigned long long)PACKAGE_ZSTD_WINDOW_MAX)
        return Damaged("its zstd frame asks for a window of %llu bytes, more than the %d this"
                       " updater decompresses with",
                       header.windowSize, PACKAGE_ZSTD_WINDOW_MAX);
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        header.frameContentSize != (unsigned long long)m_moduleSize)
        return Damaged("its zstd frame holds %llu bytes, its entry records %lld", header.frameContentSize,
                       (long long)m_moduleSize);
    if (!header.checksumFlag)
        return Damaged("its zstd frame carries no checksum");
    return 1;
}

// One step of the decompressor into `out`, refilling its input first when
// it is used up.  1, or a ModuleSourceResult.
int ZstdBytes::Step(ZSTD_outBuffer* out)
{
    if (m_inPos == m_inSize && m_storedLeft > 0) {
        int read = Fill();
        if (read < 0)
            return read;
    }
    ZSTD_inBuffer in = {m_in, m_inSize, m_inPos};
    size_t outBefore = out->pos;
    size_t rc = ZSTD_decompressStream(m_dctx, out, &in);
    bool moved = in.pos != m_inPos || out->pos != outBefore;
    m_inPos = in.pos;
    long long at = (long long)(m_handed + (int64_t)out->pos);
    if (ZSTD_isError(rc))
        return Damaged("zstd: %s (after %lld of its %lld bytes)", ZSTD_getErrorName(rc), at,
                       (long long)m_moduleSize);
    if (rc == 0)
        m_frameDone = true;
    else if (!moved && m_inPos == m_inSize && m_storedLeft == 0)
        return Damaged("its data ends inside the zstd frame (after %lld of its %lld bytes)", at,
                       (long long)m_moduleSize);
    return 1;
}

// After the module's last byte: the frame must end there, its checksum
// good, and the stored data with it.
int ZstdBytes::FinishFrame()
{
    while (!m_frameDone) {
        unsigned char spare[64];
        ZSTD_outBuffer out = {spare, sizeof spare, 0};
        int rc = Step(&out);
        if (rc < 0)
            return rc;
        if (out.pos > 0)
            return Damaged("it decompresses to more than the %lld bytes its entry records",
                           (long long)m_moduleSize);
    }
    long long after = (long long)(m_inSize - m_inPos) + m_storedLeft;
    if (after > 0)
        return Damaged("%lld bytes follow its zstd frame", after);
    return 1;
}

int ZstdBytes::Read(void* to, size_t length)
{
    if ((int64_t)length > m_moduleSize - m_handed)
        return SOURCE_SHORT;  // the writer never asks past the module
    ZSTD_outBuffer out = {to, length, 0};
    while (out.pos < out.size) {
        if (m_frameDone)
            return Damaged("it decompresses to %lld bytes, its entry records %lld",
                           (long long)(m_handed + (int64_t)out.pos), (long long)m_moduleSize);
        int rc = Step(&out);
        if (rc < 0)
            return rc;
    }
    m_handed += (int64_t)length;
    if (m_handed == m_moduleSize)
        return FinishFrame();
    return 1;
}
