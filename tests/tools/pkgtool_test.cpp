// pkgtool as people run it: packages built and read back, the refusals with
// their exit statuses, and the dry run against sandbox devices, checked
// against what the updater itself then does.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "firmware/layout.h"
#include "fixtures/package_bytes.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "fixtures/package_signing.h"
#include "tests/common/test_bytes.h"

namespace {

// The sandbox tests build the table position and the dry-run snapshot from this count. The
// expected plan texts spell it out as 7733248, so a sandbox of another size means changing those
// strings as well.
const uint32_t kBlocks = 7733248;  // the Sandbox's eMMC
// The version table sits at a fixed distance from the end of the eMMC: 0x100A00 bytes, or 2053
// blocks of 512. The cast comes before the multiplication so the product is formed in 64 bits.
// Today's 3959422976 would still fit in 32, but 8388608 blocks or more would wrap.
const uint64_t kTableAt = (uint64_t)kBlocks * 512 - 0x100A00;

// SHA-256 in hex, as `sha256sum` prints it.
std::string sha256_hex(const std::string& data)
{
    std::string digest = sha256_bytes(data), out;
    // The loop variable has to be unsigned. As a signed char the byte 0x80 would widen to a
    // negative int, print as ffffff80 and be cut by the small buffer to "ff" instead of "80".
    for (unsigned char c : digest) {
        // Two hex digits and the ending NUL. The %02x keeps the leading zero of small bytes, so a
        // digest of 32 bytes gives 64 characters.
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

RunResult pkgtool(const std::vector<std::string>& args)
{
    // The program comes first in the list and the caller's arguments follow in the order given,
    // because several tests depend on where an option stands among them.
    std::vector<std::string> argv = {PKGTOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// A folder of its own under /tmp for the files of one test.
struct Workdir : TempDir {
    Workdir() : TempDir("pkgtool-test") {}
    // Tests compare this list before and after a run to show that no stray file was left. Names
    // that begin with a dot are passed over, which also drops "." and "..".
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir().c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        // readdir gives names in no set order, so they are sorted by byte value to let callers
        // compare whole lists with ==. That order puts "update.img" before "zImage@r2".
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Builds the version table as it lies on the eMMC, from one version per module in the order of the
// tags below. A module takes 8 bytes, a tag of 4 and a little-endian version of 4, which gives the
// 64 bytes the plan tests read back. The vector must hold a version for every module, as it is
// indexed without a check.
std::string table_of(const std::vector<int>& v)
{
    const char* tags[] = {"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"};
    std::string out;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        std::string tag = tags[m];
        // Short tags are filled with NULs to four bytes, so "kn" becomes k, n, 0, 0. Without this
        // the version behind a short tag, and everything after it, would move forward.
        tag.resize(4, '\0');
        out += tag + le32_bytes(v[m]);
    }
    return out;
}

// The lines info lists under its refusal, without their indent.
std::vector<std::string> refusal_lines(const std::string& out)
{
    // An accepted package has no such heading and gives an empty list, so a test that expects
    // problems fails with a plain difference.
    std::vector<std::string> lines;
    const std::string mark = "the updater would refuse this package:\n";
    size_t at = out.find(mark);
    if (at == std::string::npos)
        return lines;
    // Everything from the heading to the end of the output is taken as a refusal, so the list has
    // to be the last thing info prints and its lines have to end in a newline.
    for (size_t p = at + mark.size(); p < out.size();) {
        size_t end = out.find('\n', p);
        // The two characters skipped are the indent. The length is reduced by the same two, or the
        // slice would run on into the next line.
        lines.push_back(out.substr(p + 2, end - p - 2));
        p = end + 1;
    }
    return lines;
}

}  // namespace

// Help that was asked for goes to standard output with status 0. A command line that cannot be
// understood gives status 2, with the complaint, a blank line and the usage on standard error.
TEST(Pkgtool, HelpAndBadUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* usage;  // what the usage text begins with
    } cases[] = {
        {{"--help"}, 0, "usage: pkgtool COMMAND [ARGS]\n"},
        {{"help"}, 0, "usage: pkgtool COMMAND [ARGS]\n"},
        {{"create", "--help"}, 0, "usage: pkgtool create OUT MODULE=FILE[@VERSION] ... [--sign KEY]\n"},
        {{"info", "-h"}, 0, "usage: pkgtool info PKG [--pub PUB ...] [--json]\n"},
        {{"extract", "--help"}, 0, "usage: pkgtool extract PKG MODULE OUT\n"},
        {{"plan", "--help"}, 0, "usage: pkgtool plan PKG DEVICE [--factory] [--json]\n"},
        {{}, 2, "usage: pkgtool COMMAND [ARGS]\n"},
        {{"frob"}, 2, "pkgtool: unknown command 'frob'\n\nusage: pkgtool COMMAND [ARGS]\n"},
        {{"info"}, 2, "pkgtool info: no PKG given\n\nusage: pkgtool info PKG [--pub PUB ...] [--json]\n"},
        {{"info", "a", "b"}, 2, "pkgtool info: one PKG at a time\n\nusage: pkgtool info"},
        {{"info", "--xml", "a"}, 2, "pkgtool info: unknown option '--xml'\n\nusage: pkgtool info"},
        {{"extract", "a", "kn"}, 2, "pkgtool extract: PKG, MODULE and OUT are needed\n\n"},
        {{"extract", "a", "kernel", "b"}, 2,
         "pkgtool extract: unknown module 'kernel' (modules: boot hard oem rckn rcfs kn logo fs)\n\n"},
        {{"plan", "a"}, 2, "pkgtool plan: PKG and DEVICE are needed\n\nusage: pkgtool plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        RunResult r = pkgtool(c.args);
        EXPECT_EQ(r.status, c.status);
        // The status a case expects also picks the stream its text must be on; the other stream is
        // then required to be empty, so a script can tell help from a complaint by either sign.
        const std::string& usage = c.status == 0 ? r.out : r.err;
        // Just the beginning is compared, so a case can stop as soon as it has named the right
        // usage text and need not follow changes further down.
        EXPECT_EQ(usage.substr(0, strlen(c.usage)), c.usage);
        EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
    }
}

// --version as the only argument: one line, the name and the project's
// version, for both host tools; after a command or with more it is no
// command at all.
TEST(Pkgtool, VersionIsOneLineAndOnlyAlone)
{
    for (auto [program, name] : {std::pair<const char*, std::string>{PKGTOOL_BIN, "pkgtool"},
                                 std::pair<const char*, std::string>{DEVSIM_BIN, "devsim"}}) {
        // The same checks run for two programs, and without the name a failure would not say which
        // one it was.
        SCOPED_TRACE(name);
        RunResult r = run_tool(program, {"--version"});
        EXPECT_EQ(r.status, 0);
        // The three neighbouring literals are joined by the compiler before the + is applied,
        // which works because UPDATER_VERSION is itself a string literal.
        EXPECT_EQ(r.out, name + " " UPDATER_VERSION "\n");
        EXPECT_EQ(r.err, "");
        // The help must list the option on a line of its own, lined up under the first usage line:
        // the seven spaces are the width of "usage: ".
        EXPECT_NE(run_tool(program, {"--help"}).out.find("\n       " + name + " --version\n"),
                  std::string::npos);

        RunResult more = run_tool(program, {"--version", "x"});
        EXPECT_EQ(more.status, 2);
        EXPECT_EQ(more.out, "");
        // A position of 0 means the text begins with the complaint; the usage that follows is left
        // unchecked.
        EXPECT_EQ(more.err.find(name + ": unknown command '--version'\n"), 0u) << more.err;
    }
    RunResult after = pkgtool({"info", "--version"});
    EXPECT_EQ(after.status, 2);
    EXPECT_EQ(after.err.find("pkgtool info: unknown option '--version'"), 0u) << after.err;
}

// Takes five of the eight modules through create, then info, then extract, so the bytes, the
// listing and the data read back are checked against the same inputs. The versions include both
// ends of the signed 32-bit range, which must survive the trip.
TEST(PkgtoolCreate, WritesTheIndexInModuleOrderAndReadsBack)
{
    Workdir w;
    // The sizes are mostly uneven on purpose of the offsets: 4103 and 262145 are just past a round
    // number, so data that was padded or rounded to a block would shift the entries after it and
    // fail the comparison.
    std::string boot = pattern(100, 1), hard = pattern(512, 2), kn = pattern(4096 + 7, 3);
    std::string logo = "png", fs = pattern(0x40000 + 1, 4);
    w.put("boot.bin", boot);
    w.put("hard.bin", hard);
    w.put("zImage@r2", kn);
    w.put("logo.bin", logo);
    w.put("rootfs", fs);
    std::string out = w.path("update.img");

    // Given in any order; the '@' of the kernel's file name is kept since a
    // version follows it.
    RunResult r = pkgtool({"create", out, "fs=" + w.path("rootfs") + "@-2147483648",
                           "logo=" + w.path("logo.bin") + "@2147483647",
                           "kn=" + w.path("zImage@r2") + "@7", "hard=" + w.path("hard.bin"),
                           "boot=" + w.path("boot.bin") + "@-3"});
    // The arguments run from fs back to boot, while the package compared below has boot first. The
    // last '@' of an argument splits file from version, so "zImage@r2@7" is the file zImage@r2 at
    // version 7.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // A missing version is a note, not a refusal: the status stays 0 and the package is written
    // with version 0. The whole text is compared, so a second note for a module that does have a
    // version would fail here.
    EXPECT_EQ(r.err,
              "pkgtool create: note: hard has no @VERSION and gets 0; outside factory mode a device"
              " whose table holds 0 (a blank one) skips it\n");
    // Always with its manifest: every entry's SHA-256 and two empty slots.
    EXPECT_EQ(read_file(out), manifest_package_bytes({{"boot", -3, boot}, {"hard", 0, hard},
                                                      {"kn", 7, kn}, {"logo", 2147483647, logo},
                                                      {"fs", -2147483648, fs}}));
    // The five inputs and the package are the whole content of the folder, so a working file left
    // over by a successful create would show up.
    EXPECT_EQ(w.names(), (std::vector<std::string>{"boot.bin", "hard.bin", "logo.bin", "rootfs",
                                                   "update.img", "zImage@r2"}));

    r = pkgtool({"info", out});
    // The offset column gives where the data starts, past the entry's own 12 bytes. For boot that
    // is 40 + 416 + 12 = 468, and hard follows at 468 + 100 + 12 = 580. The last entry ends at
    // 5234 + 262145 = 267379, the length of the file.
    EXPECT_EQ(r.status, 0);
    // The manifest of 5 entries and 2 slots takes 32 + 5 x 48 + 2 x 72 = 416
    // bytes before the first entry.
    EXPECT_EQ(r.out, out + ": 267379 bytes, header extension 416 bytes\n"
                           "tag   module                   version       size     offset       room  fits\n"
                           "boot  boot                          -3        100        468     287744  yes\n"
                           "hard  hard info                      0        512        580     762880  yes\n"
                           "kn    kernel                         7       4103       1104    6291456  yes\n"
                           "logo  logo                  2147483647          3       5219    2097152  yes\n"
                           "fs    file system          -2147483648     262145       5234  419430400  yes\n"
                           "manifest: format 1, SHA-256, 5 entries, 2 signature slots, package length 267379\n"
                           "  boot           -3        100        468  " + sha256_hex(boot) + "\n"
                           "  hard            0        512        580  " + sha256_hex(hard) + "\n"
                           "  kn              7       4103       1104  " + sha256_hex(kn) + "\n"
                           "  logo   2147483647          3       5219  " + sha256_hex(logo) + "\n"
                           "  fs    -2147483648     262145       5234  " + sha256_hex(fs) + "\n"
                           "slot 1: empty\n"
                           "slot 2: empty\n"
                           "the updater would accept this package\n");

    struct {
        const char* module;
        // A reference to the strings made above, which outlive this array, so the quarter megabyte
        // of the file system is not copied.
        const std::string& bytes;
    } modules[] = {{"boot", boot}, {"hard", hard}, {"kn", kn}, {"logo", logo}, {"fs", fs}};
    for (const auto& m : modules) {
        SCOPED_TRACE(m.module);
        // Each round extracts to the same name and so replaces the module before it. A run that
        // wrote nothing would leave the earlier module there and fail the comparison.
        r = pkgtool({"extract", out, m.module, w.path("x")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(w.path("x")), m.bytes);
    }
    // With "-" as OUT the module itself is the standard output, so the byte comparison also shows
    // that no message is mixed into it.
    r = pkgtool({"extract", out, "kn", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kn);
}

// Runs create against bad arguments and unusable files and checks after each that OUT and the
// folder are unchanged. One good package at the end shows that the size limit is not off by one.
TEST(PkgtoolCreate, RefusalsLeaveOutAsItWas)
{
    Workdir w;
    w.put("f", "module");
    w.put("empty", "");
    // These two files sit on either side of the boot limit of 287744 bytes: this one fills the
    // room to the last byte, the next is one byte longer.
    w.put("boot.full", std::string(287744, 'b'));
    w.put("boot.over", std::string(287745, 'b'));
    mkdir(w.path("folder").c_str(), 0755);
    // Opening a FIFO for reading waits until someone writes to it, and nobody does here. The case
    // can end only if create finds out what the file is without such a wait.
    mkfifo(w.path("fifo").c_str(), 0644);
    const std::string f = w.path("f");
    // Status 2 marks arguments that are wrong in themselves, status 1 a file or folder that cannot
    // be used. The version cases step just outside the signed 32-bit range with 2147483648 and
    // -2147483649, and the one of twenty nines is also too large for 64 bits, so a parser that
    // wraps would be caught.
    struct Case {
        std::vector<std::string> modules;
        int status;
        std::string complaint;  // the first line on standard error
        // The default lets most cases leave this out. The last two name a folder that is missing
        // and a path that is itself a folder, and these get no old package put in place first.
        std::string out = "";   // OUT when not out.pkg
    } cases[] = {
        {{}, 2, "pkgtool create: no module given"},
        {{"kernel=" + f}, 2, "pkgtool create: unknown module 'kernel' in 'kernel=" + f +
                                 "' (modules: boot hard oem rckn rcfs kn logo fs)"},
        {{"KN=" + f}, 2, "pkgtool create: unknown module 'KN' in 'KN=" + f + "' (modules: boot hard oem rckn rcfs kn logo fs)"},
        {{"kn"}, 2, "pkgtool create: 'kn' is not MODULE=FILE[@VERSION]"},
        {{"kn="}, 2, "pkgtool create: no file in 'kn='"},
        {{"kn=@4"}, 2, "pkgtool create: no file in 'kn=@4'"},
        {{"kn=" + f, "logo=" + f, "kn=" + f + "@2"}, 2,
         "pkgtool create: module kn is given twice ('kn=" + f + "' and 'kn=" + f + "@2')"},
        {{"--fast", "kn=" + f}, 2, "pkgtool create: unknown option '--fast'"},
        {{"kn=" + f + "@"}, 2, "pkgtool create: bad version '' in 'kn=" + f + "@'"},
        {{"kn=" + f + "@1.5"}, 2, "pkgtool create: bad version '1.5'"},
        {{"kn=" + f + "@0x10"}, 2, "pkgtool create: bad version '0x10'"},
        {{"kn=" + f + "@ 1"}, 2, "pkgtool create: bad version ' 1'"},
        {{"kn=" + f + "@+1"}, 2, "pkgtool create: bad version '+1'"},
        {{"kn=" + f + "@-"}, 2, "pkgtool create: bad version '-'"},
        {{"kn=" + f + "@2147483648"}, 2, "pkgtool create: bad version '2147483648'"},
        {{"kn=" + f + "@-2147483649"}, 2, "pkgtool create: bad version '-2147483649'"},
        {{"kn=" + f + "@99999999999999999999"}, 2, "pkgtool create: bad version '99999999999999999999'"},
        {{"kn=" + w.path("missing") + "@1"}, 1,
         "pkgtool create: cannot read " + w.path("missing") + " (kn): No such file or directory"},
        {{"kn=" + w.path("folder") + "@1"}, 1,
         "pkgtool create: cannot read " + w.path("folder") + " (kn): not a regular file"},
        {{"kn=" + w.path("fifo") + "@1"}, 1,
         "pkgtool create: cannot read " + w.path("fifo") + " (kn): not a regular file"},
        {{"kn=" + w.path("empty") + "@1"}, 1,
         "pkgtool create: " + w.path("empty") +
             " (kn) is empty: the updater never writes a module of size 0 (leave it out)"},
        {{"boot=" + w.path("boot.over") + "@1", "kn=" + f + "@1"}, 1,
         "pkgtool create: " + w.path("boot.over") +
             " (boot, 287745 bytes) is larger than the boot room on the device (287744 bytes)"},
        {{"kn=" + f + "@1"}, 1, "pkgtool create: cannot create a file in " + w.path("nowhere"),
         w.path("nowhere/out.pkg")},
        {{"kn=" + f + "@1"}, 1, "pkgtool create: cannot put the file in place as " + w.path("folder"),
         w.path("folder")},
    };
    // Taken before an out.pkg exists. The loop therefore has to remove the one it makes, or the
    // comparison at its end would fail for a reason that has nothing to do with pkgtool.
    std::vector<std::string> before = w.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.complaint);
        std::string out = c.out.empty() ? w.path("out.pkg") : c.out;
        if (c.out.empty())
            w.put("out.pkg", "the package of yesterday");
        std::vector<std::string> args = {"create", out};
        args.insert(args.end(), c.modules.begin(), c.modules.end());
        RunResult r = pkgtool(args);
        EXPECT_EQ(r.status, c.status);
        // A prefix is enough because usage text follows some complaints, and because a few cases
        // stop before a detail such as the system's error text.
        EXPECT_EQ(r.err.substr(0, c.complaint.size()), c.complaint);
        EXPECT_EQ(r.out, "");
        if (c.out.empty()) {
            // Checked before the file is removed. The old content must still be there in full,
            // which rules out opening OUT for writing before the modules have been checked.
            EXPECT_EQ(read_file(out), "the package of yesterday");
            unlink(out.c_str());
        }
        EXPECT_EQ(w.names(), before);  // no temporary file left behind
    }

    // Exactly the room fits.
    RunResult r = pkgtool({"create", w.path("full.pkg"), "boot=" + w.path("boot.full") + "@1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The header, the manifest for one entry with two slots, the entry's 12 bytes and the module:
    // 40 + 224 + 12 + 287744 = 288020.
    EXPECT_EQ(read_file(w.path("full.pkg")).size(), 40u + (32u + 48u + 2 * 72u) + 12u + 287744u);
}

// pkgtool create --sign killed by SIGKILL, which no handler sees, while it
// writes the package and when it flushes it before putting it in place
// (strace stops it): no temporary file is left in OUT's folder and OUT keeps
// what it held.
TEST(PkgtoolCreate, KilledLeavesNothingBehind)
{
    std::string strace = strace_program();
    if (strace.empty())
        GTEST_SKIP() << "needs strace";
    Workdir w;
    // Asks the file system itself, as support differs from one to another. A file with a name
    // would outlive SIGKILL, since no cleanup gets to run, so this test can hold only where a file
    // may exist without a name until it is finished.
    int unnamed = open(w.dir().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (unnamed < 0)
        GTEST_SKIP() << "the file system of " << w.dir() << " has no unnamed files (O_TMPFILE)";
    close(unnamed);
    ASSERT_EQ(pkgtool({"keygen", w.path("maker")}).status, 0);
    w.put("rootfs", pattern(300000, 1));
    w.put("out.pkg", "the package of yesterday");
    // Includes the two key files, the module and the old package, so a single extra name after the
    // kill makes the lists differ.
    std::vector<std::string> before = w.names();
    // The writes: the head, the entry's head, then the module's data.
    for (const char* kill : {"write:signal=KILL:when=3", "fsync:signal=KILL"}) {
        SCOPED_TRACE(kill);
        // The trace goes to /dev/null and -qq silences strace's own remarks, which keeps standard
        // error for pkgtool. Both calls are traced in both rounds, while the inject rule decides
        // which one brings the signal.
        RunResult r = run_program({strace, "-qq", "-o", "/dev/null", "-e", "trace=write,fsync",
                                   "-e", std::string("inject=") + kill, PKGTOOL_BIN, "create",
                                   w.path("out.pkg"), "fs=" + w.path("rootfs") + "@1", "--sign",
                                   w.path("maker.key")});
        // strace ends by the signal that ended its program, and this is reported as 128 + 9 = 137.
        // The check matters because a plain refusal with status 1 would also leave the folder
        // unchanged and let the test pass without a kill.
        EXPECT_EQ(r.status, 128 + 9) << r.err;
        EXPECT_EQ(w.names(), before);
        EXPECT_EQ(read_file(w.path("out.pkg")), "the package of yesterday");
    }
}

// Reads a package that create would not write. A tag belongs to a module when it begins with the
// module's name, so oemX counts as oem and the four bytes k, n, 1, quote count as kn, while zzzz
// matches none.
TEST(PkgtoolInfo, HandWrittenPackageShowsWhatTheUpdaterTakes)
{
    Workdir w;
    // A header extension, a module given twice, an unknown tag, a size-0
    // entry, and short tags followed by other bytes.
    std::string later = pattern(20, 5);
    // With the extension of 24 bytes the first data lies at 40 + 24 + 12 = 76, and the next
    // entries at 76 + 10 + 12 = 98, 98 + 5 + 12 = 115 and 115 + 0 + 12 = 127. The last 20 bytes
    // end at 147, the length in the listing.
    std::string pkg = w.put("hand.img", package_bytes({{"kn", 1, std::string(10, 'a')},
                                                      {"zzzz", 3, "12345"},
                                                      {"oemX", 2, ""},
                                                      {std::string("kn\x01\"", 4), 9, later}},
                                                     std::string(24, 'E')));
    RunResult r = pkgtool({"info", pkg});
    EXPECT_EQ(r.status, 0);
    // None of the oddities is a refusal: each gets a remark at the end of its row, and the verdict
    // is still to accept. The tag column widens to fit the escaped form of the last tag, which
    // takes seven characters.
    EXPECT_EQ(r.out, pkg + ": 147 bytes, header extension 24 bytes\n"
                           "tag     module                   version       size     offset       room  fits\n"
                           "kn      kernel                         1         10         76    6291456  yes   replaced by a later kn entry\n"
                           "zzzz    -                              3          5         98          -  -     unknown tag: passed over\n"
                           "oemX    OEM info                       2          0        115       2048  yes   size 0: never written\n"
                           "kn\\x01\" kernel                         9         20        127    6291456  yes\n"
                           "the updater would accept this package\n");

    // The option stands before the package here, while other tests put it last; both must work.
    r = pkgtool({"info", "--json", pkg});
    EXPECT_EQ(r.status, 0);
    // The tag is escaped twice. The byte 1 first becomes the four characters \x01 for display, and
    // JSON then doubles that backslash. "used" is false for the kernel that is replaced and for
    // the unknown tag, but true for the empty oem entry, which is still the one that counts for
    // its module.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"package\": \"" + pkg + "\",\n"
              "  \"bytes\": 147,\n"
              "  \"extension\": 24,\n"
              "  \"entries\": [\n"
              "    {\"tag\": \"kn\", \"module\": \"kn\", \"name\": \"kernel\", \"version\": 1, \"size\": 10, \"offset\": 76, \"room\": 6291456, \"fits\": true, \"used\": false},\n"
              "    {\"tag\": \"zzzz\", \"module\": null, \"name\": null, \"version\": 3, \"size\": 5, \"offset\": 98, \"room\": null, \"fits\": null, \"used\": false},\n"
              "    {\"tag\": \"oemX\", \"module\": \"oem\", \"name\": \"OEM info\", \"version\": 2, \"size\": 0, \"offset\": 115, \"room\": 2048, \"fits\": true, \"used\": true},\n"
              "    {\"tag\": \"kn\\\\x01\\\"\", \"module\": \"kn\", \"name\": \"kernel\", \"version\": 9, \"size\": 20, \"offset\": 127, \"room\": 6291456, \"fits\": true, \"used\": true}\n"
              "  ],\n"
              "  \"accepted\": true,\n"
              "  \"problems\": []\n"
              "}\n");

    // The updater writes the later kernel.
    r = pkgtool({"extract", pkg, "kn", "-"});
    // Both kernels are whole and readable, so it is the choice of the later entry that is tested:
    // 20 bytes of pattern rather than ten letters a.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, later);
    // Present with no data: an empty file, not a refusal.
    r = pkgtool({"extract", pkg, "oem", w.path("oem.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(w.path("oem.bin")));
    EXPECT_EQ(read_file(w.path("oem.bin")), "");
}

// Every reason info gives for a refusal is a line the updater prints when it
// refuses the same package.
TEST(PkgtoolInfo, RefusalsAreTheUpdatersOwn)
{
    std::string entry = package_bytes({{"kn", 1, std::string(10, 'a')}});
    // The entry is written by hand behind a bare header of 40 bytes: tag, version and a size of
    // -5, with no data. A reader that took the size as unsigned would instead report data running
    // far past the end.
    std::string negative = package_bytes({}) + "rckn" + le32_bytes(1) + le32_bytes(-5);
    // Two bytes of the 12 an entry needs. The message shows the bytes that are missing from the
    // tag as \x00.
    std::string headerCut = package_bytes({}) + "fs";
    // One entry more than an index may hold. An entry here takes 12 + 1 bytes, so the one too many
    // starts at 40 + 1024 x 13 = 13352, the position in the message.
    std::string tooMany = package_bytes(std::vector<PackageEntry>(1025, PackageEntry{"kn", 1, "k"}));
    struct Case {
        const char* name;
        std::string bytes;
        // Compared as a list, so order counts. In the case with two oversized modules the package
        // holds oem first, but boot is named first: these problems come in module order, not in
        // the order of the file.
        std::vector<std::string> problems;
        // Set for the cases in which the updater is run on the same bytes as well; for the others
        // the check ends with what info says.
        bool runUpdater;
    } cases[] = {
        {"header cut short", "abc", {"bad package: the header is cut short (3 of 40 bytes)"}, true},
        {"extension past the end", package_bytes({}, "") .substr(0, 36) + le32_bytes(100) + "xyz",
         {"bad package: the header extension of 100 bytes runs past the end of the file"}, false},
        {"entry cut short", headerCut,
         {"bad package: the entry at 40 [fs\\x00\\x00] is cut short by the end of the file"}, false},
        {"negative size", negative,
         {"bad package: the entry at 40 [rckn] has a negative size (-5)"}, false},
        {"data past the end", entry.substr(0, entry.size() - 3),
         {"bad package: the entry at 40 [kn\\x00\\x00] runs past the end of the file (10 bytes of"
          " data, 7 left)"},
         true},
        {"out of room",
         package_bytes({{"oem", 1, std::string(2049, 'o')}, {"boot", 1, std::string(287745, 'b')}}),
         {"bad package: the boot module (287745 bytes) is larger than its place (287744 bytes)",
          "bad package: the OEM info module (2049 bytes) is larger than its place (2048 bytes)"},
         true},
        {"more entries than an index holds", tooMany,
         {"bad package: its index goes on past 1024 entries (the entry at 13352)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case, so what one updater run did to its device cannot affect
        // the next.
        Sandbox s;
        s.write("mnt/updatesd/update.img", c.bytes);
        RunResult r = pkgtool({"info", s.path("mnt/updatesd/update.img")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(refusal_lines(r.out), c.problems) << r.out;
        // The JSON form must carry the same verdict in its status, so a script can rely on the
        // exit code without parsing anything.
        r = pkgtool({"info", "--json", s.path("mnt/updatesd/update.img")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\"accepted\": false,"), std::string::npos);
        if (!c.runUpdater)
            continue;
        // The updater sees the sandbox as its root folder, so the file pkgtool read by its full
        // path is named here from /mnt on.
        RunResult u = s.run_updater({"0", "/mnt/updatesd/update.img"});
        // The updater prints more than the refusal, so this and the problem lines are searched
        // for. The newlines put around a problem make sure that it stands as a line of its own and
        // not inside a longer one.
        EXPECT_NE(u.out.find("Bad update package: nothing was written.\n"), std::string::npos);
        for (const std::string& line : c.problems)
            EXPECT_NE(u.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << u.out;
    }

    RunResult r = pkgtool({"info", "/tmp/no/such/package"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkgtool info: cannot read /tmp/no/such/package: No such file or directory\n");
}

// info lists what the updater reads and nothing past the point where the
// updater stops: the most entries an index may hold, and no entry at all of
// a file the updater refuses whole.  A file that is not a regular one is
// refused at once, not waited on.
TEST(PkgtoolInfo, ListsNoFurtherThanTheUpdaterReads)
{
    Workdir w;
    // Counts the lines that begin with the tag by searching for a newline followed by it. The
    // search goes on one character past each hit, and a match on the very first line would not
    // count, as no newline stands before it.
    auto rows = [](const std::string& out, const std::string& tag) {
        size_t n = 0;
        for (size_t at = out.find("\n" + tag); at != std::string::npos; at = out.find("\n" + tag, at + 1))
            ++n;
        return n;
    };
    // A hundred thousand entries without data, 12 bytes apiece. The first one past the limit
    // starts at 40 + 1024 x 12 = 12328.
    std::string pkg = w.put("many.img", package_bytes(std::vector<PackageEntry>(
                                            100000, PackageEntry{"zzzz", 1, ""})));
    RunResult r = pkgtool({"info", pkg});
    EXPECT_EQ(r.status, 1);
    // The limit applies to the listing too: 1024 rows appear and the other 98976 entries do not.
    EXPECT_EQ(rows(r.out, "zzzz "), 1024u);
    EXPECT_EQ(refusal_lines(r.out),
              std::vector<std::string>{"bad package: its index goes on past 1024 entries (the entry at 12328)"});
    r = pkgtool({"info", "--json", pkg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rows(r.out, "    {\"tag\": \"zzzz\""), 1024u);

    // 2 GiB and a byte of holes after a header: every 12 zero bytes read as
    // an entry, and the updater reads none of them.
    std::string big = w.put("big.img", package_bytes({}));
    // 0x80000001 is 2147483649, one byte more than 2 GiB. Extending the file this way stores no
    // data, so the test does not fill the disk.
    ASSERT_EQ(0, truncate(big.c_str(), 0x80000001LL));
    r = pkgtool({"info", big});
    EXPECT_EQ(r.status, 1);
    // If the entries were listed after all, there would be more than 170 million rows; cutting the
    // text keeps the failure message readable.
    EXPECT_NE(r.out.find("(no entries)\n"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(refusal_lines(r.out),
              std::vector<std::string>{"bad package: it must be a file smaller than 2 GiB"});

    std::string fifo = w.path("fifo.img");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    for (const char* command : {"info", "extract"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, fifo};
        // extract needs a module and an OUT as well. Without them it would stop at its usage check
        // with status 2 and the FIFO would not come into play.
        if (std::string(command) == "extract")
            args = {command, fifo, "kn", "-"};
        r = pkgtool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("pkgtool ") + command + ": cannot read " + fifo +
                             ": not a regular file\n");
    }
}

// Covers a module that is absent, a package cut short, one that does not exist and an OUT in a
// missing folder. In all four the named output must not appear, not even as an empty file.
TEST(PkgtoolExtract, Refusals)
{
    Workdir w;
    std::string good = w.put("good.img", package_bytes({{"kn", 1, "kernel"}}));
    // The whole package is 40 + 12 + 6 = 58 bytes. Cut to 55 it keeps 3 of the 6 data bytes, which
    // are the numbers in the expected message.
    std::string cut = w.put("cut.img", package_bytes({{"kn", 1, "kernel"}}).substr(0, 55));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{good, "logo", w.path("x")}, 1, "pkgtool extract: " + good + " holds no logo module\n"},
        {{cut, "kn", w.path("x")}, 1,
         "pkgtool extract: " + cut + " is damaged: bad package: the entry at 40 [kn\\x00\\x00] runs"
         " past the end of the file (6 bytes of data, 3 left)\n"},
        {{w.path("none.img"), "kn", w.path("x")}, 1,
         "pkgtool extract: cannot read " + w.path("none.img") + ": No such file or directory\n"},
        {{good, "kn", w.path("no/x")}, 1,
         "pkgtool extract: cannot create a file in " + w.path("no") + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"extract"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = pkgtool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(w.path("x")));
    }
}

// What a path is, without opening it: its kind, device number and inode,
// and the bytes of a regular file.
static std::string state_of(const std::string& path)
{
    struct stat st;
    // lstat looks at a link itself and does not follow it, so a dangling link has a state of its
    // own and "nothing" is left for a path that is not there.
    if (lstat(path.c_str(), &st) != 0)
        return "nothing";
    // The inode catches a file replaced by a rename even when the new one has the same bytes. The
    // mode includes the kind of file, and the device number tells one node from another.
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev) + " " +
                        std::to_string(st.st_ino);
    // readlink adds no ending NUL. The buffer starts out zeroed and its last byte is held back, so
    // the target is a proper string however long it is.
    char target[256] = "";
    if (S_ISLNK(st.st_mode) && readlink(path.c_str(), target, sizeof target - 1) > 0)
        state += std::string(" -> ") + target;
    // Reading is limited to regular files: a FIFO would make the test wait, and a device node
    // could stand for real hardware.
    return S_ISREG(st.st_mode) ? state + " " + sha256_hex(read_file(path)) : state;
}

// create, extract and tbs put OUT in place by renaming over it: an OUT that
// is no regular file (a device node, a FIFO, a folder, a link to one) or is
// a file the command reads is refused before anything is written, and left
// as it was.  Device nodes are made in the test's own folder, never opened.
TEST(PkgtoolOut, NeverDestroysWhatItNames)
{
    Workdir w;
    ASSERT_EQ(pkgtool({"keygen", w.path("maker")}).status, 0);
    ASSERT_EQ(pkgtool({"keygen", w.path("old")}).status, 0);
    std::string kn = w.put("kn.bin", pattern(5000, 3));
    std::string card = w.put("wfconf.ini", "wf_wbf=a.wbf\n");
    std::string pkg = w.path("p.img");
    ASSERT_EQ(pkgtool({"create", pkg, "kn=" + kn + "@1", "--sign", w.path("maker.key")}).status, 0);
    // Making device nodes takes root on Linux. For other users these cases are left out one by one
    // and the rest of the test still runs.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, mknod(w.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
        ASSERT_EQ(0, mknod(w.path("disk").c_str(), S_IFBLK | 0600, makedev(179, 0)));
        ASSERT_EQ(0, symlink("null", w.path("to-null").c_str()));
    }
    ASSERT_EQ(0, mkfifo(w.path("fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir(w.path("folder").c_str(), 0755));
    // The target does not exist. Such a link must be refused and not taken for a free name, which
    // is what it would look like to a check that follows links and finds nothing.
    ASSERT_EQ(0, symlink("gone", w.path("dangling").c_str()));
    // A hard link is a second name for the same file, so comparing paths would miss it. The
    // symbolic link on the next line is the other way to reach the package under a different name.
    ASSERT_EQ(0, link(pkg.c_str(), w.path("p-again.img").c_str()));
    ASSERT_EQ(0, symlink("p.img", w.path("to-p.img").c_str()));
    // The card file by its own name is refused for its name, before OUT is looked at.
    ASSERT_EQ(0, link(card.c_str(), w.path("card-again").c_str()));

    const std::string refused = ": cannot put the file in place as ";
    struct Case {
        const char* out;  // in the folder
        std::string why;  // after "OUT: "
        bool needsRoot;
    } kinds[] = {
        {"null", "it is a character device, not a regular file", true},
        {"disk", "it is a block device, not a regular file", true},
        {"to-null", "it is a link to a character device, not a regular file", true},
        {"fifo", "it is a FIFO, not a regular file", false},
        {"folder", "it is a folder, not a regular file", false},
        {"dangling", "it is a link that leads nowhere (No such file or directory)", false},
    };
    // Pairs a command line with the outputs it must refuse because it reads them. The kinds of
    // file above are added to these for each command.
    struct Command {
        std::vector<std::string> args;  // OUT goes where "OUT" is
        std::vector<std::pair<std::string, std::string>> inputs;  // OUT: why
    } commands[] = {
        {{"create", "OUT", "kn=" + kn + "@1", "--sign", w.path("maker.key"), "--revoke", w.path("old.pub"),
          "--card-file", card},
         {{kn, "it is the kn module's file " + kn},
          {w.path("maker.key"), "it is the signing key " + w.path("maker.key")},
          {w.path("old.pub"), "it is a key file to revoke " + w.path("old.pub")},
          {w.path("card-again"), "it is a card file " + card}}},
        {{"extract", pkg, "kn", "OUT"},
         {{pkg, "it is the package " + pkg},
          {w.path("p-again.img"), "it is the package " + pkg},
          {w.path("to-p.img"), "it is the package " + pkg}}},
        {{"tbs", pkg, "OUT"}, {{pkg, "it is the package " + pkg}, {w.path("p-again.img"), "it is the package " + pkg}}},
    };
    // Taken after the last piece of setup, so from here to the end of the loop the folder has to
    // keep exactly these names.
    std::vector<std::string> names = w.names();
    for (const Command& c : commands) {
        std::vector<std::pair<std::string, std::string>> outs = c.inputs;
        for (const Case& k : kinds)
            if (root || !k.needsRoot)
                outs.push_back({w.path(k.out), k.why});
        for (const auto& out : outs) {
            SCOPED_TRACE(c.args[0] + " to " + out.first);
            std::vector<std::string> args = c.args;
            // Replaces arguments that are equal to the placeholder as a whole; a path that merely
            // contains those letters is left alone. It works on a copy, so the next output starts
            // from the placeholder again.
            std::replace(args.begin(), args.end(), std::string("OUT"), out.first);
            // The package is watched as well as the output, because under its other names it is
            // the very file that a careless write would destroy.
            std::string before = state_of(out.first), pkgBefore = state_of(pkg);
            // A command that opened the FIFO would wait forever. timeout ends it after 60 seconds
            // with a status of its own, 124, and the check for 1 then fails instead of hanging the
            // test run.
            std::vector<std::string> argv = {"/usr/bin/timeout", "60", PKGTOOL_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult r = run_program(argv);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "pkgtool " + c.args[0] + refused + out.first + ": " + out.second + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(state_of(out.first), before);
            EXPECT_EQ(state_of(pkg), pkgBefore);
            EXPECT_EQ(w.names(), names);  // no temporary file left behind
        }
    }
    // A link to a regular file that is none of them is written over, as ever.
    w.put("old.bin", "yesterday");
    ASSERT_EQ(0, symlink("old.bin", w.path("to-old").c_str()));
    RunResult r = pkgtool({"extract", pkg, "kn", w.path("to-old")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Read through the name that was given, so this holds whether the link was replaced or the
    // file behind it was written.
    EXPECT_EQ(read_file(w.path("to-old")), pattern(5000, 3));
}

namespace {

// The device's files that a dry run must leave alone, with their times.
std::string device_state(const Sandbox& s)
{
    // The first block and the last 0x1701000 bytes, a stretch that includes the version table,
    // stand in for an image of nearly 4 GB that would be slow to read whole. A write in the middle
    // shows up through the modification times added below.
    std::string state = read_range(s.path("dev/mmcblk0"), 0, 512) +
                        read_range(s.path("dev/mmcblk0"), (uint64_t)kBlocks * 512 - 0x1701000, 0x1701000);
    for (const char* rel : {"dev/mmcblk0", "dev/mmcblk0p1", "dev/mmcblk0p2",
                            "sys/class/misc/reboot-flag/reboot"}) {
        struct stat st;
        stat(s.path(rel).c_str(), &st);
        // Nanoseconds are kept because a dry run can finish within the same second in which the
        // sandbox was set up.
        state += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return state;
}

}  // namespace

// The plan of a two-stage update, then the updater doing it.
TEST(PkgtoolPlan, TwoStagesAsTheUpdaterRunsThem)
{
    Sandbox s;
    // The versions stand in module order: boot 1, hard 4, oem 0, rckn 3, rcfs 9, then kn, logo and
    // fs at 5. Against the package this gives boot an equal version and hard and rckn different
    // ones.
    write_range(s.path("dev/mmcblk0"), kTableAt, table_of({1, 4, 0, 3, 9, 5, 5, 5}));
    std::string pkg = s.path("mnt/updatesd/update.img");
    s.write("mnt/updatesd/update.img",
            package_bytes({{"boot", 1, pattern(100, 1)}, {"hard", 5, pattern(600, 2)},
                           {"rckn", 4, pattern(1000, 3)}, {"kn", 7, pattern(300, 4)},
                           {"fs", 2, pattern(700, 5)}}));
    std::string before = device_state(s);

    RunResult r = pkgtool({"plan", pkg, s.root()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Run 1 stops after the five modules that are compared by version, because rckn went from 3 to
    // 4. In run 2 rckn is 4 on both sides, so nothing asks for a restart and kn, logo and fs get
    // their turn. fs goes from 5 down to 2, as it is written whatever its version. A module the
    // package lacks counts as version 0 and size 0 and is skipped.
    EXPECT_EQ(r.out,
              "package  " + pkg + "\n"
              "device   " + s.root() + ": 7733248 blocks, version table found\n"
              "mode     normal\n"
              "\n"
              "run 1\n"
              "  tag   module                 installed     package       size  decision\n"
              "  boot  boot                           1           1        100  skip: same version\n"
              "  hard  hard info                      4           5        600  write: version differs\n"
              "  oem   OEM info                       0           0          0  skip: size 0\n"
              "  rckn  recovery kernel                3           4       1000  write: version differs\n"
              "  rcfs  recovery file system           9           0          0  skip: size 0\n"
              "restart for a second stage: yes (recovery kernel written): the table is written and the device restarts\n"
              "\n"
              "run 2 (after the restart, same package)\n"
              "  tag   module                 installed     package       size  decision\n"
              "  boot  boot                           1           1        100  skip: same version\n"
              "  hard  hard info                      5           5        600  skip: same version\n"
              "  oem   OEM info                       0           0          0  skip: size 0\n"
              "  rckn  recovery kernel                4           4       1000  skip: same version\n"
              "  rcfs  recovery file system           9           0          0  skip: size 0\n"
              "  kn    kernel                         5           7        300  write: always written\n"
              "  logo  logo                           5           0          0  skip: size 0\n"
              "  fs    file system                    5           2        700  write: always written\n"
              "restart for a second stage: no\n"
              "\n"
              "version table afterwards\n"
              "  boot  boot                           1\n"
              "  hard  hard info                      5  (was 4)\n"
              "  oem   OEM info                       0\n"
              "  rckn  recovery kernel                4  (was 3)\n"
              "  rcfs  recovery file system           9\n"
              "  kn    kernel                         7  (was 5)\n"
              "  logo  logo                           5\n"
              "  fs    file system                    2  (was 5)\n"
              "\n"
              "every run also rewrites the partition table and formats partition 1\n");
    // Must be checked before the updater runs below, since that does change the device.
    EXPECT_EQ(device_state(s), before);

    RunResult first = s.run_updater({"0", "/mnt/updatesd/update.img"});
    EXPECT_EQ(first.status, 0);  // the restart
    // The table after the first stage has the new versions of hard and rckn, while kn and fs still
    // show 5. This is the state from which the plan's second run starts.
    EXPECT_EQ(read_range(s.path("dev/mmcblk0"), kTableAt, 64), table_of({1, 5, 0, 4, 9, 5, 5, 5}));
    s.run_updater({"0", "/mnt/updatesd/update.img"});
    // The second run with the same package adds kn 7 and fs 2, which makes the table equal to the
    // plan's "version table afterwards".
    EXPECT_EQ(read_range(s.path("dev/mmcblk0"), kTableAt, 64), table_of({1, 5, 0, 4, 9, 7, 5, 2}));
}

// The device may also be given as the image file itself instead of a sandbox folder. Factory mode
// then changes two things: boot is written although its version is the same, and a new recovery
// kernel asks for no restart, so one run covers the eight modules.
TEST(PkgtoolPlan, FactoryModeOnABareImage)
{
    Sandbox s;
    write_range(s.path("dev/mmcblk0"), kTableAt, table_of({1, 4, 0, 3, 9, 5, 5, 5}));
    Workdir w;
    // Version -1 for the logo checks that negative versions pass through the plan and come out in
    // the table afterwards with their sign.
    std::string pkg = w.put("update.img", package_bytes({{"boot", 1, "b"}, {"rckn", 4, "r"}, {"logo", -1, "l"}}));
    std::string image = s.path("dev/mmcblk0");
    std::string before = device_state(s);

    RunResult r = pkgtool({"plan", "--factory", pkg, image, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole document is compared, so the names, the order of the fields and the spacing are
    // fixed for scripts that read it. A module's reason can still be "version differs" in factory
    // mode, as for rckn, and "factory mode" appears where equal versions would have meant a skip.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"package\": \"" + pkg + "\",\n"
              "  \"device\": \"" + image + "\",\n"
              "  \"blocks\": 7733248,\n"
              "  \"table_found\": true,\n"
              "  \"notes\": [],\n"
              "  \"factory\": true,\n"
              "  \"runs\": [\n"
              "    {\"modules\": [\n"
              "      {\"module\": \"boot\", \"installed\": 1, \"package\": 1, \"size\": 1, \"write\": true, \"reason\": \"factory mode\"},\n"
              "      {\"module\": \"hard\", \"installed\": 4, \"package\": 0, \"size\": 0, \"write\": false, \"reason\": \"size 0\"},\n"
              "      {\"module\": \"oem\", \"installed\": 0, \"package\": 0, \"size\": 0, \"write\": false, \"reason\": \"size 0\"},\n"
              "      {\"module\": \"rckn\", \"installed\": 3, \"package\": 4, \"size\": 1, \"write\": true, \"reason\": \"version differs\"},\n"
              "      {\"module\": \"rcfs\", \"installed\": 9, \"package\": 0, \"size\": 0, \"write\": false, \"reason\": \"size 0\"},\n"
              "      {\"module\": \"kn\", \"installed\": 5, \"package\": 0, \"size\": 0, \"write\": false, \"reason\": \"size 0\"},\n"
              "      {\"module\": \"logo\", \"installed\": 5, \"package\": -1, \"size\": 1, \"write\": true, \"reason\": \"always written\"},\n"
              "      {\"module\": \"fs\", \"installed\": 5, \"package\": 0, \"size\": 0, \"write\": false, \"reason\": \"size 0\"}\n"
              "    ], \"restart\": false}\n"
              "  ],\n"
              "  \"table_after\": {\"boot\": 1, \"hard\": 4, \"oem\": 0, \"rckn\": 4, \"rcfs\": 9, \"kn\": 5, \"logo\": -1, \"fs\": 5}\n"
              "}\n");
    EXPECT_EQ(device_state(s), before);
}

// A device without a version table and without a size file still gets a plan. An oversized module
// and four unusable devices are turned down with status 1.
TEST(PkgtoolPlan, BlankDevicesAndRefusals)
{
    Workdir w;
    std::string pkg = w.put("update.img", package_bytes({{"boot", 0, "b"}, {"kn", 0, "k"}}));
    // 0x200001 is 2097153, one byte more than the logo's place holds.
    std::string big = w.put("big.img", package_bytes({{"logo", 1, std::string(0x200001, 'l')}}));

    // A blank device holds version 0 everywhere, so boot at version 0 stays
    // unwritten; a missing size file leaves the image's own size.
    Sandbox s;
    unlink(s.path("sys/block/mmcblk0/size").c_str());
    RunResult r = pkgtool({"plan", pkg, s.root()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The cut keeps the text up to and including the newline that ends the mode line, so the head
    // is compared in full and the module rows are left to the searches below.
    EXPECT_EQ(r.out.substr(0, r.out.find("\n\nrun 1\n") + 1),
              "package  " + pkg + "\n"
              "device   " + s.root() + ": 7733248 blocks, no version table (the updater compares with the bytes there)\n"
              "note     sys/block/mmcblk0/size gives no block count: counted 7733248 blocks in dev/mmcblk0\n"
              "mode     normal\n");
    EXPECT_NE(r.out.find("  boot  boot                           0           0          1  skip: same version\n"
                         "  hard"),
              std::string::npos);
    // The version table follows directly after the first run, which shows that no second one was
    // planned: the package holds no recovery kernel that could call for a restart.
    EXPECT_NE(r.out.find("restart for a second stage: no\n\nversion"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        // A package the updater would refuse is an answer to the question asked and goes to
        // standard output. A device that cannot be used means there is no plan at all, and that
        // goes to standard error with standard output empty.
        std::string out, err;
    } cases[] = {
        {{big, s.root()},
         "the updater would refuse " + big + " and write no module:\n"
         "  bad package: the logo module (2097153 bytes) is larger than its place (2097152 bytes)\n"
         "every run also rewrites the partition table and formats partition 1\n",
         ""},
        {{pkg, w.path("none")}, "",
         "pkgtool plan: cannot read " + w.path("none") + ": No such file or directory\n"},
        {{pkg, w.dir()}, "", "pkgtool plan: " + w.dir() + " is not a sandbox root: it has no dev/mmcblk0\n"},
        {{pkg, "/dev/null"}, "",
         "pkgtool plan: /dev/null is neither an eMMC image nor a sandbox root folder\n"},
        {{pkg, w.put("tiny.img", std::string(512 * 100, '\0'))}, "",
         "pkgtool plan: cannot read the version table of " + w.path("tiny.img") +
             ": eMMC of 100 blocks is too small for the version records (2056 blocks at least)\n"},
    };
    for (const Case& c : cases) {
        // The second argument is the device. Four of the five cases share the same package, so it
        // is the device that tells them apart.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = pkgtool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}
