/*
 * Finds the local host's name and IPv4 addresses, and resolves names through nslookup.
 * GetLocalHostAndIPs takes the name from LocalHostName, resolves it with ResolveIPv4 and drops
 * loopback and 0.0.0.0. Only when nothing is left does it parse the output of "ip address" or
 * ifconfig. ResolveHostByNslookup checks the name before any program runs. The one shared state is
 * THooks: the testing setters write it, and readers copy a hook out under its mutex and call it
 * after the lock is released.
 */
#include "network/App_HostInfo.h"

#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/App_HostInfoTesting.h"
#include "platform/Lock.h"
#include "platform/ProcessRunner.h"

namespace vq {

namespace {

constexpr const char* CDefaultIfconfigPath = "/sbin/ifconfig";
// Time-outs of the programs: generous, only there so that a hanging program cannot
// block its caller for ever.
constexpr int64_t CListingTimeoutMs = 15000;
constexpr int64_t CNslookupTimeoutMs = 60000;
constexpr size_t CMaxHostNameLength = 253;

// The settings that tests may replace (App_HostInfoTesting.h).
struct THooks {
    // Empty functions and an empty path mean the system functions and the default ifconfig path
    // are used.
    platform::TMutex Lock;
    std::string IfconfigPath VQ_GUARDED_BY(Lock);
    std::function<std::string()> HostName VQ_GUARDED_BY(Lock);
    std::function<std::vector<std::string>(const std::string&)> Resolve VQ_GUARDED_BY(Lock);
};

THooks& Hooks() {
    static THooks h;
    return h;
}

std::string SystemHostName() {
    char buf[256] = {};
    // The last byte is kept out of the call and zeroed afterwards, since a truncated name need not
    // be terminated. On failure the buffer is emptied, so the fallback below applies.
    if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    buf[sizeof buf - 1] = '\0';
    std::string name(buf);
    return name.empty() ? std::string("127.0.0.1") : name;
}

std::vector<std::string> SystemResolveIPv4(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // AF_INET limits results to IPv4, and a fixed socket type stops each address from repeating
    // per socket type. A failed lookup gives an empty list, not an error.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

std::string LocalHostName() {
    std::function<std::string()> f;
    {
        THooks& h = Hooks();
        platform::TLockGuard g(h.Lock);
        f = h.HostName;
    }
    // The copy taken under the lock is called after the guard's scope has closed, so a slow hook
    // or system lookup never holds the mutex.
    return f ? f() : SystemHostName();
}

std::vector<std::string> ResolveIPv4(const std::string& name) {
    std::function<std::vector<std::string>(const std::string&)> f;
    {
        THooks& h = Hooks();
        platform::TLockGuard g(h.Lock);
        f = h.Resolve;
    }
    return f ? f(name) : SystemResolveIPv4(name);
}

std::string IfconfigPath() {
    THooks& h = Hooks();
    platform::TLockGuard g(h.Lock);
    return h.IfconfigPath.empty() ? std::string(CDefaultIfconfigPath) : h.IfconfigPath;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Calls f(line) for every LF-separated line of text.
template <class F> void ForEachLine(std::string_view text, F f) {
    // A trailing LF ends the loop without an empty last call, so "a\nb\n" gives "a" and "b". CR is
    // not removed.
    while (!text.empty()) {
        size_t lf = text.find('\n');
        f(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
}

// The text from the first digit on; empty when there is none.
std::string_view FromFirstDigit(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (IsAsciiDigit(s[i])) return s.substr(i);
    return {};
}

// Interface listing: fills list from "ip address", or from ifconfig when ip cannot start.
void AddInterfaceAddresses(TStringList& list, std::string& ErrorText) {
    using namespace vq::platform;
    TProcessResult r = RunProcess("ip", {"address"}, CListingTimeoutMs);
    if (!r.Started()) {
        // The ip error is recorded first and cleared only if ifconfig starts, so ErrorText names
        // the program that could not be started last.
        ErrorText = "Error: executable ip not found";
        r = RunProcess(IfconfigPath(), {}, CListingTimeoutMs);
        if (r.Started()) ErrorText.clear();
        else ErrorText = "Error: executable ifconfig not found";
    }
    if (!r.Started()) return;
    for (std::string& a : ParseInetAddresses(r.Output)) list.push_back(std::move(a));
}

bool IsLoopbackOrAny(const std::string& ip) { return ip == "0.0.0.0" || ip == "127.0.0.1" || ip.starts_with("127."); }

} // namespace

bool IsValidHostName(std::string_view name) {
    // Only the first character is tested for '-'. This keeps a value from being read as an option
    // when it is passed to ping or nslookup.
    if (name.empty() || name.size() > CMaxHostNameLength || name.front() == '-') return false;
    for (char c : name) {
        bool ok = IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

TStringList ParseInetAddresses(std::string_view output) {
    TStringList out;
    ForEachLine(output, [&](std::string_view line) {
        line = Trim(line);
        if (!line.starts_with("inet ")) return;
        std::string_view rest = FromFirstDigit(line.substr(5));
        size_t end = rest.find_first_of(" \t/");
        std::string_view addr = rest.substr(0, end);
        if (addr.empty() || addr == "127.0.0.1") return;
        out.emplace_back(addr);
    });
    return out;
}

TStringList ParseNslookupAddresses(std::string_view output) {
    TStringList out;
    ForEachLine(output, [&](std::string_view line) {
        // The match is case-sensitive and may fall anywhere in the line, so "Address:" and
        // "Addresses:" lines both count.
        if (line.find("Address") == std::string_view::npos) return;
        std::string_view rest = FromFirstDigit(line);
        // The resolver's own line: "127.0.0.53#53" and the like, or any "address#port".
        if (rest.empty() || rest.find("127.0.0") != std::string_view::npos) return;
        if (rest.find('#') != std::string_view::npos) return;
        std::string_view addr = Trim(rest);
        if (!IsValidIPv4Str(addr)) return;
        std::string bytes;
        if (!TryIPStrToBytes(addr, bytes) || bytes.size() != 4) return;
        std::string canonical = BytesToIPStr(bytes);
        if (canonical.starts_with("127.0.0.")) return;
        out.push_back(std::move(canonical));
    });
    return out;
}

std::optional<TStringList> GetLocalHostAndIPs(std::string& HostName, std::string& ErrorText) {
    HostName.clear();
    ErrorText.clear();
    std::optional<TStringList> result;
    try {
        HostName = LocalHostName();
        if (!HostName.empty()) {
            // The list exists from here on, so a later exception still returns it, possibly partly
            // filled, together with ErrorText.
            result.emplace();
            for (std::string& ip : ResolveIPv4(HostName))
                if (!IsLoopbackOrAny(ip)) result->push_back(std::move(ip));
            // The interface listing is a fallback, tried only when resolution left no usable
            // address.
            if (result->empty()) AddInterfaceAddresses(*result, ErrorText);
        }
    } catch (const std::exception& e) {
        // Building the message can itself throw. The inner catch keeps the function from throwing,
        // and ErrorText then stays as it was.
        try {
            ErrorText = "(" + ExceptionClassName(e) + "): " + ReplaceCRLF(e.what(), ' ');
        } catch (...) {}
    } catch (...) {
        ErrorText = "(unknown exception): ";
    }
    return result;
}

std::optional<TStringList> ResolveHostByNslookup(std::string_view HostName, std::string& ErrorText) {
    ErrorText.clear();
    // Validation runs before any process starts, so a value beginning with '-' never reaches
    // nslookup as an option.
    if (!IsValidHostName(HostName)) {
        ErrorText = "Error: invalid host name";
        return std::nullopt;
    }
    platform::TProcessResult r = platform::RunProcess("nslookup", {std::string(HostName)}, CNslookupTimeoutMs);
    if (!r.Started()) {
        ErrorText = "Error: executable nslookup not found";
        return std::nullopt;
    }
    return ParseNslookupAddresses(r.Output);
}

namespace testing {

void SetIfconfigPath(std::string path) {
    THooks& h = Hooks();
    platform::TLockGuard g(h.Lock);
    h.IfconfigPath = std::move(path);
}

void SetLocalNameFunctions(std::function<std::string()> hostName,
                           std::function<std::vector<std::string>(const std::string&)> resolve) {
    THooks& h = Hooks();
    platform::TLockGuard g(h.Lock);
    h.HostName = std::move(hostName);
    h.Resolve = std::move(resolve);
}

} // namespace testing

} // namespace vq
