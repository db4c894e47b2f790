/*
 * Encodes test frames byte by byte from description structs, using two local helpers that write
 * integers low byte first or high byte first. Each Encode function derives the defaults for unset
 * optional fields (sizes, counts, checksums) from the bytes it builds, so a test can override any
 * one of them to craft a broken frame. The USB and serial frames share the report string from
 * UsbReport and the same checksum and escaping scheme. They differ in whether the length byte is
 * escaped and whether an escape count leads the frame.
 */
#include "FrameEncoder.h"

#include <bit>

namespace vqtest {

namespace {

// Appends the low n bytes of v, least significant first; higher bytes are dropped, so PutLE(out,
// 0x123456, 2) appends 56 34.
void PutLE(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

// The same n bytes, most significant first: PutBE(out, 0x7001, 2) appends 70 01.
void PutBE(std::string& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}

} // namespace

std::string DoublesLE(std::initializer_list<double> values) {
    std::string out;
    // bit_cast keeps the IEEE-754 bit pattern, so 1.0 becomes 00 00 00 00 00 00 F0 3F.
    for (double v : values) PutLE(out, std::bit_cast<uint64_t>(v), 8);
    return out;
}

std::string Words64LE(std::initializer_list<uint64_t> values) {
    std::string out;
    for (uint64_t v : values) PutLE(out, v, 8);
    return out;
}

// The length byte keeps only the low 8 bits, so a 300-byte text gets the length byte 44.
std::string PrefixedText(std::string_view text) { return char(uint8_t(text.size())) + std::string(text); }

std::string EncodeCdcBlock(const CdcBlock& b) {
    uint32_t size = 32;
    // Without a given Size, the size doubles from 32 until the payload fits behind Offset masked
    // by the current size: Offset 0 with 40 bytes gives 64, and Offset 20 with 20 bytes also gives
    // 64, since 20 + 20 exceeds 32.
    if (b.Size) {
        size = *b.Size;
    } else {
        while (size < uint64_t(b.Offset & (size - 1)) + b.Payload.size()) size *= 2;
    }
    const uint32_t byteCount = b.ByteCount.value_or(uint32_t(b.Payload.size()));

    // The header is eight 4-byte big-endian words in this order, 32 bytes in all.
    std::string out;
    for (uint32_t w : {b.Magic, size, byteCount, b.Offset, b.Flags, b.WritePtr, b.ReadPtr, b.Reserved})
        PutBE(out, w, 4);
    // With WithBody false only the header is returned, whatever Size says.
    if (!b.WithBody) return out;

    // A payload that does not fit the data area is cut, as a crafted block may want.
    std::string body(size, b.Filler);
    // Offset is masked with Size - 1, which for a power-of-two Size is Offset modulo Size; payload
    // bytes past the area's end are dropped.
    const size_t at = b.Offset & (size - 1u);
    for (size_t i = 0; i < b.Payload.size() && at + i < body.size(); ++i) body[at + i] = b.Payload[i];
    return out + body;
}

std::string EncodeTransmitFrame(const TransmitFrame& f) {
    std::string values = f.Payload;
    // Values are padded with zeros to whole 8-byte words, so 10 payload bytes become 16 and the
    // default count is 2.
    values.resize((values.size() + 7) / 8 * 8, '\0');
    const uint8_t count = f.ValueCount.value_or(uint8_t(values.size() / 8));

    // A Magic shorter than 4 bytes is zero-padded, and a longer one is cut to 4.
    std::string out = f.Magic.substr(0, 4);
    out.resize(4, '\0');
    out.push_back(char(f.Type));
    out.push_back(char(count));
    PutLE(out, f.Info, 2);
    PutLE(out, f.Flags, 4);
    // BufferPtr fills bits 0-17, Scrambler bits 18-19 and UserID - 1 bits 20-23; the word is
    // written as 3 little-endian bytes, and UserID 16 is stored as 15.
    const uint32_t control =
        (f.BufferPtr & 0x3FFFF) | uint32_t(f.Scrambler & 3) << 18 | uint32_t((f.UserID - 1) & 0x0F) << 20;
    PutLE(out, control, 3);
    // The header so far is 4 magic bytes, type, count, 2 info, 4 flags and 3 control bytes, so
    // this zero is byte 15 and adds nothing to the sum.
    out.push_back('\0'); // checksum, set below
    out += values;

    uint8_t sum = 0;
    for (char c : out) sum = uint8_t(sum + uint8_t(c));
    // The default is the negated sum, so all frame bytes, header and values, add up to 0 mod 256.
    out[15] = char(f.CheckSum.value_or(uint8_t(-sum)));
    return out;
}

std::string UsbReport(uint16_t id, std::string_view payload) {
    std::string out;
    PutBE(out, id, 2);
    out += payload;
    return out;
}

std::string EncodeUsbReportFrame(const UsbFrame& f) {
    const std::string report = UsbReport(f.Id, f.Payload);
    // The length counts the report plus 2 (the length and checksum bytes) and wraps at 256.
    const uint8_t length = f.Length.value_or(uint8_t(report.size() + 2));
    uint8_t sum = length;
    for (char c : report) sum = uint8_t(sum + uint8_t(c));
    const uint8_t checkSum = f.CheckSum.value_or(uint8_t(-sum));

    std::string body;
    uint8_t escapes = 0;
    // Only the report and checksum are escaped, never the escape count or the length: 0xBD becomes
    // BC C1, and each such pair raises the default escape count.
    for (char c : report + char(checkSum)) {
        const uint8_t b = uint8_t(c);
        if (b >= 0xBC && b <= 0xBF) {
            body.push_back(char(0xBC));
            body.push_back(char(b + 4));
            ++escapes;
        } else {
            body.push_back(c);
        }
    }
    std::string out;
    out.push_back(char(f.Escapes.value_or(escapes)));
    out.push_back(char(length));
    out += body;
    // The end byte is written unescaped.
    if (f.End) out.push_back(char(*f.End));
    return out;
}

std::string EncodeSerialReportFrame(const SerialReportFrame& f) {
    const std::string report = UsbReport(f.Id, f.Payload);
    const uint8_t length = f.Length.value_or(uint8_t(report.size() + 2));
    uint8_t sum = length;
    for (char c : report) sum = uint8_t(sum + uint8_t(c));
    const uint8_t checkSum = f.CheckSum.value_or(uint8_t(-sum));
    std::string out;
    // Unlike the USB frame, the length byte is escaped too, and no escape count is written.
    for (char c : char(length) + report + char(checkSum)) {
        const uint8_t b = uint8_t(c);
        if (b >= 0xBC && b <= 0xBF) {
            out.push_back(char(0xBC));
            out.push_back(char(b + 4));
        } else {
            out.push_back(c);
        }
    }
    if (f.End) out.push_back(char(*f.End));
    return out;
}

std::string EncodeTcpRecord(std::string_view line) {
    // The length is written as decimal text, so a 12-byte line gives 01 '1' '2' 02 followed by the
    // line.
    return '\x01' + std::to_string(line.size()) + '\x02' + std::string(line);
}

std::string EncodeArchiveRecord(std::string_view report) { return char(uint8_t(report.size())) + std::string(report); }

std::string EncodeDemoFrame(const DemoFrame& f) {
    std::string out;
    // The marker tells data from a message; Count defaults to the value count for data and the
    // byte length for a message, cut to 8 bits.
    PutBE(out, f.Message ? 0xFBFBFBFCu : 0xFBFBFBFBu, 4);
    PutBE(out, f.Id, 2);
    out.push_back(char(f.Count.value_or(uint8_t(f.Message ? f.Body.size() : f.Body.size() / 8))));
    return out + f.Body;
}

} // namespace vqtest
