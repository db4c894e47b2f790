// Device time of the report reader: time stamps, measurement intervals, report-file
// lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::Bytes;
using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::UsbReport;

namespace {

// Each case builds a new fixture, so the device time starts unknown (-1) and the reader has seen
// no stamp.
struct Fixture {
    Fixture() {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Type = VQ_CDC;
        Device = std::make_shared<ScriptedDevice>(o);
        Reader = TVQ_ReportDevice::Create(Device);
    }
    // Each report in turn; the device time after each.
    std::vector<int64_t> Times(const std::vector<std::string>& reports) {
        std::vector<int64_t> out;
        for (const std::string& r : reports) {
            // Start position 1 is used for a report with nothing before its ID;
            // StartPositionSelectsTheId moves the position past bytes placed in front.
            Reader->CheckTimestamps(r, 1);
            out.push_back(Reader->DeviceMs());
        }
        return out;
    }
    // The same walk as Times, for report-file text lines, one line per call.
    std::vector<int64_t> TextTimes(const std::vector<std::string>& lines) {
        std::vector<int64_t> out;
        for (const std::string& l : lines) {
            Reader->CheckTimestampsTextReport(l);
            out.push_back(Reader->DeviceMs());
        }
        return out;
    }
    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// The count is big-endian: 36000 = 0x00008CA0 gives the bytes 00 00 8C A0.
std::string Count32(uint32_t v) {
    return Bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}
std::string Stamp100ms(uint32_t count) { return UsbReport(0x7016, Count32(count)); }
std::string Stamp1s(uint32_t count) { return UsbReport(0x7015, Count32(count)); }
// Bits 8-11 of the ID give the gate index and so the interval: 0x0900 is gate 9, 1000 ms.
std::string Meas(uint16_t id) { return UsbReport(id, Bytes({1, 2, 3, 4})); }

} // namespace

TEST(DeviceTime, TimeStampsAndMeasurements) {
    // Worked case 4: Stamp1s(0) sets 0 ms, and the first measurement after a stamp keeps that
    // time. Then 0x0D00 (gate 13) adds 20000, 0x0500 (gate 5) adds 50 and 0x0100 (gate 1) adds 2,
    // giving 20052.
    const struct {
        const char* Name;
        std::vector<std::string> Reports;
        std::vector<int64_t> Times;
    } cases[] = {
        {"100 ms stamp, then measurements at 1 s: the first keeps the stamp's time",
         {Stamp100ms(36000), Meas(0x0900), Meas(0x0900), Meas(0x0900)},
         {3600000, 3600000, 3601000, 3602000}},
        {"measurements before any stamp leave the time unknown",
         {Meas(0x0900), Meas(0x0900), Stamp1s(2), Meas(0x0900), Meas(0x0900)},
         {-1, -1, 2000, 2000, 3000}},
        {"a lost-data measurement counts like any other",
         {Stamp1s(1), Meas(0x8000), Meas(0x8000), Meas(0x0000)},
         {1000, 1000, 1001, 1002}},
        {"each measurement advances by its own interval",
         {Stamp1s(0), Meas(0x0000), Meas(0x0D00), Meas(0x0500), Meas(0x0100)},
         {0, 0, 20000, 20050, 20052}},
        {"a new stamp starts counting again",
         {Stamp1s(1), Meas(0x0900), Meas(0x0900), Stamp1s(10), Meas(0x0900), Meas(0x0900)},
         {1000, 1000, 2000, 10000, 10000, 11000}},
        {"gate indices 14 and 15 have no interval: the report counts, the time stays",
         {Stamp1s(1), Meas(0x0900), Meas(0x0E00), Meas(0x0F00), Meas(0x0900)},
         {1000, 1000, 1000, 1000, 2000}},
        {"bit 1 extends the gate index by 13: 1 becomes 14, which has no interval",
         {Stamp1s(1), Meas(0x0900), Meas(0x0102), Meas(0x0100)},
         {1000, 1000, 1000, 1002}},
        {"bit 1 with index 0 is index 13: 20 s", {Stamp1s(1), Meas(0x0900), Meas(0x0002)}, {1000, 1000, 21000}},
        {"messages change nothing",
         {Stamp1s(1), Meas(0x0900), UsbReport(0x7F21, "text"), UsbReport(0x7001, "VERSION"), Meas(0x0900)},
         {1000, 1000, 1000, 1000, 2000}},
        {"a stamp too short for its count leaves time and count",
         {Stamp1s(3), Meas(0x0900), UsbReport(0x7016, Bytes({0, 0, 9})), UsbReport(0x7015, ""), Meas(0x0900)},
         {3000, 3000, 3000, 3000, 4000}},
        {"reports shorter than an ID change nothing",
         {Stamp1s(3), std::string("\x09", 1), std::string(), Meas(0x0900)},
         {3000, 3000, 3000, 3000}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.Times(c.Reports), c.Times) << c.Name;
    }
}

TEST(DeviceTime, CounterAndTimeInSixtyFourBits) {
    // A 1 s stamp is held as ten 100 ms counts: 5000000 becomes Counter100ms 50000000 and
    // 5,000,000,000 ms. For 0xFFFFFFFF the 32-bit count wraps, since 0xFFFFFFFF × 10 leaves
    // 0xFFFFFFF6, while the 64-bit time holds 4,294,967,295,000 ms.
    const struct {
        std::string Report;
        uint32_t Counter;
        int64_t Ms;
    } cases[] = {
        {Stamp100ms(36000), 36000, 3600000},
        {Stamp1s(5000000), 50000000, 5000000000},
        {Stamp100ms(0xFFFFFFFF), 0xFFFFFFFF, 429496729500},
        // The 100 ms counter wraps; the time does not.
        {Stamp1s(0xFFFFFFFF), 0xFFFFFFF6, 4294967295000},
        {UsbReport(0xF016, Count32(7)), 7, 700}, // bit 15 is not part of the ID
    };
    for (const auto& c : cases) {
        Fixture f;
        // Preset to 5 so the assertion below shows that a stamp zeroes the count of measurements
        // since the last stamp.
        f.Reader->DeviceTime().MeasSinceTimestamp = 5;
        f.Reader->CheckTimestamps(c.Report, 1);
        EXPECT_EQ(f.Reader->DeviceTime().Counter100ms, c.Counter) << StrToHex(c.Report);
        EXPECT_EQ(f.Reader->DeviceMs(), c.Ms) << StrToHex(c.Report);
        EXPECT_EQ(f.Reader->DeviceTime().MeasSinceTimestamp, 0);
    }
}

TEST(DeviceTime, StartPositionSelectsTheId) {
    Fixture f;
    // The two bytes "ab" ahead of the ID shift its start to 3. At positions 0 and 99 the same
    // stamp is not read, and the time stays at 4000 ms.
    f.Reader->CheckTimestamps("ab" + Stamp1s(4), 3);
    EXPECT_EQ(f.Reader->DeviceMs(), 4000);
    f.Reader->CheckTimestamps(Stamp1s(9), 0);
    f.Reader->CheckTimestamps(Stamp1s(9), 99);
    EXPECT_EQ(f.Reader->DeviceMs(), 4000);
}

TEST(DeviceTime, ReSyncStartsTheTimeAtZero) {
    Fixture f;
    // A measurement with no stamp yet leaves the time unknown. After ReSync the first measurement
    // starts at 0, and each following 0x0900 adds 1000.
    EXPECT_EQ(f.Times({Meas(0x0900)}), std::vector<int64_t>{-1});
    f.Reader->ReSync();
    EXPECT_EQ(f.Times({Meas(0x0900), Meas(0x0900), Meas(0x0900)}), (std::vector<int64_t>{0, 1000, 2000}));
}

TEST(DeviceTime, LogLinesOnlyWithLowLevelLog) {
    Fixture f;
    f.Times({Stamp100ms(36000), Meas(0x0900)});
    // Without low-level logging the reader writes no CheckTimestamps lines.
    EXPECT_FALSE(f.Log.Contains("CheckTimestamps"));
    f.Device->SetLowLevelLog(true);
    f.Times({Stamp100ms(36000), Meas(0x0900), Meas(0x0900), Stamp1s(5000000)});
    f.TextTimes({"7016 36000", "0900 1;2"});
    // Millisecond values are logged with dots between thousands. The text-report measurement line
    // shows its interval as ms=1.000, while the time stays at the stamp's 3.600.000 because it is
    // the first measurement after that stamp.
    for (const char* line : {
             "TVQ_ReportDevice[0].CheckTimestamps 7016=36000 FDeviceMs=3.600.000",
             "TVQ_ReportDevice[0].CheckTimestamps Measurement ms=1.000 FDeviceMs=3.601.000",
             "TVQ_ReportDevice[0].CheckTimestamps 7015=5000000 FDeviceMs=5.000.000.000",
             "TVQ_ReportDevice[0].CheckTimestampsTextReport 7016=36000 FDeviceMs=3.600.000",
             "TVQ_ReportDevice[0].CheckTimestampsTextReport Measurement ms=1.000 FDeviceMs=3.600.000",
         })
        EXPECT_TRUE(f.Log.Contains(line)) << line;
}

TEST(DeviceTime, ReportFileLines) {
    // A line is a four-digit hex ID, in either case, followed after a space by the decimal count
    // or the measurement text. In the first case "0900" alone still counts, "8900" is gate 9 as
    // the first measurement after the 5 s stamp, and "0500 a" adds 50 ms to give 5050.
    const struct {
        const char* Name;
        std::vector<std::string> Lines;
        std::vector<int64_t> Times;
    } cases[] = {
        {"stamps and measurements",
         {"7016 36000", "0900 1.5;2.5", "0900 x", "0900", "7015 5", "8900 lost", "0500 a"},
         {3600000, 3600000, 3601000, 3602000, 5000, 5000, 5050}},
        {"the count is trimmed; lower-case hex IDs are IDs", {"7016   12  ", "0a00 x", "0a00 x"}, {1200, 1200, 3200}},
        {"lines without an ID change nothing",
         {"7015 2", "", "09", "xyz0 5", " 900 5", "0900 5"},
         {2000, 2000, 2000, 2000, 2000, 2000}},
        {"a count that is no number changes nothing",
         {"7015 2", "0900 a", "7016 abc", "7016 ", "7016", "7015 -5", "7015 99999999999", "0900 a"},
         {2000, 2000, 2000, 2000, 2000, 2000, 2000, 3000}},
        {"messages change nothing",
         {"7015 2", "0900 a", "7F21 text", "7001VERSION x", "0900 a"},
         {2000, 2000, 2000, 2000, 3000}},
    };
    // Some lines change nothing: a count that is negative, not a number, or above 32 bits like
    // 99999999999, and a line whose first four characters are no hex ID, such as " 900 5".
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.TextTimes(c.Lines), c.Times) << c.Name;
    }
    Fixture f;
    f.TextTimes({"7016 abc"});
    // An unparseable count is also logged as an error that quotes the whole line.
    EXPECT_TRUE(f.Log.Contains("ERROR: TVQ_ReportDevice[0].CheckTimestampsTextReport invalid count: 7016 abc"));
}

TEST(DeviceTime, IntervalTable) {
    // MeasurementIntervalMs takes the whole ID: bit 15, bits 13-14 and the low-byte bits other
    // than bit 1 (0x00F1) leave the result unchanged.
    const int32_t expected[16] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, -1, -1};
    for (uint16_t g = 0; g < 16; ++g) {
        EXPECT_EQ(TVQ_ReportDevice::MeasurementIntervalMs(uint16_t(g << 8)), expected[g]) << g;
        EXPECT_EQ(TVQ_ReportDevice::MeasurementIntervalMs(uint16_t(0x8000 | 0x6000 | g << 8 | 0x00F1)), expected[g])
            << g;
    }
    // Bit 1 adds 13 to the index. With index 0 that gives 13, which is 20000 ms; with any index
    // from 1 up, the sum is 14 or more and there is no interval.
    EXPECT_EQ(TVQ_ReportDevice::MeasurementIntervalMs(0x0002), 20000);
    for (uint16_t g = 1; g < 16; ++g)
        EXPECT_EQ(TVQ_ReportDevice::MeasurementIntervalMs(uint16_t(g << 8 | 0x0002)), -1) << g;
}
