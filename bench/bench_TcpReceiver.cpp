// A report line from one instance's TCP server to another instance's "TCP:" source.
//
// Server A runs in this process (the library's units); instance B is the built library
// loaded with dlopen, as a host loads it, with one "TCP:" source on A's port. The host
// thread polls Multi_GetReport on B without pause.
//
// 1. Latency: A hands one line (carrying its sequence number) to the server as the
//    report-reading thread does (TakeDllData) and the clock runs until B's
//    Multi_GetReport returns that line; one line at a time. Beside it, in the same run,
//    a bare loopback round trip of one short line between two sockets.
//    Then lines 250 ms apart, each followed, after another 250 ms, by a bare loopback
//    round trip (both ends asleep that long, as the server's sender and B's receiving
//    thread are), and a steady stream of one line per millisecond.
// 2. Throughput: A sends numbered lines as fast as B takes them (at most kWindow lines
//    in flight), B reads them; lines per second and lost or reordered lines.
//
// Given two core lists, the threads of A, B, the echoing ends of the bare round trips and the
// throughput's producer run on the first and the polling host thread alone on the second,
// from the first latency run on; the back-to-back round trip is then also measured with both
// ends on one core of the first list, and the faster of the two is the reference of the ratios.
//
// Usage: bench_TcpReceiver [latency samples (default 2000)] [throughput lines (default 200000)]
//                          [lines 250 ms apart (default samples / 16, at least 10)]
//                          [B's library path, - for the built one] [library cores host thread cores, e.g. 5-7 4]
// (the run with pauses takes twice that many quarter seconds)
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Cores.h"
#include "Percentile.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpServer.h"

using namespace vq;
using vqbench::ParseCores;
using vqbench::Percentile;
using Clock = std::chrono::steady_clock;

namespace {

// Lines in flight at most (sent by A, not yet returned by B): about 300 KiB of lines,
// well inside the server's client queue and B's receive ring.
constexpr int kWindow = 4096;

struct Lib {
    void* H = nullptr;
    int32_t (*Create)() = nullptr;
    int32_t (*Open)(int32_t, char*, uint8_t) = nullptr;
    int32_t (*Get)(int32_t, char*) = nullptr;
    void (*Close)(int32_t) = nullptr;
    bool Load(const char* path) {
        H = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!H) return false;
        Create = reinterpret_cast<decltype(Create)>(dlsym(H, "CreateMultiSource"));
        Open = reinterpret_cast<decltype(Open)>(dlsym(H, "Multi_OpenConnection"));
        Get = reinterpret_cast<decltype(Get)>(dlsym(H, "Multi_GetReport"));
        Close = reinterpret_cast<decltype(Close)>(dlsym(H, "Multi_CloseConnection"));
        return Create && Open && Get && Close;
    }
};

// Two loopback sockets, one echoing every byte back from its own thread (TCP_NODELAY).
class TLoopbackPair {
public:
    TLoopbackPair() {
        const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) std::abort();
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
        FClient = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(FClient, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        FServer = ::accept(ls, nullptr, nullptr);
        ::close(ls);
        int one = 1;
        ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(FServer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FEcho = std::thread([s = FServer] {
            char buf[64];
            for (;;) {
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0) return;
                if (::send(s, buf, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        });
    }
    ~TLoopbackPair() {
        ::close(FClient);
        FEcho.join();
        ::close(FServer);
    }
    // One short line there and back, in microseconds.
    double RoundTrip() {
        const char line[] = "2001;123456\r\n";
        char buf[64];
        const auto t0 = Clock::now();
        if (::send(FClient, line, sizeof line - 1, MSG_NOSIGNAL) != ssize_t(sizeof line - 1)) std::abort();
        size_t got = 0;
        while (got < sizeof line - 1) {
            const ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
            if (n <= 0) std::abort();
            got += size_t(n);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    int FClient = -1, FServer = -1;
    std::thread FEcho;
};

// Round trips of a short line between two loopback sockets, back to back.
std::vector<double> LoopbackRoundTrips(TLoopbackPair& pair, int samples) {
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) us.push_back(pair.RoundTrip());
    return us;
}

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 200000;
    const int isolated = std::max(10, argc > 3 ? std::atoi(argv[3]) : samples / 16);
    cpu_set_t libraryCores, hostCores;
    const bool pinned = argc > 6;
    if (pinned && (!ParseCores(argv[5], libraryCores) || !ParseCores(argv[6], hostCores))) {
        std::fprintf(stderr, "core lists such as 5-7 4 expected: %s %s\n", argv[5], argv[6]);
        return 1;
    }
    // Threads started from here on run where this thread runs when they start.
    if (pinned) sched_setaffinity(0, sizeof libraryCores, &libraryCores);
    LogUnitInitialize();
    const int32_t log = CreateLogger();
    TVQ_TcpServer server(log);
    server.SetArchivePath("/nonexistent-vq-bench/");
    if (!server.StartServer(0)) std::abort();

    Lib b;
    const char* libPath = argc > 4 && std::strcmp(argv[4], "-") != 0 ? argv[4] : VQ_LIB_PATH;
    if (!b.Load(libPath)) {
        std::fprintf(stderr, "cannot load %s: %s\n", libPath, dlerror());
        return 1;
    }
    const int32_t id = b.Create();
    char conn[1024];
    std::snprintf(conn, sizeof conn, "TCP:127.0.0.1:%u", server.Port());
    if (b.Open(id, conn, 0) != 1) {
        std::fprintf(stderr, "open failed: %s\n", conn);
        return 1;
    }
    char out[1024];
    // Wait for the data connection.
    while (server.ClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // 1. Latency, one line at a time: back to back, and with pauses longer than the
    //    server's sender stays awake (it then waits for its write event).
    // With pauses, each line is followed by a bare round trip after the same pause (in
    // `bare`), so that both see the same machine.
    TLoopbackPair idlePair, backToBackPair;
    if (pinned) sched_setaffinity(0, sizeof hostCores, &hostCores);
    auto latency = [&](int count, int pauseMs, int first, std::vector<double>* bare) {
        std::vector<double> us;
        for (int i = 0; i < count; ++i) {
            if (bare) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                bare->push_back(idlePair.RoundTrip());
            }
            if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            const std::string line = "2001;" + std::to_string(first + i);
            const auto t0 = Clock::now();
            server.TakeDllData(line);
            for (;;) {
                b.Get(id, out);
                if (line == out) break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return us;
    };
    const std::vector<double> us = latency(samples, 0, 0, nullptr);
    std::vector<double> rttIdle;
    const std::vector<double> usIdle = latency(isolated, 250, samples, &rttIdle);
    // A steady stream: one line every millisecond (a counter at its fastest gate), each
    // line timed on its own.
    auto steadyLatency = [&](int count, int first) {
        std::vector<double> us;
        auto next = Clock::now();
        for (int i = 0; i < count; ++i) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            const std::string line = "2001;" + std::to_string(first + i);
            const auto t0 = Clock::now();
            server.TakeDllData(line);
            for (;;) {
                b.Get(id, out);
                if (line == out) break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return us;
    };
    const std::vector<double> usSteady = steadyLatency(samples, samples + isolated);
    std::vector<double> rtt = LoopbackRoundTrips(backToBackPair, samples);
    if (pinned) {
        // Both ends on one of the library's cores as well (a wake on the same core is the
        // cheapest on a virtual machine); the faster placement is the reference.
        std::vector<double> onLibraryCores;
        std::thread([&] {
            vqbench::PinThreadTo(vqbench::CoresOf(libraryCores).front());
            TLoopbackPair pair;
            onLibraryCores = LoopbackRoundTrips(pair, samples);
        }).join();
        std::printf("bare loopback round trip from the host thread's cores: median %.1f us; both ends on one "
                    "of the library's: %.1f us\n",
                    Percentile(rtt, 0.5), Percentile(onLibraryCores, 0.5));
        if (Percentile(onLibraryCores, 0.5) < Percentile(rtt, 0.5)) rtt = onLibraryCores;
    }
    std::printf("latency A TakeDllData -> B Multi_GetReport: median %.1f us, p99 %.1f us (%d lines)\n",
                Percentile(us, 0.5), Percentile(us, 0.99), samples);
    std::printf("latency, lines 250 ms apart:                median %.1f us, p99 %.1f us (%d lines)\n",
                Percentile(usIdle, 0.5), Percentile(usIdle, 0.99), isolated);
    std::printf("latency, a line every 1 ms:                 median %.1f us, p99 %.1f us (%d lines)\n",
                Percentile(usSteady, 0.5), Percentile(usSteady, 0.99), samples);
    std::printf("bare loopback round trip:                  median %.1f us, p99 %.1f us\n", Percentile(rtt, 0.5),
                Percentile(rtt, 0.99));
    std::printf("bare loopback round trip, 250 ms apart:    median %.1f us, p99 %.1f us (%d round trips)\n",
                Percentile(rttIdle, 0.5), Percentile(rttIdle, 0.99), isolated);
    std::printf("ratios of the medians: back to back %.1f, 1 ms stream %.1f, 250 ms apart %.1f (against the "
                "round trip 250 ms apart: %.1f)\n",
                Percentile(us, 0.5) / Percentile(rtt, 0.5), Percentile(usSteady, 0.5) / Percentile(rtt, 0.5),
                Percentile(usIdle, 0.5) / Percentile(rtt, 0.5), Percentile(usIdle, 0.5) / Percentile(rttIdle, 0.5));

    // 2. Throughput: a producer thread keeps at most half the client's queue waiting.
    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    const auto t0 = Clock::now();
    std::thread producer([&] {
        if (pinned) sched_setaffinity(0, sizeof libraryCores, &libraryCores);
        for (int i = 0; i < lines; ++i) {
            while (i - received.load(std::memory_order_relaxed) > kWindow) std::this_thread::yield();
            server.TakeDllData("2001;" + std::to_string(i) + ";1.234567890;2.345678901;3.456789012");
        }
        done = true;
    });
    int next = 0, lost = 0;
    while (next < lines) {
        b.Get(id, out);
        if (std::strncmp(out, "2001;", 5) != 0) {
            if (done && Clock::now() - t0 > std::chrono::seconds(120)) break;
            continue;
        }
        const int seq = std::atoi(out + 5);
        if (seq < next) continue; // a latency line
        lost += seq - next;
        next = seq + 1;
        received.store(next, std::memory_order_relaxed);
    }
    producer.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("throughput: %d lines in %.2f s = %.0f lines/s, lost or reordered %d\n", next, secs, next / secs, lost);
    b.Close(id);
    server.StopServer();
    return 0;
}
