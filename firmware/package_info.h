// The update package and its reader.
//
// File layout (integers signed 32-bit little-endian, positions from byte 0):
//   0       36  header bytes not examined
//   36       4  extension length E
//   40       E  header extension, passed over
//   40 + E      index: entries back to back up to the end of the file
// Entry:
//   0  4  module tag ("boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs")
//   4  4  version
//   8  4  size S
//   12 S  module data
// An entry's offset is the position of its first data byte.
#pragma once

#include <stdint.h>
#include <stdio.h>

enum {
    PACKAGE_HEADER_SIZE = 40,
    PACKAGE_EXTENSION_LENGTH_AT = 36,
    PACKAGE_ENTRY_HEAD_SIZE = 12,
    // Most entries an index may hold.  A package carries its eight modules
    // and perhaps a few entries of other kinds; thousands of them are a
    // damaged or hostile file, and each would cost a line of log (40 million
    // empty entries fit in 480 MB).  An index with more is refused.
    PACKAGE_ENTRIES_MAX = 1024,
};

class UpdatePackageInfoGetter {
public:
    struct Package {
        char tag[4];  // as read, no NUL
        int32_t version;
        int32_t size;
        int32_t offset;  // file position of the module's first data byte
        Package();
    };

    struct VarnockUpdate {
        unsigned char bytes[PACKAGE_HEADER_SIZE];  // only bytes 36-39 are read
        VarnockUpdate();
    };

    UpdatePackageInfoGetter();
    ~UpdatePackageInfoGetter();

    // Walks the index of the package on `file`, which stands at its first
    // byte.  1: a well-formed package.  Negative: a package that must not
    // reach the writer (one line printed names what is wrong).
    enum InitResult {
        PACKAGE_BAD_HEADER = -1,      // the header is cut short, or its extension length
                                      // is negative or runs past the end of the file
                                      // (or the file is 2 GiB or more)
        PACKAGE_ENTRY_CUT = -2,       // an entry is cut short by the end of the file
        PACKAGE_NEGATIVE_SIZE = -3,   // an entry's size is negative
        PACKAGE_DATA_PAST_END = -4,   // an entry's data runs past the end of the file
        PACKAGE_TOO_MANY_ENTRIES = -5,  // the index goes on past PACKAGE_ENTRIES_MAX entries
    };
    int Init(FILE* file);

    int GetBootVersion();
    int GetBootSize();
    int GetBootOffset();
    int GetHardInfoVersion();
    int GetHardInfoSize();
    int GetHardInfoOffset();
    int GetOEMInfoVersion();
    int GetOEMInfoSize();
    int GetOEMInfoOffset();
    int GetRecKernelVersion();
    int GetRecKernelSize();
    int GetRecKernelOffset();
    int GetRecFileSystemVersion();
    int GetRecFileSystemSize();
    int GetRecFileSystemOffset();
    int GetKernelVersion();
    int GetKernelSize();
    int GetKernelOffset();
    int GetLogoVersion();
    int GetLogoSize();
    int GetLogoOffset();
    int GetFileSystemVersion();
    int GetFileSystemSize();
    int GetFileSystemOffset();
    // The record of one module (ModuleKind), for the host tools.
    const Package& GetPackage(int module);

    void _GetLeftValue(Package& record, int& running, FILE* file);

private:
    Package m_packages[8];  // in module order
};

static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "package record is 16 bytes");
static_assert(sizeof(UpdatePackageInfoGetter::VarnockUpdate) == 40, "package header is 40 bytes");

// The module an index tag names (ModuleKind), or -1 for none.
int package_module_of_tag(const char tag[4]);
