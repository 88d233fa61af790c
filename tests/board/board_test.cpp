// The static ARM updater on the emulated reader board (devsim board: QEMU's
// vexpress-a9 with Debian's armhf kernel), against the same binary under
// qemu-arm in a sandbox of the same block count.  What the kernel's MMC
// driver, the real framebuffer and the real restart give must be what the
// sandbox gives, byte for byte; only the formatters differ (the board's is
// busybox's mkdosfs, the sandbox's the PC's mkfs.fat), so partition 1's
// bytes and the formatter's own lines are left out.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/package_bytes.h"
#include "fixtures/package_signing.h"
#include "tests/common/sandbox.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_bytes.h"
#include "tests/display/panel_model.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_bytes.h"
#include "firmware/layout.h"

namespace {

// QEMU's SD card takes powers of two; devsim board's default eMMC is 2 GiB.
const uint32_t kBlocks = 4194304;
const uint64_t kSector = 512;

RunResult devsim(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {DEVSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// devsim board on the ARM updater, the disks kept.
RunResult board(const TempDir& w, const std::string& package, const std::vector<std::string>& more = {})
{
    std::vector<std::string> args = {"board", w.path("board"), package, "--keep",
                                     "--updater", UPDATER_ARM_BIN, "--pieces", BOARD_PIECES};
    args.insert(args.end(), more.begin(), more.end());
    return devsim(args);
}

// The same ARM updater in a sandbox of the same block count, under qemu-arm,
// with the name the board's init starts it by.
RunResult sandbox(const TempDir& w, const std::string& package, const std::vector<std::string>& more = {})
{
    std::string wrapper = w.path("updater-arm");
    write_file(wrapper, "#!/bin/sh\nexec qemu-arm -0 updater " UPDATER_ARM_BIN " \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    RunResult init = devsim({"init", w.path("root"), "--blocks", std::to_string(kBlocks)});
    EXPECT_EQ(init.status, 0) << init.err;
    std::vector<std::string> args = {"run", w.path("root"), package, "--updater", wrapper};
    args.insert(args.end(), more.begin(), more.end());
    return devsim(args);
}

// Start and size of MBR entry n (1-4), in sectors, from the sector's bytes.
struct Extent {
    uint64_t first, count;
};
Extent mbr_entry(const std::string& mbr, int n)
{
    auto le32 = [&](size_t at) {
        return (uint64_t)(unsigned char)mbr[at] | (uint64_t)(unsigned char)mbr[at + 1] << 8 |
               (uint64_t)(unsigned char)mbr[at + 2] << 16 | (uint64_t)(unsigned char)mbr[at + 3] << 24;
    };
    size_t entry = 446 + 16 * (n - 1);
    return {le32(entry + 8), le32(entry + 12)};
}

// cmp(1) over `length` bytes at the two offsets: "" when equal, else its word.
std::string cmp_ranges(const std::string& a, uint64_t atA, const std::string& b, uint64_t atB,
                       uint64_t length)
{
    RunResult r = run_program({"cmp", "-n", std::to_string(length),
                               "-i", std::to_string(atA) + ":" + std::to_string(atB), a, b});
    return r.status == 0 ? "" : r.out + r.err;
}

// The lines of `text` that start with one of `starts` (keep) or with none
// of them (!keep), line feeds kept.
std::string lines_starting(const std::string& text, const std::vector<std::string>& starts, bool keep)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        bool starting = false;
        for (const std::string& s : starts)
            starting = starting || line.compare(0, s.size(), s) == 0;
        if (starting == keep)
            out += line;
        at = end;
    }
    return out;
}

// The updater's output without the formatter's own lines (the PC's
// mkfs.fat names itself; busybox's mkdosfs prints only its complaints).
std::string without_formatter(const std::string& log)
{
    return lines_starting(log, {"mkfs.fat ", "mkdosfs:"}, false);
}

// The lines of a devsim report that say what a stage did.
std::string stage_lines(const std::string& report)
{
    return lines_starting(report, {"  exit status", "  written", "  FAILED", "  LED", "  reboot",
                                   "version table"}, true);
}

// devsim show's account from the partition table to the records' end.
std::string show_body(const std::string& show)
{
    size_t from = show.find("\npartition table");
    size_t to = show.find("\nreboot flag");
    return from == std::string::npos || to == std::string::npos ? show : show.substr(from, to - from);
}

// Where the board's pieces cannot be had on this machine, the fetch step
// (the test board_pieces, tools/board/fetch.sh --test) left the line that
// says how to get them: the board's tests are skipped with it.
class Board : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string unavailable = BOARD_PIECES "/unavailable";
        if (file_exists(unavailable)) {
            std::string why = read_file(unavailable);
            GTEST_SKIP() << why.substr(0, why.find('\n'));
        }
    }
};

RunResult pkgtool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {PKGTOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::vector<PackageEntry> small_modules()
{
    return {{"boot", 2, pattern(64 * 1024, 1)},
            {"rckn", 2, pattern(256 * 1024, 2)},
            {"kn", 5, pattern(512 * 1024, 3)},
            {"fs", 9, pattern(1024 * 1024, 4)}};
}

std::string small_package()
{
    return package_bytes(small_modules());
}

// The bytes each stage or boot of a report says it read from the card, in
// order; -1 for one whose figure is missing.
std::vector<long long> card_reads(const std::string& report)
{
    std::vector<long long> reads;
    std::string lines = lines_starting(report, {"  card read    "}, true);
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        long long bytes = -1;
        sscanf(lines.c_str() + at, "  card read    %lld bytes\n", &bytes);
        reads.push_back(bytes);
    }
    return reads;
}

// Whether row `row` of a 600x800 pixel memory begins with `text`.
bool row_shows(const std::string& pixels, int row, const std::string& text)
{
    PanelImage got = PanelImage::from_bytes(pixels, 600, 800), want(600, 800);
    want.put_text(0, row, text);
    for (unsigned y = (unsigned)row * CELL_H; y < (unsigned)(row + 1) * CELL_H; ++y)
        for (unsigned x = 0; x < text.size() * CELL_W; ++x)
            if (got.at(x, y) != want.at(x, y))
                return false;
    return true;
}

// A package with a manifest (as pkgtool makes them): a device without a key
// checks it before each stage's partitioning step, and shows it.
TEST_F(Board, TwoStagesGiveTheSandboxsBytes)
{
    TempDir w("board-test");
    std::string package = w.path("update.img");
    write_file(package, manifest_package_bytes(small_modules()));

    RunResult onBoard = board(w, package);
    ASSERT_EQ(onBoard.status, 0) << onBoard.out << onBoard.err;
    EXPECT_NE(onBoard.out.find("update done in 2 boots"), std::string::npos) << onBoard.out;
    RunResult inSandbox = sandbox(w, package);
    ASSERT_EQ(inSandbox.status, 0) << inSandbox.out << inSandbox.err;
    EXPECT_EQ(stage_lines(onBoard.out), stage_lines(inSandbox.out));

    // Each run checks the whole package but the modules the device holds
    // already (in the second, boot and the recovery kernel the first wrote),
    // and reads the modules it writes once more: boot and the recovery
    // kernel in the first, the rest in the second.  The sandbox counts every
    // read of the package; the board counts what its card delivered, the
    // file system's own sectors with it, and may find what it reads again in
    // its page cache.
    std::vector<PackageEntry> modules = small_modules();
    long long written[2] = {(long long)(modules[0].data.size() + modules[1].data.size()),
                            (long long)(modules[2].data.size() + modules[3].data.size())};
    long long whole = (long long)manifest_package_bytes(small_modules()).size();
    long long checked[2] = {whole, whole - written[0]};
    std::vector<long long> boardReads = card_reads(onBoard.out), sandboxReads = card_reads(inSandbox.out);
    ASSERT_EQ(boardReads.size(), 2u) << onBoard.out;
    ASSERT_EQ(sandboxReads.size(), 2u) << inSandbox.out;
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE("run " + std::to_string(n + 1));
        EXPECT_GE(sandboxReads[n], checked[n] + written[n]);
        EXPECT_LE(sandboxReads[n], checked[n] + written[n] + 64 * 1024);
        EXPECT_GE(boardReads[n], checked[n]);
        EXPECT_LE(boardReads[n], checked[n] + written[n] + 1024 * 1024);
    }

    std::string emmc = w.path("board/emmc.img"), root = w.path("root");
    std::string sandboxEmmc = root + "/dev/mmcblk0";
    std::string mbr = read_range(emmc, 0, kSector);
    EXPECT_EQ(mbr, read_range(sandboxEmmc, 0, kSector));
    EXPECT_EQ(mbr.substr(510), "\x55\xaa");
    // The firmware's places and records: from the last partition's end to
    // the device's, the version table among them.
    Extent p2 = mbr_entry(mbr, 2), p4 = mbr_entry(mbr, 4);
    uint64_t area = (p4.first + p4.count) * kSector;
    ASSERT_LT(area, kBlocks * kSector);
    EXPECT_EQ(cmp_ranges(emmc, area, sandboxEmmc, area, kBlocks * kSector - area), "");
    EXPECT_EQ(cmp_ranges(emmc, p2.first * kSector, root + "/dev/mmcblk0p2", 0, p2.count * kSector), "");
    EXPECT_EQ(read_range(emmc, p2.first * kSector, 16), pattern(1024 * 1024, 4).substr(0, 16));

    RunResult showBoard = devsim({"show", emmc}), showSandbox = devsim({"show", root});
    ASSERT_EQ(showBoard.status, 0) << showBoard.err;
    EXPECT_EQ(show_body(showBoard.out), show_body(showSandbox.out));
    EXPECT_NE(showBoard.out.find("  kn    kernel                          5"), std::string::npos)
        << showBoard.out;

    EXPECT_EQ(read_file(w.path("board/boot2/reboot-flag")),
              read_file(root + "/sys/class/misc/reboot-flag/reboot"));
    EXPECT_EQ(read_file(w.path("board/boot2/led")),
              read_file(root + "/sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness"));
    std::string pixels = read_file(w.path("board/boot2/fb0"));
    EXPECT_EQ(pixels.size(), 600u * 800 * 2);
    EXPECT_TRUE(row_shows(pixels, 6, "Checking the package... 100%")) << "the second stage's check";
    EXPECT_TRUE(pixels == read_file(root + "/dev/fb0")) << "the last screen's pixel memory differs";
    for (int stage = 1; stage <= 2; ++stage) {
        SCOPED_TRACE("stage " + std::to_string(stage));
        std::string boardLog = read_file(w.path("board/boot" + std::to_string(stage) + "/updater.log"));
        EXPECT_NE(boardLog.find("[Built-in Memory]"), std::string::npos);
        // Checked before the partitioning step.
        EXPECT_NE(boardLog.find("Checking the package...\npackage manifest checked; signatures not"
                                " checked: this device holds no trusted key\nmbr -f /dev/mmcblk0"),
                  std::string::npos) << boardLog;
        EXPECT_EQ(without_formatter(boardLog),
                  without_formatter(read_file(root + "/var/log/updater-stage" +
                                              std::to_string(stage) + ".log")));
    }

    // The kernel reread the table the first run wrote, and busybox's
    // formatter left a FAT file system on partition 1.
    EXPECT_EQ(read_file(w.path("board/boot1/partitions")),
              "mmcblk0p1\nmmcblk0p2\nmmcblk0p3\nmmcblk0p4\n");
    EXPECT_EQ(read_file(w.path("board/boot1/p1-mount")), "vfat\n");
    EXPECT_TRUE(file_exists(w.path("board/boot2/screen.png")));
}

TEST_F(Board, FactoryRunIsOneBootWithoutReboot)
{
    TempDir w("board-test");
    std::string package = w.path("factory.img");
    write_file(package, package_bytes({{"boot", 1, pattern(32 * 1024, 5)},
                                       {"rckn", 1, pattern(64 * 1024, 6)},
                                       {"kn", 1, pattern(128 * 1024, 7)}}));
    RunResult r = board(w, package, {"--factory"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("factory mode"), std::string::npos);
    EXPECT_NE(r.out.find("update done in 1 boot\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  written      boot, recovery kernel, kernel\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(w.path("board/boot1/led")), "3\n");
    EXPECT_EQ(read_file(w.path("board/boot1/reboots")), "0\n");
    EXPECT_FALSE(file_exists(w.path("board/boot2")));
}

TEST_F(Board, CutPackageWritesNothingAndEndsInFailure)
{
    TempDir w("board-test");
    std::string whole = small_package();
    std::string package = w.path("cut.img");
    write_file(package, whole.substr(0, whole.size() - 1000));

    RunResult r = board(w, package);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("update NOT done"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(w.path("board/boot2")));
    std::string log = read_file(w.path("board/boot1/updater.log"));
    EXPECT_NE(log.find("Bad update package: nothing was written."), std::string::npos) << log;

    // The table is written on every run; nothing else is.
    std::string emmc = w.path("board/emmc.img");
    std::string mbr = read_range(emmc, 0, kSector);
    Extent p2 = mbr_entry(mbr, 2), p4 = mbr_entry(mbr, 4);
    uint64_t area = (p4.first + p4.count) * kSector;
    EXPECT_EQ(cmp_ranges(emmc, area, "/dev/zero", 0, kBlocks * kSector - area), "");
    EXPECT_EQ(cmp_ranges(emmc, p2.first * kSector, "/dev/zero", 0, p2.count * kSector), "");

    // The failure end is the sandbox's: the same status, LED, flag, reboot.
    RunResult inSandbox = sandbox(w, package);
    EXPECT_EQ(inSandbox.status, 1);
    EXPECT_EQ(stage_lines(r.out), stage_lines(inSandbox.out));
    EXPECT_EQ(without_formatter(log), without_formatter(read_file(w.path("root/var/log/updater-stage1.log"))));
}

// A board that trusts a key.  The maker's signed package is taken through
// both boots and leaves its rollback index in the board's trust record.  A
// second signed package (of the same index: taken) is taken in the first
// boot, but while the reader restarts the card's package is replaced by one
// whose kernel differs under the same manifest: the second boot refuses it,
// writes nothing and restarts the reader into its system, the flag at 0,
// not into the same refusal again.
TEST_F(Board, KeyedBoardTakesSignedPackagesAndRefusesOneChangedAcrossTheRestart)
{
    TempDir w("board-test");
    ASSERT_EQ(pkgtool({"keygen", w.path("maker")}).status, 0);
    std::string trust = w.path("maker.pub");
    auto signed_package = [&](const std::string& name, int version) {
        std::vector<std::string> args = {"create", w.path(name)};
        for (const char* tag : {"boot", "rckn", "kn"}) {
            std::string module = w.put(name + "." + tag, pattern((tag[0] == 'k' ? 512 : 64) * 1024, version));
            args.push_back(std::string(tag) + "=" + module + "@" + std::to_string(version));
        }
        args.insert(args.end(), {"--sign", w.path("maker.key"), "--rollback-index", "2"});
        RunResult r = pkgtool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return w.path(name);
    };

    RunResult first = board(w, signed_package("first.img", 2), {"--trust", trust});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("trusted keys   "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("update done in 2 boots"), std::string::npos) << first.out;
    std::string emmc = w.path("board/emmc.img");
    const std::string record = "rollback index 2, 0 revoked keys\n";
    EXPECT_NE(devsim({"show", emmc}).out.find(record), std::string::npos);

    std::string next = signed_package("next.img", 3);
    std::string changed = read_file(next);
    changed[changed.size() - 100] ^= 1;  // in the kernel's data
    write_file(w.path("changed.img"), changed);
    RunResult second = board(w, next, {"--trust", trust, "--emmc", emmc, "--swap", w.path("changed.img")});
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("  written      boot, recovery kernel\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("boot 2: updater 0 /mnt/updatesd/next.img\n"
                              "  card         next.img now holds the bytes of " + w.path("changed.img") + "\n"
                              "  exit status  1: bad update package, nothing written"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("  reboot       yes, reboot flag 0: the device starts its system\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(read_file(w.path("board/boot2/reboot-flag")), "0\n");
    EXPECT_FALSE(file_exists(w.path("board/boot3")));
    EXPECT_NE(read_file(w.path("board/boot2/updater.log")).find("does not match its digest"), std::string::npos);
    EXPECT_NE(second.out.find("version table  boot 3, hard 0, oem 0, rckn 3, rcfs 0, kn 2,"), std::string::npos)
        << second.out;
    // The refused run did not complete, so the record stays.
    EXPECT_NE(devsim({"show", emmc}).out.find(record), std::string::npos);
}

// A signed package whose kernel and file system are zstd frames, on a board
// that trusts its key and reads its card at a reader's 10 MB/s: the eMMC
// holds what the sandbox's run of the plain package leaves there.
TEST_F(Board, CompressedModulesOnAKeyedBoardGiveThePlainPackagesBytes)
{
    ASSERT_EQ(crypto_start(), 0);
    KeyPair key = key_pair_new();
    TempDir w("board-test");
    std::string rckn = compressible(256 * 1024, 2), kn = compressible(512 * 1024 + 3, 3),
                fs = compressible(2 * 1024 * 1024 + 5, 4);
    std::string packed = manifest_package_bytes({{"rckn", 2, rckn},
                                                 compressed_entry(MODULE_KERNEL, 5, kn),
                                                 compressed_entry(MODULE_FILE_SYSTEM, 9, fs)});
    package_sign_in_memory(&packed, key, 0);
    std::string package = w.path("update.img"), plain = w.path("plain.img");
    write_file(package, packed);
    write_file(plain, package_bytes({{"rckn", 2, rckn}, {"kn", 5, kn}, {"fs", 9, fs}}));
    write_file(w.path("maker.pub"), public_key_pem(key.pub));

    RunResult onBoard = board(w, package, {"--card-speed", "10", "--trust", w.path("maker.pub")});
    ASSERT_EQ(onBoard.status, 0) << onBoard.out << onBoard.err;
    EXPECT_NE(onBoard.out.find("update card    reads at most 10 MB/s\n"), std::string::npos) << onBoard.out;
    EXPECT_NE(onBoard.out.find("  card read    "), std::string::npos) << onBoard.out;
    EXPECT_NE(read_file(w.path("board/boot1/updater.log")).find("package signed by trusted key " +
                                                                key_id_hex(key.pub)),
              std::string::npos);
    RunResult inSandbox = sandbox(w, plain);
    ASSERT_EQ(inSandbox.status, 0) << inSandbox.out << inSandbox.err;
    EXPECT_EQ(stage_lines(onBoard.out), stage_lines(inSandbox.out));

    std::string emmc = w.path("board/emmc.img"), root = w.path("root");
    std::string mbr = read_range(emmc, 0, kSector);
    Extent p2 = mbr_entry(mbr, 2), p4 = mbr_entry(mbr, 4);
    uint64_t area = (p4.first + p4.count) * kSector;
    EXPECT_EQ(cmp_ranges(emmc, area, root + "/dev/mmcblk0", area, kBlocks * kSector - area), "");
    EXPECT_EQ(cmp_ranges(emmc, p2.first * kSector, root + "/dev/mmcblk0p2", 0, p2.count * kSector), "");
    EXPECT_TRUE(read_range(emmc, p2.first * kSector, fs.size()) == fs);
}

// A second board boots on the eMMC the first kept: an identical factory run
// finds the module there and ends as the first did, on a copy, the first
// board's eMMC left as it was.
TEST_F(Board, SecondRunBootsOnTheKeptEmmc)
{
    TempDir w("board-test");
    std::string package = w.path("factory.img");
    write_file(package, package_bytes({{"kn", 1, pattern(128 * 1024, 8)}}));
    RunResult first = board(w, package, {"--factory"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::string kept = w.path("board/emmc.img");
    struct stat before;
    ASSERT_EQ(stat(kept.c_str(), &before), 0);

    RunResult second = devsim({"board", w.path("again"), package, "--factory", "--keep", "--emmc", kept,
                               "--updater", UPDATER_ARM_BIN, "--pieces", BOARD_PIECES});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("eMMC kept      " + kept + " (a copy)\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("  written      kernel\n"), std::string::npos) << second.out;
    EXPECT_EQ(stage_lines(second.out), stage_lines(first.out));
    std::string again = w.path("again/emmc.img");
    std::string mbr = read_range(again, 0, kSector);
    Extent p4 = mbr_entry(mbr, 4);
    uint64_t area = (p4.first + p4.count) * kSector;
    EXPECT_EQ(cmp_ranges(kept, area, again, area, kBlocks * kSector - area), "");
    struct stat after;
    ASSERT_EQ(stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_size, (off_t)(kBlocks * kSector));
}

}  // namespace
