// Device controls run through the shell: the status LED, the reboot flag,
// reboot, and shell commands with one retry.
#pragma once

#include <stddef.h>

// Runs a shell command line, trying once more a second later when the shell
// could not start it (status -1, or 127: command not found).  Returns the
// wait status of the attempt that ran (0 or more, whatever the command's exit
// code), or RUNCMD_NOT_RUN when neither attempt ran.
enum { RUNCMD_NOT_RUN = -12 };
int RunCmd(char* cmd);

// 1 when the reboot flag's first byte is '1', else 0 (also when the flag
// cannot be opened).
int HasReboot();

// "echo VALUE > FILE" on a platform file, handed straight to the shell; the
// result is not looked at.
void EchoToDeviceFile(const char* value, const char* file);
void SetLed(int brightness);
void Reboot();

// The eMMC's size in 512-byte blocks as the kernel states it in
// BLOCK_COUNT_FILE: the decimal number at its start (DecimalValue); 0 when
// the file cannot be read.  The one reader of that file.
int ReadBlockCount();

// The decimal number at the start of text (at most `length` bytes): leading
// blanks skipped, an optional sign, the digits that follow; no digits give 0.
// Values beyond 32 bits are held at the nearest limit.
int DecimalValue(const char* text, size_t length);
