// The byte ring through which every device's received data passes.
//
// A device owns two: the receive buffer, which sets the device's receive event after
// every successful write, and the tools buffer, which signals nothing. Transport
// threads and read-on-demand devices write; the report reader peeks, confirms (Skip)
// and reads on the host's thread.
//
// Rules every caller relies on:
// - A write goes in whole or not at all; a refused write changes nothing (contents,
//   event, LastWriteTime).
// - A peek or read delivers exactly the bytes asked for or nothing.
// - After data was thrown away (Clear of a non-empty buffer, SetReceivedDataIgnored)
//   every peek and read delivers nothing until CheckBufferCleared has reported it once,
//   so a reader never stitches old and new bytes into one frame.
// - InsertAnsiString places a synthetic frame behind the last frame end (0xBD/0xBF)
//   in the buffer, so it never lands inside a frame that is still arriving; without a
//   frame end in the buffer it is held and placed by the next write that brings one.
//
// Counts are size_t. A request larger than the stored amount simply fails; there is no
// per-call limit below the ring size.
//
// Threads: a buffer created thread-safe serialises every operation on its own
// recursive lock, so one writer thread and one reader thread may work on it at the
// same time (writes and inserts come from one thread, or frames interleave). Without
// the lock the buffer is thread-bound. LastWriteTime and the ResetEventOnEmpty switch
// may be used from any thread. Lock order: a caller's own lock, then this buffer's lock, then the
// log locks (docs/architecture.md has the whole order).
//
// Steady-state operations do not allocate; only the text-returning forms allocate their
// result, and held insert text grows as inserts arrive.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/VQ_CommonTypes.h"
#include "platform/Clock.h"
#include "platform/RecursiveLock.h"

namespace vq {

constexpr uint32_t CCircularBufferSize = 1048576;
constexpr uint32_t CCircularBufferMask = CCircularBufferSize - 1;

class TCircularBuffer {
public:
    // event is not owned and may be nullptr; threadSafe creates the buffer's lock.
    TCircularBuffer(int32_t logIndex, TVQ_Event* event, bool threadSafe);
    ~TCircularBuffer();
    TCircularBuffer(const TCircularBuffer&) = delete;
    TCircularBuffer& operator=(const TCircularBuffer&) = delete;

    uint32_t GetFreeSpace();
    uint32_t GetCount();
    uint32_t GetPeak();
    // Count and peak taken together, consistent with each other.
    void GetCounts(uint32_t& count, uint32_t& peak);

    // Test and reset of the buffer-cleared flag; peeks work again afterwards.
    bool CheckBufferCleared();
    // The flag without resetting it.
    bool BufferCleared();

    // Drops n bytes; false and nothing changed when fewer are stored.
    bool Skip(size_t n);

    // The oldest byte, not removed; false when empty or the buffer-cleared flag is set.
    bool PeekChar(uint8_t& c);
    // n bytes, not removed; empty when fewer are stored or the flag is set.
    std::string PeekAnsiString(size_t n);
    // Allocation-free peek: copies n bytes to dst. True with nothing copied for n = 0.
    bool Peek(uint8_t* dst, size_t n);
    // Peek and Skip under one lock.
    std::string ReadAnsiString(size_t n);
    bool Read(uint8_t* dst, size_t n);

    // Writes the whole text; false for an empty text or when it does not fit.
    bool WriteString(std::string_view text);
    // Writes length bytes of text from the 1-based position start; false for start 0,
    // length 0, a range outside text, or when the bytes do not fit. Held insert text
    // goes in behind the first frame end of the piece.
    bool WriteAnsiString(std::string_view text, size_t start, size_t length);
    // Allocation-free write of n bytes, same rules as WriteString.
    bool Write(const uint8_t* data, size_t n);
    // Puts text behind the last frame end in the buffer (see the class comment).
    bool InsertAnsiString(std::string_view text);

    // Empties the buffer; held insert text stays.
    void Clear();
    void SetReceivedDataIgnored();
    // The stream has no frame ends: inserts append from now on. Never undone.
    void SetNoEOL();
    bool NoEOL();
    // Insert text waiting for a frame end.
    std::string HeldInsert();

    // Local date-time (days since 1899-12-30) of the last successful write; 0 before.
    double LastWriteTime() const {
        const int64_t us = FLastWriteUs.load(std::memory_order_relaxed);
        return us == 0 ? 0.0 : vq::platform::LocalDateTimeFromWallUs(us);
    }
    // When set (the default), a failed peek and Clear reset the event.
    bool ResetEventOnEmpty() const { return FResetEventOnEmpty.load(std::memory_order_relaxed); }
    void SetResetEventOnEmpty(bool value) { FResetEventOnEmpty.store(value, std::memory_order_relaxed); }

    int32_t LogIndex() const { return FLogIndex; }
    TVQ_Event* Event() const { return FEvent; }
    bool ThreadSafe() const { return FLock != nullptr; }

private:
    class TGuard;

    bool CanDeliver(size_t n, std::string_view clearedLine) VQ_REQUIRES(FLock);
    void SkipLocked(size_t n) VQ_REQUIRES(FLock);
    bool WriteIntern(const uint8_t* data, size_t n) VQ_REQUIRES(FLock);
    void Commit(size_t n) VQ_REQUIRES(FLock);
    void CopyOut(uint32_t from, uint8_t* dst, size_t n) const VQ_REQUIRES(FLock);
    void CopyIn(uint32_t to, const uint8_t* src, size_t n) VQ_REQUIRES(FLock);
    void ResetEventIfWanted();

    const int32_t FLogIndex;
    TVQ_Event* const FEvent;
    const std::unique_ptr<vq::platform::TRecursiveLock> FLock;
    // Wall-clock microseconds of the last write (converted to a local date-time only
    // when asked: the write path stays cheap); 0 before the first write.
    std::atomic<int64_t> FLastWriteUs{0};
    std::atomic<bool> FResetEventOnEmpty{true};

    // Under FLock when it exists. The analysis takes TGuard for the lock in both cases
    // (its constructor enters the lock only when there is one): a buffer without a lock
    // is thread-bound, and each access still goes through a TGuard.
    uint32_t FReadIndex VQ_GUARDED_BY(FLock) = 0;
    uint32_t FWriteIndex VQ_GUARDED_BY(FLock) = 0;
    uint32_t FCount VQ_GUARDED_BY(FLock) = 0;
    uint32_t FPeak VQ_GUARDED_BY(FLock) = 0;
    bool FBufferCleared VQ_GUARDED_BY(FLock) = false;
    bool FNoEOL VQ_GUARDED_BY(FLock) = false;
    std::string FHeldInsert VQ_GUARDED_BY(FLock);
    // Not cleared: only written bytes are ever read, and a source that receives little
    // never touches (and so never commits) most of its pages.
    const std::unique_ptr<uint8_t[]> FData;
};

} // namespace vq
