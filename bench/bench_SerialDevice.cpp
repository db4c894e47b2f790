// The serial road over pseudo-terminal pairs: latency from the last byte of a frame
// written on the master end to the report reader returning its report, next to the
// bare round trip of the same bytes through the port; and the CPU use of 16 open
// serial devices whose counters are silent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "SerialBench.h"
#include "devices/VQ_Report.h"
#include "platform/SerialPort.h"
#include "transports/VQ_SerialDevice.h"

using namespace vq;
using Clock = std::chrono::steady_clock;
using namespace vqbench;

namespace {

// A Coldfire frame of report 0x0900 with payload "abc": length, report, checksum (all
// bytes adding up to 0), escapes for 0xBC..0xBF, frame end.
std::string ColdfireFrame() { return vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "abc"}); }

// Baseline: the frame's bytes from the master end through the port, nothing else.
void BM_PtyRoundTrip(benchmark::State& state) {
    PtyPair pair;
    platform::TSerialPort port;
    if (!port.Open(pair.Slave) || !port.ConfigureLine(115200)) {
        state.SkipWithError("no pty");
        return;
    }
    const std::string frame = ColdfireFrame();
    std::vector<uint8_t> buf(frame.size());
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pair.Send(frame);
        size_t got = 0;
        port.Read(buf.data(), buf.size(), 1000, got);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Percentiles(state, us, "median_us");
}
BENCHMARK(BM_PtyRoundTrip)->Iterations(2000)->UseRealTime();

// The library's road: frame on the master end, report out of the reader.
void BM_FrameToReport(benchmark::State& state) {
    PtyPair pair;
    auto d = TVQ_SerialDevice::CreateWithPath(-1, 1, nullptr, false, pair.Slave, 115200);
    std::string error;
    if (!d->OpenPort(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto reader = TVQ_ReportDevice::Create(d);
    const std::string frame = ColdfireFrame();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pair.Send(frame);
        std::string data;
        while (data.empty()) reader->GetReport(data);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        state.PauseTiming();
        pair.DrainInput(); // the acknowledges
        state.ResumeTiming();
    }
    Percentiles(state, us, "median_us");
}
BENCHMARK(BM_FrameToReport)->Iterations(2000)->UseRealTime();

// 16 ESP devices with their serial threads on silent lines for 10 s: CPU of the process.
void BM_SilentEspDevices(benchmark::State& state) {
    constexpr int CDevices = 16;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::shared_ptr<TVQ_SerialDevice>> devices;
    std::string frame("ZUB2", 4);
    frame.append(12, '\0'); // a header without values
    for (int i = 0; i < CDevices; ++i) {
        pairs.push_back(std::make_unique<PtyPair>());
        auto d = TVQ_SerialDevice::CreateWithPath(-1, i, nullptr, false, pairs.back()->Slave, 115200);
        std::string error;
        if (!d->OpenPort(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        pairs.back()->Send(frame);
        std::string got;
        d->DeviceRead(1, got); // finds the ESP peer and starts its thread
        devices.push_back(d);
    }
    for (auto _ : state) {
        state.counters["cpu_pct_of_one_core"] = CpuPercentOver(std::chrono::seconds(10));
    }
    for (auto& d : devices) d->ClosePort();
}
BENCHMARK(BM_SilentEspDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
