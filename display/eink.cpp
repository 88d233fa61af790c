// The e-ink framebuffer driver over /dev/fb0: the pixel memory mapped into
// the process, a dirty rectangle gathered by the drawing operations, and the
// kernel driver's refresh requests.  epd_display, the console's formatted
// output, lives here because it sizes its refresh from the screen width.
#include "display/eink.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "display/display.h"
#include "display/font_sun12-22.h"
#include "platform/paths.h"
#include "platform/platform.h"


enum { FORMAT_BUF_SIZE = 2048 };

static int fb = -1;
static uint16_t* map = NULL;
static int buff_size = 0;  // bytes
static int EINK_WIDTH = 0;
static int EINK_HEIGHT = 0;
static int scr_width = 0;
static int scr_height = 0;
// Dirty rectangle, corners inclusive; iv_x0 == -1: empty.
static int iv_x0 = -1;
static int iv_y0 = -1;
static int iv_xn = -1;
static int iv_yn = -1;

static int is_open(void)
{
    return fb >= 0;
}

// Coordinates are computed wide and handed on as the 32-bit values the
// device gets, so that extreme arguments wrap instead of overflowing.
static int to_int32(long long value)
{
    return (int)(int32_t)(uint32_t)(unsigned long long)value;
}

static long long min_ll(long long a, long long b)
{
    return a < b ? a : b;
}

static void eink_set_iv_topleft(int y, int x)
{
    if (!is_open())
        return;
    if (iv_x0 == -1 || iv_x0 > x)
        iv_x0 = x;
    if (iv_y0 == -1 || iv_y0 > y)
        iv_y0 = y;
}

static void eink_set_iv_bottomright(int y, int x)
{
    if (!is_open())
        return;
    if (iv_xn == -1 || iv_xn < x)
        iv_xn = x;
    if (iv_yn == -1 || iv_yn < y)
        iv_yn = y;
}

static void empty_dirty_rectangle(void)
{
    iv_x0 = iv_y0 = iv_xn = iv_yn = -1;
}

static void close_device(void)
{
    close(fb);
    fb = -1;
}

int eink_init(void)
{
    fb = platform_open(FB_DEVICE, O_RDWR);
    if (fb < 0)
        return EINK_NO_DEVICE;

    struct fb_var_screeninfo info;
    memset(&info, 0, sizeof info);
    if (platform_ioctl(fb, FBIOGET_VSCREENINFO, (unsigned long)&info) != 0) {
        close_device();
        return EINK_BAD_SCREEN;
    }
    // Every pixel operation works in 16-bit pixels over width x height of
    // them: any other depth, or a size the 32-bit byte count cannot hold,
    // would let them run past the mapping.
    unsigned long long bytes = (unsigned long long)info.xres * info.yres * info.bits_per_pixel / 8;
    if (info.bits_per_pixel != 16 || info.xres > 0x7FFFFFFF || info.yres > 0x7FFFFFFF ||
        bytes > 0x7FFFFFFF) {
        close_device();
        return EINK_BAD_SCREEN;
    }
    EINK_WIDTH = scr_width = (int)info.xres;
    EINK_HEIGHT = scr_height = (int)info.yres;
    buff_size = (int)bytes;

    void* mapped = mmap(NULL, (size_t)buff_size, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (mapped == MAP_FAILED) {
        close_device();
        return EINK_NO_MAPPING;
    }
    map = (uint16_t*)mapped;

    platform_ioctl(fb, EINK_STARTUP, 0);
    epb_textfont_init(map, (unsigned)scr_width, (unsigned)scr_height);
    eink_update(1);
    return 0;
}

int eink_deinit(void)
{
    if (!is_open())
        return -1;
    epb_textfont_detach();
    munmap(map, (size_t)buff_size);
    map = NULL;
    close_device();
    return 1;
}

int get_screen_width(void)
{
    return is_open() ? scr_width : 0;
}

int get_screen_height(void)
{
    return is_open() ? scr_height : 0;
}

static uint16_t* pixel_at(int x, int y)
{
    return map + (size_t)y * (size_t)EINK_WIDTH + (size_t)x;
}

void eink_drawpixel(int x, int y, uint16_t value)
{
    if (!is_open())
        return;
    if (x < 0 || x >= EINK_WIDTH || y < 0 || y >= EINK_HEIGHT)
        return;
    *pixel_at(x, y) = value;
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(y, x);
}

int eink_set_rect(int x, int y, int w, int h, uint16_t value)
{
    if (!is_open())
        return 0;
    // Columns and rows left of or above the screen would be skipped one by
    // one by eink_drawpixel: start at the edge instead.
    long long xend = min_ll((long long)x + w, EINK_WIDTH);
    long long yend = min_ll((long long)y + h, EINK_HEIGHT);
    for (long long i = x < 0 ? 0 : x; i < xend; ++i)
        for (long long j = y < 0 ? 0 : y; j < yend; ++j)
            eink_drawpixel((int)i, (int)j, value);
    return 0;
}

void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value)
{
    if (!is_open())
        return;
    // Summed wide: a rectangle whose end wraps past 2^32 lies off the screen.
    if ((unsigned long long)x + w > (unsigned)EINK_WIDTH ||
        (unsigned long long)y + h > (unsigned)EINK_HEIGHT) {
        printf("over flow\n");
        return;
    }
    for (unsigned j = y; j < y + h; ++j) {
        uint16_t* row = pixel_at((int)x, (int)j);
        for (unsigned i = 0; i < w; ++i)
            row[i] = value;
    }
}

// Copies the part of a w x h area (source rows w pixels apart) that lies on
// the screen, pixel by pixel, so the dirty rectangle grows with it.  What
// lies off the screen would be dropped by eink_drawpixel; the loops only skip
// it faster.
static void copy_area(int x, int y, int w, int h, const uint16_t* pixels)
{
    long long xend = min_ll((long long)x + w, EINK_WIDTH);
    long long yend = min_ll((long long)y + h, EINK_HEIGHT);
    for (long long i = x < 0 ? 0 : x; i < xend; ++i)
        for (long long j = y < 0 ? 0 : y; j < yend; ++j)
            eink_drawpixel((int)i, (int)j, pixels[(j - y) * w + (i - x)]);
}

void eink_drawarea(int x, int y, int w, int h, const uint16_t* pixels)
{
    if (!is_open())
        return;
    copy_area(x, y, w, h, pixels);
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(to_int32(min_ll((long long)y + h, EINK_HEIGHT - 1)),
                            to_int32(min_ll((long long)x + w, EINK_WIDTH - 1)));
}

void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* pixels)
{
    if (!is_open())
        return;
    copy_area(x, y, w, h, pixels);
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(to_int32((long long)y + h - 1), to_int32((long long)x + w - 1));
    printf("eink_drawarea: %d, %d, %d, %d\n", iv_x0, iv_y0, iv_xn, iv_yn);
}

void eink_set_screen(uint16_t value)
{
    if (!is_open())
        return;
    memset(map, value & 0xFF, (size_t)buff_size);
    eink_set_iv_topleft(0, 0);
    eink_set_iv_bottomright(EINK_HEIGHT - 1, EINK_WIDTH - 1);
}

void eink_con_area(int x, int y, int w, int h)
{
    if (!is_open())
        return;
    // A negative corner would address memory before the row or the mapping.
    if (x < 0 || y < 0)
        return;
    long long xend = min_ll((long long)x + w, EINK_WIDTH);
    long long yend = min_ll((long long)y + h, EINK_HEIGHT);
    for (long long i = x; i < xend; ++i)
        for (long long j = y; j < yend; ++j) {
            uint16_t* pixel = pixel_at((int)i, (int)j);
            *pixel = (uint16_t)~*pixel;
        }
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(to_int32(min_ll((long long)y + h, EINK_HEIGHT - 1)),
                            to_int32(min_ll((long long)x + w, EINK_WIDTH - 1)));
}

int eink_mask(unsigned level)
{
    if (!is_open())
        return 0;
    // Each 4-bit half of every byte becomes its half plus half of level's
    // matching half; clearing bit 3 of m keeps the low half from carrying.
    uint32_t m = (level >> 1) & ~8u;
    uint32_t M = m + (m << 8);
    M = M + (M << 16);
    unsigned char* bytes = (unsigned char*)map;
    for (size_t k = 0; k + 4 <= (size_t)buff_size; k += 4) {
        uint32_t v;
        memcpy(&v, bytes + k, 4);
        v = ((v >> 1) & 0x77777777u) + M;
        memcpy(bytes + k, &v, 4);
    }
    iv_x0 = 0;
    iv_y0 = 0;
    iv_xn = EINK_WIDTH - 1;
    iv_yn = EINK_HEIGHT - 1;
    return 0;
}

int eink_update(int mode)
{
    if (!is_open())
        return -1;
    int result = 0;
    if (mode != 0) {
        result = platform_ioctl(fb, EINK_FULL_REFRESH, 1);
    } else if (iv_x0 != -1) {
        // The panel wants area refreshes to start on a row that is a
        // multiple of 4; the height grows by the rows taken in above.
        iv_y0 -= iv_y0 % 4;
        result = eink_update_area(iv_x0, iv_y0, to_int32((long long)iv_xn - iv_x0 + 1),
                                  to_int32((long long)iv_yn - iv_y0 + 1));
    }
    empty_dirty_rectangle();
    return result;
}

static int area_overflows(int x, int y, int w, int h)
{
    if ((long long)x + w > EINK_WIDTH || (long long)y + h > EINK_HEIGHT) {
        printf("over flow\n");
        return 1;
    }
    return 0;
}

static int request_area(unsigned long request, int x, int y, int w, int h)
{
    if (!is_open())
        return -1;
    if (area_overflows(x, y, w, h))
        return -1;
    struct eink_area area = {x, y, w, h};
    return platform_ioctl(fb, request, (unsigned long)&area);
}

int eink_update_area(int x, int y, int w, int h)
{
    return request_area(EINK_AREA_REFRESH, x, y, w, h);
}

int eink_update_area_DU_mode(int x, int y, int w, int h)
{
    return request_area(EINK_AREA_REFRESH_DU, x, y, w, h);
}

int eink_update_area_lut(int x, int y, int w, int h, int lut)
{
    if (!is_open())
        return -1;
    if (area_overflows(x, y, w, h))
        return -1;
    struct eink_lut_area area = {x, y, w, h, lut};
    return platform_ioctl(fb, EINK_AREA_REFRESH_LUT, (unsigned long)&area);
}

int auto_lut_enable(int on)
{
    if (!is_open())
        return -1;
    return platform_ioctl(fb, on != 0 ? EINK_AUTO_LUT_ON : EINK_AUTO_LUT_OFF, 0);
}

int epd_display(const char* format, ...)
{
    if (!is_open())
        return -1;
    // Longer text is cut at the buffer's end.
    char text[FORMAT_BUF_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    int cellWidth = (int)font_sun_12x22.width, cellHeight = (int)font_sun_12x22.height;
    int x0 = epd_get_xpoint(), y0 = epd_get_ypoint();
    display_char2fonts(text);
    int x1 = epd_get_xpoint(), y1 = epd_get_ypoint();

    // The rectangle follows the cursor: text that stays in its row
    // refreshes the cells it drew; text that ends at or left of the column
    // it began in (a message ending in a line feed) refreshes whole rows,
    // from the row it began in down to the row before the cursor's.
    int w = (x1 == x0) ? scr_width : to_int32(((long long)x1 - x0) * cellWidth);
    int h = (y1 == y0) ? cellHeight : to_int32(((long long)y1 - y0) * cellHeight);
    if (w < 0)
        w = scr_width;
    int x = (w == scr_width) ? 0 : to_int32((long long)x0 * cellWidth);
    int y = to_int32((long long)y0 * cellHeight);
    return eink_update_area(x, y, w, h);
}
