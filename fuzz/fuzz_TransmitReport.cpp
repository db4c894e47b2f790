// Feeds arbitrary bytes to the transmit report frame: as a received frame (both parse
// modes and the whole-frame check), as a raw record whose header may claim any value
// count, and as the text of a message frame. Checks that a frame judged valid really
// fits the bytes, that parse and encode are inverse, and that every text form and the
// older report form stay within the record. Aborts on the first broken promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/VQ_TransmitReport.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "transmit report check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

unsigned ByteSum(std::string_view s) {
    unsigned sum = 0;
    for (char c : s) sum += uint8_t(c);
    return sum & 0xFF;
}

// Every operation that reads the record, for whatever its fields hold.
void TouchEverything(const TTransmitReport& f) {
    for (bool flag : {false, true}) {
        (void)f.HeaderToStr(flag);
        (void)f.ToStr(flag);
        const std::string old = f.ToOldMessageBytes(flag);
        const std::vector<uint8_t> oldBytes = f.ToOldMessage(flag);
        Check(old.size() >= 2, "older form has an id");
        Check(old.size() == oldBytes.size() && std::memcmp(old.data(), oldBytes.data(), old.size()) == 0,
              "older form as bytes and as text");
        Check(f.GetScrambler(flag) <= 3, "scrambler is two bits");
    }
    (void)f.ValuesToStr();
    (void)f.ToColumnStr();
    (void)f.CheckSumText();
    Check(f.GetPayloadText().size() <= TTransmitReport::MaxValues * TTransmitReport::ValueSize,
          "payload within the record");
    const int32_t m = f.FindMagicValue();
    Check(m >= 0 && m <= int32_t(TTransmitReport::MaxValues) && m <= f.ValueCount, "magic value index");
    Check(f.GetUserID() >= 1 && f.GetUserID() <= 16, "user id 1 to 16");
    Check(f.GetNextBufferPtr() <= 0x1FFFF, "next pointer is 17 bits");
    const int32_t interval = f.GetModeRateInterval();
    Check(interval == -1 || (f.IsDataReport() && interval >= 1 && interval <= 20000), "interval");
    const size_t held = f.ValueCount < 24 ? f.ValueCount : 24;
    Check(f.ToBytes().size() == TTransmitReport::HeaderSize + 8 * held, "ToBytes length");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // As a received frame.
    TTransmitReport header, frame;
    const bool headerOk = header.FromBytes(bytes, true);
    const bool frameOk = frame.FromBytes(bytes);
    const TTransmitReport::TFrameCheck check = TTransmitReport::CheckFrame(bytes);
    if (frameOk) {
        Check(headerOk, "a whole frame has a good header");
        Check(frame.HasMagic() && frame.ValueCount <= 24, "valid frame: magic and at most 24 values");
        Check(frame.FrameSize() == 16 + 8 * size_t(frame.ValueCount), "valid frame: length");
        Check(frame.FrameSize() <= size && frame.FrameSize() <= TTransmitReport::MaxFrameSize,
              "valid frame claims more bytes than present");
        const std::string wire = frame.ToBytes();
        Check(wire == bytes.substr(0, frame.FrameSize()), "frame round trip");
        TTransmitReport again;
        Check(again.FromBytes(wire) && again == frame, "parse of the encoded frame");
        Check(frame.HasGoodCheckSum() == (ByteSum(wire) == 0), "checksum rule");
        Check(frame.CheckSumText().empty() == frame.HasGoodCheckSum(), "checksum text");
        Check(check == (frame.HasGoodCheckSum() ? TTransmitReport::fcGood : TTransmitReport::fcBadCheckSum),
              "CheckFrame of a parsed frame");
    } else {
        Check(check != TTransmitReport::fcGood && check != TTransmitReport::fcBadCheckSum,
              "CheckFrame accepts what FromBytes refuses");
    }
    if (check == TTransmitReport::fcGood)
        Check(ByteSum(bytes.substr(0, frame.FrameSize())) == 0, "good frame sums to 0");
    if (headerOk) {
        Check(header.ValueCount <= 24, "good header: at most 24 values");
        TouchEverything(header);
    }
    if (size >= TTransmitReport::HeaderSize)
        Check(TTransmitReport::HasSecondMagic(bytes) == (bytes.substr(8, 4) == "ZUB2"), "second magic");
    TouchEverything(frame);

    // As a raw record: the header may claim up to 255 values and any type.
    TTransmitReport raw;
    raw.FromBytes(bytes, true);
    if (size >= TTransmitReport::HeaderSize) {
        const std::string_view rest = bytes.substr(TTransmitReport::HeaderSize);
        std::memcpy(raw.Values.data(), rest.data(), std::min(rest.size(), raw.Values.size()));
    }
    TouchEverything(raw);

    // As the text of a message frame.
    TTransmitReport msg;
    msg.SetTextMessage(bytes);
    Check(msg.ValueCount >= 1 && msg.ValueCount <= 24, "message value count");
    Check(msg.GetPayloadText() == bytes.substr(0, TTransmitReport::MaxTextMessage), "message text round trip");
    TTransmitReport parsed;
    Check(parsed.FromBytes(msg.ToBytes()) && parsed == msg, "message frame parses back");
    TouchEverything(msg);
    return 0;
}
