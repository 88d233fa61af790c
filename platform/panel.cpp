// The emulated e-ink panel: answers, in place of the kernel's e-ink
// framebuffer driver, the requests made on the regular file that stands for
// /dev/fb0 in a sandbox, and keeps what the glass would show in
// dev/fb0.panel, so that a test or a person can see what a run displayed.
#include "platform/panel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/eink_requests.h"
#include "platform/paths.h"
#include "platform/platform.h"

static const unsigned DEFAULT_WIDTH = 600;
static const unsigned DEFAULT_HEIGHT = 800;
static const unsigned DEFAULT_BITS_PER_PIXEL = 16;

// Compares device and inode, not names, so it works however the descriptor was opened. A real
// framebuffer is a character device and already fails the regular file test; a bad descriptor
// gives 0 too, which leaves the error to the kernel.
int panel_is_emulated(int fd)
{
    struct stat file, device;
    if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return 0;
    char path[PLATFORM_PATH_MAX];
    if (platform_path(FB_DEVICE, path, sizeof path) == NULL || stat(path, &device) != 0)
        return 0;
    return file.st_dev == device.st_dev && file.st_ino == device.st_ino;
}

// Reads a small text file; 1 when read, 0 when missing, -1 on any other
// error, a FIFO or anything else but a regular file included (never waited on).
static int read_small_file(const char* path, char* text, size_t size)
{
    struct stat st;
    int notRegular;
    int fd = open_regular_file(path, &st, &notRegular);
    if (fd < 0)
        return errno == ENOENT && !notRegular ? 0 : -1;
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got < 0)
        return -1;
    text[got] = '\0';
    return 1;
}

// Parses a decimal number of at most 9 digits at *p, moving *p past it.
static int parse_number(const char** p, unsigned* value)
{
    const char* s = *p;
    unsigned v = 0;
    int digits = 0;
    // Nine digits reach at most 999999999, which fits 32 bits. A tenth digit ends the loop and is
    // refused below, with *p and *value left unchanged.
    while (*s >= '0' && *s <= '9' && digits < 9) {
        v = v * 10 + (unsigned)(*s - '0');
        ++s;
        ++digits;
    }
    if (digits == 0 || (*s >= '0' && *s <= '9'))
        return -1;
    *p = s;
    *value = v;
    return 0;
}

// True for an empty string as well; it lets the newline that ends a sysfs value pass.
static int only_blanks(const char* s)
{
    for (; *s; ++s)
        if (*s != '\n' && *s != ' ' && *s != '\t' && *s != '\r')
            return 0;
    return 1;
}

// The geometry from the two sysfs files at their real locations.
static int geometry_from(const char* sizePath, const char* depthPath, PanelGeometry* geometry)
{
    // The defaults go in first, so each missing file keeps its own default even when the other one
    // is there.
    geometry->width = DEFAULT_WIDTH;
    geometry->height = DEFAULT_HEIGHT;
    geometry->bitsPerPixel = DEFAULT_BITS_PER_PIXEL;

    char text[64];
    int got = read_small_file(sizePath, text, sizeof text);
    if (got < 0)
        return -1;
    // An empty file counts as read and then fails in parse_number; only a missing one gives the
    // defaults.
    if (got > 0) {
        const char* p = text;
        // The tests run left to right and each moves p on: "600,800\n" is taken as 600, the comma,
        // 800, then blanks. On failure the geometry may be half filled, so callers must not use
        // it.
        if (parse_number(&p, &geometry->width) != 0 || *p++ != ',' ||
            parse_number(&p, &geometry->height) != 0 || !only_blanks(p))
            return -1;
    }

    got = read_small_file(depthPath, text, sizeof text);
    if (got < 0)
        return -1;
    if (got > 0) {
        const char* p = text;
        if (parse_number(&p, &geometry->bitsPerPixel) != 0 || !only_blanks(p))
            return -1;
    }
    return 0;
}

int panel_geometry(const char* root, PanelGeometry* geometry)
{
    // The root is joined directly, without platform_path, so a host tool can name any sandbox
    // here.
    char size[PLATFORM_PATH_MAX], depth[PLATFORM_PATH_MAX];
    snprintf(size, sizeof size, "%s%s", root, FB_VIRTUAL_SIZE);
    snprintf(depth, sizeof depth, "%s%s", root, FB_BITS_PER_PIXEL);
    return geometry_from(size, depth, geometry);
}

// The geometry of the platform's own panel, its files found as every
// platform file is.
static int platform_geometry(PanelGeometry* geometry)
{
    char size[PLATFORM_PATH_MAX], depth[PLATFORM_PATH_MAX];
    if (platform_path(FB_VIRTUAL_SIZE, size, sizeof size) == NULL ||
        platform_path(FB_BITS_PER_PIXEL, depth, sizeof depth) == NULL)
        return -1;
    return geometry_from(size, depth, geometry);
}

unsigned long long panel_memory_bytes(const PanelGeometry& g)
{
    // The cast makes the whole product 64 bits wide, and the division comes last: 600 x 800 x 16 /
    // 8 is 960000 bytes.
    return (unsigned long long)g.width * g.height * g.bitsPerPixel / 8;
}

static int fail(int error)
{
    errno = error;
    return -1;
}

static int screen_info(int fd, struct fb_var_screeninfo* info)
{
    PanelGeometry g;
    struct stat st;
    if (platform_geometry(&g) != 0 || fstat(fd, &st) != 0)
        return fail(EINVAL);
    // Touching mapped memory in pages past a file's end kills the program with SIGBUS, so a file
    // too short for its geometry is refused before the caller relies on the size. A longer file is
    // accepted.
    if ((unsigned long long)st.st_size < panel_memory_bytes(g))
        return fail(EINVAL);
    // Fields the emulation does not fill read as zero.
    memset(info, 0, sizeof *info);
    info->xres = info->xres_virtual = g.width;
    info->yres = info->yres_virtual = g.height;
    info->bits_per_pixel = g.bitsPerPixel;
    return 0;
}

static int append_log(const char* line)
{
    char path[PLATFORM_PATH_MAX];
    if (platform_path(FB_REQUEST_LOG, path, sizeof path) == NULL)
        return -1;
    // O_APPEND without O_TRUNC keeps the lines of earlier requests and runs.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t length = strlen(line);
    ssize_t wrote = write(fd, line, length);
    close(fd);
    // A short write leaves a broken line, so it counts as a failure; a failed write is reported as
    // EIO too.
    return wrote == (ssize_t)length ? 0 : fail(EIO);
}

static int write_all(int fd, const unsigned char* data, size_t length, unsigned long long offset)
{
    while (length > 0) {
        ssize_t n = pwrite(fd, data, length, (off_t)offset);
        // Zero bytes written would repeat the loop forever, so it is turned into an error.
        if (n <= 0)
            return n < 0 ? -1 : fail(EIO);
        data += n;
        length -= (size_t)n;
        offset += (unsigned long long)n;
    }
    return 0;
}

// Copies bytes of pixel memory onto the same place of the panel; what lies
// past the end of the pixel memory file stays as it was.
static int copy_range(int memory, int panel, unsigned long long offset, unsigned long long length)
{
    unsigned char buf[65536];
    while (length > 0) {
        size_t chunk = length < sizeof buf ? (size_t)length : sizeof buf;
        // pread sees what was drawn through a shared mapping of the file, and leaves the
        // descriptor's own position alone.
        ssize_t n = pread(memory, buf, chunk, (off_t)offset);
        if (n < 0)
            return -1;
        // The end of the pixel memory is a success, not an error.
        if (n == 0)
            return 0;
        if (write_all(panel, buf, (size_t)n, offset) != 0)
            return -1;
        offset += (unsigned long long)n;
        length -= (unsigned long long)n;
    }
    return 0;
}

// The panel file, created white when missing: a blank e-ink glass.
static int open_panel(unsigned long long bytes)
{
    char path[PLATFORM_PATH_MAX];
    if (platform_path(FB_PANEL_IMAGE, path, sizeof path) == NULL)
        return -1;
    // Tried without O_CREAT first, so that a panel already there keeps its picture and only a new
    // one is painted.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    unsigned char white[65536];
    memset(white, 0xFF, sizeof white);
    // The last piece is cut to fit: 960000 bytes are 14 full buffers and one of 42496.
    for (unsigned long long done = 0; done < bytes;) {
        size_t chunk = bytes - done < sizeof white ? (size_t)(bytes - done) : sizeof white;
        if (write_all(fd, white, chunk, done) != 0) {
            close(fd);
            return -1;
        }
        done += chunk;
    }
    return fd;
}

// Brings pixel memory onto the panel: the rectangle clipped to the panel,
// or everything when `all` is set.
static int show(int memory, int all, int32_t x, int32_t y, int32_t w, int32_t h)
{
    PanelGeometry g;
    if (platform_geometry(&g) != 0)
        return fail(EINVAL);
    unsigned long long bytes = panel_memory_bytes(g);
    // Any refresh creates a missing panel, so the start-up request need not have come first.
    int panel = open_panel(bytes);
    if (panel < 0)
        return -1;
    int rc = 0;
    if (all) {
        rc = copy_range(memory, panel, 0, bytes);
    } else {
        // The sums are made in 64 bits because x + w can exceed 32. With x = -10 and w = 50,
        // columns 0 to 39 remain. A negative or zero size, or a rectangle wholly outside, leaves
        // no rows and still succeeds.
        long long x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        long long x1 = (long long)x + w, y1 = (long long)y + h;
        if (x1 > (long long)g.width)
            x1 = g.width;
        if (y1 > (long long)g.height)
            y1 = g.height;
        for (long long row = y0; rc == 0 && row < y1 && x0 < x1; ++row) {
            // Rows follow each other without padding. The start is rounded down and the end up to
            // whole bytes: at 16 bits, row 66 of a 600 pixel wide panel is bytes 79200 to 80399.
            // At 4 bits, columns 3 to 5 of row 0 take bytes 1 and 2, so column 2, which shares
            // byte 1, is copied too.
            unsigned long long first = ((unsigned long long)row * g.width + (unsigned long long)x0) * g.bitsPerPixel / 8;
            unsigned long long end = (((unsigned long long)row * g.width + (unsigned long long)x1) * g.bitsPerPixel + 7) / 8;
            rc = copy_range(memory, panel, first, end - first);
        }
    }
    close(panel);
    return rc;
}

// Each e-ink request is logged before it takes effect, so a log that cannot be written leaves the
// panel untouched. `fd` is also the pixel memory that a refresh copies from.
int panel_request(int fd, unsigned long request, unsigned long arg)
{
    char line[128];
    switch (request) {
    // This request is answered without a line in the log.
    case FBIOGET_VSCREENINFO:
        return screen_info(fd, (struct fb_var_screeninfo*)arg);
    case EINK_STARTUP: {
        snprintf(line, sizeof line, "%lu %ld\n", request, (long)arg);
        if (append_log(line) != 0)
            return -1;
        PanelGeometry g;
        if (platform_geometry(&g) != 0)
            return fail(EINVAL);
        // Opened only to make sure that the file exists; an existing picture is not whitened
        // again.
        int panel = open_panel(panel_memory_bytes(g));
        if (panel < 0)
            return -1;
        close(panel);
        return 0;
    }
    case EINK_FULL_REFRESH:
        snprintf(line, sizeof line, "%lu %ld\n", request, (long)arg);
        if (append_log(line) != 0)
            return -1;
        return show(fd, 1, 0, 0, 0, 0);
    case EINK_AREA_REFRESH:
    // Both requests copy the same way; only the number in the log tells them apart.
    case EINK_AREA_REFRESH_DU: {
        struct eink_area a;
        // `arg` is an address here and must point to a whole record.
        memcpy(&a, (const void*)arg, sizeof a);
        snprintf(line, sizeof line, "%lu %d %d %d %d\n", request, a.x, a.y, a.w, a.h);
        if (append_log(line) != 0)
            return -1;
        return show(fd, 0, a.x, a.y, a.w, a.h);
    }
    case EINK_AREA_REFRESH_LUT: {
        struct eink_lut_area a;
        memcpy(&a, (const void*)arg, sizeof a);
        // The table number is logged but does not change what is copied.
        snprintf(line, sizeof line, "%lu %d %d %d %d %d\n", request, a.x, a.y, a.w, a.h, a.lut);
        if (append_log(line) != 0)
            return -1;
        return show(fd, 0, a.x, a.y, a.w, a.h);
    }
    // These two leave a log line and nothing else; the panel is not opened.
    case EINK_AUTO_LUT_ON:
    case EINK_AUTO_LUT_OFF:
        snprintf(line, sizeof line, "%lu %ld\n", request, (long)arg);
        return append_log(line);
    default:
        return fail(ENOTTY);
    }
}
