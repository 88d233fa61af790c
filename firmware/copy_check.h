// The writer's proof that the bytes it copies to a module's place are the
// bytes that were checked against the package's manifest: the card may
// serve other bytes the second time they are read.  The update sequence
// arms the check with the proof the check took of the package; the
// writer takes the module's data from the package through copy_check_read,
// which hands out no byte before the whole block holding it has been read
// and found to be the block that was checked.  So an unproven byte never
// reaches the device.
// Disarmed, it reads as fread does (a package without a manifest is written
// as it always was).
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "firmware/manifest.h"

// The module about to be read is manifest entry `entry`, of `size` bytes,
// its proof in `chain`.  `chain` NULL or `entry` negative: there is nothing
// to prove it by, and its first read fails as changed.
void copy_check_arm(const ProofChain* chain, int entry, int size);
void copy_check_disarm(void);

enum CopyReadResult {
    COPY_READ_SHORT = -1,    // the package ends first
    COPY_READ_CHANGED = -2,  // a block is not the one checked; none of it was handed out
};
// The next `length` bytes of the module's data from `package` into `to`.
// 1, or a CopyReadResult.
int copy_check_read(FILE* package, void* to, size_t length);
