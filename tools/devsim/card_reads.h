// The bytes a program reads from one file: what devsim run tells as the
// bytes a stage read from the update card.
#pragma once

#include <sys/stat.h>

// Runs `program` with `argv` (NULL-terminated) as a child of the calling
// process, and counts the bytes every read of every thread of the child
// returned from the file `counted` (matched by device and inode, whatever
// path or descriptor it was opened by).  The child inherits the caller's
// streams and environment, but not `reportFd`.  When the whole run was
// counted, the count is written on `reportFd` as decimal text and a
// newline; when the child could not be traced (a tracer of the caller's
// holds it already, or the system forbids tracing), it runs all the same
// and nothing is written.
// Never returns: the calling process, which must have no other children,
// ends as the child ended (the same exit status, or killed by the same
// signal), so whoever waits for it sees the program's own end.  A child
// that cannot be started ends with 127, as a shell's would.
[[noreturn]] void card_reads_exec(const char* program, char* const argv[], const struct stat& counted,
                                  int reportFd);
