// Where the module writer takes a module's bytes from.  A module stored as
// it is comes from the package through copy_check_read; a compressed one
// (firmware/package_info.h) is decompressed from its stored data, which is
// read through copy_check_read too, so every stored byte is proven before
// the decompressor sees it.  Either way the writer gets the module's own
// bytes, chunk by chunk, and compares and writes them as it always has.
//
// The bytes are made ready on a thread of their own, ahead of the writer:
// a stored module's next block is read and proven while the writer writes
// and reads back the one before, and a compressed module is decompressed a
// few slots ahead.  Proving and decompressing then hide behind the writing
// instead of adding to it.
//
// A compressed module is one zstd frame, decompressed as a stream: memory
// stays bounded by the largest window taken (PACKAGE_ZSTD_WINDOW_MAX), one
// proof block of stored data and the slots.  A take hands out nothing of a
// frame the decompressor found damaged, and the module's last bytes only
// once the whole frame has decompressed to exactly the recorded size and
// its checksum matched.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The module about to be written is stored by `method` (PACKAGE_METHOD_*)
// in `storedSize` bytes of the package, from the stream's position, and is
// `moduleSize` bytes long, as the package reader took them.
void module_source_arm(int method, int storedSize, int moduleSize);
// A module in pieces (method PACKAGE_METHOD_PIECES), after the arm: its
// table as the update decided it (firmware/piece_table.h), which must stay
// until the disarm, and its place: `device` from byte `placeStart`
// (negative: no room on the device).  Without it such a module's first
// take fails as changed.
struct PieceTable;
void module_source_arm_pieces(const PieceTable* table, const char* device, int64_t placeStart);
// Whether the source knows where the device holds the module's bytes
// already (a module in pieces): the writer then need not read the device
// ahead to find out.
bool module_source_decides(void);
// Whether the module is taken from its end: its last 256 KiB first, then
// the 256 KiB before them, each from its first byte (a module in pieces
// whose table says so).  The writer copies its stretches in that order.
bool module_source_backward(void);
// Whether every byte of the last take is the device's own at its place,
// read from the medium and proven during the take: nothing of it needs
// writing.
bool module_source_kept(void);
// Stops the thread and frees the slots; the bytes last taken go with them.
void module_source_disarm(void);

// The writer has stopped reading the device ahead and given back its
// buffers: a stored module may be read and proven further ahead, in that
// memory.  Between takes, or before the first.
void module_source_read_further(void);

enum ModuleSourceResult {
    SOURCE_SHORT = -1,    // the package ends first (COPY_READ_SHORT)
    SOURCE_CHANGED = -2,  // a block is not the one checked (COPY_READ_CHANGED); or a
                          // compressed module's head is not the one the reader read
    SOURCE_DAMAGED = -3,  // the compressed data does not decompress to the module its
                          // entry records: a damaged frame, one that asks for a larger
                          // window, ends early, or holds more or fewer bytes (a line
                          // printed says which); or no memory to decompress it
    SOURCE_NO_MEMORY = -4,  // no memory for the slots
};
// The module's next `length` bytes from `package`: `*bytes` points at them,
// and they are the caller's to read and change until the next take or the
// disarm.  1, or a ModuleSourceResult, with `*bytes` NULL: nothing to be
// written.  Once a take has failed, every later one says the same.
int module_source_take(FILE* package, size_t length, unsigned char** bytes);
