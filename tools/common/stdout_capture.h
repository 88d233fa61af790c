// The firmware's reader and store log their progress on standard output, as
// the device wants.  A host tool runs them with that output taken aside, so
// its own output stays its own, and keeps the lines it needs (a complaint).
#pragma once

#include <functional>
#include <string>

// What `call` printed on standard output (file descriptor 1 and stdout),
// which is left as it was.
std::string stdout_captured(const std::function<void()>& call);

// The last line of `text` that is not empty, without its line feed.
std::string last_line(const std::string& text);
