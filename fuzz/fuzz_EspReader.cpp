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
// With bit 2 of the switches the rest describes what a counter sends (whole frames,
// frames cut short by a restart and junk between frames) and only the frame reader runs;
// it aborts unless the reader finds exactly the frames sent whole, in order, whether the
// bytes come in pieces or as a serial line reads them (exactly the bytes still missing):
// a cut frame is lost, but never delivered, nor does it take the next frame with it. The
// counter may leave a frame's checksum out: such a frame arrives until the counter's
// frames of its kind (measurements, messages, 100 ms counter frames, heartbeats) have
// added up often enough in a row, and is dropped from then on. Junk comes right behind a
// cut frame only once the frames of its kind have added up that often (a cut report frame
// that kept its header); before that, or for other frames, no reader can tell such a
// frame from one whose counter does not sum its frames.
//
// Input: byte 0 holds switches (bit 0: a version report goes first, bit 1: the rest
// describes frames instead of being the stream itself, bit 2: the rest describes a
// counter's stream), byte 1 the firmware's minor number, byte 2 the piece size; the rest
// is the stream or its description.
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

// ---- What a counter sends, for the check against what the reader finds

// A counter's bytes: frames sent whole (with or without their checksum), frames cut short
// (a restart; the counter sends a frame next, or junk when the reader can tell, see above)
// and junk between frames. No byte but a magic's first is 'Z', so every magic, whole or
// begun, starts a frame that was sent.
struct CounterStream {
    std::string Bytes;
    std::vector<std::string> Whole; // the frames sent whole that reach the host, in order
    std::vector<size_t> CutAt; // where each frame cut short begins
};

std::string WithoutZ(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c == 'Z') c = '[';
    return out;
}

// Description: an op byte; op % 4 == 0: junk of op / 4 % 32 bytes that follow; else a
// frame: type, value count (mod 25), info (2 bytes), the values; op % 4 == 2 cuts it
// short, keeping 1 + (next byte mod its size - 1) bytes less than the whole; op % 4 == 3
// sends it whole without its checksum.
// The kind of report frame whose checksums the reader learns (4: no report frame).
size_t SumKind(const TTransmitReport& f) {
    return f.IsDataReport() ? 0 : f.IsMessage() ? 1 : f.IsCounter100ms() ? 2 : f.IsTypeBrace() ? 3 : 4;
}

CounterStream Counter(Input& in) {
    CounterStream s;
    bool afterCut = false;
    bool junkMayFollow = true; // junk behind a cut frame is told by its checksum
    // Per kind: frames adding up in a row, and whether that reached the reader's run.
    uint32_t run[5] = {};
    bool shown[5] = {};
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        if (op % 4 == 0) {
            const std::string junk = WithoutZ(in.Take(op / 4 % 32));
            if (!afterCut || junkMayFollow) s.Bytes += junk;
            continue;
        }
        TTransmitReport f;
        f.Type = uint8_t(WithoutZ(std::string(1, char(in.Byte())))[0]);
        f.ValueCount = uint8_t(in.Byte() % 25);
        const std::string info = WithoutZ(in.Take(2));
        for (size_t i = 0; i < info.size(); ++i) f.Info = uint16_t(f.Info | uint8_t(info[i]) << (8 * i));
        const std::string values = WithoutZ(in.Take(f.ValuesSize()));
        std::memcpy(f.Values.data(), values.data(), values.size());
        const bool summed = op % 4 != 3;
        auto encode = [&] {
            std::string e = Encode(f);
            if (!summed) e[15] = char(e[15] + 1);
            return e;
        };
        std::string frame = encode();
        while (frame.find('Z', 1) != std::string::npos) { // the checksum byte: other flags, another sum
            ++f.Flags;
            frame = encode();
        }
        const size_t kind = SumKind(f);
        afterCut = op % 4 == 2;
        if (afterCut) {
            s.CutAt.push_back(s.Bytes.size());
            frame.resize(frame.size() - 1 - in.Byte() % (frame.size() - 1));
            junkMayFollow = kind < 4 && shown[kind] && frame.size() >= TTransmitReport::HeaderSize;
        } else if (summed) {
            s.Whole.push_back(frame);
            if (kind < 4 && ++run[kind] >= TVQ_EspFrameReader::CSumRun) shown[kind] = true;
        } else {
            if (kind == 4 || !shown[kind]) s.Whole.push_back(frame);
            run[kind] = 0;
        }
        s.Bytes += frame;
    }
    // A last frame and a frame's worth of quiet bytes, so that the reader can decide on
    // every frame before it (the last cut one waits for the bytes its header announces).
    TTransmitReport last;
    last.Type = '}';
    s.Whole.push_back(Encode(last));
    s.Bytes += s.Whole.back() + std::string(TTransmitReport::MaxFrameSize, '\0');
    return s;
}

// True when a cut frame, read to the length its header gives, adds up all the same: an
// 8-bit checksum cannot tell it from a frame, no reader can, so the input checks nothing.
bool CutAddsUp(const CounterStream& s) {
    for (size_t at : s.CutAt) {
        const std::string_view rest = std::string_view(s.Bytes).substr(at);
        TTransmitReport h;
        if (rest.size() < TTransmitReport::HeaderSize || !h.FromBytes(rest, true) || rest.size() < h.FrameSize())
            continue;
        if (h.FromBytes(rest.substr(0, h.FrameSize())) && h.HasGoodCheckSum()) return true;
    }
    return false;
}

std::vector<std::string> Run(std::string_view stream, size_t piece) {
    return fuzzcheck::Run(Open(), stream, piece, {64u, 4096u});
}

// The transports' frame reader on the same stream: every step takes bytes or waits, held
// bytes stay below one piece and one frame, and the frames do not depend on the pieces.
// Piece 0: each time exactly the bytes still missing, as the serial line reads them.
std::vector<std::string> Frames(std::string_view stream, size_t piece) {
    TVQ_EspFrameReader reader;
    std::vector<std::string> frames;
    std::string out;
    TTransmitReport frame;
    for (size_t at = 0; at <= stream.size();) {
        const size_t n = piece ? piece : reader.Missing();
        reader.Append(stream.substr(at, n));
        at += n;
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
    if (switches & 4) {
        Input in(data + 3, size - 3);
        const CounterStream sent = Counter(in);
        if (CutAddsUp(sent)) return 0;
        if (Frames(sent.Bytes, piece) != sent.Whole || Frames(sent.Bytes, 0) != sent.Whole)
            Fail("the frame reader lost, changed or invented a frame");
        return 0;
    }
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
