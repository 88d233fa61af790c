/*
 * Turns typed module tags and version numbers into values, and tags read from packages into
 * printable text; a module's number is its index in g_modulePlaces.
 */
#include "tools/common/module_args.h"

#include <stdio.h>

#include "firmware/layout.h"

int module_of_name(const std::string& name)
{
    for (int m = 0; m < MODULE_COUNT; ++m)
        if (name == g_modulePlaces[m].tag)
            return m;
    return -1;
}

std::string module_names()
{
    std::string names;
    for (int m = 0; m < MODULE_COUNT; ++m)
        names += (m ? " " : "") + std::string(g_modulePlaces[m].tag);
    return names;
}

int parse_version(const std::string& text, int32_t* version)
{
    size_t i = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    if (i == text.size())
        return -1;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        // One past INT32_MAX is let through here so that -2147483648 can be read; the range test
        // below refuses it without the minus. Testing after each digit keeps value itself from
        // overflowing.
        if (value > (int64_t)INT32_MAX + 1)
            return -1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return -1;
    *version = (int32_t)value;
    return 0;
}

std::string tag_text(const char tag[4])
{
    // Only trailing zeros are dropped: the bytes 'a', 0, 'b', 0 give a\x00b.
    int used = 4;
    while (used > 0 && tag[used - 1] == '\0')
        --used;
    std::string out;
    for (int i = 0; i < used; ++i) {
        unsigned char c = (unsigned char)tag[i];
        // A backslash is escaped as well, so a literal one in a tag cannot be mistaken for the
        // start of an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
