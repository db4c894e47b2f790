// Counting receivers (CountingReceiver) in a child process, for the TCP server benchmarks:
// the data clients of a server are other processes in real use, and the producer's
// process time (getrusage) then counts the producer and the server alone. Optionally
// pinned to cores of their own, apart from the producer's.
//
// The ports come back through a pipe; WaitFor asks for the line counts (after waiting,
// bounded, for `expect` lines each), Counts does the same and ends the child.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Cores.h"
#include "CountingReceiver.h"

namespace vqbench {

struct ChildReceivers {
    pid_t Pid = -1;
    int ToChild = -1, FromChild = -1;
    std::vector<uint16_t> Ports;
    std::vector<std::string> Addresses;

    // count receivers on net + "1", net + "2", ...; cores: the child's (null: as this process).
    ChildReceivers(int count, const std::string& net, const cpu_set_t* cores = nullptr) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) std::abort();
        for (int i = 0; i < count; ++i) Addresses.push_back(net + std::to_string(i + 1));
        Pid = fork();
        if (Pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            if (cores && sched_setaffinity(0, sizeof *cores, cores) != 0) _exit(1);
            std::vector<std::unique_ptr<CountingReceiver>> rs;
            for (const std::string& a : Addresses) rs.push_back(std::make_unique<CountingReceiver>(a, true));
            for (auto& r : rs)
                if (::write(up[1], &r->Port, sizeof r->Port) != sizeof r->Port) _exit(1);
            // Each count asked for is answered once the receivers have it (or after 10 s); the
            // end of the pipe ends the process.
            uint64_t expect = 0;
            while (::read(down[0], &expect, sizeof expect) == sizeof expect) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                for (auto& r : rs)
                    while (r->Lines.load() < expect && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                for (auto& r : rs) {
                    const uint64_t n = r->Lines.load();
                    if (::write(up[1], &n, sizeof n) != sizeof n) _exit(1);
                }
            }
            _exit(0); // the receivers' threads end with the process
        }
        ::close(down[0]);
        ::close(up[1]);
        ToChild = down[1];
        FromChild = up[0];
        Ports.resize(size_t(count));
        for (uint16_t& p : Ports)
            if (::read(FromChild, &p, sizeof p) != sizeof p) {
                std::fprintf(stderr, "the receivers' process failed\n");
                std::exit(1);
            }
    }
    // Lines each receiver got (its first line included), once each has expect (at most 10 s).
    std::vector<uint64_t> WaitFor(uint64_t expect) {
        if (::write(ToChild, &expect, sizeof expect) != sizeof expect) std::abort();
        std::vector<uint64_t> counts(Ports.size());
        for (uint64_t& n : counts)
            if (::read(FromChild, &n, sizeof n) != sizeof n) std::abort();
        return counts;
    }
    // The same, and the receivers' process ends.
    std::vector<uint64_t> Counts(uint64_t expect) {
        std::vector<uint64_t> counts = WaitFor(expect);
        ::close(ToChild); // the child's next read finds the end of the pipe
        int status = 0;
        waitpid(Pid, &status, 0);
        ::close(FromChild);
        return counts;
    }
};

} // namespace vqbench
