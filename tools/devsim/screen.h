// Pictures of the e-ink panel: of a sandbox's for shot and the end of run,
// of a dump of the board's /dev/fb0 for board.
#pragma once

#include <string>

// Writes OUT as a grey PNG of what the panel shows (ROOT/dev/fb0.panel), or
// with `memory` of the pixel memory (ROOT/dev/fb0), refreshed or not.  0, or
// -1 with the reason in *error, for people.
int sandbox_screen_png(const std::string& root, const std::string& out, bool memory,
                       std::string* error);

// Writes OUT as a grey PNG of `bytes`, 16-bit little-endian pixels row after
// row, `width` to a row with no padding; `source` names them in a complaint.
// 0, or -1 with the reason in *error.
int panel_bytes_png(const std::string& bytes, unsigned width, unsigned height,
                    const std::string& source, const std::string& out, std::string* error);
