// A sandbox device on a PC: the folder that stands for the reader's "/",
// with image files for the eMMC and its partitions, a regular file for the
// e-ink panel, the sysfs files the updater reads and writes, and stub
// commands that record their calls under var/log/.
#pragma once

#include <stdint.h>

#include <string>

struct SandboxOptions {
    uint32_t blocks = 7733248;  // eMMC size in 512-byte blocks
    int panelWidth = 600;
    int panelHeight = 800;
    int bitsPerPixel = 16;
    // Link the host's mkfs.fat as the sandbox's mkdosfs (when installed);
    // otherwise mkdosfs is a stub that records its call.
    bool realMkdosfs = false;
    // Where realMkdosfs finds no mkfs.fat: the stub also says, on standard
    // output, that partition 1 stays unformatted, so a run's log tells why.
    bool sayNoMkfsFat = false;
    // Leave out the commands, to see the updater cope without them.
    bool withMkdosfs = true;
    bool withUpdateWf = true;
};

// Makes the device below root (created when missing).  0, or -1 with the
// reason in *error.
int sandbox_create(const std::string& root, const SandboxOptions& options, std::string* error);

// Bytes of partition 1 and partition 2 as the partition table lays them out
// for a device of `blocks` blocks (partition 1: a small image when the
// device is too small for the layout).
uint64_t sandbox_partition1_bytes(uint32_t blocks);
uint64_t sandbox_partition2_bytes();

// The host's FAT formatter, or "" when none is installed.
std::string sandbox_host_mkfs_fat();

// Writes `text` to root/rel, making the folders on the way; 0 or -1.
int sandbox_write_file(const std::string& root, const std::string& rel, const std::string& text,
                       int mode = 0644);
