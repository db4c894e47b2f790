// TClientQueue: what waits for one data client of the TCP server: its own items (the
// authentication line, kept lines, log data, archive records, lines with a time prefix), its
// position in the server's live ring (TLiveRing), its bound and its error. Producers queue
// here; the server's data sender (TTcpSender) takes the items and the ring's lines and
// writes them. The queue knows its sender only as the thing it wakes (TLiveWaker).
//
// Bound: at most maxQueuedBytes wait (its own items and the live lines it has not
// written); a line that does not fit counts as a failed write (a receiver that does not
// read is treated like one whose connection broke): for a live line the server finds it
// after the append (CheckCap); an archive record waits for room instead (SendRecord), as
// long as the connection is healthy.
//
// Threads: Send, SendRecord and the getters from any thread; Stop from the client's owner;
// JoinRing and CheckCap under the server's lock; the sender's side (TakePending, Written,
// DropAll, the ring's lines) from the sender that serves the queue, under its lock.
// Locks: FLock guards the items waiting and the changes of the byte count; it is taken
// alone or under the sender's lock, and takes only the ring's lock (the lag) and log locks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/VQ_DllCommon.h"
#include "network/VQ_TcpLiveRing.h"
#include "platform/Lock.h"
#include "platform/TcpClient.h"

namespace vq {

// The send time-out of a data connection: a client whose socket takes no byte for this
// long has failed its write. A live stream's reader that falls this far behind is dropped.
constexpr int CDataSendTimeoutMs = 500;
// The same for an archive connection: its receiver may pause for a few seconds (its host
// reads the records at its own pace) and a record is still sent whole.
constexpr int CArchiveSendTimeoutMs = 30000;

class TClientQueue {
public:
    // One item of the client's own, in the order queued.
    struct TItem {
        std::shared_ptr<const std::string> Bytes; // a line without CR LF, or a record's bytes
        bool IsRecord = false;
        uint64_t Before = 0; // goes before the ring's lines from this one on
    };

    // waker: told of every item queued, and of the ring's appends while the queue reads it;
    // stallLimitMs: the sender fails the client when its socket takes no byte for this long.
    TClientQueue(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                 size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring, std::shared_ptr<TLiveWaker> waker,
                 int stallLimitMs = CDataSendTimeoutMs);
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
    // Marks the queue failed (its first failure only): the error text, and the log line
    // "TcpClientThread(" name ").WriteLn failed" [" (" className ")"] ": " text ", content="
    // content. Allocates only for the texts, never throws.
    void Fail(std::string_view text, std::string_view content, std::string_view className = {}) noexcept;

    // ---- for the sender that serves the queue
    platform::TTcpClient& Client() const { return *FClient; }
    const std::string& Name() const { return FName; }
    int32_t LogIndex() const { return FLogIndex; }
    int StallLimitMs() const { return FStallLimitMs; }
    // Items were queued since the last TakePending (sequentially consistent, so that the
    // sender's last look before it sleeps sees an item whose producer did not wake it).
    bool HasPending() const { return FPendingCount.load(std::memory_order_seq_cst) > 0; }
    // Moves the items queued so far to the end of into, in order.
    void TakePending(std::deque<TItem>& into) VQ_EXCLUDES(FLock);
    // ownBytes of its own items were written: they leave the count (a waiting SendRecord
    // may go on).
    void Written(size_t ownBytes) VQ_EXCLUDES(FLock);
    // After a failure: every item and every live line waiting leaves unwritten.
    void DropAll() noexcept VQ_EXCLUDES(FLock);
    // The client reads live lines from the ring now.
    bool ReadsRing() const { return FRing && FReader.Attached(); }
    // The ring's end (0 without a ring) and the client's next line in it.
    uint64_t RingEnd() const { return FRing ? FRing->End() : 0; }
    uint64_t RingNext() const { return FReader.Next(); }
    bool HasRingLines() const;
    // TLiveRing::Copy and Done for this client.
    void CopyRing(uint64_t stop, size_t maxBytes, std::string& out, std::string* first);
    void RingDone();

private:
    size_t RingLag() const { return FRing ? FRing->LagBytes(FReader) : 0; }

    const int32_t FLogIndex;
    const std::shared_ptr<platform::TTcpClient> FClient;
    const std::string FName;
    const size_t FMaxQueuedBytes;
    const int FStallLimitMs;
    const std::shared_ptr<TLiveRing> FRing;
    const std::shared_ptr<TLiveWaker> FWaker;
    TLiveReader FReader;
    std::atomic<TVQ_Result> FErrorCode{VQ_No_Err};
    std::atomic<bool> FStopped{false};
    mutable platform::TMutex FLock;
    std::condition_variable FRoom;
    std::deque<TItem> FPending VQ_GUARDED_BY(FLock);
    std::atomic<size_t> FPendingCount{0};
    // Bytes of its own items not yet written (queued, or taken by the sender); changed
    // under FLock, read without it.
    std::atomic<size_t> FQueued{0};
    std::string FErrorText VQ_GUARDED_BY(FLock);
};

} // namespace vq
