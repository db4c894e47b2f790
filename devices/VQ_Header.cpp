#include "devices/VQ_Header.h"

#include <array>
#include <limits>

namespace vq {

namespace {

constexpr std::array<std::string_view, 7> CModeNames = {
    "Phase", "Phase Average", "Frequency", "Frequency Avg.", "Phase Difference", "Phase Avg Diff.", "Raw Data"};

constexpr std::array<std::string_view, 20> CGateNames = {"1ms",   "2ms",   "5ms",  "10ms", "20ms",  "50ms", "100ms",
                                                         "200ms", "500ms", "1s",   "2s",   "5s",    "10s",  "20s",
                                                         "50s",   "100s",  "200s", "500s", "1000s", "2000s"};

constexpr std::array<std::string_view, 4> CPPINames = {"default", "control PPI", "----", "used"};
constexpr std::array<std::string_view, 4> CTrimNames = {"off", "Auto", "Trim", "used"};

} // namespace

TVQHeader::TVQHeader(uint16_t word) : Header(word) { TVQHeader::Decode(); }

void TVQHeader::Decode() {
    ModeValid = true;
    GateValid = true;
    if (Header == 0xFFFF) {
        ModeValid = false;
        GateValid = false;
    }
    LostData = (Header & 0x8000) != 0;
    Header &= 0x7FFF;
    const uint16_t w = Header;

    Mode = uint8_t((w >> 12) & 0x7);
    ModeValid = ModeValid && Mode < 7;

    const bool extended = (w & 0x0002) != 0;
    GateIndex = (w >> 8) & 0xF;
    if (GateIndex == 0 && extended) GateValid = false;
    if (GateIndex > 13) GateValid = false;
    if (extended) {
        GateIndex += 13;
        if (GateIndex > 19) GateValid = false;
    }
    const int64_t interval = GateIndexToIntervalMs(GateIndex);
    IntervalMs =
        interval > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(interval);

    PPIControl = (w >> 6) & 0x3;
    RefFrequencyMHz = (w & 0x0020) ? 5 : 10;
    PPIControlCode = uint8_t((w >> 6) & 0x3);
    Switch4 = (w & 0x0010) != 0;
    TrimCode = uint8_t((w >> 4) & 0x3);
    Switch3 = (w & 0x0008) != 0;
    Scale = (w & 0x0001) ? 100000.0 : 1000.0;
    ScaleHigh = (w & 0x0001) != 0;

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

std::string_view TVQHeader::PPIControlToStr(uint8_t code) { return CPPINames[code & 0x3]; }

std::string_view TVQHeader::TrimToStr(uint8_t code) { return CTrimNames[code & 0x3]; }

} // namespace vq
