/*
 * Reads and writes the "ZUB2" transmit frames and turns them into the older report form and into
 * log text. FromBytes fills the header and then the values through a TByteReader; CheckFrame
 * layers the size and byte-sum checks on a header-only read, and ToBytes rebuilds the wire bytes
 * that HasGoodCheckSum and CheckSumText add up. ToOldMessageBytes chooses the older two-byte
 * report ID from the type tests and Info, taking text payloads from GetPayloadText. Every value
 * access is bounded by the 24-value array, not by ValueCount.
 */
#include "devices/VQ_TransmitReport.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/App_Tools.h"
#include "core/VQ_ByteReader.h"

namespace vq {

namespace {

// Measurement intervals in ms of the interval indices 0 to 13; 14 and 15 have none.
constexpr std::array<int32_t, 14> CIntervalMs = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// 24 bytes hold any int64_t in decimal (at most 20 characters with the sign), so the text is never
// cut.
std::string Dec(int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string Hex(uint64_t v, int digits) { return IntToHex(v, digits); }

std::string HexOf(std::string_view bytes) { return StrToHex(bytes); }

// Writes the n low bytes of v, most significant first: v = 36000 (0x8CA0), n = 4 gives 00 00 8C
// A0.
void PutBE(std::string& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}

// Only the sum mod 256 matters: a frame is good when its checksum byte brings the total of all its
// bytes to 0.
unsigned ByteSum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += uint8_t(c);
    return sum & 0xFF;
}

// Bits 2 to 5 of a data value's top byte carry other information on the oldest data
// reports; put back exponent bits that make the Double readable again.
uint64_t RepairTopByte(uint64_t word) {
    // Clears bits 2 to 5, then sets them all again when bit 6 is clear: top 0x7C becomes 0x40, top
    // 0x3F becomes 0x03 and then 0x3F.
    uint8_t top = uint8_t(word >> 56);
    top &= uint8_t(~0x3C);
    if (!(top & 0x40)) top |= 0x3C;
    return (word & 0x00FFFFFFFFFFFFFFull) | (uint64_t(top) << 56);
}

} // namespace

// The header fields are stored before they are judged, so a refused header still leaves what was
// read; CheckFrame depends on that to tell a missing magic from too many values.
bool TTransmitReport::FromBytes(std::string_view data, bool headerOnly) {
    TByteReader r(data);
    if (!r.Has(HeaderSize)) return false;
    const std::string_view magic = r.Bytes(Magic.size());
    std::memcpy(Magic.data(), magic.data(), Magic.size());
    Type = r.U8();
    ValueCount = r.U8();
    Info = r.U16LE();
    Flags = r.U32LE();
    Control = r.U32LE();
    if (!HasMagic() || ValueCount > MaxValues) return false;
    if (headerOnly) return true;
    const std::string_view values = r.Bytes(ValuesSize());
    if (!r.Ok()) return false;
    // Zeroing first keeps values from an earlier read from outliving a shorter frame; operator==
    // compares the whole array.
    Values.fill(0);
    std::memcpy(Values.data(), values.data(), values.size());
    return true;
}

bool TTransmitReport::FromBytes(std::span<const uint8_t> data, bool headerOnly) {
    return FromBytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), headerOnly);
}

// The size test must come first: with fewer than 16 bytes FromBytes changes nothing, and the
// zeroed magic would then be reported as fcNoMagic.
TTransmitReport::TFrameCheck TTransmitReport::CheckFrame(std::string_view data) {
    TTransmitReport f;
    if (data.size() < HeaderSize) return fcShort;
    f.FromBytes(data, true);
    if (!f.HasMagic()) return fcNoMagic;
    if (f.ValueCount > MaxValues) return fcTooManyValues;
    if (data.size() < f.FrameSize()) return fcIncomplete;
    // FrameSize is at most 208 here; bytes after the frame are not summed.
    return ByteSum(data.substr(0, f.FrameSize())) == 0 ? fcGood : fcBadCheckSum;
}

std::string_view TTransmitReport::FrameCheckName(TFrameCheck check) {
    switch (check) {
        case fcGood: return "good";
        case fcShort: return "short header";
        case fcNoMagic: return "magic missing";
        case fcTooManyValues: return "too many values";
        case fcIncomplete: return "incomplete";
        case fcBadCheckSum: return "bad checksum";
    }
    return "unknown";
}

bool TTransmitReport::HasSecondMagic(std::string_view data) {
    return data.size() >= HeaderSize && data.substr(8, CMagic.size()) == CMagic;
}

int32_t TTransmitReport::FindMagicValue() const {
    for (size_t i = 0; i < HeldValues(); ++i)
        if (GetValueBytes(i).substr(0, CMagic.size()) == CMagic) return int32_t(i + 1);
    return 0;
}

std::string TTransmitReport::ToBytes() const {
    std::string out;
    // HeldValues caps the values at 24, so a record whose ValueCount says 30 still writes only 24
    // values while byte 5 keeps 30.
    out.reserve(HeaderSize + HeldValues() * ValueSize);
    out.append(Magic.data(), Magic.size());
    out.push_back(char(Type));
    out.push_back(char(ValueCount));
    AppendLE(out, Info, 2);
    AppendLE(out, Flags, 4);
    AppendLE(out, Control, 4);
    out.append(reinterpret_cast<const char*>(Values.data()), HeldValues() * ValueSize);
    return out;
}

bool TTransmitReport::HasGoodCheckSum() const { return ByteSum(ToBytes()) == 0; }

std::string TTransmitReport::CheckSumText() const {
    const unsigned sum = ByteSum(ToBytes());
    if (sum == 0) return {};
    return "CheckSum: " + Hex(GetCheckSum(), 2) + " Sum: " + Hex(sum, 2);
}

void TTransmitReport::SetTextMessage(std::string_view text) {
    text = text.substr(0, MaxTextMessage);
    // Rounds the length byte plus the text up to whole values: "abc" needs 4 bytes, which gives 8
    // and ValueCount 1; 191 bytes need 192, which gives 24 values; empty text still takes one
    // value.
    const size_t payload = (1 + text.size() + ValueSize - 1) / ValueSize * ValueSize;
    std::memcpy(Magic.data(), CMagic.data(), Magic.size());
    Type = CTypeMessage;
    ValueCount = uint8_t(payload / ValueSize);
    Info = 0x7F21;
    Flags = 0;
    Control = 0;
    Values.fill(0);
    Values[0] = uint8_t(text.size());
    std::memcpy(Values.data() + 1, text.data(), text.size());
}

std::string TTransmitReport::GetPayloadText() const {
    if (IsDataReport() || IsTypeW()) return {};
    const std::string_view values(reinterpret_cast<const char*>(Values.data()), HeldValues() * ValueSize);
    if (IsTypeV() || IsTypeBrace()) return std::string(values);
    if (values.empty()) return {};
    // substr clamps to the bytes present: a length byte of 20 with one value held gives 7
    // characters.
    return std::string(values.substr(1, uint8_t(values[0])));
}

std::vector<uint8_t> TTransmitReport::ToOldMessage(bool flag) const {
    const std::string s = ToOldMessageBytes(flag);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The tests run in order, so a message frame is matched before the NVS and status cases; status
// values 240 to 252 reach the final hex form.
std::string TTransmitReport::ToOldMessageBytes(bool flag) const {
    const std::string_view values(reinterpret_cast<const char*>(Values.data()), HeldValues() * ValueSize);
    auto id = [](uint8_t hi, uint8_t lo) { return std::string{char(hi), char(lo)}; };
    const int32_t letter = GetNVSLetter(), index = GetNVSIndex();

    if (IsDataReport()) {
        // The data type becomes the ID's high byte. With flag and Flags = 0b1110, scrambler 2 and
        // field 3 give 0x20 | 0xC0 = 0xE0; without flag the scrambler comes from Control bits 18
        // and 19.
        const uint8_t second = uint8_t(GetScrambler(flag) * 16 | (flag ? GetFlagsField() * 64 : 0));
        return id(Type, second) + std::string(values);
    }
    if (IsTypeW()) return id(0x79, 0x00) + std::string(values);
    // Values an 'r' frame may carry have no place in the older form.
    if (IsCounter100ms()) {
        std::string out = id(0x70, 0x16);
        PutBE(out, Flags, 4);
        return out;
    }
    if (IsMessage()) return id(uint8_t(Info >> 8), uint8_t(Info)) + GetPayloadText();
    if (letter == 'b' && index == 0) return id(0x79, 0x01) + GetPayloadText();
    if (letter == 'b' && index >= 1 && index <= 4) return id(0x79, 0x02) + GetPayloadText();
    if (IsHardFeatureNVS()) return id(0x70, 0x19) + GetPayloadText();
    // Info goes into the payload low byte first: Info 0x0029 gives 70 20 29 00.
    if (IsStatusHeader()) return id(0x70, 0x20) + id(uint8_t(Info), uint8_t(Info >> 8));
    if (IsTypeT()) {
        std::string out = id(0x71, 0x00);
        for (size_t i = 0; i < HeldValues(); ++i) out += " " + Hex(uint32_t(GetValueWord64(i)), 8);
        return out;
    }
    if (IsStatus255()) return id(0x70, 0x22);
    if (IsTooManyUsers()) return id(0x7F, 0xFA) + "Too many users";
    if (IsStatus253()) return id(0x7E, 0xFE);
    if (IsTypeBrace()) {
        std::string out = id(0x7E, 0xFF);
        for (size_t i = 0; i < HeldValues(); ++i) {
            const uint64_t w = GetValueWord64(i);
            // Low word first: the value 0x0000000200000001 gives ";00000001;00000002".
            out += ";" + Hex(uint32_t(w), 8) + ";" + Hex(uint32_t(w >> 32), 8);
        }
        return out;
    }
    // Any other frame becomes report 0x7F20 carrying, as hex, the frame from its Type byte to the
    // end of its values.
    return id(0x7F, 0x20) + HexOf(std::string_view(ToBytes()).substr(Magic.size()));
}

std::string TTransmitReport::TimestampMessageBytes(uint32_t counter) {
    // 'p' is 0x70, so these two bytes form ID 0x7016; counter 5 gives 70 16 00 00 00 05.
    std::string out{'p', char(0x16)};
    PutBE(out, counter, 4);
    return out;
}

uint64_t TTransmitReport::GetValueWord64(size_t index) const {
    TByteReader r(GetValueBytes(index));
    return r.U64LE();
}

double TTransmitReport::GetValueDouble(size_t index) const { return std::bit_cast<double>(GetValueWord64(index)); }

std::string_view TTransmitReport::GetValueBytes(size_t index) const {
    // The bound is the array, not ValueCount: values past ValueCount are returned too, and they
    // are zero after FromBytes.
    if (index >= MaxValues) return {};
    return std::string_view(reinterpret_cast<const char*>(Values.data()) + index * ValueSize, ValueSize);
}

int32_t TTransmitReport::GetModeRateInterval() const {
    if (!IsDataReport()) return -1;
    // Type 0x29 gives index 9, so 1000 ms; Type 0x2E gives index 14, so -1.
    const size_t i = Type & 0x0F;
    return i < CIntervalMs.size() ? CIntervalMs[i] : -1;
}

std::string TTransmitReport::HeaderToStr(bool flag) const {
    std::string out = "Magic: " + GetMagicStr() + " Type: 0x" + Hex(Type, 2) + " ValueCount: " + Dec(ValueCount);
    if (IsMessage()) out += " Message: 0x" + Hex(Info, 4);
    else if (IsStatusHeader()) out += " Header: 0x" + Hex(Info, 4);
    else if (IsStatus()) out += " Status: 0x" + Hex(Info, 4);
    else if (IsNVS()) out += " NVS " + std::string(1, char(GetNVSLetter())) + " " + Dec(GetNVSIndex());
    else out += " FPGAtime: " + Dec(Info);
    // With flag, a data report's Flags word carries flag bits and is shown in hex instead of as a
    // counter.
    if (IsCounter100ms() || (IsDataReport() && !flag)) out += " 100msCounter: " + Dec(Flags);
    else out += " Flags: 0x" + Hex(Flags, 8);
    // GetUserID() - 1 shows the raw 4-bit field (0 to 15).
    out += " CheckSum: 0x" + Hex(GetCheckSum(), 2) + " UserID: 0x" + Hex(GetUserID() - 1u, 1) + " Scrambler: 0x" +
           Hex(GetScrambler(false), 1) + " BufferPtr: 0x" + Hex(GetBufferPtr(), 5);
    return out;
}

std::string TTransmitReport::ValuesToStr() const {
    // These types show each value as a little-endian number; the rest show the bytes in wire
    // order.
    const bool asWords = IsTypeT() || IsTypeTilde() || IsTypeBrace();
    std::string out = " Values: ";
    for (size_t i = 0; i < HeldValues(); ++i) {
        if (i > 0) out += "; ";
        out += "0x" + (asWords ? Hex(GetValueWord64(i), 16) : HexOf(GetValueBytes(i)));
    }
    return out;
}

std::string TTransmitReport::ToColumnStr() const {
    if (!HasMagic()) return HexOf(ToBytes());
    std::string info;
    if (IsNVS()) info = std::string(1, char(GetNVSLetter())) + " " + Dec(GetNVSIndex());
    else if (IsMessage()) info = "x" + Hex(Info, 4);
    else info = Dec(Info);
    // Right-aligns the info in 5 characters, under the header's "FPGA" column.
    if (info.size() < 5) info.insert(0, 5 - info.size(), ' ');

    std::string out = HexOf(GetMagicStr()) + " " + Hex(Type, 2) + " " + Hex(ValueCount, 2) + " " + info + " " +
                      Hex(Flags, 8) + " " + Hex(GetCheckSum(), 2) + " " + Hex(GetUserID() - 1u, 1) + " " +
                      Hex(GetScrambler(false), 1) + " " + Hex(GetBufferPtr(), 5) + " ";
    if (IsTypeBrace()) {
        for (size_t i = 0; i < HeldValues(); ++i) {
            const uint64_t w = GetValueWord64(i);
            out += Hex(uint32_t(w), 8) + " " + Hex(uint32_t(w >> 32), 8) + " ";
        }
        return out;
    }
    if (HeldValues() == 0) return out;
    out += HexOf(std::string_view(reinterpret_cast<const char*>(Values.data()), HeldValues() * ValueSize));
    // Only types below 0x60 also get their values as doubles, and those below 0x20 get their top
    // byte repaired first.
    if (Type < 0x60) {
        out += "   ";
        for (size_t i = 0; i < HeldValues(); ++i) {
            uint64_t w = GetValueWord64(i);
            if (Type < 0x20) w = RepairTopByte(w);
            out += FloatToStr(std::bit_cast<double>(w)) + " ";
        }
    }
    return out;
}

} // namespace vq
