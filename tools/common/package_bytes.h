// Update packages as bytes: what pkgtool writes and the tests build.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct PackageEntry {
    std::string tag;  // up to four bytes, zero-filled
    int32_t version;
    std::string data;
};

// Header bytes 0-35 as pkgtool writes them (the updater does not read them).
extern const char kPackageMagic[];

// A package: the 40-byte header with the extension's length at bytes 36-39,
// the extension, then one entry after another in the order given.
std::string package_bytes(const std::vector<PackageEntry>& entries,
                          const std::string& extension = "");

std::string le32_bytes(int32_t value);
