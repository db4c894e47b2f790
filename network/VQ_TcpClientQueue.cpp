/*
 * Implements one data client's bounded queue. Producers add items under FLock and wake the sender.
 * The sender drains them with TakePending and gives back the written bytes with Written. The bound
 * counts both FQueued and the client's lag in the live ring. The first failure wins: Fail stores
 * the error code, wakes any waiting SendRecord, tells the ring and logs once. After that, Send and
 * CheckCap return the stored code without queueing. Stop also wakes waiters, so a blocked
 * SendRecord ends.
 */
#include "network/VQ_TcpClientQueue.h"

#include "core/LogUnit.h"

namespace vq {
namespace {

const std::string CQueueFullText = "send queue full (";

// For example, a cap of 1048576 yields "send queue full (1048576 bytes), the receiver does not
// read".
std::string QueueFullText(size_t cap) {
    return CQueueFullText + std::to_string(cap) + " bytes), the receiver does not read";
}

} // namespace

TClientQueue::TClientQueue(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                           size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring, std::shared_ptr<TLiveWaker> waker,
                           int stallLimitMs)
    : FLogIndex(logIndex), FClient(std::move(client)), FName(std::move(name)), FMaxQueuedBytes(maxQueuedBytes),
      FStallLimitMs(stallLimitMs), FRing(std::move(ring)), FWaker(std::move(waker)) {}

void TClientQueue::JoinRing() {
    // The ring is given the cap and the waker together with the reader. Without a ring, only the
    // client's own items are ever sent.
    if (FRing) FRing->Add(FReader, FMaxQueuedBytes, FWaker.get());
}

void TClientQueue::LeaveRing() {
    if (FRing) FRing->Remove(FReader);
}

// Without a ring no live lines count, so the sent count is the client's own items only.
uint64_t TClientQueue::RingLines(uint64_t stop) const { return FRing ? FRing->LinesSince(FReader, stop) : 0; }

TVQ_Result TClientQueue::CheckCap(const std::string& content) {
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    // This runs after the live line was appended, so the lag already includes it. For example,
    // with a cap of 100, 60 own bytes plus a lag of 50 fail.
    if (FQueued.load() + RingLag() <= FMaxQueuedBytes) return VQ_No_Err;
    Fail(QueueFullText(FMaxQueuedBytes), content);
    return VQ_WriteError;
}

std::string TClientQueue::ErrorText() const {
    platform::TLockGuard g(FLock);
    return FErrorText;
}

size_t TClientQueue::QueuedBytes() const { return FQueued.load() + RingLag(); }

void TClientQueue::Fail(std::string_view text, std::string_view content, std::string_view className) noexcept {
    {
        platform::TLockGuard g(FLock);
        // Only the first failure records its text. A later caller returns here without waking,
        // reporting to the ring or logging.
        if (ErrorCode() != VQ_No_Err) return;
        // The failure stands even when its text finds no room.
        FErrorCode.store(VQ_WriteError, std::memory_order_release);
        try {
            FErrorText.assign(text);
        } catch (...) {}
    }
    // Waiting SendRecord calls wake, see the error code and return it.
    FRoom.notify_all();
    if (FRing) FRing->ReportFailure();
    try {
        std::string line = "TcpClientThread(" + FName + ").WriteLn failed";
        if (!className.empty()) line.append(" (").append(className).append(")");
        line.append(": ").append(text).append(", content=").append(content);
        LogError(FLogIndex, line);
    } catch (...) {
        // This fallback line carries neither name nor content, for when building the detailed line
        // throws.
        LogError(FLogIndex, "TcpClientThread.WriteLn failed: out of memory");
    }
}

TVQ_Result TClientQueue::Send(std::shared_ptr<const std::string> line) {
    if (Stopped()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore data=" + *line);
        // A stopped queue queues nothing and returns its code, which is VQ_No_Err when it stopped
        // without a failure.
        return ErrorCode();
    }
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    const size_t lag = RingLag();
    {
        platform::TUniqueLock g(FLock);
        // Two bytes are added for the CR LF written after the line: a 10-character line counts as
        // 12.
        const size_t size = line->size() + 2;
        // A line that does not fit fails the queue at once, without waiting. The lock is released
        // first because Fail takes FLock itself.
        if (FQueued + lag + size > FMaxQueuedBytes) {
            g.unlock();
            Fail(QueueFullText(FMaxQueuedBytes), *line);
            return VQ_WriteError;
        }
        FQueued += size;
        // Before holds the ring's end at this moment, so this item is written ahead of any ring
        // lines appended from now on.
        FPending.push_back(TItem{std::move(line), false, RingEnd()});
        // The sequentially consistent increment pairs with HasPending's load, so the sender's last
        // look before sleeping sees this item.
        FPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    FWaker->Notify();
    return ErrorCode();
}

TVQ_Result TClientQueue::SendRecord(std::string bytes, const std::string& startText) {
    if (Stopped()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore rec=" + startText);
        // A stop without a failure reports VQ_Err_Disconnected, since the record was not queued.
        return ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_Err_Disconnected;
    }
    {
        platform::TUniqueLock g(FLock);
        // A record larger than the whole queue goes alone.
        while (ErrorCode() == VQ_No_Err && !Stopped() && FQueued != 0 &&
               FQueued + RingLag() + bytes.size() > FMaxQueuedBytes)
            g.Wait(FRoom);
        // The wait ends on a failure, a stop, an empty queue, or room. With a 1 MiB cap, a 2 MiB
        // record waits until FQueued is 0 and is then queued, so FQueued can exceed the cap for
        // that record.
        if (ErrorCode() != VQ_No_Err) return ErrorCode();
        if (Stopped()) return VQ_Err_Disconnected;
        // No CR LF is counted, because a record's bytes go out as they are.
        FQueued += bytes.size();
        FPending.push_back(TItem{std::make_shared<const std::string>(std::move(bytes)), true, RingEnd()});
        FPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    FWaker->Notify();
    return ErrorCode();
}

void TClientQueue::Stop() {
    {
        platform::TLockGuard g(FLock); // a waiting SendRecord sees the flag
        FStopped.store(true, std::memory_order_release);
    }
    FRoom.notify_all();
}

// ---- the sender's side ----------------------------------------------------------------------

void TClientQueue::TakePending(std::deque<TItem>& into) {
    // A relaxed look skips the lock when nothing was queued. An item missed here is caught by the
    // sender's sequentially consistent HasPending check.
    if (FPendingCount.load(std::memory_order_relaxed) == 0) return;
    platform::TLockGuard g(FLock);
    while (!FPending.empty()) {
        into.push_back(std::move(FPending.front()));
        FPending.pop_front();
    }
    // The reset happens under FLock, like every increment, so no producer's count can fall between
    // the drain and the reset.
    FPendingCount.store(0, std::memory_order_relaxed);
}

void TClientQueue::Written(size_t ownBytes) {
    // Nothing written means no lock and no wake-up.
    if (ownBytes == 0) return;
    {
        platform::TLockGuard g(FLock);
        // ownBytes counts only bytes of items taken from this queue.
        FQueued -= ownBytes;
    }
    FRoom.notify_all();
}

void TClientQueue::DropAll() noexcept {
    {
        platform::TLockGuard g(FLock);
        FPending.clear();
        FPendingCount.store(0, std::memory_order_relaxed);
        // FQueued at zero lets a waiting SendRecord leave its loop.
        FQueued = 0;
    }
    FRoom.notify_all();
    // Ring lines are skipped only for an attached reader that is behind the ring's end.
    if (HasRingLines()) FRing->Skip(FReader);
}

// For example, a ring end of 10 and a reader's next line of 7 leave three lines.
bool TClientQueue::HasRingLines() const { return FRing && FReader.Attached() && FRing->End() > FReader.Next(); }

void TClientQueue::CopyRing(uint64_t stop, size_t maxBytes, std::string& out, std::string* first) {
    if (FRing) FRing->Copy(FReader, stop, maxBytes, out, first);
}

void TClientQueue::RingDone() {
    // Done is passed only for a reader still attached to the ring.
    if (FRing && FReader.Attached()) FRing->Done(FReader);
}

} // namespace vq
