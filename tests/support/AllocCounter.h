// Test helper: counts the heap allocations of the calling thread while counting is on, and
// makes a given number of allocations of other threads fail (a thread of the library meets
// a failed allocation). It replaces the global allocation operators, so include it in
// exactly one source file of a test executable.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vqtest {

// Counting switch and count of the calling thread.
inline thread_local bool tCountAllocs = false;
inline thread_local long tAllocs = 0;

// Allocations still to fail, of any thread that is not exempt. A test that sets it marks
// its own threads exempt, so that the failures reach the library's.
inline std::atomic<long> gOthersToFail{0};
inline thread_local bool tExempt = false;
// Allocations of those threads that still succeed before the failures begin (set it first).
inline std::atomic<long> gOthersToPass{0};

namespace detail {
inline bool TakeOne(std::atomic<long>& count) noexcept {
    long n = count.load();
    while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {}
    return n > 0;
}
inline bool OtherThreadFails() noexcept {
    if (tExempt) return false;
    if (gOthersToPass.load() > 0 && TakeOne(gOthersToPass)) return false;
    return TakeOne(gOthersToFail);
}
inline void* CountedAlloc(std::size_t n) noexcept {
    if (gOthersToFail.load(std::memory_order_relaxed) > 0 && OtherThreadFails()) return nullptr;
    if (tCountAllocs) ++tAllocs;
    return std::malloc(n ? n : 1);
}
inline void* CountedAllocOrThrow(std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
} // namespace detail

// Counts the calling thread's allocations from construction until Stop.
class AllocCount {
public:
    AllocCount() {
        tAllocs = 0;
        tCountAllocs = true;
    }
    ~AllocCount() { tCountAllocs = false; }
    long Stop() {
        tCountAllocs = false;
        return tAllocs;
    }
};

} // namespace vqtest

// The replacements pair malloc with free; GCC cannot see that through the inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Every plain form is replaced, so that each allocation and its release meet.
void* operator new(std::size_t n) { return vqtest::detail::CountedAllocOrThrow(n); }
void* operator new[](std::size_t n) { return vqtest::detail::CountedAllocOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vqtest::detail::CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vqtest::detail::CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
