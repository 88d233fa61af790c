// The three records near the device end, read from and written to a small
// sandbox eMMC image.
#include <gtest/gtest.h>
#include <string.h>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "fixtures/package_bytes.h"
#include "fixtures/stdout_capture.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

// Runs BuiltinInfoGetter against an eMMC image whose records are placed by counting 512-byte
// sectors back from the device end: the version table at 2053, the serial number at 2054, the OEM
// record at 2056. A test plants raw bytes, calls Init with the block count, then checks the
// getters, the printed text or the bytes UpdateVersion puts back. Init has to come before
// UpdateVersion, which takes both the device size and the untouched table bytes from it.
const uint32_t kBlocks = 65536;  // 32 MiB: every place fits

struct Records : ::testing::Test {
    Sandbox sandbox{[] {
        SandboxOptions o;
        o.blocks = kBlocks;
        return o;
    }()};
    // Members are initialised in declaration order, so this has to stay below sandbox, whose path
    // it asks for.
    std::string emmc = sandbox.path("dev/mmcblk0");
    void SetUp() override { sandbox.enter(); }
    // With 65536 blocks, sector 2053 from the end is (65536 - 2053) * 512 = 32503296, the seek
    // position the expected output names. The subtraction is unsigned, so fromEnd must not exceed
    // kBlocks.
    uint64_t sector(uint32_t fromEnd) const { return (uint64_t)(kBlocks - fromEnd) * 512; }
    void put(uint32_t fromEnd, const std::string& bytes) { write_range(emmc, sector(fromEnd), bytes); }
    std::string table() const { return read_range(emmc, sector(2053), 64); }
};

// Eight slots of 8 bytes, a 4-byte tag and then a little-endian version, fill the 64-byte table.
// Slot n starts at 8 * n, so logo's tag is at 48 and its version at 52; the byte offsets in the
// tests below rest on this order.
std::string full_table()
{
    return version_slot("boot", 1) + version_slot("hard", 2) + version_slot("oem", 3) + version_slot("rckn", 4) + version_slot("rcfs", 5) +
           version_slot("kn", 6) + version_slot("logo", 7) + version_slot("fs", 8);
}

}  // namespace

TEST_F(Records, AllZeroDeviceHasNothing)
{
    BuiltinInfoGetter store;
    int rc = 0;
    std::string out = stdout_captured([&] { rc = store.Init(kBlocks); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "seek ret = 32503296\nread ret = 64\n\n********* There is nothing in it! ***********\n");
    EXPECT_EQ(store.HasBuiltinInfo(), 0);
    for (int m = 0; m < MODULE_COUNT; ++m)
        EXPECT_EQ(store.GetVersion(m), 0);
    EXPECT_STREQ(store.GetUpdateFileName(), "varnock.img");
    // The explicit length compares all 128 bytes; as a C string the comparison would stop at the
    // first zero.
    EXPECT_EQ(std::string((const char*)store.GetSN(), 128), std::string(128, '\0'));
}

TEST_F(Records, BootWithoutOemRecord)
{
    put(2053, full_table());
    // A serial number is on the device here, yet GetSN must still give zeros: without the OEM tag
    // at 2056 it is not taken over.
    put(2054, std::string(128, 'S'));
    BuiltinInfoGetter store;
    std::string out = stdout_captured([&] { EXPECT_EQ(store.Init(kBlocks), 1); });
    EXPECT_NE(out.find("\n******   I find some info in it! **********\n"), std::string::npos);
    EXPECT_EQ(store.HasBuiltinInfo(), 1);
    EXPECT_EQ(store.GetBootVersion(), 1);
    EXPECT_EQ(store.GetLogoVersion(), 7);
    EXPECT_EQ(store.GetFileSystemVersion(), 8);
    EXPECT_STREQ(store.GetUpdateFileName(), "varnock.img");
    EXPECT_EQ(std::string((const char*)store.GetSN(), 128), std::string(128, '\0'));
}

TEST_F(Records, FullSetIsReadAsItStands)
{
    // Only "boot" is looked at: the other tags may be anything.
    std::string table = full_table();
    // Overwrites the "hard" tag at offset 8 and leaves its version at 12, which must still read as
    // 2.
    table.replace(8, 4, "xxxx");
    put(2053, table);
    put(2056, std::string("oemZ") + "custom.img");
    std::string sn;
    // Byte values 0 to 127 start with a zero, so a serial number handled as a C string would come
    // out empty.
    for (int i = 0; i < 128; ++i)
        sn += (char)i;
    put(2054, sn);
    BuiltinInfoGetter store;
    stdout_captured([&] { EXPECT_EQ(store.Init(kBlocks), 1); });
    EXPECT_EQ(store.GetHardInfoVersion(), 2);
    EXPECT_EQ(store.GetOEMInfoVersion(), 3);
    EXPECT_EQ(store.GetRecKernelVersion(), 4);
    EXPECT_EQ(store.GetRecFileSystemVersion(), 5);
    EXPECT_EQ(store.GetKernelVersion(), 6);
    EXPECT_STREQ(store.GetUpdateFileName(), "custom.img");
    EXPECT_EQ(std::string((const char*)store.GetSN(), 128), sn);
}

TEST_F(Records, EmptyOrFullUpdateFileName)
{
    put(2053, full_table());
    // The name begins after the 4-byte tag with a zero, so it counts as empty. The q bytes behind
    // it show how far the clearing reaches: those from name offset 32 on survive.
    put(2056, std::string("oem\0", 4) + std::string(1, '\0') + std::string(40, 'q'));
    BuiltinInfoGetter empty;
    stdout_captured([&] { empty.Init(kBlocks); });
    // The first 32 bytes are cleared before the default goes in.
    EXPECT_EQ(std::string(empty.GetUpdateFileName(), 40),
              std::string("varnock.img", 12) + std::string(20, '\0') + std::string(8, 'q'));

    // 64 name bytes without a terminator: the last one gives way to the ending zero, leaving 63.
    put(2056, "oem " + std::string(64, 'n'));
    BuiltinInfoGetter full;
    stdout_captured([&] { full.Init(kBlocks); });
    EXPECT_EQ(std::string(full.GetUpdateFileName()), std::string(63, 'n'));
}

TEST_F(Records, UpdateVersionKeepsUntaggedBytes)
{
    std::string table = full_table();
    // Offsets 19, 42, 43, 58 and 59 are the tag bytes behind the letters of "oem", "kn" and "fs".
    // UpdateVersion stamps only the letters, so these odd values must come back unchanged.
    table[19] = 'A';
    table[42] = 'B';
    table[43] = 'C';
    table[58] = 'D';
    table[59] = 'E';
    table.replace(0, 0, "");
    put(2053, table);
    BuiltinInfoGetter store;
    stdout_captured([&] { store.Init(kBlocks); });
    EXPECT_EQ(store.SetLogoVersion(-9), 1);
    std::string out = stdout_captured([&] { EXPECT_EQ(store.UpdateVersion(), 1); });
    EXPECT_EQ(out, "seek ret = 32503296\nwrite ret = 64 \n");
    std::string expected = table;
    // Logo's version is the only field that may differ from the planted table; -9 also shows that
    // the sign survives.
    expected.replace(52, 4, le32_bytes(-9));
    EXPECT_EQ(this->table(), expected);
}

TEST_F(Records, UpdateVersionStampsTagsOverAnAbsentTable)
{
    // Whatever stood in the sector is kept, apart from the tag letters.
    put(2053, std::string(64, '\xff'));
    BuiltinInfoGetter store;
    stdout_captured([&] { store.Init(kBlocks); });
    store.SetBootVersion(3);
    stdout_captured([&] { store.UpdateVersion(); });
    std::string t = table();
    EXPECT_EQ(t.substr(0, 8), "boot" + le32_bytes(3));
    EXPECT_EQ(t.substr(16, 4), "oem\xff");
    EXPECT_EQ(t.substr(40, 4), "kn\xff\xff");
    EXPECT_EQ(t.substr(44, 4), "\xff\xff\xff\xff");
}

TEST_F(Records, RefusedBlockCounts)
{
    BuiltinInfoGetter store;
    EXPECT_EQ(stdout_captured([&] { EXPECT_EQ(store.Init(0), -1); }), "");
    EXPECT_EQ(store.GetBlockCount(), 0u);
    // The OEM record starts 2056 sectors before the end, so 2055 blocks would put it in front of
    // the device's start.
    std::string out = stdout_captured([&] { EXPECT_EQ(store.Init(2055), -1); });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(store.GetBlockCount(), 0u);
    // With no known size the table is never written anywhere.
    std::string before = read_range(emmc, 0, 4096);
    stdout_captured([&] { EXPECT_EQ(store.UpdateVersion(), -1); });
    EXPECT_EQ(read_range(emmc, 0, 4096), before);
}

TEST_F(Records, MissingDevice)
{
    unlink(emmc.c_str());
    BuiltinInfoGetter store;
    EXPECT_EQ(stdout_captured([&] { EXPECT_EQ(store.Init(kBlocks), -1); }),
              "open /dev/mmcblk0 failed !\n");
    EXPECT_EQ(store.HasBuiltinInfo(), 0);
    EXPECT_EQ(stdout_captured([&] { EXPECT_EQ(store.UpdateVersion(), -1); }),
              "update version failed.\n");
}

TEST_F(Records, DeviceOver4GiBGetsItsTrueEnd)
{
    // 6 GiB: the table sits 0x100A00 bytes before the real end, not at a
    // position wrapped to 32 bits.
    const uint32_t blocks = 12582912;
    // Extends the image to 6 GiB without writing the added bytes. The put helper can't be used
    // below, because it counts from kBlocks.
    ASSERT_EQ(truncate(emmc.c_str(), (off_t)blocks * 512), 0);
    // 6442450944 - 1051136 = 6441399808; cut to 32 bits this would be 2146432512, still inside the
    // image, so a wrapped seek would succeed at the wrong place.
    uint64_t at = (uint64_t)blocks * 512 - 0x100A00;
    write_range(emmc, at, full_table());
    BuiltinInfoGetter store;
    std::string out = stdout_captured([&] { store.Init(blocks); });
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "seek ret = " + std::to_string(at) + "\n");
    EXPECT_EQ(store.GetRecFileSystemVersion(), 5);
}
