// The fixed-notation formatter of the report lines gives the text of
// std::to_chars(fixed, places) for every value: a table of the cases where rounding,
// carries and range limits lie, and a seeded sweep over values of every size.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/VQ_FixedText.h"

using namespace vq;

namespace {

std::string ToChars(double v, int places) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places);
    return std::string(buf, r.ptr);
}

std::string Ours(double v, int places) {
    char buf[400];
    auto r = FixedToChars(buf, buf + sizeof buf, v, places);
    EXPECT_EQ(r.ec, std::errc());
    return std::string(buf, r.ptr);
}

struct TCase {
    double Value;
    int Places;
    const char* Text;
};

TEST(FixedText, TableOfEdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const TCase cases[] = {
        {0.0, 3, "0.000"},
        {-0.0, 2, "-0.00"},
        {0.5, 0, "0"}, // ties go to the even digit
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {9.5, 0, "10"},
        {0.9999999, 3, "1.000"}, // the decimals carry into the whole part
        {99.9996, 3, "100.000"},
        {2.675, 2, "2.67"}, // the Double lies below 2.675
        {0.1, 19, "0.1000000000000000056"},
        {10000000.021168041974, 12, "10000000.021168041974"},
        {1e-20, 19, "0.0000000000000000000"},
        {4.9406564584124654e-324, 5, "0.00000"}, // the smallest subnormal
        {18446744073709549568.0, 2, "18446744073709549568.00"}, // the largest Double below 2^64
        {18446744073709551616.0, 1, "18446744073709551616.0"}, // 2^64: to_chars itself
        {1e22, 0, "10000000000000000000000"},
        {0.5, 20, "0.50000000000000000000"}, // more than 19 decimals: to_chars itself
        {-1234.5678, 2, "-1234.57"},
        {inf, 2, "inf"},
        {-inf, 2, "-inf"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ToChars(c.Value, c.Places), c.Text); // the table itself is right
        EXPECT_EQ(Ours(c.Value, c.Places), c.Text);
    }
    EXPECT_EQ(Ours(std::nan(""), 2), ToChars(std::nan(""), 2));
}

TEST(FixedText, PartsOfAValue) {
    TFixedParts p;
    ASSERT_TRUE(SplitFixedParts(12.005, 3, p)); // the Double lies just above 12.005
    EXPECT_EQ(p.Whole, 12u);
    EXPECT_EQ(p.Frac, 5u);
    ASSERT_TRUE(SplitFixedParts(0.9996, 3, p));
    EXPECT_EQ(p.Whole, 1u);
    EXPECT_EQ(p.Frac, 0u);
    EXPECT_FALSE(SplitFixedParts(-1.0, 3, p));
    EXPECT_FALSE(SplitFixedParts(-0.0, 3, p)); // its text has a sign
    EXPECT_FALSE(SplitFixedParts(18446744073709551616.0, 3, p));
    EXPECT_FALSE(SplitFixedParts(1.0, 20, p));
    EXPECT_FALSE(SplitFixedParts(std::nan(""), 3, p));
    char buf[8];
    EXPECT_EQ(std::string(PutDigitsBackward(buf + 8, 42, 5), buf + 8), "00042");
    EXPECT_EQ(std::string(PutDigitsBackward(buf + 8, 0), buf + 8), "0");
}

TEST(FixedText, ShortBufferAnswersAsToChars) {
    char a[8], b[8];
    const auto e = std::to_chars(a, a + 5, 123.456, std::chars_format::fixed, 3);
    const auto g = FixedToChars(b, b + 5, 123.456, 3);
    EXPECT_EQ(g.ec, e.ec);
    EXPECT_EQ(g.ptr - b, e.ptr - a);
}

TEST(FixedText, SeededSweepMatchesToChars) {
    std::mt19937_64 rng(25);
    int differences = 0;
    for (int i = 0; i < 300000 && differences < 10; ++i) {
        const uint64_t bits = rng();
        double v;
        switch (i % 4) {
            case 0: std::memcpy(&v, &bits, sizeof v); break; // any bit pattern
            case 1: v = std::ldexp(double(bits >> 11), int(rng() % 140) - 120); break; // every size
            case 2: v = std::ldexp(double(bits >> (11 + rng() % 50)), -int(rng() % 30)); break; // exact ties
            default: v = std::ldexp(double(bits >> 12), int(rng() % 16) - 35) / 10.0; break; // counter values
        }
        const int places = int(rng() % 22);
        for (double x : {v, -v}) {
            const std::string expected = ToChars(x, places), got = Ours(x, places);
            if (expected != got) {
                ++differences;
                ADD_FAILURE() << std::hexfloat << x << " with " << places << " places: " << expected << " / " << got;
            }
        }
    }
}

} // namespace
