/*
 * Keeps a power-of-two byte array as a ring. Writes copy in at FWriteIndex and reads copy out from
 * FReadIndex, wrapping by mask; FCount holds the stored bytes and FPeak their highest value since
 * the buffer was last empty. Each public method takes a TGuard first, and the private helpers rely
 * on it being held. Insert text that finds no frame end waits in FHeldInsert until a write brings
 * one. The cleared flag blocks all peeks and reads until CheckBufferCleared resets it.
 */
#include "core/CircularBuffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/LogUnit.h"
#include "platform/Clock.h"

namespace vq {

namespace {

constexpr uint8_t CFrameEndBD = 0xBD;
constexpr uint8_t CFrameEndBF = 0xBF;

// Both end bytes count as frame ends when an insert or held text is placed.
constexpr bool IsFrameEnd(uint8_t b) { return b == CFrameEndBD || b == CFrameEndBF; }

constexpr std::string_view CPeekCharCleared = "CircularBuffer.PeekChar nichts liefern, BufferCleared";
constexpr std::string_view CPeekStringCleared = "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared";

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

} // namespace

// Holds the buffer's lock for one operation; a buffer without a lock is thread-bound.
class VQ_SCOPED_CAPABILITY TCircularBuffer::TGuard {
public:
    // The lock is recursive, so ReadAnsiString can call PeekAnsiString while its own guard is
    // held.
    explicit TGuard(const TCircularBuffer& b) VQ_ACQUIRE(b.FLock) : FLock(b.FLock.get()) {
        if (FLock) FLock->Enter();
    }
    ~TGuard() VQ_RELEASE() {
        if (FLock) FLock->Leave();
    }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

private:
    vq::platform::TRecursiveLock* FLock;
};

TCircularBuffer::TCircularBuffer(int32_t logIndex, TVQ_Event* event, bool threadSafe)
    : FLogIndex(logIndex), FEvent(event),
      FLock(threadSafe ? std::make_unique<vq::platform::TRecursiveLock>() : nullptr),
      FData(std::make_unique_for_overwrite<uint8_t[]>(CCircularBufferSize)) {}

TCircularBuffer::~TCircularBuffer() = default;

uint32_t TCircularBuffer::GetFreeSpace() {
    TGuard g(*this);
    return CCircularBufferSize - FCount;
}

uint32_t TCircularBuffer::GetCount() {
    TGuard g(*this);
    return FCount;
}

uint32_t TCircularBuffer::GetPeak() {
    TGuard g(*this);
    return FPeak;
}

void TCircularBuffer::GetCounts(uint32_t& count, uint32_t& peak) {
    TGuard g(*this);
    count = FCount;
    peak = FPeak;
}

bool TCircularBuffer::CheckBufferCleared() {
    TGuard g(*this);
    const bool was = FBufferCleared;
    FBufferCleared = false;
    return was;
}

bool TCircularBuffer::BufferCleared() {
    TGuard g(*this);
    return FBufferCleared;
}

bool TCircularBuffer::NoEOL() {
    TGuard g(*this);
    return FNoEOL;
}

std::string TCircularBuffer::HeldInsert() {
    TGuard g(*this);
    return FHeldInsert;
}

void TCircularBuffer::ResetEventIfWanted() {
    if (FEvent && ResetEventOnEmpty()) FEvent->ResetEvent();
}

// The reader only waits on the event after a failed peek, and the reset happens under
// the same lock as the writer's set, so a write can never be missed between them.
bool TCircularBuffer::CanDeliver(size_t n, std::string_view clearedLine) {
    // The cleared flag is tested first, so a reader gets nothing even when enough bytes are
    // stored. Only the cleared case is logged; a plain shortage is normal while waiting.
    if (FBufferCleared || FCount < n) {
        if (FBufferCleared) LogError(FLogIndex, clearedLine);
        ResetEventIfWanted();
        return false;
    }
    return true;
}

void TCircularBuffer::CopyOut(uint32_t from, uint8_t* dst, size_t n) const {
    if (n == 0) return;
    // Splits the copy at the array end. With from = 1048574 and n = 5, two bytes come from the end
    // and three from index 0.
    const size_t first = std::min<size_t>(n, CCircularBufferSize - from);
    std::memcpy(dst, FData.get() + from, first);
    if (n > first) std::memcpy(dst + first, FData.get(), n - first);
}

void TCircularBuffer::CopyIn(uint32_t to, const uint8_t* src, size_t n) {
    if (n == 0) return; // an empty text may have no storage at all
    const size_t first = std::min<size_t>(n, CCircularBufferSize - to);
    std::memcpy(FData.get() + to, src, first);
    if (n > first) std::memcpy(FData.get(), src + first, n - first);
}

void TCircularBuffer::SkipLocked(size_t n) {
    // The mask wraps the index because the size is a power of two: 1048575 + 3 gives 2.
    FReadIndex = uint32_t((FReadIndex + n) & CCircularBufferMask);
    FCount -= uint32_t(n);
    if (FCount == 0) FPeak = 0;
}

void TCircularBuffer::Commit(size_t n) {
    FLastWriteUs.store(vq::platform::WallClockUs(), std::memory_order_relaxed);
    FWriteIndex = uint32_t((FWriteIndex + n) & CCircularBufferMask);
    FCount += uint32_t(n);
    if (FCount > FPeak) FPeak = FCount;
    // The event is set after the indices and count are updated, under the lock, so a woken reader
    // finds the bytes.
    if (FEvent) FEvent->SetEvent();
}

bool TCircularBuffer::WriteIntern(const uint8_t* data, size_t n) {
    // The free space is checked before any copy, so a refused write leaves contents, event and
    // time stamp untouched.
    if (n > CCircularBufferSize - FCount) return false;
    CopyIn(FWriteIndex, data, n);
    Commit(n);
    return true;
}

bool TCircularBuffer::Skip(size_t n) {
    TGuard g(*this);
    if (FCount < n) return false;
    SkipLocked(n);
    return true;
}

bool TCircularBuffer::PeekChar(uint8_t& c) {
    TGuard g(*this);
    if (!CanDeliver(1, CPeekCharCleared)) return false;
    c = FData[FReadIndex];
    return true;
}

std::string TCircularBuffer::PeekAnsiString(size_t n) {
    // An empty result means both n = 0 and failure; callers cannot tell them apart.
    if (n == 0) return {};
    TGuard g(*this);
    if (!CanDeliver(n, CPeekStringCleared)) return {};
    std::string s(n, '\0');
    CopyOut(FReadIndex, reinterpret_cast<uint8_t*>(s.data()), n);
    return s;
}

bool TCircularBuffer::Peek(uint8_t* dst, size_t n) {
    if (n == 0) return true;
    if (!dst) return false;
    TGuard g(*this);
    if (!CanDeliver(n, CPeekStringCleared)) return false;
    CopyOut(FReadIndex, dst, n);
    return true;
}

std::string TCircularBuffer::ReadAnsiString(size_t n) {
    if (n == 0) return {};
    TGuard g(*this);
    std::string s = PeekAnsiString(n);
    // Skips only when the peek delivered; n > 0 here, so an empty string always means failure.
    if (!s.empty()) SkipLocked(n);
    return s;
}

bool TCircularBuffer::Read(uint8_t* dst, size_t n) {
    if (n == 0) return true;
    if (!dst) return false;
    TGuard g(*this);
    if (!CanDeliver(n, CPeekStringCleared)) return false;
    CopyOut(FReadIndex, dst, n);
    SkipLocked(n);
    return true;
}

bool TCircularBuffer::WriteString(std::string_view text) { return WriteAnsiString(text, 1, text.size()); }

bool TCircularBuffer::Write(const uint8_t* data, size_t n) {
    if (!data) return false;
    return WriteAnsiString(std::string_view(reinterpret_cast<const char*>(data), n), 1, n);
}

bool TCircularBuffer::WriteAnsiString(std::string_view text, size_t start, size_t length) {
    if (start == 0 || length == 0) return false;
    // The check never forms start - 1 + length, so huge values cannot overflow. With a 10-byte
    // text and start 8, length 3 passes and length 4 is refused.
    if (start - 1 > text.size() || length > text.size() - (start - 1)) return false;
    const std::string_view piece = text.substr(start - 1, length);
    try {
        TGuard g(*this);
        if (FHeldInsert.empty()) return WriteIntern(Bytes(piece), length);

        // Held insert text is checked together with the piece, so that a refused write
        // leaves both the buffer and the held text as they were.
        const uint64_t needed = uint64_t(FCount) + length + FHeldInsert.size();
        // With nothing stored, no frame is in progress, so the held text can go in front. Once
        // needed fits, both writes succeed.
        if (FCount == 0) {
            if (needed > CCircularBufferSize) return false;
            WriteIntern(Bytes(FHeldInsert), FHeldInsert.size());
            FHeldInsert.clear();
            return WriteIntern(Bytes(piece), length);
        }
        size_t p = 0;
        while (p < length && !IsFrameEnd(uint8_t(piece[p]))) ++p;
        // The piece has no frame end, so the held text keeps waiting.
        if (p == length) return WriteIntern(Bytes(piece), length);
        if (needed > CCircularBufferSize) return false;
        // The piece up to and including its frame end goes in first, then the held text, then the
        // rest. For "AB", 0xBF, "CD" that is 3 bytes, the held text, then 2 bytes. The single
        // check of needed guarantees that all three writes fit.
        WriteIntern(Bytes(piece), p + 1);
        WriteIntern(Bytes(FHeldInsert), FHeldInsert.size());
        FHeldInsert.clear();
        return WriteIntern(Bytes(piece) + p + 1, length - p - 1);
    } catch (const std::exception& e) {
        // Logged and rethrown; the guard has already released the lock during unwinding.
        LogException(FLogIndex, "TCircularBuffer.WriteAnsiString failed", e);
        throw;
    }
}

bool TCircularBuffer::InsertAnsiString(std::string_view text) {
    try {
        TGuard g(*this);
        const size_t len = text.size();
        // The whole text must fit before anything moves.
        if (uint64_t(FCount) + len > CCircularBufferSize) return false;
        if (FCount == 0 || FNoEOL) return WriteIntern(Bytes(text), len);

        // k ends as the number of stored bytes up to and including the newest frame end. k = 0
        // means there is no frame end, and k = FCount means the newest byte is one.
        uint32_t k = FCount;
        while (k > 0 && !IsFrameEnd(FData[(FReadIndex + k - 1) & CCircularBufferMask])) --k;
        if (k == 0) {
            // A second insert without a frame end joins the held text, keeping insert order.
            FHeldInsert.append(text);
            return true;
        }
        if (k == FCount) return WriteIntern(Bytes(text), len);

        // The unfinished frame behind the frame end moves back by the text's length,
        // then the text fills the gap. Walking from its end keeps the overlapping move
        // intact; the frame is short, so byte steps are cheap enough.
        const uint32_t gap = (FReadIndex + k) & CCircularBufferMask;
        const uint32_t tail = FCount - k;
        // The copy runs from the last byte down, because source and target overlap when len <
        // tail.
        for (uint32_t i = tail; i-- > 0;)
            FData[(gap + len + i) & CCircularBufferMask] = FData[(gap + i) & CCircularBufferMask];
        CopyIn(gap, Bytes(text), len);
        // Commit advances FWriteIndex by len, which matches the shift of the tail.
        Commit(len);
        return true;
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TCircularBuffer.InsertAnsiString failed", e);
        throw;
    }
}

void TCircularBuffer::Clear() {
    TGuard g(*this);
    FReadIndex = 0;
    FWriteIndex = 0;
    // The flag is set only when stored bytes were lost, which blocks reads until it is reported.
    // Clearing an empty buffer leaves any earlier flag in place.
    if (FCount > 0) {
        FBufferCleared = true;
        LogWriteLn(FLogIndex, "CircularBuffer.Clear: set BufferCleared");
    } else if (!FBufferCleared) {
        LogWriteLn(FLogIndex, "CircularBuffer.Clear: without set BufferCleared");
    }
    FCount = 0;
    FPeak = 0;
    ResetEventIfWanted();
}

void TCircularBuffer::SetReceivedDataIgnored() {
    TGuard g(*this);
    // The stored bytes stay, but reads stop until CheckBufferCleared resets the flag.
    if (!FBufferCleared) LogWriteLn(FLogIndex, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
    FBufferCleared = true;
}

void TCircularBuffer::SetNoEOL() {
    TGuard g(*this);
    LogWriteLn(FLogIndex, "CircularBuffer.SetNoEOL");
    // From now on InsertAnsiString appends without searching for frame ends.
    FNoEOL = true;
}

} // namespace vq
