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
// Each pair is also measured with both sources open side by side and read in turns of 250
// lines on one pace, so that both figures see the same machine.
//
// Given a third core list, the pair in turns is measured once more with the reading thread
// alone on those cores and the library's threads on the first list.
//
// Usage: bench_ReportPath [reports (default 1000000)] [paced lines (default 5000)]
//                         [library path, - for the built one] [producer cores receiver cores, e.g. 4-5 6-7]
//                         [reader cores, e.g. 3]
#include <algorithm>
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
#include <tuple>
#include <utility>
#include <vector>

#include "ChildReceivers.h"
#include "CountingReceiver.h"
#include "Percentile.h"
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
    double MedianNs = 0; // median time inside Multi_GetReport of one line
    uint64_t Lost = 0; // lines the clients did not get (all clients together)
};

// The calling thread's processor time in nanoseconds.
double ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// One source read paced at 1000 lines per second, with `clients` data clients of its TCP
// server (none: no server): threads of this process, or (receiverCores given) a child
// process pinned to those cores.
struct TPacedSource {
    int32_t Id = -1;
    std::vector<std::unique_ptr<CountingReceiver>> Receivers;
    std::unique_ptr<ChildReceivers> Child;
    double BusyNs = 0, CpuNs = 0;
    std::vector<double> LineNs; // time inside Multi_GetReport of each measured line
};

// The lines each client of the source has (its first line included), once each has `expect`
// (waiting at most 10 s in all); with `last`, the receivers' child process ends.
std::vector<uint64_t> ClientLines(TPacedSource& s, uint64_t expect, bool last) {
    std::vector<uint64_t> counts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& rcv : s.Receivers) {
        while (rcv->Lines.load() < expect && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        counts.push_back(rcv->Lines.load());
    }
    if (s.Child) {
        const std::vector<uint64_t> child = last ? s.Child->Counts(expect) : s.Child->WaitFor(expect);
        counts.insert(counts.end(), child.begin(), child.end());
    }
    return counts;
}

// Opens the source, starts its server with the clients and reads 1000 unpaced warm-up lines,
// then waits (at most 10 s) until every client has them: faster than the clients take them,
// the warm-up leaves the server a backlog, and the measured lines would pay for its catching up.
void OpenPaced(const TExports& x, const std::string& file, int clients, const cpu_set_t* receiverCores,
               TPacedSource& s) {
    s.Id = x.Create();
    char line[1024];
    std::snprintf(line, sizeof line, "%s", file.c_str());
    if (x.Open(s.Id, line, 0) != 1) {
        std::fprintf(stderr, "open failed: %s\n", line);
        std::exit(1);
    }
    if (clients > 0 && receiverCores) s.Child = std::make_unique<ChildReceivers>(clients, "127.0.2.", receiverCores);
    if (clients > 0) {
        uint16_t port = 0;
        if (x.StartTcpServer(s.Id, &port) != 1) std::exit(1);
        for (int i = 0; i < clients; ++i) {
            std::string addr = "127.0.1." + std::to_string(i + 1);
            uint16_t dataPort = 0;
            if (s.Child) {
                addr = s.Child->Addresses[size_t(i)];
                dataPort = s.Child->Ports[size_t(i)];
            } else {
                s.Receivers.push_back(std::make_unique<CountingReceiver>(addr, true));
                dataPort = s.Receivers.back()->Port;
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
        if (x.Get(s.Id, line) == 1 && line[0]) ++delivered;
    // The authentication line and the warm-up lines.
    if (clients > 0) ClientLines(s, 1 + 1000, false);
}

// Reads `lines` lines, the n-th of the whole run (counted by `paced`) not before start + n ms.
void ReadPaced(const TExports& x, TPacedSource& s, size_t lines, std::chrono::steady_clock::time_point start,
               size_t& paced) {
    char line[1024];
    for (size_t n = 0; n < lines;) {
        const double c0 = ThreadCpuNs();
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t r = x.Get(s.Id, line);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadCpuNs();
        if (r != 1 || !line[0]) continue;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        s.BusyNs += ns;
        s.LineNs.push_back(ns);
        s.CpuNs += c1 - c0;
        ++n;
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * ++paced));
    }
}

// Waits (at most 10 s) until every client has the `lines` measured lines after the warm-up
// (and the authentication line before them), closes the source and fills the result.
TPacedResult ClosePaced(const TExports& x, TPacedSource& s, size_t lines) {
    TPacedResult result;
    result.NsPerLine = s.BusyNs / double(lines);
    result.CpuNsPerLine = s.CpuNs / double(lines);
    result.MedianNs = Percentile(s.LineNs, 0.5);
    // Lines still on their way are not lost.
    const uint64_t sent = 1000 + lines;
    const auto lost = [sent](uint64_t got) { return sent - std::min<uint64_t>(sent, got > 0 ? got - 1 : 0); };
    for (uint64_t got : ClientLines(s, sent + 1, true)) result.Lost += lost(got);
    x.Close(s.Id);
    return result;
}

// Replays `lines` reports paced at 1000 per second, after 1000 unpaced warm-up reads.
TPacedResult PacedCost(const TExports& x, const std::string& file, size_t lines, int clients,
                       const cpu_set_t* receiverCores = nullptr) {
    TPacedSource s;
    OpenPaced(x, file, clients, receiverCores, s);
    size_t paced = 0;
    ReadPaced(x, s, lines, std::chrono::steady_clock::now(), paced);
    return ClosePaced(x, s, lines);
}

// The same two sources open side by side, one without a server and one with 32 clients,
// read in turns of 250 lines on one 1 ms pace: both figures see the same machine.
// (A file is open by one source at a time: the first reads a copy.)
// Given readerCores, the reading thread moves there once both sources are open; the library's
// threads stay where this thread was when it opened them.
std::pair<TPacedResult, TPacedResult> PacedInTurns(const TExports& x, const std::string& file, size_t lines,
                                                   const cpu_set_t* receiverCores,
                                                   const cpu_set_t* readerCores = nullptr) {
    const std::string copy = file + ".copy";
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    TPacedSource alone, fanned;
    OpenPaced(x, copy, 0, nullptr, alone);
    OpenPaced(x, file, 32, receiverCores, fanned);
    cpu_set_t openedOn;
    if (readerCores) {
        sched_getaffinity(0, sizeof openedOn, &openedOn);
        sched_setaffinity(0, sizeof *readerCores, readerCores);
    }
    constexpr size_t CTurn = 250;
    size_t paced = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < lines; done += CTurn) {
        const size_t n = std::min(CTurn, lines - done);
        ReadPaced(x, alone, n, start, paced);
        ReadPaced(x, fanned, n, start, paced);
    }
    if (readerCores) sched_setaffinity(0, sizeof openedOn, &openedOn);
    return {ClosePaced(x, alone, lines), ClosePaced(x, fanned, lines)};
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
    cpu_set_t producerCores, receiverCores, readerCores, ownCores;
    const bool apart = argc > 5;
    const bool readerApart = argc > 6;
    if (apart && (!ParseCores(argv[4], producerCores) || !ParseCores(argv[5], receiverCores) ||
                  (readerApart && !ParseCores(argv[6], readerCores)))) {
        std::fprintf(stderr, "core lists such as 4-5 6-7 [3] expected\n");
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
    const auto [aloneTurns, fannedTurns] = PacedInTurns(x, file, pacedLines, nullptr);
    TPacedResult aloneApart, fannedApart, aloneApartTurns, fannedApartTurns, aloneReaderTurns, fannedReaderTurns;
    if (apart) {
        if (!PinProcess(producerCores)) {
            std::fprintf(stderr, "cannot pin this process to %s\n", argv[4]);
            return 1;
        }
        aloneApart = PacedCost(x, file, pacedLines, 0);
        fannedApart = PacedCost(x, file, pacedLines, 32, &receiverCores);
        std::tie(aloneApartTurns, fannedApartTurns) = PacedInTurns(x, file, pacedLines, &receiverCores);
        if (readerApart)
            std::tie(aloneReaderTurns, fannedReaderTurns) =
                PacedInTurns(x, file, pacedLines, &receiverCores, &readerCores);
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
    const auto paced = [pacedLines](const char* how, const TPacedResult& a, const TPacedResult& f) {
        std::printf("paced 1000 lines/s, %zu lines%s: %.0f ns per line without a server, %.0f ns with 32 clients "
                    "(ratio %.2f), %llu lines lost\n",
                    pacedLines, how, a.NsPerLine, f.NsPerLine, f.NsPerLine / a.NsPerLine,
                    static_cast<unsigned long long>(f.Lost));
        std::printf("  median line: %.0f ns without a server, %.0f ns with 32 clients (ratio %.2f)\n", a.MedianNs,
                    f.MedianNs, f.MedianNs / a.MedianNs);
        std::printf("  the reading thread's processor time per line: %.0f ns without a server, %.0f ns with 32 "
                    "clients (ratio %.2f)\n",
                    a.CpuNsPerLine, f.CpuNsPerLine, f.CpuNsPerLine / a.CpuNsPerLine);
    };
    paced("", alone, fanned);
    paced(", both sources open, read in turns", aloneTurns, fannedTurns);
    if (apart) {
        std::printf("receivers in a child process on cores %s, this process on %s:\n", argv[5], argv[4]);
        paced("", aloneApart, fannedApart);
        paced(", both sources open, read in turns", aloneApartTurns, fannedApartTurns);
        if (readerApart) {
            std::printf("the same, the reading thread alone on core(s) %s:\n", argv[6]);
            paced(", both sources open, read in turns", aloneReaderTurns, fannedReaderTurns);
        }
    }
    return sink == 0 ? 2 : 0;
}
