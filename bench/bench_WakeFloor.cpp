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

void Signal(int fd, uint64_t value) {
    if (write(fd, &value, sizeof value) != ssize_t(sizeof value)) std::abort();
}

uint64_t Take(int fd) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) != ssize_t(sizeof value)) std::abort();
    return value;
}

// Round trips to a thread on `core`, `pauseMs` apart (0: back to back), in µs.
std::vector<double> RoundTrips(int core, int count, int pauseMs) {
    const int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    if (there < 0 || back < 0) std::abort();
    constexpr uint64_t CStop = 2;
    std::thread answer([&] {
        PinThreadTo(core);
        Signal(back, 1); // running on its core
        while (Take(there) != CStop) Signal(back, 1);
    });
    Take(back);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const auto t0 = Clock::now();
        Signal(there, 1);
        Take(back);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Signal(there, CStop);
    answer.join();
    close(there);
    close(back);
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
    std::printf("round trips of two thread wakes from core %d (median / slowest, us):\n", list[0]);
    for (size_t i = 1; i < list.size(); ++i) {
        const std::vector<double> hot = RoundTrips(list[i], count * 10, 0);
        const std::vector<double> cold = RoundTrips(list[i], count, pauseMs);
        std::printf("core %3d: back to back %7.1f / %8.1f   %d ms apart %7.1f / %8.1f\n", list[i], Percentile(hot, 0.5),
                    Percentile(hot, 1.0), pauseMs, Percentile(cold, 0.5), Percentile(cold, 1.0));
        std::fflush(stdout);
    }
    return 0;
}
