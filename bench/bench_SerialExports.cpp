// Serial counters through the exports, as a host sees them: the test flavour of the
// library (its serial enumeration reads a folder of by-path links to pseudo-terminals,
// VQ_TEST_SERIAL_ROOT) is loaded with dlopen, the port is found by Multi_EnumerateDevices
// and opened by name.
//   BM_PtyRoundTrip: a Coldfire frame written on the master end and read whole from the
//     raw slave end (the bare line).
//   BM_ExportLatency: the same frame written on the master end until Multi_GetReport
//     returns its line.
//   Both report the median and the 99th percentile of the single latencies (p50_us,
//   p99_us) next to the mean time per iteration.
//   BM_SilentSources/esp:N/settled:S: 16 open sources whose counters have gone silent, the first N
//     of them ESP counters (each serial thread reads on with its time-out and recovery),
//     the others Coldfire counters (read on demand, here never); the CPU the process
//     uses over 10 s, in percent of one core; with settled:1 the 10 s begin 3 s after the
//     counters fell silent (the steady state of silent lines, without their first
//     interruption).
//   BM_IdlePollThreads/16 (floor of BM_SilentSources, apart from the library): 16 threads
//     each asleep in poll on a silent pseudo-terminal and a stop descriptor; the CPU the
//     process uses over the same 10 s.
//   BM_WakingPollThreads/16 (floor of a silent line's schedule): the same 16 threads, each
//     waking from its poll every 2 s (as a silent ESP line wakes to check its port) and
//     sleeping again at once; the CPU the process uses over the same 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "SerialBench.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vqbench;

namespace {

// A Coldfire frame of message report 0x7EFF with the text "abc": length, report,
// checksum (all bytes adding up to 0; 0xBC..0xBF escaped), frame end.
std::string ColdfireFrame() { return vqtest::EncodeSerialReportFrame({.Id = 0x7EFF, .Payload = "abc"}); }

// An ESP transmit-report frame: "ZUB2", type 'p' (message), one value, info 0x7EFF,
// flags 0, control (buffer pointer, user 1, checksum making all bytes add up to 0).
std::string EspFrame(uint32_t ptr) {
    std::string f = "ZUB2";
    f += 'p';
    f += char(1);
    f += std::string("\xFF\x7E", 2);
    f += std::string(4, '\0');
    const uint32_t control = ptr & 0x3FFFF;
    for (int i = 0; i < 4; ++i) f += char(uint8_t(control >> (8 * i)));
    f += std::string("\x03"
                     "abc\0\0\0\0",
                     8);
    uint8_t sum = 0;
    for (char c : f) sum = uint8_t(sum + uint8_t(c));
    f[15] = char(uint8_t(0x100 - sum));
    return f;
}

// A test root with a by-path link to each pair's slave; removed at the end.
struct Root {
    fs::path Dir;
    explicit Root(const std::vector<std::unique_ptr<PtyPair>>& pairs) {
        char tmpl[] = "/tmp/vq_bench_serial_XXXXXX";
        Dir = ::mkdtemp(tmpl);
        fs::create_directories(Dir / "dev/serial/by-path");
        for (size_t i = 0; i < pairs.size(); ++i)
            fs::create_symlink(pairs[i]->Slave, Dir / "dev/serial/by-path" / ("port" + std::to_string(i)));
        ::setenv("VQ_TEST_SERIAL_ROOT", Dir.c_str(), 1);
    }
    ~Root() {
        ::unsetenv("VQ_TEST_SERIAL_ROOT");
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
};

bool Loaded(const vqtest::HostLib& lib) { return lib.Loaded() && lib.Missing() == 0; }

bool Open(vqtest::HostLib& lib, int32_t id, const std::string& port) {
    char conn[1024];
    std::snprintf(conn, sizeof conn, "%s", port.c_str());
    return lib.Multi_OpenConnection(id, conn, 1) == 1;
}

// The next line that is not empty, within timeoutMs.
std::string NextLine(vqtest::HostLib& lib, int32_t id, int timeoutMs = 5000) {
    char line[1024];
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        line[0] = 0;
        lib.Multi_GetReport(id, line);
        if (line[0]) return line;
    }
    return {};
}

void BM_PtyRoundTrip(benchmark::State& state) {
    PtyPair pair(true);
    const int slave = ::open(pair.Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    const std::string frame = ColdfireFrame();
    std::vector<double> us;
    char buf[256];
    for (auto _ : state) {
        pair.Send(frame);
        const auto t0 = Clock::now();
        size_t got = 0;
        while (got < frame.size()) {
            pollfd p{slave, POLLIN, 0};
            ::poll(&p, 1, 1000);
            const ssize_t n = ::read(slave, buf, sizeof buf);
            if (n > 0) got += size_t(n);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(slave);
    Percentiles(state, us, "p50_us");
}
BENCHMARK(BM_PtyRoundTrip)->Iterations(2000);

void BM_ExportLatency(benchmark::State& state) {
    std::vector<std::unique_ptr<PtyPair>> pairs;
    pairs.push_back(std::make_unique<PtyPair>(true));
    Root root(pairs);
    vqtest::HostLib lib{VQ_LIB_TEST_FLAVOUR_PATH};
    char list[1024] = "";
    const std::string frame = ColdfireFrame();
    pairs[0]->Send(frame); // the peer is found with the first frame, read while opening
    if (!Loaded(lib) || lib.CreateMultiSource() != 1 || lib.Multi_EnumerateDevices(list, 1) != 0 ||
        !Open(lib, 1, list)) {
        state.SkipWithError("the serial source could not be opened");
        return;
    }
    if (NextLine(lib, 1).empty()) {
        state.SkipWithError("no line from the counter");
        lib.Multi_CloseConnection(1);
        return;
    }
    std::vector<double> us;
    char line[1024];
    for (auto _ : state) {
        pairs[0]->DrainInput(); // acknowledges
        pairs[0]->Send(frame);
        const auto t0 = Clock::now();
        do {
            line[0] = 0;
            lib.Multi_GetReport(1, line);
        } while (!line[0]);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    lib.Multi_CloseConnection(1);
    Percentiles(state, us, "p50_us");
}
BENCHMARK(BM_ExportLatency)->Iterations(2000);

void BM_SilentSources(benchmark::State& state) {
    constexpr int kSources = 16;
    const int esp = int(state.range(0)); // the first esp counters are ESP ones, the rest Coldfire
    std::vector<std::unique_ptr<PtyPair>> pairs;
    for (int i = 0; i < kSources; ++i) pairs.push_back(std::make_unique<PtyPair>(true));
    Root root(pairs);
    vqtest::HostLib lib{VQ_LIB_TEST_FLAVOUR_PATH};
    char list[1024] = "";
    if (!Loaded(lib) || lib.Multi_EnumerateDevices(list, 1) != 0) {
        state.SkipWithError("no enumeration");
        return;
    }
    std::vector<std::string> names;
    for (size_t at = 0; at < std::strlen(list);) {
        const size_t comma = std::min(std::string(list).find(',', at), std::strlen(list));
        names.push_back(std::string(list + at, comma - at));
        at = comma + 1;
    }
    // The counters stream while the sources open (an opening reads the first reports),
    // then fall silent.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (uint32_t k = 0; feeding.load(); ++k) {
            for (size_t i = 0; i < pairs.size(); ++i)
                pairs[i]->Send(int(i) < esp ? EspFrame(0x100 + 6 * k) : ColdfireFrame());
            for (auto& p : pairs) p->DrainInput();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<int32_t> ids;
    for (int i = 0; i < kSources; ++i) {
        const int32_t id = lib.CreateMultiSource();
        ids.push_back(id);
        if (size_t(i) >= names.size() || !Open(lib, id, names[size_t(i)])) {
            feeding.store(false);
            feeder.join();
            state.SkipWithError("a serial source could not be opened");
            return;
        }
    }
    feeding.store(false);
    feeder.join();
    for (int32_t id : ids) NextLine(lib, id, 100); // reports still held
    // settled: the spell starts once every ESP line has taken its silence for an
    // interruption and checked its port (3 s), so that it holds the steady state only.
    if (state.range(1) != 0) std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) {
        state.counters["cpu_percent"] = CpuPercentOver(std::chrono::seconds(10));
        for (auto& p : pairs) p->DrainInput();
    }
    for (int32_t id : ids) lib.Multi_CloseConnection(id);
}
BENCHMARK(BM_SilentSources)
    ->ArgNames({"esp", "settled"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({8, 0})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The floor: the same count of threads, each asleep in one poll on its silent line and
// a stop descriptor until the spell is over.
void BM_IdlePollThreads(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<std::unique_ptr<PtyPair>> pairs;
    for (int i = 0; i < count; ++i) pairs.push_back(std::make_unique<PtyPair>(true));
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::vector<std::thread> threads;
    for (auto& p : pairs)
        threads.emplace_back([&, fd = p->Held] {
            pollfd f[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            while (::poll(f, 2, -1) >= 0 && !f[1].revents) {}
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all asleep
    for (auto _ : state) state.counters["cpu_percent"] = CpuPercentOver(std::chrono::seconds(10));
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one) state.SkipWithError("stop failed");
    for (auto& t : threads) t.join();
    ::close(stop);
}
BENCHMARK(BM_IdlePollThreads)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// The floor of a line that checks its port every 2 s: the same threads, each waking from
// its poll every 2 s and going back to sleep at once, doing nothing else.
void BM_WakingPollThreads(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<std::unique_ptr<PtyPair>> pairs;
    for (int i = 0; i < count; ++i) pairs.push_back(std::make_unique<PtyPair>(true));
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::vector<std::thread> threads;
    for (auto& p : pairs)
        threads.emplace_back([&, fd = p->Held] {
            pollfd f[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            while (::poll(f, 2, 2000) >= 0 && !f[1].revents) {}
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all asleep
    for (auto _ : state) state.counters["cpu_percent"] = CpuPercentOver(std::chrono::seconds(10));
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one) state.SkipWithError("stop failed");
    for (auto& t : threads) t.join();
    ::close(stop);
}
BENCHMARK(BM_WakingPollThreads)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
