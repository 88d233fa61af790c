// The update sequence: applies one package to the device, in two stages
// across a restart in normal mode when boot or the recovery system changes.
#pragma once

#include "firmware/layout.h"

// 1: all module steps ran and the version table was written back (see
// g_failedModules for modules whose writer failed); otherwise one of these.
// Does not return when the device restarts for the second stage (exit
// status 0).
enum UpdateResult {
    UPDATE_NO_PACKAGE = -15,   // the package cannot be opened
    UPDATE_BAD_PACKAGE = -16,  // the package is malformed or a module does not fit its
                               // place, and nothing was written
};
int Update(int factoryMode, char* updateFile);

// Bit (1 << ModuleKind) for every module whose writer failed in this run.
extern int g_failedModules;

// "boot, kernel" for the modules of a g_failedModules mask.
const char* FailedModulesText(int mask, char* buffer, int size);

// What one module step prints, in module order: heading, writing and skip
// messages as lines, the three value texts as they stand; NULL: nothing.
// devsim reads a run's output by these same texts.
struct StepTexts {
    const char* heading;
    const char* size;
    const char* builtin;
    const char* package;
    const char* writing;
    const char* skip;
};
extern const StepTexts g_stepTexts[MODULE_COUNT];
