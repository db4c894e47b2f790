// A loopback port that refuses every connection for as long as this object lives: its
// socket is bound but never listens, so no other test can take the port meanwhile (a port
// found free and given back may be taken by anyone before it is used).
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vqtest {

class RefusingPort {
public:
    RefusingPort() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            FPort = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (FSocket >= 0) ::close(FSocket);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // 0 when no port could be held.
    uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    uint16_t FPort = 0;
};

} // namespace vqtest
