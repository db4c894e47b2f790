/*
 * Tests the shared helpers: the interval and channel tables, hex and raw byte conversions, number
 * formatting and strict parsing, date-times kept as day counts with a fraction for the time of
 * day, IPv4 and port texts, the text form of data and message reports, and USB framing. Two local
 * helpers serve as references. DecodeUsbFrame undoes EncodeUsbFrame and checks each rule of the
 * frame. LE gives a double's bits least significant byte first, as the report payloads in the
 * report tests carry them.
 */
#include "core/App_Tools.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unistd.h>

#include "Bytes.h"

using namespace vq;

namespace {

using vqtest::Bytes;

// Undoes EncodeUsbFrame the way the report reader does: escape count, unescaped body,
// checksum over the body, end byte. Returns the payload; fails the test on a bad frame.
std::string DecodeUsbFrame(const std::string& frame) {
    EXPECT_GE(frame.size(), 4u);
    // The shortest frame is four bytes: escape count, length byte, checksum and end byte.
    if (frame.size() < 4) return {};
    EXPECT_EQ(uint8_t(frame.back()), 0xBF);
    std::string body;
    int escapes = 0;
    // The loop covers everything between the escape count at index 0 and the end byte.
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        uint8_t b = uint8_t(frame[i]);
        // 0xBD to 0xBF never appear raw inside a frame. 0xBC appears only as the start of an
        // escape.
        EXPECT_FALSE(b >= 0xBD && b <= 0xBF) << "unescaped frame byte at " << i;
        if (b == 0xBC) {
            ++i;
            // The byte after 0xBC is the real byte plus 4, so BC C1 stands for 0xBD.
            body.push_back(char(uint8_t(frame[i]) - 4));
            ++escapes;
        } else {
            body.push_back(char(b));
        }
    }
    // The first byte of the frame counts the escapes in the body.
    EXPECT_EQ(uint8_t(frame[0]), uint8_t(escapes));
    unsigned sum = 0;
    for (char c : body) sum += uint8_t(c);
    // The checksum is chosen so that all body bytes, itself included, add up to 0 mod 256.
    EXPECT_EQ(sum % 256, 0u);
    // The length byte counts the body: payload plus the length byte and the checksum, so five
    // payload bytes give 7.
    EXPECT_EQ(uint8_t(body[0]), uint8_t(body.size()));
    // Removes the length byte at the front and the checksum at the end.
    return body.substr(1, body.size() - 2);
}

std::string LE(double v) {
    // bit_cast reads the double's bits without conversion, so LE(1.5) carries the exact IEEE bits.
    uint64_t bits = std::bit_cast<uint64_t>(v);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(char(bits >> (8 * i)));
    return s;
}

} // namespace

// ---- Tables

TEST(AppToolsTables, IntervalCodesSkipTheGapAndNamesAlignFromOneSecond) {
    ASSERT_EQ(IntervalTable.size(), 20u);
    EXPECT_EQ(IntervalTable[0].IntervalMs, 1u);
    EXPECT_EQ(IntervalTable[0].Code, 0x20);
    EXPECT_EQ(IntervalTable[0].Name, "1ms");
    EXPECT_EQ(IntervalTable[13].Code, 0x2D);
    // The codes run 0x20 to 0x2D for the first 14 entries. The next entry takes 0x31, leaving 0x2E
    // to 0x30 unused, and the last six end at 0x36.
    EXPECT_EQ(IntervalTable[14].Code, 0x31);
    EXPECT_EQ(IntervalTable[14].IntervalMs, 50000u);
    EXPECT_EQ(IntervalTable[19].IntervalMs, 2000000u);
    EXPECT_EQ(IntervalTable[19].Code, 0x36);
    // From index 9 on, every name is right-aligned to five characters.
    for (size_t i = 9; i < IntervalTable.size(); ++i) EXPECT_EQ(IntervalTable[i].Name.size(), 5u) << i;
    EXPECT_EQ(IntervalTable[9].Name, "   1s");
    EXPECT_EQ(IntervalTable[15].Name, " 100s");
}

TEST(AppToolsTables, ChannelEntries) {
    ASSERT_EQ(ChannelTable.size(), 24u);
    EXPECT_EQ(ChannelTable[0].Name, "    all");
    EXPECT_EQ(ChannelTable[1].Name, "#1 only");
    EXPECT_EQ(ChannelTable[2].Name, "#1 , #2");
    EXPECT_EQ(ChannelTable[3].Name, "#1...#3");
    EXPECT_EQ(ChannelTable[23].Name, "#1...#23");
    for (int n = 0; n < 24; ++n) {
        const TVQ_ChannelItem& c = ChannelTable[size_t(n)];
        // The first 12 entries have their own codes, 0x30 + n. From 12 on, all share 0x3F and
        // carry the channel count in Param.
        if (n < 12) {
            EXPECT_EQ(c.Code, 0x30 + n) << n;
            EXPECT_EQ(c.Param, 0) << n;
        } else {
            EXPECT_EQ(c.Code, 0x3F) << n;
            EXPECT_EQ(c.Param, n) << n;
        }
        if (n >= 3) {
            // The pattern holds up to 23, whose name, "#1...#23", is one character longer than the
            // rest.
            EXPECT_EQ(c.Name, "#1...#" + std::to_string(n)) << n;
        }
    }
}

// ---- Paths

TEST(AppToolsPaths, ProgramPathAndItsDirectory) {
    std::string path = GetProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    std::string dir = DefaultOutputPath();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The output path is the folder of the program with a trailing slash: the program path starts
    // with it and has no further slash after it.
    EXPECT_EQ(path.compare(0, dir.size(), dir), 0);
    EXPECT_EQ(path.find('/', dir.size()), std::string::npos);
}

// ---- Byte strings and hex

TEST(AppToolsHex, StrToHexAndBytesToHex) {
    EXPECT_EQ(StrToHex(""), "");
    // Each byte is two upper-case digits, with a leading zero where needed.
    EXPECT_EQ(StrToHex(Bytes({0x00, 0xAB, 0x7F})), "00AB7F");
    EXPECT_EQ(StrToHex(Bytes({0xFF, 0x10})), "FF10");
    const uint8_t raw[] = {0x01, 0xEF, 0x00};
    EXPECT_EQ(BytesToHex(raw), "01EF00");
    EXPECT_EQ(BytesToHex({}), "");
}

TEST(AppToolsHex, DoubleToHexIsMemoryOrderLeastSignificantFirst) {
    // The eight bytes appear in memory order. 1.0 has the bits 3FF0000000000000, so the least
    // significant byte comes first and F03F ends the text.
    EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
    EXPECT_EQ(DoubleToHex(-2.0), "00000000000000C0");
    EXPECT_EQ(DoubleToHex(0.0), "0000000000000000");
}

TEST(AppToolsHex, UsbFrameToHexGroupsAndShortFrames) {
    struct Case {
        std::string frame, hex;
    };
    const Case cases[] = {
        {"", ""},
        {Bytes({0xAA}), "AA"},
        {Bytes({0xAA, 0xBB}), "AABB"},
        {Bytes({0xAA, 0xBB, 0xCC}), "AABB CC"},
        {Bytes({0xAA, 0xBB, 0xCC, 0xDD}), "AABB CCDD "},
        {Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x01, 0x02, 0x65, 0xBF}), "0007 7021 00010265BF"},
    };
    for (const Case& c : cases) EXPECT_EQ(UsbFrameToHex(c.frame), c.hex) << StrToHex(c.frame);
    // A frame of four or more bytes gets two spaces, after its 2nd and its 4th byte, so n bytes
    // give 2n+2 characters; that is why AABBCCDD ends in a blank.
    for (size_t n = 4; n < 12; ++n) EXPECT_EQ(UsbFrameToHex(std::string(n, 'x')).size(), 2 * n + 2);
}

TEST(AppToolsHex, HexToStr) {
    struct Case {
        std::string hex, bytes;
    };
    const Case cases[] = {
        {"0aFF", Bytes({0x0A, 0xFF})},
        {"00", Bytes({0x00})},
        {"abcdef", Bytes({0xAB, 0xCD, 0xEF})},
        {"0G", ""},
        {"ABC", ""},
        {"", ""},
        {"0 ", ""},
        {"+1", ""},
        {std::string("AB\0"
                     "0",
                     4),
         ""},
    };
    // Upper- or lower-case pairs are read. An odd length, a non-hex character, a blank, a sign or
    // a NUL gives an empty result, not part of one.
    for (const Case& c : cases) EXPECT_EQ(HexToStr(c.hex), c.bytes) << c.hex;
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    // StrToHex and HexToStr undo each other for all 256 byte values.
    EXPECT_EQ(HexToStr(StrToHex(all)), all);
}

TEST(AppToolsHex, IntToHexPadsButNeverCuts) {
    EXPECT_EQ(IntToHex(0x7001, 4), "7001");
    EXPECT_EQ(IntToHex(0xA, 4), "000A");
    EXPECT_EQ(IntToHex(0, 2), "00");
    EXPECT_EQ(IntToHex(0x12345, 4), "12345");
    // The width is a minimum only: 0x12345 keeps all five digits.
    EXPECT_EQ(IntToHex(UINT64_MAX, 1), "FFFFFFFFFFFFFFFF");
}

TEST(AppToolsBytes, CopiesKeepEveryByte) {
    const std::string s = Bytes({0x00, 0xFF, 0x0D, 0x00, 0x80});
    // NUL and high bytes pass through unchanged in both directions.
    EXPECT_EQ(StrToRawBytes(s), s);
    EXPECT_EQ(RawBytesToStr(s), s);
    const uint8_t raw[] = {0x00, 0x41, 0xFE};
    EXPECT_EQ(BytesToStr(raw), Bytes({0x00, 0x41, 0xFE}));
}

// ---- Numbers as text

TEST(AppToolsNumbers, LongWordToStr) {
    EXPECT_EQ(LongWordToStr(0), "0");
    EXPECT_EQ(LongWordToStr(4294967295u), "4294967295");
}

TEST(AppToolsNumbers, ThousandsSeparatorsGroupDigitsOnly) {
    struct Case {
        int64_t value;
        std::string text;
    };
    const Case int32Cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1.000"},
        {1234567, "1.234.567"},
        {-123, "-123"},
        {-1234, "-1.234"},
        {-123456, "-123.456"},
        {2147483647, "2.147.483.647"},
        {INT32_MIN, "-2.147.483.648"},
    };
    // Only digits are grouped: the minus sign stays outside the groups, so -123456 gives -123.456.
    // INT32_MIN is formatted without overflow.
    for (const Case& c : int32Cases) EXPECT_EQ(IntToStrSep(int32_t(c.value), '.'), c.text) << c.value;
    const Case int64Cases[] = {
        {1234567890123, "1.234.567.890.123"},
        {-1234567890123, "-1.234.567.890.123"},
        {INT64_MAX, "9.223.372.036.854.775.807"},
        {INT64_MIN, "-9.223.372.036.854.775.808"},
        {100, "100"},
    };
    for (const Case& c : int64Cases) EXPECT_EQ(Int64ToStrSep(c.value, '.'), c.text) << c.value;
    EXPECT_EQ(QWordToStrSep(UINT64_MAX, ','), "18,446,744,073,709,551,615");
    // The separator can be any character, an apostrophe included.
    EXPECT_EQ(QWordToStrSep(123456, '\''), "123'456");
    EXPECT_EQ(QWordToStrSep(0, ','), "0");
}

TEST(AppToolsNumbers, FloatToNumberStrTwoDecimalsNineDigits) {
    struct Case {
        double value;
        std::string text;
    };
    // Two decimals, with at most nine significant digits, and thousands grouped with commas.
    const Case cases[] = {
        {1234567.891, "1,234,567.89"},
        {0, "0.00"},
        {-1234.5, "-1,234.50"},
        {0.125, "0.13"},
        {0.004, "0.00"},
        {0.005, "0.01"},
        {-0.001, "0.00"},
        {999.995, "1,000.00"},
        {12345678901.5, "12,345,678,900.00"},
        {123456.789, "123,456.79"},
        {1e20, "100,000,000,000,000,000,000.00"},
        {std::numeric_limits<double>::infinity(), "INF"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToNumberStr(c.value), c.text) << c.value;
}

TEST(AppToolsNumbers, FloatToStrDefaultForm) {
    struct Case {
        double value;
        std::string text;
    };
    // At most fifteen significant digits. The exponent form is used below 0.0001 and from 1E15 up,
    // with no plus sign or leading zeros in the exponent.
    const Case cases[] = {
        {1.2, "1.2"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.000123, "0.000123"},
        {1e-5, "1E-5"},
        {0.00001, "1E-5"},
        {1.23e-5, "1.23E-5"},
        {123456789012345678.0, "1.23456789012346E17"},
        {1e15, "1E15"},
        {123456789012345.0, "123456789012345"},
        {999999999999999.9, "1E15"},
        {0, "0"},
        {-0.0, "0"},
        {0.1 + 0.2, "0.3"},
        {-2.5, "-2.5"},
        {100, "100"},
        {10000000, "10000000"},
        {-1e-7, "-1E-7"},
        {1e300, "1E300"},
        {5e-324, "4.94065645841247E-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.text;
    // The separator can be passed as a char or inside TFormatSettings. It also applies in the
    // exponent form.
    EXPECT_EQ(FloatToStr(1.5, ','), "1,5");
    EXPECT_EQ(FloatToStr(1.5e-7, ','), "1,5E-7");
    TFormatSettings comma{',', '.'};
    EXPECT_EQ(FloatToStr(-0.25, comma), "-0,25");
}

TEST(AppToolsNumbers, TryTextToDoubleAccepts) {
    struct Case {
        std::string text;
        double value;
    };
    // Blanks and control characters around the text are trimmed. Either '.' or ',' may be the
    // decimal separator, and a missing integer or fraction part is allowed.
    const Case cases[] = {
        {"1.5", 1.5},
        {" 1,5 ", 1.5},
        {"-2", -2},
        {"+3", 3},
        {"1e3", 1000},
        {"1.5E-2", 0.015},
        {".5", 0.5},
        {"5.", 5},
        {",25", 0.25},
        {"007", 7},
        {"\t12.5\r\n", 12.5},
        {"1E+2", 100},
        {"0", 0},
        {"1e-400", 0},
        {"0.0000e99999999", 0},
        {"1e0000000000000000000002", 100},
    };
    for (const Case& c : cases) {
        double v = -99;
        std::string error = "untouched";
        EXPECT_TRUE(TryTextToDouble(c.text, v, &error)) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        // On success the error text is left as it was.
        EXPECT_EQ(error, "untouched");
    }
    double v = 1;
    ASSERT_TRUE(TryTextToDouble("-1e-400", v));
    // Underflow keeps the sign: -1e-400 gives negative zero.
    EXPECT_TRUE(v == 0 && std::signbit(v));
    // An extra separator can be passed. It is accepted in addition to '.' and ','.
    ASSERT_TRUE(TryTextToDouble("1;5", v, nullptr, ';'));
    EXPECT_DOUBLE_EQ(v, 1.5);
    // A separator that belongs to the number syntax keeps its usual meaning.
    ASSERT_TRUE(TryTextToDouble("1e5", v, nullptr, 'e'));
    EXPECT_DOUBLE_EQ(v, 1e5);
    EXPECT_FALSE(TryTextToDouble("1-5", v, nullptr, '-'));
    // With '5' as the separator, "152" may fail or read as 152, but it never reads as 1.2.
    EXPECT_FALSE(TryTextToDouble("152", v, nullptr, '5') && v != 152);
}

TEST(AppToolsNumbers, TryTextToDoubleRejectsWithMessage) {
    // Mixed or repeated separators, nan and inf, overflow to infinity, hex and any stray character
    // are all refused.
    const std::string bad[] = {"",    " ",   "abc",  "1.2.3", "1,2.3",  "1e",   "1e+",
                               "--1", "nan", "inf",  "1e400", "-1e999", "0x10", "1 2",
                               "+",   ".",   "-.e1", "1.5x",  "1e5.5",  "e5",   "1_000"};
    for (const std::string& text : bad) {
        double v = 42;
        std::string error;
        EXPECT_FALSE(TryTextToDouble(text, v, &error)) << text;
        // A refused text leaves v untouched.
        EXPECT_EQ(v, 42) << text;
        EXPECT_EQ(error, "'" + text + "' is not a valid floating point value");
    }
    double v = 0;
    // The error pointer may be null.
    EXPECT_FALSE(TryTextToDouble("abc", v));
}

TEST(AppToolsNumbers, TryDecimalToUInt32PlainDigitsOnly) {
    uint32_t v = 0;
    EXPECT_TRUE(TryDecimalToUInt32("0", v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(TryDecimalToUInt32("4294967295", v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_TRUE(TryDecimalToUInt32("000000000000012", v));
    EXPECT_EQ(v, 12u);
    // Only decimal digits are accepted: no sign, blank or prefix. Leading zeros are fine, and
    // anything above 4294967295 is refused.
    for (const char* bad : {"", "4294967296", "99999999999999999999", "-1", "+1", " 1", "1 ", "0x1", "$10", "1a"})
        EXPECT_FALSE(TryDecimalToUInt32(bad, v)) << bad;
}

// ---- Texts

TEST(AppToolsText, TrimRemovesControlsAndBlanksOnly) {
    // Bytes up to 0x20 are cut from both ends, NUL included. Bytes inside are kept.
    EXPECT_EQ(Trim(std::string_view("\x01 a b \x20\x1F", 8)), "a b");
    EXPECT_EQ(Trim(std::string_view("\0x\0", 3)), "x");
    EXPECT_EQ(Trim("!a!"), "!a!");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
    // 0xA0 is above 0x20, so it is not trimmed.
    EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");
}

TEST(AppToolsText, ReplaceCRLF) {
    // CR and LF are replaced one by one, so a CR LF pair gives two characters.
    EXPECT_EQ(ReplaceCRLF("a\r\nb\rc\nd", ' '), "a  b c d");
    EXPECT_EQ(ReplaceCRLF("", ' '), "");
    EXPECT_EQ(ReplaceCRLF("line", '|'), "line");
}

TEST(AppToolsText, SplitToList) {
    struct Case {
        std::string text, sep;
        std::vector<std::string> parts;
    };
    // Empty parts inside the text are kept. A trailing separator adds no empty part, an empty text
    // gives no parts, and an empty separator leaves the text whole.
    const Case cases[] = {
        {"a;;b", ";", {"a", "", "b"}},
        {"a;", ";", {"a"}},
        {"a;b", "", {"a;b"}},
        {"", ";", {}},
        {";", ";", {""}},
        {";a", ";", {"", "a"}},
        {"a<>b<><>c<>", "<>", {"a", "b", "", "c"}},
        {"abc", "/", {"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitToList(c.text, c.sep), c.parts) << c.text << " at " << c.sep;
    std::vector<std::string> list{"old"};
    EXPECT_TRUE(SplitToList("x/y", "/", list));
    // The overload appends to the list rather than replacing it.
    EXPECT_EQ(list, (std::vector<std::string>{"old", "x", "y"}));
}

TEST(AppToolsText, ReplaceDecimalSeparator) {
    struct Case {
        std::string text;
        char sep;
        std::string result;
    };
    // A '.' or ',' is replaced only when a digit stands right before it. So ".5" and ",5" keep
    // their first separator, while ".5,3" changes only the comma.
    const Case cases[] = {
        {"12.5", ',', "12,5"}, {".5", ',', ".5"},
        {"12,5", '.', "12.5"}, {"1.234.5", ',', "1,234,5"},
        {"12.5", '.', "12.5"}, {"125", ',', "125"},
        {",5", '.', ",5"},     {".5,3", '.', ".5.3"},
        {"", ',', ""},         {"0002;1.5;2.25", ',', "0002;1,5;2,25"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceDecimalSeparator(c.text, c.sep), c.result) << c.text;
}

// ---- Date and time

TEST(AppToolsDateTime, EncodeDecodeKnownDays) {
    struct Case {
        int y, m, d;
        double days;
    };
    // Day 0 is the first case. Dates before it count down to -693593 for year 1, and 1900-01-01 is
    // day 2.
    const Case cases[] = {
        {1899, 12, 30, 0},    {1900, 1, 1, 2},    {1970, 1, 1, 25569}, {2024, 3, 26, 45377},
        {2000, 2, 29, 36585}, {1899, 12, 29, -1}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
    };
    for (const Case& c : cases) {
        double dt = -1e9;
        ASSERT_TRUE(TryEncodeDateTime(c.y, c.m, c.d, 0, 0, 0, 0, dt)) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(dt, c.days);
        vq::platform::TLocalTime t = DecodeDateTime(dt);
        EXPECT_EQ(t.Year, c.y);
        EXPECT_EQ(t.Month, c.m);
        EXPECT_EQ(t.Day, c.d);
    }
    double dt = 0;
    // Impossible dates are refused. 1900 is no leap year, and hour 24, minute 60, second 60,
    // millisecond 1000 and years outside 1 to 9999 are all refused.
    EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(1900, 2, 29, 0, 0, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(2024, 4, 31, 0, 0, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 60, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 0, 60, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 0, 0, 1000, dt));
    EXPECT_FALSE(TryEncodeDateTime(0, 1, 1, 0, 0, 0, 0, dt));
    EXPECT_FALSE(TryEncodeDateTime(10000, 1, 1, 0, 0, 0, 0, dt));
}

TEST(AppToolsDateTime, TimeOfDayRoundTripsToTheMillisecond) {
    double dt = 0;
    ASSERT_TRUE(TryEncodeDateTime(2024, 3, 26, 14, 5, 2, 345, dt));
    // The time of day is the fraction of the day: (hours*3600 + minutes*60 + seconds) / 86400.
    EXPECT_DOUBLE_EQ(dt, 45377 + (14 * 3600 + 5 * 60 + 2.345) / 86400.0);
    vq::platform::TLocalTime t = DecodeDateTime(dt);
    EXPECT_EQ(t.Hour, 14);
    EXPECT_EQ(t.Minute, 5);
    EXPECT_EQ(t.Second, 2);
    EXPECT_EQ(t.Millisecond, 345);
    // Encoding the decoded parts gives back exactly the same double.
    EXPECT_EQ(EncodeDateTime(t), dt);
    // Just below midnight rounds into the next day, not to 24:00.
    t = DecodeDateTime(45377.9999999999);
    EXPECT_EQ(t.Day, 27);
    EXPECT_EQ(t.Hour, 0);
    EXPECT_EQ(t.Millisecond, 0);
    // Out-of-range and non-finite date-times decode to all zeros without harm.
    for (double bad : {std::nan(""), 1e300, -1e300}) EXPECT_EQ(DecodeDateTime(bad).Year, 0);
}

TEST(AppToolsDateTime, ReplaceMinuteAndSecond) {
    double dt = 0;
    ASSERT_TRUE(TryEncodeDateTime(2024, 3, 26, 14, 5, 2, 345, dt));
    EXPECT_EQ(DateTimeToArchiveTimeStr(ReplaceMinute(dt, 0)), "20240326_140000");
    // ReplaceMinute also clears the seconds and milliseconds: 14:05:02.345 with minute 0 becomes
    // 14:00:00.
    EXPECT_EQ(DecodeDateTime(ReplaceMinute(dt, 59)).Millisecond, 0);
    EXPECT_EQ(DateTimeToArchiveTimeStr(ReplaceSecond(dt, 7)), "20240326_140507");
    EXPECT_EQ(DecodeDateTime(ReplaceSecond(dt, 7)).Millisecond, 0);
    // A minute or second outside 0 to 59 returns the date-time unchanged.
    EXPECT_EQ(ReplaceMinute(dt, 60), dt);
    EXPECT_EQ(ReplaceSecond(dt, -1), dt);
}

TEST(AppToolsDateTime, NowForms) {
    double now = NowLocalTime();
    double whole = NowWholeSeconds();
    EXPECT_EQ(DecodeDateTime(whole).Millisecond, 0);
    // Both clocks agree within 5 seconds. The 45000 bound only rules out a zero or unset clock.
    EXPECT_LT(std::fabs(whole - now) * 86400.0, 5.0);
    EXPECT_GT(now, 45000.0);
}

TEST(AppToolsDateTime, ArchiveTimeText) {
    double dt = 0;
    std::string error;
    ASSERT_TRUE(TryArchiveTimeStrToDateTime("20240326_140502", dt, &error));
    double expected = 0;
    ASSERT_TRUE(TryEncodeDateTime(2024, 3, 26, 14, 5, 2, 0, expected));
    EXPECT_EQ(dt, expected);
    EXPECT_EQ(DateTimeToArchiveTimeStr(dt), "20240326_140502");
    EXPECT_EQ(ArchiveTimeStrToDateTime("20240326_140502"), expected);
    EXPECT_EQ(DateTimeToArchiveTimeStr(0), "18991230_000000");

    // The text must be exactly eight date digits, an underscore and six time digits, forming a
    // valid date and time. No sign, other separator, extra digit or year 0 is allowed.
    const std::string bad[] = {"2024032_140502",   "20240326_1405",   "20241326_140502",
                               "20240230_000000",  "20240326_240000", "2024a326_140502",
                               "20240326_14050x",  "20240326-140502", "",
                               "20240326_1405021", "_20240326140502", "2024+326_140502",
                               "00000101_000000"};
    for (const std::string& text : bad) {
        double v = 7;
        std::string err;
        EXPECT_FALSE(TryArchiveTimeStrToDateTime(text, v, &err)) << text;
        // A refused text leaves the value untouched. The error text quotes the input after a fixed
        // prefix.
        EXPECT_EQ(v, 7);
        EXPECT_EQ(err, "Invalid archiv data time string: " + text);
        try {
            // The throwing form raises EConvertError with the same message.
            ArchiveTimeStrToDateTime(text);
            ADD_FAILURE() << "no failure for " << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid archiv data time string: " + text);
        }
    }
}

// ---- Byte order and addresses

TEST(AppToolsBytes, ByteOrder) {
    EXPECT_EQ(SwapLongWord(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapWord(0x1122), 0x2211);
    EXPECT_EQ(WordToBytesBE(0x1234), Bytes({0x12, 0x34}));
    EXPECT_EQ(WordToBytesBE(0x0400), Bytes({0x04, 0x00}));
    EXPECT_EQ(LongWordToBytesBE(0xA1B2C3D4u), Bytes({0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(AppToolsAddress, IPStrToBytes) {
    struct Case {
        std::string text, bytes;
        bool ok;
        std::string error;
    };
    // Four parts give four bytes, each part cut to its low byte: 300 gives 44. Any other number of
    // parts returns true with no bytes and no error.
    const Case cases[] = {
        {"192.168.0.1", Bytes({192, 168, 0, 1}), true, ""},
        {"300.1.2.3", Bytes({44, 1, 2, 3}), true, ""},
        {"010.0.0.1", Bytes({10, 0, 0, 1}), true, ""},
        {"1.2.3", "", true, ""},
        {"1.2.3.4.5", "", true, ""},
        {"", "", true, ""},
        {"1.2.x.4", "", false, "'x' is not a valid integer value"},
        {"1.2.3.", "", false, "'' is not a valid integer value"},
        {"1..2.3", "", false, "'' is not a valid integer value"},
        {" 1.2.3.4", "", false, "' 1' is not a valid integer value"},
        {"1.2.3.-4", "", false, "'-4' is not a valid integer value"},
        {"1.2.3.99999999999", "", false, "'99999999999' is not a valid integer value"},
    };
    // bytes starts as junk, so each case shows that it is always overwritten, with empty bytes on
    // failure too.
    for (const Case& c : cases) {
        std::string bytes = "junk", error;
        EXPECT_EQ(TryIPStrToBytes(c.text, bytes, &error), c.ok) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.ok) {
            EXPECT_EQ(IPStrToBytes(c.text), c.bytes);
        } else {
            EXPECT_THROW(IPStrToBytes(c.text), EConvertError) << c.text;
        }
    }
}

TEST(AppToolsAddress, BytesToIPStr) {
    EXPECT_EQ(BytesToIPStr(Bytes({192, 168, 0, 1})), "192.168.0.1");
    EXPECT_EQ(BytesToIPStr(Bytes({0, 0, 0, 0})), "0.0.0.0");
    EXPECT_EQ(BytesToIPStr(Bytes({255, 255, 255, 255})), "255.255.255.255");
    // Anything but exactly four bytes gives an empty text.
    EXPECT_EQ(BytesToIPStr(Bytes({1, 2, 3})), "");
    EXPECT_EQ(BytesToIPStr(Bytes({1, 2, 3, 4, 5})), "");
    EXPECT_EQ(BytesToIPStr(""), "");
}

TEST(AppToolsAddress, IsValidPortStr) {
    // Plain digits from 0 to 65535 only; leading zeros are allowed, signs, blanks and hex are not.
    for (const char* ok : {"0", "65535", "1024", "00080"}) EXPECT_TRUE(IsValidPortStr(ok)) << ok;
    for (const char* bad : {"65536", "-1", "abc", "", " 80", "80 ", "+80", "0x50", "99999999999999"})
        EXPECT_FALSE(IsValidPortStr(bad)) << bad;
}

TEST(AppToolsAddress, IsValidIPv4Str) {
    // Blanks and control characters around the address are trimmed. Blanks inside are not, and
    // each of the four parts must be 0 to 255.
    for (const char* ok : {"192.168.0.1", "  10.0.0.255  ", "010.0.0.1", "0.0.0.0", "\t1.2.3.4\r\n", "255.255.255.255"})
        EXPECT_TRUE(IsValidIPv4Str(ok)) << ok;
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.", "1.2.3.a", ".1.2.3", "1.2 .3.4", "",
                            "1.2.3.256", "1.2.3.-4", "1..2.3.4", "...", "1.2.3.4 5", "a.b.c.d", "1.2.3.99999999999"})
        EXPECT_FALSE(IsValidIPv4Str(bad)) << bad;
}

// ---- Report texts

TEST(AppToolsReports, DataReportToText) {
    const std::string head = Bytes({0xFB, 0xFB, 0xFB, 0xFB, 0x01, 0x23});
    struct Case {
        std::string report, line;
    };
    // Bytes 4 and 5 become the four hex digits at the front. Byte 6 is the value count, and each
    // following 8-byte double is added after "; " as FloatToStr writes it.
    const Case cases[] = {
        {head + Bytes({2}) + LE(1.5) + LE(-2), "0123; 1.5; -2"},
        {head + Bytes({1}) + LE(1e7) + LE(5), "0123; 10000000"},
        {head + Bytes({0}) + LE(1.5), "0123"},
        // A count larger than the values present: only what is there.
        {head + Bytes({3}) + LE(0.001) + LE(1e-5), "0123; 0.001; 1E-5"},
        {head + Bytes({2}) + LE(2.5) + LE(3).substr(0, 7), "0123; 2.5"},
        {head + Bytes({255}), "0123"},
        {head, "0123"},
        {Bytes({0xFB, 0xFB, 0xFB, 0xFB, 0x7A}), "7A00"},
        {"", "0000"},
    };
    for (const Case& c : cases) EXPECT_EQ(DataReportToText(c.report), c.line) << StrToHex(c.report);
}

TEST(AppToolsReports, MessageReportToText) {
    auto report = [](int id, const std::string& payload) {
        return Bytes({0xFB, 0xFB, 0xFB, 0xFC, id >> 8, id & 0xFF, int(payload.size())}) + payload;
    };
    struct Case {
        std::string report, line;
    };
    // Bytes 4 and 5 are the id, byte 6 is the payload length, and the payload follows. How the
    // payload is shown depends on the id, as the cases below list.
    const Case cases[] = {
        {report(0x7001, "VERSION Simulator: 3.0 221214"), "7001VERSION Simulator: 3.0 221214"},
        {report(0x7015, Bytes({0x00, 0x00, 0x01, 0x02})), "7015; 258"},
        {report(0x7015, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x99})), "7015; 4294967295"},
        {report(0x7020, Bytes({0x25, 0x10})), "7020; 2510"},
        {report(0x7F51, "AB"), "7F51; 4142"},
        {report(0x7100, ""), "7100; "},
        // Short payloads: what is present.
        {report(0x7015, Bytes({0x01, 0x02})), "7015; 258"},
        {report(0x7015, ""), "7015; 0"},
        {report(0x7020, Bytes({0x25})), "7020; 0025"},
        {report(0x7020, ""), "7020; 0000"},
        {report(0x7001, ""), "7001"},
        {Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15}), "7015; 0"},
        {"", "0000; "},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageReportToText(c.report), c.line) << StrToHex(c.report);
}

// ---- USB frames

TEST(AppToolsFrames, EncodeUsbFrameExample) {
    // Payload 7021000102: the length byte is 07 and no escapes are needed. 07+70+21+00+01+02 is
    // 0x9B, so the checksum is 0x65, and BF ends the frame.
    EXPECT_EQ(StrToHex(EncodeUsbFrame(Bytes({0x70, 0x21, 0x00, 0x01, 0x02}))), "00077021000102"
                                                                               "65BF");
}

TEST(AppToolsFrames, EncodeUsbFrameEscapes) {
    // 0xBD in the payload becomes 0xBC 0xC1 and is counted at the front.
    std::string frame = EncodeUsbFrame(Bytes({0x70, 0xBD, 0x01}));
    // The escape count at the front is 1, for the one escaped byte.
    EXPECT_EQ(uint8_t(frame[0]), 1);
    EXPECT_NE(frame.find(Bytes({0xBC, 0xC1})), std::string::npos);
    EXPECT_EQ(DecodeUsbFrame(frame), Bytes({0x70, 0xBD, 0x01}));

    // Every escapable value.
    std::string payload = Bytes({0xBC, 0xBD, 0xBE, 0xBF});
    frame = EncodeUsbFrame(payload);
    EXPECT_EQ(uint8_t(frame[0]), 4);
    EXPECT_EQ(DecodeUsbFrame(frame), payload);
    // The checksum is escaped too: length 3 + 0x3F = 0x42 needs the checksum 0xBE.
    frame = EncodeUsbFrame(Bytes({0x3F}));
    EXPECT_EQ(StrToHex(frame), "01033FBCC2BF");
    // A payload of 186 bytes has the length byte 0xBC, which is escaped too.
    frame = EncodeUsbFrame(std::string(186, '\x01'));
    // Index 0 is the escape count, so the length byte's escape starts at index 1.
    EXPECT_EQ(uint8_t(frame[1]), 0xBC);
    EXPECT_EQ(uint8_t(frame[2]), 0xC0);
    EXPECT_EQ(DecodeUsbFrame(frame), std::string(186, '\x01'));
}

TEST(AppToolsFrames, EncodeUsbFrameRoundTripsRandomPayloads) {
    // The seed is fixed, so every run checks the same 500 payloads of 0 to 199 bytes. One byte in
    // eight is forced into 0xBC to 0xBF to exercise the escapes.
    std::mt19937 rng(12345);
    for (int n = 0; n < 500; ++n) {
        std::string payload(size_t(rng() % 200), '\0');
        for (char& c : payload) c = char(rng() % 8 == 0 ? 0xBC + rng() % 4 : rng() % 256);
        EXPECT_EQ(DecodeUsbFrame(EncodeUsbFrame(payload)), payload);
    }
    EXPECT_EQ(DecodeUsbFrame(EncodeUsbFrame("")), "");
}

TEST(AppToolsFrames, SyntheticReports) {
    // The 0x7021 report carries the value in three big-endian bytes after the id. For 0x102 this
    // is the same frame as the encoding example above.
    EXPECT_EQ(StrToHex(BuildReport7021Frame(0x00000102)), "00077021000102"
                                                          "65BF");
    // Only the low 24 bits go into the report.
    EXPECT_EQ(BuildReport7021Frame(0xFF000102u), BuildReport7021Frame(0x00000102));
    EXPECT_EQ(DecodeUsbFrame(BuildReport7021Frame(0xABCDEFu)), Bytes({0x70, 0x21, 0xAB, 0xCD, 0xEF}));
    // The read-error frame carries the id 7F21 followed by its message text.
    EXPECT_EQ(DecodeUsbFrame(BuildUsbReadErrorFrame()), Bytes({0x7F, 0x21}) + "Read error on USB. USB frames lost");
}
