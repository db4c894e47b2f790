// The ESP stream cases that every transport's test runs through the exports: junk of 0
// to 40 bytes before frames (a started magic is kept, so junk costs only itself),
// two-value frames (a multiple of 16 bytes), a stream that begins anywhere inside its
// first frame, and debug frames between the data. Each case gives the bytes a counter
// sends and the report lines the host must read from them, once and in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameEncoder.h"

namespace vqtest {

struct EspStreamCase {
    const char* Name;
    size_t Junk = 0; // bytes of junk before every fourth frame
    size_t StartInside = 0; // the stream begins this many bytes into frame 0
    bool TwoValues = false;
    bool Debug = false; // a debug frame ('~') behind every third frame
};

inline std::vector<EspStreamCase> EspStreamCaseTable() {
    std::vector<EspStreamCase> cases;
    for (size_t n = 0; n <= 40; ++n) cases.push_back({.Name = "junk", .Junk = n});
    for (size_t n : {13, 14, 15, 29}) cases.push_back({.Name = "junk, two values", .Junk = n, .TwoValues = true});
    for (size_t at = 1; at < 24; at += 2) cases.push_back({.Name = "starts inside a frame", .StartInside = at});
    cases.push_back({.Name = "debug frames", .Debug = true});
    return cases;
}

inline std::string EspStreamCaseName(const EspStreamCase& c) {
    return std::string(c.Name) + " " + std::to_string(c.Junk) + "/" + std::to_string(c.StartInside);
}

struct EspStream {
    std::string Bytes;
    std::vector<std::string> Lines; // the data frames' report lines
};

// `frames` data frames from buffer pointer 0x100 on; the junk goes before frame k where
// k % 4 == junkAt.
inline EspStream BuildEspStream(const EspStreamCase& c, size_t frames, size_t junkAt) {
    EspStream s;
    uint32_t ptr = 0x100;
    for (size_t k = 0; k < frames; ++k) {
        std::string payload = PrefixedText("n=" + std::to_string(k));
        if (c.TwoValues) payload.resize(16, '\0');
        std::string f = EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = ptr, .Payload = payload});
        ptr += uint32_t(f.size() / 4);
        if (k == 0 && c.StartInside) f.erase(0, c.StartInside);
        else s.Lines.push_back("7EFFn=" + std::to_string(k));
        if (c.Junk && k % 4 == junkAt) s.Bytes += std::string(c.Junk, '\x55');
        s.Bytes += f;
        if (c.Debug && k % 3 == 1) s.Bytes += EncodeTransmitFrame({.Type = '~', .Payload = std::string(8, 'd')});
    }
    return s;
}

} // namespace vqtest
