// Feeds arbitrary text to the parsers of ip / ifconfig, nslookup and ping output and to
// the host-name test, and checks what they promise: interface addresses are non-empty
// pieces of the text that begin with a digit and hold no blank or '/', nslookup entries
// are canonical IPv4 addresses, and a valid host name is made only of its allowed
// characters. Aborts on the first broken promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "network/App_HostInfo.h"
#include "network/App_Ping.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "host output check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

void CheckInet(std::string_view text) {
    for (const std::string& a : ParseInetAddresses(text)) {
        Check(!a.empty(), "empty interface address");
        Check(a[0] >= '0' && a[0] <= '9', "interface address not starting with a digit");
        Check(a.find_first_of(" \t/\n") == std::string::npos, "separator inside an interface address");
        Check(a != "127.0.0.1", "loopback interface address");
        Check(text.find(a) != std::string_view::npos, "interface address not taken from the text");
    }
}

void CheckNslookup(std::string_view text) {
    for (const std::string& a : ParseNslookupAddresses(text)) {
        Check(IsValidIPv4Str(a), "nslookup entry is no IPv4 address");
        std::string bytes;
        Check(TryIPStrToBytes(a, bytes) && BytesToIPStr(bytes) == a, "nslookup entry not canonical");
        Check(a.find('#') == std::string::npos, "nslookup entry with '#'");
        Check(a.rfind("127.0.0.", 0) != 0, "nslookup entry on 127.0.0.x");
    }
}

void CheckHostName(std::string_view text) {
    if (!IsValidHostName(text)) return;
    Check(!text.empty() && text.size() <= 253 && text[0] != '-', "host name length or first character");
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        Check(ok, "host name character");
    }
}

void CheckPing(std::string_view text) {
    PingOutputShowsReply(text);
    if (text.size() >= 4) {
        uint32_t ms = uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
                      uint32_t(uint8_t(text[3])) << 24;
        uint64_t s = PingWaitSeconds(ms);
        Check(s >= 1, "ping wait below one second");
        uint64_t scaled = s * 1000;
        uint64_t diff = scaled > ms ? scaled - ms : ms - scaled;
        Check(diff <= 500 || (s == 1 && ms < 500), "ping wait not the rounded time-out");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckInet(text);
    CheckNslookup(text);
    CheckHostName(text);
    CheckPing(text);
    return 0;
}
