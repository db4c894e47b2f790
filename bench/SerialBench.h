// What the serial benchmarks share: a pseudo-terminal pair whose master end plays the
// counter, the percentiles of single latencies, and the CPU the process uses over a
// quiet spell. Header-only.
#pragma once
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vqbench {

// A pseudo-terminal pair. holdRaw: the slave end is also held open in raw mode here and
// the master end does not block, so what the counter sends before the library opens the
// port waits there unchanged.
struct PtyPair {
    int Master = -1;
    int Held = -1;
    std::string Slave;
    explicit PtyPair(bool holdRaw = false) {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
        char name[128];
        if (::ptsname_r(Master, name, sizeof name) == 0) Slave = name;
        if (!holdRaw) return;
        ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
        Held = ::open(Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (Held >= 0 && ::tcgetattr(Held, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(Held, TCSANOW, &tio);
        }
    }
    ~PtyPair() {
        if (Held >= 0) ::close(Held);
        if (Master >= 0) ::close(Master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    // Writes all of s; a full line is waited for, a failed write ends it.
    void Send(const std::string& s) const {
        for (size_t at = 0; at < s.size();) {
            const ssize_t n = ::write(Master, s.data() + at, s.size() - at);
            if (n > 0) {
                at += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{Master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return;
            }
        }
    }
    // Drops what the library wrote to the counter so far.
    void DrainInput() const {
        char buf[256];
        const int flags = ::fcntl(Master, F_GETFL);
        ::fcntl(Master, F_SETFL, flags | O_NONBLOCK);
        while (::read(Master, buf, sizeof buf) > 0) {}
        ::fcntl(Master, F_SETFL, flags);
    }
};

// The median (counter medianName) and the 99th percentile (p99_us) of the latencies us.
inline void Percentiles(benchmark::State& state, std::vector<double>& us, const char* medianName) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters[medianName] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The CPU time of the whole process while this thread sleeps for spell, in percent of
// one core.
inline double CpuPercentOver(std::chrono::seconds spell) {
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(spell);
    ::getrusage(RUSAGE_SELF, &b);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = sec(b.ru_utime) - sec(a.ru_utime) + sec(b.ru_stime) - sec(a.ru_stime);
    return 100.0 * cpu / wall;
}

} // namespace vqbench
