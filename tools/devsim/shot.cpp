// devsim shot: a picture of what the sandbox's e-ink panel shows, from
// dev/fb0.panel (or, with --memory, of the pixel memory dev/fb0, drawn or
// not yet refreshed).
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/devsim/commands.h"
#include "tools/devsim/screen.h"

void devsim_shot_usage(FILE* out)
{
    fprintf(out, "  shot ROOT OUT.png [--memory]\n"
                 "        draws the panel (ROOT/dev/fb0.panel) as a grey PNG; --memory draws\n"
                 "        the pixel memory (ROOT/dev/fb0) instead, refreshed or not\n");
}

int devsim_shot(int argc, char** argv)
{
    const char* positional[2] = {NULL, NULL};
    int count = 0;
    bool memory = false;
    for (int k = 0; k < argc; ++k) {
        if (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0) {
            printf("usage: devsim shot ROOT OUT.png [--memory]\n");
            devsim_shot_usage(stdout);
            return DEVSIM_OK;
        }
        if (strcmp(argv[k], "--memory") == 0) {
            memory = true;
        } else if (argv[k][0] == '-' && argv[k][1] != '\0') {
            fprintf(stderr, "devsim shot: unknown option '%s'\n", argv[k]);
            return DEVSIM_USAGE;
        } else if (count < 2) {
            positional[count++] = argv[k];
        } else {
            count = 3;
        }
    }
    if (count != 2) {
        fprintf(stderr, "usage: devsim shot ROOT OUT.png [--memory]\n");
        return DEVSIM_USAGE;
    }
    std::string root = positional[0], out = positional[1];
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    std::string error;
    if (sandbox_screen_png(root, out, memory, &error) != 0) {
        fprintf(stderr, "devsim shot: %s\n", error.c_str());
        return DEVSIM_FAILED;
    }
    return DEVSIM_OK;
}
