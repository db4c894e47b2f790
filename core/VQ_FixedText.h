// Fixed-notation decimal text of Doubles, as the report lines show measurement values:
// the same text as std::to_chars(first, last, value, std::chars_format::fixed, places),
// at a fraction of its cost for the values counters deliver.
//
// A Double is m x 2^e with a whole number m below 2^53. Below 2^64 its whole part is
// m shifted, and its decimals are the bits below the point times 10^places, shifted:
// one 64 x 64-bit product, rounded to nearest with ties to even as to_chars rounds the
// exact binary value. Values outside that range (2^64 and more, not finite, more than
// 19 decimals) take std::to_chars itself, so the text never differs.
#pragma once
#include <charconv>
#include <cstdint>

namespace vq {

// A value rounded to a number of decimals: its whole part and its decimals as one
// number below 10^places (Frac 5 with 3 places stands for ".005").
struct TFixedParts {
    uint64_t Whole = 0;
    uint64_t Frac = 0;
};

// Splits a finite value 0 <= value < 2^64 (not -0.0) rounded to places (0 to 19)
// decimals; false (parts unchanged) for any other value or number of places.
bool SplitFixedParts(double value, int places, TFixedParts& parts);

// 10^n for n = 0..19.
uint64_t PowerOfTen(int n);

// The digits of value, written backwards so that they end just before end; at least
// minDigits of them, with leading zeros. Returns the first digit's place.
char* PutDigitsBackward(char* end, uint64_t value, int minDigits = 1);

// std::to_chars(first, last, value, std::chars_format::fixed, places), the same result
// and text for every value and every places >= 0.
std::to_chars_result FixedToChars(char* first, char* last, double value, int places);

} // namespace vq
