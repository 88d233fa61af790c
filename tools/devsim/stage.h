// One stage of an update, as devsim run and devsim board tell it: the
// program run with its output kept in a log, and the account of what the
// updater did, read from its own output.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

struct StageRun {
    int status = -1;  // exit status, or 128 + signal
    bool signalled = false;
    bool timedOut = false;  // killed after the time it was given
    std::string output;  // standard output and error, as they came
    double seconds = 0;
    long long cardRead = -1;  // bytes read from the counted file; -1: not counted
};

// Runs `program` with `args` (args[0] is the name it sees) and the `env`
// entries (NAME=VALUE) added, standard input from /dev/null, its standard
// output and error into `logPath` (and onto ours with `echo`).  With
// `timeoutSeconds` above 0 it is killed when it runs longer.  With
// `counted` (a file's status), run->cardRead gets the bytes the program's
// reads returned from that file (tools/devsim/card_reads.h says how).  0,
// or -1 with *error when it could not be started.
int stage_exec(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& logPath, bool echo,
               int timeoutSeconds, StageRun* run, std::string* error,
               const struct stat* counted = NULL);

struct StageAccount {
    std::vector<int> written;  // read back right
    std::vector<int> failed;   // the writer complained
    bool theEnd = false;
    bool restart = false;   // ended for the second stage
    bool badPackage = false;
    std::string badReason;  // the updater's line before "Bad update package"
    bool partitioned = false;  // got as far as the eMMC
    std::string failedLine;
};

// What the updater's output `out` says it did.
void stage_read_account(const std::string& out, StageAccount* a);

// What a stage ended with, in the lines devsim prints for it.
struct StageReport {
    StageRun run;
    StageAccount account;
    std::string led;   // the LED's brightness file, first line
    std::string flag;  // the reboot flag, first line
    bool rebooted = false;
    bool voltageMarker = false;  // chvolt.txt was on the update card
    std::string logPath;
    // Why run.cardRead is -1, after "not counted".
    const char* cardReadMissing = "";
    // The device runs the update again: it rebooted with the flag at 1.
    bool again() const { return rebooted && flag == "1"; }
};

// Whether the stage ended the update the way the updater ends a complete
// one: its closing lines last, exit status 1, and the device as that end
// leaves it (normal mode: rebooted with the reboot flag at 0; factory mode:
// the LED at 3 and no reboot).
bool stage_ended_complete(const StageReport& r, bool factory);

// The modules the package at `package` carries (as the updater's reader sees
// it) whose version the version table of DEVICE does not hold, as "kernel,
// logo"; "" when it holds them all, as after a complete update.
std::string stage_unrecorded_text(const std::string& device, const std::string& package);

// The report's lines: exit status, modules written, bytes read from the
// card, LED, reboot, output.
void stage_print(const StageReport& r);

// "boot 3, hard 0, ..." from the version table of DEVICE (a sandbox root or
// an eMMC image), or why there is none, in parentheses.
std::string stage_versions_text(const std::string& device);

// The program `name` (a path below devsim's folder) beside this devsim, from
// /proc/self/exe; "" when that cannot be read.
std::string stage_beside_devsim(const std::string& name);

// A two-stage update needs two runs; a module that never reads back right
// would restart the device for ever.
enum { STAGE_MOST = 3 };

// After run `n` (a stage, or a boot: `unit`): whether every module read
// right so far (*allRead) and whether the run ended the update (`complete`
// and no run asked for) in *finished.  True when another run follows; after
// STAGE_MOST runs that still ask for one, says so and stops.
bool stage_go_on(const StageReport& r, bool complete, int n, const char* unit, bool* allRead,
                 bool* finished);

// The last line of a whole run: "update done in N stages" or "update NOT
// done".  CLI_OK or CLI_FAILED.
int stage_verdict(bool done, int n, const char* unit);

// The path the updater is given for a package named `name` on the update
// card, in *path.  "" when the updater can take it; otherwise why not.
std::string stage_card_path(const std::string& name, std::string* path);
