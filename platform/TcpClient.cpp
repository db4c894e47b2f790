#include "platform/TcpClient.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vq::platform {

void TTcpClient::Cancel() {
    FCancelled.store(true, std::memory_order_release);
    Close();
}

TSocketResult TTcpClient::Connect(int timeoutMs) {
    if (Cancelled()) return {TSocketStatus::Cancelled, 0};
    sockaddr_in addr{};
    sockaddr_in local{};
    if (!MakeIPv4Address(FHost, FPort, addr) || (!FLocalAddress.empty() && !MakeIPv4Address(FLocalAddress, 0, local))) {
        Attach(-1);
        return {TSocketStatus::Error, EINVAL};
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        Attach(-1);
        return {TSocketStatus::Error, err};
    }
    Attach(fd);
    // A cancel that came before the wake descriptor was cleared is seen here; one that
    // comes later wakes the wait below.
    if (Cancelled()) {
        Close();
        return {TSocketStatus::Cancelled, 0};
    }
    // The port is picked at connect, for the address and peer together: a bind alone would
    // hold a port of its own for every connection leaving from the address.
    if (!FLocalAddress.empty()) {
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int bindErr = errno;
            Close();
            return {TSocketStatus::Error, bindErr};
        }
    }
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        TSocketResult r = WaitSocket(POLLOUT, DeadlineAfter(timeoutMs));
        if (!r.Ok()) {
            Close();
            if (Cancelled()) return {TSocketStatus::Cancelled, 0};
            if (r.Status == TSocketStatus::Timeout) r.Code = ETIMEDOUT;
            return r;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    // A cancel closes the socket, which can end the wait with the socket's own error
    // before the wake is seen: the cancel is the answer then.
    if (Cancelled()) {
        Close();
        return {TSocketStatus::Cancelled, 0};
    }
    if (err != 0) {
        Close();
        if (err == ECONNREFUSED) return {TSocketStatus::Refused, err};
        if (err == ECONNRESET || err == EPIPE) return {TSocketStatus::Reset, err};
        if (err == ETIMEDOUT) return {TSocketStatus::Timeout, err};
        return {TSocketStatus::Error, err};
    }
    RefreshEndpoints();
    return {};
}

} // namespace vq::platform
