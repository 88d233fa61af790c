// The partition-table tool's option handling on any argument vector: the
// input cut at its NUL bytes gives the arguments after the tool's name.
// The tool runs in a sandbox of its own, its working folder the root, with
// two images it may name: dev/mmcblk0 (4096 bytes) and dev/empty (0 bytes).
// ".." in an argument is turned into "._", so that no name can leave the
// sandbox.  Promises: the result is 0; an image is never cut, and grows to
// 512 bytes at the most; nothing else is created; the tool writes a valid
// table to exactly one image when it says it does and changes nothing
// otherwise; what it prints is option complaints, then one of its endings;
// the call after it reads its own vector as if it were the first.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/mbr_tool.h"

namespace {

enum {
    SECTOR_BYTES = 512,
    DISK_BYTES = 4096,
    MAX_ARGUMENTS = 64,
};

const char kWriteLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";
const char kSizeError[] = "sd size is error\n";
const char kOptionError[] = "error, on opt\n";
// "¿¿¿¿¿¿¿ ' %c '!\n" around the option character.
const char kUnknownHead[] = "\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF ' ";
const char kUnknownTail[] = " '!\n";

struct Sandbox {
    std::string root;
    int disk = -1;   // dev/mmcblk0
    int empty = -1;  // dev/empty
    int startFolder = -1;
    uint8_t pattern[DISK_BYTES];
    std::string readDisk;   // what read mode prints for each image
    std::string readEmpty;
};
Sandbox s_box;

void RemoveSandbox()
{
    if (s_box.root.empty())
        return;
    unlink((s_box.root + "/dev/mmcblk0").c_str());
    unlink((s_box.root + "/dev/empty").c_str());
    rmdir((s_box.root + "/dev").c_str());
    rmdir(s_box.root.c_str());
}

void ResetImages()
{
    FUZZ_CHECK(pwrite(s_box.disk, s_box.pattern, DISK_BYTES, 0) == DISK_BYTES, "the disk image can be reset");
    FUZZ_CHECK(ftruncate(s_box.disk, DISK_BYTES) == 0 && ftruncate(s_box.empty, 0) == 0, "the images can be sized");
}

int CallTool(std::vector<std::string>& arguments, std::string& out)
{
    std::vector<char*> argv;
    static char name[] = "mbr";
    argv.push_back(name);
    for (std::string& a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(NULL);
    // The parser's own complaints would only slow the run down.
    opterr = 0;
    // Relative names land in the sandbox; the fuzzer's own relative paths
    // (corpus, artifacts) are used between calls.
    FUZZ_CHECK(chdir(s_box.root.c_str()) == 0, "into the sandbox");
    StdoutToMemory capture;
    int result = mbr_main((int)argv.size() - 1, argv.data());
    out = capture.Finish();
    FUZZ_CHECK(fchdir(s_box.startFolder) == 0, "back to the starting folder");
    return result;
}

std::string ReadModeText(const char* image)
{
    std::vector<std::string> arguments = {"-r", "-s", "4194304", "-f", image};
    std::string out;
    CallTool(arguments, out);
    FUZZ_CHECK(out.compare(0, 5, "dpt1:") == 0, "read mode prints the entries");
    return out;
}

void MakeSandbox()
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != NULL && tmp[0] == '/' ? tmp : "/tmp") + "/fuzz-mbr-XXXXXX";
    FUZZ_CHECK(mkdtemp(&templ[0]) != NULL, "a sandbox folder");
    s_box.root = templ;
    atexit(RemoveSandbox);
    FUZZ_CHECK(mkdir((s_box.root + "/dev").c_str(), 0755) == 0, "the sandbox's dev folder");
    s_box.disk = open((s_box.root + "/dev/mmcblk0").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    s_box.empty = open((s_box.root + "/dev/empty").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    FUZZ_CHECK(s_box.disk >= 0 && s_box.empty >= 0, "the sandbox's images");
    // Old boot code and a table that is not the tool's, then the firmware.
    for (int i = 0; i < DISK_BYTES; ++i)
        s_box.pattern[i] = (uint8_t)(i * 7 + 3);
    ResetImages();
    setenv("UPDATER_ROOT", s_box.root.c_str(), 1);
    FUZZ_CHECK(platform_init() == 0, "the sandbox is taken as the platform root");
    s_box.startFolder = open(".", O_RDONLY | O_DIRECTORY);
    FUZZ_CHECK(s_box.startFolder >= 0, "the starting folder can be returned to");
    s_box.readDisk = ReadModeText("/dev/mmcblk0");
    s_box.readEmpty = ReadModeText("/dev/empty");
    FUZZ_CHECK(s_box.readDisk != s_box.readEmpty, "the two images read differently");
}

uint32_t Le32(const uint8_t* at)
{
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// The table the tool lays out, for some block count above 0x1FFFFF.
void CheckTable(const uint8_t* sector)
{
    static const uint8_t kChs[4][8] = {
        {0x00, 0x01, 0x01, 0x00, 0x83, 0x1F, 0xE0, 0xFF},
        {0x00, 0x00, 0xC1, 0xE8, 0x83, 0x1F, 0xE0, 0xFF},
        {0x00, 0x00, 0xC1, 0xFF, 0x83, 0x1F, 0xE0, 0xFF},
        {0x00, 0x1F, 0xE0, 0xFF, 0x83, 0x1F, 0xE0, 0xFF},
    };
    static const uint32_t kCounts[4] = {0, 819200, 102400, 102400};
    for (int i = 0; i < 446; ++i)
        FUZZ_CHECK(sector[i] == 0, "no boot code in the table's sector");
    FUZZ_CHECK(sector[510] == 0x55 && sector[511] == 0xAA, "the table's signature");
    uint64_t next = 32;
    for (int e = 0; e < 4; ++e) {
        const uint8_t* entry = sector + 446 + 16 * e;
        FUZZ_CHECK(memcmp(entry, kChs[e], 8) == 0, "the fixed bytes of an entry");
        FUZZ_CHECK(Le32(entry + 8) == next, "partitions follow one another from sector 32");
        uint32_t count = Le32(entry + 12);
        if (e == 0)
            FUZZ_CHECK((count + 32) % 1024 == 0 && count >= 868320, "partition 1 ends on a cylinder, 848 at the least");
        else
            FUZZ_CHECK(count == kCounts[e], "partitions 2 to 4 have their fixed sizes");
        next += count;
    }
    FUZZ_CHECK(next + 204800 <= 0xFFFFFFFFull + 1, "the layout fits in 32-bit sector numbers");
}

// 1 when the image still holds what ResetImages put there; 0 when sector 0
// holds a table of the tool's and nothing else changed.
int ImageState(int fd, off_t expectedSize, off_t writtenSize)
{
    struct stat st;
    FUZZ_CHECK(fstat(fd, &st) == 0, "the image can be looked at");
    FUZZ_CHECK(st.st_size == expectedSize || st.st_size == writtenSize, "an image is never cut and grows to 512 bytes at the most");
    uint8_t now[DISK_BYTES];
    ssize_t got = pread(fd, now, sizeof now, 0);
    FUZZ_CHECK(got == st.st_size, "the image can be read");
    if (got == expectedSize && memcmp(now, s_box.pattern, (size_t)got) == 0)
        return 1;
    FUZZ_CHECK(got >= SECTOR_BYTES, "a changed image holds a sector");
    FUZZ_CHECK(got == SECTOR_BYTES || memcmp(now + SECTOR_BYTES, s_box.pattern + SECTOR_BYTES, (size_t)got - SECTOR_BYTES) == 0,
               "nothing after sector 0 changes");
    CheckTable(now);
    return 0;
}

int CountEntries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    FUZZ_CHECK(dir != NULL, "a sandbox folder can be listed");
    int count = 0;
    while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++count;
    closedir(dir);
    return count;
}

// Leading option complaints, then the rest.
size_t SkipComplaints(const std::string& out)
{
    const size_t headLength = sizeof kUnknownHead - 1, tailLength = sizeof kUnknownTail - 1;
    size_t at = 0;
    for (;;) {
        if (out.compare(at, sizeof kOptionError - 1, kOptionError) == 0)
            at += sizeof kOptionError - 1;
        else if (out.compare(at, headLength, kUnknownHead) == 0 &&
                 out.compare(at + headLength + 1, tailLength, kUnknownTail) == 0)
            at += headLength + 1 + tailLength;
        else
            return at;
    }
}

std::vector<std::string> Arguments(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < size && arguments.size() < MAX_ARGUMENTS) {
        const uint8_t* nul = (const uint8_t*)memchr(data + start, 0, size - start);
        size_t end = nul != NULL ? (size_t)(nul - data) : size;
        std::string a((const char*)data + start, end - start);
        for (size_t i = 1; i < a.size(); ++i)
            if (a[i] == '.' && a[i - 1] == '.')
                a[i] = '_';
        arguments.push_back(a);
        start = end + 1;
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_box.root.empty())
        MakeSandbox();
    std::vector<std::string> arguments = Arguments(data, size);

    std::string out;
    int result = CallTool(arguments, out);

    FUZZ_CHECK(result == 0, "the tool always returns 0");
    FUZZ_CHECK(CountEntries(s_box.root) == 1 && CountEntries(s_box.root + "/dev") == 2, "nothing is created");
    int diskKept = ImageState(s_box.disk, DISK_BYTES, DISK_BYTES);
    int emptyKept = ImageState(s_box.empty, 0, SECTOR_BYTES);

    std::string ending = out.substr(SkipComplaints(out));
    if (ending == kWriteLines) {
        FUZZ_CHECK(diskKept + emptyKept == 1, "a write changes exactly one image");
    } else {
        FUZZ_CHECK(diskKept && emptyKept, "only a write changes an image");
        bool openError = ending.compare(0, 14, "open out file(") == 0 && EndsWith(ending, ") is error.\n");
        FUZZ_CHECK(openError || ending == kSizeError || ending == s_box.readDisk || ending == s_box.readEmpty,
                   "the tool ends with a table, a size error, an open error or an entry dump");
    }
    if (!diskKept || !emptyKept)
        ResetImages();

    // Nothing of this call may reach the next: the parser starts afresh.
    std::vector<std::string> readAgain = {"-r", "-s", "4194304", "-f", "/dev/mmcblk0"};
    FUZZ_CHECK(CallTool(readAgain, out) == 0 && out == s_box.readDisk, "the next call reads its own vector");
    return 0;
}
