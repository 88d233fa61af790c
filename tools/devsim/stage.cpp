/*
 * Runs a program in a child process, copies what it prints into a log and into memory, and works
 * out from that text what the update did. stage_exec fills a StageRun, stage_read_account turns
 * its output into a StageAccount, and the printing and judging functions take both inside a
 * StageReport, together with the LED, reboot flag and reboot. The account rests on fixed phrases
 * in the output, so a changed message in the updater changes the result here. Nothing is kept
 * between calls: stage_go_on carries its running result in the caller's variables.
 */
#include "tools/devsim/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "fixtures/stdout_capture.h"
#include "platform/paths.h"
#include "tools/common/cli.h"
#include "tools/common/device_versions.h"
#include "tools/devsim/card_reads.h"
#include "updater/update.h"

// The monotonic clock does not jump when the wall clock is set. A negative nanosecond part
// corrects itself: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
static double seconds_since(const struct timespec& start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

int stage_exec(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& logPath, bool echo,
               int timeoutSeconds, StageRun* run, std::string* error, const struct stat* counted)
{
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (log < 0) {
        *error = "cannot write " + logPath + ": " + strerror(errno);
        return -1;
    }
    // The program's output, and where a count comes back.
    int pipeFds[2] = {-1, -1}, countFds[2] = {-1, -1};
    // The second pipe is made only for a counted run. When it fails, the first pipe's ends are
    // open and are closed below with the log.
    if (pipe(pipeFds) != 0 || (counted != NULL && pipe(countFds) != 0)) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        for (int fd : {pipeFds[0], pipeFds[1], log})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    // Empties the buffer before the fork, so the child starts without a copy of text still waiting
    // to be printed.
    fflush(stdout);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        *error = "cannot start " + program + ": " + strerror(errno);
        for (int fd : {pipeFds[0], pipeFds[1], countFds[0], countFds[1], log})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    if (pid == 0) {
        if (counted != NULL)
            close(countFds[0]);
        // The updater gets standard input, output and error, nothing else.
        int none = open("/dev/null", O_RDONLY);
        // When standard input was closed already, open returns 0 and /dev/null is in place without
        // a dup2; closing it then would undo that.
        if (none > 0) {
            dup2(none, 0);
            close(none);
        }
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(log);
        // putenv keeps the pointer instead of copying the text. The strings belong to `env`, which
        // stays alive in the child until the program replaces it.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(NULL);
        if (counted != NULL)
            card_reads_exec(program.c_str(), argv.data(), *counted, countFds[1]);
        // Reached without a count, or when card_reads_exec returns. Standard error is the pipe by
        // now, so the message after a failed execv ends up in the log.
        execv(program.c_str(), argv.data());
        fprintf(stderr, "devsim: cannot run %s: %s\n", program.c_str(), strerror(errno));
        // _exit leaves out the exit handlers and buffers inherited from devsim; 127 is the shell's
        // status for a command that could not be run.
        _exit(127);
    }
    // The read below sees the end of the output only once every write end is closed, this copy
    // included. The same holds for the count's pipe, whose read would otherwise wait for ever when
    // no count was written.
    close(pipeFds[1]);
    if (counted != NULL)
        close(countFds[1]);
    char buf[1 << 14];
    for (;;) {
        int wait = -1;
        if (timeoutSeconds > 0) {
            // The time left is worked out anew on each turn, so a program that keeps printing
            // cannot stretch its limit.
            double left = timeoutSeconds - seconds_since(start);
            if (left <= 0) {
                kill(pid, SIGKILL);
                run->timedOut = true;
                break;
            }
            // Rounded up, so that the last fraction of a millisecond does not become a wait of 0
            // and a busy loop: 47.5 s left gives 47501, 0.0004 s gives 1.
            wait = (int)(left * 1000) + 1;
        }
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        // Time ran out in poll; the next turn finds nothing left and kills the program. Without a
        // limit, wait is -1 and poll does not return 0.
        if (ready == 0)
            continue;
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the last write end was closed, normally because the program ended.
        if (n <= 0)
            break;
        run->output.append(buf, (size_t)n);
        if (write(log, buf, (size_t)n) != n) {
            // The account still has the output; the log says less.
        }
        if (echo) {
            fwrite(buf, 1, (size_t)n, stdout);
            fflush(stdout);
        }
    }
    close(pipeFds[0]);
    close(log);
    int status = 0;
    // Reaps the child on the timeout path too, and tries again after a signal, since `status` is
    // only filled by a wait that succeeds.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->seconds = seconds_since(start);
    run->signalled = WIFSIGNALED(status);
    // The shell's way of putting both into one number: exit status 1 stays 1, death by signal 9
    // gives 137. status_text subtracts the 128 again.
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (counted != NULL) {
        // Nothing when the count was lost: the program ran untraced, or
        // was killed with its tracer.
        char count[32] = "";
        ssize_t n = read(countFds[0], count, sizeof count - 1);
        char* end = NULL;
        // A count needs at least one digit and its newline. The newline shows that the number
        // arrived whole: "4096\n" gives 4096, while a cut "40" gives -1.
        long long bytes = n > 1 ? strtoll(count, &end, 10) : -1;
        run->cardRead = end != NULL && *end == '\n' ? bytes : -1;
        close(countFds[0]);
    }
    return 0;
}

void stage_read_account(const std::string& out, StageAccount* a)
{
    // A module whose writing message is missing goes into neither list. Both lists are appended to
    // in module order, so `a` has to come in fresh.
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // The updater prints the module's writing message just before its
        // writer runs.
        size_t at = out.find(g_stepTexts[m].writing);
        if (at == std::string::npos)
            continue;
        // The writer's own lines run up to the next module's heading or the
        // version table's write.
        size_t end = out.find("\n\n[ ", at);
        // npos is the largest size_t, so this comparison also works when no next heading was
        // found, and a missing version line never moves the end.
        size_t version = out.find("Updating Version...", at);
        if (version < end)
            end = version;
        std::string writer = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Success needs the offset line as well as the absence of complaints, so a writer that
        // stopped before printing it counts as failed.
        bool ok = writer.find("offset = ") != std::string::npos &&
                  writer.find("ERROR") == std::string::npos &&
                  writer.find("has no room") == std::string::npos;
        (ok ? a->written : a->failed).push_back(m);
    }
    // Only the updater's own closing lines, as the last thing it printed:
    // the words alone can come from a package's name or from wfconf.ini.
    static const std::string theEnd = UPDATE_THE_END_TEXT;
    // The size test comes first because the subtraction would wrap round on an output shorter than
    // the closing text.
    a->theEnd = out.size() >= theEnd.size() &&
                out.compare(out.size() - theEnd.size(), theEnd.size(), theEnd) == 0;
    size_t bad = out.find("Bad update package");
    a->badPackage = bad != std::string::npos;
    // The updater names why in the line before.
    if (a->badPackage && bad > 1) {
        // bad - 1 is the newline before the phrase, so the search starts at the last character of
        // the line above. In "no file\nBad update package" bad is 8, no earlier newline is found,
        // and 7 characters from 0 give "no file".
        size_t start = out.rfind('\n', bad - 2);
        a->badReason = out.substr(start == std::string::npos ? 0 : start + 1,
                                  bad - 1 - (start == std::string::npos ? 0 : start + 1));
    }
    a->partitioned = out.find("[Built-in Memory]") != std::string::npos;
    // "Updating Version..." at the start of a line is the first stage's;
    // the end of a whole update prints it after dots.
    a->restart = out.find("\nUpdating Version...") != std::string::npos;
    // Keeps the text up to the two spaces and the exclamation mark. Without them the length
    // exceeds what is left, and substr stops at the end of the output.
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

// The first case that fits wins, so the order counts: a run killed for its time also ends by a
// signal and must be told as a timeout, and the closing lines are looked at before the signs of
// failure.
static std::string status_text(const StageRun& run, const StageAccount& a, bool voltageMarker)
{
    std::string status = std::to_string(run.status);
    if (run.timedOut)
        return "stopped after " + std::to_string((int)run.seconds) + " s: it did not end in time";
    if (run.signalled)
        return "killed by signal " + std::to_string(run.status - 128);
    if (run.status == 2)
        return status + ": the updater refused to start (see the log)";
    if (run.status == 0 && voltageMarker && !a.partitioned)
        return status + ": " + (VOLTAGE_MARKER + 1) + " is there, so it only adjusted the voltage";
    if (run.status == 0 && a.restart)
        return status + ": first stage done, the device restarts for the second";
    if (a.theEnd)
        return status + ": The End (a finished update ends with 1)";
    if (!a.failedLine.empty())
        return status + ": " + a.failedLine;
    if (a.badPackage)
        return status + ": bad update package, nothing written" +
               (a.badReason.empty() ? "" : " (" + a.badReason + ")");
    if (run.status == 1)
        return status + ": failure end (the package could not be opened, or no eMMC)";
    return status;
}

// A complete update ends with status 1, not 0, so the status alone cannot tell it from a failure;
// the closing lines and the device's state have to agree with it.
bool stage_ended_complete(const StageReport& r, bool factory)
{
    if (!r.account.theEnd || r.run.signalled || r.run.timedOut || r.run.status != 1)
        return false;
    return factory ? r.led == "3" && !r.rebooted : r.rebooted && r.flag == "0";
}

std::string stage_unrecorded_text(const std::string& device, const std::string& package)
{
    UpdatePackageInfoGetter reader;
    int read = -1;
    FILE* file = fopen(package.c_str(), "r");
    if (file != NULL) {
        stdout_captured([&] { read = reader.Init(file); });
        fclose(file);
    }
    BuiltinInfoGetter store;
    DeviceVersions info;
    std::string error;
    bool table = device_read_versions(device, store, &info, &error) == 0 && store.HasBuiltinInfo();
    std::vector<int> missing;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const UpdatePackageInfoGetter::Package& p = reader.GetPackage(m);
        // An unreadable package lists every module, so it can never pass as recorded. Size 0 means
        // the package does not carry the module; without a version table each carried module is
        // missing.
        if (read < 0 || (p.size > 0 && (!table || store.GetVersion(m) != p.version)))
            missing.push_back(m);
    }
    return missing.empty() ? "" : module_list(missing);
}

std::string stage_versions_text(const std::string& device)
{
    BuiltinInfoGetter store;
    DeviceVersions info;
    std::string error;
    if (device_read_versions(device, store, &info, &error) != 0)
        return "(" + error + ")";
    if (!store.HasBuiltinInfo())
        return "no version table";
    std::string text;
    for (int m = 0; m < MODULE_COUNT; ++m)
        text += (m ? ", " : "") + std::string(g_modulePlaces[m].tag) + " " +
                std::to_string(store.GetVersion(m));
    return text;
}


void stage_print(const StageReport& r)
{
    printf("  exit status  %s\n", status_text(r.run, r.account, r.voltageMarker).c_str());
    printf("  written      %s\n", module_list(r.account.written).c_str());
    if (!r.account.failed.empty())
        printf("  FAILED       %s (the writer's complaint is in the log)\n",
               module_list(r.account.failed).c_str());
    if (r.run.cardRead >= 0)
        printf("  card read    %lld bytes\n", r.run.cardRead);
    else
        printf("  card read    not counted%s\n", r.cardReadMissing);
    printf("  LED          %s\n", r.led.empty() ? "(not set)" : r.led.c_str());
    if (!r.rebooted)
        printf("  reboot       no, reboot flag %s\n", r.flag.c_str());
    else if (r.again())
        printf("  reboot       yes, reboot flag 1: the device runs the update again\n");
    else
        printf("  reboot       yes, reboot flag %s: the device starts its system\n", r.flag.c_str());
    printf("  output       %s (%.1f s)\n", r.logPath.c_str(), r.run.seconds);
}

std::string stage_beside_devsim(const std::string& name)
{
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string path = self;
    return path.substr(0, path.rfind('/') + 1) + name;
}

std::string stage_card_path(const std::string& name, std::string* path)
{
    *path = std::string(UPDATE_DIR) + name;
    if (path->size() < UPDATE_FILE_MAX)
        return "";
    return "the updater takes a package path shorter than " + std::to_string((int)UPDATE_FILE_MAX) +
           " characters; " + *path + " has " + std::to_string(path->size());
}

bool stage_go_on(const StageReport& r, bool complete, int n, const char* unit, bool* allRead,
                 bool* finished)
{
    *allRead = *allRead && r.account.failed.empty();
    *finished = complete && !r.again();
    if (!r.again())
        return false;
    if (n == STAGE_MOST) {
        printf("\nstopped after %d %ss: the device keeps asking for another run\n", n, unit);
        *finished = false;
        return false;
    }
    return true;
}

int stage_verdict(bool done, int n, const char* unit)
{
    if (done) {
        printf("update done in %d %s%s\n", n, unit, n == 1 ? "" : "s");
        return CLI_OK;
    }
    printf("update NOT done: see the logs above\n");
    return CLI_FAILED;
}
