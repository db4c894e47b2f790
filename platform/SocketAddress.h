// IPv4 socket addresses: text to address and back, and the local and peer end points
// of a connected socket. Stateless and thread-safe; nothing here blocks.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>

namespace vq::platform {

// One end of a TCP connection: dotted-quad address text and port.
struct TSocketEndpoint {
    std::string Address;
    uint16_t Port = 0;

    // "a.b.c.d:port", or empty when no address is known.
    std::string ToString() const;
};

// Parses a dotted quad ("127.0.0.1") into an address with the given port. Only the
// strict form of four decimal numbers 0 to 255 is taken; false otherwise.
bool MakeIPv4Address(std::string_view text, uint16_t port, sockaddr_in& out);

// The address and port of an IPv4 socket address.
TSocketEndpoint EndpointOf(const sockaddr_in& addr);

// The local (bound) and peer end points of a socket; empty for a socket that has none.
TSocketEndpoint LocalEndpointOf(int fd);
TSocketEndpoint PeerEndpointOf(int fd);

} // namespace vq::platform
