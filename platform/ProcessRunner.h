// Runs an external program and collects its standard output.
//
// - The program is a name searched on PATH (a name without '/') or a path; the arguments
//   go to it as they are, one argument each: no shell is ever involved, so blanks, quotes
//   and shell characters reach the program literally. A script needs its "#!" line.
// - The program runs in the caller's current directory, with stdin from /dev/null, its
//   standard error discarded (/dev/null) and the caller's environment with LC_ALL=C.
// - Its standard output is read while it runs, to the end, however long it is.
// - It runs in a process group of its own; when the time-out passes, the whole group gets
//   SIGKILL and the program is reaped before the call returns.
// - No descriptor of the calling process reaches the program but its stdin, stdout and
//   stderr: every other descriptor is closed in the child before the program starts.
// - A program that cannot be started (not found, not executable, no valid format) is its
//   own outcome, NotStarted, with the errno of the failed start; it never looks like a
//   program that ran and failed. An argument holding a NUL byte is refused the same way
//   (EINVAL) instead of reaching the program cut short.
//
// Thread-safe: any number of threads may run programs at once. Between fork and exec the
// child makes only async-signal-safe calls, so it may be used inside multithreaded hosts.
// Whoever reaps children of the process in general (SIGCHLD set to SIG_IGN, a waitpid(-1)
// elsewhere) makes the exit status unknown: the outcome is then Failed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vq::platform {

enum class TProcessOutcome : uint8_t {
    Exited = 0, // the program ended by itself; ExitStatus is its exit status
    Signaled = 1, // a signal ended it; ExitStatus is the signal number
    TimedOut = 2, // the time-out passed; the program was killed and reaped
    NotStarted = 3, // the program could not be started; ErrorCode tells why
    Failed = 4, // a system call of the runner failed; ErrorCode tells which errno
};

struct TProcessResult {
    TProcessOutcome Outcome = TProcessOutcome::Failed;
    int ExitStatus = -1;
    int ErrorCode = 0;
    std::string Output; // what the program wrote to stdout (up to the kill on a time-out)

    // True when the program was started (whatever became of it afterwards).
    bool Started() const {
        return Outcome == TProcessOutcome::Exited || Outcome == TProcessOutcome::Signaled ||
               Outcome == TProcessOutcome::TimedOut;
    }
    bool ExitedWith(int status) const { return Outcome == TProcessOutcome::Exited && ExitStatus == status; }
};

// Runs program with args (argv[0] is the program text itself). timeoutMs < 0: no limit.
// Throws only std::bad_alloc.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int64_t timeoutMs);

// Called in the child between fork and exec, after its process group is set; the
// library's own does nothing. A seam for tests, which define it to hold a child there as an
// emulator's fork now and then does (async-signal-safe calls only).
void ProcessChildBeforeExec();

// Text for an outcome, for log lines: "exit 0", "signal 9", "timed out",
// "not started (No such file or directory)", "failed (...)".
std::string ProcessOutcomeText(const TProcessResult& r);

} // namespace vq::platform
