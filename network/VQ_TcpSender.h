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
// CTimedLookMaxUs apart), the sender sleeps with a timer set just after the next expected
// line and announces it (FTimerDueUs); a producer whose line comes at most CTimerNearUs
// before that timer skips the wake, so a steady stream costs it no system call per line
// and each line waits at most that long. A line a little late finds the timer set again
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
// more than its cap waiting (see TClientQueue), or no byte taken for CDataSendTimeoutMs
// (the send time-out of a data connection). After the first failed write nothing more is
// written on that connection and every later send answers VQ_WriteError.
//
// Failures: a failure while one client is served (a failed allocation) fails that client
// as a failed write does; a failure the sender cannot go on from ends its thread, fails
// every client, is logged and told to its owner (SetOnFailure), and every later Add is
// refused until Stop.
//
// Threads and locks: Add and Remove from the server's threads (never under the server's
// lock); after Remove returns the sender no longer touches that client or its connection.
// The sender holds FLock for one pass over its clients (non-blocking writes only); under
// it it takes a client's queue lock and the ring's lock, one at a time, and log locks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VQ_DllCommon.h"
#include "network/VQ_TcpLiveRing.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/Poller.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

namespace vq {

class TTcpSender;

// The send time-out of a data connection: a client whose socket takes no byte for this
// long has failed its write.
constexpr int CDataSendTimeoutMs = 500;
// Lines this far apart, steadily, let the sender sleep with a timer instead of being woken.
constexpr uint64_t CTimedLookMinUs = 300;
constexpr uint64_t CTimedLookMaxUs = 20000;
// The sender's timer runs out this long after the expected line.
constexpr uint64_t CTimedLookLateUs = 30;
// A timer that found nothing looks again this much later, up to the end of the period's band.
constexpr uint64_t CTimedLookRetryUs = 20;
// A producer skips the wake when the sender's timer runs out within this long.
constexpr uint64_t CTimerNearUs = 150;
// Intervals within an eighth of the period count up to CSteadyMax, each one off it counts
// one down, and the timer is used from CSteadyLines on: a stream whose lines come late now
// and then keeps its timer, an irregular one loses it.
constexpr int CSteadyLines = 3;
constexpr int CSteadyMax = 8;

// The socket error texts of replies and log lines: 101 "No connection to network",
// 110 and 113 "No connection to data server", else "SocketError(" code "): " message.
// Writes "SocketError=" code " -> " text as an error line.
std::string SocketErrorText(int32_t logIndex, int code, const std::string& message);
// The error number a socket result stands for (a time-out without one is ETIMEDOUT).
int SocketCode(const platform::TSocketResult& r);

// The queue of one data client: its own items (authentication line, kept lines, log data,
// archive records, lines with a time prefix), its position in the ring, its bounds and
// error. At most maxQueuedBytes wait (its own items and the live lines it has not
// written); a line that does not fit counts as a failed write (a receiver that does not
// read is treated like one whose connection broke): for a live line the server finds it
// after the append (CheckCap); an archive record waits for room instead (SendRecord), as
// long as the connection is healthy.
//
// Threads: Send, SendRecord and the getters from any thread; Stop from the client's owner;
// JoinRing and CheckCap under the server's lock; the sender fields from the sender only.
class TClientQueue {
public:
    TClientQueue(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                 size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring, std::shared_ptr<TTcpSender> sender);
    TClientQueue(const TClientQueue&) = delete;
    TClientQueue& operator=(const TClientQueue&) = delete;

    // Queues a text line (without CR LF, never changed once queued); VQ_WriteError
    // (nothing queued) once a write failed or when the line does not fit.
    TVQ_Result Send(std::shared_ptr<const std::string> line);
    TVQ_Result Send(std::string line) { return Send(std::make_shared<const std::string>(std::move(line))); }
    // Queues raw record bytes, waiting while the queue is full; VQ_WriteError once a
    // write failed, VQ_Err_Disconnected when the queue was stopped meanwhile.
    TVQ_Result SendRecord(std::string bytes, const std::string& startText);
    // Nothing more is queued; a waiting SendRecord ends.
    void Stop();
    bool Stopped() const { return FStopped.load(std::memory_order_acquire); }
    // Starts reading the ring at its next line.
    void JoinRing();
    // Leaves the ring; only once the sender no longer serves the queue.
    void LeaveRing();
    // Counts a failed write when more than the cap waits (content: the line that did not
    // fit). The error code.
    TVQ_Result CheckCap(const std::string& content);
    // Live lines appended for this client before stop (exclusive).
    uint64_t RingLines(uint64_t stop) const;
    TVQ_Result ErrorCode() const { return FErrorCode.load(std::memory_order_acquire); }
    std::string ErrorText() const;
    // Bytes waiting: its own items and the unwritten live lines.
    size_t QueuedBytes() const;

private:
    friend class TTcpSender;
    struct TItem {
        std::shared_ptr<const std::string> Bytes; // a line without CR LF, or a record's bytes
        bool IsRecord = false;
        uint64_t Before = 0; // goes before the ring's lines from this one on
    };
    // Marks the queue failed (its first failure only): the error text, and the log line
    // "TcpClientThread(" name ").WriteLn failed" [" (" className ")"] ": " text ", content="
    // content. Allocates only for the texts, never throws.
    void Fail(std::string_view text, std::string_view content, std::string_view className = {}) noexcept;
    size_t RingLag() const { return FRing ? FRing->LagBytes(FReader) : 0; }
    uint64_t RingEnd() const { return FRing ? FRing->End() : 0; }

    const int32_t FLogIndex;
    const std::shared_ptr<platform::TTcpClient> FClient;
    const std::string FName;
    const size_t FMaxQueuedBytes;
    const std::shared_ptr<TLiveRing> FRing;
    const std::shared_ptr<TTcpSender> FSender;
    TLiveReader FReader;
    std::atomic<TVQ_Result> FErrorCode{VQ_No_Err};
    std::atomic<bool> FStopped{false};
    mutable platform::TMutex FLock; // FPending, FQueued's changes, FErrorText
    std::condition_variable FRoom;
    std::deque<TItem> FPending VQ_GUARDED_BY(FLock);
    std::atomic<size_t> FPendingCount{0};
    // Bytes of its own items not yet written (queued, taken or in the write buffer).
    std::atomic<size_t> FQueued{0};
    std::string FErrorText VQ_GUARDED_BY(FLock);

    // The sender's own (under the sender's lock; not annotated: the queue does not know
    // which sender serves it, the sender's functions that use them require its lock).
    uint64_t FKey = 0;
    std::deque<TItem> FSending; // taken from FPending, not yet in FOut
    std::string FOut; // the bytes being written
    size_t FOutPos = 0;
    size_t FOutOwnBytes = 0; // own items' bytes in FOut
    std::string FOutFirst; // the first line in FOut, for a failure's log line
    bool FBlocked = false; // the socket was full: wait for room
    uint64_t FStallSinceUs = 0; // no byte taken since then (0: taking)
};

// The sender's view of the lines it is told of, one by one: their period, and when to look
// for the next line without being woken. From one thread.
class TStreamPeriod {
public:
    // count: lines told so far; lastUs: when the last was told; nowUs: now. When to look
    // next (0: only when woken): CTimedLookLateUs after the next line of a steady stream is
    // due on the stream's beat and, if that look finds nothing, every CTimedLookRetryUs up
    // to the end of the period's band (an eighth of it); once per line. A line late or
    // early by less than half a period leaves the beat where it was, so the line after it,
    // on time again, finds the timer set for it; a line within the band of its beat moves
    // the beat and the period a little towards it, so the period is learnt from where the
    // lines fall, and lines late by turns cannot stretch it.
    uint64_t NextLook(uint64_t count, uint64_t lastUs, uint64_t nowUs);

private:
    uint64_t FSeenNotifies = 0;
    uint64_t FSeenUs = 0;
    uint64_t FPeriodUs = 0;
    uint64_t FBeatUs = 0; // when the last line was due on the stream's beat (0: none yet)
    uint64_t FOffUs = 0; // the last interval off the period (0: none)
    int FSteady = 0;
    uint64_t FTimedFor = 0; // the line after which a timer was set
    uint64_t FTimedDueUs = 0; // and when it runs out
};

class TTcpSender final : public TLiveWaker {
public:
    // The monotonic clock in µs (a test's own clock drives the stall time-out).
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
    // descriptors; the next Add starts anew (a failure is forgotten).
    void Stop();
    // A failure ended the sender (until Stop).
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    // Something was queued for a client or appended to the ring: wakes the sender if it sleeps.
    void Notify() override;

    // True while the thread waits with nothing to write (for tests).
    bool Asleep() const { return FAsleep.load(std::memory_order_acquire); }
    // Wakes a producer left to the sender's timer (for tests and the benchmark).
    uint64_t SkippedWakes() const { return FSkipped.load(std::memory_order_relaxed); }
    size_t Clients() const;

private:
    enum class TServe : uint8_t { Idle, Blocked, More };
    void Execute(platform::TThread& self);
    void Run(platform::TThread& self, std::vector<platform::TPoller::TReady>& ready);
    // A failure the sender cannot go on from: every client fails, the log and the owner are told.
    void Died(const std::exception* e) noexcept;
    // Serving the client threw: it fails as after a failed write.
    void FailServing(TClientQueue& q, const std::exception* e) noexcept VQ_REQUIRES(FLock);
    // One pass over the clients; true when some client has more it can write at once.
    bool PassLocked() VQ_REQUIRES(FLock);
    TServe Serve(TClientQueue& q, uint64_t nowUs) VQ_REQUIRES(FLock);
    void Refill(TClientQueue& q) VQ_REQUIRES(FLock);
    void Completed(TClientQueue& q) VQ_REQUIRES(FLock);
    void Discard(TClientQueue& q) VQ_REQUIRES(FLock);
    bool HasWork(const TClientQueue& q) const VQ_REQUIRES(FLock);
    // Time to the first stall time-out of a blocked client (-1: none); fails the clients past it.
    int StallsLocked(uint64_t nowUs) VQ_REQUIRES(FLock);
    TClientQueue* FindLocked(uint64_t key) const VQ_REQUIRES(FLock);
    // When to look again without being woken (0: only when woken): just after the next
    // line of a steady stream. From the sender's thread.
    uint64_t NextLook(uint64_t nowUs);

    const int32_t FLogIndex;
    const TClock FClock;
    platform::TPoller FPoller{false};
    mutable platform::TMutex FLock; // FQueues and the queues' sender fields
    std::vector<TClientQueue*> FQueues VQ_GUARDED_BY(FLock);
    uint64_t FNextKey VQ_GUARDED_BY(FLock) = 1;
    std::atomic<bool> FAsleep{false};
    // While FAsleep: the time the sender's timer runs out (0: no timer).
    std::atomic<uint64_t> FTimerDueUs{0};
    // Notifications and the time of the last one, for the stream's period.
    std::atomic<uint64_t> FNotifies{0};
    std::atomic<uint64_t> FLastNotifyUs{0};
    std::atomic<uint64_t> FSkipped{0};
    TStreamPeriod FStream; // the sender thread's own view of the stream
    std::unique_ptr<platform::TFunctionThread> FThread VQ_GUARDED_BY(FLock);
    bool FStarted VQ_GUARDED_BY(FLock) = false;
    TOnFailure FOnFailure VQ_GUARDED_BY(FLock);
    std::atomic<bool> FFailed{false};
};

} // namespace vq
