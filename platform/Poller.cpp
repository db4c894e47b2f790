#include "platform/Poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vq::platform {

namespace {
constexpr uint64_t CWakeKey = UINT64_MAX;
constexpr int CMaxEvents = 64;
} // namespace

TPoller::TPoller() {
    FPollFd = ::epoll_create1(EPOLL_CLOEXEC);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FPollFd < 0 || FWakeFd < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = CWakeKey;
    if (::epoll_ctl(FPollFd, EPOLL_CTL_ADD, FWakeFd, &e) != 0) {
        ::close(FPollFd);
        FPollFd = -1;
    }
}

TPoller::~TPoller() {
    if (FPollFd >= 0) ::close(FPollFd);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

bool TPoller::Watch(const TTcpStream& stream, uint64_t key) {
    const int fd = stream.PollDescriptor();
    if (!Valid() || fd < 0 || key == CWakeKey) return false;
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLET;
    e.data.u64 = key;
    return ::epoll_ctl(FPollFd, EPOLL_CTL_ADD, fd, &e) == 0;
}

void TPoller::Unwatch(const TTcpStream& stream) {
    const int fd = stream.PollDescriptor();
    if (FPollFd < 0 || fd < 0) return;
    epoll_event e{};
    (void)::epoll_ctl(FPollFd, EPOLL_CTL_DEL, fd, &e);
}

void TPoller::Wait(std::vector<TReady>& ready, int timeoutMs) {
    ready.clear();
    if (FPollFd < 0) return;
    epoll_event events[CMaxEvents];
    const int n = ::epoll_wait(FPollFd, events, CMaxEvents, timeoutMs < 0 ? -1 : timeoutMs);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == CWakeKey) {
            uint64_t count = 0;
            (void)!::read(FWakeFd, &count, sizeof count);
            continue;
        }
        ready.push_back(TReady{events[i].data.u64, (events[i].events & (EPOLLERR | EPOLLHUP)) != 0});
    }
}

void TPoller::Wake() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(FWakeFd, &one, sizeof one);
}

} // namespace vq::platform
