/*
 * Tests TTransmitReport, a frame made of a 16-byte header and up to 24 eight-byte values, by
 * encoding frames with the test encoder and reading them back. The cases cover FromBytes and its
 * limits, the header getters and the buffer pointer sum, the whole-frame check and its checksum
 * text, the search for the magic, message frames and their payload text, the older report form,
 * and the text renderings. Most tests go through Frame(), which encodes a TransmitFrame and
 * decodes it. Most tests are tables of cases, and each failure is labelled with its case name or
 * value.
 */
#include "devices/VQ_TransmitReport.h"

#include <gtest/gtest.h>

#include "FrameEncoder.h"

using namespace vq;

using vqtest::Bytes;
using vqtest::DoublesLE;
using vqtest::EncodeTransmitFrame;
using vqtest::PrefixedText;
using vqtest::TransmitFrame;
using vqtest::Words64LE;

namespace {

// The frame decoded from its wire form; fails the test when FromBytes refuses it.
TTransmitReport Frame(const TransmitFrame& f) {
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only work in functions
    // that return void. A refused frame marks the test failed, but the test still goes on with
    // whatever the record took in.
    TTransmitReport r;
    EXPECT_TRUE(r.FromBytes(EncodeTransmitFrame(f)));
    return r;
}

} // namespace

// ---- Reading frames

TEST(TransmitReport, FromBytes) {
    // Two doubles give a 32-byte frame: 16 header bytes plus 2 × 8. The truncated cases below are
    // cut from it, at 15 bytes (inside the header) and at 31 bytes (inside the last value).
    const std::string frame = EncodeTransmitFrame({.Type = 0x29, .Payload = DoublesLE({1.5, -2.25})});
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        // The result of FromBytes with its second argument true. The cases show that it accepts
        // any input with 16 header bytes, the right magic and at most 24 values, even when the
        // value bytes run short. The plain call also needs every announced value byte to be
        // present.
        bool okHeaderOnly;
    } cases[] = {
        {"empty", "", false, false},
        {"15 bytes", frame.substr(0, 15), false, false},
        {"16 bytes, no values", EncodeTransmitFrame({.ValueCount = 0}), true, true},
        {"one value announced, none there", EncodeTransmitFrame({.ValueCount = 1}), false, true},
        {"last value byte missing", frame.substr(0, frame.size() - 1), false, true},
        {"whole frame", frame, true, true},
        {"whole frame and the next", frame + frame, true, true},
        {"24 values", EncodeTransmitFrame({.Payload = std::string(192, 'v')}), true, true},
        {"25 values", EncodeTransmitFrame({.ValueCount = 25, .Payload = std::string(200, 'v')}), false, false},
        {"255 values", EncodeTransmitFrame({.ValueCount = 255}), false, false},
        {"wrong magic", EncodeTransmitFrame({.Magic = "ZUB3"}), false, false},
        {"bad checksum is not FromBytes' business", EncodeTransmitFrame({.CheckSum = 0x11}), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTransmitReport r;
        // Both calls go to the same record, the header-only one first, so the full read must not
        // depend on what the first one left.
        EXPECT_EQ(r.FromBytes(c.bytes, true), c.okHeaderOnly);
        EXPECT_EQ(r.FromBytes(c.bytes), c.ok);
        if (c.ok) {
            // ToBytes must give back exactly the first FrameSize bytes. For "whole frame and the
            // next" that is 32 of the 64 bytes, so FromBytes reads one frame and leaves the
            // trailing bytes alone.
            EXPECT_EQ(r.ToBytes(), c.bytes.substr(0, r.FrameSize())) << "round trip";
            const std::vector<uint8_t> raw(c.bytes.begin(), c.bytes.end());
            TTransmitReport fromSpan;
            // The span overload must build a record equal to the one built from the string.
            EXPECT_TRUE(fromSpan.FromBytes(std::span<const uint8_t>(raw)));
            EXPECT_EQ(fromSpan, r);
        }
    }
}

// A 15-byte input is refused without changing any field. Compare
// RecordWithTooManyValuesStaysInBounds below: a full header that claims 255 values is refused too,
// yet its ValueCount is still taken in.
TEST(TransmitReport, FromBytesOfTooFewBytesLeavesTheRecordAlone) {
    TTransmitReport r = Frame({.Type = 'p', .Info = 0x7001, .Payload = PrefixedText("abc")});
    const TTransmitReport before = r;
    EXPECT_FALSE(r.FromBytes(EncodeTransmitFrame({}).substr(0, 15)));
    EXPECT_EQ(r, before);
}

TEST(TransmitReport, HeaderFields) {
    const std::string bytes = EncodeTransmitFrame({.Type = 0x29,
                                                   .Info = 0xBEEF,
                                                   .Flags = 0x8765432D,
                                                   .BufferPtr = 0x2ABCD,
                                                   .Scrambler = 2,
                                                   .UserID = 11,
                                                   .Payload = DoublesLE({1.5})});
    TTransmitReport r;
    ASSERT_TRUE(r.FromBytes(bytes));
    EXPECT_EQ(r.GetMagicStr(), "ZUB2");
    EXPECT_EQ(r.Type, 0x29);
    EXPECT_EQ(r.ValueCount, 1);
    EXPECT_EQ(r.Info, 0xBEEF);
    EXPECT_EQ(r.Flags, 0x8765432Du);
    EXPECT_EQ(r.GetBufferPtr(), 0x2ABCDu);
    EXPECT_EQ(r.GetUserID(), 11);
    EXPECT_EQ(r.GetScrambler(false), 2) << "from Control";
    // Flags ends in 0x2D, whose low two bits are 01, so the scrambler read from Flags is 1. The
    // one read from the Control byte is 2, as encoded.
    EXPECT_EQ(r.GetScrambler(true), 1) << "from Flags bits 0-1";
    EXPECT_EQ(r.GetFlagsField(), 3);
    // The checksum is the last of the 16 header bytes.
    EXPECT_EQ(r.GetCheckSum(), uint8_t(bytes[15]));
    EXPECT_EQ(r.GetValueDouble(0), 1.5);
    EXPECT_EQ(r.GetValueBytes(0), DoublesLE({1.5}));
    // Value indices run from 0 to 23, so index 24 lies outside the record and gives an empty
    // string.
    EXPECT_EQ(r.GetValueBytes(24), "") << "outside the record";
    EXPECT_EQ(r.ValuesSize(), 8u);
    EXPECT_EQ(r.FrameSize(), 24u);
    // CheckSum is left unset here, and the byte the encoder writes then passes HasGoodCheckSum.
    EXPECT_TRUE(r.HasGoodCheckSum());
}

TEST(TransmitReport, NextBufferPtr) {
    struct Case {
        uint32_t ptr;
        uint8_t values;
        uint32_t next;
    } cases[] = {
        {0x1FFFE, 2, 0x00006}, // wraps at 17 bits
        {0, 0, 4},
        {0x00100, 24, 0x00134},
        {0x3FFFF, 0, 0x00003}, // the 18th bit of the field is dropped
    };
    // Every expected value fits one sum: the pointer kept to 17 bits, plus 4, plus 2 per value,
    // wrapped at 17 bits. For example 0x1FFFE + 4 + 2×2 = 0x20006, which wraps to 6, and 0x3FFFF
    // becomes 0x1FFFF, then 0x1FFFF + 4 wraps to 3.
    for (const auto& c : cases) {
        // ValueCount is not given, so the encoder takes it from the payload length at 8 bytes per
        // value.
        const TTransmitReport r = Frame({.BufferPtr = c.ptr, .Payload = std::string(8u * c.values, 'v')});
        EXPECT_EQ(r.GetNextBufferPtr(), c.next) << std::hex << c.ptr;
    }
}

// ---- The whole-frame check

TEST(TransmitReport, CheckFrame) {
    const std::string good = EncodeTransmitFrame({.Type = 0x2A, .Info = 19990, .Payload = DoublesLE({1, 2, 3})});
    std::string flipped = good;
    // Byte 20 lies inside the first value (bytes 16 to 23). Flipping one of its bits keeps the
    // header intact but breaks the byte sum, so the result is fcBadCheckSum and not another code.
    flipped[20] = char(flipped[20] ^ 0x01);
    struct Case {
        const char* name;
        std::string bytes;
        TTransmitReport::TFrameCheck expected;
    } cases[] = {
        {"good", good, TTransmitReport::fcGood},
        {"good, more bytes after it", good + "ZUB2", TTransmitReport::fcGood},
        {"good, no values", EncodeTransmitFrame({.Type = 's', .Info = 255}), TTransmitReport::fcGood},
        {"15 bytes", good.substr(0, 15), TTransmitReport::fcShort},
        {"wrong magic", EncodeTransmitFrame({.Magic = "ZUB1"}), TTransmitReport::fcNoMagic},
        {"25 values", EncodeTransmitFrame({.ValueCount = 25, .Payload = std::string(200, 'v')}),
         TTransmitReport::fcTooManyValues},
        {"one value byte missing", good.substr(0, good.size() - 1), TTransmitReport::fcIncomplete},
        {"value byte changed", flipped, TTransmitReport::fcBadCheckSum},
        {"checksum byte changed", EncodeTransmitFrame({.CheckSum = 0}), TTransmitReport::fcBadCheckSum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On failure the message shows the name of the code actually returned.
        EXPECT_EQ(TTransmitReport::CheckFrame(c.bytes), c.expected)
            << TTransmitReport::FrameCheckName(TTransmitReport::CheckFrame(c.bytes));
    }
}

TEST(TransmitReport, CheckSumText) {
    // Without values this frame's bytes add up to 0x4C before the checksum byte.
    EXPECT_EQ(Frame({.Type = 0x29}).CheckSumText(), "");
    // The checksum byte makes all the frame's bytes add to zero modulo 256. With a sum of 0x4C
    // before it, 0xB4 gives 0x100, so the text is empty. 0xB5 leaves a sum of 01, and 0x00 leaves
    // 4C. Both of those are reported together with the checksum byte.
    EXPECT_EQ(Frame({.Type = 0x29, .CheckSum = 0xB4}).CheckSumText(), "");
    EXPECT_EQ(Frame({.Type = 0x29, .CheckSum = 0xB5}).CheckSumText(), "CheckSum: B5 Sum: 01");
    EXPECT_EQ(Frame({.Type = 0x29, .CheckSum = 0x00}).CheckSumText(), "CheckSum: 00 Sum: 4C");
    EXPECT_FALSE(Frame({.Type = 0x29, .CheckSum = 0x00}).HasGoodCheckSum());
}

// ---- Finding frame starts

TEST(TransmitReport, SecondMagicAndMagicAmongValues) {
    // True only in the first case: 16 bytes, with the magic again at offset 8. One byte fewer, or
    // one changed letter, gives false.
    EXPECT_TRUE(TTransmitReport::HasSecondMagic("ZUB2xxxxZUB2yyyy"));
    EXPECT_FALSE(TTransmitReport::HasSecondMagic("ZUB2xxxxZUB2yyy")) << "15 bytes";
    EXPECT_FALSE(TTransmitReport::HasSecondMagic("ZUB2xxxxZUBXyyyy"));
    EXPECT_FALSE(TTransmitReport::HasSecondMagic(""));

    struct Case {
        const char* name;
        std::string values;
        int32_t found;
    } cases[] = {
        {"none", "abcdefghijklmnop", 0},
        {"second value", "abcdefghZUB2....ZUB2....", 2},
        {"first value", "ZUB2\x01\x02\x03\x04", 1},
        {"across two values", "abcdZUB2ZUB1....", 0},
        {"no values", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is counted from 1, and 0 means no match. Only a value whose first four bytes
        // are the magic counts: in "across two values" the magic starts at byte 4 of value 1 and
        // is not found. When two values match, the first one is returned.
        EXPECT_EQ(Frame({.Payload = c.values}).FindMagicValue(), c.found);
    }
}

// ---- Message frames and payloads

TEST(TransmitReport, SetTextMessage) {
    struct Case {
        const char* name;
        std::string text;
        uint8_t values;
        std::string valueBytes;
    } cases[] = {
        {"7 bytes fill one value", "1234567", 1, PrefixedText("1234567")},
        {"10 bytes pad to two values", "0123456789", 2, PrefixedText("0123456789") + std::string(5, '\0')},
        {"empty text", "", 1, std::string(8, '\0')},
        {"191 bytes fill the frame", std::string(191, 'a'), 24, "\xBF" + std::string(191, 'a')},
        {"longer texts are cut to 191", std::string(300, 'b'), 24, "\xBF" + std::string(191, 'b')},
    };
    // The text is stored as one length byte followed by the text, padded with zeros to whole
    // values. 7 + 1 = 8 bytes fill one value. 10 + 1 = 11 bytes need two values, with 5 zero
    // bytes. 191 + 1 = 192 bytes fill all 24 values, and 0xBF is that length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTransmitReport r;
        // The 0xFF fill shows that the zero padding and the empty text's zero value are written by
        // SetTextMessage, not left over from earlier values.
        r.Values.fill(0xFF); // stale values must not survive
        r.SetTextMessage(c.text);
        EXPECT_TRUE(r.HasMagic());
        EXPECT_EQ(r.Type, 'p');
        EXPECT_EQ(r.ValueCount, c.values);
        EXPECT_EQ(r.Info, 0x7F21);
        EXPECT_EQ(r.Flags, 0u);
        EXPECT_EQ(r.Control, 0u);
        const std::string bytes = r.ToBytes();
        EXPECT_EQ(bytes.substr(16), c.valueBytes);
        EXPECT_EQ(r.GetPayloadText(), c.text.substr(0, 191));
        // The older form is the two Info bytes followed by the bare text, without its length byte
        // or padding.
        EXPECT_EQ(r.ToOldMessageBytes(false), "\x7F\x21" + c.text.substr(0, 191));

        TTransmitReport back;
        // Reading the produced bytes back must give an equal record.
        EXPECT_TRUE(back.FromBytes(bytes));
        EXPECT_EQ(back, r);
    }
}

TEST(TransmitReport, GetPayloadText) {
    struct Case {
        const char* name;
        uint8_t type;
        std::string values;
        std::string expected;
    } cases[] = {
        {"data report", 0x29, DoublesLE({1.0}), ""},
        {"w frame", 'w', Bytes({0x03}) + "abcdefg", ""},
        {"v frame: all value bytes", 'v', Bytes({0x03}) + "abcdefgZUB2xxxx", Bytes({0x03}) + "abcdefgZUB2xxxx"},
        {"brace frame: all value bytes", '}', Words64LE({0x1122334455667788}), Words64LE({0x1122334455667788})},
        {"q frame: length-prefixed", 'q', Bytes({0x03}) + "abcdefg", "abc"},
        {"message: length-prefixed", 'p', PrefixedText("123456789") + std::string(6, '\0'), "123456789"},
        {"length past the values is cut", 'p', Bytes({0xC8}) + "abcdefg", "abcdefg"},
        {"no values", 'p', "", ""},
        {"zero length", 's', std::string(8, '\0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The type decides the result. Data reports and w frames give nothing. v and brace frames
        // give every value byte as it stands, including a magic inside. q, p and s frames read a
        // length byte and then that many bytes: 0xC8 (200) with only 7 bytes behind it gives those
        // 7, and a length of 0 gives an empty text.
        EXPECT_EQ(Frame({.Type = c.type, .Payload = c.values}).GetPayloadText(), c.expected);
    }
}

// ---- The older report form

TEST(TransmitReport, ToOldMessage) {
    const std::string dataValues = DoublesLE({1.5});
    struct Case {
        const char* name;
        // Records that have no older form fall back to 0x7F 0x20 followed by the frame after the
        // magic, in uppercase hex. That is 24 hex digits for the 12 header bytes, then 16 more per
        // value, as the NVS b 5 case shows. A CheckSum of 0 keeps those bytes fixed.
        TransmitFrame frame;
        std::string withoutFlag; // FlagVersion clear
        std::string withFlag; // FlagVersion set; empty: the same
    } cases[] = {
        {"data report: scrambler and flags field in the second byte",
         {.Type = 0x29, .Flags = 0x0000000D, .Scrambler = 2, .Payload = dataValues},
         Bytes({0x29, 0x20}) + dataValues,
         Bytes({0x29, 0xD0}) + dataValues},
        {"w frame", {.Type = 'w', .Payload = "ABCDEFGH"}, Bytes({0x79, 0x00}) + "ABCDEFGH", ""},
        {"counter frame drops its values",
         {.Type = 'r', .Flags = 0x01020304, .Payload = "ABCDEFGH"},
         Bytes({0x70, 0x16, 0x01, 0x02, 0x03, 0x04}),
         ""},
        {"message", {.Type = 'p', .Info = 0x7001, .Payload = PrefixedText("abc")}, Bytes({0x70, 0x01}) + "abc", ""},
        {"NVS b 0", {.Type = 'x', .Info = 0x0062, .Payload = PrefixedText("hi")}, Bytes({0x79, 0x01}) + "hi", ""},
        {"NVS b 1", {.Type = 'x', .Info = 0x0162, .Payload = PrefixedText("hi")}, Bytes({0x79, 0x02}) + "hi", ""},
        {"NVS b 4", {.Type = 'x', .Info = 0x0462, .Payload = PrefixedText("hi")}, Bytes({0x79, 0x02}) + "hi", ""},
        {"NVS b 5 has no older form",
         {.Type = 'x', .Info = 0x0562, .CheckSum = 0, .Payload = PrefixedText("hi")},
         Bytes({0x7F, 0x20}) + "780162050000000000000000"
                               "0268690000000000",
         ""},
        {"hardware feature NVS i 5",
         {.Type = 'x', .Info = 0x0569, .Payload = "\x04\x78\x56\x34\x12"},
         Bytes({0x70, 0x19, 0x78, 0x56, 0x34, 0x12}),
         ""},
        {"NVS i 4 has no older form",
         {.Type = 'x', .Info = 0x0469, .CheckSum = 0},
         Bytes({0x7F, 0x20}) + "780069040000000000000000",
         ""},
        {"status header, low byte first", {.Type = 's', .Info = 0x0012}, Bytes({0x70, 0x20, 0x12, 0x00}), ""},
        {"status 239 is a header", {.Type = 's', .Info = 239}, Bytes({0x70, 0x20, 0xEF, 0x00}), ""},
        {"status 245 has no older form",
         {.Type = 's', .Info = 245, .CheckSum = 0},
         Bytes({0x7F, 0x20}) + "7300F5000000000000000000",
         ""},
        {"t frame: low 32 bits of each value",
         {.Type = 't', .Payload = Words64LE({0x1122334455667788, 0xAABBCCDD00000001})},
         Bytes({0x71, 0x00}) + " 55667788 00000001",
         ""},
        {"status 255", {.Type = 's', .Info = 255}, Bytes({0x70, 0x22}), ""},
        {"status 254", {.Type = 's', .Info = 254}, Bytes({0x7F, 0xFA}) + "Too many users", ""},
        {"status 253", {.Type = 's', .Info = 253}, Bytes({0x7E, 0xFE}), ""},
        {"brace frame: low and high words",
         {.Type = '}', .Payload = Words64LE({0xAABBCCDD11223344, 0x0000000100000002})},
         Bytes({0x7E, 0xFF}) + ";11223344;AABBCCDD;00000002;00000001",
         ""},
        {"q frame: the frame after the magic in hex",
         {.Type = 'q', .Info = 0x0102, .Flags = 0xA0B0C0D0, .BufferPtr = 0x12345, .UserID = 2, .CheckSum = 0x77},
         Bytes({0x7F, 0x20}) + "71000201D0C0B0A045231177",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TTransmitReport r = Frame(c.frame);
        // An empty withFlag means FlagVersion changes nothing for that case. The vector form
        // ToOldMessage must carry the same bytes as the string form.
        const std::string withFlag = c.withFlag.empty() ? c.withoutFlag : c.withFlag;
        EXPECT_EQ(r.ToOldMessageBytes(false), c.withoutFlag);
        EXPECT_EQ(r.ToOldMessageBytes(true), withFlag);
        const std::vector<uint8_t> asBytes = r.ToOldMessage(true);
        EXPECT_EQ(std::string(asBytes.begin(), asBytes.end()), withFlag);
    }
    // The status 254 form is 2 leading bytes plus the 14 characters of "Too many users".
    EXPECT_EQ(Frame({.Type = 's', .Info = 254}).ToOldMessageBytes(false).size(), 16u);
}

TEST(TransmitReport, TimestampMessageBytes) {
    // The value follows the two leading bytes, high byte first. This is the same six-byte shape as
    // the older form of the counter frame 'r' above, there filled from Flags.
    EXPECT_EQ(TTransmitReport::TimestampMessageBytes(1), Bytes({0x70, 0x16, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(TTransmitReport::TimestampMessageBytes(0xA1B2C3D4), Bytes({0x70, 0x16, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// ---- Field getters and type tests

TEST(TransmitReport, ModeRateInterval) {
    struct Case {
        uint8_t type;
        int32_t ms;
    } cases[] = {
        {0x20, 1},     {0x21, 2}, {0x26, 100}, {0x29, 1000}, {0x2D, 20000},
        {0x6D, 20000}, {0x00, 1}, {0x2E, -1},  {0x2F, -1}, // no interval for 14 and 15
        {'p', -1},     {'r', -1}, {0xFF, -1},
    };
    for (const auto& c : cases) {
        TTransmitReport r;
        r.Type = c.type;
        // Among data reports only the low four bits of Type decide the interval: 0x2D and 0x6D
        // both give 20000, and 0x00 matches 0x20. Codes 14 and 15, and types that are not data
        // reports, give -1.
        EXPECT_EQ(r.GetModeRateInterval(), c.ms) << std::hex << int(c.type);
    }
}

TEST(TransmitReport, NVSGetters) {
    struct Case {
        uint8_t type;
        uint16_t info;
        int32_t index, letter, bIndex;
        bool letterB, hardFeature;
    } cases[] = {
        {'x', 0x0562, 5, 'b', 5, true, false},   {'x', 0x0062, 0, 'b', 0, true, false},
        {'x', 0x0569, 5, 'i', -1, false, true},  {'x', 0x0469, 4, 'i', -1, false, false},
        {'x', 0x0669, 6, 'i', -1, false, false}, {'p', 0x0562, -1, -1, -1, false, false},
    };
    for (const auto& c : cases) {
        TTransmitReport r;
        r.Type = c.type;
        r.Info = c.info;
        SCOPED_TRACE(c.info);
        // For 'x' frames the high Info byte is the index and the low byte the letter ('b' is 0x62,
        // 'i' is 0x69). GetNVSBIndex answers only for letter b. Of the cases only i 5 counts as a
        // hardware feature. Every getter gives -1 or false for a 'p' frame with the same Info.
        EXPECT_EQ(r.GetNVSIndex(), c.index);
        EXPECT_EQ(r.GetNVSLetter(), c.letter);
        EXPECT_EQ(r.GetNVSBIndex(), c.bIndex);
        EXPECT_EQ(r.IsNVSLetterB(), c.letterB);
        EXPECT_EQ(r.IsHardFeatureNVS(), c.hardFeature);
    }
    TTransmitReport m;
    m.Type = 'p';
    m.Info = 0x7F21;
    // GetMessageId gives Info only for a 'p' frame. The same Info in an 's' frame gives 0.
    EXPECT_EQ(m.GetMessageId(), 0x7F21);
    m.Type = 's';
    EXPECT_EQ(m.GetMessageId(), 0);
}

TEST(TransmitReport, StatusTests) {
    struct Case {
        uint8_t type;
        uint16_t info;
        bool header, s253, tooMany, s255;
    } cases[] = {
        {'s', 0, true, false, false, false},    {'s', 239, true, false, false, false},
        {'s', 240, false, false, false, false}, {'s', 253, false, true, false, false},
        {'s', 254, false, false, true, false},  {'s', 255, false, false, false, true},
        {'p', 254, false, false, false, false}, {'s', 0x01FF, false, false, false, false},
    };
    for (const auto& c : cases) {
        TTransmitReport r;
        r.Type = c.type;
        r.Info = c.info;
        SCOPED_TRACE(c.info);
        // Info up to 239 is a header, and 240 is neither a header nor one of the named statuses.
        // The named tests hold only for type 's'. 0x01FF does not count as 255, so the whole
        // 16-bit Info is compared, not just its low byte.
        EXPECT_EQ(r.IsStatus(), c.type == 's');
        EXPECT_EQ(r.IsStatusHeader(), c.header);
        EXPECT_EQ(r.IsStatus253(), c.s253);
        EXPECT_EQ(r.IsTooManyUsers(), c.tooMany);
        EXPECT_EQ(r.IsStatus255(), c.s255);
    }
}

TEST(TransmitReport, TypeTests) {
    TTransmitReport r;
    const auto check = [&](uint8_t type) {
        r.Type = type;
        return std::string() + (r.IsDataReport() ? "D" : "") + (r.IsMessage() ? "p" : "") + (r.IsTypeQ() ? "q" : "") +
               (r.IsCounter100ms() ? "r" : "") + (r.IsTypeT() ? "t" : "") + (r.IsTypeV() ? "v" : "") +
               (r.IsTypeQorV() ? "Q" : "") + (r.IsTypeW() ? "w" : "") + (r.IsNVS() ? "x" : "") +
               (r.IsTypeBrace() ? "}" : "") + (r.IsTypeTilde() ? "~" : "");
    };
    // Each type sets exactly one flag, except q and v, which also set IsTypeQorV. The two tried
    // ends, 0x00 and 0x6F, count as data reports, while 'p' (0x70) does not.
    EXPECT_EQ(check(0x00), "D");
    EXPECT_EQ(check(0x6F), "D");
    EXPECT_EQ(check('p'), "p");
    EXPECT_EQ(check('q'), "qQ");
    EXPECT_EQ(check('r'), "r");
    EXPECT_EQ(check('t'), "t");
    EXPECT_EQ(check('u'), "");
    EXPECT_EQ(check('v'), "vQ");
    EXPECT_EQ(check('w'), "w");
    EXPECT_EQ(check('x'), "x");
    EXPECT_EQ(check('}'), "}");
    EXPECT_EQ(check('~'), "~");
}

// ---- Texts

TEST(TransmitReport, HeaderToStr) {
    const TransmitFrame data = {.Type = 0x29,
                                .Info = 1234,
                                .Flags = 77,
                                .BufferPtr = 0x123,
                                .Scrambler = 2,
                                .UserID = 3,
                                .CheckSum = 0x5A,
                                .Payload = DoublesLE({1.5})};
    struct Case {
        const char* name;
        TransmitFrame frame;
        bool flag;
        std::string expected;
    } cases[] = {
        {"data report, counter in Flags", data, false,
         "Magic: ZUB2 Type: 0x29 ValueCount: 1 FPGAtime: 1234 100msCounter: 77 CheckSum: 0x5A UserID: 0x2 "
         "Scrambler: 0x2 BufferPtr: 0x00123"},
        {"data report, flags in Flags", data, true,
         "Magic: ZUB2 Type: 0x29 ValueCount: 1 FPGAtime: 1234 Flags: 0x0000004D CheckSum: 0x5A UserID: 0x2 "
         "Scrambler: 0x2 BufferPtr: 0x00123"},
        {"message",
         {.Type = 'p', .Info = 0x7001, .Flags = 5, .CheckSum = 0},
         false,
         "Magic: ZUB2 Type: 0x70 ValueCount: 0 Message: 0x7001 Flags: 0x00000005 CheckSum: 0x00 UserID: 0x0 "
         "Scrambler: 0x0 BufferPtr: 0x00000"},
        {"status header",
         {.Type = 's', .Info = 0x12, .UserID = 16, .CheckSum = 1},
         false,
         "Magic: ZUB2 Type: 0x73 ValueCount: 0 Header: 0x0012 Flags: 0x00000000 CheckSum: 0x01 UserID: 0xF "
         "Scrambler: 0x0 BufferPtr: 0x00000"},
        {"status",
         {.Type = 's', .Info = 255, .BufferPtr = 0x3FFFF, .CheckSum = 1},
         false,
         "Magic: ZUB2 Type: 0x73 ValueCount: 0 Status: 0x00FF Flags: 0x00000000 CheckSum: 0x01 UserID: 0x0 "
         "Scrambler: 0x0 BufferPtr: 0x3FFFF"},
        {"NVS record",
         {.Type = 'x', .Info = 0x0562, .Scrambler = 3, .CheckSum = 1},
         true,
         "Magic: ZUB2 Type: 0x78 ValueCount: 0 NVS b 5 Flags: 0x00000000 CheckSum: 0x01 UserID: 0x0 "
         "Scrambler: 0x3 BufferPtr: 0x00000"},
        {"counter frame",
         {.Type = 'r', .Flags = 36000, .CheckSum = 1},
         true,
         "Magic: ZUB2 Type: 0x72 ValueCount: 0 FPGAtime: 0 100msCounter: 36000 CheckSum: 0x01 UserID: 0x0 "
         "Scrambler: 0x0 BufferPtr: 0x00000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a data report the flag switches the Flags column from "100msCounter:" in decimal to
        // "Flags:" in hex (77 is 0x4D). The counter frame 'r' keeps the counter form even with the
        // flag set. Info is labelled by type: Message for 'p', Header for a status up to 239,
        // Status above that, and "NVS b 5" for the record.
        EXPECT_EQ(Frame(c.frame).HeaderToStr(c.flag), c.expected);
    }
    const TTransmitReport r = Frame(data);
    // ToStr is the header text followed by ValuesToStr. The double 1.5 is shown as its
    // little-endian bytes in frame order.
    EXPECT_EQ(r.ToStr(true), r.HeaderToStr(true) + " Values: 0x000000000000F83F");
}

TEST(TransmitReport, ValuesToStr) {
    struct Case {
        const char* name;
        TransmitFrame frame;
        std::string expected;
    } cases[] = {
        {"data report: bytes in frame order",
         {.Type = 0x29, .Payload = DoublesLE({1.5})},
         " Values: 0x000000000000F83F"},
        {"v frame: bytes in frame order",
         {.Type = 'v', .Payload = "ABCDEFGH12345678"},
         " Values: 0x4142434445464748; 0x3132333435363738"},
        {"t frame: 64-bit words",
         {.Type = 't', .Payload = Words64LE({0x1122334455667788, 2})},
         " Values: 0x1122334455667788; 0x0000000000000002"},
        {"tilde frame: 64-bit words", {.Type = '~', .Payload = Words64LE({0xF})}, " Values: 0x000000000000000F"},
        {"brace frame: 64-bit words", {.Type = '}', .Payload = Words64LE({0xABC})}, " Values: 0x0000000000000ABC"},
        {"no values", {.Type = 's'}, " Values: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Data reports and v frames print each value's bytes in frame order. t, tilde and brace
        // frames print each value as a 64-bit number, so Words64LE input reads back as written.
        // Values are joined by "; ", and no values leave just the label.
        EXPECT_EQ(Frame(c.frame).ValuesToStr(), c.expected);
    }
}

TEST(TransmitReport, ToColumnStr) {
    struct Case {
        const char* name;
        TransmitFrame frame;
        std::string expected;
    } cases[] = {
        {"data report with its Doubles",
         {.Type = 0x29,
          .Info = 1234,
          .Flags = 77,
          .BufferPtr = 0x123,
          .Scrambler = 2,
          .UserID = 3,
          .CheckSum = 0x5A,
          .Payload = DoublesLE({1.5})},
         "5A554232 29 01  1234 0000004D 5A 2 2 00123 000000000000F83F   1.5 "},
        // Bits 2-5 of the top byte are reused by the oldest data reports.
        {"oldest data report: exponent bits repaired for the Doubles only",
         {.Type = 0x09, .CheckSum = 0, .Payload = Words64LE({0x03F8000000000000, 0x5C08000000000000})},
         "5A554232 09 02     0 00000000 00 0 0 00000 000000000000F803000000000000085C   1.5 3 "},
        {"data report from type 0x60: hex only",
         {.Type = 0x60, .Info = 19999, .CheckSum = 0, .Payload = DoublesLE({1.5})},
         "5A554232 60 01 19999 00000000 00 0 0 00000 000000000000F83F"},
        {"brace frame: low and high words",
         {.Type = '}', .Info = 7, .CheckSum = 0, .Payload = Words64LE({0xAABBCCDD11223344})},
         "5A554232 7D 01     7 00000000 00 0 0 00000 11223344 AABBCCDD "},
        {"NVS record", {.Type = 'x', .Info = 0x0562, .CheckSum = 0}, "5A554232 78 00   b 5 00000000 00 0 0 00000 "},
        {"message",
         {.Type = 'p', .Info = 0x7F21, .UserID = 16, .CheckSum = 0, .Payload = PrefixedText("A")},
         "5A554232 70 01 x7F21 00000000 00 F 0 00000 0141000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The columns are the magic and header fields in hex, Info right-aligned in five places
        // (or shown as the NVS letter and index, or as x plus the message id), then the values in
        // hex. Data reports also show their values as doubles, but type 0x60 shows hex only. For
        // type 0x09 the hex keeps the raw bytes, while the doubles read 1.5 and 3.
        EXPECT_EQ(Frame(c.frame).ToColumnStr(), c.expected);
    }

    // Without the magic the line is the frame's bytes in hex.
    TTransmitReport r;
    // "ABCD" is refused as a magic, but the 16 header bytes are still held, and ToColumnStr prints
    // them as plain hex, starting with 41424344.
    EXPECT_FALSE(r.FromBytes(EncodeTransmitFrame({.Magic = "ABCD", .Type = 0x29, .CheckSum = 0})));
    EXPECT_EQ(r.ToColumnStr(), "41424344290000000000000000000000");

    // Without the repair the same value is no 1.5.
    const std::string plain = Frame({.Type = 0x29, .Payload = Words64LE({0x03F8000000000000})}).ToColumnStr();
    // Type 0x29 gets no exponent repair, so the same bytes do not print as 1.5.
    EXPECT_EQ(plain.find("   1.5 "), std::string::npos) << plain;
}

// A header that FromBytes refused may still claim 255 values; nothing reads past the
// record's 24.
TEST(TransmitReport, RecordWithTooManyValuesStaysInBounds) {
    TTransmitReport r;
    EXPECT_FALSE(r.FromBytes(EncodeTransmitFrame({.Type = 't', .ValueCount = 255, .Payload = "ZUB2"})));
    // FrameSize follows the claimed count: 16 + 8 × 255 = 2056 bytes. ToBytes stays at
    // MaxFrameSize, and the "ZUB2" payload was never copied, so no value holds the magic.
    EXPECT_EQ(r.ValueCount, 255);
    EXPECT_EQ(r.FrameSize(), 16u + 8u * 255u);
    EXPECT_EQ(r.ToBytes().size(), TTransmitReport::MaxFrameSize);
    EXPECT_EQ(r.FindMagicValue(), 0) << "values were not taken";
    for (uint8_t type : {uint8_t(0x09), uint8_t('t'), uint8_t('}'), uint8_t('v'), uint8_t('q'), uint8_t('p')}) {
        r.Type = type;
        // 9 characters of label, plus 24 values of 18 characters each ("0x" and 16 digits), plus
        // 23 separators of 2: 9 + 432 + 46 = 487. So only the record's 24 values are printed,
        // whichever of these types is set.
        EXPECT_EQ(r.ValuesToStr().size(), 9u + 24u * 18u + 23u * 2u);
        EXPECT_FALSE(r.ToColumnStr().empty());
        EXPECT_LE(r.GetPayloadText().size(), 192u);
        // A brace value takes 18 characters (";" plus 8 digits, twice), so 24 of them after the 2
        // leading bytes bound every older form tried here.
        EXPECT_LE(r.ToOldMessageBytes(true).size(), 2u + 24u * 18u); // the brace form is the longest
    }
}
