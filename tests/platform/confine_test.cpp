// Where a platform path leads in a sandbox, as it is opened: links that
// stay inside are followed, anything that leads out is refused with EXDEV
// and one line on standard error, and a /dev/ path may end at a device of
// the tests' kinds.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "tests/common/sandbox.h"

namespace {

// Outcome of one platform_path call, copied out so it outlives the buffer the path was written to.
struct Resolved {
    std::string path;  // "(refused)" for NULL
    int error;
    std::string said;  // on standard error
};

Resolved resolve(const std::string& path)
{
    char buf[PLATFORM_PATH_MAX];
    testing::internal::CaptureStderr();
    // Cleared first, so that an EXDEV left by an earlier case cannot pass for this one's.
    errno = 0;
    Resolved r;
    const char* got = platform_path(path.c_str(), buf, sizeof buf);
    // Taken before the capture is read back, since that does file work of its own and may change
    // errno.
    r.error = errno;
    r.path = got != NULL ? got : "(refused)";
    r.said = testing::internal::GetCapturedStderr();
    return r;
}

long lines_in(const std::string& text)
{
    // Counts newlines, so a last line without one would not be counted.
    return std::count(text.begin(), text.end(), '\n');
}

}  // namespace

TEST(Confine, LinksOutOfTheSandboxAreRefusedAsTheyAreOpened)
{
    Sandbox s;
    s.enter();
    TempDir outside("updater-outside");
    outside.put("file", "outside");
    s.write("mnt/updatesd/real", "inside");
    // The root folder's own name lets a path climb above the root and come back in by name. Such a
    // path ends at a file inside and must still be refused.
    const std::string rootName = s.root().substr(s.root().rfind('/') + 1);
    // A link outside that points back in: the case using it ends at a file inside, but its way
    // there leaves the sandbox.
    ASSERT_EQ(0, symlink(s.path("mnt/updatesd/real").c_str(), outside.path("back-in").c_str()));
    struct Case {
        const char* name;
        const char* link;  // made in the sandbox, leading to `target`; NULL: none
        std::string target;
        std::string path;  // resolved
        bool taken;
    } cases[] = {
        {"a relative link inside", "mnt/updatesd/rel", "../updatesd/./real", "/mnt/updatesd/rel", true},
        {"an absolute link inside", "mnt/updatesd/abs", s.path("mnt/updatesd/real"), "/mnt/updatesd/abs", true},
        {"a link to a link inside", "mnt/updatesd/twice", "abs", "/mnt/updatesd/twice", true},
        {"\"..\" that stays inside", NULL, "", "/mnt/../mnt/updatesd/real", true},
        {"nothing there yet", NULL, "", "/mnt/updatesd/new/file", true},
        {"a link out", "mnt/updatesd/out", outside.path("file"), "/mnt/updatesd/out", false},
        {"a link out on the way", "mnt/away", outside.dir(), "/mnt/away/file", false},
        {"a link out and back in", "mnt/updatesd/back", outside.path("back-in"), "/mnt/updatesd/back", false},
        {"a dangling link out", "mnt/updatesd/dangling", "/nowhere/file", "/mnt/updatesd/dangling", false},
        {"\"..\" above the root", NULL, "", "/../" + rootName + "/mnt/updatesd/real", false},
        {"a relative link above the root", "mnt/updatesd/up", "../../../" + rootName + "/mnt/updatesd/real",
         "/mnt/updatesd/up", false},
        {"a loop of links", "mnt/updatesd/loop", "loop", "/mnt/updatesd/loop", false},
        {"/dev/zero at a device path's end", "dev/zeroed", "/dev/zero", "/dev/zeroed", true},
        {"/dev/full at a device path's end", "dev/fulled", "/dev/full", "/dev/fulled", true},
        {"/dev/null, no device of the tests", "dev/nulled", "/dev/null", "/dev/nulled", false},
        {"/dev/zero outside /dev/", "mnt/updatesd/zero", "/dev/zero", "/mnt/updatesd/zero", false},
        {"a device link on the way", "dev/zerodir", "/dev/zero", "/dev/zerodir/x", false},
        {"the PC's own /dev by a link", "dev/pc", "/dev", "/dev/pc/zero", false},
    };
    // The cases share one sandbox and their links stay, so the order counts: "twice" leads to the
    // "abs" made by the row before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link != NULL) {
            // The target is stored as written, not mapped into the sandbox, so "/dev/zero" here
            // means the PC's own device. symlink also accepts a target that does not exist, which
            // the dangling and loop rows need.
            ASSERT_EQ(0, symlink(c.target.c_str(), s.path(c.link).c_str()));
        }
        Resolved r = resolve(c.path);
        if (c.taken) {
            // A taken path comes back as it was asked for, links and ".." unresolved, with only
            // the root put in front.
            EXPECT_EQ(r.path, s.root() + c.path);
            EXPECT_EQ(r.said, "");
        } else {
            EXPECT_EQ(r.path, "(refused)");
            // The loop of links gives EXDEV too, not ELOOP.
            EXPECT_EQ(r.error, EXDEV);
            // Position 0 means the message begins with the root and the path as asked; the wording
            // after that is left open.
            EXPECT_EQ(r.said.find("UPDATER_ROOT=" + s.root() + ": " + c.path + " "), 0u) << r.said;
            EXPECT_EQ(lines_in(r.said), 1) << r.said;
        }
    }
    // Every opening goes the same way.
    testing::internal::CaptureStderr();
    // These calls reuse the links "out" and "abs" left by the cases above.
    EXPECT_EQ(platform_access("/mnt/updatesd/out", F_OK), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(platform_open("/mnt/updatesd/out", O_RDONLY), -1);
    EXPECT_EQ(platform_fopen("/mnt/updatesd/out", "r"), nullptr);
    EXPECT_EQ(platform_confined("/mnt/updatesd/out"), -1);
    EXPECT_EQ(platform_confined("/mnt/updatesd/abs"), 0);
    // A path without a leading slash counts as confined.
    EXPECT_EQ(platform_confined("relative/path"), 0);
    // One line each from access, open, fopen and the first platform_confined; the two calls that
    // return 0 add none.
    EXPECT_EQ(lines_in(testing::internal::GetCapturedStderr()), 4);
}

// A host tool's own image behind dev/mmcblk0, and that file alone.
TEST(Confine, AllowedImageIsTheOneLinkOut)
{
    Sandbox s;
    s.enter();
    TempDir outside("updater-outside");
    std::string image = outside.put("emmc.img", std::string(4096, '\0'));
    std::string other = outside.put("other.img", std::string(4096, '\0'));
    // The sandbox comes with both device files, and symlink fails on a name that is already taken.
    for (const char* device : {"dev/mmcblk0", "dev/mmcblk0p1"})
        ASSERT_EQ(0, unlink(s.path(device).c_str()));
    ASSERT_EQ(0, symlink(image.c_str(), s.path("dev/mmcblk0").c_str()));
    ASSERT_EQ(0, symlink(other.c_str(), s.path("dev/mmcblk0p1").c_str()));
    EXPECT_EQ(resolve("/dev/mmcblk0").path, "(refused)");
    platform_allow_image(image.c_str());
    // The answer is the link's name in the sandbox, not the image it leads to.
    EXPECT_EQ(resolve("/dev/mmcblk0").path, s.path("dev/mmcblk0"));
    // This link leads to other.img in the same outside folder, so the allowance covers one file
    // and not its neighbours.
    EXPECT_EQ(resolve("/dev/mmcblk0p1").path, "(refused)");
    // The allowance lasts until it is replaced; NULL withdraws it, and the same link is refused
    // again.
    platform_allow_image(NULL);
    EXPECT_EQ(resolve("/dev/mmcblk0").path, "(refused)");
}
