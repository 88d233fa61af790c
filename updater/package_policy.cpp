#include "updater/package_policy.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "display/eink.h"
#include "firmware/builtin_info.h"
#include "firmware/copy_check.h"
#include "firmware/layout.h"
#include "firmware/module_source.h"
#include "firmware/package_info.h"
#include "firmware/package_verify.h"
#include "firmware/result_record.h"
#include "firmware/trust_record.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/check_screen.h"
#include "updater/globals.h"
#include "updater/update_rules.h"

// The keys, the trust record and the verdict of one run (the writer's copy
// check needs its proof).  Each check starts afresh, so an update sequence
// run again in one process (as tests do) never works with an earlier
// package's verdict, unless it is the entry's of the very same file.
static int s_keyCount = 0;  // -1: the key file cannot be read
static TrustedKeys s_keys;
static char s_keysReason[REASON_SIZE];
static TrustRecord s_record;
static bool s_checked = false;  // a manifest was checked and matched
static PackageVerdict s_verdict;
static int s_refusal = 0;  // RefusalKind of the last refusal

// The package the entry's check took before the partitioning step: the
// path it was named by and the file as it stood when it was checked.  The
// update sequence works with that verdict when it is started on the same
// file, unchanged; one started any other way checks its package afresh.
struct CheckedFile {
    bool taken;  // the check took it
    char path[UPDATE_FILE_MAX];
    struct stat file;
};
static CheckedFile s_entryChecked;

static int refused(const char* reason, int kind)
{
    s_refusal = kind;
    printf("%s\n", reason);
    epd_display("%s\n", reason);
    return -1;
}

static void forget_verdict()
{
    if (s_checked)
        package_verdict_free(&s_verdict);
    s_checked = false;
    s_entryChecked.taken = false;
}

static bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the entry's check took `updateFile` as it stands now.  Looked at
// without opening it: the package is opened once to be checked and once to
// be written.
static bool entry_checked(const char* updateFile)
{
    char real[PLATFORM_PATH_MAX];
    struct stat now;
    return s_entryChecked.taken && strcmp(s_entryChecked.path, updateFile) == 0 &&
           platform_path(updateFile, real, sizeof real) != NULL && stat(real, &now) == 0 &&
           same_file(now, s_entryChecked.file);
}

// The keys, and on a keyed device its trust record.  1, or -1 (refused).
static int load_trust()
{
    forget_verdict();
    if (crypto_start() < 0)
        return refused("the cryptography library cannot start: no package is taken", REFUSED_DEVICE);
    s_keyCount = trusted_keys_load(&s_keys, s_keysReason);
    if (s_keyCount < 0)
        return refused(s_keysReason, REFUSED_DEVICE);
    char reason[REASON_SIZE];
    unsigned blocks = g_builtinInfo != NULL ? g_builtinInfo->GetBlockCount() : 0;
    if (s_keyCount > 0 && trust_record_read(blocks, &s_record, reason) < 0)
        return refused(reason, REFUSED_DEVICE);
    return 1;
}

// Where module `m`'s place begins on its device; negative when the
// device has no room for it.
static int64_t place_start(int m)
{
    const ModulePlace& place = g_modulePlaces[m];
    if (place.distance == 0)
        return 0;
    unsigned blocks = g_builtinInfo != NULL ? g_builtinInfo->GetBlockCount() : 0;
    return blocks < LAYOUT_MIN_BLOCKS_FOR_RECORDS ? -1 : layout_position(blocks, place.distance);
}

// The manifest's version of module `m` (its last entry, as the reader takes it).
static int manifest_version(const PackageManifest& manifest, int m)
{
    int i = manifest_last_entry(manifest, m);
    return i >= 0 ? manifest.entries[i].version : 0;
}

// For every module in pieces that this run or the second stage writes: which
// pieces the device holds in place, and every other piece's frame read and
// proven, before anything is written.  1, or -1 (refused, reason printed).
static int decide_pieces(FILE* package, int factoryMode)
{
    PieceTables& tables = s_verdict.pieces;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        if (!tables.present[m])
            continue;
        PieceTable& t = tables.table[m];
        int installed = g_builtinInfo != NULL ? g_builtinInfo->GetVersion(m) : 0;
        int version = manifest_version(s_verdict.contents, m);
        if (!ModuleIsWritten(ModuleDecide(m, factoryMode, t.moduleSize, version, installed)))
            continue;
        char reason[REASON_SIZE];
        if (piece_table_decide(package, &t, g_modulePlaces[m].name, g_modulePlaces[m].device, place_start(m),
                               &tables.framesKept, reason) < 0)
            return refused(reason, REFUSED_PACKAGE);
        printf("%s in pieces: %u kept on the device, %u copied on it, %u from the card (%lld bytes)\n",
               g_modulePlaces[m].name, t.kept, t.copied, t.card, (long long)t.cardBytes);
        if (t.missing > 0) {
            snprintf(reason, sizeof reason,
                     "this package holds only the changes from %s %d; the device lacks %u of %u pieces:"
                     " use the full package",
                     g_modulePlaces[m].name, t.baseVersion, t.missing, t.count);
            return refused(reason, REFUSED_PACKAGE);
        }
    }
    return 1;
}

// Why package_verify refused: a keyed device that found no good signature
// (or none at all), one whose trust record holds the package back, or the
// package itself (malformed, unlike its manifest, unreadable).
static int refusal_of(const PackageVerdict& verdict)
{
    if (verdict.belowFloor)
        return REFUSED_FLOOR;
    if (verdict.signaturesChecked && verdict.manifest >= 0 && verdict.keyId[0] == '\0')
        return REFUSED_SIGNATURE;
    return REFUSED_PACKAGE;
}

// Checks the package at `updateFile` for a run in `factoryMode`; `checked`
// (or NULL) gets the file as it stood then, when it could be opened and
// looked at.
static int check_package(const char* updateFile, int factoryMode, CheckedFile* checked)
{
    // Only a regular file, as the update sequence opens it: a FIFO would
    // hold the check up until something wrote to it.
    int notRegular = 0;
    FILE* package = platform_fopen_regular_file(updateFile, &notRegular);
    if (package == NULL) {
        if (s_keyCount == 0)
            return 1;  // the update sequence says it cannot be opened
        return refused("bad package: the update package cannot be opened", REFUSED_PACKAGE);
    }
    if (checked != NULL)
        checked->taken = fstat(fileno(package), &checked->file) == 0;
    posix_fadvise(fileno(package), 0, 0, POSIX_FADV_SEQUENTIAL);
    // A module stored as it is that the device holds at its place already
    // is proven there, and read from the card by neither the check nor the
    // writer.
    DevicePlaces places;
    for (int m = 0; m < MODULE_COUNT; ++m)
        places.placeStart[m] = place_start(m);
    int result = package_verify(package, s_keys, s_keyCount > 0 ? &s_record : NULL, 1, &g_checkScreen,
                                &s_verdict, &places);
    if (result < 0) {
        fclose(package);
        return refused(s_verdict.reason, refusal_of(s_verdict));
    }
    if (s_verdict.manifest == 0) {
        fclose(package);
        return 1;
    }
    s_checked = true;
    result = decide_pieces(package, factoryMode);
    fclose(package);
    if (result < 0) {
        forget_verdict();
        return -1;
    }
    if (s_verdict.signaturesChecked)
        printf("package signed by trusted key %s\n", s_verdict.keyId);
    else
        printf("package manifest checked; signatures not checked: this device holds no trusted key\n");
    return 1;
}

int CheckSignedPackage(const char* updateFile, int factoryMode)
{
    if (load_trust() < 0)
        return -1;
    CheckedFile checked;
    checked.taken = false;
    int result = check_package(updateFile, factoryMode, &checked);
    if (result > 0 && checked.taken && strlen(updateFile) < sizeof checked.path) {
        strcpy(checked.path, updateFile);
        s_entryChecked = checked;
    }
    return result;
}

int CheckPackageManifest(const char* updateFile, int factoryMode)
{
    // The package was checked before partitioning; an update sequence
    // started any other way checks it here, never not at all.
    if (entry_checked(updateFile))
        return 1;
    if (load_trust() < 0)
        return -1;
    return check_package(updateFile, factoryMode, NULL);
}

int CheckReaderAgainstManifest(UpdatePackageInfoGetter& reader)
{
    char reason[REASON_SIZE];
    if (s_checked && manifest_matches_reader(s_verdict.contents, reader, reason) < 0)
        return refused(reason, REFUSED_PACKAGE);
    for (int m = 0; m < MODULE_COUNT; ++m) {
        if (reader.GetStored(m).method != PACKAGE_METHOD_PIECES)
            continue;
        // Only a signed table proves a module in pieces; the reader took
        // the module's size from the card a second time.
        if (!s_checked) {
            snprintf(reason, sizeof reason,
                     "bad package: the %s module comes in pieces, which only a package with a"
                     " manifest can prove",
                     g_modulePlaces[m].name);
            return refused(reason, REFUSED_PACKAGE);
        }
        if (!s_verdict.pieces.present[m] || s_verdict.pieces.table[m].moduleSize != reader.GetPackage(m).size) {
            snprintf(reason, sizeof reason, "bad package: the %s module read a second time is not what its"
                     " piece table lists", g_modulePlaces[m].name);
            return refused(reason, REFUSED_PACKAGE);
        }
    }
    return 1;
}

ModuleOrigin CheckedModuleOrigin(UpdatePackageInfoGetter& reader, int module)
{
    const UpdatePackageInfoGetter::Stored& stored = reader.GetStored(module);
    ModuleOrigin origin = {stored.method, stored.size, stored_proof_unchecked(), NULL, NULL, -1};
    // A module without a checked digest cannot pass the copy check.  The
    // proof covers the stored bytes (a compressed module's head and frame).
    if (s_checked)
        origin.proof = stored_proof_checked(&s_verdict.proof,
                                            manifest_entry_of_module(s_verdict.contents, reader, module));
    if (s_checked && stored.method == PACKAGE_METHOD_PIECES && s_verdict.pieces.present[module]) {
        origin.pieces = &s_verdict.pieces.table[module];
        origin.device = g_modulePlaces[module].device;
        origin.placeStart = place_start(module);
    }
    // The device held the module when it was checked: its bytes come from
    // the place, each block proven there again as it is taken.
    if (s_checked && stored.method == PACKAGE_METHOD_STORED && s_verdict.held[module] && origin.proof.entry >= 0) {
        origin.held = true;
        origin.device = g_modulePlaces[module].device;
        origin.placeStart = place_start(module);
    }
    return origin;
}

const PackageManifest* CardFilesSignedBy()
{
    return s_checked && s_verdict.signaturesChecked ? &s_verdict.contents : NULL;
}

int PackageRefusal()
{
    return s_refusal;
}

int RaiseTrustRecord()
{
    if (!s_checked || !s_verdict.signaturesChecked)
        return 1;
    TrustRecord raised = s_record;
    int changed = trust_record_raise(&raised, s_verdict.contents);
    unsigned blocks = g_builtinInfo->GetBlockCount();
    if (changed == 0) {
        // Nothing to raise, but an earlier raise may have been cut short
        // between the copies: the device keeps both, as it reads them.
        int mended = trust_record_mend(blocks);
        if (mended > 0)
            printf("trust record: its other copy written again, as the device reads it\n");
        if (mended < 0)
            printf("trust record: one copy cannot be written; the other holds the record\n");
        return 1;
    }
    int written = changed < 0 ? -1 : trust_record_write(blocks, raised);
    if (written < 0) {
        printf("trust record update failed.\n");
        return -1;
    }
    s_record = raised;
    if (written == 0)
        printf("trust record: one copy cannot be written; the other holds the raised record\n");
    printf("trust record raised: rollback index %u, %u revoked key%s\n", raised.rollbackIndex,
           raised.revokedCount, raised.revokedCount == 1 ? "" : "s");
    return 1;
}
