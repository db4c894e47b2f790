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
#include "devices/VQ_Report.h"
#include "platform/SerialPort.h"
#include "transports/VQ_SerialDevice.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

struct Pair {
    int Master = -1;
    std::string Slave;
    Pair() {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
        char name[128];
        if (::ptsname_r(Master, name, sizeof name) == 0) Slave = name;
    }
    ~Pair() {
        if (Master >= 0) ::close(Master);
    }
    void Send(const std::string& s) const {
        for (size_t at = 0; at < s.size();) {
            const ssize_t n = ::write(Master, s.data() + at, s.size() - at);
            if (n <= 0) return;
            at += size_t(n);
        }
    }
    void DrainInput() const {
        char buf[256];
        const int flags = ::fcntl(Master, F_GETFL);
        ::fcntl(Master, F_SETFL, flags | O_NONBLOCK);
        while (::read(Master, buf, sizeof buf) > 0) {}
        ::fcntl(Master, F_SETFL, flags);
    }
};

// A Coldfire frame of report 0x0900 with payload "abc": length, report, checksum (all
// bytes adding up to 0), escapes for 0xBC..0xBF, frame end.
std::string ColdfireFrame() { return vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "abc"}); }

void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Baseline: the frame's bytes from the master end through the port, nothing else.
void BM_PtyRoundTrip(benchmark::State& state) {
    Pair pair;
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
    Percentiles(state, us);
}
BENCHMARK(BM_PtyRoundTrip)->Iterations(2000)->UseRealTime();

// The library's road: frame on the master end, report out of the reader.
void BM_FrameToReport(benchmark::State& state) {
    Pair pair;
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
    Percentiles(state, us);
}
BENCHMARK(BM_FrameToReport)->Iterations(2000)->UseRealTime();

// 16 ESP devices with their serial threads on silent lines for 10 s: CPU of the process.
void BM_SilentEspDevices(benchmark::State& state) {
    constexpr int CDevices = 16;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::shared_ptr<TVQ_SerialDevice>> devices;
    std::string frame("ZUB2", 4);
    frame.append(12, '\0'); // a header without values
    for (int i = 0; i < CDevices; ++i) {
        pairs.push_back(std::make_unique<Pair>());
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
        rusage r0{}, r1{};
        ::getrusage(RUSAGE_SELF, &r0);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        ::getrusage(RUSAGE_SELF, &r1);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        const double cpu = sec(r1.ru_utime) - sec(r0.ru_utime) + sec(r1.ru_stime) - sec(r0.ru_stime);
        state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / wall;
    }
    for (auto& d : devices) d->ClosePort();
}
BENCHMARK(BM_SilentEspDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
