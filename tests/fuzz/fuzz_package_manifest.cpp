// The manifest check on any bytes.  What it promises the updater: a package
// it takes on a device without a key is one the package reader walks to its
// end, with every module where the manifest says and of the manifest's
// SHA-256; a package it refuses is refused with one "bad package: " reason;
// a device with a key takes nothing an attacker without the private key
// made.  The key-file reader takes any text without harm.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/package_verify.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

FILE* s_file;  // one temporary file, rewritten for every input
PackageVerdict s_verdict;
TrustedKeys s_none, s_one;

void Start()
{
    FUZZ_CHECK(crypto_start() == 0, "libsodium starts");
    s_file = tmpfile();
    FUZZ_CHECK(s_file != NULL, "a temporary file for the package");
    s_none.count = 0;
    // A key whose private half nobody keeps.
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(s_one.key[0].key, secret);
    key_id_of(s_one.key[0].key, s_one.key[0].id);
    s_one.count = 1;
}

void CheckTaken(const uint8_t* data, size_t size)
{
    if (s_verdict.manifest == 0)
        return;
    const PackageManifest& m = s_verdict.contents;
    FUZZ_CHECK(m.head.length == size, "a taken package is as long as its manifest says");
    for (uint32_t i = 0; i < m.head.entries; ++i) {
        const PackageManifestEntry& e = m.entries[i];
        FUZZ_CHECK(e.size >= 0 && e.offset >= PACKAGE_HEADER_SIZE + PACKAGE_ENTRY_HEAD_SIZE &&
                       (uint64_t)e.offset + (uint64_t)e.size <= size,
                   "every entry lies inside the package");
        FUZZ_CHECK(memcmp(data + e.offset - PACKAGE_ENTRY_HEAD_SIZE, e.tag, 4) == 0, "the entry's tag is the manifest's");
        unsigned char digest[32];
        crypto_hash_sha256(digest, data + e.offset, (unsigned long long)e.size);
        FUZZ_CHECK(memcmp(digest, e.sha256, 32) == 0, "the entry's data has the manifest's digest");
    }
    // The reader, as the update sequence runs it after the check.
    UpdatePackageInfoGetter reader;
    rewind(s_file);
    int read;
    {
        StdoutToMemory capture;
        read = reader.Init(s_file);
    }
    FUZZ_CHECK(read == 1, "the reader walks a taken package to its end");
    char reason[REASON_SIZE];
    FUZZ_CHECK(manifest_matches_reader(m, reader, reason) == 1, "the reader's records are the manifest's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_file == NULL)
        Start();
    rewind(s_file);
    FUZZ_CHECK(ftruncate(fileno(s_file), 0) == 0, "the temporary file can be emptied");
    FUZZ_CHECK((size == 0 || fwrite(data, 1, size, s_file) == size) && fflush(s_file) == 0,
               "the package can be written");

    rewind(s_file);
    int keyless = package_verify(s_file, s_none, NULL, 1, NULL, &s_verdict);
    FUZZ_CHECK(keyless == 1 || keyless == -1, "taken or refused, never unreadable");
    if (keyless < 0)
        FUZZ_CHECK(strncmp(s_verdict.reason, "bad package: ", 13) == 0, "a refusal says why");
    else
        CheckTaken(data, size);
    package_verdict_free(&s_verdict);

    rewind(s_file);
    FUZZ_CHECK(package_verify(s_file, s_one, NULL, 0, NULL, &s_verdict) == -1, "nothing unsigned passes a keyed device");
    package_verdict_free(&s_verdict);

    TrustedKeys keys;
    keys.count = 0;
    int found = pem_public_keys((const char*)data, size, &keys);
    FUZZ_CHECK(found == -1 || (found == PEM_TOO_MANY_KEYS && keys.count == TRUSTED_KEYS_MAX) ||
                   (found >= 1 && found == keys.count),
               "a key file gives its keys or nothing");
    return 0;
}
