// The module writer: copies one module from the package stream to its raw
// place, checking every chunk by reading it back, then the whole place once
// more from the medium itself.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "firmware/builtin_info.h"
#include "firmware/digest.h"
#include "firmware/layout.h"
#include "firmware/position.h"
#include "platform/paths.h"
#include "platform/platform.h"

#ifdef UPDATER_SKIP_MEDIUM_CHECK
static const bool MEDIUM_CHECK = false;  // the benchmark's comparison build only
#else
static const bool MEDIUM_CHECK = true;
#endif

static void report_mismatch(const WriterReport* report)
{
    printf("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n");
    if (report && report->mismatch)
        report->mismatch();
}

// What one module's copy works with.
struct ModuleCopy {
    int fd;
    FILE* package;
    const WriterReport* report;
    unsigned char* data;
    unsigned char* check;
    Digest read;  // of the bytes written, for the medium check
    // Device bytes the module must not replace while it is being written
    // (size 0: none): set by _UpdateModule, laid over each chunk by keep_bytes.
    off_t keptAt;
    const unsigned char* kept;
    size_t keptSize;
};

// Lays the kept bytes over the part of the chunk at `pos` that covers them.
static void keep_bytes(const ModuleCopy* copy, off_t pos, int bytes)
{
    off_t from = copy->keptAt > pos ? copy->keptAt : pos;
    off_t upto = copy->keptAt + (off_t)copy->keptSize;
    if (upto > pos + bytes)
        upto = pos + bytes;
    if (from < upto)
        memcpy(copy->data + (from - pos), copy->kept + (from - copy->keptAt), (size_t)(upto - from));
}

// One chunk: read from the package, write at `pos`, read back, compare.
// 1, or -1 (reported) when the package ends early or the device gives back
// other bytes.
static int copy_chunk(ModuleCopy* copy, off_t pos, int bytes)
{
    if (fread(copy->data, 1, (size_t)bytes, copy->package) != (size_t)bytes) {
        // Never write what is left in the buffer from the chunk before.
        printf("\n\n!!!!!!!!!  ERROR : the package ends inside the module !!!!!\n\n");
        if (copy->report && copy->report->packageShort)
            copy->report->packageShort();
        return -1;
    }
    if (copy->keptSize > 0)
        keep_bytes(copy, pos, bytes);
    if (MEDIUM_CHECK)
        digest_update(&copy->read, copy->data, (size_t)bytes);
    // Written and read back at the same position; a failed or short write
    // shows up as a difference.
    if (pwrite(copy->fd, copy->data, (size_t)bytes, pos) < 0) {
        // Reported by the comparison below.
    }
    memset(copy->check, 0, (size_t)bytes);
    if (pread(copy->fd, copy->check, (size_t)bytes, pos) < 0) {
        // Likewise.
    }
    if (memcmp(copy->data, copy->check, (size_t)bytes) != 0) {
        report_mismatch(copy->report);
        return -1;
    }
    return 1;
}

// The read-back of each chunk goes through the page cache, so it proves the
// bytes reached memory, not the chip.  Once the module is written, flush it
// and read the whole place back from the medium itself.
enum { MEDIUM_BLOCK = 4096, MEDIUM_READ = 1024 * 1024, WRITEBACK_STEP = 4 * 1024 * 1024 };

// Reads [start, start + length) of the device into `buffer` piece by piece
// and folds those bytes into `seen`.  With O_DIRECT the reads are widened to
// whole 4 KiB blocks, as direct I/O asks.  0, or one of these.
enum { MEDIUM_READ_FAILED = -1, MEDIUM_NO_DIRECT_IO = -2 };
static int digest_from_medium(int fd, off_t start, int64_t length, unsigned char* buffer,
                              int direct, Digest* seen)
{
    off_t end = start + (off_t)length;
    off_t pos = direct ? start & ~(off_t)(MEDIUM_BLOCK - 1) : start;
    while (pos < end) {
        off_t want = end - pos;
        if (direct)
            want = (want + MEDIUM_BLOCK - 1) & ~(off_t)(MEDIUM_BLOCK - 1);
        if (want > MEDIUM_READ)
            want = MEDIUM_READ;
        ssize_t got = pread(fd, buffer, (size_t)want, pos);
        if (got < 0 && direct && errno == EINVAL)
            return MEDIUM_NO_DIRECT_IO;
        if (got <= 0)
            return MEDIUM_READ_FAILED;  // a read error, or a device shorter than the place
        off_t from = pos < start ? start - pos : 0;
        off_t upto = pos + got > end ? end - pos : got;
        if (upto > from)
            digest_update(seen, buffer + from, (size_t)(upto - from));
        pos += got;
    }
    return 0;
}

static int check_on_medium(const char* path, int fd, off_t start, int64_t length, uint64_t expected)
{
    fdatasync(fd);
    unsigned char* buffer = NULL;
    if (posix_memalign((void**)&buffer, MEDIUM_BLOCK, MEDIUM_READ) != 0)
        return -1;

    Digest seen;
    digest_init(&seen);
    int rc = MEDIUM_NO_DIRECT_IO;
    int direct = platform_open(path, O_RDONLY | O_DIRECT);
    if (direct >= 0) {
        rc = digest_from_medium(direct, start, length, buffer, 1, &seen);
        close(direct);
    }
    if (rc == MEDIUM_NO_DIRECT_IO) {
        // No direct I/O here (some file systems, character devices): drop
        // the cached pages so the read has to reach the medium.
        digest_init(&seen);
        posix_fadvise(fd, start, (off_t)length, POSIX_FADV_DONTNEED);
        rc = digest_from_medium(fd, start, length, buffer, 0, &seen);
    }
    free(buffer);
    return (rc == 0 && digest_final(&seen) == expected) ? 1 : -1;
}

int BuiltinInfoGetter::_UpdateModule(const char* path, unsigned distance, FILE* package, int length,
                                     int chunk)
{
    int64_t start = 0;
    if (distance != 0) {
        start = layout_position(m_blocks, distance);
        // A device of unknown size, or too small for this place: writing
        // anywhere else would destroy what is there.
        if (m_blocks < LAYOUT_MIN_BLOCKS_FOR_RECORDS || start < 0) {
            printf("the eMMC (%u blocks) has no room for a module %u bytes before its end\n",
                   m_blocks, distance);
            return -1;
        }
    }

    int fd = platform_open(path, O_RDWR);
    if (fd < 0)
        return -1;
    printf("open  %s\n", path);

    // Chunks go to explicit positions from here; the seek is kept for the
    // log line that says where the place begins.
    off_t pos = (off_t)start;
    if (distance != 0)
        printf("lseek ret = %llu \n", shown_position(lseek(fd, pos, SEEK_SET)));
    printf("offset = %d\n", (int)distance);

    ModuleCopy copy;
    copy.fd = fd;
    copy.package = package;
    copy.report = m_report;
    copy.data = (unsigned char*)calloc(1, (size_t)chunk);
    copy.check = (unsigned char*)calloc(1, (size_t)chunk);
    digest_init(&copy.read);
    VersionModule table;
    copy.keptSize = 0;
    if (strcmp(path, MMC_DEVICE) == 0) {
        // An OEM info module may reach over the version table.  Until the
        // table is written again at the end of the run, the device must
        // keep a table that tells the truth: were the run cut short here,
        // the next one would read the module's bytes as installed versions.
        table = m_versions;
        StampTags(table);
        copy.keptAt = (off_t)layout_position(m_blocks, VERSION_TABLE_DISTANCE);
        copy.kept = (const unsigned char*)&table;
        copy.keptSize = sizeof table;
    }
    int result = (copy.data != NULL && copy.check != NULL) ? 1 : -1;

    off_t placeStart = pos;
    int chunks = length / chunk;
    for (int i = 0; result > 0 && i < chunks; ++i) {
        result = copy_chunk(&copy, pos, chunk);
        pos += chunk;
        // Start the flush while the rest is still being copied, so the
        // final flush before the medium check has little left to wait for.
        if (MEDIUM_CHECK && (pos - placeStart) % WRITEBACK_STEP == 0)
            sync_file_range(fd, pos - WRITEBACK_STEP, WRITEBACK_STEP, SYNC_FILE_RANGE_WRITE);
        if (result > 0 && m_report && m_report->chunkWritten)
            m_report->chunkWritten(i, chunks, chunk);
    }
    int rest = length % chunk;
    if (result > 0 && rest != 0)
        result = copy_chunk(&copy, pos, rest);
    if (MEDIUM_CHECK && result > 0) {
        result = check_on_medium(path, fd, placeStart, length, digest_final(&copy.read));
        if (result < 0)
            report_mismatch(m_report);
    }
    if (result > 0 && m_report && m_report->moduleWritten)
        m_report->moduleWritten(chunk);

    free(copy.data);
    free(copy.check);
    close(fd);
    return result;
}

int BuiltinInfoGetter::WritePlace(int module, FILE* package, int size)
{
    const ModulePlace& place = g_modulePlaces[module];
    return _UpdateModule(place.device, place.distance, package, size, place.chunk);
}

int BuiltinInfoGetter::UpdateBoot(FILE* package, int size) { return WritePlace(MODULE_BOOT, package, size); }
int BuiltinInfoGetter::UpdateHardInfo(FILE* package, int size) { return WritePlace(MODULE_HARD_INFO, package, size); }
int BuiltinInfoGetter::UpdateOEMInfo(FILE* package, int size) { return WritePlace(MODULE_OEM_INFO, package, size); }
int BuiltinInfoGetter::UpdateRecKernel(FILE* package, int size) { return WritePlace(MODULE_REC_KERNEL, package, size); }
int BuiltinInfoGetter::UpdateRecFileSystem(FILE* package, int size) { return WritePlace(MODULE_REC_FILE_SYSTEM, package, size); }
int BuiltinInfoGetter::UpdateKernel(FILE* package, int size) { return WritePlace(MODULE_KERNEL, package, size); }
int BuiltinInfoGetter::UpdateLogo(FILE* package, int size) { return WritePlace(MODULE_LOGO, package, size); }
int BuiltinInfoGetter::UpdateFileSystem(FILE* package, int size) { return WritePlace(MODULE_FILE_SYSTEM, package, size); }
