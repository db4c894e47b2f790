// The ESP stream cases that every transport's test runs through the exports: junk of 0
// to 40 bytes before frames (a started magic is kept, so junk costs only itself),
// two-value frames (a multiple of 16 bytes), a stream that begins anywhere inside its
// first frame, debug frames between the data, frames cut 1 to 4 bytes short before a
// whole one (a restart: read to its length, the cut frame ends in the next frame's magic,
// begun or whole), 16-byte idle frames cut after 12 to 15 bytes, and a header saying 25
// values that the next frame follows closely. Each case gives the bytes a counter sends
// and the report lines the host must read from them, once and in order: a cut frame is
// lost, nothing else.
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
    size_t CutShort = 0; // every fourth frame goes out this many bytes short (lost)
    size_t IdleCut = 0; // an idle frame cut to this many bytes before every fourth frame
    size_t BadHeader = 0; // this many bytes of a header saying 25 values before every fourth frame
};

// The rows of cut frames and bad headers (every transport's table has them).
inline std::vector<EspStreamCase> EspCutCases() {
    std::vector<EspStreamCase> cases;
    for (size_t n = 1; n <= 4; ++n) cases.push_back({.Name = "frame cut short", .CutShort = n});
    for (size_t n = 12; n <= 15; ++n) cases.push_back({.Name = "idle frame cut", .IdleCut = n});
    // From 6 bytes on the header holds its value count; from 16 on a reader that drops
    // the whole header would not lose the frame behind it.
    for (size_t n : {6, 15}) cases.push_back({.Name = "header saying 25 values", .BadHeader = n});
    return cases;
}

// What goes on the line before every fourth frame: junk, a cut idle frame or the start of
// a header saying 25 values.
inline std::string EspBytesBefore(const EspStreamCase& c) {
    std::string out(c.Junk, '\x55');
    out += EncodeTransmitFrame({.Type = '}', .Info = 7}).substr(0, c.IdleCut);
    out += EncodeTransmitFrame({.Type = 'p', .ValueCount = 25, .Info = 0x7EFF}).substr(0, c.BadHeader);
    return out;
}

// Cuts every fourth frame as the case says; true when it still goes out whole.
inline bool EspWhole(const EspStreamCase& c, std::string& frame) {
    frame.resize(frame.size() - c.CutShort);
    return c.CutShort == 0;
}

inline std::vector<EspStreamCase> EspStreamCaseTable() {
    std::vector<EspStreamCase> cases;
    for (size_t n = 0; n <= 40; ++n) cases.push_back({.Name = "junk", .Junk = n});
    for (size_t n : {13, 14, 15, 29}) cases.push_back({.Name = "junk, two values", .Junk = n, .TwoValues = true});
    for (size_t at = 1; at < 24; at += 2) cases.push_back({.Name = "starts inside a frame", .StartInside = at});
    cases.push_back({.Name = "debug frames", .Debug = true});
    for (const EspStreamCase& c : EspCutCases()) cases.push_back(c);
    return cases;
}

inline std::string EspStreamCaseName(const EspStreamCase& c) {
    return std::string(c.Name) + " " + std::to_string(c.Junk) + "/" + std::to_string(c.StartInside) + "/" +
           std::to_string(c.CutShort + c.IdleCut + c.BadHeader);
}

struct EspStream {
    std::string Bytes;
    std::vector<std::string> Lines; // the data frames' report lines
};

// `frames` data frames from buffer pointer 0x100 on; the junk (or what the case sends in
// its place) goes before frame k where k % 4 == junkAt, and such a frame is the one cut.
inline EspStream BuildEspStream(const EspStreamCase& c, size_t frames, size_t junkAt) {
    EspStream s;
    uint32_t ptr = 0x100;
    for (size_t k = 0; k < frames; ++k) {
        std::string payload = PrefixedText("n=" + std::to_string(k));
        if (c.TwoValues) payload.resize(16, '\0');
        std::string f = EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = ptr, .Payload = payload});
        ptr += uint32_t(f.size() / 4);
        const bool whole = k % 4 != junkAt || EspWhole(c, f);
        if (k == 0 && c.StartInside) f.erase(0, c.StartInside);
        else if (whole) s.Lines.push_back("7EFFn=" + std::to_string(k));
        if (k % 4 == junkAt) s.Bytes += EspBytesBefore(c);
        s.Bytes += f;
        if (c.Debug && k % 3 == 1) s.Bytes += EncodeTransmitFrame({.Type = '~', .Payload = std::string(8, 'd')});
    }
    return s;
}

} // namespace vqtest
