// The update sequence: applies one package to the device, in two stages
// across a restart in normal mode when boot or the recovery system changes.
#pragma once

// 1: all module steps ran and the version table was written back (see
// g_failedModules for modules whose writer failed); -15: the package cannot
// be opened; -16: the package is malformed or a module does not fit its
// place, and nothing was written.  Does not return when the device restarts
// for the second stage (exit status 0).
int Update(int factoryMode, char* updateFile);

// Bit (1 << ModuleKind) for every module whose writer failed in this run.
extern int g_failedModules;

// "boot, kernel" for the modules of a g_failedModules mask.
const char* FailedModulesText(int mask, char* buffer, int size);
