// The e-ink framebuffer driver: /dev/fb0, its pixel memory and its refresh
// requests, plus epd_display, the console's formatted output.
//
// Every operation but eink_init does nothing while the driver is not open.
#pragma once

#include <stdint.h>

// 0 on success; -1 "/dev/fb0" cannot be opened; -2 the screen information
// request fails or the panel is not 16 bits per pixel; -3 the mapping fails.
int eink_init(void);
// -1 when not open; otherwise releases the mapping, closes the device, 1.
int eink_deinit(void);
int get_screen_width(void);
int get_screen_height(void);

void eink_drawpixel(int x, int y, uint16_t value);
int eink_set_rect(int x, int y, int w, int h, uint16_t value);
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
void eink_drawarea(int x, int y, int w, int h, const uint16_t* pixels);
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* pixels);
void eink_set_screen(uint16_t value);
void eink_con_area(int x, int y, int w, int h);
int eink_mask(unsigned level);

// Non-zero mode: full refresh; 0: area refresh of the dirty rectangle.
int eink_update(int mode);
int eink_update_area(int x, int y, int w, int h);
int eink_update_area_DU_mode(int x, int y, int w, int h);
int eink_update_area_lut(int x, int y, int w, int h, int lut);
int auto_lut_enable(int on);

// printf-style text at the text cursor, then one area refresh of what the
// cursor's movement covered.  Returns the refresh's result.
int epd_display(const char* format, ...) __attribute__((format(printf, 1, 2)));
