#include "updater/battery.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/platform.h"

enum {
    // More supplies than a reader has; a folder with thousands is not
    // walked to its end.
    SUPPLIES_MOST = 16,
    ATTRIBUTE_MOST = 32,  // "Not charging\n" and the like
};

// The text of one attribute file of supply `name`, its line feed taken
// off; "" when it cannot be read.  Only a regular file: a FIFO in a
// sandbox would hold the updater up.
static void read_attribute(const char* name, const char* attribute, char text[ATTRIBUTE_MOST])
{
    char path[PLATFORM_PATH_MAX], real[PLATFORM_PATH_MAX];
    text[0] = '\0';
    int n = snprintf(path, sizeof path, "%s/%s/%s", POWER_SUPPLY_DIR, name, attribute);
    if (n < 0 || (size_t)n >= sizeof path || platform_path(path, real, sizeof real) == NULL)
        return;
    struct stat st;
    int notRegular = 0;
    int fd = open_regular_file(real, &st, &notRegular);
    if (fd < 0)
        return;
    ssize_t got = read(fd, text, ATTRIBUTE_MOST - 1);
    close(fd);
    if (got <= 0)
        return;
    text[got] = '\0';
    // A longer file is no value this code knows.
    if ((size_t)got == ATTRIBUTE_MOST - 1 && text[got - 1] != '\n') {
        text[0] = '\0';
        return;
    }
    text[strcspn(text, "\n")] = '\0';
}

// A capacity of 0 to 100, digits only; -1 for anything else.
static int percent_of(const char* text)
{
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 3 || text[digits] != '\0')
        return -1;
    int value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value * 10 + (text[i] - '0');
    return value <= 100 ? value : -1;
}

void ReadBattery(Battery* battery)
{
    battery->present = 0;
    battery->percent = 100;
    battery->charging = 0;
    int lowestCharging = 0, externalOnline = 0;
    DIR* dir = platform_opendir(POWER_SUPPLY_DIR);
    if (dir == NULL)
        return;
    int seen = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (++seen > SUPPLIES_MOST)
            break;
        char type[ATTRIBUTE_MOST], value[ATTRIBUTE_MOST];
        read_attribute(e->d_name, POWER_SUPPLY_TYPE, type);
        if (strcmp(type, "Battery") != 0) {
            read_attribute(e->d_name, POWER_SUPPLY_ONLINE, value);
            externalOnline = externalOnline || strcmp(value, "1") == 0;
            continue;
        }
        read_attribute(e->d_name, POWER_SUPPLY_CAPACITY, value);
        int percent = percent_of(value);
        if (percent < 0 || (battery->present && percent >= battery->percent))
            continue;
        read_attribute(e->d_name, POWER_SUPPLY_STATUS, value);
        battery->present = 1;
        battery->percent = percent;
        lowestCharging = strcmp(value, "Charging") == 0 || strcmp(value, "Full") == 0;
    }
    closedir(dir);
    battery->charging = lowestCharging || externalOnline;
}
