// The recording the report-path benchmarks replay: USB-framed 24-channel frequency
// reports of a Coldfire counter (7-byte values, gate index 3), as a binary recording file.
// Header-only.
#pragma once
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/App_Tools.h"

namespace vqbench {

constexpr int kChannels = 24;
constexpr uint16_t kId = 0x2300; // frequency, gate index 3 (10 ms)
constexpr int kExponent = 15;
constexpr int kPlaces = 12; // decimals of a frequency field with this exponent

// A Coldfire value: exponent nibble and 52-bit mantissa, big-endian, 7 bytes.
inline void PutValue(std::string& out, uint64_t mantissa) {
    out.push_back(char((kExponent << 4) | ((mantissa >> 48) & 0x0F)));
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(char((mantissa >> shift) & 0xFF));
}

inline uint64_t Mantissa(size_t report, int channel) {
    return 104857600000000ull + report * 37 + uint64_t(channel) * 1000;
}

// The value a field shows: M x 2^(E - 35) / D with D = 10 ms for gate index 3.
inline double Value(size_t report, int channel) {
    return std::ldexp(double(Mantissa(report, channel)), kExponent - 35) / 10.0;
}

// Writes `reports` reports to file and returns its path.
inline std::string WriteRecording(const std::filesystem::path& file, size_t reports) {
    std::ofstream out(file, std::ios::binary);
    std::string payload, chunk;
    for (size_t i = 0; i < reports; ++i) {
        payload.clear();
        payload.push_back(char(kId >> 8));
        payload.push_back(char(kId & 0xFF));
        for (int c = 0; c < kChannels; ++c) PutValue(payload, Mantissa(i, c));
        chunk += vq::EncodeUsbFrame(payload);
        if (chunk.size() > (1u << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    return file.string();
}

} // namespace vqbench
