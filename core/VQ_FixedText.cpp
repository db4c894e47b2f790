#include "core/VQ_FixedText.h"

#include <array>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

constexpr int CMaxPlaces = 19; // 10^19 is the largest power of ten below 2^64

constexpr std::array<uint64_t, CMaxPlaces + 1> CPow10 = [] {
    std::array<uint64_t, CMaxPlaces + 1> t{};
    uint64_t p = 1;
    for (auto& v : t) {
        v = p;
        p *= 10;
    }
    return t;
}();

constexpr std::array<char, 200> CDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[size_t(2 * i)] = char('0' + i / 10);
        t[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return t;
}();

// a x b as a high and a low 64-bit half.
struct TU128 {
    uint64_t Hi;
    uint64_t Lo;
};

TU128 Multiply(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {uint64_t(p >> 64), uint64_t(p)};
#else
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
#endif
}

// Bit k (0..127) of x.
bool Bit(const TU128& x, int k) { return k < 64 ? (x.Lo >> k) & 1 : (x.Hi >> (k - 64)) & 1; }

// Any bit below bit k (0..127) of x is set.
bool AnyBelow(const TU128& x, int k) {
    if (k <= 64) return k == 64 ? x.Lo != 0 : (x.Lo & ((uint64_t(1) << k) - 1)) != 0;
    return x.Lo != 0 || (x.Hi & ((uint64_t(1) << (k - 64)) - 1)) != 0;
}

// x >> k for 1 <= k <= 127, where the result is known to lie below 2^64.
uint64_t ShiftDown(const TU128& x, int k) {
    if (k < 64) return (x.Lo >> k) | (x.Hi << (64 - k));
    return k == 64 ? x.Hi : x.Hi >> (k - 64);
}

} // namespace

uint64_t PowerOfTen(int n) { return CPow10[size_t(n)]; }

bool SplitFixedParts(double value, int places, TFixedParts& parts) {
    // -0.0 too is left to the caller: its text has a sign.
    if (places < 0 || places > CMaxPlaces || !(value >= 0) || std::signbit(value) || !(value < 18446744073709551616.0))
        return false;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = int((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int e = -1074; // subnormal
    if (biased != 0) {
        m |= uint64_t(1) << 52;
        e = biased - 1075;
    }
    if (e >= 0) { // a whole number below 2^64
        parts = {m << e, 0};
        return true;
    }
    const int s = -e; // bits below the point
    uint64_t whole = s < 64 ? m >> s : 0;
    const uint64_t below = s < 64 ? m & ((uint64_t(1) << s) - 1) : m;
    // The decimals: below x 10^places / 2^s, rounded. The product stays under 2^117, so
    // from s = 128 on it is under half of 2^s and rounds to 0.
    uint64_t frac = 0;
    if (s < 128) {
        const TU128 p = Multiply(below, CPow10[size_t(places)]);
        frac = ShiftDown(p, s);
        const uint64_t lastDigit = places > 0 ? frac : whole;
        if (Bit(p, s - 1) && (AnyBelow(p, s - 1) || (lastDigit & 1))) {
            if (places == 0) {
                ++whole;
            } else if (++frac == CPow10[size_t(places)]) {
                frac = 0;
                ++whole;
            }
        }
    }
    parts = {whole, frac};
    return true;
}

char* PutDigitsBackward(char* end, uint64_t value, int minDigits) {
    char* p = end;
    while (value >= 100) {
        const uint64_t pair = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, &CDigitPairs[size_t(2 * pair)], 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, &CDigitPairs[size_t(2 * value)], 2);
    } else {
        *--p = char('0' + value);
    }
    while (end - p < minDigits) *--p = '0';
    return p;
}

std::to_chars_result FixedToChars(char* first, char* last, double value, int places) {
    const bool negative = std::signbit(value);
    TFixedParts parts;
    if (!SplitFixedParts(negative ? -value : value, places, parts))
        return std::to_chars(first, last, value, std::chars_format::fixed, places);
    char digits[48];
    char* const end = digits + sizeof digits;
    char* p = end;
    if (places > 0) {
        p = PutDigitsBackward(p, parts.Frac, places);
        *--p = '.';
    }
    p = PutDigitsBackward(p, parts.Whole);
    if (negative) *--p = '-';
    const size_t n = size_t(end - p);
    if (size_t(last - first) < n) return {last, std::errc::value_too_large};
    std::memcpy(first, p, n);
    return {first + n, std::errc()};
}

} // namespace vq
