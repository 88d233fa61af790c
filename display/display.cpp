// The text console: a teletype over the panel's pixel memory.  Text is drawn
// black on white at a cursor counted in character cells; a line feed goes to
// the start of the next row, and so does drawing in a row's last cell.
// Nothing scrolls and nothing is cleared but by epb_textfont_init.
#include "display/display.h"

#include <string.h>

#include "display/font_sun12-22.h"

enum { PRINT_BUF_SIZE = 2048 };

static const uint16_t INK = 0x0000;
static const uint16_t BACKGROUND = 0xFFFF;

static const struct font_desc* use_font = NULL;
static uint16_t* display_buf = NULL;
static unsigned pd_width = 0;   // also the buffer's row stride, in pixels
static unsigned pd_height = 0;
static int curr_xpoint = 0;     // in character cells
static int curr_ypoint = 0;
static char print_buf[PRINT_BUF_SIZE];

int epb_textfont_init(uint16_t* buffer, unsigned width, unsigned height)
{
    use_font = &font_sun_12x22;
    display_buf = buffer;
    pd_width = width;
    pd_height = height;
    curr_xpoint = 0;
    curr_ypoint = 0;
    if (buffer != NULL)
        memset(buffer, 0xFF, (size_t)width * height * sizeof(uint16_t));
    return 1;
}

void epb_textfont_detach(void)
{
    display_buf = NULL;
    pd_width = 0;
    pd_height = 0;
}

int epd_get_xpoint(void)
{
    return curr_xpoint;
}

int epd_get_ypoint(void)
{
    return curr_ypoint;
}

void epd_set_xypoint(int x, int y)
{
    curr_xpoint = x;
    curr_ypoint = y;
}

// Only whole cells inside the buffer are drawn: the cursor may stand below
// the last row that fits, or wherever epd_set_xypoint put it, and no pixel
// may land outside the mapping.
static int cell_fits(int column, int row)
{
    unsigned w = use_font->width, h = use_font->height;
    return display_buf != NULL && column >= 0 && row >= 0 &&
           ((unsigned long long)column + 1) * w <= pd_width &&
           ((unsigned long long)row + 1) * h <= pd_height;
}

// Paints the whole cell, background too, so that text drawn over earlier
// text (the progress percentage) leaves nothing of it behind.
static void draw_glyph(unsigned char code, int column, int row)
{
    unsigned w = use_font->width, h = use_font->height;
    unsigned rowBytes = (w + 7) / 8;
    const unsigned char* glyph = (const unsigned char*)use_font->data + (size_t)code * h * rowBytes;
    uint16_t* cell = display_buf + (size_t)row * h * pd_width + (size_t)column * w;
    for (unsigned r = 0; r < h; ++r) {
        const unsigned char* bits = glyph + r * rowBytes;
        uint16_t* pixel = cell + (size_t)r * pd_width;
        for (unsigned j = 0; j < w; ++j)
            pixel[j] = (bits[j / 8] & (0x80 >> (j % 8))) ? INK : BACKGROUND;
    }
}

static void string_to_fontpoint(const char* text)
{
    if (use_font == NULL)
        return;
    unsigned columns = pd_width / use_font->width;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p == '\n') {
            curr_xpoint = 0;
            ++curr_ypoint;
            continue;
        }
        if (cell_fits(curr_xpoint, curr_ypoint))
            draw_glyph(*p, curr_xpoint, curr_ypoint);
        ++curr_xpoint;
        if ((unsigned)curr_xpoint >= columns) {
            curr_xpoint = 0;
            ++curr_ypoint;
        }
    }
}

int display_char2fonts(const char* text)
{
    // Only the string is copied: bytes after its NUL are never drawn, and a
    // text without one within the buffer is cut at its last byte.
    size_t length = strnlen(text, PRINT_BUF_SIZE - 1);
    memcpy(print_buf, text, length);
    print_buf[length] = '\0';
    string_to_fontpoint(print_buf);
    return 1;
}
