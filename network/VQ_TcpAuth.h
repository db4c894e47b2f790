// The authentication line: the first line the TCP server sends on every data
// connection, which the receiver at the other end must see before it takes any data.
//
// It is 18 printable ASCII characters. The built-in line can be replaced through the
// environment variable VQ_TCP_AUTH, read once when the library is loaded; a value that
// is not 18 printable characters is refused and the built-in line stays; the refusal's
// text is kept for the management log, which a host switches on only after the load.
// Server and receiver both take the line from here. Its value is never written to a log.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

constexpr size_t CTcpAuthLength = 18;
constexpr const char* CTcpAuthEnvName = "VQ_TCP_AUTH";

// Reads VQ_TCP_AUTH. True when the variable was unset or taken; false when its value was
// refused (the built-in line is used then).
bool LoadTcpAuthLine();
// Why the last load refused VQ_TCP_AUTH (without its value); empty when it was unset or taken.
std::string TcpAuthRefusal();
// The line in use (without CR LF).
std::string TcpAuthLine();
// True when line begins with the line in use.
bool StartsWithTcpAuthLine(std::string_view line);
// True for a text the line may be: 18 characters from ' ' to '~'.
bool IsValidTcpAuthLine(std::string_view text);

} // namespace vq
