// The simulator as a host sees it: the built library loaded with dlopen, "DemoData" opened
// with Multi_OpenConnection, report lines read with Multi_GetReport in a tight loop.
//
// Rate: the simulator runs at its fastest gate (1 ms, 1000 measurements per second) for a
// fixed time, counted from the first measurement line; the figure is the number of
// measurement lines delivered divided by the configured number, for the whole run and for
// each half (a drift shows as a difference between the halves). Run once with the default
// four channels and once with 24.
//
// Close: the time Multi_CloseConnection takes on a simulator that delivers at 1 ms, over
// several openings (mean and worst), with the process's thread count before and after.
//
// Usage: bench_SimulatorExports [seconds per rate run (default 10)] [closings (default 10)]
//                               [pause in us after an empty read (default 0: tight loop)]
//                               [library path]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <time.h>

#include "HostLib.h"
#include "vq_multisource.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int TaskCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A measurement line: a hexadecimal ID below 0x7000 followed by ";".
bool IsData(const char* line) {
    return line[0] >= '0' && line[0] < '7' && line[1] && line[2] && line[3] && line[4] == ';';
}

bool Command(const vqtest::HostLib& x, int32_t id, std::initializer_list<int> bytes) {
    char buf[1024];
    int32_t n = 0;
    for (int b : bytes) buf[n++] = char(b);
    if (x.Multi_SendCommand(id, buf, n) == 1) return true;
    std::fprintf(stderr, "command refused: %s\n", buf);
    return false;
}

bool OpenSimulator(const vqtest::HostLib& x, int32_t id) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "DemoData");
    if (x.Multi_OpenConnection(id, buf, 0) == 1) return true;
    std::fprintf(stderr, "open DemoData failed: %s\n", buf);
    return false;
}

// Reads until `count` measurement lines came (or 10 s passed).
bool WaitForData(const vqtest::HostLib& x, int32_t id, int count) {
    char line[1024];
    const auto end = Clock::now() + std::chrono::seconds(10);
    int seen = 0;
    while (seen < count) {
        if (Clock::now() > end) return false;
        x.Multi_GetReport(id, line);
        if (IsData(line)) ++seen;
    }
    return true;
}

// Reads until the next measurement line (at most 10 s); deviceMs gets its device time.
bool NextData(const vqtest::HostLib& x, int32_t id, int64_t& deviceMs) {
    char line[1024];
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        x.Multi_GetReportEx(id, line, &deviceMs);
        if (IsData(line)) return true;
    }
    std::fprintf(stderr, "no measurement line within 10 s\n");
    return false;
}

struct RateResult {
    long Data[2] = {0, 0}; // measurement lines in the first and the second half
    long Other = 0; // every other non-empty line (status reports, time stamps)
    long Failed = 0; // reads answering anything but 1
    long Calls = 0;
    double Seconds = 0;
    double CpuSeconds = 0; // the reading thread's processor time
    int64_t DeviceMsSpan = 0; // device time from the first to the last measurement line
    int32_t Backlog = 0; // bytes still waiting in the receive ring at the end
};

bool RunRate(const vqtest::HostLib& x, int32_t id, int channels, double seconds, int pauseUs, RateResult& r) {
    if (!OpenSimulator(x, id)) return false;
    if (channels == 24 && !Command(x, id, {0x30})) return false;
    if (!Command(x, id, {0x20})) return false; // gate index 0: 1 ms
    // The first second carries only the first time stamp; start with the first measurement.
    char line[1024];
    int64_t firstMs = -1, lastMs = -1;
    if (!NextData(x, id, firstMs)) return false;
    const auto t0 = Clock::now();
    const auto half = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 2));
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const double cpu0 = ThreadCpuSeconds();
    auto now = t0;
    while (now < end) {
        const int32_t result = x.Multi_GetReport(id, line);
        ++r.Calls;
        now = Clock::now();
        if (result != 1) ++r.Failed;
        if (IsData(line)) {
            ++r.Data[now < half ? 0 : 1];
        } else if (line[0] != '\0') {
            ++r.Other;
        } else if (pauseUs > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
    }
    r.CpuSeconds = ThreadCpuSeconds() - cpu0;
    r.Seconds = Seconds(t0, now);
    r.Backlog = x.Multi_GetBufferAmount(id);
    // The device time of the next measurement line tells how far the device time went.
    if (!NextData(x, id, lastMs)) return false;
    r.DeviceMsSpan = lastMs - firstMs;
    x.Multi_CloseConnection(id);
    return true;
}

void PrintRate(const char* name, const RateResult& r) {
    const double configured = 1000.0; // measurements per second at 1 ms
    const double halfSeconds = r.Seconds / 2;
    const long data = r.Data[0] + r.Data[1];
    std::printf("%s: %.1f s, %ld measurement lines, %ld other lines, %ld failed reads, %ld calls\n", name, r.Seconds,
                data, r.Other, r.Failed, r.Calls);
    std::printf("  delivered / configured rate:  whole %.4f   first half %.4f   second half %.4f\n",
                double(data) / (configured * r.Seconds), double(r.Data[0]) / (configured * halfSeconds),
                double(r.Data[1]) / (configured * halfSeconds));
    std::printf("  device time / wall time %.4f;  backlog at the end %d bytes;  reader CPU per call %.3f us\n",
                double(r.DeviceMsSpan) / (r.Seconds * 1000.0), r.Backlog, 1e6 * r.CpuSeconds / double(r.Calls));
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int closings = argc > 2 ? std::atoi(argv[2]) : 10;
    const int pauseUs = argc > 3 ? std::atoi(argv[3]) : 0;
    const char* libPath = argc > 4 ? argv[4] : VQ_LIB_PATH;
    vqtest::HostLib x(libPath);
    if (!x.Loaded()) {
        std::fprintf(stderr, "cannot load %s: %s\n", libPath, x.Error().c_str());
        return 1;
    }
    if (x.Missing() != 0) {
        std::fprintf(stderr, "the library lacks an export\n");
        return 1;
    }
    const int32_t id = x.CreateMultiSource();

    for (int channels : {4, 24}) {
        RateResult r;
        if (!RunRate(x, id, channels, seconds, pauseUs, r)) return 1;
        const std::string name = "rate at 1 ms, " + std::to_string(channels) + " channels" +
                                 (pauseUs > 0 ? ", " + std::to_string(pauseUs) + " us pause on empty reads" : "");
        PrintRate(name.c_str(), r);
    }

    if (closings < 1) return 0;
    // Closing a simulator that delivers at 1 ms.
    const int tasksBefore = TaskCount();
    double sum = 0, worst = 0;
    for (int i = 0; i < closings; ++i) {
        if (!OpenSimulator(x, id) || !Command(x, id, {0x20})) return 1;
        if (!WaitForData(x, id, 100)) {
            std::fprintf(stderr, "no data from the simulator\n");
            return 1;
        }
        const auto t0 = Clock::now();
        x.Multi_CloseConnection(id);
        const double ms = Seconds(t0, Clock::now()) * 1000.0;
        sum += ms;
        if (ms > worst) worst = ms;
    }
    const int tasksAfter = TaskCount();
    std::printf("Multi_CloseConnection on a running simulator (%d closings): mean %.3f ms, worst %.3f ms\n", closings,
                sum / closings, worst);
    std::printf("threads of the process before the openings %d, after the closings %d\n", tasksBefore, tasksAfter);
    return 0;
}
