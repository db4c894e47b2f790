// The ESP stream cases that every transport's test runs through the exports: junk of 0
// to 40 bytes before frames (a started magic is kept, so junk costs only itself),
// two-value frames (a multiple of 16 bytes), a stream that begins anywhere inside its
// first frame, debug frames between the data, frames cut 1 to 4 bytes short before a
// whole one (a restart: read to its length, the cut frame ends in the next frame's magic,
// begun or whole), 16-byte idle frames cut after 12 to 15 bytes, a header saying 25
// values that the next frame follows closely, and frames cut short with junk right behind
// (read to its length, such a frame holds no magic: only its checksum tells it). Each case
// gives the bytes a counter sends and the report lines the host must read from them, once
// and in order: a cut frame is lost, nothing else; but a counter whose frames never add up
// cannot tell a frame cut and followed by junk, which then reaches the host (its cut lies
// in the padding of the frame's text, so its line reads as the frame's own).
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
    // From frame CEspSumsShown on, every fourth frame goes out this many bytes short with
    // JunkBehindCut bytes of junk right behind (lost unless NoSum).
    size_t CutThenJunk = 0;
    size_t JunkBehindCut = 0;
    bool NoSum = false; // the counter never makes its frames add up
};

// The frames a counter has sent whole before its cut frames with junk behind: the reader
// has seen its frames add up by then (one frame more than the reader needs would leave
// the boundary untested).
constexpr size_t CEspSumsShown = 8;

// The rows of cut frames and bad headers (every transport's table has them).
inline std::vector<EspStreamCase> EspCutCases() {
    std::vector<EspStreamCase> cases;
    for (size_t n = 1; n <= 4; ++n) cases.push_back({.Name = "frame cut short", .CutShort = n});
    for (size_t n = 12; n <= 15; ++n) cases.push_back({.Name = "idle frame cut", .IdleCut = n});
    // From 6 bytes on the header holds its value count; from 16 on a reader that drops
    // the whole header would not lose the frame behind it.
    for (size_t n : {6, 15}) cases.push_back({.Name = "header saying 25 values", .BadHeader = n});
    // Junk as long as the cut: the window read for the cut frame ends right before the next
    // frame's magic (shorter junk leaves that magic begun at its end). Cuts of 1 and 3
    // bytes lie in the text's padding, 8 takes a whole value.
    for (size_t n : {1, 3, 8})
        cases.push_back({.Name = "frame cut short, junk behind", .CutThenJunk = n, .JunkBehindCut = n});
    cases.push_back({.Name = "frame cut short, more junk behind", .CutThenJunk = 3, .JunkBehindCut = 12});
    for (size_t n : {1, 3})
        cases.push_back({.Name = "no checksums, frame cut short, junk behind",
                         .CutThenJunk = n,
                         .JunkBehindCut = n,
                         .NoSum = true});
    cases.push_back({.Name = "no checksums, frame cut short, more junk behind",
                     .CutThenJunk = 3,
                     .JunkBehindCut = 12,
                     .NoSum = true});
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

// Frame k as the case's counter sends it: without its checksum for NoSum.
inline std::string EspCaseFrame(const EspStreamCase& c, std::string frame) {
    if (c.NoSum) frame[15] = char(frame[15] + 1);
    return frame;
}

// True when frame k, one of every fourth frame that the case cuts, still reaches the host.
inline bool EspArrives(const EspStreamCase& c, size_t k) {
    if (c.CutThenJunk && k >= CEspSumsShown) return c.NoSum;
    return c.CutShort == 0;
}

// Cuts frame k, one of every fourth frame, as the case says; true when its line still
// reaches the host.
inline bool EspWhole(const EspStreamCase& c, std::string& frame, size_t k) {
    frame.resize(frame.size() - c.CutShort);
    if (c.CutThenJunk && k >= CEspSumsShown) {
        frame.resize(frame.size() - c.CutThenJunk);
        frame += std::string(c.JunkBehindCut, '\x55');
    }
    return EspArrives(c, k);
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
           std::to_string(c.CutShort + c.IdleCut + c.BadHeader + c.CutThenJunk) + "+" +
           std::to_string(c.JunkBehindCut) + (c.NoSum ? " no sums" : "");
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
        std::string f =
            EspCaseFrame(c, EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = ptr, .Payload = payload}));
        ptr += uint32_t(f.size() / 4);
        const bool whole = k % 4 != junkAt || EspWhole(c, f, k);
        if (k == 0 && c.StartInside) f.erase(0, c.StartInside);
        else if (whole) s.Lines.push_back("7EFFn=" + std::to_string(k));
        if (k % 4 == junkAt) s.Bytes += EspBytesBefore(c);
        s.Bytes += f;
        if (c.Debug && k % 3 == 1) s.Bytes += EncodeTransmitFrame({.Type = '~', .Payload = std::string(8, 'd')});
    }
    return s;
}

} // namespace vqtest
