// Device controls run through the shell: the status LED, the reboot flag,
// reboot, and shell commands with one retry.
#pragma once

#include <stddef.h>

#define UPDATE_DIR "/mnt/updatesd/"
#define LED_BRIGHTNESS "/sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness"
#define REBOOT_FLAG "/sys/class/misc/reboot-flag/reboot"
#define BLOCK_COUNT_FILE "/sys/block/mmcblk0/size"

// Runs a shell command line, trying once more a second later when the shell
// could not start it (status -1, or 127: command not found).  Returns the
// wait status of the attempt that ran (0 or more, whatever the command's exit
// code), or -12 when neither attempt ran.
int RunCmd(char* cmd);

// 1 when the reboot flag's first byte is '1', else 0 (also when the flag
// cannot be opened).
int HasReboot();

// "echo VALUE > FILE" on a platform file, handed straight to the shell; the
// result is not looked at.
void EchoToDeviceFile(const char* value, const char* file);
void SetLed(int brightness);
void Reboot();

// The decimal number at the start of text (at most `length` bytes): leading
// blanks skipped, an optional sign, the digits that follow; no digits give 0.
// Values beyond 32 bits are held at the nearest limit.
int DecimalValue(const char* text, size_t length);
