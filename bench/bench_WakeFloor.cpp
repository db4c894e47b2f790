// What waking a thread costs on this machine, written apart from the library: the floor
// under every latency that needs a sleeping thread to run (the server's sender, a
// receiving thread).
//
// For each core this process may use (but the first), a thread pinned to that core waits on
// an eventfd; a thread on the first core wakes it and waits, on an eventfd too, for its
// answer: one round trip of two wakes. Measured back to back and after a pause in which both
// cores fall idle. On a virtual machine an idle virtual core must be run again by the host,
// which may take far longer than a wake on a core that is running.
//
// Beside each round trip, the waker's own time in the write that wakes the other thread (what
// a producer that wakes a sleeping sender pays in its own call), against the same write when
// no thread waits on the eventfd.
//
// Usage: bench_WakeFloor [round trips per core (default 20)] [pause in ms (default 250)]
#include <sys/eventfd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Cores.h"
#include "Percentile.h"

using vqbench::CoresOf;
using vqbench::Percentile;
using vqbench::PinThreadTo;
using Clock = std::chrono::steady_clock;

namespace {

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

void Signal(int fd, uint64_t value) {
    if (write(fd, &value, sizeof value) != ssize_t(sizeof value)) std::abort();
}

uint64_t Take(int fd) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) != ssize_t(sizeof value)) std::abort();
    return value;
}

struct TTrips {
    std::vector<double> RoundTripUs; // the two wakes
    std::vector<double> WriteUs; // the waker's own write that wakes the thread
};

// Round trips to a thread on `core`, `pauseMs` apart (0: back to back).
TTrips RoundTrips(int core, int count, int pauseMs) {
    const int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    if (there < 0 || back < 0) std::abort();
    constexpr uint64_t CStop = 2;
    std::thread answer([&] {
        PinThreadTo(core);
        Signal(back, 1); // running on its core
        while (Take(there) != CStop) Signal(back, 1);
    });
    Take(back);
    TTrips trips;
    for (int i = 0; i < count; ++i) {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const auto t0 = Clock::now();
        Signal(there, 1);
        const auto t1 = Clock::now();
        Take(back);
        trips.RoundTripUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        trips.WriteUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    Signal(there, CStop);
    answer.join();
    close(there);
    close(back);
    return trips;
}

// The same write when no thread waits on the eventfd, `pauseMs` apart, in µs.
std::vector<double> WritesWakingNoOne(int count, int pauseMs) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const auto t0 = Clock::now();
        Signal(fd, 1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        Take(fd);
    }
    close(fd);
    return us;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int pauseMs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 250;
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    const std::vector<int> list = CoresOf(cores);
    if (list.size() < 2) {
        std::fprintf(stderr, "at least two cores needed\n");
        return 1;
    }
    PinThreadTo(list[0]);
    std::printf("round trips of two thread wakes from core %d (median / slowest, us), and the waker's own\n"
                "write that wakes the thread (median / mean, us):\n",
                list[0]);
    for (size_t i = 1; i < list.size(); ++i) {
        const TTrips hot = RoundTrips(list[i], count * 10, 0);
        const TTrips cold = RoundTrips(list[i], count, pauseMs);
        std::printf("core %3d: back to back %7.1f / %8.1f   %d ms apart %7.1f / %8.1f   write %6.1f / %6.1f, %d ms "
                    "apart %6.1f / %6.1f\n",
                    list[i], Percentile(hot.RoundTripUs, 0.5), Percentile(hot.RoundTripUs, 1.0), pauseMs,
                    Percentile(cold.RoundTripUs, 0.5), Percentile(cold.RoundTripUs, 1.0), Percentile(hot.WriteUs, 0.5),
                    Mean(hot.WriteUs), pauseMs, Percentile(cold.WriteUs, 0.5), Mean(cold.WriteUs));
        std::fflush(stdout);
    }
    const std::vector<double> alone = WritesWakingNoOne(count * 10, 0);
    const std::vector<double> aloneApart = WritesWakingNoOne(count, pauseMs);
    std::printf("the same write waking no one: %6.1f / %6.1f back to back, %6.1f / %6.1f %d ms apart\n",
                Percentile(alone, 0.5), Mean(alone), Percentile(aloneApart, 0.5), Mean(aloneApart), pauseMs);
    return 0;
}
