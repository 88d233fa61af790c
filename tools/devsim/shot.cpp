// devsim shot: a picture of what the sandbox's e-ink panel shows, from
// dev/fb0.panel (or, with --memory, of the pixel memory dev/fb0, drawn or
// not yet refreshed).
#include <stdio.h>

#include <string>

#include "tools/common/cli.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/screen.h"

void devsim_shot_usage(FILE* out)
{
    fprintf(out, "usage: devsim shot ROOT OUT.png [--memory]\n"
                 "  shot ROOT OUT.png [--memory]\n"
                 "        draws the panel (ROOT/dev/fb0.panel) as a grey PNG; --memory draws\n"
                 "        the pixel memory (ROOT/dev/fb0) instead, refreshed or not\n");
}

static const CliArgTable ARGUMENTS = {"devsim shot", devsim_shot_usage, {"--memory"}, {}, 2, 2,
                                      NULL, "give a sandbox ROOT and OUT.png"};

int devsim_shot(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    bool memory = args.has("--memory");
    std::string root = args.positional[0], out = args.positional[1];
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    std::string error;
    if (sandbox_screen_png(root, out, memory, &error) != 0)
        return cli_failure("devsim shot", error);
    return CLI_OK;
}
