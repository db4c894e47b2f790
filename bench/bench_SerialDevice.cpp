// The serial road over pseudo-terminal pairs: latency from the last byte of a frame
// written on the master end to the report reader returning its report, next to the
// bare round trip of the same bytes through the port; and the CPU use of 16 open
// serial devices whose counters are silent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// A 24-channel frequency report (Coldfire 7-byte values) as a serial frame.
std::string Coldfire24Frame(uint32_t n) {
    std::string payload;
    for (int c = 0; c < 24; ++c) {
        const uint64_t m = 104857600000000ull + n * 37 + uint64_t(c) * 1000;
        payload.push_back(char(0xF0 | ((m >> 48) & 0x0F)));
        for (int shift = 40; shift >= 0; shift -= 8) payload.push_back(char((m >> shift) & 0xFF));
    }
    return vqtest::EncodeSerialReportFrame({.Id = 0x2300, .Payload = payload});
}

// Plays a counter on its own thread: one frame every period (a stream the reader keeps
// up with, as a counter's line is), dropping what comes back (the acknowledges).
class TStreamer {
public:
    TStreamer(int master, std::vector<std::string> frames, std::chrono::microseconds period)
        : FMaster(master), FFrames(std::move(frames)), FPeriod(period) {
        ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
        FThread = std::thread([this] { Run(); });
    }
    ~TStreamer() {
        FStop = true;
        FThread.join();
    }

private:
    void Run() {
        char sink[512];
        auto next = Clock::now();
        for (size_t i = 0; !FStop;) {
            if (i < FFrames.size() && Clock::now() >= next) {
                const std::string& f = FFrames[i++];
                for (size_t at = 0; at < f.size() && !FStop;) {
                    const ssize_t n = ::write(FMaster, f.data() + at, f.size() - at);
                    if (n > 0) at += size_t(n);
                    else std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                next += FPeriod;
            }
            while (::read(FMaster, sink, sizeof sink) > 0) {}
            std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(5)));
        }
    }
    int FMaster;
    std::vector<std::string> FFrames;
    std::chrono::microseconds FPeriod;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

double ThreadCpuUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

constexpr uint32_t CLines = 3000;
constexpr std::chrono::microseconds CPeriod{500}; // 2000 lines/s

std::vector<std::string> Coldfire24Frames() {
    std::vector<std::string> frames;
    for (uint32_t i = 0; i < CLines; ++i) frames.push_back(Coldfire24Frame(i));
    return frames;
}

// Floor: the same frames read on the raw slave end with poll and one read of up to
// 4096 bytes, nothing else; the reading thread's processor time per line.
void BM_LineCpuFloor(benchmark::State& state) {
    PtyPair pair;
    const int fd = ::open(pair.Slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    const std::vector<std::string> frames = Coldfire24Frames();
    size_t total = 0;
    for (const auto& f : frames) total += f.size();
    for (auto _ : state) {
        TStreamer counter(pair.Master, frames, CPeriod);
        std::vector<char> buf(4096);
        size_t got = 0, reads = 0;
        const double c0 = ThreadCpuUs();
        while (got < total) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) got += size_t(n);
            ++reads;
        }
        state.counters["cpu_us_per_line"] = (ThreadCpuUs() - c0) / CLines;
        state.counters["reads_per_line"] = double(reads) / CLines;
    }
    ::close(fd);
}
BENCHMARK(BM_LineCpuFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library: the same frames through the report reader over a TVQ_SerialDevice with
// blocking reads, as a host's report thread reads a Coldfire counter; the reading
// thread's processor time per line.
void BM_LineCpu(benchmark::State& state) {
    PtyPair pair;
    auto d = TVQ_SerialDevice::CreateWithPath(-1, 1, nullptr, false, pair.Slave, 115200);
    d->SetBlockingIO(true);
    std::string error;
    if (!d->OpenPort(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    pair.DrainInput(); // the opening command
    auto reader = TVQ_ReportDevice::Create(d);
    const std::vector<std::string> frames = Coldfire24Frames();
    for (auto _ : state) {
        TStreamer counter(pair.Master, frames, CPeriod);
        uint32_t lines = 0, calls = 0;
        std::string data;
        const double c0 = ThreadCpuUs();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (lines < CLines && Clock::now() < deadline) {
            reader->GetReport(data);
            ++calls;
            if (!data.empty()) ++lines;
        }
        state.counters["cpu_us_per_line"] = (ThreadCpuUs() - c0) / CLines;
        state.counters["lines"] = lines;
    }
    d->ClosePort();
}
BENCHMARK(BM_LineCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
