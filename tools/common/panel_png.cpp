/*
 * Converts between panel pixels and 8-bit grey PNG files through libpng. Writing first builds a
 * grey copy and a table of row pointers, then sends the header, rows and trailer in the order
 * libpng expects. Reading checks the format before it sizes the caller's buffer and lets libpng
 * fill it. A libpng error in either direction jumps back to the setjmp branch, which frees the
 * structs and closes the file.
 */
#include "tools/common/panel_png.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// HAVE_LIBPNG comes from the build, where libpng was found.
#ifdef HAVE_LIBPNG
#include <png.h>

// libpng reports errors by longjmp; nothing here owns C++ objects across it
// but the vectors, which are only touched before setjmp or after success.
static void close_file(FILE* f)
{
    if (f)
        fclose(f);
}

int panel_png_write(const std::string& path, const uint16_t* pixels, unsigned width,
                    unsigned height, std::string* error)
{
    std::vector<png_byte> rows((size_t)width * height);
    // Only the high byte survives: 0x8410 becomes 0x84, or 132.
    for (size_t k = 0; k < rows.size(); ++k)
        rows[k] = panel_pixel_grey(pixels[k]);
    std::vector<png_bytep> rowPointers(height);
    for (unsigned y = 0; y < height; ++y)
        rowPointers[y] = rows.data() + (size_t)y * width;

    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    // This one test covers both allocations, since info stays NULL when png could not be made.
    if (!info) {
        png_destroy_write_struct(&png, NULL);
        close_file(f);
        *error = "libpng: out of memory";
        return -1;
    }
    // Passed with 0 on the first run; an error in a libpng call below comes back here with a
    // nonzero value.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        close_file(f);
        *error = "libpng could not write " + path;
        return -1;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rowPointers.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, so a full disk can show up first in this result.
    if (fclose(f) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

int panel_png_read(const std::string& path, std::vector<uint8_t>* grey, unsigned* width,
                   unsigned* height, std::string* error)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    if (!info) {
        png_destroy_read_struct(&png, NULL, NULL);
        close_file(f);
        *error = "libpng: out of memory";
        return -1;
    }
    std::vector<png_bytep> rowPointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, NULL);
        close_file(f);
        *error = path + " is not a readable PNG";
        return -1;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // One byte per pixel is what the buffer below is sized for; an RGB file would need three and
    // overrun the rows.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, NULL);
        close_file(f);
        *error = path + " is not an 8-bit grey PNG";
        return -1;
    }
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    // From here on the outputs are changed even if decoding fails later, so they count only when 0
    // is returned.
    grey->assign((size_t)*width * *height, 0);
    rowPointers.resize(*height);
    for (unsigned y = 0; y < *height; ++y)
        rowPointers[y] = grey->data() + (size_t)y * *width;
    png_read_image(png, rowPointers.data());
    // Reads on to the end of the PNG, so a file cut off after its pixels is refused as well.
    png_read_end(png, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    close_file(f);
    return 0;
}

#else

int panel_png_write(const std::string&, const uint16_t*, unsigned, unsigned, std::string* error)
{
    *error = "built without libpng";
    return -1;
}

int panel_png_read(const std::string&, std::vector<uint8_t>*, unsigned*, unsigned*,
                   std::string* error)
{
    *error = "built without libpng";
    return -1;
}

#endif
