// Packages cut short, as a card pulled during a copy leaves them.  A package
// with every module is cut at every boundary of its header and its entries
// and inside every field; the updater runs on a reader with an older
// firmware installed.  A cut that leaves an entry or the header incomplete
// is refused before anything is written: the eMMC keeps its bytes but the
// partition table that every run writes, partition 2 keeps all of its, and
// the reader's complaint says where the package ends.  The format has no
// entry count and no checksum, so a cut exactly at the end of an entry, or
// of the header extension, leaves a well-formed shorter package: there the
// device must hold what applying that shorter package leaves.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/eink.h"
#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/stdout_capture.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"
#include "updater/globals.h"
#include "updater/update.h"

namespace {

const std::vector<int> kInstalled = {1, 1, 1, 1, 1, 1, 1, 1};
const std::vector<int> kPackage = {2, 3, 4, 5, 6, 7, 8, 9};

std::vector<std::string> module_data(const std::vector<size_t>& sizes, int seed)
{
    std::vector<std::string> data;
    for (int m = 0; m < MODULE_COUNT; ++m)
        data.push_back(fault_pattern(sizes[(size_t)m], seed + m));
    return data;
}

// A tag as the reader prints it in a complaint.
std::string tag_text(const std::string& tag)
{
    std::string out;
    for (unsigned char c : tag) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += (c >= 0x20 && c < 0x7f && c != '\\') ? std::string(1, (char)c) : std::string(hex);
    }
    return out;
}

struct Cut {
    size_t at;
    std::string where;
    int whole;           // well-formed: the entries wholly before the cut; -1: refused
    std::string reason;  // the reader's complaint when refused
};

// What a package cut at `at` is.  `package` is package_bytes(entries, extension).
Cut classify(const std::string& package, const std::vector<PackageEntry>& entries,
             size_t extension, size_t at)
{
    char line[300];
    Cut cut{at, "", -1, ""};
    size_t indexStart = 40 + extension;
    if (at == 0) {
        cut.where = "empty file";
        cut.whole = 0;
        return cut;
    }
    if (at < 40) {
        cut.where = at < 36 ? "inside the header" : at == 36 ? "before the extension length"
                                                       : "inside the extension length";
        snprintf(line, sizeof line, "bad package: the header is cut short (%zu of 40 bytes)\n", at);
        cut.reason = line;
        return cut;
    }
    if (at < indexStart) {
        cut.where = "inside the header extension";
        snprintf(line, sizeof line,
                 "bad package: the header extension of %zu bytes runs past the end of the file\n",
                 extension);
        cut.reason = line;
        return cut;
    }
    size_t start = indexStart;
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t size = entries[i].data.size();
        size_t rel = at - start;
        if (rel == 0) {
            cut.where = "before the entry of " + std::string(g_modulePlaces[i].name);
            cut.whole = (int)i;
            return cut;
        }
        if (rel < 12 + size) {
            static const char* fields[] = {"tag", "version", "size"};
            if (rel <= 12)
                cut.where = std::string(rel % 4 ? "inside the " : "after the ") +
                            fields[rel % 4 ? rel / 4 : rel / 4 - 1];
            else
                cut.where = "inside the data";
            cut.where += " of the entry of " + std::string(g_modulePlaces[i].name);
            std::string tag = package.substr(start, std::min<size_t>(rel, 4));
            tag.resize(4, '\0');
            if (rel < 12)
                snprintf(line, sizeof line,
                         "bad package: the entry at %zu [%s] is cut short by the end of the file\n",
                         start, tag_text(tag).c_str());
            else
                snprintf(line, sizeof line,
                         "bad package: the entry at %zu [%s] runs past the end of the file"
                         " (%zu bytes of data, %zu left)\n",
                         start, tag_text(tag).c_str(), size, rel - 12);
            cut.reason = line;
            return cut;
        }
        start += 12 + size;
    }
    cut.where = "the whole package";
    cut.whole = (int)entries.size();
    return cut;
}

// Factory mode writes every module the package carries, whatever its
// version, in one run.
DeviceBytes applied(DeviceBytes device, uint32_t blocks, const std::vector<PackageEntry>& entries,
                    int whole)
{
    std::vector<int> versions = kInstalled;
    for (int m = 0; m < whole; ++m) {
        put_module(&device, blocks, m, entries[(size_t)m].data);
        versions[(size_t)m] = entries[(size_t)m].version;
    }
    put_table(&device, blocks, version_table(versions));
    return device;
}

const char kRefused[] = "Bad update package: nothing was written.\n";

const uint32_t kBlocks = 7733248;
const std::vector<size_t> kSizes = {20, 21, 80, 22, 23, 24, 25, 26};
const std::string kExtension = "ext!";

// The updater run on a cut package.  Parameter 0: the cuts in the header;
// i > 0: the cuts in and right after the entry of module i - 1.
class CutPackageRun : public testing::TestWithParam<int> {};

}  // namespace

// Each cut is refused before any module is written, or the package is
// applied whole.
TEST_P(CutPackageRun, RefusedOrAppliedWhole)
{
    std::vector<PackageEntry> entries = module_entries(module_data(kSizes, 20), kPackage);
    std::string package = package_bytes(entries, kExtension);
    std::vector<size_t> cuts;
    if (GetParam() == 0) {
        // Empty; inside the first 36 bytes; at and inside the extension
        // length; at and inside the extension; at its end.
        cuts = {0, 18, 36, 38, 40, 42, 40 + kExtension.size()};
    } else {
        size_t start = 40 + kExtension.size();
        for (int i = 0; i + 1 < GetParam(); ++i)
            start += 12 + entries[(size_t)i].data.size();
        size_t size = entries[(size_t)GetParam() - 1].data.size();
        // Inside and after the tag, the version and the size; one data
        // byte short; at the entry's end.
        for (size_t rel : {2, 4, 6, 8, 10, 12})
            cuts.push_back(start + rel);
        cuts.push_back(start + 11 + size);
        cuts.push_back(start + 12 + size);
    }
    std::string table = partition_table_sector(kBlocks);

    for (size_t at : cuts) {
        Cut cut = classify(package, entries, kExtension.size(), at);
        SCOPED_TRACE("cut at " + std::to_string(at) + ": " + cut.where);
        Sandbox sandbox;
        DeviceBytes before;
        install_firmware(sandbox, kBlocks, module_data(kSizes, 50), kInstalled, &before);
        sandbox.write("mnt/updatesd/update.img", package.substr(0, at));
        RunResult r = sandbox.run_updater({"1", "/mnt/updatesd/update.img"});
        EXPECT_EQ(r.status, 1);

        DeviceBytes want = before;
        image_put(&want.emmc, 0, table);
        if (cut.whole < 0) {
            EXPECT_NE(r.out.find(cut.reason + kRefused), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("[ Boot ]"), std::string::npos);
        } else {
            want = applied(want, kBlocks, entries, cut.whole);
            EXPECT_EQ(r.out.find(kRefused), std::string::npos);
            EXPECT_NE(r.out.find("The End"), std::string::npos);
        }
        EXPECT_EQ(device_difference(device_bytes(sandbox), want), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutPackageRun, testing::Range(0, MODULE_COUNT + 1),
                         [](const testing::TestParamInfo<int>& info) {
                             if (info.param == 0)
                                 return std::string("Header");
                             std::string name = g_modulePlaces[info.param - 1].name;
                             std::string out = "Entry";
                             bool up = true;
                             for (char c : name) {
                                 if (c == ' ') {
                                     up = true;
                                     continue;
                                 }
                                 out += up ? (char)toupper((unsigned char)c) : c;
                                 up = false;
                             }
                             return out;
                         });

namespace {

// In-process, so that cutting at every byte costs no process start and no
// partitioning step: Update in factory mode on a sandbox eMMC small enough
// to read in a moment and large enough for every place.
class CutPackageInProcess : public testing::Test {
protected:
    static constexpr uint32_t kSmallBlocks = 65536;

    void SetUp() override
    {
        m_savedBlocks = g_mmcblk;
        m_sandbox.enter();
        Reinstall();
    }
    void TearDown() override { g_mmcblk = m_savedBlocks; }

    // The older firmware, on images emptied first.
    void Reinstall()
    {
        for (const char* image : {"dev/mmcblk0", "dev/mmcblk0p2"}) {
            std::string path = m_sandbox.path(image);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            ASSERT_EQ(truncate(path.c_str(), st.st_size), 0);
        }
        m_before = DeviceBytes();
        install_firmware(m_sandbox, kSmallBlocks, module_data(std::vector<size_t>(8, 9), 50),
                         kInstalled, &m_before);
    }

    int RunUpdate(const std::string& package, std::string* out)
    {
        m_sandbox.write("mnt/updatesd/cut.img", package);
        return update_in_process("/mnt/updatesd/cut.img", kSmallBlocks, out);
    }

    Sandbox m_sandbox{Options()};
    DeviceBytes m_before;
    int m_savedBlocks = 0;

    static SandboxOptions Options()
    {
        SandboxOptions o;
        o.blocks = kSmallBlocks;
        return o;
    }
};

}  // namespace

TEST_F(CutPackageInProcess, AtEveryByte)
{
    std::vector<PackageEntry> entries =
        module_entries(module_data({3, 2, 5, 2, 3, 2, 2, 3}, 70), kPackage);
    const std::string extension = "xy";
    std::string package = package_bytes(entries, extension);
    int wellFormed = 0;
    for (size_t at = 0; at <= package.size(); ++at) {
        Cut cut = classify(package, entries, extension.size(), at);
        SCOPED_TRACE("cut at " + std::to_string(at) + ": " + cut.where);
        std::string out;
        int result = RunUpdate(package.substr(0, at), &out);
        if (cut.whole < 0) {
            EXPECT_EQ(result, -16);
            EXPECT_NE(out.find(cut.reason + kRefused), std::string::npos) << out;
            EXPECT_EQ(device_difference(device_bytes(m_sandbox), m_before), "");
        } else {
            ++wellFormed;
            EXPECT_EQ(result, 1) << out;
            EXPECT_EQ(g_failedModules, 0);
            EXPECT_EQ(device_difference(device_bytes(m_sandbox),
                                        applied(m_before, kSmallBlocks, entries, cut.whole)),
                      "");
            Reinstall();
        }
    }
    // The empty file, the end of the extension, and the end of each entry.
    EXPECT_EQ(wellFormed, 2 + MODULE_COUNT);
}
