// Simulator pacing and closing.
//
// BM_SimulatorRate/<gate index>: a simulator runs at the gate's interval for a fixed
// time while a reader drains its receive ring (as the report reader does); the counters
// give the data frames delivered and their ratio to the configured rate (1.0 = every
// period delivered, above 1.0 would be a burst).
// BM_SimulatorClose/<case>: the time ClosePort (case 0, 1) or the destructor (case 2)
// takes on a running simulator: 0 and 2 at the fastest gate (1 ms) with data flowing,
// 1 at the default gate while the pacing thread sleeps towards its next second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/LogUnit.h"
#include "devices/VQ_Simulator.h"
#include "platform/Clock.h"

using namespace vq;

namespace {

using vq::platform::MonotonicUs;

int32_t BenchLog() {
    static const int32_t index = [] {
        LogUnitInitialize();
        return CreateLogger();
    }();
    return index;
}

// Drains whole frames off the ring; counts data frames and time stamps.
struct Drainer {
    size_t DataFrames = 0;
    size_t TimeStamps = 0;
    void Drain(TCircularBuffer& ring) {
        uint8_t head[7];
        uint8_t body[7 + 8 * 255];
        while (ring.Peek(head, sizeof head)) {
            const bool data = head[3] == 0xFB;
            const size_t size = 7 + (data ? 8u * head[6] : head[6]);
            if (!ring.Read(body, size)) return;
            if (data) ++DataFrames;
            else if (head[4] == 0x70 && head[5] == 0x15) ++TimeStamps;
        }
    }
};

std::unique_ptr<TVQ_SimulDevice> OpenAtGate(int gateIndex) {
    auto dev = std::make_unique<TVQ_SimulDevice>(BenchLog(), 1, nullptr, false);
    std::string error;
    dev->OpenPort(error);
    if (gateIndex != 9) dev->DeviceWrite(std::string(1, char(0x20 + gateIndex)));
    return dev;
}

// Waits (on the receive event) until the reader has seen `frames` data frames.
void WaitForData(TVQ_SimulDevice& dev, Drainer& d, size_t frames) {
    while (d.DataFrames < frames) {
        dev.ReceiveEvent()->WaitFor(50);
        d.Drain(dev.ReceiveBuffer());
    }
}

void BM_SimulatorRate(benchmark::State& state) {
    const int gate = int(state.range(0));
    const double intervalMs = CSimulIntervalMs[size_t(gate)];
    constexpr uint64_t CRunUs = 5'000'000;
    double ratio = 0, delivered = 0, expected = 0;
    for (auto _ : state) {
        auto dev = OpenAtGate(gate);
        Drainer d;
        WaitForData(*dev, d, 1); // the first second only carries the first time stamp
        const size_t start = d.DataFrames;
        const uint64_t t0 = MonotonicUs();
        uint64_t now = t0;
        while (now - t0 < CRunUs) {
            dev->ReceiveEvent()->WaitFor(20);
            d.Drain(dev->ReceiveBuffer());
            now = MonotonicUs();
        }
        const double elapsedMs = double(now - t0) / 1000.0;
        delivered = double(d.DataFrames - start);
        expected = elapsedMs / intervalMs;
        ratio = delivered / expected;
        state.SetIterationTime(elapsedMs / 1000.0);
        dev.reset();
    }
    state.counters["interval_ms"] = intervalMs;
    state.counters["delivered"] = delivered;
    state.counters["expected"] = expected;
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_SimulatorRate)->Arg(0)->Arg(1)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SimulatorClose(benchmark::State& state) {
    const int kind = int(state.range(0));
    double worstUs = 0;
    for (auto _ : state) {
        auto dev = OpenAtGate(kind == 1 ? 9 : 0);
        Drainer d;
        if (kind == 1) {
            while (d.TimeStamps < 1) {
                dev->ReceiveEvent()->WaitFor(50);
                d.Drain(dev->ReceiveBuffer());
            }
        } else {
            WaitForData(*dev, d, 50);
        }
        const uint64_t t0 = MonotonicUs();
        if (kind == 2) dev.reset();
        else dev->ClosePort();
        const double us = double(MonotonicUs() - t0);
        worstUs = std::max(worstUs, us);
        state.SetIterationTime(us / 1e6);
        dev.reset();
    }
    state.counters["worst_us"] = worstUs;
}
BENCHMARK(BM_SimulatorClose)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
