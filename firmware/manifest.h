// The package manifest (its layout is in package_info.h): read from the
// header extension, then the package walked against it, every entry's head
// compared and its data digested.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"

// A reason for refusing a package: one line, without its line end.
enum { REASON_SIZE = 256 };

// Puts "bad package: " and the formatted text into `reason`; returns
// `result`.
int package_refusal(char reason[REASON_SIZE], int result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

struct PackageManifest {
    PackageManifestHead head;
    PackageManifestEntry entries[PACKAGE_MANIFEST_MAX_ENTRIES];
    // Format 2's trust part; all zero for format 1 (index 0, nothing
    // revoked, no card file).
    PackageManifestTrustHead trust;
    unsigned char revoked[PACKAGE_MANIFEST_MAX_REVOKED][PACKAGE_KEY_ID_SIZE];
    PackageManifestCardFile cardFiles[PACKAGE_MANIFEST_MAX_CARD_FILES];
    PackageManifestSlot slots[PACKAGE_MANIFEST_MAX_SLOTS];
    // What the signatures are over: the header and the manifest up to its
    // slots, as read from the file.
    unsigned char signedBytes[PACKAGE_HEADER_SIZE + sizeof(PackageManifestHead) +
                              PACKAGE_MANIFEST_MAX_ENTRIES * sizeof(PackageManifestEntry) +
                              sizeof(PackageManifestTrustHead) +
                              PACKAGE_MANIFEST_MAX_REVOKED * PACKAGE_KEY_ID_SIZE +
                              PACKAGE_MANIFEST_MAX_CARD_FILES * sizeof(PackageManifestCardFile)];
    size_t signedSize;
};

// The card file of `manifest` named `name`, or NULL.
const PackageManifestCardFile* manifest_card_file(const PackageManifest& manifest, const char* name);
// Whether a manifest may list a card file of this name (a plain base name
// of 1 to 63 printable bytes, as manifest_read takes it), for the tools
// that write manifests.
bool manifest_card_name_ok(const char* name);

// Reads the manifest of the package on `file` (from its first byte; the
// stream's position is left anywhere).
//   1   a manifest, well-formed as far as its own bytes go
//   0   the package carries no manifest: no whole header, or an extension
//       that does not begin with the magic
//  -1   a damaged manifest (unknown format version or digest, counts out of
//       range, a length other than the extension's, nonzero filler, a card
//       file name that is not a plain base name); the reason in `reason`
//  -2   the file cannot be read; `reason`
int manifest_read(FILE* file, PackageManifest* manifest, char reason[REASON_SIZE]);

// The check's proof for the writer that it copies the bytes that were
// checked: SHA-256's chaining value after every PROOF_BLOCK bytes of each
// entry's data (counted from its first data byte), and the entry's digest
// after its last block (which may be shorter), taken while the data is
// digested for the manifest (firmware/crypto.h says why this suffices).
enum { PROOF_BLOCK = 256 * 1024 };

struct ProofChain {
    uint32_t first[PACKAGE_MANIFEST_MAX_ENTRIES];  // each entry's first block
    uint32_t count;
    unsigned char (*value)[PACKAGE_DIGEST_SIZE];  // `count` values, on the heap
};

// Room for the values of every entry of `manifest`.  1, or -1 (no memory).
// proof_chain_free in every case.
int proof_chain_start(ProofChain* chain, const PackageManifest& manifest);
void proof_chain_free(ProofChain* chain);
// Whether `length` bytes at `data` are block `block` of entry `entry`'s
// checked data; `last`: the entry's last block.
bool proof_block_matches(const ProofChain& chain, uint32_t entry, uint32_t block, const void* data,
                         size_t length, bool last);

// How far the walk below has come, for whoever shows it (the firmware
// never draws); either call may be NULL.  The walk of a 400 MiB package
// takes seconds on the reader.
struct CheckReport {
    // `done` of the package's `total` bytes walked: 0 before its first
    // entry, then after every read of an entry's data.
    void (*progress)(long long done, long long total);
    // The walk that began with progress(0, ...) has ended with `result`
    // (manifest_check_package's).
    void (*finished)(int result);
};

// Where this device holds each module's place, for a check that takes the
// bytes of a module stored as it is from the device where it holds them:
// module m's place is g_modulePlaces[m].device from byte placeStart[m]
// (negative: the device has no room for it, and it is not looked at).
struct DevicePlaces {
    int64_t placeStart[MODULE_COUNT];
};

// Walks the package on `file` against `manifest`: the file's length is the
// recorded one, every entry's tag, version, size and offset are the
// manifest's, in order, and every entry's data has its SHA-256, except a
// module's frames in pieces, which are read by their piece table only
// (firmware/piece_table.h; package_verify reads the tables).  With
// `chain` (started for this manifest), the proof's chaining values are kept.
// `report` (or NULL) hears of the walk once the file's length is found
// right.
// With `places`, the entry a reader takes for a module stored as it is is
// first digested from the module's place on the device (from the medium;
// one of 1 MiB or more only when eight sampled 4 KiB blocks of it are the
// card's):
// when those bytes have its SHA-256, the device holds the module, its data
// is not read from the card, the proof's values are those of the device's
// bytes, and held[module] (or nothing, with `held` NULL) is set; every
// other entry is read from the card.
//   1   the package is what its manifest says
//  -1   it is not (cut, longer, an entry or its data differs); `reason`
//  -2   the file cannot be read; `reason`
int manifest_check_package(FILE* file, const PackageManifest& manifest, ProofChain* chain,
                           const CheckReport* report, char reason[REASON_SIZE],
                           const DevicePlaces* places = NULL, bool held[MODULE_COUNT] = NULL);

// Whether the records a package reader took from the index are those of the
// manifest (the last entry of each module, as the reader takes it; for a
// compressed module, its stored size): the index is read once more by the
// reader, and a card may serve other bytes the second time.  1, or -1 with
// `reason`.
int manifest_matches_reader(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                            char reason[REASON_SIZE]);

// The manifest's last entry of `module` (the one a reader keeps), or -1.
int manifest_last_entry(const PackageManifest& manifest, int module);

// The manifest entry whose data the reader's record of `module` points at,
// of the stored size the reader took, or -1.
int manifest_entry_of_module(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                             int module);
