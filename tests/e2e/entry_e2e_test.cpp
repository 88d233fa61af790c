// The ends of a run, seen from outside: exit status, standard output, the
// LED, the reboot stub and the untouched device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/paths.h"
#include "tests/common/sandbox.h"

static const char kLed[] = "sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness";

static std::string banner(const std::string& factory, const std::string& file)
{
    return "\n\n----------\nupdater:\nDATE.TIME\n------------\n\nfactoryMode : " + factory +
           "\nupdateFile : " + file + "\n";
}

TEST(EntryEnds, VoltageMarkerStopsBeforeAnything)
{
    Sandbox s;
    s.write(VOLTAGE_MARKER + 1, "");
    unlink(s.path("dev/mmcblk0").c_str());  // not even looked for
    RunResult r = s.run_updater({"1", "/mnt/updatesd/pkg.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(scrub_build_stamp(r.out), banner("1", "/mnt/updatesd/pkg.img"));
    EXPECT_EQ(s.read(kLed), "0\n");
    EXPECT_FALSE(file_exists(s.path("var/log/reboot.log")));
}

TEST(EntryEnds, MissingEmmcLightsLedAndReboots)
{
    Sandbox s;
    unlink(s.path("dev/mmcblk0").c_str());
    RunResult r = s.run_updater({"0", "/mnt/updatesd/pkg.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(scrub_build_stamp(r.out), banner("0", "/mnt/updatesd/pkg.img"));
    EXPECT_EQ(s.read(kLed), "5\n");
    EXPECT_EQ(s.read("var/log/reboot.log"), "reboot\n");
    EXPECT_FALSE(file_exists(s.path("var/log/mkdosfs.log")));
}

TEST(EntryEnds, PackageThatCannotBeOpenedReboots)
{
    Sandbox s;
    RunResult r = s.run_updater({"0", "/mnt/updatesd/missing.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(s.read("var/log/reboot.log"), "reboot\n");
    EXPECT_EQ(r.out.find("The End"), std::string::npos);
    EXPECT_NE(r.out.find("[Built-in Memory]\nblock :\t\t\t7733248\nbytes(block*512) : 3959422976\n\n"),
              std::string::npos);
}

TEST(EntryEnds, FactoryModeReadsLikeDecimal)
{
    struct Case {
        const char* arg;
        const char* shown;
    } cases[] = {{"0", "0"}, {"", "0"}, {"abc", "0"}, {"0x1", "0"}, {"1", "1"},
                 {"2", "2"}, {"-1", "-1"}, {"  7zz", "7"}, {"99999999999", "2147483647"}};
    Sandbox s;
    s.write(VOLTAGE_MARKER + 1, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        RunResult r = s.run_updater({c.arg, "p"});
        EXPECT_EQ(scrub_build_stamp(r.out), banner(c.shown, "p"));
    }
}

TEST(EntryEnds, BadCommandLineTouchesNothing)
{
    Sandbox s;
    std::string longPath(256, 'a');
    for (auto args : {std::vector<std::string>{}, {"1"}, {"1", longPath}}) {
        SCOPED_TRACE(args.size());
        RunResult r = s.run_updater(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    EXPECT_EQ(s.read(kLed), "0\n");
    EXPECT_FALSE(file_exists(s.path("var/log/reboot.log")));
    EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));
    // 255 characters still fit the path buffer.
    RunResult r = s.run_updater({"0", std::string(255, 'a')});
    EXPECT_EQ(r.status, 1);
}

TEST(EntryEnds, BadSandboxRootIsRefused)
{
    Sandbox s;
    // A folder that exists, so that only the character rule can refuse it.
    ASSERT_EQ(mkdir(s.path("with space").c_str(), 0755), 0);
    const struct {
        std::string root;
        const char* why;
    } bad[] = {
        {"relative/dir", "is not an absolute path"},
        {"/", "is the real root"},
        {"/no/such/dir", "is not an existing directory"},
        {s.root() + "/" SANDBOX_REBOOT, "is not an existing directory"},
        {s.root() + "/with space", "may only hold the characters A-Z a-z 0-9 / . _ + -"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.root);
        RunResult r = run_program({UPDATER_BIN, "0", "p"}, {"UPDATER_ROOT=" + row.root});
        if (std::string(UPDATER_EMULATOR).size())
            r = run_program({UPDATER_EMULATOR, UPDATER_BIN, "0", "p"}, {"UPDATER_ROOT=" + row.root});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("UPDATER_ROOT=" + row.root + " " + row.why), 0u) << r.err;
    }
}

// Roots that name this machine's "/" in other words.  The updater is started
// without arguments: whatever happens to the root, it can only stop (a
// usage error when the root were taken), never touch a device.
TEST(EntryEnds, RootThatResolvesToTheRealRootIsRefused)
{
    Sandbox s;
    ASSERT_EQ(0, symlink("/", s.path("to-root").c_str()));
    ASSERT_EQ(0, symlink(s.path("to-root").c_str(), s.path("to-link").c_str()));
    const std::string roots[] = {"/.", "//", "///", "/tmp/..", "/./", "/tmp/../.",
                                 s.path("to-root"), s.path("to-link"), s.path("to-root") + "/"};
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        std::vector<std::string> argv = {UPDATER_BIN};
        if (std::string(UPDATER_EMULATOR).size())
            argv.insert(argv.begin(), UPDATER_EMULATOR);
        RunResult r = run_program(argv, {"UPDATER_ROOT=" + root});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("UPDATER_ROOT=" + root + " "), 0u) << r.err;
        EXPECT_NE(r.err.find("real root"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A link to a folder of its own is a sandbox like any other.
    Sandbox other;
    other.write(VOLTAGE_MARKER + 1, "");
    std::string link = other.root() + "-link";
    ASSERT_EQ(0, symlink(other.root().c_str(), link.c_str()));
    std::vector<std::string> argv = {UPDATER_BIN, "0", "p"};
    if (std::string(UPDATER_EMULATOR).size())
        argv.insert(argv.begin(), UPDATER_EMULATOR);
    RunResult r = run_program(argv, {"UPDATER_ROOT=" + link});
    EXPECT_EQ(r.status, 0) << r.err;
    unlink(link.c_str());
}

// A FIFO where the package or wfconf.ini should be (no FAT card holds one,
// but a PC's folder can) is refused at once instead of waiting for a writer
// for ever; the run ends as it would without the file.  timeout(1) stops a
// run that hangs.
TEST(EntryEnds, FifoInsteadOfAFileDoesNotHoldTheRunUp)
{
    const std::string kTheEnd = "------               The End         ---------\n\n"
                                "----------------------------------------------\n";
    struct Case {
        const char* fifo;
        std::string line;
        std::string ending;  // of the run's output
    } cases[] = {
        // The failure end prints nothing after it.
        {"mnt/updatesd/update.img", "/mnt/updatesd/update.img is not a regular file: not opened\n",
         "/mnt/updatesd/update.img is not a regular file: not opened\n"},
        // An empty package: nothing to write.
        {WAVEFORM_CONFIG + 1, "wfconf.ini: not a regular file, not read\n", kTheEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fifo);
        Sandbox s;
        s.write("mnt/updatesd/update.img", "");
        unlink(s.path(c.fifo).c_str());
        ASSERT_EQ(0, mkfifo(s.path(c.fifo).c_str(), 0644));
        std::vector<std::string> argv = {"/usr/bin/timeout", "60", UPDATER_BIN, "0",
                                         "/mnt/updatesd/update.img"};
        if (std::string(UPDATER_EMULATOR).size())
            argv.insert(argv.begin() + 2, UPDATER_EMULATOR);
        RunResult r = run_program(argv, {"UPDATER_ROOT=" + s.root()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_GE(r.out.size(), c.ending.size());
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.ending.size())), c.ending);
        EXPECT_EQ(s.read("var/log/reboot.log"), "reboot\n");
    }
}

// `updater --version` alone prints one line and ends before the sandbox root
// is even read (here one it would refuse); with a package path after it,
// "--version" is the factory-mode argument of an ordinary run.
TEST(EntryEnds, VersionAloneIsOneLineBeforeAnything)
{
    std::vector<std::string> argv = {UPDATER_BIN, "--version"};
    if (std::string(UPDATER_EMULATOR).size())
        argv.insert(argv.begin(), UPDATER_EMULATOR);
    RunResult r = run_program(argv, {"UPDATER_ROOT=/no/such/dir"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "updater " UPDATER_VERSION " (package manifest formats 1 and 2)\n");
    EXPECT_EQ(r.err, "");

    Sandbox s;
    s.write(VOLTAGE_MARKER + 1, "");
    RunResult alone = s.run_updater({"--version"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, r.out);
    EXPECT_FALSE(file_exists(s.path("dev/fb0.log")));

    RunResult update = s.run_updater({"--version", "/mnt/updatesd/pkg.img"});
    EXPECT_EQ(update.status, 0);  // the voltage marker's end
    EXPECT_EQ(scrub_build_stamp(update.out), banner("0", "/mnt/updatesd/pkg.img"));
    EXPECT_TRUE(file_exists(s.path("dev/fb0.log")));
}
