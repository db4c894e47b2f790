// Waits on many sockets at once for room to write, and on a wake that any thread may set:
// the one wait of a thread that writes to many non-blocking streams (the TCP server's data
// sender).
//
// A watched socket is reported when room comes after a write found it full, and when the
// connection breaks (edge-triggered: once per change, never again while nothing changes).
// Incoming bytes and a peer's half close are not reported.
//
// Threads: Wait from one thread; Watch, Unwatch and Wake from any thread.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/TcpStream.h"

namespace vq::platform {

class TPoller {
public:
    struct TReady {
        uint64_t Key = 0;
        bool Broken = false; // the connection reported an error or its end
    };

    TPoller();
    ~TPoller();
    TPoller(const TPoller&) = delete;
    TPoller& operator=(const TPoller&) = delete;

    // False when the system refused the poller (then every Watch fails).
    bool Valid() const { return FPollFd >= 0 && FWakeFd >= 0; }
    // Watches the stream's socket; key comes back in Wait. False when it cannot be watched.
    bool Watch(const TTcpStream& stream, uint64_t key);
    // Stops watching it (before the stream is closed for good).
    void Unwatch(const TTcpStream& stream);
    // Waits at most timeoutMs (negative: no limit) for watched sockets or a wake; ready
    // gets the sockets reported. A wake is consumed here.
    void Wait(std::vector<TReady>& ready, int timeoutMs);
    // The same with a time-out in microseconds (negative: no limit), kept to the
    // microsecond where the system can (else rounded up to the next millisecond).
    void WaitUs(std::vector<TReady>& ready, int64_t timeoutUs);
    // The calling thread's timed waits end as close to their time as the system can
    // (a slack of about a microsecond instead of the default 50).
    static void PreciseTimersForThisThread();
    // Ends the current or the next Wait.
    void Wake();

private:
    int FPollFd = -1;
    int FWakeFd = -1;
};

} // namespace vq::platform
