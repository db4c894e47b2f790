/*
 * Waits on an epoll instance for TCP streams to become writable, or for a Wake from another
 * thread. Open pairs the epoll descriptor with an eventfd registered under a reserved key. Watch
 * adds each stream under a caller's key, and WaitUs hands back the keys that fired, each flagged
 * for error or hang-up. FLock guards both descriptors; a wait copies them under it and then waits
 * without it.
 */
#include "platform/Poller.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vq::platform {

namespace {
// Reserved for the eventfd, so Watch refuses it as a stream key.
constexpr uint64_t CWakeKey = UINT64_MAX;

// False once the system answered that it has no wait with a time-out in nanoseconds.
std::atomic<bool> GFineWait{true};

// epoll_pwait2 where the system has it; -1 with ENOSYS otherwise.
int FineWait(int fd, epoll_event* events, int maxEvents, int64_t timeoutUs) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    // 2500 µs becomes {0 s, 2500000 ns}.
    const timespec t{time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
    return ::epoll_pwait2(fd, events, maxEvents, &t, nullptr);
#else
    (void)fd;
    (void)events;
    (void)maxEvents;
    (void)timeoutUs;
    errno = ENOSYS;
    return -1;
#endif
}
} // namespace

TPoller::TPoller(bool open) {
    if (open) Open();
}

TPoller::~TPoller() { Close(); }

bool TPoller::Open() {
    TLockGuard g(FLock);
    // Opening again while open changes nothing; a failure in any step closes both descriptors.
    if (FPollFd >= 0) return true;
    FPollFd = ::epoll_create1(EPOLL_CLOEXEC);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = CWakeKey;
    if (FPollFd < 0 || FWakeFd < 0 || ::epoll_ctl(FPollFd, EPOLL_CTL_ADD, FWakeFd, &e) != 0) {
        CloseLocked();
        return false;
    }
    return true;
}

void TPoller::Close() {
    TLockGuard g(FLock);
    CloseLocked();
}

void TPoller::CloseLocked() {
    if (FPollFd >= 0) ::close(FPollFd);
    if (FWakeFd >= 0) ::close(FWakeFd);
    FPollFd = -1;
    FWakeFd = -1;
}

bool TPoller::Valid() const {
    TLockGuard g(FLock);
    return FPollFd >= 0;
}

bool TPoller::Watch(const TTcpStream& stream, uint64_t key) {
    const int fd = stream.PollDescriptor();
    TLockGuard g(FLock);
    if (FPollFd < 0 || fd < 0 || key == CWakeKey) return false;
    epoll_event e{};
    // Edge-triggered: a stream is reported when it turns writable, not on every wait while it
    // stays so.
    e.events = EPOLLOUT | EPOLLET;
    e.data.u64 = key;
    return ::epoll_ctl(FPollFd, EPOLL_CTL_ADD, fd, &e) == 0;
}

void TPoller::Unwatch(const TTcpStream& stream) {
    const int fd = stream.PollDescriptor();
    TLockGuard g(FLock);
    if (FPollFd < 0 || fd < 0) return;
    epoll_event e{};
    (void)::epoll_ctl(FPollFd, EPOLL_CTL_DEL, fd, &e);
}

void TPoller::Wait(std::vector<TReady>& ready, int timeoutMs) {
    WaitUs(ready, timeoutMs < 0 ? -1 : int64_t(timeoutMs) * 1000);
}

// Sets this thread's timer slack to 1000 ns, so sub-millisecond waits end close to their deadline.
void TPoller::PreciseTimersForThisThread() { (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

void TPoller::WaitUs(std::vector<TReady>& ready, int64_t timeoutUs) {
    ready.clear();
    int pollFd;
    int wakeFd;
    {
        // Close never runs during a wait: the descriptors stay as read here.
        TLockGuard g(FLock);
        pollFd = FPollFd;
        wakeFd = FWakeFd;
    }
    if (pollFd < 0) return;
    epoll_event events[CMaxReady];
    int n = -1;
    // Only a time-out that is not a whole millisecond needs the nanosecond wait; ENOSYS switches
    // it off for every later wait.
    if (timeoutUs >= 0 && timeoutUs % 1000 != 0 && GFineWait.load(std::memory_order_relaxed)) {
        n = FineWait(pollFd, events, CMaxReady, timeoutUs);
        if (n < 0 && errno == ENOSYS) GFineWait.store(false, std::memory_order_relaxed);
    }
    // epoll_wait rounds up, so 1500 µs waits 2 ms and never ends early; if the fine wait failed
    // for another reason, n stays negative and ready stays empty.
    if (n < 0 && (timeoutUs < 0 || timeoutUs % 1000 == 0 || !GFineWait.load(std::memory_order_relaxed)))
        n = ::epoll_wait(pollFd, events, CMaxReady, timeoutUs < 0 ? -1 : int((timeoutUs + 999) / 1000));
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == CWakeKey) {
            // Reading the eventfd empties its counter, so several Wakes before one wait end only
            // that wait.
            uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
            continue;
        }
        ready.push_back(TReady{events[i].data.u64, (events[i].events & (EPOLLERR | EPOLLHUP)) != 0});
    }
}

void TPoller::Wake() {
    TLockGuard g(FLock);
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(FWakeFd, &one, sizeof one);
}

} // namespace vq::platform
