/*
 * Tests three helpers: the conversion of millisecond counts to date-time day fractions, the
 * millisecond span between two date-times, and a check of two-byte command strings against a fixed
 * set of second bytes. Each test is a table of cases or an exhaustive loop; only MilliSecondsSince
 * reads the clock.
 */
#include "core/App_Helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "core/App_Tools.h"

using namespace vq;

TEST(AppHelpers, MsToDateTime) {
    struct Case {
        int64_t ms;
        double days;
    };
    const Case cases[] = {{86400000, 1.0}, {-43200000, -0.5}, {0, 0.0}, {3600000, 1.0 / 24}, {1, 1.0 / 86400000}};
    // A day is 86400000 ms, so 86400000 gives 1.0 and -43200000 gives -0.5.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(MsToDateTime(c.ms), c.days) << c.ms;
}

TEST(AppHelpers, MilliSecondsBetweenCutsTheFractionAndIgnoresOrder) {
    const double base = 45377.5;
    struct Case {
        double spanMs;
        int64_t ms;
    };
    // The span is cut, not rounded, toward zero: 1.5 ms gives 1, and 999.9 ms gives 999.
    const Case cases[] = {{1.5, 1}, {0.4, 0}, {999.9, 999}, {86400000.0, 86400000}, {0, 0}};
    for (const Case& c : cases) {
        double later = base + c.spanMs / 86400000.0;
        EXPECT_EQ(MilliSecondsBetween(later, base), c.ms) << c.spanMs;
        EXPECT_EQ(MilliSecondsBetween(base, later), c.ms) << c.spanMs;
    }
    const int64_t max = std::numeric_limits<int64_t>::max();
    // NaN, a span too large for int64 and infinity all saturate to the int64 maximum.
    EXPECT_EQ(MilliSecondsBetween(std::nan(""), base), max);
    EXPECT_EQ(MilliSecondsBetween(1e300, -1e300), max);
    EXPECT_EQ(MilliSecondsBetween(std::numeric_limits<double>::infinity(), 0), max);
}

TEST(AppHelpers, MilliSecondsSinceMeasuresAgainstTheLocalClock) {
    // 1.5 ms ahead: at most 1 plus the time the call itself took (an emulated or loaded
    // machine may be slow), and never negative.
    const double start = NowLocalTime();
    int64_t ahead = MilliSecondsSince(start + 1.5 / 86400000.0);
    const int64_t took = MilliSecondsBetween(NowLocalTime(), start);
    EXPECT_GE(ahead, 0);
    EXPECT_LE(ahead, 1 + took);
    // A second in the past: at least 1000 (the clock only moves on), within reason.
    int64_t past = MilliSecondsSince(NowLocalTime() - 1000.0 / 86400000.0);
    EXPECT_GE(past, 999);
    EXPECT_LT(past, 60000);
}

TEST(AppHelpers, IsToolsDataCommand) {
    const std::set<int> tools = {0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x40, 0x41, 0x42, 0x44};
    for (int second = 0; second < 256; ++second) {
        std::string cmd{char(0x85), char(second)};
        // Only a first byte of 0x85 with a second byte in the set counts. Bytes after the first
        // two are ignored.
        EXPECT_EQ(IsToolsDataCommand(cmd), tools.count(second) == 1) << std::hex << second;
        EXPECT_EQ(IsToolsDataCommand(cmd + "xyz"), tools.count(second) == 1) << std::hex << second;
        EXPECT_FALSE(IsToolsDataCommand(std::string{char(0x84), char(second)}));
    }
    // Fewer than two bytes never match. 0x3F lies between members of the set but is not one.
    EXPECT_FALSE(IsToolsDataCommand(std::string(1, char(0x85))));
    EXPECT_FALSE(IsToolsDataCommand(""));
    EXPECT_FALSE(IsToolsDataCommand(std::string{char(0x85), char(0x3F)}));
    EXPECT_TRUE(IsToolsDataCommand(std::string{char(0x85), char(0x44)}));
}
