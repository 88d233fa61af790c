// JSON strings from any bytes: what scripts reading pkgtool's --json output
// must be able to parse, whatever a package or a file name holds.
#include <gtest/gtest.h>

#include "tools/common/json_text.h"

TEST(PkgtoolJson, StringsAreEscapedAndAlwaysValid)
{
    struct Case {
        std::string text, json;
    } cases[] = {
        {"", "\"\""},
        {"plain/path.img", "\"plain/path.img\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("nul\0\x01\x1f", 6), "\"nul\\u0000\\u0001\\u001f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x96", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x96\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, a surrogate, a code point past U+10FFFF.
        {"\x80", "\"\\ufffd\""},
        {"\xc3", "\"\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xff.img", "\"\\ufffd.img\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_string(c.text), c.json);
    }
}
