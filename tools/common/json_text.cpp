/*
 * Escapes text for JSON in one pass over its bytes and prints the tail of a verdict object with
 * it. Bytes from 0x80 up are checked as whole UTF-8 sequences, so a damaged one cannot spoil the
 * output.
 */
#include "tools/common/json_text.h"

#include <stdio.h>

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte of 0x80
// or more), or 0 when it is not one: no overlong forms, no surrogates,
// nothing past U+10FFFF.
static size_t utf8_length(const std::string& s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    size_t n;
    // Some lead bytes narrow this range: E0 80 would be overlong, as three-byte forms start at
    // U+0800 (E0 A0 80), ED A0 would begin a surrogate, and F4 90 would pass U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0;
        if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = (unsigned char)s[i + k];
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return n;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else if (c >= 0x80) {
            size_t n = utf8_length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        } else {
            out += (char)c;
        }
        ++i;
    }
    return out + "\"";
}

// The caller has already printed the opening brace and the earlier members, with a comma after the
// last. An empty list comes out as [] on one line.
void json_print_verdict_end(bool accepted, const std::vector<std::string>& problems)
{
    printf("  \"accepted\": %s,\n  \"problems\": [", accepted ? "true" : "false");
    for (size_t k = 0; k < problems.size(); ++k)
        printf("%s\n    %s", k ? "," : "", json_string(problems[k]).c_str());
    printf("%s]\n}\n", problems.empty() ? "" : "\n  ");
}
