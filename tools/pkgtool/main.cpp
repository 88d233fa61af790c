// pkgtool: builds and checks update packages for the reader's updater, with
// the updater's own reader, layout and write rules.  This only dispatches.
#include "tools/common/cli.h"
#include "tools/pkgtool/commands.h"

// Ties each command word to the function that runs it and the function that prints its usage, and
// passes the whole table to cli_dispatch, whose result becomes the exit status. The fourth field
// of a row is its help line, in which a tab parts the synopsis from the description. A handler
// takes argc and argv and returns an exit status; a usage function takes the stream to print to.
static const CliCommand COMMANDS[] = {
    {"create", pkgtool_create, pkgtool_create_usage,
     "create OUT MODULE=FILE[@VERSION] ... [--sign KEY]\tbuild a package, signed with KEY"},
    {"info", pkgtool_info, pkgtool_info_usage,
     "info PKG [--pub PUB ...] [--json]\tlist its entries, manifest and signatures, and whether"
     " the updater takes it"},
    {"extract", pkgtool_extract, pkgtool_extract_usage,
     "extract PKG MODULE OUT\twrite one module's bytes to OUT"},
    {"plan", pkgtool_plan, pkgtool_plan_usage,
     "plan PKG DEVICE [--factory] [--json]\twhat an update would do on DEVICE, writing nothing"},
    {"keygen", pkgtool_keygen, pkgtool_keygen_usage,
     "keygen NAME\ta key pair for signing: NAME.key and NAME.pub"},
    {"sign", pkgtool_sign, pkgtool_sign_usage,
     "sign PKG --key KEY [--slot N]\tsign a package in place (another slot: another key)"},
    {"tbs", pkgtool_tbs, pkgtool_tbs_usage,
     "tbs PKG OUT\tthe bytes to be signed, for signing elsewhere"},
    {"attach", pkgtool_attach, pkgtool_attach_usage,
     "attach PKG --pub PUB --sig SIG [--slot N]\tput a signature made elsewhere into a slot"},
    {"verify", pkgtool_verify, pkgtool_verify_usage,
     "verify PKG [--pub PUB ...] [--json]\twhether a device holding these keys takes it"},
};

// The row count is computed from COMMANDS, so a new command needs a row there and no change here.
// The exit statuses in the help text are a promise to scripts, which the handlers have to keep.
static const CliTool TOOL = {
    "pkgtool",
    "Builds and checks update packages for the e-ink reader's firmware updater.",
    COMMANDS,
    sizeof COMMANDS / sizeof COMMANDS[0],
    "modules, in the order the updater takes them:\n"
    "  boot hard oem rckn rcfs kn logo fs\n"
    "  (boot, hard info, OEM info, recovery kernel, recovery file system,\n"
    "  kernel, logo, file system)\n\n"
    "exit status:\n"
    "  0  success\n"
    "  1  a failed check, or a file that cannot be read or written\n"
    "  2  bad usage\n\n"
    "for example:\n"
    "  $ pkgtool keygen maker\n"
    "  $ pkgtool create update.img kn=zImage@5 --sign maker.key\n"
    "  $ pkgtool verify update.img --pub maker.pub\n",
};

int main(int argc, char** argv)
{
    return cli_dispatch(TOOL, argc, argv);
}
