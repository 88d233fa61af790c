// What the host tools share on their command lines: exit statuses, a table
// of subcommands with their usage texts, and the split of one subcommand's
// arguments into flags and positionals.
//
// Exit status: 0 success, 1 a failed check (or a file that cannot be read or
// written), 2 bad usage.  `TOOL --help` and `TOOL COMMAND --help` print the
// usage on standard output; bad usage prints it on standard error.
#pragma once

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

enum { CLI_OK = 0, CLI_FAILED = 1, CLI_USAGE = 2 };

struct CliCommand {
    const char* name;
    int (*run)(int argc, char** argv);  // the arguments after the name
    void (*usage)(FILE* out);           // the full usage of the subcommand
    const char* synopsis;               // one line for the tool's own usage
};

struct CliTool {
    const char* name;  // "pkgtool"
    const char* about;  // a paragraph under the synopsis
    const CliCommand* commands;
    size_t commandCount;
    const char* trailer;  // printed after the command list, may be NULL
};

void cli_tool_usage(const CliTool& tool, FILE* out);

// Runs the subcommand argv[1] names; the tool's usage for --help, -h or
// help; "NAME VERSION" for --version as the only argument; bad usage
// (status 2) for anything else.
int cli_dispatch(const CliTool& tool, int argc, char** argv);

// One subcommand's arguments.  Flags are the long options it knows
// ("--json"), valued options take one value ("--blocks N" or "--blocks=N");
// "--" ends the options, and "-" alone is a positional (standard output or
// input, where the command says so).
struct CliArgs {
    std::vector<std::string> positional;
    std::vector<std::string> flags;             // those given, each once
    std::map<std::string, std::string> values;  // the last one given wins
    bool help = false;
    bool has(const char* flag) const;
};

// What one subcommand takes, declared once beside it, the way toybox
// declares a command's option string.
struct CliArgTable {
    const char* who;                  // "pkgtool info", as messages name it
    void (*usage)(FILE* out);         // the full usage: --help and bad usage print it
    std::vector<const char*> flags;   // "--json"
    std::vector<const char*> valued;  // "--blocks"
    size_t minPositional;
    size_t maxPositional;             // CLI_ANY: no limit
    const char* noneGiven;            // the complaint when no positional is given; NULL: wrongCount
    const char* wrongCount;           // the complaint when there are too few or too many
};

enum : size_t { CLI_ANY = (size_t)-1 };
// What cli_arguments returns when the command goes on with its work.
enum { CLI_GO_ON = -1 };

// Splits a subcommand's arguments by its table.  CLI_GO_ON with *out
// filled; otherwise the exit status to end with: CLI_OK once --help has
// printed the usage on standard output, CLI_USAGE once bad usage (an
// unknown option, a value missing, the wrong number of positionals) has been
// reported with the usage on standard error.
int cli_arguments(const CliArgTable& table, int argc, char** argv, CliArgs* out);

// Takes every "OPTION VALUE" and "OPTION=VALUE" of `option` ("--pub") out
// of argv (before a "--"), the values into *values in order.  0, or -1 with
// the complaint in *error (the option last, without its value).
int cli_take_values(int* argc, char** argv, const char* option, std::vector<std::string>* values,
                    std::string* error);

// "WHO: MESSAGE" and the usage on standard error; returns CLI_USAGE.
int cli_usage_error(const char* who, void (*usage)(FILE*), const std::string& message);
// "WHO: MESSAGE" on standard error; returns CLI_FAILED.
int cli_failure(const char* who, const std::string& message);
