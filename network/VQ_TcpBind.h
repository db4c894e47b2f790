// The local address the library's own TCP servers listen on: the TCP server's management
// port, the receiver's data server and the network device's data server. The connections
// the library makes leave from the same address (management requests of the receiver and
// the network device, the server's data connections): a peer told to connect back to the
// address of a management connection then finds the server there, and a receiver sees
// the server's data connection come from the address it sent its requests to.
//
// Read once when the library is loaded from the environment variable VQ_TCP_BIND: unset or
// empty, every local address (as without the setting); otherwise one IPv4 address, for
// example 127.0.0.1 to keep every server off the network. A value that is no IPv4 address
// is refused and 127.0.0.1 is used, so a mistyped setting never opens the servers wider
// than asked; the refusal's text is kept for the management log, which a host switches on
// only after the load. An address that is none of this machine's makes the TCP server's start fail
// with a text that says so (TcpBindNotLocalText), and so does the start of a receiver's or
// network device's data server (the opening of its source).
#pragma once
#include <string>

namespace vq {

constexpr const char* CTcpBindEnvName = "VQ_TCP_BIND";

// Reads VQ_TCP_BIND. True when the variable was unset, empty or taken; false when its value
// was refused (127.0.0.1 is used then).
bool LoadTcpBindAddress();
// Why the last load refused VQ_TCP_BIND; empty when it was unset, empty or taken.
std::string TcpBindRefusal();
// The address to listen on and to connect from; empty for every local address (and the
// route's source for outgoing connections).
std::string TcpBindAddress();
// Why a server could not listen, when the reason is the chosen address: "Address " + it +
// " (VQ_TCP_BIND) is not one of this machine's addresses." for the bind's error number
// EADDRNOTAVAIL; empty for any other error or without a chosen address.
std::string TcpBindNotLocalText(int bindError);

} // namespace vq
