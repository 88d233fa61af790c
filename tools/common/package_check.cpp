#include "tools/common/package_check.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "firmware/layout.h"
#include "fixtures/stdout_capture.h"
#include "platform/platform.h"
#include "updater/update_rules.h"

uint32_t module_room(int module)
{
    return g_modulePlaces[module].room;
}

static int32_t le32(const unsigned char* p)
{
    return (int32_t)package_le32(p);
}

// A piece table's figures (firmware/package_info.h), the stream at its data.
static void read_table_head(FILE* file, PackageIndexEntry* e)
{
    unsigned char head[PACKAGE_TABLE_HEAD_SIZE];
    if (e->size < (int32_t)sizeof head || fread(head, 1, sizeof head, file) != sizeof head)
        return;
    uint32_t pieces = package_le32(head + 8), extents = package_le32(head + 16);
    int64_t size = PACKAGE_TABLE_HEAD_SIZE + (int64_t)pieces * PACKAGE_PIECE_RECORD_SIZE +
                   (extents > 0 ? 4 * (int64_t)pieces : 0);
    if (size > e->size)
        return;
    e->tablePieces = (int32_t)pieces;
    e->tablePieceLog = package_le32(head + 4);
    e->tableBase = le32(head + 20);
    e->tableFlags = package_le32(head + 24);
    unsigned char record[PACKAGE_PIECE_RECORD_SIZE];
    for (uint32_t k = 0; k < pieces && fread(record, 1, sizeof record, file) == sizeof record; ++k)
        e->tableFrames += package_le32(record) > 0;
    unsigned char count[4];
    std::vector<uint32_t> counts;
    for (uint32_t k = 0; extents > 0 && k < pieces && fread(count, 1, sizeof count, file) == sizeof count; ++k) {
        counts.push_back(package_le32(count));
        e->tablePlanned += counts.back() > 0;
    }
    // A piece whose plan takes bytes of its own frame carries a partial one.
    unsigned char extent[PACKAGE_PLAN_EXTENT_SIZE];
    for (uint32_t n : counts) {
        bool partial = false;
        for (uint32_t x = 0; x < n && fread(extent, 1, sizeof extent, file) == sizeof extent; ++x)
            partial = partial || package_le32(extent) == PACKAGE_PLAN_FRAME;
        e->tablePartial += partial;
    }
}

// The entries' heads in file order.  Only for the listing: what the updater
// makes of them is the reader's business, so this stops quietly where the
// reader stops: at a head cut short, a negative size, data past the end, the
// most entries an index may hold, and before the first entry when the reader
// refused the file as a whole (its header, or a size no offset can address).
static void list_entries(FILE* file, PackageCheck* check)
{
    unsigned char header[PACKAGE_HEADER_SIZE];
    if (fseeko(file, 0, SEEK_SET) != 0 || fread(header, 1, sizeof header, file) != sizeof header)
        return;
    check->extension = le32(header + PACKAGE_EXTENSION_LENGTH_AT);
    int64_t position = PACKAGE_HEADER_SIZE + check->extension;
    if (check->extension < 0 || position > check->bytes ||
        check->readResult == UpdatePackageInfoGetter::PACKAGE_BAD_HEADER)
        return;
    while (position < check->bytes && check->entries.size() < PACKAGE_ENTRIES_MAX) {
        unsigned char head[PACKAGE_ENTRY_HEAD_SIZE];
        if (fseeko(file, (off_t)position, SEEK_SET) != 0 ||
            fread(head, 1, sizeof head, file) != sizeof head)
            return;
        PackageIndexEntry e;
        e.position = position;
        memcpy(e.tag, head, 4);
        e.module = package_module_of_tag(e.tag);
        e.version = le32(head + 4);
        e.size = le32(head + 8);
        e.offset = position + PACKAGE_ENTRY_HEAD_SIZE;
        e.used = false;
        e.compressed = e.module >= 0 && (package_tag_compressed(e.tag) || package_tag_pieces(e.tag));
        unsigned char stored[PACKAGE_COMPRESSED_HEAD_SIZE];
        if (e.compressed && e.size >= (int32_t)sizeof stored &&
            fread(stored, 1, sizeof stored, file) == sizeof stored) {
            e.method = le32(stored);
            e.moduleSize = le32(stored + 4);
        }
        if (package_table_module_of_tag(e.tag) >= 0)
            read_table_head(file, &e);
        check->entries.push_back(e);
        if (e.size < 0)
            return;
        position = e.offset + e.size;
    }
}

FILE* open_package_file(const std::string& path, std::string* error)
{
    int notRegular = 0;
    FILE* file = fopen_regular_file(path.c_str(), &notRegular);
    if (file == NULL)
        *error = "cannot read " + path + ": " + (notRegular ? "not a regular file" : strerror(errno));
    return file;
}

int32_t entry_module_size(const PackageIndexEntry& e)
{
    return e.compressed ? e.moduleSize : e.size;
}

static std::string names_of(const std::vector<int>& modules)
{
    std::string names;
    for (int m : modules)
        names += (names.empty() ? "" : ", ") + std::string(g_modulePlaces[m].name);
    return names;
}

// A device whose updater predates compressed modules passes over every
// compressed entry.  In a normal-mode update its first stage writes the
// modules stored as they are; only a new recovery file system, stored as it
// is, brings the newer updater that writes the rest after the restart.
static void older_updater_notes(UpdatePackageInfoGetter& reader, PackageCheck* check)
{
    std::vector<int> compressed, firstStage;
    bool restartsAgain = false;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        if (reader.GetPackage(m).size <= 0 || reader.GetStored(m).method == PACKAGE_METHOD_STORED)
            continue;
        compressed.push_back(m);
        if (ModuleInFirstStage(m)) {
            firstStage.push_back(m);
            restartsAgain = restartsAgain || ModuleStartsSecondStage(m);
        }
    }
    if (compressed.empty())
        return;
    const char* older = "a device whose updater predates compressed modules passes over ";
    bool newRecovery = reader.GetPackage(MODULE_REC_FILE_SYSTEM).size > 0 &&
                       reader.GetStored(MODULE_REC_FILE_SYSTEM).method == PACKAGE_METHOD_STORED;
    if (!newRecovery)
        check->olderUpdaterNotes.push_back(
            older + names_of(compressed) +
            " (compressed) and is left without them: the package carries no recovery file"
            " system stored as it is, whose newer updater would write them after the restart");
    else if (!firstStage.empty())
        check->olderUpdaterNotes.push_back(
            older + names_of(firstStage) +
            " (compressed) in its first stage; the newer updater of the recovery file system it"
            " restarts into writes them" +
            (restartsAgain ? " and restarts the device once more" : ""));
}

int package_check(const std::string& path, UpdatePackageInfoGetter& reader, PackageCheck* check,
                  std::string* error)
{
    FILE* file = open_package_file(path, error);
    struct stat st;
    if (file == NULL)
        return -1;
    if (fstat(fileno(file), &st) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        fclose(file);
        return -1;
    }
    check->bytes = st.st_size;

    std::string readerLog = stdout_captured([&] { check->readResult = reader.Init(file); });
    if (check->readResult < 0) {
        // The reader names what is wrong in the last line it prints.
        std::string complaint = last_line(readerLog);
        check->problems.push_back(complaint.empty()
                                      ? "the package reader refuses it (" +
                                            std::to_string(check->readResult) + ")"
                                      : complaint);
    }
    int acceptable = 0;
    std::string roomLog = stdout_captured(
        [&] { acceptable = PackageAcceptable(reader, check->readResult, 1); });
    size_t start = 0;
    while (start < roomLog.size()) {
        size_t end = roomLog.find('\n', start);
        if (end == std::string::npos)
            end = roomLog.size();
        if (end > start)
            check->problems.push_back(roomLog.substr(start, end - start));
        start = end + 1;
    }
    check->accepted = acceptable > 0;
    if (check->accepted)
        older_updater_notes(reader, check);

    list_entries(file, check);
    fclose(file);
    for (PackageIndexEntry& e : check->entries)
        e.used = e.module >= 0 && reader.GetPackage(e.module).offset == e.offset &&
                 check->readResult > 0;
    return 0;
}
