// devsim: the reader's device simulated on a PC, for people who build and
// test update packages.  One subcommand per file; this only dispatches.
#include <stdio.h>
#include <string.h>

#include "tools/devsim/commands.h"

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    void (*usage)(FILE* out);
};

static const Command COMMANDS[] = {
    {"shot", devsim_shot, devsim_shot_usage},
};

static void usage(FILE* out)
{
    fprintf(out, "usage: devsim COMMAND [ARGS]\n"
                 "       devsim COMMAND --help\n\n"
                 "A sandbox device on a PC: ROOT is the folder that stands for the reader's \"/\".\n\n"
                 "commands:\n");
    for (const Command& c : COMMANDS)
        c.usage(out);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage(stderr);
        return DEVSIM_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        usage(stdout);
        return DEVSIM_OK;
    }
    for (const Command& c : COMMANDS)
        if (strcmp(argv[1], c.name) == 0)
            return c.run(argc - 2, argv + 2);
    fprintf(stderr, "devsim: unknown command '%s'\n\n", argv[1]);
    usage(stderr);
    return DEVSIM_USAGE;
}
