// The e-ink driver on an emulated panel: opening and its refusals, the
// dirty rectangle and the refreshes made from it, and the drawing
// operations, read back from the pixel memory and the request log.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/stdout_capture.h"
#include "tests/display/eink_fixture.h"

#include "display/display.h"

// Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor
// opendir() itself holds, so only the difference between two calls means anything; -1 when the
// folder cannot be opened.
static int open_descriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// Runs the whole interface without eink_init(): queries give 0, eink_deinit() gives -1, and
// neither the cursor, the pixel memory, the request log nor standard output may change.
TEST(EinkClosed, EveryOperationDoesNothing)
{
    Sandbox s(small_device());
    s.enter();
    // A cursor away from home makes a stray move visible: "abc\n" on an open panel would end at
    // column 0 of row 6.
    epd_set_xypoint(4, 5);
    std::string out = stdout_captured([] {
        EXPECT_EQ(get_screen_width(), 0);
        EXPECT_EQ(get_screen_height(), 0);
        EXPECT_EQ(eink_deinit(), -1);
        eink_update(1);
        eink_update(0);
        eink_update_area(0, 0, 10, 10);
        eink_update_area(0, 0, 601, 10);  // no "over flow" either
        auto_lut_enable(1);
        eink_drawpixel(1, 1, 0);
        EXPECT_EQ(eink_set_rect(0, 0, 10, 10, 0), 0);
        draw_rect(0, 0, 10, 10, 0);
        eink_set_screen(0);
        eink_con_area(0, 0, 10, 10);
        EXPECT_EQ(eink_mask(0xFF), 0);
        epd_display("abc\n");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(epd_get_xpoint(), 4);
    EXPECT_EQ(epd_get_ypoint(), 5);
    EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));
    EXPECT_FALSE(file_exists(s.path("dev/fb0.panel")));
    // 600 x 800 pixels of two bytes are 960000 bytes, still the zeros the sandbox began with.
    EXPECT_EQ(read_file(s.path("dev/fb0")), std::string(960000, '\0'));
}

TEST(EinkInit, OpensMapsClearsAndRefreshesAll)
{
    Sandbox s(small_device());
    s.enter();
    std::string out = stdout_captured([] { EXPECT_EQ(eink_init(), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(get_screen_width(), 600);
    EXPECT_EQ(get_screen_height(), 800);
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    EXPECT_EQ(log_lines(s.read("dev/fb0.log")), (Requests{"100 0", "259 1"}));
    // The sandbox's pixel memory starts black: the console whitened it and
    // the full refresh brought it onto the panel.
    EXPECT_EQ(s.read("dev/fb0"), std::string(960000, '\xff'));
    EXPECT_EQ(s.read("dev/fb0.panel"), std::string(960000, '\xff'));
    EXPECT_EQ(eink_update(0), 0);  // the dirty rectangle is empty
    // Still the two requests of eink_init(), so the partial refresh above returned 0 without
    // asking the kernel driver for anything.
    EXPECT_EQ(log_lines(s.read("dev/fb0.log")).size(), 2u);
    EXPECT_EQ(eink_deinit(), 1);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(eink_deinit(), -1);
    // The console no longer draws into the released mapping.
    display_char2fonts(std::string(2048, '\0').replace(0, 3, "abc").c_str());
    EXPECT_EQ(s.read("dev/fb0"), std::string(960000, '\xff'));
}

// Each case spoils a fresh sandbox in one way, then checks that the refused eink_init() leaves the
// driver closed, prints nothing, asks for no refresh and keeps no descriptor.
TEST(EinkInit, RefusesWhatItCannotDrawOn)
{
    struct Case {
        const char* name;
        int bitsPerPixel;
        // Runs before enter(); null where the depth given to small_device() is already the fault.
        void (*spoil)(const Sandbox&);
        // What eink_init() returns: -1 for a missing device file or a folder in its place, -2 for
        // a size or depth that does not fit, -3 when the screen has no pixels.
        int result;
    } cases[] = {
        {"no /dev/fb0", 16, [](const Sandbox& s) { unlink(s.path("dev/fb0").c_str()); }, -1},
        {"/dev/fb0 a folder", 16,
         [](const Sandbox& s) {
             unlink(s.path("dev/fb0").c_str());
             mkdir(s.path("dev/fb0").c_str(), 0755);
         },
         -1},
        {"file smaller than the panel", 16,
         [](const Sandbox& s) { write_file(s.path("dev/fb0"), std::string(959999, '\0')); }, -2},
        {"size file garbled", 16,
         [](const Sandbox& s) { s.write("sys/class/graphics/fb0/virtual_size", "600x800\n"); }, -2},
        // Every pixel operation works in 16 bits and would run past a
        // smaller mapping, or leave part of a larger one unused.
        {"8 bits per pixel", 8, nullptr, -2},
        {"32 bits per pixel", 32, nullptr, -2},
        {"pixel memory of 2 GiB, past a signed 32-bit length", 16,
         [](const Sandbox& s) {
             s.write("sys/class/graphics/fb0/virtual_size", "32768,32768\n");
             // 32768 x 32768 x 2 bytes is 2^31, one more than a signed 32-bit length holds. The
             // file is stretched to that size so that it is not refused merely for being too
             // short.
             ASSERT_EQ(truncate(s.path("dev/fb0").c_str(), 1ll << 31), 0);
         },
         -2},
        {"nothing to map", 16,
         [](const Sandbox& s) { s.write("sys/class/graphics/fb0/virtual_size", "0,0\n"); }, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s(small_device(600, 800, c.bitsPerPixel));
        if (c.spoil)
            c.spoil(s);
        s.enter();
        // Taken just before eink_init(), so a device file left open on a refusal shows as a higher
        // count afterwards.
        int before = open_descriptors();
        std::string out = stdout_captured([&] { EXPECT_EQ(eink_init(), c.result); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(get_screen_width(), 0);
        EXPECT_EQ(eink_deinit(), -1);
        epd_display("x");
        EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));
        EXPECT_FALSE(file_exists(s.path("dev/fb0.panel")));
    }
}

// Calling eink_init() on an open driver must whiten memory and panel, send the cursor home and
// forget the pixel at (5, 6), which was drawn but not yet refreshed.
TEST_F(OpenPanel, SecondInitStartsAfresh)
{
    epd_display("abc\n");
    eink_drawpixel(5, 6, 0x0000);
    EXPECT_EQ(eink_init(), 0);
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    EXPECT_EQ(panel_difference(memory(), PanelImage(600, 800)), "");
    EXPECT_EQ(panel_difference(panel(), PanelImage(600, 800)), "");
    EXPECT_EQ(eink_update(0), 0);
    // The first request belongs to "abc\n", the other two to the second init; the eink_update(0)
    // before this adds none, as the dirty rectangle was emptied.
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 600 22", "100 0", "259 1"}));
}

// Pixels drawn into an empty dirty rectangle, then eink_update(0): the
// refresh covers them, its top lowered to a multiple of four rows.
struct DirtyCase {
    const char* name;
    std::vector<std::pair<int, int>> pixels;
    // Expected log lines, each "260 x y width height"; none when no pixel landed on the screen.
    Requests refresh;
};

void PrintTo(const DirtyCase& c, std::ostream* os)
{
    *os << c.name;
}

class DirtyRectangle : public OpenPanel, public ::testing::WithParamInterface<DirtyCase> {};

TEST_P(DirtyRectangle, RefreshedWithTopAlignedToFour)
{
    PanelImage want = memory();
    for (auto [x, y] : GetParam().pixels) {
        eink_drawpixel(x, y, 0x1234);
        // PanelImage::set() checks no bounds, so pixels off the screen are kept out of the
        // expected image here, while the driver is still asked to draw them.
        if (x >= 0 && x < 600 && y >= 0 && y < 800)
            want.set(x, y, 0x1234);
    }
    EXPECT_EQ(panel_difference(memory(), want), "");
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(take_requests(), GetParam().refresh);
    // Emptied: nothing more to refresh.
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(take_requests(), Requests{});
}

// In TopLowered, columns 10 to 20 give width 11; rows 7 to 9 have their top lowered to 4, so the
// height is 9 - 4 + 1 = 6. The left edge is not aligned, and the bottom stays where it was.
INSTANTIATE_TEST_SUITE_P(
    Eink, DirtyRectangle,
    ::testing::Values(
        DirtyCase{"Empty", {}, {}},
        DirtyCase{"TopLowered", {{10, 7}, {20, 9}}, {"260 10 4 11 6"}},
        DirtyCase{"TopAlreadyAligned", {{0, 8}, {599, 29}}, {"260 0 8 600 22"}},
        DirtyCase{"OnePixel", {{5, 6}}, {"260 5 4 1 3"}},
        DirtyCase{"GrowsByCorners", {{5, 6}, {2, 9}}, {"260 2 4 4 6"}},
        DirtyCase{"OffScreenPixelsIgnored", {{-1, 0}, {600, 0}, {0, -1}, {0, 800}}, {}},
        DirtyCase{"WholeScreen", {{599, 799}, {0, 0}}, {"260 0 0 600 800"}}),
    [](const ::testing::TestParamInfo<DirtyCase>& info) { return std::string(info.param.name); });

// A full refresh already shows every pixel, so the partial one after it has nothing left to do and
// only "259 1" is logged.
TEST_F(OpenPanel, FullRefreshEmptiesTheDirtyRectangle)
{
    eink_drawpixel(10, 10, 0);
    EXPECT_EQ(eink_update(1), 0);
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(take_requests(), (Requests{"259 1"}));
    EXPECT_EQ(panel().at(10, 10), 0x0000);
}

// The merged columns 590 to 609 reach past 599, so the first eink_update(0) is refused. The second
// returns 0, and "over flow" appears once: a refused rectangle is dropped rather than tried again
// at each later refresh.
TEST_F(OpenPanel, RefusedRefreshEmptiesTheDirtyRectangleToo)
{
    // eink_drawarea_ex merges its far corner unclipped, past the right edge.
    uint16_t pixels[20] = {};
    std::string out = stdout_captured([&] {
        eink_drawarea_ex(590, 0, 20, 1, pixels);
        EXPECT_LT(eink_update(0), 0);
        EXPECT_EQ(eink_update(0), 0);
    });
    EXPECT_EQ(out, "eink_drawarea: 590, 0, 609, 0\nover flow\n");
    EXPECT_EQ(take_requests(), Requests{});
}

// All three area refreshes refuse a rectangle that crosses the right or bottom edge: they print
// "over flow", return a negative value and log nothing. A negative corner is passed on unchanged.
TEST_F(OpenPanel, AreaRefreshesAndLookUpTables)
{
    std::string out = stdout_captured([] {
        EXPECT_EQ(eink_update_area(0, 0, 600, 800), 0);
        EXPECT_LT(eink_update_area(1, 0, 600, 800), 0);
        EXPECT_LT(eink_update_area(0, 1, 600, 800), 0);
        // Added in signed 32 bits, 0x7FFFFFFF + 1 would turn negative and seem to lie inside the
        // screen.
        EXPECT_LT(eink_update_area(0x7FFFFFFF, 0, 1, 1), 0);  // no wrap past 2^31
        EXPECT_EQ(eink_update_area(-5, -6, 10, 12), 0);       // the device clips it
        EXPECT_EQ(eink_update_area_DU_mode(1, 2, 3, 4), 0);
        EXPECT_LT(eink_update_area_DU_mode(598, 0, 3, 1), 0);
        EXPECT_EQ(eink_update_area_lut(1, 2, 3, 4, 7), 0);
        EXPECT_LT(eink_update_area_lut(0, 799, 1, 2, 7), 0);
        EXPECT_EQ(auto_lut_enable(5), 0);
        EXPECT_EQ(auto_lut_enable(0), 0);
    });
    EXPECT_EQ(out, "over flow\nover flow\nover flow\nover flow\nover flow\n");
    // Five of the calls were refused and left no line. The table number 7 ends the 146 request,
    // and auto_lut_enable() logs 144 for a nonzero argument, 145 for zero.
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 600 800", "260 -5 -6 10 12", "261 1 2 3 4",
                                         "146 1 2 3 4 7", "144 0", "145 0"}));
}

TEST_F(OpenPanel, AreaRefreshBringsOnlyItsRectangleOntoThePanel)
{
    // Blackens the memory only. The panel stays white until a refresh, so each black pixel found
    // there was brought over by one of the three area calls.
    eink_set_rect(0, 0, 600, 800, 0x0000);
    eink_update_area(10, 20, 3, 2);
    eink_update_area_DU_mode(30, 40, 1, 1);
    eink_update_area_lut(50, 60, 2, 1, 3);
    PanelImage want(600, 800);
    for (auto [x, y] : {std::pair<int, int>{10, 20}, {11, 20}, {12, 20}, {10, 21}, {11, 21},
                        {12, 21}, {30, 40}, {50, 60}, {51, 60}})
        want.set(x, y, 0x0000);
    EXPECT_EQ(panel_difference(panel(), want), "");
}

// Rectangles are clipped, not refused: the first keeps 5 x 2 pixels in the bottom right corner,
// the second 2 x 2 in the top left, and those of zero or negative width draw nothing.
TEST_F(OpenPanel, SetRectFillsWhatLiesOnTheScreen)
{
    EXPECT_EQ(eink_set_rect(595, 798, 10, 10, 0x0000), 0);
    EXPECT_EQ(eink_set_rect(-3, -3, 5, 5, 0x0000), 0);
    EXPECT_EQ(eink_set_rect(100, 100, 0, 5, 0x0000), 0);
    // The right end, -2147483649, would wrap to 2147483647 in 32 bits and make the rectangle seem
    // to span the whole row.
    EXPECT_EQ(eink_set_rect(-2147483647, 0, -2, 1, 0x0000), 0);
    PanelImage want(600, 800);
    for (int x = 595; x < 600; ++x)
        for (int y = 798; y < 800; ++y)
            want.set(x, y, 0x0000);
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            want.set(x, y, 0x0000);
    EXPECT_EQ(panel_difference(memory(), want), "");
    eink_update(0);
    // The dirty rectangle is one bounding box, so two small marks in opposite corners cost a
    // refresh of the whole screen.
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 600 800"}));
}

// Unlike eink_set_rect(), draw_rect() refuses a rectangle that crosses an edge instead of clipping
// it, and its pixels are not marked dirty, so the caller has to refresh them.
TEST_F(OpenPanel, DrawRectFillsStraightAndLeavesTheDirtyRectangle)
{
    PanelImage want(600, 800);
    std::string out = stdout_captured([] {
        draw_rect(10, 20, 3, 2, 0x1234);
        draw_rect(590, 0, 10, 1, 0x5678);         // reaches the right edge exactly
        draw_rect(590, 0, 11, 1, 0x0000);         // one past it
        draw_rect(0, 799, 1, 2, 0x0000);
        // As unsigned, -5 is 4294967291; adding 10 in 32 bits would give 5, which looks like a
        // right end on the screen.
        draw_rect((unsigned)-5, 0, 10, 1, 0x0000);  // a negative x
        draw_rect(0xFFFFFFF0u, 0, 0x20, 1, 0x0000);  // wraps to 16 in 32 bits
    });
    EXPECT_EQ(out, "over flow\nover flow\nover flow\nover flow\n");
    for (int x = 10; x < 13; ++x)
        for (int y = 20; y < 22; ++y)
            want.set(x, y, 0x1234);
    for (int x = 590; x < 600; ++x)
        want.set(x, 0, 0x5678);
    EXPECT_EQ(panel_difference(memory(), want), "");
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(take_requests(), Requests{});
}

// Only two of the four columns fit, yet the second row must start at the fifth source value.
// Stepping by the visible width would put 3 and 4 there instead of 5 and 6.
TEST_F(OpenPanel, DrawAreaCopiesWithTheSourceStrideWhereCutOff)
{
    uint16_t area[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // 4 x 2
    eink_drawarea(598, 10, 4, 2, area);
    PanelImage want(600, 800);
    want.set(598, 10, 1);
    want.set(599, 10, 2);
    want.set(598, 11, 5);
    want.set(599, 11, 6);
    EXPECT_EQ(panel_difference(memory(), want), "");
    // The far corner is held at the right edge, so the refresh is accepted;
    // below, it lies one row past the area.
    EXPECT_EQ(eink_update(0), 0);
    uint16_t inside[4] = {9, 9, 9, 9};
    eink_drawarea(10, 10, 2, 2, inside);
    eink_update(0);
    // First refresh: columns 598 to 599, rows 8 (lowered from 10) to 12, so 2 x 5. The second area
    // is clear of the edge, so its corner lies one past it both ways: columns 10 to 12, rows 8 to
    // 12.
    EXPECT_EQ(take_requests(), (Requests{"260 598 8 2 5", "260 10 8 3 5"}));
}

TEST_F(OpenPanel, DrawAreaExDropsWhatLiesOffTheScreenAndPrints)
{
    uint16_t area[6] = {1, 2, 3, 4, 5, 6};  // 3 x 2
    std::string out = stdout_captured([&] {
        eink_drawarea_ex(10, 10, 3, 2, area);
        eink_drawarea_ex(-1, 799, 3, 2, area);
    });
    // The printed numbers are the dirty rectangle after the merge, not the area just drawn: the
    // second line still has top 10 and right 12 from the first call.
    EXPECT_EQ(out, "eink_drawarea: 10, 10, 12, 11\neink_drawarea: -1, 10, 12, 800\n");
    PanelImage want(600, 800);
    for (int k = 0; k < 6; ++k)
        want.set(10 + k % 3, 10 + k / 3, area[k]);
    // Column -1 and row 800 are off the screen, which leaves the second and third values of the
    // first source row.
    want.set(0, 799, 2);
    want.set(1, 799, 3);
    EXPECT_EQ(panel_difference(memory(), want), "");
}

// The high byte of the colour is ignored: 0x1234 fills the screen with 0x3434.
TEST_F(OpenPanel, SetScreenRepeatsTheLowByte)
{
    eink_set_screen(0x1234);
    EXPECT_EQ(panel_difference(memory(), PanelImage(600, 800, 0x3434)), "");
    eink_update(0);
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 600 800"}));
}

TEST_F(OpenPanel, ConAreaInvertsAndTwiceRestores)
{
    uint16_t area[4] = {0x1234, 0x0000, 0xFFFF, 0x00FF};
    eink_drawarea(100, 100, 2, 2, area);
    // Empties the dirty rectangle, so that the next request covers the inversions alone.
    eink_update(0);
    PanelImage before = memory();
    PanelImage inverted = before;
    for (int x = 99; x < 104; ++x)
        for (int y = 98; y < 103; ++y)
            inverted.set(x, y, (uint16_t)~before.at(x, y));

    eink_con_area(99, 98, 5, 5);
    EXPECT_EQ(panel_difference(memory(), inverted), "");
    eink_con_area(99, 98, 5, 5);
    EXPECT_EQ(panel_difference(memory(), before), "");
    // Each merges its corner one past the area.
    eink_update(0);
    // The drawn area spans 100 to 102 both ways, hence 3 x 3. The inverted one spans columns 99 to
    // 104 and rows 96 (lowered from 98) to 103, hence 6 x 8; both inversions share that one
    // request.
    EXPECT_EQ(take_requests(), (Requests{"260 100 100 3 3", "260 99 96 6 8"}));
}

// A corner beyond the right or bottom edge is held at the edge: rows 796 (lowered from 798) to 799
// make the height 4. A negative start draws nothing and marks nothing dirty, so the second
// eink_update(0) logs no request.
TEST_F(OpenPanel, ConAreaIsCutAtTheEdgesAndRefusesNegativeCorners)
{
    eink_con_area(598, 798, 5, 5);
    eink_update(0);
    eink_con_area(-1, 0, 5, 5);
    eink_con_area(0, -1, 5, 5);
    eink_con_area(-2147483647, -2147483647, 2147483647, 2147483647);
    eink_update(0);
    PanelImage want(600, 800);
    for (int x = 598; x < 600; ++x)
        for (int y = 798; y < 800; ++y)
            want.set(x, y, 0x0000);
    EXPECT_EQ(panel_difference(memory(), want), "");
    EXPECT_EQ(take_requests(), (Requests{"260 598 796 2 4"}));
}

// Works on each four-bit digit of a pixel by itself: half the old digit plus half the level's,
// both rounded down. White under level 0xFF therefore becomes 7 + 7 = 0xE, not 0xF. The level's
// two digits alternate across the pixel's four.
TEST_F(OpenPanel, MaskWashesHalfwayTowardsTheLevel)
{
    struct Case {
        unsigned level;
        uint16_t from, to;
    } cases[] = {
        {0xFF, 0xFFFF, 0xEEEE}, {0xFF, 0x0000, 0x7777}, {0x00, 0xFFFF, 0x7777},
        {0x00, 0x0000, 0x0000},
        {0x88, 0x1234, 0x4556},  // each half: old / 2 + 8 / 2
        {0x2A, 0xF00F, 0x851C},  // level's halves 2 and 0xA add 1 and 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        eink_set_rect(0, 0, 600, 800, c.from);
        EXPECT_EQ(eink_mask(c.level), 0);
        EXPECT_EQ(panel_difference(memory(), PanelImage(600, 800, c.to)), "");
        eink_update(0);
        EXPECT_EQ(take_requests(), (Requests{"260 0 0 600 800"}));
    }
}

// A panel of another size than the 600 x 800 of the other tests, to catch dimensions fixed in the
// driver.
class SmallPanel : public OpenPanel {
protected:
    SmallPanel() : OpenPanel(small_device(400, 300)) {}
};

TEST_F(SmallPanel, MaskMarksTheReportedScreenDirty)
{
    EXPECT_EQ(width(), 400u);
    eink_mask(0xFF);
    EXPECT_EQ(eink_update(0), 0);
    // The request must cover the 400 x 300 the device reports; a 600 x 800 one would be refused as
    // past the panel.
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 400 300"}));
    EXPECT_EQ(panel_difference(panel(), PanelImage(400, 300, 0xEEEE)), "");
}
