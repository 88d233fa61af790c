#include "firmware/layout.h"

#include <string.h>

#include "platform/paths.h"

// A place's room runs up to the next place above it (boot's: to the device end).
const ModulePlace g_modulePlaces[MODULE_COUNT] = {
    {"boot", 4, "boot", MMC_DEVICE, BOOT_DISTANCE, BOOT_DISTANCE, SECTOR_SIZE, 1},
    {"hard", 4, "hard info", MMC_DEVICE, HARD_INFO_DISTANCE, HARD_INFO_DISTANCE - BOOT_DISTANCE,
     SECTOR_SIZE, 0},
    // An OEM info module may cover the serial number and the version table
    // above it (the table is written again after the modules), but not the
    // hard-info place.
    {"oem", 3, "OEM info", MMC_DEVICE, OEM_INFO_DISTANCE, OEM_INFO_DISTANCE - HARD_INFO_DISTANCE,
     SECTOR_SIZE, 0},
    {"rckn", 4, "recovery kernel", MMC_DEVICE, REC_KERNEL_DISTANCE,
     REC_KERNEL_DISTANCE - OEM_INFO_DISTANCE, SECTOR_SIZE, 1},
    {"rcfs", 4, "recovery file system", MMC_DEVICE, REC_FILE_SYSTEM_DISTANCE,
     REC_FILE_SYSTEM_DISTANCE - REC_KERNEL_DISTANCE, SECTOR_SIZE, 1},
    {"kn", 2, "kernel", MMC_DEVICE, KERNEL_DISTANCE, KERNEL_DISTANCE - REC_FILE_SYSTEM_DISTANCE,
     SECTOR_SIZE, 0},
    {"logo", 4, "logo", MMC_DEVICE, LOGO_DISTANCE, LOGO_DISTANCE - KERNEL_DISTANCE, SECTOR_SIZE, 0},
    {"fs", 2, "file system", FS_PARTITION_DEVICE, 0, FS_PARTITION_BYTES, FS_CHUNK, 0},
};

int layout_module_at(const char* device, uint32_t distance)
{
    for (int m = 0; m < MODULE_COUNT; ++m)
        if (g_modulePlaces[m].distance == distance && strcmp(g_modulePlaces[m].device, device) == 0)
            return m;
    return -1;
}
