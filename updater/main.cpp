// The updater's entry: started by the device's update environment with the
// factory-mode flag and the path of an update package.
//
// Exit status: 0 when the voltage marker is present and at the restart
// between the two stages of an update; 1 at every other end (after a
// reboot, or in factory mode with the status LED at 3); 2 on a bad command
// line or sandbox root, with nothing touched.  `updater --version` alone
// prints the version line and exits with 0 before it reads anything, so a
// recovery image's build can ask a binary what it is.
#include <fcntl.h>
#include <stdio.h>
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
#include "updater/partition.h"
#include "updater/run_record.h"
#include "updater/update.h"

static const char BUILD_DATE[] = __DATE__;  // "Jun  8 2011"
static const char BUILD_TIME[] = __TIME__;  // "04:03:07"


// The flag goes to 0 first: in the second stage it still says 1, and a
// refusal would otherwise run again at every start, for ever.
static int failure_end()
{
    eink_deinit();
    EchoToDeviceFile("0", REBOOT_FLAG);
    Reboot();
    return 1;
}

static void take_block_count()
{
    g_mmcblk = ReadBlockCount();
    unsigned bytes = (unsigned)g_mmcblk << 9;
    printf("\n\n[Built-in Memory]\nblock :\t\t\t%d\nbytes(block*512) : %u\n\n", g_mmcblk, bytes);
    epd_display("[Built-in Memory]\nblock:%d\nbytes:%u\n", g_mmcblk, bytes);
}

static void show_the_end()
{
    if (g_failedModules != 0) {
        ShowUpdateFailed(g_failedModules);
        return;
    }
    printf(UPDATE_THE_END_TEXT);
    epd_display("\n----------------------------\n\n------    The End    -------\n\n"
                "----------------------------\n\n");
}

int main(int argc, char** argv)
{
    // Only as the sole argument: "--version FILE" is an update in normal mode.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("updater %s (package manifest formats %d and %d)\n", UPDATER_VERSION,
               PACKAGE_MANIFEST_VERSION, PACKAGE_MANIFEST_VERSION_TRUST);
        return 0;
    }
    if (platform_init() != 0)
        return 2;
    if (argc < 3 || strlen(argv[2]) >= UPDATE_FILE_MAX) {
        fprintf(stderr, "usage: %s FACTORY_MODE UPDATE_FILE  (UPDATE_FILE shorter than %d characters)\n",
                argc > 0 ? argv[0] : "updater", UPDATE_FILE_MAX);
        return 2;
    }
    if (platform_confined(argv[2]) != 0)
        return 2;

    printf("\n\n----------\n%s:\n%s.%s\n------------\n\n", argv[0], BUILD_DATE, BUILD_TIME);
    int factoryMode = DecimalValue(argv[1], strlen(argv[1]));
    char updateFile[UPDATE_FILE_MAX];
    memset(updateFile, 0, sizeof updateFile);
    strncpy(updateFile, argv[2], sizeof updateFile - 1);
    printf("factoryMode : %d\n", factoryMode);
    printf("updateFile : %s\n", updateFile);

    eink_init();
    epd_display("\n\n--Updater Version--:%s-%s\n", BUILD_DATE, BUILD_TIME);

    if (platform_access(VOLTAGE_MARKER, F_OK) == 0) {
        epd_display("Adjusting the voltage !\n");
        epd_display("I will not reboot!\n");
        eink_deinit();
        return 0;
    }

    SetLed(5);
    if (platform_access(MMC_DEVICE, F_OK) != 0)
        return failure_end();

    take_block_count();
    g_builtinInfo = new BuiltinInfoGetter();
    g_builtinInfo->Init((unsigned)g_mmcblk);

    // A battery too low for the update, or a package that failed run after
    // run, leaves the device as it is; so does a package the maker did not
    // sign, or one that does not match its manifest: it must not even
    // repartition the device.
    if (RunMayStart(updateFile) < 0)
        return failure_end();
    if (CheckSignedPackage(updateFile, factoryMode) < 0) {
        ReportBadPackage();
        RecordRefusal(PackageRefusal());
        return failure_end();
    }
    RecordRunStarts();
    MBR(factoryMode);

    int updated = Update(factoryMode, updateFile);
    RecordRunEnds(updated);
    if (updated < 0)
        return failure_end();

    show_the_end();
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    sync();
    eink_deinit();
    if (factoryMode != 0) {
        SetLed(3);
        return 1;
    }
    Reboot();
    return 1;
}
