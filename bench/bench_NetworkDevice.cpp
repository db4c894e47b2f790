// Network counters as a host sees them: the built library loaded with dlopen, a scripted
// counter (tests/support/ScriptedCounter.h) on its own loopback address opened by address,
// report lines read with Multi_GetReport. ping is a fake program first on PATH; the
// counter's management port reaches the library through VQ_NETWORK_MANAGEMENT_PORT.
//
// Rate: the counter streams CDC blocks of 8 time-stamp reports each as fast as the data
// connection takes them; reports per second read by one source.
// Latency: one block of one report sent, time until Multi_GetReport returns its line,
// beside a bare loopback round trip (one byte there and back on a plain socket pair).
// Idle CPU: 16 sources open on 16 silent counters, process CPU time over a few seconds,
// beside the 16 counters alone.
//
// Usage: bench_NetworkDevice [seconds per part (default 5)] [library path]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "tests/support/ScriptedCounter.h"
#include "vq_multisource.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Stamp(uint32_t count) {
    return vqtest::EncodeUsbReportFrame(
        {.Id = 0x7015, .Payload = {char(count >> 24), char(count >> 16), char(count >> 8), char(count)}});
}

std::string Word(uint32_t w) { return {char(w >> 24), char(w >> 16), char(w >> 8), char(w)}; }

std::string Block(const std::string& payload, uint32_t readPtr) {
    std::string b = Word(0xBFBFBFBF) + Word(256) + Word(uint32_t(payload.size())) + Word(0) + Word(0) + Word(0x20000) +
                    Word(readPtr) + Word(0);
    std::string area = payload;
    area.resize(256, char(0xEE));
    return b + area;
}

// CPU time of the whole process (every thread), from the scheduler's own count.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool OpenOn(vqtest::HostLib& x, int32_t id, vqtest::ScriptedCounter& counter) {
    ::setenv("VQ_NETWORK_MANAGEMENT_PORT", std::to_string(counter.Port()).c_str(), 1);
    char conn[1024] = {};
    std::snprintf(conn, sizeof conn, "%s", counter.Address().c_str());
    return x.Multi_OpenConnection(id, conn, 1) == 1;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const char* path = argc > 2 ? argv[2] : VQ_LIB_PATH;
    char bin[] = "/tmp/vq_bench_net_XXXXXX";
    if (!::mkdtemp(bin)) return 1;
    const std::string ping = std::string(bin) + "/ping";
    if (FILE* f = std::fopen(ping.c_str(), "w")) {
        std::fputs("#!/bin/sh\necho PING\necho '64 bytes from'\n", f);
        std::fclose(f);
    }
    ::chmod(ping.c_str(), 0755);
    ::setenv("PATH", bin, 1);
    // Left loaded at the end, while the library's threads wind down.
    vqtest::HostLib x(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!x.Loaded() || x.Missing() != 0) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return 1;
    }

    // ---- Rate
    {
        vqtest::ScriptedCounter counter;
        const int32_t id = x.CreateMultiSource();
        if (!OpenOn(x, id, counter)) return 1;
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            uint32_t n = 0, ptr = 0x100;
            while (!stop) {
                std::string payload;
                for (int i = 0; i < 8; ++i) payload += Stamp(++n);
                counter.SendData(Block(payload, ptr));
                ptr += uint32_t(payload.size());
            }
        });
        char line[1024];
        uint64_t reports = 0;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            x.Multi_GetReport(id, line);
            if (std::strncmp(line, "7015", 4) == 0) ++reports;
        }
        stop = true;
        feeder.join();
        x.Multi_CloseConnection(id);
        std::printf("rate: %.0f reports/s through one network source\n", double(reports) / seconds);
    }

    // ---- Latency
    {
        vqtest::ScriptedCounter counter;
        const int32_t id = x.CreateMultiSource();
        if (!OpenOn(x, id, counter)) return 1;
        char line[1024];
        std::vector<double> us;
        uint32_t ptr = 0x100;
        for (int i = 0; i < 200; ++i) {
            const std::string payload = Stamp(uint32_t(i + 1));
            const auto t0 = Clock::now();
            counter.SendData(Block(payload, ptr));
            ptr += uint32_t(payload.size());
            do x.Multi_GetReport(id, line);
            while (std::strncmp(line, "7015", 4) != 0);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        x.Multi_CloseConnection(id);
        std::sort(us.begin(), us.end());
        // Bare loopback: one byte to a peer that echoes it.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.77.0.9", &a.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const int client = vqtest::ConnectFrom("127.77.0.8", "127.77.0.9", ntohs(a.sin_port));
        const int server = ::accept(listener, nullptr, nullptr);
        std::vector<double> bare;
        for (int i = 0; i < 200; ++i) {
            char c = 'x';
            const auto t0 = Clock::now();
            ::send(client, &c, 1, 0);
            ::recv(server, &c, 1, 0);
            ::send(server, &c, 1, 0);
            ::recv(client, &c, 1, 0);
            bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(bare.begin(), bare.end());
        ::close(client);
        ::close(server);
        ::close(listener);
        std::printf("latency: block -> Multi_GetReport median %.1f us, 99%% %.1f us; bare loopback round trip "
                    "median %.1f us\n",
                    us[us.size() / 2], us[us.size() * 99 / 100], bare[bare.size() / 2]);
    }

    // ---- Idle CPU of 16 sources
    {
        std::vector<std::unique_ptr<vqtest::ScriptedCounter>> counters;
        for (int i = 0; i < 16; ++i)
            counters.push_back(std::make_unique<vqtest::ScriptedCounter>("127.77.1." + std::to_string(i + 2)));
        // The counters alone first: they run in this process too.
        double c0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double alone = 100.0 * (CpuSeconds() - c0) / seconds;
        std::vector<int32_t> ids;
        for (auto& counter : counters) {
            ids.push_back(x.CreateMultiSource());
            if (!OpenOn(x, ids.back(), *counter)) return 1;
        }
        // The opening's tail (its threads starting, ping's children reaped) is not idle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double c1 = CpuSeconds();
        for (int32_t id : ids) x.Multi_CloseConnection(id);
        std::printf("idle: 16 open network sources, silent counters: %.2f%% of one core (the 16 counters alone: "
                    "%.2f%%)\n",
                    100.0 * (c1 - c0) / seconds, alone);
    }
    ::unlink(ping.c_str());
    ::rmdir(bin);
    return 0;
}
