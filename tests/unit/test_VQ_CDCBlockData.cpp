/*
 * Unit tests for the decoder of CDC stream blocks. Each block is a 32-byte header of eight
 * big-endian 32-bit words, followed by a body of Size bytes that holds ByteCount payload bytes at
 * a masked offset. Test bytes come from EncodeCdcBlock. The two local helpers build a header and
 * its header-only encoding, so one TBlockData can be fed both to IsValidBlockHeader and to
 * ReadBlockHeader. The tests cover reading and validating headers, completeness checks, payload
 * cutting on a growing stream, flag bits, pointer fields and text output.
 */
#include "devices/VQ_CDCBlockData.h"

#include <gtest/gtest.h>

#include <vector>

#include "FrameEncoder.h"

using namespace vq;

using vqtest::CdcBlock;
using vqtest::EncodeCdcBlock;

namespace {

// Sets only the four words that decide validity; Flags, WritePtr, ReadPtr and Reserved stay as a
// default-constructed TBlockData has them.
TBlockData Header(uint32_t size, uint32_t byteCount, uint32_t offset, uint32_t magic = CBlockMagic) {
    TBlockData h;
    h.Magic = magic;
    h.Size = size;
    h.ByteCount = byteCount;
    h.Offset = offset;
    return h;
}

// Encodes every header word with no body, so a header can be written exactly as given, including
// ones that could never be valid.
std::string HeaderBytes(const TBlockData& h) {
    CdcBlock b;
    b.Magic = h.Magic;
    b.Size = h.Size;
    b.ByteCount = h.ByteCount;
    b.Offset = h.Offset;
    b.Flags = h.Flags;
    b.WritePtr = h.WritePtr;
    b.ReadPtr = h.ReadPtr;
    b.Reserved = h.Reserved;
    b.WithBody = false;
    return EncodeCdcBlock(b);
}

} // namespace

// ---- Reading and checking the header

TEST(CDCBlockData, ReadBlockHeaderDecodesBigEndianWordsInOrder) {
    CdcBlock b;
    b.Size = 64;
    b.Offset = 0x12345; // counts as 5 within 64 bytes
    b.Flags = 0x00123406;
    b.WritePtr = 0x70180000;
    b.ReadPtr = 0x01020304;
    b.Reserved = 0xA1B2C3D4;
    b.Payload = "payload!";
    // ByteCount is not set on the block, yet the decoded count below is 8, the length of the
    // payload.
    const std::string bytes = EncodeCdcBlock(b);

    TBlockData h;
    EXPECT_EQ(ReadBlockHeader(bytes, h), 0);
    EXPECT_EQ(h.Magic, 0xBFBFBFBFu);
    EXPECT_EQ(h.Size, 64u);
    EXPECT_EQ(h.ByteCount, 8u);
    EXPECT_EQ(h.Offset, 0x12345u);
    EXPECT_EQ(h.Flags, 0x00123406u);
    EXPECT_EQ(h.WritePtr, 0x70180000u);
    EXPECT_EQ(h.ReadPtr, 0x01020304u);
    EXPECT_EQ(h.Reserved, 0xA1B2C3D4u);
    EXPECT_EQ(GetBlockOffset(h), 5u);

    TBlockData fromSpan;
    const std::vector<uint8_t> raw(bytes.begin(), bytes.end());
    // The span overload must decode the same words as the string overload.
    EXPECT_EQ(ReadBlockHeader(std::span<const uint8_t>(raw), fromSpan), 0);
    EXPECT_EQ(fromSpan, h);
}

struct HeaderCase {
    const char* name;
    TBlockData header;
    int32_t read; // ReadBlockHeader of the 32 header bytes
};

TEST(CDCBlockData, ValidityOfHeaders) {
    // A header is valid when the masked offset plus ByteCount stays within Size: 5 + 59 = 64
    // passes, 5 + 60 = 65 fails. With Size 0 the mask is all ones, so offset 5 stays 5 and
    // overruns the empty area. With Size 0xFFFFFFFF the mask keeps offset 2, and 2 + 0xFFFFFFFF
    // overruns.
    const HeaderCase cases[] = {
        {"payload at the start", Header(64, 8, 0), 0},
        {"payload fills the area exactly", Header(16, 8, 8), 0},
        {"empty block", Header(0, 0, 0), 0},
        {"masked offset counts, high bits ignored", Header(64, 59, 0x12345), 0},
        {"masked offset one past", Header(64, 60, 0x12345), -1},
        {"offset 12 + 8 bytes > size 16", Header(16, 8, 12), -1},
        {"wrong magic", Header(64, 8, 0, 0xBFBFBFBE), -1},
        {"size 0 masks with all ones", Header(0, 0, 5), -1},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits; the header must not pass.
        {"byte count near 2^32 wraps", Header(0x40, 0xFFFFFFF0, 0x20), -1},
        {"byte count 2^32-1, size 2^32-1", Header(0xFFFFFFFF, 0xFFFFFFFF, 0), 0},
        {"byte count 2^32-1 with offset 2", Header(0xFFFFFFFF, 0xFFFFFFFF, 2), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IsValidBlockHeader must agree with ReadBlockHeader: valid exactly when the read returns
        // 0.
        EXPECT_EQ(IsValidBlockHeader(c.header), c.read == 0);
        TBlockData got;
        EXPECT_EQ(ReadBlockHeader(HeaderBytes(c.header), got), c.read);
        // Even a rejected header is decoded in full into got.
        EXPECT_EQ(got, c.header) << "decoded words stay in the header";
    }
}

TEST(CDCBlockData, ShortInputGivesOneAndAZeroHeader) {
    const std::string full = EncodeCdcBlock({.Payload = "abc"});
    for (size_t n : {size_t(0), size_t(1), size_t(31)}) {
        SCOPED_TRACE(n);
        // Non-default values here show that a short read overwrites the output with an empty
        // TBlockData rather than leaving it as it was.
        TBlockData h = Header(1, 2, 3);
        h.Reserved = 7;
        EXPECT_EQ(ReadBlockHeader(std::string_view(full).substr(0, n), h), 1);
        EXPECT_EQ(h, TBlockData{});
        EXPECT_EQ(CheckBlockComplete(full.substr(0, n)), 1);
    }
}

TEST(CDCBlockData, CheckBlockComplete) {
    // A block is complete once 32 + Size bytes are present, and extra trailing bytes don't matter.
    // An invalid header gives -1 even before its body arrives.
    const std::string block = EncodeCdcBlock({.Size = 64, .Payload = "0123456789"});
    // The body is the full Size, not just the payload: 32 + 64 = 96.
    ASSERT_EQ(block.size(), 96u);
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    } cases[] = {
        {"31 bytes", block.substr(0, 31), 1},
        {"header only", block.substr(0, 32), 1},
        {"one body byte missing", block.substr(0, 95), 1},
        {"whole block", block, 0},
        {"whole block and more", block + "xyz", 0},
        {"invalid header, 32 bytes", HeaderBytes(Header(16, 8, 12)), -1},
        {"invalid header with a body", HeaderBytes(Header(16, 8, 12)) + std::string(16, 'x'), -1},
        // 32 + Size wraps to 0 in 32 bits; it must still count as missing bytes.
        {"size 2^32 - 32, header only", HeaderBytes(Header(0xFFFFFFE0, 0, 0)), 1},
        {"size 2^32 - 1, header only", HeaderBytes(Header(0xFFFFFFFF, 16, 0)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckBlockComplete(c.bytes), c.expected);
    }
}

// ---- Cutting payloads

TEST(CDCBlockData, ExtractBlockPayloadLeavesTheNextBlocksBytes) {
    // The first block has a 64-byte body with its payload at masked offset 5. The stream also
    // carries the first 10 bytes of the following block.
    const std::string first = EncodeCdcBlock({.Size = 64, .Offset = 0x12345, .Payload = "measure"});
    const std::string second = EncodeCdcBlock({.Payload = "next"});
    std::string stream = first + second.substr(0, 10);

    // The whole first block is removed, header and full body, and only its ByteCount payload bytes
    // are returned.
    EXPECT_EQ(ExtractBlockPayload(stream), "measure");
    EXPECT_EQ(stream, second.substr(0, 10));

    // The rest of the next block arrives.
    const std::string before = stream;
    // An empty result alone is ambiguous; here it means the next block is incomplete, so callers
    // must check whether the stream shrank.
    EXPECT_EQ(ExtractBlockPayload(stream), "");
    EXPECT_EQ(stream, before) << "an incomplete block is left alone";
    stream += second.substr(10);
    EXPECT_EQ(ExtractBlockPayload(stream), "next");
    EXPECT_EQ(stream, "");
}

TEST(CDCBlockData, ExtractBlockPayloadLeavesBadOrShortInputAlone) {
    // Each input must come back unchanged with an empty result: no bytes, a short run of magic
    // bytes, an offset that overruns Size, a valid header whose Size of 2^32 - 32 the 4 body bytes
    // can never meet, and a wrong magic.
    const std::string cases[] = {
        "",
        std::string(31, '\xBF'),
        HeaderBytes(Header(16, 8, 12)) + std::string(16, 'x'),
        HeaderBytes(Header(0xFFFFFFE0, 4, 0)) + "abcd",
        EncodeCdcBlock({.Magic = 0x12345678, .Payload = "data"}),
    };
    for (const auto& c : cases) {
        std::string bytes = c;
        EXPECT_EQ(ExtractBlockPayload(bytes), "");
        EXPECT_EQ(bytes, c);
    }
}

TEST(CDCBlockData, ExtractBlockPayloadRemovesAnEmptyBlock) {
    // A block with no payload is still consumed, so the stream moves on to the bytes after it
    // although nothing is returned.
    std::string stream = EncodeCdcBlock({.Flags = CBlockFlagBufferCleared}) + "tail";
    EXPECT_EQ(ExtractBlockPayload(stream), "");
    EXPECT_EQ(stream, "tail");
}

TEST(CDCBlockData, GetBlockPayloadCutsFromASeparateBody) {
    // Offset 0x40 + 20 masks to 20 within Size 64, so the 7-byte payload sits at body bytes 20 to
    // 26, and a body of 27 bytes is just enough.
    const std::string block = EncodeCdcBlock({.Size = 64, .Offset = 0x40 + 20, .Payload = "PAYLOAD"});
    TBlockData h;
    ASSERT_EQ(ReadBlockHeader(block, h), 0);
    const std::string body = block.substr(32);

    struct Case {
        const char* name;
        std::string_view body;
        bool ok;
        std::string_view payload;
    } cases[] = {
        {"whole body", body, true, "PAYLOAD"},
        {"body up to the payload's end", std::string_view(body).substr(0, 27), true, "PAYLOAD"},
        {"body ends inside the payload", std::string_view(body).substr(0, 26), false, ""},
        {"no body", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stale value shows that a failed cut resets the output view to empty.
        std::string_view payload = "stale";
        EXPECT_EQ(GetBlockPayload(h, c.body, payload), c.ok);
        EXPECT_EQ(payload, c.payload);
    }

    std::string_view payload;
    EXPECT_FALSE(GetBlockPayload(Header(16, 8, 12), std::string(64, 'x'), payload)) << "invalid header";
    // The wire size is computed in 64 bits: 32 + 0xFFFFFFFF = 0x10000001F, where a 32-bit sum
    // would wrap to 0x1F.
    EXPECT_EQ(GetBlockWireSize(Header(0xFFFFFFFF, 0, 0)), 0x10000001Full);
}

// ---- Flags and pointers

TEST(CDCBlockData, FlagBits) {
    // Each bit is tested alone: bit 0 is buffer cleared, bit 1 tools data, bit 2 channel
    // selection, bit 3 repeat address and bit 5 multi-USB. Bit 4 drives none of these.
    struct Case {
        uint32_t flags;
        bool cleared, tools, channelSel, repeat, multi;
    } cases[] = {
        {0x00, false, false, false, false, false}, {0x01, true, false, false, false, false},
        {0x02, false, true, false, false, false},  {0x04, false, false, true, false, false},
        {0x08, false, false, false, true, false},  {0x10, false, false, false, false, false},
        {0x20, false, false, false, false, true},  {0xFFFFFFFF, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TBlockData h;
        h.Flags = c.flags;
        EXPECT_EQ(IsBlockBufferCleared(h), c.cleared);
        EXPECT_EQ(HasToolsData(h), c.tools);
        // The sentinel shows that GetChannelSelectionData writes flags >> 8 only when bit 2 is
        // set.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(GetChannelSelectionData(h, value), c.channelSel);
        EXPECT_EQ(value, c.channelSel ? c.flags >> 8 : 0xDEADu);
        EXPECT_EQ(HasRepeatAddress(h), c.repeat);
        EXPECT_EQ(IsBlockMultiUSB(h), c.multi);
    }
}

TEST(CDCBlockData, UserIDByLayout) {
    // In these cases WritePtr picks the layout. When bits 28-30 (0x70000000) are all set, the user
    // field is bits 19-20; otherwise it is bits 17-18. The ID is that field plus one. For example,
    // 0x70180000 holds 3 in bits 19-20 and gives 4, while 0x00180000 lacks the layout bits, reads
    // 0 from bits 17-18 and gives 1.
    struct Case {
        uint32_t writePtr;
        uint8_t user;
    } cases[] = {
        {0x70180000, 4}, // newer layout: bits 19-20
        {0x70080000, 2}, {0x70000000, 1}, {0xFFE7FFFF, 1}, {0x00060000, 4}, // older layout: bits 17-18
        {0x00020000, 2}, {0x00000000, 1}, {0x6FF9FFFF, 1}, {0x00180000, 1},
    };
    for (const auto& c : cases) {
        TBlockData h;
        h.WritePtr = c.writePtr;
        EXPECT_EQ(GetBlockUserID(h), c.user) << std::hex << c.writePtr;
    }
}

TEST(CDCBlockData, UserBufferAmountAroundTheRing) {
    // The amount is WritePtr - ReadPtr, masked to the ring that WritePtr's layout bits select:
    // 0x1FFFF for the older ring, 0x7FFFF for the newer. For example, 0x10 - 0x7FFF0 masks to
    // 0x20.
    struct Case {
        uint32_t readPtr, writePtr, amount;
    } cases[] = {
        {0x1FFF0, 0x00010, 0x20}, // older ring of 0x20000 bytes wraps
        {0x00010, 0x00110, 0x100}, // older, no wrap
        {0x00100, 0x00100, 0}, // empty
        {0xFFFE0010, 0x00060020, 0x10}, // bits above the older mask do not count
        {0x7FFF0, 0x70000010, 0x20}, // newer ring of 0x80000 bytes wraps
        {0x00000, 0x7007FFFF, 0x7FFFF}, // newer, full but one
        {0x00001, 0x70000000, 0x7FFFF}, // newer, wrap to just below the read pointer
    };
    for (const auto& c : cases) {
        TBlockData h;
        h.ReadPtr = c.readPtr;
        h.WritePtr = c.writePtr;
        EXPECT_EQ(GetUserBufferAmount(h), c.amount) << std::hex << c.readPtr << " " << c.writePtr;
    }
}

TEST(CDCBlockData, RepeatAddress) {
    // The repeat address keeps ReadPtr bits 28-29 and 0-19, so 0xFFFFFFFF gives 0x300FFFFF. A
    // match needs the masked offset plus ByteCount to equal the address in the low 16 bits: 5 + 8
    // = 13, and 0 + 0x10002 has low bits 2.
    struct Case {
        uint32_t readPtr, offset, byteCount;
        uint32_t address;
        bool matches;
    } cases[] = {
        {0xFFFFFFFF, 0, 0, 0x300FFFFF, false},
        {13, 5, 8, 13, true}, // the payload ends at the repeat address
        {14, 5, 8, 14, false},
        {0x3001000D, 5, 8, 0x3001000D, true}, // only the low 16 bits are compared
        {0xC000000D, 5, 8, 0x0000000D, true}, // bits 30-31 are not part of the address
        {2, 0, 0x10002, 2, true}, // wraps below zero, still the same low bits
    };
    for (const auto& c : cases) {
        TBlockData h = Header(64, c.byteCount, c.offset);
        h.ReadPtr = c.readPtr;
        EXPECT_EQ(GetRepeatAddress(h), c.address);
        EXPECT_EQ(RepeatAddressMatches(h), c.matches) << std::hex << c.readPtr;
    }
}

TEST(CDCBlockData, ResumeAfterRecovery) {
    // The payload start is the masked ReadPtr minus ByteCount. If that start equals resumeAt the
    // result is Continues, which wins even for an empty block that also ends there. If the payload
    // ends at resumeAt the result is Repeated; otherwise it is Lost. The start does not wrap: 0x10
    // - 0x20 would be 0xFFFFFFF0 in 32 bits, but the result is Lost.
    struct Case {
        uint32_t readPtr, byteCount, resumeAt;
        TBlockResume expected;
    } cases[] = {
        {0x120, 0x20, 0x100, TBlockResume::Continues}, // the payload starts where asked
        {0x100, 0, 0x100, TBlockResume::Continues}, // an empty block at the resume place
        {0x100, 0x20, 0x100, TBlockResume::Repeated}, // ends where asked: taken before
        {0x140, 0x20, 0x100, TBlockResume::Lost}, // from further on: data lost
        {0x0E0, 0x20, 0x100, TBlockResume::Lost}, // from before the last block taken
        {0xC0000120, 0x20, 0x100, TBlockResume::Continues}, // bits outside the address do not count
        {0x10, 0x20, 0xFFFFFFF0, TBlockResume::Lost}, // no wrap round past 2^32
    };
    for (const auto& c : cases) {
        TBlockData h = Header(64, c.byteCount, 0);
        h.ReadPtr = c.readPtr;
        EXPECT_EQ(CheckBlockResume(h, c.resumeAt), c.expected) << std::hex << c.readPtr << " " << c.resumeAt;
    }
}

// ---- Texts

TEST(CDCBlockData, Texts) {
    TBlockData h;
    h.Magic = CBlockMagic;
    h.Size = 0x40;
    h.ByteCount = 8;
    h.Offset = 0x12345;
    h.Flags = 0x00123406;
    h.WritePtr = 0x70180000;
    h.ReadPtr = 0xabcdef;
    h.Reserved = 0;
    // Each word prints as eight uppercase hex digits joined by ", ", so 8 × 8 + 7 × 2 = 78
    // characters.
    EXPECT_EQ(BlockDataToHex(h), "BFBFBFBF, 00000040, 00000008, 00012345, 00123406, 70180000, 00ABCDEF, 00000000");
    EXPECT_EQ(BlockDataToHex(h).size(), 78u);
    // ByteCount prints in decimal and the offset after masking. Flags are split into their upper
    // 24 bits and low byte. ToolsData appears because bit 1 of 0x06 is set.
    EXPECT_EQ(BlockDataToStr(h), "CDC ByteCount=8, Offset=5, Flags=001234.06 ToolsData");
    // 0xFFFFFFFD clears bit 1, so ToolsData drops. The text is still produced although this
    // ByteCount no longer fits in Size.
    h.Flags = 0xFFFFFFFD;
    h.ByteCount = 4294967295u;
    EXPECT_EQ(BlockDataToStr(h), "CDC ByteCount=4294967295, Offset=5, Flags=FFFFFF.FD");
    // One column of the stream-log header per word.
    EXPECT_EQ(CBlockDataColumnHeader.size(), 78u);
}
