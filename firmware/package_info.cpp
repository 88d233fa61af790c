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

UpdatePackageInfoGetter::UpdatePackageInfoGetter()
{
    memset(m_stored, 0, sizeof m_stored);
}
UpdatePackageInfoGetter::~UpdatePackageInfoGetter() {}

// A module stored as it is: the tag begins with the module's, as many bytes
// as its place compares.  Every reader, old or new, matches so.
static int stored_module_of_tag(const char tag[4])
{
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const ModulePlace& place = g_modulePlaces[m];
        if (memcmp(tag, place.tag, place.tagBytes) == 0)
            return m;
    }
    return -1;
}

// The bytes of the module's tag that follow the first letter of its
// compressed, pieces or table tag.
static int compressed_tag_bytes(const ModulePlace& place)
{
    return place.tagBytes < 3 ? place.tagBytes : 3;
}

// A module's entry of another kind: `letter` ('z' compressed, 'p' pieces,
// 't' piece table), then the first bytes of the module's tag, as many as
// its place compares, at most three.  No module's tag begins with these
// letters, so no reader takes such an entry for a module stored as it is.
static int lettered_module_of_tag(const char tag[4], char letter)
{
    if (tag[0] != letter)
        return -1;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const ModulePlace& place = g_modulePlaces[m];
        if (memcmp(tag + 1, place.tag, (size_t)compressed_tag_bytes(place)) == 0)
            return m;
    }
    return -1;
}

static void lettered_tag(int module, char letter, char tag[4])
{
    const ModulePlace& place = g_modulePlaces[module];
    memset(tag, 0, 4);
    tag[0] = letter;
    memcpy(tag + 1, place.tag, (size_t)compressed_tag_bytes(place));
}

int package_module_of_tag(const char tag[4])
{
    int m = stored_module_of_tag(tag);
    if (m < 0)
        m = lettered_module_of_tag(tag, 'z');
    return m >= 0 ? m : lettered_module_of_tag(tag, 'p');
}

int package_tag_compressed(const char tag[4])
{
    return stored_module_of_tag(tag) < 0 && lettered_module_of_tag(tag, 'z') >= 0;
}

int package_tag_pieces(const char tag[4])
{
    return stored_module_of_tag(tag) < 0 && lettered_module_of_tag(tag, 'p') >= 0;
}

int package_table_module_of_tag(const char tag[4])
{
    return stored_module_of_tag(tag) < 0 ? lettered_module_of_tag(tag, 't') : -1;
}

void package_compressed_tag(int module, char tag[4])
{
    lettered_tag(module, 'z', tag);
}

void package_pieces_tag(int module, char tag[4])
{
    lettered_tag(module, 'p', tag);
}

void package_table_tag(int module, char tag[4])
{
    lettered_tag(module, 't', tag);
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

// Whether an entry's data of `size` bytes from `offset` lies in the file.
// 1, or an InitResult with its line printed.
static int entry_data_fits(long long at, const char tag[4], int32_t size, long long offset,
                           long long fileSize)
{
    char shown[20];
    if (size < 0) {
        printf("bad package: the entry at %lld [%s] has a negative size (%d)\n", at,
               package_tag_text(tag, shown), size);
        return UpdatePackageInfoGetter::PACKAGE_NEGATIVE_SIZE;
    }
    if (offset + size > fileSize) {
        printf("bad package: the entry at %lld [%s] runs past the end of the file"
               " (%d bytes of data, %lld left)\n",
               at, package_tag_text(tag, shown), size, fileSize - offset);
        return UpdatePackageInfoGetter::PACKAGE_DATA_PAST_END;
    }
    return 1;
}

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
        if (module >= 0 && (package_tag_compressed(tag) || package_tag_pieces(tag))) {
            int read = ReadCompressed(record, m_stored[module], running, file, at, fileSize);
            if (read < 0)
                return read;
            continue;
        }
        if (module >= 0) {
            _GetLeftValue(record, running, file);
            m_stored[module].method = PACKAGE_METHOD_STORED;
            m_stored[module].size = record.size;
        } else {
            // Not one of the eight modules: pass over it by its size, so the
            // offsets of the entries after it stay those of their own data.
            record.offset = running;
            if (read_entry_values(record, file) < 0)
                record.size = -1;
            if (package_table_module_of_tag(tag) >= 0)
                printf("[ piece table %.4s, %d bytes ]\n", tag, record.size);
            else
                printf("[ skipping the entry at %lld with unknown tag %s, %d bytes ]\n", at,
                       package_tag_text(tag, shown), record.size);
            if (record.size >= 0) {
                fseeko(file, record.size, SEEK_CUR);
                // As for a module: a size near 2 GiB must not overflow the
                // sum; the end-of-file test below refuses such an entry.
                running = (int)((long long)running + record.size + PACKAGE_ENTRY_HEAD_SIZE);
            }
        }

        int fits = entry_data_fits(at, tag, record.size, record.offset, fileSize);
        if (fits < 0)
            return fits;
    }

    printf("...read end...\n");
    return 1;
}

static void print_record_values(const UpdatePackageInfoGetter::Package& record)
{
    printf("version = %d\n", record.version);
    printf("size = %d\n", record.size);
    printf("offset = %d\n\n\n", record.offset);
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
    print_record_values(record);
}

int UpdatePackageInfoGetter::ReadCompressed(Package& record, Stored& stored, int& running,
                                            FILE* file, long long at, long long fileSize)
{
    // Init has checked that the entry holds its version and size.
    int32_t size = -1;
    if (fread(&record.version, 4, 1, file) != 1 || fread(&size, 4, 1, file) != 1)
        size = -1;
    record.offset = running;
    int fits = entry_data_fits(at, record.tag, size, record.offset, fileSize);
    if (fits < 0)
        return fits;
    char shown[20];
    unsigned char head[PACKAGE_COMPRESSED_HEAD_SIZE];
    if (size < PACKAGE_COMPRESSED_HEAD_SIZE || fread(head, 1, sizeof head, file) != sizeof head) {
        printf("bad package: the compressed entry at %lld [%s] is too short for its head"
               " (%d bytes)\n",
               at, package_tag_text(record.tag, shown), size);
        return PACKAGE_BAD_COMPRESSED;
    }
    int32_t method = read_le32(head);
    int32_t moduleSize = read_le32(head + 4);
    int32_t expected = package_tag_pieces(record.tag) ? PACKAGE_METHOD_PIECES : PACKAGE_METHOD_ZSTD;
    if (method != expected) {
        printf("bad package: the entry at %lld [%s] is compressed by method %d, which this"
               " updater does not know\n",
               at, package_tag_text(record.tag, shown), method);
        return PACKAGE_BAD_COMPRESSED;
    }
    if (moduleSize < 0) {
        printf("bad package: the compressed entry at %lld [%s] has a negative module size (%d)\n",
               at, package_tag_text(record.tag, shown), moduleSize);
        return PACKAGE_BAD_COMPRESSED;
    }
    // Printed as a module stored as it is, of the module's size.
    record.size = moduleSize;
    stored.method = method;
    stored.size = size;
    printf("[ reading %.4s ]\n", record.tag);
    print_record_values(record);
    fseeko(file, size - PACKAGE_COMPRESSED_HEAD_SIZE, SEEK_CUR);
    running = (int)((long long)running + size + PACKAGE_ENTRY_HEAD_SIZE);
    return 1;
}

const UpdatePackageInfoGetter::Package& UpdatePackageInfoGetter::GetPackage(int module)
{
    return m_packages[module];
}

const UpdatePackageInfoGetter::Stored& UpdatePackageInfoGetter::GetStored(int module)
{
    return m_stored[module];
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
