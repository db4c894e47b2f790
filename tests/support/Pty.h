// A pseudo-terminal pair whose master end the test holds: the test plays the counter.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace vqtest {

class Pty {
public:
    Pty() {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
        char name[128];
        if (::ptsname_r(FMaster, name, sizeof name) == 0) FSlave = name;
        // Raw from the start, like a USB serial adapter: a line discipline that echoes
        // would send the counter's bytes back to it until the port is opened.
        termios t{};
        if (::tcgetattr(FMaster, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(FMaster, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (FMaster >= 0) ::close(FMaster);
        if (FHold >= 0) ::close(FHold);
    }
    bool Ok() const { return FMaster >= 0 && !FSlave.empty(); }
    const std::string& Slave() const { return FSlave; }
    // The counter unplugged: the line hangs up. The slave's number stays taken until the
    // pair is destroyed, so a device that opens the old name again meets the hung-up line
    // (the open fails), never a pseudo-terminal that another test made meanwhile.
    void CloseMaster() {
        if (FMaster < 0) return;
        if (FHold < 0 && !FSlave.empty()) FHold = ::open(FSlave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ::close(FMaster);
        FMaster = -1;
    }
    bool Send(std::string_view s) {
        size_t at = 0;
        while (at < s.size()) {
            const ssize_t n = ::write(FMaster, s.data() + at, s.size() - at);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    bool Readable(int timeoutMs) {
        pollfd p{FMaster, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
    // Reads until n bytes came or timeoutMs passed.
    std::string Receive(size_t n, int timeoutMs = 10000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{FMaster, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            char buf[4096];
            const ssize_t r = ::read(FMaster, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }

private:
    int FMaster = -1;
    int FHold = -1; // the slave, held open once the master closed
    std::string FSlave;
};

} // namespace vqtest
