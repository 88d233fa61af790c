// The check of a package against its manifest as the operator sees it: on
// a large package it takes seconds, and a screen that shows nothing for so
// long looks hung.
#pragma once

#include "firmware/manifest.h"

// Prints "Checking the package..." when the walk begins and shows
// "Checking the package... 0%", its percentage redrawn in place at every
// further 5 % (an area refresh of the percentage's cells), then "100%" and
// a line end, or, when the walk fails, the line end after the percentage
// reached, so that the reason comes on a line of its own.  The check hands
// this to the walk of a package with a manifest; a package without one
// shows and prints nothing of it.
extern const CheckReport g_checkScreen;
