// Feeds byte streams to the ESP report reading, once whole and once in pieces. Aborts
// when
// - a call neither takes bytes, nor yields a report or an error, nor waits for bytes
//   that have not arrived (checked at the end: zero bytes are added until the reading
//   moves again; a reading that still does not move is stuck);
// - calls keep yielding without taking bytes (more than the reports one frame can
//   hold back);
// - the reports of the two runs differ (how the bytes arrive must not change them);
// - the transports' frame reader takes no bytes in a step, holds a frame's worth, or
//   finds other frames when the same bytes arrive in pieces;
// and, through the sanitizers, on any crash or bad memory access.
//
// Input: byte 0 holds switches (bit 0: a version report goes first, bit 1: the rest
// describes frames instead of being the stream itself), byte 1 the firmware's minor
// number, byte 2 the piece size; the rest is the stream or its description.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FramingProgress.h"
#include "devices/VQ_EspFrameReader.h"
#include "devices/VQ_TransmitReport.h"

using namespace vq;

namespace {

using fuzzcheck::Fail;

fuzzcheck::Reading Open() {
    vqtest::ScriptedDevice::Options o;
    o.Type = VQ_CDC;
    o.Peer = ptESP;
    fuzzcheck::Reading r = fuzzcheck::Open(o);
    r.MaxSavedReports = 3;
    return r;
}

// ---- Building frames from a description

class Input {
public:
    Input(const uint8_t* p, size_t n) : FP(p), FN(n) {}
    bool Empty() const { return FN == 0; }
    uint8_t Byte() {
        if (FN == 0) return 0;
        --FN;
        return *FP++;
    }
    uint32_t Bytes(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    std::string_view Take(size_t n) {
        if (n > FN) n = FN;
        std::string_view s(reinterpret_cast<const char*>(FP), n);
        FP += n;
        FN -= n;
        return s;
    }

private:
    const uint8_t* FP;
    size_t FN;
};

std::string Encode(TTransmitReport f) {
    std::memcpy(f.Magic.data(), TTransmitReport::CMagic.data(), 4);
    f.Control &= 0x00FFFFFF;
    unsigned sum = 0;
    for (char c : f.ToBytes()) sum += uint8_t(c);
    f.Control |= uint32_t(uint8_t(-sum)) << 24;
    return f.ToBytes();
}

std::string VersionFrame(uint8_t minor) {
    TTransmitReport f;
    const std::string fw = std::to_string(minor % 20);
    f.SetTextMessage("HF / 1234ABCD 1 / FW: A-1." + std::string(fw.size() < 2 ? "0" : "") + fw +
                     " 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0");
    f.Info = 0x7001;
    return Encode(f);
}

std::string Describe(Input& in) {
    static const uint16_t messages[] = {0x7001, 0x7020, 0x7022, 0x7F51, 0x7FF2, 0x7FF8, 0x7FF9, 0x7F21};
    std::string out;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        if (op < 0x30) {
            out += in.Take(op & 0x0F); // bytes that are no frame
            continue;
        }
        TTransmitReport f;
        const uint8_t type = in.Byte();
        switch (op & 3) {
            case 0:
                f.Type = uint8_t(type & 0x6F);
                f.Info = uint16_t(in.Bytes(2) % 20000);
                break;
            case 1:
                f.Type = 'p';
                f.Info = messages[type % 8];
                break;
            case 2:
                f.Type = 'r';
                f.Info = uint16_t(in.Bytes(2) % 20000);
                break;
            default:
                f.Type = type % 4 == 0 ? '}' : type;
                f.Info = uint16_t(in.Bytes(2));
                break;
        }
        f.ValueCount = uint8_t(in.Byte() % 25);
        if (op & 4) f.ValueCount = uint8_t(f.ValueCount % 4); // short frames mostly
        f.Flags = (op & 8) ? in.Bytes(4) : 0;
        const std::string_view values = in.Take(f.ValuesSize());
        std::memcpy(f.Values.data(), values.data(), values.size());
        std::string frame = Encode(f);
        if ((op & 0xF0) == 0xF0) frame.resize(frame.size() / 2); // a frame cut short
        out += frame;
    }
    return out;
}

std::vector<std::string> Run(std::string_view stream, size_t piece) {
    return fuzzcheck::Run(Open(), stream, piece, {64u, 4096u});
}

// The transports' frame reader on the same stream: every step takes bytes or waits, held
// bytes stay below one piece and one frame, and the frames do not depend on the pieces.
std::vector<std::string> Frames(std::string_view stream, size_t piece) {
    TVQ_EspFrameReader reader;
    std::vector<std::string> frames;
    std::string out;
    TTransmitReport frame;
    for (size_t at = 0; at <= stream.size(); at += piece) {
        reader.Append(stream.substr(at, piece));
        for (;;) {
            const size_t held = reader.Held().size();
            const TVQ_EspFrameReader::TStep step = reader.Next(out, frame);
            if (step == TVQ_EspFrameReader::esNeedMore) {
                if (reader.Held().size() != held || reader.Missing() == 0) Fail("waiting changed the held bytes");
                break;
            }
            if (out.empty() || reader.Held().size() + out.size() != held) Fail("a step took no bytes");
            if (step == TVQ_EspFrameReader::esFrame) frames.push_back(out);
        }
        if (reader.Held().size() >= TTransmitReport::MaxFrameSize) Fail("the frame reader holds more than a frame");
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t switches = data[0];
    const size_t piece = data[2] % 64 + 1;
    std::string stream;
    if (switches & 1) stream = VersionFrame(data[1]);
    if (switches & 2) {
        Input in(data + 3, size - 3);
        stream += Describe(in);
    } else {
        stream.append(reinterpret_cast<const char*>(data) + 3, size - 3);
    }
    if (Frames(stream, stream.size() + 1) != Frames(stream, piece)) Fail("frames depend on how the bytes arrive");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> whole = Run(stream, stream.size() + 1);
    const std::vector<std::string> pieces = Run(stream, piece);
    // The missing-data alarm goes by the clock: compare only runs well within its 5 s.
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(4) && whole != pieces)
        Fail("reports depend on how the bytes arrive");
    return 0;
}
