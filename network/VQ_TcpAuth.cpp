/*
 * Keeps the authentication line in a mutex-guarded singleton that is built on first use.
 * LoadTcpAuthLine sets it from the environment, or falls back to the built-in text and records
 * why. The getters and StartsWithTcpAuthLine read it under the same lock. Each load first clears
 * any earlier refusal, so a later load that succeeds leaves TcpAuthRefusal empty.
 */
#include "network/VQ_TcpAuth.h"

#include <cstdlib>
#include <mutex>

#include "platform/Lock.h"

namespace vq {

namespace {

constexpr std::string_view CDefaultAuthLine = "VQ-TCP-SERVER-AUTH";
// The built-in line must itself pass the length rule, so a refused or absent setting still leaves
// a line of the required length.
static_assert(CDefaultAuthLine.size() == CTcpAuthLength);

// Built on first use: the library's load function reads the setting before the static
// objects of this file would otherwise be constructed.
struct TAuth {
    platform::TMutex Lock;
    std::string Line VQ_GUARDED_BY(Lock){CDefaultAuthLine};
    std::string Refusal VQ_GUARDED_BY(Lock);
};

TAuth& Auth() {
    static TAuth auth;
    return auth;
}

} // namespace

bool IsValidTcpAuthLine(std::string_view text) {
    if (text.size() != CTcpAuthLength) return false;
    // Any character outside ' '..'~' refuses the whole text. Where char is signed, bytes above
    // 0x7F are negative and fail the first test.
    for (char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

bool LoadTcpAuthLine() {
    const char* env = std::getenv(CTcpAuthEnvName);
    TAuth& a = Auth();
    platform::TLockGuard g(a.Lock);
    a.Refusal.clear();
    if (!env) {
        a.Line.assign(CDefaultAuthLine);
        return true;
    }
    if (!IsValidTcpAuthLine(env)) {
        a.Line.assign(CDefaultAuthLine);
        // The refusal names the variable but never its value, so the log never shows a candidate
        // line.
        a.Refusal = std::string(CTcpAuthEnvName) + " refused (not 18 printable characters): the built-in line is used";
        return false;
    }
    a.Line.assign(env);
    return true;
}

std::string TcpAuthRefusal() {
    TAuth& a = Auth();
    platform::TLockGuard g(a.Lock);
    return a.Refusal;
}

std::string TcpAuthLine() {
    TAuth& a = Auth();
    platform::TLockGuard g(a.Lock);
    return a.Line;
}

bool StartsWithTcpAuthLine(std::string_view line) {
    TAuth& a = Auth();
    platform::TLockGuard g(a.Lock);
    // substr clamps to the input's length, so an input shorter than the line compares unequal. Any
    // characters after the line are ignored.
    return line.substr(0, a.Line.size()) == a.Line;
}

} // namespace vq
