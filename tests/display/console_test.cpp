// The text console through epd_display: where the cursor goes, which cells
// get which glyph (compared with the font table), and the one refresh each
// message asks for.
#include <functional>

#include "display/display.h"
#include "fixtures/stdout_capture.h"
#include "tests/display/eink_fixture.h"

struct Cells {
    int column, row;
    std::string text;
};

struct ConsoleCase {
    const char* name;
    int x, y;                    // cursor before
    std::function<void()> show;  // the message
    int endX, endY;              // cursor after
    Requests refresh;
    std::vector<Cells> drawn;
    std::string out = "";        // standard output
};

static std::function<void()> text(const std::string& t)
{
    return [t] { epd_display("%s", t.c_str()); };
}

static const std::string kFifty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

void PrintTo(const ConsoleCase& c, std::ostream* os)
{
    *os << c.name;
}

class Console : public OpenPanel, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(Console, DrawsMovesAndRefreshes)
{
    const ConsoleCase& c = GetParam();
    epd_set_xypoint(c.x, c.y);
    std::string out = stdout_captured(c.show);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(epd_get_xpoint(), c.endX);
    EXPECT_EQ(epd_get_ypoint(), c.endY);
    EXPECT_EQ(take_requests(), c.refresh);
    PanelImage want(600, 800);
    for (const Cells& cells : c.drawn)
        want.put_text(cells.column, cells.row, cells.text);
    EXPECT_EQ(panel_difference(memory(), want), "");
}

INSTANTIATE_TEST_SUITE_P(
    Eink, Console,
    ::testing::Values(
        ConsoleCase{"ThreeCharacters", 0, 0, text("abc"), 3, 0, {"260 0 0 36 22"}, {{0, 0, "abc"}}},
        ConsoleCase{"LineEndingInALineFeed", 0, 2, text("I will not reboot!\n"), 0, 3,
                    {"260 0 44 600 22"}, {{0, 2, "I will not reboot!"}}},
        ConsoleCase{"BannerAfterTwoEmptyRows", 0, 0,
                    [] { epd_display("\n\n--Updater Version--:%s-%s\n", "Jun  8 2011", "04:03:07"); },
                    0, 3, {"260 0 0 600 66"}, {{0, 2, "--Updater Version--:Jun  8 2011-04:03:07"}}},
        ConsoleCase{"Percentage", 10, 4, [] { epd_display("%d%%", 37); }, 13, 4,
                    {"260 120 88 36 22"}, {{10, 4, "37%"}}},
        ConsoleCase{"LineFeedAloneInsideARow", 7, 2, text("\n"), 0, 3, {"260 0 44 600 22"}, {}},
        ConsoleCase{"TextInsideARowEndingInALineFeed", 3, 1, text("ab\n"), 0, 2,
                    {"260 0 22 600 22"}, {{3, 1, "ab"}}},
        ConsoleCase{"EmptyText", 4, 5, text(""), 4, 5, {"260 0 110 600 22"}, {}},
        ConsoleCase{"WrapRightAfterTheLastCell", 0, 0, text(kFifty), 0, 1, {"260 0 0 600 22"},
                    {{0, 0, kFifty}}},
        ConsoleCase{"LineFeedAfterAFullRow", 0, 0, text(kFifty + "\n"), 0, 2, {"260 0 0 600 44"},
                    {{0, 0, kFifty}}},
        ConsoleCase{"WrapThenMore", 48, 3, text("abcd"), 2, 4, {"260 0 66 600 22"},
                    {{48, 3, "ab"}, {0, 4, "cd"}}},
        // Byte 0xB0 is glyph 176, at byte 7744 of the table; carriage
        // return and tab are glyphs too and move one cell like any other.
        ConsoleCase{"HighByte", 0, 0, text("\xb0"), 1, 0, {"260 0 0 12 22"}, {{0, 0, "\xb0"}}},
        ConsoleCase{"TabAndCarriageReturn", 2, 0, text("a\tb\rc"), 7, 0, {"260 24 0 60 22"},
                    {{2, 0, "a\tb\rc"}}},
        // Below the last whole row (36 on 800 pixels) nothing is drawn, but
        // the cursor moves on and the refresh is refused as past the panel.
        ConsoleCase{"LastWholeRow", 0, 35, text("x\ny"), 1, 36, {"260 0 770 12 22"},
                    {{0, 35, "x"}}},
        ConsoleCase{"BelowTheLastWholeRow", 0, 36, text("abc"), 3, 36, {}, {}, "over flow\n"},
        // A cursor put past the row's end or before the screen draws nothing.
        ConsoleCase{"CursorPastTheRow", 60, 1, text("a"), 0, 2, {"260 0 22 600 22"}, {}},
        ConsoleCase{"CursorBeforeTheScreen", -1, -1, text("a"), 0, -1, {"260 -12 -22 12 22"}, {}}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

TEST_F(OpenPanel, LongTextIsCutAndStaysInTheBuffer)
{
    // 2047 characters are kept: 40 full rows and 47 cells; 36 rows fit.
    std::string longText(3000, 'W');
    std::string out = stdout_captured([&] { epd_display("%s", longText.c_str()); });
    EXPECT_EQ(epd_get_xpoint(), 47);
    EXPECT_EQ(epd_get_ypoint(), 40);
    EXPECT_EQ(out, "over flow\n");
    EXPECT_EQ(take_requests(), Requests{});
    PanelImage want(600, 800);
    for (int row = 0; row < 36; ++row)
        want.put_text(0, row, std::string(50, 'W'));
    EXPECT_EQ(panel_difference(memory(), want), "");
    EXPECT_EQ(sandbox.read("dev/fb0").size(), 960000u);
}

TEST_F(OpenPanel, GlyphsPaintTheirWholeCell)
{
    // Progress in place: each percentage is drawn over the one before.
    int x = epd_get_xpoint(), y = epd_get_ypoint();
    epd_display("%d%%", 88);
    epd_set_xypoint(x, y);
    epd_display("%d%%", 1);
    PanelImage want(600, 800);
    want.put_text(0, 0, "1%%");  // the second "%" is left of "88%"
    EXPECT_EQ(panel_difference(memory(), want), "");
    EXPECT_EQ(panel_difference(panel(), want), "");
    EXPECT_EQ(take_requests(), (Requests{"260 0 0 36 22", "260 0 0 24 22"}));
}

TEST_F(OpenPanel, RefreshedTextReachesThePanel)
{
    epd_display("\n\n--Updater Version--:%s-%s\n", "Jun  8 2011", "04:03:07");
    epd_display("Adjusting the voltage !\n");
    PanelImage want(600, 800);
    want.put_text(0, 2, "--Updater Version--:Jun  8 2011-04:03:07");
    want.put_text(0, 3, "Adjusting the voltage !");
    EXPECT_EQ(panel_difference(panel(), want), "");
    // Drawn but not refreshed stays off the glass.
    display_char2fonts(std::string(2048, '\0').replace(0, 3, "xyz").c_str());
    EXPECT_EQ(panel_difference(panel(), want), "");
    want.put_text(0, 4, "xyz");
    EXPECT_EQ(panel_difference(memory(), want), "");
}

TEST(ConsoleInit, WhitensTheBufferAndGoesHome)
{
    std::vector<uint16_t> buffer(600 * 800 + 2, 0x0000);
    epd_set_xypoint(3, 3);
    EXPECT_EQ(epb_textfont_init(buffer.data() + 1, 600, 800), 1);
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    EXPECT_EQ(buffer.front(), 0x0000);
    EXPECT_EQ(buffer.back(), 0x0000);
    for (size_t k = 1; k <= 600 * 800; ++k)
        ASSERT_EQ(buffer[k], 0xFFFF) << k;
    epb_textfont_detach();  // the buffer goes away with this test
}
