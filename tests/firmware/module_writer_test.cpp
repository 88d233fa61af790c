// The module writer's report hook: what it tells while it copies, with no
// screen involved, and that it tells nothing when no one listens.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/module_source.h"
#include "firmware/package_info.h"
#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "tests/common/sandbox.h"
#include "tests/common/test_bytes.h"

namespace {

const uint32_t kBlocks = 65536;  // 32 MiB: every place fits

std::vector<std::string> g_events;
std::vector<int> g_modules;  // the module of each chunk and module report

void OnChunk(int module, int index, int chunks, int chunkSize)
{
    g_events.push_back("chunk " + std::to_string(index) + "/" + std::to_string(chunks) + " of " +
                       std::to_string(chunkSize));
    g_modules.push_back(module);
}
void OnModule(int module, int chunkSize)
{
    g_events.push_back("written, chunks of " + std::to_string(chunkSize));
    g_modules.push_back(module);
}
void OnMismatch() { g_events.push_back("mismatch"); }
void OnPackageShort() { g_events.push_back("package short"); }

const WriterReport kRecorder = {OnChunk, OnModule, OnMismatch, OnPackageShort, nullptr, nullptr};

struct WriterReports : ::testing::Test {
    Sandbox sandbox{[] {
        SandboxOptions o;
        o.blocks = kBlocks;
        return o;
    }()};
    BuiltinInfoGetter store;
    FILE* package = nullptr;

    void SetUp() override
    {
        sandbox.enter();
        g_events.clear();
        g_modules.clear();
        stdout_captured([&] { ASSERT_EQ(store.Init(kBlocks), 1); });
    }
    void TearDown() override
    {
        if (package)
            fclose(package);
    }
    // A package file holding only the module's bytes, open at its first,
    // and the store told of it as the update sequence tells it of a module
    // of `moduleSize` bytes (the bytes' own size when negative) in a
    // package without a manifest.
    void hold(const std::string& bytes, int moduleSize = -1)
    {
        sandbox.write("module.bin", bytes);
        package = fopen(sandbox.path("module.bin").c_str(), "r");
        ASSERT_NE(package, nullptr);
        int size = moduleSize < 0 ? (int)bytes.size() : moduleSize;
        store.SetModuleOrigin({PACKAGE_METHOD_STORED, size, stored_proof_unchecked()});
    }
};

}  // namespace

TEST_F(WriterReports, EveryFullChunkThenTheModule)
{
    hold(pattern(3 * FS_CHUNK + 5, 1));
    store.SetWriterReport(&kRecorder);
    stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, 3 * FS_CHUNK + 5), 1); });
    EXPECT_EQ(g_events, (std::vector<std::string>{"chunk 0/3 of 262144", "chunk 1/3 of 262144",
                                                  "chunk 2/3 of 262144",
                                                  "written, chunks of 262144"}));
    EXPECT_EQ(g_modules, std::vector<int>(4, MODULE_FILE_SYSTEM));

    // A sector-chunked module reports the same way, by its own chunk size.
    g_events.clear();
    g_modules.clear();
    fclose(package);
    hold(pattern(1025, 2));
    stdout_captured([&] { EXPECT_EQ(store.UpdateBoot(package, 1025), 1); });
    EXPECT_EQ(g_events, (std::vector<std::string>{"chunk 0/2 of 512", "chunk 1/2 of 512",
                                                  "written, chunks of 512"}));
    EXPECT_EQ(g_modules, std::vector<int>(3, MODULE_BOOT));
}

// Every module is told by its own kind, whatever its chunk size; a place
// that is no module's is told as -1.
TEST_F(WriterReports, EachModuleIsToldByItsKind)
{
    store.SetWriterReport(&kRecorder);
    for (int m = 0; m < MODULE_COUNT; ++m) {
        SCOPED_TRACE(g_modulePlaces[m].name);
        g_modules.clear();
        if (package)
            fclose(package);
        hold(pattern(g_modulePlaces[m].chunk, (unsigned char)(m + 1)));
        stdout_captured([&] {
            EXPECT_EQ(store._UpdateModule(g_modulePlaces[m].device, g_modulePlaces[m].distance, package,
                                          g_modulePlaces[m].chunk, g_modulePlaces[m].chunk),
                      1);
        });
        EXPECT_EQ(g_modules, std::vector<int>(2, m));
    }
    g_modules.clear();
    fclose(package);
    hold(pattern(512, 9));
    stdout_captured([&] { EXPECT_EQ(store._UpdateModule(MMC_DEVICE, 0x200000, package, 512, 512), 1); });
    EXPECT_EQ(g_modules, std::vector<int>(2, -1));
}

TEST_F(WriterReports, FailuresAreReportedNotDrawn)
{
    // A partition that refuses every write: the first chunk reads back wrong.
    ASSERT_EQ(unlink(sandbox.path("dev/mmcblk0p2").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", sandbox.path("dev/mmcblk0p2").c_str()), 0);
    hold(pattern(2 * FS_CHUNK, 3));
    store.SetWriterReport(&kRecorder);
    std::string out = stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, 2 * FS_CHUNK), -1); });
    EXPECT_EQ(g_events, std::vector<std::string>{"mismatch"});
    // The log line stays the writer's own.
    EXPECT_NE(out.find("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n"), std::string::npos) << out;

    // A package that ends inside the module.
    g_events.clear();
    fclose(package);
    hold(pattern(100, 4), 600);
    stdout_captured([&] { EXPECT_EQ(store.UpdateBoot(package, 600), -1); });
    EXPECT_EQ(g_events, std::vector<std::string>{"package short"});
}

namespace {

// The threads of this process.
int thread_count()
{
    DIR* tasks = opendir("/proc/self/task");
    int n = 0;
    while (dirent* e = readdir(tasks))
        n += e->d_name[0] != '.';
    closedir(tasks);
    return n;
}

// The threads of this process once those joined have left it: the kernel
// wakes pthread_join as a thread's exit begins, and drops its task a moment
// later (under load, after the call had returned: seen in 3 of 2,800 runs).
// A thread the writer did not end stays, and is counted.
int threads_left(int expected)
{
    int n = thread_count();
    for (int waited = 0; n != expected && waited < 1000; ++waited) {
        usleep(1000);
        n = thread_count();
    }
    return n;
}

}  // namespace

// Whatever a module comes to, the writer's call ends every thread it
// started (the source's, the look-ahead's and the medium check's), so the
// package may be closed at once; a writer told of no origin copies nothing
// at all.
TEST_F(WriterReports, NoThreadOutlivesTheWriterCall)
{
    const int before = thread_count();
    hold(pattern(3 * FS_CHUNK, 6));
    stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, 3 * FS_CHUNK), 1); });
    EXPECT_EQ(threads_left(before), before) << "written";

    fclose(package);
    hold(pattern(FS_CHUNK, 7), 3 * FS_CHUNK);
    stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, 3 * FS_CHUNK), -1); });
    EXPECT_EQ(threads_left(before), before) << "the package ends inside the module";

    ASSERT_EQ(unlink(sandbox.path("dev/mmcblk0p2").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", sandbox.path("dev/mmcblk0p2").c_str()), 0);
    fclose(package);
    hold(pattern(3 * FS_CHUNK, 8));
    stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, 3 * FS_CHUNK), -1); });
    EXPECT_EQ(threads_left(before), before) << "the device refuses every write";

    // The origin was taken by the call before.
    store.SetWriterReport(&kRecorder);
    long at = ftell(package);
    std::string out = stdout_captured([&] { EXPECT_EQ(store.UpdateBoot(package, 512), -1); });
    EXPECT_EQ(out, "no origin was set for the module: nothing written\n");
    EXPECT_EQ(ftell(package), at);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(threads_left(before), before);
}

TEST_F(WriterReports, NoReportNoCalls)
{
    hold(pattern(FS_CHUNK + 1, 5));
    stdout_captured([&] { EXPECT_EQ(store.UpdateFileSystem(package, FS_CHUNK + 1), 1); });
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(read_range(sandbox.path("dev/mmcblk0p2"), 0, FS_CHUNK + 1), pattern(FS_CHUNK + 1, 5));
}
