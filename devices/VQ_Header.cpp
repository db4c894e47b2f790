/*
 * Turns a header word into TVQHeader's fields bit by bit, and maps the mode, gate, PPI and trim
 * codes to texts through fixed tables. GateIndexToIntervalMs derives a gate's interval from a
 * 1-2-5 series instead of a table. CheckDataPerSecondCounter runs at each time stamp. It compares
 * the measurements counted since the last stamp, or the stamps counted since the last measurement,
 * with the rate the last header's gate index gives. In the first-check phase it also restarts the
 * counters and drops any mismatch message.
 */
#include "devices/VQ_Header.h"

#include <array>
#include <limits>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_DecodeContext.h"

namespace vq {

namespace {

// Indexed by Mode; with 7 entries, mode 7 has no name.
constexpr std::array<std::string_view, 7> CModeNames = {
    "Phase", "Phase Average", "Frequency", "Frequency Avg.", "Phase Difference", "Phase Avg Diff.", "Raw Data"};

// Covers the extended gates up to index 19.
constexpr std::array<std::string_view, 20> CGateNames = {"1ms",   "2ms",   "5ms",  "10ms", "20ms",  "50ms", "100ms",
                                                         "200ms", "500ms", "1s",   "2s",   "5s",    "10s",  "20s",
                                                         "50s",   "100s",  "200s", "500s", "1000s", "2000s"};

constexpr std::array<std::string_view, 4> CPPINames = {"default", "control PPI", "----", "used"};
constexpr std::array<std::string_view, 4> CTrimNames = {"off", "Auto", "Trim", "used"};

// Measurements per 100 ms time stamp (up to gate 6) or time stamps per measurement.
constexpr uint32_t CTableA[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
// The same per one-second time stamp, turning at gate 9.
constexpr uint32_t CTableB[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};
// Matches GateIndexToIntervalMs for indices 0..13.
constexpr int32_t CMeasIntervalMs[14] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

} // namespace

// The qualified call runs this class's Decode directly.
TVQHeader::TVQHeader(uint16_t word) : Header(word) { TVQHeader::Decode(); }

void TVQHeader::Decode() {
    ModeValid = true;
    GateValid = true;
    // Checked before bit 15 is cleared, because afterwards 0xFFFF can no longer be told apart.
    if (Header == 0xFFFF) {
        ModeValid = false;
        GateValid = false;
    }
    LostData = (Header & 0x8000) != 0;
    // Header keeps the cleared word, so a second Decode reports LostData as false.
    Header &= 0x7FFF;
    const uint16_t w = Header;

    Mode = uint8_t((w >> 12) & 0x7);
    // Three bits give 0..7; only 7 is invalid.
    ModeValid = ModeValid && Mode < 7;

    const bool extended = (w & 0x0002) != 0;
    GateIndex = (w >> 8) & 0xF;
    if (GateIndex == 0 && extended) GateValid = false;
    // Example: bits 8-11 = 5 with bit 1 set gives 18, which is valid; 7 with bit 1 set gives 20,
    // which is invalid.
    if (GateIndex > 13) GateValid = false;
    if (extended) {
        GateIndex += 13;
        if (GateIndex > 19) GateValid = false;
    }
    // The largest decodable index, 15 + 13 = 28, gives 2 x 10^9 ms, which still fits int32.
    const int64_t interval = GateIndexToIntervalMs(GateIndex);
    IntervalMs =
        interval > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(interval);

    PPIControl = (w >> 6) & 0x3;
    // Bit 5 set means 5 MHz, clear means 10 MHz.
    RefFrequencyMHz = (w & 0x0020) ? 5 : 10;
    PPIControlCode = uint8_t((w >> 6) & 0x3);
    Switch4 = (w & 0x0010) != 0;
    TrimCode = uint8_t((w >> 4) & 0x3);
    Switch3 = (w & 0x0008) != 0;
    Scale = (w & 0x0001) ? 100000.0 : 1000.0;
    ScaleHigh = (w & 0x0001) != 0;

    // Broadband (bit 2) zeroes PPIControl and RefFrequencyMHz and sets Scale to 1. PPIControlCode
    // and ScaleHigh keep their raw bits.
    if (w & 0x0004) {
        Band = "BB";
        PPIControl = 0;
        RefFrequencyMHz = 0;
        Scale = 1.0;
    } else {
        Band = "NB";
    }
}

std::string_view TVQHeader::ModeToStr(uint8_t mode) { return mode < CModeNames.size() ? CModeNames[mode] : ""; }

std::string_view TVQHeader::GateIndexToStr(int32_t gateIndex) {
    return gateIndex >= 0 && size_t(gateIndex) < CGateNames.size() ? CGateNames[size_t(gateIndex)] : "";
}

// Example: index 10 gives 10 mod 3 = 1, so step 2, times 10^3 = 2000 ms, matching "2s". If the
// value would overflow, the result is capped at the int64 maximum.
int64_t TVQHeader::GateIndexToIntervalMs(int32_t gateIndex) {
    if (gateIndex < 0) return 0;
    static constexpr int64_t CSteps[3] = {1, 2, 5};
    int64_t v = CSteps[gateIndex % 3];
    for (int32_t i = 0; i < gateIndex / 3; ++i) {
        if (v > std::numeric_limits<int64_t>::max() / 10) return std::numeric_limits<int64_t>::max();
        v *= 10;
    }
    return v;
}

// The mask keeps any code inside the four-entry table; TrimToStr does the same.
std::string_view TVQHeader::PPIControlToStr(uint8_t code) { return CPPINames[code & 0x3]; }

std::string_view TVQHeader::TrimToStr(uint8_t code) { return CTrimNames[code & 0x3]; }

// ---- Measurement intervals and the data-rate check ------------------------------------

int32_t MeasIntervalMsOfGate(int32_t gateIndex) {
    // Extended gates (14 and above) get no interval.
    if (gateIndex < 0 || gateIndex > 13) return -1;
    return CMeasIntervalMs[gateIndex];
}

void CheckDataPerSecondCounter(TDecodeState& state, int32_t logIndex, std::string_view logPrefix, bool loopingFile,
                               std::string& message) {
    message.clear();
    const std::string where = std::string(logPrefix) + ".CheckDataPerSecondCounter";
    // Checks only once data and a time stamp have both been seen, and only at a 0x7015 or 0x7016
    // stamp.
    if (!state.FirstDataReceived || !state.FirstTimestampReceived ||
        (state.CurrentID != 0x7015 && state.CurrentID != 0x7016)) {
        LogWriteLn(logIndex, where +
                                 " NO data/timestamp checks: FirstDataReceived=" + BoolToStr(state.FirstDataReceived) +
                                 ", FirstTimestampReceived=" + BoolToStr(state.FirstTimestampReceived) +
                                 ", Header=" + IntToHex(uint32_t(state.CurrentID) & 0xFFFF, 4));
        return;
    }
    // 0x10000 lies outside 16 bits and marks that there is no usable header word.
    if (state.HeaderID == 0x10000) {
        LogWriteLn(logIndex, where + " NO data/timestamp checks:  invalid DataHeader");
        return;
    }
    // With bit 1 set, the index can exceed 13 and falls into the no-check branch below.
    const int32_t g = TVQHeader(uint16_t(state.HeaderID)).GateIndex;
    const uint32_t found = state.LastDataCounter;
    if (g < 0 || g > 13) {
        // The tables cover the gate indices 0..13 only.
        LogWriteLn(logIndex, where + " NO data/timestamp checks: gate index " + std::to_string(g));
    } else if (state.CurrentID == 0x7016) {
        const uint32_t a = CTableA[g];
        auto fail = [&](const std::string& text) {
            LogError(logIndex, where + " failed: " + text);
            message = "7F22: " + text;
        };
        // Several measurements per 100 ms stamp. Example: gate 4 expects 5; found 6 reports a
        // missing stamp and found 4 a missing measurement.
        if (g <= 6) {
            if (found != a)
                fail(std::string(found > a ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(a) +
                     ", found " + std::to_string(found));
            state.timestampCounter = 0;
        } else {
            // Gates 7..13: one measurement spans several stamps. Example: gate 8 has a = 5. With 3
            // stamps and 1 measurement the check fails, and with 5 stamps and 1 measurement it
            // passes; either way the counter restarts.
            const std::string t =
                state.timestampCounter < 10
                    ? std::to_string(state.timestampCounter * 100) + "ms"
                    : FloatToStr(double(state.timestampCounter) / 10.0, DefaultFormatSettings()) + "s";
            if (state.timestampCounter < a && found != 0) {
                fail("Timestamp missing: " + std::to_string(found) + " measurements, found after " + t);
            } else if (state.timestampCounter >= a && found != 1) {
                fail("Measurement missing: expected 1, found " + std::to_string(found) + " after " + t);
                state.timestampCounter = 0;
            }
            if (found == 1) state.timestampCounter = 0;
        }
    } else {
        // 0x7015 stamps use the per-second table. Example: gate 3 expects 100 measurements per
        // stamp.
        const uint32_t b = CTableB[g];
        auto fail = [&](const std::string& text) {
            LogError(logIndex, "CheckDataPerSecondCounter failed: " + text);
            message = "7F22: " + text;
        };
        if (g <= 9) {
            if (found != b)
                fail(std::string(found > b ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(b) +
                     ", found " + std::to_string(found));
            state.timestampCounter = 0;
        } else {
            // Each stamp counts as one second here.
            const std::string t = std::to_string(state.timestampCounter) + "s";
            if (state.timestampCounter < b && found != 0) {
                fail("Timestamp missing: " + std::to_string(found) + " measurements found after " + t);
            } else if (state.timestampCounter >= b && found != 1) {
                fail("Measurement missing: expected 1, found " + std::to_string(found) + " after " + t);
                state.timestampCounter = 0;
            }
            if (found == 1) state.timestampCounter = 0;
        }
    }
    if (state.FirstCheckFlag) {
        // The counters restart only while LastDataID is below 0x7000; the last step lifts it to
        // 0x7015 after each 0x7015 stamp.
        if (state.LastDataID < 0x7000) {
            state.timestampCounter = 0;
            state.LastDataCounter = 0;
            // For a looping replay the flag stays set here, so later checks keep dropping their
            // messages.
            if (loopingFile) {
                LogWriteLn(logIndex, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
            } else {
                state.FirstCheckFlag = false;
                LogWriteLn(logIndex, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
            }
        }
        // Mismatches found in the first-check phase are not reported.
        if (!message.empty()) {
            LogWriteLn(logIndex, "CheckDataPerSecondCounter ignore error message");
            message.clear();
        }
    }
    if (state.CurrentID == 0x7015) state.LastDataID = 0x7015;
}

} // namespace vq
