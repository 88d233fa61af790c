// devsim's subcommands, one file each.  Each takes the arguments after its
// name and returns the exit status: 0 success, 1 failure, 2 bad usage.
#pragma once

#include <stdio.h>

enum { DEVSIM_OK = 0, DEVSIM_FAILED = 1, DEVSIM_USAGE = 2 };

int devsim_shot(int argc, char** argv);
void devsim_shot_usage(FILE* out);
