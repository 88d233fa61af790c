// The text console: a teletype over the panel's pixel memory in the 12x22
// font, with a text cursor counted in character cells.
#pragma once

#include <stdint.h>

// Selects the font, draws into buffer (width x height 16-bit pixels, row
// after row), cursor to (0, 0), every pixel white.  Doesn't refresh.  1.
int epb_textfont_init(uint16_t* buffer, unsigned width, unsigned height);
// Forgets the buffer (its mapping is going away): later text draws nothing.
void epb_textfont_detach(void);
int epd_get_xpoint(void);
int epd_get_ypoint(void);
void epd_set_xypoint(int x, int y);
// Draws the string at the cursor and moves it: a line feed to the start of
// the next row, any other byte is its glyph, and the last cell of a row
// wraps.  Only whole cells inside the buffer are drawn; the cursor moves all
// the same.  Doesn't refresh.  text: a NUL-terminated string of which at
// most 2047 bytes are drawn.  1.
int display_char2fonts(const char* text);
