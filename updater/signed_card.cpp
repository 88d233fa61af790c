/*
 * Copies files from the update folder into a private folder and accepts a copy only when its
 * length and SHA-256 match the manifest's record. The folder is opened first, then files are taken
 * one at a time, and closing removes it with the copies. Nothing is kept in memory between calls:
 * each works out the folder's path again from SIGNED_CARD_DIR.
 */
#include "updater/signed_card.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/manifest.h"
#include "platform/paths.h"
#include "platform/platform.h"

static const char SKIPPED[] = "waveform step skipped: ";

// Empties and removes the private folder of an earlier run (one cut short
// leaves it behind).  Never follows a link: only what lies in the folder
// itself goes.
static void remove_private_dir(const char* real)
{
    struct stat st;
    if (lstat(real, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(real);
        return;
    }
    // O_NOFOLLOW makes this fail if a link has taken the folder's place since the lstat.
    int dirFd = open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : NULL;
    // On success fdopendir takes over the descriptor and closedir closes it; only after a failure
    // is it still ours to close.
    if (dir == NULL && dirFd >= 0)
        close(dirFd);
    for (struct dirent* e; dir != NULL && (e = readdir(dir)) != NULL;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlinkat(dirfd(dir), e->d_name, 0);
    if (dir != NULL)
        closedir(dir);
    // Works only on an empty folder. unlinkat with flags 0 leaves subdirectories, and a folder
    // that stays makes the mkdir in SignedCardOpen fail.
    rmdir(real);
}

int SignedCardOpen()
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(SIGNED_CARD_DIR, real, sizeof real) == NULL) {
        printf("%sno private folder for the card's files (its path is too long)\n", SKIPPED);
        return -1;
    }
    remove_private_dir(real);
    // The folder's parent is the device's /tmp; a sandbox may lack it.
    char parent[PLATFORM_PATH_MAX];
    snprintf(parent, sizeof parent, "%s", real);
    char* slash = strrchr(parent, '/');
    if (slash != NULL && slash != parent) {
        *slash = '\0';
        // The result is ignored because the parent normally exists; if it is really missing, the
        // next mkdir fails and reports it.
        mkdir(parent, 01777);
    }
    if (mkdir(real, 0700) != 0) {
        printf("%sno private folder for the card's files (%s)\n", SKIPPED, strerror(errno));
        return -1;
    }
    return 1;
}

int SignedCardTake(const PackageManifest& manifest, const char* name)
{
    const PackageManifestCardFile* signedFile = manifest_card_file(manifest, name);
    // The name is joined to both folder paths below, so a slash could lead out of them.
    if (strchr(name, '/') != NULL || signedFile == NULL) {
        printf("%s%s is not signed by the package\n", SKIPPED, name);
        return -1;
    }
    char cardPath[PLATFORM_PATH_MAX], copyPath[PLATFORM_PATH_MAX];
    char cardReal[PLATFORM_PATH_MAX], copyReal[PLATFORM_PATH_MAX];
    snprintf(cardPath, sizeof cardPath, UPDATE_DIR "%s", name);
    snprintf(copyPath, sizeof copyPath, SIGNED_CARD_DIR "/%s", name);
    if (platform_path(cardPath, cardReal, sizeof cardReal) == NULL ||
        platform_path(copyPath, copyReal, sizeof copyReal) == NULL) {
        printf("%s%s cannot be copied (its path is too long)\n", SKIPPED, name);
        return -1;
    }
    struct stat st;
    int notRegular = 0;
    int from = open_regular_file(cardReal, &st, &notRegular);
    if (from < 0) {
        printf("%s%s cannot be read (%s)\n", SKIPPED, name,
               notRegular ? "not a regular file" : strerror(errno));
        return -1;
    }
    // O_EXCL insists on a new file, so each name can be taken once per SignedCardOpen.
    int to = open(copyReal, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
    // A file longer than signed is copied no further than one byte past
    // that: the private folder's space is the device's.
    long long copied = to >= 0 ? sha256_of_file(from, to, (long long)signedFile->size, sha256) : -1;
    close(from);
    // A write error may surface only at close, so a failed close counts as a failed copy.
    if (to >= 0 && close(to) != 0)
        copied = -1;
    if (copied < 0) {
        printf("%s%s cannot be copied to a private folder (%s)\n", SKIPPED, name, strerror(errno));
        return -1;
    }
    // With 1000 bytes signed and 5000 on the card, at most 1001 are copied and the length already
    // differs. A rejected copy stays in the folder until SignedCardClose.
    if (copied != (long long)signedFile->size ||
        sodium_memcmp(sha256, signedFile->sha256, sizeof sha256) != 0) {
        printf("%s%s differs from what the package signed\n", SKIPPED, name);
        return -1;
    }
    return 1;
}

void SignedCardClose()
{
    char real[PLATFORM_PATH_MAX];
    if (platform_path(SIGNED_CARD_DIR, real, sizeof real) != NULL)
        remove_private_dir(real);
}
