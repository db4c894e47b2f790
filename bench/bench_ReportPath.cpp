// The whole report path as a host sees it: a binary recording of 24-channel frequency
// reports replayed through Multi_GetReport of the built library, against a plain loop
// that formats the same 24 values per line with snprintf. Also counts heap allocations
// per delivered report on the library path.
//
// Then the report thread's cost per line while the source's TCP server hands every line
// to 32 data clients on loopback, against the same source without a server, both paced at
// the top report rate (1000 lines/s); the clients' lost lines are counted. The 32 receivers
// are threads of this process, on the same cores as the reading thread. Given two core
// lists, the pair of runs is repeated with the receivers in a child process pinned to the
// second list and this process (the reading thread and the library's threads) pinned to the
// first, as data clients that are other processes or machines would run.
//
// Usage: bench_ReportPath [reports (default 1000000)] [paced lines (default 5000)]
//                         [library path, - for the built one] [producer cores receiver cores, e.g. 4-5 6-7]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ChildReceivers.h"
#include "CountingReceiver.h"
#include "ScriptedReceiver.h"
#include "UsbReportRecording.h"
#include "vq_multisource.h"

using namespace vq;
using namespace vqbench;

namespace {

std::atomic<uint64_t> GAllocations{0};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct TExports {
    decltype(&CreateMultiSource) Create;
    decltype(&Multi_OpenConnection) Open;
    decltype(&Multi_GetReport) Get;
    decltype(&Multi_CloseConnection) Close;
    decltype(&Multi_StartTcpServer) StartTcpServer;
};

struct TPacedResult {
    double NsPerLine = 0; // time inside Multi_GetReport per delivered line
    double CpuNsPerLine = 0; // the reading thread's own processor time in Multi_GetReport
    uint64_t Lost = 0; // lines the clients did not get (all clients together)
};

// The calling thread's processor time in nanoseconds.
double ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Replays `lines` reports paced at 1000 per second, after 1000 unpaced warm-up reads,
// with `clients` data clients of the source's TCP server (none: no server): threads of
// this process, or (receiverCores given) a child process pinned to those cores.
TPacedResult PacedCost(const TExports& x, const std::string& file, size_t lines, int clients,
                       const cpu_set_t* receiverCores = nullptr) {
    TPacedResult result;
    const int32_t id = x.Create();
    char line[1024];
    std::snprintf(line, sizeof line, "%s", file.c_str());
    if (x.Open(id, line, 0) != 1) {
        std::fprintf(stderr, "open failed: %s\n", line);
        std::exit(1);
    }
    std::vector<std::unique_ptr<CountingReceiver>> receivers;
    std::unique_ptr<ChildReceivers> child;
    if (clients > 0 && receiverCores) child = std::make_unique<ChildReceivers>(clients, "127.0.2.", receiverCores);
    if (clients > 0) {
        uint16_t port = 0;
        if (x.StartTcpServer(id, &port) != 1) std::exit(1);
        for (int i = 0; i < clients; ++i) {
            std::string addr = "127.0.1." + std::to_string(i + 1);
            uint16_t dataPort = 0;
            if (child) {
                addr = child->Addresses[size_t(i)];
                dataPort = child->Ports[size_t(i)];
            } else {
                receivers.push_back(std::make_unique<CountingReceiver>(addr, true));
                dataPort = receivers.back()->Port;
            }
            const std::string reply = vqtest::Request(addr, port, "CONNECT " + addr + ":" + std::to_string(dataPort));
            if (reply != "OK") {
                std::fprintf(stderr, "CONNECT %s: %s\n", addr.c_str(), reply.c_str());
                std::exit(1);
            }
        }
    }
    size_t delivered = 0;
    while (delivered < 1000)
        if (x.Get(id, line) == 1 && line[0]) ++delivered;
    double busyNs = 0, cpuNs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t n = 0; n < lines;) {
        const double c0 = ThreadCpuNs();
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t r = x.Get(id, line);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadCpuNs();
        if (r != 1 || !line[0]) continue;
        busyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        cpuNs += c1 - c0;
        ++n;
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * n));
    }
    result.NsPerLine = busyNs / double(lines);
    result.CpuNsPerLine = cpuNs / double(lines);
    // Lines still on their way are not lost: wait (at most 10 s) until every client has all
    // (and the authentication line before them).
    const uint64_t sent = 1000 + lines;
    const auto lost = [sent](uint64_t got) { return sent - std::min<uint64_t>(sent, got > 0 ? got - 1 : 0); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& rcv : receivers) {
        while (rcv->Lines.load() < sent + 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        result.Lost += lost(rcv->Lines.load());
    }
    if (child)
        for (uint64_t got : child->Counts(sent + 1)) result.Lost += lost(got);
    x.Close(id);
    return result;
}

} // namespace

void* operator new(size_t n) {
    GAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    const size_t reports = argc > 1 ? size_t(std::atoll(argv[1])) : 1000000;
    const size_t pacedLines = argc > 2 ? size_t(std::atoll(argv[2])) : 5000;
    const char* libPath = argc > 3 && std::strcmp(argv[3], "-") != 0 ? argv[3] : VQ_LIB_PATH;
    cpu_set_t producerCores, receiverCores, ownCores;
    const bool apart = argc > 5;
    if (apart && (!ParseCores(argv[4], producerCores) || !ParseCores(argv[5], receiverCores))) {
        std::fprintf(stderr, "core lists such as 4-5 6-7 expected: %s %s\n", argv[4], argv[5]);
        return 1;
    }
    if (sched_getaffinity(0, sizeof ownCores, &ownCores) != 0) return 1;
    const auto dir = std::filesystem::temp_directory_path() / ("vq_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = WriteRecording(dir / "bench_VQ_BinaryData.bin", reports);

    // Baseline: the same 24 values per line with snprintf.
    char line[1024];
    size_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reports; ++i) {
        int n = std::snprintf(line, sizeof line, "%04X", unsigned(kId));
        for (int c = 0; c < kChannels; ++c)
            n += std::snprintf(line + n, sizeof line - size_t(n), ";%26.7f", Value(i, c));
        sink += size_t(n);
    }
    auto t1 = std::chrono::steady_clock::now();
    const double baseline = double(reports) / Seconds(t0, t1);

    void* lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", libPath, dlerror());
        return 1;
    }
    auto create = reinterpret_cast<decltype(&CreateMultiSource)>(dlsym(lib, "CreateMultiSource"));
    auto open = reinterpret_cast<decltype(&Multi_OpenConnection)>(dlsym(lib, "Multi_OpenConnection"));
    auto get = reinterpret_cast<decltype(&Multi_GetReport)>(dlsym(lib, "Multi_GetReport"));
    auto close = reinterpret_cast<decltype(&Multi_CloseConnection)>(dlsym(lib, "Multi_CloseConnection"));
    const int32_t id = create();
    std::snprintf(line, sizeof line, "%s", file.c_str());
    if (open(id, line, 0) != 1) {
        std::fprintf(stderr, "open failed: %s\n", line);
        return 1;
    }
    // Warm up: the first reads settle the framing and grow the buffers.
    size_t delivered = 0, calls = 0;
    while (delivered < 1000 && delivered < reports) {
        if (get(id, line) != 1) break;
        ++calls;
        if (line[0]) ++delivered;
    }
    const uint64_t allocBefore = GAllocations.load();
    const size_t measuredFrom = delivered;
    std::string first;
    t0 = std::chrono::steady_clock::now();
    while (delivered < reports) {
        const int32_t r = get(id, line);
        ++calls;
        if (r != 1 && r != 6) break;
        if (line[0]) {
            if (first.empty()) first = line;
            ++delivered;
        }
    }
    t1 = std::chrono::steady_clock::now();
    const uint64_t allocations = GAllocations.load() - allocBefore;
    close(id);

    const TExports x{create, open, get, close,
                     reinterpret_cast<decltype(&Multi_StartTcpServer)>(dlsym(lib, "Multi_StartTcpServer"))};
    const TPacedResult alone = PacedCost(x, file, pacedLines, 0);
    const TPacedResult fanned = PacedCost(x, file, pacedLines, 32);
    TPacedResult aloneApart, fannedApart;
    if (apart) {
        if (!PinProcess(producerCores)) {
            std::fprintf(stderr, "cannot pin this process to %s\n", argv[4]);
            return 1;
        }
        aloneApart = PacedCost(x, file, pacedLines, 0);
        fannedApart = PacedCost(x, file, pacedLines, 32, &receiverCores);
        PinProcess(ownCores);
    }
    dlclose(lib);
    std::filesystem::remove_all(dir);

    const size_t measured = delivered - measuredFrom;
    const double library = double(measured) / Seconds(t0, t1);
    std::printf("reports: %zu delivered of %zu (%zu calls)\n", delivered, reports, calls);
    std::printf("first measured line: %.80s...\n", first.c_str());
    std::printf("baseline snprintf:   %12.0f lines/s\n", baseline);
    std::printf("library path:        %12.0f lines/s\n", library);
    std::printf("cost ratio (library time per report / baseline): %.2f\n", baseline / library);
    std::printf("heap allocations per report on the library path: %.3f\n",
                measured ? double(allocations) / double(measured) : 0.0);
    std::printf("paced 1000 lines/s, %zu lines: %.0f ns per line without a server, %.0f ns with 32 clients "
                "(ratio %.2f), %llu lines lost\n",
                pacedLines, alone.NsPerLine, fanned.NsPerLine, fanned.NsPerLine / alone.NsPerLine,
                static_cast<unsigned long long>(fanned.Lost));
    std::printf("the reading thread's processor time per line: %.0f ns without a server, %.0f ns with 32 clients "
                "(ratio %.2f)\n",
                alone.CpuNsPerLine, fanned.CpuNsPerLine, fanned.CpuNsPerLine / alone.CpuNsPerLine);
    if (apart) {
        std::printf("receivers in a child process on cores %s, this process on %s:\n", argv[5], argv[4]);
        std::printf("paced 1000 lines/s, %zu lines: %.0f ns per line without a server, %.0f ns with 32 clients "
                    "(ratio %.2f), %llu lines lost\n",
                    pacedLines, aloneApart.NsPerLine, fannedApart.NsPerLine,
                    fannedApart.NsPerLine / aloneApart.NsPerLine, static_cast<unsigned long long>(fannedApart.Lost));
        std::printf("the reading thread's processor time per line: %.0f ns without a server, %.0f ns with 32 clients "
                    "(ratio %.2f)\n",
                    aloneApart.CpuNsPerLine, fannedApart.CpuNsPerLine,
                    fannedApart.CpuNsPerLine / aloneApart.CpuNsPerLine);
    }
    return sink == 0 ? 2 : 0;
}
