/*
 * Makes repeatable test bytes and little-endian fields, and picks partitions out of sfdisk text;
 * nothing here keeps state between calls.
 */
#include "tests/common/test_bytes.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "fixtures/package_bytes.h"

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // Unsigned arithmetic, so large or negative seeds simply wrap.
    uint32_t x = 2463534242u + (uint32_t)seed * 7919u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)x;
    }
    return s;
}

std::string compressible(size_t n, int seed)
{
    std::string s = pattern(n, seed);
    // The last block may be short: n = 1500 zeroes bytes 0 to 511 and 1024 to 1499.
    for (size_t at = 0; at < n; at += 1024)
        s.replace(at, std::min<size_t>(512, n - at), std::min<size_t>(512, n - at), '\0');
    return s;
}

// No std::regex: GCC 12 warns inside it under the sanitizers.
std::string sfdisk_partitions(const std::string& dump)
{
    std::string found;
    for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) {
        unsigned long start = 0, size = 0;
        char type[8] = "";
        // The whole type must match, so "830" is not taken for "83".
        if (sscanf(dump.c_str() + at, "start= %lu, size= %lu, type=%7[0-9a-f]", &start, &size, type) == 3 &&
            std::string(type) == "83")
            found += std::to_string(start) + "+" + std::to_string(size) + " ";
    }
    return found;
}

std::string version_slot(const char* tag, int version)
{
    std::string t(tag);
    t.resize(4, '\0');
    return t + le32_bytes(version);
}

// Needs four bytes from `at` on, or the string grows.
void put_le32(std::string* bytes, size_t at, uint32_t value)
{
    bytes->replace(at, 4, le32_bytes((int32_t)value));
}
