// Public keys compiled into the updater (CMake option UPDATER_TRUSTED_KEYS,
// a file of up to 4 PEM public keys): the base64 body of each key.  The
// build refuses a file that holds anything else.
#pragma once

extern const char* const g_builtinTrustedKeys[];
extern const int g_builtinTrustedKeyCount;
