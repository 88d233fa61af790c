// devsim show: the state of a sandbox device, read from its files with the
// updater's own code: the partition table by the partition tool's read
// mode, the version table, the OEM info record and the serial number by the
// store, the trust record by its reader, and the reboot flag and the LED
// from their sysfs files.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/result_record.h"
#include "firmware/signature.h"
#include "firmware/trust_record.h"
#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "tools/common/cli.h"
#include "tools/common/device_versions.h"
#include "tools/common/module_args.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/sandbox_root.h"
#include "updater/commands.h"
#include "updater/mbr_tool.h"
#include "updater/update.h"

// Prints a device's state section by section, mostly through the updater's own readers.
// devsim_show first settles on a root, either a checked sandbox or one built around a bare eMMC
// image. device_read_versions then fills the store and the block count, which the later sections
// need because the records lie at fixed distances from the device's end. The partition table, the
// trust record and the result record are read through the platform layer, so enter_sandbox has to
// succeed before each of them. The version table, OEM info and serial number come from the store,
// with one direct look at the image.
static const char WHO[] = "devsim show";

// 0x200000 is 2097152 blocks; on a smaller device show_partitions does not call the partition tool
// at all.
enum { MBR_ENTRIES = 4, PARTITION_TOOL_MIN_BLOCKS = 0x200000 };

void devsim_show_usage(FILE* out)
{
    fprintf(out,
            "usage: devsim show ROOT|IMAGE\n\n"
            "Prints what the sandbox device ROOT holds, read the way the updater reads it:\n"
            "the partition table of dev/mmcblk0 (by the partition tool's read mode), the\n"
            "version table, the OEM info record and the serial number near the eMMC's\n"
            "end (by the updater's store), the trust record of a device that takes\n"
            "signed packages only (its rollback index and revoked keys, and what each of\n"
            "its two copies holds), the result record of the last update runs, the\n"
            "reboot flag and the status LED.\n\n"
            "ROOT must be a sandbox device made by devsim init.  IMAGE is an eMMC image\n"
            "file, such as the one devsim board --keep leaves: the same, without the\n"
            "flag and the LED, which live outside the eMMC.  Nothing is written.\n");
}

// GiB is shown with one decimal, while the smaller units are cut off by the shift: 1610612736
// bytes give "1.5 GiB", but 1572864 bytes give "1 MiB" and anything under 1024 gives "0 KiB".
static std::string size_text(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1ull << 30))
        snprintf(text, sizeof text, "%.1f GiB", bytes / (double)(1ull << 30));
    else if (bytes >= (1ull << 20))
        snprintf(text, sizeof text, "%llu MiB", (unsigned long long)(bytes >> 20));
    else
        snprintf(text, sizeof text, "%llu KiB", (unsigned long long)(bytes >> 10));
    return text;
}

// "dpt2: sectors_in_part:819200" lines into entry["sectors_in_part"].
struct MbrEntry {
    // Looking up a name with [] adds it with the value 0, so a field the tool did not print reads
    // as 0.
    std::map<std::string, long long> field;
};

// Takes the tool's lines apart by position. In "dpt2: sectors_in_part:819200" the digit at 3 gives
// entry 1, the name starts at 6, the next colon is at 21, and atoll reads 819200 from 22 on. Other
// lines are skipped, and a field that comes twice keeps its last value.
static void parse_mbr_lines(const std::string& text, MbrEntry entries[MBR_ENTRIES])
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The length test has to come first, since it makes line[3], line[4] and the search from 6
        // valid.
        if (line.size() < 7 || line.compare(0, 3, "dpt") != 0 || line[4] != ':')
            continue;
        // "dpt0" gives -1 and "dpt5" gives 4; the check below drops both before they can index
        // entries.
        int n = line[3] - '1';
        size_t colon = line.find(':', 6);
        if (n < 0 || n >= MBR_ENTRIES || colon == std::string::npos)
            continue;
        entries[n].field[line.substr(6, colon - 6)] = atoll(line.c_str() + colon + 1);
    }
}

// The sandbox becomes this process's platform root, so the partition tool
// opens its /dev/mmcblk0 and nothing else; `image`, when given, is the file
// that a bare image's root links there.
static int enter_sandbox(const std::string& root, const std::string& image)
{
    // The root has to be in the environment before platform_init runs.
    setenv("UPDATER_ROOT", root.c_str(), 1);
    platform_allow_image(image.empty() ? NULL : image.c_str());
    // A successful start is not enough: the root the platform reports must be exactly the one
    // asked for, or the sections would print the state of some other device.
    return platform_init() == 0 && root == platform_root() ? 0 : -1;
}

static void show_partitions(const std::string& root, const std::string& image, uint32_t blocks)
{
    printf("\npartition table (sector 0 of dev/mmcblk0, as the partition tool reads it)\n");
    if (blocks < PARTITION_TOOL_MIN_BLOCKS) {
        printf("  the partition tool reads no table on a device of %u blocks\n", blocks);
        return;
    }
    if (enter_sandbox(root, image) != 0) {
        printf("  (%s cannot serve as the platform's root)\n", root.c_str());
        return;
    }
    std::string blockText = std::to_string(blocks);
    // mbr_main takes char**, and string literals are const, so each argument gets an array of its
    // own. For 2097152 blocks the call is "mbr -r -f /dev/mmcblk0 -s 2097152": six arguments, then
    // the closing NULL. blockText must stay unchanged during the call, as args points into it.
    char name[] = "mbr", read[] = "-r", fileOpt[] = "-f", device[] = MMC_DEVICE, sizeOpt[] = "-s";
    char* args[] = {name, read, fileOpt, device, sizeOpt, &blockText[0], NULL};
    // The tool prints its table instead of returning it, so its standard output is caught and
    // parsed.
    std::string text = stdout_captured([&] { mbr_main(6, args); });
    MbrEntry entries[MBR_ENTRIES];
    parse_mbr_lines(text, entries);

    // A table whose fields are all zero counts as having no entries, just like output with no dpt
    // lines.
    bool any = false;
    for (const MbrEntry& e : entries)
        for (const auto& f : e.field)
            any = any || f.second != 0;
    if (!any) {
        // A last line starting with "dpt4" shows that the tool got as far as the fourth entry, so
        // the table was read and is empty. Any other last line is shown as the tool's own word on
        // what happened.
        std::string last = last_line(text);
        printf("  no entries%s\n", last.compare(0, 4, "dpt4") == 0
                                       ? " (the updater writes the table on every run)"
                                       : (": " + last).c_str());
        return;
    }
    printf("  #  type  active  first sector      sectors      size\n");
    // One past the last sector of the partition that reaches furthest. Entries may stand in any
    // order, and an unused one (0 + 0) does not move it.
    uint64_t end = 0;
    for (int n = 0; n < MBR_ENTRIES; ++n) {
        auto& f = entries[n].field;
        uint32_t first = (uint32_t)f["sectors_preceding_part"];
        uint32_t count = (uint32_t)f["sectors_in_part"];
        printf("  %d  0x%02llx  %-6s  %12u %12u  %8s\n", n + 1, f["part_type_indicator"],
               f["active_partition"] ? "yes" : "no", first, count,
               size_text((uint64_t)count * SECTOR_SIZE).c_str());
        // Added in 64 bits, because first and count come from the device: 0xFFFFFFFF + 2 would
        // wrap to 1 in 32 bits.
        if ((uint64_t)first + count > end)
            end = (uint64_t)first + count;
    }
    // With end at 2000000 on a device of 2097152 blocks this names sectors 2000000 to 2097151,
    // 97152 in all. The test also keeps blocks - end from going below zero when a partition
    // reaches past the device.
    if (end < blocks)
        printf("  outside every partition: sectors %llu to %u (%s), the firmware's places and records\n",
               (unsigned long long)end, blocks - 1,
               size_text((uint64_t)(blocks - end) * SECTOR_SIZE).c_str());
}

// Reads `length` bytes of the image at `position`; "" when it cannot.
static std::string read_image(const std::string& path, int64_t position, size_t length)
{
    std::string bytes(length, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    // A short read counts as a failure, so the caller gets either all the bytes or "", never a
    // half-filled text. The position may be negative, which is how layout_position answers for a
    // device too small for the record.
    if (fd < 0 || position < 0 || pread(fd, &bytes[0], length, (off_t)position) != (ssize_t)length)
        bytes.clear();
    if (fd >= 0)
        close(fd);
    return bytes;
}

static std::string serial_text(const unsigned char* sn)
{
    // Only the zeros at the end are dropped; one between other bytes stays and counts as
    // unprintable. sn must point to at least 128 readable bytes.
    size_t used = 128;
    while (used > 0 && sn[used - 1] == 0)
        --used;
    if (used == 0)
        return "none (128 zero bytes)";
    bool printable = true;
    // A single byte outside 0x20 to 0x7E turns the whole number into hex, so text and hex are
    // never mixed. The bytes 01 AB give "01ab (2 bytes, then zeros)".
    for (size_t k = 0; k < used; ++k)
        printable = printable && sn[k] >= 0x20 && sn[k] < 0x7F;
    if (printable)
        return "\"" + std::string((const char*)sn, used) + "\"";
    std::string hex;
    char two[4];
    for (size_t k = 0; k < used; ++k) {
        snprintf(two, sizeof two, "%02x", sn[k]);
        hex += two;
    }
    return hex + " (" + std::to_string(used) + " bytes, then zeros)";
}

static void show_records(const std::string& image, BuiltinInfoGetter& store, uint32_t blocks)
{
    // The distances are in bytes from the device's end; divided by SECTOR_SIZE and taken from
    // blocks, they give the sector number.
    printf("\nversion table (sector %u)", blocks - VERSION_TABLE_DISTANCE / SECTOR_SIZE);
    if (!store.HasBuiltinInfo()) {
        printf(": none, every version counts as 0\n");
    } else {
        printf("\n");
        for (int m = 0; m < MODULE_COUNT; ++m)
            printf("  %-5s %-21s %11d\n", g_modulePlaces[m].tag, g_modulePlaces[m].name,
                   store.GetVersion(m));
    }

    // The tag is looked up in the image itself, because the store hands out an update file name
    // whether or not the record exists. An unreadable tag comes back as "" and counts as no
    // record.
    std::string oem = read_image(image,
                                 layout_position(blocks, OEM_INFO_RECORD_DISTANCE), 4);
    bool oemPresent = store.HasBuiltinInfo() && oem.compare(0, 3, "oem") == 0;
    printf("\nOEM info record (sector %u)  ", blocks - OEM_INFO_RECORD_DISTANCE / SECTOR_SIZE);
    if (oemPresent)
        printf("tag \"%s\", update file name \"%s\"\n", tag_text(oem.c_str()).c_str(),
               store.GetUpdateFileName());
    else
        printf("none: the updater's update file name \"%s\"\n", store.GetUpdateFileName());
    // GetSN is asked only when both the built-in info and the OEM record are present. The text
    // from serial_text is a temporary that lives until printf returns, so its c_str() may be used
    // here but not kept.
    printf("serial number (sector %u)    %s\n", blocks - SERIAL_NUMBER_DISTANCE / SECTOR_SIZE,
           store.HasBuiltinInfo() && oemPresent ? serial_text(store.GetSN()).c_str()
                                                : "not read (no OEM info record)");
}

static const char* copy_state_text(RecordCopyState state)
{
    // The unreadable state leaves the switch and shares the last return with any value outside the
    // enum, so the function always gives a text.
    switch (state) {
    case RECORD_COPY_BLANK:
        return "blank (never written)";
    case RECORD_COPY_VALID:
        return "valid";
    case RECORD_COPY_DAMAGED:
        return "damaged";
    case RECORD_COPY_UNREADABLE:
        break;
    }
    return "cannot be read";
}

// What each of a record's two copies at `distance` holds.
static void show_copies(const uint32_t distance[RECORD_COPIES], const RecordCopiesFound& found,
                        uint32_t blocks)
{
    for (int c = 0; c < RECORD_COPIES; ++c) {
        printf("  copy %d, sector %u: %s", c, blocks - distance[c] / SECTOR_SIZE,
               copy_state_text(found.state[c]));
        // The sequence number is shown only for a valid copy; "taken" marks the copy the reader
        // chose as the newest.
        if (found.state[c] == RECORD_COPY_VALID)
            printf(", sequence %u%s", found.sequence[c], found.newest == c ? ", taken" : "");
        printf("\n");
    }
}

// A record's first line, up to what it holds: its two sectors, or why it
// is not read.  Whether the record is to be read.
static bool record_head(const char* name, const uint32_t distance[RECORD_COPIES], const std::string& root,
                        const std::string& image, uint32_t blocks)
{
    // Has to come before the subtractions below: they are unsigned, and on a device smaller than
    // the distance they would wrap to a huge sector number.
    if (layout_position(blocks, distance[0]) < 0 || layout_position(blocks, distance[1]) < 0) {
        printf("\n%s  none: the device is too small to hold one\n", name);
        return false;
    }
    // Leaves the line open on purpose: the caller ends it with what the record holds, or the
    // failure branch below ends it with the reason.
    printf("\n%s (sectors %u and %u)  ", name, blocks - distance[0] / SECTOR_SIZE,
           blocks - distance[1] / SECTOR_SIZE);
    if (enter_sandbox(root, image) != 0) {
        printf("not read (%s cannot serve as the platform's root)\n", root.c_str());
        return false;
    }
    return true;
}

// The trust record a device that takes signed packages only keeps, read by
// the updater's own reader (through the sandbox as the platform's root),
// and what each of its two copies holds.
static void show_trust_record(const std::string& root, const std::string& image, uint32_t blocks)
{
    const uint32_t distance[RECORD_COPIES] = {TRUST_RECORD_DISTANCE, TRUST_RECORD_COPY_DISTANCE};
    if (!record_head("trust record", distance, root, image, blocks))
        return;
    TrustRecord record;
    char reason[REASON_SIZE];
    RecordCopiesFound found;
    // Zero means no record, a negative value means that reason says why it cannot be used, and a
    // positive value means that record is filled in. The list of revoked keys therefore runs only
    // for rc > 0.
    int rc = trust_record_read(blocks, &record, reason, &found);
    if (rc == 0)
        printf("none: no rollback floor, no revoked key\n");
    else if (rc < 0)
        printf("%s\n", reason);
    else
        printf("rollback index %u, %u revoked key%s\n", record.rollbackIndex, record.revokedCount,
               record.revokedCount == 1 ? "" : "s");
    for (uint32_t r = 0; rc > 0 && r < record.revokedCount; ++r) {
        char id[KEY_ID_TEXT_SIZE];
        printf("  revoked  key id %s\n", key_id_text(record.revoked[r], id));
    }
    // Printed after a failed read too, since the state of each copy shows which of the two is at
    // fault.
    show_copies(distance, found, blocks);
}

static std::string result_text(const ResultRecord& record)
{
    // What detail means depends on the result: a kind of refusal when the package was refused, the
    // set of modules not written when the run failed. For other results it is left out.
    std::string text = result_kind_name(record.result);
    if (record.result == RESULT_REFUSED)
        text += std::string(": ") + refusal_kind_name(record.detail);
    if (record.result == RESULT_FAILED) {
        char names[256];
        text += std::string(", not written: ") + FailedModulesText((int)record.detail, names, sizeof names);
    }
    return text;
}

// The result record, read by the updater's own reader, and what each of
// its two copies holds.
static void show_result_record(const std::string& root, const std::string& image, uint32_t blocks)
{
    const uint32_t distance[RECORD_COPIES] = {RESULT_RECORD_DISTANCE, RESULT_RECORD_COPY_DISTANCE};
    if (!record_head("result record", distance, root, image, blocks))
        return;
    ResultRecord record;
    RecordCopiesFound found;
    // Here 0 means that there is no record to show. The copies are still listed, so blank ones can
    // be told from damaged ones.
    if (result_record_read(blocks, &record, &found) == 0) {
        printf("none: no update run recorded\n");
        show_copies(distance, found, blocks);
        return;
    }
    std::string digest;
    for (unsigned char byte : record.package) {
        char two[4];
        snprintf(two, sizeof two, "%02x", byte);
        digest += two;
    }
    // The low 8 bits hold the charge in percent or the mark for none read: 0x50 there gives "80
    // %". The charging bit is tested apart from them, so it is reported even without a reading.
    std::string battery = (record.battery & 0xFF) == RESULT_BATTERY_NONE
                              ? std::string("none read")
                              : std::to_string(record.battery & 0xFF) + " %";
    if (record.battery & RESULT_BATTERY_CHARGING)
        battery += ", charging";
    printf("last run %s\n", result_text(record).c_str());
    printf("  package       %s\n", digest.c_str());
    printf("  stage         %u, %llu module bytes written and read back\n", record.stage,
           (unsigned long long)record.bytesWritten);
    printf("  last attempt  %s\n", result_kind_name(record.lastAttempt));
    printf("  failed runs   %u in a row (the updater refuses the package after %d)\n", record.attempts,
           RESULT_ATTEMPTS_MOST);
    printf("  battery       %s at the run's start\n", battery.c_str());
    show_copies(distance, found, blocks);
}

static const CliArgTable ARGUMENTS = {WHO, devsim_show_usage, {}, {}, 1, 1, NULL,
                                      "give one sandbox ROOT or eMMC IMAGE"};

int devsim_show(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    const std::string& device = args.positional[0];
    // An image file is read through a root of its own whose dev/mmcblk0
    // links to it; anything else must be a sandbox devsim init made, since a
    // link or a device node could lead to one of the PC's own disks.
    struct stat st;
    // stat follows links, so a link to an image file counts as an image too. A path that does not
    // exist gives false and gets its complaint from sandbox_root_check.
    bool image = stat(device.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::string root, imagePath;
    // Declared outside the if so that it lives until the function returns; the sections below
    // still read through its folder.
    ImageRoot imageRoot;
    if (image) {
        char real[PATH_MAX];
        // If realpath fails, make is not called and error stays empty, which is how the next line
        // chooses its message.
        if (realpath(device.c_str(), real) == NULL || imageRoot.make(real, &error) != 0)
            return cli_failure(WHO, error.empty() ? "cannot find " + device : error);
        root = imageRoot.root();
        imagePath = real;
    } else {
        std::string problem = sandbox_root_check(device, &root);
        if (!problem.empty())
            return cli_failure(WHO, problem);
    }

    BuiltinInfoGetter store;
    DeviceVersions info;
    // Must come before the sections: it fills the store that show_records prints from, and the
    // block count from which the record positions are worked out.
    if (device_read_versions(image ? device : root, store, &info, &error) != 0)
        return cli_failure(WHO, error);
    if (image)
        printf("eMMC image %s\n", device.c_str());
    else
        printf("sandbox device %s\n", root.c_str());
    printf("eMMC  %u blocks (%s)\n", info.blocks, size_text((uint64_t)info.blocks * SECTOR_SIZE).c_str());
    for (const std::string& note : info.notes)
        printf("  %s\n", note.c_str());

    show_partitions(root, imagePath, info.blocks);
    // For a bare image this path is the link inside its own root, so the same code reads both
    // kinds of device.
    show_records(root + MMC_DEVICE, store, info.blocks);
    show_trust_record(root, imagePath, info.blocks);
    show_result_record(root, imagePath, info.blocks);

    if (image) {
        printf("\nreboot flag and LED: not on the eMMC\n");
        return CLI_OK;
    }
    std::string flag = sandbox_read_line(root + REBOOT_FLAG);
    std::string led = sandbox_read_line(root + LED_BRIGHTNESS);
    printf("\nreboot flag  %s\n", flag.empty() ? "(empty)" : flag.c_str());
    printf("LED          %s\n", led.empty() ? "(empty)" : led.c_str());
    return CLI_OK;
}
