// Test fixture: another instance's TCP server as a "TCP:" source meets it, scripted, on
// 127.0.0.1. Its management port takes one request line per connection and answers "OK";
// a CONNECT first connects back from 127.0.0.1 to the data port the request names and
// sends the authentication line and the lines the test gave. The test then ends that data
// connection as a server does (a close) or as a failing link does (a reset).
// Header-only; loopback only.
//
// Threads: one accept thread, asleep in poll until a request or the end comes; the test
// thread ends the data connection and inspects.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "ScriptedCounter.h"

namespace vqtest {

class ScriptedTcpServer {
public:
    // lines: sent on each data connection after the authentication line (CR LF each).
    explicit ScriptedTcpServer(std::string lines, std::string auth = "VQ-TCP-SERVER-AUTH")
        : FLines(std::move(lines)), FAuth(std::move(auth)) {
        FListen = ListenOnLoopback(FPort, 16);
        FAccept.Start(FListen, [this](int c) { Serve(c); });
    }
    ~ScriptedTcpServer() {
        FAccept.Stop();
        if (FListen >= 0) ::close(FListen);
        EndData(false);
    }
    ScriptedTcpServer(const ScriptedTcpServer&) = delete;
    ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

    uint16_t Port() const { return FPort; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(FLock);
        return FRequests;
    }
    bool DataUp() {
        std::lock_guard<std::mutex> g(FLock);
        return FData >= 0;
    }
    // Ends the data connection: reset (a close with a zero linger time sends a reset) or
    // closed as a server closes it.
    void EndData(bool reset) {
        std::lock_guard<std::mutex> g(FLock);
        if (FData < 0) return;
        if (reset) {
            const linger lg{1, 0};
            ::setsockopt(FData, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        ::close(FData);
        FData = -1;
    }

private:
    static std::string ReadLine(int c) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
                line.resize(line.size() - 2);
                return line;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char ch;
            if (::recv(c, &ch, 1, 0) <= 0) break;
            line += ch;
        }
        return std::string();
    }

    void Serve(int c) {
        const std::string line = ReadLine(c);
        {
            std::lock_guard<std::mutex> g(FLock);
            FRequests.push_back(line);
        }
        // "CONNECT <address>:<port>[ <options>]"
        const size_t colon = line.find(':');
        if (line.rfind("CONNECT ", 0) == 0 && colon != std::string::npos) {
            const std::string address = line.substr(8, colon - 8);
            const uint16_t port = uint16_t(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
            const int d = ConnectFrom("127.0.0.1", address, port);
            if (d >= 0) SendAll(d, FAuth + "\r\n" + FLines);
            std::lock_guard<std::mutex> g(FLock);
            if (FData >= 0) ::close(FData);
            FData = d;
        }
        SendAll(c, "OK\r\n");
    }

    const std::string FLines;
    const std::string FAuth;
    int FListen = -1;
    uint16_t FPort = 0;
    std::mutex FLock;
    std::vector<std::string> FRequests;
    int FData = -1;
    AcceptLoop FAccept; // last: its thread serves with the fields above
};

} // namespace vqtest
