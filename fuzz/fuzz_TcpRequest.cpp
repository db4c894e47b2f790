// Feeds arbitrary request lines to the TCP server's request parser and to its request
// handling (a server that is not started and may open no data connection, so nothing
// leaves the process), and checks what they promise: a parsed request has a seven-letter
// word, a valid dotted-quad address and a port; a refused line is answered with an
// "ERR " reply; a request for another address than the peer's is refused. The first input
// byte picks the peer address; the rest, up to its first LF, is the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpServer.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "request check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

TVQ_TcpServer& Server() {
    static TVQ_TcpServer* server = [] {
        LogUnitInitialize();
        auto* s = new TVQ_TcpServer(CreateLogger());
        TTcpServerLimits limits;
        limits.MaxDataClients = 0;
        s->SetLimits(limits);
        return s;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string peer = (data[0] & 1) ? "127.0.0.2" : "127.0.0.1";
    std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
    line = line.substr(0, line.find('\n'));

    TTcpRequest r;
    std::string reply;
    if (ParseTcpRequest(line, r, reply)) {
        Check(reply.empty(), "reply for a parsed request");
        Check(r.Req.size() == 7, "request word not seven characters");
        Check(IsValidIPv4Str(r.IP), "invalid address accepted");
        Check(line.substr(0, 8) == r.Req + " ", "word not taken from the line");
    } else {
        Check(reply.rfind("ERR unknown request: ", 0) == 0 || reply.rfind("ERR bad format (IP:Port): ", 0) == 0,
              "refused line without its reply");
    }

    const std::string answer = Server().DoRequest(line, peer);
    if (!reply.empty()) Check(answer == reply, "request handling differs from the parser");
    else if (r.IP != peer) Check(answer == "ERR address not allowed: " + r.IP, "request for another address taken");
    Check(Server().ClientCount() == 0, "a data connection was made");
    while (!Server().GetAppData().empty()) {}
    return 0;
}
