// A fast 64-bit digest of a module's bytes, so the writer can check the
// medium against what it read from the package without keeping the module
// in memory.  Not a cryptographic hash: it catches lost, stale and flipped
// blocks, not an adversary.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Digest {
    uint64_t lane[8];
    unsigned char tail[64];  // bytes not yet folded in
    size_t tailBytes;
    uint64_t total;
};

void digest_init(Digest* d);
void digest_update(Digest* d, const void* data, size_t length);
uint64_t digest_final(const Digest* d);
