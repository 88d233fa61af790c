#include "firmware/package_info.h"

#include <string.h>

#include "firmware/layout.h"

UpdatePackageInfoGetter::Package::Package()
{
    memset(this, 0, sizeof *this);
}

UpdatePackageInfoGetter::VarnockUpdate::VarnockUpdate()
{
    memset(this, 0, sizeof *this);
}

UpdatePackageInfoGetter::UpdatePackageInfoGetter() {}
UpdatePackageInfoGetter::~UpdatePackageInfoGetter() {}

int package_module_of_tag(const char tag[4])
{
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const ModulePlace& place = g_modulePlaces[m];
        if (memcmp(tag, place.tag, place.tagBytes) == 0)
            return m;
    }
    return -1;
}

static int32_t read_le32(const unsigned char* p)
{
    return (int32_t)package_le32(p);
}

// The version and size of an entry's head, where the stream stands:
// little-endian, as the whole package.  1, or -1 when the file ends inside
// them.
static int read_entry_values(UpdatePackageInfoGetter::Package& record, FILE* file)
{
    unsigned char values[8];
    if (fread(values, 1, sizeof values, file) != sizeof values)
        return -1;
    record.version = read_le32(values);
    record.size = read_le32(values + 4);
    return 1;
}

// A tag as people can read it in a complaint: printable letters as they are,
// every other byte as \xNN.
const char* package_tag_text(const char tag[4], char out[20])
{
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = (unsigned char)tag[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            *p++ = (char)c;
        else
            p += sprintf(p, "\\x%02x", c);
    }
    *p = '\0';
    return out;
}

static long long stream_size(FILE* file)
{
    long long start = ftello(file);
    if (start < 0 || fseeko(file, 0, SEEK_END) != 0)
        return -1;
    long long size = ftello(file);
    fseeko(file, start, SEEK_SET);
    return size;
}

// Offsets are signed 32-bit: nothing at or past 2 GiB can be addressed.
static const long long PACKAGE_MAX_BYTES = 0x7fffffffLL;

int UpdatePackageInfoGetter::Init(FILE* file)
{
    long long fileSize = stream_size(file);

    VarnockUpdate header;
    size_t got = fread(header.bytes, 1, sizeof header.bytes, file);
    if (fileSize == 0) {
        // An empty package carries nothing.
        printf("...read end...\n");
        return 1;
    }
    if (fileSize < 0 || fileSize > PACKAGE_MAX_BYTES) {
        printf("bad package: it must be a file smaller than 2 GiB\n");
        return PACKAGE_BAD_HEADER;
    }
    if (got < sizeof header.bytes) {
        printf("bad package: the header is cut short (%zu of %d bytes)\n", got,
               PACKAGE_HEADER_SIZE);
        return PACKAGE_BAD_HEADER;
    }
    int extension = read_le32(header.bytes + PACKAGE_EXTENSION_LENGTH_AT);
    if (extension < 0) {
        printf("bad package: the header extension length %d is negative\n", extension);
        return PACKAGE_BAD_HEADER;
    }
    if (PACKAGE_HEADER_SIZE + (long long)extension > fileSize) {
        printf("bad package: the header extension of %d bytes runs past the end of the file\n",
               extension);
        return PACKAGE_BAD_HEADER;
    }
    fseeko(file, extension, SEEK_CUR);

    int running = extension + PACKAGE_HEADER_SIZE + PACKAGE_ENTRY_HEAD_SIZE;
    for (int entries = 0;; ++entries) {
        long long at = ftello(file);
        char tag[4];
        got = fread(tag, 1, sizeof tag, file);
        if (got == 0)
            break;
        if (entries == PACKAGE_ENTRIES_MAX) {
            printf("bad package: its index goes on past %d entries (the entry at %lld)\n",
                   PACKAGE_ENTRIES_MAX, at);
            return PACKAGE_TOO_MANY_ENTRIES;
        }
        char shown[20];
        if (got < sizeof tag || fileSize - (at + 4) < 8) {
            memset(tag + got, 0, sizeof tag - got);
            printf("bad package: the entry at %lld [%s] is cut short by the end of the file\n", at,
                   package_tag_text(tag, shown));
            return PACKAGE_ENTRY_CUT;
        }

        int module = package_module_of_tag(tag);
        Package skipped;
        Package& record = module >= 0 ? m_packages[module] : skipped;
        memcpy(record.tag, tag, sizeof tag);
        if (module >= 0) {
            _GetLeftValue(record, running, file);
        } else {
            // Not one of the eight modules: pass over it by its size, so the
            // offsets of the entries after it stay those of their own data.
            record.offset = running;
            if (read_entry_values(record, file) < 0)
                record.size = -1;
            printf("[ skipping the entry at %lld with unknown tag %s, %d bytes ]\n", at,
                   package_tag_text(tag, shown), record.size);
            if (record.size >= 0) {
                fseeko(file, record.size, SEEK_CUR);
                // As for a module: a size near 2 GiB must not overflow the
                // sum; the end-of-file test below refuses such an entry.
                running = (int)((long long)running + record.size + PACKAGE_ENTRY_HEAD_SIZE);
            }
        }

        if (record.size < 0) {
            printf("bad package: the entry at %lld [%s] has a negative size (%d)\n", at,
                   package_tag_text(tag, shown), record.size);
            return PACKAGE_NEGATIVE_SIZE;
        }
        if ((long long)record.offset + record.size > fileSize) {
            printf("bad package: the entry at %lld [%s] runs past the end of the file"
                   " (%d bytes of data, %lld left)\n",
                   at, package_tag_text(tag, shown), record.size, fileSize - record.offset);
            return PACKAGE_DATA_PAST_END;
        }
    }

    printf("...read end...\n");
    return 1;
}

void UpdatePackageInfoGetter::_GetLeftValue(Package& record, int& running, FILE* file)
{
    // The caller has put the tag it read into the record; the stream stands
    // on the version.
    printf("[ reading %.4s ]\n", record.tag);
    record.offset = running;
    if (read_entry_values(record, file) < 0) {
        // Not reached: the caller checked that the entry holds both fields.
    }
    fseeko(file, record.size, SEEK_CUR);
    // Past 2 GiB the offset no longer means anything; Init refuses such data.
    running = (int)((long long)running + record.size + PACKAGE_ENTRY_HEAD_SIZE);
    printf("version = %d\n", record.version);
    printf("size = %d\n", record.size);
    printf("offset = %d\n\n\n", record.offset);
}

const UpdatePackageInfoGetter::Package& UpdatePackageInfoGetter::GetPackage(int module)
{
    return m_packages[module];
}

int UpdatePackageInfoGetter::GetBootVersion() { return m_packages[MODULE_BOOT].version; }
int UpdatePackageInfoGetter::GetBootSize() { return m_packages[MODULE_BOOT].size; }
int UpdatePackageInfoGetter::GetBootOffset() { return m_packages[MODULE_BOOT].offset; }
int UpdatePackageInfoGetter::GetHardInfoVersion() { return m_packages[MODULE_HARD_INFO].version; }
int UpdatePackageInfoGetter::GetHardInfoSize() { return m_packages[MODULE_HARD_INFO].size; }
int UpdatePackageInfoGetter::GetHardInfoOffset() { return m_packages[MODULE_HARD_INFO].offset; }
int UpdatePackageInfoGetter::GetOEMInfoVersion() { return m_packages[MODULE_OEM_INFO].version; }
int UpdatePackageInfoGetter::GetOEMInfoSize() { return m_packages[MODULE_OEM_INFO].size; }
int UpdatePackageInfoGetter::GetOEMInfoOffset() { return m_packages[MODULE_OEM_INFO].offset; }
int UpdatePackageInfoGetter::GetRecKernelVersion() { return m_packages[MODULE_REC_KERNEL].version; }
int UpdatePackageInfoGetter::GetRecKernelSize() { return m_packages[MODULE_REC_KERNEL].size; }
int UpdatePackageInfoGetter::GetRecKernelOffset() { return m_packages[MODULE_REC_KERNEL].offset; }
int UpdatePackageInfoGetter::GetRecFileSystemVersion() { return m_packages[MODULE_REC_FILE_SYSTEM].version; }
int UpdatePackageInfoGetter::GetRecFileSystemSize() { return m_packages[MODULE_REC_FILE_SYSTEM].size; }
int UpdatePackageInfoGetter::GetRecFileSystemOffset() { return m_packages[MODULE_REC_FILE_SYSTEM].offset; }
int UpdatePackageInfoGetter::GetKernelVersion() { return m_packages[MODULE_KERNEL].version; }
int UpdatePackageInfoGetter::GetKernelSize() { return m_packages[MODULE_KERNEL].size; }
int UpdatePackageInfoGetter::GetKernelOffset() { return m_packages[MODULE_KERNEL].offset; }
int UpdatePackageInfoGetter::GetLogoVersion() { return m_packages[MODULE_LOGO].version; }
int UpdatePackageInfoGetter::GetLogoSize() { return m_packages[MODULE_LOGO].size; }
int UpdatePackageInfoGetter::GetLogoOffset() { return m_packages[MODULE_LOGO].offset; }
int UpdatePackageInfoGetter::GetFileSystemVersion() { return m_packages[MODULE_FILE_SYSTEM].version; }
int UpdatePackageInfoGetter::GetFileSystemSize() { return m_packages[MODULE_FILE_SYSTEM].size; }
int UpdatePackageInfoGetter::GetFileSystemOffset() { return m_packages[MODULE_FILE_SYSTEM].offset; }
