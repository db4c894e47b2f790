// Fan-out of one source's live lines to 32 data clients of the TCP server on loopback.
//
// One producer calls TakeDllData as the report-reading thread does, with 24-channel
// lines (about 650 bytes), first paced at the top report rate (1 ms gate: 1000 lines/s),
// then at 20 times that rate, then as fast as it can. 32 receivers on 127.0.1.x read and count lines; in a third run
// (unpaced) one of the 32 never reads. Prints per run: lines/s per client (slowest and fastest),
// lost lines, the producer's cost per TakeDllData with the clients left against a server
// without clients in the same run (a burst of 500 lines, less than a client's cap), and the
// process's resident memory growth and the server's queued bytes (peak). Unpaced, the
// producer hands over lines far faster than loopback carries them to 32 readers, so clients
// that fall more than their cap behind are dropped.
//
// Then the server's processor time per line at the top report rate (1000 lines/s) with 8
// and with 32 clients, against a minimal fan-out of the same lines written here apart from
// the library (bench/MinimalFanout.h: one epoll thread, non-blocking writes to each client,
// an eventfd set per line), both in the same run. The receivers run in a child process, so the process's own
// processor time (getrusage) is the producer's and the server's alone.
//
// Usage: bench_TcpServerFanout [seconds per run (default 5)] [skip the fan-out runs: 1]
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChildReceivers.h"
#include "CountingReceiver.h"
#include "MinimalFanout.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpServer.h"

using namespace vq;
using vqbench::ChildReceivers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 32;

long RssKiB() {
    long pages = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string Line(uint64_t n) {
    std::string s = "2300";
    char field[32];
    for (int c = 0; c < 24; ++c) {
        std::snprintf(field, sizeof field, ";%26.6f", 10000000.0 + double(n % 1000) + c);
        s += field;
    }
    return s;
}

double NsPerCall(TVQ_TcpServer& s, const std::string& line, int calls) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) s.TakeDllData(line);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// linesPerSecond 0: unpaced.
void RunOnce(const char* name, double seconds, int linesPerSecond, bool oneSilent) {
    const int32_t log = CreateLogger();
    TVQ_TcpServer server(log);
    server.SetArchivePath("/nonexistent-vq-bench/");
    if (!server.StartServer(0)) std::abort();
    TVQ_TcpServer empty(log);
    std::vector<std::unique_ptr<CountingReceiver>> receivers;
    for (int i = 0; i < kClients; ++i) {
        const std::string addr = "127.0.1." + std::to_string(i + 1);
        receivers.push_back(std::make_unique<CountingReceiver>(addr, !(oneSilent && i == 0)));
        const std::string reply =
            server.DoRequest("CONNECT " + addr + ":" + std::to_string(receivers.back()->Port), addr);
        if (reply != "OK") {
            std::fprintf(stderr, "CONNECT %s: %s\n", addr.c_str(), reply.c_str());
            std::abort();
        }
    }
    const long rss0 = RssKiB();
    size_t peakQueued = 0;
    uint64_t sent = 0;
    double busyNs = 0;
    const std::string line = Line(0);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        server.TakeDllData(line);
        busyNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ++sent;
        if ((sent & 63) == 0) peakQueued = std::max(peakQueued, server.QueuedBytes());
        if (linesPerSecond > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * sent / linesPerSecond));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the receivers drain what is queued.
    for (int i = 0; i < 200 && server.QueuedBytes() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lines still on their way are not lost: wait (bounded) until the readers have all.
    const auto drainEnd = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kClients; ++i) {
        if (oneSilent && i == 0) continue;
        while (receivers[i]->Lines.load() < sent + 1 && Clock::now() < drainEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long rss1 = RssKiB();
    uint64_t minLines = UINT64_MAX, maxLines = 0, lost = 0;
    for (int i = 0; i < kClients; ++i) {
        if (oneSilent && i == 0) continue;
        const uint64_t all = receivers[i]->Lines.load();
        const uint64_t got = all > 0 ? all - 1 : 0; // the authentication line
        minLines = std::min(minLines, got);
        maxLines = std::max(maxLines, got);
        lost += got < sent ? sent - got : 0;
    }
    const size_t clientsLeft = server.ClientCount();
    const double withClients = NsPerCall(server, line, 500);
    const double withoutClients = NsPerCall(empty, line, 500);
    std::printf("%-22s sent %8.0f lines/s | per client %8.0f .. %8.0f lines/s | lost %llu | "
                "TakeDllData %6.0f ns/line loop, %6.0f ns with the clients left vs %5.0f ns without | "
                "clients left %zu | RSS +%ld KiB | peak queued %zu KiB\n",
                name, sent / elapsed, minLines / elapsed, maxLines / elapsed, (unsigned long long)lost, busyNs / sent,
                withClients, withoutClients, clientsLeft, rss1 - rss0, peakQueued / 1024);
    server.StopServer();
}

// ---- processor time per line against a minimal epoll fan-out -------------------------------

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Paced lines through `send`; the process's processor time per line and the lines lost.
template <class Send> void Paced(double seconds, int linesPerSecond, Send send, double& cpuPerLineUs, uint64_t& sent) {
    const std::string line = Line(0);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    sent = 0;
    while (Clock::now() < end) {
        send(line);
        ++sent;
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * sent / linesPerSecond));
    }
    cpuPerLineUs = (CpuSeconds() - cpu0) * 1e6 / double(sent);
}

uint64_t Lost(const std::vector<uint64_t>& counts, uint64_t sent) {
    uint64_t lost = 0;
    for (uint64_t n : counts) lost += n - 1 < sent ? sent - (n - 1) : 0;
    return lost;
}

void CpuAgainstFloor(int clients, double seconds) {
    const int32_t log = CreateLogger();
    double library = 0, floor = 0;
    uint64_t libSent = 0, floorSent = 0, libLost = 0, floorLost = 0;
    {
        ChildReceivers rs(clients, "127.0.8.");
        TVQ_TcpServer server(log);
        server.SetArchivePath("/nonexistent-vq-bench/");
        if (!server.StartServer(0)) std::abort();
        for (int i = 0; i < clients; ++i) {
            const std::string& addr = rs.Addresses[size_t(i)];
            if (server.DoRequest("CONNECT " + addr + ":" + std::to_string(rs.Ports[size_t(i)]), addr) != "OK")
                std::abort();
        }
        Paced(
            seconds, 1000, [&](const std::string& l) { server.TakeDllData(l); }, library, libSent);
        libLost = Lost(rs.Counts(libSent + 1), libSent);
        server.StopServer();
    }
    {
        ChildReceivers rs(clients, "127.0.9.");
        MinimalFanout fan(rs.Addresses, rs.Ports);
        Paced(
            seconds, 1000, [&](const std::string& l) { fan.Send(l); }, floor, floorSent);
        floorLost = Lost(rs.Counts(floorSent + 1), floorSent);
    }
    std::printf("%2d clients, 1000 lines/s: processor time per line %6.1f us library vs %6.1f us minimal epoll "
                "fan-out: ratio %.2f | lost %llu / %llu\n",
                clients, library, floor, library / floor, (unsigned long long)libLost, (unsigned long long)floorLost);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const bool cpuOnly = argc > 2 && std::atoi(argv[2]) == 1;
    LogUnitInitialize();
    if (!cpuOnly) {
        RunOnce("paced 1000 lines/s", seconds, 1000, false);
        RunOnce("paced 20000 lines/s", seconds, 20000, false);
        RunOnce("unpaced", seconds, 0, false);
        RunOnce("unpaced, one never reads", seconds, 0, true);
    }
    CpuAgainstFloor(8, seconds);
    CpuAgainstFloor(32, seconds);
    return 0;
}
