// What a run of the updater leaves on the emulated panel: the texts of its
// messages in the 12x22 font, one area refresh per message, and a picture of
// it that devsim draws for people.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "fixtures/package_signing.h"
#include "platform/paths.h"
#include "tests/common/sandbox.h"
#include "tests/display/panel_model.h"

#if defined(DEVSIM_BIN) && __has_include(<png.h>)
#include "tools/common/panel_png.h"
#define HAVE_DEVSIM 1
#endif

namespace {

// The banner's build date and time, as the run printed them: the line after
// "updater:" holds "DATE.TIME".
bool build_stamp(const std::string& out, std::string* date, std::string* time)
{
    size_t at = out.find("\nupdater:\n");
    if (at == std::string::npos)
        return false;
    at += 10;
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    size_t dot = line.rfind('.');
    if (dot == std::string::npos)
        return false;
    *date = line.substr(0, dot);
    *time = line.substr(dot + 1);
    return true;
}

PanelImage panel_of(const Sandbox& s)
{
    return PanelImage::from_bytes(s.read("dev/fb0.panel"), 600, 800);
}

PanelImage memory_of(const Sandbox& s)
{
    return PanelImage::from_bytes(s.read("dev/fb0"), 600, 800);
}

// Row 2 (pixels 44 to 65) holds the banner with its build stamp.
const unsigned kBannerTop = 44, kBannerBottom = 66;

}  // namespace

TEST(DisplayRun, VoltageMarkerShowsBannerAndMarkerTexts)
{
    Sandbox s;
    s.write(VOLTAGE_MARKER + 1, "");
    RunResult r = s.run_updater({"0", "/mnt/updatesd/pkg.img"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string date, time;
    ASSERT_TRUE(build_stamp(r.out, &date, &time)) << r.out;

    PanelImage want(600, 800);
    want.put_text(0, 2, "--Updater Version--:" + date + "-" + time);
    want.put_text(0, 3, "Adjusting the voltage !");
    want.put_text(0, 4, "I will not reboot!");
    EXPECT_EQ(panel_difference(panel_of(s), want), "");
    EXPECT_EQ(panel_difference(memory_of(s), want), "");
    EXPECT_EQ(s.read("dev/fb0.log"),
              "100 0\n259 1\n260 0 0 600 66\n260 0 66 600 22\n260 0 88 600 22\n");
}

TEST(DisplayRun, BlockLinesFollowTheBanner)
{
    Sandbox s;
    RunResult r = s.run_updater({"0", "/mnt/updatesd/missing.img"});
    std::string date, time;
    ASSERT_TRUE(build_stamp(r.out, &date, &time)) << r.out;
    std::vector<std::string> log = log_lines(s.read("dev/fb0.log"));
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
              (std::vector<std::string>{"100 0", "259 1", "260 0 0 600 66", "260 0 66 600 66"}));

    // The rows these messages drew; what later steps show comes below them.
    PanelImage want(600, 800);
    want.put_text(0, 2, "--Updater Version--:" + date + "-" + time);
    want.put_text(0, 3, "[Built-in Memory]");
    want.put_text(0, 4, "block:7733248");
    want.put_text(0, 5, "bytes:3959422976");
    PanelImage got = panel_of(s);
    got.fill_rows(6 * CELL_H, 800, 0xFFFF);
    EXPECT_EQ(panel_difference(got, want), "");
}

// A panel of another depth is refused: the run goes on with standard output
// alone and never touches the panel.
TEST(DisplayRun, PanelOfAnotherDepthLeavesStandardOutputAlone)
{
    SandboxOptions deep;
    deep.bitsPerPixel = 32;
    Sandbox usual, other(deep);
    for (const Sandbox* s : {&usual, &other})
        s->write(VOLTAGE_MARKER + 1, "");
    RunResult a = usual.run_updater({"0", "/mnt/updatesd/pkg.img"});
    RunResult b = other.run_updater({"0", "/mnt/updatesd/pkg.img"});
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(scrub_build_stamp(b.out), scrub_build_stamp(a.out));
    EXPECT_FALSE(file_exists(other.path("dev/fb0.log")));
    EXPECT_FALSE(file_exists(other.path("dev/fb0.panel")));
    EXPECT_EQ(other.read("dev/fb0"), std::string(600 * 800 * 4, '\0'));
}

// The check of a signed package on a keyed device, before anything else is
// written: row 6, after the block lines, says it is checking, its
// percentage redrawn in place at every 5 % (each 256 KiB read of this
// package is under 5 % of it, so every step from 0 to 95 shows once), then
// 100% and the row ends.  A package whose last byte was flipped reads to
// its end too and keeps 95%, its reason on the rows below.  A package
// without a manifest is refused before any check: the row shows the
// reason.  (A package without a manifest on a device without a key shows
// what it always did: Update.FileSystemProgressIsDrawnInPlace.)
TEST(DisplayRun, CheckOfASignedPackageShowsItsProgress)
{
    ASSERT_EQ(crypto_start(), 0);
    KeyPair key = key_pair_new();
    std::vector<PackageEntry> entries = {{"kn", 2, std::string(4096, 'k')},
                                         {"fs", 2, std::string(40 * 0x40000 + 1, 'f')}};
    std::string package = manifest_package_bytes(entries);
    package_sign_in_memory(&package, key, 0);
    std::string flipped = package;
    flipped.back() ^= 1;

    std::vector<std::string> checking = {"260 0 132 288 22", "260 288 132 24 22", "260 288 132 24 22"};
    for (int step = 10; step < 100; step += 5)
        checking.push_back("260 288 132 36 22");
    checking.push_back("260 0 132 600 22");
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::string package;
        std::string row6;
        const std::vector<std::string>& requests;  // after the block lines
    } cases[] = {
        {"signed", package, "Checking the package... 100%", checking},
        {"last byte flipped", flipped, "Checking the package... 95%", checking},
        {"no manifest", package_bytes(entries),
         std::string("bad package: it is not signed (it carries no manifest)").substr(0, 50), none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        s.write("etc/updater/trusted-keys", public_key_pem(key.pub));
        s.write("mnt/updatesd/update.img", c.package);
        RunResult r = s.run_updater({"0", "/mnt/updatesd/update.img"});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> log = log_lines(s.read("dev/fb0.log"));
        ASSERT_GE(log.size(), 4 + c.requests.size()) << r.out;
        EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 4 + (long)c.requests.size()),
                  c.requests);
        // No percentage's cells are refreshed.
        if (c.requests.empty()) {
            for (const std::string& line : log)
                EXPECT_EQ(line.find("260 288 "), std::string::npos) << line;
        }
        PanelImage want(600, 800);
        want.put_text(0, 3, "[Built-in Memory]");
        want.put_text(0, 4, "block:7733248");
        want.put_text(0, 5, "bytes:3959422976");
        want.put_text(0, 6, c.row6);
        PanelImage got = panel_of(s);
        for (PanelImage* image : {&want, &got}) {
            image->fill_rows(kBannerTop, kBannerBottom, 0xFFFF);
            image->fill_rows(7 * CELL_H, 800, 0xFFFF);
        }
        EXPECT_EQ(panel_difference(got, want), "");
    }
}

#ifdef HAVE_DEVSIM

namespace {

RunResult devsim(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {DEVSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string temp_png(const Sandbox& s, const char* name)
{
    return s.path(std::string("var/") + name);
}

}  // namespace

// The picture devsim draws of the voltage-marker run, with the banner row
// (which holds the build stamp) whitened, against the one kept in
// tests/e2e/data.  UPDATE_GOLDEN=1 writes it anew; look at it before keeping it.
TEST(DisplayShot, VoltageMarkerRunMatchesTheGoldenPicture)
{
    Sandbox s;
    s.write(VOLTAGE_MARKER + 1, "");
    ASSERT_EQ(s.run_updater({"0", "/mnt/updatesd/pkg.img"}).status, 0);
    std::string png = temp_png(s, "shot.png");
    RunResult shot = devsim({"shot", s.root(), png});
    ASSERT_EQ(shot.status, 0) << shot.err;

    std::vector<uint8_t> grey;
    unsigned w = 0, h = 0;
    std::string error;
    ASSERT_EQ(panel_png_read(png, &grey, &w, &h, &error), 0) << error;
    ASSERT_EQ(w, 600u);
    ASSERT_EQ(h, 800u);
    for (unsigned y = kBannerTop; y < kBannerBottom; ++y)
        for (unsigned x = 0; x < w; ++x)
            grey[(size_t)y * w + x] = 0xFF;

    std::string golden = TEST_SOURCE_DIR "/e2e/data/display_voltage_marker.png";
    if (getenv("UPDATE_GOLDEN") != nullptr) {
        PanelImage image(w, h);
        for (size_t k = 0; k < grey.size(); ++k)
            image.pixels[k] = (uint16_t)(grey[k] * 0x101);
        ASSERT_EQ(panel_png_write(golden, image.pixels.data(), w, h, &error), 0) << error;
    }
    std::vector<uint8_t> want;
    unsigned gw = 0, gh = 0;
    ASSERT_EQ(panel_png_read(golden, &want, &gw, &gh, &error), 0) << error;
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    size_t differ = 0;
    for (size_t k = 0; k < want.size(); ++k)
        differ += grey[k] != want[k];
    EXPECT_EQ(differ, 0u);
}

TEST(DisplayShot, DrawsPanelOrPixelMemoryInGrey)
{
    Sandbox s;
    std::string png = temp_png(s, "shot.png");
    // Before any run there is no panel to draw; the pixel memory is black.
    RunResult none = devsim({"shot", s.root(), png});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("dev/fb0.panel"), std::string::npos) << none.err;
    ASSERT_EQ(devsim({"shot", s.root(), png, "--memory"}).status, 0);
    std::vector<uint8_t> grey;
    unsigned w = 0, h = 0;
    std::string error;
    ASSERT_EQ(panel_png_read(png, &grey, &w, &h, &error), 0) << error;
    EXPECT_EQ(grey, std::vector<uint8_t>(600 * 800, 0x00));

    // Pixels drawn after the last refresh show in the memory, not the panel.
    s.write(VOLTAGE_MARKER + 1, "");
    ASSERT_EQ(s.run_updater({"0", "p"}).status, 0);
    write_range(s.path("dev/fb0"), 0, std::string("\x00\x77\x00\x00", 4));
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "--memory" : "panel");
        std::vector<std::string> args = {"shot", s.root() + "/", png};
        if (memory)
            args.push_back("--memory");
        ASSERT_EQ(devsim(args).status, 0);
        ASSERT_EQ(panel_png_read(png, &grey, &w, &h, &error), 0) << error;
        PanelImage source = memory ? memory_of(s) : panel_of(s);
        ASSERT_EQ(grey.size(), source.pixels.size());
        size_t differ = 0;
        for (size_t k = 0; k < grey.size(); ++k)
            differ += grey[k] != source.pixels[k] >> 8;
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(grey[0], memory ? 0x77 : 0xFF);
        EXPECT_EQ(grey[1], memory ? 0x00 : 0xFF);
    }
}

TEST(DisplayShot, CommandLine)
{
    Sandbox s;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* saying;  // in standard output, or error when failing
    } cases[] = {
        {{"--help"}, 0, "shot ROOT OUT.png"},
        {{"shot", "--help"}, 0, "--memory"},
        {{}, 2, "usage: devsim"},
        {{"nosuch"}, 2, "unknown command"},
        {{"shot"}, 2, "usage: devsim shot"},
        {{"shot", s.root()}, 2, "usage: devsim shot"},
        {{"shot", s.root(), "a.png", "b.png"}, 2, "usage: devsim shot"},
        {{"shot", s.root(), "a.png", "--colour"}, 2, "unknown option"},
        {{"shot", "/no/such/root", "/tmp/never.png"}, 1, "cannot read"},
        {{"shot", s.root(), s.root() + "/no/such/dir/a.png", "--memory"}, 1, "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        RunResult r = devsim(c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.saying), std::string::npos) << text;
    }
    s.write("sys/class/graphics/fb0/bits_per_pixel", "8\n");
    RunResult r = devsim({"shot", s.root(), temp_png(s, "a.png"), "--memory"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("only 16"), std::string::npos) << r.err;
}

#endif  // HAVE_DEVSIM
