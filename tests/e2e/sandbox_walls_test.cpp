// A sandbox cannot reach the PC it runs on: a link that leads out of the
// root (to a folder of the test's own) is refused before anything is
// touched, "/" mounted elsewhere is no root, and the commands the updater
// starts hold none of its descriptors.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "fixtures/package_bytes.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

namespace fs = std::filesystem;

const char kPackage[] = "/mnt/updatesd/update.img";

// A package whose first stage writes the eMMC and restarts the device.
std::string two_stage_package()
{
    return package_bytes({{"rckn", 2, pattern(1000, 1)}, {"kn", 5, pattern(4096, 2)}});
}

// What a folder holds, by path: the kind and size or link target of each
// entry, and the bytes of each file (the non-zero blocks of an image).
typedef std::map<std::string, std::pair<std::string, ImageBytes>> Tree;

Tree tree_of(const std::string& dir)
{
    Tree tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().string().substr(dir.size());
        if (e.is_symlink())
            tree[rel] = {"link to " + fs::read_symlink(e.path()).string(), {}};
        else if (e.is_regular_file())
            tree[rel] = {"file of " + std::to_string(e.file_size()), image_bytes(e.path())};
        else
            tree[rel] = {"folder", {}};
    }
    return tree;
}

size_t lines_in(const std::string& text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// The updater after `before` (a command line that ends by running its
// arguments), stopped by timeout(1) should it wait for ever.
RunResult run_in(const std::string& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& before = {}, const char* seconds = "60")
{
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {"/usr/bin/timeout", seconds});
    if (std::string(UPDATER_EMULATOR).size())
        argv.push_back(UPDATER_EMULATOR);
    argv.push_back(UPDATER_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {"UPDATER_ROOT=" + root});
}

// The run refused at start with one line on standard error, which begins
// as `line` begins, and nothing written.
void expect_refused_at_start(const RunResult& r, const Sandbox& s, const std::string& line)
{
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.substr(0, line.size()), line);
    EXPECT_TRUE(fs::is_empty(s.path("var/log")));
}

}  // namespace

// Each part of a sandbox moved out to a folder of the test's own and linked
// back in its place: the run is refused at start with one line, nothing
// outside is written, no command outside runs, nothing inside is touched.
TEST(SandboxWalls, LinkOutOfTheRootIsRefusedAtStart)
{
    struct Escape {
        const char* name;
        const char* moved;  // out of the sandbox, a link back in its place
        bool relative;      // the link climbs out with "../"
    } escapes[] = {
        {"the device folder", "dev", false},
        {"the device folder, a relative link", "dev", true},
        {"the eMMC", "dev/mmcblk0", false},
        {"the panel", "dev/fb0", false},
        {"a sysfs folder on the way", "sys/class", false},
        {"the command folder with reboot and mkdosfs", "sbin", false},
        {"the reboot command", "sbin/reboot", false},
        {"the folder of update-wf", "usr", false},
        {"the update card", "mnt/updatesd", false},
        {"the package", "mnt/updatesd/update.img", false},
        {"the key folder", "etc/updater", false},
        {"the folder of the card's private copies", "tmp", false},
    };
    for (const Escape& e : escapes) {
        SCOPED_TRACE(e.name);
        Sandbox s;
        s.write(kPackage + 1, two_stage_package());
        ASSERT_EQ(0, mkdir(s.path("etc").c_str(), 0755));
        ASSERT_EQ(0, mkdir(s.path("etc/updater").c_str(), 0755));
        ASSERT_EQ(0, mkdir(s.path("tmp").c_str(), 0755));
        TempDir outside("updater-outside");
        std::string name = fs::path(e.moved).filename().string();
        std::string out = outside.path(name);
        ASSERT_EQ(0, rename(s.path(e.moved).c_str(), out.c_str()));
        std::string target = out;
        if (e.relative) {
            std::string up;
            for (size_t n = std::count(e.moved, e.moved + strlen(e.moved), '/') + 1; n > 0; --n)
                up += "../";
            target = up + fs::path(outside.dir()).filename().string() + "/" + name;
        }
        ASSERT_EQ(0, symlink(target.c_str(), s.path(e.moved).c_str()));
        // Commands outside record their calls outside.
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(outside.dir()))
            if (f.is_regular_file() && access(f.path().c_str(), X_OK) == 0)
                write_file(f.path(), "#!/bin/sh\necho \"$0\" >> '" + outside.path("ran.log") + "'\n");
        Tree before = tree_of(outside.dir());

        RunResult r = run_in(s.root(), {"0", kPackage});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.find("UPDATER_ROOT=" + s.root() + ": "), 0u) << r.err;
        EXPECT_NE(r.err.find(" leads out of the sandbox: " + s.path(e.moved)), std::string::npos)
            << r.err;
        EXPECT_TRUE(tree_of(outside.dir()) == before);
        EXPECT_FALSE(file_exists(outside.path("ran.log")));
        EXPECT_TRUE(fs::is_empty(s.path("var/log")));
    }
}

// Links that stay in the sandbox, relative or absolute (through the root's
// own name too), are followed: the run reads as in a sandbox without them.
TEST(SandboxWalls, LinksThatStayInsideAreFollowed)
{
    Sandbox plain, linked;
    std::string link = linked.root() + "-link";
    ASSERT_EQ(0, symlink(linked.root().c_str(), link.c_str()));
    ASSERT_EQ(0, rename(linked.path("dev").c_str(), linked.path("devices").c_str()));
    ASSERT_EQ(0, symlink("devices", linked.path("dev").c_str()));
    ASSERT_EQ(0, mkdir(linked.path("images").c_str(), 0755));
    ASSERT_EQ(0, rename(linked.path("devices/mmcblk0").c_str(), linked.path("images/emmc").c_str()));
    ASSERT_EQ(0, symlink((link + "/images/emmc").c_str(), linked.path("devices/mmcblk0").c_str()));
    ASSERT_EQ(0, rename(linked.path("sbin/reboot").c_str(), linked.path("bin/reboot-stub").c_str()));
    ASSERT_EQ(0, symlink("../bin/reboot-stub", linked.path("sbin/reboot").c_str()));

    for (Sandbox* s : {&plain, &linked})
        s->write(kPackage + 1, two_stage_package());
    RunResult want = run_in(plain.root(), {"0", kPackage});
    RunResult got = run_in(link, {"0", kPackage});
    unlink(link.c_str());
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, "");
    auto rooted = [](std::string text, const std::string& root) {
        for (size_t at; (at = text.find(root)) != std::string::npos;)
            text.replace(at, root.size(), "ROOT");
        return text;
    };
    EXPECT_EQ(rooted(scrub_build_stamp(got.out), link), rooted(scrub_build_stamp(want.out), plain.root()));
    EXPECT_TRUE(image_bytes(linked.path("images/emmc")) == image_bytes(plain.path("dev/mmcblk0")));
    EXPECT_EQ(linked.read("var/log/reboot.log"), "reboot\n");
}

// A bind mount of "/" is "/" under another name.  Only root can make one:
// in a mount namespace of the run's own, gone with it.  The updater gets no
// arguments, so a root that were taken would end in a usage error.
TEST(SandboxWalls, RootThatIsTheRealRootMountedElsewhereIsRefused)
{
    const char unshare[] = "/usr/bin/unshare";
    if (geteuid() != 0 || access(unshare, X_OK) != 0)
        GTEST_SKIP() << "a bind mount of / takes root and unshare(1)";
    TempDir mountPoint("updater-bind");
    std::vector<std::string> argv = {unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind / \"$0\" && exec \"$@\"", mountPoint.dir()};
    if (std::string(UPDATER_EMULATOR).size())
        argv.push_back(UPDATER_EMULATOR);
    argv.push_back(UPDATER_BIN);
    RunResult r = run_program(argv, {"UPDATER_ROOT=" + mountPoint.dir()});
    if (r.err.find("mount") == 0 || r.err.find("unshare") == 0)
        GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "UPDATER_ROOT=" + mountPoint.dir() +
                         " is the real root mounted elsewhere: a sandbox must be a folder of its own\n");
    EXPECT_TRUE(fs::is_empty(mountPoint.dir()));
}

// The commands the updater starts (mkdosfs while partitioning, update-wf
// for the waveforms, reboot for the second stage, with the package open)
// hold none of its descriptors: each stub lists its own, and finds only
// standard input, output and error beside the listing's.
TEST(SandboxWalls, CommandsInheritNoDescriptors)
{
    Sandbox s;
    const char* const stubs[] = {"sbin/mkdosfs", "usr/bin/update-wf", "sbin/reboot"};
    for (const char* stub : stubs) {
        std::string name = fs::path(stub).filename().string();
        ASSERT_EQ(0, sandbox_write_file(s.root(), stub,
                                        "#!/bin/sh\nexec /bin/ls -l /proc/self/fd > '" + s.root() +
                                            "/var/log/" + name + ".fds'\n",
                                        0755));
    }
    s.write("mnt/updatesd/wfconf.ini", "wf_wbf=a.wbf\nwf_info=b.info\n");
    s.write(kPackage + 1, two_stage_package());
    RunResult r = s.run_updater({"0", kPackage});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* stub : stubs) {
        SCOPED_TRACE(stub);
        std::string listing = s.read("var/log/" + fs::path(stub).filename().string() + ".fds");
        EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << "not run: " << listing;
        size_t start = 0;
        for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = listing.substr(start, end - start);
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
            std::string target = line.substr(arrow + 4);
            bool listingOwn = target.compare(0, 6, "/proc/") == 0 &&
                              target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0;
            EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || listingOwn) << line;
        }
    }
}

// A device node in the sandbox is judged by its number: only the tests'
// kinds (/dev/zero, /dev/full, loop devices) at a /dev/ path are taken.  An
// unpacked device file system carries mmcblk0 as 179:0, which on a PC with
// a card reader is the PC's own card.  The nodes are made in the sandbox
// and never opened.
TEST(SandboxWalls, DeviceNodesOtherThanTheTestsAreRefusedAtStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod takes root";
    struct Node {
        const char* at;
        mode_t kind;
        unsigned major, minor;
        std::string what;  // in the line, after the node's path
    } nodes[] = {
        {"dev/mmcblk0", S_IFBLK, 179, 0, "a block device 179:0"},
        {"dev/mmcblk0p2", S_IFCHR, 1, 3, "a character device 1:3"},
        {"dev/mmcblk0p1", S_IFBLK, 259, 0, "a block device 259:0"},
        {"dev/mmcblk0p2", S_IFBLK, 1, 5, "a block device 1:5"},  // a RAM disk, not /dev/zero
        {"dev/fb0", S_IFCHR, 29, 0, "a character device 29:0"},
        {"sys/block/mmcblk0/size", S_IFCHR, 1, 5, "a character device 1:5"},  // /dev/zero outside /dev/
        {"mnt/updatesd/update.img", S_IFBLK, 7, 0, "a block device 7:0"},
    };
    for (const Node& n : nodes) {
        SCOPED_TRACE(n.at);
        Sandbox s;
        s.write(kPackage + 1, two_stage_package());
        ASSERT_EQ(0, unlink(s.path(n.at).c_str()));
        ASSERT_EQ(0, mknod(s.path(n.at).c_str(), n.kind | 0600, makedev(n.major, n.minor)));
        RunResult r = run_in(s.root(), {"0", kPackage});
        expect_refused_at_start(r, s,
                                "UPDATER_ROOT=" + s.root() + ": /" + n.at + " is a device a sandbox may not use: " +
                                    s.path(n.at) + " is " + n.what + " (");
    }

    // A node of /dev/zero's own number serves as a link to /dev/zero does:
    // partition 2 that loses every write.
    Sandbox linked, node;
    ASSERT_EQ(0, unlink(linked.path("dev/mmcblk0p2").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", linked.path("dev/mmcblk0p2").c_str()));
    ASSERT_EQ(0, unlink(node.path("dev/mmcblk0p2").c_str()));
    ASSERT_EQ(0, mknod(node.path("dev/mmcblk0p2").c_str(), S_IFCHR | 0600, makedev(1, 5)));
    std::string fsPackage = package_bytes({{"fs", 1, pattern(8192, 3)}});
    RunResult want, got;
    for (auto run : {std::make_pair(&linked, &want), std::make_pair(&node, &got)}) {
        run.first->write(kPackage + 1, fsPackage);
        *run.second = run_in(run.first->root(), {"0", kPackage});
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(scrub_build_stamp(got.out), scrub_build_stamp(want.out));
}

// A FIFO where the device has a file or a device never hangs the updater
// (the shell's "echo 1 > flag" would wait on it for ever, and so would an
// opening for reading): refused at start, or as it is opened when it comes
// later.  timeout(1) ends a run that waits.
TEST(SandboxWalls, FifoForADeviceFileNeverHangsTheUpdater)
{
    const char* const files[] = {
        "sys/block/mmcblk0/size", "sys/class/misc/reboot-flag/reboot",
        "sys/class/graphics/fb0/virtual_size", "sys/class/graphics/fb0/bits_per_pixel",
        "sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness",
        "dev/mmcblk0", "dev/mmcblk0p1", "dev/mmcblk0p2", "dev/fb0",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        Sandbox s;
        s.write(kPackage + 1, two_stage_package());
        ASSERT_EQ(0, unlink(s.path(file).c_str()));
        ASSERT_EQ(0, mkfifo(s.path(file).c_str(), 0644));
        // A refusal takes a moment; nine runs that wait end within ctest's time.
        RunResult r = run_in(s.root(), {"0", kPackage}, {}, "20");
        std::string allowed = file[0] == 'd' ? " or a device of the tests" : "";
        expect_refused_at_start(r, s,
                                "UPDATER_ROOT=" + s.root() + ": /" + file + " may only be a regular file" +
                                    allowed + ": " + s.path(file) + " is a FIFO\n");
    }

    // One that appears during the run, made by the waveform tool: the flag
    // the run's end clears is refused as it is opened, and the run ends.
    Sandbox s;
    const std::string flag = s.path("sys/class/misc/reboot-flag/reboot");
    ASSERT_EQ(0, sandbox_write_file(s.root(), "usr/bin/update-wf",
                                    "#!/bin/sh\n/bin/rm " + flag + " && /usr/bin/mkfifo " + flag + "\n", 0755));
    s.write("mnt/updatesd/wfconf.ini", "wf_wbf=a.wbf\nwf_info=b.info\n");
    s.write(kPackage + 1, package_bytes({{"kn", 5, pattern(4096, 2)}}));
    RunResult r = run_in(s.root(), {"0", kPackage}, {}, "20");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "UPDATER_ROOT=" + s.root() +
                         ": /sys/class/misc/reboot-flag/reboot may only be a regular file: " + flag + " is a FIFO\n");
}

// A bind mount below the root is refused wherever it is, even of a folder
// or file of the same file system (the device number tells nothing then):
// it would hand the updater any file of the PC.  Only root can make one: in
// a mount namespace of the run's own, gone with it.
TEST(SandboxWalls, MountPointBelowTheRootIsRefusedAtStart)
{
    const char unshare[] = "/usr/bin/unshare";
    if (geteuid() != 0 || access(unshare, X_OK) != 0)
        GTEST_SKIP() << "a bind mount takes root and unshare(1)";
    struct Mount {
        const char* at;      // in the sandbox
        const char* source;  // in the outside folder, a folder or a file
        const char* refused; // the path the line names
    } mounts[] = {
        {"mnt/updatesd", "card/", "/mnt/updatesd/update.img"},
        {"dev/mmcblk0", "emmc.img", "/dev/mmcblk0"},
        {"sys/class", "class/", "/sys/class/misc/reboot-flag/reboot"},
    };
    for (const Mount& m : mounts) {
        SCOPED_TRACE(m.at);
        Sandbox s;
        s.write(kPackage + 1, two_stage_package());
        // Beside the sandbox, on the same file system.
        TempDir outside("updater-outside");
        std::string source = outside.path(m.source);
        ASSERT_EQ(0, rename(s.path(m.at).c_str(), source.c_str()));
        if (fs::is_directory(source))
            ASSERT_EQ(0, mkdir(s.path(m.at).c_str(), 0755));
        else
            write_file(s.path(m.at), "");
        Tree before = tree_of(outside.dir());
        RunResult r = run_in(s.root(), {"0", kPackage},
                             {unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                              "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", source, s.path(m.at)});
        if (r.err.find("mount") == 0 || r.err.find("unshare") == 0)
            GTEST_SKIP() << "no mount namespace here: " << r.err;
        // The first path checked at start that lies below the mount.
        std::string mountPoint = s.path(m.at);
        expect_refused_at_start(r, s, "UPDATER_ROOT=" + s.root() + ": ");
        EXPECT_NE(r.err.find(" leads out of the sandbox: " + mountPoint + " is a mount point\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(tree_of(outside.dir()) == before);
    }
}
