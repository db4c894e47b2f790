// The built-in simulator ("DemoData") as a host drives it: the built library loaded with
// dlopen, report lines polled with Multi_GetReport/Multi_GetReportEx (an empty line means
// nothing yet), commands through Multi_SendCommand, the simulator exports.
//
// The simulator writes its first time stamp one second after the opening; each test opens
// it once or twice and switches it to a fast gate right away, so that its read calls send
// the interval command within that first second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto& B = vqtest::Bytes;
constexpr auto& Hex = vqtest::ToHex;

int TaskCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// One line as Multi_GetReportEx delivered it.
struct Line {
    int32_t Result = 0;
    std::string Text;
    int64_t Ms = 0;

    bool Empty() const { return Text.empty(); }
    uint32_t Id() const {
        if (Text.size() < 4) return 0xFFFFFFFF;
        char* end = nullptr;
        const std::string head = Text.substr(0, 4);
        const unsigned long v = std::strtoul(head.c_str(), &end, 16);
        return *end == '\0' ? uint32_t(v) : 0xFFFFFFFF;
    }
    // A measurement line: a hexadecimal ID below 0x7000 followed by its fields.
    bool IsData() const { return Id() < 0x7000 && Text.size() > 4 && Text[4] == ';'; }
    bool IsStatus() const { return Text.rfind("7100: ", 0) == 0; }
    bool IsTimeStamp() const { return Text.rfind("7015;", 0) == 0; }
    int64_t TimeStamp() const { return std::atoll(Text.c_str() + 5); }

    // The fields after the ID (each ";" + 26 characters for measurement lines).
    std::vector<std::string> Fields() const {
        std::vector<std::string> r;
        size_t p = Text.find(';');
        while (p != std::string::npos) {
            const size_t q = Text.find(';', p + 1);
            r.push_back(Text.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1));
            p = q;
        }
        return r;
    }
    std::vector<double> Values() const {
        std::vector<double> r;
        for (std::string f : Fields()) {
            for (char& c : f)
                if (c == ',') c = '.';
            r.push_back(std::strtod(f.c_str(), nullptr));
        }
        return r;
    }
};

// A measurement field: right-aligned in 26 characters, whole part, separator, decimals.
::testing::AssertionResult FieldShape(const std::string& f, char separator, size_t decimals) {
    if (f.size() != 26) return ::testing::AssertionFailure() << "width " << f.size() << ": '" << f << "'";
    size_t i = f.find_first_not_of(' ');
    if (i == std::string::npos) return ::testing::AssertionFailure() << "blank field";
    if (f[i] == '-') ++i;
    const size_t sep = f.find(separator, i);
    if (sep == std::string::npos || sep == i)
        return ::testing::AssertionFailure() << "no whole part or separator: '" << f << "'";
    for (size_t k = i; k < f.size(); ++k)
        if (k != sep && (f[k] < '0' || f[k] > '9'))
            return ::testing::AssertionFailure() << "not a number: '" << f << "'";
    if (f.size() - sep - 1 != decimals)
        return ::testing::AssertionFailure() << f.size() - sep - 1 << " decimals: '" << f << "'";
    return ::testing::AssertionSuccess();
}

// A library with one source logging into a temporary folder. The simulator's status switch
// is process-wide: every test leaves it on.
class SimulatorHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.Missing(), 0);
        id = lib.CreateMultiSource();
        ASSERT_GE(id, 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(id, 1, "sim"), nullptr);
        lib.Multi_ConfigSimulator(1);
    }
    void TearDown() override {
        lib.Multi_CloseConnection(id);
        lib.Multi_ConfigSimulator(1);
    }

    std::string Log() const { return ReadFile(dir.Path() / "VQ_DLL_LOG_sim.txt"); }

    int32_t Open(const std::string& conn = "DemoData") {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", conn.c_str());
        return lib.Multi_OpenConnection(id, buf, 0);
    }

    struct Sent {
        int32_t Result;
        std::string Text; // the buffer after the call; meaningful when refused
    };
    Sent Send(const std::string& cmd) {
        char buf[1024] = {};
        std::memcpy(buf, cmd.data(), std::min(cmd.size(), sizeof buf));
        const int32_t r = lib.Multi_SendCommand(id, buf, int32_t(cmd.size()));
        return {r, r == 1 ? std::string() : std::string(buf)};
    }

    Line Read() {
        char buf[1024];
        Line l;
        l.Ms = -12345;
        l.Result = lib.Multi_GetReportEx(id, buf, &l.Ms);
        l.Text = buf;
        return l;
    }

    // Reads lines as fast as they come (a short pause only when none is there) until done
    // returns true for a non-empty line or the deadline passes. Every non-empty line is
    // appended to seen. Returns whether done said so.
    template <class Done> bool ReadUntil(Done done, std::vector<Line>& seen, int timeoutMs = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            Line l = Read();
            if (l.Empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            seen.push_back(std::move(l));
            if (done(seen.back())) return true;
        }
        return false;
    }
    template <class Done> bool ReadUntil(Done done, int timeoutMs = 10000) {
        std::vector<Line> seen;
        return ReadUntil(done, seen, timeoutMs);
    }

    // Checks the pacing over the lines read: from the first time stamp on, each completed
    // second holds 1000 / intervalMs measurement lines; a time stamp N carries the device
    // time N s and the j-th measurement after it N s + j x interval.
    void ExpectRateAndDeviceTime(const std::vector<Line>& lines, int intervalMs, int minSeconds) {
        int64_t stamp = -1;
        int dataInSecond = 0;
        int completedSeconds = 0;
        for (const Line& l : lines) {
            if (l.IsTimeStamp()) {
                if (stamp >= 0) {
                    EXPECT_EQ(dataInSecond, 1000 / intervalMs)
                        << "measurements between time stamps " << stamp << " and " << l.TimeStamp();
                    EXPECT_EQ(l.TimeStamp(), stamp + 1);
                    ++completedSeconds;
                }
                stamp = l.TimeStamp();
                EXPECT_EQ(l.Ms, stamp * 1000) << l.Text;
                dataInSecond = 0;
            } else if (l.IsData()) {
                ASSERT_GE(stamp, 0) << "measurement before the first time stamp: " << l.Text;
                EXPECT_EQ(l.Ms, stamp * 1000 + int64_t(dataInSecond) * intervalMs)
                    << "measurement " << dataInSecond << " after time stamp " << stamp;
                ++dataInSecond;
            }
        }
        EXPECT_GE(completedSeconds, minSeconds);
    }

    TempDir dir;
    HostLib lib;
    int32_t id = 0;
};

// The lines read: no read failed, and none of them is a data-check message, an overflow or a
// buffer-cleared report of the source.
void ExpectCleanStream(const std::vector<Line>& lines) {
    for (const Line& l : lines) {
        EXPECT_EQ(l.Result, 1) << l.Text;
        EXPECT_NE(l.Text.rfind("7F22", 0), 0u) << l.Text;
        EXPECT_NE(l.Text.rfind("7F23", 0), 0u) << l.Text;
        EXPECT_NE(l.Text.rfind("7022", 0), 0u) << l.Text;
    }
}

} // namespace

TEST_F(SimulatorHost, DefaultChannelsAtAFastGate) {
    ASSERT_EQ(Open(), 1);
    const int32_t serial = lib.Multi_GetSerialNumber(id);
    EXPECT_GT(serial, 0x10000000);
    EXPECT_LT(serial, 0x11000000);
    EXPECT_NE(lib.Multi_GetActualDevice(id), nullptr);
    EXPECT_EQ(lib.Multi_IsFileDevice(id), 0);
    EXPECT_EQ(lib.Multi_IsSerialDevice(id), 0);

    ASSERT_EQ(Send(B({0x21})).Result, 1); // gate index 1: 2 ms
    std::vector<Line> lines;
    ASSERT_TRUE(ReadUntil([](const Line& l) { return l.Text == "7015;4"; }, lines));
    ExpectCleanStream(lines);

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].Text, "7015;1");
    EXPECT_EQ(lines[0].Ms, 1000);
    ExpectRateAndDeviceTime(lines, 2, 3);

    // Each data period: the status report, the mode report once (the new gate), the values.
    std::vector<std::string> statusWords;
    int modeLines = 0, data = 0;
    bool statusPending = false;
    for (const Line& l : lines) {
        if (l.IsStatus()) {
            EXPECT_FALSE(statusPending) << "two status reports in one period";
            statusPending = true;
            statusWords.push_back(l.Text.substr(6));
        } else if (l.Text.rfind("7020", 0) == 0) {
            EXPECT_EQ(l.Text, "7020; $0100");
            EXPECT_EQ(data, 0) << "the mode report comes with the first data period";
            ++modeLines;
        } else if (l.IsData()) {
            EXPECT_TRUE(statusPending) << "measurement " << data << " without its status report";
            statusPending = false;
            ++data;
            ASSERT_EQ(l.Text.substr(0, 4), "0100");
            const std::vector<std::string> fields = l.Fields();
            ASSERT_EQ(fields.size(), 4u) << l.Text;
            for (const std::string& f : fields) EXPECT_TRUE(FieldShape(f, '.', 11)) << l.Text;
            // Phase mode: 10 MHz accumulate 20,000 cycles per 2 ms period from the mode change on.
            for (double v : l.Values()) EXPECT_NEAR(v, 20000.0 * data, 1e-3) << "measurement " << data;
        } else {
            EXPECT_TRUE(l.IsTimeStamp()) << "unexpected line " << l.Text;
        }
    }
    EXPECT_EQ(modeLines, 1);
    EXPECT_GE(data, 1500);
    ASSERT_GE(statusWords.size(), 2u);
    EXPECT_EQ(statusWords[0], "FFFFFFFE");
    EXPECT_EQ(statusWords[1], "FFFFFFFB");
}

TEST_F(SimulatorHost, TwentyFourChannelsWithDecimalCommaAndChannelSettings) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(lib.Multi_SetDecimalSeparator(id, ','), 1);
    ASSERT_EQ(Send(B({0x30})).Result, 1); // 24 channels
    ASSERT_EQ(Send(B({0x42})).Result, 1); // frequency mode
    ASSERT_EQ(Send(B({0x22})).Result, 1); // gate index 2: 5 ms
    // Channel 2 and channel 24 (beyond the default four) without noise, channel 3 with a
    // noise of 1000 Hz (1 in the reported kHz); indices outside 1..24 change nothing.
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 2, 5000000.0, 0.0), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 24, 2500000.0, 0.0), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 3, 2000000.0, 1000.0), 1);
    for (int32_t invalid : {0, 25, -1})
        EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, invalid, 1.0, 1.0), 1) << invalid;

    std::vector<Line> lines;
    ASSERT_TRUE(ReadUntil([](const Line& l) { return l.Text == "7015;3"; }, lines));
    ExpectCleanStream(lines);
    ExpectRateAndDeviceTime(lines, 5, 2);

    int data = 0;
    double sum3 = 0, sumSq3 = 0;
    bool modeSeen = false;
    for (const Line& l : lines) {
        if (l.Text.rfind("7020", 0) == 0) {
            EXPECT_EQ(l.Text, "7020; $2200");
            modeSeen = true;
        }
        if (!l.IsData()) continue;
        ++data;
        ASSERT_EQ(l.Text.substr(0, 5), "2200;");
        EXPECT_EQ(l.Text.find('.'), std::string::npos) << l.Text;
        const std::vector<std::string> fields = l.Fields();
        ASSERT_EQ(fields.size(), 24u) << l.Text;
        for (const std::string& f : fields) ASSERT_TRUE(FieldShape(f, ',', 15)) << l.Text;
        EXPECT_EQ(fields[1], "      5000,000000000000000");
        EXPECT_EQ(fields[23], "      2500,000000000000000");
        const std::vector<double> v = l.Values();
        for (size_t k = 0; k < v.size(); ++k) {
            if (k != 1 && k != 2 && k != 23) {
                EXPECT_NEAR(v[k], 10000.0, 1e-4) << "channel " << k + 1;
            }
        }
        sum3 += v[2];
        sumSq3 += v[2] * v[2];
    }
    EXPECT_TRUE(modeSeen);
    ASSERT_GE(data, 400);
    const double mean3 = sum3 / data;
    const double sd3 = std::sqrt(std::max(0.0, sumSq3 / data - mean3 * mean3));
    EXPECT_NEAR(mean3, 2000.0, 0.3);
    EXPECT_GT(sd3, 0.7);
    EXPECT_LT(sd3, 1.3);
}

// Channel settings no counter could produce still give measurement lines of the usual shape:
// every field 26 characters, a whole part too long for it cut to its first 26 characters.
TEST_F(SimulatorHost, ExtremeChannelSettingsKeepTheLineShape) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Send(B({0x42})).Result, 1); // frequency mode: each value is base / 1000
    ASSERT_EQ(Send(B({0x22})).Result, 1);
    const double nan = std::nan("");
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 1, 1e300, 0.0), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 2, nan, 0.0), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 3, 1e7, -HUGE_VAL), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 4, -2.5e21, 0.0), 1);
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", 1e300 / 1000.0); // every digit of the whole part

    int data = 0;
    std::vector<Line> lines;
    ASSERT_TRUE(ReadUntil(
        [&](const Line& l) {
            if (!l.IsData()) return false;
            ++data;
            EXPECT_EQ(l.Text.substr(0, 4), "2200");
            const std::vector<std::string> fields = l.Fields();
            EXPECT_EQ(fields.size(), 4u) << l.Text;
            for (const std::string& f : fields) EXPECT_EQ(f.size(), 26u) << l.Text;
            if (fields.size() == 4) {
                EXPECT_EQ(fields[0], std::string(digits, 26));
                EXPECT_EQ(fields[3], "-2500000000000000000.00000");
            }
            return data == 20;
        },
        lines));
    ExpectCleanStream(lines);
}

TEST_F(SimulatorHost, StatusReportsFollowTheSwitch) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Send(B({0x22})).Result, 1); // 5 ms
    int data = 0, status = 0;
    bool statusPending = false, missing = false;
    // Counts data lines and status lines; notes a data line without a status report before it.
    auto track = [&](const Line& l) {
        if (l.IsStatus()) {
            ++status;
            statusPending = true;
        } else if (l.IsData()) {
            ++data;
            missing = !statusPending;
            statusPending = false;
        }
    };
    auto reset = [&] { data = status = 0; };

    ASSERT_TRUE(ReadUntil([&](const Line& l) { return track(l), data == 50; }));
    EXPECT_EQ(status, 50);

    // Off: the periods already written keep their status report, the later ones have none.
    lib.Multi_ConfigSimulator(0);
    ASSERT_TRUE(ReadUntil([&](const Line& l) { return track(l), l.IsData() && missing; }));
    reset();
    ASSERT_TRUE(ReadUntil([&](const Line& l) { return track(l), data == 100; }));
    EXPECT_EQ(status, 0);

    lib.Multi_ConfigSimulator(1);
    ASSERT_TRUE(ReadUntil([&](const Line& l) { return track(l), l.IsStatus(); }));
    reset();
    status = 1; // the one just read, whose measurement comes next
    ASSERT_TRUE(ReadUntil([&](const Line& l) {
        track(l);
        EXPECT_FALSE(l.IsData() && missing) << "measurement " << data << " without status report";
        return data == 100;
    }));
    EXPECT_EQ(status, 100);
}

TEST_F(SimulatorHost, ChannelSettingsNeedASimulator) {
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id + 50, 1, 1.0, 0.0), 10);
    // No connection, then a file replay device: the source has no simulator.
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 1, 1.0, 0.0), 0);
    const std::string path = dir.Str() + "/replay_VQ_BinaryData.bin";
    std::ofstream(path, std::ios::binary) << std::string("\x00\x04\x70\x01\x00\x8F\xBF", 7);
    ASSERT_EQ(Open(path), 1);
    EXPECT_EQ(lib.Multi_IsFileDevice(id), 1);
    EXPECT_EQ(lib.Multi_ConfigSimulatorChannel(id, 1, 1.0, 0.0), 0);
    lib.Multi_CloseConnection(id);

    // Without a connection the capability checks answer 10 (on a simulator 12, see below).
    EXPECT_EQ(lib.Multi_SetQORCalibrationData(id, ""), 10);
    EXPECT_EQ(lib.Multi_ReadFHRData(id), 10);
    EXPECT_EQ(lib.Multi_SetFHRData(id, ""), 10);

    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find("ERROR: TSourceItem.ConfigSimulatorChannel: no simul device"); p != std::string::npos;
         p = log.find("ERROR: TSourceItem.ConfigSimulatorChannel: no simul device", p + 1))
        ++n;
    EXPECT_EQ(n, 2u);
}

// Every command of the simulator's command set, in one simulator, in an order that keeps
// the expected mode reports known. A command is checked twice: by the source's admission
// when it is sent (refused: 11 and the reason with the command in hexadecimal), and by the
// simulator when the next read call hands it over (refused: that read answers 11 with the
// simulator's reason). Commands that make the simulator report are followed until the report
// line arrives; commands that change the data are followed until a measurement line shows it.
TEST_F(SimulatorHost, EveryCommandThroughSendCommand) {
    struct Case {
        std::string Cmd;
        int32_t SendResult;
        std::string SendText; // the reason in the buffer when the admission refuses
        std::string ReadRefusal; // the simulator's reason, delivered by the read that sends it
        std::string Answer; // a line that must follow ("" = none)
        size_t Fields = 0; // when not 0: Answer is a measurement line's ID and ";", and
            // the line has this many fields
    };
    const std::string version = std::string("7001VERSION Simulator: 3.0 221214 / ") + lib.Multi_GetDLLVersion();
    const std::string write7E000 = B({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00, 1, 2, 3, 4, 5, 6, 7});
    const std::string write134 = B({0x85, 0x23, 0x00, 0x07, 0xE1, 0x00}) + std::string(128, '\x5A');
    // FHR block 4 of a memory image whose settings are all zero: 24 cleared entries.
    std::string emptyFHR = "7902; 0;0;0";
    for (int i = 1; i < 24; ++i) emptyFHR += "/0;0;0";
    const std::vector<Case> cases = {
        {B({0x22}), 1, "", "", "7020; $0200"}, // gate index 2 (5 ms)
        // Before the version report the hardware-feature word is 0: no 0x1n commands.
        {B({0x10, 1, 2, 3}), 11, "Ignore unknown command: 10010203", "", ""},
        {B({0x11}), 11, "Ignore unknown command: 11", "", ""},
        {B({0x01}), 1, "", "", version},
        {B({0x11}), 1, "", "", ""},
        {B({0x10, 1, 2, 3}), 1, "", "", ""},
        {B({0x10, 1, 2}), 11, "Ignore invalid command: 100102", "", ""},
        {B({0x10}), 11, "Ignore invalid command: 10", "", ""},
        {B({0x81}), 1, "", "", version}, // bit 7 set: the version command again
        {B({0x00}), 1, "", "", ""},
        {B({0x05}), 1, "", "", ""},
        {B({0x02}), 1, "", "", "7901"},
        {B({0x0F}), 1, "", "", "7F51"},
        {B({0x0A}), 1, "", "Unsupported command 0A", ""},
        {B({0x03, 0x04}), 1, "", "", emptyFHR},
        {B({0x03, 0x00}), 11, "Ignore invalid command: 0300", "", ""},
        {B({0x03, 0x05}), 11, "Ignore invalid command: 0305", "", ""},
        {B({0x03}), 11, "Ignore invalid command: 03", "", ""},
        {B({0x04}), 11, "Ignore unknown command: 04", "", ""},
        {B({0x30}), 1, "", "", "0200;", 24},
        {B({0x3B}), 1, "", "", "0200;", 11},
        {B({0x3F, 0x0C}), 1, "", "", "0200;", 12},
        {B({0x3F, 0x17}), 1, "", "", "0200;", 23},
        {B({0x31}), 1, "", "", "0200;", 1},
        {B({0x3F, 0x18}), 11, "Ignore invalid command: 3F18", "", ""},
        {B({0x3F, 0x0B}), 11, "Ignore invalid command: 3F0B", "", ""},
        {B({0x3F}), 11, "Ignore invalid command: 3F", "", ""},
        {B({0x3C}), 11, "Ignore unknown command: 3C", "", ""},
        {B({0x34}), 1, "", "", "0200;", 4},
        {B({0x43}), 1, "", "", "7020; $3200"},
        {B({0x43}), 1, "", "", "3200;", 4},
        {B({0x45}), 1, "", "", "7020; $5200"},
        {B({0x46}), 11, "Mode raw data not supported: 46", "", ""},
        {B({0x47}), 11, "Ignore unknown command: 47", "", ""},
        {B({0x48}), 11, "Ignore unknown command: 48", "", ""},
        {B({0x40}), 1, "", "", "7020; $0200"},
        {B({0x5E}), 1, "", "", "0210;", 4},
        {B({0x5F}), 1, "", "", "0220;", 4},
        {B({0x50}), 1, "", "", "0200;", 4},
        {B({0x51}), 1, "", "Unsupported scrambler command 51", ""},
        {B({0x5D}), 1, "", "Unsupported scrambler command 5D", ""},
        {B({0x2E}), 11, "Ignore unknown command: 2E", "", ""},
        {B({0x2F}), 11, "Ignore unknown command: 2F", "", ""},
        // 20 s: accepted; the next interval command follows before any data period.
        {B({0x2D}), 1, "", "", ""},
        {B({0x21}), 1, "", "", "7020; $0100"},
        {B({0xA2}), 1, "", "", "7020; $0200"}, // bit 7 set: taken as 0x22
        {B({0x61}), 11, "Ignore unknown command: 61", "", ""},
        {B({0x85, 0x24, 0x00}), 11, "Ignore invalid command: 852400", "", ""},
        {B({0x85}), 11, "Ignore invalid command: 85", "", ""},
        {write7E000, 11, "Command not supported, Firmware < 62: " + Hex(write7E000), "", ""},
        // The simulator's 134-byte memory write exceeds what the export takes.
        {write134, 11, "Invalid command length = 134, valid: 1..127", "", ""},
        {std::string(), 11, "Invalid command length = 0, valid: 1..127", "", ""},
    };

    TFHRSettings zero;
    std::memset(&zero, 0, sizeof zero);
    lib.Multi_SimulatorFHR(zero);
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(lib.Multi_GetHardFeature(id), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("command " + Hex(c.Cmd));
        const Sent s = Send(c.Cmd);
        ASSERT_EQ(s.Result, c.SendResult) << s.Text;
        EXPECT_EQ(s.Text, c.SendText);
        if (s.Result != 1) {
            EXPECT_EQ(lib.Multi_GetPendingCmdsCount(id), 0);
            continue;
        }
        // The read that hands the command over answers the simulator's refusal, if any.
        std::string refusal;
        ASSERT_TRUE(WaitUntil([&] {
            const Line l = Read();
            if (l.Result == 11) {
                refusal = l.Text;
            } else {
                EXPECT_EQ(l.Result, 1) << l.Text;
            }
            return lib.Multi_GetPendingCmdsCount(id) == 0;
        }));
        EXPECT_EQ(refusal, c.ReadRefusal);
        if (c.Answer.empty()) continue;
        std::vector<Line> seen;
        const bool found = ReadUntil(
            [&](const Line& l) {
                EXPECT_EQ(l.Result, 1) << l.Text;
                if (c.Fields == 0) return l.Text == c.Answer;
                return l.Text.rfind(c.Answer, 0) == 0 && l.Fields().size() == c.Fields;
            },
            seen, 5000);
        ASSERT_TRUE(found) << "no line " << c.Answer << " after " << seen.size()
                           << " lines, last: " << (seen.empty() ? std::string() : seen.back().Text);
    }
    // The version report told the source the simulator's features (model bit 0, bits 2 and 14).
    EXPECT_EQ(lib.Multi_GetHardFeature(id), 0x4005);
    EXPECT_EQ(lib.Multi_HasFRam(id), 1);
}

// Settings given with Multi_SimulatorFHR go into the process-wide memory image; the FHR
// block reads 03 01 to 03 04 bring them back, and the fourth block's line carries all 24
// entries in the source's number format.
TEST_F(SimulatorHost, FHRSettingsComeBackThroughTheMemoryImage) {
    static_assert(sizeof(TFHRSettings) == 976);
    TFHRSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.ErrorText = nullptr;
    for (int i = 0; i < 24; ++i) {
        settings.Entries[i].A = 5000000.125 + i;
        settings.Entries[i].B = 1000.5 * (i + 1);
        settings.Entries[i].Ratio = 1.0;
        settings.Entries[i].Enabled = i % 3 != 2;
    }
    settings.Entries[23].A = 0.0; // a zero is written as "0"
    settings.Count = 16;
    auto expected = [&](char separator) {
        auto num = [&](double v) {
            if (v == 0.0) return std::string("0");
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.12f", v);
            std::string s = buf;
            for (char& c : s)
                if (c == '.') c = separator;
            return s;
        };
        std::string s = "7902; ";
        for (int i = 0; i < 24; ++i) {
            if (i > 0) s += "/";
            const TVQ_FHRSetting& e = settings.Entries[i];
            s += num(e.A) + ";" + num(e.B) + ";" + (e.Enabled ? "1" : "0");
        }
        return s;
    };
    lib.Multi_SimulatorFHR(settings);

    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Send(B({0x22})).Result, 1);
    // The device-memory operations of real counters are not the simulator's.
    EXPECT_EQ(lib.Multi_SetQORCalibrationData(id, "1;2;3"), 12);
    EXPECT_EQ(lib.Multi_ReadFHRData(id), 12);
    EXPECT_EQ(lib.Multi_SetFHRData(id, "1;2;1"), 12);

    // Blocks 1 to 3 only fill the source's settings and give no line. A re-synchronisation
    // request sent behind each read is answered in the same period or a later one, so once
    // its line and the next measurement have arrived, the block has been read.
    for (int block = 1; block <= 3; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        ASSERT_EQ(Send(B({0x03, block})).Result, 1);
        ASSERT_EQ(Send(B({0x0F})).Result, 1);
        std::vector<Line> seen;
        bool resync = false;
        ASSERT_TRUE(ReadUntil(
            [&](const Line& l) {
                resync = resync || l.Text == "7F51";
                return resync && l.IsData();
            },
            seen));
        for (const Line& l : seen) EXPECT_NE(l.Text.rfind("7902", 0), 0u) << l.Text;
    }
    ASSERT_EQ(Send(B({0x03, 0x04})).Result, 1);
    std::vector<Line> seen;
    ASSERT_TRUE(ReadUntil([](const Line& l) { return l.Text.rfind("7902", 0) == 0; }, seen));
    EXPECT_EQ(seen.back().Text, expected('.'));

    // The entries stay with the source; block 4 again, now with a decimal comma.
    ASSERT_EQ(lib.Multi_SetDecimalSeparator(id, ','), 1);
    ASSERT_EQ(Send(B({0x03, 0x04})).Result, 1);
    seen.clear();
    ASSERT_TRUE(ReadUntil([](const Line& l) { return l.Text.rfind("7902", 0) == 0; }, seen));
    EXPECT_EQ(seen.back().Text, expected(','));
}

// Closing a running simulator while another host thread keeps reading: the close returns,
// reads that start after it find nothing, and the simulator's thread is gone. A second
// opening is a new simulator, closed in the middle of its first second.
TEST_F(SimulatorHost, CloseWhileRunningIsPromptAndLeavesNoThread) {
    // A sanitizer runtime starts a helper thread of its own with the process's first thread;
    // let that happen before counting.
    std::thread([] {}).join();
    const int tasksBefore = TaskCount();
    ASSERT_EQ(Open(), 1);
    const int32_t serial = lib.Multi_GetSerialNumber(id);
    ASSERT_EQ(Send(B({0x20})).Result, 1); // 1 ms

    std::atomic<bool> closed{false}, stop{false};
    std::atomic<int> lines{0}, readsAfterClose{0}, linesAfterClose{0};
    std::thread reader([&] {
        char buf[1024];
        while (!stop) {
            const bool after = closed.load();
            int64_t ms = 0;
            const int32_t r = lib.Multi_GetReportEx(id, buf, &ms);
            EXPECT_EQ(r, 1) << buf;
            if (buf[0] != '\0') {
                ++lines;
                if (after) ++linesAfterClose;
            }
            if (after) ++readsAfterClose;
            if (buf[0] == '\0') std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return lines.load() > 500; }));
    // The reader and the simulator's thread at least (an emulator may count its own
    // threads differently, so only one more is required).
    EXPECT_GT(TaskCount(), tasksBefore);

    auto closing = std::async(std::launch::async, [&] {
        lib.Multi_CloseConnection(id);
        closed = true;
    });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    closing.get();
    ASSERT_TRUE(WaitUntil([&] { return readsAfterClose.load() >= 100; }));
    stop = true;
    reader.join();
    EXPECT_EQ(linesAfterClose.load(), 0);

    EXPECT_EQ(lib.Multi_GetActualDevice(id), nullptr);
    EXPECT_EQ(lib.Multi_GetBufferAmount(id), 0);
    const Sent s = Send(B({0x01}));
    EXPECT_EQ(s.Result, 11);
    EXPECT_EQ(s.Text, "No connection, Command ignored: 01");
    EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= tasksBefore; })) << TaskCount() << " > " << tasksBefore;

    // A new opening is a new simulator; closing it before its first time stamp is prompt too.
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(lib.Multi_GetSerialNumber(id), serial + 1);
    closing = std::async(std::launch::async, [&] { lib.Multi_CloseConnection(id); });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    closing.get();
    EXPECT_EQ(Read().Text, "");
    EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= tasksBefore; })) << TaskCount() << " > " << tasksBefore;
}

// A login command sent to the simulator is queued, taken out by a read and refused by the
// simulator: every log line on its way shows the command masked, none its eight login bytes.
TEST_F(SimulatorHost, LoginBytesNeverReachTheLogOnTheirWayToTheDevice) {
    ASSERT_EQ(Open(), 1);
    const std::string login = B({0x85, 0x12, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
    ASSERT_EQ(Send(login).Result, 1);
    Line refused;
    ASSERT_TRUE(ReadUntil([&](const Line& l) {
        if (l.Result == 1) return false;
        refused = l;
        return true;
    }));
    // The host gets the simulator's reason, which shows the command masked as well.
    EXPECT_NE(refused.Text.find("8512****************"), std::string::npos) << refused.Text;
    const std::string log = Log();
    for (const char* line : {".SendCommand: add to CmdList=8512****************", ".BaseProcessCommand: cmd=8512****",
                             ".BaseProcessCommand: 8512**************** failed("})
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
    EXPECT_EQ(log.find(Hex(login.substr(2))), std::string::npos) << log;
    EXPECT_EQ(refused.Text.find(Hex(login.substr(2))), std::string::npos) << refused.Text;
}
