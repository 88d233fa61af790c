// Test data that several test programs share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// `n` pseudo-random bytes, the same for the same seed (xorshift32), so a
// module's bytes are unlike every other module's and unlike zeros.
std::string pattern(size_t n, int seed);

// Bytes that compress as firmware does, about 2:1: pattern(n, seed) with
// the first half of every KiB zeros.
std::string compressible(size_t n, int seed);

// "START+SIZE " for each partition of type 83 in the output of
// `sfdisk --dump`.
std::string sfdisk_partitions(const std::string& dump);

// One slot of the version table: the tag padded to four bytes, then the
// version, little-endian.
std::string version_slot(const char* tag, int version);

// Writes `value` little-endian over the 4 bytes at `at` of `bytes`.
void put_le32(std::string* bytes, size_t at, uint32_t value);
