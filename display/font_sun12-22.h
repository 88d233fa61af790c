// The console font SUN12x22: its glyph table and its descriptor, laid out as
// the Linux console's font descriptor.  The table itself is generated (see
// font_sun12-22.cpp and gen_font_sun12-22.py beside it).
#pragma once

enum {
    SUN12x22_IDX = 7,
    FONTDATAMAX_SUN12x22 = 11264,  // 256 glyphs x 22 rows x 2 bytes
};

// Six 32-bit fields on the device, in the order of Linux's struct font_desc.
struct font_desc {
    int idx;
    const char* name;
    unsigned int width, height;  // in pixels
    const void* data;            // glyphs in code order, rows of (width + 7) / 8 bytes
    int pref;
};
static_assert(sizeof(void*) != 4 || sizeof(struct font_desc) == 24,
              "the font descriptor is six 32-bit fields on the device");

extern const unsigned char fontdata_sun12x22[FONTDATAMAX_SUN12x22];
extern const struct font_desc font_sun_12x22;
