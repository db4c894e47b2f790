// The ESP stream cases that every transport's test runs through the exports: junk of 0
// to 40 bytes before frames (a started magic is kept, so junk costs only itself),
// two-value frames (a multiple of 16 bytes), a stream that begins anywhere inside its
// first frame, debug frames between the data, frames cut 1 to 4 bytes short before a
// whole one (a restart: read to its length, the cut frame ends in the next frame's magic,
// begun or whole), 16-byte idle frames cut after 12 to 15 bytes, a header saying 25
// values that the next frame follows closely, and frames cut short with junk right behind
// (read to its length, such a frame holds no magic: only its checksum tells it), also from
// counters that make one kind of report frame add up and not another (messages and
// measurements). Each case gives the bytes a counter sends and the report lines the host
// must read from them, once and in order: a cut frame is lost, nothing else; but a
// counter whose frames of a kind never add up cannot tell a frame of that kind cut and
// followed by junk, which then reaches the host (its cut lies in the padding of the
// frame's text, so its line reads as the frame's own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
    // JunkBehindCut bytes of junk right behind (lost unless the counter never makes frames
    // of its kind add up).
    size_t CutThenJunk = 0;
    size_t JunkBehindCut = 0;
    bool NoSum = false; // the counter never makes its messages add up
    // A counter that measures: its version report first, then a measurement before each
    // message (Between), or before the first CEspSumsShown messages measurements alone
    // (First). The frames cut are the measurements, or the messages with CutMessages.
    enum TMeasures : uint8_t { None, Between, First } Measures = None;
    bool NoSumData = false; // the counter never makes its measurements add up
    bool CutMessages = false;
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
    // Each kind of report frame is judged by its own record: messages that never add up
    // keep arriving beside measurements that do, also once eight measurements in a row
    // have shown that the counter sums them, and a measurement cut short with junk behind
    // is lost however the messages come; the same the other way round.
    cases.push_back({.Name = "measurements add up first, messages never, measurement cut, junk behind",
                     .CutThenJunk = 1,
                     .JunkBehindCut = 1,
                     .NoSum = true,
                     .Measures = EspStreamCase::First});
    cases.push_back({.Name = "measurements add up, messages never, measurement cut, junk behind",
                     .CutThenJunk = 1,
                     .JunkBehindCut = 1,
                     .NoSum = true,
                     .Measures = EspStreamCase::Between});
    cases.push_back({.Name = "messages add up, measurements never, message cut, junk behind",
                     .CutThenJunk = 3,
                     .JunkBehindCut = 3,
                     .Measures = EspStreamCase::Between,
                     .NoSumData = true,
                     .CutMessages = true});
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

// Message k as the case's counter sends it: without its checksum for NoSum.
inline std::string EspCaseFrame(const EspStreamCase& c, std::string frame) {
    if (c.NoSum) frame[15] = char(frame[15] + 1);
    return frame;
}

// The case cuts its messages (else its measurements).
inline bool EspCutsMessages(const EspStreamCase& c) { return c.Measures == EspStreamCase::None || c.CutMessages; }
// The case sends message k.
inline bool EspSendsMessage(const EspStreamCase& c, size_t k) {
    return c.Measures != EspStreamCase::First || k >= CEspSumsShown;
}

// True when frame k, one of every fourth frame that the case cuts, still reaches the host.
inline bool EspArrives(const EspStreamCase& c, size_t k) {
    if (c.CutThenJunk && k >= CEspSumsShown) return EspCutsMessages(c) ? c.NoSum : c.NoSumData;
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

// The measurement of frame k (k below 100), at the 1 s rate (the interval ends at each FPGA
// time k * 1000 + 999), and the line the host reads for it.
inline std::string EspMeasurement(size_t k, uint32_t ptr) {
    return EncodeTransmitFrame({.Type = 0x29,
                                .Info = uint16_t((k * 1000 + 999) % 20000),
                                .BufferPtr = ptr,
                                .Payload = DoublesLE({2500.25 + double(k)})});
}
inline std::string EspMeasurementLine(size_t k) {
    return "2900;             2.5" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "25000000";
}

// The lines of the cases: messages and measurements, not the lines the library adds.
inline bool IsEspCaseLine(std::string_view line) { return line.substr(0, 4) == "7EFF" || line.substr(0, 5) == "2900;"; }

// The bytes of frame k as the case's counter sends them from ring place ptr on (ptr moves
// behind them), message(p) giving its message at place p: for the cases that measure,
// the version report before frame 0 and the measurement before the message; cut: frame k
// is one of every fourth, cut as the case says.
template <class Message>
std::string EspCaseFrames(const EspStreamCase& c, size_t k, uint32_t& ptr, bool cut, Message message) {
    auto place = [&](std::string f) {
        ptr += uint32_t(f.size() / 4);
        return f;
    };
    std::string out;
    std::string data;
    if (c.Measures != EspStreamCase::None) {
        if (k == 0) {
            const std::string version = "HF1 / 1234ABCD 1 / FW: A-1.14 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";
            out += place(EspCaseFrame(
                c, EncodeTransmitFrame(
                       {.Type = 'p', .Info = 0x7001, .BufferPtr = ptr, .Payload = PrefixedText(version)})));
        }
        data = place(EspMeasurement(k, ptr));
        if (c.NoSumData) data[15] = char(data[15] + 1);
    }
    std::string text;
    if (EspSendsMessage(c, k)) text = place(message(ptr));
    if (cut) EspWhole(c, EspCutsMessages(c) ? text : data, k);
    return out + data + text;
}

// The lines the host reads for frame k (see EspCaseFrames).
inline std::vector<std::string> EspCaseLines(const EspStreamCase& c, size_t k, bool cut) {
    const bool lost = cut && !EspArrives(c, k);
    std::vector<std::string> lines;
    if (c.Measures != EspStreamCase::None && !(lost && !EspCutsMessages(c))) lines.push_back(EspMeasurementLine(k));
    if (EspSendsMessage(c, k) && !(lost && EspCutsMessages(c))) lines.push_back("7EFFn=" + std::to_string(k));
    return lines;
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
    std::vector<std::string> Lines; // the report lines of the messages and measurements
};

// `frames` frames from buffer pointer 0x100 on; the junk (or what the case sends in its
// place) goes before frame k where k % 4 == junkAt, and such a frame is the one cut.
inline EspStream BuildEspStream(const EspStreamCase& c, size_t frames, size_t junkAt) {
    EspStream s;
    uint32_t ptr = 0x100;
    for (size_t k = 0; k < frames; ++k) {
        std::string payload = PrefixedText("n=" + std::to_string(k));
        if (c.TwoValues) payload.resize(16, '\0');
        const bool cut = k % 4 == junkAt;
        std::string f = EspCaseFrames(c, k, ptr, cut, [&](uint32_t p) {
            return EspCaseFrame(c,
                                EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = p, .Payload = payload}));
        });
        if (k == 0 && c.StartInside) f.erase(0, c.StartInside);
        else
            for (std::string& line : EspCaseLines(c, k, cut)) s.Lines.push_back(std::move(line));
        if (cut) s.Bytes += EspBytesBefore(c);
        s.Bytes += f;
        if (c.Debug && k % 3 == 1) s.Bytes += EncodeTransmitFrame({.Type = '~', .Payload = std::string(8, 'd')});
    }
    return s;
}

} // namespace vqtest
