#include "updater/check_screen.h"

#include <stdio.h>

#include "display/display.h"
#include "display/eink.h"

enum { STEP_PERCENT = 5 };

// Where the percentage is drawn, and the last one shown.
static int s_x, s_y;
static int s_shown;

static void show_percent(int percent, const char* after)
{
    // Drawn over the previous percentage: every glyph paints its whole cell,
    // and a percentage never gets shorter.
    epd_set_xypoint(s_x, s_y);
    epd_display("%d%%%s", percent, after);
}

static void show_progress(long long done, long long total)
{
    if (done == 0) {
        printf("Checking the package...\n");
        epd_display("Checking the package... ");
        s_x = epd_get_xpoint();
        s_y = epd_get_ypoint();
        s_shown = 0;
        show_percent(0, "");
        return;
    }
    // 100% is the end's to show.
    int percent = total > 0 ? (int)(done * 100 / total) : 100;
    int step = percent / STEP_PERCENT * STEP_PERCENT;
    if (step <= s_shown || step >= 100)
        return;
    s_shown = step;
    show_percent(step, "");
}

static void show_finished(int result)
{
    if (result > 0)
        show_percent(100, "\n");
    else
        show_percent(s_shown, "\n");
}

const CheckReport g_checkScreen = {show_progress, show_finished};
