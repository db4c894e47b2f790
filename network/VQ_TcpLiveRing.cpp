#include "network/VQ_TcpLiveRing.h"

#include <algorithm>

namespace vq {

void TLiveRing::Add(TLiveReader& reader, size_t cap, platform::TEvent* event) {
    std::lock_guard<std::mutex> g(FLock);
    if (reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    reader.FStart = end;
    reader.FDone = end;
    reader.FNext.store(end, std::memory_order_relaxed);
    reader.FCap = cap;
    reader.FEvent = event;
    reader.FAttached.store(true, std::memory_order_release);
    FReaders.push_back(&reader);
    FReaderCount.store(FReaders.size(), std::memory_order_release);
    FMinCap = std::min(FMinCap, cap);
}

void TLiveRing::Remove(TLiveReader& reader) {
    std::lock_guard<std::mutex> g(FLock);
    if (!reader.Attached()) return;
    reader.FAttached.store(false, std::memory_order_release);
    std::erase(FReaders, &reader);
    FReaderCount.store(FReaders.size(), std::memory_order_release);
    FMinCap = SIZE_MAX;
    for (const TLiveReader* r : FReaders) FMinCap = std::min(FMinCap, r->FCap);
    TrimLocked();
}

bool TLiveRing::Append(std::shared_ptr<const std::string> line) {
    bool behind;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FReaders.empty()) return false;
        const uint64_t size = line->size() + 2;
        FLines.push_back(TEntry{std::move(line), FEndBytes});
        FEndBytes += size;
        FEnd.store(FEnd.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        const uint64_t slowest = FEndBytes - FLines.front().StartBytes;
        behind = slowest > FMinCap;
        // A burst: the readers far behind need not wait for their next look.
        const uint64_t far = FMinCap / 2;
        if (slowest >= far && FEndBytes - FWokenAtBytes >= far) {
            FWokenAtBytes = FEndBytes;
            for (TLiveReader* r : FReaders)
                if (r->FEvent && FEndBytes - BytesAtLocked(r->FDone) >= far) r->FEvent->Set();
        }
    }
    Wake();
    return behind;
}

void TLiveRing::Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first) {
    lines.clear();
    std::lock_guard<std::mutex> g(FLock);
    first = reader.FNext.load(std::memory_order_relaxed);
    if (!reader.Attached()) return;
    const uint64_t end = FEnd.load(std::memory_order_relaxed);
    for (uint64_t seq = first; seq < end; ++seq) lines.push_back(FLines[size_t(seq - FFirst)].Line.get());
    reader.FNext.store(end, std::memory_order_relaxed);
}

void TLiveRing::Done(TLiveReader& reader) {
    std::lock_guard<std::mutex> g(FLock);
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
    std::lock_guard<std::mutex> g(FLock);
    if (!reader.Attached()) return 0;
    return size_t(FEndBytes - BytesAtLocked(reader.FDone));
}

uint64_t TLiveRing::LinesSince(const TLiveReader& reader, uint64_t stop) const {
    std::lock_guard<std::mutex> g(FLock);
    const uint64_t end = std::min(stop, FEnd.load(std::memory_order_relaxed));
    return end > reader.FStart ? end - reader.FStart : 0;
}

size_t TLiveRing::Size() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLines.size();
}

void TLiveRing::Wait(uint32_t seen) {
    FWaiters.fetch_add(1, std::memory_order_seq_cst);
    if (FSignal.load(std::memory_order_seq_cst) == seen) FSignal.wait(seen, std::memory_order_seq_cst);
    FWaiters.fetch_sub(1, std::memory_order_seq_cst);
    // The first reader woken by an append wakes the others, off the producer's thread.
    if (FRelay.load(std::memory_order_relaxed) && FRelay.exchange(false, std::memory_order_acq_rel) &&
        FWaiters.load(std::memory_order_seq_cst) > 0)
        FSignal.notify_all();
}

void TLiveRing::Wake() {
    FSignal.fetch_add(1, std::memory_order_seq_cst);
    // Only a reader that waits needs the system call; one is woken here, it wakes the rest.
    if (FWaiters.load(std::memory_order_seq_cst) > 0) {
        FRelay.store(true, std::memory_order_release);
        FSignal.notify_one();
    }
}

void TLiveRing::Kick() {
    FSignal.fetch_add(1, std::memory_order_seq_cst);
    if (FWaiters.load(std::memory_order_seq_cst) > 0) FSignal.notify_all();
}

} // namespace vq
