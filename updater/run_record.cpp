#include "updater/run_record.h"

#include <stdio.h>
#include <string.h>

#include "display/eink.h"
#include "firmware/builtin_info.h"
#include "firmware/package_identity.h"
#include "firmware/package_info.h"
#include "firmware/result_record.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/battery.h"
#include "updater/globals.h"
#include "updater/update.h"

static bool s_active = false;  // RunMayStart let this run go on
static uint32_t s_blocks = 0;
static ResultRecord s_record;  // what this run writes
static uint64_t s_bytes = 0;   // module bytes written and read back in this run
static uint32_t s_attemptBefore = RESULT_NONE;  // how the package's last attempt ended
// The run's package could be opened and named.  A card that is not there
// is no package that fails: its runs are not counted, or a reader started
// a few times without its card would be told to take it out.
static bool s_named = false;

static void write_record()
{
    if (!s_active)
        return;
    // A record that cannot be written never stops an update: it only
    // tells what happened.
    if (result_record_write(s_blocks, s_record) < 0)
        printf("result record cannot be written\n");
}

static void say(const char* line)
{
    printf("%s\n", line);
    epd_display("%s\n", line);
}

// The record of this run's package: the device's when it names the same
// package, else a new one (another package starts a new count).
static void take_record(const char* updateFile)
{
    unsigned char digest[PACKAGE_IDENTITY_SIZE];
    int notRegular = 0;
    FILE* package = platform_fopen_regular_file(updateFile, &notRegular);
    s_named = package != NULL && package_identity(package, digest) >= 0;
    if (!s_named)
        memset(digest, 0, sizeof digest);
    if (package != NULL)
        fclose(package);

    ResultRecord device;
    bool same = result_record_read(s_blocks, &device) > 0 &&
                memcmp(device.package, digest, sizeof digest) == 0;
    if (same) {
        s_record = device;
    } else {
        memset(&s_record, 0, sizeof s_record);
        memcpy(s_record.package, digest, sizeof digest);
    }
    s_attemptBefore = s_record.lastAttempt;
    s_record.detail = 0;
    s_record.bytesWritten = 0;
    if (s_record.lastAttempt == RESULT_FIRST_STAGE_DONE)
        s_record.stage = 2;
    else if (s_record.lastAttempt != RESULT_INTERRUPTED || s_record.stage == 0)
        s_record.stage = 1;
}

int RunMayStart(const char* updateFile)
{
    s_active = true;
    s_bytes = 0;
    s_blocks = g_builtinInfo != NULL ? g_builtinInfo->GetBlockCount() : 0;
    take_record(updateFile);

    Battery battery;
    ReadBattery(&battery);
    s_record.battery = battery.present ? (uint32_t)battery.percent : (uint32_t)RESULT_BATTERY_NONE;
    if (battery.charging)
        s_record.battery |= RESULT_BATTERY_CHARGING;

    if (s_named && s_record.attempts >= RESULT_ATTEMPTS_MOST) {
        char line[80];
        snprintf(line, sizeof line, "the update failed %d times: take the card out", RESULT_ATTEMPTS_MOST);
        say(line);
        RecordRefusal(REFUSED_ATTEMPTS);
        return -1;
    }
    // A second stage, or a run after one that never ended, finds the device
    // half written: stopping leaves it no better off than going on, so it
    // only stops where the battery may not last the rest.
    bool resuming = s_record.lastAttempt == RESULT_FIRST_STAGE_DONE ||
                    s_record.lastAttempt == RESULT_INTERRUPTED;
    int enough = resuming ? BATTERY_MIN_PERCENT_RESUMING : BATTERY_MIN_PERCENT;
    int least = resuming || !battery.charging ? enough : BATTERY_MIN_PERCENT_CHARGING;
    if (battery.percent < least) {
        char line[120];
        snprintf(line, sizeof line, "Battery at %d %%: charge the reader to %d %% and start the update again",
                 battery.percent, enough);
        say(line);
        RecordRefusal(REFUSED_BATTERY);
        return -1;
    }
    return 1;
}

void RecordRefusal(int kind)
{
    s_record.result = RESULT_REFUSED;
    s_record.detail = (uint32_t)kind;
    write_record();
}

void RecordRunStarts()
{
    if (s_named)
        ++s_record.attempts;
    s_record.result = s_record.lastAttempt = RESULT_INTERRUPTED;
    write_record();
}

void RecordFirstStageDone()
{
    // Twice in a row, the second stage never came (the version table did
    // not hold): a restart that would come at every start counts.
    if (s_record.attempts > 0 && s_attemptBefore != RESULT_FIRST_STAGE_DONE)
        --s_record.attempts;
    s_record.result = s_record.lastAttempt = RESULT_FIRST_STAGE_DONE;
    s_record.bytesWritten = s_bytes;
    write_record();
}

void RecordRunEnds(int updateResult)
{
    s_record.bytesWritten = s_bytes;
    if (updateResult == UPDATE_NO_PACKAGE || updateResult == UPDATE_BAD_PACKAGE) {
        s_record.result = RESULT_REFUSED;
        s_record.detail = REFUSED_PACKAGE;
    } else if (updateResult < 0 || g_failedModules != 0) {
        s_record.result = RESULT_FAILED;
        s_record.detail = (uint32_t)g_failedModules;
    } else {
        s_record.result = RESULT_COMPLETED;
        s_record.attempts = 0;
    }
    s_record.lastAttempt = s_record.result;
    write_record();
}

static WriterReport s_counted;
static const WriterReport* s_shown;

static void module_written_counted(int module, int chunkSize)
{
    if (g_updatePackageInfo != NULL && module >= 0 && module < MODULE_COUNT)
        s_bytes += (uint32_t)g_updatePackageInfo->GetPackage(module).size;
    if (s_shown->moduleWritten)
        s_shown->moduleWritten(module, chunkSize);
}

const WriterReport* WriterReportCounted(const WriterReport* shown)
{
    s_shown = shown;
    s_counted = *shown;
    s_counted.moduleWritten = module_written_counted;
    return &s_counted;
}
