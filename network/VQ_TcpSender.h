// The TCP server's data sender: one thread that writes the pending bytes of every data
// client of a server (TClientQueue) on their non-blocking connections.
//
// Producers (the report-reading thread, host threads, management-connection threads) only
// queue: a client's own items go into its queue, live lines into the server's ring
// (TLiveRing), which each live client without a time prefix reads with its own position.
// Each queued item carries the ring's end at queueing time and is written before the live
// lines appended after it, so every client sees items and live lines in the order they
// were handed over. A text line goes out as its bytes and CR LF (CR and LF inside the line
// become blanks, so a line can never split on the wire); an archive record as its 20-byte
// header and its data.
//
// Wake-ups: the sender writes until no client has anything it can take, then sets its
// "asleep" flag and waits on its poller (the clients' sockets and one wake). A producer
// wakes it only when that flag is set and only once (the first line or item of a burst):
// while the sender is busy a line costs the producer an atomic load, no system call.
// While lines come at a steady period (a counter's gate: CTimedLookMinUs to
// CTimedLookMaxUs apart; lines less than CBurstGapUs apart count as one burst, so a report
// that brings two lines keeps the period), the sender sleeps with a timer set just after
// the next expected burst and announces it (FTimerDueUs), and while a burst may still
// bring lines, with a timer CBurstGapUs after its last line; a producer whose line comes
// at most CTimerNearUs before that timer skips the wake, so a steady stream costs it no
// system call per line and each line waits at most that long. A line a little late finds the timer set again
// (TStreamPeriod); one off the period now and then (a producer scheduled late) keeps the
// stream steady. A line that comes earlier, after a pause, or while the sender sleeps
// without a timer wakes it at once. The handshake: the sender
// stores the timer, then the flag, then looks for work once more (all sequentially
// consistent); a producer publishes its work, then reads the flag, then the timer. A
// producer that skips has read the flag set before the sender's next clearing of it, so
// the sender's look after that timer (or any earlier wake) sees the work.
//
// Writing: each client's pending bytes are gathered into one buffer of up to 64 KiB and
// written without waiting; a socket that takes fewer waits in the poller for room while
// the others go on. A slow client never delays the others; it fails by its own bounds:
// more than its cap waiting (see TClientQueue), or no byte taken for its stall limit
// (TClientQueue::StallLimitMs: CDataSendTimeoutMs for a stream of lines,
// CArchiveSendTimeoutMs for archive records). After the first failed write nothing more is
// written on that connection, it is closed (the receiver sees the end at once, also where
// nothing more would be queued for it, as on an archive connection), and every later send
// answers VQ_WriteError.
//
// Failures: a failure while one client is served (a failed allocation) fails that client
// as a failed write does; a failure the sender cannot go on from ends its thread, fails
// every client, is logged and told to its owner (SetOnFailure), and every later Add is
// refused until Stop.
//
// Threads and locks: Add and Remove from the server's threads (never under the server's
// lock); after Remove returns the sender no longer touches that client or its connection.
// Each client's write state (its items taken, the bytes being written, its stall clock)
// is the sender's own, reachable only through its list under FLock. The sender holds FLock
// for one pass over its clients (non-blocking writes only); under it it takes a client's
// queue lock and the ring's lock, one at a time, and log locks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/VQ_TcpClientQueue.h"
#include "network/VQ_TcpLiveRing.h"
#include "network/VQ_TcpStreamPeriod.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/Poller.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

namespace vq {

// The socket error texts of replies and log lines: 101 "No connection to network",
// 110 and 113 "No connection to data server", else "SocketError(" code "): " message.
// Writes "SocketError=" code " -> " text as an error line.
std::string SocketErrorText(int32_t logIndex, int code, const std::string& message);
// The error number a socket result stands for (a time-out without one is ETIMEDOUT).
int SocketCode(const platform::TSocketResult& r);

class TTcpSender final : public TLiveWaker {
public:
    // The monotonic clock in µs (a test's own clock drives the stall time-out and the
    // timers: a timer runs out when this clock reaches it).
    using TClock = uint64_t (*)();
    using TOnFailure = std::function<void(const std::string& text)>;

    explicit TTcpSender(int32_t logIndex, TClock clock = platform::MonotonicUs);
    ~TTcpSender();
    TTcpSender(const TTcpSender&) = delete;
    TTcpSender& operator=(const TTcpSender&) = delete;

    // Told (on the sender's thread, no lock held) when a failure ends the sender; the text
    // is the log line's. Set before the first Add.
    void SetOnFailure(TOnFailure handler);
    // Serves the queue from now on (its connection must be connected). Starts the thread
    // (and takes the poller's descriptors) at the first client; false when the system
    // refused the thread or the poller, or when a failure ended the sender.
    bool Add(TClientQueue& queue);
    // Stops serving it; afterwards the sender touches neither the queue nor its connection.
    void Remove(TClientQueue& queue);
    // Once every client was removed: ends the thread and gives back the poller's
    // descriptors; the next Add starts anew (a failure is forgotten). While it still serves
    // a client, nothing.
    void Stop();
    // A failure ended the sender (until Stop).
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    // Something was queued for a client or appended to the ring: wakes the sender if it sleeps.
    void Notify() override;

    // True while the thread waits with nothing to write (for tests).
    bool Asleep() const { return FAsleep.load(std::memory_order_acquire); }
    // While it waits: when its timer runs out (0: none), on its clock (for tests).
    uint64_t TimerDueUs() const { return FTimerDueUs.load(std::memory_order_acquire); }
    // Wakes a producer left to the sender's timer (for tests and the benchmark).
    uint64_t SkippedWakes() const { return FSkipped.load(std::memory_order_relaxed); }
    // Wakes the producers wrote (system calls), of every sender of the process (for the
    // benchmark).
    static uint64_t WakesInProcess();
    size_t Clients() const;

private:
    // What the sender keeps of one client while it serves it.
    struct TWriter {
        TWriter(TClientQueue& queue, uint64_t key) : Queue(queue), Key(key) {}
        TClientQueue& Queue;
        const uint64_t Key; // the poller's name of its socket
        std::deque<TClientQueue::TItem> Sending; // taken from the queue, not yet in Out
        std::string Out; // the bytes being written
        size_t OutPos = 0;
        size_t OutOwnBytes = 0; // own items' bytes in Out
        std::string OutFirst; // the first line in Out, for a failure's log line
        bool Blocked = false; // the socket was full: wait for room
        bool Closed = false; // given up and closed
        uint64_t StallSinceUs = 0; // no byte taken since then (0: taking)
    };
    enum class TServe : uint8_t { Idle, Blocked, More };
    // Terminates and joins the thread (if any).
    void EndThread();
    void Execute(platform::TThread& self);
    void Run(platform::TThread& self, std::vector<platform::TPoller::TReady>& ready);
    // A failure the sender cannot go on from: every client fails, the log and the owner are told.
    void Died(const std::exception* e) noexcept;
    // Serving the client threw: it fails as after a failed write.
    void FailServing(TWriter& w, const std::exception* e) noexcept VQ_REQUIRES(FLock);
    // One pass over the clients; true when some client has more it can write at once.
    bool PassLocked() VQ_REQUIRES(FLock);
    TServe Serve(TWriter& w, uint64_t nowUs) VQ_REQUIRES(FLock);
    void Refill(TWriter& w) VQ_REQUIRES(FLock);
    void Completed(TWriter& w) VQ_REQUIRES(FLock);
    void Discard(TWriter& w) VQ_REQUIRES(FLock);
    bool HasWork(const TWriter& w) const VQ_REQUIRES(FLock);
    // Time to the first stall time-out of a blocked client (-1: none); fails the clients past it.
    int StallsLocked(uint64_t nowUs) VQ_REQUIRES(FLock);
    TWriter* FindLocked(uint64_t key) const VQ_REQUIRES(FLock);
    // When to look again without being woken (0: only when woken): just after the next
    // line of a steady stream. From the sender's thread.
    uint64_t NextLook(uint64_t nowUs);

    const int32_t FLogIndex;
    const TClock FClock;
    platform::TPoller FPoller{false};
    mutable platform::TMutex FLock;
    // The clients served, with their write state.
    std::vector<std::unique_ptr<TWriter>> FWriters VQ_GUARDED_BY(FLock);
    uint64_t FNextKey VQ_GUARDED_BY(FLock) = 1;
    std::atomic<bool> FAsleep{false};
    // While FAsleep: the time the sender's timer runs out (0: no timer).
    std::atomic<uint64_t> FTimerDueUs{0};
    // The bursts of notifications, when the last began and when the last notification
    // came, for the stream's period.
    std::atomic<uint64_t> FBursts{0};
    std::atomic<uint64_t> FBurstStartUs{0};
    std::atomic<uint64_t> FLastNotifyUs{0};
    std::atomic<uint64_t> FSkipped{0};
    TStreamPeriod FStream; // the sender thread's own view of the stream
    std::unique_ptr<platform::TFunctionThread> FThread VQ_GUARDED_BY(FLock);
    bool FStarted VQ_GUARDED_BY(FLock) = false;
    TOnFailure FOnFailure VQ_GUARDED_BY(FLock);
    std::atomic<bool> FFailed{false};
};

} // namespace vq
