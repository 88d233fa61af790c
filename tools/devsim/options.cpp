/*
 * Sorts argument words in one pass from left to right into positionals, flags, values and a help
 * mark. The caller names the options it knows, and the first bad word ends the pass with -1,
 * leaving the words already sorted in *out.
 */
#include "tools/devsim/options.h"

#include <algorithm>

bool DevsimArgs::has(const std::string& flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

static bool known(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

int devsim_parse(int argc, char** argv, const std::vector<std::string>& flags,
                 const std::vector<std::string>& valued, DevsimArgs* out, std::string* error)
{
    bool options = true;
    for (int k = 0; k < argc; ++k) {
        std::string arg = argv[k];
        // A lone "-" is too short for an option and counts as a positional, as does everything
        // after "--".
        if (!options || arg.size() < 2 || arg[0] != '-') {
            out->positional.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            out->help = true;
        } else if (known(flags, arg)) {
            if (!out->has(arg))
                out->flags.push_back(arg);
        } else {
            size_t equals = arg.find('=');
            // Without an "=", equals is npos and the name is the whole word.
            std::string name = arg.substr(0, equals);
            if (!known(valued, name)) {
                *error = "unknown option '" + arg + "'";
                return -1;
            }
            if (equals != std::string::npos) {
                out->values[name] = arg.substr(equals + 1);
            } else if (k + 1 < argc) {
                // The next word is taken whatever it looks like, even one that starts with "-".
                out->values[name] = argv[++k];
            } else {
                *error = "option '" + name + "' needs a value";
                return -1;
            }
        }
    }
    return 0;
}
