// What the host tools share on their command lines: exit statuses, a table
// of subcommands with their usage texts, and the split of one subcommand's
// arguments into flags and positionals.
//
// Exit status: 0 success, 1 a failed check (or a file that cannot be read or
// written), 2 bad usage.  `TOOL --help` and `TOOL COMMAND --help` print the
// usage on standard output; bad usage prints it on standard error.
#pragma once

#include <stdio.h>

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
// help; bad usage (status 2) for anything else.
int cli_dispatch(const CliTool& tool, int argc, char** argv);

bool cli_is_help(const char* arg);

// One subcommand's arguments.  Flags are the long options it knows
// ("--json"); "--" ends them, and "-" alone is a positional (standard output
// or input, where the command says so).
struct CliArgs {
    std::vector<std::string> positional;
    std::vector<std::string> flags;  // those given, each once
    bool help = false;
    bool has(const char* flag) const;
};

// 0, or -1 with the complaint in *error (an unknown option).
int cli_parse(int argc, char** argv, const std::vector<const char*>& knownFlags, CliArgs* out,
              std::string* error);

// "WHO: MESSAGE" and the usage on standard error; returns CLI_USAGE.
int cli_usage_error(const char* who, void (*usage)(FILE*), const std::string& message);
// "WHO: MESSAGE" on standard error; returns CLI_FAILED.
int cli_failure(const char* who, const std::string& message);
