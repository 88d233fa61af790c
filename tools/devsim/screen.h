// A picture of a sandbox's e-ink panel, for shot and for the end of run.
#pragma once

#include <string>

// Writes OUT as a grey PNG of what the panel shows (ROOT/dev/fb0.panel), or
// with `memory` of the pixel memory (ROOT/dev/fb0), refreshed or not.  0, or
// -1 with the reason in *error, for people.
int sandbox_screen_png(const std::string& root, const std::string& out, bool memory,
                       std::string* error);
