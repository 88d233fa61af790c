// The update sequence: the eight module steps in module order, the two-stage
// restart in normal mode, and the version table written back at the end.
#include "updater/update.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "display/eink.h"
#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/commands.h"
#include "updater/globals.h"
#include "updater/package_policy.h"
#include "updater/run_record.h"
#include "updater/update_rules.h"
#include "updater/waveform.h"
#include "updater/writer_screen.h"

int g_failedModules = 0;

const StepTexts g_stepTexts[MODULE_COUNT] = {
    {"\n\n[ Boot ]", "Size \t = %d\n", "Built-in Version = %d\n", "Package Version  = %d\n", "Updating boot...\n", "No data or Boot isnt changed,dont update.\n"},
    {"\n\n[ Hard info ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n", "......... Updating hardinfo...", "No data or Hardinfo isnt changed,dont update.\n"},
    {"\n\n[ OEM info ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n", "..........Updating OEMinfo...", "No data or OEMinfo isnt changed,dont update.\n"},
    {"\n\n[ REC Kernel  ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n", "..........Updating RecKernel...", "No data or RecKernel isnt changed,dont update."},
    {"\n\n[ REC FS  ]", "Size \t\t = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n", "..........Updating RecFileSystem...", "No data or RecFileSystem isnt changed,dont update."},
    {"\n\n[ Kernel  ]", "Size \t\t = %d\n", NULL, "Package Version   = %d\n", "........Updating Kernel...", NULL},
    {"\n\n[ LOGO  ]", "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n", ".......Updating Logo...", "No data or Logo isnt changed,dont update."},
    {"\n\n[ FS  ]", "Size \t\t = %d\n", NULL, "Package Version   = %d\n", ".......Updating FileSystem...", NULL},
};

// What one module step asks of the package and the store, by name, in the
// order it prints them: the module's size, the installed version (0 where
// the step does not ask the store) and the package's version.
struct StepValues {
    int size;
    int installed;
    int version;
};

static StepValues step_values(UpdatePackageInfoGetter& reader, BuiltinInfoGetter& store, int module)
{
    switch (module) {
    case MODULE_BOOT:
        return {reader.GetBootSize(), store.GetBootVersion(), reader.GetBootVersion()};
    case MODULE_HARD_INFO:
        return {reader.GetHardInfoSize(), store.GetHardInfoVersion(), reader.GetHardInfoVersion()};
    case MODULE_OEM_INFO:
        return {reader.GetOEMInfoSize(), store.GetOEMInfoVersion(), reader.GetOEMInfoVersion()};
    case MODULE_REC_KERNEL:
        return {reader.GetRecKernelSize(), store.GetRecKernelVersion(), reader.GetRecKernelVersion()};
    case MODULE_REC_FILE_SYSTEM:
        return {reader.GetRecFileSystemSize(), store.GetRecFileSystemVersion(),
                reader.GetRecFileSystemVersion()};
    case MODULE_KERNEL:
        return {reader.GetKernelSize(), 0, reader.GetKernelVersion()};
    case MODULE_LOGO:
        return {reader.GetLogoSize(), store.GetLogoVersion(), reader.GetLogoVersion()};
    case MODULE_FILE_SYSTEM:
        return {reader.GetFileSystemSize(), 0, reader.GetFileSystemVersion()};
    }
    return {0, 0, 0};
}

// Where the module's data begins in the package.
static int module_offset(UpdatePackageInfoGetter& reader, int module)
{
    switch (module) {
    case MODULE_BOOT: return reader.GetBootOffset();
    case MODULE_HARD_INFO: return reader.GetHardInfoOffset();
    case MODULE_OEM_INFO: return reader.GetOEMInfoOffset();
    case MODULE_REC_KERNEL: return reader.GetRecKernelOffset();
    case MODULE_REC_FILE_SYSTEM: return reader.GetRecFileSystemOffset();
    case MODULE_KERNEL: return reader.GetKernelOffset();
    case MODULE_LOGO: return reader.GetLogoOffset();
    case MODULE_FILE_SYSTEM: return reader.GetFileSystemOffset();
    }
    return 0;
}

// The module's writer: `size` bytes from `package`, positioned at the
// module's data, to the module's place.
static int write_module(BuiltinInfoGetter& store, int module, FILE* package, int size)
{
    switch (module) {
    case MODULE_BOOT: return store.UpdateBoot(package, size);
    case MODULE_HARD_INFO: return store.UpdateHardInfo(package, size);
    case MODULE_OEM_INFO: return store.UpdateOEMInfo(package, size);
    case MODULE_REC_KERNEL: return store.UpdateRecKernel(package, size);
    case MODULE_REC_FILE_SYSTEM: return store.UpdateRecFileSystem(package, size);
    case MODULE_KERNEL: return store.UpdateKernel(package, size);
    case MODULE_LOGO: return store.UpdateLogo(package, size);
    case MODULE_FILE_SYSTEM: return store.UpdateFileSystem(package, size);
    }
    return -1;
}

// The store's version of the module, in memory until the table is written.
static void record_version(BuiltinInfoGetter& store, int module, int version)
{
    switch (module) {
    case MODULE_BOOT: store.SetBootVersion(version); break;
    case MODULE_HARD_INFO: store.SetHardInfoVersion(version); break;
    case MODULE_OEM_INFO: store.SetOEMInfoVersion(version); break;
    case MODULE_REC_KERNEL: store.SetRecKernelVersion(version); break;
    case MODULE_REC_FILE_SYSTEM: store.SetRecFileSystemVersion(version); break;
    case MODULE_KERNEL: store.SetKernelVersion(version); break;
    case MODULE_LOGO: store.SetLogoVersion(version); break;
    case MODULE_FILE_SYSTEM: store.SetFileSystemVersion(version); break;
    }
}

// One module step.  1 when the module was written and read back equal, 0
// when it was skipped, -1 when its writer failed (its version then stays
// what is installed, so the next run writes it again).
static int run_module_step(int module, int factoryMode, FILE* package)
{
    const StepTexts& text = g_stepTexts[module];
    UpdatePackageInfoGetter& reader = *g_updatePackageInfo;
    BuiltinInfoGetter& store = *g_builtinInfo;

    printf("%s\n", text.heading);
    StepValues v = step_values(reader, store, module);
    printf(text.size, v.size);
    if (text.builtin)
        printf(text.builtin, v.installed);
    printf(text.package, v.version);

    if (!ModuleIsWritten(ModuleDecide(module, factoryMode, v.size, v.version, v.installed))) {
        if (text.skip)
            printf("%s\n", text.skip);
        return 0;
    }

    printf("%s\n", text.writing);
    if (fseeko(package, module_offset(reader, module), SEEK_SET) != 0) {
        printf("\n\n!!!!!!!!!  ERROR : cannot seek to the module in the package !!!!!\n\n");
        g_failedModules |= 1 << module;
        return -1;
    }
    store.SetModuleOrigin(CheckedModuleOrigin(reader, module));
    int written = write_module(store, module, package, v.size);
    if (written < 0) {
        g_failedModules |= 1 << module;
        return -1;
    }
    record_version(store, module, v.version);
    return 1;
}

// Raises a keyed device's trust record once every module the run was to
// write is written and verified, before the version table records them: a
// cut or a failure at the record then leaves the run unrecorded, to be run
// again, and never new firmware recorded under the old floor.  A run whose
// writer failed raises nothing: it must stay free to be mended by the same
// package.  1 when the table may be written; -1 when the record could not
// be raised, and the table is not to be written either.
static int raise_floor_before_table()
{
    if (g_failedModules == 0 && RaiseTrustRecord() < 0) {
        g_failedModules |= FAILED_TRUST_RECORD | FAILED_VERSION_TABLE;
        return -1;
    }
    return 1;
}

// Does not return when the table was written.  Otherwise the device must not
// restart for the second stage: the next run would find the new boot loader
// or recovery system unrecorded, write it again and restart again, for ever.
// The first stage's new boot loader or recovery system raises the floor too:
// a device that never comes back to the second stage must not take an
// older package over it.
static int restart_for_second_stage(FILE* package)
{
    int raised = raise_floor_before_table();
    if (raised > 0)
        printf("Updating Version...\n");
    if (raised < 0 || g_builtinInfo->UpdateVersion() < 0) {
        fclose(package);
        g_failedModules |= FAILED_VERSION_TABLE;
        // The reboot of the failure end must not be taken for the restart
        // between the stages.
        EchoToDeviceFile("0", REBOOT_FLAG);
        ShowUpdateFailed(g_failedModules);
        return UPDATE_VERSION_TABLE_FAILED;
    }
    fclose(package);
    RecordFirstStageDone();
    epd_display("To be continued, don't do anything!\n");
    EchoToDeviceFile("1", REBOOT_FLAG);
    sync();
    Reboot();
    eink_deinit();
    exit(0);
}

void ReportBadPackage()
{
    // Half a package applied is worse than none.
    printf("Bad update package: nothing was written.\n");
    epd_display("Bad update package: nothing was written.\n");
}

// Read only: nothing writes to the package, and a card with its
// write-protect switch on must still update.  Only a regular file: a FIFO
// would hold the update up until something wrote to it.
static FILE* open_package(const char* updateFile)
{
    int notRegular = 0;
    FILE* package = platform_fopen_regular_file(updateFile, &notRegular);
    if (notRegular)
        printf("%s is not a regular file: not opened\n", updateFile);
    return package;
}

int Update(int factoryMode, char* updateFile)
{
    g_updatePackageInfo = new UpdatePackageInfoGetter();
    g_builtinInfo->SetWriterReport(WriterReportCounted(&g_writerScreen));
    if (CheckPackageManifest(updateFile, factoryMode) < 0) {
        ReportBadPackage();
        return UPDATE_BAD_PACKAGE;
    }
    UpdateWaveform();

    if (factoryMode != 0)
        eink_init();

    FILE* package = open_package(updateFile);
    if (package == NULL)
        return UPDATE_NO_PACKAGE;

    if (PackageAcceptable(*g_updatePackageInfo, g_updatePackageInfo->Init(package), 1) < 0 ||
        CheckReaderAgainstManifest(*g_updatePackageInfo) < 0) {
        ReportBadPackage();
        fclose(package);
        return UPDATE_BAD_PACKAGE;
    }

    // A module that failed does not count: a boot loader that never gets
    // written must not restart the device over and over.
    int secondStage = 0;
    for (int m = 0; m < MODULE_COUNT && ModuleInFirstStage(m); ++m)
        if (run_module_step(m, factoryMode, package) > 0 && ModuleStartsSecondStage(m))
            secondStage = 1;

    if (RunRestartsForSecondStage(factoryMode, secondStage))
        return restart_for_second_stage(package);
    EchoToDeviceFile("0", REBOOT_FLAG);

    for (int m = 0; m < MODULE_COUNT; ++m)
        if (!ModuleInFirstStage(m))
            run_module_step(m, factoryMode, package);

    if (raise_floor_before_table() > 0) {
        printf("......Updating Version...\n");
        if (g_builtinInfo->UpdateVersion() < 0)
            g_failedModules |= FAILED_VERSION_TABLE;
    }
    fclose(package);
    return 1;
}

const char* FailedModulesText(int mask, char* buffer, int size)
{
    int used = 0;
    buffer[0] = '\0';
    for (int m = 0; m < MODULE_COUNT && used < size; ++m)
        if (mask & (1 << m))
            used += snprintf(buffer + used, (size_t)(size - used), "%s%s", used ? ", " : "",
                             g_modulePlaces[m].name);
    if ((mask & FAILED_VERSION_TABLE) && used < size)
        used += snprintf(buffer + used, (size_t)(size - used), "%sversion table", used ? ", " : "");
    if ((mask & FAILED_TRUST_RECORD) && used < size)
        snprintf(buffer + used, (size_t)(size - used), "%strust record", used ? ", " : "");
    return buffer;
}

void ShowUpdateFailed(int mask)
{
    char names[256];
    FailedModulesText(mask, names, sizeof names);
    printf("\n!!!!!!  Update FAILED, not written: %s  !!!!!!\n", names);
    epd_display("\n!!! Update FAILED, not written: %s !!!\n", names);
}
