// A manifest's trust part (format 2: rollback index, revoked keys, card
// files; firmware/package_info.h) as the host tools make and show it: the
// record of a card file taken from the file, the card files checked against
// the files beside a package, and the lines pkgtool info and verify print.
#pragma once

#include <string>
#include <vector>

#include "firmware/manifest.h"
#include "fixtures/package_signing.h"

// "" when the manifest may list a card file of base name `name` (what the
// device's reader takes); otherwise why not, for people.
std::string card_name_problem(const std::string& name);

// The base name, size and SHA-256 of the regular file at `path`.  0, or -1
// with *error (missing, not a regular file, unreadable, 4 GiB or more).
int card_file_record(const std::string& path, ManifestTrust::CardFile* record, std::string* error);

// What lies beside a package under a card file's name.
enum CardFileState {
    CARD_FILE_MATCHES,     // the size and SHA-256 the manifest lists
    CARD_FILE_DIFFERS,     // another size or SHA-256
    CARD_FILE_MISSING,     // no file of that name
    CARD_FILE_UNREADABLE,  // something there that cannot be read as a file
};
struct CardFileCheck {
    CardFileState state;
    std::string detail;  // how it differs, or why it cannot be read
};
// Every card file of `manifest` against the file of its name in the folder
// of the package at `packagePath`, in manifest order.
std::vector<CardFileCheck> card_files_beside(const PackageManifest& manifest,
                                             const std::string& packagePath);
// Whether the checks hold no differing or unreadable file.
bool card_files_match(const std::vector<CardFileCheck>& checks);

// Bytes as lower-case hex digits.
std::string hex_text(const unsigned char* bytes, size_t n);

// The trust part's lines, each after `indent`: the rollback index, every
// revoked key id, every card file (with `checks`: what lies beside the
// package).  Nothing for a format 1 manifest, whose output stays as it was.
void trust_print_text(const PackageManifest& manifest, const char* indent,
                      const std::vector<CardFileCheck>* checks);

// JSON arrays: the revoked key ids as hex strings, and the card files as
// {"name", "size", "sha256"} objects (with `checks`: and "beside": "matches",
// "differs", "missing" or "unreadable").
std::string trust_json_revoked(const PackageManifest& manifest);
std::string trust_json_card_files(const PackageManifest& manifest,
                                  const std::vector<CardFileCheck>* checks);
