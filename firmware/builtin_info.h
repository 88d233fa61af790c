// What is installed on the eMMC: the built-in version table, the OEM info
// record and the serial number, kept in sectors near the device end, and the
// module writer that puts module images at their raw places.
//
// The records, at their distances from the device end in firmware/layout.h:
//   OEM_INFO_RECORD_DISTANCE  OEM info record, 68 bytes (read only; an OEM
//                             info module written by the module writer
//                             starts here)
//   SERIAL_NUMBER_DISTANCE    serial-number record, 128 bytes (read only)
//   VERSION_TABLE_DISTANCE    built-in version table, 64 bytes (read and
//                             written)
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "firmware/module_source.h"

// What the module writer tells while it copies, for whoever shows it: the
// update sequence draws it on the e-ink screen, a host tool may show it its
// own way.  The writer itself never draws.  Any hook may be NULL.  `module`
// is the ModuleKind whose place is written (-1: a place of no module).
struct WriterReport {
    // Full chunk `index` of `chunks` (0-based) has been written and read
    // back equal; `chunkSize` is the module's chunk size.
    void (*chunkWritten)(int module, int index, int chunks, int chunkSize);
    // The whole module has been written and checked.
    void (*moduleWritten)(int module, int chunkSize);
    // The device gave back other bytes than were written (also on the medium).
    void (*mismatch)(void);
    // The package ended inside the module; nothing more was written.
    void (*packageShort)(void);
    // The bytes read from the package are not those checked against its
    // manifest before the update began: none of them was written, nothing
    // more of the module is, and it fails.
    void (*packageChanged)(void);
    // A compressed module's data does not decompress to the module its
    // entry records: nothing past the damage was written, and it fails.
    void (*packageDamaged)(void);
};

class BuiltinInfoGetter {
public:
    // Byte image of the version table: eight slots of tag and version, in
    // module order.  Tags shorter than four letters leave the slot's other
    // tag bytes alone (bytes 19, 42-43, 58-59 of the table).
    struct VersionModule {
        struct Slot {
            char tag[4];
            int32_t version;  // little-endian on the device, as in memory
        };
        Slot slot[8];
        VersionModule();
    };

    // Byte image of the OEM info record.
    struct OEMInfoModule {
        char tag[4];  // "oem" in bytes 0-2; byte 3 is not examined
        char name[64];  // update file name, NUL-terminated
        OEMInfoModule();
    };

    BuiltinInfoGetter();
    ~BuiltinInfoGetter();

    // Reads the three records of a device of `blocks` 512-byte blocks.
    // 1: the device could be read; -1: a block count of 0, a device too small
    // for the records, or a device that cannot be opened.
    int Init(unsigned blocks);
    // Writes the version table back and flushes it to the medium.  1, or -1
    // when the device cannot be opened for writing, the write fails or is
    // short, or the flush fails.
    int UpdateVersion();

    int GetBootVersion();
    int GetHardInfoVersion();
    int GetOEMInfoVersion();
    int GetRecKernelVersion();
    int GetRecFileSystemVersion();
    int GetKernelVersion();
    int GetLogoVersion();
    int GetFileSystemVersion();
    // Setters change the table in memory only and always return 1.
    int SetBootVersion(int version);
    int SetHardInfoVersion(int version);
    int SetOEMInfoVersion(int version);
    int SetRecKernelVersion(int version);
    int SetRecFileSystemVersion(int version);
    int SetKernelVersion(int version);
    int SetLogoVersion(int version);
    int SetFileSystemVersion(int version);

    int HasBuiltinInfo();
    const char* GetUpdateFileName();
    const unsigned char* GetSN();
    // The slot of one module (ModuleKind), for the host tools.
    int GetVersion(int module);
    unsigned GetBlockCount();

    // Module writers: copy `size` bytes from the package stream, positioned
    // at the module's first byte, to the module's place.  1 when every chunk
    // was written and read back equal; -1 when the device cannot be opened,
    // the package ends early, the place does not fit the device, or a chunk
    // reads back different.  Each takes the module's origin set before it
    // (SetModuleOrigin) and makes the module's source from it and the
    // stream; the source lives as long as the call.
    int UpdateBoot(FILE* package, int size);
    int UpdateHardInfo(FILE* package, int size);
    int UpdateOEMInfo(FILE* package, int size);
    int UpdateRecKernel(FILE* package, int size);
    int UpdateRecFileSystem(FILE* package, int size);
    int UpdateKernel(FILE* package, int size);
    int UpdateLogo(FILE* package, int size);
    int UpdateFileSystem(FILE* package, int size);
    // Where the module writers report; NULL (the start): nowhere.
    void SetWriterReport(const WriterReport* report);
    // How the package holds the module the next writer copies, and what
    // proves its bytes (the update sequence takes it from the package's
    // check).  One origin is taken by one writer; a writer that finds none
    // reads nothing, writes nothing and fails.
    void SetModuleOrigin(const ModuleOrigin& origin);

    int _GetBuiltinInfo();
    int _UpdateModule(const char* path, unsigned distance, FILE* package, int length, int chunk);

private:
    // _UpdateModule with the device, place and chunk size of one module.
    int WritePlace(int module, FILE* package, int size);
    // The module tags, as the device's table spells them, into `table`.
    static void StampTags(VersionModule& table);

    VersionModule m_versions;
    OEMInfoModule m_oemInfo;
    int32_t m_hasInfo;
    uint32_t m_blocks;
    unsigned char m_sn[128];
    const WriterReport* m_report;
    ModuleOrigin m_origin;
    bool m_hasOrigin;  // m_origin is set and not yet taken by a writer
};

static_assert(sizeof(BuiltinInfoGetter::VersionModule) == 64, "version table is 64 bytes");
static_assert(sizeof(BuiltinInfoGetter::OEMInfoModule) == 68, "OEM info record is 68 bytes");
