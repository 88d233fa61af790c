// The writer's proof that the bytes it copies to a module's place are the
// bytes that were checked against the package's manifest: the card may
// serve other bytes the second time they are read.  The update sequence
// arms the check with the keyed digest the check took of the module's data;
// the writer feeds it every byte it reads from the package and asks it
// before the module counts as written.  Disarmed, it passes everything (a
// package without a manifest is written as it always was).
#pragma once

#include <stddef.h>

#include "firmware/manifest.h"

// `tag` NULL: there is no checked digest to match, and the check fails.
void copy_check_arm(const CopyTag* tag);
void copy_check_disarm(void);
void copy_check_feed(const void* data, size_t length);
// 1 when disarmed or the bytes fed since arming have the armed digest;
// -1 otherwise.
int copy_check_result(void);
