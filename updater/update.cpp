// Placeholder until the update sequence lands.
#include "updater/update.h"

int g_failedModules = 0;

int Update(int, char*) { return -15; }
const char* FailedModulesText(int, char* buffer, int) { buffer[0] = 0; return buffer; }
