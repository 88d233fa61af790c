// A module's bytes read out of a package as the updater's writer takes them
// from its source: a compressed module decompressed, one in pieces taken
// frame by frame by its piece table (proven by the manifest, as a device
// without a key proves it), each with the device's own checks.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "firmware/package_info.h"

struct PackageModule {
    int32_t version = 0;
    int32_t size = 0;
    int method = PACKAGE_METHOD_STORED;
    // In pieces: the piece size's log, and whether the package is thin
    // (it then cannot give all the module's bytes).
    int pieceLog = 0;
    bool thin = false;
};

// The module's record in the package at `path` into *module.  0; 1 when
// the package holds no such module; -1 with *error when it cannot be read
// or is damaged.
int package_module_find(const std::string& path, int moduleKind, PackageModule* module, std::string* error);

// Sends the bytes of the package's module `moduleKind` to `sink` (0, or -1
// with *error), in pieces of at most 256 KiB.  0, or -1 with *error.
int package_module_read(const std::string& path, int moduleKind,
                        const std::function<int(const char*, size_t, std::string*)>& sink, std::string* error);
