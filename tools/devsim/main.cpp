// devsim: the reader's device simulated on a PC, for people who build and
// test update packages.  One subcommand per file; this only dispatches.
#include "tools/common/cli.h"
#include "tools/devsim/commands.h"

// Ties each subcommand word to the function that runs it, the function that prints its usage and
// one line of help, and passes the whole command line to cli_dispatch, whose result becomes the
// exit status.
static const CliCommand COMMANDS[] = {
    {"init", devsim_init, devsim_init_usage,
     "init ROOT [--blocks N] [--panel WxH]\tmake a sandbox device in the new folder ROOT"},
    {"run", devsim_run, devsim_run_usage,
     "run ROOT PKG [--factory] [--verbose]\tupdate it with PKG, through both stages"},
    {"show", devsim_show, devsim_show_usage,
     "show ROOT|IMAGE\tits partition table, versions, OEM info, serial number, flag, LED"},
    {"shot", devsim_shot, devsim_shot_usage,
     "shot ROOT OUT.png [--memory]\tthe panel as a grey PNG (--memory: the pixel memory)"},
    {"board", devsim_board, devsim_board_usage,
     "board DIR PKG [FILE...] [--factory]\tthe update on the emulated ARM board, under QEMU"},
};

// The row count comes from sizeof, so a row added to COMMANDS needs no change here. COMMANDS has
// to stay a real array defined above this table: through a pointer the division would give a wrong
// count.
static const CliTool TOOL = {
    "devsim",
    "A sandbox device on a PC: ROOT is the folder that stands for the reader's \"/\"\n"
    "(its eMMC, panel, sysfs files and commands); the updater runs in it with\n"
    "UPDATER_ROOT=ROOT and can touch nothing outside it.",
    COMMANDS,
    sizeof COMMANDS / sizeof COMMANDS[0],
    "exit status:\n"
    "  0  success\n"
    "  1  a failed check or run\n"
    "  2  bad usage\n\n"
    "for example:\n"
    "  $ devsim init /tmp/reader\n"
    "  $ pkgtool create /tmp/update.img kn=zImage@5 fs=rootfs.img@9\n"
    "  $ devsim run /tmp/reader /tmp/update.img\n"
    "  $ devsim show /tmp/reader\n",
};

int main(int argc, char** argv)
{
    return cli_dispatch(TOOL, argc, argv);
}
