// Pictures of the e-ink panel for people: 16-bit panel pixels written as an
// 8-bit grey PNG (0x0000 black, 0xFFFF white; the high byte is the grey).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// 0, or -1 with the reason in *error.
int panel_png_write(const std::string& path, const uint16_t* pixels, unsigned width,
                    unsigned height, std::string* error);

// Reads an 8-bit grey PNG (as panel_png_write makes) into grey values, row
// after row; 0, or -1 with the reason in *error.
int panel_png_read(const std::string& path, std::vector<uint8_t>* grey, unsigned* width,
                   unsigned* height, std::string* error);

// The grey a panel pixel is drawn in.
inline uint8_t panel_pixel_grey(uint16_t pixel)
{
    return (uint8_t)(pixel >> 8);
}
