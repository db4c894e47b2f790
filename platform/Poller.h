// Waits on many sockets at once for room to write, and on a wake that any thread may set:
// the one wait of a thread that writes to many non-blocking streams (the TCP server's data
// sender).
//
// A watched socket is reported when room comes after a write found it full, and when the
// connection breaks (edge-triggered: once per change, never again while nothing changes).
// Incoming bytes and a peer's half close are not reported.
//
// Its two descriptors (the wait's and the wake's) are held from Open, or from a poller made
// open, until Close or its end.
//
// Threads: Wait from one thread, only while open (Close comes after that thread's last
// Wait); Open, Close, Watch, Unwatch and Wake from any thread. A Wake racing with Close
// never writes to a descriptor given back (FLock, a leaf).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/Lock.h"
#include "platform/TcpStream.h"

namespace vq::platform {

class TPoller {
public:
    struct TReady {
        uint64_t Key = 0;
        bool Broken = false; // the connection reported an error or its end
    };

    // A wait reports at most this many sockets.
    static constexpr int CMaxReady = 64;

    // open: takes its descriptors now (else at Open).
    explicit TPoller(bool open = true);
    ~TPoller();
    TPoller(const TPoller&) = delete;
    TPoller& operator=(const TPoller&) = delete;

    // Takes the descriptors when closed; true when open.
    bool Open();
    // Gives the descriptors back (every watch ends); Open takes new ones.
    void Close();
    // False when closed or when the system refused the poller (then every Watch fails).
    bool Valid() const;
    // Watches the stream's socket; key comes back in Wait. False when it cannot be watched.
    bool Watch(const TTcpStream& stream, uint64_t key);
    // Stops watching it (before the stream is closed for good).
    void Unwatch(const TTcpStream& stream);
    // Waits at most timeoutMs (negative: no limit) for watched sockets or a wake; ready
    // gets the sockets reported (at most CMaxReady: with that room reserved it allocates
    // nothing). A wake is consumed here.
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
    void CloseLocked() VQ_REQUIRES(FLock);

    mutable TMutex FLock;
    int FPollFd VQ_GUARDED_BY(FLock) = -1;
    int FWakeFd VQ_GUARDED_BY(FLock) = -1;
};

} // namespace vq::platform
