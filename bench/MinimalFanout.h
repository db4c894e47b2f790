// The floor of a fan-out of lines to many data clients, written apart from the library for
// the benchmarks: the producer appends each line under a short lock and sets an eventfd
// (each line, or with wakeOnlyAsleep only when the thread sleeps: the thread announces its
// sleep with a flag and looks for lines once more before it waits); one epoll thread copies
// the lines to every client with non-blocking writes.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The floor: one epoll thread writes every line to every client without waiting; the
// producer queues a line and sets an eventfd.
class MinimalFanout {
public:
    // Connects to each receiver (addresses[i], ports[i]) and starts the thread.
    MinimalFanout(const std::vector<std::string>& addresses, const std::vector<uint16_t>& ports,
                  bool wakeOnlyAsleep = false)
        : FWakeOnlyAsleep(wakeOnlyAsleep) {
        FEpoll = epoll_create1(EPOLL_CLOEXEC);
        FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = UINT64_MAX;
        epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &e);
        for (size_t i = 0; i < ports.size(); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(ports[i]);
            inet_pton(AF_INET, addresses[i].c_str(), &a.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
            const char hello[] = "hello\r\n";
            if (::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) != ssize_t(sizeof hello - 1)) std::abort();
            e.events = EPOLLOUT | EPOLLET;
            e.data.u64 = i;
            epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &e);
            FClients.push_back(Client{fd, {}});
        }
        FThread = std::thread([this] { Run(); });
    }
    ~MinimalFanout() {
        FStop = true;
        FAsleep = true;
        Send(std::string());
        FThread.join();
        for (Client& c : FClients) ::close(c.Fd);
        ::close(FWake);
        ::close(FEpoll);
    }
    void Send(std::string line) {
        {
            std::lock_guard<std::mutex> g(FLock);
            FLines.push_back(std::move(line));
            FCount.store(FLines.size(), std::memory_order_seq_cst);
        }
        if (FWakeOnlyAsleep && !(FAsleep.load(std::memory_order_seq_cst) && FAsleep.exchange(false))) return;
        const uint64_t one = 1;
        (void)!::write(FWake, &one, sizeof one);
    }

private:
    struct Client {
        int Fd;
        std::string Pending;
    };
    void Flush(Client& c) {
        while (!c.Pending.empty()) {
            const ssize_t n = ::send(c.Fd, c.Pending.data(), c.Pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            c.Pending.erase(0, size_t(n));
        }
    }
    void Run() {
        epoll_event events[64];
        std::deque<std::string> lines;
        while (!FStop) {
            FAsleep.store(true, std::memory_order_seq_cst);
            const bool waiting = FWakeOnlyAsleep && FCount.load(std::memory_order_seq_cst) > 0;
            const int n = waiting ? 0 : epoll_wait(FEpoll, events, 64, -1);
            FAsleep.store(false, std::memory_order_seq_cst);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == UINT64_MAX) {
                    uint64_t v;
                    (void)!::read(FWake, &v, sizeof v);
                } else {
                    Flush(FClients[events[i].data.u64]);
                }
            }
            {
                std::lock_guard<std::mutex> g(FLock);
                lines.swap(FLines);
                FCount.store(0, std::memory_order_relaxed);
            }
            for (const std::string& l : lines) {
                if (l.empty()) continue;
                for (Client& c : FClients) {
                    c.Pending += l;
                    c.Pending += "\r\n";
                    Flush(c);
                }
            }
            lines.clear();
        }
    }

    int FEpoll = -1, FWake = -1;
    std::vector<Client> FClients;
    std::mutex FLock;
    std::deque<std::string> FLines;
    std::atomic<bool> FStop{false};
    const bool FWakeOnlyAsleep;
    std::atomic<bool> FAsleep{false};
    std::atomic<size_t> FCount{0};
    std::thread FThread;
};
