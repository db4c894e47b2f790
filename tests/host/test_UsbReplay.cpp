// A binary recording of a USB counter's stream replayed through the exports gives the
// exact report lines and device times the counter's users see.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"

using vqtest::HostLib;
using vqtest::TempDir;

namespace {

// A USB report frame built by hand: escape count, length, escaped ID + payload +
// checksum, end byte 0xBF. The checksum makes length + bytes sum to 0 modulo 256.
std::string UsbFrame(const std::string& report) {
    // The length is the report size plus two, so a six-byte timestamp report gives 8; the checksum
    // is taken over this length and the unescaped report bytes.
    const uint8_t length = uint8_t(report.size() + 2);
    unsigned sum = length;
    for (char c : report) sum += uint8_t(c);
    // If the sum is already a multiple of 256, 256 - 0 truncates to 0 in uint8_t, so the zero-sum
    // rule still holds.
    const uint8_t checksum = uint8_t(256 - sum % 256);
    std::string body;
    uint8_t escapes = 0;
    auto put = [&](uint8_t b) {
        // Bytes 0xBC to 0xBF become 0xBC followed by b + 4; for example, 0xBF becomes 0xBC 0xC3.
        // The end byte then appears only at the frame's end.
        if (b >= 0xBC && b <= 0xBF) {
            body.push_back(char(0xBC));
            body.push_back(char(b + 4));
            ++escapes;
        } else {
            body.push_back(char(b));
        }
    };
    for (char c : report) put(uint8_t(c));
    put(checksum);
    std::string frame;
    frame.push_back(char(escapes));
    frame.push_back(char(length));
    frame += body;
    frame.push_back(char(0xBF));
    return frame;
}

std::string TimeStamp1s(uint32_t count) {
    // Report bytes 0x70 0x15 are followed by the count in big-endian order; count 1 gives 70 15 00
    // 00 00 01, which the library reports as "7015; 1".
    return std::string("\x70\x15", 2) + char(count >> 24) + char(count >> 16) + char(count >> 8) + char(count);
}

// Frequency report, gate index 3 (10 ms), 24 Coldfire values of exactly 1e7 Hz:
// M x 2^(15 - 35) / 10 with M = 1e8 x 2^20.
std::string Frequency24() {
    std::string r("\x23\x00", 2);
    const uint64_t m = 100000000ull << 20;
    for (int c = 0; c < 24; ++c) {
        // Each value takes seven bytes: a high nibble of 15, the mantissa's bits 48 to 51 (zero
        // here, since 1e8 << 20 fits in 47 bits), then six lower bytes. The report is 2 + 24 x 7 =
        // 170 bytes.
        r.push_back(char((15 << 4) | ((m >> 48) & 0x0F)));
        for (int shift = 40; shift >= 0; shift -= 8) r.push_back(char((m >> shift) & 0xFF));
    }
    return r;
}

} // namespace

TEST(UsbReplay, RecordedStreamGivesExactLinesAndDeviceTimes) {
    TempDir dir;
    std::string stream = UsbFrame(TimeStamp1s(1));
    for (int i = 0; i < 3; ++i) stream += UsbFrame(Frequency24());
    stream += UsbFrame(TimeStamp1s(2));
    const std::string path = dir.Str() + "/usb_VQ_BinaryData.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // library opens it.
    std::ofstream(path, std::ios::binary) << stream;

    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    char buf[1024];
    // Multi_OpenConnection takes a writable 1024-byte buffer, and the test prints that buffer if
    // the open fails.
    std::snprintf(buf, sizeof buf, "%s", path.c_str());
    ASSERT_EQ(lib.Multi_OpenConnection(id, buf, 0), 1) << buf;

    std::string field = ";     10000000.000000000000";
    std::string measurement = "2300";
    for (int c = 0; c < 24; ++c) measurement += field;
    const std::vector<std::string> expected = {"7015; 1", measurement, measurement, measurement, "7015; 2"};

    std::vector<std::string> lines;
    std::vector<int64_t> times;
    int32_t last = 1;
    // An empty line means no report was ready, so it is skipped; the 100-call bound stops the loop
    // if the five lines never arrive.
    for (int call = 0; call < 100 && lines.size() < expected.size(); ++call) {
        char line[1024];
        int64_t ms = -2;
        last = lib.Multi_GetReportEx(id, line, &ms);
        ASSERT_EQ(last, 1) << line;
        if (line[0]) {
            lines.emplace_back(line);
            times.push_back(ms);
        }
    }
    ASSERT_EQ(lines, expected);
    // The timestamp counts set the device time: count 1 gives 1000 ms and count 2 gives 2000 ms.
    // The frequency lines between them must not go back in time.
    EXPECT_EQ(times.front(), 1000);
    EXPECT_EQ(times.back(), 2000);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);

    // Then the end of the recording: result 7 once; later reads find nothing more.
    int32_t r = 1;
    for (int call = 0; call < 100 && r == 1; ++call) {
        char line[1024];
        r = lib.Multi_GetReport(id, line);
    }
    EXPECT_EQ(r, 7);
    // After the single result 7, each read returns 1 with an empty line.
    for (int call = 0; call < 3; ++call) {
        char line[1024];
        EXPECT_EQ(lib.Multi_GetReport(id, line), 1);
        EXPECT_STREQ(line, "");
    }
    lib.Multi_CloseConnection(id);
}

TEST(UsbReplay, DecimalSeparatorOfTheSource) {
    TempDir dir;
    const std::string path = dir.Str() + "/sep_VQ_BinaryData.bin";
    std::ofstream(path, std::ios::binary) << UsbFrame(Frequency24());
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    // The separator is set before the connection opens.
    ASSERT_EQ(lib.Multi_SetDecimalSeparator(id, ','), 1);
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", path.c_str());
    ASSERT_EQ(lib.Multi_OpenConnection(id, buf, 0), 1) << buf;
    std::string got;
    for (int call = 0; call < 50 && got.empty(); ++call) {
        char line[1024];
        lib.Multi_GetReport(id, line);
        got = line;
    }
    // The 31 characters are "2300" followed by the first 27-character field, with a comma in place
    // of the point.
    ASSERT_EQ(got.substr(0, 31), "2300;     10000000,000000000000");
    lib.Multi_CloseConnection(id);
}
