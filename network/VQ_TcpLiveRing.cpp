#include "network/VQ_TcpLiveRing.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {
// Slots of a new ring; it doubles when full.
constexpr size_t CFirstSlots = 64;
// A grown ring looks whether it may shrink once per this many lines.
constexpr uint64_t CShrinkLookLines = 1024;
} // namespace

void TLiveRing::AssignClean(std::string& out, std::string_view line) {
    out.assign(line);
    // A report line hardly ever holds CR or LF: two vector scans instead of a test per byte.
    if (std::memchr(line.data(), '\r', line.size()) || std::memchr(line.data(), '\n', line.size()))
        for (char& c : out)
            if (c == '\r' || c == '\n') c = ' ';
}

void TLiveRing::Add(TLiveReader& reader, size_t cap, TLiveWaker* waker) {
    platform::TLockGuard a(FAppendLock);
    platform::TLockGuard g(FLock);
    if (reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    reader.FStart = end;
    reader.FDone = end;
    reader.FNext.store(end, std::memory_order_relaxed);
    reader.FCap = cap;
    reader.FWaker = waker;
    reader.FAttached.store(true, std::memory_order_release);
    FReaders.push_back(&reader);
    ReadersChangedLocked();
}

void TLiveRing::ReadersChangedLocked() {
    FReaderCount.store(FReaders.size(), std::memory_order_release);
    FMinCap = SIZE_MAX;
    FWakers.clear();
    for (const TLiveReader* r : FReaders) {
        FMinCap = std::min(FMinCap, r->FCap);
        if (r->FWaker && std::find(FWakers.begin(), FWakers.end(), r->FWaker) == FWakers.end())
            FWakers.push_back(r->FWaker);
    }
}

void TLiveRing::Remove(TLiveReader& reader) {
    platform::TLockGuard a(FAppendLock);
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return;
    reader.FAttached.store(false, std::memory_order_release);
    std::erase(FReaders, &reader);
    ReadersChangedLocked();
    TrimLocked();
    // Without readers the ring holds nothing: the slots and their room go.
    if (FReaders.empty()) FSlots.clear();
}

bool TLiveRing::Append(std::string_view line) {
    platform::TLockGuard a(FAppendLock);
    if (FReaderCount.load(std::memory_order_relaxed) == 0) return false;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    if (end - FFirstSeen >= SlotCount()) {
        // Full as last seen: look at the readers' progress, and grow when it is full still.
        FFirstSeen = FFirst.load(std::memory_order_acquire);
        if (end - FFirstSeen >= SlotCount()) {
            platform::TLockGuard g(FLock);
            ResizeLocked(std::max(CFirstSlots, FSlots.size() * 2));
            FFirstSeen = FFirst.load(std::memory_order_relaxed);
        }
    }
    // A look of its own, not an "else": in a steady stream the look above comes every
    // SlotCount() lines, which may all be lines of this look too.
    if (SlotCount() > CFirstSlots && end % CShrinkLookLines == 0) {
        // Grown for a reader that fell behind: the room goes back once the lines held fill
        // less than an eighth of it.
        FFirstSeen = FFirst.load(std::memory_order_acquire);
        if ((end - FFirstSeen) * 8 < SlotCount()) {
            platform::TLockGuard g(FLock);
            const uint64_t held = end - FFirst.load(std::memory_order_relaxed);
            size_t size = CFirstSlots;
            while (size < held * 2) size *= 2;
            if (size < FSlots.size()) ResizeLocked(size);
            FFirstSeen = FFirst.load(std::memory_order_relaxed);
        }
    }
    TSlot& slot = FreeSlot(end);
    AssignClean(slot.Line, line);
    slot.StartBytes = FEndBytes;
    FEndBytes += line.size() + 2;
    // Publishes the slot (and is the store the sender's sleep handshake orders against).
    FEnd.store(end + 1, std::memory_order_seq_cst);
    for (TLiveWaker* w : FWakers) w->Notify();
    // The bytes held from the first line as last seen, which can only be more than now; when
    // that is over the smallest cap, the readers' progress is looked at again.
    if (HeldBytesSeen(end) <= FMinCap) return false;
    FFirstSeen = FFirst.load(std::memory_order_acquire);
    return HeldBytesSeen(end) > FMinCap;
}

uint64_t TLiveRing::HeldBytesSeen(uint64_t last) {
    // A slot from FFirstSeen on keeps its line until the producer fills it again, which it
    // does only after looking at FFirst anew.
    return FFirstSeen > last ? 0 : FEndBytes - FreeSlot(FFirstSeen).StartBytes;
}

void TLiveRing::ResizeLocked(size_t size) {
    const uint64_t first = FFirst.load(std::memory_order_relaxed);
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    // Everything the new array needs is allocated before any slot moves: a failed
    // allocation leaves the ring as it was (the readers' lines in their places).
    std::vector<std::unique_ptr<TSlot>> slots(size);
    std::vector<std::unique_ptr<TSlot>> fresh;
    if (size > FSlots.size()) {
        fresh.reserve(size - FSlots.size());
        while (fresh.size() < size - FSlots.size()) fresh.push_back(std::make_unique<TSlot>());
    }
    // From here on nothing allocates. The held lines move to their places in the new array
    // (their slots, and so the readers' pointers to their lines, stay); free slots keep
    // their room as far as they go.
    for (uint64_t seq = first; seq < end; ++seq) SlotOf(slots, seq) = std::move(SlotOf(FSlots, seq));
    size_t spare = 0;
    for (std::unique_ptr<TSlot>& s : slots) {
        if (s) continue;
        while (spare < FSlots.size() && !FSlots[spare]) ++spare;
        if (spare < FSlots.size()) s = std::move(FSlots[spare++]);
        else {
            s = std::move(fresh.back());
            fresh.pop_back();
        }
    }
    FSlots = std::move(slots);
}

void TLiveRing::Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first) {
    lines.clear();
    platform::TLockGuard g(FLock);
    first = reader.FNext.load(std::memory_order_relaxed);
    if (!reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_acquire);
    for (uint64_t seq = first; seq < end; ++seq) lines.push_back(&SlotLocked(seq).Line);
    reader.FNext.store(end, std::memory_order_relaxed);
}

void TLiveRing::Copy(TLiveReader& reader, uint64_t stop, size_t maxBytes, std::string& out, std::string* first) {
    // Only pointers are taken under the lock; the lines stay until the reader's Done, so the
    // bytes are copied after it.
    std::vector<const std::string*>& lines = reader.FCopy;
    lines.clear();
    {
        platform::TLockGuard g(FLock);
        if (!reader.Attached()) return;
        const uint64_t end = std::min(stop, FEnd.load(std::memory_order_acquire));
        uint64_t seq = reader.FNext.load(std::memory_order_relaxed);
        size_t bytes = out.size();
        for (; seq < end && bytes < maxBytes; ++seq) {
            const std::string* line = &SlotLocked(seq).Line;
            lines.push_back(line);
            bytes += line->size() + 2;
        }
        reader.FNext.store(seq, std::memory_order_release);
    }
    for (const std::string* line : lines) {
        if (first && out.empty()) *first = *line;
        out += *line;
        out += "\r\n";
    }
}

void TLiveRing::Done(TLiveReader& reader) {
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return;
    const uint64_t next = reader.FNext.load(std::memory_order_relaxed);
    if (reader.FDone == next) return;
    // Only the slowest reader's progress lets lines leave.
    const bool slowest = reader.FDone == FFirst.load(std::memory_order_relaxed);
    reader.FDone = next;
    if (slowest) TrimLocked();
}

void TLiveRing::Skip(TLiveReader& reader) {
    {
        platform::TLockGuard g(FLock);
        if (!reader.Attached()) return;
        reader.FNext.store(FEnd.load(std::memory_order_acquire), std::memory_order_relaxed);
    }
    Done(reader);
}

void TLiveRing::TrimLocked() {
    uint64_t keepFrom = FEnd.load(std::memory_order_acquire);
    for (const TLiveReader* r : FReaders) keepFrom = std::min(keepFrom, r->FDone);
    // The slots before keepFrom are the producer's again (the readers are done with them).
    if (keepFrom > FFirst.load(std::memory_order_relaxed)) FFirst.store(keepFrom, std::memory_order_release);
}

size_t TLiveRing::LagBytes(const TLiveReader& reader) const {
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return 0;
    // From the published slots alone: the lines from the reader's done position to the end.
    const uint64_t end = FEnd.load(std::memory_order_acquire);
    if (end <= reader.FDone) return 0;
    const TSlot& last = SlotLocked(end - 1);
    return size_t(last.StartBytes + last.Line.size() + 2 - SlotLocked(reader.FDone).StartBytes);
}

uint64_t TLiveRing::LinesSince(const TLiveReader& reader, uint64_t stop) const {
    platform::TLockGuard g(FLock);
    const uint64_t end = std::min(stop, FEnd.load(std::memory_order_relaxed));
    return end > reader.FStart ? end - reader.FStart : 0;
}

size_t TLiveRing::Slots() const {
    platform::TLockGuard g(FLock);
    return FSlots.size();
}

size_t TLiveRing::Size() const {
    platform::TLockGuard g(FLock);
    return size_t(FEnd.load(std::memory_order_relaxed) - FFirst.load(std::memory_order_relaxed));
}

} // namespace vq
