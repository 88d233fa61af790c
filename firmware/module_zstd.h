// One compressed module's stored data (firmware/package_info.h) decompressed
// as a stream with libzstd's decompressor: the head checked against what the
// package reader took, the frame's own header against the limits, then the
// module's bytes in the pieces asked for.  The stored data is read through
// copy_check_read, one proof block at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "firmware/manifest.h"
#include "firmware/module_source.h"

struct ZSTD_DCtx_s;

struct ZstdModule {
    ZSTD_DCtx_s* dctx;
    unsigned char* in;       // one proof block of stored data
    size_t inSize, inPos;    // bytes in it, bytes of them used
    int64_t storedLeft;      // stored bytes not read yet
    int64_t moduleSize;
    int64_t handed;          // module bytes handed out
    bool frameDone;          // the decompressor has seen the frame's end and checksum
    char reason[REASON_SIZE];  // why it failed: one line, no line end
};

// Reads the first block of the stored data from `package` (at its first
// byte), checks the head and the frame's header.  1, or a
// ModuleSourceResult with the reason (for SOURCE_DAMAGED).  zstd_module_end
// in every case.
int zstd_module_start(ZstdModule* z, FILE* package, int storedSize, int moduleSize);

// The module's next `length` bytes into `to`.  The read that hands out its
// last byte first finishes the frame: its checksum, no byte more, nothing
// after it.  1, or a ModuleSourceResult (SOURCE_DAMAGED with the reason).
int zstd_module_read(ZstdModule* z, FILE* package, void* to, size_t length);

void zstd_module_end(ZstdModule* z);
