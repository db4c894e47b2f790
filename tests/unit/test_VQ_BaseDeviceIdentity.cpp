// The device's identity, the settings it writes into the device's memory, the FHR and
// flash read-backs and the raw-bytes recording.
#include "devices/VQ_BaseDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "Bytes.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/VQ_CommonTypes.h"
#include "devices/VQ_CommandQueue.h"
#include "devices/VQ_Report.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::TempDir;

namespace {

// Shorthand for the helper that turns a list of integers into a byte string. Every command and
// device answer in these tests is built with it.
constexpr auto& B = vqtest::Bytes;

// Gives the four bytes of v, most significant first. For example, BE32(0x1234ABCD) gives the bytes
// 12, 34, AB, CD. The tests use it for calibration values, block words and the serial number
// inside a flash block.
std::string BE32(uint32_t v) {
    return B({int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}

// A device with its own log, of the given kind.
struct Dev {
    // Each Dev has its own LogCapture, so log counts in one table row are never mixed with another
    // row's. The device is held by a shared_ptr because report readers are created from d.D.
    explicit Dev(TVQ_PeerType peer = ptColdfire, TVQ_DeviceType type = VQ_CDC) {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Peer = peer;
        o.Type = type;
        D = std::make_shared<ScriptedDevice>(o);
    }
    // These operators let a test call d->Method() on the device while d.Log stays on the wrapper.
    ScriptedDevice& operator*() { return *D; }
    ScriptedDevice* operator->() { return D.get(); }

    LogCapture Log;
    std::shared_ptr<ScriptedDevice> D;
};

// The calibration command for 24 device integers.
std::string CalibrationCmd(TVQ_PeerType peer, const std::vector<int32_t>& firstValues) {
    std::string values;
    // Always gives exactly 24 values: missing ones become zero and any past the 24th are ignored.
    // With {1500}, the result is 000005DC followed by 23 zero words, 96 bytes in all.
    for (size_t i = 0; i < 24; ++i) values += BE32(uint32_t(i < firstValues.size() ? firstValues[i] : 0));
    // The Coldfire form is 0x85, '#', the word 0x7E000 and then the 96 value bytes.
    if (peer == ptColdfire) return "\x85#" + BE32(0x7E000) + values;
    // Other peers pad the 96 bytes with zeros to 128. Their four-byte header is built with an
    // explicit length because it contains a NUL, where a plain literal would end.
    values.resize(128, '\0');
    return std::string("\x85%b\x00", 4) + values;
}

// 24 cleared FHR entries in their text form.
std::string ClearedFHRText() {
    std::string s;
    // Entries are joined by '/' with nothing before the first: "0;0;0/0;0;0/…" for 24 entries.
    for (int i = 0; i < 24; ++i) s += i ? "/0;0;0" : "0;0;0";
    return s;
}

// With six entries per block, indices 0, 6, 13 and 23 fall into blocks 1, 2, 3 and 4, so every
// block carries data. Entry 13 is disabled, which is why the tests expect Count 3.
vq::TFHRSettings SampleFHR() {
    vq::TFHRSettings s;
    s.Entries[0] = {12.5, 3.0, 1.0, true};
    s.Entries[6] = {7.25, -1.5, 1.0, true};
    s.Entries[13] = {1e6, 2.0, 1.0, false};
    s.Entries[23] = {0.125, 0.5, 1.0, true};
    return s;
}

// FHR block k (1 to 4) as the device stores it and reads it back.
std::string FHRBlock(const vq::TFHRSettings& s, int k) {
    // Block k is the k-th 128-byte slice of ToBytes; for example, k=3 takes bytes 256 to 383. The
    // caller must pass k from 1 to 4.
    const auto bytes = s.ToBytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()) + (k - 1) * 128, 128);
}

} // namespace

// ---- Identity ---------------------------------------------------------------------------

TEST(DeviceIdentity, UserIdKeepsOnlySlotsOneToFour) {
    // 0 and any value above 4 are stored as 255, so only 1 to 4 survive as given.
    const struct { uint8_t in, stored; } cases[] = {{0, 255}, {1, 1}, {4, 4}, {5, 255}, {255, 255}};
    for (const auto& c : cases) {
        Dev d;
        d->SetUserID(c.in);
        EXPECT_EQ(d->UserID(), c.stored) << int(c.in);
    }
}

TEST(DeviceIdentity, CFUserIdLogsEveryCall) {
    Dev d;
    d->SetCFUserID(2);
    d->SetCFUserID(2);
    EXPECT_EQ(d->GetCFUserID(), 2);
    // Unlike the serial number, an equal value is logged again: two identical calls give two
    // lines, the first showing the initial 255.
    EXPECT_EQ(d.Log.CountOf("TVQ_BaseDevice.SetCFUserID old=255, new=2"), 1u);
    EXPECT_EQ(d.Log.CountOf("TVQ_BaseDevice.SetCFUserID old=2, new=2"), 1u);
}

TEST(DeviceIdentity, SerialNumberLogsChangesInHex) {
    Dev d;
    d->SetSerialNumberValue(0x1234ABCD);
    d->SetSerialNumberValue(0x1234ABCD);
    EXPECT_EQ(d->GetSerialNumberValue(), 0x1234ABCD);
    EXPECT_TRUE(d->SerialNumberSet());
    EXPECT_EQ(d.Log.CountOf("TVQ_BaseDevice.SetSerialNumberValue old=FFFFFFFF, new=1234ABCD"), 1u);
    // The repeated equal value writes no second line, so exactly one "old=" line exists, with the
    // unset value shown as FFFFFFFF.
    EXPECT_EQ(d.Log.CountOf("SetSerialNumberValue old="), 1u);
}

// A version report without a serial number must not make the known device unknown.
TEST(DeviceIdentity, MissingSerialNumberKeepsTheKnownOne) {
    Dev d;
    d->SetSerialNumberValue(77);
    // -1 is FFFFFFFF, the same as the unset value. It is ignored, so 77 stays and no line with
    // new=FFFFFFFF appears.
    d->SetSerialNumberValue(-1);
    EXPECT_EQ(d->GetSerialNumberValue(), 77);
    EXPECT_FALSE(d.Log.Contains("new=FFFFFFFF\r\n"));
}

TEST(DeviceIdentity, HardFeature32CarriesItsLowWordOver) {
    Dev d;
    d->SetHardFeature(0x0001);
    // The low 16 bits of the 32-bit word, 0x4005 here, replace the separately set 16-bit feature
    // 0x0001. This copy gets its own log line.
    d->SetHardFeature32(0x00054005);
    EXPECT_EQ(d->HardFeature32(), 0x00054005u);
    EXPECT_EQ(d->HardFeature(), 0x4005);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetHardFeature old=0000, new=0001"));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetHardFeature32 old=00000000, new=00054005"));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetHardFeature32 -> HardFeature old=0001, new=4005"));

    // Same 32-bit word, but the 16-bit word was changed on its own: it is put back.
    const size_t mark = d.Log.Mark();
    d->SetHardFeature(0x0002);
    // The 32-bit word equals the stored one, so no change line is written. Even so, the 16-bit
    // word is compared and restored from it.
    d->SetHardFeature32(0x00054005);
    EXPECT_EQ(d->HardFeature(), 0x4005);
    EXPECT_EQ(d.Log.Since(mark).find("SetHardFeature32 old="), std::string::npos);
}

TEST(DeviceIdentity, FirmwareVersionSetsTheFlagForEspPeersOnly) {
    const struct {
        TVQ_PeerType peer;
        int32_t version;
        bool flag;
    } cases[] = {{ptESP, 113, false}, {ptESP, 114, true}, {ptESP, 200, true}, {ptColdfire, 114, false}};
    for (const auto& c : cases) {
        Dev d(c.peer);
        d->SetFirmwareVersionNumber(c.version);
        EXPECT_EQ(d->FirmwareVersion(), c.version);
        EXPECT_EQ(d->FlagVersion(), c.flag) << c.version;
        EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetFirmwareVersionNumber old=0, new=" + std::to_string(c.version)));
    }
}

TEST(DeviceIdentity, EspFirmwareVersionStoresBothParts) {
    Dev d(ptESP);
    d->SetESPFirmwareVersion(1, 5);
    d->SetESPFirmwareVersion(2, 5);
    d->SetESPFirmwareVersion(2, 5);
    EXPECT_EQ(d->ESPFirmwareMajor(), 2);
    EXPECT_EQ(d->ESPFirmwareMinor(), 5);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetESPFirmwareVersion old=-1.-1 new=1.5"));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetESPFirmwareVersion old=1.5 new=2.5"));
    EXPECT_EQ(d.Log.CountOf("SetESPFirmwareVersion"), 2u);
}

TEST(DeviceIdentity, FpgaVersionGivesTheFpgaType) {
    const int current = vq::platform::LocalNow().Year - 2000;
    // Gives two ASCII digits of y; for example, y=7 gives "07". The year after the current one is
    // built at run time, so this row stays an illegal year whenever the test runs.
    auto yy = [](int y) { return std::string(1, char('0' + y / 10)) + char('0' + y % 10); };
    const std::string nextYear = yy(current + 1) + "0101.10";
    const struct {
        std::string text;
        TVQ_PeerType peer;
        int32_t firmware;
        TVQ_FPGAType type;
        std::string log;
    } cases[] = {
        {"230415.1A", ptColdfire, 80, ft_MicroSemi, "SetFFPGAVersion: FPGA type=MicroSemi"},
        {"210415.1A", ptColdfire, 80, ft_Altera, "SetFFPGAVersion: FPGA type=Altera"},
        {"230415.1A", ptColdfire, 72, ft_Altera, "SetFFPGAVersion: FPGA type=Altera"},
        {"150415.1A", ptESP, 0, ft_MicroSemi, "SetFFPGAVersion: FPGA type=MicroSemi"},
        {"FFFFFF.FF", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: empty FPGA"},
        {nextYear, ptColdfire, 80, ft_unknown,
         "SetFFPGAVersion: illegal FPGA year " + nextYear + ", CurrentYear=" + std::to_string(current + 2000)},
        {"231315.1A", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: illegal FPGA month 231315.1A"},
        {"230400.1A", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: illegal FPGA day 230400.1A"},
        {"23AB15.1A", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: illegal FPGA version 23AB15.1A"},
        {"230415.ZZ", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: illegal FPGA version 230415.ZZ"},
        {"2304", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: illegal FPGA version 2304"},
    };
    // On a Coldfire peer the type depends on both the year digits and the firmware number. "23…"
    // with firmware 80 gives MicroSemi, while "21…", or firmware 72, gives Altera. An ESP peer
    // gives MicroSemi even for "15…". Every malformed text, the all-F one included, gives
    // ft_unknown.
    for (const auto& c : cases) {
        Dev d(c.peer);
        d->SetFirmwareVersionNumber(c.firmware);
        d->SetFFPGAVersion("200101.01"); // a known type first: every failure must leave it unknown
        ASSERT_NE(d->FPGAType(), ft_unknown);
        const size_t mark = d.Log.Mark();
        d->SetFFPGAVersion(c.text);
        EXPECT_EQ(d->FPGAType(), c.type) << c.text;
        // The version text is stored as given even when it is refused.
        EXPECT_EQ(d->GetFPGAVersion(), c.text);
        // Only lines after the mark are searched, so the line written for the "200101.01" preset
        // cannot satisfy the check.
        EXPECT_NE(d.Log.Since(mark).find(c.log), std::string::npos) << c.text << "\n" << d.Log.Text();
    }
}

TEST(DeviceIdentity, FpgaVersionLogsItsParts) {
    Dev d;
    d->SetFFPGAVersion("230415.1A");
    // Each two-character field is parsed on its own: "04" becomes 4, and the code "1A" is read as
    // hex 0x1A.
    for (const char* line : {"SetFFPGAVersion: year=23 -> 23", "SetFFPGAVersion: month=04 -> 4",
                             "SetFFPGAVersion: day=15 -> 15", "SetFFPGAVersion: code=1A -> 0x1A"})
        EXPECT_TRUE(d.Log.Contains(line)) << line;
}

TEST(DeviceIdentity, FpgaVersionEmptyOrUnchangedKeepsTheType) {
    Dev d;
    d->SetFirmwareVersionNumber(80);
    d->SetFFPGAVersion("230415.1A");
    const size_t mark = d.Log.Mark();
    d->SetFFPGAVersion("230415.1A");
    // An unchanged text returns before anything is logged.
    EXPECT_EQ(d.Log.Since(mark), "");
    // An empty text is logged as an error but keeps the MicroSemi type found before. The malformed
    // texts in the previous test clear the type instead.
    d->SetFFPGAVersion("");
    EXPECT_EQ(d->FPGAType(), ft_MicroSemi);
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SetFFPGAVersion: empty string"));
}

TEST(DeviceIdentity, TimeStampBytesTellColdFromWarmStart) {
    const struct {
        std::string data;
        TVQ_DeviceStartState state;
    } cases[] = {
        {B({0xBD, 0x08, 0x70, 0x16, 0, 0, 0, 1, 0xBF}), ds_ColdStart},
        {B({0x08, 0x70, 0x16, 0, 0, 1, 0}), ds_WarmStart},
        {B({0x08, 0x70, 0x16, 0, 0}), ds_WarmStart}, // too short to be the first count
        {B({0x08, 0x70, 0x15, 0, 0, 0, 1}), ds_unknown},
        {"", ds_unknown},
    };
    // Each byte string in the table fixes the start state; the empty string, like the unmatched
    // one, leaves it unknown.
    for (const auto& c : cases) {
        Dev d;
        d->CheckTimeStampBytes(c.data);
        EXPECT_EQ(d->GetDeviceStartState(), c.state) << StrToHex(c.data);
    }
}

TEST(DeviceIdentity, StartStateIsFoundOnlyOnce) {
    Dev d;
    // The first timestamp found (count 9 here) decides the state. The later one, count 1, is
    // neither used nor logged, though on its own it ends in a cold start, as the thread test at
    // the end expects.
    d->CheckTimeStampBytes(B({0x08, 0x70, 0x16, 0, 0, 0, 9}));
    d->CheckTimeStampBytes(B({0x08, 0x70, 0x16, 0, 0, 0, 1}));
    EXPECT_EQ(d->GetDeviceStartState(), ds_WarmStart);
    EXPECT_EQ(d.Log.CountOf("CheckTimeStampBytes Timestamp found 00000009"), 1u);
    EXPECT_EQ(d.Log.CountOf("Timestamp found"), 1u);
}

TEST(DeviceIdentity, UserSlotsBecomeTheConnectedText) {
    Dev d;
    // The 16 bytes are four four-byte slots. Here 2 shows as USB, a non-zero address as dotted
    // decimal, 4 as Serial and 0 as "---", each followed by five spaces.
    d->SetUserConnected(B({0, 0, 0, 0, 0, 0, 0, 2, 192, 168, 1, 20, 0, 0, 0, 4}));
    EXPECT_EQ(d->GetConnectedUsers(), "Connected: ---     USB     192.168.1.20     Serial     ");
    // A new answer replaces the whole text; a slot value of 3 shows as CAN.
    d->SetUserConnected(B({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d->GetConnectedUsers(), "Connected: CAN     ---     ---     ---     ");
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetUserConnected Connected: CAN     ---"));
}

TEST(DeviceIdentity, UserSlotsOfAnotherLengthClearTheText) {
    Dev d;
    d->SetUserConnected(std::string(16, '\0'));
    // Any length other than 16 clears the text. The bytes are logged as hex, so 15 zero bytes give
    // 30 '0' characters.
    d->SetUserConnected(std::string(15, '\0'));
    EXPECT_EQ(d->GetConnectedUsers(), "");
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SetUserConnected invalid string " + std::string(30, '0')));
}

TEST(DeviceIdentity, DeviceInfoOnlyWithASerialNumber) {
    Dev d(ptESP);
    d->SetHardFeature32(0x80004005);
    // Without a serial number there is no device info, even with the feature word set. Once the
    // serial is set, Id, peer type and feature word are filled in and Name stays empty.
    EXPECT_EQ(d->CreateDeviceInfo(), nullptr);
    d->SetSerialNumberValue(0x10203040);
    auto info = d->CreateDeviceInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Id, 0x10203040);
    EXPECT_EQ(info->PeerType, ptESP);
    EXPECT_EQ(info->HardFeature32, 0x80004005u);
    EXPECT_EQ(info->Name, "");
}

// ---- Calibration --------------------------------------------------------------------------

TEST(DeviceCalibration, FactorBelowOneIsRefused) {
    Dev d;
    // Values below one are refused with an error line, and the stored 1000 stays. The first change
    // line shows the initial 0.
    d->SetCalibFactorFloatToInt(1000);
    d->SetCalibFactorFloatToInt(0);
    d->SetCalibFactorFloatToInt(-3);
    EXPECT_EQ(d->CalibFactorFloatToInt(), 1000);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetCalibFactorFloatToInt old=0, new=1000"));
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SetCalibFactorFloatToInt invalid 0"));
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SetCalibFactorFloatToInt invalid -3"));
}

TEST(DeviceCalibration, TextBecomesTheCalibrationCommand) {
    std::string parts25;
    // 25 values followed by a trailing separator, more than the 24 channels take.
    for (int i = 0; i < 25; ++i) parts25 += "1;";
    const struct {
        std::string text;
        int32_t factor;
        TVQ_PeerType peer;
        std::optional<std::vector<int32_t>> sent; // nullopt: nothing sent, result false
        std::string log;
    } cases[] = {
        {"1.5", 1000, ptColdfire, std::vector<int32_t>{1500}, "SetCalibrationDataString: 1.5"},
        {"1.5", 1000, ptESP, std::vector<int32_t>{1500}, "TVQ_BaseDevice.SetCalibrationData\r\n"},
        {"1;-2;0.001", 1000, ptColdfire, std::vector<int32_t>{1000, -2000, 1}, ""},
        // Halves go to the even neighbour.
        {"2.5;3.5;-2.5;-3.5;0.5", 1, ptColdfire, std::vector<int32_t>{2, 4, -2, -4, 0}, ""},
        {"1,25", 100, ptColdfire, std::vector<int32_t>{125}, ""},
        {"2147483.647", 1000, ptColdfire, std::vector<int32_t>{2147483647}, ""},
        {parts25, 1000, ptColdfire, std::nullopt, "SetCalibrationDataString invalid index: 25"},
        {"1;abc;3", 1000, ptColdfire, std::nullopt, "SetCalibrationDataString not a float: abc"},
        {"1;;3", 1000, ptColdfire, std::nullopt, "SetCalibrationDataString not a float: \r\n"},
        {"1e400", 1000, ptColdfire, std::nullopt, "SetCalibrationDataString not a float: 1e400"},
        {"2147483.648", 1000, ptColdfire, std::nullopt, "SetCalibrationDataString out of range: 2147483.648"},
        {"-3000000", 1000, ptColdfire, std::nullopt, "SetCalibrationDataString out of range: -3000000"},
        // No command form without a known peer: a failure, not a silent success.
        {"1", 1000, ptUnknown, std::nullopt, "SetCalibrationData not supported for peer type unknown"},
    };
    // Each row gets a fresh device with its own factor. Worked values: "1;-2;0.001" times 1000
    // gives 1000, -2000 and 1; "1,25" times 100 gives 125; "2147483.647" times 1000 is 2147483647,
    // the largest int32, and ".648" is one past it. Halves round to even, so 2.5 becomes 2 and 3.5
    // becomes 4.
    for (const auto& c : cases) {
        Dev d(c.peer);
        d->SetCalibFactorFloatToInt(c.factor);
        EXPECT_EQ(d->SetCalibrationDataString(c.text), c.sent.has_value()) << c.text;
        // A row that succeeds writes exactly one command. A refused row, including the unknown
        // peer, writes nothing and returns false.
        if (c.sent) EXPECT_EQ(d->Written(), std::vector<std::string>{CalibrationCmd(c.peer, *c.sent)}) << c.text;
        else EXPECT_EQ(d->WrittenCount(), 0u) << c.text;
        EXPECT_TRUE(d.Log.Contains(c.log)) << c.text << "\n" << d.Log.Text();
    }
}

// An empty text sends 24 zeros: the host clears the calibration that way.
TEST(DeviceCalibration, EmptyTextSendsZeros) {
    Dev d;
    d->SetCalibFactorFloatToInt(1000);
    EXPECT_TRUE(d->SetCalibrationDataString(""));
    // An empty list makes CalibrationCmd pad all 24 values with zero.
    EXPECT_EQ(d->Written(), std::vector<std::string>{CalibrationCmd(ptColdfire, {})});
}

// The host's decimal separator stays the device's for its later number texts.
TEST(DeviceCalibration, TextSetsTheDeviceDecimalSeparator) {
    Dev d(ptESP);
    d->SetCalibFactorFloatToInt(1000);
    // "0,5" is parsed with a comma, and the device keeps ',' in its format settings.
    ASSERT_TRUE(d->SetCalibrationDataString("0,5;1"));
    EXPECT_EQ(d->GetFormatSettings().DecimalSeparator, ',');
    // Without a running read, a single 0xFF answer gives the cleared settings line. Blocks 1 to 3
    // below then return nothing.
    ASSERT_EQ(d->Check7902Report(std::string(1, '\xFF')).substr(0, 12), "7902; 0;0;0/");
    vq::TFHRSettings s;
    s.Entries[0] = {1.5, 0.5, 1.0, true};
    // Block 4 returns the whole line, its first entry printed with ',' and twelve decimals, which
    // shows the separator reaches report texts.
    d->Check7902Report(FHRBlock(s, 1));
    d->Check7902Report(FHRBlock(s, 2));
    d->Check7902Report(FHRBlock(s, 3));
    EXPECT_EQ(d->Check7902Report(FHRBlock(s, 4)).substr(0, 40), "7902; 1,500000000000;0,500000000000;1/0;");
    // A text with '.' switches the device's separator back.
    ASSERT_TRUE(d->SetCalibrationDataString("0.5"));
    EXPECT_EQ(d->GetFormatSettings().DecimalSeparator, '.');
}

TEST(DeviceCalibration, ValuesThatDoNotFitAreRefused) {
    // NaN, both infinities, and values whose product with factor 1000 leaves int32. For example,
    // 3e6 gives 3e9, and -2147483.649 gives -2147483649, one below the smallest int32.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 3e6, -2147483.649};
    for (double v : bad) {
        Dev d;
        d->SetCalibFactorFloatToInt(1000);
        TCalibrationData data{};
        // Index 5 is logged as channel 6: the log counts channels from one.
        data[5] = v;
        EXPECT_FALSE(d->SetCalibrationData(data)) << v;
        EXPECT_EQ(d->WrittenCount(), 0u);
        EXPECT_TRUE(d.Log.Contains("SetCalibrationData out of range: channel 6")) << v;
    }
}

TEST(DeviceCalibration, FailedWriteIsAFailure) {
    Dev d;
    d->SetCalibFactorFloatToInt(1000);
    d->FailWrites(true);
    EXPECT_FALSE(d->SetCalibrationDataString("1"));
    // The logged frame is 85 23, then the word 0007E000, then the first value 1 × 1000 = 000003E8.
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SetCalibrationData failed cmd=85230007E000000003E8"));
}

// ---- FHR settings -----------------------------------------------------------------------

TEST(DeviceFHR, SettingsGoOutAsFourBlocks) {
    // ptUnknown also gets four writes with the non-Coldfire header, as the expected head below
    // shows.
    for (TVQ_PeerType peer : {ptColdfire, ptESP, ptUnknown}) {
        Dev d(peer);
        const vq::TFHRSettings s = SampleFHR();
        ASSERT_TRUE(d->SetFHRDataString(s.ToStr()));
        const auto written = d->Written();
        ASSERT_EQ(written.size(), 4u);
        for (int k = 1; k <= 4; ++k) {
            const std::string head =
                peer == ptColdfire ? "\x85#" + BE32(0x7E000 + 0x80 * uint32_t(k)) : std::string("\x85%b") + char(k);
            EXPECT_EQ(written[size_t(k - 1)], head + FHRBlock(s, k)) << "peer " << int(peer) << " block " << k;
        }
        // Count is 3 because the disabled entry 13 is not counted.
        EXPECT_EQ(d->GetFHRSettings().ToStr(), s.ToStr());
        EXPECT_EQ(d->GetFHRSettings().Count, 3);
    }
}

TEST(DeviceFHR, UnparsableTextSendsNothing) {
    Dev d;
    // 'x' in the second entry fails the float parse. "1;2" is a single incomplete entry and fails
    // as a format error. Both failures write nothing.
    EXPECT_FALSE(d->SetFHRDataString("1;2;1/x;2;1"));
    EXPECT_EQ(d->WrittenCount(), 0u);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SetFHRDataString 1;2;1/x;2;1"));
    EXPECT_TRUE(
        d.Log.Contains("ERROR: TVQ_BaseDevice.SetFHRDataString failed 'x' is not a valid floating point value"));
    EXPECT_FALSE(d->SetFHRDataString("1;2"));
    EXPECT_TRUE(d.Log.Contains("SetFHRDataString failed Format error"));
}

TEST(DeviceFHR, FirstFailedBlockStopsTheWrite) {
    Dev d;
    ScriptedDevice& dev = *d;
    // The hook runs during each write: the first block still goes out, and the switch makes the
    // second fail.
    d->SetWriteHook([&dev](std::string_view) { dev.FailWrites(true); });
    EXPECT_FALSE(d->SetFHRDataString(SampleFHR().ToStr()));
    EXPECT_EQ(d->WrittenCount(), 1u);
    // 0x7E100 is 0x7E000 + 2 × 0x80, so the failure is on block 2 and only block 1 was written.
    EXPECT_EQ(d.Log.CountOf("ERROR: TVQ_BaseDevice.SetFHRData failed cmd=85230007E100"), 1u);
    // After a failed write the stored settings are cleared, not partly applied.
    EXPECT_EQ(d->GetFHRSettings().ToStr(), ClearedFHRText());
}

// The FHR read-back with the source's report reader: each 0x7902 answer asks for the
// next block; the fourth gives the report line.
class FHRReadBack : public ::testing::TestWithParam<TVQ_PeerType> {
protected:
    // The device is built with the test's peer before the reader, which is created from its shared
    // pointer.
    FHRReadBack() : d(GetParam()), Reader(TVQ_ReportDevice::Create(d.D)) {}
    std::string ReadCmd(int block) const {
        // The literal is split after \x85 because 'E' and 'b' are hex digits, and the escape would
        // otherwise swallow them.
        return GetParam() == ptESP ? std::string("\x85"
                                                 "Eb") +
                                         char(block)
                                   : B({0x03, block});
    }
    Dev d;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

TEST_P(FHRReadBack, FourBlocksGiveTheSettingsLine) {
    const vq::TFHRSettings s = SampleFHR();
    // ReadFHRData sends only block 1's read. Each later read is sent by Check7902Report when the
    // previous block arrives.
    ASSERT_TRUE(d->ReadFHRData(Reader.get()));
    EXPECT_EQ(d->Written(), std::vector<std::string>{ReadCmd(1)});
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(d->Check7902Report(FHRBlock(s, k)), "") << k;
        EXPECT_EQ(d->Written().back(), ReadCmd(k + 1));
        EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.Check7902Report next read " + std::to_string(k)));
    }
    // After block 4 the read state is reset: no reader, ReadCount 0 and LastReadCount -1.
    EXPECT_EQ(d->Check7902Report(FHRBlock(s, 4)), "7902; " + s.ToStr());
    EXPECT_EQ(d->WrittenCount(), 4u);
    EXPECT_EQ(d->FHRReadBack().Reader(), nullptr);
    EXPECT_EQ(d->FHRReadBack().ReadCount(), 0);
    EXPECT_EQ(d->FHRReadBack().LastReadCount(), -1);
    EXPECT_EQ(d->GetFHRSettings().Count, 3);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.Check7902Report Result=7902; 12.500000000000;3.000000000000;1/"));
}

TEST_P(FHRReadBack, EmptyFlashEndsTheRead) {
    ASSERT_TRUE(d->ReadFHRData(Reader.get()));
    // 128 bytes of 0xFF end the read after block 1 with the cleared settings, and no second read
    // is sent.
    EXPECT_EQ(d->Check7902Report(std::string(128, '\xFF')), "7902; " + ClearedFHRText());
    EXPECT_EQ(d->FHRReadBack().Reader(), nullptr);
    EXPECT_EQ(d->WrittenCount(), 1u);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.Check7902Report empty Flash Result=7902; 0;0;0/"));
}

// With its FHR memory in flash (feature bit 14) the device answers FF while busy: the
// same block is asked again.
TEST_P(FHRReadBack, BusyFlashRepeatsTheBlock) {
    // Sets only bit 14 of the feature word.
    d->SetHardFeature(0x4000);
    ASSERT_TRUE(d->ReadFHRData(Reader.get()));
    EXPECT_EQ(d->Check7902Report(FHRBlock(SampleFHR(), 1)), "");
    // With that bit set, a single 0xFF after block 1 resends block 2's read instead of ending the
    // read, and the reader stays set for the next answer.
    EXPECT_EQ(d->Check7902Report(std::string(1, '\xFF')), "");
    EXPECT_EQ(d->Written(), (std::vector<std::string>{ReadCmd(1), ReadCmd(2), ReadCmd(2)}));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.Check7902Report repeat read 1"));
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFHRData repeat FHRReadCount=1"));
    EXPECT_EQ(d->FHRReadBack().Reader(), Reader.get());
}

TEST_P(FHRReadBack, InvalidCountEndsTheRead) {
    // A ReadCount of 4 is refused before anything is written, and both counters are reset.
    d->FHRReadBack().SetReadCount(4);
    EXPECT_FALSE(d->ReadFHRData(Reader.get()));
    EXPECT_EQ(d->WrittenCount(), 0u);
    EXPECT_EQ(d->FHRReadBack().ReadCount(), 0);
    EXPECT_EQ(d->FHRReadBack().LastReadCount(), -1);
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFHRData failed: invalid FHRReadCount=4"));
}

TEST_P(FHRReadBack, RefusedCommandIsAFailure) {
    d->FailWrites(true);
    EXPECT_FALSE(d->ReadFHRData(Reader.get()));
    // The refused first read leaves LastReadCount at 0 instead of the reset value -1.
    EXPECT_EQ(d->FHRReadBack().LastReadCount(), 0);
}

// Names each instance after its peer's text.
INSTANTIATE_TEST_SUITE_P(Peers, FHRReadBack, ::testing::Values(ptColdfire, ptESP),
                         [](const auto& info) { return PeerTypeToStr(info.param); });

// Any command queue carries the read-back, not only a report reader: each block's read
// goes into the queue, and a refused command is a failure that keeps the queue.
TEST(DeviceFHR, ReadBackGoesThroughItsCommandQueue) {
    struct TQueue : ICommandQueue {
        // Records every command. When Refuse is set, it rewrites cmd to "refused" and returns
        // VQ_CmdIgnored, and that text ends up in the device's error line.
        TVQ_Result SendCommand(std::string& cmd) override {
            Commands.push_back(cmd);
            if (!Refuse) return VQ_No_Err;
            cmd = "refused";
            return VQ_CmdIgnored;
        }
        std::vector<std::string> Commands;
        bool Refuse = false;
    } queue;
    Dev d(ptColdfire);
    // The Coldfire reads go to the queue as 03 01, 03 02 and so on. Nothing is written by the
    // device itself.
    ASSERT_TRUE(d->ReadFHRData(&queue));
    EXPECT_EQ(d->FHRReadBack().Reader(), &queue);
    EXPECT_EQ(d->Check7902Report(FHRBlock(SampleFHR(), 1)), "");
    EXPECT_EQ(queue.Commands, (std::vector<std::string>{B({3, 1}), B({3, 2})}));
    EXPECT_EQ(d->WrittenCount(), 0u); // the queue decides when they go out
    queue.Refuse = true;
    // The refused read of block 3 is logged with its hex and the queue's text, and the queue stays
    // the reader.
    EXPECT_EQ(d->Check7902Report(FHRBlock(SampleFHR(), 2)), "");
    EXPECT_TRUE(
        d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFHRData failed cmd=" + CommandLogHex(B({3, 3})) + ": refused"));
    EXPECT_EQ(d->FHRReadBack().Reader(), &queue);
}

TEST(DeviceFHR, ReadWithoutReaderFails) {
    Dev d;
    EXPECT_FALSE(d->ReadFHRData(nullptr));
    EXPECT_EQ(d->FHRReadBack().Reader(), nullptr);
}

// A repeated read must not wait for the answer to the lost one: a Coldfire delay that
// ran out (and answers 1 until a report closes it) is ended.
TEST(DeviceFHR, RepeatedReadEndsAnExpiredDelay) {
    Dev d(ptColdfire);
    auto reader = TVQ_ReportDevice::Create(d.D);
    ASSERT_TRUE(d->ReadFHRData(reader.get()));
    // A 1 ms delay: the test waits until the getter reports 1, the run-out state described above.
    d->SetDelayNextCmdMs(1);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->GetDelayNextCmdMs() == 1; }));
    ASSERT_TRUE(d->ReadFHRData(reader.get()));
    // The second read sets the expired delay to 0 and sends block 1's read again.
    EXPECT_EQ(d->GetDelayNextCmdMs(), 0);
    EXPECT_EQ(d->Written(), (std::vector<std::string>{B({3, 1}), B({3, 1})}));
}

// Which report line each kind of 0x7902 answer gives, and that every one of them ends
// the command delay, so the command queue goes on.
TEST(DeviceFHR, AnswersWithoutARunningReadEndTheDelay) {
    const std::string cleared = "7902; " + ClearedFHRText();
    vq::TFHRSettings Block4Only;
    Block4Only.Entries[23] = SampleFHR().Entries[23];
    const struct {
        std::string data;
        uint16_t feature;
        std::string result;
    } cases[] = {
        {std::string(1, '\xFF'), 0, cleared},
        // The host's own read of a flash device that is busy: nothing to repeat.
        {std::string(1, '\xFF'), 0x4000, ""},
        {FHRBlock(SampleFHR(), 2), 0, ""},
        // Block 4 alone: its six entries, the others as they were.
        {FHRBlock(SampleFHR(), 4), 0, "7902; " + Block4Only.ToStr()},
        {std::string(100, '\0'), 0, cleared},
        {std::string(1, '\0'), 0, cleared},
        {B({0x10, 0, 0, 1, 2, 3, 4, 5, 6}), 0, "7902; 10000001 02030405"},
        {B({0x05, 0xAB}), 0, "7902;"},
        {"", 0, "7902;"},
    };
    // Every row starts with a 60 s delay, and after any answer the delay is 0 and nothing is
    // written. Single 0xFF and zero-filled answers give the cleared line. 0xFF with bit 14 set,
    // and block 2 alone, give nothing. Block 4 alone updates only its six entries. The remaining
    // rows give the hex or bare "7902;" texts shown.
    for (const auto& c : cases) {
        Dev d(ptColdfire);
        d->SetHardFeature(c.feature);
        d->SetDelayNextCmdMs(60000);
        EXPECT_EQ(d->Check7902Report(c.data), c.result) << StrToHex(c.data);
        EXPECT_EQ(d->GetDelayNextCmdMs(), 0) << StrToHex(c.data);
        EXPECT_EQ(d->WrittenCount(), 0u);
    }
}

TEST(DeviceFHR, EntriesComeOnlyFromWholeEntriesOfTheFirst103Bytes) {
    vq::TFHRSettings s;
    for (auto& e : s.Entries) e = {9.0, 4.0, 1.0, true};
    // The first answer below is cut to 1 + 17 + 8 = 26 bytes: one leading byte, one whole 17-byte
    // entry and half of the next, which is dropped.
    Dev d;
    // Block 1 cut after its first entry and a half: one entry.
    d->Check7902Report(FHRBlock(s, 1).substr(0, 1 + 17 + 8));
    // Block 2 with bytes beyond the 103 used ones: they are not an entry.
    std::string block2 = FHRBlock(s, 2);
    // A block's six entries take 1 + 6 × 17 = 103 bytes. This line copies block 2's first entry
    // into bytes 103 to 119, where it must not count.
    block2.replace(103, 17, FHRBlock(s, 2).substr(1, 17));
    d->Check7902Report(block2);
    const vq::TFHRSettings got = d->GetFHRSettings();
    EXPECT_TRUE(got.Entries[0].Enabled);
    EXPECT_EQ(got.Entries[0].A, 9.0);
    EXPECT_FALSE(got.Entries[1].Enabled);
    EXPECT_EQ(got.Entries[1].A, 0.0);
    // Block 2 fills entries 6 to 11. Entry 12 belongs to block 3, which never arrived, so it stays
    // disabled.
    for (size_t i = 6; i < 12; ++i) EXPECT_TRUE(got.Entries[i].Enabled) << i;
    EXPECT_FALSE(got.Entries[12].Enabled);
}

TEST(DeviceFHR, NonFiniteValuesFromTheDeviceStayText) {
    vq::TFHRSettings s;
    s.Entries[18] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0, true};
    Dev d;
    const std::string line = d->Check7902Report(FHRBlock(s, 4));
    // Non-finite values from the device print as NAN and INF instead of failing the line.
    EXPECT_NE(line.find("/NAN;INF;1/"), std::string::npos) << line;
}

// ---- Flash ------------------------------------------------------------------------------

namespace {

// The flash read command that ReadFlash must send. Its last byte, 0x4C, is 76, the answer length
// the tests expect as Amount.
const std::string CFlashCmd = B({0x85, '@', 0x00, 0x07, 0xF0, 0x00, 0x4C});

std::string FlashBlock(uint32_t serial, char fill = 'f') {
    // 76 bytes of fill, with the serial number big-endian at offsets 48 to 51.
    std::string b(76, fill);
    b.replace(48, 4, BE32(serial));
    return b;
}

// A transport whose ToolsRead drives ReadFlash, as the USB and network devices do.
class FlashDevice : public ScriptedDevice {
public:
    using ScriptedDevice::ScriptedDevice;
    bool ToolsRead(int32_t count, std::string& data) override {
        ++ToolsReads;
        // ReadFlash is driven from here only while status is 1 or 2. ToolsReads counts every call,
        // so tests can show that ReadFlash never comes back through this path.
        if (FlashReader().Status() == 1 || FlashReader().Status() == 2) ReadFlash();
        return TVQ_BaseDevice::ToolsRead(count, data);
    }
    std::atomic<int> ToolsReads{0};
};

struct FlashDev {
    explicit FlashDev(TVQ_DeviceType type = VQ_CDC, TVQ_PeerType peer = ptColdfire, int32_t firmware = 19) {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Type = type;
        o.Peer = peer;
        D = std::make_shared<FlashDevice>(o);
        // Firmware 19 by default, the lowest version the first flash test accepts.
        D->SetFirmwareVersionNumber(firmware);
    }
    FlashDevice* operator->() { return D.get(); }
    LogCapture Log;
    std::shared_ptr<FlashDevice> D;
};

} // namespace

TEST(DeviceFlash, OnlyColdfireCdcAndNetworkDevicesFromFirmware19) {
    const struct {
        TVQ_DeviceType type;
        TVQ_PeerType peer;
        int32_t firmware;
        std::string error; // empty: takes part
    } cases[] = {
        {VQ_CDC, ptColdfire, 19, ""},
        {VQ_Remote, ptColdfire, 40, ""},
        {VQ_CDC, ptESP, 120, "ReadFlash not supported for peer type ESP"},
        {VQ_CDC, ptUnknown, 40, "ReadFlash not supported for peer type unknown"},
        {VQ_CDC, ptColdfire, 18, "ReadFlash not supported FirmwareVersion=18"},
        {VQ_Serial, ptColdfire, 40, "ReadFlash not supported for device type VQ_Serial"},
        {VQ_HID, ptColdfire, 40, "ReadFlash not supported for device type VQ_HID"},
    };
    // When the device takes part: exactly one command, status 1 and amount 76. When it refuses:
    // nothing written, status 0, an error line naming the reason and no status line.
    for (const auto& c : cases) {
        FlashDev d(c.type, c.peer, c.firmware);
        d->ReadFlash();
        if (c.error.empty()) {
            EXPECT_EQ(d->Written(), std::vector<std::string>{CFlashCmd});
            EXPECT_EQ(d->FlashReader().Status(), 1);
            EXPECT_EQ(d->FlashReader().Amount(), 76);
            EXPECT_TRUE(d.Log.Contains("{85400007F0004C}"));
            EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash END status=1"));
        } else {
            EXPECT_EQ(d->WrittenCount(), 0u) << c.error;
            EXPECT_EQ(d->FlashReader().Status(), 0);
            EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice." + c.error)) << c.error;
            EXPECT_FALSE(d.Log.Contains("ReadFlash status="));
        }
    }
}

TEST(DeviceFlash, AnswerGivesTheSerialNumber) {
    FlashDev d;
    d->SetSerialNumberValue(5);
    // Starting a read clears leftover tool bytes and drops the known serial number until the
    // answer arrives.
    d->ToolsBuffer().WriteString("stale tool bytes");
    d->ReadFlash();
    EXPECT_EQ(d->ToolsBuffer().GetCount(), 0u);
    EXPECT_FALSE(d->SerialNumberSet());
    ASSERT_TRUE(d->FeedTools(FlashBlock(0x00C0FFEE)));
    // With a whole block buffered, this call takes it. Status becomes 3, the serial 0x00C0FFEE is
    // read from offsets 48 to 51 and the block is kept as flash text, all without a
    // SetSerialNumberValue change line.
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 3);
    EXPECT_EQ(d->GetSerialNumberValue(), 0x00C0FFEE);
    EXPECT_TRUE(d->SerialNumberSet());
    EXPECT_EQ(d->GetFlashText(), FlashBlock(0x00C0FFEE));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash SerialNumberValue=00C0FFEE"));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash ToolsBuffer=" + StrToHex(FlashBlock(0x00C0FFEE))));
    EXPECT_FALSE(d.Log.Contains("SetSerialNumberValue old=00000005"));
    // Done: nothing more happens.
    d->FeedTools(FlashBlock(1));
    // Status 3 is final: a new block is not read, and no second command is sent.
    d->ReadFlash();
    EXPECT_EQ(d->WrittenCount(), 1u);
    EXPECT_EQ(d->GetSerialNumberValue(), 0x00C0FFEE);
}

TEST(DeviceFlash, TheLastWholeBlockCounts) {
    FlashDev d;
    d->ReadFlash();
    // Two whole blocks plus 4 extra bytes: the serial comes from the later block, "rest" stays
    // buffered and ToolsRead is never called on this path.
    d->FeedTools(FlashBlock(1) + FlashBlock(2) + "rest");
    d->ReadFlash();
    EXPECT_EQ(d->GetSerialNumberValue(), 2);
    EXPECT_EQ(d->ToolsBuffer().GetCount(), 4u);
    EXPECT_EQ(d->ToolsReads.load(), 0);
}

// A step that fails ends the read (status 0) and never calls ReadFlash again by itself:
// neither through the transport's ToolsRead, nor from a tools read that follows.
TEST(DeviceFlash, AFailedStepNeverRecurses) {
    const struct {
        const char* name;
        bool failWrite;
        bool waitFirst; // the answer comes only after the reader began to wait
        const char* logged;
    } cases[] = {
        {"the command cannot be written", true, false, "ERROR: TVQ_BaseDevice.ReadFlash Block1 failed: ErrorCode="},
        {"the answer is too short", false, false, "TVQ_BaseDevice.ReadFlash failed Amount=5, requested=76"},
        {"the wait runs out", false, true, "ERROR: TVQ_BaseDevice.ReadFlash wait Failed Amount=5, requested=76"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlashDev d;
        d->FailWrites(c.failWrite);
        d->ReadFlash();
        if (!c.failWrite) {
            if (c.waitFirst) {
                d->ReadFlash(); // nothing there yet: the reader waits
                // Moves the start 5000 ms into the past, well beyond one second, so the next call
                // times out.
                d->FlashReader().SetStartTick(int64_t(GetTickMs()) - 5000);
            }
            d->FeedTools("short");
            d->ReadFlash();
        }
        EXPECT_EQ(d->FlashReader().Status(), 0);
        EXPECT_TRUE(d.Log.Contains(c.logged));
        EXPECT_EQ(d->ToolsReads.load(), 0);
        // A tools read afterwards finds the reader ended and sends nothing.
        std::string data;
        // A direct ToolsRead is counted once and, with status 0, does not start ReadFlash. At most
        // the one earlier command has been written.
        d->ToolsRead(100, data);
        EXPECT_EQ(d->ToolsReads.load(), 1);
        EXPECT_EQ(d->FlashReader().Status(), 0);
        EXPECT_LE(d->WrittenCount(), 1u);
    }
}

// The answer arrives while the command is still being written, and the transport's
// receive path drives ReadFlash from there (on its own thread, or through ToolsRead).
TEST(DeviceFlash, AnswerDuringTheWriteIsTaken) {
    FlashDev d;
    FlashDevice& dev = *d.D;
    // The hook runs inside the write. It buffers the answer, runs ReadFlash on another thread and
    // waits for it, then calls ToolsRead, so the answer arrives before the write returns.
    d->SetWriteHook([&dev](std::string_view) {
        dev.FeedTools(FlashBlock(0x01020304));
        std::thread receive([&dev] { dev.ReadFlash(); });
        receive.join();
        std::string ignored;
        dev.ToolsRead(1, ignored);
    });
    d->ReadFlash();
    // Whichever path takes the answer, the read ends done with the block's serial.
    EXPECT_EQ(d->FlashReader().Status(), 3);
    EXPECT_EQ(d->GetSerialNumberValue(), 0x01020304);
}

TEST(DeviceFlash, WaitsForTheAnswerUpToOneSecond) {
    FlashDev d;
    d->ReadFlash();
    // The second call finds no bytes and starts waiting, with status 2.
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 2);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash start wait Amount=0"));
    // 10 of 76 bytes while waiting: still waiting, with an error line. At status 1 the same
    // partial answer fails, as a later test shows.
    d->FeedTools("1234567890");
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 2);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash wait for Amount=76"));
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFlash wait again, Amount=10"));
    // The remaining 66 bytes complete the block.
    d->FeedTools(FlashBlock(0x0A0B0C0D).substr(10));
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 3);
    EXPECT_EQ(uint32_t(d->GetSerialNumberValue()), 0x0A0B0C0Du);
}

TEST(DeviceFlash, GivesUpAfterOneSecondAndStartsAgain) {
    FlashDev d;
    d->ReadFlash();
    d->ReadFlash();
    d->FeedTools("1234");
    // Exactly 1000 ms back already counts as run out.
    d->FlashReader().SetStartTick(int64_t(GetTickMs()) - 1000);
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 0);
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFlash wait Failed Amount=4, requested=76"));
    // After the failure the next call starts over: a second command is written and the 4 stale
    // bytes are cleared.
    d->ReadFlash();
    EXPECT_EQ(d->WrittenCount(), 2u);
    EXPECT_EQ(d->ToolsBuffer().GetCount(), 0u);
}

TEST(DeviceFlash, PartialAnswerStartsAgain) {
    FlashDev d;
    d->ReadFlash();
    // At status 1 a partial answer fails at once instead of waiting.
    d->FeedTools("0123456789");
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 0);
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash failed Amount=10, requested=76"));
}

TEST(DeviceFlash, FailedWriteStartsAgain) {
    FlashDev d;
    d->FailWrites(true);
    d->ReadFlash();
    EXPECT_EQ(d->FlashReader().Status(), 0);
    // The error names the write's result code.
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.ReadFlash Block1 failed: ErrorCode=VQ_WriteError"));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.ReadFlash END status=0"));
}

// ---- Recording ----------------------------------------------------------------------------

TEST(DeviceRecording, OnlyLiveDeviceKindsRecord) {
    TempDir dir;
    // Of the types 0 to 12, only the five listed kinds open a file, and no file is created for the
    // others.
    for (int t = 0; t <= 12; ++t) {
        Dev d(ptColdfire, TVQ_DeviceType(t));
        const bool records = t == VQ_Serial || t == VQ_HID || t == VQ_CDC || t == VQ_Remote || t == VQ_CAN_Velkor;
        const std::string file = (dir.Path() / ("t" + std::to_string(t) + ".bin")).string();
        EXPECT_EQ(d->SaveBinaryData(file), records) << t;
        EXPECT_EQ(std::filesystem::exists(file), records) << t;
        EXPECT_EQ(d->IsSavingBinaryData(), records);
    }
}

TEST(DeviceRecording, RecordsTheReceivedBytesUnchanged) {
    TempDir dir;
    const auto file = dir.Path() / "20240101_120000_x_VQ_BinaryData.bin";
    { std::ofstream(file) << "old content that must go"; }
    Dev d;
    // The existing file is truncated to empty, and this name leaves SaveRawData false.
    ASSERT_TRUE(d->SaveBinaryData(file.string()));
    EXPECT_FALSE(d->SaveRawData());
    EXPECT_EQ(vqtest::ReadFile(file), "");
    d->WriteBinaryData(B({0xBD, 0x00, 0x70}));
    // An empty piece adds nothing, and the 5000-byte piece is stored unchanged.
    d->WriteBinaryData("");
    d->WriteBinaryData(std::string(5000, '\x7F'));
    EXPECT_TRUE(d->StopSaveBinaryData());
    // A second stop returns false and is not logged again. Writes after the stop are dropped.
    EXPECT_FALSE(d->StopSaveBinaryData());
    d->WriteBinaryData("after");
    EXPECT_EQ(vqtest::ReadFile(file), B({0xBD, 0x00, 0x70}) + std::string(5000, '\x7F'));
    EXPECT_TRUE(d.Log.Contains("TVQ_BaseDevice.SaveBinaryData to " + file.string() + ", SaveRawData=False"));
    EXPECT_EQ(d.Log.CountOf("TVQ_BaseDevice.StopSaveBinaryData"), 1u);
}

TEST(DeviceRecording, NewRecordingClosesTheRunningOne) {
    TempDir dir;
    const auto first = dir.Path() / "a.bin";
    const auto second = dir.Path() / "b_Raw_VQ_BinaryData.bin";
    Dev d;
    ASSERT_TRUE(d->SaveBinaryData(first.string()));
    d->WriteBinaryData("one");
    // Opening the second file closes the first, which keeps only "one". Unlike the first name,
    // this one makes SaveRawData true.
    ASSERT_TRUE(d->SaveBinaryData(second.string()));
    EXPECT_TRUE(d->SaveRawData());
    d->WriteBinaryData("two");
    EXPECT_EQ(vqtest::ReadFile(first), "one");
    EXPECT_EQ(vqtest::ReadFile(second), "two");
}

TEST(DeviceRecording, FileOfAnotherRecordingIsNeitherCutNorShared) {
    TempDir dir;
    const auto file = (dir.Path() / "shared.bin").string();
    Dev a, b;
    ASSERT_TRUE(a->SaveBinaryData(file));
    a->WriteBinaryData("kept");
    // b is refused while a records, so a's file is neither truncated nor written by b.
    EXPECT_FALSE(b->SaveBinaryData(file));
    EXPECT_TRUE(b.Log.Contains("ERROR: TVQ_BaseDevice.SaveBinaryData to " + file +
                               " failed: the file is in use by another writer"));
    EXPECT_EQ(vqtest::ReadFile(file), "kept");
    a->StopSaveBinaryData();
    // Once a has stopped, b may open the file, and opening truncates it.
    EXPECT_TRUE(b->SaveBinaryData(file));
    EXPECT_EQ(vqtest::ReadFile(file), "");
}

TEST(DeviceRecording, UnopenableFileIsAFailure) {
    TempDir dir;
    const std::string file = (dir.Path() / "missing" / "x.bin").string();
    Dev d;
    // The parent directory does not exist, so opening fails and later writes are dropped.
    EXPECT_FALSE(d->SaveBinaryData(file));
    EXPECT_FALSE(d->IsSavingBinaryData());
    EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SaveBinaryData to " + file + " failed: "));
    d->WriteBinaryData("nothing happens");
}

// A link planted at the recording's name is refused; its target stays as it is.
TEST(DeviceRecording, SymbolicLinkInPlaceOfTheFileIsRefused) {
    TempDir dir;
    const auto target = dir.Path() / "target.txt";
    { std::ofstream(target) << "keep me"; }
    const auto link = dir.Path() / "x_VQ_BinaryData.bin";
    const auto dangling = dir.Path() / "y_VQ_BinaryData.bin";
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink(dir.Path() / "made.txt", dangling);
    Dev d;
    // Both a link to an existing file and a dangling link are refused. The dangling link's target
    // is not created.
    for (const auto& name : {link, dangling}) {
        SCOPED_TRACE(name.string());
        EXPECT_FALSE(d->SaveBinaryData(name.string()));
        EXPECT_FALSE(d->IsSavingBinaryData());
        EXPECT_TRUE(d.Log.Contains("ERROR: TVQ_BaseDevice.SaveBinaryData to " + name.string() +
                                   " failed: a symbolic link is in place of the file"));
        d->WriteBinaryData("nothing happens");
    }
    EXPECT_EQ(vqtest::ReadFile(target), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "made.txt"));
}

// A write that fails (here: beyond a file size limit that only the recording has
// reached) ends the recording with one error line; the transport reads on.
TEST(DeviceRecording, FailedWriteStopsTheRecording) {
    TempDir dir;
    const auto file = dir.Path() / "full.bin";
    Dev d;
    ASSERT_TRUE(d->SaveBinaryData(file.string()));
    // 65536 bytes go in before the limit, so the file is already past the 32768-byte limit set
    // below, and any further write fails.
    d->WriteBinaryData(std::string(65536, 'x'));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 32768;
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. While the signal
    // is ignored, the write fails instead.
    const sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    d->WriteBinaryData("abc");
    d->WriteBinaryData("def");
    // The results are taken first, and the limit and handler restored before any check runs.
    const bool stillRecording = d->IsSavingBinaryData();
    const bool stopped = d->StopSaveBinaryData();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(stillRecording);
    EXPECT_FALSE(stopped);
    // Two failing writes give one error line: the first failure ends the recording and the second
    // write is dropped. Stop then returns false, and the file keeps its 65536 bytes.
    EXPECT_EQ(d.Log.CountOf("ERROR: TVQ_BaseDevice.WriteBinaryData to " + file.string() + " failed: "), 1u);
    EXPECT_TRUE(d.Log.Contains(", recording stopped"));
    EXPECT_EQ(std::filesystem::file_size(file), 65536u);
}

TEST(DeviceRecording, DestroyingTheDeviceEndsTheRecording) {
    TempDir dir;
    const auto file = dir.Path() / "d.bin";
    LogCapture log;
    {
        ScriptedDevice::Options o;
        o.LogIndex = log.Index();
        // The destructor stops the recording: the file holds "last", the stop is logged and
        // another device can open the same file.
        ScriptedDevice d(o);
        ASSERT_TRUE(d.SaveBinaryData(file.string()));
        d.WriteBinaryData("last");
    }
    EXPECT_EQ(vqtest::ReadFile(file), "last");
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.StopSaveBinaryData"));
    Dev other; // the file is free again
    EXPECT_TRUE(other->SaveBinaryData(file.string()));
}

// A transport thread records while the host starts and stops recordings: every piece
// lands whole in exactly one file or in none.
TEST(DeviceRecording, TransportWritesWhileTheHostSwitchesFiles) {
    TempDir dir;
    Dev d;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    const std::string piece = "0123456789";
    // Writes the same 10-byte piece until stopped, counting the calls.
    vq::platform::TFunctionThread transport([&](vq::platform::TThread&) {
        while (!stop) {
            d->WriteBinaryData(piece);
            ++written;
        }
    });
    transport.Start();
    std::vector<std::filesystem::path> files;
    // 20 files in all. Odd rounds are stopped explicitly, while even rounds stay open until the
    // next SaveBinaryData closes them.
    for (int i = 0; i < 20; ++i) {
        files.push_back(dir.Path() / ("r" + std::to_string(i) + ".bin"));
        ASSERT_TRUE(d->SaveBinaryData(files.back().string()));
        const int before = written.load();
        // Waits for at least three more writes after each start, so switching happens while the
        // thread is writing.
        ASSERT_TRUE(vqtest::WaitUntil([&] { return written.load() > before + 2; }));
        if (i % 2) d->StopSaveBinaryData();
    }
    stop = true;
    transport.StopAndWait();
    d->StopSaveBinaryData();
    for (const auto& f : files) {
        const std::string content = vqtest::ReadFile(f);
        // A cut or interleaved piece would give a size that is not a multiple of 10, or a slice
        // that differs from the piece.
        EXPECT_EQ(content.size() % piece.size(), 0u) << f;
        for (size_t p = 0; p < content.size(); p += piece.size())
            ASSERT_EQ(content.compare(p, piece.size(), piece), 0) << f;
    }
}

// ---- Threads ------------------------------------------------------------------------------

// The decoding thread answers FHR blocks while the host writes settings and reads the
// identity texts the USB thread sets.
TEST(DeviceThreads, FHRAndIdentityFromSeveralThreads) {
    Dev d(ptESP);
    auto reader = TVQ_ReportDevice::Create(d.D);
    const vq::TFHRSettings s = SampleFHR();
    std::atomic<bool> stop{false};
    // Rounds each thread has finished: both must have run before they are stopped.
    std::atomic<int> decodingRounds{0}, usbRounds{0};
    vq::platform::TFunctionThread decoding([&](vq::platform::TThread&) {
        // k % 4 + 1 cycles through blocks 1, 2, 3, 4, 1 and so on, so full read-backs complete
        // repeatedly.
        for (int k = 1; !stop; k = k % 4 + 1) {
            d->Check7902Report(FHRBlock(s, k));
            ++decodingRounds;
        }
    });
    vq::platform::TFunctionThread usb([&](vq::platform::TThread&) {
        for (uint8_t i = 0; !stop; ++i) {
            // 16 bytes whose last slot cycles through 0 to 4. The timestamp with count 1 leads to
            // the cold start checked at the end.
            d->SetUserConnected(std::string(15, '\0') + char(i % 5));
            d->SetFFPGAVersion(i % 2 ? "230415.1A" : "220101.02");
            d->CheckTimeStampBytes(B({0x08, 0x70, 0x16, 0, 0, 0, 1}));
            ++usbRounds;
        }
    });
    // These texts are set before the threads start, so the host's checks never see the empty
    // initial values.
    d->SetUserConnected(std::string(16, '\0'));
    d->SetFFPGAVersion("220101.02");
    decoding.Start();
    usb.Start();
    for (int i = 0; i < 200; ++i) {
        d->ReadFHRData(reader.get());
        ASSERT_TRUE(d->SetFHRDataString(s.ToStr()));
        EXPECT_EQ(d->GetFHRSettings().Entries.size(), 24u);
        EXPECT_EQ(d->GetConnectedUsers().rfind("Connected: ", 0), 0u);
        EXPECT_EQ(d->GetFPGAVersion().size(), 9u);
        // Switches the separator each round while the decoding thread is printing report lines.
        d->SetFormatSettings(TFormatSettings{i % 2 ? ',' : '.', ' '});
    }
    // Allows up to 60 s for both threads to finish a round, so the test cannot pass with one of
    // them never having run.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return decodingRounds.load() > 0 && usbRounds.load() > 0; }, 60000))
        << "decoding rounds " << decodingRounds.load() << ", usb rounds " << usbRounds.load();
    stop = true;
    decoding.StopAndWait();
    usb.StopAndWait();
    EXPECT_EQ(d->GetDeviceStartState(), ds_ColdStart);
}
