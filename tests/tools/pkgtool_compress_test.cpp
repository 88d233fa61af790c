// pkgtool and compressed modules: what create --compress writes, what info,
// extract, plan and verify make of it, and the notes on what a device whose
// updater predates compression would be left without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"

namespace {

// Runs pkgtool as a separate process and checks its exit status, its messages and the packages it
// writes when modules are compressed. Each test fills a Modules folder with module files, builds
// packages from them with create, and hands those to info, extract, verify or plan. The expected
// bytes come from the fixture builders, which also make the damaged packages. Tests of plan need a
// Sandbox too, since the bytes in its partition decide which pieces count as kept, copied or taken
// from the card. Status 2 stands for a refused command line and status 1 for the other refusals
// checked here.
RunResult pkgtool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {PKGTOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// Holds each module twice: as a file that pkgtool reads by path, and as a string the tests compare
// results with. A test that changes a string has to write it out again with put, as the later
// tests do with fs2, because the file does not follow.
struct Modules : TempDir {
    Modules() : TempDir("pkgtool-compress")
    {
        boot = compressible(5000, 1);
        rcfs = compressible(70000, 2);
        kn = compressible(300000, 3);
        logo = compressible(960000, 4);
        // The 9 bytes past three whole chunks make the last piece a short one. The size is 3 *
        // 262144 + 9 = 786441, so it gives 4 pieces of 256 KiB, or 13 pieces of 64 KiB (12 whole
        // ones and the 9 bytes).
        fs = compressible(3 * FS_CHUNK + 9, 5);
        // The list holds pointers to the members, so the large strings are not copied just to be
        // written. Each file is named after its module's tag, which is what args relies on when it
        // builds the paths.
        for (auto& m : std::vector<std::pair<const char*, std::string*>>{
                 {"boot", &boot}, {"rcfs", &rcfs}, {"kn", &kn}, {"logo", &logo}, {"fs", &fs}})
            put(m.first, *m.second);
    }
    // Builds the create command line with a different version for each module, so a version that
    // ends up on the wrong module shows. Extra options go last, after the modules.
    std::vector<std::string> args(const std::string& out, const std::vector<std::string>& more,
                                  bool withRcfs = true) const
    {
        std::vector<std::string> a = {"create", out, "boot=" + path("boot") + "@2",
                                      "kn=" + path("kn") + "@3", "logo=" + path("logo") + "@4",
                                      "fs=" + path("fs") + "@5"};
        // Position 3 is right behind "create", the output path and boot, so the modules are given
        // as boot, rcfs, kn, logo, fs. The first test lists its expected entries in that order and
        // compares whole packages, so moving this breaks it.
        if (withRcfs)
            a.insert(a.begin() + 3, "rcfs=" + path("rcfs") + "@6");
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string boot, rcfs, kn, logo, fs;
};

// The start shared by the notes of create in the cases below. From "a device" onwards info prints
// the same text, which is how one expected string serves both commands.
const char kOlder[] = "pkgtool create: note: a device whose updater predates compressed modules passes over ";

}  // namespace

// By default the modules written after the restart are compressed, each in
// pieces as the fixtures make them (a piece table, then the frames); every
// other module stays as it is, and with a recovery file system in the
// package nothing needs saying.
TEST(PkgtoolCompress, CreateCompressesWhatIsWrittenAfterTheRestart)
{
    Modules w;
    std::string out = w.path("update.img");
    RunResult r = pkgtool(w.args(out, {"--compress"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // boot and rcfs are expected under their own tags with their bytes unchanged, while each
    // module in pieces becomes several entries made by pieces_entries. The versions 2 to 6 are
    // those that args gives.
    std::vector<PackageEntry> entries = {{"boot", 2, w.boot}, {"rcfs", 6, w.rcfs}};
    for (const PackageEntry& e : pieces_entries(MODULE_KERNEL, 3, w.kn))
        entries.push_back(e);
    for (const PackageEntry& e : pieces_entries(MODULE_LOGO, 4, w.logo))
        entries.push_back(e);
    std::vector<PackageEntry> fs = pieces_entries(MODULE_FILE_SYSTEM, 5, w.fs);
    entries.insert(entries.end(), fs.begin(), fs.end());
    // Compared as a plain truth value, so a mismatch does not print two whole packages into the
    // test log. Equality here also fixes the order of the entries and the compressed bytes
    // themselves.
    EXPECT_TRUE(read_file(out) == manifest_package_bytes(entries));

    r = pkgtool({"info", out});
    EXPECT_EQ(r.status, 0);
    // Entry 0 of the pieces is the piece table and entry 1 the frames, listed by info as pfs. The
    // ratio is therefore the module's 786441 bytes over the frames alone, without the table.
    const std::string& pfs = fs[1].data;
    char ratio[16];
    snprintf(ratio, sizeof ratio, "%.2fx", (double)w.fs.size() / pfs.size());
    // The size is right-aligned in a column of 10, so the padding is 10 less its number of digits:
    // a size of 5 digits gets 5 spaces in front.
    EXPECT_NE(r.out.find("pfs   file system                    5 " + std::string(10 - std::to_string(pfs.size()).size(), ' ') +
                         std::to_string(pfs.size())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("yes   zstd pieces: module 786441 bytes, " + std::string(ratio) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("piece table of the file system module: 4 pieces of 256 KiB\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("note:"), std::string::npos);
    r = pkgtool({"info", out, "--json"});
    EXPECT_NE(r.out.find("\"used\": true, \"method\": \"zstd pieces\", \"module_size\": 786441}"),
              std::string::npos)
        << r.out;

    // Modules are asked for by their plain tags, whether stored whole or in pieces, and must come
    // back as the original bytes. Every round writes the same file x, so extract also has to
    // replace what an earlier module left there.
    for (const auto& m : std::vector<std::pair<const char*, std::string>>{
             {"boot", w.boot}, {"kn", w.kn}, {"logo", w.logo}, {"fs", w.fs}}) {
        SCOPED_TRACE(m.first);
        r = pkgtool({"extract", out, m.first, w.path("x")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(w.path("x")) == m.second);
    }
    r = pkgtool({"verify", out});
    EXPECT_EQ(r.status, 0) << r.out;
}

// What a device whose updater predates compressed modules is left with.
TEST(PkgtoolCompress, SaysWhatAnOlderUpdaterPassesOver)
{
    Modules w;
    // The wording depends on two things: whether a recovery file system is stored as it is, and
    // whether a module of the first stage is compressed. Without a plain recovery file system the
    // compressed modules are lost to the older updater; with one, a compressed boot only costs
    // another restart.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool withRcfs;
        std::string err;
    } cases[] = {
        {"no recovery file system", {"--compress"}, false,
         std::string(kOlder) + "kernel, logo, file system (compressed) and is left without them: the"
         " package carries no recovery file system stored as it is, whose newer updater would write"
         " them after the restart\n"},
        {"the recovery file system compressed", {"--compress=rcfs,fs"}, true,
         std::string(kOlder) + "recovery file system, file system (compressed) and is left without"
         " them: the package carries no recovery file system stored as it is, whose newer updater"
         " would write them after the restart\n"},
        {"boot compressed", {"--compress=boot,kn", "--level", "19"}, true,
         std::string(kOlder) + "boot (compressed) in its first stage; the newer updater of the"
         " recovery file system it restarts into writes them and restarts the device once more\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = w.path("update.img");
        RunResult r = pkgtool(w.args(out, c.options, c.withRcfs));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        r = pkgtool({"info", out});
        // Cuts "pkgtool create: note: " off the expected text and looks for the rest after a line
        // that starts with "note: ". The newline at the end of the expected text is kept, so the
        // note must also end there.
        EXPECT_NE(r.out.find("\nnote: " + c.err.substr(c.err.find("a device"))), std::string::npos) << r.out;
    }
}

TEST(PkgtoolCompress, OptionsAndModulesThatDoNotShrink)
{
    Modules w;
    // Stands for data that zstd cannot make smaller. The package must then equal one with a plain
    // kn entry, with no piece table, and create still succeeds with a note.
    w.put("noise", pattern(100000, 9));
    std::string out = w.path("update.img");
    RunResult r = pkgtool({"create", out, "kn=" + w.path("noise") + "@1", "--compress"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("pkgtool create: note: kn does not get smaller as zstd ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" bytes): stored as it is\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == manifest_package_bytes({{"kn", 1, pattern(100000, 9)}}));

    struct Case {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
        {{"--compress=kn,initrd"}, "unknown module 'initrd' in --compress (modules: boot hard oem rckn rcfs kn logo fs)"},
        {{"--compress="}, "unknown module '' in --compress"},
        {{"--level", "0"}, "--level takes a zstd level from 1 to 19, not '0'"},
        {{"--level=20"}, "--level takes a zstd level from 1 to 19, not '20'"},
        {{"--level", "fast"}, "--level takes a zstd level from 1 to 19, not 'fast'"},
    };
    // A level without --compress is refused even though 9 is within the range, so this case stands
    // apart from the table, where the level itself is wrong.
    r = pkgtool(w.args(w.path("bad.img"), {"--level", "9"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("pkgtool create: --level is the level of --compress, which is not given\n"), 0u) << r.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> options = c.options;
        // The level cases need --compress as well, or create would stop at the missing option
        // checked above and never complain about the value. The other cases bring their own
        // --compress.
        if (options[0] == "--level" || options[0] == "--level=20")
            options.push_back("--compress");
        r = pkgtool(w.args(w.path("bad.img"), options));
        EXPECT_EQ(r.status, 2);
        // Position 0 requires the message to come first in the error output, while leaving open
        // what follows it.
        EXPECT_EQ(r.err.find("pkgtool create: " + c.says), 0u) << r.err;
        EXPECT_FALSE(file_exists(w.path("bad.img")));
    }
}

// plan decides by the modules' sizes, so a compressed package plans as its
// plain twin, with what it reads and writes of the modules in pieces; a
// damaged head is told as the updater tells it.
TEST(PkgtoolCompress, PlanAndDamagedHeads)
{
    Modules w;
    std::string plain = w.path("plain.img"), packed = w.path("packed.img");
    ASSERT_EQ(pkgtool(w.args(plain, {})).status, 0);
    ASSERT_EQ(pkgtool(w.args(packed, {"--compress"})).status, 0);
    Sandbox s;
    RunResult a = pkgtool({"plan", plain, s.root()}), b = pkgtool({"plan", packed, s.root()});
    EXPECT_EQ(a.status, 0);
    // The section runs from the empty line before its heading to the end of its last line; the + 1
    // keeps that line's newline. Erasing it leaves a single empty line before the version table,
    // as in the plan of the plain package. If the heading is absent, find gives npos and substr
    // throws, which fails the test.
    std::string pieces = b.out.substr(b.out.find("\nmodules in pieces\n"));
    pieces = pieces.substr(0, pieces.find("\n\nversion table afterwards") + 1);
    EXPECT_NE(pieces.find("  fs    file system          4 pieces: "), std::string::npos) << b.out;
    std::string without = b.out;
    without.erase(without.find(pieces), pieces.size());
    // The comparison starts at the first newline of each plan, so their first lines may differ.
    // Everything after that must be equal once the pieces section is gone.
    EXPECT_EQ(a.out.substr(a.out.find('\n')), without.substr(without.find('\n')));

    // The entry's data starts with the method number, 9, followed by 100 and a single byte. That
    // number is what info reports as unknown, and extract has to fail on the same entry when asked
    // for fs.
    std::string damaged = w.put("damaged.img", package_bytes({{"zfs", 1, le32_bytes(9) + le32_bytes(100) + "x"}}));
    RunResult r = pkgtool({"info", damaged});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  compressed by unknown method 9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  bad package: the entry at 40 [zfs\\x00] is compressed by method 9, which this"
                         " updater does not know\n"),
              std::string::npos)
        << r.out;
    r = pkgtool({"extract", damaged, "fs", w.path("x")});
    EXPECT_EQ(r.status, 1);
}

// A release planned against the one before, full and thin: what create
// says, what info and plan show, and what it refuses.
TEST(PkgtoolCompress, PlannedAndThinPackages)
{
    Modules w;
    std::string v1 = w.path("v1.img"), v2 = w.path("v2.img"), thin = w.path("thin.img");
    ASSERT_EQ(pkgtool({"create", v1, "fs=" + w.path("fs") + "@1", "--compress", "--piece-size", "65536"}).status, 0);
    // The next release: the same file system laid out 8 KiB further on (one
    // piece of the repeating text comes out as it was; the first holds the
    // new 8 KiB, which the thin package carries as its partial frame).
    std::string fs2 = pattern(8192, 9) + w.fs.substr(0, w.fs.size() - 8192);
    w.put("fs2", fs2);
    std::vector<std::string> create = {"create", v2, "fs=" + w.path("fs2") + "@2", "--compress", "--piece-size",
                                       "65536", "--base", v1};
    RunResult r = pkgtool(create);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pkgtool create: note: fs: 13 pieces; a device holding the base keeps 1, copies 11 from"
                         " its own places\n"),
              std::string::npos)
        << r.err;
    // Element 1 is the output path. Reusing the rest of the command line keeps the modules, piece
    // size and base the same, so v2 and the thin package differ by --thin alone.
    create[1] = thin;
    create.push_back("--thin");
    r = pkgtool(create);
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkgtool({"info", thin});
    EXPECT_NE(r.out.find("piece table of the file system module: 13 pieces of 64 KiB; planned against file system 1"
                         " (12 pieces found elsewhere on a device holding it, written from the end); thin against"
                         " file system 1: carries 1 of 13 pieces (1 of them partial frames)\n"),
              std::string::npos)
        << r.out;

    // A device holding v1 copies, one holding nothing takes the frames.
    Sandbox s;
    // Puts the base's file system at the start of the partition image, which is where plan finds
    // the pieces to keep or copy. The counts must add up to all the pieces: 1 + 11 + 1 = 13.
    write_range(s.path("dev/mmcblk0p2"), 0, w.fs);
    r = pkgtool({"plan", v2, s.root()});
    EXPECT_NE(r.out.find("  fs    file system          13 pieces: 1 kept, 11 copied, 1 from the card; "),
              std::string::npos)
        << r.out;
    r = pkgtool({"plan", thin, s.root(), "--json"});
    EXPECT_NE(r.out.find("\"module\": \"fs\", \"pieces\": 13, \"kept\": 1, \"copied\": 11, \"card\": 1, \"missing\": 0"),
              std::string::npos)
        << r.out;
    // With nothing of the base on the device, only the one piece the thin package carries is
    // covered, which leaves 13 - 1 = 12 lacking.
    Sandbox blank;
    r = pkgtool({"plan", thin, blank.root()});
    EXPECT_NE(r.out.find("  fs    the device lacks 12 pieces this thin package does not carry: the updater refuses"
                         " it\n"),
              std::string::npos)
        << r.out;

    // Refused: --thin without --base; a thin base; a base that is not a package.
    r = pkgtool({"create", w.path("x.img"), "fs=" + w.path("fs2") + "@3", "--compress", "--thin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--thin leaves out what a device holding the base has: it needs --base OLD.img"),
              std::string::npos)
        << r.err;
    r = pkgtool({"create", w.path("x.img"), "fs=" + w.path("fs2") + "@3", "--compress", "--base", thin});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a thin package: build against the full package that was shipped"), std::string::npos)
        << r.err;
    // The base is a raw module file here, not a package. Like the thin base it ends with status 1,
    // since the command line itself is well formed; none of the three refusals may leave x.img
    // behind.
    r = pkgtool({"create", w.path("x.img"), "fs=" + w.path("fs2") + "@3", "--compress", "--base", w.path("fs")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(file_exists(w.path("x.img")));
}

// A release that changed one 4 KiB block in place: the thin package carries
// that block alone, as the partial frame of its piece, and info and plan
// say so.  A partial frame that does not decompress to the bytes its plan
// takes from it refuses the package.
TEST(PkgtoolCompress, AThinPackageCarriesPartialFrames)
{
    Modules w;
    std::string v1 = w.path("v1.img"), thin = w.path("thin.img");
    ASSERT_EQ(pkgtool({"create", v1, "fs=" + w.path("fs") + "@1", "--compress", "--piece-size", "65536"}).status, 0);
    // This is byte 135168, the second 4 KiB block of piece 2, which covers 131072 to 196607. The
    // change stays inside that piece, so the other 12 are kept and only 4096 bytes need carrying.
    const size_t fresh = 2 * 65536 + 4096;
    std::string fs2 = w.fs;
    fs2.replace(fresh, 4096, pattern(4096, 11));
    w.put("fs2", fs2);
    RunResult r = pkgtool({"create", thin, "fs=" + w.path("fs2") + "@2", "--compress", "--piece-size", "65536",
                           "--base", v1, "--thin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pkgtool create: note: fs: 13 pieces; a device holding the base keeps 12, copies 0 from"
                         " its own places, and the package leaves out 12 frames and carries 1 partial frames (4096"
                         " bytes of the module)\n"),
              std::string::npos)
        << r.err;
    r = pkgtool({"info", thin});
    EXPECT_NE(r.out.find("thin against file system 1: carries 1 of 13 pieces (1 of them partial frames)\n"),
              std::string::npos)
        << r.out;
    Sandbox s;
    write_range(s.path("dev/mmcblk0p2"), 0, w.fs);
    r = pkgtool({"plan", thin, s.root(), "--json"});
    EXPECT_NE(r.out.find("\"module\": \"fs\", \"pieces\": 13, \"kept\": 12, \"copied\": 0, \"card\": 1, \"missing\": 0,"
                         " \"partial\": 1"),
              std::string::npos)
        << r.out;
    r = pkgtool({"plan", thin, s.root()});
    EXPECT_NE(r.out.find("  fs    file system          13 pieces: 12 kept, 0 copied, 1 from the card (1 of them"
                         " partial frames); "),
              std::string::npos)
        << r.out;
    Sandbox blank;
    r = pkgtool({"plan", thin, blank.root()});
    EXPECT_NE(r.out.find("  fs    the device lacks 12 pieces this thin package does not carry"), std::string::npos)
        << r.out;

    // The plan takes 2 KiB of the frame, which holds 4 KiB.
    PiecesOptions o;
    // A piece of 2 to the power 16 is 65536 bytes, the same as --piece-size above, so the fixture
    // cuts the module into the same 13 pieces.
    o.pieceLog = 16;
    PieceBase base = {(const unsigned char*)w.fs.data(), w.fs.size(), 1, true, FS_CHUNK};
    std::vector<PackageEntry> entries = pieces_entries(MODULE_FILE_SYSTEM, 2, fs2, o, &base);
    std::string& table = entries[0].data;
    // The plan's extents follow the table's head and 13 piece records, each taking 4 bytes more
    // than PACKAGE_PIECE_RECORD_SIZE. The loop then steps one extent at a time until the first
    // word says the bytes come from a frame.
    size_t extents = PACKAGE_TABLE_HEAD_SIZE + 13 * (PACKAGE_PIECE_RECORD_SIZE + 4);
    size_t x = extents;
    while (x < table.size() && package_le32((const unsigned char*)table.data() + x) != PACKAGE_PLAN_FRAME)
        x += PACKAGE_PLAN_EXTENT_SIZE;
    // Stops the test if no frame extent was found or nothing follows it, because the second
    // replace below writes into the next extent.
    ASSERT_LT(x + PACKAGE_PLAN_EXTENT_SIZE, table.size());
    // The lengths of piece 2 were 4096 kept, 4096 from the frame and 57344 kept. They become 4096,
    // 2048 and 59392, which still add up to 65536. The plan thus covers the whole piece, and what
    // is left to refuse is a frame holding more than the plan takes.
    table.replace(x + 4, 4, le32_bytes(2048));
    table.replace(x + PACKAGE_PLAN_EXTENT_SIZE + 4, 4, le32_bytes(65536 - 8192 + 2048));
    std::string damaged = w.path("damaged.img");
    // The package is put together after the table was changed, so its manifest is made from the
    // changed entries and the refusal expected below is the one about the frame.
    w.put("damaged.img", manifest_package_bytes(entries));
    r = pkgtool({"plan", damaged, s.root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the frame of piece 2 of the file system module holds other than the bytes its plan"
                         " takes"),
              std::string::npos)
        << r.err;
}
