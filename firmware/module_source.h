// Where the module writer takes a module's bytes from.  A module stored as
// it is comes from the package through copy_check_read; a compressed one
// (firmware/package_info.h) is decompressed from its stored data, which is
// read through copy_check_read too, so every stored byte is proven before
// the decompressor sees it.  Either way the writer gets the module's own
// bytes, chunk by chunk, and compares and writes them as it always has.
//
// A compressed module is one zstd frame, decompressed as a stream: memory
// stays bounded by the largest window taken (PACKAGE_ZSTD_WINDOW_MAX) and
// one proof block of stored data.  A read hands out nothing of a frame the
// decompressor found damaged, and the module's last bytes only once the
// whole frame has decompressed to exactly the recorded size and its
// checksum matched.
#pragma once

#include <stddef.h>
#include <stdio.h>

// The module about to be written is stored by `method` (PACKAGE_METHOD_*)
// in `storedSize` bytes of the package, from the stream's position, and is
// `moduleSize` bytes long, as the package reader took them.  Disarmed (the
// start), the source reads as copy_check_read does.
void module_source_arm(int method, int storedSize, int moduleSize);
void module_source_disarm(void);

enum ModuleSourceResult {
    SOURCE_SHORT = -1,    // the package ends first (COPY_READ_SHORT)
    SOURCE_CHANGED = -2,  // a block is not the one checked (COPY_READ_CHANGED); or a
                          // compressed module's head is not the one the reader read
    SOURCE_DAMAGED = -3,  // the compressed data does not decompress to the module its
                          // entry records: a damaged frame, one that asks for a larger
                          // window, ends early, or holds more or fewer bytes (a line
                          // printed says which); or no memory to decompress it
};
// The module's next `length` bytes from `package` into `to`.  1, or a
// ModuleSourceResult; after a failure `to` holds nothing to be written.
int module_source_read(FILE* package, void* to, size_t length);
