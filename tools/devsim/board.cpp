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
            "                    [--emmc IMAGE] [--verbose] [--updater PATH] [--pieces PIECES]\n"
            "                    [--card-speed MBPS] [--trust PUB]\n\n"
            "Runs the update PKG on the emulated reader board (QEMU's vexpress-a9 with\n"
            "Debian's armhf kernel): the eMMC is a fresh image of SIZE (a power of two,\n"
            "1G, 2G or 4G; 2G by default), the update card a FAT image holding PKG and\n"
            "the FILEs (wfconf.ini, waveform files, chvolt.txt) under their names.  The\n"
            "board's init runs \"updater 0 /mnt/updatesd/NAME\" (--factory: 1); when\n"
            "that run has set the reboot flag to 1 and asked for a reboot, the board\n"
            "boots again with the flag kept (at most %d boots).  For each boot it tells\n"
            "the updater's exit status, the modules written, the LED, the reboot (the\n"
            "time is the whole boot's), the partitions the kernel sees, and keeps in\n"
            "DIR/bootN/ the serial console (console.log), the updater's output\n"
            "(updater.log), the pixel memory of /dev/fb0 (fb0) and its picture\n"
            "(screen.png).\n\n"
            "  --factory         factory mode: everything in one run, no reboot, LED 3\n"
            "  --card-size SIZE  the eMMC's size: 1G, 2G or 4G\n"
            "  --keep            keep the disks (DIR/emmc.img, card.img, state.img);\n"
            "                    devsim show DIR/emmc.img reads the eMMC\n"
            "  --emmc IMAGE      boot on a copy of IMAGE instead of a fresh eMMC (the\n"
            "                    eMMC an earlier run kept; DIR/emmc.img itself is used\n"
            "                    in place, and stays); its size is the eMMC's\n"
            "  --verbose         show the serial console as it comes\n"
            "  --updater PATH    the static 32-bit ARM updater; else $DEVSIM_BOARD_UPDATER,\n"
            "                    else arm/updater next to devsim (make board builds it)\n"
            "  --pieces PIECES   the kernel, device tree and initramfs; else board/ next\n"
            "                    to devsim, fetched there from Debian's packages when missing\n"
            "  --card-speed MBPS the update card reads (and writes) at most MBPS megabytes\n"
            "                    (10^6 bytes) a second, as a reader's SD slot does (QEMU's\n"
            "                    drive throttling); each boot then tells the bytes the\n"
            "                    board read from the card (DIR/bootN/card-stat: its\n"
            "                    /sys/block stat)\n"
            "  --trust PUB       the board's updater trusts the keys of the PEM file PUB\n"
            "                    (its /etc/updater/trusted-keys), as devsim init --trust\n\n"
            "DIR is made when missing; an existing one must be empty or a board folder\n"
            "of an earlier run.  Exit status 0 when the update came to its end (\"The\n"
            "End\") with every module read back right, 1 otherwise, 2 on bad usage or\n"
            "when the board's pieces cannot be had.\n",
            STAGE_MOST);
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
    } else if (!is_file(dir + "/" + BOARD_MARKER)) {
        // Only an empty folder may become a board folder.
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        if (!names.empty())
            return dir + " is neither empty nor a board folder of an earlier run (no " +
                   BOARD_MARKER + ")";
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

static int make_sparse(const std::string& path, unsigned long long bytes, std::string* error)
{
    if (sandbox_make_sparse(path, bytes) == 0)
        return 0;
    *error = "cannot make " + path + ": " + strerror(errno);
    return -1;
}

// The update card: a FAT image with the files under their names.
static int make_card(const std::string& image, const std::vector<std::string>& files,
                     const std::vector<std::string>& names, std::string* error)
{
    unsigned long long bytes = 0;
    for (const std::string& f : files) {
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
    for (size_t k = 0; k < files.size(); ++k) {
        // A name after "--" may start with a dash; mcopy must not take it for an option.
        std::string source = files[k][0] == '-' ? "./" + files[k] : files[k];
        if (run_tool({"mcopy", "-i", image, "-o", source, "::" + names[k]}, {"MTOOLS_SKIP_CHECK=1"},
                     error) != 0)
            return -1;
    }
    return 0;
}

// The board's initramfs with the updater added as /bin/updater: a second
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
    // A keyed board: the trusted keys where the updater looks for them.
    std::string files = "bin/updater";
    if (!keys.empty()) {
        if (sandbox_write_file(stage, TRUSTED_KEYS_FILE + 1, keys) != 0) {
            *error = std::string("cannot write ") + stage + TRUSTED_KEYS_FILE + ": " + strerror(errno);
            return -1;
        }
        // The kernel makes no folder the archive does not name.
        files += "\netc\netc/updater\n" + std::string(TRUSTED_KEYS_FILE + 1);
    }
    std::string archive = stage + "/updater.cpio";
    if (run_tool({"sh", "-c", "cd \"$1\" && printf '%s\\n' \"$3\" | cpio -o -H newc -R 0:0 --quiet >\"$2\"",
                  "sh", stage, archive, files},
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

// The bytes the board read from the card in a boot, from the card's
// /sys/block stat (its third field: sectors read); -1 when not known.
static long long card_bytes_read(const std::string& bootDir)
{
    unsigned long long ios = 0, merges = 0, sectors = 0;
    if (sscanf(sandbox_read_line(bootDir + "/card-stat").c_str(), "%llu %llu %llu", &ios, &merges,
               &sectors) != 3)
        return -1;
    return (long long)(sectors * 512);
}

static const CliArgTable ARGUMENTS = {WHO, devsim_board_usage, {"--factory", "--keep", "--verbose"},
                                      {"--card-size", "--emmc", "--updater", "--pieces", "--card-speed",
                                       "--trust"},
                                      2, CLI_ANY, NULL, "give a board folder DIR and a package PKG"};

int devsim_board(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    bool factory = args.has("--factory");
    bool verbose = args.has("--verbose");
    bool keep = args.has("--keep");

    unsigned long long emmcBytes = 2ull << 30;
    if (args.values.count("--card-size")) {
        emmcBytes = size_value(args.values["--card-size"]);
        if (emmcBytes < MIN_EMMC || emmcBytes > MAX_EMMC || (emmcBytes & (emmcBytes - 1)) != 0)
            return cli_usage_error(WHO, devsim_board_usage,
                                   "--card-size takes 1G, 2G or 4G (QEMU takes only powers of two, "
                                   "the partition tool nothing under 1 GiB, the updater nothing "
                                   "over 4 GiB), not '" + args.values["--card-size"] + "'");
    }
    unsigned long long cardSpeed = 0;
    if (args.values.count("--card-speed") &&
        (cardSpeed = card_speed(args.values["--card-speed"])) == 0)
        return cli_usage_error(WHO, devsim_board_usage,
                               "--card-speed takes megabytes a second, 0.01 to 10000, not '" +
                                   args.values["--card-speed"] + "'");
    // The keys are read before anything is made, as devsim init reads them.
    TrustedKeys keys;
    keys.count = 0;
    std::string keysText;
    if (args.values.count("--trust") &&
        (crypto_start() < 0 || read_public_keys(args.values["--trust"], &keys, &error, &keysText) != 0))
        return cli_failure(WHO, error.empty() ? "libsodium cannot start" : error);

    // A kept eMMC: its size is the card's, so the two cannot both be given.
    std::string keptEmmc;
    struct stat kept = {};
    if (args.values.count("--emmc")) {
        keptEmmc = args.values["--emmc"];
        if (args.values.count("--card-size"))
            return cli_usage_error(WHO, devsim_board_usage,
                                   "--emmc boots on an eMMC of its own size; leave out --card-size");
        if (stat(keptEmmc.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode))
            return cli_failure(WHO, keptEmmc + (access(keptEmmc.c_str(), F_OK) == 0
                                                    ? " is not an eMMC image (not a file)"
                                                    : " cannot be found"));
        emmcBytes = (unsigned long long)kept.st_size;
        if (emmcBytes < MIN_EMMC || emmcBytes > MAX_EMMC || (emmcBytes & (emmcBytes - 1)) != 0)
            return cli_failure(WHO, keptEmmc + " is not an eMMC image of 1, 2 or 4 GiB (" +
                                        std::to_string(emmcBytes) + " bytes)");
    }

    // The files on the update card, the package first.
    std::vector<std::string> files(args.positional.begin() + 1, args.positional.end());
    std::vector<std::string> names;
    for (const std::string& f : files) {
        if (!is_file(f))
            return cli_failure(WHO, f + (access(f.c_str(), F_OK) == 0 ? " is not a file"
                                                                       : " cannot be found"));
        std::string name = f.substr(f.rfind('/') + 1);
        for (const std::string& n : names)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return cli_usage_error(WHO, devsim_board_usage,
                                       "two files named " + name + " cannot go on one FAT card");
        names.push_back(name);
    }
    std::string devicePath;
    std::string pathProblem = stage_card_path(names[0], &devicePath);
    if (!pathProblem.empty())
        return cli_usage_error(WHO, devsim_board_usage, pathProblem);
    for (const std::string& n : names)
        if (n.find_first_of("\"*/:<>?\\|") != std::string::npos)
            return cli_usage_error(WHO, devsim_board_usage,
                                   "a FAT card cannot hold the name " + n);

    std::string updater;
    if (args.values.count("--updater"))
        updater = args.values["--updater"];
    else if (getenv("DEVSIM_BOARD_UPDATER") && *getenv("DEVSIM_BOARD_UPDATER"))
        updater = getenv("DEVSIM_BOARD_UPDATER");
    else
        updater = stage_beside_devsim("arm/updater");
    if (!is_file(updater))
        return cli_failure(WHO, "there is no ARM updater at " + updater +
                                    "; make board builds one, or name it with --updater PATH");
    std::string problem = arm_static_problem(updater);
    if (!problem.empty())
        return cli_failure(WHO, problem);

    // The kernel, the device tree and the initramfs; the fetch step is quiet
    // and quick when they are there.
    std::string pieces = args.values.count("--pieces") ? args.values["--pieces"] : stage_beside_devsim("board");
    // The pieces cannot be had without it: said in one line, exit 2, as the
    // fetch step says its own failures.
    if (!is_file(BOARD_FETCH_SCRIPT)) {
        fprintf(stderr, "%s: cannot fetch the board's pieces: %s is missing\n", WHO, BOARD_FETCH_SCRIPT);
        return CLI_USAGE;
    }
    int fetched = run_inheriting({"bash", BOARD_FETCH_SCRIPT, pieces});
    if (fetched != 0)
        return fetched == 2 ? CLI_USAGE : CLI_FAILED;
    std::string qemu = host_program("qemu-system-arm");
    if (qemu.empty()) {
        fprintf(stderr, "%s: qemu-system-arm is not installed (tools/board/fetch.sh installs it)\n", WHO);
        return CLI_USAGE;
    }

    std::string dir = sandbox_absolute(args.positional[0]);
    std::string emmc = dir + "/emmc.img", card = dir + "/card.img", state = dir + "/state.img";
    // The folder's own kept eMMC is booted on where it lies.
    struct stat own;
    auto is_kept = [&](const std::string& path) {
        return !keptEmmc.empty() && stat(path.c_str(), &own) == 0 && own.st_dev == kept.st_dev &&
               own.st_ino == kept.st_ino;
    };
    bool inPlace = is_kept(emmc);
    // The folder's other disks are made again before the copy.
    if (is_kept(card) || is_kept(state) || is_kept(dir + "/initrd.img"))
        return cli_failure(WHO, keptEmmc + " is one of the disks " + dir + " is made with, not its eMMC");
    problem = prepare_folder(dir, inPlace);
    if (!problem.empty())
        return cli_failure(WHO, problem);
    pieces = sandbox_absolute(pieces);

    std::string in = dir + "/in";
    int emmcMade = keptEmmc.empty() ? make_sparse(emmc, emmcBytes, &error)
                   : inPlace        ? 0
                                    : run_tool({"cp", "--sparse=always", keptEmmc, emmc}, {}, &error);
    if (emmcMade != 0 || make_card(card, files, names, &error) != 0 ||
        mkdir(in.c_str(), 0755) != 0)
        return cli_failure(WHO, error.empty() ? "cannot make " + in : error);
    std::string initrd = dir + "/initrd.img";
    if (make_initrd(pieces + "/initramfs.gz", updater, keysText, in, initrd, &error) != 0 ||
        write_text(in + "/factory", factory ? "1\n" : "0\n", &error) != 0 ||
        write_text(in + "/package", names[0] + "\n", &error) != 0)
        return cli_failure(WHO, error);
    bool voltageMarker = false;
    for (const std::string& n : names)
        voltageMarker = voltageMarker || n == "chvolt.txt";

    printf("%s on the emulated board (vexpress-a9, eMMC %llu GiB), %s mode\n", files[0].c_str(),
           emmcBytes >> 30, factory ? "factory" : "normal");
    if (!keptEmmc.empty())
        printf("eMMC kept      %s%s\n", keptEmmc.c_str(), inPlace ? " (in place)" : " (a copy)");
    printf("board folder %s\n", dir.c_str());
    if (cardSpeed > 0)
        printf("update card    reads at most %s MB/s\n", args.values["--card-speed"].c_str());
    for (int k = 0; k < keys.count; ++k) {
        char id[KEY_ID_TEXT_SIZE];
        printf("trusted key    %s\n", key_id_text(keys.key[k].id, id));
    }
    std::string flag = "0";  // a fresh reader's
    bool finished = false, allRead = true, boardFailed = false;
    std::vector<std::string> screens;
    int boot = 1;
    for (;; ++boot) {
        printf("\nboot %d: updater %s %s\n", boot, factory ? "1" : "0", devicePath.c_str());
        std::string bootDir = dir + "/boot" + std::to_string(boot);
        if (mkdir(bootDir.c_str(), 0755) != 0 || write_text(in + "/reboot-flag", flag + "\n", &error) != 0)
            return cli_failure(WHO, error.empty() ? "cannot make " + bootDir : error);
        unlink(state.c_str());
        if (run_tool({"tar", "-cf", state, "-C", in, "factory", "package", "reboot-flag"},
                     {}, &error) != 0 ||
            truncate(state.c_str(), STATE_DISK_BYTES) != 0)
            return cli_failure(WHO, error.empty() ? "cannot make " + state : error);

        std::vector<std::string> qemuArgs = {
            "qemu-system-arm", "-M", "vexpress-a9", "-m", "256",
            "-kernel", pieces + "/vmlinuz", "-dtb", pieces + "/board.dtb",
            "-initrd", initrd,
            "-append", "console=ttyAMA0 rdinit=/init panic=1",
            "-display", "none", "-serial", "stdio", "-monitor", "none", "-no-reboot",
            "-drive", "if=sd,format=raw,file=" + qemu_path(emmc),
            "-drive", "if=none,id=card,format=raw,file=" + qemu_path(card) +
                          (cardSpeed > 0 ? ",throttling.bps-total=" + std::to_string(cardSpeed) : ""),
            "-device", "virtio-blk-device,drive=card,serial=updatesd",
            "-drive", "if=none,id=state,format=raw,file=" + qemu_path(state),
            "-device", "virtio-blk-device,drive=state,serial=state"};
        StageRun qemuRun;
        std::string console = bootDir + "/console.log";
        if (stage_exec(qemu, qemuArgs, {"QEMU_AUDIO_DRV=none"}, console, verbose,
                       BOOT_TIMEOUT_SECONDS, &qemuRun, &error) != 0)
            return cli_failure(WHO, error);
        if (run_tool({"tar", "-xf", state, "-C", bootDir}, {}, &error) != 0)
            error.clear();
        for (const char* input : {"factory", "package"})
            unlink((bootDir + "/" + input).c_str());
        BootState s = read_boot_state(bootDir);
        if (verbose)
            printf("\n");
        if (!s.done) {
            printf("  the board did not finish the boot%s: see %s\n",
                   qemuRun.timedOut ? (" in " + std::to_string(BOOT_TIMEOUT_SECONDS) + " s").c_str() : "",
                   console.c_str());
            boardFailed = true;
            break;
        }
        // The updater's run, as the board's log tells it, in the time of the boot.
        StageReport r;
        r.voltageMarker = voltageMarker;
        r.logPath = bootDir + "/updater.log";
        r.run.status = s.status;
        r.run.output = sandbox_read_text(r.logPath);
        r.run.seconds = qemuRun.seconds;
        stage_read_account(r.run.output, &r.account);
        r.led = s.led;
        r.flag = s.flag;
        r.rebooted = s.reboots > 0;
        stage_print(r);
        printf("  kernel       %s\n", kernel_text(s).c_str());
        long long cardRead = card_bytes_read(bootDir);
        if (cardSpeed > 0 && cardRead >= 0)
            printf("  card read    %lld bytes\n", cardRead);
        std::string waveform = sandbox_read_line(bootDir + "/update-wf.log");
        if (!waveform.empty())
            printf("  waveform     %s\n", waveform.c_str());
        printf("  console      %s\n", console.c_str());
        if (boot_screen(bootDir, &error) == 0) {
            printf("  screen       %s/screen.png\n", bootDir.c_str());
            screens.push_back(bootDir + "/screen.png");
        } else {
            printf("  screen       none: %s\n", error.c_str());
        }

        flag = s.flag;
        if (!stage_go_on(r, r.account.theEnd, boot, "boot", &allRead, &finished))
            break;
    }
    sandbox_remove_tree(in);

    printf("\nversion table  %s\n", stage_versions_text(emmc).c_str());
    if (keep) {
        printf("disks kept     %s (devsim show reads it), card.img, state.img\n", emmc.c_str());
    } else {
        // An eMMC booted on in place is the caller's and stays.
        for (const std::string& disk : {emmc, card, state})
            if (!inPlace || disk != emmc)
                unlink(disk.c_str());
    }
    unlink(initrd.c_str());
    return stage_verdict(finished && allRead && !boardFailed, boot, "boot");
}
