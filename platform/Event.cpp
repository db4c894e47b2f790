/*
 * Wraps a pthread mutex and condition in a settable event whose timed waits run on the monotonic
 * clock. Set raises FSignaled and bumps FGeneration under the mutex, then wakes all waiters.
 * WaitFor and WaitUntilUs only turn their time into an absolute timespec and hand it to
 * WaitDeadline, which holds the mutex while it checks and waits.
 */
#include "platform/Event.h"

#include <cerrno>
#include <ctime>

namespace vq::platform {

TEvent::TEvent(bool manualReset, bool initialState) : FManualReset(manualReset), FSignaled(initialState) {
    pthread_mutex_init(&FMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Ties the condition's timed waits to CLOCK_MONOTONIC, the clock WaitFor and MonotonicUs read;
    // otherwise the deadlines would be compared against the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&FCond, &attr);
    pthread_condattr_destroy(&attr);
}

TEvent::~TEvent() {
    pthread_cond_destroy(&FCond);
    pthread_mutex_destroy(&FMutex);
}

void TEvent::Set() {
    pthread_mutex_lock(&FMutex);
    FSignaled = true;
    ++FGeneration;
    pthread_cond_broadcast(&FCond);
    pthread_mutex_unlock(&FMutex);
}

void TEvent::Reset() {
    pthread_mutex_lock(&FMutex);
    FSignaled = false;
    pthread_mutex_unlock(&FMutex);
}

bool TEvent::IsSet() {
    pthread_mutex_lock(&FMutex);
    bool s = FSignaled;
    pthread_mutex_unlock(&FMutex);
    return s;
}

TWaitResult TEvent::WaitFor(int64_t timeoutMs) {
    if (timeoutMs < 0) return WaitDeadline(nullptr);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Adds seconds and nanoseconds apart, then carries: 1500 ms from tv_nsec 600000000 gives
    // 1100000000, which becomes 100000000 and one more second.
    deadline.tv_sec += time_t(timeoutMs / 1000);
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return WaitDeadline(&deadline);
}

TWaitResult TEvent::WaitUntilUs(uint64_t deadlineUs) {
    timespec deadline{};
    deadline.tv_sec = time_t(deadlineUs / 1000000u);
    deadline.tv_nsec = long(deadlineUs % 1000000u) * 1000L;
    return WaitDeadline(&deadline);
}

TWaitResult TEvent::WaitDeadline(const timespec* deadline) {
    pthread_mutex_lock(&FMutex);
    if (FSignaled) {
        if (!FManualReset) FSignaled = false;
        pthread_mutex_unlock(&FMutex);
        return TWaitResult::Signaled;
    }
    // A Set during the wait is told by the generation changing, not by FSignaled, so it counts
    // even when a Reset clears the flag before this waiter runs; a spurious wake leaves the
    // generation alone and loops.
    const uint64_t generation = FGeneration;
    TWaitResult result = TWaitResult::Timeout;
    for (;;) {
        if (FGeneration != generation) {
            result = TWaitResult::Signaled;
            break;
        }
        int rc = deadline ? pthread_cond_timedwait(&FCond, &FMutex, deadline) : pthread_cond_wait(&FCond, &FMutex);
        if (rc == ETIMEDOUT) {
            // A Set that lands together with the time-out still counts as Signaled.
            result = FGeneration != generation ? TWaitResult::Signaled : TWaitResult::Timeout;
            break;
        }
        if (rc != 0 && rc != EINTR) {
            result = TWaitResult::Error;
            break;
        }
    }
    // The self-clearing kind clears after every finished wait, whether woken or timed out.
    if (!FManualReset) FSignaled = false;
    pthread_mutex_unlock(&FMutex);
    return result;
}

} // namespace vq::platform
