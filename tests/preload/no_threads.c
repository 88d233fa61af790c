/* Loaded into the updater with LD_PRELOAD, no thread can be started:
 * pthread_create fails with EAGAIN, as it does on a reader that has no
 * memory left for another stack.  The writer must then do on its own thread
 * what its helpers do: read the device ahead when it is wanted and check
 * the medium before copying on.
 *
 * Test-only; needs a dynamically linked updater. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg)
{
    (void)thread;
    (void)attr;
    (void)run;
    (void)arg;
    return EAGAIN;
}
