#include "network/App_Ping.h"

#include <atomic>

#include "core/App_Tools.h"
#include "network/App_HostInfo.h"
#include "network/App_HostInfoTesting.h"
#include "platform/ProcessRunner.h"

namespace vq {

namespace {

// Time ping gets beyond its own reply wait (name lookup, start-up) before it is killed.
constexpr int64_t CDefaultPingGraceMs = 10000;
std::atomic<int64_t> GPingGraceMs{CDefaultPingGraceMs};

} // namespace

uint32_t PingWaitSeconds(uint32_t TimeoutMs) {
    uint32_t whole = TimeoutMs / 1000;
    uint32_t rest = TimeoutMs % 1000;
    if (rest > 500 || (rest == 500 && (whole & 1u))) ++whole;
    return whole == 0 ? 1 : whole;
}

bool PingOutputShowsReply(std::string_view output) {
    std::vector<std::string> lines = SplitToList(output, "\n");
    return lines.size() >= 2 && !lines[1].empty();
}

bool PingHost(std::string_view Host, uint32_t TimeoutMs, std::string& Output) {
    Output.clear();
    // Whatever does not look like a host name (an option such as "-f" among others)
    // is never handed to ping.
    if (!IsValidHostName(Host)) return false;
    uint32_t seconds = PingWaitSeconds(TimeoutMs);
    int64_t limit = int64_t(seconds) * 1000 + GPingGraceMs.load(std::memory_order_relaxed);
    platform::TProcessResult r =
        platform::RunProcess("ping", {"-c", "1", "-W", LongWordToStr(seconds), std::string(Host)}, limit);
    if (!r.Started()) return false;
    Output = std::move(r.Output);
    return r.ExitedWith(0) && PingOutputShowsReply(Output);
}

namespace testing {

void SetPingGraceMs(int64_t ms) { GPingGraceMs.store(ms < 0 ? CDefaultPingGraceMs : ms, std::memory_order_relaxed); }

} // namespace testing

} // namespace vq
