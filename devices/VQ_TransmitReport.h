// TTransmitReport: one frame of the binary stream that ESP counters send over USB,
// serial lines and the network device's data connection: a 16-byte header starting
// with the magic "ZUB2", then up to 24 eight-byte values.
//
// Frame on the wire (multi-byte fields little-endian):
//   0  Magic[4]    "ZUB2"
//   4  Type        below 0x70 data report (low nibble: interval index), else 'p'..'~'
//   5  ValueCount  0 to 24
//   6  Info        FPGA time, message id, status, or NVS index * 256 + letter
//   8  Flags       100-ms counter ('r', older data reports) or flag bits
//   12 Control     bits 0-17 buffer pointer, 18-19 scrambler, 20-23 user id - 1,
//                  24-31 checksum (chosen so that all frame bytes add up to 0 mod 256)
//   16 Values      8 * ValueCount bytes
//
// The readers use the record to recognise frames and keep their place in the device's
// ring; the report reader turns each frame into the older two-byte-headed report form
// (ToOldMessage). A plain value: copy freely, any thread. No member throws except
// std::bad_alloc from the returned strings, and no member reads outside the bytes it
// was given or outside the record's 24 values, whatever ValueCount says.
//
// "Flag" parameters are the device's FlagVersion: set for firmware whose Flags word
// carries the scrambler (bits 0-1) and a second two-bit field (bits 2-3).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

struct TTransmitReport {
    static constexpr size_t HeaderSize = 16;
    static constexpr size_t MaxValues = 24;
    static constexpr size_t ValueSize = 8;
    static constexpr size_t MaxFrameSize = HeaderSize + MaxValues * ValueSize; // 208
    static constexpr std::string_view CMagic = "ZUB2";
    // Column header of the stream logs for ToColumnStr lines.
    static constexpr std::string_view CColumnHeader = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

    // Frame types beyond the data reports (below 0x70).
    static constexpr uint8_t CTypeMessage = 'p';
    static constexpr uint8_t CTypeQ = 'q';
    static constexpr uint8_t CTypeCounter = 'r';
    static constexpr uint8_t CTypeStatus = 's';
    static constexpr uint8_t CTypeT = 't';
    static constexpr uint8_t CTypeV = 'v';
    static constexpr uint8_t CTypeW = 'w';
    static constexpr uint8_t CTypeNVS = 'x';
    static constexpr uint8_t CTypeBrace = '}';
    static constexpr uint8_t CTypeTilde = '~';

    std::array<char, 4> Magic{};
    uint8_t Type = 0;
    uint8_t ValueCount = 0;
    uint16_t Info = 0;
    uint32_t Flags = 0;
    uint32_t Control = 0;
    std::array<uint8_t, MaxValues * ValueSize> Values{};

    bool operator==(const TTransmitReport&) const = default;

    // What CheckFrame found at the start of a byte string.
    enum TFrameCheck : uint8_t {
        fcGood = 0, // a whole frame whose bytes add up to 0 mod 256
        fcShort = 1, // fewer than 16 bytes
        fcNoMagic = 2, // the first four bytes are not "ZUB2"
        fcTooManyValues = 3, // ValueCount above 24
        fcIncomplete = 4, // fewer than 16 + 8 * ValueCount bytes
        fcBadCheckSum = 5, // complete, but the bytes do not add up to 0 mod 256
    };

    // ---- Sizes

    // 8 * ValueCount and 16 + 8 * ValueCount as the header says (up to 2056 for a header
    // that FromBytes refused); a caller skipping frames in a stream wants these.
    size_t ValuesSize() const { return ValueSize * ValueCount; }
    size_t FrameSize() const { return HeaderSize + ValuesSize(); }

    // ---- Reading and writing

    // Fewer than 16 bytes: false and the record unchanged. Else the header is taken and
    // the result is HasMagic() and ValueCount <= 24; with headerOnly, or when that is
    // false, that is all. Otherwise the values follow: false when fewer than
    // 8 * ValueCount bytes come after the header, else they are taken and the result is
    // true (values beyond ValueCount are zeroed). The checksum is not looked at.
    bool FromBytes(std::string_view data, bool headerOnly = false);
    bool FromBytes(std::span<const uint8_t> data, bool headerOnly = false);
    // The whole check of a received frame at the start of data: magic, ValueCount <= 24,
    // 16 + 8 * ValueCount bytes present, and those bytes adding up to 0 mod 256.
    static TFrameCheck CheckFrame(std::string_view data);
    static std::string_view FrameCheckName(TFrameCheck check);
    // At least 16 bytes and the magic again at bytes 8 to 11 (a frame restarted 8 bytes
    // into the one being read).
    static bool HasSecondMagic(std::string_view data);
    // The 1-based number of the first value that starts with the magic; 0 for none.
    int32_t FindMagicValue() const;
    // The frame as on the wire: 16 + 8 * min(ValueCount, 24) bytes.
    std::string ToBytes() const;
    // Byte sum of ToBytes() is 0 mod 256.
    bool HasGoodCheckSum() const;
    // "" for a good frame, else "CheckSum: 5A Sum: 13".
    std::string CheckSumText() const;
    // A message frame carrying text: payload = length byte, text, zeros up to a multiple
    // of 8; Type 'p', Info 0x7F21, Flags and Control 0 (no checksum). Texts longer than
    // 191 bytes are cut to 191 (the frame holds 192 payload bytes).
    void SetTextMessage(std::string_view text);
    static constexpr size_t MaxTextMessage = MaxValues * ValueSize - 1;
    // Data reports and 'w': empty; 'v' and '}': all value bytes; others: the
    // length-prefixed text in the values, cut to the value bytes present.
    std::string GetPayloadText() const;
    // The frame in the older report form: report id (high byte first), then the payload.
    std::vector<uint8_t> ToOldMessage(bool flag) const;
    std::string ToOldMessageBytes(bool flag) const;
    // 'p', 0x16, counter most significant byte first: the older time-stamp report 0x7016.
    static std::string TimestampMessageBytes(uint32_t counter);

    // ---- Values (index 0-based; 0 outside the record's 24 values)

    uint64_t GetValueWord64(size_t index) const;
    double GetValueDouble(size_t index) const;
    std::string_view GetValueBytes(size_t index) const;

    // ---- Fields

    uint32_t GetBufferPtr() const { return Control & 0x3FFFF; }
    // Where the next frame must start in the device's ring (17 bits).
    uint32_t GetNextBufferPtr() const { return (GetBufferPtr() + 2u * (ValueCount + 2u)) & 0x1FFFF; }
    uint8_t GetCheckSum() const { return uint8_t(Control >> 24); }
    // 1 to 16.
    uint8_t GetUserID() const { return uint8_t(((Control >> 20) & 0x0F) + 1); }
    uint8_t GetScrambler(bool flag) const { return uint8_t(flag ? Flags & 3 : (Control >> 18) & 3); }
    uint8_t GetFlagsField() const { return uint8_t((Flags >> 2) & 3); }
    // Data reports: the measurement interval of Type AND 0x0F in ms; -1 for other frames
    // and for the indices 14 and 15, which have no interval.
    int32_t GetModeRateInterval() const;
    uint16_t GetMessageId() const { return IsMessage() ? Info : 0; }
    int32_t GetNVSIndex() const { return IsNVS() ? Info >> 8 : -1; }
    int32_t GetNVSLetter() const { return IsNVS() ? Info & 0xFF : -1; }
    int32_t GetNVSBIndex() const { return IsNVSLetterB() ? GetNVSIndex() : -1; }
    std::string GetMagicStr() const { return std::string(Magic.data(), Magic.size()); }

    // ---- Type tests

    bool HasMagic() const { return std::string_view(Magic.data(), Magic.size()) == CMagic; }
    bool IsDataReport() const { return Type < CTypeMessage; }
    bool IsMessage() const { return Type == CTypeMessage; }
    bool IsTypeQ() const { return Type == CTypeQ; }
    bool IsCounter100ms() const { return Type == CTypeCounter; }
    bool IsStatus() const { return Type == CTypeStatus; }
    bool IsStatusHeader() const { return IsStatus() && Info < 240; }
    bool IsStatus253() const { return IsStatus() && Info == 253; }
    bool IsTooManyUsers() const { return IsStatus() && Info == 254; }
    bool IsStatus255() const { return IsStatus() && Info == 255; }
    bool IsTypeT() const { return Type == CTypeT; }
    bool IsTypeV() const { return Type == CTypeV; }
    bool IsTypeQorV() const { return IsTypeQ() || IsTypeV(); }
    bool IsTypeW() const { return Type == CTypeW; }
    bool IsNVS() const { return Type == CTypeNVS; }
    bool IsNVSLetterB() const { return IsNVS() && (Info & 0xFF) == 'b'; }
    bool IsHardFeatureNVS() const { return IsNVS() && (Info & 0xFF) == 'i' && (Info >> 8) == 5; }
    bool IsTypeBrace() const { return Type == CTypeBrace; }
    bool IsTypeTilde() const { return Type == CTypeTilde; }

    // ---- Texts (stream logs and error lines; hex digits upper case)

    std::string HeaderToStr(bool flag) const;
    std::string ValuesToStr() const;
    std::string ToStr(bool flag) const { return HeaderToStr(flag) + ValuesToStr(); }
    // One stream-log line under CColumnHeader.
    std::string ToColumnStr() const;

private:
    // Values held by the record: ValueCount, but never more than 24.
    size_t HeldValues() const { return ValueCount < MaxValues ? ValueCount : MaxValues; }
};

} // namespace vq
