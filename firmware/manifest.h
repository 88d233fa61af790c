// The package manifest (its layout is in package_info.h): read from the
// header extension, then the package walked against it, every entry's head
// compared and its data digested.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "firmware/package_info.h"

// A reason for refusing a package: one line, without its line end.
enum { REASON_SIZE = 256 };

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
// checked: a keyed tag of every PROOF_BLOCK bytes of each entry's data
// (counted from its first data byte; the last block may be shorter), taken
// while the data is digested for the manifest.  The key is fresh for every
// check and never leaves memory, so a card that serves other bytes later
// cannot make them match.
enum { PROOF_BLOCK = 256 * 1024, PROOF_TAG_SIZE = 16 };

struct ProofTags {
    unsigned char key[32];
    uint32_t first[PACKAGE_MANIFEST_MAX_ENTRIES];  // each entry's first tag
    uint32_t count;
    unsigned char (*tag)[PROOF_TAG_SIZE];  // `count` tags, on the heap
};

// Room for the tags of every entry of `manifest` and a fresh key.  1, or -1
// (no memory, no key from the kernel).  proof_tags_free in every case.
int proof_tags_start(ProofTags* tags, const PackageManifest& manifest);
void proof_tags_free(ProofTags* tags);
// The tag of block `block` of entry `entry`'s data, `length` bytes.
void proof_tag_of(const ProofTags& tags, uint32_t entry, uint32_t block, const void* data,
                  size_t length, unsigned char tag[PROOF_TAG_SIZE]);

// Walks the package on `file` against `manifest`: the file's length is the
// recorded one, every entry's tag, version, size and offset are the
// manifest's, in order, and every entry's data has its SHA-256.  With
// `tags` (started for this manifest), every block's proof tag is taken too.
//   1   the package is what its manifest says
//  -1   it is not (cut, longer, an entry or its data differs); `reason`
//  -2   the file cannot be read; `reason`
int manifest_check_package(FILE* file, const PackageManifest& manifest, ProofTags* tags,
                           char reason[REASON_SIZE]);

// Whether the records a package reader took from the index are those of the
// manifest (the last entry of each module, as the reader takes it; for a
// compressed module, its stored size): the index is read once more by the
// reader, and a card may serve other bytes the second time.  1, or -1 with
// `reason`.
int manifest_matches_reader(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                            char reason[REASON_SIZE]);

// The manifest entry whose data the reader's record of `module` points at,
// of the stored size the reader took, or -1.
int manifest_entry_of_module(const PackageManifest& manifest, UpdatePackageInfoGetter& reader,
                             int module);
