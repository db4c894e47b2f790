/*
 * Decodes the eight big-endian words of a block header, checks them, and cuts a block's payload
 * out of received bytes. It also unpacks the flags and pointer words and formats headers for logs.
 * ReadBlockHeader goes through DecodeHeader and IsValidBlockHeader. CheckBlockComplete adds the
 * whole-block length test, and ExtractBlockPayload relies on that so its own reads cannot come up
 * short. Validation, payload cutting and the texts all take the payload start from GetBlockOffset,
 * so they agree. No state is shared: each result depends only on the arguments.
 */
#include "devices/VQ_CDCBlockData.h"

#include <charconv>

#include "core/App_Tools.h"
#include "core/VQ_ByteReader.h"

namespace vq {

namespace {

// Ring masks: 17 bits (a ring of 0x20000) for the older layout, 19 bits (0x80000) for the newer
// one.
constexpr uint32_t COldPointerMask = 0x1FFFF;
constexpr uint32_t CNewPointerMask = 0x7FFFF;
constexpr uint32_t CRepeatAddressMask = 0x300FFFFF;

uint32_t PointerMask(const TBlockData& h) { return IsNewBlockLayout(h) ? CNewPointerMask : COldPointerMask; }

// Header words, most significant byte first. Stops early (reader failed) on short input.
TBlockData DecodeHeader(TByteReader& r) {
    TBlockData h;
    h.Magic = r.U32BE();
    h.Size = r.U32BE();
    h.ByteCount = r.U32BE();
    h.Offset = r.U32BE();
    h.Flags = r.U32BE();
    h.WritePtr = r.U32BE();
    h.ReadPtr = r.U32BE();
    h.Reserved = r.U32BE();
    return h;
}

// The reader is taken by value, so the caller's position is untouched. Header is zeroed before the
// length test, so short input returns 1 with an all-zero header.
int32_t ReadHeader(TByteReader r, TBlockData& header) {
    header = TBlockData{};
    if (!r.Has(CBlockHeaderSize)) return 1;
    header = DecodeHeader(r);
    return IsValidBlockHeader(header) ? 0 : -1;
}

std::string Decimal(uint32_t v) {
    // The largest uint32_t has 10 decimal digits, so 16 chars always fit and to_chars cannot fail
    // here.
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

} // namespace

int32_t ReadBlockHeader(std::string_view bytes, TBlockData& header) { return ReadHeader(TByteReader(bytes), header); }

int32_t ReadBlockHeader(std::span<const uint8_t> bytes, TBlockData& header) {
    return ReadHeader(TByteReader(bytes), header);
}

bool IsValidBlockHeader(const TBlockData& header) {
    // Summed in 64 bits: a ByteCount near 2^32 must not wrap round to a small end.
    return header.Magic == CBlockMagic && uint64_t(header.Size) >= uint64_t(header.ByteCount) + GetBlockOffset(header);
}

int32_t CheckBlockComplete(std::string_view bytes) {
    TBlockData h;
    const int32_t res = ReadBlockHeader(bytes, h);
    if (res != 0) return res;
    // Compared as 64 bits, so a Size near 2^32 cannot wrap to a small wire size.
    return bytes.size() >= GetBlockWireSize(h) ? 0 : 1;
}

std::string ExtractBlockPayload(std::string& bytes) {
    if (CheckBlockComplete(bytes) != 0) return {};
    TByteReader r(bytes);
    const TBlockData h = DecodeHeader(r);
    // The body reader is bounded by Size, so the payload cannot reach past the data area, and the
    // outer reader then stands at 32 + Size, the length erased below.
    TByteReader body(r.Bytes(h.Size));
    body.Skip(GetBlockOffset(h));
    const std::string_view payload = body.Bytes(h.ByteCount);
    if (!r.Ok() || !body.Ok()) return {}; // cannot happen after CheckBlockComplete
    std::string out(payload);
    bytes.erase(0, r.Position());
    return out;
}

bool GetBlockPayload(const TBlockData& header, std::string_view body, std::string_view& payload) {
    payload = {};
    if (!IsValidBlockHeader(header)) return false;
    TByteReader r(body);
    r.Skip(GetBlockOffset(header));
    const std::string_view p = r.Bytes(header.ByteCount);
    if (!r.Ok()) return false;
    payload = p;
    return true;
}

uint64_t GetBlockWireSize(const TBlockData& header) { return CBlockHeaderSize + uint64_t(header.Size); }

uint32_t GetBlockSize(const TBlockData& header) { return header.Size; }
uint32_t GetBlockByteCount(const TBlockData& header) { return header.ByteCount; }
// Example: Size 0x1000, Offset 0xF0000010 gives 0x10.
uint32_t GetBlockOffset(const TBlockData& header) {
    // Size 0 masks with all ones; unsigned wrap is intended here.
    return header.Offset & (header.Size - 1u);
}
uint32_t GetBlockFlags(const TBlockData& header) { return header.Flags; }
uint32_t GetBlockWritePtr(const TBlockData& header) { return header.WritePtr; }
uint32_t GetBlockReadPtr(const TBlockData& header) { return header.ReadPtr; }

bool IsBlockBufferCleared(const TBlockData& header) { return header.Flags & CBlockFlagBufferCleared; }
bool HasToolsData(const TBlockData& header) { return header.Flags & CBlockFlagToolsData; }
bool GetChannelSelectionData(const TBlockData& header, uint32_t& value) {
    if (!(header.Flags & CBlockFlagChannelSel)) return false;
    // Example: Flags 0x1204 sets the selection bit and yields value 0x12.
    value = header.Flags >> 8;
    return true;
}
bool HasRepeatAddress(const TBlockData& header) { return header.Flags & CBlockFlagRepeatAddr; }
bool IsBlockMultiUSB(const TBlockData& header) { return header.Flags & CBlockFlagMultiUSB; }

bool IsNewBlockLayout(const TBlockData& header) { return header.WritePtr >= CBlockNewLayoutWritePtr; }

uint8_t GetBlockUserID(const TBlockData& header) {
    const unsigned shift = IsNewBlockLayout(header) ? 19 : 17;
    // Example: WritePtr 0x70100000 is the newer layout; (0x70100000 >> 19) & 3 = 2, so the user ID
    // is 3.
    return uint8_t(((header.WritePtr >> shift) & 3u) + 1u);
}

uint32_t GetUserBufferAmount(const TBlockData& header) {
    const uint32_t m = PointerMask(header);
    const uint32_t r = header.ReadPtr & m;
    const uint32_t w = header.WritePtr & m;
    // Wraps round the ring. Example, older layout: r = 0x1FFF0 and w = 0x10 give 0x20000 - 0x1FFF0
    // + 0x10 = 0x20.
    return r <= w ? w - r : (m + 1u) - r + w;
}

uint32_t GetRepeatAddress(const TBlockData& header) { return header.ReadPtr & CRepeatAddressMask; }

bool RepeatAddressMatches(const TBlockData& header) {
    // Unsigned subtraction may wrap; only the low 16 bits are compared. Example: repeat 0x100,
    // offset 0x10, ByteCount 0xF0 gives 0, a match.
    return ((GetRepeatAddress(header) - GetBlockOffset(header) - header.ByteCount) & 0xFFFFu) == 0;
}

TBlockResume CheckBlockResume(const TBlockData& header, uint32_t resumeAddress) {
    const uint32_t found = GetRepeatAddress(header);
    // Summed in 64 bits so a huge ByteCount cannot wrap into a match. Continues is tested first,
    // so with ByteCount 0 the result is Continues, not Repeated.
    if (uint64_t(header.ByteCount) + resumeAddress == found) return TBlockResume::Continues;
    return resumeAddress == found ? TBlockResume::Repeated : TBlockResume::Lost;
}

std::string BlockDataToHex(const TBlockData& header) {
    const uint32_t words[] = {header.Magic, header.Size,     header.ByteCount, header.Offset,
                              header.Flags, header.WritePtr, header.ReadPtr,   header.Reserved};
    std::string out;
    // 8 words of 8 digits plus 7 separators of 2 characters is 78.
    out.reserve(78);
    for (uint32_t w : words) {
        if (!out.empty()) out += ", ";
        out += IntToHex(w, 8);
    }
    return out;
}

std::string BlockDataToStr(const TBlockData& header) {
    // Flags is shown as its upper 24 bits (6 hex digits), a dot, then the low flag byte.
    std::string out = "CDC ByteCount=" + Decimal(header.ByteCount) + ", Offset=" + Decimal(GetBlockOffset(header)) +
                      ", Flags=" + IntToHex(header.Flags >> 8, 6) + "." + IntToHex(header.Flags & 0xFF, 2);
    if (HasToolsData(header)) out += " ToolsData";
    return out;
}

} // namespace vq
