/*
 * Builds a folder tree that stands in for the device's file system. sandbox_create makes the
 * folders first, then the sparse images, the sysfs files and last the commands, and stops at the
 * first step that fails. The commands are shell stubs that append their calls to logs inside the
 * same tree, except that mkdosfs can be a link to the host's formatter. The eMMC image and the
 * partition images are separate files, so what is written to one does not appear in another.
 */
#include "tools/common/sandbox_device.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/layout.h"

static int make_dirs(const std::string& path)
{
    std::string partial;
    size_t start = 0;
    // Makes each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a" and
    // "/a/b". A last part without a slash ends at path.size(), and start then passes the size and
    // ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        // A folder that is already there is no failure, so a sandbox can be made again over an old
        // one.
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        start = slash + 1;
    }
    return 0;
}

int sandbox_write_file(const std::string& root, const std::string& rel, const std::string& text,
                       int mode)
{
    std::string path = root + "/" + rel;
    if (make_dirs(path.substr(0, path.rfind('/'))) != 0)
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    ssize_t wrote = write(fd, text.data(), text.size());
    close(fd);
    // The umask trims the mode given to open, and an existing file keeps its old mode; chmod sets
    // the wanted bits in both cases, which the stubs need to be executable.
    chmod(path.c_str(), mode);
    return wrote == (ssize_t)text.size() ? 0 : -1;
}

static int make_sparse(const std::string& path, uint64_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    // The file was emptied by O_TRUNC, so growing it gives a hole that reads as zeros and takes
    // hardly any disk space, even for an image of several gigabytes.
    int rc = ftruncate(fd, (off_t)bytes);
    close(fd);
    return rc;
}

uint64_t sandbox_partition1_bytes(uint32_t blocks)
{
    // The default 7733248 blocks give 7552 - 1200 = 6352 cylinders, hence 6352 * 1024 - 32 =
    // 6504416 sectors. Up to 0x1FFFFF blocks the result is a fixed 32 MiB.
    int64_t cylinders = (int64_t)(blocks >> 10) - 1200;
    if (blocks <= 0x1FFFFF || cylinders <= 0)
        return 32ull << 20;
    return ((uint64_t)cylinders * 1024 - 32) * SECTOR_SIZE;
}

uint64_t sandbox_partition2_bytes()
{
    return FS_PARTITION_BYTES;
}

std::string sandbox_host_mkfs_fat()
{
    const char* candidates[] = {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat", "/usr/sbin/mkdosfs",
                                "/sbin/mkdosfs"};
    // The first executable candidate wins, so mkfs.fat is preferred to the older name mkdosfs.
    for (const char* c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return "";
}

// A stub command: records its name and each argument in brackets, one call a
// line, in var/log/NAME.log.
static std::string recording_stub(const std::string& root, const std::string& name)
{
    // The root is written into the script, so the log lands in this sandbox whatever the caller's
    // environment. A call "reboot -f now" is logged as "reboot [-f] [now]", which keeps arguments
    // with blanks apart.
    return "#!/bin/sh\n"
           "# Stands in for the device's " + name + ": records the call, does nothing else.\n"
           "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
           root + "/var/log/" + name + ".log'\n";
}

// The mkdosfs stub of a PC without mkfs.fat, for people watching a run: it
// records the call like the others and says why nothing was formatted.
static std::string missing_mkfs_fat_stub(const std::string& root)
{
    std::string stub = recording_stub(root, "mkdosfs");
    // Must match the wording in recording_stub exactly; otherwise find returns npos and replace
    // throws.
    std::string said = "records the call, does nothing else.";
    stub.replace(stub.find(said), said.size(), "records the call and says that no FAT was made.");
    return stub +
           "echo 'mkdosfs: no mkfs.fat on this PC (install dosfstools): partition 1 left unformatted'\n";
}

int sandbox_create(const std::string& root, const SandboxOptions& o, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + strerror(errno);
        return -1;
    };
    // var/log has to exist before a stub runs, because the shell's >> creates the log file but not
    // its folder.
    for (const char* dir : {"dev", "mnt/updatesd", "sbin", "usr/bin", "usr/sbin", "bin", "var/log",
                            "sys/class/graphics/fb0", "sys/block/mmcblk0",
                            "sys/class/misc/reboot-flag",
                            "sys/devices/platform/zabro-leds/leds/axp192-led-classdev"})
        if (make_dirs(root + "/" + dir) != 0)
            return fail(root + "/" + dir);

    if (make_sparse(root + "/dev/mmcblk0", (uint64_t)o.blocks * SECTOR_SIZE) != 0)
        return fail("dev/mmcblk0");
    if (make_sparse(root + "/dev/mmcblk0p1", sandbox_partition1_bytes(o.blocks)) != 0)
        return fail("dev/mmcblk0p1");
    if (make_sparse(root + "/dev/mmcblk0p2", sandbox_partition2_bytes()) != 0)
        return fail("dev/mmcblk0p2");
    // Widened before multiplying so that large panels do not overflow int. The defaults give 600 *
    // 800 * 16 / 8 = 960000 bytes.
    uint64_t pixelBytes = (uint64_t)o.panelWidth * o.panelHeight * o.bitsPerPixel / 8;
    if (make_sparse(root + "/dev/fb0", pixelBytes) != 0)
        return fail("dev/fb0");

    struct {
        const char* rel;
        std::string text;
    } files[] = {
        {"sys/class/graphics/fb0/virtual_size",
         std::to_string(o.panelWidth) + "," + std::to_string(o.panelHeight) + "\n"},
        {"sys/class/graphics/fb0/bits_per_pixel", std::to_string(o.bitsPerPixel) + "\n"},
        {"sys/block/mmcblk0/size", std::to_string(o.blocks) + "\n"},
        {"sys/class/misc/reboot-flag/reboot", "0\n"},
        {"sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness", "0\n"},
    };
    for (auto& f : files)
        if (sandbox_write_file(root, f.rel, f.text) != 0)
            return fail(f.rel);

    if (sandbox_write_file(root, "sbin/reboot", recording_stub(root, "reboot"), 0755) != 0)
        return fail("sbin/reboot");
    if (o.withUpdateWf &&
        sandbox_write_file(root, "usr/bin/update-wf", recording_stub(root, "update-wf"), 0755) != 0)
        return fail("usr/bin/update-wf");
    if (o.withMkdosfs) {
        std::string host = o.realMkdosfs ? sandbox_host_mkfs_fat() : "";
        std::string link = root + "/sbin/mkdosfs";
        // An earlier run may have left a link to the host's formatter here. Writing the stub
        // through it would open the host's program for truncation, and symlink would fail on an
        // existing name. Having nothing to remove is normal, so the result is ignored.
        unlink(link.c_str());
        if (!host.empty()) {
            if (symlink(host.c_str(), link.c_str()) != 0)
                return fail("sbin/mkdosfs");
        } else if (sandbox_write_file(root, "sbin/mkdosfs",
                                      o.realMkdosfs && o.sayNoMkfsFat ? missing_mkfs_fat_stub(root)
                                                                      : recording_stub(root, "mkdosfs"),
                                      0755) != 0) {
            return fail("sbin/mkdosfs");
        }
    }
    return 0;
}
