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
// Bytes from small integers: Bytes({0x7F, 0xFA}).
std::string Bytes(std::initializer_list<int> bytes);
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
    uint8_t Type = 0x29;        // a data report at the 1 s interval
    // Default: the payload's length / 8, rounded up.
    std::optional<uint8_t> ValueCount;
    uint16_t Info = 0;
    uint32_t Flags = 0;
    uint32_t BufferPtr = 0; // 18 bits
    uint8_t Scrambler = 0;  // 2 bits
    uint8_t UserID = 1;     // 1 to 16, stored as UserID - 1
    // Default: the byte that makes all frame bytes add up to 0 mod 256.
    std::optional<uint8_t> CheckSum;
    // Value bytes, zero-padded to a multiple of 8; use DoublesLE / Words64LE / Bytes.
    std::string Payload;
};

std::string EncodeTransmitFrame(const TransmitFrame& frame);

} // namespace vqtest
