// Version texts of the report reader: the Coldfire, ESP and report-file forms of the
// version report, the user slot, and the feature-word tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FrameEncoder.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::UsbReport;

namespace {

// Drives the report reader's version parsers through a scripted CDC device and checks the identity
// fields, return values and log lines they leave. Most cases build a fresh Fixture so every reader
// starts untouched. Log is declared first, so it exists before the device takes its index and is
// destroyed last, after the reader and device. Version wraps a text as report 0x7001, the only
// code the parsers take (see OnlyTheVersionReportIsParsed). IdentityOf and PrintTo let gtest
// compare and print a parser's main fields as one value.
struct Fixture {
    explicit Fixture(TVQ_PeerType peer = ptColdfire) {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Type = VQ_CDC;
        o.Peer = peer;
        Device = std::make_shared<ScriptedDevice>(o);
        Reader = TVQ_ReportDevice::Create(Device);
    }
    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

std::string Version(std::string_view text) { return UsbReport(0x7001, text); }

// The identity fields a parser fills.
struct Identity {
    // The defaults are the reset values: a text that is not a version text leaves exactly these
    // (UnknownColdfireVersionText). A reader no parser has touched has Feature 0 instead
    // (ReportFileVersionLine).
    uint16_t Feature = 0x8000;
    int32_t FirmwareVersion = -1;
    std::string Date;
    std::string FPGAVersion;
    int32_t SerialNumber = -1;
    std::string IP;
    // The defaulted comparison covers all six fields, so a case that lists only the leading fields
    // expects the rest to equal these defaults.
    bool operator==(const Identity&) const = default;
};

// Only this subset is compared in the tables; VersionString, UserID, Major, Minor and the ESP
// texts are checked one by one in the tests that need them.
Identity IdentityOf(const TVQ_ReportDevice& r) {
    return {r.Identity().Feature,     r.Identity().FirmwareVersion, r.Identity().Date,
            r.Identity().FPGAVersion, r.Identity().SerialNumber,    r.Identity().IP};
}

// gtest finds this by argument-dependent lookup, since it shares Identity's namespace, and uses it
// to print failing values; Feature and the serial number are shown in hex to match the texts.
void PrintTo(const Identity& i, std::ostream* os) {
    *os << "{Feature=" << std::hex << i.Feature << std::dec << " FW=" << i.FirmwareVersion << " Date='" << i.Date
        << "' FPGA='" << i.FPGAVersion << "' Serial=" << std::hex << i.SerialNumber << std::dec << " IP='" << i.IP
        << "'}";
}

} // namespace

// ---- Coldfire version report

TEST(VersionTexts, ColdfireVersionTexts) {
    // Ok is ExtractFirmware's result. Expected lists feature word, firmware, date, FPGA version,
    // serial number and IP in that order. Among the letters after the digits, "US" gives 0x0007,
    // "U" 0x0003 and none 0x0001 for ZUB. FFFFFFFF reads as -1 in the int32 serial, the same as no
    // serial.
    const struct {
        std::string Text;
        bool Ok;
        Identity Expected;
    } cases[] = {
        {"VERSION ZUB: 123US CF D1 rest", true, {0x0007, 123, "D1"}},
        {"VERSION RawZUB: 7 CF D1 ", true, {0x0001, 7, "D1"}},
        {"VERSION MUNT: 7S CF D1 ", true, {0x000C, 7, "D1"}},
        {"VERSION WOQ: 80F CF 2021-01-01 x", true, {0x6001, 80, "2021-01-01"}},
        {"VERSION QOR: 50 CF d ", true, {0x0002, 50, "d"}},
        {"VERSION ZUB: 50U CF d ", true, {0x0003, 50, "d"}},
        // Letters count only in front of "CF ".
        {"VERSION ZUB: 50 CF USF x", true, {0x0001, 50, "USF"}},
        // An unknown model: the word is 0x8000, whatever the letters.
        {"VERSION ABC: 12US CF d ", true, {0x8000, 12, "d"}},
        // No firmware digits: not taken, the rest is still read.
        {"VERSION ZUB: xUS CF d ", false, {0x0007, -1, "d"}},
        // Date: up to the next blank; without one there is none.
        {"VERSION ZUB: 12 CF D1", true, {0x0001, 12, ""}},
        // Without "CF ": no letters, and the date starts two characters in.
        {"VERSION ZUB: 12US D1 x", true, {0x0001, 12, "US"}},
        // FPGA version from field 1; a single field leaves it empty.
        {"VERSION ZUB: 12 CF d / 210304.01 ", true, {0x0001, 12, "d", "210304.01"}},
        // Serial number from fields 2.. (the first that is hexadecimal), only above
        // firmware 39 and with more than 3 fields.
        {"VERSION ZUB: 40 CF d / F / 0012ABCD / x", true, {0x0001, 40, "d", "F", 0x0012ABCD}},
        {"VERSION ZUB: 39 CF d / F / 0012ABCD / x", true, {0x0001, 39, "d", "F"}},
        {"VERSION ZUB: 45 CF d / F / zz / 00C0FFEE", true, {0x0001, 45, "d", "F", 0x00C0FFEE}},
        {"VERSION ZUB: 45 CF d / F / 0012ABCD", true, {0x0001, 45, "d", "F"}},
        {"VERSION ZUB: 45 CF d / F / FFFFFFFF / x", true, {0x0001, 45, "d", "F", -1}},
        // IP address from field 3, only above firmware 49 and with more than 4 fields.
        {"VERSION ZUB: 50 CF d / F / 1 / 10.0.0.5 / u", true, {0x0001, 50, "d", "F", 1, "10.0.0.5"}},
        {"VERSION ZUB: 49 CF d / F / 1 / 10.0.0.5 / u", true, {0x0001, 49, "d", "F", 1}},
        {"VERSION ZUB: 50 CF d / F / 1 / 10.0.0.5", true, {0x0001, 50, "d", "F", 1}},
        // Control characters at the end of the text are not part of it.
        {std::string("VERSION ZUB: 12 CF d / 210304.01\r\n") + '\0', true, {0x0001, 12, "d", "210304.01"}},
        // Not a version text at all.
        {"Version ZUB: 12 CF d ", false, {}},
        {"VERSION ZUB 12 CF d ", false, {}},
    };
    // A new Fixture per case keeps one case's fields from showing in the next; the text is
    // streamed into each failure message.
    for (const auto& c : cases) {
        Fixture f;
        // A false result can still leave fields set, as the "xUS" case shows: the date is read
        // after the missing firmware digits.
        EXPECT_EQ(f.Reader->ExtractFirmware(Version(c.Text)), c.Ok) << c.Text;
        EXPECT_EQ(IdentityOf(*f.Reader), c.Expected) << c.Text;
    }
}

// The full Coldfire form with every optional field, checking the stored text, the feature word
// handed to the device and one log line per field.
TEST(VersionTexts, ColdfireVersionStringAndLogLines) {
    Fixture f;
    ASSERT_TRUE(
        f.Reader->ExtractFirmware(Version("VERSION ZUB: 55US CF D1 x / 210304.01 / 0012ABCD / 10.0.0.5 / u\r\n")));
    // VersionString is the text after "VERSION " with the trailing CR LF removed.
    EXPECT_EQ(f.Reader->Identity().VersionString, "ZUB: 55US CF D1 x / 210304.01 / 0012ABCD / 10.0.0.5 / u");
    // The parsed feature word is pushed to the device: "55US" on ZUB gives 0x0007 there too.
    EXPECT_EQ(f.Device->HardFeature(), 0x0007);
    for (const char* line : {
             "TVQ_ReportDevice[0].GetReport: VERSIONZUB: 55US CF D1 x / 210304.01 / 0012ABCD / 10.0.0.5 / u",
             "TVQ_ReportDevice[0].ExtractFirmware Version: 55 Date: D1",
             "TVQ_ReportDevice[0].ExtractFirmware FPGAVersion: 210304.01",
             "TVQ_ReportDevice[0].ExtractFirmware SerialNumber: 0012ABCD",
             "TVQ_ReportDevice[0].ESPExtractFirmware: IP=10.0.0.5",
         })
        EXPECT_TRUE(f.Log.Contains(line)) << line;
}

// A failed parse after a good one resets every field: FirmwareVersion goes from 5 back to -1,
// while VersionString keeps the raw text for the error line.
TEST(VersionTexts, UnknownColdfireVersionText) {
    Fixture f;
    ASSERT_TRUE(f.Reader->ExtractFirmware(Version("VERSION ZUB: 5 CF d ")));
    ASSERT_EQ(f.Reader->Identity().FirmwareVersion, 5);
    EXPECT_FALSE(f.Reader->ExtractFirmware(Version("hello there")));
    EXPECT_EQ(f.Reader->Identity().VersionString, "hello there");
    EXPECT_EQ(IdentityOf(*f.Reader), Identity{});
    EXPECT_TRUE(f.Log.Contains("ERROR: TVQ_ReportDevice[0].ExtractFirmware: unknown version string=hello there"));
}

// Reports with another code (0x7002, 0xF001), a single byte and an empty string are refused by
// both parsers before anything is reset, so the earlier date "kept" and firmware 5 survive.
TEST(VersionTexts, OnlyTheVersionReportIsParsed) {
    Fixture f;
    ASSERT_TRUE(f.Reader->ExtractFirmware(Version("VERSION ZUB: 5 CF kept ")));
    ASSERT_EQ(f.Reader->Identity().Date, "kept");
    for (const std::string& s : {UsbReport(0x7002, "VERSION ZUB: 12 CF d "), UsbReport(0xF001, "VERSION ZUB: 12 CF d "),
                                 std::string("\x70"), std::string()}) {
        EXPECT_FALSE(f.Reader->ExtractFirmware(s));
        EXPECT_FALSE(f.Reader->ESPExtractFirmware(s));
    }
    EXPECT_EQ(f.Reader->Identity().FirmwareVersion, 5);
    EXPECT_EQ(f.Reader->Identity().Date, "kept");
}

// ExtractUserID takes the raw report without the Version wrapper. It needs "VERSION" in the text
// and a digit right after "User". The slot is written only on success, so failing cases keep the
// 255 the caller put in.
TEST(VersionTexts, UserSlot) {
    const struct {
        const char* Text;
        bool Ok;
        uint8_t Slot;
    } cases[] = {
        {"\x70\x01VERSION ZUB: 12 CF d / x / User3", true, 3},
        {"\x70\x01VERSION User0 and User7", true, 0},
        {"\x70\x01ZUB: 12 CF d / x / User3", false, 255}, // no "VERSION"
        {"\x70\x01VERSION ZUB: 12 CF d", false, 255}, // no "User"
        {"\x70\x01VERSION User", false, 255}, // nothing behind it
        {"\x70\x01VERSION Userx", false, 255},
    };
    for (const auto& c : cases) {
        Fixture f;
        uint8_t slot = 255;
        EXPECT_EQ(f.Reader->ExtractUserID(c.Text, slot), c.Ok) << c.Text;
        EXPECT_EQ(slot, c.Slot) << c.Text;
    }
    // One reader for the log checks: success logs the slot, a bad character logs an error, and a
    // text without "VERSION" logs nothing.
    Fixture f;
    uint8_t slot = 255;
    f.Reader->ExtractUserID("VERSION User3", slot);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].ExtractUserID: 3"));
    f.Reader->ExtractUserID("VERSION Userx", slot);
    EXPECT_TRUE(f.Log.Contains("ERROR: TVQ_ReportDevice[0].ExtractUserID failed"));
    // Taken before the last call, so an unchanged size proves that call wrote no log text.
    const size_t lines = f.Log.Text().size();
    f.Reader->ExtractUserID("User3", slot);
    EXPECT_EQ(f.Log.Text().size(), lines);
}

// ---- Feature word

TEST(VersionTexts, FeatureWordTests) {
    // One Fixture for all cases: each ExtractFirmware starts from the reset values, so the earlier
    // texts do not carry over. QOR and MUNT count as QOR-only, ZUB does not. WOQ's 0x6001 holds
    // bit 13 (0x2000) and bit 0, so the bits-0-and-13 test holds with or without the "F".
    Fixture f;
    const struct {
        const char* Text;
        bool QorOnly;
        bool Woq;
    } cases[] = {
        {"VERSION QOR: 50 CF d ", true, false},   {"VERSION QOR: 50U CF d ", true, false},
        {"VERSION ZUB: 50U CF d ", false, false}, {"VERSION WOQ: 50F CF d ", false, true},
        {"VERSION WOQ: 50 CF d ", false, true},   {"VERSION MUNT: 50US CF d ", true, false},
    };
    for (const auto& c : cases) {
        f.Reader->ExtractFirmware(Version(c.Text));
        EXPECT_EQ(f.Reader->IsQORonly(), c.QorOnly) << c.Text;
        EXPECT_EQ(TVQ_ReportDevice::HasHardFeatureBits0And13(f.Reader->Identity().Feature), c.Woq) << c.Text;
    }
    // Each bit alone is not enough, and bits above 15 do not matter: 0xFFFF2001 passes as 0x2001
    // would.
    EXPECT_FALSE(TVQ_ReportDevice::HasHardFeatureBits0And13(0x0001));
    EXPECT_FALSE(TVQ_ReportDevice::HasHardFeatureBits0And13(0x2000));
    EXPECT_TRUE(TVQ_ReportDevice::HasHardFeatureBits0And13(0xFFFF2001));
    EXPECT_TRUE(TVQ_ReportDevice::HasHardFeatureBit2(0x0004));
    // Every bit but bit 2 set still fails, so only bit 2 is tested.
    EXPECT_FALSE(TVQ_ReportDevice::HasHardFeatureBit2(0xFFFFFFFB));
}

// ---- ESP version report

namespace {

// The ESP form as " / "-separated fields: feature text, hex serial with user id, "FW: " with
// version and date, "HW: " with the FPGA version, and "IP: " as hex.
const char* const CEspText = "ZUB2 8ch / 00A1B2C3 2 / FW: A-1.13 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";

} // namespace

// Unlike the Coldfire form, Feature comes from the device (set here to 0x4005); the text's first
// field is kept only as HardFeatureText.
TEST(VersionTexts, EspVersionText) {
    Fixture f(ptESP);
    f.Device->SetHardFeature(0x4005);
    ASSERT_TRUE(f.Reader->ESPExtractFirmware(Version(std::string(CEspText) + "\r\n")));
    const TVQ_ReportDevice& r = *f.Reader;
    EXPECT_EQ(r.Identity().VersionString, CEspText);
    EXPECT_EQ(r.Identity().HardFeatureText, "ZUB2 8ch");
    EXPECT_EQ(r.Identity().Feature, 0x4005);
    EXPECT_EQ(r.Identity().SerialNumber, 0x00A1B2C3);
    EXPECT_EQ(r.Identity().UserID, 2);
    EXPECT_EQ(r.Identity().FWText, "A-1.13 2023-05-01");
    EXPECT_EQ(r.Identity().FWVersionText, "1.13");
    EXPECT_EQ(r.Identity().Major, 1);
    EXPECT_EQ(r.Identity().Minor, 13);
    // FirmwareVersion is Major * 100 + Minor: 1 * 100 + 13 = 113.
    EXPECT_EQ(r.Identity().FirmwareVersion, 113);
    EXPECT_EQ(r.Identity().Date, "2023-05-01");
    EXPECT_EQ(r.Identity().FPGAVersion, "230101.05");
    // The hex IP 0A01A8C0 is read in reverse byte order: C0.A8.01.0A, that is 192.168.1.10.
    EXPECT_EQ(r.Identity().IP, "192.168.1.10");
    for (const char* line : {
             "TVQ_ReportDevice[0].ESPExtractFirmware: VersionString=ZUB2 8ch / 00A1B2C3 2 / FW: A-1.13",
             "TVQ_ReportDevice[0].ESPExtractFirmware device hardfeature string=ZUB2 8ch",
             "TVQ_ReportDevice[0].ESPExtractFirmware SerialNumber=00A1B2C3",
             "TVQ_ReportDevice[0].ESPExtractFirmware UserID=2",
             "TVQ_ReportDevice[0].ESPExtractFirmware FW-String=FW: A-1.13 2023-05-01",
             "TVQ_ReportDevice[0].ESPExtractFirmware: major=1",
             "TVQ_ReportDevice[0].ESPExtractFirmware: minor=13",
             "TVQ_ReportDevice[0].ESPExtractFirmware: date=2023-05-01",
             "TVQ_ReportDevice[0].ESPExtractFirmware: FPGA=230101.05",
             "TVQ_ReportDevice[0].ESPExtractFirmware: IP=192.168.1.10",
         })
        EXPECT_TRUE(f.Log.Contains(line)) << line;
}

// An empty or blank text, or a field cut short before FW, makes the result false. A bad serial,
// user id, HW or IP field is logged but the result stays true. A bad FW prefix ("fw:" in lower
// case), major or minor makes it false.
TEST(VersionTexts, EspVersionTextFaults) {
    const struct {
        const char* Text;
        bool Ok;
        const char* LogLine; // an error line the text must give, or ""
    } cases[] = {
        {"", false, "ESPExtractFirmware: empty VersionString"},
        {" \r\n", false, "ESPExtractFirmware: empty VersionString"},
        // Parsing stops after the last field there is.
        {"ZUB2", false, ""},
        {"ZUB2 / 00A1B2C3 2", false, ""},
        {"ZUB2 / xyz 2 / FW: A-1.13 d", true, "ESPExtractFirmware invalid SerialNumber=xyz"},
        {"ZUB2 / 00A1B2C3 / FW: A-1.13 d", true, "ESPExtractFirmware invalid UserID="},
        {"ZUB2 / 00A1B2C3 256 / FW: A-1.13 d", true, "ESPExtractFirmware invalid UserID=256"},
        {"ZUB2 / 1 2 / fw: A-1.13 d", false, "ESPExtractFirmware invalid FW=fw: A-1.13 d"},
        {"ZUB2 / 1 2 / FW: A-x.13 d", false, "ESPExtractFirmware: invalid major=x"},
        {"ZUB2 / 1 2 / FW: A-1.x d", false, "ESPExtractFirmware: invalid minor="},
        {"ZUB2 / 1 2 / FW: A-1.13 d / HV: 1", true, "ESPExtractFirmware invalid HW=HV: 1"},
        // An IP field that is not hexadecimal spoils only the IP.
        {"ZUB2 / 1 2 / FW: A-1.13 d / HW: 1 / IP: 10.0.0.1", true, "ESPExtractFirmware invalid IP=IP: 10.0.0.1"},
        {"ZUB2 / 1 2 / FW: A-1.13 d / HW: 1 / IPx", true, "ESPExtractFirmware invalid IP=IPx"},
    };
    for (const auto& c : cases) {
        Fixture f(ptESP);
        EXPECT_EQ(f.Reader->ESPExtractFirmware(Version(c.Text)), c.Ok) << c.Text;
        // An empty LogLine means the case checks no error line.
        if (*c.LogLine) {
            EXPECT_TRUE(f.Log.Contains(std::string("ERROR: TVQ_ReportDevice[0].") + c.LogLine)) << c.Text;
        }
        // No case here has a valid IP field, so the IP must stay empty in each one, whatever the
        // result.
        EXPECT_TRUE(f.Reader->Identity().IP.empty()) << c.Text;
    }
}

// Major and minor are the digits before and after the dot; a missing minor counts as 0 in the
// firmware number ("A-1" gives 100) but stays -1 itself. The letter-dash prefix is optional, a
// leading zero is dropped ("07" is 7), digits stop at the first other character, and the date
// follows the blanks.
TEST(VersionTexts, EspFirmwareNumbers) {
    const struct {
        const char* Field;
        int32_t Major, Minor, Firmware;
        const char* VersionText;
        const char* Date;
    } cases[] = {
        {"FW: A-1.13 2023-05-01", 1, 13, 113, "1.13", "2023-05-01"},
        {"FW: B-2.5", 2, 5, 205, "2.5", ""},
        {"FW: 3.07x  later ", 3, 7, 307, "3.07", "later"},
        {"FW: A-1", 1, -1, 100, "1.", ""},
    };
    for (const auto& c : cases) {
        Fixture f(ptESP);
        // The result is not checked here; only the firmware fields matter.
        f.Reader->ESPExtractFirmware(Version(std::string("ZUB2 / 1 2 / ") + c.Field));
        EXPECT_EQ(f.Reader->Identity().Major, c.Major) << c.Field;
        EXPECT_EQ(f.Reader->Identity().Minor, c.Minor) << c.Field;
        EXPECT_EQ(f.Reader->Identity().FirmwareVersion, c.Firmware) << c.Field;
        EXPECT_EQ(f.Reader->Identity().FWVersionText, c.VersionText) << c.Field;
        EXPECT_EQ(f.Reader->Identity().Date, c.Date) << c.Field;
    }
}

// Fields only the ESP form fills go back to their reset values when a Coldfire parse follows, so
// each parser resets the whole identity before it reads.
TEST(VersionTexts, EveryParserStartsFromTheResetValues) {
    Fixture f(ptESP);
    ASSERT_TRUE(f.Reader->ESPExtractFirmware(Version(CEspText)));
    ASSERT_TRUE(f.Reader->ExtractFirmware(Version("VERSION ZUB: 12 CF d ")));
    const TVQ_ReportDevice& r = *f.Reader;
    EXPECT_EQ(r.Identity().FWText, "");
    EXPECT_EQ(r.Identity().HardFeatureText, "");
    EXPECT_EQ(r.Identity().FWVersionText, "");
    EXPECT_EQ(r.Identity().Major, -1);
    EXPECT_EQ(r.Identity().Minor, -1);
    EXPECT_EQ(r.Identity().SerialNumber, -1);
    EXPECT_EQ(r.Identity().IP, "");
    EXPECT_EQ(r.Identity().UserID, 255);
    EXPECT_EQ(r.Identity().FPGAVersion, "");
}

// ---- Version line of a report-text file

TEST(VersionTexts, ReportFileVersionLine) {
    // A text-file line starts with the report code as four characters directly followed by
    // "VERSION". With a blank in between or another code, nothing is touched, so a fresh reader
    // keeps Feature 0. A second blank after VERSION is accepted.
    const struct {
        const char* Line;
        bool Ok;
        Identity Expected;
    } cases[] = {
        {"7001VERSION ZUB: 123US CF D1 x", true, {0x0007, 123, "D1"}},
        {"7001VERSION  WOQ: 80F CF 2021-01-01 x / 210101.01 / 0012ABCD / 1.2.3.4 / y ",
         true,
         {0x6001, 80, "2021-01-01"}}, // no FPGA version, serial number or IP from text lines
        {"7001VERSION ZUB: x CF D1 x", false, {0x0001, -1, "D1"}},
        {"7001VERSION nothing here", false, {}},
        // Other lines leave the fields as they were.
        {"7001 VERSION ZUB: 123US CF D1 x", false, {0x0000, -1}},
        {"7002VERSION ZUB: 123US CF D1 x", false, {0x0000, -1}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.Reader->ExtractFirmwareVersionDateTextReport(c.Line), c.Ok) << c.Line;
        EXPECT_EQ(IdentityOf(*f.Reader), c.Expected) << c.Line;
    }
    Fixture f;
    // The line form also hands the feature word to the device (0x0002 for QOR) and logs it as four
    // hex digits.
    f.Reader->ExtractFirmwareVersionDateTextReport("7001VERSION QOR: 9 CF D1 x");
    EXPECT_EQ(f.Device->HardFeature(), 0x0002);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].GetReport: VERSIONQOR: 9 CF D1 x"));
    EXPECT_TRUE(f.Log.Contains(
        "TVQ_ReportDevice[0].ExtractFirmwareVersionDateTextReport Version: 9 Date: D1 HardFeature=0002"));
    // An unknown line still stores its text as VersionString and logs an error.
    f.Reader->ExtractFirmwareVersionDateTextReport("7001VERSION nothing");
    EXPECT_EQ(f.Reader->Identity().VersionString, "nothing");
    EXPECT_TRUE(f.Log.Contains(
        "ERROR: TVQ_ReportDevice[0].ExtractFirmwareVersionDateTextReport: unknown version string=nothing"));
}
