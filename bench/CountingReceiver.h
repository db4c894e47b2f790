// A data port on a loopback address that counts the lines arriving on its one data
// connection (or, when told, accepts it and never reads). For the TCP server benchmarks.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Listens on the given address at a port the system picks, then one thread accepts a single
// connection and counts the newline bytes it reads into Lines. Every wait is a 50 ms poll, so
// setting Stop ends the thread within about that time; the destructor relies on this before
// joining and closing the listener.
struct CountingReceiver {
    std::string Address;
    int Listen = -1;
    uint16_t Port = 0;
    bool Reads = true;
    std::atomic<uint64_t> Lines{0};
    std::atomic<bool> Stop{false};
    std::thread Thread;

    CountingReceiver(std::string address, bool reads) : Address(std::move(address)), Reads(reads) {
        Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, Address.c_str(), &a.sin_addr);
        if (::bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listen, 4) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &len);
        // sin_port was left zero for bind, so getsockname reads back the chosen port.
        Port = ntohs(a.sin_port);
        Thread = std::thread([this] { Run(); });
    }
    ~CountingReceiver() {
        Stop = true;
        Thread.join();
        ::close(Listen);
    }
    void Run() {
        pollfd p{Listen, POLLIN, 0};
        while (!Stop && ::poll(&p, 1, 50) <= 0) {}
        if (Stop) return;
        const int fd = ::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[65536];
        while (!Stop) {
            pollfd q{fd, POLLIN, 0};
            // With Reads false the loop only polls, so sent data piles up unread.
            if (::poll(&q, 1, 50) <= 0 || !Reads) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // End of stream or a read error ends counting.
            if (n <= 0) break;
            uint64_t lf = 0;
            // Each '\n' counts one line, so reading "a\r\nb\r\n" adds 2.
            for (ssize_t i = 0; i < n; ++i) lf += buf[i] == '\n';
            Lines += lf;
        }
        ::close(fd);
    }
};
