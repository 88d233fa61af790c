#include "updater/writer_screen.h"

#include "display/display.h"
#include "display/eink.h"
#include "firmware/layout.h"

// The last percentage computed for the file system; lives for the run, so
// a second file system would start by comparing with the first's.
static int lastPercent;
static bool lastPercentSet = false;

static void show_chunk_written(int module, int index, int chunks, int /*chunkSize*/)
{
    if (module != MODULE_FILE_SYSTEM)
        return;
    int percent = (index * 100) / chunks;
    if (!lastPercentSet) {
        lastPercent = percent;
        lastPercentSet = true;
        return;
    }
    if (percent == lastPercent)
        return;
    lastPercent = percent;
    // Drawn over the previous percentage: every glyph paints its whole cell.
    int x = epd_get_xpoint();
    int y = epd_get_ypoint();
    epd_display("%d%%", percent);
    epd_set_xypoint(x, y);
}

static void show_module_written(int module, int /*chunkSize*/)
{
    if (module == MODULE_FILE_SYSTEM)
        epd_display("100%%!\n");
}

static void show_mismatch(void)
{
    epd_display("!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
                "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
}

static void show_package_short(void)
{
    epd_display("!  ERROR: package too short!  !\n");
}

static void show_package_changed(void)
{
    epd_display("!  ERROR: package changed!  !\n");
}

static void show_package_damaged(void)
{
    epd_display("!  ERROR: package damaged!  !\n");
}

const WriterReport g_writerScreen = {show_chunk_written, show_module_written, show_mismatch,
                                     show_package_short, show_package_changed,
                                     show_package_damaged};
