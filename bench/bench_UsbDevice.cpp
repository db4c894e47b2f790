// A USB CDC counter on the emulated bus (umockdev; run it under the emulation's preload,
// which the link adds), read through one source of the built library: reports per second
// of a stream of full-size CDC blocks, the latency from a block's arrival on the bus to
// Multi_GetReport, and the CPU the library's threads use while the counter is silent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "UsbEmulation.h"

using namespace vqtest;

namespace {

// Passed to PushIn and PendingIn for every block that is fed to the emulated counter.
constexpr uint8_t CIn = 0x82;
constexpr uint32_t CBlockSize = 512; // data area of a full block
constexpr size_t CStampBytes = 10; // one time-stamp report frame

// Packs n big-endian into four payload bytes; for example, n = 258 gives the bytes 0, 0, 1, 2.
std::string Stamp(uint32_t n) {
    return EncodeUsbReportFrame(
        UsbFrame{.Id = 0x7015, .Payload = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}});
}

std::string FullBlock(uint32_t first) {
    std::string payload;
    // Each stamp is counted as CStampBytes, and stamps are added while one more still fits in
    // CBlockSize: with 10-byte frames that is 51 stamps (510 bytes), since 510 + 10 > 512.
    for (uint32_t i = 0; payload.size() + CStampBytes <= CBlockSize; ++i) payload += Stamp(first + i);
    CdcBlock b;
    b.Size = CBlockSize;
    b.WritePtr = 0x100;
    b.ReadPtr = 0x40;
    b.Payload = payload;
    return EncodeCdcBlock(b);
}

// Dev is declared first, so the device is on the bus before Lib exists and the source is opened;
// the destructor closes the connection before it removes the device.
struct TOpenCounter {
    TOpenCounter(const UsbDeviceRecord& record, const char* name) : Dev(UsbEmulation::Add(record)) {
        Id = Lib.CreateMultiSource();
        // Opened is true only if OpenConnection returns 1; each benchmark checks it and skips with
        // an error otherwise.
        Opened = OpenConnection(Lib, Id, name) == 1;
    }
    ~TOpenCounter() {
        Lib.Multi_CloseConnection(Id);
        UsbEmulation::Remove(Dev);
    }
    EmulatedUsbDevice& Dev;
    HostLib Lib;
    int32_t Id = 0;
    bool Opened = false;
};

void BM_UsbCdcFullBlocksThroughOneSource(benchmark::State& state) {
    TOpenCounter c(ColdfireCdcRecord("1A2B_Bench"), "Bench");
    if (!c.Opened) {
        state.SkipWithError("counter did not open");
        return;
    }
    const std::string block = FullBlock(1);
    // The same stamp count that FullBlock produces times the frame size: 51 × 10 = 510 bytes,
    // compared below with the encoded block's length.
    const size_t payload = (CBlockSize / CStampBytes) * CStampBytes;
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        while (!stop.load()) {
            // Keeps the device's pending input below 64 blocks so it stays bounded while the loop
            // reads; the pusher sleeps 200 µs whenever that limit is reached.
            if (c.Dev.PendingIn(CIn) < 64 * block.size()) c.Dev.PushIn(CIn, block);
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int64_t reports = 0;
    char line[1024];
    for (auto _ : state) {
        c.Lib.Multi_GetReport(c.Id, line);
        // An empty line means no report was ready on that call, so only non-empty lines count
        // toward the rate.
        if (line[0]) ++reports;
    }
    stop.store(true);
    pusher.join();
    state.counters["reports/s"] = benchmark::Counter(double(reports), benchmark::Counter::kIsRate);
    state.counters["payload/wire"] = double(payload) / double(block.size());
}
BENCHMARK(BM_UsbCdcFullBlocksThroughOneSource)->UseRealTime()->MinTime(3.0);

void BM_UsbCdcBlockToGetReportLatency(benchmark::State& state) {
    TOpenCounter c(ColdfireCdcRecord("1A2B_Bench"), "Bench");
    if (!c.Opened) {
        state.SkipWithError("counter did not open");
        return;
    }
    std::vector<double> us;
    uint32_t n = 0;
    char line[1024];
    for (auto _ : state) {
        CdcBlock b;
        b.WritePtr = 0x100;
        b.ReadPtr = 0x40;
        b.Payload = Stamp(++n);
        const auto t0 = std::chrono::steady_clock::now();
        c.Dev.PushIn(CIn, EncodeCdcBlock(b));
        // Spins on Multi_GetReport until a report arrives, so each sample covers one block from
        // push to read.
        do {
            c.Lib.Multi_GetReport(c.Id, line);
        } while (!line[0]);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    // With 500 iterations the p99 index is 500 × 99 / 100 = 495; min keeps the index in range when
    // there are fewer samples.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_UsbCdcBlockToGetReportLatency)->UseRealTime()->Iterations(500);

// CPU ticks (user + system) of every thread of this process.
std::vector<std::pair<int, long>> ThreadTicks() {
    std::vector<std::pair<int, long>> ticks;
    DIR* d = opendir("/proc/self/task");
    if (!d) return ticks;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The name field may contain spaces or parentheses, so parsing starts after the last ')'.
        const size_t close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        size_t p = close + 2;
        while (p < s.size()) {
            const size_t q = s.find(' ', p);
            fields.push_back(s.substr(p, q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        // Counting from the state field, fields[11] and fields[12] are utime and stime, in clock
        // ticks.
        if (fields.size() > 13) ticks.emplace_back(std::atoi(e->d_name), std::stol(fields[11]) + std::stol(fields[12]));
    }
    closedir(d);
    return ticks;
}

void BM_UsbEspThreadWhileSilent(benchmark::State& state) {
    // An ESP counter: its thread tolerates 30 empty reads of 100 ms before it gives up.
    TOpenCounter c(EspCdcRecord("00C0FFEE_Bench"), "Bench");
    if (!c.Opened) {
        state.SkipWithError("counter did not open");
        return;
    }
    const double hz = double(sysconf(_SC_CLK_TCK));
    double busiest = 0, total = 0;
    for (auto _ : state) {
        const auto before = ThreadTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto after = ThreadTicks();
        // Reset on each iteration, so only the last 1.5 s window is reported.
        busiest = total = 0;
        for (const auto& [tid, t] : after) {
            for (const auto& [tid0, t0] : before) {
                if (tid0 != tid) continue;
                // Ticks / hz / 1.5 s gives the share of one core; for example, 15 ticks at 100 Hz
                // is 0.1. Threads found in only one of the two snapshots are skipped.
                const double share = double(t - t0) / hz / 1.5;
                busiest = std::max(busiest, share);
                total += share;
            }
        }
    }
    state.counters["busiest_thread_cpu"] = busiest;
    state.counters["process_cpu"] = total;
}
BENCHMARK(BM_UsbEspThreadWhileSilent)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!UsbEmulation::Start()) {
        std::fprintf(stderr, "no USB emulation in this process\n");
        // 77 is the exit code that test harnesses such as Automake and Meson treat as skipped.
        return 77;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Called after every benchmark has run, by which time each TOpenCounter has already removed
    // its device.
    UsbEmulation::Stop();
    return 0;
}
