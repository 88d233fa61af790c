// Placeholder until the driver lands: the display is never open.
#include "display/display.h"
#include "display/eink.h"

int eink_init(void) { return -1; }
int eink_deinit(void) { return -1; }
int epd_display(const char*, ...) { return 0; }
int epd_get_xpoint(void) { return 0; }
int epd_get_ypoint(void) { return 0; }
void epd_set_xypoint(int, int) {}
