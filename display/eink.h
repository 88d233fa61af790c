// The e-ink framebuffer driver: /dev/fb0, its pixel memory and its refresh
// requests, plus epd_display, the console's formatted output.
//
// Every operation but eink_init does nothing while the driver is not open
// (results on that path: -1 unless stated).  Pixels are 16 bits, 0x0000
// black and 0xFFFF white; x counts columns from the left, y rows from the
// top.  Drawing never refreshes: it grows a dirty rectangle that
// eink_update(0) brings onto the panel.
#pragma once

#include <stdint.h>

#include "platform/eink_requests.h"

// Opens /dev/fb0, maps its pixel memory, starts the text console on it (cursor
// home, screen white) and makes a full refresh.  0 on success, or one of
// these; nothing is printed.  A further call opens the device afresh.
enum EinkInitResult {
    EINK_NO_DEVICE = -1,  // "/dev/fb0" cannot be opened
    EINK_BAD_SCREEN = -2,  // the screen information request fails, or the panel is not
                           // 16 bits per pixel, or its pixel memory is 2 GiB or more
    EINK_NO_MAPPING = -3,  // the pixel memory cannot be mapped
};
int eink_init(void);
// -1 when not open; otherwise releases the mapping, closes the device, 1.
int eink_deinit(void);
// 0 when not open.
int get_screen_width(void);
int get_screen_height(void);

// Pixels off the screen are skipped and do not grow the dirty rectangle.
void eink_drawpixel(int x, int y, uint16_t value);
// A fill cut off at the right and bottom edges, pixel by pixel; 0.
int eink_set_rect(int x, int y, int w, int h, uint16_t value);
// A fill straight into memory that leaves the dirty rectangle alone; prints
// "over flow" and fills nothing unless the rectangle lies wholly on the
// screen.
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
// Copies w x h pixels, row after row, cut off at the right and bottom edges.
void eink_drawarea(int x, int y, int w, int h, const uint16_t* pixels);
// The same through eink_drawpixel, then prints the dirty rectangle.
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* pixels);
// Every byte of the pixel memory to value's low byte; the whole screen dirty.
void eink_set_screen(uint16_t value);
// Inverts the area, cut off at the right and bottom edges; an area with a
// negative x or y is refused.
void eink_con_area(int x, int y, int w, int h);
// Washes every pixel halfway towards level (0xFF: white to 0xEEEE); the
// whole screen dirty; 0.
int eink_mask(unsigned level);

// Non-zero mode: full refresh; 0: area refresh of the dirty rectangle with
// its top lowered to a multiple of 4 (0 when it is empty).  The dirty
// rectangle is empty afterwards.  Returns the request's result.
int eink_update(int mode);
// Area refreshes: "over flow" and -1 when the rectangle reaches past the
// right or bottom edge; otherwise the request's result (0 success).
int eink_update_area(int x, int y, int w, int h);
int eink_update_area_DU_mode(int x, int y, int w, int h);
int eink_update_area_lut(int x, int y, int w, int h, int lut);
// Non-zero: the driver picks look-up tables itself; 0: it stops.
int auto_lut_enable(int on);

// printf-style text at the text cursor, then one area refresh of what the
// cursor's movement covered.  Returns the refresh's result.
int epd_display(const char* format, ...) __attribute__((format(printf, 1, 2)));
