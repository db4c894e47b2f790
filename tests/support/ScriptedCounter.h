// Test fixture: a network counter on its own loopback address. It listens for
// management requests (one per connection), records each request's bytes, answers from
// a script (default "ok"), connects back from its own address to the data server named
// in an accepted CONNECT, closes that data connection on an accepted DISCONN, and sends
// whatever the test gives it on the data connection. Header-only; loopback only.
//
// Threads: one accept thread, asleep in poll until a request or the end comes (and one
// thread for each connection back that is set to come late); the test
// thread scripts, sends and inspects.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

// A socket bound to address (port 0) and connected to 127.0.0.1-style host:port; -1 on failure.
inline int ConnectFrom(const std::string& from, const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &peer.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Waits until the peer closes fd (a read finds the end of the stream), reading and dropping
// what comes before; false when the time is over first or the connection fails otherwise
// (a reset is no close of the peer's own). Never blocks past the deadline.
inline bool WaitPeerClosed(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
}

// One thread that accepts the connections of a listening socket and serves each in turn
// (serve runs on that thread; the connection is closed after it). It sleeps in poll until
// a connection or the end comes: Stop wakes it through a pipe and joins it.
class AcceptLoop {
public:
    AcceptLoop() = default;
    ~AcceptLoop() { Stop(); }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    void Start(int listenFd, std::function<void(int)> serve) {
        FListen = listenFd;
        FServe = std::move(serve);
        if (::pipe2(FStopPipe, O_CLOEXEC) != 0) FStopPipe[0] = FStopPipe[1] = -1;
        FThread = std::thread([this] { Run(); });
    }
    void Stop() {
        FStop = true;
        if (FStopPipe[1] >= 0) (void)!::write(FStopPipe[1], "x", 1);
        if (FThread.joinable()) FThread.join();
        for (int& fd : FStopPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    void Run() {
        while (!FStop) {
            // No time-out while the pipe is there: Stop wakes the thread through it.
            pollfd p[2] = {{FListen, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
            if (::poll(p, FStopPipe[0] >= 0 ? 2 : 1, FStopPipe[0] >= 0 ? -1 : 20) <= 0) continue;
            if ((p[0].revents & POLLIN) == 0) continue;
            const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            FServe(c);
            ::close(c);
        }
    }

    int FListen = -1;
    int FStopPipe[2] = {-1, -1};
    std::atomic<bool> FStop{false};
    std::function<void(int)> FServe;
    std::thread FThread;
};

class ScriptedCounter {
public:
    explicit ScriptedCounter(std::string address = "127.77.0.2") : FAddress(std::move(address)) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, FAddress.c_str(), &a.sin_addr);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 16);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FAccept.Start(FListen, [this](int c) { Serve(c); });
    }
    ~ScriptedCounter() {
        {
            std::lock_guard<std::mutex> g(FLateLock);
            FStop = true;
        }
        FLateWake.notify_all();
        FAccept.Stop();
        for (std::thread& t : FLate) t.join();
        ::close(FListen);
        DropData();
    }

    uint16_t Port() const { return FPort; }
    const std::string& Address() const { return FAddress; }

    // The next answers to requests named name ("CONNECT", "DISCONN", "TRYBABY", "CMD"),
    // each sent as given (a CR LF is not added). An answer "" sends nothing.
    void Script(const std::string& name, std::vector<std::string> answers) {
        std::lock_guard<std::mutex> g(FLock);
        for (auto& a : answers) FScript[name].push_back(std::move(a));
    }
    // The answers to requests named name wait this long before they go out (0: none).
    void SetAnswerDelay(const std::string& name, int ms) {
        std::lock_guard<std::mutex> g(FLock);
        FDelay[name] = ms;
    }
    // Whether an accepted CONNECT is followed by the data connection back.
    void SetConnectBack(bool value) { FConnectBack = value; }
    // The data connection back follows the answer to an accepted CONNECT this much later
    // (0: it goes before the answer, at once), as from a counter the machine runs late.
    void SetConnectBackDelay(int ms) { FConnectBackDelayMs = ms; }

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(FLock);
        return FRequests;
    }
    size_t Count(const std::string& name) {
        size_t n = 0;
        for (const auto& r : Requests()) n += r.rfind(name, 0) == 0;
        return n;
    }
    bool WaitCount(const std::string& name, size_t n, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Count(name) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool DataUp() {
        std::lock_guard<std::mutex> g(FLock);
        return FData >= 0;
    }
    bool SendData(std::string_view bytes) {
        std::lock_guard<std::mutex> g(FLock);
        return FData >= 0 && SendAll(FData, bytes);
    }
    // Drops the data connection as a network would.
    void DropData() {
        std::lock_guard<std::mutex> g(FLock);
        if (FData >= 0) ::close(FData);
        FData = -1;
    }

private:
    static std::string ReadRequest(int c) {
        std::string req;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (req.size() >= 8 && req.rfind("CMD.... ", 0) == 0) {
                // "CMD.... " + 4 address bytes + ":" + 2 port bytes + " " + length + command
                if (req.size() >= 17 && req.size() >= 17 + size_t(uint8_t(req[16]))) break;
            } else if (req.size() >= 2 && req.compare(req.size() - 2, 2, "\r\n") == 0) {
                break;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        return req;
    }

    void Serve(int c) {
        const std::string req = ReadRequest(c);
        const std::string name = req.rfind("CMD", 0) == 0 ? "CMD" : req.substr(0, 7);
        std::string answer = "ok\r\n";
        int delayMs = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            FRequests.push_back(req);
            if (auto d = FDelay.find(name); d != FDelay.end()) delayMs = d->second;
            auto& q = FScript[name];
            if (!q.empty()) {
                answer = q.front();
                q.pop_front();
            }
        }
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const int lateMs = FConnectBackDelayMs.load();
        if (name == "CONNECT" && answer.rfind("ok", 0) == 0 && FConnectBack && req.size() >= 15) {
            char ip[32];
            std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", uint8_t(req[8]), uint8_t(req[9]), uint8_t(req[10]),
                          uint8_t(req[11]));
            const uint16_t port = uint16_t(uint8_t(req[13]) << 8 | uint8_t(req[14]));
            auto connectBack = [this, address = std::string(ip), port] {
                const int d = ConnectFrom(FAddress, address, port);
                std::lock_guard<std::mutex> g(FLock);
                if (FData >= 0) ::close(FData);
                FData = d;
            };
            if (lateMs > 0) {
                FLate.emplace_back([this, lateMs, connectBack] {
                    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs);
                    std::unique_lock<std::mutex> g(FLateLock);
                    if (!FLateWake.wait_until(g, at, [this] { return FStop.load(); })) {
                        g.unlock();
                        connectBack();
                    }
                });
            } else {
                connectBack();
            }
        }
        if (!answer.empty()) SendAll(c, answer);
        if (name == "DISCONN" && answer.rfind("ok", 0) == 0) DropData();
    }

    const std::string FAddress;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FConnectBack{true};
    std::atomic<int> FConnectBackDelayMs{0};
    // Late connections back, each on a thread of its own (only the accept thread adds).
    std::vector<std::thread> FLate;
    std::mutex FLateLock;
    std::condition_variable FLateWake;
    std::mutex FLock;
    std::map<std::string, std::deque<std::string>> FScript;
    std::map<std::string, int> FDelay;
    std::vector<std::string> FRequests;
    int FData = -1;
    AcceptLoop FAccept; // last: its thread serves with the fields above
};

} // namespace vqtest
