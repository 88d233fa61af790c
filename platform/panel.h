// The emulated e-ink panel: a regular file standing for /dev/fb0.
//
// The file is the pixel memory (mapped shared, as on the device).  The
// screen information request reports the size in
// sys/class/graphics/fb0/virtual_size ("W,H") and the depth in
// sys/class/graphics/fb0/bits_per_pixel (600, 800, 16 without them).  Every
// e-ink request is appended to dev/fb0.log as one line, its number and its
// argument fields in decimal ("260 0 66 600 22"), and dev/fb0.panel, the same
// size as the pixel memory, shows what the glass would: the start-up request
// creates it white, a full refresh copies all pixel memory into it, an area
// refresh copies its rectangle clipped to the panel.
#pragma once

struct PanelGeometry {
    unsigned width;         // pixels
    unsigned height;        // pixels
    unsigned bitsPerPixel;
};

// 1 when fd is the regular file that stands for /dev/fb0 in a sandbox.
int panel_is_emulated(int fd);

// Answers one framebuffer request on the emulated panel, as the kernel's
// e-ink driver would: 0 for the e-ink requests, 0 or -1 (the file too small
// for what it describes, or unreadable size files) for FBIOGET_VSCREENINFO,
// -1 with errno ENOTTY for any other request.  -1 with errno set also when
// the log or the panel cannot be written.
int panel_request(int fd, unsigned long request, unsigned long arg);

// The emulated panel's geometry as read from ROOT/sys/class/graphics/fb0
// (root "" for the platform's own files); a missing file gives its default.
// 0, or -1 when a file holds no sensible value.  Host tools use it too.
int panel_geometry(const char* root, PanelGeometry* geometry);

// Bytes of pixel memory the geometry describes.
unsigned long long panel_memory_bytes(const PanelGeometry& geometry);
