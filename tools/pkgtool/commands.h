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
int pkgtool_keygen(int argc, char** argv);
void pkgtool_keygen_usage(FILE* out);
int pkgtool_sign(int argc, char** argv);
void pkgtool_sign_usage(FILE* out);
int pkgtool_tbs(int argc, char** argv);
void pkgtool_tbs_usage(FILE* out);
int pkgtool_attach(int argc, char** argv);
void pkgtool_attach_usage(FILE* out);
int pkgtool_verify(int argc, char** argv);
void pkgtool_verify_usage(FILE* out);
