// The private requests of the kernel's e-ink framebuffer driver and the
// records they take: what the display driver asks and what the emulated
// panel answers, written down once for both.
#pragma once

#include <stdint.h>

// Plain numbers, not composed from direction and size bits.
enum {
    EINK_STARTUP = 100,             // argument: the value 0
    EINK_FULL_REFRESH = 259,        // argument: the value 1
    EINK_AREA_REFRESH = 260,        // argument: address of an eink_area
    EINK_AREA_REFRESH_DU = 261,     // argument: address of an eink_area
    EINK_AREA_REFRESH_LUT = 146,    // argument: address of an eink_lut_area
    EINK_AUTO_LUT_ON = 144,         // argument: the value 0
    EINK_AUTO_LUT_OFF = 145,        // argument: the value 0
};

// The records the kernel driver reads, in the device's byte order.
struct eink_area {
    int32_t x, y;  // left column, top row
    int32_t w, h;  // in pixels
};
static_assert(sizeof(struct eink_area) == 16, "four 32-bit fields");

struct eink_lut_area {
    int32_t x, y, w, h;
    int32_t lut;   // look-up table number
};
static_assert(sizeof(struct eink_lut_area) == 20, "five 32-bit fields");
