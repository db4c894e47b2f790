// The library's plain lock and the scoped holders that tell clang's thread-safety analysis
// what they hold (platform/ThreadAnnotations.h). std::mutex and std::lock_guard carry no
// attributes in libstdc++, so a field annotated VQ_GUARDED_BY names a TMutex (or a
// TRecursiveLock) and is reached under a TLockGuard or TUniqueLock.
//
//   TMutex      a non-recursive mutex (BasicLockable and Lockable)
//   TLockGuard  holds a lock for its scope (any lock with lock() and unlock())
//   TUniqueLock holds a TMutex, may give it back and take it again, and waits on a
//               std::condition_variable with it
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace vq::platform {

class VQ_CAPABILITY("mutex") TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void lock() VQ_ACQUIRE() { FMutex.lock(); }
    void unlock() VQ_RELEASE() { FMutex.unlock(); }
    bool try_lock() VQ_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

private:
    friend class TUniqueLock;
    std::mutex FMutex;
};

template <class L> class VQ_SCOPED_CAPABILITY TLockGuard {
public:
    explicit TLockGuard(L& lock) VQ_ACQUIRE(lock) : FLock(lock) { FLock.lock(); }
    ~TLockGuard() VQ_RELEASE() { FLock.unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    L& FLock;
};

class VQ_SCOPED_CAPABILITY TUniqueLock {
public:
    explicit TUniqueLock(TMutex& lock) VQ_ACQUIRE(lock) : FLock(lock.FMutex) {}
    ~TUniqueLock() VQ_RELEASE() {}
    TUniqueLock(const TUniqueLock&) = delete;
    TUniqueLock& operator=(const TUniqueLock&) = delete;

    void lock() VQ_ACQUIRE() { FLock.lock(); }
    void unlock() VQ_RELEASE() { FLock.unlock(); }

    // Waits for a notification of cv (or a spurious wake); the lock is held again on
    // return. A caller loops on its condition in its own body, where the analysis sees
    // the lock held (a predicate lambda is checked as a function of its own).
    void Wait(std::condition_variable& cv) { cv.wait(FLock); }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(FLock, deadline);
    }

private:
    std::unique_lock<std::mutex> FLock;
};

} // namespace vq::platform
