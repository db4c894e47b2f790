/*
 * Implements the receiver and the management client used by the TCP server tests. The constructor
 * starts one thread that polls a wake pipe, the listening socket and, when reading, every data
 * connection, appending what it reads to one shared string under FLock. The test thread reads that
 * string through Bytes, Lines and the Wait helpers, which check it every 2 ms. CloseAll wakes the
 * thread through the pipe and joins it before closing connections, and the destructor closes the
 * pipe only after that. MgmtConnection is a blocking client socket bound to a chosen local
 * address, and it keeps any partial reply in FBuf between ReadLine calls.
 */
#include "ScriptedReceiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vqtest {

namespace {

sockaddr_in Addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // An unparsable address throws, so a bad 127.x string fails construction at once instead of
    // binding to whatever inet_pton left behind.
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    return a;
}

// Only differences of these values are used, so the steady clock's epoch does not matter.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ScriptedReceiver::ScriptedReceiver(std::string address, bool reads) : FAddress(std::move(address)), FReads(reads) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(FAddress, 0);
    // Port 0 makes the system choose a port, and getsockname below reads the chosen port back.
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 64) != 0)
        throw std::runtime_error("receiver cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // The pipe must exist before the thread starts, because Run puts FWake[0] first in every poll.
    if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    FThread = std::thread([this] { Run(); });
}

ScriptedReceiver::~ScriptedReceiver() {
    CloseAll();
    ::close(FWake[0]);
    ::close(FWake[1]);
}

void ScriptedReceiver::CloseAll() {
    // A second call finds the thread already joined and FListen at -1, so it closes nothing twice.
    if (FThread.joinable()) {
        const char c = 'x';
        (void)!::write(FWake[1], &c, 1);
        FThread.join();
    }
    std::lock_guard<std::mutex> g(FLock);
    for (int fd : FConns) ::close(fd);
    FConns.clear();
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
}

void ScriptedReceiver::Run() {
    std::vector<pollfd> fds;
    for (;;) {
        // The poll set is rebuilt each round because accepts and closes change FConns.
        fds.clear();
        fds.push_back({FWake[0], POLLIN, 0});
        fds.push_back({FListen, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FReads)
                for (int fd : FConns) fds.push_back({fd, POLLIN, 0});
        }
        // There is no time-out, so only a byte on the wake pipe or a poll error other than EINTR
        // ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        // Any event on the pipe ends the loop before anything more is accepted or read.
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (!FReads) {
                    // When reads is false the connection never joins the poll set, and the small
                    // buffer makes the server's writes block early.
                    int small = 4096; // a receiver that never reads fills up soon
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                }
                std::lock_guard<std::mutex> g(FLock);
                FConns.push_back(fd);
                ++FAccepted;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            std::lock_guard<std::mutex> g(FLock);
            // A read of 0 (peer closed) and an error are handled alike: FEnded rises and the
            // connection is removed and closed. For example, a server that sends "a\n" and then
            // closes gives one round with n=2 and a later round with n=0.
            if (n > 0) {
                FBytes.append(buf, size_t(n));
            } else {
                ++FEnded;
                std::erase(FConns, fds[i].fd);
                ::close(fds[i].fd);
            }
        }
    }
}

std::string ScriptedReceiver::Bytes() const {
    std::lock_guard<std::mutex> g(FLock);
    return FBytes;
}

size_t ScriptedReceiver::ByteCount() const {
    std::lock_guard<std::mutex> g(FLock);
    return FBytes.size();
}

std::vector<std::string> ScriptedReceiver::Lines() const {
    const std::string b = Bytes();
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\r\nb\nc" this yields {"a","b"}; "c" appears only after its LF arrives.
    for (size_t p = b.find('\n'); p != std::string::npos; p = b.find('\n', start)) {
        std::string l = b.substr(start, p - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
        start = p + 1;
    }
    return lines;
}

bool ScriptedReceiver::WaitLines(size_t count, int timeoutMs) const {
    const int64_t end = NowMs() + timeoutMs;
    // Each check copies and splits the whole buffer again.
    while (Lines().size() < count) {
        if (NowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ScriptedReceiver::WaitBytes(size_t count, int timeoutMs) const {
    const int64_t end = NowMs() + timeoutMs;
    while (ByteCount() < count) {
        if (NowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

MgmtConnection::MgmtConnection(const std::string& from, uint16_t serverPort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Addr(from, 0);
    sockaddr_in server = Addr("127.0.0.1", serverPort);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(FFd);
        FFd = -1;
    }
}

MgmtConnection::~MgmtConnection() {
    if (FFd >= 0) ::close(FFd);
}

bool MgmtConnection::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string MgmtConnection::ReadLine(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
        // Bytes after the first LF stay in FBuf for the next call, so "OK\r\nX" returns "OK" and
        // keeps "X".
        const size_t lf = FBuf.find('\n');
        if (lf != std::string::npos) {
            std::string line = FBuf.substr(0, lf);
            FBuf.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const int64_t left = end - NowMs();
        if (left <= 0) return "<timeout>";
        pollfd p{FFd, POLLIN, 0};
        // A time-out or an interrupted poll loops back and recomputes the time left, so the
        // deadline check above ends the wait.
        if (::poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0) return "<closed>";
        FBuf.append(buf, size_t(n));
    }
}

bool MgmtConnection::WaitClosed(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = end - NowMs();
        if (left <= 0) return false;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        // Data that arrives is dropped; a read of 0 or an error both count as closed.
        if (n <= 0) return true;
    }
}

bool MgmtConnection::HalfClose(int timeoutMs) {
    if (::shutdown(FFd, SHUT_WR) != 0) return false;
    // The server's side has acknowledged the end once this side waits for the server's own
    // end (or has seen it too).
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(FFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
        // After SHUT_WR this side stays in FIN_WAIT1 until the server acknowledges the end;
        // TIME_WAIT or CLOSE means the server has ended as well.
        if (info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT || info.tcpi_state == TCP_CLOSE)
            return true;
        if (NowMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Each call uses a fresh connection; a failure returns a marker in angle brackets instead of a
// reply line.
std::string Request(const std::string& from, uint16_t serverPort, const std::string& line) {
    MgmtConnection c(from, serverPort);
    if (!c.Connected()) return "<no connection>";
    if (!c.Send(line + "\r\n")) return "<send failed>";
    return c.ReadLine();
}

} // namespace vqtest
