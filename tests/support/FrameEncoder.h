// Builds device byte streams from readable descriptions so that test fixtures stay
// short: fill in the fields that matter, leave the rest at their defaults, and call the
// one encoder for that kind of frame. Written independently of the library's decoders
// (no library code is used), so a round trip through both checks something.
//
// One description struct and one Encode function per frame kind; add new kinds the
// same way.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "Bytes.h"

// The descriptions are meant to be written as designated initializers that name only
// the fields a test cares about: EncodeCdcBlock({.Size = 64, .Payload = "abc"}).
// GCC before 13 warns about every field left out; that warning is off from here on in
// each file that uses this encoder.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace vqtest {

// ---- Value bytes

// Each value as 8 bytes, least significant first (the transmit report's value order).
std::string DoublesLE(std::initializer_list<double> values);
std::string Words64LE(std::initializer_list<uint64_t> values);
// One length byte, then the text: the payload of message, NVS and tools-reply frames.
std::string PrefixedText(std::string_view text);

// ---- CDC block (Coldfire): 32-byte header of big-endian words, then Size bytes.

struct CdcBlock {
    uint32_t Magic = 0xBFBFBFBF;
    // Data area size. Default: 32, or the next power of two that holds Offset + payload.
    std::optional<uint32_t> Size;
    // Default: the payload's length.
    std::optional<uint32_t> ByteCount;
    uint32_t Offset = 0; // written as given; the payload goes to Offset AND (Size - 1)
    uint32_t Flags = 0;
    uint32_t WritePtr = 0;
    uint32_t ReadPtr = 0;
    uint32_t Reserved = 0;
    std::string Payload;
    // False: the 32 header bytes only (for headers whose Size must not be allocated).
    bool WithBody = true;
    // Data-area bytes that are not payload, so a decoder that cuts wrong shows it.
    char Filler = char(0xEE);
};

std::string EncodeCdcBlock(const CdcBlock& block);

// ---- Transmit report frame (ESP): 16-byte little-endian header, 8-byte values.

struct TransmitFrame {
    std::string Magic = "ZUB2"; // written as its first 4 bytes (zero-padded)
    uint8_t Type = 0x29; // a data report at the 1 s interval
    // Default: the payload's length / 8, rounded up.
    std::optional<uint8_t> ValueCount;
    uint16_t Info = 0;
    uint32_t Flags = 0;
    uint32_t BufferPtr = 0; // 18 bits
    uint8_t Scrambler = 0; // 2 bits
    uint8_t UserID = 1; // 1 to 16, stored as UserID - 1
    // Default: the byte that makes all frame bytes add up to 0 mod 256.
    std::optional<uint8_t> CheckSum;
    // Value bytes, zero-padded to a multiple of 8; use DoublesLE / Words64LE / Bytes.
    std::string Payload;
};

std::string EncodeTransmitFrame(const TransmitFrame& frame);

// ---- TCP device, archive and simulator records

// TCP device record: 0x01, the line's length in decimal digits, 0x02, the line.
std::string EncodeTcpRecord(std::string_view line);
// TCP archive record: one length byte (the report's length, cut to 8 bits), the report.
std::string EncodeArchiveRecord(std::string_view report);

// Simulator frame: FB FB FB FB, ID (high byte first), value count, 8-byte values; or
// for a message FB FB FB FC, ID, payload length, payload.
struct DemoFrame {
    bool Message = false;
    uint16_t Id = 0x0900; // data: gate index 9 (1 s), mode 0
    // Default: Body's length / 8 (data) or Body's length (message).
    std::optional<uint8_t> Count;
    std::string Body; // value bytes (use DoublesLE) or message payload
};

std::string EncodeDemoFrame(const DemoFrame& frame);

// ---- USB report frame (Coldfire): escape count, length byte, the report string and a
// checksum byte with 0xBC..0xBF written as 0xBC, value + 4, then the end byte.

struct UsbFrame {
    uint16_t Id = 0x7001;
    std::string Payload; // the report's bytes behind its ID
    // Overrides for broken frames; by default each is what a counter sends.
    std::optional<uint8_t> Escapes; // default: the number of escapes written
    std::optional<uint8_t> Length; // default: (payload + 4) mod 256, never escaped
    std::optional<uint8_t> CheckSum; // default: length + report + checksum = 0 mod 256
    std::optional<uint8_t> End = 0xBF; // none: the frame stops after its checksum
};

std::string EncodeUsbReportFrame(const UsbFrame& frame);

// ---- Serial report frame (Coldfire on a serial line): length byte, the report string
// and a checksum byte, each byte of them in 0xBC..0xBF written as 0xBC, value + 4; then
// the end byte.

struct SerialReportFrame {
    uint16_t Id = 0x7001;
    std::string Payload; // the report's bytes behind its ID
    // Overrides for broken frames; by default each is what a counter sends.
    std::optional<uint8_t> Length; // default: (report + 2) mod 256 (0 to 3 stand for 256 to 259)
    std::optional<uint8_t> CheckSum; // default: length + report + checksum = 0 mod 256
    std::optional<uint8_t> End = 0xBF; // none: the frame stops after its checksum
};

std::string EncodeSerialReportFrame(const SerialReportFrame& frame);
// The report string a reader delivers for such a frame: ID high, ID low, payload.
std::string UsbReport(uint16_t id, std::string_view payload);

} // namespace vqtest
