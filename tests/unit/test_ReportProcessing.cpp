// Golden tests of the report decoders: the exact report lines of message reports,
// measurement values, packed reports, time stamps, the simulator, FPGA and text
// reports, and the source state they keep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Bytes.h"
#include "FakeDecodeSink.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_Header.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_ReportProcessing.h"

using namespace vq;

namespace {

// The library's version string; version lines of Coldfire peers and of the simulator end in " / "
// followed by it, and those of ESP peers in " / SW: " followed by it, so the expected lines append
// this value rather than a fixed text.
const std::string Lib(CVQ_DllVersion);

// Short alias for vqtest::Bytes, which every test here calls with a list of ints to build raw
// payload bytes, e.g. B({0x12, 0x34}) as the payload of a 0x7002 report.
constexpr auto& B = vqtest::Bytes;

// Builds a binary report as the decoders take it: the 16-bit ID high byte first, then the payload
// unchanged. Rep(0x7002, B({0x12, 0x34})) gives the four bytes 70 02 12 34; with no payload only
// the two ID bytes remain.
std::string Rep(uint16_t id, std::string_view payload = {}) {
    std::string s;
    s.push_back(char(id >> 8));
    s.push_back(char(id & 0xFF));
    s.append(payload);
    return s;
}

// Writes v as four bytes, most significant first, as the time-stamp and calibration payloads carry
// it: 36000 is 0x8CA0 and becomes 00 00 8C A0.
std::string BE32(uint32_t v) { return B({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// A Coldfire value: exponent E (16 is written as 0) and the 52-bit mantissa.
std::string CF(int e, uint64_t m) {
    // Seven bytes: the top byte holds E's low four bits in its high nibble and mantissa bits 48-51
    // in its low nibble, then mantissa bits 47-0 follow high byte first; since only four bits of E
    // are kept, E = 16 comes out as 0. CF(16, 1 << 19) gives 00 00 00 00 08 00 00.
    std::string s;
    s.push_back(char(uint8_t((e & 0xF) << 4 | ((m >> 48) & 0xF))));
    for (int i = 5; i >= 0; --i) s.push_back(char(uint8_t(m >> (8 * i))));
    return s;
}

// Writes the 64 bits least significant byte first, the order in which the ESP, simulator and FPGA
// values are read.
std::string LE64(uint64_t bits) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(char(uint8_t(bits >> (8 * i))));
    return s;
}

// Takes the double's bit pattern through memcpy, which copies the object representation without
// reading it through another type, and writes it little-endian.
std::string Dbl(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return LE64(bits);
}

// An ESP value >= 2 with the exponent code X in bits 2-5 of its top byte.
std::string ESPVal(double v, int x) {
    // Dbl puts the double's highest byte, which holds the sign and the top exponent bits, at index
    // 7.
    std::string s = Dbl(v);
    // Clears bits 2-5 of that byte (mask 0x3C) and writes x there; x must be 0-15 or it spills
    // into bits 6 and 7. The bytes no longer encode v as a plain double, yet the ESP phase tests
    // below expect v back in the line, e.g. 100.25 for ESPVal(100.25, 0).
    s[7] = char((uint8_t(s[7]) & ~0x3C) | (x << 2));
    return s;
}

// Right-aligns text in width characters, 26 by default, by prefixing spaces; longer text is kept
// whole, never cut. Pad("1.0") is 23 spaces followed by "1.0".
std::string Pad(std::string_view text, size_t width = 26) {
    std::string s;
    if (text.size() < width) s.assign(width - text.size(), ' ');
    s.append(text);
    return s;
}

// One measurement field as the decoders write it: a ';' and the value right-aligned in 26
// characters, 27 characters in all.
std::string Field(std::string_view text) { return ";" + Pad(text); }

// Counts the ';' in a line. "2000" followed by n fields counts n, while "7901;" followed by n
// values ending in ';' counts n + 1, as the calibration test relies on.
size_t Fields(const std::string& line) { return size_t(std::count(line.begin(), line.end(), ';')); }

// Fixture around a decoder context: the captured log, a fake sink, the decode state and a scripted
// device wrapped in a report reader. MakeReader replaces only Device and Reader, so State and Sink
// (its counters and flags too) carry over when a test switches the peer or device type mid-way;
// tests that need fresh state set or reset it by hand.
class ReportDecoding : public ::testing::Test {
protected:
    // Every test starts with a Coldfire peer on a VQ_CDC device unless it calls MakeReader again.
    void SetUp() override { MakeReader(ptColdfire); }

    // Gives the scripted device the capture's log index so that what the device and reader log
    // lands in the same text that Log() returns; the previous device and reader are released when
    // the shared pointers are reassigned.
    void MakeReader(TVQ_PeerType peer, TVQ_DeviceType type = VQ_CDC) {
        vqtest::ScriptedDevice::Options o;
        o.Type = type;
        o.Peer = peer;
        o.LogIndex = Capture.Index();
        Device = std::make_shared<vqtest::ScriptedDevice>(o);
        Reader = std::make_shared<TVQ_ReportDevice>(Device);
    }
    // Built anew on each call so that after MakeReader the context names the current reader, not
    // one already replaced.
    TDecodeContext Ctx() { return TDecodeContext{State, *Reader, Sink}; }

    std::string Bin(std::string_view report) {
        // Preset to "stale": a decoder that left the line untouched would hand back "stale", so
        // each expected "" shows the decoder emptied it.
        std::string line = "stale";
        ProcessBinReport(Ctx(), report, line);
        return line;
    }
    // Takes no report: it decodes the next record of the packed report whose position and count
    // ProcessPackedReport keeps in State.
    std::string Packed() {
        std::string line = "stale";
        ProcessPackedReport(Ctx(), line);
        return line;
    }
    std::string Demo(std::string_view report) {
        std::string line = "stale";
        ProcessDemoReport(Ctx(), report, line);
        return line;
    }
    std::string Fpga(std::string_view report) {
        std::string line = "stale";
        ProcessFPGAReport(Ctx(), report, line);
        return line;
    }
    // Log returns the whole captured text so far; Logged tests for a substring of it, so each
    // expectation only shows the text appeared at some point, not how often.
    std::string Log() const { return Capture.Text(); }
    bool Logged(std::string_view s) const { return Log().find(s) != std::string::npos; }
    // The sink's log prefix; expected log texts that begin with '.' are appended to it, and the
    // others are searched on their own.
    std::string Prefix() const { return Sink.Prefix; }

    // Time-stamp and data checks running, as after a first measurement and time stamp.
    void ChecksRunning() {
        // Nonzero counters (4 and 9) and a cleared first-check flag, so that a reset to 0 and true
        // is distinguishable from the values left untouched.
        State.FirstDataReceived = true;
        State.FirstTimestampReceived = true;
        State.timestampCounter = 4;
        State.dataCounter = 9;
        State.FirstCheckFlag = false;
    }
    // True only when all five fields are back at their start values; the tables compare this with
    // each case's ResetsChecks.
    bool ChecksWereReset() const {
        return !State.FirstDataReceived && !State.FirstTimestampReceived && State.timestampCounter == 0 &&
               State.dataCounter == 0 && State.FirstCheckFlag;
    }

    // Declared before Sink because Sink's initializer calls Capture.Index(); members are built in
    // declaration order, so swapping the two would read a capture not yet constructed.
    vqtest::LogCapture Capture;
    vqtest::FakeDecodeSink Sink{Capture.Index(), "TSourceItem[3]"};
    TDecodeState State;
    // Kept as the scripted type so that tests can set the user ID and received second and read the
    // second back.
    std::shared_ptr<vqtest::ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// ---- Message lines -------------------------------------------------------------------------

struct TMessageCase {
    TVQ_PeerType Peer;
    uint16_t ID;
    std::string Payload;
    std::string Line;
    // When true, decoding must bring the counters that ChecksRunning set back to their start
    // values.
    bool ResetsChecks = false;
    std::string LogText = {}; // expected in the source's log ("." texts follow the prefix)
};

// Runs one decode per row of the table below, each on a fresh reader for the row's peer.
class MessageLines : public ReportDecoding, public ::testing::WithParamInterface<TMessageCase> {};

TEST_P(MessageLines, GiveTheirLineAndEffects) {
    const TMessageCase& c = GetParam();
    // A new reader for the row's peer; State keeps the fixture's defaults, since each parameter
    // runs in its own fixture.
    MakeReader(c.Peer);
    ChecksRunning();
    // Besides the line, each message report must set CurrentID to its ID and leave IsDataReport
    // false.
    EXPECT_EQ(Bin(Rep(c.ID, c.Payload)), c.Line);
    EXPECT_EQ(State.CurrentID, c.ID);
    EXPECT_FALSE(State.IsDataReport);
    EXPECT_EQ(ChecksWereReset(), c.ResetsChecks);
    if (!c.LogText.empty()) {
        // A leading '.' marks a text that follows the source's prefix, so the prefix is put in
        // front; other texts are searched anywhere in the log.
        const std::string text = c.LogText[0] == '.' ? Prefix() + c.LogText : c.LogText;
        EXPECT_TRUE(Logged(text)) << "missing log line: " << text << "\n" << Log();
    }
}

// Suffix of the log texts written when a report resets the data and time-stamp checks.
const std::string CReset = " -> reset data/timestamp checks";

// The same ID often gives different lines for the two peers: e.g. 0x7019 is text after ": " for
// Coldfire but a little-endian hex number for ESP, and 0x7EFF and 0x7F51 are trimmed only for
// Coldfire. Payloads too short for a word show the bare ID ("7002" for one byte), and odd trailing
// bytes are dropped ("7004; $0102" from three bytes). 0x7021 gives an empty line and only logs,
// and the 0x7020, 0x7022, 0x7F23, 0x7F51 and 0x7FF2 rows reset the checks.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageLines,
    ::testing::Values(
        TMessageCase{ptColdfire, 0x7000, "", "7000;"}, TMessageCase{ptESP, 0x7000, "", "7000;"},
        TMessageCase{ptColdfire, 0x7001, "VERSION ZUB: 123US CF D1 User2 / x",
                     "7001VERSION ZUB: 123US CF D1 User2 / " + Lib},
        TMessageCase{ptColdfire, 0x7001, "VERSION ZUB", "7001VERSION ZUB / " + Lib},
        TMessageCase{ptColdfire, 0x7001, "VERSION QOR: 39 CF 200101 / 190101.05\r\n",
                     "7001VERSION QOR: 39 CF 200101 / 190101.05 / " + Lib},
        TMessageCase{ptColdfire, 0x7001, "AB", "7001AB / " + Lib},
        TMessageCase{ptESP, 0x7001, "ESP / 1A2B 2 / FW: A-1.13", "7001ESP / 1A2B 2 / FW: A-1.13 / SW: " + Lib},
        TMessageCase{ptColdfire, 0x7002, B({0x12, 0x34}), "7002; $1234"},
        TMessageCase{ptColdfire, 0x7002, B({0x12}), "7002"}, TMessageCase{ptESP, 0x7002, " x\r\n", "7002: x"},
        TMessageCase{ptColdfire, 0x7003, "", "7003; Block done"}, TMessageCase{ptESP, 0x7003, "done", "7003: done"},
        TMessageCase{ptColdfire, 0x7004, B({1, 2, 3, 4}), "7004; $0102, $0304"},
        TMessageCase{ptColdfire, 0x7004, B({1, 2, 3}), "7004; $0102"},
        TMessageCase{ptColdfire, 0x7005, B({0xAB, 0xCD, 0xEF}), "7005; $ABCDEF"},
        TMessageCase{ptESP, 0x7005, B({0xAB, 0xCD, 0xEF}), "7005; $ABCDEF"},
        TMessageCase{ptColdfire, 0x7019, " abc\r\n", "7019: abc"},
        TMessageCase{ptESP, 0x7019, B({0x34, 0x12, 0, 0}), "7019; $1234"},
        TMessageCase{ptESP, 0x7019, B({1, 2, 3, 4}), "7019; $4030201"},
        TMessageCase{ptESP, 0x7019, B({1, 2, 3}), "7019"},
        TMessageCase{ptColdfire, 0x7020, B({0x09, 0x02}), "7020; $0902", true,
                     "ProcessBinData: header changed" + CReset},
        TMessageCase{ptESP, 0x7020, B({0x09, 0x02}), "7020; $0902", true, "ProcessESPBinData: header changed" + CReset},
        TMessageCase{ptColdfire, 0x7021, B({0, 1, 2}), "", false,
                     ".ProcessBinData Do NOT report ChannelSelection data to app"},
        TMessageCase{ptColdfire, 0x7022, "", "7022; Buffer cleared", true,
                     ".ProcessBinData: receive buffer cleared" + CReset},
        TMessageCase{ptESP, 0x7022, "", "7022; Buffer cleared", true,
                     ".ProcessESPBinData: receive buffer cleared" + CReset},
        TMessageCase{ptColdfire, 0x7040, B({0xDE, 0xAD, 0x01}), "7040; DEAD01"},
        TMessageCase{ptESP, 0x7040, B({0xDE, 0xAD}), "7040; DEAD"},
        TMessageCase{ptColdfire, 0x7055, B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                     "7055; $01; $0203; $0405; $0607; $0809; $0A0B; $0C0D; $0E0F"},
        TMessageCase{ptColdfire, 0x7055, B({1, 2, 3, 4}), "7055; $01; $0203"},
        TMessageCase{ptESP, 0x7055, "v", "7055: v"}, TMessageCase{ptColdfire, 0x7114, B({0, 0, 0, 5}), ""},
        TMessageCase{ptESP, 0x7115, B({0, 0, 0, 5}), "7115: "},
        TMessageCase{ptColdfire, 0x79A0, B({1, 2, 3, 0, 0, 0x12, 0x34, 0x00, 0x01, 0x00, 0x00}),
                     "79A0; $01; $0203; $1234; $10000"},
        TMessageCase{ptColdfire, 0x79A0, B({1, 2, 3, 0, 0}), "79A0; $01; $0203"},
        TMessageCase{ptColdfire, 0x7ADC, B({0x0A, 0xFB}), "7ADC 0A FB"},
        TMessageCase{ptColdfire, 0x7ADD, B({0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                     "7ADD 11223344 0102 0304 0506 0708 090A 0B0C"},
        TMessageCase{ptColdfire, 0x7ADD, B({0x11, 0x22, 0x33, 0x44, 1, 2, 3}), "7ADD 11223344 0102"},
        TMessageCase{ptColdfire, 0x7ADD, B({0x11, 0x22}), "7ADD"},
        TMessageCase{ptColdfire, 0x7D1A, B({0xBE, 0xEF}), "7D1A; $BEEF"},
        TMessageCase{ptColdfire, 0x7E1A, B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                     "7E1A; $01=$03: $0405; $0607; $0809; $0A0B"},
        TMessageCase{ptColdfire, 0x7E1B, B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "7E1B; $01; $0203; $0405; $0607; $090A"},
        TMessageCase{ptColdfire, 0x7EFF, " x ", "7EFF: x"}, TMessageCase{ptESP, 0x7EFF, " x ", "7EFF x "},
        TMessageCase{ptColdfire, 0x7F23, "", "7F23; Buffer cleared after buffer overflow", true,
                     ".ProcessBinData: receive buffer cleared " + CReset},
        TMessageCase{ptColdfire, 0x7F51, " r\n", "7F51: r", true, ".ProcessBinData: Re-Sync" + CReset},
        TMessageCase{ptESP, 0x7F51, " r\n", "7F51:  r\n", true, ".ProcessESPBinData: Re-Sync" + CReset},
        TMessageCase{ptColdfire, 0x7FF2, "overrun", "7FF2", true,
                     ".ProcessBinData: receive input data overrun" + CReset},
        TMessageCase{ptESP, 0x7FF2, "overrun", "7FF2: overrun", true,
                     ".ProcessESPBinData: receive input data overrun" + CReset},
        TMessageCase{ptColdfire, 0x7FF9, "clock\r\n", "7FF9: clock"},
        TMessageCase{ptColdfire, 0x7FFA, "in use", "7FFA: in use"},
        TMessageCase{ptColdfire, 0x7123, "\x01 hello\r\n", "7123: hello"}, TMessageCase{ptESP, 0x7123, "", "7123: "},
        // ESP reports with bit 15 are messages whatever their mode bits say.
        TMessageCase{ptESP, 0x8123, " abc", "8123: abc"}));

// The line names the user ID set on the connection's device (2 here) in place of the report's own
// text "x".
TEST_F(ReportDecoding, MessageOfAUserAlreadyInUseNamesTheConnectionsUserID) {
    Device->SetUserID(2);
    EXPECT_EQ(Bin(Rep(0x7FFA, "x")), "7FFA: UserID 2 already in use");
}

// The flag comes from the reader's identity, so ExtractFirmware runs first: feature 0x0002 (QOR
// alone) gives true, and after the ZUB version sets feature 0x0003 the next version report gives
// false. The sink records one flag per version report decoded.
TEST_F(ReportDecoding, VersionReportPassesTheReadersQORonlyFlagToTheSink) {
    // QOR without the other models.
    ASSERT_TRUE(Reader->ExtractFirmware(Rep(0x7001, "VERSION QOR: 12 CF D")));
    ASSERT_EQ(Reader->Identity().Feature, 0x0002);
    Bin(Rep(0x7001, "VERSION QOR: 12 CF D"));
    EXPECT_EQ(Sink.QORonly, std::vector<bool>{true});
    ASSERT_TRUE(Reader->ExtractFirmware(Rep(0x7001, "VERSION ZUB: 12U CF D")));
    ASSERT_EQ(Reader->Identity().Feature, 0x0003);
    Bin(Rep(0x7001, "VERSION ZUB: 12U CF D"));
    EXPECT_EQ(Sink.QORonly, (std::vector<bool>{true, false}));
}

// 0x7FF9 hands true to the sink and 0x7FF8 false, in that order; the decoder leaves the phase
// state as it was.
TEST_F(ReportDecoding, ReferenceClockMessagesReachTheSink) {
    State.PhaseWhole[0] = 5;
    EXPECT_EQ(Bin(Rep(0x7FF9, "err")), "7FF9: err");
    EXPECT_EQ(Bin(Rep(0x7FF8, "ok")), "7FF8: ok");
    EXPECT_EQ(Sink.ClockErrors, (std::vector<bool>{true, false}));
    // The phase is the sink's to start over (the source does so when the error clears).
    EXPECT_EQ(State.PhaseWhole[0], 5);
}

// Counts reach 3 from a Coldfire, an ESP and a text re-sync report, since Sink survives
// MakeReader.
TEST_F(ReportDecoding, ReSyncMessagesReachTheSink) {
    Bin(Rep(0x7F51, "r"));
    MakeReader(ptESP);
    Bin(Rep(0x7F51, "r"));
    ProcessTxtReport(Ctx(), "7F51: r");
    EXPECT_EQ(Sink.ReSyncs, 3);
}

// rfind with position 0 matches only at the start, so this checks that the line begins with "7902;
// " whatever the device's text after it.
TEST_F(ReportDecoding, FlashBlockAnswerIsTheDevicesText) {
    const std::string line = Bin(Rep(0x7902, B({0xFF})));
    EXPECT_EQ(line.rfind("7902; ", 0), 0u) << line;
}

TEST_F(ReportDecoding, CalibrationValuesAreFourteenWideWithTheSourcesSeparator) {
    // Eight 0xFF bytes are two values that each show as 0.000, right-aligned in 14 characters and
    // followed by ';'.
    EXPECT_EQ(Bin(Rep(0x7901, std::string(8, '\xFF'))), "7901;         0.000;         0.000;");
    Sink.Separator = ',';
    // Not all 0xFF: -1000 / 1000 and 2,147,483,647 / 1000.
    EXPECT_EQ(Bin(Rep(0x7901, B({0xFF, 0xFF, 0xFC, 0x18, 0x7F, 0xFF, 0xFF, 0xFF}))),
              "7901;        -1,000;   2147483,647;");
    // The result 1234,500 is 12345 / 10, so the sink's CalibFactor divides the value; the last two
    // bytes are too few for a value and give no field.
    Sink.CalibFactor = 10;
    EXPECT_EQ(Bin(Rep(0x7901, BE32(12345) + B({0, 0}))), "7901;      1234,500;");
}

// 25 values of i x 1000 each; only the first 24 reach the line and the 25th is written to the log.
TEST_F(ReportDecoding, CalibrationValuesBeyondTwentyFourAreOnlyLogged) {
    std::string payload;
    for (uint32_t i = 1; i <= 25; ++i) payload += BE32(i * 1000);
    const std::string line = Bin(Rep(0x7901, payload));
    EXPECT_EQ(Fields(line), 25u); // "7901;" and 24 values
    EXPECT_EQ(line.substr(line.size() - 15), "        24.000;");
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinData 7901: ignore channel 25 =        25.000;"));
}

// ---- QOR sync data ---------------------------------------------------------------------------

// A form-2 record: B1, B2 (14 bits each), A (24 bits); `follows` sets the marker bit.
std::string QorRecord(int b1, int b2, uint32_t a, bool follows) {
    // Seven bytes: B1 low seven bits with bit 7 set, then the follows flag in bit 7 with B1 >> 7,
    // B2 low seven bits, B2 >> 7, and A low byte first in three bytes. QorRecord(1, 1, 16, true)
    // gives 81 80 01 00 10 00 00.
    return B({0x80 | (b1 & 0x7F), (follows ? 0x80 : 0) | (b1 >> 7), b2 & 0x7F, b2 >> 7, int(a & 0xFF),
              int((a >> 8) & 0xFF), int(a >> 16)});
}

// Form one is a payload of exactly six bytes for a Coldfire peer; five bytes, or seven with
// QORMode 1, give an empty line.
TEST_F(ReportDecoding, QorFormOneTakesExactlySixBytes) {
    // A = 12345, B1 = 0x10 + 256 x 0, B2 = 16 x 0 + 0.
    EXPECT_EQ(Bin(Rep(0x7900, B({0x10, 0x00, 0x00, 0x39, 0x30, 0x00}))), "7900;    1234500.80;");
    // Decoding the form-one record sets the device's received second to 1.
    EXPECT_EQ(Device->ReceivedSec(), 1);
    // B1 = 1 + 256 x 2 = 513, B2 = 16 x 3 + 0xA = 58.
    EXPECT_EQ(Bin(Rep(0x7900, B({0x01, 0xA2, 0x03, 0x00, 0x00, 0x00}))), "7900;         22.75;");
    EXPECT_EQ(Bin(Rep(0x7900, B({0x10, 0x00, 0x00, 0x39, 0x30}))), "");
    Sink.QORMode = 1;
    EXPECT_EQ(Bin(Rep(0x7900, std::string(7, '\x01'))), "");
}

TEST_F(ReportDecoding, QorFormTwoListsTheRecordsLastFirst) {
    const std::string payload = QorRecord(1, 1, 16, true) + QorRecord(2, 1, 32, true) + QorRecord(0, 5, 1, false);
    EXPECT_EQ(Bin(Rep(0x7900, payload)), "7900;        -9.99;      3200.05;      1600.00;");
    // Values are capped at 999,999,999.999 before rounding to two places.
    EXPECT_EQ(Bin(Rep(0x7900, QorRecord(1, 1, 0xFFFFFF, false))), "7900;1000000000.00;");
    Sink.Separator = ',';
    Sink.QORMode = 2;
    EXPECT_EQ(Bin(Rep(0x7900, QorRecord(3, 1, 7, false))), "7900;       700,10;");
}

// Every eighth byte ("x" and "y" here) is skipped, while a payload of exactly eight bytes is form
// one and reads A from bytes 4 to 6.
TEST_F(ReportDecoding, QorFormTwoOfAnEspPeerUsesSevenOfEveryEightBytes) {
    MakeReader(ptESP);
    const std::string payload = QorRecord(1, 1, 16, true) + "x" + QorRecord(2, 1, 32, false) + "y";
    EXPECT_EQ(Bin(Rep(0x7900, payload)), "7900;      3200.05;      1600.00;");
    // Eight bytes are form 1 for an ESP peer (A from bytes 4 to 6).
    EXPECT_EQ(Bin(Rep(0x7900, B({0x10, 0x00, 0x00, 0x39, 0x30, 0x00, 0xEE, 0xEE}))), "7900;    1234500.80;");
}

// Until a valid 7900 line was delivered, sync errors only log the bytes in hex; once
// First7900Received is set, the same payloads give a 7F90 line and CurrentID becomes 0x7F90.
TEST_F(ReportDecoding, InvalidQorDataIsIgnoredUntilAValidLineWasDelivered) {
    // Byte 2 of the first record lacks its marker although a record follows.
    const std::string bad = QorRecord(1, 1, 16, false) + QorRecord(2, 1, 32, false);
    // The first record claims no record follows although bytes remain, so the line holds only the
    // ID.
    EXPECT_EQ(Bin(Rep(0x7900, bad)), "7900;"); // the loop ends before any valid record
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinData: ignore first 7900 SyncError " + StrToHex(bad)));
    // A valid record before the invalid one keeps its text.
    const std::string half = QorRecord(3, 1, 7, true) + QorRecord(2, 1, 32, true);
    EXPECT_EQ(Bin(Rep(0x7900, half)), "7900;       700.10;");
    // Eight bytes of 0x81 fit neither form, which the log marks as "(Length)", and give an empty
    // line.
    EXPECT_EQ(Bin(Rep(0x7900, std::string(8, '\x81'))), "");
    EXPECT_TRUE(Logged(Prefix() +
                       ".ProcessBinData: ignore first 7900 SyncError (Length): " + StrToHex(std::string(8, '\x81'))));

    State.First7900Received = true;
    EXPECT_EQ(Bin(Rep(0x7900, bad)), "7F90: Sync Error with QOR data");
    EXPECT_EQ(State.CurrentID, 0x7F90);
    EXPECT_EQ(Bin(Rep(0x7900, std::string(8, '\x81'))), "7F90: Sync Error with QOR data");
}

// ---- Time stamps and repeated seconds ---------------------------------------------------------

TEST_F(ReportDecoding, HundredMillisecondTimeStampLines) {
    // By default a 100 ms count that is a whole second comes out as a 7015 line in seconds: 36000
    // / 10 = 3600. With Send7016 the raw count is shown, and 36002 is no whole second, so the line
    // is "7000;"; the device's received second takes the raw count 36002 either way.
    EXPECT_EQ(Bin(Rep(0x7016, BE32(36000))), "7015; 3600");
    Sink.Send7016 = true;
    EXPECT_EQ(Bin(Rep(0x7016, BE32(36001))), "7016; 36001");
    Sink.Send7016 = false;
    EXPECT_EQ(Bin(Rep(0x7016, BE32(36002))), "7000;");
    EXPECT_EQ(Device->ReceivedSec(), 36002);
    EXPECT_EQ(State.LastDataID, 0x7016);
}

// Rate check: header 0x0100 is gate index 1, which expects 50 measurements per 100 ms. With 48
// counted, the failure text takes the place of the time-stamp line, and the count moves to
// LastDataCounter before dataCounter starts over at 0.
TEST_F(ReportDecoding, FailedRateCheckReplacesTheHundredMillisecondTimeStamp) {
    // Gate index 1: 50 measurements per 100 ms expected, 48 arrived. The check's message
    // is delivered in place of the time stamp, not after it.
    ChecksRunning();
    State.HeaderID = 0x0100;
    State.LastDataID = 0x0100;
    State.dataCounter = 48;
    EXPECT_EQ(Bin(Rep(0x7016, BE32(36001))), "7F22: Measurement missing: expected 50, found 48");
    EXPECT_EQ(State.LastDataCounter, 48u);
    EXPECT_EQ(State.dataCounter, 0u);
}

// Replayed from a file: the first check after a reset reports nothing whether or not the replay
// loops, but only a looping replay leaves FirstCheckFlag set afterwards. State carries over
// between the two passes, so each pass sets the counters and IDs again.
TEST_F(ReportDecoding, LoopingFileReplayStaysInItsFirstRateCheck) {
    for (const bool loop : {false, true}) {
        MakeReader(ptColdfire, VQ_BinFile);
        Sink.Loop = loop;
        State.ResetPhaseData();
        State.FirstDataReceived = true;
        State.FirstTimestampReceived = true;
        State.HeaderID = 0x0100;
        State.LastDataID = 0x0100;
        State.dataCounter = 48;
        // The first check after a reset reports nothing either way.
        EXPECT_EQ(Bin(Rep(0x7016, BE32(36001))), "7000;") << loop;
        EXPECT_EQ(State.FirstCheckFlag, loop) << loop;
    }
}

// A 0x7015 time stamp moves dataCounter into LastDataCounter, counts itself, sets the received
// second and marks the first time stamp, logged under ProcessBinData; LastDataID stays 0x0900.
TEST_F(ReportDecoding, TimeStampBookkeeping) {
    State.FirstDataReceived = true;
    State.dataCounter = 5;
    State.LastDataID = 0x0900;
    EXPECT_EQ(Bin(Rep(0x7015, BE32(60))), "7015; 60");
    EXPECT_TRUE(State.FirstTimestampReceived);
    EXPECT_EQ(State.timestampCounter, 1u);
    EXPECT_EQ(State.LastDataCounter, 5u);
    EXPECT_EQ(State.dataCounter, 0u);
    EXPECT_EQ(Device->ReceivedSec(), 60);
    EXPECT_EQ(State.LastDataID, 0x0900); // the source's check moves it for 0x7015
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinData: FirstTimestampReceived"));
    EXPECT_FALSE(Logged(".ProcessBinReport: FirstTimestampReceived"));

    // The second time stamp counts 2 and takes the 3 measurements counted since the first.
    State.dataCounter = 3;
    EXPECT_EQ(Bin(Rep(0x7015, BE32(61))), "7015; 61");
    EXPECT_EQ(State.timestampCounter, 2u);
    EXPECT_EQ(State.LastDataCounter, 3u);
}

// A first 0x7016 is logged under ProcessBinReport and is not counted while no measurement has
// arrived. The ESP case clears FirstTimestampReceived by hand because State survives MakeReader.
TEST_F(ReportDecoding, FirstHundredMillisecondTimeStampIsLoggedAsReport) {
    Bin(Rep(0x7016, BE32(5)));
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinReport: FirstTimestampReceived"));
    EXPECT_EQ(State.timestampCounter, 0u); // no measurement yet
    MakeReader(ptESP);
    State.FirstTimestampReceived = false;
    Bin(Rep(0x7015, BE32(5)));
    EXPECT_TRUE(Logged(Prefix() + ".ProcessESPBinData: FirstTimestampReceived"));
}

// Three payload bytes hold no full count, so the line is the bare ID and the received second stays
// 9; the first time stamp is marked all the same, and an empty 0x7016 gives "7000;".
TEST_F(ReportDecoding, TimeStampWithoutItsCountLeavesTheCountOut) {
    Device->SetReceivedSec(9);
    EXPECT_EQ(Bin(Rep(0x7015, B({0, 0, 1}))), "7015");
    EXPECT_EQ(Device->ReceivedSec(), 9);
    EXPECT_TRUE(State.FirstTimestampReceived);
    EXPECT_EQ(Bin(Rep(0x7016, "")), "7000;");
}

// The repeated second equals the device's received second (100), so the 7 measurements counted
// this second are dropped from the following reports: seven decodes give "" without changing
// LastDataID, and the eighth gives its line. CF(16, 1 << 19) is 2^19 x 2^-19 = 1.0.
TEST_F(ReportDecoding, RepeatedSecondDropsThatManyMeasurements) {
    Device->SetReceivedSec(100);
    State.dataCounter = 7;
    EXPECT_EQ(Bin(Rep(0x7115, BE32(100))), "");
    EXPECT_EQ(State.ignoreDataPerSecondCounter, 7u);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinData START ignore Data, ignoreDataPerSecondCounter=7"));
    EXPECT_EQ(State.LastDataID, 0x7115);
    const std::string report = Rep(0x2000, CF(16, uint64_t(1) << 19));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Bin(report), "") << i;
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinReport END ignore Data"));
    EXPECT_EQ(State.LastDataID, 0x7115); // dropped reports change nothing else
    EXPECT_EQ(Bin(report), "2000" + Field("1.000000000000"));
}

// With no counted measurements the saved DataPerSecond (4) sets how many are dropped, and the
// START log line then carries no count.
TEST_F(ReportDecoding, RepeatedSecondWithoutCountedDataTakesTheSavedRate) {
    Device->SetReceivedSec(100);
    State.DataPerSecond = 4;
    Bin(Rep(0x7114, BE32(100)));
    EXPECT_EQ(State.ignoreDataPerSecondCounter, 4u);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinData START ignore Data"));
    EXPECT_FALSE(Logged("ignoreDataPerSecondCounter="));
    // Another second than the current one drops nothing.
    State.ignoreDataPerSecondCounter = 0;
    // Second 99 is not the current second 100, so the counter stays 0.
    Bin(Rep(0x7115, BE32(99)));
    EXPECT_EQ(State.ignoreDataPerSecondCounter, 0u);
}

// ---- Measurement reports: header and bookkeeping -----------------------------------------------

TEST_F(ReportDecoding, MeasurementBookkeeping) {
    // The first measurement marks FirstDataReceived and the header, but measurements are counted
    // only once a time stamp arrived: dataCounter is 0 after one report and 2 after two more.
    const std::string report = Rep(0x2300, CF(16, 10ull << 19));
    Bin(report);
    EXPECT_TRUE(State.IsDataReport);
    EXPECT_TRUE(State.FirstDataReceived);
    EXPECT_EQ(State.dataCounter, 0u); // no time stamp yet
    EXPECT_EQ(State.HeaderID, 0x2300);
    EXPECT_EQ(State.LastDataID, 0x2300);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessBinReport: FirstDataReceived"));
    State.FirstTimestampReceived = true;
    Bin(report);
    Bin(report);
    EXPECT_EQ(State.dataCounter, 2u);
}

// Bit 15 of 0xA300 reports lost data: the line keeps the ID as sent, the header is stored without
// that bit (0x2300), and the checks start over with this measurement as the first.
TEST_F(ReportDecoding, LostDataResetsTheChecks) {
    ChecksRunning();
    const std::string line = Bin(Rep(0xA300, CF(16, 10ull << 19)));
    EXPECT_EQ(line.substr(0, 5), "A300;");
    EXPECT_FALSE(State.FirstTimestampReceived);
    EXPECT_EQ(State.timestampCounter, 0u);
    EXPECT_TRUE(State.FirstCheckFlag);
    EXPECT_TRUE(State.FirstDataReceived); // this measurement is the first again
    EXPECT_EQ(State.HeaderID, 0x2300);
    EXPECT_TRUE(Logged(Prefix() + ".CheckHeader: Device reports lost data -> reset data/timestamp checks"));
}

// 26 values are cut to 24; the log names both counts.
TEST_F(ReportDecoding, MoreThanTwentyFourValuesAreCut) {
    std::string payload;
    for (int i = 0; i < 26; ++i) payload += CF(16, 1ull << 19);
    const std::string line = Bin(Rep(0x2000, payload));
    EXPECT_EQ(Fields(line), 24u);
    EXPECT_TRUE(
        Logged(Prefix() + ".CheckHeader Measured data too long, 26 channels reported, truncated to 24 channels"));
}

// With ReportLog each line goes to the log right-aligned (9 spaces before "7003; Block done"
// here), and the recording takes every line of every decoder, the empty one too.
TEST_F(ReportDecoding, ReportLogAndRecordingGetEveryLine) {
    Sink.ReportLog = true;
    Bin(Rep(0x7003));
    Bin(Rep(0x7021)); // an empty line goes to the recording as well
    Demo(Rep(0x7000));
    EXPECT_TRUE(Logged("         7003; Block done"));
    EXPECT_EQ(Sink.Recorded, (std::vector<std::string>{"7003; Block done", "", "7000;"}));
}

// ---- Packed reports --------------------------------------------------------------------------

TEST_F(ReportDecoding, PackedReportDeliversOneRecordPerRead) {
    // First byte 0xF2: three records of ID 0xA300 (bit 15 set: lost data before them).
    const std::string report = B({0xF2, 0xA3, 0x00}) + CF(16, 10ull << 19) + CF(16, 20ull << 19) + CF(16, 30ull << 19);
    // The first record is decoded at once and reports the lost data; the other two are left for
    // Packed().
    EXPECT_EQ(Bin(report), "A300" + Field("1.000000000000"));
    EXPECT_TRUE(Logged(Prefix() + ".CheckHeader: Device reports lost data"));
    // Lost data cleared FirstTimestampReceived, so it is set again here to have the two records
    // that follow counted.
    State.FirstTimestampReceived = true;
    EXPECT_TRUE(State.PackedReport);
    EXPECT_EQ(State.PackedCount, 2);
    EXPECT_EQ(State.PackedRecordLen, 7);
    EXPECT_EQ(State.HeaderID, 0x2300);
    EXPECT_EQ(Packed(), "2300" + Field("2.000000000000"));
    EXPECT_EQ(Packed(), "2300" + Field("3.000000000000"));
    EXPECT_EQ(State.PackedCount, 0);
    EXPECT_EQ(State.dataCounter, 2u);
}

// The ignore window of 2 drops the first record (Bin) and the second (first Packed); only the
// third gives a line, and the END log marks where the window closed.
TEST_F(ReportDecoding, PackedRecordsInTheIgnoreWindowAreDropped) {
    State.ignoreDataPerSecondCounter = 2;
    const std::string report = B({0xF2, 0x23, 0x00}) + CF(16, 10ull << 19) + CF(16, 20ull << 19) + CF(16, 30ull << 19);
    EXPECT_EQ(Bin(report), "");
    EXPECT_EQ(State.PackedCount, 2);
    EXPECT_EQ(Packed(), "");
    EXPECT_TRUE(Logged(Prefix() + ".ProcessPackedReport END ignore Data"));
    EXPECT_EQ(Packed(), "2300" + Field("3.000000000000"));
    EXPECT_EQ(State.PackedCount, 0);
}

// 175 is 25 values x 7 bytes; the second line has the 48 - 25 = 23 values that remain of the cut
// data.
TEST_F(ReportDecoding, PackedRecordsOfMoreThanTwentyFourValuesKeepTheirLength) {
    // Two records of 25 values: the data is cut to 2 x 24 values while each record keeps
    // its length of 25 values, so the first line shows 25 values and the second the 23
    // that are left.
    std::string report = B({0xF1, 0x23, 0x00});
    for (int i = 0; i < 50; ++i) report += CF(16, 10ull << 19);
    EXPECT_EQ(Fields(Bin(report)), 25u);
    EXPECT_TRUE(
        Logged(Prefix() + ".CheckHeader Measured data too long, 25 channels reported, truncated to 24 channels"));
    EXPECT_EQ(State.PackedRecordLen, 175);
    EXPECT_EQ(Fields(Packed()), 23u);
    EXPECT_EQ(State.PackedCount, 0);
}

// The report has no record bytes: both records give the bare ID, and once the count is spent
// Packed gives "".
TEST_F(ReportDecoding, PackedReportWithoutRecordBytesGivesEmptyRecords) {
    EXPECT_EQ(Bin(B({0xF1, 0x23})), "2300");
    EXPECT_EQ(Packed(), "2300");
    EXPECT_EQ(Packed(), "");
}

// ---- Measurement values ----------------------------------------------------------------------

TEST_F(ReportDecoding, ColdfirePhaseOfTheSmallestValue) {
    // E = 1, M = 1: 2^-34, shown with 11 decimals.
    EXPECT_EQ(Bin(Rep(0x0000, B({0x10, 0, 0, 0, 0, 0, 1}))), "0000" + Field("0.00000000006"));
}

// Every expectation here matches a value of M x 2^(E - 35): 2^34 with E = 1 is 1.0, and 2^52 - 1
// with E = 1 is just below 2^18.
TEST_F(ReportDecoding, ColdfirePhaseKeepsRisingAcrossItsWrap) {
    const uint64_t top = (uint64_t(1) << 52) - 1; // just below 2^18 with E = 1
    EXPECT_EQ(Bin(Rep(0x0000, CF(1, top) + CF(1, 1ull << 34))),
              "0000" + Field("262143.99999999994") + Field("1.00000000000"));
    // Channel 1 fell with the same exponent: 2^(E + 17) whole cycles are added.
    EXPECT_EQ(Bin(Rep(0x0000, CF(1, 1ull << 34) + CF(1, 2ull << 34))),
              "0000" + Field("262145.00000000000") + Field("2.00000000000"));
    // One fall at E = 1 added 2^(1 + 17) = 262144 whole cycles to channel 1.
    EXPECT_EQ(State.PhaseWhole[0], 262144);
    EXPECT_EQ(State.LastExp[0], 1);
    // A jump of more than one exponent step starts the channel's cycles over.
    EXPECT_EQ(Bin(Rep(0x0000, CF(5, 1ull << 30))), "0000" + Field("1.0000000000"));
    EXPECT_EQ(State.PhaseWhole[0], 0);
}

// 1 << 33 with E = 2 is 1.0, below the 3.0 before it, so 2^(2 + 16) = 2^18 is added.
TEST_F(ReportDecoding, ColdfirePhaseWrapAcrossAnExponentStep) {
    // Up one step: a fall adds 2^(E + 16).
    Bin(Rep(0x0000, CF(1, 3ull << 34)));
    Bin(Rep(0x0000, CF(2, 1ull << 33)));
    EXPECT_EQ(State.PhaseWhole[0], int64_t(1) << 18);
    // Up one step and far above the last value: 2^(E + 16) is taken off again.
    State.ResetPhaseData();
    Bin(Rep(0x0000, CF(1, 1ull << 34)));
    // The largest mantissa with E = 2 is about 2^19, far above 1.0, so 2^18 is taken off;
    // repeating the value shows 2^19 - 2^18 = 262143.99999999988.
    Bin(Rep(0x0000, CF(2, 0xFFFFFFFFFFFFFull)));
    EXPECT_EQ(State.PhaseWhole[0], -(int64_t(1) << 18));
    EXPECT_EQ(Bin(Rep(0x0000, CF(2, 0xFFFFFFFFFFFFFull))).substr(5), Pad("262143.99999999988"));
}

struct TStepDownCase {
    int LastFlags; // low four bits of b1 of the last value
    bool SignBit; // b1 bit 3 of this value
    int64_t Added; // with E = 1 after E = 2
};

// Each row decodes a value at E = 2 whose flags sit in b1's low bits, then a smaller one at E = 1,
// and checks the whole cycles added.
class PhaseStepDown : public ReportDecoding, public ::testing::WithParamInterface<TStepDownCase> {};

// The fixture state starts fresh for each row, so PhaseWhole holds only what this step down added.
TEST_P(PhaseStepDown, AddsByTheLastFlags) {
    const TStepDownCase& c = GetParam();
    // Last value: E = 2 with the flags in b1's low bits; then E = 1 and smaller.
    Bin(Rep(0x0000, CF(2, (uint64_t(c.LastFlags) << 48) | 1)));
    Bin(Rep(0x0000, CF(1, c.SignBit ? (uint64_t(8) << 48) : 1)));
    EXPECT_EQ(State.PhaseWhole[0], c.Added);
}

// Without flags nothing is added; flags 0x4 and 0x8 add 2^18, 0xC adds 2^19, and a set sign bit
// after 0x4 adds nothing while after 0xC it adds 2^18.
INSTANTIATE_TEST_SUITE_P(Table, PhaseStepDown,
                         ::testing::Values(TStepDownCase{0x0, false, 0}, TStepDownCase{0x4, false, 1 << 18},
                                           TStepDownCase{0x4, true, 0}, TStepDownCase{0x8, false, 1 << 18},
                                           TStepDownCase{0x8, true, 1 << 18}, TStepDownCase{0xC, false, 1 << 19},
                                           TStepDownCase{0xC, true, 1 << 18}));

// 1000 x 2^24 x 2^(10 + 1 - 35) is 1000, and 1000 / 1000 gives 1.0.
TEST_F(ReportDecoding, ScaledPhaseOfGateNineDividesByAThousand) {
    // Mode 1, gate 9, bit 1 clear: M x 2^(10 + E - 35) / 1000.
    EXPECT_EQ(Bin(Rep(0x1900, CF(1, 1000ull << 24))), "1900" + Field("1.00000000000"));
}

// For 0x0902 the header word counts bits 8-11 (9) plus 13 for bit 1, giving 22, while the value
// scaling adds 14, giving 23; 0x1900 has bit 1 clear and gives 9.
TEST(ValueScaling, GateIndexOfTheValuesIsNotTheHeaderWords) {
    // The header word adds 13 for bit 1; the value scaling adds 14.
    EXPECT_EQ(TVQHeader(0x0902).GateIndex, 22);
    EXPECT_EQ(ValueScaleGateIndex(0x0902), 23);
    EXPECT_EQ(ValueScaleGateIndex(0x1900), 9);
    EXPECT_EQ(ValueScaleOfGate(14).Offset, 8);
    EXPECT_EQ(ValueScaleOfGate(14).GateMs, 250);
    // Beyond the 21 entries the last one stands.
    EXPECT_EQ(ValueScaleOfGate(29).Offset, 15);
    EXPECT_EQ(ValueScaleOfGate(29).GateMs, 31250);
}

// Every gate index of the scaling tables, through the report ID: mode 1 (phase) and
// mode 3 (frequency) values built to be exactly 1 with that gate's offset and time.
TEST_F(ReportDecoding, ScaledValuesAtEveryGate) {
    // The offset and gate time of each of the 21 gate indices, in the order the scaling tables
    // hold them.
    const int32_t offset[21] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
    const uint64_t gate[21] = {1,    2,     5,     10,  20,    50,    100,   200,   500,   1000, 2000,
                               5000, 10000, 20000, 250, 25000, 25000, 25000, 31250, 31250, 31250};
    for (int g = 0; g <= 20; ++g) {
        // Indices below 14 sit in bits 8-11; 14 and above are g - 14 there with bit 1 set, since
        // bit 1 adds 14 (0x0002 is index 14).
        const uint16_t bits = uint16_t((g >= 14 ? g - 14 : g) << 8 | (g >= 14 ? 0x2 : 0));
        // With E = 16 a phase is M x 2^(offset + 16 - 35) / gate, so M = gate x 2^(19 - offset)
        // gives 1; the largest mantissa, 20000 squared shifted by 4, still fits in 52 bits.
        const uint64_t phaseM = gate[g] << (35 - offset[g] - 16);
        // A scaled frequency divides by the gate time twice, so its mantissa carries gate squared.
        const uint64_t freqM = gate[g] * gate[g] << (35 - offset[g] - 16);
        // Each gate starts with fresh phase data so that the phase value is not taken as a wrap of
        // the last one.
        State.ResetPhaseData();
        EXPECT_EQ(Bin(Rep(uint16_t(0x1000 | bits), CF(16, phaseM))).substr(4), Field("1.0000000")) << g;
        EXPECT_EQ(Bin(Rep(uint16_t(0x3000 | bits), CF(16, freqM))).substr(4), ";" + Pad("1.000000000000", 26)) << g;
        // Unscaled frequency divides by the gate time once.
        EXPECT_EQ(Bin(Rep(uint16_t(0x2000 | bits), CF(16, gate[g] << 19))).substr(4), Field("1.000000000000")) << g;
    }
}

TEST_F(ReportDecoding, FrequencyFieldPadsOrCutsTheWholePart) {
    // E = 16: 12 decimals; the whole part is padded to 13 characters.
    EXPECT_EQ(Bin(Rep(0x2000, CF(16, (123456789ull << 19) | (1ull << 18)))), "2000;    123456789.500000000000");
    Sink.Separator = ',';
    // E = 1: 16 decimals (11 + 5).
    EXPECT_EQ(Bin(Rep(0x2000, CF(1, 3ull << 32))), "2000;        0,7500000000000000");
}

TEST_F(ReportDecoding, DifferenceValuesCarryTheirSign) {
    // b1 bit 3 set: M is negative; |M| = 2^33 with E = 1 is 0.5.
    const uint64_t minusHalf = (uint64_t(1) << 52) - (uint64_t(1) << 33);
    EXPECT_EQ(Bin(Rep(0x4000, CF(1, minusHalf))), "4000" + Field("-0.50000000000"));
    EXPECT_EQ(Bin(Rep(0x4000, CF(1, 1ull << 34))), "4000" + Field("1.00000000000"));
    // Mode 5: channel 1 of several values is unscaled, the others are scaled (gate 3).
    EXPECT_EQ(Bin(Rep(0x5300, CF(16, 1ull << 19) + CF(16, 10ull << 15))),
              "5300" + Field("1.0000000") + Field("1.0000000"));
    // A single value is scaled.
    EXPECT_EQ(Bin(Rep(0x5300, CF(16, 10ull << 15))), "5300" + Field("1.0000000"));
}

// Mode 6 gives "7FF0; unsupported mode" unless the sink is in RawMode.
TEST_F(ReportDecoding, RawWordsOnlyInRawMode) {
    const std::string cf = B({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
    EXPECT_EQ(Bin(Rep(0x6000, cf)), "7FF0; unsupported mode");
    Sink.RawMode = true;
    // A Coldfire raw value is seven bytes, shown as three hex words of its first six (the seventh,
    // 0xDE, is dropped); the trailing "x" is too short for a value.
    EXPECT_EQ(Bin(Rep(0x6000, cf + cf + "x")), "6000; 1234,5678,9ABC; 1234,5678,9ABC");
    MakeReader(ptESP);
    // An ESP raw value is eight bytes, shown as its six low bytes from the highest down (06 05 04
    // 03 02 01); the top two are dropped.
    EXPECT_EQ(Bin(Rep(0x6000, B({1, 2, 3, 4, 5, 6, 7, 8}))), "6000; 0605,0403,0201");
    Sink.RawMode = false;
    EXPECT_EQ(Bin(Rep(0x6000, B({1, 2, 3, 4, 5, 6, 7, 8}))), "7FF0; unsupported mode");
}

// ESP fields are "; " and the value right-aligned in 25 characters; each value is logged with its
// exponent code and bytes.
TEST_F(ReportDecoding, EspPhaseWrapsByItsExponentCode) {
    MakeReader(ptESP);
    EXPECT_EQ(Bin(Rep(0x0000, ESPVal(100.25, 0))), "0000; " + Pad("100.25000000000", 25));
    EXPECT_TRUE(Logged("ReadESPPhase[1] Expo=0 Bytes=" + StrToHex(ESPVal(100.25, 0)) + " Double=100.25"));
    // X = 0: a fall adds 2^18.
    EXPECT_EQ(Bin(Rep(0x0000, ESPVal(50.5, 0))), "0000; " + Pad("262194.50000000000", 25));
    EXPECT_TRUE(Logged("ReadESPPhase[1] Overflow old=100.25 new=50.5 Mask=0000040000"));
    // X = 15: the exponent code adds nothing; 7 decimals.
    EXPECT_EQ(Bin(Rep(0x0000, ESPVal(20.5, 15))), "0000; " + Pad("262164.5000000", 25));
    EXPECT_EQ(State.PhaseWhole[0], 262144);
    // X = 14 adds 2^32.
    Bin(Rep(0x0000, ESPVal(10.5, 14)));
    EXPECT_EQ(State.PhaseWhole[0], 262144 + (int64_t(1) << 32));
}

// 1.5 is below 2, so its top byte is not made by ESPVal and keeps the plain double's bits, which
// the decoder reads as code 15.
TEST_F(ReportDecoding, EspPhaseBelowTwoHasItsExponentBitsRestored) {
    MakeReader(ptESP);
    // 1.5 has the bits 2-5 of its top byte set and bit 6 clear: read as X = 15 and kept.
    EXPECT_EQ(Bin(Rep(0x0000, Dbl(1.5))), "0000; " + Pad("1.5000000", 25));
    Sink.Separator = ',';
    EXPECT_EQ(Bin(Rep(0x0000, Dbl(1.5) + ESPVal(3.0, 2))),
              "0000; " + Pad("1,5000000", 25) + "; " + Pad("3,00000000000", 25));
}

// Rounding the fraction to 11 decimals carries into the whole part: 1000.9999999999999 shows as
// 1001.00000000000.
TEST_F(ReportDecoding, EspPhaseFractionCarriesIntoTheWholePart) {
    MakeReader(ptESP);
    EXPECT_EQ(Bin(Rep(0x0000, ESPVal(1000.9999999999999, 0))), "0000; " + Pad("1001.00000000000", 25));
}

// A NaN and 2^63 are no phase the channel can add: both lines show only the whole cycles (7), the
// NaN is logged as invalid, and the wrap reference keeps the last valid value 100.
TEST_F(ReportDecoding, EspPhaseBeyondSixtyFourBitsShowsTheChannelsCycles) {
    MakeReader(ptESP);
    Bin(Rep(0x0000, ESPVal(100.0, 0)));
    State.PhaseWhole[0] = 7;
    // A NaN's top byte restores to 1.5 x 2^64 (X = 15: 7 decimals); 2^63 itself (X = 0).
    EXPECT_EQ(Bin(Rep(0x0000, Dbl(std::numeric_limits<double>::quiet_NaN()))), "0000; " + Pad("7.0000000", 25));
    EXPECT_TRUE(Logged("ERROR: ReadESPPhase[1] invalid Phase"));
    EXPECT_EQ(State.LastESPValue[0], 100.0); // the wrap reference stays
    EXPECT_EQ(Bin(Rep(0x0000, LE64(0x43E0000000000000ull))), "0000; " + Pad("7.00000000000", 25));
    EXPECT_EQ(State.PhaseWhole[0], 7);
    // A negative phase falls below the channel's start of 0: one wrap, logged as an error.
    State.ResetPhaseData();
    EXPECT_EQ(Bin(Rep(0x0000, ESPVal(-250.5, 0))), "0000; " + Pad("261894.50000000000", 25));
    EXPECT_TRUE(Logged("ReadESPPhase[1] Double < 0 =-250.5"));
}

// Unlike ESP difference values, phases are cut to 24 channels.
TEST_F(ReportDecoding, EspPhaseTakesAtMostTwentyFourChannels) {
    MakeReader(ptESP);
    std::string payload;
    for (int i = 0; i < 26; ++i) payload += ESPVal(10.0, 0);
    EXPECT_EQ(Fields(Bin(Rep(0x0000, payload))), 24u);
}

// 12345678.5 shows as 12345.6785, and the two bytes "xx" after the value are too few for another
// one.
TEST_F(ReportDecoding, EspFrequencyAndDifferenceValues) {
    MakeReader(ptESP);
    EXPECT_EQ(Bin(Rep(0x2000, ESPVal(12345678.5, 0))), "2000" + Field("12345.67850000000"));
    Sink.Separator = ',';
    EXPECT_EQ(Bin(Rep(0x4000, ESPVal(-2.25, 0) + "xx")), "4000" + Field("-2,25000000000"));
    // Not cut to 24 values, and texts longer than 25 characters are cut.
    std::string payload;
    for (int i = 0; i < 25; ++i) payload += Dbl(1e20);
    // 25 values stay 25, and 1e20 with three decimals is 25 characters that Field's 26 places hold
    // with one space.
    const std::string line = Bin(Rep(0x4000, payload));
    EXPECT_EQ(Fields(line), 25u);
    EXPECT_EQ(line.substr(4, 27), "; 100000000000000000000,000");
    EXPECT_EQ(Bin(Rep(0x4000, Dbl(std::numeric_limits<double>::infinity()))), "4000" + Field("INF"));
}

// ---- Simulator reports -----------------------------------------------------------------------

TEST_F(ReportDecoding, SimulatorValuesByMode) {
    // The simulator sends plain doubles: mode 2 gets 15 decimals and mode 0 gets 11, 1e20 fills
    // all 26 places with 4 decimals, and a NaN shows as "NAN".
    MakeReader(ptUnknown, VQ_Simul);
    EXPECT_EQ(Demo(Rep(0x2900, Dbl(1.5))), "2900" + Field("1.500000000000000"));
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(1.5))), "0900" + Field("1.50000000000"));
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(-0.25))), "0900" + Field("-0.25000000000"));
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(-3.5) + Dbl(0.9999999999999999))),
              "0900" + Field("-3.50000000000") + Field("1.00000000000"));
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(1e20))), "0900;100000000000000000000.0000");
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(std::nan("")))), "0900" + Field("NAN"));
    EXPECT_EQ(State.HeaderID, 0x0900);
    EXPECT_EQ(State.LastDataID, 0x0900);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport: FirstDataReceived"));
}

// Simulator messages differ from the device decoders: a version line is trimmed and gets the
// library version, a 100 ms time stamp is the bare ID, the listed IDs give only their ID, and
// 0x7FFA with a user ID set gets a leading '$'.
TEST_F(ReportDecoding, SimulatorMessages) {
    MakeReader(ptUnknown, VQ_Simul);
    EXPECT_EQ(Demo(Rep(0x7000)), "7000;");
    EXPECT_EQ(Demo(Rep(0x7001, "  SIM V1 \r\n")), "7001SIM V1 / " + Lib);
    EXPECT_EQ(Demo(Rep(0x7016, BE32(7))), "7016");
    for (uint16_t id : {0x7002, 0x7005, 0x7021, 0x7114, 0x7900, 0x7901, 0x7E1B, 0x7F51, 0x7FF9})
        EXPECT_EQ(Demo(Rep(id, "abc")), IntToHex(id, 4));
    EXPECT_EQ(Demo(Rep(0x7123, " hi ")), "7123: hi");
    EXPECT_EQ(Demo(Rep(0x7FFA, "x")), "7FFA: x");
    Device->SetUserID(3);
    EXPECT_EQ(Demo(Rep(0x7FFA, "x")), "$7FFA: UserID 3 already in use");
    // A report that is already text is passed through unchanged.
    EXPECT_EQ(Demo("7902; 1;2;1/0;0;0"), "7902; 1;2;1/0;0;0");
}

// Simulator time stamps have no space after ';' ("7015;60") and move the measurement count as the
// binary path does; a two-byte payload gives the bare ID.
TEST_F(ReportDecoding, SimulatorTimeStampsAndCheckResets) {
    MakeReader(ptUnknown, VQ_Simul);
    State.FirstDataReceived = true;
    State.dataCounter = 6;
    EXPECT_EQ(Demo(Rep(0x7015, BE32(60))), "7015;60");
    EXPECT_EQ(State.timestampCounter, 1u);
    EXPECT_EQ(State.LastDataCounter, 6u);
    EXPECT_EQ(State.dataCounter, 0u);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport: FirstTimestampReceived"));
    EXPECT_EQ(Demo(Rep(0x7015, B({0, 1}))), "7015");

    ChecksRunning();
    EXPECT_EQ(Demo(Rep(0x7020, B({0x29, 0x00}))), "7020; $2900");
    EXPECT_TRUE(ChecksWereReset());
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport: header changed -> reset data/timestamp checks"));
    EXPECT_EQ(Demo(Rep(0x7020, B({0x29}))), "7020");
    ChecksRunning();
    EXPECT_EQ(Demo(Rep(0x7022)), "7022; Buffer cleared");
    EXPECT_TRUE(ChecksWereReset());
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks"));
    ChecksRunning();
    EXPECT_EQ(Demo(Rep(0x7F23)), "7F23; Buffer cleared after buffer overflow");
    EXPECT_TRUE(ChecksWereReset());
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks"));
}

// The simulator path honours the ignore window; a packed simulator report is one line with every
// value, so no records are left for Packed.
TEST_F(ReportDecoding, SimulatorIgnoreWindowAndPackedReports) {
    MakeReader(ptUnknown, VQ_Simul);
    State.ignoreDataPerSecondCounter = 1;
    EXPECT_EQ(Demo(Rep(0x0900, Dbl(1.0))), "");
    EXPECT_TRUE(Logged(Prefix() + ".ProcessDemoReport END ignore Data"));
    // A packed simulator report is one line: the 7-byte record path never sees it.
    EXPECT_EQ(Demo(B({0xF1, 0x09, 0x00}) + Dbl(1.0) + Dbl(2.0)),
              "0900" + Field("1.00000000000") + Field("2.00000000000"));
    EXPECT_EQ(State.PackedCount, 0);
}

// ---- FPGA reports ----------------------------------------------------------------------------

std::string PhaseRecord(int64_t whole, double fraction) { return LE64(uint64_t(whole)) + Dbl(fraction); }

// A fixed seed gives the same 2000 random pairs on every run; each whole part is shifted right by
// 0-63 bits to spread its size, and the FPGA text must match Phase::ToStr with 8 decimals for both
// separators.
TEST(FpgaText, MatchesThePhaseTextForm) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> frac(-3.0, 3.0);
    std::vector<Phase> values = {{0, -0.5},
                                 {0, 0.999999999},
                                 {-5, 0.3},
                                 {12345678901234, 0.125},
                                 {INT64_MAX, 0.9999999999},
                                 {INT64_MIN, -0.9999999999},
                                 {3, std::numeric_limits<double>::quiet_NaN()},
                                 {3, std::numeric_limits<double>::infinity()},
                                 {0, -1e-12}};
    for (int i = 0; i < 2000; ++i) values.push_back({int64_t(rng()) >> (rng() % 64), frac(rng)});
    for (const char sep : {'.', ','}) {
        TFormatSettings fs;
        fs.DecimalSeparator = sep;
        for (const Phase& p : values) {
            const std::string report = Rep(0x0900, PhaseRecord(p.Whole, p.Fraction));
            EXPECT_EQ(FpgaReportToText(0x0900, report, fs), "0900;" + Phase::ToStr(p, 8, fs))
                << p.Whole << " " << p.Fraction;
        }
    }
    // Only whole records count.
    EXPECT_EQ(FpgaReportToText(0x1234, Rep(0x1234, std::string(31, '\0')), TFormatSettings{}),
              "1234;" + Phase::ToStr(Phase{}, 8, TFormatSettings{}));
}

// FPGA measurement IDs lose bit 0 in the line and bit 15 in HeaderID; bit 15 also resets the
// checks, which is logged.
TEST_F(ReportDecoding, FpgaReports) {
    MakeReader(ptUnknown, VQ_FPGAUSB);
    ChecksRunning();
    Sink.Separator = ',';
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    const std::string record = PhaseRecord(42, 0.5);
    // Bit 0 of the ID is cleared in the line; bit 15 resets the checks.
    EXPECT_EQ(Fpga(Rep(0x8901, record)), "8900;" + Phase::ToStr(Phase{42, 0.5}, 8, fs));
    EXPECT_TRUE(Logged(Prefix() + ".ProcessFPGAReport: Device reports lost data  -> reset data/timestamp checks"));
    EXPECT_EQ(State.HeaderID, 0x0901);
    EXPECT_EQ(State.LastDataID, 0x10000); // IDs with bit 15 are above 0x7000
    EXPECT_TRUE(Logged(Prefix() + ".ProcessFPGAReport: FirstDataReceived"));
    // Messages take the Coldfire texts.
    EXPECT_EQ(Fpga(Rep(0x7003)), "7003; Block done");
    // Messages take the Coldfire texts, so a 100 ms count of 20 becomes "7015; 2".
    EXPECT_EQ(Fpga(Rep(0x7016, BE32(20))), "7015; 2");
    State.ignoreDataPerSecondCounter = 1;
    EXPECT_EQ(Fpga(Rep(0x0900, record)), "");
    EXPECT_TRUE(Logged(Prefix() + ".ProcessFPGAReport END ignore Data"));
}

// ---- Text reports ----------------------------------------------------------------------------

TEST_F(ReportDecoding, TextTimeStampMovesTheMeasurementCount) {
    // Text reports keep the same bookkeeping as binary ones: the time stamp marks the first one,
    // three measurements are counted, and the next time stamp moves the count into LastDataCounter
    // and counts itself, each step logged.
    ProcessTxtReport(Ctx(), "7015; 59");
    EXPECT_TRUE(State.FirstTimestampReceived);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessTxtReport: FirstTimestampReceived"));
    for (int i = 0; i < 3; ++i) ProcessTxtReport(Ctx(), "0900;         1.0");
    EXPECT_TRUE(State.FirstDataReceived);
    EXPECT_EQ(State.dataCounter, 3u);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessTxtReport: dataCounter=3"));
    EXPECT_EQ(State.HeaderID, 0x0900);
    EXPECT_EQ(State.LastDataID, 0x0900);
    ProcessTxtReport(Ctx(), "7015; 60");
    EXPECT_EQ(State.LastDataCounter, 3u);
    EXPECT_EQ(State.dataCounter, 0u);
    EXPECT_EQ(State.timestampCounter, 1u);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessTxtReport: timestampCounter=1"));
    EXPECT_EQ(State.CurrentID, 0x7015);
}

// One text message: its line, whether it must reset the checks, and a text expected in the log.
struct TTextCase {
    std::string Line;
    bool ResetsChecks;
    std::string LogText;
};

class TextMessages : public ReportDecoding, public ::testing::WithParamInterface<TTextCase> {};

// Same prefix rule as the binary table: a leading '.' puts the source's prefix in front of the
// expected log text.
TEST_P(TextMessages, ResetOrLog) {
    ChecksRunning();
    ProcessTxtReport(Ctx(), GetParam().Line);
    EXPECT_EQ(ChecksWereReset(), GetParam().ResetsChecks);
    const std::string& t = GetParam().LogText;
    EXPECT_TRUE(Logged(t[0] == '.' ? Prefix() + t : t)) << t;
}

// The ID may be written in lower case ("7f23"); only the reference clock error leaves the checks
// running.
INSTANTIATE_TEST_SUITE_P(
    Table, TextMessages,
    ::testing::Values(TTextCase{"7020; $0900", true, "ProcessTxtReport: header changed" + CReset},
                      TTextCase{"7022; Buffer cleared", true, "ProcessTxtReport: receive buffer cleared" + CReset},
                      TTextCase{"7f23; Buffer cleared after buffer overflow", true,
                                "ProcessTxtReport: receive buffer cleared" + CReset},
                      TTextCase{"7F51: r", true, "ProcessTxtReport: Re-Sync" + CReset},
                      TTextCase{"7FF2", true, ".ProcessTxtReport: receive input data overrun" + CReset},
                      TTextCase{"7FF9: e", false, "ProcessTxtReport: Reference Clock Error"}));

// A text measurement with bit 15 (A900) resets the checks and stores the header without that bit,
// 0x2900.
TEST_F(ReportDecoding, TextMeasurementWithLostDataResetsTheChecks) {
    ChecksRunning();
    ProcessTxtReport(Ctx(), "A900;   1.0");
    EXPECT_FALSE(State.FirstTimestampReceived);
    EXPECT_TRUE(State.FirstCheckFlag);
    EXPECT_EQ(State.timestampCounter, 0u);
    EXPECT_EQ(State.HeaderID, 0x2900);
    EXPECT_TRUE(Logged(Prefix() + ".ProcessTxtReport: Device reports lost data -> reset data/timestamp checks"));
}

// Empty, short, non-hex or free text lines change no state, while a version line still hands the
// reader's QOR-only flag to the sink.
TEST_F(ReportDecoding, TextLinesOtherThanReportsChangeNothing) {
    State.CurrentID = 0x1234;
    for (const char* line : {"", "70", "No connection to device. Port closed", "7G15; 60"})
        ProcessTxtReport(Ctx(), line);
    EXPECT_EQ(State.CurrentID, 0x1234);
    ASSERT_TRUE(Reader->ExtractFirmware(Rep(0x7001, "VERSION QOR: 12 CF D")));
    ProcessTxtReport(Ctx(), "7001VERSION QOR: 12 CF D");
    EXPECT_EQ(Sink.QORonly, std::vector<bool>{true});
}

// ---- Reports shorter than their ID -------------------------------------------------------------

TEST_F(ReportDecoding, ReportsWithoutTheirIDGiveEmptyLines) {
    // Reports shorter than their two-byte ID give "" from all three decoders and leave CurrentID
    // as it was; Packed with no packed report pending gives "" too.
    State.CurrentID = 0x1234;
    for (const std::string& r : {std::string(), B({0x70})}) {
        EXPECT_EQ(Bin(r), "");
        EXPECT_EQ(Demo(r), "");
        EXPECT_EQ(Fpga(r), "");
    }
    EXPECT_EQ(State.CurrentID, 0x1234);
    EXPECT_EQ(Packed(), "");
}

} // namespace
