#include "firmware/builtin_info.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "firmware/layout.h"
#include "firmware/medium.h"
#include "firmware/position.h"
#include "platform/paths.h"
#include "platform/platform.h"

static const char DEFAULT_UPDATE_FILE_NAME[] = "varnock.img";  // 12 bytes with its NUL

BuiltinInfoGetter::VersionModule::VersionModule()
{
    memset(this, 0, sizeof *this);
}

BuiltinInfoGetter::OEMInfoModule::OEMInfoModule()
{
    memset(this, 0, sizeof *this);
}

BuiltinInfoGetter::BuiltinInfoGetter() : m_hasInfo(0), m_blocks(0), m_report(NULL), m_hasOrigin(false)
{
    m_origin = ModuleOrigin();
    memset(m_sn, 0, sizeof m_sn);
}

BuiltinInfoGetter::~BuiltinInfoGetter() {}

int BuiltinInfoGetter::Init(unsigned blocks)
{
    if (blocks == 0)
        return -1;
    if (blocks < LAYOUT_MIN_BLOCKS_FOR_RECORDS) {
        printf("eMMC of %u blocks is too small for the version records (%d blocks at least)\n",
               blocks, LAYOUT_MIN_BLOCKS_FOR_RECORDS);
        return -1;
    }
    m_blocks = blocks;
    return _GetBuiltinInfo();
}

int BuiltinInfoGetter::_GetBuiltinInfo()
{
    int fd = platform_open(MMC_DEVICE, O_RDONLY);
    if (fd < 0) {
        printf("open " MMC_DEVICE " failed !\n");
        return -1;
    }

    off_t pos = lseek(fd, layout_position(m_blocks, VERSION_TABLE_DISTANCE), SEEK_SET);
    printf("seek ret = %llu\n", shown_position(pos));
    int got = (int)read(fd, &m_versions, sizeof m_versions);
    printf("read ret = %d\n", got);

    if (memcmp(m_versions.slot[MODULE_BOOT].tag, "boot", 4) != 0) {
        printf("\n********* There is nothing in it! ***********\n");
        memcpy(m_oemInfo.name, DEFAULT_UPDATE_FILE_NAME, sizeof DEFAULT_UPDATE_FILE_NAME);
        m_hasInfo = 0;
        close(fd);
        return 1;
    }

    printf("\n******   I find some info in it! **********\n");
    m_hasInfo = 1;
    lseek(fd, layout_position(m_blocks, OEM_INFO_RECORD_DISTANCE), SEEK_SET);
    if (read(fd, &m_oemInfo, sizeof m_oemInfo) < 0) {
        // Nothing read: the record stays as it was.
    }

    if (memcmp(m_oemInfo.tag, "oem", 3) != 0) {
        memcpy(m_oemInfo.name, DEFAULT_UPDATE_FILE_NAME, sizeof DEFAULT_UPDATE_FILE_NAME);
        close(fd);
        return 1;
    }

    if (m_oemInfo.name[0] == '\0') {
        memset(m_oemInfo.name, 0, 32);
        memcpy(m_oemInfo.name, DEFAULT_UPDATE_FILE_NAME, sizeof DEFAULT_UPDATE_FILE_NAME);
    }
    // A name that fills the whole area has no NUL of its own: hand it out cut.
    m_oemInfo.name[sizeof m_oemInfo.name - 1] = '\0';

    lseek(fd, layout_position(m_blocks, SERIAL_NUMBER_DISTANCE), SEEK_SET);
    if (read(fd, m_sn, sizeof m_sn) < 0) {
        // Nothing read: the serial number stays zero.
    }
    close(fd);
    return 1;
}

int BuiltinInfoGetter::UpdateVersion()
{
    // Without a known device size the table's sector is unknown too: never
    // write it somewhere else.
    if (m_blocks < LAYOUT_MIN_BLOCKS_FOR_RECORDS) {
        printf("update version failed.\n");
        return -1;
    }
    int fd = platform_open(MMC_DEVICE, O_RDWR);
    if (fd < 0) {
        printf("update version failed.\n");
        return -1;
    }

    // Written at its place in one call: a descriptor left anywhere else must
    // never put the table over the partition table in sector 0.
    off_t pos = (off_t)layout_position(m_blocks, VERSION_TABLE_DISTANCE);
    printf("seek ret = %llu\n", shown_position(pos));

    StampTags(m_versions);
    int wrote = (int)pwrite(fd, &m_versions, sizeof m_versions, pos);
    printf("write ret = %d \n", wrote);
    // The next run decides what to write from this table: it counts as
    // written only when all of it has reached the medium.
    int result = 1;
    if (wrote != (int)sizeof m_versions || medium_flush(fd) < 0) {
        printf("update version failed.\n");
        result = -1;
    }
    close(fd);
    return result;
}

void BuiltinInfoGetter::StampTags(VersionModule& table)
{
    // Exactly the letters of each tag, no NUL: shorter tags leave the rest
    // of their slot as it was read.
    for (int m = 0; m < MODULE_COUNT; ++m)
        memcpy(table.slot[m].tag, g_modulePlaces[m].tag, strlen(g_modulePlaces[m].tag));
}

int BuiltinInfoGetter::GetBootVersion() { return m_versions.slot[MODULE_BOOT].version; }
int BuiltinInfoGetter::GetHardInfoVersion() { return m_versions.slot[MODULE_HARD_INFO].version; }
int BuiltinInfoGetter::GetOEMInfoVersion() { return m_versions.slot[MODULE_OEM_INFO].version; }
int BuiltinInfoGetter::GetRecKernelVersion() { return m_versions.slot[MODULE_REC_KERNEL].version; }
int BuiltinInfoGetter::GetRecFileSystemVersion() { return m_versions.slot[MODULE_REC_FILE_SYSTEM].version; }
int BuiltinInfoGetter::GetKernelVersion() { return m_versions.slot[MODULE_KERNEL].version; }
int BuiltinInfoGetter::GetLogoVersion() { return m_versions.slot[MODULE_LOGO].version; }
int BuiltinInfoGetter::GetFileSystemVersion() { return m_versions.slot[MODULE_FILE_SYSTEM].version; }

int BuiltinInfoGetter::SetBootVersion(int v) { m_versions.slot[MODULE_BOOT].version = v; return 1; }
int BuiltinInfoGetter::SetHardInfoVersion(int v) { m_versions.slot[MODULE_HARD_INFO].version = v; return 1; }
int BuiltinInfoGetter::SetOEMInfoVersion(int v) { m_versions.slot[MODULE_OEM_INFO].version = v; return 1; }
int BuiltinInfoGetter::SetRecKernelVersion(int v) { m_versions.slot[MODULE_REC_KERNEL].version = v; return 1; }
int BuiltinInfoGetter::SetRecFileSystemVersion(int v) { m_versions.slot[MODULE_REC_FILE_SYSTEM].version = v; return 1; }
int BuiltinInfoGetter::SetKernelVersion(int v) { m_versions.slot[MODULE_KERNEL].version = v; return 1; }
int BuiltinInfoGetter::SetLogoVersion(int v) { m_versions.slot[MODULE_LOGO].version = v; return 1; }
int BuiltinInfoGetter::SetFileSystemVersion(int v) { m_versions.slot[MODULE_FILE_SYSTEM].version = v; return 1; }

int BuiltinInfoGetter::HasBuiltinInfo() { return m_hasInfo; }
const char* BuiltinInfoGetter::GetUpdateFileName() { return m_oemInfo.name; }
const unsigned char* BuiltinInfoGetter::GetSN() { return m_sn; }
int BuiltinInfoGetter::GetVersion(int module) { return m_versions.slot[module].version; }
unsigned BuiltinInfoGetter::GetBlockCount() { return m_blocks; }
void BuiltinInfoGetter::SetWriterReport(const WriterReport* report) { m_report = report; }
void BuiltinInfoGetter::SetModuleOrigin(const ModuleOrigin& origin)
{
    m_origin = origin;
    m_hasOrigin = true;
}
