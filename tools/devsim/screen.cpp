/*
 * Turns a sandbox's stored screen into a grey PNG. sandbox_screen_png takes the size from
 * panel_geometry, picks the panel image or the pixel memory, reads it whole and passes it to
 * panel_bytes_png, which also serves callers that already hold the bytes. That function checks the
 * length and builds the pixels, and a failed check ends with -1 and a reason before the PNG writer
 * is called.
 */
#include "tools/devsim/screen.h"

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <vector>

#include "platform/panel.h"
#include "platform/paths.h"
#include "tools/common/panel_png.h"

// Appends to *bytes, so the caller passes an empty string; a read error midway returns -1 but
// leaves the part already read there.
static int read_whole(const std::string& path, std::string* bytes)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes->append(buf, (size_t)n);
    close(fd);
    return n < 0 ? -1 : 0;
}

int sandbox_screen_png(const std::string& root, const std::string& out, bool memory,
                       std::string* error)
{
    PanelGeometry g;
    if (panel_geometry(root.c_str(), &g) != 0) {
        *error = root + "/sys/class/graphics/fb0 holds no sensible panel size";
        return -1;
    }
    if (g.bitsPerPixel != 16 || g.width == 0 || g.height == 0) {
        *error = "the panel is " + std::to_string(g.width) + "x" + std::to_string(g.height) +
                 " at " + std::to_string(g.bitsPerPixel) + " bits per pixel; only 16 is drawn";
        return -1;
    }
    std::string source = root + (memory ? FB_DEVICE : FB_PANEL_IMAGE);
    std::string bytes;
    if (read_whole(source, &bytes) != 0) {
        *error = "cannot read " + source + (memory ? "" : " (has the updater run in this sandbox?)");
        return -1;
    }
    return panel_bytes_png(bytes, g.width, g.height, source, out, error);
}

int panel_bytes_png(const std::string& bytes, unsigned width, unsigned height,
                    const std::string& source, const std::string& out, std::string* error)
{
    // Widened before multiplying, so the product is not cut to unsigned. Bytes beyond the last
    // pixel are ignored.
    size_t pixelCount = (size_t)width * height;
    if (bytes.size() < pixelCount * 2) {
        *error = source + " holds " + std::to_string(bytes.size()) + " bytes, less than " +
                 std::to_string(width) + "x" + std::to_string(height) + " 16-bit pixels";
        return -1;
    }
    // Pixels are little-endian 16-bit values, whatever the host.
    std::vector<uint16_t> pixels(pixelCount);
    const unsigned char* b = (const unsigned char*)bytes.data();
    // The low byte comes first: 0x34 0x12 becomes 0x1234.
    for (size_t k = 0; k < pixelCount; ++k)
        pixels[k] = (uint16_t)(b[2 * k] | (b[2 * k + 1] << 8));
    return panel_png_write(out, pixels.data(), width, height, error);
}
