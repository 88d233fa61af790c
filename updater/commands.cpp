/*
 * Small device controls built on two platform calls: platform_system() for what goes through the
 * shell and platform_open() for the files read directly. Numbers read from text go through
 * DecimalValue(), which needs no terminating zero.
 */
#include "updater/commands.h"

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/platform.h"

int RunCmd(char* cmd)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int status = platform_system(cmd);
        // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first. A command
        // killed by a signal counts as run and is not repeated.
        bool ran = status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
        if (ran)
            return status;
        sleep(1);
    }
    return RUNCMD_NOT_RUN;
}

int ReadBlockCount()
{
    char text[16];
    memset(text, 0, sizeof text);
    int fd = platform_open(BLOCK_COUNT_FILE, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    // A full read leaves no terminator in text, so the length is passed; a failed read passes 0
    // and gives 0.
    return DecimalValue(text, got > 0 ? (size_t)got : 0);
}

int HasReboot()
{
    int fd = platform_open(REBOOT_FLAG, O_RDONLY);
    if (fd < 0)
        return 0;
    char flag = 0;
    // An empty or unreadable flag counts as not set.
    if (read(fd, &flag, 1) != 1)
        flag = 0;
    printf("reboot flag = %c \n", flag);
    close(fd);
    return flag == '1' ? 1 : 0;
}

void EchoToDeviceFile(const char* value, const char* file)
{
    char real[PLATFORM_PATH_MAX];
    char command[PLATFORM_PATH_MAX + 64];
    // A file whose path leads out of the sandbox is left alone.
    if (platform_path(file, real, sizeof real) == NULL)
        return;
    snprintf(command, sizeof command, "echo %s > %s", value, real);
    platform_system(command);
}

void SetLed(int brightness)
{
    char value[16];
    snprintf(value, sizeof value, "%d", brightness);
    EchoToDeviceFile(value, LED_BRIGHTNESS);
}

void Reboot()
{
    platform_system(REBOOT_COMMAND);
}

int DecimalValue(const char* text, size_t length)
{
    size_t i = 0;
    while (i < length && isspace((unsigned char)text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Further digits are passed over once the value is beyond the limit, so it cannot
        // overflow: 99999999999 stops at 9999999999 and returns INT_MAX.
        if (value <= (long long)INT_MAX + 1)
            value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}
