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
    // Without readers the ring holds nothing: the slots and their room go (no reader
    // looks at them: they look only under FLock, and only while attached).
    if (FReaders.empty()) {
        FArray.store(nullptr, std::memory_order_seq_cst);
        FArrays.clear();
    }
}

bool TLiveRing::Append(std::string_view line) {
    platform::TLockGuard a(FAppendLock);
    if (FReaderCount.load(std::memory_order_relaxed) == 0) return false;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    if (end - FFirstSeen >= SlotCount()) {
        // Full as last seen: look at the readers' progress, and grow when it is full still.
        FFirstSeen = FFirst.load(std::memory_order_acquire);
        if (end - FFirstSeen >= SlotCount()) {
            Resize(std::max(CFirstSlots, SlotCount() * 2));
            FFirstSeen = FFirst.load(std::memory_order_acquire);
        }
    }
    // Old arrays that a reader still looked at when they were replaced go at a later look.
    if (end % CShrinkLookLines == 0) DropOldArrays();
    // A look of its own, not an "else": in a steady stream the look above comes every
    // SlotCount() lines, which may all be lines of this look too.
    if (SlotCount() > CFirstSlots && end % CShrinkLookLines == 0) {
        // Grown for a reader that fell behind: the room goes back once the lines held fill
        // less than an eighth of it.
        FFirstSeen = FFirst.load(std::memory_order_acquire);
        if ((end - FFirstSeen) * 8 < SlotCount()) {
            const uint64_t held = end - FFirstSeen;
            size_t size = CFirstSlots;
            while (size < held * 2) size *= 2;
            if (size < SlotCount()) Resize(size);
            FFirstSeen = FFirst.load(std::memory_order_acquire);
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

TLiveRing::TArrayLook::TArrayLook(const TLiveRing& ring) : FRing(ring) {
    // Counted before the array is read: the producer, which publishes a new array before it
    // looks at the count, either sees this look and keeps the old array, or this reads the new.
    FRing.FArrayUsers.fetch_add(1, std::memory_order_seq_cst);
    FArray = FRing.FArray.load(std::memory_order_seq_cst);
}

TLiveRing::TArrayLook::~TArrayLook() { FRing.FArrayUsers.fetch_sub(1, std::memory_order_release); }

void TLiveRing::Resize(size_t size) {
    // Only lines from the first held one on are the readers'; FFirst moves on meanwhile
    // (the lines before it are free in any case).
    const uint64_t first = FFirst.load(std::memory_order_acquire);
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    TSlotArray* old = FArrays.empty() ? nullptr : FArrays.back().get();
    const size_t oldSize = old ? old->Slots.size() : 0;
    // Everything the new array needs is allocated before any slot moves: a failed
    // allocation leaves the ring as it was (the readers' lines in their places).
    auto next = std::make_unique<TSlotArray>();
    next->Slots.resize(size);
    next->Owned.resize(size);
    std::vector<std::unique_ptr<TSlot>> fresh;
    if (size > oldSize) {
        fresh.reserve(size - oldSize);
        while (fresh.size() < size - oldSize) fresh.push_back(std::make_unique<TSlot>());
    }
    FArrays.reserve(FArrays.size() + 1);
    // From here on nothing allocates. The held lines move to their places in the new array
    // (their slots, and so the readers' pointers to their lines, stay); free slots keep
    // their room as far as they go. Those the new array does not take stay with the old
    // one until it goes.
    if (old)
        for (uint64_t seq = first; seq < end; ++seq) SlotOf(next->Owned, seq) = std::move(SlotOf(old->Owned, seq));
    size_t spare = 0;
    for (std::unique_ptr<TSlot>& s : next->Owned) {
        if (s) continue;
        while (spare < oldSize && !old->Owned[spare]) ++spare;
        if (spare < oldSize) s = std::move(old->Owned[spare++]);
        else {
            s = std::move(fresh.back());
            fresh.pop_back();
        }
    }
    for (size_t i = 0; i < size; ++i) next->Slots[i] = next->Owned[i].get();
    FArray.store(next.get(), std::memory_order_seq_cst);
    FArrays.push_back(std::move(next));
    DropOldArrays();
}

void TLiveRing::DropOldArrays() {
    if (FArrays.size() < 2 || FArrayUsers.load(std::memory_order_seq_cst) != 0) return;
    // No reader looks at an array now, and the next look finds the one in use.
    FArrays.erase(FArrays.begin(), FArrays.end() - 1);
}

void TLiveRing::Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first) {
    lines.clear();
    platform::TLockGuard g(FLock);
    first = reader.FNext.load(std::memory_order_relaxed);
    if (!reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_acquire);
    const TArrayLook array(*this);
    for (uint64_t seq = first; seq < end; ++seq) lines.push_back(&array.Slot(seq).Line);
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
        const TArrayLook array(*this);
        uint64_t seq = reader.FNext.load(std::memory_order_relaxed);
        size_t bytes = out.size();
        for (; seq < end && bytes < maxBytes; ++seq) {
            const std::string* line = &array.Slot(seq).Line;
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
    // A client that does not read the ring (a time prefix) asks for every line it is sent:
    // no lock for it.
    if (!reader.Attached()) return 0;
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return 0;
    // From the published slots alone: the lines from the reader's done position to the end.
    const uint64_t end = FEnd.load(std::memory_order_acquire);
    if (end <= reader.FDone) return 0;
    const TArrayLook array(*this);
    const TSlot& last = array.Slot(end - 1);
    return size_t(last.StartBytes + last.Line.size() + 2 - array.Slot(reader.FDone).StartBytes);
}

uint64_t TLiveRing::LinesSince(const TLiveReader& reader, uint64_t stop) const {
    platform::TLockGuard g(FLock);
    const uint64_t end = std::min(stop, FEnd.load(std::memory_order_relaxed));
    return end > reader.FStart ? end - reader.FStart : 0;
}

size_t TLiveRing::Slots() const {
    platform::TLockGuard g(FLock);
    return TArrayLook(*this).Size();
}

void TLiveRing::WithReadersLock(const std::function<void()>& f) {
    platform::TLockGuard g(FLock);
    f();
}

size_t TLiveRing::Size() const {
    platform::TLockGuard g(FLock);
    return size_t(FEnd.load(std::memory_order_relaxed) - FFirst.load(std::memory_order_relaxed));
}

} // namespace vq
