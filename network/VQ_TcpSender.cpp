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

// Wakes written by the producers of every sender.
std::atomic<uint64_t> GWakes{0};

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

// ---- TTcpSender ---------------------------------------------------------------------------

TTcpSender::TTcpSender(int32_t logIndex, TClock clock) : FLogIndex(logIndex), FClock(clock) {}

TTcpSender::~TTcpSender() { EndThread(); }

void TTcpSender::SetOnFailure(TOnFailure handler) {
    platform::TLockGuard g(FLock);
    FOnFailure = std::move(handler);
}

void TTcpSender::EndThread() {
    std::unique_ptr<platform::TFunctionThread> thread;
    {
        platform::TLockGuard g(FLock);
        thread = std::move(FThread);
        FStarted = false;
    }
    if (!thread) return;
    thread->Terminate();
    FPoller.Wake();
    thread->WaitFor();
}

void TTcpSender::Stop() {
    {
        platform::TLockGuard g(FLock);
        if (!FWriters.empty()) return; // still serving: nothing to give back
    }
    EndThread();
    platform::TLockGuard g(FLock);
    if (!FWriters.empty() || FStarted) return; // a client came meanwhile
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
    auto writer = std::make_unique<TWriter>(queue, FNextKey++);
    FWriters.reserve(FWriters.size() + 1); // the watch is never left without its writer
    if (!FPoller.Watch(queue.Client(), writer->Key)) return false;
    FWriters.push_back(std::move(writer));
    // Cleared before the wake: a sender whose wait ends finds it cleared and looks at once.
    FAsleep.store(false, std::memory_order_seq_cst);
    FPoller.Wake();
    return true;
}

void TTcpSender::Remove(TClientQueue& queue) {
    platform::TLockGuard g(FLock);
    const auto it = std::find_if(FWriters.begin(), FWriters.end(), [&](const auto& w) { return &w->Queue == &queue; });
    if (it == FWriters.end()) return;
    FWriters.erase(it);
    FPoller.Unwatch(queue.Client());
}

size_t TTcpSender::Clients() const {
    platform::TLockGuard g(FLock);
    return FWriters.size();
}

void TTcpSender::Notify() {
    const uint64_t nowUs = FClock();
    if (StartsBurst(FLastNotifyUs.exchange(nowUs, std::memory_order_relaxed), nowUs)) {
        FBurstStartUs.store(nowUs, std::memory_order_relaxed);
        FBursts.fetch_add(1, std::memory_order_release);
    }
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
    if (FAsleep.exchange(false, std::memory_order_acq_rel)) {
        GWakes.fetch_add(1, std::memory_order_relaxed);
        FPoller.Wake();
    }
}

uint64_t TTcpSender::WakesInProcess() { return GWakes.load(std::memory_order_relaxed); }

uint64_t TTcpSender::NextLook(uint64_t nowUs) {
    const uint64_t due =
        FStream.NextLook(FBursts.load(std::memory_order_acquire), FBurstStartUs.load(std::memory_order_relaxed), nowUs);
    // The rest of a burst comes by the same timer: its lines skip their wakes.
    return LookInBurst(due, FLastNotifyUs.load(std::memory_order_relaxed), nowUs);
}

TTcpSender::TWriter* TTcpSender::FindLocked(uint64_t key) const {
    for (const auto& w : FWriters)
        if (w->Key == key) return w.get();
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
        uint64_t wakeAtUs; // on the sender's clock
        {
            platform::TLockGuard g(FLock);
            if (PassLocked()) continue;
            const uint64_t nowUs = FClock();
            const uint64_t dueUs = NextLook(nowUs);
            // The timer before the flag: a producer that sees the flag sees this timer or a later one.
            FTimerDueUs.store(dueUs, std::memory_order_seq_cst);
            FAsleep.store(true, std::memory_order_seq_cst);
            bool work = false;
            for (const auto& w : FWriters) work = work || HasWork(*w);
            if (work) {
                FAsleep.store(false, std::memory_order_seq_cst);
                FTimerDueUs.store(0, std::memory_order_relaxed);
                continue;
            }
            const int stallMs = StallsLocked(nowUs);
            timeoutUs = stallMs < 0 ? -1 : int64_t(stallMs) * 1000;
            if (dueUs != 0 && (timeoutUs < 0 || int64_t(dueUs - nowUs) < timeoutUs)) timeoutUs = int64_t(dueUs - nowUs);
            wakeAtUs = timeoutUs < 0 ? 0 : nowUs + uint64_t(timeoutUs);
        }
        if (self.Terminated()) break;
        FPoller.WaitUs(ready, timeoutUs);
        // The timer runs out on the sender's clock: a wait that ended before it (a signal, a
        // wake already taken, a clock of a test's own that stands), with nothing ready and
        // nobody having woken it, goes on asleep.
        while (wakeAtUs != 0 && ready.empty() && !self.Terminated() && FAsleep.load(std::memory_order_seq_cst)) {
            const uint64_t nowUs = FClock();
            if (nowUs >= wakeAtUs) break;
            FPoller.WaitUs(ready, int64_t(wakeAtUs - nowUs));
        }
        FAsleep.store(false, std::memory_order_seq_cst);
        FTimerDueUs.store(0, std::memory_order_relaxed);
        if (ready.empty()) continue;
        platform::TLockGuard g(FLock);
        for (const platform::TPoller::TReady& r : ready)
            if (TWriter* w = FindLocked(r.Key)) w->Blocked = false;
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
        for (const auto& w : FWriters) w->Queue.Fail(shown, w->OutFirst);
        try {
            onFailure = FOnFailure;
        } catch (...) {}
    }
    LogError(FLogIndex, shown);
    try {
        if (onFailure) onFailure(std::string(shown));
    } catch (...) {}
}

void TTcpSender::FailServing(TWriter& w, const std::exception* e) noexcept {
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
    w.Queue.Fail(text.empty() ? std::string_view("out of memory") : text, w.OutFirst, className);
}

bool TTcpSender::HasWork(const TWriter& w) const {
    if (w.Blocked) return false;
    return w.OutPos < w.Out.size() || !w.Sending.empty() || w.Queue.HasPending() || w.Queue.HasRingLines();
}

int TTcpSender::StallsLocked(uint64_t nowUs) {
    int64_t first = -1;
    for (const auto& wp : FWriters) {
        TWriter& w = *wp;
        if (!w.Blocked || w.StallSinceUs == 0 || w.Queue.ErrorCode() != VQ_No_Err) continue;
        const uint64_t limitUs = uint64_t(w.Queue.StallLimitMs()) * 1000;
        if (nowUs - w.StallSinceUs >= limitUs) {
            w.Blocked = false; // its bytes are discarded in the next pass
            try {
                const platform::TSocketResult r{platform::TSocketStatus::Timeout, 0};
                w.Queue.Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), w.OutFirst);
            } catch (const std::exception& e) {
                FailServing(w, &e);
            }
            return 0;
        }
        const int64_t leftMs = int64_t((w.StallSinceUs + limitUs - nowUs + 999) / 1000);
        if (first < 0 || leftMs < first) first = leftMs;
    }
    return int(first);
}

bool TTcpSender::PassLocked() {
    bool more = false;
    const uint64_t nowUs = FClock();
    for (const auto& w : FWriters) {
        try {
            if (Serve(*w, nowUs) == TServe::More) more = true;
        } catch (const std::exception& e) {
            FailServing(*w, &e);
        } catch (...) {
            FailServing(*w, nullptr);
        }
    }
    return more;
}

TTcpSender::TServe TTcpSender::Serve(TWriter& w, uint64_t nowUs) {
    size_t budget = CPassBytes;
    for (;;) {
        if (w.Queue.ErrorCode() != VQ_No_Err) {
            Discard(w);
            return TServe::Idle;
        }
        if (w.OutPos == w.Out.size()) {
            if (!w.Out.empty()) Completed(w);
            if (budget == 0) return HasWork(w) ? TServe::More : TServe::Idle;
            Refill(w);
            if (w.Out.empty()) return TServe::Idle;
        }
        if (w.Blocked) return TServe::Blocked;
        size_t written = 0;
        const std::string_view rest = std::string_view(w.Out).substr(w.OutPos);
        const platform::TSocketResult r = w.Queue.Client().WriteSome(rest, written);
        if (!r.Ok()) {
            w.Queue.Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), w.OutFirst);
            continue;
        }
        w.OutPos += written;
        if (written > 0) w.StallSinceUs = 0;
        budget -= std::min(budget, written);
        if (w.OutPos < w.Out.size()) {
            // The socket is full: the poller reports room.
            w.Blocked = true;
            if (w.StallSinceUs == 0) w.StallSinceUs = nowUs;
            return TServe::Blocked;
        }
    }
}

void TTcpSender::Refill(TWriter& w) {
    TClientQueue& q = w.Queue;
    // The ring's end before the own items are taken: an item queued later goes after the
    // lines up to here, so lines up to here may go before it.
    const bool reading = q.ReadsRing();
    const uint64_t end = reading ? q.RingEnd() : 0;
    q.TakePending(w.Sending);
    w.Out.clear();
    w.OutPos = 0;
    w.OutOwnBytes = 0;
    w.OutFirst.clear();
    while (w.Out.size() < CBatchBytes) {
        const uint64_t before = w.Sending.empty() ? UINT64_MAX : w.Sending.front().Before;
        if (reading) {
            const uint64_t next = q.RingNext();
            if (next < before) {
                if (next >= end) break; // the rest after the next look at the ring's end
                q.CopyRing(std::min(before, end), CBatchBytes, w.Out, &w.OutFirst);
                continue;
            }
        }
        if (w.Sending.empty()) break;
        const TClientQueue::TItem item = std::move(w.Sending.front());
        w.Sending.pop_front();
        const std::string& bytes = *item.Bytes;
        if (item.IsRecord) {
            w.OutOwnBytes += bytes.size();
            if (w.Out.empty()) w.OutFirst = "archive record of " + std::to_string(bytes.size()) + " bytes";
            w.Out += bytes;
            continue;
        }
        w.OutOwnBytes += bytes.size() + 2;
        if (bytes.empty()) {
            if (LogIsOpen(q.LogIndex())) LogWriteLn(q.LogIndex(), "TcpClientThread(" + q.Name() + "): no content");
            continue;
        }
        if (w.Out.empty()) w.OutFirst = bytes;
        w.Out += bytes;
        w.Out += "\r\n";
    }
    // Only empty lines: nothing to write, but they leave the count.
    if (w.Out.empty() && w.OutOwnBytes > 0) Completed(w);
}

void TTcpSender::Completed(TWriter& w) {
    w.Queue.RingDone();
    w.Queue.Written(w.OutOwnBytes);
    w.OutOwnBytes = 0;
    w.OutPos = 0;
    w.Out.clear();
    if (w.Out.capacity() > CKeepBufferBytes) w.Out.shrink_to_fit();
}

void TTcpSender::Discard(TWriter& w) {
    // Nothing more goes out after a failed write; what waits only leaves.
    w.Sending.clear();
    w.Out.clear();
    w.Out.shrink_to_fit();
    w.OutPos = 0;
    w.OutOwnBytes = 0;
    w.Blocked = false;
    w.OutFirst.clear();
    w.Queue.DropAll();
    if (!w.Closed) {
        // Nothing more may be queued for it (an archive connection after its records): the
        // receiver learns of the failure by the end of the connection.
        w.Closed = true;
        w.Queue.Client().Close();
    }
}

} // namespace vq
