// The waveform hook's handling of wfconf.ini on any text, without running the
// tool.  Promises: the environment after the hook is the one before it; no
// name that controls how commands are started changes, not even while the
// tool would run; the command line fits in 255 characters, and read back as
// the shell reads it, it is exactly update-wf and two or three paths, each
// the update folder followed by the value of its key, a value that stays
// inside that folder.  Each input is tried twice: with none of the keys in
// the inherited environment, and with all three.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/commands.h"
#include "updater/waveform.h"

extern char** environ;

namespace {

const char* const kKeys[] = {"wf_wbf", "wf_info", "wf_cmd"};
// Names the hook must never touch.
const char* const kGuarded[] = {"PATH", "IFS", "ENV", "BASH_ENV", "SHELL", "SHELLOPTS", "PS4",
                                "LD_PRELOAD", "LD_LIBRARY_PATH"};

std::vector<std::string> EnvironmentNow()
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != NULL; ++e)
        entries.push_back(*e);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The words a POSIX shell makes of `line`: the tool's bare name, then
// nothing outside single quotes but blanks and \' ; false for anything else
// the shell would act on.
bool ShellWords(const std::string& line, std::vector<std::string>& words)
{
    static const std::string kTool = WAVEFORM_TOOL;
    words.clear();
    if (line.compare(0, kTool.size(), kTool) != 0 || line.size() == kTool.size() ||
        line[kTool.size()] != ' ')
        return false;
    words.push_back(kTool);
    std::string word;
    bool inWord = false;
    for (size_t i = kTool.size(); i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            word.append(line, i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
            word += '\'';
            inWord = true;
            ++i;
        } else {
            return false;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

bool StaysInside(const char* value)
{
    if (value[0] == '/')
        return false;
    std::string v = std::string("/") + value + "/";
    return v.find("/../") == std::string::npos;
}

struct Watch {
    std::vector<std::string> guarded;  // NAME=VALUE or NAME unset, before the hook
    int runs;
};
Watch s_watch;

std::string Describe(const char* name)
{
    const char* value = getenv(name);
    return value != NULL ? std::string(name) + "=" + value : std::string(name) + " unset";
}

void CheckCommandLine(char* commandLine)
{
    ++s_watch.runs;
    std::string line = commandLine;
    FUZZ_CHECK(line.size() <= WAVEFORM_COMMAND_MAX, "the command line fits in 255 characters");
    for (size_t i = 0; i < sizeof kGuarded / sizeof kGuarded[0]; ++i)
        FUZZ_CHECK(Describe(kGuarded[i]) == s_watch.guarded[i], "a guarded name keeps its value while the tool runs");

    std::vector<std::string> words;
    FUZZ_CHECK(ShellWords(line, words), "the shell sees nothing but quoted paths");
    FUZZ_CHECK(words.size() == 3 || words.size() == 4, "the shell sees two or three paths");
    FUZZ_CHECK(EndsWith(line, "' "), "the line ends with a blank after the last path");
    const char* cmd = getenv("wf_cmd");
    size_t expectedPaths = (cmd != NULL && cmd[0] != '\0') ? 3 : 2;
    FUZZ_CHECK(words.size() == expectedPaths + 1, "wf_cmd adds the third path");
    std::string folder = std::string(platform_root()) + UPDATE_DIR;
    for (size_t i = 0; i < expectedPaths; ++i) {
        const char* value = getenv(kKeys[i]);
        FUZZ_CHECK(value != NULL && value[0] != '\0', "every path comes from a given key");
        FUZZ_CHECK(words[i + 1] == folder + value, "each path is the update folder and the key's value");
        FUZZ_CHECK(StaysInside(value), "each path stays inside the update folder");
    }
}

void TryOnce(const uint8_t* data, size_t size, bool inheritKeys)
{
    for (const char* key : kKeys) {
        if (inheritKeys)
            setenv(key, (std::string("inherited.") + key).c_str(), 1);
        else
            unsetenv(key);
    }
    std::vector<std::string> before = EnvironmentNow();
    s_watch.guarded.clear();
    for (const char* name : kGuarded)
        s_watch.guarded.push_back(Describe(name));
    s_watch.runs = 0;

    // As the hook reads the file: the first bytes, ending at the first NUL.
    char text[WAVEFORM_CONFIG_READ_MAX + 1];
    size_t length = size < (size_t)WAVEFORM_CONFIG_READ_MAX ? size : (size_t)WAVEFORM_CONFIG_READ_MAX;
    if (length > 0)
        memcpy(text, data, length);
    text[length] = '\0';
    {
        StdoutToMemory capture;
        ApplyWaveformConfig(text, CheckCommandLine);
    }

    FUZZ_CHECK(s_watch.runs <= 1, "the tool runs at most once");
    FUZZ_CHECK(EnvironmentNow() == before, "the environment after the hook is the one before it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TryOnce(data, size, false);
    TryOnce(data, size, true);
    for (const char* key : kKeys)
        unsetenv(key);
    return 0;
}
