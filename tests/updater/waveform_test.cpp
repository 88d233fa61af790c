// The waveform hook, run in-process in a sandbox: wfconf.ini in the sandbox's
// update folder, the update-wf stub recording the arguments it received
// (one "update-wf [arg] [arg] ..." line per call), standard output captured
// and compared byte for byte.  In the expected texts ROOT stands for the
// sandbox root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "tests/common/sandbox.h"
#include "updater/waveform.h"

// The list behind getenv, ended by a null pointer. EnvironmentNow walks it, because the tests must
// also notice a variable whose name they do not know.
extern char** environ;

namespace {

// The keys that give the tool its arguments. InheritedEnvironment unsets them first, so a key the
// hook learns to read belongs here too, or the test runner's environment could decide a result.
const char* const kKeys[] = {"wf_wbf", "wf_info", "wf_cmd"};

std::string ReplaceRoot(std::string text, const std::string& root)
{
    // The search goes on behind the text just put in. Starting again at `at` would find the same
    // place for ever if the sandbox's own path held the letters ROOT.
    for (size_t at = text.find("ROOT"); at != std::string::npos;
         at = text.find("ROOT", at + root.size()))
        text.replace(at, 4, root);
    return text;
}

std::vector<std::string> EnvironmentNow()
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        entries.push_back(*e);
    // The order of environ is not fixed: a variable removed and set again may come back at another
    // place. Sorted, two lists differ only when an entry was added, lost or changed.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Standard output of one call of the hook.
std::string RunHook(const Sandbox&)
{
    return stdout_captured([] { UpdateWaveform(); });
}

// Inherited variables ("NAME=VALUE") for the length of one test; the keys
// start unset whatever the test runner's environment holds.
class InheritedEnvironment {
public:
    // Entries are set in order after the keys are cleared. Each needs its "=": the first one
    // splits it, so "A=b=c" sets A to "b=c", while a bare "A" would set A to "A".
    explicit InheritedEnvironment(const std::vector<std::string>& entries)
    {
        for (const char* key : kKeys)
            Keep(key);
        for (const std::string& e : entries) {
            std::string name = e.substr(0, e.find('='));
            Keep(name);
            setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        }
    }
    ~InheritedEnvironment()
    {
        for (auto& kept : m_kept) {
            if (kept.wasSet)
                setenv(kept.name.c_str(), kept.value.c_str(), 1);
            else
                unsetenv(kept.name.c_str());
        }
    }

private:
    struct Kept {
        std::string name, value;
        // value is "" both for a variable that was set to nothing and for one that was not set;
        // only this flag tells them apart.
        bool wasSet;
    };
    void Keep(const std::string& name)
    {
        const char* value = getenv(name.c_str());
        m_kept.push_back({name, value ? value : "", value != nullptr});
        unsetenv(name.c_str());
    }
    std::vector<Kept> m_kept;
};

// Of the two blanks before "success", the first ends the command line and counts towards its 255
// characters; the second starts the message.
const char kRan[] = "update-wf 'ROOT/mnt/updatesd/a.wbf' 'ROOT/mnt/updatesd/b.info'  success !\n";
const char kCalled[] = "update-wf [ROOT/mnt/updatesd/a.wbf] [ROOT/mnt/updatesd/b.info]\n";
const char kOutside[] = " names a file outside /mnt/updatesd/, update-wf not run\n";

// One row of kCases. Empty `calls` means that the tool must not run. ROOT may stand in config,
// calls and output, but not in inherited, which is set as written.
struct WaveformCase {
    const char* name;
    const char* config;  // nullptr: no wfconf.ini
    std::vector<std::string> inherited;
    std::string calls;   // the stub's record
    std::string output;  // standard output
};

void PrintTo(const WaveformCase& c, std::ostream* os)
{
    *os << c.name;
}

// wf_info, a padding line, then `line` whose last byte is the file's 2048th,
// then `rest`.
std::string LineUpToReadLimit(const std::string& line, const std::string& rest)
{
    // For "wf_wbf=a.wbf", 12 bytes: head starts with 19, 2048 - 19 - 1 - 12 = 2016 bytes of
    // padding bring it to 2035, and after the line end the line fills bytes 2036 to 2047, counted
    // from 0.
    std::string head = "wf_info=b.info\nPAD=";
    head.append(2048 - head.size() - 1 - line.size(), 'x');
    return head + "\n" + line + rest;
}
// The 2048th byte falls inside "wf_wbf=a.wbf-beyond": the cut line would name
// another file, so it is not taken, and the tool lacks wf_wbf.
const std::string kCutAtReadLimit = LineUpToReadLimit("wf_wbf=a.wbf", "-beyond\nwf_cmd=c.cmd\n");
// The byte is where the line begins, not where it is cut: 2048 less the 12 bytes of it that are
// read.
const char kCutLine[] = "wfconf.ini: the line at byte 2036 runs past the 2048 bytes read, not taken\n";
// Whole lines: the line's end follows the limit at once, or is the limit's
// last byte, or the file ends there.  What lies beyond is not read.
const std::string kLineEndsAtReadLimit = LineUpToReadLimit("wf_wbf=a.wbf", "\nwf_cmd=c.cmd\n");
const std::string kLineEndIsLastByteRead = LineUpToReadLimit("wf_wbf=a.wbf\n", "wf_cmd=c.cmd\n");
// Nothing follows, so the file is exactly 2048 bytes long: a full read alone does not show that a
// line was cut.
const std::string kFileEndsAtReadLimit = LineUpToReadLimit("wf_wbf=a.wbf", "");
// "wf_wbf=zz" of "wf_wbf=zzz.wbf" would replace the whole line before it.
std::string CutLineAfterWholeOne()
{
    // 32 bytes of head, 2006 of padding and a line end put the last line at byte 2039, so that 9
    // bytes of it are within the limit. If that piece were taken, the tool would be given the file
    // zz instead of a.wbf.
    std::string head = "wf_info=b.info\nwf_wbf=a.wbf\nPAD=";
    head.append(2048 - head.size() - 1 - 9, 'x');
    return head + "\nwf_wbf=zzz.wbf\n";
}
// kCases holds only pointers into these padded texts. They must stay above the table, because
// objects of one file are constructed in the order written.
const std::string kCutLineAfterWholeOne = CutLineAfterWholeOne();
// 2,023 bytes of padding, then the two keys: the limit cuts the file name to
// "abc".
const std::string kCutFileName =
    "PAD=" + std::string(2023 - 5, 'x') + "\nwf_info=i.info\nwf_wbf=abcdefgh.wbf\n";

// Paths are judged by component: "sub/./..b/b.info" is taken, as "..b" is a plain name, but
// "sub/.." is refused although it leads no further than the folder itself. One refused path stops
// the whole call, even if it is the optional wf_cmd.
const WaveformCase kCases[] = {
    {"CrLf", "wf_wbf=a.wbf\r\nwf_info=b.info\r\n", {}, kCalled, kRan},
    {"LfBlankLinesNoLastLineEnd", "\n\nwf_wbf=a.wbf\n\n\nwf_info=b.info", {}, kCalled, kRan},
    {"LoneCarriageReturns", "wf_wbf=a.wbf\rwf_info=b.info\r", {}, kCalled, kRan},
    {"ThreePathsCmdLast", "wf_cmd=c.cmd\r\nwf_wbf=a.wbf\r\nwf_info=b.info\r\n", {},
     "update-wf [ROOT/mnt/updatesd/a.wbf] [ROOT/mnt/updatesd/b.info] [ROOT/mnt/updatesd/c.cmd]\n",
     "update-wf 'ROOT/mnt/updatesd/a.wbf' 'ROOT/mnt/updatesd/b.info' 'ROOT/mnt/updatesd/c.cmd'  "
     "success !\n"},
    {"CmdWithoutWbf", "wf_cmd=c.cmd\nwf_info=b.info\n", {}, "", ""},
    {"CmdWithoutInfo", "wf_cmd=c.cmd\nwf_wbf=a.wbf\n", {}, "", ""},
    {"InfoMissing", "wf_wbf=a.wbf\n", {}, "", ""},
    {"EmptyValueIsAbsent", "wf_wbf=a.wbf\nwf_info=\n", {}, "", ""},
    {"BlankBeforeEqualsIsPartOfName", "wf_wbf=a.wbf\nwf_info =b.info\n", {}, "", ""},
    {"BlankAfterEqualsIsPartOfValue", "wf_wbf=a.wbf\nwf_info= b.info\n", {},
     "update-wf [ROOT/mnt/updatesd/a.wbf] [ROOT/mnt/updatesd/ b.info]\n",
     "update-wf 'ROOT/mnt/updatesd/a.wbf' 'ROOT/mnt/updatesd/ b.info'  success !\n"},
    {"RepeatedKeyLastWins", "wf_wbf=old.wbf\nwf_info=b.info\nwf_wbf=a.wbf\n", {}, kCalled, kRan},
    {"KeyOnlyRemovesInherited", "wf_wbf\n", {"wf_wbf=a.wbf", "wf_info=b.info"}, "", ""},
    {"KeyOnlyRemovesEarlierLine", "wf_wbf=a.wbf\nwf_info=b.info\nwf_info\n", {}, "", ""},
    {"InheritedKeysCountToo", "wf_wbf=a.wbf\n", {"wf_info=b.info"}, kCalled, kRan},
    {"EmptyFile", "", {}, "", ""},
    {"EmptyFileInheritedKeys", "", {"wf_wbf=a.wbf", "wf_info=b.info"}, kCalled, kRan},
    {"SeparatorsOnly", "\r\n\n\r\r\n", {}, "", ""},
    {"SeparatorsOnlyInheritedKeys", "\r\n\n\r\r\n", {"wf_wbf=a.wbf", "wf_info=b.info"}, kCalled,
     kRan},
    {"NoFileIgnoresInherited", nullptr, {"wf_wbf=a.wbf", "wf_info=b.info"}, "", ""},
    {"LineCutByReadLimitIsNotTaken", kCutAtReadLimit.c_str(), {}, "", kCutLine},
    {"CutFileNameIsNotTaken", kCutFileName.c_str(), {}, "",
     "wfconf.ini: the line at byte 2038 runs past the 2048 bytes read, not taken\n"},
    {"CutLineDoesNotReplaceAnEarlierOne", kCutLineAfterWholeOne.c_str(), {}, kCalled,
     "wfconf.ini: the line at byte 2039 runs past the 2048 bytes read, not taken\n" +
         std::string(kRan)},
    {"LineEndRightAfterReadLimitIsTaken", kLineEndsAtReadLimit.c_str(), {}, kCalled, kRan},
    {"LineEndAsLastByteReadIsTaken", kLineEndIsLastByteRead.c_str(), {}, kCalled, kRan},
    {"FileOf2048BytesWithoutLastLineEnd", kFileEndsAtReadLimit.c_str(), {}, kCalled, kRan},
    {"ShellCharactersReachToolUnchanged",
     "wf_wbf=my wave $(touch ROOT/pwned) `id`;&|<>*?~#\\n.wbf\n"
     "wf_info=it's \"b\" ''.info\n",
     {},
     "update-wf [ROOT/mnt/updatesd/my wave $(touch ROOT/pwned) `id`;&|<>*?~#\\n.wbf] "
     "[ROOT/mnt/updatesd/it's \"b\" ''.info]\n",
     "update-wf 'ROOT/mnt/updatesd/my wave $(touch ROOT/pwned) `id`;&|<>*?~#\\n.wbf' "
     "'ROOT/mnt/updatesd/it'\\''s \"b\" '\\'''\\''.info'  success !\n"},
    {"EqualsInsideValue", "wf_wbf=a=1.wbf\nwf_info=b.info\n", {},
     "update-wf [ROOT/mnt/updatesd/a=1.wbf] [ROOT/mnt/updatesd/b.info]\n",
     "update-wf 'ROOT/mnt/updatesd/a=1.wbf' 'ROOT/mnt/updatesd/b.info'  success !\n"},
    {"RefusedNames",
     "PATH=/tmp\nIFS=/\nENV=/tmp/e\nBASH_ENV=/tmp/e\nSHELL=/tmp/sh\nSHELLOPTS=xtrace\n"
     "PS4=$(touch ROOT/pwned)\nLD_PRELOAD=/tmp/x.so\nLD_LIBRARY_PATH=/tmp\nLD_\nPATH\n"
     "wf_wbf=a.wbf\nwf_info=b.info\n",
     {},
     kCalled,
     "wfconf.ini: PATH not taken: it controls how commands are started\n"
     "wfconf.ini: IFS not taken: it controls how commands are started\n"
     "wfconf.ini: ENV not taken: it controls how commands are started\n"
     "wfconf.ini: BASH_ENV not taken: it controls how commands are started\n"
     "wfconf.ini: SHELL not taken: it controls how commands are started\n"
     "wfconf.ini: SHELLOPTS not taken: it controls how commands are started\n"
     "wfconf.ini: PS4 not taken: it controls how commands are started\n"
     "wfconf.ini: LD_PRELOAD not taken: it controls how commands are started\n"
     "wfconf.ini: LD_LIBRARY_PATH not taken: it controls how commands are started\n"
     "wfconf.ini: LD_ not taken: it controls how commands are started\n"
     "wfconf.ini: PATH not taken: it controls how commands are started\n" +
         std::string(kRan)},
    {"NamesThatOnlyLookLikeRefusedOnes", "PATH =x\npath=x\nMY_PATH=x\nLD=x\nXLD_X=x\n"
     "wf_wbf=a.wbf\nwf_info=b.info\n", {}, kCalled, kRan},
    {"NoName", "=x\nwf_wbf=a.wbf\nwf_info=b.info\n", {}, kCalled,
     "wfconf.ini: \"=x\" not taken: no name before \"=\"\n" + std::string(kRan)},
    {"AbsoluteValue", "wf_wbf=/etc/passwd\nwf_info=b.info\n", {}, "",
     "wfconf.ini: wf_wbf=/etc/passwd" + std::string(kOutside)},
    {"DotDotValue", "wf_wbf=a.wbf\nwf_info=../../etc/b.info\n", {}, "",
     "wfconf.ini: wf_info=../../etc/b.info" + std::string(kOutside)},
    {"DotDotInsideCmd", "wf_wbf=a.wbf\nwf_info=b.info\nwf_cmd=sub/../../c.cmd\n", {}, "",
     "wfconf.ini: wf_cmd=sub/../../c.cmd" + std::string(kOutside)},
    {"DotDotLastComponent", "wf_wbf=sub/..\nwf_info=b.info\n", {}, "",
     "wfconf.ini: wf_wbf=sub/.." + std::string(kOutside)},
    {"InheritedAbsoluteValue", "wf_wbf=a.wbf\n", {"wf_info=/etc/b.info"}, "",
     "wfconf.ini: wf_info=/etc/b.info" + std::string(kOutside)},
    {"DotsThatStayInside", "wf_wbf=..a.wbf\nwf_info=sub/./..b/b.info\n", {},
     "update-wf [ROOT/mnt/updatesd/..a.wbf] [ROOT/mnt/updatesd/sub/./..b/b.info]\n",
     "update-wf 'ROOT/mnt/updatesd/..a.wbf' 'ROOT/mnt/updatesd/sub/./..b/b.info'  success !\n"},
};

class WaveformConfig : public testing::TestWithParam<WaveformCase> {};

// The tool runs as the file asks, and the environment is the same after.
TEST_P(WaveformConfig, RunsToolAsConfigured)
{
    const WaveformCase& c = GetParam();
    Sandbox s;
    s.enter();
    InheritedEnvironment inherited(c.inherited);
    // A null config leaves the file out, which is not the same as an empty file: with both keys
    // inherited, the empty file still runs the tool and the missing one does not. The rows at the
    // read limit must not contain ROOT, as replacing it would move their bytes.
    if (c.config != nullptr)
        s.write(WAVEFORM_CONFIG + 1, ReplaceRoot(c.config, s.root()));
    // In the row KeyOnlyRemovesInherited this list has wf_wbf=a.wbf. The hook must do without it
    // for its call, so the tool is not run, and yet the variable has to be there again at the
    // comparison below.
    std::vector<std::string> before = EnvironmentNow();

    std::string output = RunHook(s);

    EXPECT_EQ(ReplaceRoot(c.output, s.root()), output);
    EXPECT_EQ(ReplaceRoot(c.calls, s.root()), s.read("var/log/update-wf.log"));
    EXPECT_EQ(before, EnvironmentNow());
    // Some rows carry "$(touch ROOT/pwned)" in a file name or in PS4. The file exists only if a
    // shell ran that text.
    EXPECT_FALSE(file_exists(s.path("pwned")));
}

INSTANTIATE_TEST_SUITE_P(Cases, WaveformConfig, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WaveformCase>& info) {
                             // This becomes part of the test's name, so rows need unique names of
                             // letters and digits; GoogleTest rejects duplicates, blanks and
                             // punctuation.
                             return std::string(info.param.name);
                         });

// The tool sees every piece of the file, none of the refused ones; a tool
// that fails is said to, with its exit status, and the update goes on.
TEST(WaveformTest, ToolSeesPiecesAndAFailedToolIsReported)
{
    Sandbox s;
    s.enter();
    InheritedEnvironment inherited({});
    // InheritedEnvironment clears just the three keys, so a preload set for the test runner itself
    // would reach the stub and be written where "unset" is expected.
    unsetenv("LD_PRELOAD");
    // "${LD_PRELOAD-unset}" gives the word only when the variable does not exist; one that is set
    // but empty would leave the field blank.
    std::string stub = "#!/bin/sh\n"
                       "printf '%s|%s|%s\\n' \"$wf_wbf\" \"$WF_EXTRA\" \"${LD_PRELOAD-unset}\" >> '" +
                       s.root() + "/var/log/env.log'\nexit 1\n";
    ASSERT_EQ(0, sandbox_write_file(s.root(), SANDBOX_UPDATE_WF, stub, 0755));
    s.write(WAVEFORM_CONFIG + 1,
            "WF_EXTRA=extra value\nLD_PRELOAD=/tmp/x.so\nwf_wbf=a.wbf\nwf_info=b.info\n");

    std::string output = RunHook(s);

    EXPECT_EQ("wfconf.ini: LD_PRELOAD not taken: it controls how commands are started\n" +
                  ReplaceRoot("update-wf 'ROOT/mnt/updatesd/a.wbf' 'ROOT/mnt/updatesd/b.info'  "
                              "failed: exit status 1\n",
                              s.root()),
              output);
    // The variable holds the value as the file gives it, while the argument carries the full path.
    // The log is appended to, so its single line also shows that a tool that ran and failed is not
    // started again.
    EXPECT_EQ("a.wbf|extra value|unset\n", s.read("var/log/env.log"));
    EXPECT_EQ(nullptr, getenv("WF_EXTRA"));
}

// Every name a shell or the C library takes as code or as a search path is
// refused, set or removed, in any of its forms; names that only look like
// one are taken.  The tool writes down the environment it was started in.
struct RefusedName {
    const char* name;
    const char* piece;
    const char* refused;  // the name as the refusal gives it; nullptr: taken
    const char* why;
};

void PrintTo(const RefusedName& r, std::ostream* os)
{
    *os << r.piece;
}

// The reasons a refusal can give. Each refused row names the one it expects, so a name refused for
// another reason fails.
const char kStarting[] = "it controls how commands are started";
const char kCode[] = "the shell takes it as code";
const char kLibrary[] = "the C library takes it as a search path or setting";

// Name and value are judged apart. wf_extra is refused for a value that starts with "() {", yet
// taken with "(){" or with that text further on. A "%" inside the name is enough, as "a%b" shows,
// and prefixes include their underscore: MALLOC_ARENA_MAX is refused, MALLOC taken.
const RefusedName kRefusedNames[] = {
    {"ExportedFunction", "BASH_FUNC_update-wf%%=() { touch ROOT/pwned; }", "BASH_FUNC_update-wf%%", kCode},
    {"ExportedFunctionPrefix", "BASH_FUNC_reboot=() { :; }", "BASH_FUNC_reboot", kCode},
    {"PercentInName", "update-wf%%=() { :; }", "update-wf%%", kCode},
    {"PercentInsideName", "a%b=1", "a%b", kCode},
    {"FunctionBodyValue", "wf_extra=() { touch ROOT/pwned; }", "wf_extra", kCode},
    {"PromptCommand", "PROMPT_COMMAND=touch ROOT/pwned", "PROMPT_COMMAND", kCode},
    {"Bashopts", "BASHOPTS=extdebug", "BASHOPTS", kStarting},
    {"Globignore", "GLOBIGNORE=*", "GLOBIGNORE", kStarting},
    {"Cdpath", "CDPATH=/tmp", "CDPATH", kStarting},
    {"BashXtracefd", "BASH_XTRACEFD=1", "BASH_XTRACEFD", kStarting},
    {"PosixlyCorrect", "POSIXLY_CORRECT=1", "POSIXLY_CORRECT", kStarting},
    {"GconvPath", "GCONV_PATH=/tmp", "GCONV_PATH", kLibrary},
    {"GetconfDir", "GETCONF_DIR=/tmp", "GETCONF_DIR", kLibrary},
    {"GlibcTunables", "GLIBC_TUNABLES=glibc.malloc.check=3", "GLIBC_TUNABLES", kLibrary},
    {"Hostaliases", "HOSTALIASES=/tmp/h", "HOSTALIASES", kLibrary},
    {"Localdomain", "LOCALDOMAIN=example.org", "LOCALDOMAIN", kLibrary},
    {"Locpath", "LOCPATH=/tmp", "LOCPATH", kLibrary},
    {"MallocCheck", "MALLOC_CHECK_=3", "MALLOC_CHECK_", kLibrary},
    {"MallocArenaMax", "MALLOC_ARENA_MAX=1", "MALLOC_ARENA_MAX", kLibrary},
    {"NisPath", "NIS_PATH=/tmp", "NIS_PATH", kLibrary},
    {"Nlspath", "NLSPATH=/tmp/%N", "NLSPATH", kLibrary},
    {"ResolvHostConf", "RESOLV_HOST_CONF=/tmp/r", "RESOLV_HOST_CONF", kLibrary},
    {"ResOptions", "RES_OPTIONS=debug", "RES_OPTIONS", kLibrary},
    {"Tmpdir", "TMPDIR=/tmp/x", "TMPDIR", kLibrary},
    {"Tzdir", "TZDIR=/tmp", "TZDIR", kLibrary},
    {"TmpdirRemoved", "TMPDIR", "TMPDIR", kLibrary},
    {"ExportedFunctionRemoved", "BASH_FUNC_x%%", "BASH_FUNC_x%%", kCode},
    // Taken: not one of those names, or not a function's body.
    {"NotMallocPrefix", "MALLOC=1", nullptr, nullptr},
    {"OtherTmpdir", "MY_TMPDIR=/tmp/x", nullptr, nullptr},
    {"NotBashFuncPrefix", "BASH_FUNCX=1", nullptr, nullptr},
    {"NotAFunctionBody", "wf_extra=(){ :; }", nullptr, nullptr},
    {"FunctionBodyLater", "wf_extra=x () { :; }", nullptr, nullptr},
};

class RefusedNameTest : public testing::TestWithParam<RefusedName> {};

TEST_P(RefusedNameTest, IsNeitherSetNorRemoved)
{
    const RefusedName& row = GetParam();
    Sandbox s;
    s.enter();
    InheritedEnvironment inherited({});
    // This stub lists its whole environment, one NAME=VALUE to a line, instead of its arguments.
    // Those are still seen in the command line the hook prints.
    ASSERT_EQ(0, sandbox_write_file(s.root(), SANDBOX_UPDATE_WF,
                                    "#!/bin/sh\n/usr/bin/env > '" + s.root() + "/var/log/env.txt'\n",
                                    0755));
    std::string piece = ReplaceRoot(row.piece, s.root());
    s.write(WAVEFORM_CONFIG + 1, piece + "\nwf_wbf=a.wbf\nwf_info=b.info\n");
    std::vector<std::string> before = EnvironmentNow();

    std::string output = RunHook(s);

    std::string refusal =
        row.refused ? std::string("wfconf.ini: ") + row.refused + " not taken: " + row.why + "\n" : "";
    // The tool runs in every row: a refused line is dropped alone and does not stop the update.
    EXPECT_EQ(refusal + ReplaceRoot(kRan, s.root()), output);
    std::string seen = s.read("var/log/env.txt");
    // A bare name asks for a removal and leaves no NAME=VALUE line to look for, so for TMPDIR and
    // BASH_FUNC_x%% the refusal message above is the check.
    if (piece.find('=') != std::string::npos) {
        // Works in both directions: a taken piece must be found and a refused one must not. The
        // line ends on both sides keep MALLOC=1 from matching inside a longer entry such as
        // MALLOC=10.
        EXPECT_EQ(row.refused == nullptr, seen.find("\n" + piece + "\n") != std::string::npos)
            << seen;
    }
    EXPECT_EQ(before, EnvironmentNow());
    EXPECT_FALSE(file_exists(s.path("pwned")));
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedNameTest, testing::ValuesIn(kRefusedNames),
                         [](const testing::TestParamInfo<RefusedName>& info) {
                             return std::string(info.param.name);
                         });

// The limit holds for the line the shell is given, quotes escaped and the
// sandbox root included; a line one character too long is not run at all.
TEST(WaveformTest, CommandLineOf255CharactersRunsOneMoreDoesNot)
{
    Sandbox s;
    s.enter();
    InheritedEnvironment inherited({});
    std::string dir = s.root() + "/mnt/updatesd/";
    // update-wf 'DIR<value>' 'DIRb.info' 
    size_t fixed = std::string("update-wf '" + dir + "' '" + dir + "b.info' ").size();
    // The row lengths are unsigned: with a root so long that fixed passed 253, 253 - fixed would
    // wrap round to a huge size.
    ASSERT_LT(fixed + 10, 255u) << "sandbox root too long for this test";
    // With fixed at 100 the values have 155, 156 and 2 + 153 = 155 characters. The last is as long
    // as the first, but its quote grows from 1 character to 4, so its line comes to 258 and is not
    // run.
    struct {
        std::string value;
        bool runs;
    } rows[] = {
        {std::string(255 - fixed, 'w'), true},
        {std::string(256 - fixed, 'w'), false},
        // Three characters more once its quote is written '\''.
        {"q'" + std::string(253 - fixed, 'w'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // The record of the first row, which does run, would otherwise still be there when the
        // next rows check that no file exists.
        unlink(s.path("var/log/update-wf.log").c_str());
        s.write(WAVEFORM_CONFIG + 1, "wf_wbf=" + row.value + "\nwf_info=b.info\n");

        std::string output = RunHook(s);

        if (row.runs) {
            std::string line = "update-wf '" + dir + row.value + "' '" + dir + "b.info' ";
            ASSERT_EQ(255u, line.size());
            EXPECT_EQ(line + " success !\n", output);
            EXPECT_EQ("update-wf [" + dir + row.value + "] [" + dir + "b.info]\n",
                      s.read("var/log/update-wf.log"));
        } else {
            EXPECT_EQ("wfconf.ini: update-wf command line longer than 255 characters, not run\n",
                      output);
            EXPECT_FALSE(file_exists(s.path("var/log/update-wf.log")));
        }
        // Holds for the rows that are not run as well: giving up on the line must still take the
        // keys back out of the environment.
        EXPECT_EQ(nullptr, getenv("wf_wbf"));
    }
}

// Two attempts a second apart, then the update goes on without a message.
TEST(WaveformTest, MissingToolPrintsNothing)
{
    SandboxOptions options;
    options.withUpdateWf = false;
    Sandbox s(options);
    s.enter();
    InheritedEnvironment inherited({});
    s.write(WAVEFORM_CONFIG + 1, "wf_wbf=a.wbf\nwf_info=b.info\n");
    std::vector<std::string> before = EnvironmentNow();

    // Unlike a tool that runs and fails, one that is missing leaves not even the command line in
    // the output. The environment must come back on this path too.
    EXPECT_EQ("", RunHook(s));
    EXPECT_EQ(before, EnvironmentNow());
}

}  // namespace
