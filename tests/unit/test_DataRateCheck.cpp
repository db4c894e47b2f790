// The time-stamp and data-rate check of the decoders' state, and the measurement
// intervals of the gate indices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "devices/VQ_DecodeContext.h"
#include "devices/VQ_Header.h"

using namespace vq;

namespace {

// One row of the check: the report being checked (0x7016 for the 100 ms rows, 0x7015 for the 1 s
// rows, by their names), the header word that holds the gate index, the time-stamp count and the
// measurement count going in, the message expected back, and the time-stamp count expected
// afterwards.
struct Case {
    const char* what;
    int32_t currentID;
    int32_t headerID;
    uint32_t timestampCounter;
    uint32_t found; // LastDataCounter
    std::string message;
    uint32_t counterAfter;
};

// A header word with gate index g (bits 8-11); g >= 14 sets bit 1 (index + 13).
int32_t Header(int g) { return g >= 14 ? (((g - 13) & 0xF) << 8) | 0x2 : (g & 0xF) << 8; }

} // namespace

TEST(DataRateCheck, MessagesOfTheCheck) {
    // The expected counts come from the gate's interval. A 100 ms row at gate 1 (2 ms) expects 100
    // / 2 = 50, and a 1 s row at gate 3 (10 ms) expects 1000 / 10 = 100. An interval longer than
    // the stamp is measured over timestampCounter stamps: gate 9 (1000 ms) with 12 stamps of 100
    // ms is 1.2 s, past one interval, so 0 found is reported as missing. With 4 stamps and 0
    // found, the check waits and keeps the count at 4.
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
    vqtest::LogCapture log;
    // One state serves all rows in turn, and each row sets the fields below before its call.
    TDecodeState state;
    for (const auto& c : cases) {
        // Both first receptions are done and the first check is passed, so the call reports
        // instead of taking the first-check path tested next.
        state.FirstDataReceived = true;
        state.FirstTimestampReceived = true;
        state.FirstCheckFlag = false;
        state.CurrentID = c.currentID;
        state.HeaderID = c.headerID;
        state.timestampCounter = c.timestampCounter;
        state.LastDataCounter = c.found;
        // A non-empty start value shows that the call writes the message on every row, an empty
        // message included.
        std::string message = "stale";
        CheckDataPerSecondCounter(state, log.Index(), "Src[0]", false, message);
        EXPECT_EQ(message, c.message) << c.what;
        // 0 means the count was restarted. The rows that keep it are the waiting one, the one
        // beyond the tables, the ones with no valid header or no time stamp, and the early 1 s row
        // at gate 12.
        EXPECT_EQ(state.timestampCounter, c.counterAfter) << c.what;
    }
    // The 100 ms check's lines follow the prefix.
    EXPECT_TRUE(
        log.Contains("ERROR: Src[0].CheckDataPerSecondCounter failed: Measurement missing: expected 50, found 48"));
    // The 1 s check's error line carries no source prefix.
    EXPECT_TRUE(log.Contains("ERROR: CheckDataPerSecondCounter failed: Measurement missing: expected 100, found 99"));
}

TEST(DataRateCheck, FirstMismatchAfterAResetIsNeverReported) {
    vqtest::LogCapture log;
    // A looping file replay stays in its first check: it never reports.
    for (const bool loopingFile : {false, true}) {
        TDecodeState state;
        state.CurrentID = 0x1234;
        // ResetPhaseData sets HeaderID and LastDataID to CNoDataID, so the fields set after it
        // decide the check.
        state.ResetPhaseData();
        state.FirstDataReceived = true;
        state.FirstTimestampReceived = true;
        state.CurrentID = 0x7016;
        state.HeaderID = Header(1);
        state.LastDataID = Header(1); // a measurement came before this time stamp
        state.LastDataCounter = 10;
        std::string message;
        CheckDataPerSecondCounter(state, log.Index(), "Src[0]", loopingFile, message);
        EXPECT_EQ(message, "");
        // A looping replay keeps FirstCheckFlag set, so each later call is again a first check;
        // both paths clear LastDataCounter.
        EXPECT_EQ(state.FirstCheckFlag, loopingFile);
        EXPECT_EQ(state.LastDataCounter, 0u);
        // The next mismatch is reported unless the replay loops.
        state.LastDataCounter = 10;
        CheckDataPerSecondCounter(state, log.Index(), "Src[0]", loopingFile, message);
        EXPECT_EQ(message, loopingFile ? "" : "7F22: Measurement missing: expected 50, found 10");
    }
    EXPECT_TRUE(log.Contains("CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset"));
}

TEST(DataRateCheck, OneSecondStampIsRememberedAsLastData) {
    TDecodeState state;
    state.FirstDataReceived = true;
    state.FirstTimestampReceived = true;
    state.FirstCheckFlag = false;
    state.CurrentID = 0x7015;
    state.HeaderID = Header(9);
    state.LastDataCounter = 1;
    std::string message;
    CheckDataPerSecondCounter(state, -1, "Src[0]", false, message);
    // After a passing 0x7015 check, the stamp's own ID is kept as LastDataID.
    EXPECT_EQ(state.LastDataID, 0x7015);
}

TEST(DataRateCheck, MeasurementIntervals) {
    const int32_t expected[16] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, -1, -1};
    // Gates 0 to 13 step 1-2-5 from 1 ms to 20 s; gates 14 and 15, and -1, have no interval and
    // give -1.
    for (int g = 0; g < 16; ++g) EXPECT_EQ(MeasIntervalMsOfGate(g), expected[g]) << g;
    EXPECT_EQ(MeasIntervalMsOfGate(-1), -1);
    TDecodeState state;
    state.HeaderID = 0x0F00; // bits 8-11 = 15: no interval
    EXPECT_EQ(state.GetMeasIntervalMs(), -1);
    state.HeaderID = 0x0900;
    EXPECT_EQ(state.GetMeasIntervalMs(), 1000);
}

TEST(DataRateCheck, ResetsStartThePhaseAndTheChecksOver) {
    TDecodeState state;
    state.PhaseWhole[3] = 7;
    state.LastValue[3] = 1.5;
    state.LastExp[3] = 2;
    state.LastFlags[3] = 4;
    state.LastESPValue[3] = 2.5;
    state.LastDataID = 0x0900;
    state.HeaderID = 0x0900;
    state.FirstTimestampReceived = true;
    state.FirstDataReceived = true;
    state.FirstCheckFlag = false;
    state.timestampCounter = 3;
    state.dataCounter = 9;
    state.LastDataCounter = 8;
    // ResetDataTimestampChecks restarts the first-reception and counting state but keeps
    // LastDataCounter and the phase data; only ResetPhaseData clears those arrays and IDs.
    state.ResetDataTimestampChecks();
    EXPECT_FALSE(state.FirstTimestampReceived || state.FirstDataReceived);
    EXPECT_TRUE(state.FirstCheckFlag);
    EXPECT_EQ(state.timestampCounter + state.dataCounter, 0u);
    EXPECT_EQ(state.LastDataCounter, 8u); // kept for the next check
    EXPECT_EQ(state.PhaseWhole[3], 7);
    state.ResetPhaseData();
    EXPECT_EQ(state.PhaseWhole[3], 0);
    EXPECT_EQ(state.LastValue[3], 0.0);
    EXPECT_EQ(state.LastExp[3], 0);
    EXPECT_EQ(state.LastFlags[3], 0);
    EXPECT_EQ(state.LastESPValue[3], 0.0);
    EXPECT_EQ(state.LastDataID, CNoDataID);
    EXPECT_EQ(state.HeaderID, CNoDataID);
}

TEST(DataRateCheck, DataOrTimestampReports) {
    TDecodeState state;
    for (int32_t id : {0x0000, 0x6FFF, 0x7015, 0x7016, 0x7114, 0x7115}) {
        state.CurrentID = id;
        EXPECT_TRUE(state.IsDataOrTimestampReport()) << id;
    }
    for (int32_t id : {0x7000, 0x7001, 0x7F51, 0x8000}) {
        state.CurrentID = id;
        EXPECT_FALSE(state.IsDataOrTimestampReport()) << id;
    }
}
