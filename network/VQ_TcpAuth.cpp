#include "network/VQ_TcpAuth.h"

#include <cstdlib>
#include <mutex>

namespace vq {

namespace {

constexpr std::string_view CDefaultAuthLine = "VQ-TCP-SERVER-AUTH";
static_assert(CDefaultAuthLine.size() == CTcpAuthLength);

std::mutex GAuthLock;
std::string GAuthLine(CDefaultAuthLine);

} // namespace

bool IsValidTcpAuthLine(std::string_view text) {
    if (text.size() != CTcpAuthLength) return false;
    for (char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

bool LoadTcpAuthLine() {
    const char* env = std::getenv(CTcpAuthEnvName);
    std::lock_guard<std::mutex> g(GAuthLock);
    if (!env) {
        GAuthLine.assign(CDefaultAuthLine);
        return true;
    }
    if (!IsValidTcpAuthLine(env)) {
        GAuthLine.assign(CDefaultAuthLine);
        return false;
    }
    GAuthLine.assign(env);
    return true;
}

std::string TcpAuthLine() {
    std::lock_guard<std::mutex> g(GAuthLock);
    return GAuthLine;
}

bool StartsWithTcpAuthLine(std::string_view line) {
    std::lock_guard<std::mutex> g(GAuthLock);
    return line.substr(0, GAuthLine.size()) == GAuthLine;
}

} // namespace vq
