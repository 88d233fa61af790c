// The text console: a teletype over the panel's pixel memory in the 12x22
// font, with a text cursor counted in character cells.
#pragma once

#include <stdint.h>

int epb_textfont_init(uint16_t* buffer, unsigned width, unsigned height);
int epd_get_xpoint(void);
int epd_get_ypoint(void);
void epd_set_xypoint(int x, int y);
// text: a buffer of at least 2048 bytes holding a NUL-terminated string.
int display_char2fonts(const char* text);
