// pkgtool's subcommands, one file each.  Each takes the arguments after its
// name and returns the exit status (CLI_OK, CLI_FAILED, CLI_USAGE).
#pragma once

#include <stdio.h>

int pkgtool_create(int argc, char** argv);
void pkgtool_create_usage(FILE* out);
int pkgtool_info(int argc, char** argv);
void pkgtool_info_usage(FILE* out);
int pkgtool_extract(int argc, char** argv);
void pkgtool_extract_usage(FILE* out);
int pkgtool_plan(int argc, char** argv);
void pkgtool_plan_usage(FILE* out);
