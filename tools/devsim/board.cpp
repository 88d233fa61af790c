// devsim board: an update on the emulated reader board.  QEMU's vexpress-a9
// boots Debian's armhf kernel with the eMMC image as /dev/mmcblk0 and a
// 600x800 16-bit /dev/fb0; the board's init (tools/board/init) runs the
// static ARM updater as the reader's update environment starts it.  When the
// run has set the reboot flag to 1 and asked for a reboot, the board boots
// again with the flag kept, as the reader does.  What the sandbox only
// models, the board has: the MMC driver rereading the partitions, direct I/O
// on a block device, a real framebuffer, a real formatter, a real restart.
#include <elf.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "firmware/signature.h"
#include "tools/common/cli.h"
#include "tools/common/key_files.h"
#include "tools/devsim/commands.h"
#include "fixtures/sandbox_device.h"
#include "tools/devsim/sandbox_root.h"
#include "tools/devsim/screen.h"
#include "tools/devsim/stage.h"
#include "platform/paths.h"

static const char WHO[] = "devsim board";
// Inside DIR: the marker a board folder carries, so a later run may clear it.
static const char BOARD_MARKER[] = ".devsim-board";

enum {
    BOOT_TIMEOUT_SECONDS = 3600,  // a 400 MiB file system moves at about 2.5 MiB/s
    STATE_DISK_BYTES = 16 << 20,  // the run's few inputs in, the pixel memory and logs out
    MIN_CARD_MIB = 16,
};
static const unsigned long long MIN_EMMC = 1ull << 30;  // the partition tool's smallest
static const unsigned long long MAX_EMMC = 4ull << 30;  // the updater's positions reach no further

#ifndef BOARD_FETCH_SCRIPT
#define BOARD_FETCH_SCRIPT "tools/board/fetch.sh"
#endif

void devsim_board_usage(FILE* out)
{
    fprintf(out,
            "usage: devsim board DIR PKG [FILE...] [--factory] [--card-size SIZE] [--keep]\n"
            "                    [--emmc IMAGE] [--trust PUB] [--swap NEXT] [--verbose]\n"
            "                    [--updater PATH] [--pieces PIECES] [--card-speed MBPS]\n\n"
            "Runs the update PKG on the emulated reader board (QEMU's vexpress-a9 with\n"
            "Debian's armhf kernel): the eMMC is a fresh image of SIZE (a power of two,\n"
            "1G, 2G or 4G; 2G by default), the update card a FAT image holding PKG and\n"
            "the FILEs (wfconf.ini, waveform files, chvolt.txt) under their names.  The\n"
            "board's init runs \"updater 0 /mnt/updatesd/NAME\" (--factory: 1); when\n"
            "that run has set the reboot flag to 1 and asked for a reboot, the board\n"
            "boots again with the flag kept (at most %d boots).  For each boot it tells\n"
            "the updater's exit status, the modules written, the bytes the board read\n"
            "from the card while the updater ran (the card's /sys/block stat before\n"
            "and after, DIR/bootN/card-stat-before and card-stat), the LED, the\n"
            "reboot (the time is the whole boot's), the partitions the kernel sees,\n"
            "and keeps in DIR/bootN/ the serial console (console.log), the updater's\n"
            "output (updater.log), the pixel memory of /dev/fb0 (fb0) and its\n"
            "picture (screen.png).\n\n"
            "  --factory         factory mode: everything in one run, no reboot, LED 3\n"
            "  --card-size SIZE  the eMMC's size: 1G, 2G or 4G\n"
            "  --keep            keep the disks (DIR/emmc.img, card.img, state.img);\n"
            "                    devsim show DIR/emmc.img reads the eMMC\n"
            "  --emmc IMAGE      boot on a copy of IMAGE instead of a fresh eMMC (the\n"
            "                    eMMC an earlier run kept; DIR/emmc.img itself is used\n"
            "                    in place, and stays); its size is the eMMC's\n"
            "  --trust PUB       a board that takes only packages signed by the key (or\n"
            "                    keys) in PUB (PEM, as pkgtool keygen or openssl write\n"
            "                    them): PUB becomes its %s\n"
            "  --swap NEXT       from the second boot on, the card holds the bytes of the\n"
            "                    file NEXT under PKG's name: a card changed while the\n"
            "                    reader restarts\n"
            "  --verbose         show the serial console as it comes\n"
            "  --updater PATH    the static 32-bit ARM updater; else $DEVSIM_BOARD_UPDATER,\n"
            "                    else arm/updater next to devsim (make board builds it)\n"
            "  --pieces PIECES   the kernel, device tree and initramfs; else board/ next\n"
            "                    to devsim, fetched there from Debian's packages when missing\n"
            "  --card-speed MBPS the update card reads (and writes) at most MBPS megabytes\n"
            "                    (10^6 bytes) a second, as a reader's SD slot does (QEMU's\n"
            "                    drive throttling)\n\n"
            "DIR is made when missing; an existing one must be empty or a board folder\n"
            "of an earlier run.  Exit status 0 when the update came to its end (\"The\n"
            "End\") with every module read back right, 1 otherwise, 2 on bad usage or\n"
            "when the board's pieces cannot be had.\n",
            STAGE_MOST, TRUSTED_KEYS_FILE);
}

static bool is_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A host program by name along PATH and the sbin folders (mkfs.fat lives in
// /usr/sbin, which a user's PATH may lack); "" when there is none.
static std::string host_program(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Runs a host tool to its end, its output kept for a complaint.  0, or -1
// with *error saying what failed and its last line.
static int run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::string* error)
{
    std::string program = host_program(args[0]);
    if (program.empty()) {
        *error = args[0] + " is not installed (tools/board/fetch.sh installs it)";
        return -1;
    }
    StageRun run;
    if (stage_exec(program, args, env, "/dev/null", false, 600, &run, error) != 0)
        return -1;
    if (run.status == 0)
        return 0;
    std::string text = run.output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    *error = args[0] + " failed: " + text.substr(text.rfind('\n') + 1);
    return -1;
}

// Runs a host program with our standard streams; its exit status, or -1
// when it cannot be started.
static int run_inheriting(const std::vector<std::string>& args)
{
    std::string program = host_program(args[0]);
    if (program.empty())
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(NULL);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "" when `path` is a static 32-bit ARM program; otherwise what it is not.
static std::string arm_static_problem(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "cannot read " + path + ": " + strerror(errno);
    Elf32_Ehdr h;
    bool ok = read(fd, &h, sizeof h) == (ssize_t)sizeof h && memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
              h.e_ident[EI_CLASS] == ELFCLASS32 && h.e_machine == EM_ARM;
    bool dynamic = false;
    for (unsigned k = 0; ok && k < h.e_phnum; ++k) {
        Elf32_Phdr p;
        if (pread(fd, &p, sizeof p, (off_t)h.e_phoff + (off_t)k * h.e_phentsize) != (ssize_t)sizeof p)
            ok = false;
        else if (p.p_type == PT_INTERP)
            dynamic = true;
    }
    close(fd);
    if (!ok)
        return path + " is not a 32-bit ARM program; the board runs the reader's build "
                      "(make board builds arm/updater)";
    if (dynamic)
        return path + " is linked dynamically; the board has no libraries, give a static build";
    return "";
}

// "2G", "1024M", "4GiB", "2147483648": bytes, or 0 when it is none of these.
static unsigned long long size_value(const std::string& text)
{
    char* end = NULL;
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || text[0] == '-' || text[0] == '+')
        return 0;
    std::string unit = end;
    int shift = 0;
    if (unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (!unit.empty())
        return 0;
    if (n > (MAX_EMMC << 1) >> shift)
        return 0;
    return n << shift;
}

// QEMU reads "," in a -drive option as the next option's start unless doubled.
static std::string qemu_path(const std::string& path)
{
    std::string out;
    for (char c : path) {
        out += c;
        if (c == ',')
            out += ',';
    }
    return out;
}

static bool is_empty_folder(const std::string& dir)
{
    bool empty = true;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            empty = empty && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0);
        closedir(d);
    }
    return empty;
}

// DIR ready for a run: made when missing; an earlier run's boot folders and
// disks taken away.  "" when it is ready; otherwise why not.
static std::string prepare_folder(const std::string& dir, bool keepEmmc)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0)
            return "cannot make the folder " + dir + ": " + strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        return dir + " is not a folder";
    } else if (!is_file(dir + "/" + BOARD_MARKER) && !is_empty_folder(dir)) {
        // Only an empty folder may become a board folder.
        return dir + " is neither empty nor a board folder of an earlier run (no " + BOARD_MARKER + ")";
    }
    int marker = open((dir + "/" + BOARD_MARKER).c_str(), O_WRONLY | O_CREAT, 0644);
    if (marker < 0)
        return "cannot write in " + dir + ": " + strerror(errno);
    close(marker);
    for (int b = 1; b <= STAGE_MOST; ++b)
        sandbox_remove_tree(dir + "/boot" + std::to_string(b));
    sandbox_remove_tree(dir + "/in");
    for (const char* disk : {"emmc.img", "card.img", "state.img", "initrd.img"})
        if (!keepEmmc || strcmp(disk, "emmc.img") != 0)
            unlink((dir + "/" + disk).c_str());
    return "";
}

static int write_text(const std::string& path, const std::string& text, std::string* error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok ? 0 : -1;
}

// Puts the file at `path` on the card image as `name`, over one there.
static int card_put(const std::string& image, const std::string& path, const std::string& name,
                    std::string* error)
{
    // A name after "--" may start with a dash; mcopy must not take it for an option.
    std::string source = path[0] == '-' ? "./" + path : path;
    return run_tool({"mcopy", "-i", image, "-o", source, "::" + name}, {"MTOOLS_SKIP_CHECK=1"}, error);
}

static int make_sparse(const std::string& path, unsigned long long bytes, std::string* error)
{
    if (sandbox_make_sparse(path, bytes) == 0)
        return 0;
    *error = "cannot make " + path + ": " + strerror(errno);
    return -1;
}

// The update card: a FAT image with the files under their names, and room
// for the bytes of `later` (a file that replaces one of them later; "" for
// none).
static int make_card(const std::string& image, const std::vector<std::string>& files,
                     const std::vector<std::string>& names, const std::string& later, std::string* error)
{
    unsigned long long bytes = 0;
    std::vector<std::string> sized = files;
    if (!later.empty())
        sized.push_back(later);
    for (const std::string& f : sized) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) {
            *error = "cannot read " + f + ": " + strerror(errno);
            return -1;
        }
        bytes += (unsigned long long)st.st_size;
    }
    unsigned long long mib = (bytes + bytes / 16 + (8 << 20) + (1 << 20) - 1) >> 20;
    if (mib < MIN_CARD_MIB)
        mib = MIN_CARD_MIB;
    unlink(image.c_str());
    if (run_tool({"mkfs.fat", "-C", "-n", "UPDATESD", image, std::to_string(mib << 10)}, {}, error) != 0)
        return -1;
    for (size_t k = 0; k < files.size(); ++k)
        if (card_put(image, files[k], names[k], error) != 0)
            return -1;
    return 0;
}

// The device's trusted-keys file below `stage`, holding `keys`, its folders
// and then the file named in *list: the kernel's unpacker makes no parent
// folders, so an archive names every folder the base lacks before what it
// holds.
static int stage_key_file(const std::string& stage, const std::string& keys, std::string* list,
                          std::string* error)
{
    std::string file = TRUSTED_KEYS_FILE + 1;
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        std::string folder = file.substr(0, slash);
        if (mkdir((stage + "/" + folder).c_str(), 0755) != 0) {
            *error = "cannot make " + stage + "/" + folder + ": " + strerror(errno);
            return -1;
        }
        *list += folder + "\n";
    }
    if (write_text(stage + "/" + file, keys, error) != 0)
        return -1;
    *list += file + "\n";
    return 0;
}

// The board's initramfs with the updater added as /bin/updater, and with
// `keys` (PEM text, "" for none) as the device's trusted-keys file: a second
// archive after the first, which the kernel unpacks over it.  It comes in
// with the kernel, far faster than over a disk of the emulated board.
static int make_initrd(const std::string& base, const std::string& updater, const std::string& keys,
                       const std::string& stage, const std::string& out, std::string* error)
{
    std::string bin = stage + "/bin";
    if (mkdir(bin.c_str(), 0755) != 0 || run_tool({"cp", updater, bin + "/updater"}, {}, error) != 0) {
        if (error->empty())
            *error = "cannot make " + bin + ": " + strerror(errno);
        return -1;
    }
    std::string list = "bin/updater\n";
    if (!keys.empty() && stage_key_file(stage, keys, &list, error) != 0)
        return -1;
    std::string archive = stage + "/updater.cpio";
    if (write_text(stage + "/files", list, error) != 0 ||
        run_tool({"sh", "-c", "cd \"$1\" && cpio -o -H newc -R 0:0 --quiet <files >\"$2\"",
                  "sh", stage, archive},
                 {}, error) != 0)
        return -1;
    std::string bytes = sandbox_read_text(base);
    if (bytes.empty()) {
        *error = "cannot read " + base;
        return -1;
    }
    // The kernel looks for the next archive at a multiple of four bytes and
    // passes over the zeros before it.
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return write_text(out, bytes + sandbox_read_text(archive), error);
}

// What the board's init sent back from one boot, in DIR/bootN.
struct BootState {
    bool done = false;
    int status = -1;
    int reboots = 0;
    std::string flag, led, partitions, p1Mount;
};

static BootState read_boot_state(const std::string& bootDir)
{
    BootState s;
    s.done = sandbox_read_line(bootDir + "/done") == "done";
    std::string status = sandbox_read_line(bootDir + "/status");
    s.status = status.empty() ? -1 : atoi(status.c_str());
    s.reboots = atoi(sandbox_read_line(bootDir + "/reboots").c_str());
    s.flag = sandbox_read_line(bootDir + "/reboot-flag");
    s.led = sandbox_read_line(bootDir + "/led");
    s.partitions = sandbox_read_text(bootDir + "/partitions");
    s.p1Mount = sandbox_read_line(bootDir + "/p1-mount");
    return s;
}

// "mmcblk0p1 to p4; partition 1 mounts as vfat"
static std::string kernel_text(const BootState& s)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < s.partitions.size()) {
        size_t end = s.partitions.find('\n', at);
        if (end == std::string::npos)
            end = s.partitions.size();
        if (end > at)
            parts.push_back(s.partitions.substr(at, end - at));
        at = end + 1;
    }
    std::string text;
    if (parts.empty())
        text = "no partitions on mmcblk0";
    else if (parts.size() == 1)
        text = parts[0];
    else
        text = parts.front() + " to " + parts.back().substr(parts.back().rfind('p'));
    if (s.p1Mount == "vfat")
        text += "; partition 1 mounts as vfat";
    else if (!parts.empty())
        text += "; partition 1 does not mount as vfat (" + s.p1Mount + ")";
    return text;
}

static int boot_screen(const std::string& bootDir, std::string* error)
{
    std::string geometry = sandbox_read_line(bootDir + "/fb0-geometry");
    unsigned width = 0, height = 0, bits = 0, stride = 0;
    if (sscanf(geometry.c_str(), "%u %u %u %u", &width, &height, &bits, &stride) != 4) {
        *error = "the board had no /dev/fb0";
        return -1;
    }
    if (bits != 16 || stride != width * 2) {
        *error = "the board's /dev/fb0 is " + geometry + " (width height bits stride); only 16 "
                 "bits without padding are drawn";
        return -1;
    }
    return panel_bytes_png(sandbox_read_text(bootDir + "/fb0"), width, height, bootDir + "/fb0",
                           bootDir + "/screen.png", error);
}

// One run of devsim board: what its options ask for, then the disks and the
// pieces the board boots with.
struct Board {
    std::string dir;                 // the board folder, absolute
    std::vector<std::string> files;  // for the update card, the package first
    std::vector<std::string> names;  // their names on the card
    std::string devicePath;          // the package's path as the updater is given it
    bool voltageMarker = false;      // chvolt.txt is among them
    bool factory = false, verbose = false, keep = false;
    unsigned long long emmcBytes = 2ull << 30;
    std::string keptEmmc;  // --emmc: the eMMC to boot on; "" for a fresh one
    struct stat kept = {};
    std::string swap;      // --swap: the package's bytes from the second boot on; "" for none
    unsigned long long cardSpeed = 0;  // --card-speed in bytes a second; 0: unthrottled
    std::string cardSpeedText;
    TrustedKeys keys = {};
    std::string keysText;  // the very bytes the keys were read from; "" for none
    std::string updater;
    std::string pieces;    // the kernel, the device tree and the initramfs
    std::string qemu;
    std::string emmc, card, state, initrd;  // in the board folder
    std::string in;        // what every boot is handed, gathered for the state disk
    bool inPlace = false;  // the eMMC is the folder's own, booted on where it lies
};

static const CliArgTable ARGUMENTS = {WHO, devsim_board_usage, {"--factory", "--keep", "--verbose"},
                                      {"--card-size", "--emmc", "--trust", "--swap", "--updater", "--pieces",
                                       "--card-speed"},
                                      2, CLI_ANY, NULL,
                                      "give a board folder DIR and a package PKG"};

// What is wrong with `path` where a file should be: `notFile` after the
// path when something else is there, else that it cannot be found.
static std::string not_a_file(const std::string& path, const char* notFile = " is not a file")
{
    return path + (access(path.c_str(), F_OK) == 0 ? notFile : " cannot be found");
}

// The value given for `option`, else `otherwise`.
static std::string option_value(const CliArgs& args, const char* option, const std::string& otherwise = "")
{
    auto given = args.values.find(option);
    return given == args.values.end() ? otherwise : given->second;
}

static bool emmc_size_fits(unsigned long long bytes)
{
    return bytes >= MIN_EMMC && bytes <= MAX_EMMC && (bytes & (bytes - 1)) == 0;
}

// The option functions below return CLI_GO_ON, or the exit status once they
// have said what is wrong.

// --card-size SIZE: the fresh eMMC's size.
static int card_size_option(const std::string& text, Board* b)
{
    b->emmcBytes = size_value(text);
    if (emmc_size_fits(b->emmcBytes))
        return CLI_GO_ON;
    return cli_usage_error(WHO, devsim_board_usage,
                           "--card-size takes 1G, 2G or 4G (QEMU takes only powers of two, "
                           "the partition tool nothing under 1 GiB, the updater nothing "
                           "over 4 GiB), not '" + text + "'");
}

// --emmc IMAGE: a kept eMMC, whose size is the card's, so that --card-size
// cannot be given as well (`sized`).
static int emmc_option(const std::string& image, bool sized, Board* b)
{
    if (sized)
        return cli_usage_error(WHO, devsim_board_usage,
                               "--emmc boots on an eMMC of its own size; leave out --card-size");
    if (stat(image.c_str(), &b->kept) != 0 || !S_ISREG(b->kept.st_mode))
        return cli_failure(WHO, not_a_file(image, " is not an eMMC image (not a file)"));
    b->keptEmmc = image;
    b->emmcBytes = (unsigned long long)b->kept.st_size;
    if (!emmc_size_fits(b->emmcBytes))
        return cli_failure(WHO, image + " is not an eMMC image of 1, 2 or 4 GiB (" +
                                    std::to_string(b->emmcBytes) + " bytes)");
    return CLI_GO_ON;
}

// PKG [FILE...]: the update card's files under their names, which one FAT
// card must be able to hold, and the package's path on the reader.
static int card_files_option(const std::vector<std::string>& files, Board* b)
{
    for (const std::string& f : files) {
        if (!is_file(f))
            return cli_failure(WHO, not_a_file(f));
        std::string name = f.substr(f.rfind('/') + 1);
        for (const std::string& n : b->names)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return cli_usage_error(WHO, devsim_board_usage,
                                       "two files named " + name + " cannot go on one FAT card");
        b->files.push_back(f);
        b->names.push_back(name);
        b->voltageMarker = b->voltageMarker || name == VOLTAGE_MARKER_NAME;
    }
    std::string problem = stage_card_path(b->names[0], &b->devicePath);
    if (!problem.empty())
        return cli_usage_error(WHO, devsim_board_usage, problem);
    for (const std::string& n : b->names)
        if (n.find_first_of("\"*/:<>?\\|") != std::string::npos)
            return cli_usage_error(WHO, devsim_board_usage, "a FAT card cannot hold the name " + n);
    return CLI_GO_ON;
}

// --trust PUB: the keys are read before anything is made, and the board
// gets the very bytes they were read from.
static int trust_option(const std::string& path, Board* b)
{
    if (crypto_start() < 0)
        return cli_failure(WHO, "libsodium cannot start");
    std::string error;
    if (read_public_keys(path, &b->keys, &error, &b->keysText) != 0)
        return cli_failure(WHO, error);
    return CLI_GO_ON;
}

// $DEVSIM_BOARD_UPDATER, else the one beside devsim.
static std::string default_updater()
{
    const char* env = getenv("DEVSIM_BOARD_UPDATER");
    return env && *env ? std::string(env) : stage_beside_devsim("arm/updater");
}

// The updater for the board: a static ARM program.
static int updater_check(const std::string& path)
{
    if (!is_file(path))
        return cli_failure(WHO, "there is no ARM updater at " + path +
                                    "; make board builds one, or name it with --updater PATH");
    std::string problem = arm_static_problem(path);
    return problem.empty() ? CLI_GO_ON : cli_failure(WHO, problem);
}

// Every option of the command line into *b, checked in this order.
// "10", "2.5": megabytes a second, as bytes a second; 0 when it is not one
// (or beyond any SD card).
static unsigned long long card_speed(const std::string& text)
{
    char* end = NULL;
    errno = 0;
    double mbps = strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(mbps >= 0.01 && mbps <= 10000))
        return 0;
    return (unsigned long long)(mbps * 1e6);
}

// The sectors read from the card by the time of a /sys/block stat saved
// in `file` (its third field); -1 when there is none.
static long long card_sectors_read(const std::string& file)
{
    unsigned long long ios = 0, merges = 0, sectors = 0;
    if (sscanf(sandbox_read_line(file).c_str(), "%llu %llu %llu", &ios, &merges, &sectors) != 3)
        return -1;
    return (long long)sectors;
}

// The bytes the board read from the card while the updater ran: the card's
// stat just before and just after the run; -1 when not known.
static long long card_bytes_read(const std::string& bootDir)
{
    long long before = card_sectors_read(bootDir + "/card-stat-before");
    long long after = card_sectors_read(bootDir + "/card-stat");
    if (before < 0 || after < before)
        return -1;
    return (after - before) * 512;
}

static int board_options(int argc, char** argv, Board* b)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    b->factory = args.has("--factory");
    b->verbose = args.has("--verbose");
    b->keep = args.has("--keep");
    b->dir = sandbox_absolute(args.positional[0]);
    b->swap = option_value(args, "--swap");
    b->updater = option_value(args, "--updater", default_updater());
    b->pieces = option_value(args, "--pieces", stage_beside_devsim("board"));
    bool sized = args.values.count("--card-size") > 0;
    if (sized)
        status = card_size_option(args.values["--card-size"], b);
    b->cardSpeedText = option_value(args, "--card-speed");
    if (status == CLI_GO_ON && !b->cardSpeedText.empty() && (b->cardSpeed = card_speed(b->cardSpeedText)) == 0)
        status = cli_usage_error(WHO, devsim_board_usage,
                                 "--card-speed takes megabytes a second, 0.01 to 10000, not '" +
                                     b->cardSpeedText + "'");
    if (status == CLI_GO_ON && args.values.count("--emmc"))
        status = emmc_option(args.values["--emmc"], sized, b);
    if (status == CLI_GO_ON)
        status = card_files_option({args.positional.begin() + 1, args.positional.end()}, b);
    if (status == CLI_GO_ON && !b->swap.empty() && !is_file(b->swap))
        status = cli_failure(WHO, not_a_file(b->swap));
    if (status == CLI_GO_ON && args.values.count("--trust"))
        status = trust_option(args.values["--trust"], b);
    if (status == CLI_GO_ON)
        status = updater_check(b->updater);
    return status;
}

// The kernel, the device tree and the initramfs (the fetch step is quiet
// and quick when they are there), and QEMU.  CLI_GO_ON, or the exit status
// once said: 2 when they cannot be had, as the fetch step says its own
// failures.
static int find_pieces(Board* b)
{
    if (!is_file(BOARD_FETCH_SCRIPT)) {
        fprintf(stderr, "%s: cannot fetch the board's pieces: %s is missing\n", WHO, BOARD_FETCH_SCRIPT);
        return CLI_USAGE;
    }
    int fetched = run_inheriting({"bash", BOARD_FETCH_SCRIPT, b->pieces});
    if (fetched != 0)
        return fetched == 2 ? CLI_USAGE : CLI_FAILED;
    b->pieces = sandbox_absolute(b->pieces);
    b->qemu = host_program("qemu-system-arm");
    if (b->qemu.empty()) {
        fprintf(stderr, "%s: qemu-system-arm is not installed (tools/board/fetch.sh installs it)\n", WHO);
        return CLI_USAGE;
    }
    return CLI_GO_ON;
}

// Whether `path` is the very file --emmc names.
static bool is_kept_emmc(const Board& b, const std::string& path)
{
    struct stat st;
    return !b.keptEmmc.empty() && stat(path.c_str(), &st) == 0 && st.st_dev == b.kept.st_dev &&
           st.st_ino == b.kept.st_ino;
}

// A fresh eMMC, a copy of the kept one, or the folder's own where it lies.
static int make_emmc(const Board& b, std::string* error)
{
    if (b.keptEmmc.empty())
        return make_sparse(b.emmc, b.emmcBytes, error);
    if (b.inPlace)
        return 0;
    return run_tool({"cp", "--sparse=always", b.keptEmmc, b.emmc}, {}, error);
}

// The board folder with the eMMC, the update card and the inputs every boot
// is handed (the mode and the package's name).  0, or -1 with *error.
static int make_disks(Board* b, std::string* error)
{
    b->emmc = b->dir + "/emmc.img";
    b->card = b->dir + "/card.img";
    b->state = b->dir + "/state.img";
    b->initrd = b->dir + "/initrd.img";
    b->in = b->dir + "/in";
    b->inPlace = is_kept_emmc(*b, b->emmc);
    // The folder's other disks are made again before the copy.
    if (is_kept_emmc(*b, b->card) || is_kept_emmc(*b, b->state) || is_kept_emmc(*b, b->initrd)) {
        *error = b->keptEmmc + " is one of the disks " + b->dir + " is made with, not its eMMC";
        return -1;
    }
    *error = prepare_folder(b->dir, b->inPlace);
    if (!error->empty() || make_emmc(*b, error) != 0 ||
        make_card(b->card, b->files, b->names, b->swap, error) != 0)
        return -1;
    if (mkdir(b->in.c_str(), 0755) != 0) {
        *error = "cannot make " + b->in;
        return -1;
    }
    if (write_text(b->in + "/factory", b->factory ? "1\n" : "0\n", error) != 0 ||
        write_text(b->in + "/package", b->names[0] + "\n", error) != 0)
        return -1;
    return 0;
}

static void print_board(const Board& b)
{
    printf("%s on the emulated board (vexpress-a9, eMMC %llu GiB), %s mode\n", b.files[0].c_str(),
           b.emmcBytes >> 30, b.factory ? "factory" : "normal");
    if (!b.keptEmmc.empty())
        printf("eMMC kept      %s%s\n", b.keptEmmc.c_str(), b.inPlace ? " (in place)" : " (a copy)");
    printf("board folder %s\n", b.dir.c_str());
    if (b.cardSpeed > 0)
        printf("update card    reads at most %s MB/s\n", b.cardSpeedText.c_str());
    if (b.keys.count > 0) {
        std::string ids;
        for (int k = 0; k < b.keys.count; ++k) {
            char id[KEY_ID_TEXT_SIZE];
            ids += std::string(k ? ", " : "") + key_id_text(b.keys.key[k].id, id);
        }
        printf("trusted keys   %s (the board's %s)\n", ids.c_str(), TRUSTED_KEYS_FILE);
    }
}

// One boot: its folder DIR/bootN, QEMU's run, what the board's init sent back.
struct Boot {
    std::string dir;
    std::string console;  // the serial console
    StageRun qemu;
    BootState state;
};

static Boot boot_folder(const Board& b, int n)
{
    Boot boot;
    boot.dir = b.dir + "/boot" + std::to_string(n);
    boot.console = boot.dir + "/console.log";
    return boot;
}

// --swap: from the second boot on, the card holds the bytes of NEXT under
// the package's name, as a card changed while the reader restarts.
static int swap_card(const Board& b, int n, std::string* error)
{
    if (n != 2 || b.swap.empty())
        return 0;
    if (card_put(b.card, b.swap, b.names[0], error) != 0)
        return -1;
    printf("  card         %s now holds the bytes of %s\n", b.names[0].c_str(), b.swap.c_str());
    return 0;
}

// The state disk of a boot: the mode, the package's name and the reboot flag
// the reader kept across its restart.
static int hand_over(const Board& b, const Boot& boot, const std::string& flag, std::string* error)
{
    if (mkdir(boot.dir.c_str(), 0755) != 0) {
        *error = "cannot make " + boot.dir;
        return -1;
    }
    if (write_text(b.in + "/reboot-flag", flag + "\n", error) != 0)
        return -1;
    unlink(b.state.c_str());
    if (run_tool({"tar", "-cf", b.state, "-C", b.in, "factory", "package", "reboot-flag"}, {}, error) != 0)
        return -1;
    if (truncate(b.state.c_str(), STATE_DISK_BYTES) != 0) {
        *error = "cannot make " + b.state;
        return -1;
    }
    return 0;
}

// The board with its kernel and initramfs, the eMMC on the SD controller,
// the update card and the state disk.
static std::vector<std::string> qemu_command(const Board& b)
{
    return {"qemu-system-arm", "-M", "vexpress-a9", "-m", "256",
            "-kernel", b.pieces + "/vmlinuz", "-dtb", b.pieces + "/board.dtb",
            "-initrd", b.initrd,
            "-append", "console=ttyAMA0 rdinit=/init panic=1",
            "-display", "none", "-serial", "stdio", "-monitor", "none", "-no-reboot",
            "-drive", "if=sd,format=raw,file=" + qemu_path(b.emmc),
            "-drive", "if=none,id=card,format=raw,file=" + qemu_path(b.card) +
                          (b.cardSpeed > 0 ? ",throttling.bps-total=" + std::to_string(b.cardSpeed) : ""),
            "-device", "virtio-blk-device,drive=card,serial=updatesd",
            "-drive", "if=none,id=state,format=raw,file=" + qemu_path(b.state),
            "-device", "virtio-blk-device,drive=state,serial=state"};
}

// The board runs until its init has saved the state and gone down.
static int boot_board(const Board& b, Boot* boot, std::string* error)
{
    return stage_exec(b.qemu, qemu_command(b), {"QEMU_AUDIO_DRV=none"}, boot->console, b.verbose,
                      BOOT_TIMEOUT_SECONDS, &boot->qemu, error);
}

// What the board's init sent back, into the boot's folder; the updater's run
// as the board's log tells it, in the time of the whole boot.
static StageReport read_back(const Board& b, Boot* boot)
{
    // A board that sent nothing back says so by its missing "done".
    std::string error;
    run_tool({"tar", "-xf", b.state, "-C", boot->dir}, {}, &error);
    for (const char* input : {"factory", "package"})
        unlink((boot->dir + "/" + input).c_str());
    boot->state = read_boot_state(boot->dir);
    StageReport r;
    r.voltageMarker = b.voltageMarker;
    r.logPath = boot->dir + "/updater.log";
    r.run.status = boot->state.status;
    r.run.output = sandbox_read_text(r.logPath);
    r.run.seconds = boot->qemu.seconds;
    stage_read_account(r.run.output, &r.account);
    r.led = boot->state.led;
    r.flag = boot->state.flag;
    r.rebooted = boot->state.reboots > 0;
    r.run.cardRead = card_bytes_read(boot->dir);
    r.cardReadMissing = ": the board sent back no read count of its card";
    return r;
}

// The stage's lines, then what only the board shows: the partitions the
// kernel sees, the waveform tool's call, the console and the screen.
static void report_boot(const StageReport& r, const Boot& boot)
{
    stage_print(r);
    printf("  kernel       %s\n", kernel_text(boot.state).c_str());
    std::string waveform = sandbox_read_line(boot.dir + "/update-wf.log");
    if (!waveform.empty())
        printf("  waveform     %s\n", waveform.c_str());
    printf("  console      %s\n", boot.console.c_str());
    std::string error;
    if (boot_screen(boot.dir, &error) == 0)
        printf("  screen       %s/screen.png\n", boot.dir.c_str());
    else
        printf("  screen       none: %s\n", error.c_str());
}

static void report_unfinished(const Boot& boot)
{
    printf("  the board did not finish the boot%s: see %s\n",
           boot.qemu.timedOut ? (" in " + std::to_string(BOOT_TIMEOUT_SECONDS) + " s").c_str() : "",
           boot.console.c_str());
}

// After the last boot: the eMMC's version table, and the disks kept or
// taken away.  An eMMC booted on in place is the caller's and stays.
static void finish_board(const Board& b)
{
    sandbox_remove_tree(b.in);
    printf("\nversion table  %s\n", stage_versions_text(b.emmc).c_str());
    if (b.keep) {
        printf("disks kept     %s (devsim show reads it), card.img, state.img\n", b.emmc.c_str());
    } else {
        for (const std::string& disk : {b.emmc, b.card, b.state})
            if (!b.inPlace || disk != b.emmc)
                unlink(disk.c_str());
    }
    unlink(b.initrd.c_str());
}

int devsim_board(int argc, char** argv)
{
    Board b;
    int status = board_options(argc, argv, &b);
    if (status == CLI_GO_ON)
        status = find_pieces(&b);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    if (make_disks(&b, &error) != 0 ||
        make_initrd(b.pieces + "/initramfs.gz", b.updater, b.keysText, b.in, b.initrd, &error) != 0)
        return cli_failure(WHO, error);

    print_board(b);
    std::string flag = "0";  // a fresh reader's
    bool finished = false, allRead = true;
    int n = 1;
    for (;; ++n) {
        printf("\nboot %d: updater %s %s\n", n, b.factory ? "1" : "0", b.devicePath.c_str());
        Boot boot = boot_folder(b, n);
        if (swap_card(b, n, &error) != 0 || hand_over(b, boot, flag, &error) != 0 ||
            boot_board(b, &boot, &error) != 0)
            return cli_failure(WHO, error);
        StageReport r = read_back(b, &boot);
        if (b.verbose)
            printf("\n");
        // A boot that did not finish ends the update unfinished.
        if (!boot.state.done) {
            report_unfinished(boot);
            break;
        }
        report_boot(r, boot);
        flag = r.flag;
        if (!stage_go_on(r, r.account.theEnd, n, "boot", &allRead, &finished))
            break;
    }
    finish_board(b);
    return stage_verdict(finished && allRead, n, "boot");
}
