// TLiveRing: the live lines of one TCP server, shared by the senders of its live data
// clients (mode 7 without a time prefix).
//
// The report-reading thread appends each line once (Append: one lock, one push, no work per
// client). Each reader (one per such client, owned by its sender thread) takes the lines
// after its own position (Take) and, once they are written, reports them done (Done). A
// line leaves the ring when every reader's done position has passed it, so the ring holds
// at most the slowest reader's unwritten lines; Append tells the producer when some reader
// may be more than its cap behind, and the producer then looks at the clients one by one.
//
// Wake-ups: readers with nothing to do for a while wait on the ring's signal word
// (std::atomic wait); Append and Kick change the word and call the system only when a
// reader waits there. Readers that look for lines by themselves (see TClientThread) get
// their event set by Append only when they are half the smallest cap behind, at most once
// per that many bytes appended (a burst, or a reader held up).
//
// Positions are line sequence numbers counted from the ring's creation; byte positions
// count each line with its CR LF.
//
// Threads: Append from the producer (under the server's lock), Add and Remove from the
// server's threads, Take/Done/Wait from the reader's own sender thread, the getters from
// any thread. Lock: FLock guards the lines and the readers' positions; under it only a
// reader's event is set.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace vq {

class TLiveRing;

// One reader's positions. Owned by its sender; known to the ring between Add and Remove.
class TLiveReader {
public:
    // True while the reader is in a ring.
    bool Attached() const { return FAttached.load(std::memory_order_acquire); }

private:
    friend class TLiveRing;
    std::atomic<bool> FAttached{false};
    // Next line to take; written by the reader's thread (and by Add), read by it without the lock.
    std::atomic<uint64_t> FNext{0};
    uint64_t FStart = UINT64_MAX; // first line of this reader (none before its first Add)
    uint64_t FDone = 0; // lines before this are written (or dropped)
    size_t FCap = 0;
    platform::TEvent* FEvent = nullptr; // set when the reader is far behind
};

class TLiveRing {
public:
    TLiveRing() = default;
    TLiveRing(const TLiveRing&) = delete;
    TLiveRing& operator=(const TLiveRing&) = delete;

    // The reader starts at the next line appended; cap: its bound in bytes; event (may be
    // null): set when it falls half the smallest cap behind.
    void Add(TLiveReader& reader, size_t cap, platform::TEvent* event = nullptr);
    // Takes the reader out (its lines may leave). Only after its thread no longer reads them.
    void Remove(TLiveReader& reader);

    // Appends a line (without CR LF) when there are readers. True when the slowest reader
    // may be more than the smallest cap behind: the caller checks each reader (LagBytes).
    bool Append(std::shared_ptr<const std::string> line);

    // The reader's lines after its position; set to the end. The pointers stay valid until
    // the reader's next Done.
    void Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first);
    // The lines taken so far are written; lines no reader needs any more leave.
    void Done(TLiveReader& reader);

    // Bytes appended for the reader that it has not reported done.
    size_t LagBytes(const TLiveReader& reader) const;
    // Lines appended for the reader from its start up to stop (exclusive).
    uint64_t LinesSince(const TLiveReader& reader, uint64_t stop) const;
    bool HasReaders() const { return FReaderCount.load(std::memory_order_acquire) > 0; }
    size_t Readers() const { return FReaderCount.load(std::memory_order_acquire); }
    // The sequence number of the next line.
    uint64_t End() const { return FEnd.load(std::memory_order_acquire); }
    bool HasNew(const TLiveReader& reader) const {
        return reader.Attached() && End() > reader.FNext.load(std::memory_order_relaxed);
    }
    // Lines held (for tests and the benchmark).
    size_t Size() const;

    // The signal word a reader reads before it looks for work, and waits on when it found none.
    uint32_t Signal() const { return FSignal.load(std::memory_order_seq_cst); }
    // Waits until the signal word is no longer seen.
    void Wait(uint32_t seen);
    // Wakes every waiting reader (an item of its own, a stop).
    void Kick();

    // A reader's sender failed a write; the producer looks at the clients at its next line.
    void ReportFailure() { FFailure.store(true, std::memory_order_release); }
    bool TakeFailure() {
        return FFailure.load(std::memory_order_relaxed) && FFailure.exchange(false, std::memory_order_acq_rel);
    }

private:
    struct TEntry {
        std::shared_ptr<const std::string> Line;
        uint64_t StartBytes; // byte position of the line's first byte
    };
    void TrimLocked();
    uint64_t BytesAtLocked(uint64_t seq) const;
    void Wake();

    mutable std::mutex FLock;
    std::deque<TEntry> FLines;
    uint64_t FFirst = 0; // sequence number of FLines.front()
    uint64_t FEndBytes = 0;
    uint64_t FWokenAtBytes = 0; // FEndBytes when the readers far behind were last woken
    size_t FMinCap = SIZE_MAX;
    std::vector<TLiveReader*> FReaders;
    std::atomic<uint64_t> FEnd{0};
    std::atomic<size_t> FReaderCount{0};
    std::atomic<uint32_t> FSignal{0};
    std::atomic<int32_t> FWaiters{0};
    std::atomic<bool> FFailure{false};
    std::atomic<bool> FRelay{false}; // a woken reader is to wake the others
};

} // namespace vq
