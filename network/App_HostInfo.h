// The local host's name and IPv4 addresses, and the IPv4 addresses of a host name as the
// system's nslookup gives them.
//
// Programs ("ip", "/sbin/ifconfig", "nslookup") run through the process runner with an
// argument vector, never through a shell, each with a time-out. The parsers of their
// output are plain functions on text, usable (and tested) on their own. No state is kept
// between calls; every function may run on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

using TStringList = std::vector<std::string>;

// The local host name and its IPv4 addresses (loopback and 0.0.0.0 left out); when the
// name gives none, the addresses of the interface listing ("ip address", or
// "/sbin/ifconfig" when ip cannot be started). ErrorText: "Error: executable ip not
// found" / "Error: executable ifconfig not found" when the listing could not run, or
// "(" + class + "): " + message of a caught exception (one line). No list only when an
// exception came before the list existed. Never throws.
std::optional<TStringList> GetLocalHostAndIPs(std::string& HostName, std::string& ErrorText);

// Runs nslookup with HostName as its one argument and returns the IPv4 addresses of its
// "Address" lines in dotted decimal without leading zeros. Left out: the resolver's own
// line when it is at 127.0.0.x, every entry with a '#' (a resolver's "address#port"),
// and every entry that is not an IPv4 address. A name that is not a valid host name
// never reaches nslookup: no list, ErrorText "Error: invalid host name". nslookup not
// startable: no list, ErrorText "Error: executable nslookup not found".
// Throws only std::bad_alloc.
std::optional<TStringList> ResolveHostByNslookup(std::string_view HostName, std::string& ErrorText);

// Letters, digits, '-' and '.', 1 to 253 characters, not beginning with '-'.
bool IsValidHostName(std::string_view name);

// ---- Output parsers

// Addresses of the "inet " lines of an ip / ifconfig listing: for each line, blanks
// trimmed, that begins with "inet ", the text from the first digit after it up to a
// blank, '/' or the line's end ("inet 192.168.1.5/24 brd ...", "inet addr:192.168.1.5
// Bcast:...", "inet 192.168.1.5 netmask ..." all give 192.168.1.5). 127.0.0.1 and lines
// without a digit give nothing.
TStringList ParseInetAddresses(std::string_view output);

// Addresses of nslookup's output as ResolveHostByNslookup returns them.
TStringList ParseNslookupAddresses(std::string_view output);

} // namespace vq
