/*
 * Holds the address from VQ_TCP_BIND in a mutex-guarded singleton that is built on first use. A
 * load clears any earlier refusal. It leaves the address empty when the variable is unset or
 * empty, takes an IPv4 value as given, and uses loopback with a refusal text for anything else.
 * TcpBindNotLocalText turns a bind error into a user text only when an address was chosen.
 */
#include "network/VQ_TcpBind.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/App_Tools.h"
#include "platform/Lock.h"

namespace vq {

namespace {

// Built on first use, like the authentication line: the load function reads the setting.
struct TBind {
    platform::TMutex Lock;
    std::string Address VQ_GUARDED_BY(Lock);
    std::string Refusal VQ_GUARDED_BY(Lock);
};

TBind& Bind() {
    static TBind bind;
    return bind;
}

} // namespace

bool LoadTcpBindAddress() {
    const char* env = std::getenv(CTcpBindEnvName);
    TBind& b = Bind();
    platform::TLockGuard g(b.Lock);
    b.Refusal.clear();
    // An empty value is treated as unset: the address stays empty, which means every local
    // address.
    if (!env || !*env) {
        b.Address.clear();
        return true;
    }
    if (!IsValidIPv4Str(env)) {
        // A refused value falls back to loopback, not to every address, so a typo narrows the
        // servers instead of widening them.
        b.Address = "127.0.0.1";
        b.Refusal = std::string(CTcpBindEnvName) + " refused (no IPv4 address): the servers listen on 127.0.0.1";
        return false;
    }
    b.Address = env;
    return true;
}

std::string TcpBindRefusal() {
    TBind& b = Bind();
    platform::TLockGuard g(b.Lock);
    return b.Refusal;
}

std::string TcpBindAddress() {
    TBind& b = Bind();
    platform::TLockGuard g(b.Lock);
    return b.Address;
}

std::string TcpBindNotLocalText(int bindError) {
    const std::string address = TcpBindAddress();
    // Only EADDRNOTAVAIL points at the chosen address. With no address chosen, or for any other
    // error, the result is empty.
    if (bindError != EADDRNOTAVAIL || address.empty()) return std::string();
    return "Address " + address + " (" + CTcpBindEnvName + ") is not one of this machine's addresses.";
}

} // namespace vq
