// The module writer's reports as the operator sees them on the e-ink screen.
#pragma once

#include "firmware/builtin_info.h"

// The file system alone shows its percentage, drawn in place whenever the
// whole number changes, then 100%!;
// a difference or a package cut short shows a box.  The update sequence
// hands this to the store before the first module.
extern const WriterReport g_writerScreen;
