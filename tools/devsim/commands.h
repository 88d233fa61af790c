// devsim's subcommands, one file each.  Each takes the arguments after its
// name and returns the exit status: 0 success, 1 failure, 2 bad usage.
#pragma once

#include <stdio.h>


int devsim_init(int argc, char** argv);
void devsim_init_usage(FILE* out);
int devsim_run(int argc, char** argv);
void devsim_run_usage(FILE* out);
int devsim_show(int argc, char** argv);
void devsim_show_usage(FILE* out);
int devsim_shot(int argc, char** argv);
void devsim_shot_usage(FILE* out);
int devsim_board(int argc, char** argv);
void devsim_board_usage(FILE* out);
