// One compressed module's stored data (firmware/package_info.h) decompressed
// as a stream with libzstd's decompressor: the head checked against what the
// package reader took, the frame's own header against the limits, then the
// module's bytes in the pieces asked for.  The stored data is read through
// the module's CopyCheck, one proof block at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "firmware/copy_check.h"
#include "firmware/manifest.h"
#include "firmware/module_bytes.h"

struct ZSTD_DCtx_s;
struct ZSTD_outBuffer_s;

class ZstdBytes : public ModuleBytes {
public:
    // The module of `moduleSize` bytes stored in `storedSize` bytes of
    // `package` from its position, proven by `proof`.  Nothing is read or
    // allocated before Start.
    ZstdBytes(FILE* package, const StoredProof& proof, int storedSize, int moduleSize);
    // The decompressor and its input go.
    ~ZstdBytes();

    // Reads the first block of the stored data, checks the head and the
    // frame's header.  1, or a ModuleSourceResult with the reason (for
    // SOURCE_DAMAGED).
    int Start();
    // The module's next `length` bytes into `to`.  The read that hands out
    // its last byte first finishes the frame: its checksum, no byte more,
    // nothing after it.  1, or a ModuleSourceResult (SOURCE_DAMAGED with the
    // reason).
    int Read(void* to, size_t length);
    const char* Reason() const;

private:
    ZstdBytes(const ZstdBytes&);
    ZstdBytes& operator=(const ZstdBytes&);
    int Damaged(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Fill();
    int Step(ZSTD_outBuffer_s* out);
    int FinishFrame();

    CopyCheck m_check;
    int m_storedSize;
    ZSTD_DCtx_s* m_dctx;
    unsigned char* m_in;      // one proof block of stored data
    size_t m_inSize, m_inPos;  // bytes in it, bytes of them used
    int64_t m_storedLeft;     // stored bytes not read yet
    int64_t m_moduleSize;
    int64_t m_handed;         // module bytes handed out
    bool m_frameDone;         // the decompressor has seen the frame's end and checksum
    char m_reason[REASON_SIZE];  // why it failed: one line, no line end
};
