#include "updater/package_policy.h"

#include <fcntl.h>
#include <stdio.h>

#include "display/eink.h"
#include "firmware/copy_check.h"
#include "firmware/package_info.h"
#include "firmware/package_verify.h"
#include "platform/platform.h"
#include "updater/check_screen.h"

// The keys and the verdict of one run (the writer's copy check needs its
// digests).  Each check starts afresh, so an update sequence run again in
// one process (as tests do) never works with an earlier package's verdict.
static int s_keyCount = 0;  // -1: the key file cannot be read
static TrustedKeys s_keys;
static char s_keysReason[REASON_SIZE];
static bool s_keyedCheckPassed = false;  // CheckSignedPackage took this run's package
static bool s_checked = false;  // a manifest was checked and matched
static PackageVerdict s_verdict;

static void load_keys()
{
    s_checked = false;
    s_keyedCheckPassed = false;
    if (crypto_start() < 0) {
        s_keyCount = -1;
        snprintf(s_keysReason, sizeof s_keysReason, "the cryptography library cannot start: no package is taken");
        return;
    }
    s_keyCount = trusted_keys_load(&s_keys, s_keysReason);
}

static int refused(const char* reason)
{
    printf("%s\n", reason);
    epd_display("%s\n", reason);
    return -1;
}

static int check_package(const char* updateFile)
{
    // Only a regular file, as the update sequence opens it: a FIFO would
    // hold the check up until something wrote to it.
    int notRegular = 0;
    FILE* package = platform_fopen_regular_file(updateFile, &notRegular);
    if (package == NULL) {
        if (s_keyCount == 0)
            return 1;  // the update sequence says it cannot be opened
        return refused("bad package: the update package cannot be opened");
    }
    posix_fadvise(fileno(package), 0, 0, POSIX_FADV_SEQUENTIAL);
    int result = package_verify(package, s_keys, 1, &g_checkScreen, &s_verdict);
    fclose(package);
    if (result < 0)
        return refused(s_verdict.reason);
    if (s_verdict.manifest == 0)
        return 1;
    s_checked = true;
    if (s_verdict.signaturesChecked)
        printf("package signed by trusted key %s\n", s_verdict.keyId);
    else
        printf("package manifest checked; signatures not checked: this device holds no trusted key\n");
    return 1;
}

int CheckSignedPackage(const char* updateFile)
{
    load_keys();
    if (s_keyCount < 0)
        return refused(s_keysReason);
    if (s_keyCount == 0)
        return 1;
    int result = check_package(updateFile);
    s_keyedCheckPassed = result > 0;
    return result;
}

int CheckPackageManifest(const char* updateFile)
{
    // A keyed device has checked the package before partitioning; an update
    // sequence started any other way checks it here, never not at all.
    if (s_keyedCheckPassed) {
        s_keyedCheckPassed = false;
        return 1;
    }
    load_keys();
    if (s_keyCount < 0)
        return refused(s_keysReason);
    return check_package(updateFile);
}

int CheckReaderAgainstManifest(UpdatePackageInfoGetter& reader)
{
    char reason[REASON_SIZE];
    if (s_checked && manifest_matches_reader(s_verdict.contents, reader, reason) < 0)
        return refused(reason);
    return 1;
}

void ArmCopyCheck(UpdatePackageInfoGetter& reader, int module)
{
    if (!s_checked)
        return;
    int entry = manifest_entry_of_module(s_verdict.contents, reader, module);
    // A module without a checked digest cannot pass the copy check.
    copy_check_arm(entry >= 0 ? &s_verdict.tags[entry] : NULL);
}

void DisarmCopyCheck()
{
    copy_check_disarm();
}
