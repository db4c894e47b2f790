#include "network/VQ_TcpSender.h"

#include <algorithm>
#include <cerrno>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq {
namespace {

// Lines of one write are gathered up to about this many bytes.
constexpr size_t CBatchBytes = 64 * 1024;
// One client writes at most this much in one pass while others wait for their turn.
constexpr size_t CPassBytes = 256 * 1024;
// A write buffer larger than this is given back once written.
constexpr size_t CKeepBufferBytes = 256 * 1024;

const std::string CQueueFullText = "send queue full (";

std::string QueueFullText(size_t cap) {
    return CQueueFullText + std::to_string(cap) + " bytes), the receiver does not read";
}

} // namespace

int SocketCode(const platform::TSocketResult& r) {
    if (r.Code != 0) return r.Code;
    switch (r.Status) {
        case platform::TSocketStatus::Timeout: return ETIMEDOUT;
        case platform::TSocketStatus::Refused: return ECONNREFUSED;
        case platform::TSocketStatus::Reset: return ECONNRESET;
        case platform::TSocketStatus::PeerClosed:
        case platform::TSocketStatus::Closed: return ENOTCONN;
        case platform::TSocketStatus::Cancelled: return ECANCELED;
        default: return EIO;
    }
}

std::string SocketErrorText(int32_t logIndex, int code, const std::string& message) {
    std::string text;
    if (code == 101) text = "No connection to network";
    else if (code == 110 || code == 113) text = "No connection to data server";
    else text = "SocketError(" + std::to_string(code) + "): " + message;
    LogError(logIndex, "SocketError=" + std::to_string(code) + " -> " + text);
    return text;
}

// ---- TClientQueue -------------------------------------------------------------------------

TClientQueue::TClientQueue(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                           size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring, std::shared_ptr<TTcpSender> sender)
    : FLogIndex(logIndex), FClient(std::move(client)), FName(std::move(name)), FMaxQueuedBytes(maxQueuedBytes),
      FRing(std::move(ring)), FSender(std::move(sender)) {}

void TClientQueue::JoinRing() {
    if (FRing) FRing->Add(FReader, FMaxQueuedBytes, FSender.get());
}

void TClientQueue::LeaveRing() {
    if (FRing) FRing->Remove(FReader);
}

uint64_t TClientQueue::RingLines(uint64_t stop) const { return FRing ? FRing->LinesSince(FReader, stop) : 0; }

TVQ_Result TClientQueue::CheckCap(const std::string& content) {
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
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
        if (ErrorCode() != VQ_No_Err) return;
        // The failure stands even when its text finds no room.
        FErrorCode.store(VQ_WriteError, std::memory_order_release);
        try {
            FErrorText.assign(text);
        } catch (...) {}
    }
    FRoom.notify_all();
    if (FRing) FRing->ReportFailure();
    try {
        std::string line = "TcpClientThread(" + FName + ").WriteLn failed";
        if (!className.empty()) line.append(" (").append(className).append(")");
        line.append(": ").append(text).append(", content=").append(content);
        LogError(FLogIndex, line);
    } catch (...) {
        LogError(FLogIndex, "TcpClientThread.WriteLn failed: out of memory");
    }
}

TVQ_Result TClientQueue::Send(std::shared_ptr<const std::string> line) {
    if (Stopped()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore data=" + *line);
        return ErrorCode();
    }
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    const size_t lag = RingLag();
    {
        platform::TUniqueLock g(FLock);
        const size_t size = line->size() + 2;
        if (FQueued + lag + size > FMaxQueuedBytes) {
            g.unlock();
            Fail(QueueFullText(FMaxQueuedBytes), *line);
            return VQ_WriteError;
        }
        FQueued += size;
        FPending.push_back(TItem{std::move(line), false, RingEnd()});
        FPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    FSender->Notify();
    return ErrorCode();
}

TVQ_Result TClientQueue::SendRecord(std::string bytes, const std::string& startText) {
    if (Stopped()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore rec=" + startText);
        return ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_Err_Disconnected;
    }
    {
        platform::TUniqueLock g(FLock);
        // A record larger than the whole queue goes alone.
        while (ErrorCode() == VQ_No_Err && !Stopped() && FQueued != 0 &&
               FQueued + RingLag() + bytes.size() > FMaxQueuedBytes)
            g.Wait(FRoom);
        if (ErrorCode() != VQ_No_Err) return ErrorCode();
        if (Stopped()) return VQ_Err_Disconnected;
        FQueued += bytes.size();
        FPending.push_back(TItem{std::make_shared<const std::string>(std::move(bytes)), true, RingEnd()});
        FPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    FSender->Notify();
    return ErrorCode();
}

void TClientQueue::Stop() {
    {
        platform::TLockGuard g(FLock); // a waiting SendRecord sees the flag
        FStopped.store(true, std::memory_order_release);
    }
    FRoom.notify_all();
}

// ---- TTcpSender ---------------------------------------------------------------------------

TTcpSender::TTcpSender(int32_t logIndex, TClock clock) : FLogIndex(logIndex), FClock(clock) {}

TTcpSender::~TTcpSender() { Stop(); }

void TTcpSender::SetOnFailure(TOnFailure handler) {
    platform::TLockGuard g(FLock);
    FOnFailure = std::move(handler);
}

void TTcpSender::Stop() {
    std::unique_ptr<platform::TFunctionThread> thread;
    {
        platform::TLockGuard g(FLock);
        thread = std::move(FThread);
        FStarted = false;
    }
    if (thread) {
        thread->Terminate();
        FPoller.Wake();
        thread->WaitFor();
    }
    platform::TLockGuard g(FLock);
    if (!FQueues.empty() || FStarted) return;
    FPoller.Close();
    FAsleep.store(false, std::memory_order_relaxed);
    FTimerDueUs.store(0, std::memory_order_relaxed);
    FFailed.store(false, std::memory_order_release);
}

bool TTcpSender::Add(TClientQueue& queue) {
    platform::TLockGuard g(FLock);
    if (Failed()) return false;
    if (!FStarted) {
        if (!FPoller.Open()) return false;
        FThread = std::make_unique<platform::TFunctionThread>([this](platform::TThread& self) { Execute(self); });
        if (!FThread->Start()) {
            FThread.reset();
            return false;
        }
        FStarted = true;
    }
    queue.FKey = FNextKey++;
    if (!FPoller.Watch(*queue.FClient, queue.FKey)) return false;
    FQueues.push_back(&queue);
    FAsleep.store(false, std::memory_order_relaxed);
    FPoller.Wake();
    return true;
}

void TTcpSender::Remove(TClientQueue& queue) {
    platform::TLockGuard g(FLock);
    const auto it = std::find(FQueues.begin(), FQueues.end(), &queue);
    if (it == FQueues.end()) return;
    FQueues.erase(it);
    FPoller.Unwatch(*queue.FClient);
}

size_t TTcpSender::Clients() const {
    platform::TLockGuard g(FLock);
    return FQueues.size();
}

void TTcpSender::Notify() {
    const uint64_t nowUs = FClock();
    FLastNotifyUs.store(nowUs, std::memory_order_relaxed);
    FNotifies.fetch_add(1, std::memory_order_release);
    // The work was published with a sequentially consistent store (the queue's count, the
    // ring's end) and the sender sets the flag the same way before its last look for work:
    // either the sender sees the work, or this sees the flag.
    if (!FAsleep.load(std::memory_order_seq_cst)) return;
    // Its timer, stored before the flag: it looks again by itself within CTimerNearUs.
    const uint64_t due = FTimerDueUs.load(std::memory_order_seq_cst);
    if (due != 0 && due <= nowUs + CTimerNearUs) {
        FSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (FAsleep.exchange(false, std::memory_order_acq_rel)) FPoller.Wake();
}

uint64_t TTcpSender::NextLook(uint64_t nowUs) {
    return FStream.NextLook(FNotifies.load(std::memory_order_acquire), FLastNotifyUs.load(std::memory_order_relaxed),
                            nowUs);
}

uint64_t TStreamPeriod::NextLook(uint64_t count, uint64_t lastUs, uint64_t nowUs) {
    if (count != FSeenNotifies) {
        // Where the stream's beat had this line (0: no beat yet, or several lines since the
        // last look, which tell no interval and leave the period as it is).
        const bool oneLine = count == FSeenNotifies + 1;
        const uint64_t beatUs = FBeatUs != 0 && oneLine ? FBeatUs + FPeriodUs : 0;
        const int64_t offBeat = int64_t(lastUs) - int64_t(beatUs);
        const uint64_t offBeatUs = uint64_t(offBeat < 0 ? -offBeat : offBeat);
        const bool onBeat = beatUs != 0 && offBeatUs <= FPeriodUs / 8;
        uint64_t newBeatUs = lastUs;
        bool newPeriod = false;
        if (oneLine && FSeenUs != 0 && lastUs > FSeenUs) {
            const uint64_t interval = lastUs - FSeenUs;
            const auto near = [](uint64_t a, uint64_t b) { return b != 0 && a + b / 8 >= b && a <= b + b / 8; };
            if (near(interval, FPeriodUs)) {
                FSteady = std::min(FSteady + 1, CSteadyMax);
                // Without a beat to follow (the line before was off it, and the stream has
                // moved), smoothed: one line's lateness moves the expected time little.
                if (!onBeat) FPeriodUs = FPeriodUs + interval / 4 - FPeriodUs / 4;
                FOffUs = 0;
            } else if (near(interval, FOffUs)) {
                // Twice the same other interval: the stream's new period.
                FPeriodUs = interval;
                FSteady = 1;
                FOffUs = 0;
                newPeriod = true;
            } else {
                // A line off the period (late, or after a pause) keeps it unless the next confirms.
                FSteady = std::max(FSteady - 1, 0);
                FOffUs = interval;
                // A line late or early by less than half a period leaves the beat: the next
                // one comes on it (a counter's gate keeps its time when one report is late).
                if (beatUs != 0 && offBeatUs < FPeriodUs / 2) newBeatUs = beatUs;
            }
            // A line on the beat (also the one on time after a late one, whose interval is
            // short) moves the beat a quarter of the way to it and the period a sixteenth:
            // the period is learnt from where the lines fall, not from their intervals, so
            // lines late now and then cannot stretch it.
            if (onBeat && !newPeriod) {
                newBeatUs = uint64_t(int64_t(beatUs) + offBeat / 4);
                FPeriodUs = uint64_t(int64_t(FPeriodUs) + offBeat / 16);
            }
        }
        FSeenNotifies = count;
        FSeenUs = lastUs;
        FBeatUs = newBeatUs;
    }
    if (FTimedFor != count || FTimedDueUs == 0) {
        if (FSteady < CSteadyLines || FPeriodUs < CTimedLookMinUs || FPeriodUs > CTimedLookMaxUs) return 0;
        FTimedFor = count;
        FTimedDueUs = FBeatUs + FPeriodUs + CTimedLookLateUs;
    }
    // The timers of one line: when the first finds nothing (or the sender looks only after
    // it was due) the line is late; it is looked for again every CTimedLookRetryUs up to the
    // end of the period's band, then it wakes the sender.
    if (nowUs < FTimedDueUs) return FTimedDueUs;
    const uint64_t endUs = FBeatUs + FPeriodUs + FPeriodUs / 8 + CTimedLookLateUs;
    if (nowUs >= endUs) return 0;
    FTimedDueUs = std::min(nowUs + CTimedLookRetryUs, endUs);
    return FTimedDueUs;
}

TClientQueue* TTcpSender::FindLocked(uint64_t key) const {
    for (TClientQueue* q : FQueues)
        if (q->FKey == key) return q;
    return nullptr;
}

void TTcpSender::Execute(platform::TThread& self) {
    std::vector<platform::TPoller::TReady> ready;
    try {
        // First of all: with this room the loop allocates nothing for itself, so a failed
        // allocation in it belongs to one client.
        ready.reserve(platform::TPoller::CMaxReady);
        LogWriteLn(FLogIndex, "TcpSender: Execute START");
        platform::TPoller::PreciseTimersForThisThread();
        Run(self, ready);
    } catch (const std::exception& e) {
        Died(&e);
    } catch (...) {
        Died(nullptr);
    }
    LogWriteLn(FLogIndex, "TcpSender: Execute END");
}

void TTcpSender::Run(platform::TThread& self, std::vector<platform::TPoller::TReady>& ready) {
    while (!self.Terminated()) {
        int64_t timeoutUs;
        {
            platform::TLockGuard g(FLock);
            if (PassLocked()) continue;
            const uint64_t nowUs = FClock();
            const uint64_t dueUs = NextLook(nowUs);
            // The timer before the flag: a producer that sees the flag sees this timer or a later one.
            FTimerDueUs.store(dueUs, std::memory_order_seq_cst);
            FAsleep.store(true, std::memory_order_seq_cst);
            bool work = false;
            for (const TClientQueue* q : FQueues) work = work || HasWork(*q);
            if (work) {
                FAsleep.store(false, std::memory_order_seq_cst);
                FTimerDueUs.store(0, std::memory_order_relaxed);
                continue;
            }
            const int stallMs = StallsLocked(nowUs);
            timeoutUs = stallMs < 0 ? -1 : int64_t(stallMs) * 1000;
            if (dueUs != 0 && (timeoutUs < 0 || int64_t(dueUs - nowUs) < timeoutUs)) timeoutUs = int64_t(dueUs - nowUs);
        }
        if (self.Terminated()) break;
        FPoller.WaitUs(ready, timeoutUs);
        FAsleep.store(false, std::memory_order_seq_cst);
        FTimerDueUs.store(0, std::memory_order_relaxed);
        if (ready.empty()) continue;
        platform::TLockGuard g(FLock);
        for (const platform::TPoller::TReady& r : ready)
            if (TClientQueue* q = FindLocked(r.Key)) q->FBlocked = false;
    }
}

void TTcpSender::Died(const std::exception* e) noexcept {
    FFailed.store(true, std::memory_order_release);
    std::string text;
    try {
        text = "TcpSender.Execute Exception (" + (e ? ExceptionClassName(*e) : std::string("unknown")) +
               "): " + ReplaceCRLF(e ? e->what() : "unknown exception");
    } catch (...) {
        text.clear();
    }
    const std::string_view shown = text.empty() ? std::string_view("TcpSender.Execute Exception: out of memory") : text;
    TOnFailure onFailure;
    {
        platform::TLockGuard g(FLock);
        // Nothing more goes out: each client fails, and the server drops it.
        for (TClientQueue* q : FQueues) q->Fail(shown, q->FOutFirst);
        try {
            onFailure = FOnFailure;
        } catch (...) {}
    }
    LogError(FLogIndex, shown);
    try {
        if (onFailure) onFailure(std::string(shown));
    } catch (...) {}
}

void TTcpSender::FailServing(TClientQueue& q, const std::exception* e) noexcept {
    std::string className;
    std::string text;
    try {
        className = e ? ExceptionClassName(*e) : std::string("unknown");
        text = ReplaceCRLF(e ? e->what() : "unknown exception");
    } catch (...) {
        // Only an allocation fails here.
        className.clear();
        text.clear();
    }
    q.Fail(text.empty() ? std::string_view("out of memory") : text, q.FOutFirst, className);
}

bool TTcpSender::HasWork(const TClientQueue& q) const {
    if (q.FBlocked) return false;
    if (q.FOutPos < q.FOut.size() || !q.FSending.empty() || q.FPendingCount.load(std::memory_order_seq_cst) > 0)
        return true;
    return q.FRing && q.FReader.Attached() && q.FRing->End() > q.FReader.Next();
}

int TTcpSender::StallsLocked(uint64_t nowUs) {
    int64_t first = -1;
    const uint64_t limitUs = uint64_t(CDataSendTimeoutMs) * 1000;
    for (TClientQueue* q : FQueues) {
        if (!q->FBlocked || q->FStallSinceUs == 0 || q->ErrorCode() != VQ_No_Err) continue;
        if (nowUs - q->FStallSinceUs >= limitUs) {
            q->FBlocked = false; // its bytes are discarded in the next pass
            try {
                const platform::TSocketResult r{platform::TSocketStatus::Timeout, 0};
                q->Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), q->FOutFirst);
            } catch (const std::exception& e) {
                FailServing(*q, &e);
            }
            return 0;
        }
        const int64_t leftMs = int64_t((q->FStallSinceUs + limitUs - nowUs + 999) / 1000);
        if (first < 0 || leftMs < first) first = leftMs;
    }
    return int(first);
}

bool TTcpSender::PassLocked() {
    bool more = false;
    const uint64_t nowUs = FClock();
    for (TClientQueue* q : FQueues) {
        try {
            if (Serve(*q, nowUs) == TServe::More) more = true;
        } catch (const std::exception& e) {
            FailServing(*q, &e);
        } catch (...) {
            FailServing(*q, nullptr);
        }
    }
    return more;
}

TTcpSender::TServe TTcpSender::Serve(TClientQueue& q, uint64_t nowUs) {
    size_t budget = CPassBytes;
    for (;;) {
        if (q.ErrorCode() != VQ_No_Err) {
            Discard(q);
            return TServe::Idle;
        }
        if (q.FOutPos == q.FOut.size()) {
            if (!q.FOut.empty()) Completed(q);
            if (budget == 0) return HasWork(q) ? TServe::More : TServe::Idle;
            Refill(q);
            if (q.FOut.empty()) return TServe::Idle;
        }
        if (q.FBlocked) return TServe::Blocked;
        size_t written = 0;
        const std::string_view rest = std::string_view(q.FOut).substr(q.FOutPos);
        const platform::TSocketResult r = q.FClient->WriteSome(rest, written);
        if (!r.Ok()) {
            q.Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), q.FOutFirst);
            continue;
        }
        q.FOutPos += written;
        if (written > 0) q.FStallSinceUs = 0;
        budget -= std::min(budget, written);
        if (q.FOutPos < q.FOut.size()) {
            // The socket is full: the poller reports room.
            q.FBlocked = true;
            if (q.FStallSinceUs == 0) q.FStallSinceUs = nowUs;
            return TServe::Blocked;
        }
    }
}

void TTcpSender::Refill(TClientQueue& q) {
    // The ring's end before the own items are taken: an item queued later goes after the
    // lines up to here, so lines up to here may go before it.
    const bool reading = q.FRing && q.FReader.Attached();
    const uint64_t end = reading ? q.FRing->End() : 0;
    if (q.FPendingCount.load(std::memory_order_relaxed) > 0) {
        platform::TLockGuard g(q.FLock);
        while (!q.FPending.empty()) {
            q.FSending.push_back(std::move(q.FPending.front()));
            q.FPending.pop_front();
        }
        q.FPendingCount.store(0, std::memory_order_relaxed);
    }
    q.FOut.clear();
    q.FOutPos = 0;
    q.FOutOwnBytes = 0;
    q.FOutFirst.clear();
    while (q.FOut.size() < CBatchBytes) {
        const uint64_t before = q.FSending.empty() ? UINT64_MAX : q.FSending.front().Before;
        if (reading) {
            const uint64_t next = q.FReader.Next();
            if (next < before) {
                if (next >= end) break; // the rest after the next look at the ring's end
                q.FRing->Copy(q.FReader, std::min(before, end), CBatchBytes, q.FOut, &q.FOutFirst);
                continue;
            }
        }
        if (q.FSending.empty()) break;
        const TClientQueue::TItem item = std::move(q.FSending.front());
        q.FSending.pop_front();
        const std::string& bytes = *item.Bytes;
        if (item.IsRecord) {
            q.FOutOwnBytes += bytes.size();
            if (q.FOut.empty()) q.FOutFirst = "archive record of " + std::to_string(bytes.size()) + " bytes";
            q.FOut += bytes;
            continue;
        }
        q.FOutOwnBytes += bytes.size() + 2;
        if (bytes.empty()) {
            if (LogIsOpen(q.FLogIndex)) LogWriteLn(q.FLogIndex, "TcpClientThread(" + q.FName + "): no content");
            continue;
        }
        if (q.FOut.empty()) q.FOutFirst = bytes;
        q.FOut += bytes;
        q.FOut += "\r\n";
    }
    // Only empty lines: nothing to write, but they leave the count.
    if (q.FOut.empty() && q.FOutOwnBytes > 0) Completed(q);
}

void TTcpSender::Completed(TClientQueue& q) {
    if (q.FRing && q.FReader.Attached()) q.FRing->Done(q.FReader);
    if (q.FOutOwnBytes > 0) {
        {
            platform::TLockGuard g(q.FLock);
            q.FQueued -= q.FOutOwnBytes;
        }
        q.FRoom.notify_all();
    }
    q.FOutOwnBytes = 0;
    q.FOutPos = 0;
    q.FOut.clear();
    if (q.FOut.capacity() > CKeepBufferBytes) q.FOut.shrink_to_fit();
}

void TTcpSender::Discard(TClientQueue& q) {
    // Nothing more goes out after a failed write; what waits only leaves.
    {
        platform::TLockGuard g(q.FLock);
        q.FPending.clear();
        q.FPendingCount.store(0, std::memory_order_relaxed);
        q.FSending.clear();
        q.FQueued = 0;
    }
    q.FRoom.notify_all();
    q.FOut.clear();
    q.FOut.shrink_to_fit();
    q.FOutPos = 0;
    q.FOutOwnBytes = 0;
    q.FBlocked = false;
    q.FOutFirst.clear();
    if (q.FRing && q.FReader.Attached() && q.FRing->End() > q.FReader.Next()) q.FRing->Skip(q.FReader);
}

} // namespace vq
