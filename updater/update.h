// The update sequence: applies one package to the device, in two stages
// across a restart in normal mode when boot or the recovery system changes.
#pragma once

#include "firmware/layout.h"

// 1: all module steps ran and the version table was written back (see
// g_failedModules for modules whose writer failed, or a table that could not
// be written); otherwise one of these.  Does not return when the device
// restarts for the second stage (exit status 0).
enum UpdateResult {
    UPDATE_NO_PACKAGE = -15,   // the package cannot be opened
    UPDATE_BAD_PACKAGE = -16,  // the package is malformed, a module does not fit its
                               // place or the package does not match its manifest,
                               // and nothing was written
    // The version table could not be written before the restart between the
    // stages (or a keyed device's trust record raised before it), so the
    // device was not restarted for the second: the failure line is printed
    // and shown, the reboot flag is 0.
    UPDATE_VERSION_TABLE_FAILED = -17,
};
int Update(int factoryMode, char* updateFile);

// "Bad update package: nothing was written.", printed and shown: the end of
// every refused package.
void ReportBadPackage();

// Bit (1 << ModuleKind) for every module whose writer failed in this run,
// FAILED_VERSION_TABLE when the version table could not be written, and
// FAILED_TRUST_RECORD when a keyed device's trust record could not be
// raised once the run's modules were written (the version table is then
// not written either, and FAILED_VERSION_TABLE says so too).
extern int g_failedModules;
enum { FAILED_VERSION_TABLE = 1 << MODULE_COUNT, FAILED_TRUST_RECORD = 1 << (MODULE_COUNT + 1) };

// "boot, kernel, version table" for the parts of a g_failedModules mask.
const char* FailedModulesText(int mask, char* buffer, int size);

// Prints and shows the line that ends a run in place of "The End" when a
// module or the version table was not written.
void ShowUpdateFailed(int mask);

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

// The lines printed last by a run that wrote and recorded everything it was
// to write.
#define UPDATE_THE_END_TEXT                            \
    "----------------------------------------------\n\n" \
    "------               The End         ---------\n\n" \
    "----------------------------------------------\n"
