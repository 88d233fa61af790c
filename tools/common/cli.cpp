#include "tools/common/cli.h"

#include <string.h>

#include <algorithm>

bool cli_is_help(const char* arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

void cli_tool_usage(const CliTool& tool, FILE* out)
{
    fprintf(out, "usage: %s COMMAND [ARGS]\n       %s COMMAND --help\n\n%s\n\ncommands:\n",
            tool.name, tool.name, tool.about);
    // A synopsis is "COMMAND ARGS\tWHAT IT DOES": the second halves line up.
    int width = 0;
    for (size_t k = 0; k < tool.commandCount; ++k)
        width = std::max(width, (int)strcspn(tool.commands[k].synopsis, "\t"));
    for (size_t k = 0; k < tool.commandCount; ++k) {
        const char* synopsis = tool.commands[k].synopsis;
        int head = (int)strcspn(synopsis, "\t");
        if (synopsis[head] == '\0')
            fprintf(out, "  %s\n", synopsis);
        else
            fprintf(out, "  %-*.*s  %s\n", width, head, synopsis, synopsis + head + 1);
    }
    if (tool.trailer != NULL)
        fprintf(out, "\n%s", tool.trailer);
}

int cli_dispatch(const CliTool& tool, int argc, char** argv)
{
    if (argc < 2) {
        cli_tool_usage(tool, stderr);
        return CLI_USAGE;
    }
    if (cli_is_help(argv[1]) || strcmp(argv[1], "help") == 0) {
        cli_tool_usage(tool, stdout);
        return CLI_OK;
    }
    for (size_t k = 0; k < tool.commandCount; ++k)
        if (strcmp(argv[1], tool.commands[k].name) == 0)
            return tool.commands[k].run(argc - 2, argv + 2);
    fprintf(stderr, "%s: unknown command '%s'\n\n", tool.name, argv[1]);
    cli_tool_usage(tool, stderr);
    return CLI_USAGE;
}

bool CliArgs::has(const char* flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

int cli_parse(int argc, char** argv, const std::vector<const char*>& knownFlags, CliArgs* out,
              std::string* error)
{
    bool options = true;
    for (int k = 0; k < argc; ++k) {
        const char* arg = argv[k];
        if (options && strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && cli_is_help(arg)) {
            out->help = true;
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            bool known = false;
            for (const char* flag : knownFlags)
                known = known || strcmp(arg, flag) == 0;
            if (!known) {
                *error = std::string("unknown option '") + arg + "'";
                return -1;
            }
            if (!out->has(arg))
                out->flags.push_back(arg);
        } else {
            out->positional.push_back(arg);
        }
    }
    return 0;
}

int cli_usage_error(const char* who, void (*usage)(FILE*), const std::string& message)
{
    fprintf(stderr, "%s: %s\n\n", who, message.c_str());
    usage(stderr);
    return CLI_USAGE;
}

int cli_failure(const char* who, const std::string& message)
{
    fprintf(stderr, "%s: %s\n", who, message.c_str());
    return CLI_FAILED;
}
