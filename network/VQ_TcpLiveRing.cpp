#include "network/VQ_TcpLiveRing.h"

#include <algorithm>

namespace vq {

void TLiveRing::Add(TLiveReader& reader, size_t cap, TLiveWaker* waker) {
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
    FReaderCount.store(FReaders.size(), std::memory_order_release);
    FMinCap = std::min(FMinCap, cap);
    WakersLocked();
}

void TLiveRing::WakersLocked() {
    FWakers.clear();
    for (const TLiveReader* r : FReaders)
        if (r->FWaker && std::find(FWakers.begin(), FWakers.end(), r->FWaker) == FWakers.end())
            FWakers.push_back(r->FWaker);
}

void TLiveRing::Remove(TLiveReader& reader) {
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return;
    reader.FAttached.store(false, std::memory_order_release);
    std::erase(FReaders, &reader);
    FReaderCount.store(FReaders.size(), std::memory_order_release);
    FMinCap = SIZE_MAX;
    for (const TLiveReader* r : FReaders) FMinCap = std::min(FMinCap, r->FCap);
    WakersLocked();
    TrimLocked();
}

bool TLiveRing::Append(std::shared_ptr<const std::string> line) {
    platform::TLockGuard g(FLock);
    if (FReaders.empty()) return false;
    const uint64_t size = line->size() + 2;
    FLines.push_back(TEntry{std::move(line), FEndBytes});
    FEndBytes += size;
    FEnd.store(FEnd.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    for (TLiveWaker* w : FWakers) w->Notify();
    return FEndBytes - FLines.front().StartBytes > FMinCap;
}

void TLiveRing::Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first) {
    lines.clear();
    platform::TLockGuard g(FLock);
    first = reader.FNext.load(std::memory_order_relaxed);
    if (!reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    for (uint64_t seq = first; seq < end; ++seq) lines.push_back(FLines[size_t(seq - FFirst)].Line.get());
    reader.FNext.store(end, std::memory_order_relaxed);
}

void TLiveRing::Copy(TLiveReader& reader, uint64_t stop, size_t maxBytes, std::string& out, std::string* first) {
    // Only pointers are taken under the lock (the producer appends under it); the lines
    // stay until the reader's Done, so the bytes are copied after it.
    std::vector<const std::string*>& lines = reader.FCopy;
    lines.clear();
    {
        platform::TLockGuard g(FLock);
        if (!reader.Attached()) return;
        const uint64_t end = std::min(stop, FEnd.load(std::memory_order_relaxed));
        uint64_t seq = reader.FNext.load(std::memory_order_relaxed);
        size_t bytes = out.size();
        for (; seq < end && bytes < maxBytes; ++seq) {
            const std::string* line = FLines[size_t(seq - FFirst)].Line.get();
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
    const bool slowest = reader.FDone == FFirst;
    reader.FDone = next;
    if (slowest) TrimLocked();
}

void TLiveRing::TrimLocked() {
    uint64_t keepFrom = FEnd.load(std::memory_order_relaxed);
    for (const TLiveReader* r : FReaders) keepFrom = std::min(keepFrom, r->FDone);
    while (FFirst < keepFrom) {
        FLines.pop_front();
        ++FFirst;
    }
}

uint64_t TLiveRing::BytesAtLocked(uint64_t seq) const {
    if (seq >= FFirst + FLines.size()) return FEndBytes;
    return FLines[size_t(seq - FFirst)].StartBytes;
}

size_t TLiveRing::LagBytes(const TLiveReader& reader) const {
    platform::TLockGuard g(FLock);
    if (!reader.Attached()) return 0;
    return size_t(FEndBytes - BytesAtLocked(reader.FDone));
}

uint64_t TLiveRing::LinesSince(const TLiveReader& reader, uint64_t stop) const {
    platform::TLockGuard g(FLock);
    const uint64_t end = std::min(stop, FEnd.load(std::memory_order_relaxed));
    return end > reader.FStart ? end - reader.FStart : 0;
}

size_t TLiveRing::Size() const {
    platform::TLockGuard g(FLock);
    return FLines.size();
}

} // namespace vq
