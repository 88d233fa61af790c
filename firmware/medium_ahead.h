// Reading the device ahead of the copy.
//
// Where the device already holds much of a module, the writer compares each
// stretch of the package with the device's bytes there before it writes.
// While one stretch is compared, the next can be read from the medium on a
// thread of its own, so that a device holding the whole module is read about
// as fast as the medium gives its bytes.  The thread and the second buffer
// come only with the first read ahead: a module that turns out new at its
// first chunk never has them.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "firmware/medium.h"

struct MediumAhead {
    const char* path;
    size_t most;
    Medium medium[2];  // each with its own descriptor and buffer
    int opened;        // how many of them are open
    int current;       // the one whose bytes were handed out last
    bool threaded;
    bool noThread;  // one could not be had: reads are made when asked for
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    // The read ahead, into medium[1 - current]:
    enum { NONE, ASKED, READING, READ } state;
    off_t pos;
    size_t length;
    const unsigned char* got;  // its bytes, or NULL when the read failed
    bool stop;
};

// Opens `path` for reads of up to `most` bytes (direct, as the copy has not
// written there yet).  1, or -1 as medium_open.
int medium_ahead_open(MediumAhead* a, const char* path, size_t most);

// Reads [pos, pos + length) from the medium: the read ahead when it was of
// these bytes, else a read now.  The bytes, valid until the next call, or
// NULL as medium_read.
const unsigned char* medium_ahead_read(MediumAhead* a, off_t pos, size_t length);

// Starts reading [pos, pos + length) from the medium on the thread, to be
// taken by the next medium_ahead_read.  Without a thread to be had it does
// nothing, and the next read reads then.
void medium_ahead_start(MediumAhead* a, off_t pos, size_t length);

// Waits for a read under way, stops the thread, closes both descriptors.
void medium_ahead_close(MediumAhead* a);
