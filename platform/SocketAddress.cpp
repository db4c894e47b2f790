/*
 * Converts between IPv4 dotted-quad text and sockaddr_in, and reads a socket's local or peer
 * address into a TSocketEndpoint; LocalEndpointOf and PeerEndpointOf share one template that calls
 * getsockname or getpeername and hands the result to EndpointOf.
 */
#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace vq::platform {

std::string TSocketEndpoint::ToString() const {
    // A port without an address still gives empty text.
    if (Address.empty()) return {};
    return Address + ":" + std::to_string(Port);
}

bool MakeIPv4Address(std::string_view text, uint16_t port, sockaddr_in& out) {
    // inet_pton takes exactly the dotted-quad form; it needs a terminated copy.
    if (text.empty() || text.size() > 15) return false;
    char buf[16];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr = a;
    return true;
}

TSocketEndpoint EndpointOf(const sockaddr_in& addr) {
    TSocketEndpoint e;
    char buf[INET_ADDRSTRLEN] = {};
    if (addr.sin_family == AF_INET && inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf)) {
        e.Address = buf;
        e.Port = ntohs(addr.sin_port);
    }
    return e;
}

namespace {

template <class Get> TSocketEndpoint EndpointBy(int fd, Get get) {
    if (fd < 0) return {};
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // A failed call or an address shorter than sockaddr_in gives an empty end point, and
    // EndpointOf also leaves it empty for any family other than AF_INET.
    if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len < sizeof addr) return {};
    return EndpointOf(addr);
}

} // namespace

TSocketEndpoint LocalEndpointOf(int fd) { return EndpointBy(fd, ::getsockname); }
TSocketEndpoint PeerEndpointOf(int fd) { return EndpointBy(fd, ::getpeername); }

} // namespace vq::platform
