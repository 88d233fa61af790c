// Modules in pieces on sandbox devices (what pkgtool create --compress
// makes): a device holding the new module keeps it, reads none of its
// frames and writes none of its bytes; a device holding part of it reads
// only the other frames; every piece kept and every frame read is proven
// again just before it is written, so bytes changed on the card or on the
// device after the check are never written unproven; a bad frame the
// update uses refuses the package before the partitioning step; and a
// power cut at any write converges after the next run.
#include <algorithm>

#include <gtest/gtest.h>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 7733248;
const char kPackage[] = "mnt/updatesd/update.img";
const char kChanged[] = "\n\n!!!!!!!!!  ERROR : the package changed since it was checked !!!!!\n\n";
const int kPieceLog = 16;  // 64 KiB pieces: a 256 KiB chunk of the file system holds four
const size_t kPiece = (size_t)1 << kPieceLog;

// A kernel (512-byte chunks) and a file system of several chunks, both in
// pieces, the file system's last piece short.
struct Release {
    std::string kn = compressible(3 * kPiece + 700, 4);
    std::string fs = compressible(10 * kPiece + 1000, 6);
    std::vector<PackageEntry> entries() const
    {
        PiecesOptions o;
        o.pieceLog = kPieceLog;
        std::vector<PackageEntry> e = pieces_entries(MODULE_KERNEL, 7, kn, o);
        std::vector<PackageEntry> f = pieces_entries(MODULE_FILE_SYSTEM, 9, fs, o);
        e.insert(e.end(), f.begin(), f.end());
        return e;
    }
    std::string package() const { return manifest_package_bytes(entries()); }
    // Where piece `k` of the file system's frames lies in package().
    size_t fs_frame_at(uint32_t k) const
    {
        std::vector<PackageEntry> e = entries();
        const std::string& table = e[2].data;
        size_t at = package().find(e[3].data) + PACKAGE_COMPRESSED_HEAD_SIZE;
        for (uint32_t j = 0; j < k; ++j)
            at += package_le32((const unsigned char*)table.data() + PACKAGE_TABLE_HEAD_SIZE +
                               j * PACKAGE_PIECE_RECORD_SIZE);
        return at;
    }
};

// A device holding `kn` and `fs` at their places.
struct Device {
    Device(const std::string& kn, const std::string& fs)
    {
        std::vector<std::string> modules(MODULE_COUNT);
        modules[MODULE_KERNEL] = kn;
        modules[MODULE_FILE_SYSTEM] = fs;
        install_firmware(sandbox, kBlocks, modules, {0, 0, 0, 0, 0, 1, 0, 1}, &before);
    }
    RunResult run(const std::string& package)
    {
        sandbox.write(kPackage, package);
        return sandbox.run_updater({"0", std::string("/") + kPackage});
    }
    std::string place(int module, size_t length) const
    {
        bool fs = module == MODULE_FILE_SYSTEM;
        return read_range(sandbox.path(fs ? "dev/mmcblk0p2" : "dev/mmcblk0"), place_position(kBlocks, module),
                          length);
    }
    // The mkdosfs stub, which runs between the check and the writes, also
    // writes `bytes` at `at` of the sandbox file `rel`.
    void change_after_check(const std::string& rel, size_t at, const std::string& bytes)
    {
        sandbox.write("tmp/change", bytes);
        sandbox.write("sbin/mkdosfs", "#!/bin/sh\n/bin/dd if=" + sandbox.path("tmp/change") + " of=" +
                                          sandbox.path(rel) + " bs=1 seek=" + std::to_string(at) +
                                          " conv=notrunc 2>/dev/null\nexit 0\n");
        chmod(sandbox.path("sbin/mkdosfs").c_str(), 0755);
    }
    Sandbox sandbox;
    DeviceBytes before;
};

std::string pieces_line(const char* name, unsigned kept, unsigned card, size_t bytes, unsigned copied = 0)
{
    return std::string(name) + " in pieces: " + std::to_string(kept) + " kept on the device, " +
           std::to_string(copied) + " copied on it, " + std::to_string(card) + " from the card (" +
           std::to_string(bytes) + " bytes)\n";
}

}  // namespace

// A blank device takes every frame; run again, it keeps every piece and
// writes nothing of either module: only the partition table, the version
// table and the result record, as on every run.
TEST(PiecesPackage, FirstUpdateThenAnIdenticalRunKeepsEveryPiece)
{
    Release r;
    Device d(std::string(r.kn.size(), '\0'), std::string(r.fs.size(), '\0'));
    RunResult run = d.run(r.package());
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("kernel in pieces: 0 kept on the device, 0 copied on it, 4 from the card ("),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("file system in pieces: 0 kept on the device, 0 copied on it, 11 from the card ("),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(d.place(MODULE_KERNEL, r.kn.size()) == r.kn);
    EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, r.fs.size()) == r.fs);
    DeviceBytes installed = device_bytes(d.sandbox);

    std::vector<DeviceWrite> writes;
    run = run_updater_traced(d.sandbox, {"0", std::string("/") + kPackage}, &writes);
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(pieces_line("kernel", 4, 0, 0)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(pieces_line("file system", 11, 0, 0)), std::string::npos) << run.out;
    EXPECT_EQ(device_difference(device_bytes(d.sandbox), installed), "");
    for (const DeviceWrite& w : writes) {
        SCOPED_TRACE(w.device + " at " + std::to_string(w.position));
        EXPECT_EQ(w.device, "mmcblk0");
        int64_t end = (int64_t)kBlocks * 512;
        EXPECT_TRUE((w.position == 0 && w.bytes == 512) ||
                    (w.position == (int64_t)table_position(kBlocks) && w.bytes == 64) ||
                    ((w.position == end - RESULT_RECORD_DISTANCE || w.position == end - RESULT_RECORD_COPY_DISTANCE) &&
                     w.bytes == 512));
    }
}

// A device that holds the new file system but for its fourth piece reads
// that piece's frame alone: a damaged frame of a piece it keeps is never
// read; a damaged frame it needs refuses the package before the
// partitioning step, with nothing written.
TEST(PiecesPackage, TheCheckReadsOnlyTheFramesTheUpdateUses)
{
    Release r;
    std::string held = r.fs;
    held.replace(3 * kPiece, 10, "0123456789");
    for (bool needed : {false, true}) {
        SCOPED_TRACE(needed ? "the frame needed is damaged" : "a frame kept is damaged");
        Device d(r.kn, held);
        std::string package = r.package();
        package[r.fs_frame_at(needed ? 3 : 5) + 20] ^= 0x40;
        RunResult run = d.run(package);
        if (!needed) {
            ASSERT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.out.find(pieces_line("file system", 10, 1, r.fs_frame_at(4) - r.fs_frame_at(3))),
                      std::string::npos)
                << run.out;
            EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, r.fs.size()) == r.fs);
            continue;
        }
        EXPECT_NE(run.out.find("bad package: the frame of piece 3 of the file system module does not match"
                               " its digest\nBad update package: nothing was written.\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("set mbr"), std::string::npos) << run.out;
        EXPECT_EQ(device_difference(device_bytes(d.sandbox), d.before), "");
    }
}

// After the check, the card serves other frames (a card that lies: the
// file looks unchanged).  A frame the check read and kept is written as
// checked; a frame it never read (its piece was kept, and the device's
// bytes of it changed after the check) must prove in the write: it does
// not, and neither it nor anything after it is written.  Or the device's
// bytes of a piece decided kept change: the piece is taken from its frame.
TEST(PiecesPackage, BytesChangedAfterTheCheckAreNeverWrittenUnproven)
{
    Release r;
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "the frame of a piece kept" : "a frame the check read");
        Device d(r.kn, kept ? r.fs : std::string(r.fs.size(), 'x'));
        std::string package = r.package();
        d.sandbox.write(kPackage, package);
        package.replace(r.fs_frame_at(6) + 30, 7, "garbage");
        d.sandbox.write("second.img", package);
        if (kept)
            d.change_after_check("dev/mmcblk0p2", 6 * kPiece + 5, "garbage");
        RunResult run = run_program({kUpdaterName, "0", std::string("/") + kPackage},
                                    {"UPDATER_ROOT=" + d.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                     "CARD_SECOND_BYTES=" + d.sandbox.path("second.img")},
                                    "", UPDATER_DYNAMIC_BIN);
        std::string place = d.place(MODULE_FILE_SYSTEM, r.fs.size());
        if (!kept) {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
            EXPECT_TRUE(place == r.fs);
            continue;
        }
        EXPECT_NE(run.out.find(kChanged), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Update FAILED, not written: file system"), std::string::npos) << run.out;
        // The chunk holding piece 6 keeps what the stub left there.
        std::string left = r.fs.substr(4 * kPiece, 4 * kPiece);
        left.replace(2 * kPiece + 5, 7, "garbage");
        EXPECT_TRUE(place.substr(4 * kPiece, 4 * kPiece) == left);
    }
#endif
    {
        SCOPED_TRACE("a kept piece changed on the device");
        Device d(r.kn, r.fs);
        d.change_after_check("dev/mmcblk0p2", 2 * kPiece + 5, "garbage");
        RunResult run = d.run(r.package());
        ASSERT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(pieces_line("file system", 11, 0, 0)), std::string::npos) << run.out;
        EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, r.fs.size()) == r.fs);
    }
}

// The update of a device holding another release, killed on entering each
// of its writes to the eMMC or partition 2, then run again until a run
// ends: every point ends as the update that was never interrupted.
TEST(PiecesPackage, APowerCutAtAnyWriteConverges)
{
    Release r, old;
    old.kn = compressible(r.kn.size(), 40);
    old.fs = r.fs;
    for (size_t k = 1; k < 10; k += 3)  // some pieces differ, the rest are in place
        old.fs.replace(k * kPiece, 100, std::string(100, 'o'));
    Device reference(old.kn, old.fs);
    reference.sandbox.write(kPackage, r.package());
    std::vector<DeviceWrite> writes;
    RunResult run = run_updater_traced(reference.sandbox, {"0", std::string("/") + kPackage}, &writes);
    ASSERT_EQ(run.status, 1) << run.out;
    DeviceBytes want = device_bytes(reference.sandbox);
    // Every write to partition 2 and to the kernel's place's first and last
    // sectors, and every 64th sector between: the kernel goes by sector.
    std::vector<int> points = cut_points(writes, "mmcblk0", place_position(kBlocks, MODULE_KERNEL), r.kn.size());
    ASSERT_GT(points.size(), 4u);
    for (int at : points) {
        SCOPED_TRACE("killed at write " + std::to_string(at));
        Device d(old.kn, old.fs);
        d.sandbox.write(kPackage, r.package());
        run_cut_then_again(d.sandbox, {"0", std::string("/") + kPackage}, at);
        EXPECT_EQ(device_difference(device_bytes(d.sandbox), want), "");
    }
}

namespace {

// A file system laid out anew: the release before held a chunk and 8 KiB
// more before the same bytes (so each new piece lies, shifted, in old
// pieces past the chunk the piece is written in), or a chunk and 8 KiB
// fewer (each new piece lies before its place: the module is written from
// its end), and a package planned against it, full or thin.  With
// `fresh`, the new release also changed a 4 KiB block of pieces 2 and 5,
// found nowhere in the old: a thin package carries a partial frame of
// each, those blocks alone.
const size_t kShift = FS_CHUNK + 8192;
const size_t kFresh[] = {2 * kPiece + 4096, 5 * kPiece + 8192};

struct Moved {
    Release r;
    std::string oldFs;
    bool later;  // the old bytes lie after the new pieces' places
    explicit Moved(bool l = true, bool fresh = false) : later(l)
    {
        oldFs = later ? pattern(kShift, 77) + r.fs : r.fs.substr(kShift) + pattern(kShift, 77);
        for (size_t k = 0; fresh && k < 2; ++k)
            r.fs.replace(kFresh[k], 4096, pattern(4096, 50 + (int)k));
    }
    // Where the old release held byte `at` of the new.
    size_t old_at(size_t at) const { return later ? at + kShift : at - kShift; }
    std::vector<PackageEntry> entries(bool thin) const
    {
        PiecesOptions o;
        o.pieceLog = kPieceLog;
        PieceBase base = {(const unsigned char*)oldFs.data(), oldFs.size(), 1, thin, FS_CHUNK};
        return pieces_entries(MODULE_FILE_SYSTEM, 9, r.fs, o, &base);
    }
    std::string package(bool thin) const { return manifest_package_bytes(entries(thin)); }
};

}  // namespace

// A device holding the base copies every piece from its own places and
// reads no frame; a thin package carries none of them and installs the
// same bytes.  A piece the base holds in part comes from the card: its
// whole frame in the full package, a partial frame in the thin one, which
// is all the thin update reads of its frames.  A device holding other
// bytes refuses the thin package before the partitioning step, writing
// nothing, and takes the full one from the card.
TEST(PiecesPackage, ACopyFromTheDeviceOrAThinPackage)
{
    for (bool later : {true, false})
    for (bool thin : {false, true})
    for (bool fresh : {false, true}) {
        Moved m(later, fresh);
        SCOPED_TRACE(std::string(thin ? "thin" : "full") + (later ? ", old bytes later" : ", old bytes before") +
                     (fresh ? ", blocks found nowhere" : ""));
        Device d(m.r.kn, m.oldFs);
        RunResult run = d.run(m.package(thin));
        ASSERT_EQ(run.status, 1) << run.out;
        // Pieces that lie before the old release's bytes begin come from the
        // card, and so do those with a fresh block (piece 2 lies before them).
        unsigned lacking = later ? 0 : kShift / kPiece + 1;
        unsigned card = lacking + (fresh ? (later ? 2 : 1) : 0);
        std::string line = pieces_line("file system", 0, card, m.entries(thin)[1].data.size() -
                                                                   PACKAGE_COMPRESSED_HEAD_SIZE, 11 - card);
        EXPECT_NE(run.out.find(thin ? line : line.substr(0, 70)), std::string::npos) << run.out;
        EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, m.r.fs.size()) == m.r.fs);
        if (thin && fresh && later) {
            // Less than the whole frames of the two pieces: partial ones.
            std::string table = m.entries(false)[0].data;
            auto whole = [&](uint32_t k) {
                return package_le32((const unsigned char*)table.data() + PACKAGE_TABLE_HEAD_SIZE +
                                    k * PACKAGE_PIECE_RECORD_SIZE);
            };
            EXPECT_LT(m.entries(true)[1].data.size() - PACKAGE_COMPRESSED_HEAD_SIZE, whole(2) + whole(5));
        }

        Device other(m.r.kn, compressible(m.oldFs.size(), 90));
        run = other.run(m.package(thin));
        if (thin) {
            // The piece the old bytes begin in has a partial frame.
            unsigned missing = 11 - lacking + (later ? 0 : 1);
            EXPECT_NE(run.out.find("this package holds only the changes from file system 1; the device lacks " +
                                   std::to_string(missing) +
                                   " of 11 pieces: use the full package\nBad update package: nothing was"
                                   " written.\n"),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(device_difference(device_bytes(other.sandbox), other.before), "");
        } else {
            ASSERT_EQ(run.status, 1) << run.out;
            EXPECT_TRUE(other.place(MODULE_FILE_SYSTEM, m.r.fs.size()) == m.r.fs);
        }
    }
}

// A package planned from the end (the old release's bytes lie before the
// new pieces' places) is written from the end by a device that copies from
// those places, and forwards by one that copies nothing (a blank device):
// the order is for the sources, and forwards writes and reads back faster.
TEST(PiecesPackage, OnlyADeviceThatCopiesWritesFromTheEnd)
{
    Moved m(false);
    std::string package = m.package(false);
    for (bool holdsBase : {true, false}) {
        SCOPED_TRACE(holdsBase ? "device holding the base" : "blank device");
        Device d(m.r.kn, holdsBase ? m.oldFs : std::string(m.oldFs.size(), '\0'));
        d.sandbox.write(kPackage, package);
        std::vector<DeviceWrite> writes;
        RunResult run = run_updater_traced(d.sandbox, {"0", std::string("/") + kPackage}, &writes);
        ASSERT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, m.r.fs.size()) == m.r.fs);
        std::vector<int64_t> at;
        for (const DeviceWrite& w : writes)
            if (w.call == "pwrite64" && w.device == "mmcblk0p2")
                at.push_back(w.position);
        ASSERT_GE(at.size(), 2u);
        if (holdsBase)
            EXPECT_GT(at.front(), at.back());
        else
            EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    }
}

// A source changed on the device after the check: the full package takes
// the piece's frame instead; the thin one, which has none (or a partial
// one, that needs the source), writes nothing unproven there.
TEST(PiecesPackage, ACopyWhoseSourceChangedAfterTheCheck)
{
    for (bool fresh : {false, true})
    for (bool thin : {false, true}) {
        Moved m(true, fresh);
        SCOPED_TRACE(std::string(thin ? "thin" : "full") + (fresh ? ", piece 5 with a partial frame" : ""));
        Device d(m.r.kn, m.oldFs);
        d.change_after_check("dev/mmcblk0p2", kShift + 5 * kPiece + 100, "garbage");
        RunResult run = d.run(m.package(thin));
        std::string place = d.place(MODULE_FILE_SYSTEM, m.r.fs.size());
        if (!thin) {
            ASSERT_EQ(run.status, 1) << run.out;
            EXPECT_TRUE(place == m.r.fs);
            continue;
        }
        EXPECT_NE(run.out.find("the device's bytes of piece 5 changed since the check, and the package does not"
                               " carry its frame\n" + std::string(kChanged)),
                  std::string::npos)
            << run.out;
        // The chunk before is written; the one holding piece 5 is left as it was.
        EXPECT_TRUE(place.substr(0, 4 * kPiece) == m.r.fs.substr(0, 4 * kPiece));
        EXPECT_TRUE(place.substr(4 * kPiece, 4 * kPiece) == m.oldFs.substr(4 * kPiece, 4 * kPiece));
    }
}

// A power cut at any write of a copying update, full or thin (with
// partial frames too), converges.
TEST(PiecesPackage, APowerCutInACopyingUpdateConverges)
{
    struct Case {
        bool later, thin, fresh;
    };
    for (Case c : {Case{true, false, false}, Case{false, false, false}, Case{true, true, false},
                   Case{false, true, false}, Case{true, true, true}, Case{false, true, true}}) {
        bool later = c.later, thin = c.thin;
        Moved m(later, c.fresh);
        SCOPED_TRACE(std::string(thin ? "thin" : "full") + (later ? ", old bytes later" : ", old bytes before") +
                     (c.fresh ? ", partial frames" : ""));
        std::string package = m.package(thin);
        Device reference(m.r.kn, m.oldFs);
        reference.sandbox.write(kPackage, package);
        std::vector<DeviceWrite> writes;
        RunResult run = run_updater_traced(reference.sandbox, {"0", std::string("/") + kPackage}, &writes);
        ASSERT_EQ(run.status, 1) << run.out;
        DeviceBytes want = device_bytes(reference.sandbox);
        int at = 0;
        for (const DeviceWrite& w : writes) {
            if (w.call != "pwrite64")
                continue;
            ++at;
            if (w.device != "mmcblk0p2")
                continue;
            SCOPED_TRACE("killed at write " + std::to_string(at));
            Device d(m.r.kn, m.oldFs);
            d.sandbox.write(kPackage, package);
            std::vector<DeviceWrite> cut;
            run_updater_traced(d.sandbox, {"0", std::string("/") + kPackage}, &cut, "pwrite64", at);
            RunResult again = d.sandbox.run_updater({"0", std::string("/") + kPackage});
            EXPECT_EQ(again.status, 1) << again.out;
            EXPECT_EQ(device_difference(device_bytes(d.sandbox), want), "");
        }
    }
}

// A partial frame the check read and proved, served changed by the card
// after the check: the write takes the frame as checked, or none.
TEST(PiecesPackage, APartialFrameChangedOnTheCardAfterTheCheck)
{
#if defined(CARD_CHANGES_LIB) && defined(UPDATER_DYNAMIC_BIN)
    Moved m(true, true);
    Device d(m.r.kn, m.oldFs);
    std::vector<PackageEntry> entries = m.entries(true);
    std::string package = manifest_package_bytes(entries);
    d.sandbox.write(kPackage, package);
    // Pieces 0 and 1 are copied: piece 2's partial frame is the first.
    package.replace(package.find(entries[1].data) + PACKAGE_COMPRESSED_HEAD_SIZE + 20, 7, "garbage");
    d.sandbox.write("second.img", package);
    RunResult run = run_program({kUpdaterName, "0", std::string("/") + kPackage},
                                {"UPDATER_ROOT=" + d.sandbox.root(), "LD_PRELOAD=" CARD_CHANGES_LIB,
                                 "CARD_SECOND_BYTES=" + d.sandbox.path("second.img")},
                                "", UPDATER_DYNAMIC_BIN);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_TRUE(d.place(MODULE_FILE_SYSTEM, m.r.fs.size()) == m.r.fs);
#else
    GTEST_SKIP() << "needs the card-changing library and the dynamic updater";
#endif
}
