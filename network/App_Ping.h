// Whether a host answers one ping. The program "ping" runs through the process runner
// with an argument vector (never through a shell) and a time-out of its own wait plus a
// grace time. No state; may run on several threads at once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// Runs ping -c 1 -W <PingWaitSeconds(TimeoutMs)> Host. True when ping exited with 0 and
// its output has a second line that is not empty. Output gets ping's standard output
// when it ran. A Host that is not a valid host name (see IsValidHostName) is not pinged:
// false. A ping that cannot be started: false.
bool PingHost(std::string_view Host, uint32_t TimeoutMs, std::string& Output);

// TimeoutMs / 1000 rounded to the nearest whole number, ties to the even one; 0 gives 1.
uint32_t PingWaitSeconds(uint32_t TimeoutMs);

// True when output split at LF has at least two lines and the second is not empty.
bool PingOutputShowsReply(std::string_view output);

} // namespace vq
