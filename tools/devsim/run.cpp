// devsim run: an update on a sandbox device, as the reader does it.  The
// package goes on the update card, the updater runs as the update
// environment starts it, and when it has set the reboot flag and rebooted,
// it runs once more with the same package, as after the device's restart.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "platform/paths.h"
#include "tools/common/cli.h"
#include "tools/common/device_versions.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/sandbox_root.h"
#include "tools/devsim/screen.h"
#include "updater/commands.h"
#include "updater/update.h"

static const char WHO[] = "devsim run";

enum {
    // A two-stage update needs two; a module that never reads back right
    // would restart the device for ever.
    MAX_STAGES = 3,
    // The updater's path buffer holds this many bytes, NUL included.
    UPDATE_FILE_MAX = 256,
};

void devsim_run_usage(FILE* out)
{
    fprintf(out,
            "usage: devsim run ROOT PKG [--factory] [--verbose] [--updater PATH]\n\n"
            "Copies the package PKG onto the sandbox's update card (ROOT/mnt/updatesd/,\n"
            "under PKG's file name) and runs the updater on it as the reader's update\n"
            "environment does: \"updater 0 /mnt/updatesd/NAME\" (--factory: 1), with\n"
            "UPDATER_ROOT=ROOT.  When a run has set the reboot flag to 1 and rebooted,\n"
            "the updater runs again with the same package, as after the device's\n"
            "restart (at most %d runs).  For each stage it tells the exit status, the\n"
            "modules written (from the updater's \"Updating ...\" lines), the LED and\n"
            "the reboot, and keeps the updater's whole output in\n"
            "ROOT/var/log/updater-stageN.log.  Then it draws the panel into\n"
            "ROOT/screen.png.\n\n"
            "  --factory      factory mode: everything in one run, no reboot, LED 3\n"
            "  --verbose      show the updater's output as it runs, too\n"
            "  --updater PATH the updater to run; else $DEVSIM_UPDATER, else the\n"
            "                 updater next to devsim\n\n"
            "ROOT must be a sandbox device made by devsim init.  Exit status 0 when the\n"
            "update came to its end (\"The End\") with every module read back right,\n"
            "1 otherwise.\n",
            MAX_STAGES);
}

// The updater beside this program, from /proc/self/exe.
static std::string updater_beside_me()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string path = self;
    return path.substr(0, path.rfind('/') + 1) + "updater";
}

static int copy_file(const std::string& from, const std::string& to, std::string* error)
{
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0) {
        *error = "cannot read " + from + ": " + strerror(errno);
        return -1;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        *error = "cannot write " + to + ": " + strerror(errno);
        close(in);
        return -1;
    }
    char buf[1 << 16];
    ssize_t n;
    int rc = 0;
    while (rc == 0 && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 || write(out, buf, (size_t)n) != n) {
            *error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
            rc = -1;
        }
    }
    close(in);
    if (close(out) != 0 && rc == 0) {
        *error = "cannot write " + to + ": " + strerror(errno);
        rc = -1;
    }
    return rc;
}

static bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

static size_t line_count(const std::string& path)
{
    std::string text = sandbox_read_text(path);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

struct StageRun {
    int status = -1;  // exit status, or 128 + signal
    bool signalled = false;
    std::string output;  // standard output and error, as they came
    double seconds = 0;
};

// Runs the updater with UPDATER_ROOT=root, its output into `logPath` (and
// onto ours with `echo`).  0, or -1 with *error when it could not be started.
static int run_updater(const std::string& updater, const std::string& root,
                       const std::vector<std::string>& args, const std::string& logPath, bool echo,
                       StageRun* run, std::string* error)
{
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log < 0) {
        *error = "cannot write " + logPath + ": " + strerror(errno);
        return -1;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        close(log);
        return -1;
    }
    fflush(stdout);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start the updater: ") + strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(log);
        return -1;
    }
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(log);
        setenv("UPDATER_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(NULL);
        execv(updater.c_str(), argv.data());
        fprintf(stderr, "devsim run: cannot run %s: %s\n", updater.c_str(), strerror(errno));
        _exit(127);
    }
    close(pipeFds[1]);
    char buf[1 << 14];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        run->output.append(buf, (size_t)n);
        if (write(log, buf, (size_t)n) != n) {
            // The account still has the output; the log says less.
        }
        if (echo)
            fwrite(buf, 1, (size_t)n, stdout);
    }
    close(pipeFds[0]);
    close(log);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    run->seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    run->signalled = WIFSIGNALED(status);
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}

struct StageAccount {
    std::vector<int> written;  // read back right
    std::vector<int> failed;   // the writer complained
    bool theEnd = false;
    bool restart = false;   // ended for the second stage
    bool badPackage = false;
    bool partitioned = false;  // got as far as the eMMC
    std::string failedLine;
};

static void read_account(const std::string& out, StageAccount* a)
{
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // The updater prints the module's writing message just before its
        // writer runs.
        size_t at = out.find(g_stepTexts[m].writing);
        if (at == std::string::npos)
            continue;
        // The writer's own lines run up to the next module's heading or the
        // version table's write.
        size_t end = out.find("\n\n[ ", at);
        size_t version = out.find("Updating Version...", at);
        if (version < end)
            end = version;
        std::string writer = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool ok = writer.find("offset = ") != std::string::npos &&
                  writer.find("ERROR") == std::string::npos &&
                  writer.find("has no room") == std::string::npos;
        (ok ? a->written : a->failed).push_back(m);
    }
    a->theEnd = out.find("The End") != std::string::npos;
    a->badPackage = out.find("Bad update package") != std::string::npos;
    a->partitioned = out.find("[Built-in Memory]") != std::string::npos;
    // "Updating Version..." at the start of a line is the first stage's;
    // the end of a whole update prints it after dots.
    a->restart = out.find("\nUpdating Version...") != std::string::npos;
    size_t failed = out.find("Update FAILED");
    if (failed != std::string::npos)
        a->failedLine = out.substr(failed, out.find("  !", failed) - failed);
}

static std::string module_list(const std::vector<int>& modules)
{
    std::string text;
    for (int m : modules)
        text += (text.empty() ? "" : ", ") + std::string(g_modulePlaces[m].name);
    return text.empty() ? "nothing" : text;
}

static std::string status_text(const StageRun& run, const StageAccount& a, bool voltageMarker)
{
    std::string status = std::to_string(run.status);
    if (run.signalled)
        return "killed by signal " + std::to_string(run.status - 128);
    if (run.status == 2)
        return status + ": the updater refused to start (see the log)";
    if (run.status == 0 && voltageMarker && !a.partitioned)
        return status + ": mnt/updatesd/chvolt.txt is there, so it only adjusted the voltage";
    if (run.status == 0 && a.restart)
        return status + ": first stage done, the device restarts for the second";
    if (a.theEnd)
        return status + ": The End (a finished update ends with 1)";
    if (!a.failedLine.empty())
        return status + ": " + a.failedLine;
    if (a.badPackage)
        return status + ": bad update package, nothing written";
    if (run.status == 1)
        return status + ": failure end (the package could not be opened, or no eMMC)";
    return status;
}

// "boot 3, hard info 0, ..." from the sandbox's version table.
static std::string versions_text(const std::string& root)
{
    BuiltinInfoGetter store;
    DeviceVersions info;
    std::string error;
    if (device_read_versions(root, store, &info, &error) != 0)
        return "(" + error + ")";
    if (!store.HasBuiltinInfo())
        return "no version table";
    std::string text;
    for (int m = 0; m < MODULE_COUNT; ++m)
        text += (m ? ", " : "") + std::string(g_modulePlaces[m].tag) + " " +
                std::to_string(store.GetVersion(m));
    return text;
}

static const CliArgTable ARGUMENTS = {WHO, devsim_run_usage, {"--factory", "--verbose"},
                                      {"--updater"}, 2, 2, NULL,
                                      "give a sandbox ROOT and a package PKG"};

int devsim_run(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    bool factory = args.has("--factory");
    bool verbose = args.has("--verbose");

    std::string root;
    std::string problem = sandbox_root_check(args.positional[0], &root);
    if (!problem.empty())
        return cli_failure(WHO, problem);

    const std::string& package = args.positional[1];
    struct stat st;
    if (stat(package.c_str(), &st) != 0)
        return cli_failure(WHO, "cannot read " + package + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        return cli_failure(WHO, package + " is not a file");
    std::string name = package.substr(package.rfind('/') + 1);
    std::string devicePath = std::string(UPDATE_DIR) + name;
    if (devicePath.size() >= UPDATE_FILE_MAX)
        return cli_usage_error(WHO, devsim_run_usage,
                               "the updater takes a package path shorter than 256 characters; " +
                                   devicePath + " has " + std::to_string(devicePath.size()));

    std::string updater;
    if (args.values.count("--updater"))
        updater = args.values["--updater"];
    else if (getenv("DEVSIM_UPDATER") != NULL && *getenv("DEVSIM_UPDATER") != '\0')
        updater = getenv("DEVSIM_UPDATER");
    else
        updater = updater_beside_me();
    if (updater.empty() || access(updater.c_str(), X_OK) != 0)
        return cli_failure(WHO, "cannot run the updater " + (updater.empty() ? "(none found)" : updater) +
                                    "; build it (make) or name it with --updater PATH");

    std::string card = root + UPDATE_DIR + name;
    if (!same_file(package, card) && copy_file(package, card, &error) != 0)
        return cli_failure(WHO, error);

    std::string logDir = root + "/var/log/";
    for (int s = 1; s <= MAX_STAGES; ++s)
        unlink((logDir + "updater-stage" + std::to_string(s) + ".log").c_str());
    std::string rebootLog = logDir + "reboot.log";
    bool voltageMarker = access((root + UPDATE_DIR "chvolt.txt").c_str(), F_OK) == 0;

    printf("%s on %s, %s mode\n", package.c_str(), root.c_str(), factory ? "factory" : "normal");
    bool finished = false, allRead = true;
    int stage = 1;
    for (;; ++stage) {
        std::vector<std::string> argvUpdater = {"updater", factory ? "1" : "0", devicePath};
        printf("\nstage %d: updater %s %s\n", stage, argvUpdater[1].c_str(), devicePath.c_str());
        size_t reboots = line_count(rebootLog);
        std::string logPath = logDir + "updater-stage" + std::to_string(stage) + ".log";
        StageRun run;
        if (run_updater(updater, root, argvUpdater, logPath, verbose, &run, &error) != 0)
            return cli_failure(WHO, error);
        StageAccount account;
        read_account(run.output, &account);
        std::string led = sandbox_read_line(root + LED_BRIGHTNESS);
        std::string flag = sandbox_read_line(root + REBOOT_FLAG);
        bool rebooted = line_count(rebootLog) > reboots;
        bool again = rebooted && flag == "1";

        if (verbose)
            printf("\n");
        printf("  exit status  %s\n", status_text(run, account, voltageMarker).c_str());
        printf("  written      %s\n", module_list(account.written).c_str());
        if (!account.failed.empty())
            printf("  FAILED       %s (the writer's complaint is in the log)\n",
                   module_list(account.failed).c_str());
        printf("  LED          %s\n", led.empty() ? "(not set)" : led.c_str());
        if (!rebooted)
            printf("  reboot       no, reboot flag %s\n", flag.c_str());
        else if (again)
            printf("  reboot       yes, reboot flag 1: the device runs the update again\n");
        else
            printf("  reboot       yes, reboot flag %s: the device starts its system\n", flag.c_str());
        printf("  output       %s (%.1f s)\n", logPath.c_str(), run.seconds);

        allRead = allRead && account.failed.empty();
        finished = account.theEnd && !again;
        if (!again)
            break;
        if (stage == MAX_STAGES) {
            printf("\nstopped after %d stages: the device keeps asking for another run\n", stage);
            finished = false;
            break;
        }
    }

    std::string screen = root + "/screen.png";
    unlink(screen.c_str());
    if (sandbox_screen_png(root, screen, false, &error) != 0) {
        fprintf(stderr, "%s: no screen picture: %s\n", WHO, error.c_str());
        finished = false;
    }
    printf("\nversion table  %s\n", versions_text(root).c_str());
    if (access(screen.c_str(), F_OK) == 0)
        printf("screen         %s\n", screen.c_str());
    if (finished && allRead) {
        printf("update done in %d stage%s\n", stage, stage == 1 ? "" : "s");
        return CLI_OK;
    }
    printf("update NOT done: see the logs above\n");
    return CLI_FAILED;
}
