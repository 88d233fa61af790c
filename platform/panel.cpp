// Placeholder until the emulated panel lands: no descriptor is emulated.
#include "platform/panel.h"

int panel_is_emulated(int)
{
    return 0;
}

int panel_request(int, unsigned long, unsigned long)
{
    return -1;
}
