// Walking the package index: offsets, sizes, versions, and what the reader
// says about damaged packages.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/module_compress.h"
#include "fixtures/package_bytes.h"
#include "fixtures/stdout_capture.h"

namespace {

// One run of the package reader: what Init returned, what it printed, and the reader itself, kept
// so that a test can ask for offsets and sizes afterwards. result has no value until walk() fills
// it in.
struct Walk {
    int result;
    std::string out;
    UpdatePackageInfoGetter reader;
};

// Puts the bytes in a temporary file and runs the reader's Init over it with stdout captured. The
// file is closed before the test looks at anything, so every getter called later has to answer
// from what Init stored in the reader.
void walk(const std::string& bytes, Walk& w)
{
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    // The stream was just written: C requires a reposition before it is read, and Init has to
    // start at the package's first byte.
    rewind(f);
    w.out = stdout_captured([&] { w.result = w.reader.Init(f); });
    fclose(f);
}

}  // namespace

TEST(PackageReader, WorkedExamplePrintsEveryLine)
{
    Walk w;
    // The header takes 40 bytes and each entry head 12 (tag, version, size), so boot's data begins
    // at 40 + 12 = 52. It ends at 152, where the kn entry begins, and kn's data is at 152 + 12 =
    // 164.
    walk(package_bytes({{"boot", 3, std::string(100, 'b')}, {"kn", 7, std::string(200, 'k')}}), w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.out,
              "[ reading boot ]\nversion = 3\nsize = 100\noffset = 52\n\n\n"
              "[ reading kn ]\nversion = 7\nsize = 200\noffset = 164\n\n\n"
              "...read end...\n");
    EXPECT_EQ(w.reader.GetKernelOffset(), 164);
    EXPECT_EQ(w.reader.GetKernelSize(), 200);
    EXPECT_EQ(w.reader.GetKernelVersion(), 7);
    EXPECT_EQ(w.reader.GetBootOffset(), 52);
    // The package has no logo and no file system: a module that is absent reads as size 0 and
    // offset 0, with no error from Init.
    EXPECT_EQ(w.reader.GetLogoSize(), 0);
    EXPECT_EQ(w.reader.GetFileSystemOffset(), 0);
}

// The package is little-endian on every host, its entry heads as its header
// and manifest: the bytes are spelled out here, not made by the host's order.
TEST(PackageReader, EntryHeadsAreLittleEndian)
{
    // A header of zeros has an extension length of 0, so the index begins right at
    // PACKAGE_HEADER_SIZE.
    std::string header(PACKAGE_HEADER_SIZE, '\0');
    // Lengths are passed because the strings hold zero bytes, at which a plain constructor would
    // stop. The literals are split so that a hex escape does not swallow the letters after it:
    // "\x00abc" would be read as one escape. Here 12 bytes of head and 3 of data make 15.
    std::string kernel("kn\0\0" "\x04\x03\x02\x01" "\x03\x00\x00\x00" "abc", 15);
    std::string unknown("xtra" "\x01\x00\x00\x00" "\x02\x00\x00\x00" "zz", 14);
    std::string logo("logo" "\x00\x01\x00\x00" "\x01\x00\x00\x00" "L", 13);
    Walk w;
    walk(header + kernel + unknown + logo, w);
    EXPECT_EQ(w.result, 1) << w.out;
    // The bytes 04 03 02 01 give 0x01020304 with the lowest byte first; read in the opposite order
    // they would give 0x04030201. Likewise the logo's 00 01 00 00 is 256.
    EXPECT_EQ(w.reader.GetKernelVersion(), 0x01020304);
    EXPECT_EQ(w.reader.GetKernelSize(), 3);
    EXPECT_EQ(w.reader.GetLogoVersion(), 256);
    EXPECT_EQ(w.reader.GetLogoSize(), 1);
    // The unknown entry between the two modules still counts its full 14 bytes, head and data, or
    // the logo would be looked for in the wrong place.
    EXPECT_EQ(w.reader.GetLogoOffset(), PACKAGE_HEADER_SIZE + 15 + 14 + 12);
}

TEST(PackageReader, ExtensionMovesTheIndex)
{
    Walk w;
    // The first entry starts after the extension, at 40 + 24 = 64, and its data 12 bytes later, at
    // 76.
    walk(package_bytes({{"fs", 1, "abc"}}, std::string(24, 'x')), w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.reader.GetFileSystemOffset(), 76);
}

TEST(PackageReader, EveryModuleInAnyOrder)
{
    // The tags stand in the order of the module numbers, so tags[m] belongs to module m. Version
    // 10 + m, size m + 1 and a letter of its own make each module's values differ, and a mix-up
    // between two modules shows.
    const char* tags[] = {"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"};
    std::vector<PackageEntry> forward, backward;
    for (int m = 0; m < MODULE_COUNT; ++m)
        forward.push_back({tags[m], 10 + m, std::string(m + 1, 'a' + m)});
    // The same entries from last to first: versions, sizes and contents must come out the same,
    // while the offsets move with the order.
    backward.assign(forward.rbegin(), forward.rend());
    for (auto* entries : {&forward, &backward}) {
        std::string bytes = package_bytes(*entries);
        Walk w;
        walk(bytes, w);
        ASSERT_EQ(w.result, 1);
        for (int m = 0; m < MODULE_COUNT; ++m) {
            const auto& p = w.reader.GetPackage(m);
            SCOPED_TRACE(tags[m]);
            EXPECT_EQ(p.version, 10 + m);
            EXPECT_EQ(p.size, m + 1);
            EXPECT_EQ(bytes.substr(p.offset, p.size), std::string(m + 1, 'a' + m));
        }
        // The named getters must agree with the module numbers: hard is module 1 (version 11), oem
        // 2 (size 3), rckn 3 (version 13) and rcfs 4 (size 5).
        EXPECT_EQ(w.reader.GetHardInfoVersion(), 11);
        EXPECT_EQ(w.reader.GetOEMInfoSize(), 3);
        EXPECT_EQ(w.reader.GetRecKernelVersion(), 13);
        EXPECT_EQ(w.reader.GetRecFileSystemSize(), 5);
    }
}

TEST(PackageReader, ShortTagsTakeAnyTrailingBytes)
{
    Walk w;
    // Each entry takes 12 + 1 = 13 bytes, so the fourth begins at 40 + 3 * 13 = 79, the place
    // named in the message below.
    walk(package_bytes({{"oemX", 1, "o"}, {std::string("kn\x01\x02", 4), 2, "k"},
                        {"fsfs", 3, "f"}, {"boo", 4, "x"}}),
         w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.reader.GetOEMInfoVersion(), 1);
    EXPECT_EQ(w.reader.GetKernelVersion(), 2);
    EXPECT_EQ(w.reader.GetFileSystemVersion(), 3);
    // "boo" is no tag of ours: passed over by its size and reported.
    EXPECT_EQ(w.reader.GetBootSize(), 0);
    EXPECT_NE(w.out.find("[ skipping the entry at 79 with unknown tag boo\\x00, 1 bytes ]\n"),
              std::string::npos);
}

TEST(PackageReader, UnknownEntryKeepsLaterOffsets)
{
    // The unknown entry carries 33 bytes, an odd length, so the logo is found only if exactly that
    // many bytes are passed over, with no rounding.
    std::string bytes = package_bytes({{"zzzz", 1, std::string(33, 'z')}, {"logo", 2, "LOGO"}});
    Walk w;
    walk(bytes, w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(bytes.substr(w.reader.GetLogoOffset(), 4), "LOGO");
}

TEST(PackageReader, SizeZeroAndRepeatedModules)
{
    Walk w;
    // An empty module is still an entry: rckn's data offset is 52, and the next entry's head
    // begins at that same byte. Of the two logos the later one's version and data count.
    std::string bytes = package_bytes({{"rckn", 1, ""}, {"logo", 5, "first"}, {"logo", 6, "second!"}});
    walk(bytes, w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.reader.GetRecKernelSize(), 0);
    EXPECT_EQ(w.reader.GetRecKernelOffset(), 52);
    EXPECT_EQ(w.reader.GetLogoVersion(), 6);
    EXPECT_EQ(bytes.substr(w.reader.GetLogoOffset(), 7), "second!");
    // One bracketed line for each entry read, the replaced logo included.
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '['), 3);
}

TEST(PackageReader, EmptyFileCarriesNothing)
{
    Walk w;
    walk("", w);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.out, "...read end...\n");
    // Each module can be asked for even when the file held nothing, not so much as a header.
    for (int m = 0; m < MODULE_COUNT; ++m)
        EXPECT_EQ(w.reader.GetPackage(m).size, 0);
}

TEST(PackageReader, DamagedPackagesAreRefused)
{
    // 168 bytes: the header up to 40, the boot entry at 40 with its data from 52 to 152, and the
    // kn entry at 152 with 4 bytes of data from 164. The cuts and patches below are made at these
    // places.
    std::string good = package_bytes({{"boot", 3, std::string(100, 'b')}, {"kn", 7, "kkkk"}});
    std::string negativeExtension = good;
    // The extension length is the header's last four bytes, at 36.
    negativeExtension.replace(36, 4, le32_bytes(-4));
    std::string longExtension = good;
    longExtension.replace(36, 4, le32_bytes(1000));
    std::string negativeSize = good;
    // Byte 48 is the size field of the boot entry: 40, plus 4 of tag and 4 of version.
    negativeSize.replace(48, 4, le32_bytes(-1));
    std::string hugeSize = good;
    // 0x7ffffff0 is a valid positive int, but added to the data offset of 52 it passes 0x7fffffff,
    // so the end of the data does not fit in 32 signed bits. It must be refused as running past
    // the end, not wrap round to a negative number.
    hugeSize.replace(48, 4, le32_bytes(0x7ffffff0));
    // The results tell the kinds of damage apart: -1 for the header, -2 for an entry head cut
    // short, -3 for a negative size, -4 for data past the end. The text is searched for in the
    // output, so the lines printed for entries read before the damage do not matter.
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        const char* says;
    } cases[] = {
        {"header cut", good.substr(0, 39), -1, "bad package: the header is cut short (39 of 40 bytes)\n"},
        {"negative extension", negativeExtension, -1, "bad package: the header extension length -4 is negative\n"},
        {"extension past the end", longExtension, -1,
         "bad package: the header extension of 1000 bytes runs past the end of the file\n"},
        {"tag cut", good.substr(0, 42), -2, "bad package: the entry at 40 [bo\\x00\\x00] is cut short by the end of the file\n"},
        {"size cut", good.substr(0, 50), -2, "bad package: the entry at 40 [boot] is cut short by the end of the file\n"},
        {"negative size", negativeSize, -3, "bad package: the entry at 40 [boot] has a negative size (-1)\n"},
        {"data cut", good.substr(0, 100), -4,
         "bad package: the entry at 40 [boot] runs past the end of the file (100 bytes of data, 48 left)\n"},
        {"second entry cut", good.substr(0, good.size() - 1), -4,
         "bad package: the entry at 152 [kn\\x00\\x00] runs past the end of the file (4 bytes of data, 3 left)\n"},
        {"size past 2 GiB", hugeSize, -4, "runs past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        walk(c.bytes, w);
        EXPECT_EQ(w.result, c.result);
        EXPECT_NE(w.out.find(c.says), std::string::npos) << w.out;
        // The closing line is printed only for a package read to its end, so a refusal must not
        // show it.
        EXPECT_EQ(w.out.find("...read end..."), std::string::npos);
    }
}

// An index may hold PACKAGE_ENTRIES_MAX entries, whatever they are; one more
// is refused before any of its entries can flood the log.
TEST(PackageReader, EntryCountIsLimited)
{
    // Both sides of the limit, for unknown tags and for one module repeated: repeats count as
    // entries, though they all fill the same module.
    struct Case {
        const char* tag;
        int entries;
        int result;
    } cases[] = {
        {"zzzz", PACKAGE_ENTRIES_MAX - 1, 1},
        {"zzzz", PACKAGE_ENTRIES_MAX, 1},
        {"zzzz", PACKAGE_ENTRIES_MAX + 1, -5},
        {"kn", PACKAGE_ENTRIES_MAX, 1},
        {"kn", PACKAGE_ENTRIES_MAX + 1, -5},
        {"zzzz", 100000, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " x " + std::to_string(c.entries));
        std::vector<PackageEntry> entries((size_t)c.entries, PackageEntry{c.tag, 1, ""});
        // Only the last entry has data, so those before it are bare heads and the first one over
        // the limit begins at the header's size plus PACKAGE_ENTRIES_MAX heads, the offset
        // expected below.
        entries.back().data = "last";
        Walk w;
        walk(package_bytes(entries), w);
        EXPECT_EQ(w.result, c.result);
        size_t lines = std::count(w.out.begin(), w.out.end(), '\n');
        // An accepted index is read to its end without complaint, even when exactly full.
        if (c.result > 0) {
            EXPECT_EQ(w.out.find("bad package"), std::string::npos);
            EXPECT_NE(w.out.find("...read end..."), std::string::npos);
        } else {
            std::string limit = std::to_string(PACKAGE_ENTRIES_MAX);
            std::string at = std::to_string(PACKAGE_HEADER_SIZE + PACKAGE_ENTRIES_MAX * PACKAGE_ENTRY_HEAD_SIZE);
            // Takes the last line of the output: the search for a line break starts before the
            // final one, and the text after the break it finds is compared whole.
            EXPECT_TRUE(w.out.size() > 0 &&
                        w.out.substr(w.out.rfind('\n', w.out.size() - 2) + 1) ==
                            "bad package: its index goes on past " + limit + " entries (the entry at " +
                                at + ")\n")
                << w.out.substr(w.out.size() > 300 ? w.out.size() - 300 : 0);
            // No more than one line (unknown tags) or six (modules) an entry.
            EXPECT_LE(lines, (size_t)PACKAGE_ENTRIES_MAX * 6 + 1);
        }
    }
}

// Compressed modules (firmware/package_info.h): an entry of its own kind
// per module, whose size is that of its stored data.  The reader reports
// the module's size, as it does for a module stored as it is, the offset of
// the stored data, and beside them how the module is stored.
TEST(PackageReader, CompressedEntriesStandForTheirModules)
{
    std::vector<PackageEntry> entries;
    std::vector<std::string> modules;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // Sizes from 1000 to 1700 in steps of 100, so that a module's own size is not confused
        // with another's.
        modules.push_back(std::string(1000 + 100 * m, (char)('a' + m)));
        entries.push_back(compressed_entry(m, 20 + m, modules[m]));
    }
    std::string bytes = package_bytes(entries);
    Walk w;
    walk(bytes, w);
    ASSERT_EQ(w.result, 1) << w.out;
    const char* tags[] = {"zboo", "zhar", "zoem", "zrck", "zrcf", "zkn", "zlog", "zfs"};
    long offset = PACKAGE_HEADER_SIZE;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        SCOPED_TRACE(tags[m]);
        // Follows the index by hand: past the entry's head to its data, then by the stored size to
        // the next entry. Advancing by the module's size instead would lose the place after the
        // first entry.
        offset += PACKAGE_ENTRY_HEAD_SIZE;
        const auto& p = w.reader.GetPackage(m);
        const auto& stored = w.reader.GetStored(m);
        EXPECT_EQ(std::string(p.tag, strnlen(p.tag, 4)), tags[m]);
        EXPECT_EQ(p.version, 20 + m);
        EXPECT_EQ(p.size, (int)modules[m].size());
        EXPECT_EQ(p.offset, offset);
        EXPECT_EQ(stored.method, PACKAGE_METHOD_ZSTD);
        // The stored size covers all of the entry's data, with the compression head in front of
        // the frame, and the offset points at that head.
        EXPECT_EQ(stored.size, (int)entries[m].data.size());
        EXPECT_EQ(bytes.substr(p.offset, stored.size), entries[m].data);
        offset += stored.size;
    }
    EXPECT_EQ(w.reader.GetKernelSize(), 1500);
    EXPECT_EQ(w.reader.GetFileSystemSize(), 1700);
    // Printed as a module of the module's size.
    std::string kernel = "[ reading zkn ]\nversion = 25\nsize = 1500\noffset = " +
                         std::to_string(w.reader.GetKernelOffset()) + "\n\n\n";
    EXPECT_NE(w.out.find(kernel), std::string::npos) << w.out;
}

// No reader that knows nothing of compression takes a compressed entry for
// a module: every reader matches a module by the first bytes of its tag,
// as many as its place compares, and no compressed tag begins so.
TEST(PackageReader, NoCompressedTagMatchesAModuleStoredAsItIs)
{
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // Four bytes with no terminator, hence the explicit length wherever a string is made from
        // them.
        char tag[4];
        package_compressed_tag(m, tag);
        SCOPED_TRACE(std::string(tag, 4));
        EXPECT_EQ(tag[0], 'z');
        EXPECT_TRUE(package_tag_compressed(tag));
        EXPECT_EQ(package_module_of_tag(tag), m);
        // Compared with the tag of each place, not just the module's own, over as many bytes as
        // that place matches on.
        for (int k = 0; k < MODULE_COUNT; ++k)
            EXPECT_NE(memcmp(tag, g_modulePlaces[k].tag, (size_t)g_modulePlaces[k].tagBytes), 0)
                << g_modulePlaces[k].tag;
        char stored[4] = {};
        memcpy(stored, g_modulePlaces[m].tag, strlen(g_modulePlaces[m].tag));
        EXPECT_FALSE(package_tag_compressed(stored));
    }
    // The short tags take any trailing bytes, as theirs do; "zzzz" is none.
    EXPECT_EQ(package_module_of_tag("zkn\x7f"), MODULE_KERNEL);
    EXPECT_EQ(package_module_of_tag("zoem"), MODULE_OEM_INFO);
    EXPECT_EQ(package_module_of_tag("zzzz"), -1);
    // zrck and zrcf differ only in the fourth byte, so a tag that stops at "zrc" names neither of
    // them.
    EXPECT_EQ(package_module_of_tag("zrc\0"), -1);
}

// A module given twice is the later entry's, however it is stored.
TEST(PackageReader, LaterEntryDecidesHowTheModuleIsStored)
{
    std::string module(3000, 'k');
    Walk plainLast, compressedLast;
    // Both orders are tried, so that neither the method nor the size can be left over from the
    // entry that came first: 5 is the length of "plain", 3000 the module's.
    walk(package_bytes({compressed_entry(MODULE_KERNEL, 1, module), {"kn", 2, "plain"}}), plainLast);
    walk(package_bytes({{"kn", 2, "plain"}, compressed_entry(MODULE_KERNEL, 1, module)}), compressedLast);
    ASSERT_EQ(plainLast.result, 1);
    ASSERT_EQ(compressedLast.result, 1);
    EXPECT_EQ(plainLast.reader.GetStored(MODULE_KERNEL).method, PACKAGE_METHOD_STORED);
    EXPECT_EQ(plainLast.reader.GetStored(MODULE_KERNEL).size, 5);
    EXPECT_EQ(plainLast.reader.GetKernelSize(), 5);
    EXPECT_EQ(compressedLast.reader.GetStored(MODULE_KERNEL).method, PACKAGE_METHOD_ZSTD);
    EXPECT_EQ(compressedLast.reader.GetKernelSize(), 3000);
}

// A damaged head refuses the package as a whole, before any module step.
TEST(PackageReader, DamagedCompressedHeadsAreRefused)
{
    // A real frame without its head, so that in the cases with a head of their own only that head
    // is wrong.
    std::string frame = compressed_module_bytes(std::string(5000, 'f')).substr(PACKAGE_COMPRESSED_HEAD_SIZE);
    auto head = [](int32_t method, int32_t size) { return le32_bytes(method) + le32_bytes(size); };
    struct Case {
        const char* name;
        std::string data;
        int result;
        const char* says;
    } cases[] = {
        {"no whole head", std::string("\x01\0\0\0\x88\x13", 6), -6,
         "bad package: the compressed entry at 40 [zfs\\x00] is too short for its head (6 bytes)\n"},
        {"unknown method", head(2, 5000) + frame, -6,
         "bad package: the entry at 40 [zfs\\x00] is compressed by method 2, which this updater does not know\n"},
        {"stored as it is", head(0, 5000) + frame, -6, "is compressed by method 0, which"},
        {"negative module size", head(1, -5) + frame, -6,
         "bad package: the compressed entry at 40 [zfs\\x00] has a negative module size (-5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        // A sound kn entry follows the damaged one: it must not rescue the package.
        walk(package_bytes({{"zfs", 1, c.data}, {"kn", 1, "k"}}), w);
        EXPECT_EQ(w.result, c.result);
        EXPECT_NE(w.out.find(c.says), std::string::npos) << w.out;
        EXPECT_EQ(w.out.find("...read end..."), std::string::npos);
    }
    // Cut by the end of the file: as any entry.
    Walk cut;
    // Here the head is right and one byte of the frame is missing, so the refusal is the one for
    // data past the end, not the -6 of a bad compression head.
    std::string whole = package_bytes({{"zfs", 1, head(1, 5000) + frame}});
    walk(whole.substr(0, whole.size() - 1), cut);
    EXPECT_EQ(cut.result, UpdatePackageInfoGetter::PACKAGE_DATA_PAST_END);
}
