// Runs the byte ring through a sequence of operations taken from the input and
// checks every answer, count and delivered byte against a plain std::deque model.
// Aborts on the first difference.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/CircularBuffer.h"

using namespace vq;

namespace {

constexpr size_t CSize = CCircularBufferSize;
constexpr size_t CAtEnd = SIZE_MAX;

bool IsFrameEnd(uint8_t b) { return b == 0xBD || b == 0xBF; }

// Prints which check differed and at which operation, or that the final comparison after the loop
// failed when step is CAtEnd, then aborts so the fuzzer records the input.
[[noreturn]] void Fail(const char* what, size_t step) {
    if (step == CAtEnd) std::fprintf(stderr, "ring differs from model: %s after the last operation\n", what);
    else std::fprintf(stderr, "ring differs from model: %s (operation %zu)\n", what, step);
    std::abort();
}

// What the ring must do, written as simply as possible.
struct TModel {
    // The bytes the ring should hold, oldest first.
    std::deque<uint8_t> Data;
    // Inserted text that found no frame end to follow; the next write that places it moves it into
    // Data.
    std::string Held;
    // Whether CheckBufferCleared must report true; while set, every peek or read of one or more
    // bytes must fail.
    bool Cleared = false;
    bool NoEOL = false;
    // Highest byte count since the ring was last empty or cleared.
    size_t Peak = 0;

    void Append(std::string_view s) {
        Data.insert(Data.end(), s.begin(), s.end());
        Grown();
    }
    void Grown() {
        if (Data.size() > Peak) Peak = Data.size();
    }
    void Drop(size_t n) {
        Data.erase(Data.begin(), Data.begin() + ptrdiff_t(n));
        // The peak falls back to zero only once everything has been taken out, not on a partial
        // drop.
        if (Data.empty()) Peak = 0;
    }
    // Fails on an empty piece or when the held text would not fit along with it. Held text is
    // placed only when it is pending and either nothing is stored or the piece holds a frame end.
    // Then it goes in front of the piece when Data is empty, or right behind the piece's first
    // frame end. Example: Data "ab", Held "X", piece "c\xBDd": p is 1, giving "abc\xBDXd".
    bool Write(std::string_view piece) {
        if (piece.empty()) return false;
        if (Held.empty() || (!Data.empty() && piece.find_first_of("\xBD\xBF") == std::string_view::npos)) {
            if (Data.size() + piece.size() > CSize) return false;
            Append(piece);
            return true;
        }
        if (Data.size() + piece.size() + Held.size() > CSize) return false;
        if (Data.empty()) {
            Append(Held);
            Append(piece);
        } else {
            const size_t p = piece.find_first_of("\xBD\xBF");
            Append(piece.substr(0, p + 1));
            Append(Held);
            Append(piece.substr(p + 1));
        }
        Held.clear();
        return true;
    }
    // Puts t just behind the last stored frame end, or at the end when nothing is stored or NoEOL
    // is set. With no frame end in Data it is held instead. The capacity check counts t but not
    // any text already held. Example: Data "a\xBDbc": the scan stops at k = 2, so the result is
    // "a\xBD" + t + "bc".
    bool Insert(std::string_view t) {
        if (Data.size() + t.size() > CSize) return false;
        if (Data.empty() || NoEOL) {
            Append(t);
            return true;
        }
        size_t k = Data.size();
        while (k > 0 && !IsFrameEnd(Data[k - 1])) --k;
        if (k == 0) {
            Held.append(t);
            return true;
        }
        Data.insert(Data.begin() + ptrdiff_t(k), t.begin(), t.end());
        Grown();
        return true;
    }
    // A zero-byte request always succeeds, even while Cleared is set.
    bool CanPeek(size_t n) const { return n == 0 || (!Cleared && Data.size() >= n); }
    bool Same(const uint8_t* p, size_t n) const {
        for (size_t i = 0; i < n; ++i)
            if (Data[i] != p[i]) return false;
        return true;
    }
};

// Takes operation arguments from the input; yields zeros once it is used up.
class TInput {
public:
    TInput(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
    bool Empty() const { return FPos >= FSize; }
    uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
    uint16_t Word() { return uint16_t(Byte() | (Byte() << 8)); }
    std::string_view Bytes(size_t n) {
        // Clamps n to the bytes left; the inner min keeps the subtraction from wrapping once FPos
        // has passed FSize.
        n = std::min(n, FSize - std::min(FPos, FSize));
        std::string_view s(reinterpret_cast<const char*>(FData + FPos), n);
        FPos += n;
        return s;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shared by all runs and sized one past the ring so a request of the whole ring still fits.
    static std::vector<uint8_t> scratch(CSize + 1);
    static std::string fill;
    // One storage for every run: a fresh 1 MiB block per input would spend most of
    // the time faulting in pages.
    alignas(TCircularBuffer) static unsigned char storage[sizeof(TCircularBuffer)];
    struct TDestroy {
        void operator()(TCircularBuffer* p) const { p->~TCircularBuffer(); }
    };
    // Constructs in the static storage each run; the deleter only runs the destructor, since that
    // storage must never be freed.
    std::unique_ptr<TCircularBuffer, TDestroy> ring(new (storage) TCircularBuffer(-1, nullptr, true));
    TModel m;
    TInput in(data, size);

    for (size_t step = 0; !in.Empty(); ++step) {
        const uint8_t op = in.Byte();
        // Most counts are a share of what is stored (up to all of it) or a few bytes
        // more, so that peeks and reads succeed and fail at the edges; with the top bit
        // set they are raw and large, to reach the ring's end and fill it.
        const bool big = op & 0x80;
        // Without the top bit, b below 0xF0 gives a share of the stored count; for example, 100
        // bytes and b = 119 gives 100*119/239 = 49, and b = 0xEF gives all 100. Values from 0xF0
        // up ask for 1 to 16 bytes more than stored. With the top bit, a word times 17 reaches up
        // to 1114095.
        auto amount = [&]() -> size_t {
            if (big) return size_t(in.Word()) * 17;
            const size_t b = in.Byte();
            return b < 0xF0 ? m.Data.size() * b / 0xEF : m.Data.size() + (b - 0xEF);
        };
        // Only the low four bits choose the operation; 14 and 15 fall to the count check.
        switch (op & 0x0F) {
            case 0: {
                const std::string_view s = in.Bytes(in.Byte());
                if (ring->WriteString(s) != m.Write(s)) Fail("WriteString", step);
                break;
            }
            case 1: {
                // With the top bit the length is multiplied by 33, so a single write can exceed
                // the whole ring.
                const size_t n = size_t(in.Word()) * (big ? 33 : 1);
                fill.assign(n, char(in.Byte()));
                if (ring->Write(reinterpret_cast<const uint8_t*>(fill.data()), n) != m.Write(fill)) Fail("Write", step);
                break;
            }
            case 2: {
                const std::string_view s = in.Bytes(in.Byte());
                const size_t start = in.Byte(), length = in.Byte();
                // start is 1-based; the model is written only when the range lies inside s, thanks
                // to the short-circuit.
                const bool valid = start > 0 && length > 0 && start - 1 + length <= s.size();
                const bool expected = valid && m.Write(s.substr(start - 1, length));
                if (ring->WriteAnsiString(s, start, length) != expected) Fail("WriteAnsiString", step);
                break;
            }
            case 3: {
                const size_t n = amount();
                const std::string got = ring->PeekAnsiString(n);
                if (m.CanPeek(n) ? got.size() != n || !m.Same(reinterpret_cast<const uint8_t*>(got.data()), n)
                                 : !got.empty())
                    Fail("PeekAnsiString", step);
                break;
            }
            case 4:
            case 5: {
                const size_t n = amount();
                const bool read = (op & 0x0F) == 5;
                const bool ok = read ? ring->Read(scratch.data(), n) : ring->Peek(scratch.data(), n);
                if (ok != m.CanPeek(n) || (ok && !m.Same(scratch.data(), n))) Fail("Peek/Read", step);
                if (ok && read) m.Drop(n);
                break;
            }
            case 6: {
                const size_t n = amount();
                const std::string got = ring->ReadAnsiString(n);
                // A zero-length ReadAnsiString must return nothing and drop nothing, unlike Peek
                // and Read of zero bytes, which succeed.
                const bool expected = n > 0 && m.CanPeek(n);
                if (expected ? got.size() != n || !m.Same(reinterpret_cast<const uint8_t*>(got.data()), n)
                             : !got.empty())
                    Fail("ReadAnsiString", step);
                if (expected) m.Drop(n);
                break;
            }
            case 7: {
                const size_t n = amount();
                // Skip is checked against the stored count alone; a pending Cleared flag does not
                // make it fail.
                const bool expected = m.Data.size() >= n;
                if (ring->Skip(n) != expected) Fail("Skip", step);
                if (expected) m.Drop(n);
                break;
            }
            case 8: {
                uint8_t c = 0;
                const bool expected = m.CanPeek(1);
                if (ring->PeekChar(c) != expected || (expected && c != m.Data.front())) Fail("PeekChar", step);
                break;
            }
            case 9: {
                const std::string_view s = in.Bytes(in.Byte());
                if (ring->InsertAnsiString(s) != m.Insert(s)) Fail("InsertAnsiString", step);
                break;
            }
            case 10:
                ring->Clear();
                // Clearing an empty ring does not set the flag that CheckBufferCleared reports.
                if (!m.Data.empty()) m.Cleared = true;
                m.Data.clear();
                m.Peak = 0;
                break;
            case 11:
                ring->SetReceivedDataIgnored();
                m.Cleared = true;
                break;
            case 12:
                if (ring->CheckBufferCleared() != m.Cleared) Fail("CheckBufferCleared", step);
                // Asking for the flag resets it, whatever the answer.
                m.Cleared = false;
                break;
            case 13:
                // Only with the top bit, so most inputs keep frame-end inserts; nothing turns
                // NoEOL off again.
                if (big) {
                    ring->SetNoEOL();
                    m.NoEOL = true;
                }
                break;
            default: {
                uint32_t count = 0, peak = 0;
                ring->GetCounts(count, peak);
                if (count != m.Data.size() || peak != m.Peak || ring->GetFreeSpace() != CSize - count)
                    Fail("counts", step);
                if (ring->HeldInsert() != m.Held) Fail("held insert", step);
                break;
            }
        }
    }

    // Whole contents at the end.
    ring->CheckBufferCleared();
    const uint32_t n = ring->GetCount();
    if (n != m.Data.size() || ring->GetPeak() != m.Peak) Fail("final counts", CAtEnd);
    if (!ring->Peek(scratch.data(), n) || !m.Same(scratch.data(), n)) Fail("final contents", CAtEnd);
    if (ring->HeldInsert() != m.Held) Fail("final held insert", CAtEnd);
    return 0;
}
