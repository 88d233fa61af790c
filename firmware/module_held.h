// A module stored as it is that the device held at its place when the
// package was checked (firmware/manifest.h): the check digested the place's
// bytes instead of the card's, and its proof is of them.  Each 256 KiB
// block is read from the medium at the place again just before the writer
// takes it and proven against that proof: a block that proves is the
// device's own (nothing of it needs writing, nor any byte read from the
// card); one that no longer proves (the device changed since the check, or
// a run was cut inside the module) is read from the package and proven by
// the same proof, as a module stored as it is always was, and written.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "firmware/copy_check.h"
#include "firmware/medium.h"
#include "firmware/module_bytes.h"

class HeldBytes : public ModuleBytes {
public:
    // `storedSize` bytes of `package` from its position, the module's data,
    // proven by `proof`; its place is `device` from byte `placeStart`.
    HeldBytes(FILE* package, const StoredProof& proof, int storedSize, const char* device, int64_t placeStart);
    ~HeldBytes();
    int Start();
    // Whole blocks of the module, as the module source asks for them.
    int Read(void* to, size_t length);
    const char* Reason() const { return ""; }
    // One bit for the whole block last read: it is the place's own.
    uint64_t Kept() const { return m_kept ? 1 : 0; }
    unsigned PieceLog() const { return BLOCK_LOG; }

    enum { BLOCK_LOG = 18 };

private:
    HeldBytes(const HeldBytes&);
    HeldBytes& operator=(const HeldBytes&);

    CopyCheck m_check;
    const char* m_devicePath;
    int64_t m_placeStart;
    int64_t m_at;  // module bytes handed out
    Medium m_device;
    bool m_deviceOpen;
    bool m_kept;
};
