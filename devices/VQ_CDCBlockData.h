// The 32-byte header that Coldfire counters put in front of every block of their report
// stream (USB CDC bulk data and the network device's data connection), and the
// functions that decode it and cut a block's payload out of the received bytes.
//
// A block on the wire is the header (eight 32-bit words, most significant byte first)
// followed by Size bytes of data area; the payload is the ByteCount bytes that start
// Offset AND (Size - 1) bytes into that area. The device reuses the high bits of the
// offset and packs the user slot into the write pointer and a resume address into the
// read pointer.
//
// Every function here is a pure function of its arguments: safe from any thread, never
// throws (apart from std::bad_alloc for the returned texts). Sizes from the header are
// compared with the bytes at hand in 64 bits, so no header, however crafted, makes a
// function read outside the bytes it was given.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vq {

struct TBlockData {
    uint32_t Magic = 0; // CBlockMagic
    uint32_t Size = 0; // data area after the header, in bytes
    uint32_t ByteCount = 0; // payload bytes in this block
    uint32_t Offset = 0; // payload start in the data area; only the bits below Size count
    uint32_t Flags = 0; // CBlockFlag* bits; bits 8-31 carry the channel selection
    uint32_t WritePtr = 0; // device write pointer, with the user slot
    uint32_t ReadPtr = 0; // device read pointer, with the repeat address
    uint32_t Reserved = 0;

    bool operator==(const TBlockData&) const = default;
};

constexpr uint32_t CBlockMagic = 0xBFBFBFBF;
constexpr size_t CBlockHeaderSize = 32;

constexpr uint32_t CBlockFlagBufferCleared = 0x01; // the device dropped data
constexpr uint32_t CBlockFlagToolsData = 0x02; // the payload answers a tools command
constexpr uint32_t CBlockFlagChannelSel = 0x04; // Flags >> 8 is channel-selection data
constexpr uint32_t CBlockFlagRepeatAddr = 0x08; // ReadPtr carries the repeat address
constexpr uint32_t CBlockFlagMultiUSB = 0x20; // the connection is shared by several users

// Write pointers from here on use the newer layout (19-bit pointers, user slot in
// bits 19-20); below it the older one (17-bit pointers, user slot in bits 17-18).
constexpr uint32_t CBlockNewLayoutWritePtr = 0x70000000;

// Column header of the stream logs for BlockDataToHex lines.
inline constexpr std::string_view CBlockDataColumnHeader =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";

// Decodes the first 32 bytes into Header (zeroed first). 1: fewer than 32 bytes (Header
// stays zero); 0: a valid header; -1: not valid (the decoded words stay in Header).
int32_t ReadBlockHeader(std::string_view bytes, TBlockData& header);
int32_t ReadBlockHeader(std::span<const uint8_t> bytes, TBlockData& header);

// Magic right and the payload inside the data area (Size >= masked Offset + ByteCount,
// summed without wrapping).
bool IsValidBlockHeader(const TBlockData& header);

// -1: a header is there but not valid; 1: fewer than 32 bytes, or fewer than the
// 32 + Size bytes of the whole block; 0: a whole valid block starts the bytes.
int32_t CheckBlockComplete(std::string_view bytes);

// When bytes start with a whole valid block: its payload, and the block (32 + Size
// bytes) is removed from the front of bytes. Otherwise an empty text and bytes as they
// were. (An empty payload of a whole block also comes back empty; the block is still
// removed: compare the length of bytes to tell the cases apart.)
std::string ExtractBlockPayload(std::string& bytes);

// The payload of a block whose header was read on its own, cut from its data area
// (body: the bytes after the header, at least up to the payload's end). False, with an
// empty payload, for an invalid header or a body that ends before the payload does.
// The view points into body.
bool GetBlockPayload(const TBlockData& header, std::string_view body, std::string_view& payload);

// 32 + Size: the bytes of the whole block on the wire (64 bits: Size may be anything).
uint64_t GetBlockWireSize(const TBlockData& header);

// ---- Words

uint32_t GetBlockSize(const TBlockData& header);
uint32_t GetBlockByteCount(const TBlockData& header);
// Offset AND (Size - 1).
uint32_t GetBlockOffset(const TBlockData& header);
uint32_t GetBlockFlags(const TBlockData& header);
uint32_t GetBlockWritePtr(const TBlockData& header);
uint32_t GetBlockReadPtr(const TBlockData& header);

// ---- Flags

bool IsBlockBufferCleared(const TBlockData& header);
bool HasToolsData(const TBlockData& header);
// The channel-selection bit; when set, value := Flags >> 8 (else value is left alone).
bool GetChannelSelectionData(const TBlockData& header, uint32_t& value);
bool HasRepeatAddress(const TBlockData& header);
bool IsBlockMultiUSB(const TBlockData& header);

// ---- Pointers

bool IsNewBlockLayout(const TBlockData& header);
// User slot 1 to 4 from the write pointer.
uint8_t GetBlockUserID(const TBlockData& header);
// Bytes waiting in the device's buffer, a ring of 0x20000 (older layout) or 0x80000
// (newer layout) bytes: write pointer minus read pointer around the ring.
uint32_t GetUserBufferAmount(const TBlockData& header);
// ReadPtr AND 0x300FFFFF.
uint32_t GetRepeatAddress(const TBlockData& header);
// The payload ends where the device says it repeats from (compared in the low 16 bits).
bool RepeatAddressMatches(const TBlockData& header);

// The first block after the device was asked to resume from resumeAddress (its repeat
// address as the last block taken gave it): Continues when the block's payload starts
// there (ByteCount + resumeAddress is the block's repeat address), Repeated when the
// block ends there (one taken before), Lost when it is from another place.
enum class TBlockResume { Continues, Repeated, Lost };
TBlockResume CheckBlockResume(const TBlockData& header, uint32_t resumeAddress);

// ---- Texts

// The eight words as 8 upper-case hex digits each, joined by ", " (78 characters).
std::string BlockDataToHex(const TBlockData& header);
// "CDC ByteCount=8, Offset=5, Flags=000012.02 ToolsData".
std::string BlockDataToStr(const TBlockData& header);

} // namespace vq
