// pkgtool: builds and checks update packages for the reader's updater, with
// the updater's own reader, layout and write rules.  This only dispatches.
#include "tools/common/cli.h"
#include "tools/pkgtool/commands.h"

static const CliCommand COMMANDS[] = {
    {"create", pkgtool_create, pkgtool_create_usage,
     "create OUT MODULE=FILE[@VERSION] ...\tbuild a package"},
    {"info", pkgtool_info, pkgtool_info_usage,
     "info PKG [--json]\tlist its entries and whether the updater takes it"},
    {"extract", pkgtool_extract, pkgtool_extract_usage,
     "extract PKG MODULE OUT\twrite one module's bytes to OUT"},
    {"plan", pkgtool_plan, pkgtool_plan_usage,
     "plan PKG DEVICE [--factory] [--json]\twhat an update would do on DEVICE, writing nothing"},
};

static const CliTool TOOL = {
    "pkgtool",
    "Builds and checks update packages for the e-ink reader's firmware updater.",
    COMMANDS,
    sizeof COMMANDS / sizeof COMMANDS[0],
    "modules, in the order the updater takes them:\n"
    "  boot hard oem rckn rcfs kn logo fs\n"
    "  (boot, hard info, OEM info, recovery kernel, recovery file system,\n"
    "   kernel, logo, file system)\n\n"
    "exit status: 0 success, 1 a failed check, 2 bad usage\n",
};

int main(int argc, char** argv)
{
    return cli_dispatch(TOOL, argc, argv);
}
