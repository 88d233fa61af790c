#include "firmware/layout.h"

const ModulePlace g_modulePlaces[MODULE_COUNT] = {
    {"boot", 4, "boot", MMC_DEVICE, 0x46400, 0x46400, SECTOR_SIZE, 1},
    {"hard", 4, "hard info", MMC_DEVICE, 0x100800, 0xBA400, SECTOR_SIZE, 0},
    // An OEM info module may cover the serial number and the version table
    // above it (the table is written again after the modules), but not the
    // hard-info place.
    {"oem", 3, "OEM info", MMC_DEVICE, 0x101000, 0x800, SECTOR_SIZE, 0},
    {"rckn", 4, "recovery kernel", MMC_DEVICE, 0x501000, 0x400000, SECTOR_SIZE, 1},
    {"rcfs", 4, "recovery file system", MMC_DEVICE, 0xF01000, 0xA00000, SECTOR_SIZE, 1},
    {"kn", 2, "kernel", MMC_DEVICE, 0x1501000, 0x600000, SECTOR_SIZE, 0},
    {"logo", 4, "logo", MMC_DEVICE, 0x1701000, 0x200000, SECTOR_SIZE, 0},
    {"fs", 2, "file system", FS_PARTITION_DEVICE, 0, FS_PARTITION_BYTES, FS_CHUNK, 0},
};
