// The partition-table tool on its own, for people who look at or prepare a
// disk image:  mbr -f disk.img -s BLOCKS -w   writes the table,
//              mbr -f disk.img -s BLOCKS -r   prints it (the size is checked
//                                             in this mode too).
//
// Paths are taken as the updater takes them: as written, or, with
// UPDATER_ROOT set, inside that sandbox.  So a sandbox's /dev/mmcblk0 is
// the sandbox's image, never the machine's own disk.
#include "platform/platform.h"
#include "updater/mbr_tool.h"

int main(int argc, char** argv)
{
    if (platform_init() != 0)
        return 2;
    return mbr_main(argc, argv);
}
