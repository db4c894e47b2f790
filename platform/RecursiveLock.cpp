/*
 * Builds the mutex from a pthread attribute set to PTHREAD_MUTEX_RECURSIVE, then destroys the
 * attribute, which the mutex no longer needs.
 */
#include "platform/RecursiveLock.h"

namespace vq::platform {

TRecursiveLock::TRecursiveLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&FMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

TRecursiveLock::~TRecursiveLock() { pthread_mutex_destroy(&FMutex); }

} // namespace vq::platform
