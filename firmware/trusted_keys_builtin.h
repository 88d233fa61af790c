// Public keys compiled into the updater (CMake option UPDATER_TRUSTED_KEYS,
// a file of up to BUILTIN_TRUSTED_KEYS_MAX PEM public keys): the base64
// body of each key.  The build (cmake/trusted_keys.cmake, which reads the
// limit from here) refuses a file that holds anything else.
#pragma once

// The rest of a device's TRUSTED_KEYS_MAX keys is left to its key file.
enum { BUILTIN_TRUSTED_KEYS_MAX = 4 };

extern const char* const g_builtinTrustedKeys[];
extern const int g_builtinTrustedKeyCount;
