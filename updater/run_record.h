// The result record across one run (firmware/result_record.h): read at
// start, written before the run's first write and at each of its ends; and
// the two gates that read it before the package check, the battery's and
// that of a package that failed run after run.
//
// Every call but RunMayStart writes only once RunMayStart has let the run
// go on, so an update sequence run on its own (as tests do) leaves the
// record alone.
#pragma once

struct WriterReport;

// Before the package check, the partitioning step and any write: the
// package's digest, the record and the battery read.  1: go on.  -1: the
// package has failed RESULT_ATTEMPTS_MOST runs in a row, or the battery is
// too low: the line is printed and shown, the refusal recorded, and the
// run must end as a refused package ends, writing nothing more.
int RunMayStart(const char* updateFile);

// The package check refused the package (RefusalKind): recorded; the
// count of failed runs stays as it was.
void RecordRefusal(int kind);

// Before the run's first write: the run counted among the package's
// attempts, and recorded as one that has not ended.
void RecordRunStarts();

// The first stage ended in the restart for the second: not a failure, so
// its attempt is taken back, unless the last attempt ended so too.
void RecordFirstStageDone();

// The run ended with Update's result (UpdateResult, or 1 with
// g_failedModules): completed, which clears the count; failed; or its
// package refused after the partitioning step.
void RecordRunEnds(int updateResult);

// `shown` with the module bytes written counted for the record.
const WriterReport* WriterReportCounted(const WriterReport* shown);
