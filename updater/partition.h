// The partitioning step: a new partition table on the eMMC and a freshly
// formatted partition 1, on every run.
#pragma once

// 1 when the format command ran; the negative result of RunCmd when it
// could not be run.
int MBR(int factoryMode);
