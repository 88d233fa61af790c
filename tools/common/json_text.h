// JSON for scripts, written by hand: strings quoted and escaped so that any
// bytes (file names, tags read from a damaged package) give valid JSON.
#pragma once

#include <string>
#include <vector>

// `text` as a JSON string with its quotes.  Quotes, backslashes and control
// characters are escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(const std::string& text);

// The last two members of a verdict object and its closing brace, as
// pkgtool's commands print them: "accepted" and the "problems" lines.
void json_print_verdict_end(bool accepted, const std::vector<std::string>& problems);
