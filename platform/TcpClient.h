// An outgoing IPv4 TCP connection: connect with a time-out, then the stream's line and
// byte reads and writes (TTcpStream). The client can connect again after a close.
//
// Threads: one thread connects, reads and closes; writes may come from any thread;
// Cancel may come from any thread and ends a connect, read or write that waits.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/TcpStream.h"

namespace vq::platform {

class TTcpClient : public TTcpStream {
public:
    TTcpClient() = default;
    // localAddress: see SetLocalAddress.
    TTcpClient(std::string host, uint16_t port, std::string localAddress = {})
        : FHost(std::move(host)), FPort(port), FLocalAddress(std::move(localAddress)) {}

    void SetHost(std::string host) { FHost = std::move(host); }
    // The IPv4 address the connection leaves from (the socket is bound to it, port chosen
    // by the system); empty: the route's source address.
    void SetLocalAddress(std::string address) { FLocalAddress = std::move(address); }
    void SetPort(uint16_t port) { FPort = port; }
    const std::string& Host() const { return FHost; }
    uint16_t Port() const { return FPort; }

    // Connects to Host:Port (an IPv4 address text), from the local address when one is
    // set, waiting at most timeoutMs (CNoTimeout: the system's own limit). A previous
    // connection is released first. Refused: nobody listens; Timeout: no answer in time;
    // Error with EINVAL: Host or the local address is not an IPv4 address; Error with
    // the bind's error number (EADDRNOTAVAIL: no address of this host).
    TSocketResult Connect(int timeoutMs);

    // Ends the current connect, read or write at once and makes every later one answer
    // Cancelled until ClearCancel. Any thread.
    void Cancel();
    void ClearCancel() { FCancelled.store(false, std::memory_order_release); }
    bool Cancelled() const { return FCancelled.load(std::memory_order_acquire); }

protected:
    TSocketStatus WokenStatus() const override {
        return Cancelled() ? TSocketStatus::Cancelled : TSocketStatus::Closed;
    }

private:
    std::string FHost;
    uint16_t FPort = 0;
    std::string FLocalAddress;
    std::atomic<bool> FCancelled{false};
};

} // namespace vq::platform
