// The road of a report from a recorded stream to the host: order and device time of
// the lines, the end of a recording, repeated errors, version reports and the
// data-rate messages, all through the exports of the loaded library.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "RecordingSource.h"
#include "vq_version.h"

using vqtest::ReadFile;
namespace fs = std::filesystem;
using namespace vqtest::recording;

namespace {

std::string Stamp100ms(uint32_t count) { return Frame(0x7016, BE32(count)); }
std::string Stamp1s(uint32_t count) { return Frame(0x7015, BE32(count)); }

const std::string kVersionText = "VERSION ZUB: 123US CF 2024-01-01 / FPGA7 / 1234ABCD / x";
// The version line: a text without "User" whole, then the library's version.
const std::string kVersionLine = "7001" + kVersionText + " / " VQ_VERSION_TEXT;

// A frame whose checksum is one off.
std::string BadChecksum(uint16_t id, std::string_view payload) {
    std::string f = Frame(id, payload);
    f[f.size() - 2] = char(uint8_t(f[f.size() - 2]) ^ 0x01);
    return f;
}

class ReportRoad : public vqtest::RecordingSource {
protected:
    ReportRoad() : RecordingSource("road") {}

    // Reads up to and including the end of the recording (result 7), at most max reads.
    std::vector<Read> ReadAll(size_t max = 10000) {
        std::vector<Read> reads;
        while (reads.size() < max) {
            reads.push_back(Next());
            if (reads.back().result == 7) break;
        }
        return reads;
    }
};

} // namespace

TEST_F(ReportRoad, RecordedStreamComesOutInOrderWithDeviceTime) {
    const std::string stream = Frame(0x7001, kVersionText) + Measurement(0x2900) + Stamp100ms(36000) +
                               Measurements(0x2900, 3) + Stamp100ms(36005) + Measurement(0x2900) + Stamp1s(3601) +
                               Measurement(0x2900);
    const std::string path = WriteFile("road.bin", stream);
    ASSERT_EQ(Open(path), 1);
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(1), -1);

    const std::string meas = "2900;        0.0000000000000582";
    struct Expected {
        std::string line;
        int64_t ms;
    };
    const std::vector<Expected> expected = {
        {kVersionLine, -1}, // no time stamp yet
        {meas, -1}, // measurements before the first time stamp leave the time unknown
        {"7015; 3600", 3600000}, // a whole second of 100 ms steps reads as a one-second stamp
        {meas, 3600000}, // the first measurement keeps the stamp's time
        {meas, 3601000}, // then each adds the interval of gate index 9
        {meas, 3602000},
        {"7000;", 3600500}, // between whole seconds, without Send7016
        {meas, 3600500},
        {"7015; 3601", 3601000},
        {meas, 3601000},
    };
    const std::vector<Read> reads = ReadAll();
    ASSERT_EQ(reads.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        EXPECT_EQ(reads[i].result, 1);
        EXPECT_EQ(reads[i].line, expected[i].line);
        EXPECT_EQ(reads[i].ms, expected[i].ms);
    }
    // The end of the file: 7 with the device's text, the last device time.
    EXPECT_EQ(reads.back().result, 7);
    EXPECT_EQ(reads.back().line, "File " + path + " EOF reached");
    EXPECT_EQ(reads.back().ms, 3601000);
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(1), 123);

    // From then on every read finds no connection: an empty line, 1, no device time.
    for (int i = 0; i < 3; ++i) {
        const Read r = Next();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.line, "");
        EXPECT_EQ(r.ms, -1);
    }
    EXPECT_NE(Log().find("FileDeviceItem.SetEOF File " + path + " EOF reached"), std::string::npos);
}

// After the end of a recording the source holds no connection any more.
// The end of a recording is reported once with 7; the source keeps the ended
// connection (the host closes or reopens it) and later reads find nothing.
TEST_F(ReportRoad, EndOfFileIsReportedOnceAndLeavesTheSourceQuiet) {
    const std::string path = WriteFile("end.bin", Frame(0x7001, kVersionText) + Measurement(0x2900));
    ASSERT_EQ(Open(path), 1);
    ASSERT_NE(lib.Multi_GetActualDevice(1), nullptr);
    const std::vector<Read> reads = ReadAll();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].result, 7);
    const Read after = Next();
    EXPECT_EQ(after.result, 1);
    EXPECT_EQ(after.line, "");
    EXPECT_EQ(Next().line, "");
    EXPECT_EQ(lib.Multi_IsFileDevice(1), 1);
    lib.Multi_CloseConnection(1);
    EXPECT_EQ(lib.Multi_GetActualDevice(1), nullptr);
}

TEST_F(ReportRoad, RepeatedErrorTextIsDeliveredOnce) {
    const std::string bad1 = BadChecksum(0x7EFF, "one");
    const std::string bad2 = BadChecksum(0x7EFF, "two");
    for (const std::string* f : {&bad1, &bad2}) {
        const uint8_t chk = uint8_t((*f)[f->size() - 2]);
        ASSERT_TRUE(chk < 0xBC || chk > 0xBF) << "the broken checksum must not look like an escape";
    }
    // A good frame first, so that the recording is taken as USB data.
    const std::string stream =
        Frame(0x7001, kVersionText) + bad1 + bad2 + bad1 + Frame(0x7EFF, "ok") + bad2 + Frame(0x7EFF, "done");
    ASSERT_EQ(Open(WriteFile("errors.bin", stream)), 1);
    const std::vector<Read> reads = ReadAll(20);
    struct Expected {
        int32_t result;
        std::string line;
    };
    const std::vector<Expected> expected = {
        {1, kVersionLine},
        {0, "GetReport: CheckSum error"},
        {1, ""}, // the same text again is dropped
        {1, ""},
        {1, "7EFF: ok"},
        {0, "GetReport: CheckSum error"}, // a good report in between: the text is new again
        {1, "7EFF: done"},
    };
    ASSERT_GE(reads.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        EXPECT_EQ(reads[i].result, expected[i].result);
        EXPECT_EQ(reads[i].line, expected[i].line);
    }
    EXPECT_EQ(reads.back().result, 7);
    EXPECT_EQ(reads.size(), expected.size() + 1);
}

TEST_F(ReportRoad, VersionReportSetsFirmwareAndLogHeaders) {
    ASSERT_EQ(Open(WriteFile("version.bin", Measurement(0x2900) + Frame(0x7001, kVersionText) + Measurement(0x2900))),
              1);
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(1), -1);
    Read r = Next();
    ASSERT_EQ(r.line.rfind("2900;", 0), 0u) << r.line;
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(1), -1);
    r = Next();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.line, kVersionLine);
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(1), 123);
    EXPECT_EQ(lib.Multi_GetSerialNumber(1), 0x1234ABCD);

    // Logs opened from now on carry the version line as their first header line.
    ASSERT_EQ(lib.Multi_Debug(1, 1, "after"), nullptr);
    ASSERT_EQ(lib.Multi_DebugStream(1, 1, "after"), nullptr);
    auto thirdLine = [](const std::string& text) {
        size_t p = 0;
        for (int i = 0; i < 2 && p != std::string::npos; ++i) p = text.find("\r\n", p) + 2;
        const size_t end = text.find("\r\n", p);
        return end == std::string::npos ? std::string() : text.substr(p, end - p);
    };
    const std::string lib2 = ReadFile(dir.Path() / "VQ_DLL_LOG_after.txt");
    // The time and thread columns of a header line depend on the clock; the message
    // column does not.
    auto message = [](const std::string& line) { return line.size() < 22 ? line : line.substr(22); };
    EXPECT_EQ(message(thirdLine(lib2)), kVersionLine) << lib2;
    std::string streamLog;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("VQ_Stream_LOG_after", 0) == 0) streamLog = ReadFile(e.path());
    }
    ASSERT_FALSE(streamLog.empty());
    EXPECT_EQ(message(thirdLine(streamLog)), kVersionLine) << streamLog;
    EXPECT_EQ(lib.Multi_DebugStream(1, 0, "after"), nullptr);
}

// A version text without "User" reaches the host whole, without its line end.
TEST_F(ReportRoad, VersionLineWithoutUserKeepsTheWholeText) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"VERSION QOR: 39 CF 200101 / 190101.05\r\n", "7001VERSION QOR: 39 CF 200101 / 190101.05 / " VQ_VERSION_TEXT},
        {"VERSION ZUB: 7 CF D1 User3 / x\r\n", "7001VERSION ZUB: 7 CF D1 User3 / " VQ_VERSION_TEXT},
        {"AB", "7001AB / " VQ_VERSION_TEXT},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        ASSERT_EQ(Open(WriteFile("v" + std::to_string(i) + ".bin", Frame(0x7001, cases[i].text))), 1);
        const Read r = Next();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.line, cases[i].line);
        lib.Multi_CloseConnection(1);
    }
}

// The data-rate check: a mismatch at a 100 ms time stamp replaces that stamp's line; one at
// a whole second is kept and delivered by the next read as a text line of its own. The
// first mismatch after opening is never reported.
TEST_F(ReportRoad, DataRateMessagesFollowTheirTimeStamp) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> lines; // every line that is not a measurement, in order
    };
    const uint16_t gate1 = 0x2100; // 2 ms: 50 measurements per 100 ms
    const uint16_t gate9 = 0x2900; // 1 s: 10 time stamps per measurement
    std::string nineStamps;
    for (uint32_t n = 2; n <= 9; ++n) nineStamps += Stamp100ms(n);
    const std::vector<Case> cases = {
        {"gate 1",
         Frame(0x7001, kVersionText) + Measurements(gate1, 3) + Stamp100ms(1) + // mismatch not reported
             Measurements(gate1, 50) + Stamp100ms(2) + // clean
             Measurements(gate1, 48) + Stamp100ms(10) + // whole second: kept
             Measurements(gate1, 47) + Stamp100ms(11) + // in place of the stamp
             Measurements(gate1, 51) + Stamp100ms(12) + Frame(0x7EFF, "end"),
         {kVersionLine, "7000;", "7000;", "7015; 1", "7F22: Measurement missing: expected 50, found 48",
          "7F22: Measurement missing: expected 50, found 47", "7F22: Timestamp missing: expected 50, found 51",
          "7EFF: end"}},
        {"gate 9",
         Frame(0x7001, kVersionText) + Measurement(gate9) + Stamp100ms(1) + nineStamps + Stamp100ms(10) +
             Measurement(gate9) + Stamp100ms(11) + // clean: one measurement after ten stamps
             Stamp100ms(12) + Stamp100ms(13) + Stamp100ms(14) + Stamp100ms(15) + Measurement(gate9) +
             Stamp100ms(16) + // a measurement after five stamps
             Stamp100ms(17) + Stamp100ms(18) + Stamp100ms(19) + Stamp100ms(20) + Stamp100ms(21) + Stamp100ms(22) +
             Stamp100ms(23) + Stamp100ms(24) + Stamp100ms(25) + Stamp100ms(26) + // ten stamps without a measurement
             Frame(0x7EFF, "end"),
         {kVersionLine,
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7015; 1",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7F22: Timestamp missing: 1 measurements, found after 500ms",
          "7000;",
          "7000;",
          "7000;",
          "7015; 2",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7000;",
          "7F22: Measurement missing: expected 1, found 0 after 1s",
          "7EFF: end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(WriteFile(std::string(c.name) + ".bin", c.stream)), 1);
        const std::vector<Read> reads = ReadAll();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().result, 7);
        std::vector<std::string> lines;
        for (size_t i = 0; i + 1 < reads.size(); ++i) {
            EXPECT_EQ(reads[i].result, 1) << reads[i].line;
            if (reads[i].line.rfind("2", 0) != 0) lines.push_back(reads[i].line);
            // A kept message follows its whole-second line at once.
            if (reads[i].line.rfind("7015;", 0) == 0 && reads[i + 1].line.rfind("7F22:", 0) == 0) {
                EXPECT_EQ(reads[i + 1].ms, reads[i].ms);
            }
        }
        EXPECT_EQ(lines, c.lines);
        lib.Multi_CloseConnection(1);
    }
    // The first mismatch after opening is logged and dropped, in this order (the time and
    // thread columns in front of each line depend on timing).
    const std::string log = Log();
    const size_t failed =
        log.find("TSourceItem[1].CheckDataPerSecondCounter failed: Measurement missing: expected 50, found 0\r\n");
    ASSERT_NE(failed, std::string::npos);
    const size_t reset = log.find("CheckDataPerSecondCounter reset FirstCheckFlag and counter\r\n", failed);
    ASSERT_NE(reset, std::string::npos);
    EXPECT_NE(log.find("CheckDataPerSecondCounter ignore error message", reset), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].GetReport - Fehlermeldung aufbewahren: 7F22: Measurement missing: "
                       "expected 50, found 48"),
              std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].ProcessString: deliver ProcessStringReceived_ASCII=7F22: Measurement "
                       "missing: expected 50, found 48"),
              std::string::npos);
}
