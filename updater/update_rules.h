// Which modules an update writes, and whether a package may be applied at
// all.  The update sequence and the host tools' dry run decide with these.
#pragma once

class UpdatePackageInfoGetter;

enum ModuleDecision {
    DECISION_SKIP_NO_DATA,       // size 0 or less
    DECISION_SKIP_SAME_VERSION,  // the installed version equals the package's
    DECISION_WRITE_CHANGED,      // versions differ (lower ones count too)
    DECISION_WRITE_FACTORY,      // factory mode writes whatever the versions say
    DECISION_WRITE_ALWAYS,       // kernel, logo and file system: versions take no part
};

int ModuleDecide(int module, int factoryMode, int size, int packageVersion, int installedVersion);
int ModuleIsWritten(int decision);

// Boot and the recovery system are written in a first stage of their own in
// normal mode, then the device restarts.
int ModuleStartsSecondStage(int module);

// Whether the package whose index `reader` has walked may be applied at all;
// `readResult` is what its Init returned (Init has printed its complaint).
// 1: yes.  -1: no; with `report`, one line is printed for each module out of
// room, also when the reader refused the package, so that every reason is
// told at once.
int PackageAcceptable(UpdatePackageInfoGetter& reader, int readResult, int report);

// Boot to the recovery file system make the first stage; a restart for the
// second stage comes after them.
int ModuleInFirstStage(int module);

// Whether a run restarts the device between the stages, once a module of the
// first stage that starts a second stage has been written.  Factory mode
// writes everything in one run.
int RunRestartsForSecondStage(int factoryMode, int secondStageModuleWritten);
