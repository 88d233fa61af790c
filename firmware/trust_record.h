// The trust record of a device that takes signed packages only: the highest
// rollback index of an update it completed, and the keys that the updates it
// completed revoked.  Two copies of one sector each, at
// TRUST_RECORD_DISTANCE and TRUST_RECORD_COPY_DISTANCE from the device end
// (firmware/layout.h says why nothing else reaches them, nor one bad write
// both), read and written as firmware/record_copies.h says: the newest
// valid copy is the record, and a raise goes over the other copy first.
//
// Byte image of a copy (integers little-endian):
//    0    8  magic "UPDTRUST"
//    8    4  format, 2
//   12    4  rollback index
//   16    4  revoked key count R, 0 to TRUST_RECORD_MAX_REVOKED
//   20    4  sequence number
//   24  128  revoked key ids, 8 bytes each; those past R all zero
//  152   32  SHA-256 of bytes 0 to 151
//  184  328  zero
// Format 1 is the record of an updater that kept one copy, at
// TRUST_RECORD_DISTANCE, with bytes 20 to 23 zero: it reads as a valid copy
// of sequence 0, so a device keeps its floor across the upgrade.  Format 2
// names the sequence number that those bytes now carry.
//
// A copy all 0x00 or all 0xFF was never written; two such copies are no
// record (a device that never completed a keyed update): index 0, nothing
// revoked.  So is a blank copy 0 beside a damaged copy 1: a device without
// a record writes copy 1 first, so only its first raise cut short leaves
// that.  Any other pair without a valid copy leaves the floor unknown: the
// device refuses every package until the factory provisions it again.
#pragma once

#include <stdint.h>

#include "firmware/manifest.h"
#include "firmware/record_copies.h"

enum {
    TRUST_RECORD_SIZE = RECORD_COPY_SIZE,
    TRUST_RECORD_FORMAT = 2,
    TRUST_RECORD_FORMAT_ONE_COPY = 1,
    TRUST_RECORD_MAX_REVOKED = 16,
};

#define TRUST_RECORD_MAGIC "UPDTRUST"

struct TrustRecord {
    uint32_t rollbackIndex;
    uint32_t revokedCount;
    unsigned char revoked[TRUST_RECORD_MAX_REVOKED][PACKAGE_KEY_ID_SIZE];
};

// The record of a device of `blocks` blocks from MMC_DEVICE; with `found`,
// what each copy holds.
//   1   read: the newest valid copy
//   0   none there (or the device is too small to hold one): `record` empty
//  -1   no valid copy, and the floor unknown (damaged copies, or copies
//       that cannot be read); `reason` names the record
int trust_record_read(uint32_t blocks, TrustRecord* record, char reason[REASON_SIZE],
                      RecordCopiesFound* found = NULL);

// Writes `record` to both copies in turn, each flushed to the medium and
// read back.
//   1   both copies hold it
//   0   the device reads it, from one copy: the other could not be written
//  -1   not written: the device reads the record it read before
int trust_record_write(uint32_t blocks, const TrustRecord& record);

// Where the copies differ (a raise cut short between them, or a copy lost
// since), the copy the device reads is written over the other.  1 written,
// 0 nothing to do, -1 the other copy could not be written.
int trust_record_mend(uint32_t blocks);

// One copy's bytes: 1 valid, with its sequence number and (unless `record`
// is NULL) the record; -1 damaged.  A blank copy is damaged here too:
// record_copy_blank tells it apart first.
int trust_record_decode(const unsigned char sector[TRUST_RECORD_SIZE], TrustRecord* record,
                        uint32_t* sequence);

// Whether `id` is among the record's revoked keys.
bool trust_record_revokes(const TrustRecord& record, const unsigned char id[PACKAGE_KEY_ID_SIZE]);

// `record` raised by a completed update of `manifest`: the higher index, and
// the package's revoked keys added.  1 changed, 0 nothing to change, -1 more
// revoked keys than the record holds (`record` unchanged).
int trust_record_raise(TrustRecord* record, const PackageManifest& manifest);
