/*
 * Builds an update package in memory as one string, with its integers stored least significant
 * byte first whatever the host's byte order.
 */
#include "tools/common/package_bytes.h"

#include "firmware/package_info.h"

const char kPackageMagic[] = "e-ink reader update package";

std::string le32_bytes(int32_t value)
{
    uint32_t v = (uint32_t)value;
    std::string out(4, '\0');
    // 258 becomes the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = (char)(v >> (8 * i));
    return out;
}

std::string package_bytes(const std::vector<PackageEntry>& entries, const std::string& extension)
{
    std::string out(PACKAGE_EXTENSION_LENGTH_AT, '\0');
    // The text goes in without its terminator, and the header bytes after it stay zero up to the
    // length field.
    out.replace(0, sizeof kPackageMagic - 1, kPackageMagic);
    out += le32_bytes((int32_t)extension.size());
    out += extension;
    for (const PackageEntry& e : entries) {
        std::string tag = e.tag.substr(0, 4);
        tag.resize(4, '\0');
        out += tag + le32_bytes(e.version) + le32_bytes((int32_t)e.data.size()) + e.data;
    }
    return out;
}
