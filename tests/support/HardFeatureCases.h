// Test helper: an ESP counter's answer to the hardware-feature request of the opening, and
// the cases of a line pulled before or after that answer, shared by the serial and the USB
// host tests. Header-only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vqtest {

struct HardFeatureCase {
    const char* Name;
    bool AnsweredBefore; // the answer came before the pull
    uint32_t Word;
};

// Not answered, then answered after the replug; answered before the pull, also with the
// word 0, which is an answer all the same.
inline std::vector<HardFeatureCase> HardFeatureCases() {
    return {
        {"not answered before the pull", false, 0x12345678},
        {"answered before the pull", true, 0x12345678},
        {"answered with 0 before the pull", true, 0},
    };
}

// The answer's payload (NVS record 'i' 5): a length byte and the word, low byte first.
inline std::string HardFeatureAnswerPayload(uint32_t word) {
    return std::string{'\x04', char(word), char(word >> 8), char(word >> 16), char(word >> 24)};
}

// The word as the library's log lines show it: eight upper-case hex digits.
inline std::string HardFeatureHex(uint32_t word) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", unsigned(word));
    return hex;
}

} // namespace vqtest
