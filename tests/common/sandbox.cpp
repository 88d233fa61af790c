/*
 * Runs programs for the tests and gives back their exit status and output. Each run goes through
 * run_program, which passes input and output through files in a temporary folder of its own;
 * run_tool and Sandbox::run_updater only build its arguments. A Sandbox points a child at its root
 * through UPDATER_ROOT, while enter changes this process's own environment, which the destructor
 * then undoes. Failures to set up or write throw, whereas reads give back what they got, which may
 * be nothing.
 */
#include "tests/common/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/platform.h"

extern char** environ;

const char* const kUpdaterName = "updater";

// A file that cannot be opened gives the same empty string as an empty one; file_exists tells a
// missing file from an empty one.
std::string read_file(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

void write_file(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        close(fd);
        throw std::runtime_error("short write to " + path);
    }
    close(fd);
}

// The buffer starts at the full length and is cut to what pread returned: 64 bytes asked for 10
// before the end give 10, and a failed read gives an empty string.
std::string read_range(const std::string& path, uint64_t offset, size_t length)
{
    std::string out(length, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    ssize_t n = pread(fd, &out[0], length, (off_t)offset);
    close(fd);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Opens without O_CREAT or O_TRUNC: the file must exist already, and the bytes around the range
// stay as they are.
void write_range(const std::string& path, uint64_t offset, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), (off_t)offset) != (ssize_t)bytes.size())
        throw std::runtime_error("cannot write into " + path);
    close(fd);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

static std::string make_temp_dir()
{
    std::string templ = "/tmp/updater-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Blocks until the child ends. posix_spawn does no PATH search, so argv[0], or `program` when
// given, must be a path. If the spawn fails, the status stays -1.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, const std::string& program)
{
    std::string dir = make_temp_dir();
    // Output goes to files, not pipes, so a child can write more than a pipe holds while this
    // process only waits for it.
    std::string outPath = dir + "/out", errPath = dir + "/err", inPath = dir + "/in";
    write_file(inPath, input);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Compares up to and including the '=': "PATH=/x" drops an inherited "PATH=/usr/bin" but
        // leaves "PATH_INFO=1" alone.
        for (const std::string& add : env)
            if (entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            envStrings.push_back(entry);
    }
    for (const std::string& add : env)
        envStrings.push_back(add);

    // These arrays point into argv and envStrings, so both must stay unchanged until the spawn;
    // envStrings is filled first because growing it could move its strings.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Nothing else: what the program passes on to its commands is its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    RunResult result;
    if (posix_spawn(&pid, program.empty() ? args[0] : program.c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by signal 11 gives 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(outPath);
    result.err = read_file(errPath);
    // rmdir removes only an empty folder, so the three files go first.
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    unlink(inPath.c_str());
    rmdir(dir.c_str());
    return result;
}

// "Jun  8 2011" at text[i]?
static bool is_build_date(const std::string& t, size_t i)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The date is 11 characters long; this bound keeps the fixed offsets below inside the string.
    if (i + 11 > t.size())
        return false;
    bool month = false;
    for (const char* m : months)
        month = month || t.compare(i, 3, m) == 0;
    auto digit = [&](size_t k) { return t[i + k] >= '0' && t[i + k] <= '9'; };
    return month && t[i + 3] == ' ' && (t[i + 4] == ' ' || digit(4)) && digit(5) && t[i + 6] == ' ' &&
           digit(7) && digit(8) && digit(9) && digit(10);
}

// "04:03:07" at text[i]?
static bool is_build_time(const std::string& t, size_t i)
{
    if (i + 8 > t.size())
        return false;
    for (size_t k = 0; k < 8; ++k) {
        bool colon = k == 2 || k == 5;
        if (colon ? t[i + k] != ':' : !(t[i + k] >= '0' && t[i + k] <= '9'))
            return false;
    }
    return true;
}

// Steps over a whole stamp at once: "Jun  8 2011-04:03:07" becomes "DATE-TIME". Only the shape is
// checked, so "99:99:99" counts as a time too.
std::string scrub_build_stamp(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (is_build_date(text, i)) {
            out += "DATE";
            i += 11;
        } else if (is_build_time(text, i)) {
            out += "TIME";
            i += 8;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// m_dir is declared before m_root, so its folder exists when m_root is taken from it, and its
// destructor still runs when this throws.
Sandbox::Sandbox(const SandboxOptions& options) : m_root(m_dir.dir())
{
    std::string error;
    if (sandbox_create(m_root, options, &error) != 0)
        throw std::runtime_error("sandbox: " + error);
}

// platform_init comes last so that it sees the restored environment. m_dir is destroyed after this
// body, so the folder outlasts these steps.
Sandbox::~Sandbox()
{
    if (m_entered) {
        unsetenv("UPDATER_ROOT");
        setenv("PATH", m_savedPath.c_str(), 1);
        platform_init();
    }
}

void Sandbox::write(const std::string& rel, const std::string& bytes) const
{
    if (sandbox_write_file(m_root, rel, bytes) != 0)
        throw std::runtime_error("cannot write " + rel);
}

RunResult Sandbox::run_updater(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) const
{
    // The updater sees the device's name as argv[0] wherever it really is.
    std::string emulator = UPDATER_EMULATOR;
    std::vector<std::string> argv;
    // With an emulator, argv[0] is the emulator itself and the updater's name follows "-0";
    // without one, run_program gets UPDATER_BIN as the file to run.
    if (!emulator.empty())
        argv = {emulator, "-0", kUpdaterName, UPDATER_BIN};
    else
        argv = {kUpdaterName};
    for (const std::string& a : args)
        argv.push_back(a);
    std::vector<std::string> fullEnv = {"UPDATER_ROOT=" + m_root};
    for (const std::string& e : env)
        fullEnv.push_back(e);
    return run_program(argv, fullEnv, "", emulator.empty() ? UPDATER_BIN : "");
}

void Sandbox::enter()
{
    const char* path = getenv("PATH");
    m_savedPath = path ? path : "/usr/bin:/bin";
    setenv("UPDATER_ROOT", m_root.c_str(), 1);
    // Set before platform_init, so that the destructor restores the environment even when this
    // throws.
    m_entered = true;
    // A refused root must not leave the test on this PC's own devices.
    if (platform_init() != 0)
        throw std::runtime_error("the platform refuses the sandbox " + m_root);
}

RunResult run_tool(const char* program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string asan_options_without_leak_check()
{
    const char* asan = getenv("ASAN_OPTIONS");
    // run_program drops the inherited entry, so its options are carried over here: "verbosity=1"
    // gives "ASAN_OPTIONS=verbosity=1:detect_leaks=0".
    return std::string("ASAN_OPTIONS=") + (asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
           "detect_leaks=0";
}
