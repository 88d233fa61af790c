// The trust record of a device that takes signed packages only: the highest
// rollback index of an update it completed, and the keys that the updates it
// completed revoked.  One sector at TRUST_RECORD_DISTANCE from the device
// end (firmware/layout.h says why nothing else reaches it).
//
// Byte image (integers little-endian):
//    0    8  magic "UPDTRUST"
//    8    4  format, 1
//   12    4  rollback index
//   16    4  revoked key count R, 0 to TRUST_RECORD_MAX_REVOKED
//   20    4  zero
//   24  128  revoked key ids, 8 bytes each; those past R all zero
//  152   32  SHA-256 of bytes 0 to 151
//  184  328  zero
// A sector without the magic is no record (a device that never completed a
// keyed update): index 0, nothing revoked.
#pragma once

#include <stdint.h>

#include "firmware/manifest.h"

enum {
    TRUST_RECORD_SIZE = 512,
    TRUST_RECORD_FORMAT = 1,
    TRUST_RECORD_MAX_REVOKED = 16,
};

#define TRUST_RECORD_MAGIC "UPDTRUST"

struct TrustRecord {
    uint32_t rollbackIndex;
    uint32_t revokedCount;
    unsigned char revoked[TRUST_RECORD_MAX_REVOKED][PACKAGE_KEY_ID_SIZE];
};

// The record of a device of `blocks` blocks from MMC_DEVICE.
//   1   read
//   0   none there (or the device is too small to hold one): `record` empty
//  -1   damaged (its digest or counts are off) or the device cannot be
//       read; `reason`
int trust_record_read(uint32_t blocks, TrustRecord* record, char reason[REASON_SIZE]);

// Writes `record`, flushes it to the medium and reads it back.  1, or -1.
int trust_record_write(uint32_t blocks, const TrustRecord& record);

// Whether `id` is among the record's revoked keys.
bool trust_record_revokes(const TrustRecord& record, const unsigned char id[PACKAGE_KEY_ID_SIZE]);

// `record` raised by a completed update of `manifest`: the higher index, and
// the package's revoked keys added.  1 changed, 0 nothing to change, -1 more
// revoked keys than the record holds (`record` unchanged).
int trust_record_raise(TrustRecord* record, const PackageManifest& manifest);
