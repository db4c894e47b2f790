// Report reading of ESP peers: transmit-report frames in, older report strings out,
// with the version report rebuilt, FPGA time checks, made-up time stamps and the
// missing-data alarm.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "FrameEncoder.h"
#include "LogCapture.h"
#include "ReaderDrain.h"
#include "ScriptedDevice.h"
#include "core/App_Tools.h"
#include "core/VQ_DeviceInfoList.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::tAllocs;
using vqtest::tCountAllocs;

using vqtest::Bytes;
using vqtest::DoublesLE;
using vqtest::Drain;
using vqtest::EncodeTransmitFrame;
using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::Step;
using vqtest::TransmitFrame;

namespace {

using R = TVQ_ReportDevice;

// Builds the version message text: serial 1234ABCD with user 2, the firmware string, the date, the
// hardware version, and the IP as eight hex digits.
std::string VersionText(std::string_view fw, std::string_view ip = "0A01A8C0") {
    return "HF1 / 1234ABCD 2 / FW: " + std::string(fw) + " 2023-05-01 / HW: 230101.05 / IP: " + std::string(ip);
}

// A 'p' frame carries a text report, with Info holding the report ID.
std::string Message(uint16_t id, std::string_view text) {
    return EncodeTransmitFrame({.Type = 'p', .Info = id, .Payload = vqtest::PrefixedText(text)});
}

std::string VersionFrame(std::string_view fw = "A-1.13", std::string_view ip = "0A01A8C0") {
    return Message(0x7001, VersionText(fw, ip));
}

// A measurement frame whose one value is its FPGA time, so each is recognisable.
std::string DataFrame(uint8_t type, uint16_t fpga, uint32_t flags = 0) {
    // Flags is the word that the 1.12 row of TimeSequences uses to number its made-up stamp, where
    // 5 gives Stamp(6).
    return EncodeTransmitFrame({.Type = type, .Info = fpga, .Flags = flags, .Payload = DoublesLE({double(fpga)})});
}

// The report expected for a DataFrame: the frame type becomes the ID's high byte, so type 0x09
// gives ID 0x0900 (gate 9, 1000 ms), followed by the one value.
std::string Meas(uint8_t type, uint16_t fpga) { return Bytes({type, 0x00}) + DoublesLE({double(fpga)}); }

// An 'r' counter frame, whose Info is the FPGA time and whose Flags field is the 100 ms count.
std::string CounterFrame(uint16_t fpga, uint32_t counter) {
    return EncodeTransmitFrame({.Type = 'r', .Info = fpga, .Flags = counter});
}

// The 0x7016 report expected from a counter frame, with the count in big-endian order.
std::string Stamp(uint32_t counter) {
    return Bytes({0x70, 0x16, int(counter >> 24) & 0xFF, int(counter >> 16) & 0xFF, int(counter >> 8) & 0xFF,
                  int(counter) & 0xFF});
}

std::string TimeError(int expected, int found) {
    return Bytes({0x7F, 0xF4}) + "FPGA time Error, expected=" + std::to_string(expected) +
           " found=" + std::to_string(found);
}

// One 64-bit word; the report gives its low 32 bits, then its high 32 bits, as eight hex digits
// each after 0x7EFF.
const std::string CHeartbeat =
    EncodeTransmitFrame({.Type = '}', .Payload = vqtest::Words64LE({0x0000000200000001ull})});
const std::string CHeartbeatReport = Bytes({0x7E, 0xFF}) + ";00000001;00000002";

// An ESP peer on a CDC device. Each test takes a new one, so no version has been received yet.
struct Fixture {
    Fixture() {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Type = VQ_CDC;
        o.Peer = ptESP;
        Device = std::make_shared<ScriptedDevice>(o);
        Reader = TVQ_ReportDevice::Create(Device);
    }
    // One GetReport call. An empty Data with VQ_No_Err means no report came out of this call.
    Step Next() {
        std::string data;
        const TVQ_Result r = Reader->GetReport(data);
        return {r, data};
    }
    // Feeds the version report of the firmware and takes it.
    void TakeVersion(std::string_view fw) {
        ASSERT_TRUE(Device->Feed(VersionFrame(fw)));
        const Step s = Next();
        ASSERT_EQ(s.Result, VQ_No_Err);
        ASSERT_EQ(s.Data.substr(0, 2), "\x70\x01");
    }
    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

} // namespace

// ==== Version report

TEST(EspReading, VersionIsRebuiltAndTheIdentityGoesToTheDevice) {
    Fixture f;
    TVQ_DeviceInfoList list;
    // The list is a local, so it is removed from the process again right after the read that fills
    // it.
    SetProcessDeviceInfoList(&list);
    ASSERT_TRUE(f.Device->Feed(VersionFrame()));
    const Step s = f.Next();
    SetProcessDeviceInfoList(nullptr);

    // The rebuilt text adds '#' and 'User', drops 'FW: ', and writes the IP as a dotted address:
    // hex 0A01A8C0 read from its last byte gives 192.168.1.10.
    EXPECT_EQ(s, (Step{VQ_No_Err, "\x70\x01VERSION HF1 / # 1234ABCD User 2 / A-1.13 2023-05-01 / HW: 230101.05 / "
                                  "IP: 192.168.1.10"}));
    EXPECT_EQ(f.Device->GetCFUserID(), 2);
    EXPECT_EQ(f.Device->ESPFirmwareMajor(), 1);
    EXPECT_EQ(f.Device->ESPFirmwareMinor(), 13);
    // 'A-1.13' becomes major 1 and minor 13, which gives version 113.
    EXPECT_EQ(f.Device->FirmwareVersion(), 113);
    // This version came without a version command, so FlagVersion stays false.
    EXPECT_FALSE(f.Device->FlagVersion());
    EXPECT_EQ(f.Device->GetFPGAVersion(), "230101.05");
    EXPECT_EQ(f.Device->GetSerialNumberValue(), 0x1234ABCD);
    EXPECT_TRUE(f.Reader->DeviceTime().ZUBMeasIntervalEnd);
    EXPECT_TRUE(f.Reader->VersionReceived());
    TVQ_DeviceInfo info;
    EXPECT_TRUE(list.FindById(0x1234ABCD, info));
    EXPECT_TRUE(f.Log.Contains(".GetESPReport FirmwareVersion=1.13 -> 113 Date=2023-05-01 Feature=0000 "
                               "FPGAVersion=230101.05 SerialNumber=0x1234ABCD IP=192.168.1.10 User-ID=2"));
    EXPECT_TRUE(f.Log.Contains(".GetESPReport version string -> FZUBMeasIntervalEnd"));
}

TEST(EspReading, FurtherVersionsAreDroppedUntilTheVersionCommandIsSent) {
    Fixture f;
    // Not direct: a sent command waits in the reader's queue.
    f.Device->SetDirect(false);
    f.TakeVersion("A-1.13");
    ASSERT_TRUE(f.Device->Feed(VersionFrame("A-1.14")));
    // A second version that was not asked for is taken from the buffer with no report, and the
    // firmware version stays 113.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, ""}));
    EXPECT_EQ(f.Device->FirmwareVersion(), 113);

    // The version command clears the mark; the answer is taken and removes the command
    // from the queue, which has not been sent yet.
    std::string cmd = "\x81";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    ASSERT_TRUE(f.Device->Feed(VersionFrame("A-1.14")));
    EXPECT_EQ(f.Next().Data.substr(0, 2), "\x70\x01");
    EXPECT_EQ(f.Device->FirmwareVersion(), 114);
    EXPECT_TRUE(f.Device->FlagVersion());
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
    EXPECT_TRUE(f.Log.Contains(".GetESPReport version received -> delete version cmd"));
}

TEST(EspReading, UnreadableVersionIsPassedOnAndAskedForAgain) {
    Fixture f;
    const std::string text = "HF1 / 1234ABCD 2";
    ASSERT_TRUE(f.Device->Feed(Message(0x7001, text)));
    // The text lacks the parts after the user ID, so it is passed on unchanged and the reader
    // writes 0x01 to ask again.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, "\x70\x01" + text}));
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x01"});
    EXPECT_FALSE(f.Reader->VersionReceived());
    EXPECT_TRUE(f.Log.Contains(".GetESPReport invalid version string -> send cmd"));
}

TEST(EspReading, IpThatIsNotHexLeavesOnlyTheIpEmpty) {
    Fixture f;
    ASSERT_TRUE(f.Device->Feed(VersionFrame("A-1.13", "zz.1")));
    // Only the IP is left empty; the firmware, serial and other parts are still taken, and the bad
    // IP is logged.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, "\x70\x01VERSION HF1 / # 1234ABCD User 2 / A-1.13 2023-05-01 / "
                                         "HW: 230101.05 / IP: "}));
    EXPECT_EQ(f.Device->FirmwareVersion(), 113);
    EXPECT_EQ(f.Device->GetSerialNumberValue(), 0x1234ABCD);
    EXPECT_TRUE(f.Log.Contains("invalid IP="));
}

TEST(EspReading, MeasurementsBeforeTheVersionAreDroppedButCommandsStillGoOut) {
    Fixture f;
    f.Device->SetDirect(false);
    std::string cmd = "\x01";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    // With no version yet, the frame is read out of the buffer and dropped. The reader then moves
    // to rxCommand, so the next call writes the queued command.
    ASSERT_TRUE(f.Device->Feed(DataFrame(0x09, 0)));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, ""}));
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, ""}));
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x01"});
    EXPECT_TRUE(f.Log.Contains(".GetESPReport no version string -> ignore measurement"));
}

// ==== Counter frames

TEST(EspReading, CounterFrameSetsTheDeviceTime) {
    Fixture f;
    ASSERT_TRUE(f.Device->Feed(CounterFrame(0, 36000)));
    // Counter 36000 gives the stamp report and 36000 × 100 = 3,600,000 ms; a non-zero count leaves
    // CounterZeroSeen false.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Stamp(36000)}));
    EXPECT_EQ(f.Reader->DeviceMs(), 3600000);
    EXPECT_NE(f.Reader->DeviceTime().LastTimestampTick, 0);
    EXPECT_FALSE(f.Reader->DeviceTime().CounterZeroSeen);

    // A counter frame off the whole 100 ms is not a time stamp.
    f.Reader->DeviceTime().LastFPGATime = 40;
    ASSERT_TRUE(f.Device->Feed(CounterFrame(250, 36001)));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, ""}));
    EXPECT_EQ(f.Reader->DeviceTime().LastFPGATime, -1);
    EXPECT_EQ(f.Reader->DeviceMs(), 3600150);
    EXPECT_TRUE(f.Log.Contains(".GetESPReport ersten timestamp ignorieren: FPGAtime=250 100msCount=36001"));
}

TEST(EspReading, CounterZeroBeforeAnyTimeStampIsRemembered) {
    Fixture f;
    // A count of 0 is still passed on as a stamp, but it sets CounterZeroSeen and leaves
    // LastTimestampTick at 0; the alarm text in a later test depends on this.
    ASSERT_TRUE(f.Device->Feed(CounterFrame(0, 0)));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Stamp(0)}));
    EXPECT_TRUE(f.Reader->DeviceTime().CounterZeroSeen);
    EXPECT_EQ(f.Reader->DeviceTime().LastTimestampTick, 0);
}

// ==== FPGA time checks and made-up time stamps

namespace {

struct SequenceCase {
    const char* Name;
    const char* Firmware;
    std::vector<std::string> Frames;
    std::vector<std::string> Reports;
    int64_t DeviceMs = -2; // -2: not checked
};

} // namespace

TEST(EspReading, TimeSequences) {
    // The type byte fixes the interval: 0x03 is 10 ms, 0x04 is 20 ms, 0x05 is 50 ms, 0x09 is 1000
    // ms and 0x60 is 1 ms. In the first row the counter frame sets 10 × 100 = 1000 ms. Frame 300
    // lands on a whole 100 ms, so firmware 1.00 gets Stamp(11) before it and ends at 1100 ms. In
    // the 20 ms gap row, 39 followed by 79 expects 39 + 20 = 59.
    const SequenceCase cases[] = {
        {"10 ms, firmware 100: time stamp at each whole 100 ms, before the measurement",
         "A-1.00",
         {CounterFrame(200, 10), DataFrame(0x03, 290), DataFrame(0x03, 300)},
         {Stamp(10), Meas(0x03, 290), Stamp(11), Meas(0x03, 300)},
         1100},
        {"10 ms, firmware 112: time stamp behind the measurement that ends the 100 ms",
         "A-1.12",
         {DataFrame(0x03, 89, 5), DataFrame(0x03, 99, 5)},
         {Meas(0x03, 89), Meas(0x03, 99), Stamp(6)}},
        // From firmware 111 on a frame carries the last ms of its interval.
        {"firmware 114 gets no made-up time stamps",
         "A-1.14",
         {DataFrame(0x03, 289), DataFrame(0x03, 299)},
         {Meas(0x03, 289), Meas(0x03, 299)}},
        {"intervals above 100 ms get none either",
         "A-1.00",
         {DataFrame(0x09, 0), DataFrame(0x09, 1000)},
         {Meas(0x09, 0), Meas(0x09, 1000)}},
        {"first frame after a restart off the interval grid",
         "A-1.00",
         {DataFrame(0x04, 37)},
         {TimeError(20, 37), Meas(0x04, 37)}},
        {"a gap in the sequence",
         "A-1.14",
         {DataFrame(0x04, 39), DataFrame(0x04, 79)},
         {Meas(0x04, 39), TimeError(59, 79), Meas(0x04, 79)}},
        {"a gap on a whole 100 ms: time stamp, then the error, then the measurement",
         "A-1.00",
         {DataFrame(0x04, 40), DataFrame(0x04, 100)},
         {Meas(0x04, 40), Stamp(1), TimeError(60, 100), Meas(0x04, 100)}},
        {"the sequence wraps at 20,000 ms",
         "A-1.14",
         {DataFrame(0x09, 18999), DataFrame(0x09, 19999), DataFrame(0x09, 999)},
         {Meas(0x09, 18999), Meas(0x09, 19999), Meas(0x09, 999)}},
        {"mode 6 at 1 ms: FPGA time 0 counts as 19,999",
         "A-1.14",
         {CounterFrame(0, 10), DataFrame(0x60, 19999), DataFrame(0x60, 0)},
         {Stamp(10), Meas(0x60, 19999), Meas(0x60, 0)},
         1099},
        {"a message restarts the sequence",
         "A-1.14",
         {DataFrame(0x04, 39), Message(0x7F51, "Measurement re-synchronized"), DataFrame(0x04, 99)},
         {Meas(0x04, 39), Bytes({0x7F, 0x51}) + "Measurement re-synchronized", Meas(0x04, 99)}},
        {"a change of the mode rate restarts the sequence",
         "A-1.14",
         {DataFrame(0x04, 39), DataFrame(0x05, 99)},
         {Meas(0x04, 39), Meas(0x05, 99)}},
    };
    for (const SequenceCase& c : cases) {
        Fixture f;
        // The firmware version decides which made-up stamps and checks apply, so it is taken
        // before the frames.
        f.TakeVersion(c.Firmware);
        std::string stream;
        for (const std::string& frame : c.Frames) stream += frame;
        // All frames of a row go in as one feed and are drained together.
        ASSERT_TRUE(f.Device->Feed(stream));
        std::vector<Step> expected;
        for (const std::string& r : c.Reports) expected.push_back({VQ_No_Err, r});
        EXPECT_EQ(Drain(*f.Reader), expected) << c.Name;
        if (c.DeviceMs != -2) {
            EXPECT_EQ(f.Reader->DeviceMs(), c.DeviceMs) << c.Name;
        }
    }
}

TEST(EspReading, RecoveryNoticeComesBeforeTheReport) {
    Fixture f;
    f.TakeVersion("A-1.14");
    ASSERT_TRUE(f.Device->Feed(DataFrame(0x09, 999)));
    f.Device->SetDeviceError(VQ_No_Err_Recovered, "device recovered");
    // The device's recovery notice is returned before the measurement that is already waiting in
    // the buffer.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err_Recovered, "device recovered"}));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Meas(0x09, 999)}));
}

TEST(EspReading, RecoveryOnAWhole100msKeepsTheOrder) {
    Fixture f;
    f.TakeVersion("A-1.00");
    ASSERT_TRUE(f.Device->Feed(CounterFrame(200, 10)));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Stamp(10)}));
    ASSERT_TRUE(f.Device->Feed(DataFrame(0x03, 300)));
    f.Device->SetDeviceError(VQ_No_Err_Recovered, "device recovered");
    // Between the notice and the measurement, the made-up Stamp(11) still comes first, so the
    // stamp stays ahead of the measurement at 300.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err_Recovered, "device recovered"}));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Stamp(11)}));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, Meas(0x03, 300)}));
}

// ==== Missing-data alarm

TEST(EspReading, HeartbeatRaisesTheAlarmOnceUntilDataComesBack) {
    Fixture f;
    f.TakeVersion("A-1.14");
    const int64_t now = int64_t(GetTickMs());
    // Moving FirstHeaderTick 6 s back makes the reader see more than 5 s without measurements.
    f.Reader->DeviceTime().FirstHeaderTick = now - 6000;
    ASSERT_TRUE(f.Device->Feed(CHeartbeat + CHeartbeat));
    // The first heartbeat gives the 0x7FF7 alarm and then its own report; HeartbeatReported stops
    // a second alarm.
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err,
                              Bytes({0x7F, 0xF7}) + "Device does not send measurement data: Please check reference!"}));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, CHeartbeatReport}));
    EXPECT_TRUE(f.Reader->DeviceTime().HeartbeatReported);
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, CHeartbeatReport})) << "no second alarm";
    EXPECT_TRUE(f.Log.Contains(".GetESPReport.Heartbeat: no measurement/timestamp received -> 7FF7"));

    // A measurement re-arms it; 5 s later without data the alarm comes again.
    ASSERT_TRUE(f.Device->Feed(DataFrame(0x09, 999)));
    EXPECT_EQ(f.Next().Data, Meas(0x09, 999));
    EXPECT_FALSE(f.Reader->DeviceTime().HeartbeatReported);
    // Set 5101 ms back, which is just over the 5 s with 100 ms to spare.
    f.Reader->DeviceTime().LastMeasurementTick = int64_t(GetTickMs()) - 5001 - 100;
    ASSERT_TRUE(f.Device->Feed(CHeartbeat));
    EXPECT_EQ(f.Next().Data.substr(0, 2), "\x7F\xF7");
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, CHeartbeatReport}));

    // Within 5 s of a measurement there is none.
    ASSERT_TRUE(f.Device->Feed(DataFrame(0x09, 1999) + CHeartbeat));
    EXPECT_EQ(f.Next().Data, Meas(0x09, 1999));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, CHeartbeatReport}));
}

TEST(EspReading, HeartbeatAlarmNamesTheReferenceClockAfterACounterZero) {
    Fixture f;
    // No version is taken here; the counter frame is read anyway and sets CounterZeroSeen.
    ASSERT_TRUE(f.Device->Feed(CounterFrame(0, 0)));
    f.Next();
    f.Reader->DeviceTime().FirstHeaderTick = int64_t(GetTickMs()) - 6000;
    ASSERT_TRUE(f.Device->Feed(CHeartbeat));
    EXPECT_EQ(f.Next().Data, Bytes({0x7F, 0xF7}) +
                                 "Device does not send measurement data: Please check reference clock and re-power!");
}

TEST(EspReading, ReferenceClockErrorSilencesTheAlarm) {
    Fixture f;
    // 0x7FF9 sets RefClockError, and while it is set a late heartbeat gives only its report.
    // 0x7FF8 clears it, and the alarm comes back.
    ASSERT_TRUE(f.Device->Feed(Message(0x7FF9, "ref") + CHeartbeat));
    EXPECT_EQ(f.Next().Data, Bytes({0x7F, 0xF9}) + "ref");
    EXPECT_TRUE(f.Reader->DeviceTime().RefClockError);
    f.Reader->DeviceTime().FirstHeaderTick = int64_t(GetTickMs()) - 6000;
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, CHeartbeatReport}));
    ASSERT_TRUE(f.Device->Feed(Message(0x7FF8, "ok") + CHeartbeat));
    f.Next();
    EXPECT_FALSE(f.Reader->DeviceTime().RefClockError);
    f.Reader->DeviceTime().FirstHeaderTick = int64_t(GetTickMs()) - 6000;
    EXPECT_EQ(f.Next().Data.substr(0, 2), "\x7F\xF7");
}

// ==== Damaged streams

TEST(EspReading, DamagedStreamGoldenSequence) {
    Fixture f;
    const std::string garbage = "0123456789abcdefghij";
    const std::string tooMany = EncodeTransmitFrame({.Type = 0x09, .ValueCount = 25});
    // The stream holds 20 bytes of junk, then a header saying 25 values cut to 16 bytes. Each
    // gives one VQ_Err_BadFormat step showing its first 16 bytes in hex, while the log names the
    // bytes skipped (20 and 16).
    const std::string stream =
        VersionFrame("A-1.14") + garbage + DataFrame(0x09, 999) + tooMany.substr(0, 16) + DataFrame(0x09, 1999) + "ZUB";
    ASSERT_TRUE(f.Device->Feed(stream));
    const std::vector<Step> steps = Drain(*f.Reader);
    // Version, two errors and two measurements make five steps.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].Data.substr(0, 2), "\x70\x01");
    EXPECT_EQ(steps[1],
              (Step{VQ_Err_BadFormat, "GetReport: Format error, no ESP frame: " + StrToHex(garbage.substr(0, 16))}));
    EXPECT_EQ(steps[2], (Step{VQ_No_Err, Meas(0x09, 999)}));
    EXPECT_EQ(steps[3],
              (Step{VQ_Err_BadFormat, "GetReport: Format error, no ESP frame: " + StrToHex(tooMany.substr(0, 16))}));
    EXPECT_EQ(steps[4], (Step{VQ_No_Err, Meas(0x09, 1999)}));
    // The start of a magic at the end waits for the rest of its frame.
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 3u);
    EXPECT_TRUE(f.Log.Contains(".GetESPReport.FormatError no magic, 20 bytes skipped"));
    EXPECT_TRUE(f.Log.Contains(".GetESPReport.FormatError ValueCount=25, 16 bytes skipped"));
}

TEST(EspReading, AnyChunkingDeliversTheSameReports) {
    // The reference is read from one whole feed: the version, Stamp(10), the 290 measurement,
    // Stamp(11), the 300 measurement and the heartbeat report make the six. Error steps for the
    // junk "xyz" and "ZUB2ZUB" are left out of the comparison.
    const std::string stream = VersionFrame("A-1.00") + CounterFrame(200, 10) + "xyz" + DataFrame(0x03, 290) +
                               "ZUB2ZUB" + DataFrame(0x03, 300) + CHeartbeat;
    std::vector<std::string> expected;
    {
        Fixture f;
        ASSERT_TRUE(f.Device->Feed(stream));
        for (const Step& s : Drain(*f.Reader))
            if (s.Result == VQ_No_Err) expected.push_back(s.Data);
    }
    ASSERT_EQ(expected.size(), 6u);
    // Chunk sizes run from single bytes to one large piece. The reader is drained after each
    // piece, so with chunk 1 every split point of every frame is exercised.
    for (size_t chunk : {1u, 5u, 16u, 17u, 100u}) {
        Fixture f;
        std::vector<std::string> got;
        for (size_t p = 0; p < stream.size(); p += chunk) {
            ASSERT_TRUE(f.Device->Feed(std::string_view(stream).substr(p, chunk)));
            for (const Step& s : Drain(*f.Reader))
                if (s.Result == VQ_No_Err) got.push_back(s.Data);
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
    }
}

TEST(EspReading, IncompleteFrameWaitsAndALostDeviceResetsTheChecks) {
    Fixture f;
    f.TakeVersion("A-1.14");
    const std::string frame = DataFrame(0x09, 0);
    ASSERT_TRUE(f.Device->Feed(frame.substr(0, 20)));
    EXPECT_EQ(f.Next(), (Step{VQ_No_Err, ""}));
    // The 20 bytes stay in the receive buffer until the rest of the frame arrives.
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 20u);
    f.Reader->DeviceTime().LastFPGATime = 40;
    // Closing the device returns its error and resets the FPGA-time check to -1 and
    // FirstHeaderTick to 0.
    f.Device->SetClosed(true, VQ_DeviceNotConnected, "gone");
    EXPECT_EQ(f.Next(), (Step{VQ_DeviceNotConnected, "gone"}));
    EXPECT_EQ(f.Reader->DeviceTime().LastFPGATime, -1);
    EXPECT_EQ(f.Reader->DeviceTime().FirstHeaderTick, 0);
    EXPECT_TRUE(f.Log.Contains(".GetESPReport.Header DeviceError("));
}

TEST(EspReading, DemoDataSwitchesToTheSimulatorFraming) {
    Fixture f;
    f.Device->SetDemoData(true);
    f.Next();
    // Demo data switch the report function to DemoGetReport on the next read.
    EXPECT_TRUE(f.Reader->GetReportFunction() == &R::DemoGetReport);
    EXPECT_TRUE(f.Log.Contains(".GetESPReport umschalten auf Demodaten"));
}

TEST(EspReading, FramesWrittenByATransportThreadArriveInOrder) {
    Fixture f;
    f.TakeVersion("A-1.14");
    f.Device->SetOpened(false);
    f.Device->SetBlockingIO(true);
    f.Device->SetReadTimeoutMs(20);
    f.Device->SetOpened(true);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The FPGA times run 999, 1999, up to 19999, then 999 again: one 1000 ms step each,
        // wrapping at 20,000, so no time errors come between the measurements.
        const uint16_t fpga = uint16_t(i % 20 * 1000 + 999);
        // Whole frames, as the transports write them, a few ms apart.
        f.Device->FeedAfter(i, DataFrame(0x09, fpga));
        expected.push_back(Meas(0x09, fpga));
    }
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until all 40 arrive or 20 s pass; empty results are reads that found nothing yet.
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        const Step s = f.Next();
        ASSERT_EQ(s.Result, VQ_No_Err) << s.Data;
        if (!s.Data.empty()) got.push_back(s.Data);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(f.Device->WaitFed());
}

TEST(EspReading, SteadyReadingAllocatesNothing) {
    Fixture f;
    f.TakeVersion("A-1.14");
    std::string stream;
    for (int i = 0; i < 100; ++i) stream += DataFrame(0x09, uint16_t(i % 20 * 1000 + 999));
    ASSERT_TRUE(f.Device->Feed(stream));
    std::string data;
    // The first read stays outside the counted span.
    ASSERT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    tAllocs = 0;
    tCountAllocs = true;
    // 99 more reads follow; the last gives the 100th frame, with FPGA time 99 % 20 × 1000 + 999 =
    // 19999.
    for (int i = 0; i < 99; ++i) f.Reader->GetReport(data);
    tCountAllocs = false;
    EXPECT_EQ(tAllocs, 0u);
    EXPECT_EQ(data, Meas(0x09, 19999));
}
