// The writer's proof that the bytes it copies to a module's place are the
// bytes that were checked against the package's manifest: the card may
// serve other bytes the second time they are read.  A module's source reads
// the module's stored data through a CopyCheck made from the check's proof,
// which hands out no byte before the whole block holding it has been read
// and found to be the block that was checked.  So an unproven byte never
// reaches the device.
// A package taken without a manifest (a device without a key) has nothing
// to prove its bytes by: its CopyCheck reads as fread does.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "firmware/manifest.h"

// What proves the stored bytes of one module: the proof the check took of
// the package (manifest_check_package) and the module's entry in its
// manifest.  Made by stored_proof_checked or stored_proof_unchecked only.
struct StoredProof {
    bool checked;             // false: taken without a manifest, read as it is
    const ProofChain* chain;  // with `checked`; NULL: nothing to prove it by
    int entry;                // with `checked`; negative: nothing to prove it by
};
// Bytes of entry `entry` proven by `chain`.  `chain` NULL or `entry`
// negative: there is nothing to prove them by, and the first read fails as
// changed.
StoredProof stored_proof_checked(const ProofChain* chain, int entry);
// Bytes of a package that carries no manifest and was taken without one.
StoredProof stored_proof_unchecked(void);

enum CopyReadResult {
    COPY_READ_SHORT = -1,    // the package ends first
    COPY_READ_CHANGED = -2,  // a block is not the one checked; none of it was handed out
};

// The reads of `size` stored bytes of one module from `package`, from its
// position.  The proof's chain must outlive it.
class CopyCheck {
public:
    CopyCheck(FILE* package, const StoredProof& proof, int64_t size);
    ~CopyCheck();

    // The next `length` bytes of the module's data into `to`.  1, or a
    // CopyReadResult.
    int Read(void* to, size_t length);
    // Whether `bytes`, found elsewhere (on the device), are the next
    // `length` bytes of the checked data, a whole block of it: 1, and the
    // package's stream is moved past them without reading them; 0, they are
    // not (or nothing proves them, or they are not a whole block), and
    // nothing moved.
    int Pass(const unsigned char* bytes, size_t length);

private:
    CopyCheck(const CopyCheck&);
    CopyCheck& operator=(const CopyCheck&);
    // Reads the block at m_at into `to` and proves it: its length, or a
    // CopyReadResult.
    long ReadProvenBlock(unsigned char* to);

    FILE* m_package;
    StoredProof m_proof;
    int64_t m_size;
    // Where the data is read up to, and the block last proven.  The module
    // source asks for whole blocks, which are proven where they are read; a
    // block is read into m_buffer only for a caller that asks for less than
    // a whole block.
    int64_t m_at;          // bytes of the module handed out
    int64_t m_blockAt;     // module position of the block in m_buffer
    size_t m_blockBytes;   // its length, 0: none there
    unsigned char* m_buffer;
};
