// TVQHeader: the 16-bit header word of a measurement report decoded into its fields
// (mode, gate time, input settings). A plain value; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

class TVQHeader {
public:
    // Stores the word and decodes it.
    explicit TVQHeader(uint16_t word);
    virtual ~TVQHeader() = default;
    // Fills the fields from Header (the word as given, bit 15 included).
    virtual void Decode();

    bool LostData = false; // bit 15
    int32_t IntervalMs = 0; // interval of the gate index
    uint16_t Header = 0; // the word, bit 15 cleared once decoded
    bool ModeValid = false; // mode below 7; false for 0xFFFF
    bool GateValid = false; // gate index 0..19 and consistent with bit 1
    uint8_t Mode = 0; // bits 12-14
    int32_t GateIndex = 0; // bits 8-11, + 13 when bit 1 is set
    int32_t PPIControl = 0; // bits 6-7; 0 in broadband
    bool ScaleHigh = false; // bit 0
    uint8_t RefFrequencyMHz = 0; // 5 or 10 (bit 5); 0 in broadband
    bool Switch4 = false; // bit 4
    bool Switch3 = false; // bit 3
    std::string Band; // "BB" or "NB"
    double Scale = 0; // 1000.0 or 100000.0 (bit 0); 1.0 in broadband
    uint8_t PPIControlCode = 0; // bits 6-7
    uint8_t TrimCode = 0; // bits 4-5

    // Texts of the fields, as the counter names them.
    // "Phase" ... "Raw Data" for 0..6; empty for 7 and above.
    static std::string_view ModeToStr(uint8_t mode);
    // "1ms" ... "2000s" for 0..19; empty otherwise.
    static std::string_view GateIndexToStr(int32_t gateIndex);
    // {1, 2, 5}[i mod 3] x 10^(i div 3) ms; 0 for a negative index.
    static int64_t GateIndexToIntervalMs(int32_t gateIndex);
    // "default", "control PPI", "----", "used".
    static std::string_view PPIControlToStr(uint8_t code);
    // "off", "Auto", "Trim", "used".
    static std::string_view TrimToStr(uint8_t code);
    // "Broadband" or "Narrowband".
    std::string_view BandLongText() const { return Band == "BB" ? "Broadband" : "Narrowband"; }
    static std::string_view SwitchToStr(bool on) { return on ? "ON" : "OFF"; }
};

using TVQ_Header = TVQHeader;

struct TDecodeState;

// Measurement interval in ms of a gate index 0..13; -1 for 14 and 15 and anything
// else (no pacing, no extension).
int32_t MeasIntervalMsOfGate(int32_t gateIndex);

// The data-rate check at a time stamp (state.CurrentID 0x7015 or 0x7016): the
// measurements counted since the last time stamp (LastDataCounter), or the time stamps
// counted since the last measurement (timestampCounter), against what the gate index of
// the last measurement's header word (HeaderID) makes. A mismatch gives message
// "7F22: " + its text, except while the first check after a reset runs: that check
// restarts the counters and ends the first-check phase (not for a looping file replay),
// and its message is dropped. Message is empty otherwise. Writes its log lines to
// logIndex; lines of the 100 ms check follow logPrefix.
void CheckDataPerSecondCounter(TDecodeState& state, int32_t logIndex, std::string_view logPrefix, bool loopingFile,
                               std::string& message);

} // namespace vq
