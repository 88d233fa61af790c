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
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "tools/common/cli.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/sandbox_root.h"
#include "tools/devsim/stage.h"
#include "tools/devsim/screen.h"
#include "updater/commands.h"

// Puts a package on a sandbox's update card, runs the updater on it stage by stage and judges the
// outcome. The arguments, the sandbox, the package and the updater are checked before the copy,
// the first step that changes the sandbox. Each stage's report is gathered from the updater's
// output, the sandbox's sysfs files and the growth of the reboot log, and stage_go_on decides from
// it whether another stage follows. After the last stage, a missing picture or an unrecorded
// version can still turn a finished update into a failed one.
static const char WHO[] = "devsim run";


void devsim_run_usage(FILE* out)
{
    // STAGE_MOST fills the text's one %d, so a percent sign added to this text must be doubled.
    fprintf(out,
            "usage: devsim run ROOT PKG [--factory] [--verbose] [--updater PATH]\n\n"
            "Copies the package PKG onto the sandbox's update card (ROOT/mnt/updatesd/,\n"
            "under PKG's file name) and runs the updater on it as the reader's update\n"
            "environment does: \"updater 0 /mnt/updatesd/NAME\" (--factory: 1), with\n"
            "UPDATER_ROOT=ROOT.  When a run has set the reboot flag to 1 and rebooted,\n"
            "the updater runs again with the same package, as after the device's\n"
            "restart (at most %d runs).  For each stage it tells the exit status, the\n"
            "modules written (from the updater's \"Updating ...\" lines), the bytes\n"
            "the updater read from the package on the card (every read of every\n"
            "thread, as the kernel returned them), the LED and the reboot, and\n"
            "keeps the updater's whole output in ROOT/var/log/updater-stageN.log.\n"
            "Then it draws the panel into ROOT/screen.png.\n\n"
            "  --factory      factory mode: everything in one run, no reboot, LED 3\n"
            "  --verbose      show the updater's output as it runs, too\n"
            "  --updater PATH the updater to run; else $DEVSIM_UPDATER, else the\n"
            "                 updater next to devsim\n\n"
            "ROOT must be a sandbox device made by devsim init.  Exit status 0 when the\n"
            "update came to its end as the updater ends a complete one (its \"The End\"\n"
            "lines last, exit status 1, rebooted with the reboot flag at 0, or in\n"
            "factory mode the LED at 3) with every module read back right and the\n"
            "version table holding every version the package brings; 1 otherwise.\n",
            STAGE_MOST);
}

// Gives 0, or -1 with the reason in *error. The two paths must not name the same file: O_TRUNC
// would empty the source before its first byte is read, which is why devsim_run asks same_file
// first.
static int copy_file(const std::string& from, const std::string& to, std::string* error)
{
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0) {
        *error = "cannot read " + from + ": " + strerror(errno);
        return -1;
    }
    // Never through a link: the card is the sandbox's, not this PC's.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (out < 0) {
        *error = "cannot write " + to + ": " + strerror(errno);
        close(in);
        return -1;
    }
    char buf[1 << 16];
    ssize_t n;
    int rc = 0;
    // Ends when read returns 0 at the end of the file, or when rc is set. An interrupted read
    // comes back here and is tried again. After a real read error rc is -1, which also keeps the
    // write loop from running with a negative n.
    while (rc == 0 && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = "cannot read " + from + ": " + strerror(errno);
            rc = -1;
        }
        // A card that fills up takes part of a write; the next one says why.
        for (ssize_t done = 0; rc == 0 && done < n;) {
            // Goes on from where the last write stopped: if 65536 bytes were read and 40000
            // written, the next round writes 25536 from buf + 40000. A write of 0 bytes counts as
            // a failure, since repeating it could loop for ever.
            ssize_t wrote = write(out, buf + done, (size_t)(n - done));
            if (wrote > 0) {
                done += wrote;
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else {
                *error = "cannot copy " + from + " to " + to + ": " +
                         (wrote < 0 ? strerror(errno) : "the card takes no more");
                rc = -1;
            }
        }
    }
    close(in);
    // Closing can bring up a write error that was held back, so its result counts too. The close
    // stands first in the condition so that it happens after a failure as well, while the rc test
    // keeps the earlier message.
    if (close(out) != 0 && rc == 0) {
        *error = "cannot write " + to + ": " + strerror(errno);
        rc = -1;
    }
    // Half a package on the card would be taken for the package.
    if (rc != 0)
        unlink(to.c_str());
    return rc;
}

// Compares device and inode numbers, so two spellings of a path, or a link and its target, count
// as one file. If either is missing the answer is false, and a package not yet on the card gets
// copied.
static bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Counts line feeds, so a last line without one is left out. A missing file reads as "" and gives
// 0, which suits a sandbox that has not rebooted yet.
static size_t line_count(const std::string& path)
{
    std::string text = sandbox_read_text(path);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// devsim_run reads positional[0] and positional[1] without checking the size, so this table has to
// go on demanding both.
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
    // From here on root is the real absolute path, and the paths inside the sandbox are built by
    // putting it in front.
    std::string problem = sandbox_root_check(args.positional[0], &root);
    if (!problem.empty())
        return cli_failure(WHO, problem);

    const std::string& package = args.positional[1];
    struct stat st;
    if (stat(package.c_str(), &st) != 0)
        return cli_failure(WHO, "cannot read " + package + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        return cli_failure(WHO, package + " is not a file");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    // "/tmp/update.img" has its last slash at 4 and gives "update.img". A file's path with a slash
    // at its end has already failed in stat.
    std::string name = package.substr(package.rfind('/') + 1);
    std::string devicePath;
    problem = stage_card_path(name, &devicePath);
    if (!problem.empty())
        return cli_usage_error(WHO, devsim_run_usage, problem);

    // The option goes before the environment, and the environment before the updater beside
    // devsim. An empty DEVSIM_UPDATER counts as not set, but an empty --updater counts as given
    // and fails in the check below.
    std::string updater;
    if (args.values.count("--updater"))
        updater = args.values["--updater"];
    else if (getenv("DEVSIM_UPDATER") != NULL && *getenv("DEVSIM_UPDATER") != '\0')
        updater = getenv("DEVSIM_UPDATER");
    else
        updater = stage_beside_devsim("updater");
    if (updater.empty() || access(updater.c_str(), X_OK) != 0)
        return cli_failure(WHO, "cannot run the updater " + (updater.empty() ? "(none found)" : updater) +
                                    "; build it (make) or name it with --updater PATH");

    // The same file as devicePath, seen from the PC: devicePath is what the updater is told, and
    // it lies under UPDATER_ROOT.
    std::string card = root + UPDATE_DIR + name;
    // PKG may already be the file on the card; copying it onto itself would empty it.
    if (!same_file(package, card) && copy_file(package, card, &error) != 0)
        return cli_failure(WHO, error);

    // The card's package, whose reads each stage counts.
    struct stat onCard;
    // Taken after the copy, which may have created the file and with it a new inode.
    if (stat(card.c_str(), &onCard) != 0)
        return cli_failure(WHO, "cannot read " + card + ": " + strerror(errno));

    std::string logDir = root + "/var/log/";
    // Clears the logs of an earlier run up to the highest stage number. Otherwise a run that ends
    // after stage 1 would leave an old stage 2 log beside its own.
    for (int s = 1; s <= STAGE_MOST; ++s)
        unlink((logDir + "updater-stage" + std::to_string(s) + ".log").c_str());
    std::string rebootLog = logDir + REBOOT_COMMAND ".log";
    // Looked up once, before the first stage, so each report carries the state from before the
    // updater ran.
    bool voltageMarker = access((root + VOLTAGE_MARKER).c_str(), F_OK) == 0;

    printf("%s on %s, %s mode\n", package.c_str(), root.c_str(), factory ? "factory" : "normal");
    bool finished = false, allRead = true;
    int stage = 1;
    // The loop has no condition of its own; stage_go_on ends it. The break skips ++stage, so
    // afterwards stage is still the number of the last run, as stage_verdict needs it.
    for (;; ++stage) {
        std::vector<std::string> argvUpdater = {"updater", factory ? "1" : "0", devicePath};
        printf("\nstage %d: updater %s %s\n", stage, argvUpdater[1].c_str(), devicePath.c_str());
        // The reboot log is not cleared between runs, so a reboot shows only as growth: 3 lines
        // before the stage and 4 after it mean that this stage rebooted.
        size_t reboots = line_count(rebootLog);
        StageReport r;
        r.logPath = logDir + "updater-stage" + std::to_string(stage) + ".log";
        r.voltageMarker = voltageMarker;
        r.cardReadMissing = ": the updater could not be traced (is devsim itself traced?)";
        // A failure here means that the stage could not be carried out, and it ends the command
        // without a picture or a verdict. The updater's own exit status arrives in r.run and is
        // judged further down.
        if (stage_exec(updater, argvUpdater, {"UPDATER_ROOT=" + root}, r.logPath, verbose, 0, &r.run,
                       &error, &onCard) != 0)
            return cli_failure(WHO, error);
        stage_read_account(r.run.output, &r.account);
        // The LED and the flag are read after the updater has ended and before the next stage can
        // change them.
        r.led = sandbox_read_line(root + LED_BRIGHTNESS);
        r.flag = sandbox_read_line(root + REBOOT_FLAG);
        r.rebooted = line_count(rebootLog) > reboots;

        if (verbose)
            printf("\n");
        stage_print(r);
        if (!stage_go_on(r, stage_ended_complete(r, factory), stage, "stage", &allRead, &finished))
            break;
    }

    std::string screen = root + "/screen.png";
    // Removes the picture of an earlier run, so that the access check near the end finds a file
    // only if this run drew it.
    unlink(screen.c_str());
    if (sandbox_screen_png(root, screen, false, &error) != 0) {
        fprintf(stderr, "%s: no screen picture: %s\n", WHO, error.c_str());
        // Without a picture the command fails, even when the update itself was complete.
        finished = false;
    }
    printf("\nversion table  %s\n", stage_versions_text(root).c_str());
    // Only a finished update is compared with the package's versions; for one that failed, the
    // exit status is already settled.
    if (finished) {
        std::string missing = stage_unrecorded_text(root, card);
        if (!missing.empty()) {
            printf("               does not record the package's %s\n", missing.c_str());
            finished = false;
        }
    }
    if (access(screen.c_str(), F_OK) == 0)
        printf("screen         %s\n", screen.c_str());
    return stage_verdict(finished && allRead, stage, "stage");
}
