// The reading thread on the simulator's own stream (a measurement line and a status line
// each period, 1 ms gate) while the source's TCP server hands every line to many data
// clients on loopback, against the same source without a server; and the wakes that the
// reading thread writes to the server's data sender (an eventfd write each), counted by the
// library. The exports are called directly (the library is linked, so that its counter of
// wakes is this process's).
//
// Each run reads for the given seconds without a server, then with the floor (the same
// source without a server, each line handed to a minimal fan-out written apart from the
// library, bench/MinimalFanout.h: appended under a short lock, an eventfd set when its
// thread sleeps, one epoll thread copying it to the same number of receivers), then with the server and its
// clients; the figures per line are the reading thread's own processor time
// (CLOCK_THREAD_CPUTIME_ID) and its time inside the Multi_GetReport calls that return a
// line (for the floor: the call and the hand-over to the fan-out).
//
// Usage: bench_SimulatorFanout [seconds per phase (default 5)] [clients (default 32)] [runs (default 3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CountingReceiver.h"
#include "MinimalFanout.h"
#include "ScriptedReceiver.h"
#include "network/VQ_TcpSender.h"
#include "vq_multisource.h"

namespace {

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct TPhase {
    uint64_t Lines = 0;
    double OwnUsPerLine = 0;
    double CallUsPerLine = 0;
    uint64_t Wakes = 0;
};

// Reads the source's lines for the given time. Only the calls that return a line count
// (the others find the simulator's next report not yet made).
TPhase Read(int32_t id, double seconds, MinimalFanout* floor = nullptr) {
    char line[1024];
    TPhase p;
    const uint64_t wakes0 = vq::TTcpSender::WakesInProcess();
    double own = 0;
    double inCall = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const double c0 = ThreadSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        Multi_GetReport(id, line);
        if (floor && line[0] != '\0') floor->Send(line);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadSeconds();
        if (line[0] == '\0') continue;
        ++p.Lines;
        own += c1 - c0;
        inCall += std::chrono::duration<double>(t1 - t0).count();
    }
    p.Wakes = vq::TTcpSender::WakesInProcess() - wakes0;
    if (p.Lines > 0) {
        p.OwnUsPerLine = own * 1e6 / double(p.Lines);
        p.CallUsPerLine = inCall * 1e6 / double(p.Lines);
    }
    return p;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int32_t id = CreateMultiSource();
    std::printf("%d clients, %.1f s per phase\n", clients, seconds);
    std::printf(
        "run | lines/s none, server | own us/line none, floor, server, ratio to none, to floor | in call "
        "us/line none, floor, server, ratio to none, to floor | wakes, per line, lines per wake | clients short "
        "of lines (server, floor)\n");
    for (int run = 1; run <= runs; ++run) {
        char conn[] = "DemoData";
        if (Multi_OpenConnection(id, conn, 1) != 1) return 1;
        char gate[] = {0x20}; // gate index 0: 1 ms
        Multi_SendCommand(id, gate, 1);
        Read(id, 1.0); // the command, and the stream at its pace
        const TPhase none = Read(id, seconds);
        TPhase floor;
        size_t floorBehind = 0;
        {
            std::vector<std::unique_ptr<CountingReceiver>> receivers;
            std::vector<std::string> addresses;
            std::vector<uint16_t> ports;
            for (int i = 0; i < clients; ++i) {
                addresses.push_back("127.0.3." + std::to_string(i + 1));
                receivers.push_back(std::make_unique<CountingReceiver>(addresses.back(), true));
                ports.push_back(receivers.back()->Port);
            }
            MinimalFanout fan(addresses, ports, true);
            Read(id, 1.0, &fan); // the stream while the clients start
            std::vector<uint64_t> before;
            for (const auto& r : receivers) before.push_back(r->Lines.load());
            floor = Read(id, seconds, &fan);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (size_t i = 0; i < receivers.size(); ++i)
                if (receivers[i]->Lines.load() - before[i] < floor.Lines) ++floorBehind;
        }
        uint16_t port = 0;
        if (Multi_StartTcpServer(id, &port) != 1) return 2;
        std::vector<std::unique_ptr<CountingReceiver>> receivers;
        for (int i = 0; i < clients; ++i) {
            // One address each: the server keeps at most 8 data clients per address.
            const std::string address = "127.0.2." + std::to_string(i + 1);
            receivers.push_back(std::make_unique<CountingReceiver>(address, true));
            const std::string reply =
                vqtest::Request(address, port, "CONNECT " + address + ":" + std::to_string(receivers.back()->Port));
            if (reply != "OK") return 3;
        }
        Read(id, 1.0); // the stream while the clients start
        std::vector<uint64_t> before;
        for (const auto& r : receivers) before.push_back(r->Lines.load());
        const TPhase server = Read(id, seconds);
        // Each client has at least the lines read meanwhile, once the sender wrote the last ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t behind = 0;
        uint64_t fewest = UINT64_MAX;
        for (size_t i = 0; i < receivers.size(); ++i) {
            const uint64_t got = receivers[i]->Lines.load() - before[i];
            fewest = std::min(fewest, got);
            if (got < server.Lines) ++behind;
        }
        Multi_StopTcpServer(id);
        receivers.clear();
        Multi_CloseConnection(id);
        std::printf(
            "%d | %.0f, %.0f | %.2f, %.2f, %.2f, %.2f, %.2f | %.2f, %.2f, %.2f, %.2f, %.2f | %llu, %.4f, %.0f | "
            "%s, %zu\n",
            run, double(none.Lines) / seconds, double(server.Lines) / seconds, none.OwnUsPerLine, floor.OwnUsPerLine,
            server.OwnUsPerLine, server.OwnUsPerLine / none.OwnUsPerLine, server.OwnUsPerLine / floor.OwnUsPerLine,
            none.CallUsPerLine, floor.CallUsPerLine, server.CallUsPerLine, server.CallUsPerLine / none.CallUsPerLine,
            server.CallUsPerLine / floor.CallUsPerLine, static_cast<unsigned long long>(server.Wakes),
            double(server.Wakes) / double(server.Lines),
            server.Wakes ? double(server.Lines) / double(server.Wakes) : 0.0,
            behind == 0 ? "none" : (std::to_string(behind) + " clients, fewest " + std::to_string(fewest)).c_str(),
            floorBehind);
    }
    return 0;
}
