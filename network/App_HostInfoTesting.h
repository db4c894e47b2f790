// Test-only settings of the host-information and ping helpers. Library code never calls
// these; without them the helpers use the system's own name functions, "/sbin/ifconfig"
// and their usual program time-outs.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vq::testing {

// The path run for ifconfig; empty restores "/sbin/ifconfig".
void SetIfconfigPath(std::string path);

// Replaces the local host name and its resolution to IPv4 addresses; empty functions
// restore the system's.
void SetLocalNameFunctions(std::function<std::string()> hostName,
                           std::function<std::vector<std::string>(const std::string&)> resolve);

// Time the ping program is given beyond its own reply wait before it is killed;
// negative restores the default.
void SetPingGraceMs(int64_t ms);

} // namespace vq::testing
