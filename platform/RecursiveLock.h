// A recursive critical section on a POSIX mutex. A thread that holds it may enter it
// again; it must leave it as often as it entered. Usable with std::lock_guard; held
// under a TLockGuard (platform/Lock.h), the thread-safety analysis knows it is held.
//
// The analysis does not count entries: it refuses a second TLockGuard on a lock that the
// same function already holds, but not a call into a function that takes the lock again.
// Such re-entries are what this lock is for; the functions that rely on them say so.
#pragma once
#include <pthread.h>

#include "platform/ThreadAnnotations.h"

namespace vq::platform {

class VQ_CAPABILITY("mutex") TRecursiveLock {
public:
    TRecursiveLock();
    ~TRecursiveLock();
    TRecursiveLock(const TRecursiveLock&) = delete;
    TRecursiveLock& operator=(const TRecursiveLock&) = delete;

    void Enter() VQ_ACQUIRE() { pthread_mutex_lock(&FMutex); }
    void Leave() VQ_RELEASE() { pthread_mutex_unlock(&FMutex); }
    bool TryEnter() VQ_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&FMutex) == 0; }

    // BasicLockable
    void lock() VQ_ACQUIRE() { Enter(); }
    void unlock() VQ_RELEASE() { Leave(); }
    bool try_lock() VQ_TRY_ACQUIRE(true) { return TryEnter(); }

private:
    pthread_mutex_t FMutex;
};

} // namespace vq::platform
