// The process runner with a child that never gets to its exec, as a fork under an emulator
// now and then does: the seam between fork and exec holds the child there.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "HostLib.h"
#include "platform/ProcessRunner.h"

using namespace vq::platform;

namespace {

// Set by the test before the fork; the child sees the parent's values.
volatile sig_atomic_t GHoldChild = 0;
int GPidPipe[2] = {-1, -1};

} // namespace

void vq::platform::ProcessChildBeforeExec() {
    if (!GHoldChild) return;
    const pid_t self = ::getpid();
    (void)!::write(GPidPipe[1], &self, sizeof self);
    for (;;) ::pause();
}

TEST(ProcessRunnerChild, AChildHeldBeforeItsExecIsKilledAndReapedAtTheTimeOut) {
    ASSERT_EQ(::pipe2(GPidPipe, O_CLOEXEC), 0);
    GHoldChild = 1;
    std::atomic<bool> done{false};
    TProcessResult r;
    std::thread runner([&] {
        r = RunProcess("true", {}, 500);
        done = true;
    });
    // The held child tells its process id.
    pid_t child = 0;
    pollfd p{GPidPipe[0], POLLIN, 0};
    const bool told = ::poll(&p, 1, 60000) == 1 && ::read(GPidPipe[0], &child, sizeof child) == ssize_t(sizeof child);
    const bool returned = vqtest::WaitUntil([&] { return done.load(); }, 60000);
    // A runner that waits for the exec for ever goes on once the child is gone.
    if (!returned && told) ::kill(child, SIGKILL);
    runner.join();
    GHoldChild = 0;
    ::close(GPidPipe[0]);
    ::close(GPidPipe[1]);
    ASSERT_TRUE(told);
    EXPECT_TRUE(returned) << "the runner still waited for the child's exec after its time-out";
    EXPECT_EQ(r.Outcome, TProcessOutcome::TimedOut) << ProcessOutcomeText(r);
    // Killed and reaped by the runner: no process of that id is left.
    errno = 0;
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A program that is not held starts as always.
TEST(ProcessRunnerChild, WithoutTheHoldTheProgramRuns) {
    const TProcessResult r = RunProcess("true", {}, 60000);
    EXPECT_TRUE(r.ExitedWith(0)) << ProcessOutcomeText(r);
}
