// devsim init: a new sandbox device, the folder that stands for the reader's
// "/" when the updater runs with UPDATER_ROOT set.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "firmware/layout.h"
#include "firmware/signature.h"
#include "fixtures/sandbox_device.h"
#include "platform/paths.h"
#include "tools/common/cli.h"
#include "tools/common/key_files.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/sandbox_root.h"

// Turns the command line of devsim init into a SandboxOptions, has sandbox_create build the device
// tree from it, and prints a summary of what was made. The small parsers return 0 or -1 and leave
// the wording of the error to devsim_init. Option values, the key file and the place ROOT really
// leads to are judged first, so a refusal there leaves the disk as it was. folder_state tells
// whether ROOT was missing or already an empty folder, and remove_made uses that answer to put
// things back when sandbox_create or the marker fails.
static const char WHO[] = "devsim init";

enum {
    // The partition tool lays out no table for less (1 GiB); the device end's
    // 32-bit byte positions reach no further (4 GiB).
    MIN_BLOCKS = 0x200000,
    MAX_BLOCKS = 0x800000,
    // One 12x22 character cell at the least.
    MIN_PANEL_WIDTH = 12,
    MIN_PANEL_HEIGHT = 22,
    // A panel of 4096x4096 at 16 bits a pixel needs 32 MiB of pixel memory. The error text for
    // --panel spells these limits out as plain words, so a change here has to be made there too.
    MAX_PANEL_SIDE = 4096,
};

void devsim_init_usage(FILE* out)
{
    // The block limits, default block count and battery thresholds are filled in from the
    // constants and a default SandboxOptions, so the help follows them; the default panel,
    // 600x800, is plain text and does not. TRUSTED_KEYS_FILE + 1 drops the leading slash, to show
    // the path relative to ROOT like the others.
    fprintf(out,
            "usage: devsim init ROOT [--blocks N] [--panel WxH] [--trust PUB]\n"
            "                        [--battery PCT[,charging]]\n\n"
            "Makes a sandbox device in the folder ROOT, which must be new or empty:\n"
            "  dev/mmcblk0            the eMMC, a sparse image of N 512-byte blocks\n"
            "  dev/mmcblk0p1, p2      its partitions 1 and 2 as the updater lays them out\n"
            "  dev/fb0                the panel's pixel memory, 16 bits a pixel\n"
            "  sys/...                the size, reboot-flag and LED files the updater uses\n"
            "                         (with --battery, the battery and charger it reads)\n"
            "  mnt/updatesd/          the update card, empty\n"
            "  " SANDBOX_REBOOT ", " SANDBOX_UPDATE_WF "\n"
            "                         stubs that record each call in var/log/NAME.log\n"
            "  " SANDBOX_MKDOSFS "           this PC's mkfs.fat where installed, else a stub\n"
            "                         that records the call and says so\n\n"
            "  --blocks N   the eMMC's size, %d to %d blocks (1 to 4 GiB);\n"
            "               %u when not given\n"
            "  --panel WxH  the panel in pixels; 600x800 when not given\n"
            "  --trust PUB  a device that takes only packages signed by the key (or\n"
            "               keys) in PUB (PEM, as pkgtool keygen or openssl write\n"
            "               them): PUB becomes its %s\n"
            "  --battery PCT[,charging]\n"
            "               a battery at PCT percent (0 to 100), with \",charging\" on\n"
            "               a live charger; the updater starts no update below %d %%\n"
            "               (%d %% charging).  Without it the device has no battery,\n"
            "               as a factory jig or the emulated board, and the updater\n"
            "               counts it as full\n\n"
            "ROOT's absolute path may hold only A-Z a-z 0-9 / . _ + -, as the updater\n"
            "asks of a sandbox root.\n",
            MIN_BLOCKS, MAX_BLOCKS, SandboxOptions().blocks, TRUSTED_KEYS_FILE + 1, BATTERY_MIN_PERCENT,
            BATTERY_MIN_PERCENT_CHARGING);
}

// Digits only, within [low, high]; 0, or -1.
static int parse_count(const std::string& text, long low, long high, long* value)
{
    // Nine digits at most keep the value under 1000000000, which fits a 32-bit long, so strtol
    // cannot overflow. Leading zeros count towards the nine. The digit test also refuses the signs
    // and leading spaces that strtol itself would accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    *value = strtol(text.c_str(), NULL, 10);
    // The number is already stored when the range is judged, so a caller must not use it after -1;
    // the callers here parse into a local of their own.
    return *value >= low && *value <= high ? 0 : -1;
}

// "PCT" or "PCT,charging".
static int parse_battery(const std::string& text, int* percent, bool* charging)
{
    // Without a comma, find gives npos and substr(0, npos) is the whole text. So "80" gives 80 and
    // not charging, "80,charging" gives 80 and charging, and "80," is refused because what follows
    // the comma is empty.
    size_t comma = text.find(',');
    long value = 0;
    if (parse_count(text.substr(0, comma), 0, 100, &value) != 0)
        return -1;
    if (comma != std::string::npos && text.substr(comma + 1) != "charging")
        return -1;
    *percent = (int)value;
    *charging = comma != std::string::npos;
    return 0;
}

static int parse_panel(const std::string& text, int* width, int* height)
{
    // The split is at the first "x": "600x800" gives 600 and 800, while "600x800x2" leaves "800x2"
    // for the height, which fails the digit test. Width and height are stored only when both are
    // good, so a refused text leaves the defaults alone.
    size_t x = text.find('x');
    long w = 0, h = 0;
    if (x == std::string::npos || parse_count(text.substr(0, x), MIN_PANEL_WIDTH, MAX_PANEL_SIDE, &w) != 0 ||
        parse_count(text.substr(x + 1), MIN_PANEL_HEIGHT, MAX_PANEL_SIDE, &h) != 0)
        return -1;
    *width = (int)w;
    *height = (int)h;
    return 0;
}

// 1: missing, 0: an empty folder, -1: anything else.
static int folder_state(const std::string& path)
{
    // lstat does not follow a link, so a ROOT that is itself a link is refused even when it points
    // to an empty folder. Links further up the path are followed here and judged by real_location.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 1 : -1;
    if (!S_ISDIR(st.st_mode))
        return -1;
    DIR* dir = opendir(path.c_str());
    if (dir == NULL)
        return -1;
    int entries = 0;
    // Hidden files count as entries too; only the two names found in every folder are passed over.
    while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++entries;
    closedir(dir);
    return entries == 0 ? 0 : -1;
}

// Where `root` (absolute, "." and ".." taken out) really is, links on the way
// followed: its existing part resolved, the rest (which cannot be a link
// yet) put after it.  "" when even "/" cannot be resolved.
static std::string real_location(const std::string& root)
{
    std::string existing = root, rest;
    char real[PATH_MAX];
    // Each failure moves the last component from existing to rest. With /tmp/link leading to /data
    // and nothing below it, "/tmp/link/a/b" is cut to "/tmp/link/a", then to "/tmp/link", which
    // resolves; the result is "/data" + "/a/b".
    while (realpath(existing.c_str(), real) == NULL) {
        size_t slash = existing.rfind('/');
        if (slash == std::string::npos || existing.size() <= 1)
            return "";
        rest = existing.substr(slash) + rest;
        // A component directly under the root leaves "/" and not an empty path, which realpath
        // would refuse. If "/" fails as well, the size test above ends the loop.
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    std::string base = real;
    // rest starts with a slash, so joining it to a base of "/" would give "//name".
    return base == "/" && !rest.empty() ? rest : base + rest;
}

// Takes away what a failed init made: the folder when it was new, its
// contents when it was an empty one.
static void remove_made(const std::string& root, bool wasNew)
{
    // The folder goes with its contents, so one that was there before has to be made again. It
    // gets mode 0755 less the umask, whatever mode it had.
    sandbox_remove_tree(root);
    if (!wasNew)
        mkdir(root.c_str(), 0755);
}

static std::string mib_text(uint64_t bytes)
{
    // Below 1 GiB the size is cut down to whole MiB: one byte less than 1 GiB prints as "1023
    // MiB", and 1 GiB itself as "1.0 GiB".
    char text[32];
    if (bytes >= (1ull << 30))
        snprintf(text, sizeof text, "%.1f GiB", bytes / (double)(1ull << 30));
    else
        snprintf(text, sizeof text, "%llu MiB", (unsigned long long)(bytes >> 20));
    return text;
}

// devsim_init takes positional[0] without looking at how many there are, so it relies on this
// table to have anything but one ROOT refused.
static const CliArgTable ARGUMENTS = {WHO, devsim_init_usage, {}, {"--blocks", "--panel", "--trust", "--battery"}, 1, 1,
                                      NULL, "give one ROOT folder"};

int devsim_init(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    // Any other status is already the command's final one, and nothing has been made yet.
    if (status != CLI_GO_ON)
        return status;
    std::string error;

    // Options that are not given keep the values SandboxOptions starts with.
    SandboxOptions options;
    options.realMkdosfs = true;
    options.sayNoMkfsFat = true;
    if (args.values.count("--blocks")) {
        long blocks = 0;
        if (parse_count(args.values["--blocks"], MIN_BLOCKS, MAX_BLOCKS, &blocks) != 0)
            return cli_usage_error(WHO, devsim_init_usage,
                                   "--blocks takes a number of blocks from " +
                                       std::to_string(MIN_BLOCKS) + " to " +
                                       std::to_string(MAX_BLOCKS) + ", not '" +
                                       args.values["--blocks"] + "'");
        options.blocks = (uint32_t)blocks;
    }
    if (args.values.count("--panel") &&
        parse_panel(args.values["--panel"], &options.panelWidth, &options.panelHeight) != 0)
        return cli_usage_error(WHO, devsim_init_usage,
                               "--panel takes WIDTHxHEIGHT in pixels, from 12x22 to 4096x4096, not '" +
                                   args.values["--panel"] + "'");

    options.withBattery = args.values.count("--battery") > 0;
    if (options.withBattery &&
        parse_battery(args.values["--battery"], &options.batteryPercent, &options.batteryCharging) != 0)
        return cli_usage_error(WHO, devsim_init_usage,
                               "--battery takes a percentage from 0 to 100, with \",charging\" after "
                               "it on a charger, not '" + args.values["--battery"] + "'");

    // The keys are checked before anything is made: a device given a key
    // file it cannot read would refuse every package.
    TrustedKeys keys;
    // A count of 0 stands for a device without --trust: the key file and the summary's "trusted"
    // line both depend on it.
    keys.count = 0;
    std::string keysText;
    if (args.values.count("--trust")) {
        const std::string& pub = args.values["--trust"];
        // The keys shown are those of the very bytes written.
        if (crypto_start() < 0)
            return cli_failure(WHO, "libsodium cannot start");
        if (read_public_keys(pub, &keys, &error, &keysText) != 0)
            return cli_failure(WHO, error);
    }

    const std::string& given = args.positional[0];
    std::string root = sandbox_absolute(given);
    std::string problem = sandbox_root_path_problem(root);
    if (!problem.empty())
        return cli_usage_error(WHO, devsim_init_usage, problem);
    int state = folder_state(root);
    if (state < 0)
        return cli_failure(WHO, given + " exists and is not an empty folder; a sandbox device "
                                        "starts in a new one (remove the old one first)");

    // Links on the way may lead elsewhere: judged before anything is made,
    // so a refused ROOT never gets gigabytes of images.
    std::string real = real_location(root);
    // root passed the same test as text, but a link can lead to a path that does not: if
    // /home/me/x points to "/mnt/my disk", ROOT /home/me/x/dev is refused for the space.
    if (real.empty() || !sandbox_root_path_problem(real).empty())
        return cli_failure(WHO, given + " leads to " + real +
                                    ", which the updater cannot take as a sandbox root");

    // Kept from before the creation, since afterwards the folder exists in either case.
    bool wasNew = state == 1;
    if (sandbox_create(root, options, &error) != 0) {
        remove_made(root, wasNew);
        return cli_failure(WHO, "cannot make the sandbox device in " + given + ": " + error);
    }
    if (sandbox_write_file(root, SANDBOX_MARKER,
                           "A sandbox device made by devsim init: the folder that stands for an\n"
                           "e-ink reader's \"/\" when the updater runs on a PC.\n") != 0) {
        // The reason is copied first, because the calls in remove_made can change errno.
        std::string why = strerror(errno);
        remove_made(root, wasNew);
        return cli_failure(WHO, "cannot write " + root + "/" + SANDBOX_MARKER + ": " + why);
    }

    // sandbox_write_file takes a path relative to root, hence the + 1; the message needs the slash
    // and uses the constant whole.
    if (keys.count > 0 && sandbox_write_file(root, TRUSTED_KEYS_FILE + 1, keysText) != 0)
        return cli_failure(WHO, std::string("cannot write ") + root + TRUSTED_KEYS_FILE + ": " +
                                    strerror(errno));

    std::string mkfs = sandbox_host_mkfs_fat();
    // Widened before the multiplication: 0x800000 blocks of 512 bytes are exactly 2^32 bytes,
    // which would wrap to 0 in 32 bits.
    uint64_t bytes = (uint64_t)options.blocks * SECTOR_SIZE;
    // The resolved path is shown, so the user sees where links on the way led.
    printf("sandbox device %s\n", real.c_str());
    printf("  eMMC        dev/mmcblk0, %u blocks (%s), sparse\n", options.blocks,
           mib_text(bytes).c_str());
    printf("  partitions  dev/mmcblk0p1 %s, dev/mmcblk0p2 %s, sparse\n",
           mib_text(sandbox_partition1_bytes(options.blocks)).c_str(),
           mib_text(sandbox_partition2_bytes()).c_str());
    printf("  panel       dev/fb0, %dx%d, 16 bits a pixel\n", options.panelWidth,
           options.panelHeight);
    if (options.withBattery)
        printf("  battery     %s, %d %%, %s\n", SANDBOX_BATTERY_DIR + 1, options.batteryPercent,
               options.batteryCharging ? "charging" : "discharging");
    else
        printf("  battery     none, as on a factory jig: the updater counts it as full\n");
    printf("  update card mnt/updatesd/, empty\n");
    printf("  stubs       " SANDBOX_REBOOT ", " SANDBOX_UPDATE_WF ": calls recorded in var/log/\n");
    if (!mkfs.empty())
        printf("  " FORMAT_COMMAND "     %s (this PC's)\n", mkfs.c_str());
    else
        printf("  " FORMAT_COMMAND "     a stub: no mkfs.fat on this PC, so partition 1 stays unformatted\n");
    if (keys.count > 0) {
        std::string ids;
        for (int k = 0; k < keys.count; ++k) {
            char id[KEY_ID_TEXT_SIZE];
            // The id is copied into ids within the same turn, as its buffer lasts no longer than
            // that. Two keys come out separated by a comma, with none before the first.
            ids += std::string(k ? ", " : "") + key_id_text(keys.key[k].id, id);
        }
        printf("  trusted     %s: %s; only packages signed by %s are taken\n", TRUSTED_KEYS_FILE + 1,
               ids.c_str(), keys.count > 1 ? "one of them" : "it");
    }
    return CLI_OK;
}
