// Clang's thread-safety attributes under names of our own. A field names the lock that
// guards it (VQ_GUARDED_BY), a function the locks it needs (VQ_REQUIRES), takes or gives
// back (VQ_ACQUIRE, VQ_RELEASE) or must not hold on entry (VQ_EXCLUDES); the locks of
// platform/Lock.h and platform/RecursiveLock.h are capabilities. A build with
// -Wthread-safety (the "threadsafety" preset) then refuses an access without its lock.
// Other compilers see empty macros.
//
// Where the analysis cannot follow (a lock that exists only sometimes, a lock held by a
// caller through a callback), the function says so with VQ_NO_THREAD_SAFETY_ANALYSIS and a
// comment giving the reason.
#pragma once

#if defined(__clang__)
#define VQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQ_THREAD_ANNOTATION(x)
#endif

#define VQ_CAPABILITY(x) VQ_THREAD_ANNOTATION(capability(x))
#define VQ_SCOPED_CAPABILITY VQ_THREAD_ANNOTATION(scoped_lockable)
#define VQ_GUARDED_BY(x) VQ_THREAD_ANNOTATION(guarded_by(x))
#define VQ_PT_GUARDED_BY(x) VQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define VQ_ACQUIRED_BEFORE(...) VQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VQ_ACQUIRED_AFTER(...) VQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VQ_REQUIRES(...) VQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VQ_ACQUIRE(...) VQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VQ_RELEASE(...) VQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VQ_TRY_ACQUIRE(...) VQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VQ_EXCLUDES(...) VQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VQ_ASSERT_CAPABILITY(x) VQ_THREAD_ANNOTATION(assert_capability(x))
#define VQ_RETURN_CAPABILITY(x) VQ_THREAD_ANNOTATION(lock_returned(x))
#define VQ_NO_THREAD_SAFETY_ANALYSIS VQ_THREAD_ANNOTATION(no_thread_safety_analysis)
