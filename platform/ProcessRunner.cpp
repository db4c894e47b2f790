#include "platform/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/SystemError.h"

extern char** environ;

namespace vq::platform {

namespace {

// A descriptor owned by the runner; closed when it goes out of scope.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Reset(int fd) {
        Close();
        FFd = fd;
    }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

// Moves fd above the standard descriptors (a host that closed 0, 1 or 2 would otherwise
// get our pipes there, and the child's dup2 onto 0-2 would overwrite them). Keeps
// close-on-exec. Returns false with errno set on failure.
bool AboveStdFds(TFd& fd) {
    if (fd.Get() > 2) return true;
    int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.Reset(moved);
    return true;
}

bool MakePipe(TFd& readEnd, TFd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
    return AboveStdFds(readEnd) && AboveStdFds(writeEnd);
}

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Milliseconds left until deadline (0 when passed); -1 without deadline.
int RemainingMs(bool hasDeadline, uint64_t deadline) {
    if (!hasDeadline) return -1;
    uint64_t now = NowMs();
    if (now >= deadline) return 0;
    return int(std::min<uint64_t>(deadline - now, 1000u * 60u * 60u));
}

// The files tried for program, in order: the path itself when it holds a '/', else
// every PATH entry (an empty entry is the current directory) + "/" + program.
std::vector<std::string> Candidates(const std::string& program) {
    std::vector<std::string> out;
    if (program.find('/') != std::string::npos) {
        out.push_back(program);
        return out;
    }
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// The caller's environment with LC_ALL=C in place of any LC_ALL it has.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Closes every descriptor from `from` to `to` (inclusive). Async-signal-safe.
void CloseRange(unsigned from, unsigned to, int fallbackLimit) {
    if (from > to) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
    int last = int(std::min<unsigned>(to, unsigned(fallbackLimit - 1)));
    for (int fd = int(from); fd <= last; ++fd) ::close(fd);
}

} // namespace

__attribute__((weak)) void ProcessChildBeforeExec() {}

namespace {

// The child between fork and exec: only async-signal-safe calls, no allocation.
// beforeExec: ProcessChildBeforeExec, its address taken before the fork, so that the child
// never binds a symbol lazily.
[[noreturn]] void ChildMain(int devNull, int outWrite, int errWrite, char* const* files, size_t fileCount,
                            char* const* argv, char* const* envp, int fdLimit, void (*beforeExec)()) {
    // Default dispositions for every signal, then the empty mask (the parent blocked all
    // around the fork so that none of its handlers can run here).
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::setpgid(0, 0);
    beforeExec();
    int err = 0;
    if (::dup2(devNull, 0) < 0 || ::dup2(outWrite, 1) < 0 || ::dup2(devNull, 2) < 0) {
        err = errno;
    } else {
        // Everything but 0-2 and the error pipe goes; the error pipe closes on exec.
        CloseRange(3, unsigned(errWrite) - 1, fdLimit);
        CloseRange(unsigned(errWrite) + 1, ~0u, fdLimit);
        bool denied = false;
        for (size_t i = 0; i < fileCount; ++i) {
            ::execve(files[i], argv, envp);
            err = errno;
            if (err == EACCES) denied = true;
            else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
        }
        if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
        if (err == 0) err = ENOENT;
    }
    const char* p = reinterpret_cast<const char*>(&err);
    size_t left = sizeof err;
    while (left > 0) {
        ssize_t n = ::write(errWrite, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    ::_exit(127);
}

// Reaps pid, retrying on EINTR. Returns false with errno set on failure.
bool Reap(pid_t pid, int& status, int flags, pid_t& got) {
    for (;;) {
        got = ::waitpid(pid, &status, flags);
        if (got >= 0) return true;
        if (errno != EINTR) return false;
    }
}

void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void SetExit(TProcessResult& r, int status) {
    if (WIFEXITED(status)) {
        r.Outcome = TProcessOutcome::Exited;
        r.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.Outcome = TProcessOutcome::Signaled;
        r.ExitStatus = WTERMSIG(status);
    } else {
        r.Outcome = TProcessOutcome::Failed;
        r.ErrorCode = ECHILD;
    }
}

// Kills the group and reaps the child after a time-out.
void KillAndReap(TProcessResult& r, pid_t pid) {
    KillGroup(pid);
    int status = 0;
    pid_t got = 0;
    Reap(pid, status, 0, got);
    r.Outcome = TProcessOutcome::TimedOut;
    r.ExitStatus = -1;
}

} // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int64_t timeoutMs) {
    TProcessResult r;
    const bool hasDeadline = timeoutMs >= 0;
    const uint64_t deadline = hasDeadline ? NowMs() + uint64_t(timeoutMs) : 0;

    if (program.empty() || program.find('\0') != std::string::npos) {
        r.Outcome = TProcessOutcome::NotStarted;
        r.ErrorCode = ENOENT;
        return r;
    }
    // An argument with a NUL could only reach the program cut short.
    for (const std::string& a : args) {
        if (a.find('\0') != std::string::npos) {
            r.Outcome = TProcessOutcome::NotStarted;
            r.ErrorCode = EINVAL;
            return r;
        }
    }

    // Everything the child needs is built here, before the fork.
    std::vector<std::string> files = Candidates(program);
    std::vector<char*> filePtrs = PointerArray(files);
    std::vector<std::string> argTexts;
    argTexts.reserve(args.size() + 1);
    argTexts.push_back(program);
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<char*> argv = PointerArray(argTexts);
    std::vector<std::string> envTexts = ChildEnvironment();
    std::vector<char*> envp = PointerArray(envTexts);
    rlimit lim{};
    int fdLimit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        fdLimit = int(std::min<rlim_t>(lim.rlim_cur, 1u << 20));

    TFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    TFd outRead, outWrite, errRead, errWrite;
    if (devNull.Get() < 0 || !AboveStdFds(devNull) || !MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) {
        r.Outcome = TProcessOutcome::Failed;
        r.ErrorCode = errno;
        return r;
    }

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    void (*const beforeExec)() = &ProcessChildBeforeExec;
    pid_t pid = ::fork();
    if (pid == 0)
        ChildMain(devNull.Get(), outWrite.Get(), errWrite.Get(), filePtrs.data(), files.size(), argv.data(),
                  envp.data(), fdLimit, beforeExec);
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        r.Outcome = TProcessOutcome::Failed;
        r.ErrorCode = forkErr;
        return r;
    }
    ::setpgid(pid, pid); // also done by the child; whichever comes first
    outWrite.Close();
    errWrite.Close();
    devNull.Close();

    // The error pipe closes on a successful exec; before that the child writes its errno.
    // A child that never gets to its exec (seen with forks under an emulator) is waited
    // for no longer than the program's time-out.
    int childErr = 0;
    size_t got = 0;
    while (got < sizeof childErr) {
        pollfd p{errRead.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(hasDeadline, deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            KillAndReap(r, pid);
            return r;
        }
        if (ready < 0) break;
        ssize_t n = ::read(errRead.Get(), reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    errRead.Close();
    int status = 0;
    pid_t reaped = 0;
    if (got == sizeof childErr) {
        Reap(pid, status, 0, reaped);
        r.Outcome = TProcessOutcome::NotStarted;
        r.ErrorCode = childErr;
        return r;
    }

    // Drain stdout until the program closes it.
    char buf[65536];
    for (;;) {
        pollfd p{outRead.Get(), POLLIN, 0};
        int wait = RemainingMs(hasDeadline, deadline);
        int n = ::poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            KillAndReap(r, pid);
            r.Outcome = TProcessOutcome::Failed;
            r.ErrorCode = e;
            return r;
        }
        if (n == 0) {
            KillAndReap(r, pid);
            return r;
        }
        ssize_t len = ::read(outRead.Get(), buf, sizeof buf);
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break; // a read error ends the output like an end of file
        }
        if (len == 0) break;
        r.Output.append(buf, size_t(len));
    }
    outRead.Close();

    // Wait for the program's end: blocking without a deadline, else in growing steps.
    if (!hasDeadline) {
        if (!Reap(pid, status, 0, reaped)) {
            r.Outcome = TProcessOutcome::Failed;
            r.ErrorCode = errno;
            return r;
        }
        SetExit(r, status);
        return r;
    }
    int step = 1;
    for (;;) {
        if (!Reap(pid, status, WNOHANG, reaped)) {
            r.Outcome = TProcessOutcome::Failed;
            r.ErrorCode = errno;
            return r;
        }
        if (reaped == pid) {
            SetExit(r, status);
            return r;
        }
        int left = RemainingMs(true, deadline);
        if (left == 0) {
            KillAndReap(r, pid);
            return r;
        }
        ::poll(nullptr, 0, std::min(step, left));
        step = std::min(step * 2, 50);
    }
}

std::string ProcessOutcomeText(const TProcessResult& r) {
    switch (r.Outcome) {
        case TProcessOutcome::Exited: return "exit " + std::to_string(r.ExitStatus);
        case TProcessOutcome::Signaled: return "signal " + std::to_string(r.ExitStatus);
        case TProcessOutcome::TimedOut: return "timed out";
        case TProcessOutcome::NotStarted: return "not started (" + ErrnoText(r.ErrorCode) + ")";
        case TProcessOutcome::Failed: break;
    }
    return "failed (" + ErrnoText(r.ErrorCode) + ")";
}

} // namespace vq::platform
