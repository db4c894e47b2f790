// The library's plain lock and the scoped holders that tell clang's thread-safety analysis
// what they hold (platform/ThreadAnnotations.h). std::mutex and std::lock_guard carry no
// attributes in libstdc++, so a field annotated VQ_GUARDED_BY names a TMutex (or a
// TRecursiveLock) and is reached under a TLockGuard or TUniqueLock.
//
//   TMutex      a non-recursive mutex (BasicLockable and Lockable)
//   TLockGuard  holds a lock for its scope (any lock with lock() and unlock())
//   TSpinLockGuard  the same, trying the lock a little while before it sleeps on it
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

// For a lock held only for a few instructions that many threads want at the same
// moment (silent lines that wake together to log and check their ports): a thread that
// finds it taken tries again for about a microsecond or two before it sleeps, so a
// short hold costs the others no sleep and wake-up of their own.
template <class L> class VQ_SCOPED_CAPABILITY TSpinLockGuard {
public:
    // Not analysed inside: the tries acquire the same lock the annotation names.
    explicit TSpinLockGuard(L& lock) VQ_ACQUIRE(lock) VQ_NO_THREAD_SAFETY_ANALYSIS : FLock(lock) {
        for (int i = 0; i < CSpinTries; ++i) {
            if (FLock.try_lock()) return;
            CpuRelax();
        }
        FLock.lock();
    }
    ~TSpinLockGuard() VQ_RELEASE() { FLock.unlock(); }
    TSpinLockGuard(const TSpinLockGuard&) = delete;
    TSpinLockGuard& operator=(const TSpinLockGuard&) = delete;

private:
    static constexpr int CSpinTries = 512;
    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }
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
