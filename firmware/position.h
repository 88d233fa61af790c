// How the log shows a device position.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Positions are printed as the device's 32-bit code printed them, so logs of
// devices up to 4 GiB read the same: a failed positioning (-1) shows as
// 4294967295.  Positions past 4 GiB are shown in full.
inline unsigned long long shown_position(off_t pos)
{
    if (pos < 0)
        return (uint32_t)pos;
    return (unsigned long long)pos;
}
