// Reading the device ahead of the copy.
//
// Where the device already holds much of a module, the writer compares each
// stretch of the package with the device's bytes there before it writes.
// While one stretch is compared, the next is read from the medium on a
// thread of its own, and once a stretch read ahead is taken the one after it
// is asked for before waiting: the medium is kept reading, and a device that
// holds the whole module is read about as fast as the medium gives its
// bytes.  The thread and the second buffer come with the first read ahead: a
// module that turns out new at its first chunk never has them.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "firmware/medium.h"

struct AheadSlot {
    Medium medium;  // its own descriptor and buffer
    enum { FREE, ASKED, READING, READ } state;
    off_t pos;
    size_t length;
    unsigned char* got;  // its bytes, or NULL when the read failed
    uint64_t asked;            // slots are read in the order they were asked for
};

struct MediumAhead {
    const char* path;
    size_t most;
    AheadSlot slot[2];
    int opened;  // slots whose medium is open
    int held;    // the slot whose bytes were handed out last, or -1
    bool threaded;
    bool noThread;  // none could be had: every read is made when asked for
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uint64_t asks;
    bool stop;
};

// Opens `path` for reads of up to `most` bytes (direct, as the copy has not
// written there yet).  1, or -1 as medium_open.
int medium_ahead_open(MediumAhead* a, const char* path, size_t most);

// Reads [pos, pos + length) from the medium: the read ahead when these bytes
// were asked for, else a read now.  When they were read ahead and
// `nextLength` is not 0, the `nextLength` bytes after them are asked for at
// once.  The bytes, the caller's until the next call (it may write over
// them), or NULL as medium_read.
unsigned char* medium_ahead_read(MediumAhead* a, off_t pos, size_t length, size_t nextLength);

// Asks for [pos, pos + length) to be read from the medium on the thread, for
// a later medium_ahead_read.  Does nothing when no buffer is free or no
// thread can be had; the bytes are then read when they are wanted.
void medium_ahead_start(MediumAhead* a, off_t pos, size_t length);

// Waits for a read under way, stops the thread, closes both descriptors.
void medium_ahead_close(MediumAhead* a);
