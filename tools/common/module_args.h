// Modules and versions as people type them on a host tool's command line.
#pragma once

#include <stdint.h>

#include <string>

// The module (ModuleKind) a tag names: boot, hard, oem, rckn, rcfs, kn, logo
// or fs, spelled exactly.  -1 for anything else.
int module_of_name(const std::string& name);

// "boot hard oem rckn rcfs kn logo fs".
std::string module_names();

// A version: a decimal signed 32-bit number, an optional '-' then digits and
// nothing else.  0, or -1 for anything else (blanks, "0x10", "1.5", a value
// out of range).
int parse_version(const std::string& text, int32_t* version);

// A tag as read from a package, for people: the bytes up to the last
// non-zero one, printable ASCII as it is and every other byte as \xNN.
std::string tag_text(const char tag[4]);
