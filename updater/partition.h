// The partitioning step: a new partition table on the eMMC and a freshly
// formatted partition 1, on every run.
#pragma once

// 1 when the format command ran; RUNCMD_NOT_RUN (updater/commands.h) when
// it could not be run.
int MBR(int factoryMode);
