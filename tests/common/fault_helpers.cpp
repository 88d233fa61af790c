/*
 * Builds the device contents a test expects and reads back what a sandbox device really holds, so
 * that the two compare byte for byte, and runs the updater under strace to watch, kill or fail its
 * system calls. Expected contents are sparse maps of 4 KiB blocks: the put functions edit them in
 * memory, while install_firmware writes the same bytes to the sandbox files too. The strace runs
 * all go through run_traced, which returns the log as text for its callers to parse. A traced run
 * gives a list of writes, cut_points picks numbers from it, and run_cut_then_again kills at such a
 * number.
 */
#include "tests/common/fault_helpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "display/eink.h"
#include "firmware/builtin_info.h"
#include "firmware/crypto.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/stdout_capture.h"
#include "platform/platform.h"
#include "updater/globals.h"
#include "updater/mbr_tool.h"
#include "updater/update.h"

// Key spacing and value length of an ImageBytes. The masks with BLOCK - 1 below round offsets and
// need a power of two.
enum { BLOCK = 4096 };

std::string fault_pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // A zero state would stay zero through the shifts below; the constant keeps seed 0 from
    // starting there. The multiplication is unsigned, so it wraps and spreads neighbouring seeds
    // far apart.
    uint32_t x = 0x9E3779B9u ^ ((uint32_t)seed * 2654435761u);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Setting the lowest bit leaves odd values only: 0x40 becomes 0x41.
        s[i] = (char)((x & 0xFF) | 1);  // never a zero byte
    }
    return s;
}

static bool all_zero(const std::string& block)
{
    for (char c : block)
        if (c != 0)
            return false;
    return true;
}

ImageBytes image_bytes(const std::string& path)
{
    ImageBytes image;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot read " + path);
    // The seek to the end only yields the file size; the reads below use pread and do not depend
    // on the file position.
    off_t size = lseek(fd, 0, SEEK_END);
    std::string block(BLOCK, '\0');
    for (off_t pos = 0; pos < size;) {
        // Jumps over holes: SEEK_DATA gives the next offset at or after pos that holds data, and
        // fails when none is left.
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;  // only a hole from here on
        // The extent runs from data up to hole. Without an answer the rest of the file counts as
        // data, which costs time but loses nothing.
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        // Keys must be multiples of 4096, so an extent that begins inside a block is read from the
        // block's start: data at 5000 gives b = 4096. A block reached from two extents is simply
        // stored twice with the same content.
        for (off_t b = data & ~(off_t)(BLOCK - 1); b < hole; b += BLOCK) {
            // Cleared before each read because pread may return less than a block at the end of
            // the file; the tail then counts as zeros and not as bytes of the block before.
            block.assign(BLOCK, '\0');
            ssize_t got = pread(fd, &block[0], BLOCK, b);
            if (got < 0) {
                close(fd);
                throw std::runtime_error("cannot read " + path);
            }
            // Data extents can hold zeros too. Dropping such blocks makes a written zero equal to
            // a hole, which comparing the maps relies on.
            if (!all_zero(block))
                image[(uint64_t)b] = block;
        }
        // hole lies beyond data, so each round moves forward.
        pos = hole;
    }
    close(fd);
    return image;
}

void image_put(ImageBytes* image, uint64_t offset, const std::string& bytes)
{
    // Splits the bytes at block borders. With offset 4000 and 200 bytes, the first round puts 96
    // bytes at 4000 in block 0 and the second puts 104 at the start of block 4096.
    size_t done = 0;
    while (done < bytes.size()) {
        uint64_t at = offset + done;
        uint64_t base = at & ~(uint64_t)(BLOCK - 1);
        size_t from = (size_t)(at - base);
        size_t n = std::min(bytes.size() - done, (size_t)BLOCK - from);
        auto it = image->find(base);
        // A block absent from the map stands for zeros, so a partial write starts from a zero
        // block and keeps what surrounds it.
        std::string block = it != image->end() ? it->second : std::string(BLOCK, '\0');
        block.replace(from, n, bytes, done, n);
        // Writing zeros can empty a block. It must then leave the map, or the image would differ
        // from one that image_bytes reads from the same content.
        if (all_zero(block))
            image->erase(base);
        else
            (*image)[base] = block;
        done += n;
    }
}

static std::string image_difference(const char* name, const ImageBytes& got,
                                     const ImageBytes& want)
{
    static const std::string zero(BLOCK, '\0');
    // The union of both key sets, so that a block present on one side only is compared too,
    // against zeros. The mapped values are not used.
    std::map<uint64_t, int> blocks;
    for (auto& b : got)
        blocks[b.first] = 1;
    for (auto& b : want)
        blocks[b.first] = 1;
    uint64_t differing = 0, first = 0;
    int gotByte = 0, wantByte = 0;
    for (auto& b : blocks) {
        auto g = got.find(b.first), w = want.find(b.first);
        const std::string& gb = g != got.end() ? g->second : zero;
        const std::string& wb = w != want.end() ? w->second : zero;
        for (size_t i = 0; i < BLOCK; ++i) {
            if (gb[i] == wb[i])
                continue;
            // The map runs in ascending offset, so the first mismatch met is also the lowest one
            // in the image.
            if (differing++ == 0) {
                first = b.first + i;
                gotByte = (unsigned char)gb[i];
                wantByte = (unsigned char)wb[i];
            }
        }
    }
    if (differing == 0)
        return "";
    char text[200];
    snprintf(text, sizeof text, "%s: %llu bytes differ, the first at byte %llu (0x%02x, want 0x%02x)",
             name, (unsigned long long)differing, (unsigned long long)first, gotByte, wantByte);
    return text;
}

void forget_result_record(ImageBytes* emmc, uint32_t blocks)
{
    for (uint32_t distance : {(uint32_t)RESULT_RECORD_DISTANCE, (uint32_t)RESULT_RECORD_COPY_DISTANCE}) {
        // The position is in bytes and may be negative, so it is tested before the cast to
        // unsigned. An image too small for the layout is left as it is.
        int64_t at = layout_position(blocks, distance);
        if (at < 0 || blocks < LAYOUT_MIN_BLOCKS_FOR_PLACES)
            continue;
        auto block = emmc->find((uint64_t)at & ~(uint64_t)(BLOCK - 1));
        // An absent block already reads as zeros.
        if (block == emmc->end())
            continue;
        // Replaces as many bytes as it removes, so the block keeps its 4096 bytes. The record's
        // sector must lie within one block.
        block->second.replace((size_t)(at & (BLOCK - 1)), SECTOR_SIZE, SECTOR_SIZE, '\0');
        // Keeps the rule that the map holds no block of zeros; otherwise the image would differ
        // from one where the record was never written.
        if (all_zero(block->second))
            emmc->erase(block);
    }
}

ResultRecord result_record_of(const Sandbox& sandbox, uint32_t blocks)
{
    // Copied into a string before platform_init runs, since the pointer from getenv may go stale
    // once the environment changes.
    const char* path = getenv("PATH");
    std::string savedPath = path ? path : "/usr/bin:/bin";
    setenv("UPDATER_ROOT", sandbox.root().c_str(), 1);
    ResultRecord record;
    // Cleared first, so that a failed platform_init returns a record of zeros.
    memset(&record, 0, sizeof record);
    if (platform_init() == 0)
        result_record_read(blocks, &record);
    unsetenv("UPDATER_ROOT");
    setenv("PATH", savedPath.c_str(), 1);
    // Run again without UPDATER_ROOT, so that later platform calls in this process no longer go to
    // the sandbox.
    platform_init();
    return record;
}

bool result_record_write(const DeviceWrite& write, uint32_t blocks)
{
    // Needs the exact device, length and start of one of the two copies. A plain write carries
    // position -1 and so does not match a place on the device.
    return write.device == "mmcblk0" && write.bytes == SECTOR_SIZE &&
           (write.position == layout_position(blocks, RESULT_RECORD_DISTANCE) ||
            write.position == layout_position(blocks, RESULT_RECORD_COPY_DISTANCE));
}

DeviceBytes device_bytes(const Sandbox& sandbox)
{
    DeviceBytes d;
    d.emmc = image_bytes(sandbox.path("dev/mmcblk0"));
    struct stat st;
    // The block count comes from the size of the image file, as the record's place is counted from
    // the device's end.
    if (stat(sandbox.path("dev/mmcblk0").c_str(), &st) == 0)
        forget_result_record(&d.emmc, (uint32_t)(st.st_size / SECTOR_SIZE));
    d.p2 = image_bytes(sandbox.path("dev/mmcblk0p2"));
    return d;
}

std::string device_difference(const DeviceBytes& got, const DeviceBytes& want)
{
    std::string a = image_difference("eMMC", got.emmc, want.emmc);
    std::string b = image_difference("partition 2", got.p2, want.p2);
    // With both different, the two messages are joined by "; "; with one, it stands alone; with
    // none, the result is empty.
    return a.empty() ? b : b.empty() ? a : a + "; " + b;
}

uint64_t place_position(uint32_t blocks, int module)
{
    uint32_t distance = g_modulePlaces[module].distance;
    // Distances are bytes back from the end of the eMMC, and 0 marks the module on partition 2.
    // The cast comes before the product because 8388608 blocks of 512 bytes are 4 GiB, which 32
    // bits would wrap to 0.
    return distance == 0 ? 0 : (uint64_t)blocks * SECTOR_SIZE - distance;
}

uint64_t table_position(uint32_t blocks)
{
    return (uint64_t)blocks * SECTOR_SIZE - VERSION_TABLE_DISTANCE;
}

std::string version_table(const std::vector<int>& versions)
{
    std::string table;
    // Eight bytes per module: the tag cut or padded to four, then the version in little-endian
    // order, so version 1 gives 01 00 00 00. The at() throws when a version is missing.
    for (int m = 0; m < MODULE_COUNT; ++m) {
        std::string tag = g_modulePlaces[m].tag;
        tag.resize(4, '\0');
        table += tag + le32_bytes(versions.at((size_t)m));
    }
    return table;
}

void put_module(DeviceBytes* device, uint32_t blocks, int module, const std::string& data)
{
    // The same test as in place_position, so that image and offset always belong together.
    ImageBytes* image = g_modulePlaces[module].distance == 0 ? &device->p2 : &device->emmc;
    image_put(image, place_position(blocks, module), data);
}

void put_table(DeviceBytes* device, uint32_t blocks, const std::string& table)
{
    image_put(&device->emmc, table_position(blocks), table);
}

static std::string le32_bytes(uint32_t v)
{
    std::string b(4, '\0');
    // Lowest byte first, whatever the host's byte order: 0x01020304 gives 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        b[i] = (char)(v >> (8 * i));
    return b;
}

std::string trust_record_copy(uint32_t index, uint32_t sequence, const std::vector<std::string>& revoked)
{
    // The header takes 24 bytes, 8 of text and four 32-bit numbers. The ids follow, and must fit
    // in the 128 bytes left before offset 152.
    std::string copy = "UPDTRUST" + le32_bytes(2) + le32_bytes(index) + le32_bytes((uint32_t)revoked.size()) +
                       le32_bytes(sequence);
    for (const std::string& id : revoked)
        copy += id;
    // Padded before hashing, because the digest covers all 152 bytes, the unused id space
    // included. It then lies at 152 to 183, and zeros fill the copy up to 512.
    copy.resize(152, '\0');
    unsigned char digest[32];
    sha256(copy.data(), copy.size(), digest);
    copy.append((const char*)digest, sizeof digest);
    copy.resize(512, '\0');
    return copy;
}

uint64_t trust_record_position(uint32_t blocks, int copy)
{
    // The cast hides a negative position, so `blocks` must be large enough for the layout.
    return (uint64_t)layout_position(blocks, copy == 0 ? TRUST_RECORD_DISTANCE : TRUST_RECORD_COPY_DISTANCE);
}

void put_trust_record(DeviceBytes* device, uint32_t blocks, const std::string& copy)
{
    for (int c = 0; c < 2; ++c)
        image_put(&device->emmc, trust_record_position(blocks, c), copy);
}

void install_firmware(const Sandbox& sandbox, uint32_t blocks,
                      const std::vector<std::string>& modules, const std::vector<int>& versions,
                      DeviceBytes* device)
{
    // Both vectors are indexed by module number and need MODULE_COUNT entries; at() throws on a
    // shorter one. *device is added to and not cleared, so pass an empty one to get exactly what
    // is installed here.
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const std::string& data = modules.at((size_t)m);
        const char* image = g_modulePlaces[m].distance == 0 ? "dev/mmcblk0p2" : "dev/mmcblk0";
        write_range(sandbox.path(image), place_position(blocks, m), data);
        if (device)
            put_module(device, blocks, m, data);
    }
    // After the modules, as an update leaves it: an OEM info module long
    // enough to reach the table's sector lies under it.
    std::string table = version_table(versions);
    write_range(sandbox.path("dev/mmcblk0"), table_position(blocks), table);
    if (device)
        put_table(device, blocks, table);
}

std::vector<PackageEntry> module_entries(const std::vector<std::string>& data,
                                         const std::vector<int>& versions)
{
    std::vector<PackageEntry> entries;
    for (int m = 0; m < MODULE_COUNT; ++m)
        entries.push_back({g_modulePlaces[m].tag, versions.at((size_t)m), data.at((size_t)m)});
    return entries;
}

std::string partition_table_sector(uint32_t blocks)
{
    // The tool opens its file through the platform layer: a sandbox of its
    // own, entered only for this call.
    Sandbox scratch;
    scratch.enter();
    scratch.write("mbr.img", std::string(SECTOR_SIZE, '\0'));
    std::string count = std::to_string(blocks);
    // Writable arrays, because argv takes char* and not string literals. The path begins at the
    // sandbox's root, which is why scratch has to be entered first.
    char name[] = "mbr", f[] = "-f", path[] = "/mbr.img", s[] = "-s", w[] = "-w";
    char* argv[] = {name, f, path, s, &count[0], w, nullptr};
    // Six arguments, the closing null not counted. The tool's output is captured only to keep it
    // out of the test's own.
    stdout_captured([&] { mbr_main(6, argv); });
    return read_range(scratch.path("mbr.img"), 0, SECTOR_SIZE);
}

std::string strace_program()
{
    const char* candidates[] = {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"};
    for (const char* c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return "";
}

// "pwrite64(5</ROOT/dev/mmcblk0>, \"\"..., 512, 3959135232) = 512" (-y -s 0).
static bool parse_write(const std::string& line, const std::string& root, DeviceWrite* w)
{
    // Reads one log line into *w and returns false for a line that is not a write to a file under
    // the sandbox's dev directory. *w may be partly filled by then, so use it only after true.
    size_t paren = line.find('(');
    if (paren == std::string::npos)
        return false;
    w->call = line.substr(0, paren);
    if (w->call != "write" && w->call != "pwrite64")
        return false;
    size_t open = line.find('<', paren), close = line.find('>', open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    std::string path = line.substr(open + 1, close - open - 1);
    std::string prefix = root + "/dev/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    w->device = path.substr(prefix.size());
    // With -s 0 strace prints the data as an empty pair of quotes. Searching from there finds the
    // comma before the byte count.
    size_t data = line.find("\"\"", close);
    if (data == std::string::npos)
        return false;
    size_t comma = line.find(',', data);
    if (comma == std::string::npos)
        return false;
    char* end = nullptr;
    // Takes the count asked for, not the result after "=", so a call that was killed or failed
    // still has its size. In the line above this gives 512, and for pwrite64 the number after the
    // next comma, 3959135232, is the position.
    w->bytes = strtoll(line.c_str() + comma + 1, &end, 10);
    w->position = -1;
    if (w->call == "pwrite64" && *end == ',')
        w->position = strtoll(end + 1, &end, 10);
    return true;
}

RunResult run_updater_traced(const Sandbox& sandbox, const std::vector<std::string>& args,
                             std::vector<DeviceWrite>* writes, const std::string& killCall,
                             int killAt)
{
    std::vector<std::string> injections;
    // For example "pwrite64:signal=KILL:when=3" kills on the third pwrite64.
    if (!killCall.empty())
        injections.push_back(killCall + ":signal=KILL:when=" + std::to_string(killAt));
    return run_updater_injected(sandbox, args, writes, injections);
}

// `program` (the updater or mbr, seen as `name` under an emulator) under
// strace, tracing the calls `traced` (as -e trace= takes them) on the files
// `watched` (sandbox paths) and injecting `injections` there, as
// run_updater_injected says; strace's log into *log.
static RunResult run_traced(const char* program, const char* name, const Sandbox& sandbox,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& watched, const std::string& traced,
                            const std::vector<std::string>& injections, bool threads,
                            std::string* log)
{
    std::string strace = strace_program();
    if (strace.empty())
        throw std::runtime_error("strace is not installed");
    std::string logPath = sandbox.path("strace.log");
    // The log must hold nothing but calls in a form the parsers know: no strace messages or signal
    // lines, file descriptors with their paths, and no data bytes. Changing an option here means
    // changing the parsers.
    std::vector<std::string> argv = {strace, "-qq", "-e", "signal=none", "-y", "-s", "0",
                                     "-o", logPath};
    if (threads)
        argv.insert(argv.begin() + 1, "-f");
    for (const std::string& w : watched) {
        argv.push_back("-P");
        argv.push_back(sandbox.path(w));
    }
    argv.push_back("-e");
    argv.push_back("trace=" + traced);
    // An index and not a reference, since the push_backs below may move the strings.
    size_t trace = argv.size() - 1;
    for (const std::string& injection : injections) {
        // A call is injected only where it is traced.
        std::string call = injection.substr(0, injection.find(':'));
        // The commas on both sides make this a match of whole names: without them "read" would be
        // found inside "pread64" and not be added.
        if (("," + traced + ",").find("," + call + ",") == std::string::npos)
            argv[trace] += "," + call;
        argv.push_back("-e");
        argv.push_back("inject=" + injection);
    }
    // Ends strace's own options, so that those of the program are not taken for them.
    argv.push_back("--");
    // As Sandbox::run_updater starts it; strace needs the file to run, so
    // without an emulator the program sees its path as argv[0].
    std::string emulator = UPDATER_EMULATOR;
    if (!emulator.empty()) {
        for (const char* a : {emulator.c_str(), "-0", name, program})
            argv.push_back(a);
    } else {
        argv.push_back(program);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Leak checking is turned off because LeakSanitizer does not work in a process that is being
    // traced.
    RunResult r = run_program(argv, {"UPDATER_ROOT=" + sandbox.root(), asan_options_without_leak_check()});
    *log = read_file(logPath);
    // Removed once read, so that the sandbox keeps no trace of strace.
    unlink(logPath.c_str());
    return r;
}

// `program` under strace, as run_updater_injected says.
static RunResult run_injected(const char* program, const char* name, const Sandbox& sandbox,
                              const std::vector<std::string>& args,
                              std::vector<DeviceWrite>* writes,
                              const std::vector<std::string>& injections, bool threads = false)
{
    std::string text;
    RunResult r = run_traced(program, name, sandbox, args, {"dev/mmcblk0", "dev/mmcblk0p2"},
                             "write,pwrite64", injections, threads, &text);
    if (writes) {
        // Emptied first, so a vector used for several runs holds the last run only. Lines that
        // parse_write rejects are passed over.
        writes->clear();
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            DeviceWrite w;
            if (parse_write(text.substr(start, nl - start), sandbox.root(), &w))
                writes->push_back(w);
        }
    }
    return r;
}

RunResult run_updater_injected(const Sandbox& sandbox, const std::vector<std::string>& args,
                               std::vector<DeviceWrite>* writes,
                               const std::vector<std::string>& injections, bool threads)
{
    return run_injected(UPDATER_BIN, kUpdaterName, sandbox, args, writes, injections, threads);
}

RunResult run_updater_seeks(const Sandbox& sandbox, const std::vector<std::string>& args,
                            const std::string& file, std::vector<int64_t>* seeks, int failFrom)
{
    std::vector<std::string> injections;
    // The closing plus extends the failure to the later calls: failFrom 3 gives "when=3+".
    if (failFrom > 0)
        injections.push_back("lseek:error=EIO:when=" + std::to_string(failFrom) + "+");
    std::string text;
    RunResult r = run_traced(UPDATER_BIN, kUpdaterName, sandbox, args, {file}, "lseek",
                             injections, false, &text);
    // "lseek(5</ROOT/mnt/updatesd/update.img>, 73336, SEEK_SET) = 73336" (-y).
    seeks->clear();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        size_t comma = line.find(">, ");
        if (line.compare(0, 6, "lseek(") != 0 || comma == std::string::npos)
            continue;
        bool set = line.find(", SEEK_SET)", comma) != std::string::npos;
        // Reads the offset asked for, right after the path's ">, ", so a seek that was made to
        // fail is listed as well.
        seeks->push_back(set ? strtoll(line.c_str() + comma + 3, nullptr, 10) : -1);
    }
    return r;
}

std::vector<int> cut_points(const std::vector<DeviceWrite>& writes, const std::string& device, uint64_t from,
                            uint64_t length)
{
    std::vector<int> points;
    int pwrites = 0, inside = 0;
    for (const DeviceWrite& w : writes) {
        if (w.call != "pwrite64")
            continue;
        // Counts the pwrite64 calls to both devices together, as the kill does, so a point can be
        // passed on as `at` unchanged. Plain writes have a count of their own and are skipped.
        ++pwrites;
        bool in = w.device == device && w.position >= (int64_t)from && w.position < (int64_t)(from + length);
        if (in)
            ++inside;
        // Writes inside the range are taken to be 512 bytes each. For a length of 100000 the
        // points inside are writes 1, 64, 128, 192 and 196, the last because 196 * 512 = 100352
        // reaches the length.
        if (!in || inside == 1 || inside % 64 == 0 || (uint64_t)inside * 512 >= length)
            points.push_back(pwrites);
    }
    return points;
}

void run_cut_then_again(const Sandbox& sandbox, const std::vector<std::string>& args, int at)
{
    std::vector<DeviceWrite> cut;
    run_updater_traced(sandbox, args, &cut, "pwrite64", at);
    // The runs happen in the condition. A status of 1 ends the loop, and k is tested first, so
    // there is no fourth run.
    for (int k = 0; k < 3 && sandbox.run_updater(args).status != 1; ++k) {
    }
}

RunResult run_updater_card_read(const Sandbox& sandbox, const std::vector<std::string>& args,
                                const std::string& file, long long* bytes)
{
    std::string text;
    RunResult r = run_traced(UPDATER_BIN, kUpdaterName, sandbox, args, {file},
                             "read,pread64,readv,preadv,preadv2", {}, true, &text);
    // "pread64(7</ROOT/mnt/updatesd/update.img>, \"\"..., 4096, 0) = 4096", or a
    // call another thread cut in two, whose result ends its "resumed>" line.
    *bytes = 0;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        size_t result = line.rfind(") = ");
        // The last ") = " is followed by the result, 4096 in the example. A line marked unfinished
        // has none yet; its bytes are counted from the resumed line. A failed read returns -1 and
        // adds 0.
        if (result != std::string::npos && line.find("unfinished") == std::string::npos)
            *bytes += std::max(0LL, atoll(line.c_str() + result + 4));
    }
    return r;
}

RunResult run_mbr_injected(const Sandbox& sandbox, const std::vector<std::string>& args,
                           const std::string& injection)
{
    // No list of writes is wanted, so the log is not parsed.
    return run_injected(MBR_BIN, "mbr", sandbox, args, nullptr, {injection});
}

std::string traced_as_named(std::string out)
{
    // The newlines on both sides limit the match to a whole line, so the path inside a longer line
    // stays. Under an emulator the line is absent and the output comes back unchanged.
    std::string path = "\n" + std::string(UPDATER_BIN) + ":\n";
    size_t at = out.find(path);
    if (at != std::string::npos)
        out.replace(at, path.size(), std::string("\n") + kUpdaterName + ":\n");
    return out;
}

int update_in_process(const char* file, uint32_t blocks, std::string* out)
{
    int savedBlocks = g_mmcblk;
    // Set before the store is filled and Update runs; the failure count starts at zero so that an
    // earlier call in this process does not show in this one.
    g_mmcblk = (int)blocks;
    g_failedModules = 0;
    BuiltinInfoGetter store;
    // Captured apart and dropped, so that *out holds the output of Update alone.
    stdout_captured([&] { store.Init(blocks); });
    g_builtinInfo = &store;
    // Update takes a writable char*, so it gets a copy of the name.
    std::string path = file;
    int result = 0;
    *out = stdout_captured([&] { result = Update(1, &path[0]); });
    eink_deinit();
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    // The store is a local object; the global must not point to it after the return. Deleting the
    // package info above and clearing its pointer likewise lets the next call start afresh.
    g_builtinInfo = nullptr;
    g_mmcblk = savedBlocks;
    return result;
}
