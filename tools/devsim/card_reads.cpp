// How the reads are counted.  The updater reads the package through stdio
// streams, on two threads, with the streams' own buffering and seeks: what
// the card delivers is what those streams ask of the kernel.  Counting
// inside the updater would mean replacing its streams in a sandbox (a
// stream of our own reads and seeks otherwise than a file stream does, so
// the figure would no longer be the device program's, and its standard
// output must not change either), and the counters of /proc/PID/io add up
// every read, the eMMC read-backs with the package's.  So devsim watches
// the unchanged program from outside, as strace does: the child is traced
// (ptrace, which any user may do to a child of their own), every thread it
// starts is traced with it, and at each read, pread64, readv, preadv and
// preadv2 whose descriptor is the package file, the bytes the kernel
// returned are added.  A mapping of the package would go uncounted; the
// updater maps none.  The commands the updater starts (mkdosfs, reboot)
// read no package and are not traced.  The cost: two stops of the updater
// at each of its system calls.
#include "tools/devsim/card_reads.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

static bool is_read_call(unsigned long long nr)
{
    return nr == SYS_read || nr == SYS_pread64 || nr == SYS_readv || nr == SYS_preadv ||
           nr == SYS_preadv2;
}

// Whether descriptor `fd` of thread `tid` is the counted file.
static bool is_counted(pid_t tid, unsigned long long fd, const struct stat& counted)
{
    std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == counted.st_dev && st.st_ino == counted.st_ino;
}

[[noreturn]] static void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void card_reads_exec(const char* program, char* const argv[], const struct stat& counted, int reportFd)
{
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "devsim: cannot start %s: %s\n", program, strerror(errno));
        _exit(127);
    }
    if (child == 0) {
        close(reportFd);
        // Refused, the program runs untraced: its first stop never comes.
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execv(program, argv);
        fprintf(stderr, "devsim: cannot run %s: %s\n", program, strerror(errno));
        _exit(127);
    }

    bool started = false, traced = false, lost = false;
    unsigned long long bytes = 0;
    int childStatus = 0;
    std::set<pid_t> seen = {child};
    std::map<pid_t, bool> inCountedRead;  // per thread, at its current system call
    for (;;) {
        int status;
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            break;  // every thread and the program are gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child)
                childStatus = status;
            inCountedRead.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int sig = WSTOPSIG(status), inject = 0;
        if (!started && tid == child) {
            // The stop at the program's start: from here on every system
            // call stops twice, threads are traced from their first, and a
            // program that runs another in its place (a wrapper script's
            // exec) stops for it instead of getting a SIGTRAP.
            started = true;
            traced = ptrace(PTRACE_SETOPTIONS, child, NULL,
                            (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE |
                                          PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) == 0;
            lost = !traced;
        } else if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, &info) <= 0) {
                lost = true;
            } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                inCountedRead[tid] = is_read_call(info.entry.nr) && is_counted(tid, info.entry.args[0], counted);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                if (inCountedRead[tid] && !info.exit.is_error && info.exit.rval > 0)
                    bytes += (unsigned long long)info.exit.rval;
                inCountedRead[tid] = false;
            }
        } else if (status >> 16 != 0) {
            // A thread started (it stops on its own), or an exec.
        } else if (sig == SIGSTOP && seen.insert(tid).second) {
            // A new thread's first stop, which the tracing itself sent.
        } else {
            inject = sig;
        }
        seen.insert(tid);
        ptrace(PTRACE_SYSCALL, tid, NULL, (void*)(long)inject);
    }
    if (traced && !lost) {
        std::string text = std::to_string(bytes) + "\n";
        if (write(reportFd, text.data(), text.size()) != (ssize_t)text.size()) {
            // The caller finds no count and says so.
        }
    }
    close(reportFd);
    end_as(childStatus);
}
