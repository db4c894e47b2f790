// Compiled by check_thread_safety.cmake with clang and -Wthread-safety -Werror: a field
// guarded by a lock, read once with the lock held (must compile) and, with
// VQ_UNGUARDED_ACCESS defined, once without it (must be refused).
#include "platform/Lock.h"
#include "platform/RecursiveLock.h"

namespace {

class TCounter {
public:
    int Get() {
        vq::platform::TLockGuard g(FLock);
        return FValue;
    }
    int GetRecursive() {
        vq::platform::TLockGuard g(FRecursiveLock);
        return FRecursiveValue;
    }
    int Unguarded() {
#if defined(VQ_UNGUARDED_ACCESS)
        return FValue;
#elif defined(VQ_UNGUARDED_RECURSIVE_ACCESS)
        return FRecursiveValue;
#else
        return 0;
#endif
    }

private:
    vq::platform::TMutex FLock;
    vq::platform::TRecursiveLock FRecursiveLock;
    int FValue VQ_GUARDED_BY(FLock) = 0;
    int FRecursiveValue VQ_GUARDED_BY(FRecursiveLock) = 0;
};

} // namespace

int ThreadSafetyCheckEntry() {
    TCounter c;
    return c.Get() + c.GetRecursive() + c.Unguarded();
}
