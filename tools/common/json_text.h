// JSON for scripts, written by hand: strings quoted and escaped so that any
// bytes (file names, tags read from a damaged package) give valid JSON.
#pragma once

#include <string>

// `text` as a JSON string with its quotes.  Quotes, backslashes and control
// characters are escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(const std::string& text);
