/*
 * Decides from sizes, versions and the mode which modules are written, in which stage, and whether
 * the package fits the device. Update asks PackageAcceptable before any module step, then passes
 * each ModuleDecide result to ModuleIsWritten.
 */
#include "updater/update_rules.h"

#include <stdio.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"

int ModuleDecide(int module, int factoryMode, int size, int packageVersion, int installedVersion)
{
    // Tested first, so even a kernel without data is skipped.
    if (size <= 0)
        return DECISION_SKIP_NO_DATA;
    if (module >= MODULE_KERNEL)
        return DECISION_WRITE_ALWAYS;
    if (packageVersion != installedVersion)
        return DECISION_WRITE_CHANGED;
    // Reached only with equal versions: 3 over 3 is written in factory mode and skipped otherwise.
    if (factoryMode != 0)
        return DECISION_WRITE_FACTORY;
    return DECISION_SKIP_SAME_VERSION;
}

int ModuleIsWritten(int decision)
{
    // Relies on the enum's order: both skip values come before DECISION_WRITE_CHANGED.
    return decision >= DECISION_WRITE_CHANGED;
}

int ModuleStartsSecondStage(int module)
{
    return g_modulePlaces[module].startsSecondStage;
}

// Counts the modules of the package that are larger than their place on the
// device, printing one line for each when `report` is set.
static int modules_out_of_room(UpdatePackageInfoGetter& reader, int report)
{
    int count = 0;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        int size = reader.GetPackage(m).size;
        // The sign is tested before the cast, which would turn -1 into 4294967295.
        if (size > 0 && (unsigned)size > g_modulePlaces[m].room) {
            if (report)
                printf("bad package: the %s module (%d bytes) is larger than its place (%u bytes)\n",
                       g_modulePlaces[m].name, size, g_modulePlaces[m].room);
            ++count;
        }
    }
    return count;
}

int PackageAcceptable(UpdatePackageInfoGetter& reader, int readResult, int report)
{
    int outOfRoom = modules_out_of_room(reader, report);
    return (readResult < 0 || outOfRoom > 0) ? -1 : 1;
}

int ModuleInFirstStage(int module)
{
    return module <= MODULE_REC_FILE_SYSTEM;
}

int RunRestartsForSecondStage(int factoryMode, int secondStageModuleWritten)
{
    return secondStageModuleWritten && factoryMode == 0;
}
