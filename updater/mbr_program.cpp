// The partition-table tool on its own, for people who look at or prepare a
// disk image:  mbr -f disk.img -s BLOCKS -w   writes the table,
//              mbr -f disk.img -s BLOCKS -r   prints it (the size is checked
//                                             in this mode too).
//
// Paths are taken as the updater takes them: as written, or, with
// UPDATER_ROOT set, inside that sandbox.  So a sandbox's /dev/mmcblk0 is
// the sandbox's image, never the machine's own disk.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "updater/mbr_tool.h"

// The manual page is made from this text (help2man), so it says all a
// reader of the page needs.
static const char MBR_HELP[] =
    "usage: mbr -f FILE -s BLOCKS -w\n"
    "       mbr -f FILE -s BLOCKS [-r]\n"
    "       mbr --help | --version\n"
    "\n"
    "Writes (-w) or prints (-r) the master boot record of the e-ink reader's\n"
    "eMMC, as the updater lays it out on every run: four primary partitions of\n"
    "type 0x83 for a device of BLOCKS 512-byte blocks, partition 2 (800\n"
    "cylinders of 1024 sectors) for the file system, partitions 3 and 4 (100\n"
    "each), partition 1 what is left; the last 200 cylinders and the sectors\n"
    "after the last whole cylinder stay outside every partition for the\n"
    "firmware.  Only sector 0 is written; FILE is never created or truncated.\n"
    "\n"
    "options:\n"
    "  -f, --file FILE    the device or disk image\n"
    "  -s, --size BLOCKS  its size in 512-byte blocks, more than 2097151 (1 GiB);\n"
    "                     not compared with FILE\n"
    "  -w, --write=ANY    write the table\n"
    "  -r, --read=ANY     print its four entries (without -w or -r: print)\n"
    "  -d, --dpt=ANY      accepted, changes nothing\n"
    "The long forms of -w, -r and -d take a value, which is ignored.  The last\n"
    "of -w and -r given wins.  --help and --version are taken only alone.\n"
    "\n"
    "environment:\n"
    "  UPDATER_ROOT  a sandbox folder: FILE is taken inside it, as the updater\n"
    "                takes its device paths\n"
    "\n"
    "exit status:\n"
    "  0  always once the options are read: a size refused (\"sd size is\n"
    "     error\"), a file that cannot be opened or a write that fails is\n"
    "     reported on standard output\n"
    "  2  UPDATER_ROOT names no usable sandbox folder; nothing is touched\n"
    "\n"
    "for example:\n"
    "  $ truncate -s 2G disk.img\n"
    "  $ mbr -f disk.img -s 4194304 -w\n"
    "  $ mbr -f disk.img -s 4194304 -r\n";

int main(int argc, char** argv)
{
    // Only alone: with anything else they are options the table does not
    // know, reported as the updater's partitioning step would see them.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("mbr %s\n", UPDATER_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(MBR_HELP, stdout);
        return 0;
    }
    if (platform_init() != 0)
        return 2;
    return mbr_main(argc, argv);
}
