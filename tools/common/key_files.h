// Key and signature files of the host tools, and the signature slots of a
// package file: what pkgtool keygen, sign, tbs, attach and verify share.
#pragma once

#include <string>
#include <vector>

#include "firmware/manifest.h"
#include "firmware/signature.h"
#include "tools/common/cli.h"
#include "fixtures/package_signing.h"

// Each 0, or -1 with *error naming the file and what is wrong.
// The whole of a regular file of at most `limit` bytes.
int read_small_file(const std::string& path, size_t limit, std::string* text, std::string* error);
int read_private_key(const std::string& path, KeyPair* key, std::string* error);
// Adds every public key of the file (one or more PEM public keys); the
// file's bytes in *bytes when given.
int read_public_keys(const std::string& path, TrustedKeys* keys, std::string* error,
                     std::string* bytes = NULL);
// libsodium started and the keys of every file of `paths` (--pub) in *keys.
int read_keys_given(const std::vector<std::string>& paths, TrustedKeys* keys, std::string* error);

// cli_arguments for a subcommand that takes "--pub PUB" any number of
// times: the keys of those files into *keys.  CLI_GO_ON, or the exit
// status (a usage error, or a key file that cannot be read).
int cli_arguments_with_keys(const CliArgTable& table, int argc, char** argv, CliArgs* args,
                            TrustedKeys* keys);
// A raw Ed25519 signature: a file of exactly 64 bytes.
int read_signature(const std::string& path, unsigned char signature[PACKAGE_SIGNATURE_SIZE],
                   std::string* error);

// The manifest of a package file (its reader in firmware/manifest.h); a
// package without one is an error here.
int read_manifest(const std::string& path, PackageManifest* manifest, std::string* error);

// An unused signature slot: all zero bytes.
bool slot_empty(const PackageManifestSlot& slot);

// The slot (from 0) a signature of `keyId` goes to: `requested` (from 1;
// 0: not given), else the slot that key already fills, else the first empty
// one.  -1 with *error when there is none or `requested` is out of range.
int choose_slot(const PackageManifest& manifest, const unsigned char keyId[PACKAGE_KEY_ID_SIZE],
                int requested, std::string* error);

// Writes key id and signature into slot `slot` of the package file, in
// place, and flushes it.
int write_slot(const std::string& path, const PackageManifest& manifest, int slot,
               const unsigned char keyId[PACKAGE_KEY_ID_SIZE],
               const unsigned char signature[PACKAGE_SIGNATURE_SIZE], std::string* error);

// --slot's value: 1 to PACKAGE_MANIFEST_MAX_SLOTS.
int parse_slot(const std::string& text, int* slot);
