// The source's time-stamp and data-rate check and its measurement intervals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/VQ_Source.h"

using namespace vq;

namespace {

// One check's input and outcome: stamp and header words, stamp count before the check,
// measurements found, the expected message (empty for none) and the stamp count expected after it.
struct Case {
    const char* what;
    int32_t currentID;
    int32_t headerID;
    uint32_t timestampCounter;
    uint32_t found; // LastDataCounter
    std::string message;
    // Nonzero only where the count is kept: a slow gate still waiting, or a check that is skipped
    // (gate beyond the tables, header 0x10000, or a CurrentID the cases treat as not a stamp).
    uint32_t counterAfter;
};

// A header word with gate index g (bits 8-11); g >= 14 sets bit 1 (index + 13).
int32_t Header(int g) { return g >= 14 ? (((g - 13) & 0xF) << 8) | 0x2 : (g & 0xF) << 8; }

} // namespace

// Expected counts in these cases are the stamp period over the gate interval. A 100 ms stamp over
// gate 1's 2 ms gives 50, and 1 s over gate 3's 10 ms gives 100. Where the gate interval is longer
// than the period, stamps are counted until it has passed: at gate 9 (1000 ms), 12 stamps of 100
// ms give "after 1.2s".
TEST(SourceDataChecks, MessagesOfTheCheck) {
    const std::vector<Case> cases = {
        {"100 ms, gate 1, too few", 0x7016, Header(1), 0, 48, "7F22: Measurement missing: expected 50, found 48", 0},
        {"100 ms, gate 1, too many", 0x7016, Header(1), 3, 52, "7F22: Timestamp missing: expected 50, found 52", 0},
        {"100 ms, gate 6, right", 0x7016, Header(6), 4, 1, "", 0},
        {"100 ms, gate 9, early measurement", 0x7016, Header(9), 5, 1,
         "7F22: Timestamp missing: 1 measurements, found after 500ms", 0},
        {"100 ms, gate 11, after 1.2 s", 0x7016, Header(11), 12, 1,
         "7F22: Timestamp missing: 1 measurements, found after 1.2s", 0},
        {"100 ms, gate 9, late", 0x7016, Header(9), 12, 0, "7F22: Measurement missing: expected 1, found 0 after 1.2s",
         0},
        {"100 ms, gate 9, nothing yet", 0x7016, Header(9), 4, 0, "", 4},
        {"1 s, gate 3, too few", 0x7015, Header(3), 0, 99, "7F22: Measurement missing: expected 100, found 99", 0},
        {"1 s, gate 9, right", 0x7015, Header(9), 0, 1, "", 0},
        {"1 s, gate 12, early", 0x7015, Header(12), 5, 2, "7F22: Timestamp missing: 2 measurements found after 5s", 5},
        {"1 s, gate 12, late", 0x7015, Header(12), 10, 0, "7F22: Measurement missing: expected 1, found 0 after 10s",
         0},
        {"gate beyond the tables", 0x7016, Header(14), 3, 7, "", 3},
        {"no valid header", 0x7016, 0x10000, 3, 7, "", 3},
        {"not a time stamp", 0x7114, Header(1), 3, 7, "", 3},
    };
    // One source serves all cases, so every field the check reads is set again in each round.
    TSourceItem source(0, nullptr, false);
    for (const auto& c : cases) {
        source.FirstDataReceived = true;
        source.FirstTimestampReceived = true;
        source.FirstCheckFlag = false;
        source.CurrentID = c.currentID;
        source.HeaderID = c.headerID;
        source.timestampCounter = c.timestampCounter;
        source.LastDataCounter = c.found;
        // The "stale" seed shows that the check writes the message even when it has nothing to
        // report.
        std::string message = "stale";
        source.CheckDataPerSecondCounter(message);
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(source.timestampCounter, c.counterAfter) << c.what;
    }
}

TEST(SourceDataChecks, FirstMismatchAfterAResetIsNeverReported) {
    TSourceItem source(0, nullptr, false);
    // After ResetPhaseData the first mismatch is swallowed: the check clears FirstCheckFlag and
    // zeroes LastDataCounter instead of writing a message.
    source.ResetPhaseData();
    source.FirstDataReceived = true;
    source.FirstTimestampReceived = true;
    source.CurrentID = 0x7016;
    source.HeaderID = Header(1);
    source.LastDataID = Header(1); // a measurement came before this time stamp
    source.LastDataCounter = 10;
    std::string message;
    source.CheckDataPerSecondCounter(message);
    EXPECT_EQ(message, "");
    EXPECT_FALSE(source.FirstCheckFlag);
    EXPECT_EQ(source.LastDataCounter, 0u);
    // The next mismatch is reported.
    source.LastDataCounter = 10;
    // The message is still empty from the first call, so a nonempty result here comes from this
    // second check.
    source.CheckDataPerSecondCounter(message);
    EXPECT_EQ(message, "7F22: Measurement missing: expected 50, found 10");
}

TEST(SourceDataChecks, OneSecondStampIsRememberedAsLastData) {
    TSourceItem source(0, nullptr, false);
    source.FirstDataReceived = true;
    source.FirstTimestampReceived = true;
    source.FirstCheckFlag = false;
    source.CurrentID = 0x7015;
    source.HeaderID = Header(9);
    source.LastDataCounter = 1;
    std::string message;
    source.CheckDataPerSecondCounter(message);
    // Besides checking the count, the check stores the stamp word itself as LastDataID when it is
    // the one-second stamp.
    EXPECT_EQ(source.LastDataID, 0x7015);
}

TEST(SourceDataChecks, MeasurementIntervals) {
    const int32_t expected[16] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, -1, -1};
    // Gates 14 and 15 and negative gates have no interval and give -1.
    for (int g = 0; g < 16; ++g) EXPECT_EQ(MeasIntervalMsOfGate(g), expected[g]) << g;
    EXPECT_EQ(MeasIntervalMsOfGate(-1), -1);
    TSourceItem source(0, nullptr, false);
    source.HeaderID = 0x0F00; // bits 8-11 = 15: no interval
    EXPECT_EQ(source.GetMeasIntervalMs(), -1);
    // Bits 8-11 hold 9, and gate 9's interval is 1000 ms.
    source.HeaderID = 0x0900;
    EXPECT_EQ(source.GetMeasIntervalMs(), 1000);
}

TEST(SourceLogin, CommandCarriesMaskedUserAndRandomInTheLoginOrder) {
    const std::string cmd = BuildLoginCommand(0x01020304, 0xA1B2C3D4);
    ASSERT_EQ(cmd.size(), 10u);
    EXPECT_EQ(uint8_t(cmd[0]), 0x85);
    EXPECT_EQ(uint8_t(cmd[1]), 0x12);
    // After the two leading bytes the masked user word and the random word alternate, each from
    // its high byte down: for example, byte 3 is 0xA1 and byte 9 is 0xD4.
    const uint32_t masked = 0x01020304u ^ 0x5A17C3E9u;
    const uint8_t expected[8] = {uint8_t(masked >> 24), 0xA1, uint8_t(masked >> 16), 0xB2,
                                 uint8_t(masked >> 8),  0xC3, uint8_t(masked),       0xD4};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(cmd[2 + i]), expected[i]) << i;
}
