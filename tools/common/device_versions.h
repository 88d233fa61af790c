// The version table installed on a device that sits on a PC, read by the
// updater's own store through the platform layer; nothing is written.
//
// DEVICE is either a sandbox root (a folder standing for the reader's "/",
// with dev/mmcblk0; block count from sys/block/mmcblk0/size, as the updater
// reads it, or from the image's size when that file is missing), or an eMMC
// image file or block device (block count: its size / 512), which is put
// behind dev/mmcblk0 of a temporary root under /tmp for the read.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class BuiltinInfoGetter;

struct DeviceVersions {
    uint32_t blocks = 0;
    bool sandbox = false;            // DEVICE was a sandbox root
    std::vector<std::string> notes;  // things worth knowing, one line each
};

// Lets `store` (fresh) read the records of DEVICE.  0, or -1 with *error.
int device_read_versions(const std::string& device, BuiltinInfoGetter& store,
                         DeviceVersions* out, std::string* error);

// A root of its own under /tmp for a bare image: ROOT/dev/mmcblk0 links to
// it, a link out of the root that the platform lets through for that file
// alone while device_read_versions reads it.  Gone with the object.
class ImageRoot {
public:
    ImageRoot() = default;
    ImageRoot(const ImageRoot&) = delete;
    ImageRoot& operator=(const ImageRoot&) = delete;
    ~ImageRoot();
    // 0, or -1 with *error.  `image` is an absolute path.
    int make(const std::string& image, std::string* error);
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};
