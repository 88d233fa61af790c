// The check on the medium, behind the copy.
//
// The writer posts each stretch it has written with a digest of its bytes
// and goes on copying; a thread of its own waits until the stretch's
// write-back has completed, reads it from the medium and compares the
// digests.  The chip writes the newer stretches while the older ones are
// read, and once the last chunk is copied only the last stretches and the
// final flush are left to wait for.
//
// Write-back is started for a batch of neighbouring stretches at once, and
// the thread reads a batch back only once all of it is written: a chip (and
// a loop device over a disk) that serves one request at a time then turns
// from writing to reading once per batch, not once per stretch.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "firmware/medium.h"

enum {
    MEDIUM_CHECK_QUEUE = 128,  // stretches the check may fall behind: four batches
    MEDIUM_CHECK_BATCH = 8 << 20,  // bytes of neighbouring stretches written back at once
    // A stretch is read back in pieces of this many bytes: with the device
    // read ahead, the copy's buffers and the check's stay within the
    // reader's memory.
    MEDIUM_CHECK_READ = 128 * 1024,
};

struct PostedStretch {
    off_t pos;
    int bytes;
    uint64_t digest;
    off_t batchEnd;  // the end of its batch, whose write-back it waits for
};

struct MediumCheck {
    int fd;  // the descriptor the stretches were written through
    Medium medium;
    bool ready;  // started: the medium could be opened
    bool threaded;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    PostedStretch queue[MEDIUM_CHECK_QUEUE];
    int64_t posted;
    int64_t released;  // posted stretches whose batch's write-back has been started
    int64_t checked;
    off_t batchStart;  // of the stretches posted but not yet released
    off_t batchEnd;
    off_t waitedUpTo;  // the thread's: the end of the batch it last waited for
    bool done;     // nothing more will be posted
    bool abandon;  // the module failed otherwise: check nothing more
    bool failed;
};

// Starts the check of stretches of up to `most` bytes written to `path`
// through `fd`, read as `file` says where `path` is a regular file.  1, or
// -1 when the medium cannot be read at all.
int medium_check_start(MediumCheck* c, const char* path, int fd, size_t most, MediumFile file);

// A stretch [pos, pos + bytes) has been written; `digest` is of its bytes.
// Its write-back is started with its batch's.  Waits only when the check is
// MEDIUM_CHECK_QUEUE stretches behind.
void medium_check_post(MediumCheck* c, off_t pos, int bytes, uint64_t digest);

// Whether a stretch checked so far came back other from the medium, or
// could not be read from it: the module fails, and the copy need go no
// further.  Never waits for the check.
bool medium_check_failed(MediumCheck* c);

// After the last stretch: flushes the device and waits for the check.  1
// when every posted stretch came back from the medium as written and the
// flush succeeded, else -1.  With `abandon` (the module failed already) it
// only stops the check.
int medium_check_finish(MediumCheck* c, bool abandon);
