// Whether a device with a given set of trusted keys takes a package, by its
// manifest and signatures; the updater decides with it, and pkgtool verify
// tells what a device would decide.
//
// Without a trusted key a package without a manifest is taken as it is; one
// with a manifest must match it in layout and digests (its signatures are
// not looked at).  With a trusted key a package must carry a manifest with a
// good signature of a trusted key in one of its slots, and match it.
#pragma once

#include <stdio.h>

#include "firmware/manifest.h"
#include "firmware/piece_table.h"
#include "firmware/signature.h"
#include "firmware/trust_record.h"

struct PackageVerdict {
    int manifest;           // 1 the package carries one, 0 not, -1 a damaged one
    int signaturesChecked;  // the device holds a trusted key
    char keyId[KEY_ID_TEXT_SIZE];  // of the good signature, when checked
    char reason[REASON_SIZE];      // why it is refused
    // Refused by the device's trust record after a good signature: its
    // rollback index is below the floor, or it revokes more keys than fit.
    int belowFloor;
    PackageManifest contents;
    ProofChain proof;  // with `withProof` and a package taken; else empty
    // The proven piece tables of the modules in pieces, when taken.
    PieceTables pieces;
    // The modules stored as they are whose bytes the device held at their
    // places during the check (manifest_check_package): their proof is of
    // the device's bytes, and none of their data was read from the card.
    bool held[MODULE_COUNT];
};

// The package on `file` judged for a device holding `keys` and, when it
// holds a key, keeping `record` (NULL: a device that never completed a keyed
// update, or a host tool without a device).  A keyed device also refuses a
// package whose rollback index is below the record's, or whose revoked keys
// would not fit in the record.  With
// `withProof` the proof for the writer's copy check is taken too (kept
// only when the package is taken; package_verdict_free lets them go).  The
// piece tables of modules in pieces are read and proven in any case; their
// frames are not read here (piece_table_decide).
// `report` (or NULL) hears how far the walk of a package with a manifest
// has come (manifest_check_package).  With `places` (a device's places), a
// module stored as it is that the device holds at its place is digested
// there instead of from the card (verdict->held).
// 1: taken.  -1: refused, the reason in verdict->reason.  -2: the file
// cannot be read, or no memory for the proof (reason too).
int package_verify(FILE* file, const TrustedKeys& keys, const TrustRecord* record, int withProof,
                   const CheckReport* report, PackageVerdict* verdict, const DevicePlaces* places = NULL);
void package_verdict_free(PackageVerdict* verdict);
