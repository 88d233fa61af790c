// Placeholders until the update sequence and the partitioning step land.
#include <stdio.h>

#include "updater/partition.h"
#include "updater/update.h"
#include "updater/waveform.h"

int g_failedModules = 0;

int Update(int, char*) { return -15; }
const char* FailedModulesText(int, char* buffer, int) { buffer[0] = 0; return buffer; }
int MBR(int) { return 1; }
void UpdateWaveform() {}
