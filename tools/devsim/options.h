// One devsim subcommand's arguments: flags ("--factory"), options with a
// value ("--blocks N" or "--blocks=N") and positionals.  "--" ends the
// options; --help and -h ask for the usage.
#pragma once

#include <map>
#include <string>
#include <vector>

struct DevsimArgs {
    std::vector<std::string> positional;
    std::vector<std::string> flags;
    std::map<std::string, std::string> values;  // the last one given wins
    bool help = false;
    bool has(const std::string& flag) const;
};

// 0, or -1 with the complaint in *error (an unknown option, a value missing).
int devsim_parse(int argc, char** argv, const std::vector<std::string>& flags,
                 const std::vector<std::string>& valued, DevsimArgs* out, std::string* error);
