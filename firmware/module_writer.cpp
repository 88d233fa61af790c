// The module writer: copies one module from its source (the package stream,
// firmware/module_source.h) to its raw place, checking every chunk by
// reading it back, and every byte once more from the medium itself; blocks
// the device already holds are left alone.
//
// What holds when each step returns.  A chunk's proven bytes are the
// module's bytes there as its source hands them out: the package's bytes
// through its CopyCheck (firmware/copy_check.h: with a manifest, every
// 256 KiB block of the package's data that holds them was read whole and
// found to be the block checked first; without one, the package's bytes),
// decompressed for a compressed module, with the kept bytes (the version
// table, below) laid over them.  "From the medium" is a read that the page cache
// cannot answer (firmware/medium.h).
//
//  copy_chunk       CHUNK_UNCHANGED: the device's bytes at the chunk, read
//                   from the medium before its stretch was copied, equal its
//                   proven bytes; nothing was written.  CHUNK_WRITTEN: its
//                   proven bytes were written there and read back equal
//                   (through the page cache).  -1: none of the chunk was
//                   written, or what was reads back other.
//  copy_stretch     1: every chunk of the stretch is on the device equal to
//                   its proven bytes, left alone or written and read back,
//                   and every full one was reported.  A stretch with a
//                   written chunk is posted to the medium check with the
//                   digest of all its proven bytes; one whose every chunk was
//                   left alone came from the medium whole and is not.
//  medium_verdict   1: every stretch of the place was copied, every posted
//                   one came back from the medium, equal, once its write-back
//                   had completed, and the device was flushed: the place
//                   holds the proven module on the medium itself.
//  _UpdateModule    1 as medium_verdict, and only then is the module
//                   reported written.  -1: the copy stopped at the first
//                   failure (reported once); what was written before it
//                   stays, and the module counts as not written.
//
// Looking ahead decides only whether a chunk has the device's bytes to be
// compared with: it changes what is written, never what holds on return.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "firmware/builtin_info.h"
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
// Before it is copied, the device's bytes there may be read (below).  A
// stretch is one file system chunk: the two read ahead and the package's
// two blocks (four once nothing is read ahead), and the check's piece, keep
// a 400 MiB update within 2.5 MiB.
enum { STRETCH = 256 * 1024 };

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
//  - after NEW_RUN stretches (2 MiB) in a row in which every chunk differed:
//    the rest of the module is taken as new too (a run cut short, started
//    again).
enum { NEW_RUN = 8 };

#ifdef UPDATER_REWRITE_UNCHANGED
static const bool LOOK_AHEAD = false;  // the benchmark's comparison build only
#else
static const bool LOOK_AHEAD = MEDIUM_CHECK;
#endif

// What one module's copy works with.
struct ModuleCopy {
    int fd;
    ModuleSource* source;  // the module's bytes, proven
    const WriterReport* report;
    int module;  // the ModuleKind of the place, for the report
    off_t placeStart;
    int64_t length;
    int64_t stretches;
    int chunk;
    int stretchBytes;         // a whole number of chunks
    int chunks;               // the module's full chunks, for the report
    int fullChunks;           // full chunks copied so far
    unsigned char* data;      // the chunk's proven bytes, as the source handed them out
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

// Whether the kept bytes reach into the chunk at `pos`.
static bool keeps_bytes(const ModuleCopy* copy, off_t pos, int bytes)
{
    return copy->keptSize > 0 && copy->keptAt < pos + bytes && copy->keptAt + (off_t)copy->keptSize > pos;
}

enum { CHUNK_UNCHANGED = 0, CHUNK_WRITTEN = 1 };

// The proven chunk in copy->data onto the device at `pos`: left alone when
// `device` (the medium's bytes at `pos`, or NULL) holds the same; else
// written, read back and compared.  CHUNK_UNCHANGED or CHUNK_WRITTEN, or -1
// (reported) when the device gives back other bytes.  The chunk is read back
// into the device's bytes where there are some: they are of no more use once
// they differ, and the module's memory stays the same with the device read
// ahead.
static int put_chunk(ModuleCopy* copy, unsigned char* device, off_t pos, int bytes)
{
    if (device != NULL && memcmp(copy->data, device, (size_t)bytes) == 0)
        return CHUNK_UNCHANGED;
    // Written and read back at the same position.  A write or a read-back
    // that fails or falls short is a difference too: the bytes a short write
    // left, or the zeros a failed read leaves, may equal the chunk's.
    bool whole = pwrite(copy->fd, copy->data, (size_t)bytes, pos) == (ssize_t)bytes;
    unsigned char* back = device != NULL ? device : copy->readBack;
    memset(back, 0, (size_t)bytes);
    whole = pread(copy->fd, back, (size_t)bytes, pos) == (ssize_t)bytes && whole;
    if (!whole || memcmp(copy->data, back, (size_t)bytes) != 0) {
        report_mismatch(copy->report);
        return -1;
    }
    return CHUNK_WRITTEN;
}

// One chunk: read from the module's source (proven to be the checked
// bytes, when the package was checked; decompressed, for a compressed
// module), the kept bytes laid over it, and put onto the device at `pos` as
// put_chunk says.  Its result, or -1 (reported) when the package ends early,
// changed or holds a damaged frame.
static int copy_chunk(ModuleCopy* copy, unsigned char* device, off_t pos, int bytes)
{
    int read = copy->source->Take((size_t)bytes, &copy->data);
    if (read == SOURCE_NO_MEMORY) {
        printf("\n\n!!!!!!!!!  ERROR : no memory to copy the module !!!!!\n\n");
        return -1;
    }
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
    // A module in pieces: bytes its source read from the medium at this very
    // place and proved just now need no write, nor a read back.
    if (copy->source->Kept() && !keeps_bytes(copy, pos, bytes))
        return CHUNK_UNCHANGED;
    if (copy->keptSize > 0)
        keep_bytes(copy, pos, bytes);
    return put_chunk(copy, device, pos, bytes);
}

static void close_look_ahead(ModuleCopy* copy)
{
    if (copy->lookAhead)
        medium_ahead_close(&copy->ahead);
    copy->lookAhead = false;
}

// Looking ahead stops for the rest of the module, and its buffers go: the
// module's source reads further ahead in their memory instead.
static void stop_looking_ahead(ModuleCopy* copy)
{
    close_look_ahead(copy);
    copy->source->ReadFurther();
}

// The device's bytes over `stretch`, from the medium, or NULL when the
// module is no longer looked ahead for (looking ahead stops when they cannot
// be read).  When they were read ahead, the stretch after them is asked for
// at once.  The bytes are the copy's until the next stretch.
static unsigned char* device_ahead(ModuleCopy* copy, int64_t stretch)
{
    if (!copy->lookAhead)
        return NULL;
    off_t pos = copy->placeStart + (off_t)stretch * copy->stretchBytes;
    size_t next = stretch + 1 < copy->stretches ? (size_t)stretch_bytes(copy, stretch + 1) : 0;
    unsigned char* device = medium_ahead_read(&copy->ahead, pos, (size_t)stretch_bytes(copy, stretch), next);
    if (device == NULL)
        stop_looking_ahead(copy);
    return device;
}

// After a stretch's first chunk.  The module's first chunk written: it is
// new, looking ahead stops and the device's bytes of the stretch go with its
// buffers (false).  Else, where looking ahead goes on, it pays: the next
// stretch is read while this one is compared.
static bool ahead_after_first_chunk(ModuleCopy* copy, int64_t stretch, int rc)
{
    if (stretch == 0 && rc == CHUNK_WRITTEN) {
        stop_looking_ahead(copy);
        return false;
    }
    if (copy->lookAhead && stretch + 1 < copy->stretches)
        medium_ahead_start(&copy->ahead, copy->placeStart + (off_t)(stretch + 1) * copy->stretchBytes,
                           (size_t)stretch_bytes(copy, stretch + 1));
    return true;
}

// After a stretch: looking ahead stops after NEW_RUN stretches in a row in
// which every chunk differed.
static void ahead_after_stretch(ModuleCopy* copy, bool anyUnchanged)
{
    if (!copy->lookAhead)
        return;
    copy->newRun = anyUnchanged ? 0 : copy->newRun + 1;
    if (copy->newRun == NEW_RUN)
        stop_looking_ahead(copy);
}

// Until a chunk is written there is nothing to read back.  A stretch that
// had a chunk written is read back whole, its unchanged chunks too, so its
// digest is of all its proven bytes: the chunks passed over before the first
// written one are taken from the device's bytes (they are equal), the rest
// from the package's as they are copied.
struct StretchDigest {
    Digest digest;
    bool written;  // a chunk of the stretch was written
};

static void stretch_digest_begin(StretchDigest* d)
{
    digest_init(&d->digest);
    d->written = false;
}

// The chunk at `at` in the stretch whose device bytes are `device` (NULL
// when not read), `data` its proven bytes, `rc` what copy_chunk did.  A
// chunk left alone without device bytes (its source read it from the
// medium) is digested as it comes, unless it ends the stretch.
static void stretch_digest_chunk(StretchDigest* d, int rc, const unsigned char* device, int at,
                                 const unsigned char* data, int bytes, bool last)
{
    if (MEDIUM_CHECK && rc == CHUNK_WRITTEN && !d->written && at > 0 && device != NULL)
        digest_update(&d->digest, device, (size_t)at);
    if (MEDIUM_CHECK && (d->written || rc == CHUNK_WRITTEN || (device == NULL && !last)))
        digest_update(&d->digest, data, (size_t)bytes);
    d->written = d->written || rc == CHUNK_WRITTEN;
}

// A stretch with a written chunk goes to the check; one whose every chunk
// was unchanged came from the medium whole.
static void stretch_digest_post(ModuleCopy* copy, const StretchDigest* d, off_t pos, int bytes)
{
    if (d->written && MEDIUM_CHECK)
        medium_check_post(&copy->check, pos, bytes, digest_final(&d->digest));
}

// After the last stretch, or once the module failed (`result` -1): the
// check's verdict.  1 when the copy succeeded and every posted stretch came
// back from the medium, else -1 (reported when only the check failed).
static int medium_verdict(ModuleCopy* copy, int result)
{
    if (MEDIUM_CHECK && medium_check_finish(&copy->check, result < 0) < 0 && result > 0) {
        report_mismatch(copy->report);
        result = -1;
    }
    return result;
}

// Copies one stretch chunk by chunk.  1, or -1 (reported) as copy_chunk,
// or when the check on the medium has failed already.
static int copy_stretch(ModuleCopy* copy, int64_t stretch)
{
    off_t pos = copy->placeStart + (off_t)stretch * copy->stretchBytes;
    int bytes = stretch_bytes(copy, stretch);
    unsigned char* device = device_ahead(copy, stretch);
    StretchDigest digest;
    stretch_digest_begin(&digest);
    bool anyUnchanged = false;
    for (int at = 0; at < bytes; at += copy->chunk) {
        // A stretch the check found other on the medium fails the module:
        // nothing more of it is written.
        if (MEDIUM_CHECK && medium_check_failed(&copy->check)) {
            report_mismatch(copy->report);
            return -1;
        }
        int n = bytes - at < copy->chunk ? bytes - at : copy->chunk;
        int rc = copy_chunk(copy, device != NULL ? device + at : NULL, pos + at, n);
        if (rc < 0)
            return -1;
        stretch_digest_chunk(&digest, rc, device, at, copy->data, n, at + n == bytes);
        anyUnchanged = anyUnchanged || rc == CHUNK_UNCHANGED;
        if (at == 0 && !ahead_after_first_chunk(copy, stretch, rc))
            device = NULL;
        if (n == copy->chunk && copy->report && copy->report->chunkWritten)
            copy->report->chunkWritten(copy->module, copy->fullChunks, copy->chunks, copy->chunk);
        if (n == copy->chunk)
            ++copy->fullChunks;
    }
    ahead_after_stretch(copy, anyUnchanged);
    stretch_digest_post(copy, &digest, pos, bytes);
    return 1;
}

// The copy of `length` bytes from `source` in chunks of `chunk` to the
// place at `placeStart` of `path`, open as `fd`: its buffers, the look-ahead
// and the medium check.  1, or -1 when the buffers cannot be had (the check
// is started all the same: medium_verdict ends it).
static int copy_open(ModuleCopy* copy, const char* path, int fd, off_t placeStart, ModuleSource* source,
                     int length, int chunk, const WriterReport* report)
{
    copy->fd = fd;
    copy->source = source;
    copy->report = report;
    copy->placeStart = placeStart;
    copy->length = length;
    copy->chunk = chunk;
    copy->stretchBytes = chunk < STRETCH ? STRETCH / chunk * chunk : chunk;
    copy->chunks = length / chunk;
    copy->fullChunks = 0;
    copy->data = NULL;
    copy->readBack = (unsigned char*)calloc(1, (size_t)chunk);
    copy->newRun = 0;
    copy->stretches = ((int64_t)length + copy->stretchBytes - 1) / copy->stretchBytes;
    copy->lookAhead = LOOK_AHEAD && !source->Decides() &&
                      medium_ahead_open(&copy->ahead, path, (size_t)copy->stretchBytes) > 0;
    if (!copy->lookAhead)
        source->ReadFurther();  // nothing of the device is read ahead
    // A medium that cannot be read fails the module once it is copied.
    if (MEDIUM_CHECK)
        medium_check_start(&copy->check, path, fd, (size_t)copy->stretchBytes,
                           placeStart % MEDIUM_BLOCK == 0 ? MEDIUM_FILE_DROPPED : MEDIUM_FILE_DIRECT);
    copy->keptSize = 0;
    return copy->readBack != NULL ? 1 : -1;
}

static void copy_close(ModuleCopy* copy)
{
    close_look_ahead(copy);
    free(copy->readBack);
}

int BuiltinInfoGetter::_UpdateModule(const char* path, unsigned distance, FILE* package, int length,
                                     int chunk)
{
    // One origin, one module: a writer called again copies nothing unless
    // it is told again what proves the bytes.
    if (!m_hasOrigin) {
        printf("no origin was set for the module: nothing written\n");
        return -1;
    }
    m_hasOrigin = false;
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
    // Each chunk is read back right after it is written, from the page
    // cache.  Read-ahead on this descriptor would only fetch (or, in a
    // sparse image file, zero-fill) the pages the next chunks overwrite.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

    // Chunks go to explicit positions from here; the seek is kept for the
    // log line that says where the place begins.
    off_t pos = (off_t)start;
    if (distance != 0)
        printf("lseek ret = %llu \n", shown_position(lseek(fd, pos, SEEK_SET)));
    printf("offset = %d\n", (int)distance);

    // The source's thread, if it gets one, ends with the source at the
    // call's end, whatever the copy comes to.
    ModuleSource source(m_origin, package, length);
    ModuleCopy copy;
    int result = copy_open(&copy, path, fd, pos, &source, length, chunk, m_report);
    copy.module = layout_module_at(path, distance);
    VersionModule table;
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

    // A stretch is what the source hands out between the ends of two of its
    // slots, so the stretches go in the source's order.
    static_assert((int)STRETCH == (int)PROOF_BLOCK, "a stretch is one slot of the module's source");
    bool backward = source.Backward();
    for (int64_t k = 0; result > 0 && k < copy.stretches; ++k)
        result = copy_stretch(&copy, backward ? copy.stretches - 1 - k : k);
    result = medium_verdict(&copy, result);
    if (result > 0 && m_report && m_report->moduleWritten)
        m_report->moduleWritten(copy.module, chunk);

    copy_close(&copy);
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
