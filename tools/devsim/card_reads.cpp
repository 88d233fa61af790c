// How the reads are counted.  The updater reads the package through stdio
// streams, on two threads, with the streams' own buffering and seeks: what
// the card delivers is what those streams ask of the kernel.  Counting
// inside the updater would mean replacing its streams in a sandbox (a
// stream of our own reads and seeks otherwise than a file stream does, so
// the figure would no longer be the device program's, and its standard
// output must not change either), and the counters of /proc/PID/io add up
// every read, the eMMC read-backs with the package's.  So devsim watches
// the unchanged program from outside, as strace does: the child is traced
// (ptrace, which any user may do to a child of their own), every thread and
// process it starts is traced with it, and at each read, pread64, readv,
// preadv and preadv2 whose descriptor is the package file, the bytes the
// kernel returned are added.  A mapping of the package would go uncounted;
// the updater maps none.
//
// A seccomp filter stops the program at those reads alone (stopped at
// every system call, the demo's stages took five times as long as
// untraced; stopped at its reads, the eMMC's read-backs among them, about
// twice).  The filter asks for a tracer at each read and
// stays on the processes the program starts (the mkdosfs and reboot
// stand-ins), which is why they are traced too: without one, the kernel
// would fail their reads.
#include "tools/devsim/card_reads.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

static const unsigned READ_CALLS[] = {SYS_read, SYS_pread64, SYS_readv, SYS_preadv, SYS_preadv2};

// In the child, before its exec: from here on each of its reads waits for
// the tracer.  0, or -1 when the kernel takes no filter.
static int stop_at_reads(void)
{
    enum { COUNT = sizeof READ_CALLS / sizeof READ_CALLS[0] };
    struct sock_filter code[COUNT + 3];
    size_t n = 0;
    code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (unsigned k = 0; k < COUNT; ++k)
        code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, READ_CALLS[k], (unsigned char)(COUNT - k), 0);
    code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
    struct sock_fprog program = {(unsigned short)n, code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : -1;
}

// Whether process `pid` runs under a seccomp filter.
static bool filtered(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* status = fopen(path.c_str(), "r");
    char line[256];
    bool found = false;
    while (status != NULL && !found && fgets(line, sizeof line, status) != NULL)
        found = strcmp(line, "Seccomp:\t2\n") == 0;
    if (status != NULL)
        fclose(status);
    return found;
}

static bool is_read_call(unsigned long long nr)
{
    for (unsigned call : READ_CALLS)
        if (nr == call)
            return true;
    return false;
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
        // Untraced (a tracer holds devsim already, or tracing is forbidden),
        // the program runs unfiltered and uncounted: a filter without a
        // tracer would fail its reads.  Traced, a filter that cannot be set
        // is seen at the first stop.
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) == 0) {
            stop_at_reads();
            // An updater built with AddressSanitizer looks for leaks at its
            // exit by stopping its threads with ptrace, which a traced
            // program cannot: it would end in LeakSanitizer's fatal error
            // instead of with its own status.
            std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
            setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        }
        execv(program, argv);
        fprintf(stderr, "devsim: cannot run %s: %s\n", program, strerror(errno));
        _exit(127);
    }

    bool started = false, counting = false, lost = false;
    unsigned long long bytes = 0;
    int childStatus = 0;
    std::set<pid_t> seen = {child};
    for (;;) {
        int status;
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            break;  // the program and everything it started are gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child)
                childStatus = status;
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int sig = WSTOPSIG(status), event = status >> 16, inject = 0;
        enum __ptrace_request resume = PTRACE_CONT;
        if (!started && tid == child) {
            // The stop at the program's start.  From here on what it
            // starts is traced from its first instruction, and a program
            // that runs another in its place (a wrapper script's exec)
            // stops for it instead of getting a SIGTRAP.
            started = true;
            counting = filtered(child) &&
                       ptrace(PTRACE_SETOPTIONS, child, NULL,
                              (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                                            PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                                            PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL)) == 0;
            if (!counting) {
                ptrace(PTRACE_DETACH, child, NULL, NULL);
                continue;
            }
        } else if (event == PTRACE_EVENT_SECCOMP) {
            // A read about to run: to its end when it reads the package.
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_SECCOMP)
                lost = true;
            else if (is_read_call(info.seccomp.nr) && is_counted(tid, info.seccomp.args[0], counted))
                resume = PTRACE_SYSCALL;
        } else if (sig == (SIGTRAP | 0x80)) {
            // The end of a read of the package.
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_EXIT)
                lost = true;
            else if (!info.exit.is_error && info.exit.rval > 0)
                bytes += (unsigned long long)info.exit.rval;
        } else if (event != 0) {
            // A thread or process started (it stops on its own), an exec.
        } else if (sig == SIGSTOP && seen.insert(tid).second) {
            // The first stop of a thread or process, which tracing sent.
        } else {
            inject = sig;
        }
        seen.insert(tid);
        ptrace(resume, tid, NULL, (void*)(long)inject);
    }
    if (counting && !lost) {
        std::string text = std::to_string(bytes) + "\n";
        if (write(reportFd, text.data(), text.size()) != (ssize_t)text.size()) {
            // The caller finds no count and says so.
        }
    }
    close(reportFd);
    end_as(childStatus);
}
