// The device's paths: every file and device the programs touch on the
// reader, written down once.  All are absolute device paths; in a sandbox
// the platform layer opens them below the root (platform_path), and the
// sandbox makers create them there by the same names.
#pragma once

// The eMMC and the two partitions the updater writes.
#define MMC_DEVICE "/dev/mmcblk0"
#define MMC_PARTITION1 "/dev/mmcblk0p1"  // formatted FAT on every run
#define FS_PARTITION_DEVICE "/dev/mmcblk0p2"  // receives the file system module

// sysfs: the eMMC's size in 512-byte blocks, the flag that makes the next
// start run the update again, the status LED.
#define BLOCK_COUNT_FILE "/sys/block/mmcblk0/size"
#define REBOOT_FLAG "/sys/class/misc/reboot-flag/reboot"
#define LED_BRIGHTNESS "/sys/devices/platform/zabro-leds/leds/axp192-led-classdev/brightness"

// The power-supply class: one folder per supply (the battery, the charger's
// mains or USB input), named by its driver, each with some of these files.
#define POWER_SUPPLY_DIR "/sys/class/power_supply"
#define POWER_SUPPLY_TYPE "type"          // "Battery", "Mains", "USB", ...
#define POWER_SUPPLY_CAPACITY "capacity"  // a battery's charge, percent, 0 to 100
#define POWER_SUPPLY_STATUS "status"      // a battery's "Charging", "Full", "Discharging", ...
#define POWER_SUPPLY_ONLINE "online"      // another supply's "1" while its input is live
// The least charge an update starts with, percent: a cut in the middle of
// the boot loader's write leaves a reader that cannot start.  On a charger
// the battery only has to last until the charger keeps up.  A second stage,
// or a run that resumes an interrupted update, goes on down to the last
// figure: the device is half written already, and stopping leaves it no
// better off than going on.
enum {
    BATTERY_MIN_PERCENT = 20,
    BATTERY_MIN_PERCENT_CHARGING = 15,
    BATTERY_MIN_PERCENT_RESUMING = 10,
};

// The update card: the package, wfconf.ini, chvolt.txt and the waveforms.
#define UPDATE_DIR "/mnt/updatesd/"
// On the card beside the package: the waveform hook's settings, and the
// marker that makes a run adjust the panel's voltage and do nothing else.
#define WAVEFORM_CONFIG_NAME "wfconf.ini"
#define WAVEFORM_CONFIG UPDATE_DIR WAVEFORM_CONFIG_NAME
#define VOLTAGE_MARKER_NAME "chvolt.txt"
#define VOLTAGE_MARKER UPDATE_DIR VOLTAGE_MARKER_NAME
// Where a device that takes signed packages only copies the card's other
// files before it checks them and hands them to the waveform tool: a folder
// of its own, which the card cannot change.
#define SIGNED_CARD_DIR "/tmp/updater-card"
// The updater's buffer for the package's path holds this many bytes, NUL
// included.
enum { UPDATE_FILE_MAX = 256 };

// The e-ink framebuffer and the kernel's description of it.
#define FB_DEVICE "/dev/fb0"
#define FB_SYSFS_DIR "/sys/class/graphics/fb0/"
#define FB_VIRTUAL_SIZE FB_SYSFS_DIR "virtual_size"      // "W,H"
#define FB_BITS_PER_PIXEL FB_SYSFS_DIR "bits_per_pixel"
// Kept beside FB_DEVICE by the emulated panel of a sandbox only: the request
// log and what the glass shows.
#define FB_REQUEST_LOG "/dev/fb0.log"
#define FB_PANEL_IMAGE "/dev/fb0.panel"

// The device's own list of trusted public keys, beside those compiled in.
#define TRUSTED_KEYS_FILE "/etc/updater/trusted-keys"

// The commands the updater starts, by name: the shell finds them on PATH,
// in a sandbox only in the sandbox's own folders (platform.h), where the
// sandbox makers put stand-ins of these names.
#define REBOOT_COMMAND "reboot"
#define FORMAT_COMMAND "mkdosfs"  // formats partition 1 (FAT)
#define WAVEFORM_TOOL "update-wf"  // installs a new display waveform
