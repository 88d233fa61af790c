// The partitioning step: the partition-table tool, in-process, in write mode
// on the whole eMMC, then a fresh FAT file system on partition 1.  The
// firmware's records and raw places lie in the tail that the table leaves
// outside every partition, so they stay as they are.
#include "updater/partition.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/commands.h"
#include "updater/globals.h"
#include "updater/mbr_tool.h"

int MBR(int factoryMode)
{
    (void)factoryMode;  // both modes partition alike

    char blocks[256];
    memset(blocks, 0, sizeof blocks);
    snprintf(blocks, sizeof blocks, "%d", g_mmcblk);

    // The tool's parser may reorder the vector: it gets writable copies.
    char name[] = "mbr", fileOpt[] = "-f", device[] = MMC_DEVICE, sizeOpt[] = "-s", writeOpt[] = "-w";
    char* args[] = {name, fileOpt, device, sizeOpt, blocks, writeOpt, NULL};
    // No line end: the tool's first line continues this one.
    printf("%s %s %s %s %s %s", args[0], args[1], args[2], args[3], args[4], args[5]);
    mbr_main(6, args);

    // Give the kernel time to settle the new partitions before formatting.
    sleep(1);

    // The shell opens the partition: the line carries its real path.
    char real[PLATFORM_PATH_MAX];
    if (platform_path(MMC_PARTITION1, real, sizeof real) == NULL)
        return RUNCMD_NOT_RUN;
    char command[PLATFORM_PATH_MAX + 16];
    memset(command, 0, sizeof command);
    snprintf(command, sizeof command, FORMAT_COMMAND " %s", real);
    int ran = RunCmd(command);
    if (ran < 0) {
        printf("run %s error\n", command);
        return ran;
    }
    return 1;
}
