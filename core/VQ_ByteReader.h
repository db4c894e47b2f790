// TByteReader: a read-only view over bytes that came from a device, with a sticky
// overflow flag. Read the fields of a record one after the other and check Ok() once
// at the end: a read that would pass the end yields zeros (or an empty view), never
// touches memory outside the view, and marks the reader failed for good.
//
// Lengths are taken as 64-bit values so that a size word from the device can be passed
// in unchanged: nothing is narrowed to size_t (32 bits on the target) before it has
// been compared with what is there. A plain value; any thread, no allocation.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace vq {

class TByteReader {
public:
    explicit TByteReader(std::string_view bytes) : FData(bytes) {}
    explicit TByteReader(std::span<const uint8_t> bytes)
        : FData(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

    // False once any read or skip asked for more than was left.
    bool Ok() const { return !FOverflow; }
    size_t Position() const { return FPos; }
    size_t Remaining() const { return FData.size() - FPos; }
    bool Has(uint64_t n) const { return !FOverflow && n <= Remaining(); }

    uint8_t U8() { return uint8_t(Take(1, false)); }
    uint16_t U16LE() { return uint16_t(Take(2, false)); }
    uint32_t U32LE() { return uint32_t(Take(4, false)); }
    uint32_t U32BE() { return uint32_t(Take(4, true)); }
    uint64_t U64LE() { return Take(8, false); }

    // The next n bytes; an empty view (and the reader failed) when fewer are left.
    std::string_view Bytes(uint64_t n) {
        if (!Claim(n)) return {};
        std::string_view s = FData.substr(FPos, size_t(n));
        FPos += size_t(n);
        return s;
    }
    // Everything not read yet (an empty view once the reader failed).
    std::string_view Rest() {
        if (FOverflow) return {};
        std::string_view s = FData.substr(FPos);
        FPos = FData.size();
        return s;
    }
    void Skip(uint64_t n) {
        if (Claim(n)) FPos += size_t(n);
    }

private:
    bool Claim(uint64_t n) {
        if (FOverflow || n > Remaining()) {
            FOverflow = true;
            return false;
        }
        return true;
    }
    uint64_t Take(unsigned n, bool bigEndian) {
        if (!Claim(n)) return 0;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            const uint64_t b = uint8_t(FData[FPos + i]);
            v |= bigEndian ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
        FPos += n;
        return v;
    }

    std::string_view FData;
    size_t FPos = 0;
    bool FOverflow = false;
};

} // namespace vq
