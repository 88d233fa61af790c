/*
 * Holds the run's shared values, zero or null at start.
 */
#include "updater/globals.h"

int g_mmcblk = 0;
BuiltinInfoGetter* g_builtinInfo = nullptr;
UpdatePackageInfoGetter* g_updatePackageInfo = nullptr;
