// The module writer: copies one module from its source (the package stream,
// firmware/module_source.h) to its raw place, checking every chunk by reading it back, and every byte once more
// from the medium itself; blocks the device already holds are left alone.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "firmware/builtin_info.h"
#include "firmware/copy_check.h"
#include "firmware/digest.h"
#include "firmware/layout.h"
#include "firmware/medium_ahead.h"
#include "firmware/medium_check.h"
#include "firmware/module_source.h"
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

// The place is copied in stretches of whole chunks.  Once a stretch is
// copied its write-back is started and it goes to the check on the medium,
// which follows the copy on a thread of its own (firmware/medium_check.h).
// Before it is copied, the device's bytes there may be read (below).
enum { STRETCH = 512 * 1024 };

// Leaving unchanged blocks alone.  Before a stretch is copied, the device's
// bytes there are read from the medium; a chunk equal to them is not
// written: it has been read back from the medium and compared, which is both
// the chunk check and the medium check.  Looking ahead costs a read of the
// medium and pays only on a device that already holds much of the module,
// so it stops:
//  - when the module's first chunk differs from the device: the module is
//    then written whole, chunk by chunk, as if nothing were there.  A new
//    version, and a fresh device (all zeros) under a module whose first
//    chunk is not all zeros, get exactly the writes they always got, for one
//    stretch read;
//  - after NEW_RUN stretches in a row in which every chunk differed: the rest
//    of the module is taken as new too (a run cut short, started again).
enum { NEW_RUN = 4 };

#ifdef UPDATER_REWRITE_UNCHANGED
static const bool LOOK_AHEAD = false;  // the benchmark's comparison build only
#else
static const bool LOOK_AHEAD = MEDIUM_CHECK;
#endif

// What one module's copy works with.
struct ModuleCopy {
    int fd;
    FILE* package;
    const WriterReport* report;
    off_t placeStart;
    int64_t length;
    int64_t stretches;
    int chunk;
    int stretchBytes;         // a whole number of chunks
    unsigned char* data;      // one chunk from the package
    unsigned char* readBack;  // one chunk read back through the page cache
    MediumAhead ahead;        // for looking ahead
    MediumCheck check;
    bool lookAhead;
    int newRun;  // stretches in a row in which every chunk differed
    // Device bytes the module must not replace while it is being written
    // (size 0: none): set by _UpdateModule, laid over each chunk by keep_bytes.
    off_t keptAt;
    const unsigned char* kept;
    size_t keptSize;
};

static int stretch_bytes(const ModuleCopy* copy, int64_t stretch)
{
    int64_t left = copy->length - stretch * copy->stretchBytes;
    return left < copy->stretchBytes ? (int)left : copy->stretchBytes;
}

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

enum { CHUNK_UNCHANGED = 0, CHUNK_WRITTEN = 1 };

// One chunk: read from the module's source (proven to be the checked bytes,
// when the package was checked; decompressed, for a compressed module); left alone when `device` (the medium's
// bytes at `pos`, or NULL) holds the same; else written at `pos`, read back
// and compared.  CHUNK_UNCHANGED or CHUNK_WRITTEN, or -1 (reported) when
// the package ends early or changed, or the device gives back other bytes.  The chunk
// is read back into the device's bytes where there are some: they are of
// no more use once they differ, and the module's memory stays the same
// with the device read ahead.
static int copy_chunk(ModuleCopy* copy, unsigned char* device, off_t pos, int bytes)
{
    int read = module_source_read(copy->package, copy->data, (size_t)bytes);
    if (read == SOURCE_DAMAGED) {
        // The source has said why; nothing past the damage is written.
        printf("\n\n!!!!!!!!!  ERROR : the compressed module cannot be decompressed !!!!!\n\n");
        if (copy->report && copy->report->packageDamaged)
            copy->report->packageDamaged();
        return -1;
    }
    if (read == SOURCE_CHANGED) {
        // The card gave other bytes than those checked against the
        // package's manifest before the update began: none of them is
        // written.
        printf("\n\n!!!!!!!!!  ERROR : the package changed since it was checked !!!!!\n\n");
        if (copy->report && copy->report->packageChanged)
            copy->report->packageChanged();
        return -1;
    }
    if (read < 0) {
        // Never write what is left in the buffer from the chunk before.
        printf("\n\n!!!!!!!!!  ERROR : the package ends inside the module !!!!!\n\n");
        if (copy->report && copy->report->packageShort)
            copy->report->packageShort();
        return -1;
    }
    if (copy->keptSize > 0)
        keep_bytes(copy, pos, bytes);
    if (device != NULL && memcmp(copy->data, device, (size_t)bytes) == 0)
        return CHUNK_UNCHANGED;
    // Written and read back at the same position; a failed or short write
    // shows up as a difference.
    if (pwrite(copy->fd, copy->data, (size_t)bytes, pos) < 0) {
        // Reported by the comparison below.
    }
    unsigned char* back = device != NULL ? device : copy->readBack;
    memset(back, 0, (size_t)bytes);
    if (pread(copy->fd, back, (size_t)bytes, pos) < 0) {
        // Likewise.
    }
    if (memcmp(copy->data, back, (size_t)bytes) != 0) {
        report_mismatch(copy->report);
        return -1;
    }
    return CHUNK_WRITTEN;
}

// Looking ahead stops for the rest of the module, and its buffers go.
static void stop_looking_ahead(ModuleCopy* copy)
{
    copy->lookAhead = false;
    medium_ahead_close(&copy->ahead);
}

// Copies one stretch chunk by chunk, looking ahead on the medium while that
// pays (see above).  `fullChunks` counts the module's full chunks for the
// report.  1, or -1 as copy_chunk.
static int copy_stretch(ModuleCopy* copy, int64_t stretch, int* fullChunks, int chunks)
{
    off_t begin = (off_t)stretch * copy->stretchBytes;
    int bytes = stretch_bytes(copy, stretch);
    unsigned char* device = NULL;
    if (copy->lookAhead) {
        size_t next = stretch + 1 < copy->stretches ? (size_t)stretch_bytes(copy, stretch + 1) : 0;
        device = medium_ahead_read(&copy->ahead, copy->placeStart + begin, (size_t)bytes, next);
        if (device == NULL)
            stop_looking_ahead(copy);
    }
    bool written = false;
    Digest digest;
    digest_init(&digest);
    bool anyUnchanged = false;
    for (int at = 0; at < bytes; at += copy->chunk) {
        int n = bytes - at < copy->chunk ? bytes - at : copy->chunk;
        int rc = copy_chunk(copy, device != NULL ? device + at : NULL, copy->placeStart + begin + at, n);
        if (rc < 0)
            return -1;
        // A stretch that had a chunk written is read back whole, its
        // unchanged chunks too.  Until one is written there is nothing to
        // read back; the chunks passed over so far equal the device's bytes.
        if (MEDIUM_CHECK && rc == CHUNK_WRITTEN && !written && at > 0)
            digest_update(&digest, device, (size_t)at);
        if (MEDIUM_CHECK && (written || rc == CHUNK_WRITTEN))
            digest_update(&digest, copy->data, (size_t)n);
        written = written || rc == CHUNK_WRITTEN;
        anyUnchanged = anyUnchanged || rc == CHUNK_UNCHANGED;
        if (begin + at == 0 && rc == CHUNK_WRITTEN) {
            device = NULL;
            stop_looking_ahead(copy);
        }
        // Looking ahead pays: from here the next stretch is read while this
        // one is compared.
        if (at == 0 && copy->lookAhead && stretch + 1 < copy->stretches)
            medium_ahead_start(&copy->ahead, copy->placeStart + begin + bytes,
                               (size_t)stretch_bytes(copy, stretch + 1));
        if (n == copy->chunk && copy->report && copy->report->chunkWritten)
            copy->report->chunkWritten(*fullChunks, chunks, copy->chunk);
        if (n == copy->chunk)
            ++*fullChunks;
    }
    if (copy->lookAhead) {
        copy->newRun = anyUnchanged ? 0 : copy->newRun + 1;
        if (copy->newRun == NEW_RUN)
            stop_looking_ahead(copy);
    }
    // A stretch whose every chunk was unchanged came from the medium whole.
    if (written && MEDIUM_CHECK)
        medium_check_post(&copy->check, copy->placeStart + begin, bytes, digest_final(&digest));
    return 1;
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
    copy.placeStart = pos;
    copy.length = length;
    copy.chunk = chunk;
    copy.stretchBytes = chunk < STRETCH ? STRETCH / chunk * chunk : chunk;
    copy.data = (unsigned char*)calloc(1, (size_t)chunk);
    copy.readBack = (unsigned char*)calloc(1, (size_t)chunk);
    copy.newRun = 0;
    copy.stretches = ((int64_t)length + copy.stretchBytes - 1) / copy.stretchBytes;
    copy.lookAhead = LOOK_AHEAD && medium_ahead_open(&copy.ahead, path, (size_t)copy.stretchBytes) > 0;
    // A medium that cannot be read fails the module once it is copied.
    if (MEDIUM_CHECK)
        medium_check_start(&copy.check, path, fd, (size_t)copy.stretchBytes,
                           pos % MEDIUM_BLOCK == 0 ? MEDIUM_FILE_DROPPED : MEDIUM_FILE_DIRECT);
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
    int result = (copy.data != NULL && copy.readBack != NULL) ? 1 : -1;

    int chunks = length / chunk;
    int fullChunks = 0;
    for (int64_t s = 0; result > 0 && s < copy.stretches; ++s)
        result = copy_stretch(&copy, s, &fullChunks, chunks);
    if (MEDIUM_CHECK && medium_check_finish(&copy.check, result < 0) < 0 && result > 0) {
        report_mismatch(m_report);
        result = -1;
    }
    if (result > 0 && m_report && m_report->moduleWritten)
        m_report->moduleWritten(chunk);

    if (copy.lookAhead)
        medium_ahead_close(&copy.ahead);
    free(copy.data);
    free(copy.readBack);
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
