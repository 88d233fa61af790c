// The partition-table tool.  Write mode lays out four primary partitions for
// a device of N 512-byte blocks and writes the master boot record; read mode
// prints the four entries of the record found on the device.
//
// Layout, in cylinders of 1024 sectors (32 heads x 32 sectors per track):
//
//   sector 0            the master boot record
//   sectors 1-31        not written
//   partition 1         from sector 32, K1 = (N >> 10) - 1200 cylinders less
//                       those 32 sectors
//   partition 2         800 cylinders: the file system module goes here
//   partition 3         100 cylinders
//   partition 4         100 cylinders
//   tail                200 cylinders and the sectors after the last whole
//                       cylinder: no partition; the firmware's raw places and
//                       records live here, counted back from the device end
//
// The sector (offsets in bytes, numbers little-endian):
//
//   0    446  zero: no boot code, no disk signature
//   446  16   entry 1      462  16  entry 2
//   478  16   entry 3      494  16  entry 4
//   510  2    0x55 0xAA
//
// An entry:
//
//   0  boot indicator          4  partition type
//   1  start head              5  end head
//   2  start sector, bits 0-5; start cylinder bits 8-9 in bits 6-7
//   3  start cylinder bits 0-7
//   6  end sector, bits 0-5; end cylinder bits 8-9 in bits 6-7
//   7  end cylinder bits 0-7
//   8  first sector (32 bits)  12 number of sectors (32 bits)
#include "updater/mbr_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/platform.h"

enum {
    MBR_SECTOR_BYTES = 512,
    MBR_ENTRY_OFFSET = 446,
    MBR_ENTRY_BYTES = 16,
    MBR_ENTRY_COUNT = 4,
    MBR_SIGNATURE_OFFSET = 510,

    ENTRY_BOOT = 0,
    ENTRY_START_CHS = 1,
    ENTRY_TYPE = 4,
    ENTRY_END_CHS = 5,
    ENTRY_FIRST_SECTOR = 8,
    ENTRY_SECTOR_COUNT = 12,

    HEADS = 32,
    SECTORS_PER_TRACK = 32,
    CYLINDER_SECTORS = HEADS * SECTORS_PER_TRACK,
    PARTITION1_FIRST_SECTOR = SECTORS_PER_TRACK,  // cylinder 0, head 1, sector 1
    PARTITION2_CYLINDERS = 800,
    PARTITION3_CYLINDERS = 100,
    PARTITION4_CYLINDERS = 100,
    TAIL_CYLINDERS = 200,
    FIXED_CYLINDERS = PARTITION2_CYLINDERS + PARTITION3_CYLINDERS + PARTITION4_CYLINDERS + TAIL_CYLINDERS,
    TYPE_LINUX = 0x83,

    // Smaller devices would leave partition 1 too little room (848 cylinders
    // at the least size accepted).
    MIN_BLOCKS_EXCLUSIVE = 0x1FFFFF,

    FILE_NAME_BYTES = 256,
};

static_assert(MBR_ENTRY_OFFSET + MBR_ENTRY_COUNT * MBR_ENTRY_BYTES == MBR_SIGNATURE_OFFSET,
              "the four entries end where the signature starts");

// Cylinder, head, sector as an entry stores them (3 bytes).
struct ChsAddress {
    uint8_t head;
    uint8_t sector;  // sector in bits 0-5, cylinder bits 8-9 in bits 6-7
    uint8_t cylinder;
};

static constexpr ChsAddress chs(unsigned cylinder, unsigned head, unsigned sector)
{
    return ChsAddress{(uint8_t)head, (uint8_t)(sector | ((cylinder >> 8) & 3) << 6),
                      (uint8_t)(cylinder & 0xFF)};
}

// The addresses are fixed, whatever the sizes: the tables of these devices
// always carried them, and everything that reads them uses the first-sector
// and sector-count fields.  Only partition 1's start is true (sector 32).
static const ChsAddress CHS_LAST = chs(1023, HEADS - 1, SECTORS_PER_TRACK);
static const ChsAddress CHS_START[MBR_ENTRY_COUNT] = {
    chs(0, 1, 1),
    chs(1000, 0, 1),
    chs(1023, 0, 1),
    CHS_LAST,
};

static void put_le32(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

static uint32_t get_le32(const uint8_t* at)
{
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static uint8_t* entry_at(uint8_t* sector, int index)
{
    return sector + MBR_ENTRY_OFFSET + index * MBR_ENTRY_BYTES;
}

static void fill_entry(uint8_t* entry, int index, uint32_t firstSector, uint32_t sectorCount)
{
    entry[ENTRY_BOOT] = 0;
    entry[ENTRY_START_CHS + 0] = CHS_START[index].head;
    entry[ENTRY_START_CHS + 1] = CHS_START[index].sector;
    entry[ENTRY_START_CHS + 2] = CHS_START[index].cylinder;
    entry[ENTRY_TYPE] = TYPE_LINUX;
    entry[ENTRY_END_CHS + 0] = CHS_LAST.head;
    entry[ENTRY_END_CHS + 1] = CHS_LAST.sector;
    entry[ENTRY_END_CHS + 2] = CHS_LAST.cylinder;
    put_le32(entry + ENTRY_FIRST_SECTOR, firstSector);
    put_le32(entry + ENTRY_SECTOR_COUNT, sectorCount);
}

// The sector after the end of the entry before `index`, as that entry says.
static uint32_t next_first_sector(uint8_t* sector, int index)
{
    const uint8_t* before = entry_at(sector, index - 1);
    return get_le32(before + ENTRY_FIRST_SECTOR) + get_le32(before + ENTRY_SECTOR_COUNT);
}

static void build_table(uint8_t* sector, uint32_t blocks)
{
    uint32_t k1 = (blocks >> 10) - FIXED_CYLINDERS;
    const uint32_t counts[MBR_ENTRY_COUNT] = {
        CYLINDER_SECTORS * k1 - PARTITION1_FIRST_SECTOR,
        CYLINDER_SECTORS * PARTITION2_CYLINDERS,
        CYLINDER_SECTORS * PARTITION3_CYLINDERS,
        CYLINDER_SECTORS * PARTITION4_CYLINDERS,
    };
    memset(sector, 0, MBR_SECTOR_BYTES);
    for (int i = 0; i < MBR_ENTRY_COUNT; ++i) {
        printf("set mbr dpt%d\n", i + 1);
        uint32_t first = i == 0 ? (uint32_t)PARTITION1_FIRST_SECTOR : next_first_sector(sector, i);
        fill_entry(entry_at(sector, i), i, first, counts[i]);
    }
    sector[MBR_SIGNATURE_OFFSET] = 0x55;
    sector[MBR_SIGNATURE_OFFSET + 1] = 0xAA;
}

// A failed write, flush or re-read (a partition of the device in use)
// leaves the device as it is and the caller goes on either way; one line
// each says why the table, or partition 2 for the file system, may be
// missing.
static void write_table(int fd, uint32_t blocks)
{
    uint8_t sector[MBR_SECTOR_BYTES];
    build_table(sector, blocks);
    ssize_t wrote = pwrite(fd, sector, sizeof sector, 0);
    if (wrote < 0)
        printf("mbr: the partition table could not be written: %s\n", strerror(errno));
    else if (wrote != (ssize_t)sizeof sector)
        printf("mbr: the partition table was written short: %zd of %d bytes\n", wrote,
               MBR_SECTOR_BYTES);
    sync();
    // sync() says nothing; the device's own flush tells whether the table
    // reached it (a character device has nothing to flush: EINVAL).
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        printf("mbr: the partition table could not be flushed to the device: %s\n",
               strerror(errno));
    // An image file takes no such request (ENOTTY): it has no partitions
    // for the kernel to see.
    if (platform_ioctl(fd, BLKRRPART, 0) != 0 && errno != ENOTTY)
        printf("mbr: the kernel could not read the new partition table again: %s\n",
               strerror(errno));
}

static void print_table(int fd)
{
    uint8_t sector[MBR_SECTOR_BYTES];
    memset(sector, 0, sizeof sector);
    size_t got = 0;
    while (got < sizeof sector) {
        ssize_t n = pread(fd, sector + got, sizeof sector - got, (off_t)got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }

    for (int i = 0; i < MBR_ENTRY_COUNT; ++i) {
        const uint8_t* e = entry_at(sector, i);
        int n = i + 1;
        printf("dpt%d: active_partition:%d\n", n, e[0]);
        printf("dpt%d: start_head:%d\n", n, e[1]);
        printf("dpt%d: start_sector:%d\n", n, e[2] & 0x3F);
        printf("dpt%d: start_cylinder:%d\n", n, (e[2] & 0xC0) * 4 + e[3]);
        printf("dpt%d: part_type_indicator:%d\n", n, e[4]);
        printf("dpt%d: end_head:%d\n", n, e[5]);
        printf("dpt%d: end_sector:%d\n", n, e[6] & 0x3F);
        printf("dpt%d: end_cylinder:%d\n", n, (e[6] & 0xC0) * 4 + e[7]);
        printf("dpt%d: sectors_preceding_part:%d\n", n, (int32_t)get_le32(e + 8));
        printf("dpt%d: sectors_in_part:%d\n", n, (int32_t)get_le32(e + 12));
        if (n < MBR_ENTRY_COUNT)
            printf("\n*********************************************************\n");
    }
}

// The block count given with -s: leading blanks, an optional '+', then the
// leading digits (none give 0).  A minus sign or a number beyond 32 bits
// gives 0, so that the size test refuses it instead of laying partitions out
// past the device.
static uint32_t block_count_value(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    if (*text == '-')
        return 0;
    if (*text == '+')
        ++text;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (uint64_t)(*text - '0');
        if (value > UINT32_MAX)
            return 0;
    }
    return (uint32_t)value;
}

static const struct option LONG_OPTIONS[] = {
    {"read", required_argument, NULL, 'r'},
    {"write", required_argument, NULL, 'w'},
    {"dpt", required_argument, NULL, 'd'},
    {"file", required_argument, NULL, 'f'},
    {"size", required_argument, NULL, 's'},
    {NULL, 0, NULL, 0},
};

int mbr_main(int argc, char** argv)
{
    // Without -f the name is all 0xFF bytes, which names no device.
    char fileName[FILE_NAME_BYTES];
    memset(fileName, 0xFF, sizeof fileName);
    fileName[sizeof fileName - 1] = '\0';
    const char* nameGiven = NULL;  // NULL: no -f
    uint32_t blocks = 0;
    int writeMode = 0;

    // The parser keeps its place between calls: start it afresh, so every
    // call reads its vector from element 1.  0 rather than 1 makes glibc
    // reset its inner state too.
    optind = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "rwdf:s:012", LONG_OPTIONS, NULL)) != -1) {
        switch (opt) {
        case 'f':
            nameGiven = optarg;
            if (strlen(optarg) < sizeof fileName) {
                memset(fileName, 0, sizeof fileName);
                strcpy(fileName, optarg);
            }
            break;
        case 's':
            blocks = block_count_value(optarg);
            break;
        case 'w':
            writeMode = 1;
            break;
        case 'r':
            writeMode = 0;
            break;
        case 'd':
            break;
        case '?':
            printf("¿¿¿¿¿¿¿ ' %c '!\n", optopt);
            break;
        default:
            printf("error, on opt\n");
            break;
        }
    }

    if (blocks <= MIN_BLOCKS_EXCLUSIVE) {
        printf("sd size is error\n");
        return 0;
    }

    // A name too long for the buffer is refused whole: a cut name could be
    // another device.  Without -f nothing is opened at all.
    // Never truncated, not even in write mode: on an image file that would
    // throw away the whole disk, the firmware at its end included.
    int fd = -1;
    if (nameGiven != NULL && strlen(nameGiven) < sizeof fileName)
        fd = platform_open(fileName, O_RDWR);
    if (fd < 0) {
        printf("open out file(%s) is error.\n", nameGiven != NULL ? nameGiven : fileName);
        return 0;
    }

    if (writeMode)
        write_table(fd, blocks);
    else
        print_table(fd);
    close(fd);
    return 0;
}
