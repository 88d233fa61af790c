// devsim shot: a picture of what the sandbox's e-ink panel shows, from
// dev/fb0.panel (or, with --memory, of the pixel memory dev/fb0, drawn or
// not yet refreshed).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/panel.h"
#include "tools/common/panel_png.h"
#include "tools/devsim/commands.h"

void devsim_shot_usage(FILE* out)
{
    fprintf(out, "  shot ROOT OUT.png [--memory]\n"
                 "        draws the panel (ROOT/dev/fb0.panel) as a grey PNG; --memory draws\n"
                 "        the pixel memory (ROOT/dev/fb0) instead, refreshed or not\n");
}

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

int devsim_shot(int argc, char** argv)
{
    const char* positional[2] = {NULL, NULL};
    int count = 0;
    bool memory = false;
    for (int k = 0; k < argc; ++k) {
        if (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0) {
            printf("usage: devsim shot ROOT OUT.png [--memory]\n");
            devsim_shot_usage(stdout);
            return DEVSIM_OK;
        }
        if (strcmp(argv[k], "--memory") == 0) {
            memory = true;
        } else if (argv[k][0] == '-' && argv[k][1] != '\0') {
            fprintf(stderr, "devsim shot: unknown option '%s'\n", argv[k]);
            return DEVSIM_USAGE;
        } else if (count < 2) {
            positional[count++] = argv[k];
        } else {
            count = 3;
        }
    }
    if (count != 2) {
        fprintf(stderr, "usage: devsim shot ROOT OUT.png [--memory]\n");
        return DEVSIM_USAGE;
    }
    std::string root = positional[0], out = positional[1];
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    PanelGeometry g;
    if (panel_geometry(root.c_str(), &g) != 0) {
        fprintf(stderr, "devsim shot: %s/sys/class/graphics/fb0 holds no sensible panel size\n",
                root.c_str());
        return DEVSIM_FAILED;
    }
    if (g.bitsPerPixel != 16 || g.width == 0 || g.height == 0) {
        fprintf(stderr, "devsim shot: the panel is %ux%u at %u bits per pixel; only 16 is drawn\n",
                g.width, g.height, g.bitsPerPixel);
        return DEVSIM_FAILED;
    }
    std::string source = root + (memory ? "/dev/fb0" : "/dev/fb0.panel");
    std::string bytes;
    if (read_whole(source, &bytes) != 0) {
        fprintf(stderr, "devsim shot: cannot read %s%s\n", source.c_str(),
                memory ? "" : " (has the updater run in this sandbox?)");
        return DEVSIM_FAILED;
    }
    size_t pixelCount = (size_t)g.width * g.height;
    if (bytes.size() < pixelCount * 2) {
        fprintf(stderr, "devsim shot: %s holds %zu bytes, less than %ux%u 16-bit pixels\n",
                source.c_str(), bytes.size(), g.width, g.height);
        return DEVSIM_FAILED;
    }
    // Pixels are little-endian 16-bit values, whatever the host.
    std::vector<uint16_t> pixels(pixelCount);
    const unsigned char* b = (const unsigned char*)bytes.data();
    for (size_t k = 0; k < pixelCount; ++k)
        pixels[k] = (uint16_t)(b[2 * k] | (b[2 * k + 1] << 8));

    std::string error;
    if (panel_png_write(out, pixels.data(), g.width, g.height, &error) != 0) {
        fprintf(stderr, "devsim shot: %s\n", error.c_str());
        return DEVSIM_FAILED;
    }
    return DEVSIM_OK;
}
