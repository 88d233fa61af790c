// The end of the eMMC, where the firmware lives outside every partition.
//
// Every place is counted back from the device end (block count x 512).
// Lowest first:
//
//   distance   place or record                room to the next place above
//   0x1701000  logo module                    0x200000  (2 MiB)
//   0x1501000  kernel module                  0x600000  (6 MiB)
//   0x0F01000  recovery file system module    0xA00000  (10 MiB)
//   0x0501000  recovery kernel module         0x400000  (4 MiB)
//   0x0101000  OEM info module = OEM record   0x400 to the serial number;
//                                             0x800 to the hard-info place
//   0x0100C00  serial-number record           0x200
//   0x0100A00  built-in version table         0x200
//   0x0100800  hard-info module               0xBA400
//   0x0046400  boot module                    0x46400 to the device end
//
// The file system module goes to partition 2 (800 cylinders of 1024 sectors)
// from its first byte.
//
// Below every place lie two records, one sector each, in two copies 8 MiB
// apart (firmware/record_copies.h): the trust record of a device that takes
// signed packages only, and the result record of the last update runs:
//
//   0x1801000  trust record, copy 0 (where a record of one copy always lay)
//   0x1C01000  update result record, copy 0 (firmware/result_record.h)
//   0x2001000  trust record, copy 1
//   0x2401000  update result record, copy 1
//
// Every module is written from its place's start towards the device end,
// and the lowest place (the logo's) starts 1 MiB above the highest of these
// sectors, so no module, however long, reaches them; the partitions end at
// least 200 cylinders (100 MiB) before the device end, so neither the
// formatter nor a file system reaches them either.  The two copies of a
// record lie 8 MiB apart, far more than one erase block or one write that
// goes astray spans, so one failed write or one bad stretch of the chip
// cannot reach both.
#pragma once

#include <stdint.h>

enum ModuleKind {
    MODULE_BOOT,
    MODULE_HARD_INFO,
    MODULE_OEM_INFO,
    MODULE_REC_KERNEL,
    MODULE_REC_FILE_SYSTEM,
    MODULE_KERNEL,
    MODULE_LOGO,
    MODULE_FILE_SYSTEM,
    MODULE_COUNT
};

enum {
    SECTOR_SIZE = 512,
    FS_CHUNK = 0x40000,  // the file system goes in 256 KiB chunks, the rest by sector

    // The map above, distances from the device end.  A place or record at
    // distance D starts at sector N - D / 512 of a device of N blocks.
    LOGO_DISTANCE = 0x1701000,
    KERNEL_DISTANCE = 0x1501000,
    REC_FILE_SYSTEM_DISTANCE = 0xF01000,
    REC_KERNEL_DISTANCE = 0x501000,
    OEM_INFO_DISTANCE = 0x101000,
    OEM_INFO_RECORD_DISTANCE = OEM_INFO_DISTANCE,  // the module's first bytes are the record
    SERIAL_NUMBER_DISTANCE = 0x100C00,
    VERSION_TABLE_DISTANCE = 0x100A00,
    HARD_INFO_DISTANCE = 0x100800,
    BOOT_DISTANCE = 0x46400,
    TRUST_RECORD_DISTANCE = 0x1801000,
    RESULT_RECORD_DISTANCE = 0x1C01000,
    RESULT_RECORD_COPY_DISTANCE = 0x2401000,
    TRUST_RECORD_COPY_DISTANCE = 0x2001000,
    RECORD_COPIES_APART = 0x800000,  // the least distance between a record's two copies

    // The records need this many blocks; every module place needs more than
    // LAYOUT_MIN_BLOCKS_FOR_PLACES.
    LAYOUT_MIN_BLOCKS_FOR_RECORDS = OEM_INFO_RECORD_DISTANCE / SECTOR_SIZE,
    LAYOUT_MIN_BLOCKS_FOR_PLACES = LOGO_DISTANCE / SECTOR_SIZE,
    FS_PARTITION_BYTES = 800 * 1024 * 512,
};

struct ModulePlace {
    const char* tag;        // module tag as the package and the version table spell it
    int tagBytes;           // bytes of the tag compared when reading a package
    const char* name;       // for people
    const char* device;     // device file written
    uint32_t distance;      // from the device end; 0: from the device file's first byte
    uint32_t room;          // bytes the place can hold
    int chunk;              // bytes per read-back check
    int startsSecondStage;  // writing it in normal mode restarts the device before the rest
};

// Indexed by ModuleKind, in module order.
extern const ModulePlace g_modulePlaces[MODULE_COUNT];

// The module (ModuleKind) whose place is `distance` on `device`, or -1 when
// no module's place is there.
int layout_module_at(const char* device, uint32_t distance);

// Byte position of a place that lies `distance` bytes before the end of a
// device of `blocks` 512-byte blocks.  64-bit, so devices over 4 GiB get
// their true end; negative when the device is too small for the place.
inline int64_t layout_position(uint32_t blocks, uint32_t distance)
{
    return (int64_t)blocks * SECTOR_SIZE - (int64_t)distance;
}
