/*
 * Sends requests on the emulated panel to panel_request, others to the kernel.
 */
#include <sys/ioctl.h>

#include "platform/panel.h"
#include "platform/platform.h"

int platform_ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (panel_is_emulated(fd))
        return panel_request(fd, request, arg);
    return ioctl(fd, request, arg);
}
