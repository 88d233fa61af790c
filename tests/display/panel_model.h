// What the panel should hold, worked out by the tests themselves: a white
// screen with glyph cells taken straight from the font table, compared
// pixel for pixel with the pixel memory or the panel file of a sandbox.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "display/font_sun12-22.h"

enum { CELL_W = 12, CELL_H = 22 };

struct PanelImage {
    unsigned width = 0, height = 0;
    std::vector<uint16_t> pixels;

    PanelImage(unsigned w, unsigned h, uint16_t fill = 0xFFFF)
        : width(w), height(h), pixels((size_t)w * h, fill)
    {
    }

    // A file of little-endian 16-bit pixels (dev/fb0, dev/fb0.panel); a
    // short file leaves the image short, which no comparison accepts.
    static PanelImage from_bytes(const std::string& bytes, unsigned w, unsigned h)
    {
        PanelImage image(w, h, 0);
        image.pixels.resize(bytes.size() / 2 < image.pixels.size() ? bytes.size() / 2
                                                                     : image.pixels.size());
        const unsigned char* b = (const unsigned char*)bytes.data();
        for (size_t k = 0; k < image.pixels.size(); ++k)
            image.pixels[k] = (uint16_t)(b[2 * k] | (b[2 * k + 1] << 8));
        return image;
    }

    uint16_t at(unsigned x, unsigned y) const { return pixels[(size_t)y * width + x]; }
    void set(unsigned x, unsigned y, uint16_t v) { pixels[(size_t)y * width + x] = v; }

    // The glyph of `code` in cell (column, row), read from the table as rows
    // of 12 bits: (first byte x 16) + (second byte / 16), leftmost pixel in
    // the most significant bit, a set bit black.
    void put_glyph(int column, int row, unsigned char code)
    {
        const unsigned char* glyph = fontdata_sun12x22 + code * 44;
        for (int r = 0; r < CELL_H; ++r) {
            unsigned bits = glyph[2 * r] * 16u + glyph[2 * r + 1] / 16u;
            for (int j = 0; j < CELL_W; ++j)
                set(column * CELL_W + j, row * CELL_H + r,
                    (bits >> (CELL_W - 1 - j)) & 1 ? 0x0000 : 0xFFFF);
        }
    }

    // Text in one row from (column, row) on; the caller keeps it in the row.
    void put_text(int column, int row, const std::string& text)
    {
        for (size_t k = 0; k < text.size(); ++k)
            put_glyph(column + (int)k, row, (unsigned char)text[k]);
    }

    // Every pixel of rows [y0, y1) to `fill`.
    void fill_rows(unsigned y0, unsigned y1, uint16_t fill)
    {
        for (unsigned y = y0; y < y1 && y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                set(x, y, fill);
    }
};

// "" when equal, else where they first differ (for a readable failure).
inline std::string panel_difference(const PanelImage& got, const PanelImage& want)
{
    if (got.pixels.size() != want.pixels.size())
        return "sizes differ: " + std::to_string(got.pixels.size()) + " pixels, want " +
               std::to_string(want.pixels.size());
    size_t count = 0, first = 0;
    for (size_t k = 0; k < got.pixels.size(); ++k)
        if (got.pixels[k] != want.pixels[k] && count++ == 0)
            first = k;
    if (count == 0)
        return "";
    char text[160];
    snprintf(text, sizeof text, "%zu pixels differ, first at x %zu y %zu (cell %zu, %zu): 0x%04x, want 0x%04x",
             count, first % want.width, first / want.width, first % want.width / CELL_W,
             first / want.width / CELL_H, got.pixels[first], want.pixels[first]);
    return text;
}

// The lines of a request log, without their line feeds.
inline std::vector<std::string> log_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
