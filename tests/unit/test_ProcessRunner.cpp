// The process runner: output, exit status, programs that cannot start, time-out,
// literal arguments, the child's stdin, environment and descriptors, parallel runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "core/App_Tools.h"
#include "platform/ProcessRunner.h"

using namespace vq::platform;
using vqtest::TempDir;

namespace {

// Writes an executable script into dir and returns its path.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = vqtest::WriteFile(dir, name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string OutcomeOf(const TProcessResult& r) { return ProcessOutcomeText(r); }

// Runs a program that does not end by itself until it was killed after getting as far as
// ready() tells: on a busy machine a short time-out may pass before the program has even
// started, so the time-out grows (from 300 ms, doubled, up to 20 s) until it gets there.
// took: how long the last run took; timeoutMs: its time-out.
TProcessResult RunUntilKilledWhenReady(const std::string& program,
                                       const std::function<bool(const TProcessResult&)>& ready,
                                       std::chrono::steady_clock::duration& took, int64_t& timeoutMs) {
    TProcessResult r;
    for (timeoutMs = 300;; timeoutMs *= 2) {
        const auto t0 = std::chrono::steady_clock::now();
        r = RunProcess(program, {}, timeoutMs);
        took = std::chrono::steady_clock::now() - t0;
        if (r.Outcome != TProcessOutcome::TimedOut || ready(r) || timeoutMs >= 20000) return r;
    }
}

} // namespace

TEST(ProcessRunner, ReturnsTheOutputAndExitStatusOfAScript) {
    TempDir dir;
    std::string s = Script(dir, "hello.sh", "echo hello\nprintf 'no newline'\n");
    TProcessResult r = RunProcess(s, {}, 10000);
    EXPECT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    EXPECT_EQ(r.Output, "hello\nno newline");
    EXPECT_TRUE(r.Started());
}

TEST(ProcessRunner, ExitStatusAndSignalAreReported) {
    TempDir dir;
    struct Case {
        const char* body;
        TProcessOutcome outcome;
        int status;
    } cases[] = {
        {"exit 0\n", TProcessOutcome::Exited, 0},
        {"exit 1\n", TProcessOutcome::Exited, 1},
        {"exit 42\n", TProcessOutcome::Exited, 42},
        {"exit 255\n", TProcessOutcome::Exited, 255},
        {"kill -KILL $$\n", TProcessOutcome::Signaled, SIGKILL},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string s = Script(dir, "exit" + std::to_string(i++) + ".sh", c.body);
        TProcessResult r = RunProcess(s, {}, 10000);
        EXPECT_EQ(r.Outcome, c.outcome) << c.body << OutcomeOf(r);
        EXPECT_EQ(r.ExitStatus, c.status) << c.body;
    }
}

TEST(ProcessRunner, LargeOutputIsTakenWhole) {
    TempDir dir;
    // Far more than a pipe holds: a runner that reads only at the end would deadlock.
    std::string s = Script(dir, "big.sh", "yes 0123456789abcdef | head -c 6000000\necho; echo END\n");
    TProcessResult r = RunProcess(s, {}, 60000);
    ASSERT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    ASSERT_EQ(r.Output.size(), 6000000u + 5u);
    EXPECT_EQ(r.Output.substr(0, 34), "0123456789abcdef\n0123456789abcdef\n");
    EXPECT_EQ(r.Output.substr(r.Output.size() - 5), "\nEND\n");
}

TEST(ProcessRunner, AProgramThatCannotStartIsItsOwnOutcome) {
    TempDir dir;
    std::string noExec = vqtest::WriteFile(dir, "noexec.sh", "#!/bin/sh\necho ran\n");
    ::chmod(noExec.c_str(), 0644);
    std::string noFormat = vqtest::WriteFile(dir, "garbage", std::string("\x01\x02\x03 not a program\n"));
    ::chmod(noFormat.c_str(), 0755);
    struct Case {
        std::string program;
        int err;
    } cases[] = {
        {"vq-no-such-program-4711", ENOENT}, // searched on PATH
        {dir.Str() + "/missing/prog", ENOENT}, // absolute path
        {noExec, EACCES},
        {noFormat, ENOEXEC}, // no "#!" and no binary format: never handed to a shell
        {"", ENOENT},
    };
    for (const Case& c : cases) {
        TProcessResult r = RunProcess(c.program, {"x"}, 10000);
        EXPECT_EQ(r.Outcome, TProcessOutcome::NotStarted) << c.program << ": " << OutcomeOf(r);
        EXPECT_EQ(r.ErrorCode, c.err) << c.program;
        EXPECT_FALSE(r.Started());
        EXPECT_EQ(r.Output, "");
    }
    std::string s = Script(dir, "echo.sh", "echo \"$1\"\n");
    TProcessResult nul = RunProcess(s, {std::string("cut\0here", 8)}, 10000);
    EXPECT_EQ(nul.Outcome, TProcessOutcome::NotStarted) << OutcomeOf(nul);
    EXPECT_EQ(nul.ErrorCode, EINVAL);
}

TEST(ProcessRunner, ANameIsSearchedOnPathAndANotExecutableCandidateIsSkipped) {
    TempDir first, second;
    std::string blocked = vqtest::WriteFile(first, "vqtool", "#!/bin/sh\necho first\n");
    ::chmod(blocked.c_str(), 0644);
    Script(second, "vqtool", "echo second \"$1\"\n");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", (first.Str() + ":" + second.Str() + ":" + saved).c_str(), 1);
    TProcessResult r = RunProcess("vqtool", {"arg"}, 10000);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    EXPECT_EQ(r.Output, "second arg\n");
}

TEST(ProcessRunner, TimeOutKillsTheProgramAndItsChildrenAndReturnsPromptly) {
    TempDir dir;
    // The sleep is a child of the shell and holds the output pipe open too.
    std::string s = Script(dir, "hang.sh", "echo started\nsleep 60 &\necho $!\nwait\n");
    std::chrono::steady_clock::duration took{};
    int64_t timeoutMs = 0;
    // Ready once it has told the sleep's process id.
    const TProcessResult r = RunUntilKilledWhenReady(
        s, [](const TProcessResult& r) { return r.Output.find('\n', 8) != std::string::npos; }, took, timeoutMs);
    EXPECT_EQ(r.Outcome, TProcessOutcome::TimedOut) << OutcomeOf(r);
    // Killed when the time-out passed, not when the sleep ended.
    EXPECT_LT(took, std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(20));
    ASSERT_EQ(r.Output.substr(0, 8), "started\n");
    // The background sleep went with the program's process group.
    pid_t sleeper = std::atoi(r.Output.substr(8).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(vqtest::WaitUntil([&] {
        std::string stat = vqtest::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
    }));
}

TEST(ProcessRunner, AProgramThatClosesItsOutputButKeepsRunningTimesOut) {
    TempDir dir;
    const std::string closed = dir.Str() + "/closed";
    std::string s = Script(dir, "closes.sh", "echo early\nexec >/dev/null\ntouch " + closed + "\nexec sleep 60\n");
    std::chrono::steady_clock::duration took{};
    int64_t timeoutMs = 0;
    // Ready once it has closed its output.
    const TProcessResult r = RunUntilKilledWhenReady(
        s, [&](const TProcessResult&) { return std::filesystem::exists(closed); }, took, timeoutMs);
    EXPECT_EQ(r.Outcome, TProcessOutcome::TimedOut) << OutcomeOf(r);
    EXPECT_TRUE(std::filesystem::exists(closed));
    EXPECT_LT(took, std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(20));
    EXPECT_EQ(r.Output, "early\n");
}

TEST(ProcessRunner, ArgumentsArePassedLiterallyWithoutAShell) {
    TempDir dir;
    std::string s = Script(dir, "args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    const std::string marker = dir.Str() + "/marker";
    std::vector<std::string> args = {"a b",
                                     "$(touch " + marker + ")",
                                     "`touch " + marker + "`",
                                     "; touch " + marker,
                                     "| touch " + marker,
                                     "&& touch " + marker,
                                     "*",
                                     "'single'",
                                     "\"double\"",
                                     "",
                                     "back\\slash",
                                     "$HOME",
                                     "> " + marker};
    TProcessResult r = RunProcess(s, args, 10000);
    ASSERT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    std::string expected;
    for (const std::string& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.Output, expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, StdinIsDevNullAndTheEnvironmentHasLcAllC) {
    TempDir dir;
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("VQ_RUNNER_MARK", "kept", 1);
    std::string s = Script(dir, "env.sh",
                           "readlink /proc/self/fd/0\ncat\necho \"LC_ALL=$LC_ALL\"\n"
                           "echo \"MARK=$VQ_RUNNER_MARK\"\n"
                           "env | grep -c '^LC_ALL='\n");
    TProcessResult r = RunProcess(s, {}, 10000);
    ::unsetenv("LC_ALL");
    ::unsetenv("VQ_RUNNER_MARK");
    EXPECT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    EXPECT_EQ(r.Output, "/dev/null\nLC_ALL=C\nMARK=kept\n1\n");
}

TEST(ProcessRunner, NoDescriptorOfTheCallerReachesTheProgram) {
    TempDir dir;
    // A descriptor without close-on-exec, as a host may well have.
    int fd = ::open(dir.Str().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 200), 200);
    TProcessResult r = RunProcess("ls", {"/proc/self/fd"}, 10000);
    ::close(200);
    ::close(fd);
    ASSERT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    // ls itself holds the one directory it reads (3); everything else is 0, 1 and 2.
    std::vector<std::string> fds = vq::SplitToList(r.Output, "\n");
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << r.Output;
}

TEST(ProcessRunner, WorksWhenTheCallerHasNoStdin) {
    TempDir dir;
    std::string s = Script(dir, "echo.sh", "echo \"$1\"\nreadlink /proc/self/fd/0\n");
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0); // the runner's first descriptor would now land on 0
    TProcessResult r = RunProcess(s, {"fine"}, 10000);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(r.ExitedWith(0)) << OutcomeOf(r);
    EXPECT_EQ(r.Output, "fine\n/dev/null\n");
}

TEST(ProcessRunner, TheProgramStartsWithNoBlockedSignals) {
    TempDir dir;
    std::string s = Script(dir, "term.sh", "kill -TERM $$\necho survived\n");
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    TProcessResult r = RunProcess(s, {}, 10000);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.Outcome, TProcessOutcome::Signaled) << OutcomeOf(r) << r.Output;
    EXPECT_EQ(r.ExitStatus, SIGTERM);
}

TEST(ProcessRunner, ConcurrentRunsKeepTheirOwnOutput) {
    TempDir dir;
    std::string s = Script(dir, "worker.sh", "i=0\nwhile [ $i -lt 2000 ]; do echo \"$1\"; i=$((i+1)); done\nexit $2\n");
    std::string missing = dir.Str() + "/missing";
    constexpr int kThreads = 6, kRuns = 8;
    // Under the ARM emulator a child of a process with many threads now and then hangs
    // before its exec; the runner ends such a run at its time-out (TimedOut, no output), as
    // it should, and the run is started again, at most twice.
    const auto run = [](const std::string& program, const std::vector<std::string>& args) {
        TProcessResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = RunProcess(program, args, 60000);
            if (r.Outcome != TProcessOutcome::TimedOut || !r.Output.empty()) break;
        }
        return r;
    };
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                std::string tag = "thread" + std::to_string(t) + "run" + std::to_string(i);
                TProcessResult r = run(s, {tag, std::to_string(t)});
                std::string expected;
                for (int k = 0; k < 2000; ++k) expected += tag + "\n";
                if (!r.ExitedWith(t) || r.Output != expected) ++bad;
                TProcessResult m = run(missing, {});
                if (m.Outcome != TProcessOutcome::NotStarted) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}
