// Reads that reach the medium itself, not the page cache.
//
// A read through the page cache after a write gives back what was written
// even when the chip lost it.  The writer reads its bytes back from the chip
// once their write-back has completed, and reads the device's bytes before
// writing to leave unchanged blocks alone; both go through here.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

enum { MEDIUM_BLOCK = 4096 };  // direct I/O reads whole, aligned blocks

// A block device (the eMMC and its partitions) is read with O_DIRECT.
struct Medium {
    const char* path;
    size_t most;            // the longest read it takes
    int fd;                 // read-only
    int direct;             // 1: fd reads with O_DIRECT; 0: through the cache, its pages dropped first
    unsigned char* buffer;  // MEDIUM_BLOCK-aligned
    size_t bufferBytes;
    off_t droppedFrom;  // read through the cache: [droppedFrom, droppedTo) was
    off_t droppedTo;    // dropped by medium_drop and not written to since
};

// How a regular file (an image standing for the device) is read.  Reads
// made while the copy writes the same file go through the page cache once
// the pages there were dropped (MEDIUM_FILE_DROPPED): on a file system a
// direct read holds the file's lock against the copy's writes for as long
// as it waits for the disk, while dropped pages must come from the disk
// again just the same.  Reads made before the copy writes there are direct
// (MEDIUM_FILE_DIRECT), which reads a disk faster than the cache does; so
// are reads of a place that does not begin on a page, whose first and last
// pages the copy may be writing into while they are read back.
enum MediumFile { MEDIUM_FILE_DIRECT, MEDIUM_FILE_DROPPED };

// Opens `path` for reads of up to `most` bytes.  1, or -1 when it cannot be
// opened or no buffer can be had.
int medium_open(Medium* m, const char* path, size_t most, MediumFile file);
void medium_close(Medium* m);

// Reads [pos, pos + length) from the medium.  The bytes, inside m->buffer
// (valid until the next read), or NULL on a read error, a device that ends
// before them, or a read of more than the `most` bytes it was opened for.
unsigned char* medium_read(Medium* m, off_t pos, size_t length);

// Drops the device's cached pages over [pos, pos + length) that are clean
// (written back, or never changed), for every descriptor of the device.
// Until the range is written to again, reads inside it through the cache
// come from the medium, and the kernel may read them ahead.  The pages at
// either end are dropped whole: nothing else may be writing into them.  1,
// or -1 when the kernel refused.
int medium_drop(Medium* m, off_t pos, off_t length);

// Asks for the write-back of [pos, pos + length) written through `fd` to
// start, without waiting for it.
void medium_start_writeback(int fd, off_t pos, off_t length);

// Waits until the write-back of [pos, pos + length) through `fd` has
// completed.  1, or -1 when it failed (the error is reported only once, so
// it must be looked at here).
int medium_wait_written(int fd, off_t pos, off_t length);

// Starts `run(arg)` on a thread that only waits for the medium and reads
// it: a small stack will do.  True when it runs.
bool medium_thread_start(pthread_t* thread, void* (*run)(void*), void* arg);

// fdatasync: 1, or -1 when the device could not make the bytes durable.  A
// descriptor that has nothing to flush (a character device) counts as done.
int medium_flush(int fd);
