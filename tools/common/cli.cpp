/*
 * Command-line plumbing for tools built from subcommands. cli_dispatch matches the first argument
 * against the tool's table and hands the rest to that command's run function. A command can then
 * pass them through cli_arguments, which splits them by a table and checks the positional count,
 * returning either CLI_GO_ON or a status to exit with. cli_take_values removes a repeatable option
 * from argv, so it has to run before that split, which keeps one value per option and rejects
 * names its table lacks. Usage that was asked for goes to standard output, complaints to standard
 * error.
 */
#include "tools/common/cli.h"

#include <string.h>

#include <algorithm>

static bool is_help(const char* arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

void cli_tool_usage(const CliTool& tool, FILE* out)
{
    fprintf(out, "usage: %s COMMAND [ARGS]\n       %s COMMAND --help\n       %s --version\n\n%s\n\n"
            "commands:\n", tool.name, tool.name, tool.name, tool.about);
    // A synopsis is "COMMAND ARGS\tWHAT IT DOES": the second halves line up.
    int width = 0;
    for (size_t k = 0; k < tool.commandCount; ++k)
        width = std::max(width, (int)strcspn(tool.commands[k].synopsis, "\t"));
    for (size_t k = 0; k < tool.commandCount; ++k) {
        const char* synopsis = tool.commands[k].synopsis;
        // The precision prints just the part before the tab and the width pads it: with width 12,
        // "info PKG" (head 8) gets four spaces, then the two of the format.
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
    // Only alone: "--version X" is no command.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", tool.name, UPDATER_VERSION);
        return CLI_OK;
    }
    // Tested before the table, so a command named "help" would never run.
    if (is_help(argv[1]) || strcmp(argv[1], "help") == 0) {
        cli_tool_usage(tool, stdout);
        return CLI_OK;
    }
    // The command sees neither the tool's name nor its own: for "TOOL info a b" run gets argc 2
    // and argv starting at "a".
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

static bool known(const std::vector<const char*>& names, const std::string& name)
{
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// 0, or -1 with the complaint in *error.
static int split_arguments(const CliArgTable& table, int argc, char** argv, CliArgs* out,
                           std::string* error)
{
    bool options = true;
    for (int k = 0; k < argc; ++k) {
        std::string arg = argv[k];
        // The size test makes "-" and an empty argument positionals; after "--" everything is one,
        // even a second "--".
        if (!options || arg.size() < 2 || arg[0] != '-') {
            out->positional.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (is_help(argv[k])) {
            // The loop goes on, so an unknown option after --help still ends in a usage error.
            out->help = true;
        } else if (known(table.flags, arg)) {
            if (!out->has(arg.c_str()))
                out->flags.push_back(arg);
        } else {
            // Without '=' find gives npos and substr returns the whole argument. Only the first
            // '=' splits: "--a=b=c" stores "b=c".
            size_t equals = arg.find('=');
            std::string name = arg.substr(0, equals);
            if (!known(table.valued, name)) {
                *error = "unknown option '" + arg + "'";
                return -1;
            }
            if (equals != std::string::npos) {
                out->values[name] = arg.substr(equals + 1);
            } else if (k + 1 < argc) {
                // The next argument is the value whatever it looks like, even "--" or "--help".
                out->values[name] = argv[++k];
            } else {
                *error = "option '" + name + "' needs a value";
                return -1;
            }
        }
    }
    return 0;
}

int cli_arguments(const CliArgTable& table, int argc, char** argv, CliArgs* out)
{
    std::string error;
    if (split_arguments(table, argc, argv, out, &error) != 0)
        return cli_usage_error(table.who, table.usage, error);
    // Before the count check, so --help works without the required positionals.
    if (out->help) {
        table.usage(stdout);
        return CLI_OK;
    }
    size_t count = out->positional.size();
    if (count < table.minPositional || (table.maxPositional != CLI_ANY && count > table.maxPositional))
        return cli_usage_error(table.who, table.usage,
                               count == 0 && table.noneGiven ? table.noneGiven : table.wrongCount);
    return CLI_GO_ON;
}

int cli_take_values(int* argc, char** argv, const char* option, std::vector<std::string>* values,
                    std::string* error)
{
    size_t length = strlen(option);
    int kept = 0;
    bool options = true;
    for (int k = 0; k < *argc; ++k) {
        const char* arg = argv[k];
        // The "--" itself is kept in argv, so a later split still sees where options end.
        if (options && strcmp(arg, "--") == 0)
            options = false;
        if (options && strcmp(arg, option) == 0) {
            if (k + 1 >= *argc) {
                *error = "option '" + std::string(option) + "' needs a value";
                return -1;
            }
            values->push_back(argv[++k]);
        } else if (options && strncmp(arg, option, length) == 0 && arg[length] == '=') {
            values->push_back(arg + length + 1);
        } else {
            // Compacts in place: kept never exceeds k, so no unread argument is overwritten.
            argv[kept++] = argv[k];
        }
    }
    *argc = kept;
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
