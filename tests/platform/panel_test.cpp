// The emulated panel behind platform_ioctl: a regular file standing for
// /dev/fb0 answers the screen information request from the sandbox's sysfs
// files, logs every e-ink request and keeps what the glass shows.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <stdint.h>
#include <unistd.h>

#include "platform/panel.h"
#include "platform/platform.h"
#include "tests/common/sandbox.h"
#include "tests/display/panel_model.h"

namespace {

// Holds a descriptor for one scope. A failed open leaves fd negative, and the destructor then
// closes nothing.
struct Fb {
    explicit Fb(const char* path = "/dev/fb0") : fd(platform_open(path, O_RDWR)) {}
    ~Fb()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

int screen_info(int fd, fb_var_screeninfo* info)
{
    // Zeroed first, so that a refused request leaves the zeros that the failing rows expect for
    // width, height and depth.
    memset(info, 0, sizeof *info);
    return platform_ioctl(fd, FBIOGET_VSCREENINFO, (unsigned long)info);
}

int area_request(int fd, unsigned long request, int32_t x, int32_t y, int32_t w, int32_t h,
                 int32_t lut = 0)
{
    // All five numbers are passed for every area request, though the log shows the fifth for 146
    // only.
    int32_t record[5] = {x, y, w, h, lut};
    return platform_ioctl(fd, request, (unsigned long)record);
}

// A pixel memory whose every pixel tells where it is.
std::string numbered_pixels(unsigned width, unsigned height)
{
    std::string bytes;
    for (unsigned k = 0; k < width * height; ++k) {
        // Multiplying by the odd number 7 keeps the 16-bit values distinct for up to 65536 pixels.
        // Pixel 40 gets 281, or 0x0119, stored low byte first as 19 01.
        uint16_t v = (uint16_t)(k * 7 + 1);
        bytes += (char)(v & 0xFF);
        bytes += (char)(v >> 8);
    }
    return bytes;
}

}  // namespace

TEST(Panel, ScreenInformationFromTheSysfsFiles)
{
    struct Case {
        const char* name;
        const char* size;   // nullptr: no file
        const char* depth;  // nullptr: no file
        // 400 x 300 pixels of 2 bytes need 240000 bytes: exactly that is accepted, one byte less
        // is refused, and spare bytes do no harm.
        uint64_t fileBytes;
        int result;
        unsigned width, height, bits;
    } cases[] = {
        {"as written", "400,300\n", "16\n", 240000, 0, 400, 300, 16},
        {"without the files", nullptr, nullptr, 960000, 0, 600, 800, 16},
        {"a larger file", "10,10", "32", 1000, 0, 10, 10, 32},
        {"file smaller than it describes", "400,300\n", "16\n", 239999, -1, 0, 0, 0},
        {"size garbled", "400 300\n", "16\n", 240000, -1, 0, 0, 0},
        {"depth garbled", "400,300\n", "sixteen\n", 240000, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s(small_device());
        // A null text removes the file, which is how the second row reaches the default of 600 x
        // 800 at 16 bits.
        for (auto [rel, text] : {std::pair<const char*, const char*>{"virtual_size", c.size},
                                 {"bits_per_pixel", c.depth}}) {
            std::string path = s.path(std::string("sys/class/graphics/fb0/") + rel);
            if (text)
                write_file(path, text);
            else
                unlink(path.c_str());
        }
        ASSERT_EQ(truncate(s.path("dev/fb0").c_str(), (off_t)c.fileBytes), 0);
        s.enter();
        Fb fb;
        ASSERT_GE(fb.fd, 0);
        // Holds for the failing rows too: a file that is too small or a garbled description makes
        // the request fail, not the recognition.
        EXPECT_EQ(panel_is_emulated(fb.fd), 1);
        fb_var_screeninfo info;
        EXPECT_EQ(screen_info(fb.fd, &info), c.result);
        EXPECT_EQ(info.xres, c.width);
        EXPECT_EQ(info.yres, c.height);
        EXPECT_EQ(info.bits_per_pixel, c.bits);
        // Asking for screen information is not an e-ink request and leaves no log.
        EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));
    }
}

TEST(Panel, OnlyTheFileStandingForFb0IsEmulated)
{
    Sandbox s(small_device());
    // 960000 bytes would hold a 600 x 800 panel at 16 bits, so fb1 is not turned down for being
    // too small.
    s.write("dev/fb1", std::string(960000, '\0'));
    s.enter();
    Fb fb, other("/dev/fb1"), disk("/dev/mmcblk0");
    EXPECT_EQ(panel_is_emulated(fb.fd), 1);
    EXPECT_EQ(panel_is_emulated(other.fd), 0);
    EXPECT_EQ(panel_is_emulated(disk.fd), 0);
    EXPECT_EQ(panel_is_emulated(-1), 0);
    EXPECT_NE(platform_ioctl(other.fd, 260, 0), 0);  // the real request, on a plain file
    EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));
}

TEST(Panel, LogsEveryEinkRequestAndRefusesOthers)
{
    Sandbox s(small_device());
    s.enter();
    Fb fb;
    EXPECT_EQ(platform_ioctl(fb.fd, 100, 0), 0);
    EXPECT_EQ(platform_ioctl(fb.fd, 259, 1), 0);
    EXPECT_EQ(area_request(fb.fd, 260, 1, 2, 3, 4), 0);
    // Logged as asked, negative and oversized numbers included; clipping affects only the glass.
    EXPECT_EQ(area_request(fb.fd, 261, -5, 0, 700, 900), 0);
    EXPECT_EQ(area_request(fb.fd, 146, 1, 2, 3, 4, 9), 0);
    EXPECT_EQ(platform_ioctl(fb.fd, 144, 0), 0);
    EXPECT_EQ(platform_ioctl(fb.fd, 145, 0), 0);
    errno = 0;
    EXPECT_EQ(platform_ioctl(fb.fd, 0x4601, 0), -1);  // FBIOPUT_VSCREENINFO: not emulated
    EXPECT_EQ(errno, ENOTTY);
    // Comparing the whole file also checks the order, and that the refused request left no line.
    EXPECT_EQ(s.read("dev/fb0.log"), "100 0\n259 1\n260 1 2 3 4\n261 -5 0 700 900\n"
                                     "146 1 2 3 4 9\n144 0\n145 0\n");
}

TEST(Panel, StartUpMakesABlankGlassOnlyWhenThereIsNone)
{
    Sandbox s(small_device(40, 30));
    s.enter();
    Fb fb;
    // Opening the device makes no glass; request 100 does.
    EXPECT_FALSE(file_exists(s.path("dev/fb0.panel")));
    EXPECT_EQ(platform_ioctl(fb.fd, 100, 0), 0);
    // 40 x 30 pixels of 2 bytes are 2400 bytes, all 0xFF when blank.
    EXPECT_EQ(s.read("dev/fb0.panel"), std::string(2400, '\xff'));
    // An e-ink glass keeps its picture: a later start finds it as it was.
    s.write("dev/fb0.panel", std::string(2400, '\x12'));
    EXPECT_EQ(platform_ioctl(fb.fd, 100, 0), 0);
    EXPECT_EQ(s.read("dev/fb0.panel"), std::string(2400, '\x12'));
}

TEST(Panel, RefreshesCopyPixelMemoryOntoTheGlass)
{
    const unsigned W = 40, H = 30;
    Sandbox s(small_device(W, H));
    std::string memory = numbered_pixels(W, H);
    s.write("dev/fb0", memory);
    s.enter();
    Fb fb;
    // Makes the blank glass that the area requests below draw on; `want` has to start out equally
    // blank for the comparisons to hold.
    platform_ioctl(fb.fd, 100, 0);
    PanelImage from = PanelImage::from_bytes(memory, W, H);
    PanelImage want(W, H);
    // Takes corners, the second one exclusive, where the requests take a width and height: 3, 4,
    // 5, 2 becomes 3, 4 to 8, 6.
    auto copy = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                want.set(x, y, from.at(x, y));
    };
    // Reads the file anew at each call, so every comparison sees the latest refresh.
    auto glass = [&] { return PanelImage::from_bytes(s.read("dev/fb0.panel"), W, H); };

    EXPECT_EQ(area_request(fb.fd, 260, 3, 4, 5, 2), 0);
    copy(3, 4, 8, 6);
    EXPECT_EQ(panel_difference(glass(), want), "");
    // Clipped to the panel on every side.
    EXPECT_EQ(area_request(fb.fd, 261, -2, 28, 4, 10), 0);
    // Columns -2 to 1 leave 0 and 1, and rows 28 to 37 stop at the last row, 29.
    copy(0, 28, 2, 30);
    EXPECT_EQ(area_request(fb.fd, 146, 38, -1, 100, 2, 5), 0);
    // Columns from 38 stop at 39, and of rows -1 and 0 only row 0 is on the panel.
    copy(38, 0, 40, 1);
    EXPECT_EQ(area_request(fb.fd, 260, 10, 10, 0, 5), 0);
    EXPECT_EQ(area_request(fb.fd, 260, 10, 10, -3, 5), 0);
    // Start plus size is 0 on both axes, so the area ends just before the first pixel. Like the
    // empty and negative widths above, it succeeds and changes nothing.
    EXPECT_EQ(area_request(fb.fd, 260, -2147483647, -2147483647, 2147483647, 2147483647), 0);
    EXPECT_EQ(panel_difference(glass(), want), "");

    EXPECT_EQ(platform_ioctl(fb.fd, 259, 1), 0);
    // Request 259 copies the whole memory, including pixels no area request touched, so the two
    // files match byte for byte.
    EXPECT_EQ(s.read("dev/fb0.panel"), memory);
}

TEST(Panel, GeometryForHostTools)
{
    Sandbox s(small_device(123, 45, 16));
    PanelGeometry g;
    // Works from the sandbox's folder alone, without entering it or opening the device.
    ASSERT_EQ(panel_geometry(s.root().c_str(), &g), 0);
    EXPECT_EQ(g.width, 123u);
    EXPECT_EQ(g.height, 45u);
    EXPECT_EQ(g.bitsPerPixel, 16u);
    EXPECT_EQ(panel_memory_bytes(g), 123u * 45 * 2);
}
