// devsim as people run it: a sandbox device made by init, updated by run
// through the stages the updater asks for, and read back by show; and the
// refusals that keep it away from anything but its own sandboxes.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/layout.h"
#include "platform/paths.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"
#include "tools/common/panel_png.h"

#if defined(DEVSIM_BIN) && defined(PKGTOOL_BIN)

namespace {

const uint32_t kBlocks = 7733248;  // devsim init's eMMC

RunResult tool(const char* program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

RunResult devsim(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    return tool(DEVSIM_BIN, args, env);
}

// A folder of its own under /tmp; the sandbox goes in "root" below it.
struct Workdir : TempDir {
    Workdir() : TempDir("devsim-test") {}
    std::string root() const { return path("root"); }
};

// The bytes at a module's place in the sandbox.
std::string at_place(const Workdir& w, int module, size_t length)
{
    const ModulePlace& p = g_modulePlaces[module];
    if (p.distance == 0)
        return read_range(w.root() + "/dev/mmcblk0p2", 0, length);
    return read_range(w.root() + "/dev/mmcblk0", (uint64_t)kBlocks * 512 - p.distance, length);
}

// The lines of `text` from the one starting with `first` up to the next
// empty line.
std::string block_from(const std::string& text, const std::string& first)
{
    size_t start = text.find(first);
    if (start == std::string::npos)
        return "";
    size_t end = text.find("\n\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Module {
    const char* tag;
    int module;
    size_t size;
    int version;
};

std::string make_package(const Workdir& w, const std::vector<Module>& modules)
{
    std::vector<std::string> args = {"create", w.path("update.img")};
    for (const Module& m : modules)
        args.push_back(std::string(m.tag) + "=" + w.put(m.tag, pattern(m.size, m.module)) + "@" +
                       std::to_string(m.version));
    RunResult r = tool(PKGTOOL_BIN, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return w.path("update.img");
}

const std::vector<Module> kTwoStage = {
    {"boot", MODULE_BOOT, 200 * 1024, 3},
    {"rckn", MODULE_REC_KERNEL, 300 * 1024, 2},
    {"kn", MODULE_KERNEL, 400 * 1024 + 7, 7},
    {"logo", MODULE_LOGO, 600 * 800 * 2, 1},
    {"fs", MODULE_FILE_SYSTEM, 3 * 1024 * 1024 + 5, 12},
};

}  // namespace

// The everyday two-stage update: a package that changes boot and the
// recovery kernel takes two runs of the updater, the second after the reboot
// the first asked for, and show reads back the version table both left.
TEST(Devsim, TwoStageRunEndsWithTheVersionTableShowReads)
{
    Workdir w;
    std::string package = make_package(w, kTwoStage);
    RunResult init = devsim({"init", w.root()});
    ASSERT_EQ(init.status, 0) << init.err;

    RunResult run = devsim({"run", w.root(), package});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string stage1 = block_from(run.out, "stage 1: updater 0 /mnt/updatesd/update.img\n");
    std::string stage2 = block_from(run.out, "stage 2: updater 0 /mnt/updatesd/update.img\n");
    EXPECT_NE(stage1.find("  exit status  0: first stage done"), std::string::npos) << run.out;
    EXPECT_NE(stage1.find("  written      boot, recovery kernel\n"), std::string::npos) << run.out;
    EXPECT_NE(stage1.find("  LED          5\n"), std::string::npos) << run.out;
    EXPECT_NE(stage1.find("  reboot       yes, reboot flag 1"), std::string::npos) << run.out;
    EXPECT_NE(stage2.find("  exit status  1: The End"), std::string::npos) << run.out;
    EXPECT_NE(stage2.find("  written      kernel, logo, file system\n"), std::string::npos) << run.out;
    EXPECT_NE(stage2.find("  reboot       yes, reboot flag 0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("stage 3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("update done in 2 stages\n"), std::string::npos) << run.out;

    // The updater ran on this sandbox's images and nowhere else.
    for (const Module& m : kTwoStage) {
        SCOPED_TRACE(m.tag);
        EXPECT_TRUE(at_place(w, m.module, m.size) == pattern(m.size, m.module));
    }
    EXPECT_EQ(read_file(w.root() + "/var/log/reboot.log"), "reboot\nreboot\n");
    std::string log1 = read_file(w.root() + "/var/log/updater-stage1.log");
    std::string log2 = read_file(w.root() + "/var/log/updater-stage2.log");
    EXPECT_NE(log1.find("Updating RecKernel..."), std::string::npos);
    EXPECT_EQ(log1.find("[ Kernel  ]"), std::string::npos);
    EXPECT_NE(log2.find("The End"), std::string::npos);
    std::vector<uint8_t> grey;
    unsigned width = 0, height = 0;
    std::string error;
    ASSERT_EQ(panel_png_read(w.root() + "/screen.png", &grey, &width, &height, &error), 0) << error;
    EXPECT_EQ(width, 600u);
    EXPECT_EQ(height, 800u);

    RunResult show = devsim({"show", w.root()});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(block_from(show.out, "version table"),
              "version table (sector 7731195)\n"
              "  boot  boot                            3\n"
              "  hard  hard info                       0\n"
              "  oem   OEM info                        0\n"
              "  rckn  recovery kernel                 2\n"
              "  rcfs  recovery file system            0\n"
              "  kn    kernel                          7\n"
              "  logo  logo                            1\n"
              "  fs    file system                    12\n")
        << show.out;
    // 7733248 blocks: partition 1 gets (7552 - 1200) cylinders less 32 sectors.
    EXPECT_NE(show.out.find("  1  0x83  no                32      6504416   3.1 GiB\n"
                            "  2  0x83  no           6504448       819200   400 MiB\n"
                            "  3  0x83  no           7323648       102400    50 MiB\n"
                            "  4  0x83  no           7426048       102400    50 MiB\n"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("reboot flag  0\nLED          5\n"), std::string::npos) << show.out;

    // The eMMC image on its own reads the same, without the flag and LED
    // that live outside it.
    RunResult image = devsim({"show", w.root() + "/dev/mmcblk0"});
    ASSERT_EQ(image.status, 0) << image.err;
    size_t from = show.out.find("\neMMC  "), to = show.out.find("\nreboot flag");
    EXPECT_EQ(image.out, "eMMC image " + w.root() + "/dev/mmcblk0" + show.out.substr(from, to - from) +
                             "\nreboot flag and LED: not on the eMMC\n");
}

namespace {

// The bytes a stage's report says it read from the card; -1 without the line.
long long card_read(const std::string& stage)
{
    size_t at = stage.find("  card read    ");
    if (at == std::string::npos)
        return -1;
    std::string figure = stage.substr(at + 15, stage.find(" bytes\n", at) - at - 15);
    return figure.find_first_not_of("0123456789") == std::string::npos && !figure.empty()
               ? std::stoll(figure)
               : -1;
}

// The bytes every read of every thread of the updater returned from the
// card's package in one run of it on `root`, as strace counts them.
long long straced_card_read(const std::string& strace, const Workdir& w, const std::string& root)
{
    // A file per thread (-ff): no call is cut in two by another thread's.
    std::string traces = w.path("trace");
    std::filesystem::remove_all(traces);
    std::filesystem::create_directory(traces);
    RunResult r = run_program({strace, "-ff", "-y", "-e", "trace=read,pread64,readv,preadv,preadv2", "-o",
                               traces + "/t", UPDATER_BIN, "0", "/mnt/updatesd/update.img"},
                              {"UPDATER_ROOT=" + root});
    EXPECT_LT(r.status, 2) << r.err;
    std::string card = "<" + root + "/mnt/updatesd/update.img>, ";
    long long bytes = 0;
    for (const auto& file : std::filesystem::directory_iterator(traces)) {
        std::string text = read_file(file.path().string());
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            size_t result = line.rfind(" = ");
            if (line.find(card) != std::string::npos && result != std::string::npos)
                bytes += std::max(0LL, atoll(line.c_str() + result + 3));
        }
    }
    return bytes;
}

}  // namespace

// What each stage reads from the update card: the check reads the whole
// package but the modules the device holds already (the second stage's
// device holds those the first wrote), and the write reads each module it
// writes once more (on the writer's thread of its own), with the header and
// the stream's whole 4 KiB blocks around each seek besides.  The figure is
// every read the updater made, as strace counts them on a run of its own on
// a device like it.
TEST(Devsim, EachStageTellsTheBytesItReadFromTheCard)
{
    Workdir w;
    std::string package = make_package(w, kTwoStage);
    long long size = (long long)std::filesystem::file_size(package);
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    RunResult run = devsim({"run", w.root(), package});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // boot and the recovery kernel in the first stage, the rest in the second.
    const std::vector<std::vector<size_t>> written = {{0, 1}, {2, 3, 4}};
    std::vector<long long> told;
    for (size_t s = 0; s < written.size(); ++s) {
        SCOPED_TRACE("stage " + std::to_string(s + 1));
        std::string stage = block_from(run.out, "stage " + std::to_string(s + 1) + ":");
        long long least = size;
        for (size_t m : written[s])
            least += (long long)kTwoStage[m].size;
        for (size_t e = 0; e < s; ++e)
            for (size_t m : written[e])
                least -= (long long)kTwoStage[m].size;
        told.push_back(card_read(stage));
        EXPECT_GE(told.back(), least) << stage;
        EXPECT_LE(told.back(), least + 4096 * (4 + 4 * (long long)kTwoStage.size())) << stage;
    }

    std::string strace = strace_program();
    if (strace.empty())
        GTEST_SKIP() << "needs strace for the exact figures";
    std::string again = w.path("again");
    ASSERT_EQ(devsim({"init", again}).status, 0);
    ASSERT_TRUE(std::filesystem::copy_file(package, again + "/mnt/updatesd/update.img"));
    for (size_t s = 0; s < told.size(); ++s)
        EXPECT_EQ(straced_card_read(strace, w, again), told[s]) << "stage " << s + 1;
}

// A devsim that is traced itself cannot trace the updater: the stages run
// all the same and say the figure is missing.
TEST(Devsim, UntraceableUpdaterRunsUncounted)
{
    std::string strace = strace_program();
    if (strace.empty())
        GTEST_SKIP() << "needs strace";
    Workdir w;
    std::string package = make_package(w, kTwoStage);
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    RunResult run = tool(strace.c_str(), {"-f", "-o", "/dev/null", DEVSIM_BIN, "run", w.root(), package},
                         {asan_options_without_leak_check()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, "  card read    not counted: the updater could not be traced"), 2u) << run.out;
    EXPECT_NE(run.out.find("update done in 2 stages\n"), std::string::npos) << run.out;
}

// One row per way a run can end: how many stages, what each wrote, the LED.
struct RunCase {
    const char* name;
    std::vector<Module> modules;
    bool factory;
    std::vector<std::string> written;  // per stage
    const char* led;
    const char* rebootLog;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevsimRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(DevsimRun, StagesAsTheUpdaterAsks)
{
    const RunCase& c = GetParam();
    Workdir w;
    std::string package = make_package(w, c.modules);
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    std::vector<std::string> args = {"run", w.root(), package};
    if (c.factory)
        args.push_back("--factory");
    RunResult run = devsim(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, "\nstage "), c.written.size()) << run.out;
    for (size_t s = 0; s < c.written.size(); ++s) {
        std::string stage = block_from(run.out, "stage " + std::to_string(s + 1) + ":");
        EXPECT_NE(stage.find("  written      " + c.written[s] + "\n"), std::string::npos) << stage;
    }
    EXPECT_EQ(read_file(w.root() + "/sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness"),
              std::string(c.led) + "\n");
    EXPECT_EQ(read_file(w.root() + "/var/log/reboot.log"), c.rebootLog);
    EXPECT_NE(run.out.find("  LED          " + std::string(c.led) + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DevsimRun,
    ::testing::Values(
        RunCase{"FactoryInOneRun", kTwoStage, true,
                {"boot, recovery kernel, kernel, logo, file system"}, "3", ""},
        RunCase{"NormalWithoutBootOrRecoveryInOneRun",
                {{"oem", MODULE_OEM_INFO, 1152, 4}, {"kn", MODULE_KERNEL, 5000, 8}},
                false, {"OEM info, kernel"}, "5", "reboot\n"}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A device that asks for a restart after every run is run a few times, then
// given up on, not looped on for ever.  The stand-in updater records how it
// was started.
TEST(Devsim, RunGivesUpOnADeviceThatKeepsRestarting)
{
    Workdir w;
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    std::string fake = w.put("updater",
                             "#!/bin/sh\n"
                             "echo \"$UPDATER_ROOT $*\" >> '" + w.path("calls") + "'\n"
                             "echo 1 > \"$UPDATER_ROOT/sys/class/misc/reboot-flag/reboot\"\n"
                             "echo reboot >> \"$UPDATER_ROOT/var/log/reboot.log\"\n"
                             "exit 0\n");
    chmod(fake.c_str(), 0755);
    std::string package = w.put("pkg.img", "not looked at");
    RunResult run = devsim({"run", w.root(), package, "--updater", fake});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("stopped after 3 stages"), std::string::npos) << run.out;
    std::string call = w.root() + " 0 /mnt/updatesd/pkg.img\n";
    EXPECT_EQ(read_file(w.path("calls")), call + call + call);
    EXPECT_EQ(read_file(w.root() + "/mnt/updatesd/pkg.img"), "not looked at");
    // The environment's variable works as the option does.
    RunResult byEnv = devsim({"run", w.root(), package}, {"DEVSIM_UPDATER=" + fake});
    EXPECT_EQ(byEnv.status, 1);
    EXPECT_EQ(read_file(w.path("calls")), call + call + call + call + call + call);
}

// An update counts as done only when it ended as the updater ends a complete
// one, never because the words "The End" turn up somewhere in its output: a
// package's name and the values of wfconf.ini are printed too, and a
// stand-in updater can print anything.
struct ForgedEnd {
    const char* name;
    const char* package;   // its file name
    bool wellFormed;       // else a few bytes the updater refuses
    const char* wfconf;    // nullptr: none on the card
    const char* updater;   // nullptr: the real one; else a stand-in's script body
};

void PrintTo(const ForgedEnd& f, std::ostream* os)
{
    *os << f.name;
}

const char kClaimsTheEnd[] =
    "printf -- '----------------------------------------------\\n\\n"
    "------               The End         ---------\\n\\n"
    "----------------------------------------------\\n'\n"
    "cp \"$UPDATER_ROOT/dev/fb0\" \"$UPDATER_ROOT/dev/fb0.panel\"\n"
    "echo reboot >> \"$UPDATER_ROOT/var/log/reboot.log\"\n"
    "exit 1\n";

class DevsimForgedEnd : public ::testing::TestWithParam<ForgedEnd> {};

TEST_P(DevsimForgedEnd, IsNotAnUpdateDone)
{
    const ForgedEnd& f = GetParam();
    Workdir w;
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    std::string package = w.path(f.package);
    if (f.wellFormed)
        ASSERT_EQ(rename(make_package(w, {{"kn", MODULE_KERNEL, 5000, 8}}).c_str(), package.c_str()), 0);
    else
        w.put(f.package, "The End");
    if (f.wfconf)
        write_file(w.root() + WAVEFORM_CONFIG, f.wfconf);
    std::vector<std::string> args = {"run", w.root(), package};
    if (f.updater) {
        std::string fake = w.put("updater", std::string("#!/bin/sh\n") + f.updater);
        chmod(fake.c_str(), 0755);
        args.push_back("--updater");
        args.push_back(fake);
    }

    RunResult run = devsim(args);

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("update done"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("update NOT done"), std::string::npos) << run.out;
    if (f.updater == nullptr)
        EXPECT_EQ(run.out.find(": The End"), std::string::npos) << run.out;
    else
        EXPECT_NE(run.out.find("does not record the package's kernel\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevsimForgedEnd,
    ::testing::Values(
        ForgedEnd{"RefusedPackageNamedTheEnd", "The End.img", false, nullptr, nullptr},
        ForgedEnd{"RefusedPackageNamedLikeClosingLines",
                  "------               The End         ---------", false, nullptr, nullptr},
        ForgedEnd{"WaveformValueSaysTheEnd", "update.img", false,
                  "wf_wbf=The End\nwf_info=The End\n", nullptr},
        // Every line of a complete end, and a reboot, but no version table.
        ForgedEnd{"StandInClaimsTheEndWritesNoTable", "update.img", true, nullptr, kClaimsTheEnd}),
    [](const ::testing::TestParamInfo<ForgedEnd>& info) { return std::string(info.param.name); });

// A card that fills up while the package is copied: the run says why with
// the error the card gave, and leaves no half package behind.  A file size
// limit stands for the full card: the copy's write is cut short there and
// the next one fails (SIGXFSZ ignored, as on a full card nothing is sent).
TEST(Devsim, FullCardIsReportedAndLeavesNoHalfPackage)
{
    Workdir w;
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    std::string package = w.put("big.img", pattern(300000, 1));
    std::string command = "trap '' XFSZ; ulimit -f 200; exec '" + std::string(DEVSIM_BIN) +
                          "' run '" + w.root() + "' '" + package + "'";
    RunResult run = run_program({"/bin/sh", "-c", command});
    std::string card = w.root() + "/mnt/updatesd/big.img";
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, "devsim run: cannot copy " + package + " to " + card + ": File too large\n");
    EXPECT_FALSE(file_exists(card));
    EXPECT_FALSE(file_exists(w.root() + "/var/log/updater-stage1.log"));
    EXPECT_FALSE(file_exists(w.path("linked-dev/var/log/updater-stage1.log")));
    EXPECT_FALSE(file_exists(w.path("outside-dev/fb0.log")));
    EXPECT_FALSE(file_exists(w.path("outside-card/pkg.img")));
}

TEST(Devsim, InitMakesTheDeviceAskedFor)
{
    Workdir w;
    RunResult r = devsim({"init", w.root(), "--blocks", "4194304", "--panel=758x1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((w.root() + "/dev/mmcblk0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4194304ll * 512);
    EXPECT_LT(st.st_blocks, 64);  // sparse
    EXPECT_EQ(read_file(w.root() + "/sys/block/mmcblk0/size"), "4194304\n");
    EXPECT_EQ(read_file(w.root() + "/sys/class/graphics/fb0/virtual_size"), "758,1024\n");
    EXPECT_EQ(read_file(w.root() + "/sys/class/misc/reboot-flag/reboot"), "0\n");
    // No link anywhere: a stub written over one would overwrite this PC's
    // own file.  mkdosfs is a script that runs this PC's mkfs.fat.
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.root()))
        EXPECT_FALSE(e.is_symlink()) << e.path();
    std::string script = read_file(w.root() + "/sbin/mkdosfs");
    std::string run = "\nexec " + sandbox_host_mkfs_fat() + " \"$@\"\n";
    if (!sandbox_host_mkfs_fat().empty()) {
        EXPECT_EQ(script.substr(script.size() - std::min(script.size(), run.size())), run) << script;
    }
    // Before any run: no table, no records, and show says so.
    RunResult show = devsim({"show", w.root()});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("eMMC  4194304 blocks (2.0 GiB)\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("  no entries"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("version table (sector 4192251): none"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("serial number (sector 4192250)    not read"), std::string::npos)
        << show.out;
}

// Nothing but a folder devsim init made is run or shown, and usage errors
// are told apart from failed checks.
TEST(Devsim, CommandLineAndRefusals)
{
    Workdir w;
    ASSERT_EQ(devsim({"init", w.root()}).status, 0);
    std::string package = w.put("pkg.img", "x");
    mkdir(w.path("plain").c_str(), 0755);
    // A copy of the sandbox whose eMMC is a link: it could lead to a disk.
    ASSERT_EQ(system(("cp -a '" + w.root() + "' '" + w.path("linked") + "'").c_str()), 0);
    unlink(w.path("linked/dev/mmcblk0").c_str());
    ASSERT_EQ(symlink("/dev/null", w.path("linked/dev/mmcblk0").c_str()), 0);
    // Copies whose device folder or update card lie outside, linked in.
    for (const char* copy : {"linked-dev", "linked-card"})
        ASSERT_EQ(system(("cp -a '" + w.root() + "' '" + w.path(copy) + "'").c_str()), 0);
    ASSERT_EQ(rename(w.path("linked-dev/dev").c_str(), w.path("outside-dev").c_str()), 0);
    ASSERT_EQ(symlink(w.path("outside-dev").c_str(), w.path("linked-dev/dev").c_str()), 0);
    ASSERT_EQ(rename(w.path("linked-card/mnt/updatesd").c_str(), w.path("outside-card").c_str()), 0);
    ASSERT_EQ(symlink(w.path("outside-card").c_str(), w.path("linked-card/mnt/updatesd").c_str()), 0);
    // A name the updater takes, through a link to one it does not.
    mkdir(w.path("with space").c_str(), 0755);
    mkdir(w.path("with space/empty").c_str(), 0755);
    ASSERT_EQ(symlink(w.path("with space").c_str(), w.path("spaced").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* saying;  // in standard output, or error when failing
    } cases[] = {
        {{"--help"}, 0, "init ROOT"},
        {{"init", "--help"}, 0, "--blocks N"},
        {{"run", "--help"}, 0, "updater-stageN.log"},
        {{"show", "--help"}, 0, "usage: devsim show ROOT"},
        {{"init"}, 2, "give one ROOT"},
        {{"init", w.path("new"), "--blocks", "2097151"}, 2, "--blocks takes"},
        {{"init", w.path("new"), "--blocks"}, 2, "needs a value"},
        {{"init", w.path("new"), "--panel", "600"}, 2, "--panel takes"},
        {{"init", w.path("new two")}, 2, "holds ' '"},
        {{"init", "/"}, 2, "own root"},
        {{"init", w.root()}, 1, "not an empty folder"},
        {{"init", w.path("spaced/new")}, 1, "which the updater cannot take as a sandbox root"},
        {{"init", w.path("spaced/empty")}, 1, "which the updater cannot take as a sandbox root"},
        {{"run", w.root()}, 2, "give a sandbox ROOT and a package"},
        {{"run", w.root(), package, "--colour"}, 2, "unknown option"},
        {{"run", "/", package}, 1, "own root"},
        {{"run", w.path("plain"), package}, 1, "not a sandbox device made by devsim init"},
        {{"run", w.path("linked"), package}, 1, "dev/mmcblk0 is missing or not a plain file"},
        {{"run", w.path("linked-dev"), package}, 1, "linked-dev/dev/mmcblk0 is missing or not a plain file"},
        {{"show", w.path("linked-dev")}, 1, "linked-dev/dev/mmcblk0 is missing or not a plain file"},
        {{"run", w.path("linked-card"), package}, 1, "linked-card/mnt/updatesd/ is missing or not a plain folder"},
        {{"run", w.root(), w.path("nosuch.img")}, 1, "cannot read"},
        {{"run", w.root(), package, "--updater", w.path("nosuch")}, 1, "cannot run the updater"},
        {{"run", w.root(), w.put(std::string(250, 'p'), "x")}, 2, "shorter than 256"},
        {{"show", w.path("plain")}, 1, "not a sandbox device"},
        {{"show", "/"}, 1, "own root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
        RunResult r = devsim(c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.saying), std::string::npos) << text;
    }
    EXPECT_FALSE(file_exists(w.path("new")));
    // Refused before anything was made there.
    EXPECT_FALSE(file_exists(w.path("with space/new")));
    EXPECT_FALSE(file_exists(w.path("with space/empty/dev")));
    EXPECT_FALSE(file_exists(w.root() + "/var/log/updater-stage1.log"));
    EXPECT_FALSE(file_exists(w.path("linked-dev/var/log/updater-stage1.log")));
    EXPECT_FALSE(file_exists(w.path("outside-dev/fb0.log")));
    EXPECT_FALSE(file_exists(w.path("outside-card/pkg.img")));
}

// devsim board's kept eMMC is looked at before anything is fetched or booted.
TEST(Devsim, BoardRefusesAnEmmcItCannotBootOn)
{
    Workdir w;
    std::string package = w.put("pkg.img", "x");
    std::string odd = w.put("odd.img", "");
    ASSERT_EQ(truncate(odd.c_str(), (1ll << 30) + 512), 0);
    std::string small = w.put("small.img", "");
    ASSERT_EQ(truncate(small.c_str(), 512ll << 20), 0);
    mkdir(w.path("folder").c_str(), 0755);
    struct Case {
        std::vector<std::string> more;
        int status;
        const char* saying;
    } cases[] = {
        {{"--emmc", w.path("nosuch.img")}, 1, "nosuch.img cannot be found"},
        {{"--emmc", w.path("folder")}, 1, "is not an eMMC image (not a file)"},
        {{"--emmc", odd}, 1, "is not an eMMC image of 1, 2 or 4 GiB (1073742336 bytes)"},
        {{"--emmc", small}, 1, "is not an eMMC image of 1, 2 or 4 GiB"},
        {{"--emmc", odd, "--card-size", "1G"}, 2, "leave out --card-size"},
        {{"--emmc"}, 2, "needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more[0] + " " + c.more.back());
        std::vector<std::string> args = {"board", w.path("board"), package};
        args.insert(args.end(), c.more.begin(), c.more.end());
        RunResult r = devsim(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.saying), std::string::npos) << r.err;
    }
    EXPECT_FALSE(file_exists(w.path("board")));
    EXPECT_NE(devsim({"board", "--help"}).out.find("--emmc IMAGE"), std::string::npos);
}

#endif  // DEVSIM_BIN && PKGTOOL_BIN
