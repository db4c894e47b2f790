// An event with a timed wait on the monotonic clock.
//
// Self-clearing kind (the default): a finished wait, woken or timed out, leaves the
// event not set; a set while nobody waits stays pending until the next wait consumes
// it or Reset clears it. A set wakes every thread waiting at that moment.
// Manual-reset kind: the event stays set until Reset; every wait while it is set
// returns at once.
//
// Thread-safe: any thread may set, reset and wait.
#pragma once
#include <cstdint>
#include <ctime>
#include <pthread.h>

namespace vq::platform {

enum class TWaitResult : uint8_t { Signaled = 0, Timeout = 1, Abandoned = 2, Error = 3 };

class TEvent {
public:
    explicit TEvent(bool manualReset = false, bool initialState = false);
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void Set();
    void Reset();
    // Waits at most timeoutMs milliseconds (negative: without limit).
    TWaitResult WaitFor(int64_t timeoutMs);
    // Waits until the monotonic clock reaches deadlineUs (MonotonicUs) or the event is set.
    TWaitResult WaitUntilUs(uint64_t deadlineUs);
    bool IsSet();

private:
    TWaitResult WaitDeadline(const timespec* deadline);
    // FSignaled and FGeneration are under FMutex. Not annotated: a pthread mutex paired
    // with its condition has no capability type, and each function takes it for its whole
    // body.
    pthread_mutex_t FMutex;
    pthread_cond_t FCond;
    bool FManualReset;
    bool FSignaled;
    uint64_t FGeneration = 0;
};

} // namespace vq::platform
