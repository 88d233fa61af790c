// One kind of module bytes: how a module's own bytes, the bytes its place
// on the device is to hold, come out of the package.  The module source
// (firmware/module_source.h) chooses the kind by how the package stores the
// module and keeps the slots and the thread the bytes are made ready on; a
// kind only makes the module's next bytes, in the module's order.  A kind
// reads the package's stored bytes through a CopyCheck of its own
// (firmware/copy_check.h), so every stored byte it uses is proven first.
//
// The kinds: a module stored as it is (module_source.cpp), or one the
// device held at its place when it was checked, taken from there block by
// block (module_held.h); one zstd frame (module_zstd.h); pieces each kept,
// copied on the device or taken from their own frames (module_pieces.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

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

class ModuleBytes {
public:
    virtual ~ModuleBytes() {}
    // Once, before the first Read, on the writer's thread.  1, or a
    // ModuleSourceResult (SOURCE_DAMAGED with its Reason).
    virtual int Start() = 0;
    // The module's next `length` bytes into `to`; never more than the module
    // holds.  1, or a ModuleSourceResult (SOURCE_DAMAGED with its Reason).
    virtual int Read(void* to, size_t length) = 0;
    // Why the kind last failed with SOURCE_DAMAGED (or SOURCE_CHANGED, when
    // it says): one line, no line end.
    virtual const char* Reason() const = 0;
    // Of the bytes the last Read made, 256 KiB at most: bit k set when its
    // k-th piece is the device's own at its place, read from the medium and
    // proven during that Read (nothing of it needs writing).  A kind that
    // knows nothing of the device says none.
    virtual uint64_t Kept() const { return 0; }
    // The log of the piece size Kept counts in.
    virtual unsigned PieceLog() const { return 0; }
    // Whether the kind hands out the module from its end, 256 KiB at a
    // time (firmware/package_info.h), and where the next Read begins.
    virtual bool Backward() const { return false; }
    virtual void Seek(int64_t at) { (void)at; }
    // Another of this kind over the same module, for a second thread to make
    // other slots of it at once (each slot from its Seek), or NULL: the kind
    // makes the module as one stream.  Made and started on the writer's
    // thread, before either reads.
    virtual ModuleBytes* Twin() const { return NULL; }
};
