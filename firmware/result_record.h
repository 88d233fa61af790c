// The result record: what the last update runs did, for the updater's next
// start (how many runs of this package failed in a row, whether the last
// one ended) and for the booted system after a restart.  Two copies of one
// sector (firmware/record_copies.h) at RESULT_RECORD_DISTANCE and
// RESULT_RECORD_COPY_DISTANCE from the device end (firmware/layout.h says
// why nothing else reaches them).  Both copies damaged read as no record:
// the record never stands in an update's way.
//
// Byte image of a copy (integers little-endian):
//    0    8  magic "UPDRSULT"
//    8    4  format, 1
//   12    4  sequence number of the copy (the newer copy is the record)
//   16   32  the package's digest (package_identity)
//   48    4  attempts: runs of this package in a row that began writing
//            and did not complete
//   52    4  the last run's result (ResultKind)
//   56    4  its detail: for RESULT_FAILED the parts not written (bit m
//            for module m in module order, bit 8 the version table, bit 9
//            the trust record); for RESULT_REFUSED why (RefusalKind); else 0
//   60    4  the last run's stage: 1 the first (or only) run of the
//            package, 2 the run after the restart between the stages
//   64    8  module bytes the last run wrote and read back
//   72    4  the last attempt's result: that of the last run that began
//            writing (a refusal leaves it as it was)
//   76    4  the battery at the last run's start: bits 0-7 the charge in
//            percent (0xFF: no battery read), bit 8 charging
//   80   32  SHA-256 of bytes 0 to 79
//  112  400  zero
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/record_copies.h"

enum {
    RESULT_RECORD_FORMAT = 1,
    RESULT_RECORD_DIGEST_SIZE = 32,
    RESULT_BATTERY_NONE = 0xFF,
    RESULT_BATTERY_CHARGING = 0x100,
};

#define RESULT_RECORD_MAGIC "UPDRSULT"

enum ResultKind {
    RESULT_NONE = 0,              // no run recorded
    // Written before a run's first write: a run that ends writes its own
    // result over it, so a record that still says this at the next start
    // tells of a run that never ended.
    RESULT_INTERRUPTED = 1,
    RESULT_COMPLETED = 2,         // the run ended with "The End"
    RESULT_FAILED = 3,            // the run ended, and a part was not written
    RESULT_REFUSED = 4,           // the run ended before its first write, or its package was
                                  // refused after the partitioning step
    RESULT_FIRST_STAGE_DONE = 5,  // the first stage ended in the restart for the second
};

enum RefusalKind {
    REFUSED_PACKAGE = 1,    // malformed, unlike its manifest, or not to be opened
    REFUSED_SIGNATURE = 2,  // not signed by a key the device trusts (or by a revoked one)
    REFUSED_FLOOR = 3,      // below the device's rollback floor, or it revokes more keys
                            // than the device can hold
    REFUSED_DEVICE = 4,     // the device's keys or trust record cannot be read
    REFUSED_BATTERY = 5,    // the battery was too low to start
    REFUSED_ATTEMPTS = 6,   // the package had failed RESULT_ATTEMPTS_MOST runs in a row
};

// Runs of one package that may fail in a row; the next one is refused.
enum { RESULT_ATTEMPTS_MOST = 4 };

struct ResultRecord {
    unsigned char package[RESULT_RECORD_DIGEST_SIZE];
    uint32_t attempts;
    uint32_t result;  // ResultKind
    uint32_t detail;
    uint32_t stage;
    uint64_t bytesWritten;
    uint32_t lastAttempt;  // ResultKind
    uint32_t battery;
};

// The record of a device of `blocks` blocks.  1 read; 0 none (never
// written, both copies damaged, or a device too small for them): `record`
// all zero.  `found` (unless NULL) says what each copy holds.
int result_record_read(uint32_t blocks, ResultRecord* record, RecordCopiesFound* found = NULL);

// Writes `record` to both copies in turn.  1 when it reached the medium in
// one copy at least, 0 when the device is too small to hold it, -1 when it
// could not be written.
int result_record_write(uint32_t blocks, const ResultRecord& record);

// Names for people and for the booted system's log: "interrupted",
// "refused", "battery" ...
const char* result_kind_name(uint32_t kind);
const char* refusal_kind_name(uint32_t kind);
