// Two library instances on loopback, as two hosts would run them: instance A (the
// library file) runs the simulator with a TCP server, instance B (the second deliverable,
// a file of its own and so a library instance of its own) reads A through "TCP:" and
// "ARCHIVE:" sources and through the TCP log exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::OpenConnection;
using vqtest::ReadFile;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

class TwoInstances : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.Loaded()) << a.Error();
        ASSERT_TRUE(b.Loaded()) << b.Error();
        ASSERT_NE(a.Handle(), b.Handle());
        sa = a.CreateMultiSource();
        sb = b.CreateMultiSource();
        ASSERT_EQ(a.Multi_SetOutputPath(sa, dir.Str().c_str()), nullptr);
        ASSERT_EQ(b.Multi_SetOutputPath(sb, dir.Str().c_str()), nullptr);
        ASSERT_EQ(a.Multi_Debug(sa, 1, "A"), nullptr);
        ASSERT_EQ(b.Multi_Debug(sb, 1, "B"), nullptr);
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
        ASSERT_EQ(a.Multi_SetupArchive(sa, archive), 1);
    }
    void TearDown() override {
        b.Multi_CloseTcpLog(sb);
        b.Multi_CloseConnection(sb);
        a.Multi_CloseConnection(sa);
        a.Multi_StopTcpServer(sa);
    }
    uint16_t StartServer(uint16_t wanted = 0) {
        uint16_t p = wanted;
        EXPECT_EQ(a.Multi_StartTcpServer(sa, &p), 1);
        return p;
    }
    static std::string Read(HostLib& lib, int32_t id, int32_t* result = nullptr) {
        char buf[1024];
        const int32_t r = lib.Multi_GetReport(id, buf);
        if (result) *result = r;
        return buf;
    }
    std::string LogB() const { return ReadFile(dir.Path() / "VQ_DLL_LOG_B.txt"); }

    // Reads A and B in turn until B has `count` lines; returns A's and B's lines.
    void Pump(size_t count, std::vector<std::string>& fromA, std::vector<std::string>& fromB) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string la = Read(a, sa);
                if (!la.empty()) fromA.push_back(la);
                const std::string lb = Read(b, sb);
                if (!lb.empty()) fromB.push_back(lb);
                return fromB.size() >= count;
            },
            30000))
            << fromB.size();
    }

    TempDir dir;
    HostLib a{VQ_LIB_PATH};
    HostLib b{VQ_LIB_CDECL_PATH};
    int32_t sa = 0;
    int32_t sb = 0;
};

// B's lines are A's, in A's order, without a gap.
void ExpectRunOf(const std::vector<std::string>& fromA, const std::vector<std::string>& fromB) {
    ASSERT_FALSE(fromB.empty());
    auto it = std::find(fromA.begin(), fromA.end(), fromB.front());
    ASSERT_NE(it, fromA.end()) << fromB.front();
    for (const std::string& l : fromB) {
        ASSERT_NE(it, fromA.end());
        EXPECT_EQ(*it++, l);
    }
}

TEST_F(TwoInstances, LiveLinesOfTheOtherInstanceThroughATcpSource) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(port), false, &text), 1) << text;
    std::vector<std::string> fromA, fromB;
    Pump(10, fromA, fromB);
    ExpectRunOf(fromA, fromB);
    // Commands never reach the server.
    char cmd[1024] = {0x01};
    EXPECT_NE(b.Multi_SendCommand(sb, cmd, 1), 1);

    // Application data from B reaches A's host through A's report read.
    char data[1024] = "hello A";
    ASSERT_EQ(b.Multi_TcpAppData(sb, data), 1) << data;
    EXPECT_STREQ(data, "OK");
    EXPECT_TRUE(WaitUntil([&] { return Read(a, sa) == "7F40; hello A"; }));
}

TEST_F(TwoInstances, ServerRestartIsReportedAndTheSourceOpensAgain) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    const std::string conn = "TCP:127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(OpenConnection(b, sb, conn), 1);
    std::vector<std::string> fromA, fromB;
    Pump(5, fromA, fromB);
    ASSERT_EQ(a.Multi_StopTcpServer(sa), 1);
    int32_t result = 1;
    ASSERT_TRUE(WaitUntil([&] {
        Read(b, sb, &result);
        return result == 4; // the server is down
    }));
    EXPECT_NE(LogB().find("TCP-Server has closed"), std::string::npos);
    // A starts again on the same port; B opens again and reads on.
    ASSERT_EQ(StartServer(port), port);
    ASSERT_EQ(OpenConnection(b, sb, conn), 1);
    fromA.clear();
    fromB.clear();
    Pump(10, fromA, fromB);
    ExpectRunOf(fromA, fromB);
}

// A plain socket from a chosen local address to port on 127.0.0.1.
int ConnectFrom(const std::string& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TwoInstances, AStrangerOnTheDataPortIsIgnored) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    ASSERT_EQ(OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(port)), 1);
    std::vector<std::string> fromA, fromB;
    Pump(3, fromA, fromB);
    // B's data port, from B's log.
    const std::string log = LogB();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("TcpReceiver\\.Server started on port: (\\d+)")));
    const uint16_t dataPort = uint16_t(std::stoi(m[1].str()));
    for (const std::string from : {"127.0.0.2", "127.0.0.1"}) {
        const int fd = ConnectFrom(from, dataPort);
        ASSERT_GE(fd, 0);
        const std::string fake = "VQ-TCP-SERVER-AUTH\r\n7777;FAKE\r\n";
        ASSERT_EQ(::send(fd, fake.data(), fake.size(), MSG_NOSIGNAL), ssize_t(fake.size()));
        ::close(fd);
    }
    Pump(fromB.size() + 8, fromA, fromB);
    ExpectRunOf(fromA, fromB);
    for (const std::string& l : fromB) EXPECT_EQ(l.find("FAKE"), std::string::npos);
    int32_t result = 0;
    Read(b, sb, &result);
    EXPECT_NE(result, 4);
}

// An archive record of the store: start and end (binary64), length (32 bits), data;
// little-endian.
std::string Record(double start, double end, const std::string& data) {
    std::string out(20, '\0');
    std::memcpy(out.data(), &start, 8);
    std::memcpy(out.data() + 8, &end, 8);
    const uint32_t n = uint32_t(data.size());
    std::memcpy(out.data() + 16, &n, 4);
    return out + data;
}

// Days since 1899-12-30 of 2024-03-26 (whole day), plus hours.
constexpr double CDay = 45377.0;
double At(int hour, int minute) { return CDay + hour / 24.0 + minute / 1440.0; }

TEST_F(TwoInstances, ArchiveSpanAcrossHoursWithAnHourWithoutData) {
    const uint16_t port = StartServer();
    const std::filesystem::path folder = dir.Path() / "archive" / std::to_string(port) / "MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    // Stored lines: length byte, then a text-free message report (ID 0x7F00 .. ).
    auto line = [](uint8_t tag) {
        const std::string report = std::string("\x7F\x10", 2) + std::string(4, char(tag));
        return std::string(1, char(report.size())) + report;
    };
    std::ofstream(folder / "20240326_100000.dat", std::ios::binary)
        << Record(At(10, 1), At(10, 2), line(1) + line(2)) << Record(At(10, 30), At(10, 31), line(3));
    // 11:00 has no file.
    std::ofstream(folder / "20240326_120000.dat", std::ios::binary)
        << Record(At(12, 5), At(12, 6), line(4)) << Record(At(12, 50), At(12, 51), line(5));
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "ARCHIVE:127.0.0.1:" + std::to_string(port) + " 20240326_100000;20240326_123000",
                             false, &text),
              1)
        << text;
    std::vector<std::string> lines;
    std::string trace;
    int32_t result = 1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string l = Read(b, sb, &result);
            if (!l.empty() && result == 1) lines.push_back(l);
            if (result != 1 || !l.empty()) trace += std::to_string(result) + ":" + l + "|";
            return result == 7;
        },
        30000))
        << trace;
    // Four reports up to 12:30; the one at 12:50 lies after the end.
    EXPECT_EQ(lines.size(), 4u);
    const std::string log = LogB();
    EXPECT_NE(log.find("TcpReceiver.GetArchiveData next time stamp=20240326_110000"), std::string::npos);
    EXPECT_NE(log.find("TcpReceiver.GetArchiveData next time stamp=20240326_120000"), std::string::npos);
    EXPECT_NE(log.find("TcpReceiver all archive data received"), std::string::npos);
}

TEST_F(TwoInstances, TcpLogOfTheOtherInstance) {
    const uint16_t port = StartServer();
    a.Multi_TcpReportLog(sa, "before", 7); // makes the log type available
    char ip[1024];
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
    ASSERT_EQ(b.Multi_OpenTcpLog(sb, ip, "USERLOG2"), 1) << ip;
    a.Multi_TcpReportLog(sa, "first", 7);
    a.Multi_TcpReportLog(sa, "second", 7);
    std::vector<std::string> got;
    ASSERT_TRUE(WaitUntil([&] {
        char line[1024];
        if (b.Multi_GetTcpLog(sb, line) == 1 && line[0]) got.push_back(line);
        return got.size() >= 2 && got.back() == "second";
    }));
    EXPECT_EQ(got.back(), "second");

    // Application data through the TCP log's receiver.
    char data[1024] = "to A";
    ASSERT_EQ(b.Multi_TcpAppData(sb, data), 1) << data;
    EXPECT_STREQ(data, "OK");

    // A time pattern is the library's own: printf or strftime signs are plain text.
    b.Multi_CloseTcpLog(sb);
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
    ASSERT_EQ(b.Multi_OpenTcpLogTime(sb, ip, "USERLOG2", "%s%n%x '%d' hh"), 1) << ip;
    a.Multi_TcpReportLog(sa, "timed", 7);
    std::string timed;
    ASSERT_TRUE(WaitUntil([&] {
        char line[1024];
        if (b.Multi_GetTcpLog(sb, line) == 1 && std::strstr(line, "timed")) timed = line;
        return !timed.empty();
    }));
    EXPECT_TRUE(std::regex_match(timed, std::regex("%\\d{1,2}%\\d{1,2}%x %d \\d\\d timed"))) << timed;

    // The server goes: the log hands on the end, then the reason, once.
    a.Multi_StopTcpServer(sa);
    std::string reason;
    ASSERT_TRUE(WaitUntil([&] {
        char line[1024];
        if (b.Multi_GetTcpLog(sb, line) == 4) reason = line;
        return !reason.empty();
    }));
    EXPECT_EQ(reason, "TCP-Server has closed");
    char after[1024];
    EXPECT_EQ(b.Multi_GetTcpLog(sb, after), 1);

    // A refused pattern and a server nobody runs.
    std::string longPattern(100, 'h');
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
    EXPECT_EQ(b.Multi_OpenTcpLogTime(sb, ip, "USERLOG2", longPattern.c_str()), 0);
    EXPECT_EQ(std::string(ip), "Invalid time format string=" + longPattern);
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
    EXPECT_EQ(b.Multi_OpenTcpLog(sb, ip, "USERLOG2"), 0);
    EXPECT_EQ(std::string(ip).rfind("TcpReceiver.SocketError(111): ", 0), 0u) << ip;
    char line[1024];
    EXPECT_EQ(b.Multi_GetTcpLog(sb, line), 1);
    EXPECT_STREQ(line, "");
}

} // namespace
