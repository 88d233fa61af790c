// The partition-table tool, called in-process as the updater calls it: the
// sector it writes, byte for byte and as sfdisk reads it, what read mode
// prints, and its option handling.  Every call in a test program reuses the
// one option parser, so the tables below also show that each call reads its
// vector afresh.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"
#include "updater/mbr_tool.h"

namespace {

struct ToolRun {
    int result;
    std::string out;
    std::string err;
};

ToolRun CallTool(const std::vector<std::string>& options)
{
    std::vector<std::string> strings = {"mbr"};
    strings.insert(strings.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ToolRun run;
    run.result = mbr_main((int)strings.size(), argv.data());
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// A folder of sparse image files under /tmp, removed afterwards.
class ImageDir {
public:
    const std::string& dir() const { return m_dir.dir(); }
    std::string image(const std::string& name, uint64_t bytes) const
    {
        std::string path = m_dir.path(name);
        write_file(path, "");
        if (truncate(path.c_str(), (off_t)bytes) != 0)
            ADD_FAILURE() << "cannot size " << path;
        return path;
    }

private:
    TempDir m_dir{"mbr-test"};
};

uint64_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

const char kWriteLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";
const char kSizeError[] = "sd size is error\n";

// The four partitions as first sector and number of sectors.  K1 = (N >> 10)
// - 1200 cylinders of 1024 sectors: partition 1 from sector 32 to cylinder
// K1, then 819,200, 102,400 and 102,400 sectors back to back.
struct Layout {
    uint32_t blocks;
    uint32_t first[4];
    uint32_t count[4];
};

const Layout kLayouts[] = {
    // K1 = 848: sectors 1,892,352 to 2,097,151 are in no partition.
    {2097152, {32, 868352, 1687552, 1789952}, {868320, 819200, 102400, 102400}},
    // K1 = 2,895: the last 1,023 sectors lie after the last whole cylinder.
    {4194303, {32, 2964480, 3783680, 3886080}, {2964448, 819200, 102400, 102400}},
    // K1 = 2,896.
    {4194304, {32, 2965504, 3784704, 3887104}, {2965472, 819200, 102400, 102400}},
    // K1 = 6,352: the sandbox's default eMMC.
    {7733248, {32, 6504448, 7323648, 7426048}, {6504416, 819200, 102400, 102400}},
    // K1 = 6,992: 4 GiB, the largest eMMC the firmware layout serves.
    {8388608, {32, 7159808, 7979008, 8081408}, {7159776, 819200, 102400, 102400}},
};

void PrintTo(const Layout& l, std::ostream* os)
{
    *os << l.blocks << " blocks";
}

std::string Le32(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF), (char)(v >> 16 & 0xFF), (char)(v >> 24)};
}

// The sector as the device's tables have always looked: no boot code, every
// partition of type 0x83, fixed cylinder-head-sector bytes.
std::string ExpectedSector(const Layout& l)
{
    static const char* const kChs[4] = {
        "\x00\x01\x01\x00\x83\x1F\xE0\xFF",
        "\x00\x00\xC1\xE8\x83\x1F\xE0\xFF",
        "\x00\x00\xC1\xFF\x83\x1F\xE0\xFF",
        "\x00\x1F\xE0\xFF\x83\x1F\xE0\xFF",
    };
    std::string sector(446, '\0');
    for (int i = 0; i < 4; ++i)
        sector += std::string(kChs[i], 8) + Le32(l.first[i]) + Le32(l.count[i]);
    sector += "\x55\xAA";
    return sector;
}

const Layout& LayoutFor(uint32_t blocks)
{
    for (const Layout& l : kLayouts)
        if (l.blocks == blocks)
            return l;
    throw std::logic_error("no layout");
}

std::string SfdiskPath()
{
    for (const char* p : {"/usr/sbin/sfdisk", "/sbin/sfdisk"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}


// The ten read-mode lines of each entry, with the separators between.
std::string ReadModeText(const int values[4][10])
{
    static const char* const kFields[10] = {
        "active_partition", "start_head", "start_sector", "start_cylinder",
        "part_type_indicator", "end_head", "end_sector", "end_cylinder",
        "sectors_preceding_part", "sectors_in_part"};
    std::string text;
    for (int e = 0; e < 4; ++e) {
        for (int f = 0; f < 10; ++f)
            text += "dpt" + std::to_string(e + 1) + ": " + kFields[f] + ":" + std::to_string(values[e][f]) + "\n";
        if (e < 3)
            text += "\n*********************************************************\n";
    }
    return text;
}

// Read mode on the table written for 4,194,304 blocks.
const int kReadValues4194304[4][10] = {
    {0, 1, 1, 0, 131, 31, 32, 1023, 32, 2965472},
    {0, 0, 1, 1000, 131, 31, 32, 1023, 2965504, 819200},
    {0, 0, 1, 1023, 131, 31, 32, 1023, 3784704, 102400},
    {0, 31, 32, 1023, 131, 31, 32, 1023, 3887104, 102400},
};
const int kReadValuesZero[4][10] = {};

class MbrWriteLayout : public testing::TestWithParam<Layout> {};

TEST_P(MbrWriteLayout, WritesTheSectorAndNothingElse)
{
    const Layout& l = GetParam();
    ImageDir dir;
    uint64_t bytes = (uint64_t)l.blocks * 512;
    std::string img = dir.image("disk.img", bytes);
    // Old boot code in sector 0; sectors 1-31 and the firmware tail must
    // survive the write, and the image must keep its size.
    write_range(img, 0, std::string(512, '\xAB'));
    std::string gap(31 * 512, '\x5A');
    write_range(img, 512, gap);
    std::string tail(4096, '\xC3');
    write_range(img, bytes - 0x1701000, tail);
    write_range(img, bytes - 4096, tail);

    ToolRun run = CallTool({"-f", img, "-s", std::to_string(l.blocks), "-w"});
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(kWriteLines, run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(ExpectedSector(l), read_range(img, 0, 512));
    EXPECT_EQ(gap, read_range(img, 512, gap.size()));
    EXPECT_EQ(tail, read_range(img, bytes - 0x1701000, tail.size()));
    EXPECT_EQ(tail, read_range(img, bytes - 4096, tail.size()));
    EXPECT_EQ(bytes, FileSize(img));

    std::string sfdisk = SfdiskPath();
    if (sfdisk.empty())
        GTEST_SKIP() << "no sfdisk on this host";
    RunResult dump = run_program({sfdisk, "--dump", img});
    ASSERT_EQ(0, dump.status) << dump.err;
    std::string expected;
    for (int i = 0; i < 4; ++i)
        expected += std::to_string(l.first[i]) + "+" + std::to_string(l.count[i]) + " ";
    EXPECT_EQ(expected, sfdisk_partitions(dump.out)) << dump.out;
}

INSTANTIATE_TEST_SUITE_P(DeviceSizes, MbrWriteLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return "blocks" + std::to_string(info.param.blocks);
                         });

TEST(MbrTool, AnEmptyImageFileEndsUpHoldingTheSector)
{
    ImageDir dir;
    std::string img = dir.image("empty.img", 0);
    ToolRun run = CallTool({"-f", img, "-s", "4194304", "-w"});
    EXPECT_EQ(kWriteLines, run.out);
    EXPECT_EQ(ExpectedSector(LayoutFor(4194304)), read_file(img));
}

TEST(MbrTool, ReadModePrintsTheTenLinesOfEachEntry)
{
    ImageDir dir;
    std::string img = dir.image("disk.img", 4194304ull * 512);
    write_range(img, 0, ExpectedSector(LayoutFor(4194304)));
    ToolRun run = CallTool({"-f", img, "-s", "4194304", "-r"});
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(ReadModeText(kReadValues4194304), run.out);

    // A file shorter than a sector: the bytes missing print as 0.
    std::string shortImg = dir.image("short.img", 0);
    write_file(shortImg, std::string(100, '\xFF'));
    EXPECT_EQ(ReadModeText(kReadValuesZero), CallTool({"-f", shortImg, "-s", "4194304"}).out);
}

// What a call leaves on the image and prints after the option messages.
enum Outcome { READS, WRITES, SIZE_REFUSED, NOT_OPENED };

struct OptionCase {
    const char* name;
    std::vector<std::string> options;  // "IMG" stands for the image's path
    std::string messages;              // printed before the outcome's own text
    Outcome outcome;
    bool parserDiagnostic;  // the parser's own line on standard error
};

const std::string kNoName(255, '\xFF');  // the file name when -f is missing

const OptionCase kOptionCases[] = {
    {"write then read", {"-f", "IMG", "-s", "4194304", "-w", "-r"}, "", READS, false},
    {"read then write", {"-r", "-f", "IMG", "-w", "-s", "4194304"}, "", WRITES, false},
    {"neither read nor write", {"-f", "IMG", "-s", "4194304"}, "", READS, false},
    {"dpt changes nothing", {"-d", "-f", "IMG", "-s", "4194304", "-w"}, "", WRITES, false},
    {"long forms", {"--file=IMG", "--size", "4194304", "--dpt=1", "--write=yes"}, "", WRITES, false},
    {"long read overrules write", {"--file", "IMG", "--size=4194304", "-w", "--read", "x"}, "", READS, false},
    {"stray arguments ignored", {"stray", "-f", "IMG", "more", "-s", "4194304", "-w"}, "", WRITES, false},
    {"last file wins", {"-f", "/no/such/device", "-f", "IMG", "-s", "4194304", "-w"}, "", WRITES, false},
    {"last size wins", {"-f", "IMG", "-s", "100", "-s", "4194304", "-w"}, "", WRITES, false},
    {"size from leading digits", {"-f", "IMG", "-s", "4194304blocks", "-w"}, "", WRITES, false},
    {"-0 goes on", {"-0", "-f", "IMG", "-s", "4194304", "-w"}, "error, on opt\n", WRITES, false},
    {"-1 and -2", {"-1", "-f", "IMG", "-2", "-s", "4194304", "-w"}, "error, on opt\nerror, on opt\n", WRITES, false},
    {"unknown option goes on", {"-x", "-f", "IMG", "-s", "4194304", "-w"}, "¿¿¿¿¿¿¿ ' x '!\n", WRITES, true},
    {"missing argument", {"-s", "4194304", "-w", "-f"}, "¿¿¿¿¿¿¿ ' f '!\n", NOT_OPENED, true},
    {"no file", {"-s", "4194304", "-w"}, "", NOT_OPENED, false},
    {"no such file", {"-f", "/no/such/device", "-s", "4194304", "-w"}, "", NOT_OPENED, false},
    {"no size", {"-f", "IMG", "-w"}, "", SIZE_REFUSED, false},
    {"one block short", {"-f", "IMG", "-s", "2097151", "-w"}, "", SIZE_REFUSED, false},
    {"size without digits", {"-f", "IMG", "-s", "many", "-w"}, "", SIZE_REFUSED, false},
    {"negative size", {"-f", "IMG", "-s", "-4194304", "-w"}, "", SIZE_REFUSED, false},
    {"negative size after blanks", {"-f", "IMG", "-s", " -1", "-w"}, "", SIZE_REFUSED, false},
    {"size beyond 32 bits", {"-f", "IMG", "-s", "4294967296", "-w"}, "", SIZE_REFUSED, false},
    {"size far beyond 32 bits", {"-f", "IMG", "-s", "18446744073713745920", "-w"}, "", SIZE_REFUSED, false},
    {"last size refused", {"-f", "IMG", "-s", "4194304", "-s", "-5", "-w"}, "", SIZE_REFUSED, false},
};

TEST(MbrTool, OptionHandling)
{
    ImageDir dir;
    const Layout& layout = LayoutFor(4194304);
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.name);
        std::string img = dir.image("disk.img", 4194304ull * 512);
        std::vector<std::string> options;
        std::string shownName = kNoName;
        for (std::string o : c.options) {
            size_t at = o.find("IMG");
            if (at != std::string::npos)
                o.replace(at, 3, img);
            if (o == "/no/such/device")
                shownName = o;
            options.push_back(o);
        }

        ToolRun run = CallTool(options);
        EXPECT_EQ(0, run.result);
        std::string expected = c.messages;
        switch (c.outcome) {
        case READS: expected += ReadModeText(kReadValuesZero); break;
        case WRITES: expected += kWriteLines; break;
        case SIZE_REFUSED: expected += kSizeError; break;
        case NOT_OPENED: expected += "open out file(" + shownName + ") is error.\n"; break;
        }
        EXPECT_EQ(expected, run.out);
        if (c.parserDiagnostic)
            EXPECT_NE(std::string::npos, run.err.find("mbr: ")) << run.err;
        else
            EXPECT_EQ("", run.err);
        std::string sector = c.outcome == WRITES ? ExpectedSector(layout) : std::string(512, '\0');
        EXPECT_EQ(sector, read_range(img, 0, 512));
        EXPECT_EQ(4194304ull * 512, FileSize(img));
    }
}

TEST(MbrTool, FileNamesLongerThan255CharactersAreRefusedWhole)
{
    ImageDir dir;
    // dir/aaa...a: 255 characters in all, and one more.
    std::string name255 = dir.dir() + "/" + std::string(255 - dir.dir().size() - 1, 'a');
    ASSERT_EQ(255u, name255.size());
    std::string name256 = name255 + "a";
    dir.image(name255.substr(dir.dir().size() + 1), 4194304ull * 512);
    dir.image(name256.substr(dir.dir().size() + 1), 4194304ull * 512);

    ToolRun refused = CallTool({"-f", name256, "-s", "4194304", "-w"});
    EXPECT_EQ("open out file(" + name256 + ") is error.\n", refused.out);
    EXPECT_EQ(std::string(512, '\0'), read_range(name256, 0, 512));
    // Not cut to the 255-character name either.
    EXPECT_EQ(std::string(512, '\0'), read_range(name255, 0, 512));

    ToolRun taken = CallTool({"-f", name255, "-s", "4194304", "-w"});
    EXPECT_EQ(kWriteLines, taken.out);
    EXPECT_EQ(ExpectedSector(LayoutFor(4194304)), read_range(name255, 0, 512));
}

}  // namespace
