// A recursive critical section on a POSIX mutex. A thread that holds it may enter it
// again; it must leave it as often as it entered. Usable with std::lock_guard.
#pragma once
#include <pthread.h>

namespace vq::platform {

class TRecursiveLock {
public:
    TRecursiveLock();
    ~TRecursiveLock();
    TRecursiveLock(const TRecursiveLock&) = delete;
    TRecursiveLock& operator=(const TRecursiveLock&) = delete;

    void Enter() { pthread_mutex_lock(&FMutex); }
    void Leave() { pthread_mutex_unlock(&FMutex); }
    bool TryEnter() { return pthread_mutex_trylock(&FMutex) == 0; }

    // BasicLockable
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    pthread_mutex_t FMutex;
};

} // namespace vq::platform
