// Two library instances on loopback, as two hosts would run them: instance A (the
// library file) runs the simulator with a TCP server, instance B (the second deliverable,
// a file of its own and so a library instance of its own) reads A through "TCP:" and
// "ARCHIVE:" sources and through the TCP log exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "RefusingPort.h"
#include "ScriptedTcpServer.h"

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

    // Reads B's archive source until it reports the end (result 7): its lines, and every
    // answer in trace. False when the end does not come.
    bool ReadArchive(std::vector<std::string>& lines, std::string& trace) {
        int32_t result = 1;
        return WaitUntil(
            [&] {
                const std::string l = Read(b, sb, &result);
                if (!l.empty() && result == 1) lines.push_back(l);
                if (result != 1 || !l.empty()) trace += std::to_string(result) + ":" + l + "|";
                return result == 7;
            },
            30000);
    }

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

// A stopped server is told once: 4 with "TCP-Server has closed" when the connection
// ends, and nothing more when the source closes itself for the same reason about 10 s
// later (without data); later reads give 1 with an empty line.
TEST_F(TwoInstances, ServerStopIsToldOnceAlsoWhenTheSourceClosesItself) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    ASSERT_EQ(OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(port)), 1);
    std::vector<std::string> fromA, fromB;
    Pump(3, fromA, fromB);
    ASSERT_EQ(a.Multi_StopTcpServer(sa), 1);
    std::vector<std::string> told;
    auto readB = [&] {
        int32_t result = 1;
        const std::string l = Read(b, sb, &result);
        if (result != 1) told.push_back(std::to_string(result) + ":" + l);
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            readB();
            return LogB().find("TVQ_TcpDevice.CheckDeviceClosed: close connection") != std::string::npos;
        },
        60000))
        << "the source never closed itself";
    for (int i = 0; i < 5; ++i) readB();
    EXPECT_EQ(told, std::vector<std::string>{"4:TCP-Server has closed"});
}

// A data connection that ends is told once, when it ends, whether the server closes it
// (4) or a socket error ends it (0, a reset): the source closes itself about 10 s later for
// that same reason without telling it again. Opened anew, the source tells its next loss
// once again.
TEST_F(TwoInstances, ADataConnectionEndIsToldOnceAlsoWhenTheSourceClosesItself) {
    vqtest::ScriptedTcpServer server("2001;1.5\r\n");
    const std::string conn = "TCP:127.0.0.1:" + std::to_string(server.Port());
    struct Row {
        const char* Name;
        bool Reset;
        std::string Told;
    };
    const std::string resetText = "0:TcpReceiver.ServerExecuteLine.SocketException: Connection reset by peer";
    const Row rows[] = {
        {"reset", true, resetText},
        {"reset after opening anew", true, resetText},
        {"closed after opening anew", false, "4:TCP-Server has closed"},
    };
    const std::string closedItself = "TVQ_TcpDevice.CheckDeviceClosed: close connection";
    auto count = [](const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const size_t closedBefore = count(LogB(), closedItself);
        std::string text;
        ASSERT_EQ(OpenConnection(b, sb, conn, false, &text), 1) << text;
        int32_t result = 0;
        ASSERT_TRUE(WaitUntil([&] { return !Read(b, sb, &result).empty() && result == 1; }, 30000));
        ASSERT_TRUE(server.DataUp());
        server.EndData(row.Reset);
        std::vector<std::string> told;
        auto readB = [&] {
            const std::string l = Read(b, sb, &result);
            if (result != 1) told.push_back(std::to_string(result) + ":" + l);
        };
        ASSERT_TRUE(WaitUntil(
            [&] {
                readB();
                return count(LogB(), closedItself) > closedBefore;
            },
            60000))
            << "the source never closed itself";
        for (int i = 0; i < 5; ++i) readB();
        EXPECT_EQ(told, std::vector<std::string>{row.Told});
    }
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

// True when the peer closes fd within timeoutMs (what arrives before is dropped).
bool ClosedWithin(int fd, int timeoutMs) {
    return WaitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) return false;
            char buf[256];
            return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        },
        timeoutMs);
}

uint16_t DataPortOf(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("TcpReceiver\\.Server started on port: (\\d+)"))) return 0;
    return uint16_t(std::stoi(m[1].str()));
}

TEST_F(TwoInstances, StrangersThatNeverAuthenticateAreClosed) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    ASSERT_EQ(OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(port)), 1);
    std::vector<std::string> fromA, fromB;
    Pump(3, fromA, fromB);
    const uint16_t dataPort = DataPortOf(LogB());
    ASSERT_NE(dataPort, 0);
    // Three strangers: one silent, one with a line that is no authentication, one from
    // the server's own address.
    std::vector<int> strangers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) strangers.push_back(ConnectFrom(from, dataPort));
    for (int fd : strangers) ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(strangers[1], "hello\r\n", 7, MSG_NOSIGNAL), 7);
    for (int fd : strangers) {
        EXPECT_TRUE(ClosedWithin(fd, 60000)) << "a connection without authentication keeps its slot";
        ::close(fd);
    }
    EXPECT_NE(LogB().find("no AUTH-String within"), std::string::npos);
    // The data connection is left as it was.
    Pump(fromB.size() + 5, fromA, fromB);
    ExpectRunOf(fromA, fromB);
}

// A management port scripted by the test: each connection gets one line read and, once
// the test lets it, the reply "OK".
class ScriptedManagement {
public:
    ScriptedManagement() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        (void)::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(FListen, 8);
        (void)::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
        FPort = ntohs(addr.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~ScriptedManagement() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    uint16_t Port() const { return FPort; }
    // The first request line (empty until it came).
    std::string First() {
        std::lock_guard<std::mutex> g(FLock);
        return FFirst;
    }
    void ReleaseFirst() { FRelease = true; }

private:
    void Run() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(FListen, nullptr, nullptr);
            if (c < 0) continue;
            std::string line;
            char ch = 0;
            while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
            bool first = false;
            {
                std::lock_guard<std::mutex> g(FLock);
                if (FFirst.empty()) FFirst = line.empty() ? "?" : line, first = true;
            }
            while (first && !FRelease && !FStop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            (void)!::send(c, "OK\r\n", 4, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRelease{false};
    std::mutex FLock;
    std::string FFirst;
    std::thread FThread;
};

TEST_F(TwoInstances, StrangerAuthenticatingBeforeTheServerConnectsBackIsNotTheDataConnection) {
    ScriptedManagement server;
    std::string text;
    int32_t opened = -1;
    std::thread open([&] { opened = OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(server.Port())); });
    // The CONNECT is waiting for its reply: the receiver awaits the authentication line.
    ASSERT_TRUE(WaitUntil([&] { return !server.First().empty(); }));
    const std::string connect = server.First();
    ASSERT_EQ(connect.rfind("CONNECT 127.0.0.1:", 0), 0u) << connect;
    const uint16_t dataPort = uint16_t(std::stoi(connect.substr(18)));
    const int stranger = ConnectFrom("127.0.0.2", dataPort);
    ASSERT_GE(stranger, 0);
    const std::string fake = "VQ-TCP-SERVER-AUTH\r\n7777;FAKE\r\n";
    ASSERT_EQ(::send(stranger, fake.data(), fake.size(), MSG_NOSIGNAL), ssize_t(fake.size()));
    // The receiver has judged the stranger's line one way or the other.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = LogB();
            return log.find("CheckPeer FALSE") != std::string::npos ||
                   log.find("AUTH-String received") != std::string::npos;
        },
        30000));
    // Now the server connects back from its own address.
    const int real = ConnectFrom("127.0.0.1", dataPort);
    ASSERT_GE(real, 0);
    const std::string lines = "VQ-TCP-SERVER-AUTH\r\n7F40; real\r\n";
    ASSERT_EQ(::send(real, lines.data(), lines.size(), MSG_NOSIGNAL), ssize_t(lines.size()));
    server.ReleaseFirst();
    open.join();
    ASSERT_EQ(opened, 1);
    std::vector<std::string> got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string l = Read(b, sb);
            if (!l.empty()) got.push_back(l);
            return !got.empty() && (got.back() == "7F40; real" || got.back().find("FAKE") != std::string::npos);
        },
        30000));
    EXPECT_EQ(got.back(), "7F40; real");
    for (const std::string& l : got) EXPECT_EQ(l.find("FAKE"), std::string::npos);
    b.Multi_CloseConnection(sb);
    ::close(stranger);
    ::close(real);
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

// A stored line of a time-stamp report (ID 0x7015) with the count `count`; its length
// byte claims `more` bytes beyond the report.
std::string StoredStamp(uint8_t count, int more = 0) {
    const std::string report = std::string("\x70\x15\0\0\0", 5) + char(count);
    return std::string(1, char(report.size() + size_t(more))) + report;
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
    ASSERT_TRUE(ReadArchive(lines, trace)) << trace;
    // Four reports up to 12:30; the one at 12:50 lies after the end.
    EXPECT_EQ(lines.size(), 4u);
    const std::string log = LogB();
    EXPECT_NE(log.find("TcpReceiver.GetArchiveData next time stamp=20240326_110000"), std::string::npos);
    EXPECT_NE(log.find("TcpReceiver.GetArchiveData next time stamp=20240326_120000"), std::string::npos);
    EXPECT_NE(log.find("TcpReceiver all archive data received"), std::string::npos);
}

// An archive record whose last stored line is cut short (its length byte claims Excess
// bytes more than the record holds) is left out whole, with a log line: the receiver
// would take the next record's bytes for the rest of that line and frame every later line
// wrongly, and with nothing after it the end of the archive would never come. The records
// around it arrive as they are and the archive ends as usual. Excess 0: the record splits
// exactly and arrives. A damaged record that ends before the asked time is only skipped,
// as any record there is, without a log line.
struct TCutLineCase {
    const char* Name;
    int Excess;
};

class TwoInstancesCutLine : public TwoInstances, public ::testing::WithParamInterface<TCutLineCase> {};

TEST_P(TwoInstancesCutLine, ARecordWhoseStoredLinesDoNotAddUpIsLeftOut) {
    const int excess = GetParam().Excess;
    const uint16_t port = StartServer();
    const std::filesystem::path folder = dir.Path() / "archive" / std::to_string(port) / "MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    // The damaged record before the asked time, between two whole ones, and as the
    // archive's last record.
    std::ofstream(folder / "20240326_100000.dat", std::ios::binary)
        << Record(At(10, 0), At(10, 0) + 20.0 / 86400.0, StoredStamp(9, excess))
        << Record(At(10, 1), At(10, 2), StoredStamp(1))
        << Record(At(10, 5), At(10, 6), StoredStamp(2) + StoredStamp(3, excess))
        << Record(At(10, 9), At(10, 10), StoredStamp(4));
    std::ofstream(folder / "20240326_110000.dat", std::ios::binary)
        << Record(At(11, 1), At(11, 2), StoredStamp(5)) << Record(At(11, 5), At(11, 6), StoredStamp(6, excess));
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "ARCHIVE:127.0.0.1:" + std::to_string(port) + " 20240326_100030;20240326_113000",
                             false, &text),
              1)
        << text;
    std::vector<std::string> lines;
    std::string trace;
    ASSERT_TRUE(ReadArchive(lines, trace)) << "the end of the archive is never reported: " << trace;
    const std::vector<std::string> whole{"7015; 1", "7015; 2", "7015; 3", "7015; 4", "7015; 5", "7015; 6"};
    const std::vector<std::string> cut{"7015; 1", "7015; 4", "7015; 5"};
    EXPECT_EQ(lines, excess == 0 ? whole : cut) << trace;
    const std::string logA = ReadFile(dir.Path() / "VQ_DLL_LOG_A.txt");
    const std::string dropped = "dropped, its last stored line lacks " + std::to_string(excess) + " bytes";
    size_t droppedLines = 0;
    for (size_t at = logA.find("dropped, its last stored line"); at != std::string::npos;
         at = logA.find("dropped, its last stored line", at + 1))
        ++droppedLines;
    EXPECT_EQ(droppedLines, excess == 0 ? 0u : 2u) << "the one before the asked time is only skipped";
    if (excess != 0) {
        EXPECT_NE(logA.find("20240326_100000.dat " + dropped), std::string::npos);
        EXPECT_NE(logA.find("20240326_110000.dat " + dropped), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Excess, TwoInstancesCutLine,
                         ::testing::Values(TCutLineCase{"SplitsExactly", 0}, TCutLineCase{"OneByteShort", 1},
                                           TCutLineCase{"TwoBytesShort", 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// "YYYYMMDD_hhnnss" of a date-time (UTC days since 1899-12-30), whole seconds.
std::string ArchiveTimeText(double dateTime) {
    const std::time_t t = std::time_t(std::llround((dateTime - 25569.0) * 86400.0));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

TEST_F(TwoInstances, ArchiveSpanIntoTheFarFutureEndsAtThePresentHour) {
    const uint16_t port = StartServer();
    const std::filesystem::path folder = dir.Path() / "archive" / std::to_string(port) / "MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    // The hour before the present one holds one record.
    const double now = double(std::time(nullptr)) / 86400.0 + 25569.0;
    const double hour = std::floor(now * 24.0) / 24.0 - 1.0 / 24.0;
    const std::string report = std::string("\x7F\x10", 2) + std::string(4, '\x01');
    std::ofstream(folder / (ArchiveTimeText(hour) + ".dat"), std::ios::binary)
        << Record(hour + 1.0 / 1440.0, hour + 2.0 / 1440.0, std::string(1, char(report.size())) + report);
    // A century of span: only the hours up to the present one are asked for.
    std::string text;
    ASSERT_EQ(OpenConnection(
                  b, sb, "ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + ArchiveTimeText(hour) + ";21241231_000000",
                  false, &text),
              1)
        << text;
    size_t lines = 0;
    int32_t result = 1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string l = Read(b, sb, &result);
            if (!l.empty() && result == 1) ++lines;
            return result == 7;
        },
        60000))
        << "the end of the archive is never reported";
    EXPECT_EQ(lines, 1u);
    const std::string log = LogB();
    EXPECT_EQ(log.find("TcpReceiver.GetArchiveData next time stamp=" + ArchiveTimeText(hour + 3.0 / 24.0)),
              std::string::npos);
}

// The present hour is kept in a file of its own while the server runs: a request that
// starts in it is refused ("ERR no archive data"); once the server has stopped, the hour's
// file is there and a request after the next start replays it.
TEST_F(TwoInstances, ThePresentHourIsRefusedUntilTheServerStops) {
    ASSERT_EQ(a.Multi_EnableArchive(sa, 1), 1);
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    const double now = double(std::time(nullptr)) / 86400.0 + 25569.0;
    const double hour = std::floor(now * 24.0) / 24.0;
    const std::string conn = "ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + ArchiveTimeText(hour);
    size_t stored = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (!Read(a, sa).empty()) ++stored;
        return stored >= 20;
    }));
    std::string text;
    const int32_t refused = OpenConnection(b, sb, conn, false, &text);
    const double after = double(std::time(nullptr)) / 86400.0 + 25569.0;
    if (std::floor(after * 24.0) / 24.0 != hour) GTEST_SKIP() << "the hour ended during the test";
    EXPECT_NE(refused, 1);
    EXPECT_NE(text.find("ERR no archive data"), std::string::npos) << text;
    b.Multi_CloseConnection(sb);

    ASSERT_EQ(a.Multi_StopTcpServer(sa), 1);
    ASSERT_EQ(StartServer(port), port);
    text.clear();
    ASSERT_EQ(OpenConnection(b, sb, conn, false, &text), 1) << text;
    std::vector<std::string> lines;
    std::string trace;
    ASSERT_TRUE(ReadArchive(lines, trace)) << trace;
    EXPECT_FALSE(lines.empty()) << trace;
}

// Both instances loaded with VQ_TCP_BIND=127.0.0.2, an address other than the route's
// source (127.0.0.1): the servers listen there only, and the connections each instance
// makes leave from there, so every connect-back finds the server it is told of.
class TwoInstancesBound : public TwoInstances {
protected:
    static void SetUpTestSuite() { ::setenv("VQ_TCP_BIND", "127.0.0.2", 1); }
    static void TearDownTestSuite() { ::unsetenv("VQ_TCP_BIND"); }
};

TEST_F(TwoInstancesBound, LiveLinesThroughATcpSource) {
    ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
    const uint16_t port = StartServer();
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "TCP:127.0.0.2:" + std::to_string(port), false, &text), 1) << text;
    std::vector<std::string> fromA, fromB;
    Pump(10, fromA, fromB);
    ExpectRunOf(fromA, fromB);
}

TEST_F(TwoInstancesBound, RecordsThroughAnArchiveSource) {
    const uint16_t port = StartServer();
    const std::filesystem::path folder = dir.Path() / "archive" / std::to_string(port) / "MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "20240326_100000.dat", std::ios::binary)
        << Record(At(10, 1), At(10, 2), StoredStamp(1) + StoredStamp(2))
        << Record(At(10, 5), At(10, 6), StoredStamp(3));
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "ARCHIVE:127.0.0.2:" + std::to_string(port) + " 20240326_100000;20240326_103000",
                             false, &text),
              1)
        << text;
    std::vector<std::string> lines;
    std::string trace;
    ASSERT_TRUE(ReadArchive(lines, trace)) << trace;
    EXPECT_EQ(lines, (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 3"}));
}

TEST_F(TwoInstances, GarbageReplyReachesTheHostOnlyAsAShortPrintableExcerpt) {
    // A server that answers every request line with 3000 bytes of garbage.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string garbage;
    for (int i = 0; i < 3000; ++i) garbage.push_back(char(1 + (i * 37) % 255));
    for (char& c : garbage)
        if (c == '\r' || c == '\n') c = '\x7F';
    std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char ch = 0;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') {}
        const std::string reply = garbage + "\r\n";
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    char ip[1024];
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", unsigned(ntohs(addr.sin_port)));
    EXPECT_EQ(b.Multi_OpenTcpLog(sb, ip, "USERLOG2"), 0);
    server.join();
    ::close(listener);
    const std::string text = ip;
    EXPECT_NE(text.find("failed: "), std::string::npos) << text;
    EXPECT_LE(text.size(), 200u) << text.size();
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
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
    const vqtest::RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    std::string longPattern(100, 'h');
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", unsigned(refusing.Port()));
    EXPECT_EQ(b.Multi_OpenTcpLogTime(sb, ip, "USERLOG2", longPattern.c_str()), 0);
    EXPECT_EQ(std::string(ip), "Invalid time format string=" + longPattern);
    std::snprintf(ip, sizeof ip, "127.0.0.1:%u", unsigned(refusing.Port()));
    EXPECT_EQ(b.Multi_OpenTcpLog(sb, ip, "USERLOG2"), 0);
    EXPECT_EQ(std::string(ip).rfind("TcpReceiver.SocketError(111): ", 0), 0u) << ip;
    char line[1024];
    EXPECT_EQ(b.Multi_GetTcpLog(sb, line), 1);
    EXPECT_STREQ(line, "");
}

} // namespace
