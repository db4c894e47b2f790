// TLiveRing: the live lines of one TCP server, shared by its live data clients (mode 7
// without a time prefix), which the server's data sender (TTcpSender) writes.
//
// The report-reading thread appends each line once (Append: a copy into a slot of the ring,
// no work per client). Each reader (one per such client) takes the lines after its own
// position (Copy or Take) and, once they are written, reports them done (Done). A line
// leaves the ring when every reader's done position has passed it, so the ring holds at
// most the slowest reader's unwritten lines; Append tells the producer when some reader may
// be more than its cap behind, and the producer then looks at the clients one by one.
//
// The slots are kept with their room when their lines leave and taken again in turn, so a
// steady stream allocates nothing, and the producer shares with the readers' thread only
// the slot it fills, the end position and the array of slots: it never takes the readers'
// lock, so it never waits for a reader. The ring doubles when it is full, and gives the
// room back when a grown ring holds less than an eighth of its slots (looked at every 1024
// lines): the producer builds the new array beside the one in use and publishes it; a line
// keeps its slot (its place moves), and a reader that still looks at the old array finds
// the same slots for its lines there. An old array goes once no reader looks at any array
// (FArrayUsers); until then it waits beside the new one. Without readers it holds no slots.
//
// Wake-ups: Append tells each readers' waker (the sender) once; the waker makes a system
// call only when it sleeps, so a steady stream costs the producer none.
//
// Positions are line sequence numbers counted from the ring's creation; byte positions
// count each line with its CR LF.
//
// Threads: Append from the producer (the report thread, under the server's lock; appends
// are one at a time under FAppendLock in any case), Add and Remove from the server's
// threads, Copy/Take/Done from the sender, the getters from any thread.
// Locks: FAppendLock (taken first) covers publishing a line: what the producer reads of the
// readers (their count, smallest cap and wakers) and the arrays of slots, which only the
// producer (and Remove, under both locks) changes. FLock guards the readers' positions
// and the trimming; the producer never takes it. A slot at or after FFirst is only read
// (its line is the readers'); one before it only the producer fills, before it moves FEnd
// past it. A reader reads the array after FEnd (the producer publishes a new array before
// the end that needs it). Under either lock only wakers are told (TLiveWaker::Notify takes
// no lock).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Lock.h"

namespace vq {

class TLiveRing;

// Told after an append: the lines of its readers are to be written. Notify takes no lock
// but a leaf one of the platform's (to wake a sleeping sender) and may be called under the
// ring's lock.
class TLiveWaker {
public:
    virtual void Notify() = 0;

protected:
    ~TLiveWaker() = default;
};

// One reader's positions. Owned by its sender; known to the ring between Add and Remove.
class TLiveReader {
public:
    // True while the reader is in a ring.
    bool Attached() const { return FAttached.load(std::memory_order_acquire); }
    // The next line it takes.
    uint64_t Next() const { return FNext.load(std::memory_order_acquire); }

private:
    friend class TLiveRing;
    std::atomic<bool> FAttached{false};
    // Next line to take; written by the reader's thread (and by Add), read by it without the lock.
    std::atomic<uint64_t> FNext{0};
    uint64_t FStart = UINT64_MAX; // first line of this reader (none before its first Add)
    uint64_t FDone = 0; // lines before this are written (or dropped)
    size_t FCap = 0;
    TLiveWaker* FWaker = nullptr;
    std::vector<const std::string*> FCopy; // Copy's own, on the reader's thread
};

class TLiveRing {
public:
    TLiveRing() = default;
    TLiveRing(const TLiveRing&) = delete;
    TLiveRing& operator=(const TLiveRing&) = delete;

    // The reader starts at the next line appended; cap: its bound in bytes; waker (may be
    // null): told after each append while the reader is in the ring.
    void Add(TLiveReader& reader, size_t cap, TLiveWaker* waker = nullptr);
    // Takes the reader out (its lines may leave). Only after its thread no longer reads them.
    void Remove(TLiveReader& reader);

    // Appends a copy of the line (without CR LF; each CR or LF in it becomes a space) when
    // there are readers. True when the slowest reader may be more than the smallest cap
    // behind: the caller checks each reader (LagBytes).
    bool Append(std::string_view line);
    // The line as Append keeps it: each CR and LF a space.
    static void AssignClean(std::string& out, std::string_view line);

    // The reader's lines after its position; set to the end. The pointers stay valid until
    // the reader's next Done.
    void Take(TLiveReader& reader, std::vector<const std::string*>& lines, uint64_t& first);
    // Appends the reader's lines from its position up to stop (exclusive), each with CR LF,
    // until out holds at least maxBytes; moves the position. first (when out was empty) gets
    // the first line copied, for log lines. From the reader's thread only.
    void Copy(TLiveReader& reader, uint64_t stop, size_t maxBytes, std::string& out, std::string* first = nullptr);
    // The lines taken so far are written; lines no reader needs any more leave.
    void Done(TLiveReader& reader);
    // Drops the reader's lines up to the end, as if written (a reader whose client failed).
    // Allocates nothing.
    void Skip(TLiveReader& reader);

    // Bytes appended for the reader that it has not reported done.
    size_t LagBytes(const TLiveReader& reader) const;
    // Lines appended for the reader from its start up to stop (exclusive).
    uint64_t LinesSince(const TLiveReader& reader, uint64_t stop) const;
    bool HasReaders() const { return FReaderCount.load(std::memory_order_acquire) > 0; }
    size_t Readers() const { return FReaderCount.load(std::memory_order_acquire); }
    // The sequence number of the next line.
    uint64_t End() const { return FEnd.load(std::memory_order_seq_cst); }
    bool HasNew(const TLiveReader& reader) const {
        return reader.Attached() && End() > reader.FNext.load(std::memory_order_relaxed);
    }
    // Lines held, and the slots for them (for tests and the benchmark).
    size_t Size() const;
    size_t Slots() const;

    // For tests: runs f while holding the readers' lock, as a reader's Copy does.
    void WithReadersLock(const std::function<void()>& f);

    // A reader's sender failed a write; the producer looks at the clients at its next line.
    void ReportFailure() { FFailure.store(true, std::memory_order_release); }
    bool TakeFailure() {
        return FFailure.load(std::memory_order_relaxed) && FFailure.exchange(false, std::memory_order_acq_rel);
    }

private:
    struct TSlot {
        std::string Line; // keeps its room for the next line in this slot
        uint64_t StartBytes = 0; // byte position of the line's first byte
    };
    // Line seq's place in an array of slots (a power of two of them).
    template <class TSlots> static auto& SlotOf(TSlots& slots, uint64_t seq) {
        return slots[size_t(seq & (slots.size() - 1))];
    }
    // One array of slots: a power of two of them; line seq is in slot seq & (size - 1).
    struct TSlotArray {
        std::vector<TSlot*> Slots; // fixed once published (what the readers read)
        // The slots it owns (the producer's; moved on to the next array as far as it keeps them).
        std::vector<std::unique_ptr<TSlot>> Owned;
    };
    // A reader's look at the array in use (under FLock): the array stays while it lasts.
    class TArrayLook {
    public:
        explicit TArrayLook(const TLiveRing& ring);
        ~TArrayLook();
        TArrayLook(const TArrayLook&) = delete;
        TArrayLook& operator=(const TArrayLook&) = delete;
        const TSlot& Slot(uint64_t seq) const { return *SlotOf(FArray->Slots, seq); }
        size_t Size() const { return FArray ? FArray->Slots.size() : 0; }

    private:
        const TLiveRing& FRing;
        const TSlotArray* FArray;
    };
    void TrimLocked() VQ_REQUIRES(FLock);
    void ReadersChangedLocked() VQ_REQUIRES(FAppendLock, FLock);
    // Publishes a new array of size slots (a power of two, more than held) with the held
    // lines in their places. A failed allocation (it throws) leaves the ring as it was.
    void Resize(size_t size) VQ_REQUIRES(FAppendLock);
    // Gives back the arrays no longer in use once no reader looks at one.
    void DropOldArrays() VQ_REQUIRES(FAppendLock);
    // The bytes held from the first line as last seen to the end (last: the line appended last).
    uint64_t HeldBytesSeen(uint64_t last) VQ_REQUIRES(FAppendLock);
    // The slot of a line not yet appended (or held), for the producer.
    TSlot& FreeSlot(uint64_t seq) VQ_REQUIRES(FAppendLock) { return *SlotOf(FArrays.back()->Slots, seq); }
    size_t SlotCount() const VQ_REQUIRES(FAppendLock) { return FArrays.empty() ? 0 : FArrays.back()->Slots.size(); }

    mutable platform::TMutex FAppendLock;
    size_t FMinCap VQ_GUARDED_BY(FAppendLock) = SIZE_MAX;
    std::vector<TLiveWaker*> FWakers VQ_GUARDED_BY(FAppendLock); // the readers' wakers, each once
    uint64_t FFirstSeen VQ_GUARDED_BY(FAppendLock) = 0; // the producer's last look at FFirst
    uint64_t FEndBytes VQ_GUARDED_BY(FAppendLock) = 0; // byte position of the next line
    // The array in use (last) and those a reader may still look at.
    std::vector<std::unique_ptr<TSlotArray>> FArrays VQ_GUARDED_BY(FAppendLock);

    // Also guards the positions and caps of the readers in the ring (FStart, FDone, FCap,
    // FWaker of TLiveReader), which the analysis cannot name from the reader.
    mutable platform::TMutex FLock VQ_ACQUIRED_AFTER(FAppendLock);
    std::vector<TLiveReader*> FReaders VQ_GUARDED_BY(FLock);
    // The array in use (null: no slots), and the readers looking at an array now.
    std::atomic<const TSlotArray*> FArray{nullptr};
    mutable std::atomic<uint32_t> FArrayUsers{0};
    std::atomic<size_t> FReaderCount{0};
    std::atomic<bool> FFailure{false};
    // The producer's end (the next line), apart from what the readers' thread writes.
    alignas(64) std::atomic<uint64_t> FEnd{0};
    // The first line still held; moved on under FLock, read by the producer.
    alignas(64) std::atomic<uint64_t> FFirst{0};
};

} // namespace vq
