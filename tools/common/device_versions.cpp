/*
 * Points the updater's platform layer at a sandbox folder, or at a throwaway root built around a
 * bare eMMC image, and lets the updater's own store read the version records there. The
 * redirection goes through the process environment and lasts as long as a PlatformRoot object
 * lives, so the block count and the records must be read within its life. Because that state
 * belongs to the whole process, two such reads must not overlap.
 */
#include "tools/common/device_versions.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/commands.h"

// Bytes of an image file or block device; -1 when it cannot be opened.
static int64_t device_bytes(const std::string& path)
{
    // Seeking to the end also works for a block device, whose st_size does not give its capacity.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end;
}

// Empty when the path cannot be resolved. The link in a temporary root needs an absolute target,
// since a relative one would be looked up from the folder holding the link.
static std::string absolute(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// The process runs with UPDATER_ROOT set to `root` while it lives, then as
// it was.  `image`, when given, is the file behind the root's dev/mmcblk0.
class PlatformRoot {
public:
    PlatformRoot(const std::string& root, const std::string& image)
    {
        // PATH is saved as well, although only UPDATER_ROOT is set here, so a change made to it
        // during the object's life is undone too.
        keep("UPDATER_ROOT", &m_root, &m_hadRoot);
        keep("PATH", &m_path, &m_hadPath);
        setenv("UPDATER_ROOT", root.c_str(), 1);
        platform_allow_image(image.empty() ? NULL : image.c_str());
        m_ok = platform_init() == 0;
    }
    // The environment goes back and the image is withdrawn first; platform_init then runs again so
    // that the platform does not stay on the root being left.
    ~PlatformRoot()
    {
        restore("UPDATER_ROOT", m_root, m_hadRoot);
        restore("PATH", m_path, m_hadPath);
        platform_allow_image(NULL);
        platform_init();
    }
    bool ok() const { return m_ok; }

private:
    static void keep(const char* name, std::string* value, bool* had)
    {
        const char* v = getenv(name);
        *had = v != NULL;
        *value = v ? v : "";
    }
    static void restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string m_root, m_path;
    bool m_hadRoot = false, m_hadPath = false, m_ok = false;
};

int ImageRoot::make(const std::string& image, std::string* error)
{
    char templ[] = "/tmp/pkgtool-XXXXXX";
    if (mkdtemp(templ) == NULL) {
        *error = std::string("cannot make a folder in /tmp: ") + strerror(errno);
        return -1;
    }
    // Stored before the next steps can fail, so the destructor also clears a half-built root.
    m_root = templ;
    if (mkdir((m_root + "/dev").c_str(), 0755) != 0 ||
        symlink(image.c_str(), (m_root + MMC_DEVICE).c_str()) != 0) {
        *error = "cannot link " + image + " into " + m_root + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// The contents go first because rmdir removes only empty folders; unlink takes the link and leaves
// the image itself alone.
ImageRoot::~ImageRoot()
{
    if (m_root.empty())
        return;
    unlink((m_root + MMC_DEVICE).c_str());
    rmdir((m_root + "/dev").c_str());
    rmdir(m_root.c_str());
}

// The block count as the updater reads it at start; 0 when the file is
// missing or holds no positive number.
static uint32_t sandbox_block_count()
{
    int blocks = ReadBlockCount();
    return blocks > 0 ? (uint32_t)blocks : 0;
}

int device_read_versions(const std::string& device, BuiltinInfoGetter& store,
                         DeviceVersions* out, std::string* error)
{
    struct stat st;
    if (stat(device.c_str(), &st) != 0) {
        *error = "cannot read " + device + ": " + strerror(errno);
        return -1;
    }
    std::string path = absolute(device);
    // Declared before the PlatformRoot below and so destroyed after it: the platform has left the
    // temporary root by the time its folders are removed.
    ImageRoot temporary;
    std::string root, image;
    if (S_ISDIR(st.st_mode)) {
        out->sandbox = true;
        root = path;
        image = root + MMC_DEVICE;
        if (stat(image.c_str(), &st) != 0) {
            *error = device + " is not a sandbox root: it has no dev/mmcblk0";
            return -1;
        }
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        image = path;
        if (temporary.make(image, error) != 0)
            return -1;
        root = temporary.root();
    } else {
        *error = device + " is neither an eMMC image nor a sandbox root folder";
        return -1;
    }

    int64_t imageBytes = device_bytes(image);
    if (imageBytes < 0) {
        *error = "cannot read " + image + ": " + strerror(errno);
        return -1;
    }
    PlatformRoot platform(root, out->sandbox ? "" : image);
    if (!platform.ok()) {
        *error = device + " cannot serve as a sandbox root (the updater could not run there either)";
        return -1;
    }

    // A partial last block is dropped: 1,000,000 bytes give 1953 blocks, and the remaining 64
    // bytes do not count.
    int64_t imageBlocks = imageBytes / SECTOR_SIZE;
    uint32_t blocks = 0;
    if (out->sandbox) {
        blocks = sandbox_block_count();
        if (blocks == 0)
            out->notes.push_back("sys/block/mmcblk0/size gives no block count: counted " +
                                 std::to_string(imageBlocks) + " blocks in dev/mmcblk0");
        else if (blocks != imageBlocks)
            out->notes.push_back("sys/block/mmcblk0/size gives " + std::to_string(blocks) +
                                 " blocks, dev/mmcblk0 holds " + std::to_string(imageBlocks) +
                                 "; the updater goes by the first");
    }
    if (blocks == 0) {
        // Without this limit the cast below would wrap: 4,294,967,296 blocks would turn into 0.
        if (imageBlocks > (int64_t)UINT32_MAX) {
            *error = image + " is too large for an eMMC (" + std::to_string(imageBlocks) + " blocks)";
            return -1;
        }
        blocks = (uint32_t)imageBlocks;
    }
    if (blocks == 0) {
        *error = image + " holds not even one 512-byte block";
        return -1;
    }

    int read = 0;
    // What the store prints is captured, so it stays out of the tool's own output; on failure its
    // last line becomes the reason.
    std::string log = stdout_captured([&] { read = store.Init(blocks); });
    if (read < 0) {
        *error = "cannot read the version table of " + device + ": " + last_line(log);
        return -1;
    }
    out->blocks = blocks;
    return 0;
}
