// The TCP server over loopback: request parsing and every reply, data connections to a
// scripted receiver (live lines, log data, kept and saved data, time prefix), a data port
// that never answers, line breaks inside lines and logged texts, application data, the
// peer check, the bounds against hostile peers, and GETDATA streaming of archive records
// from a file written here, also to two receivers at once; live lines through the
// server's ring (every client gets every line, in order with its own items; joining,
// falling behind, leaving); the one data sender of all clients (a silent client holds up
// nobody, clients joining and leaving mid-burst, a half-closed receiver, a stop while the
// sender writes, a steady stream's lines left to the sender's timer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "LoopbackListener.h"
#include "RefusingPort.h"
#include "ScriptedReceiver.h"
#include "core/App_Tools.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpServer.h"

using namespace vq;
using vqtest::LogCapture;
using vqtest::MgmtConnection;
using vqtest::Request;
using vqtest::ScriptedReceiver;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

double Time(int y, int mo, int d, int h, int mi, int s) {
    double t = 0;
    EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, 0, t));
    return t;
}

// A running server whose archive folder is a temporary one.
struct Server {
    LogCapture Log;
    TempDir Dir;
    std::unique_ptr<TVQ_TcpServer> S;

    explicit Server(const TTcpServerLimits& limits = {}) {
        S = std::make_unique<TVQ_TcpServer>(Log.Index());
        S->SetLimits(limits);
        S->SetArchivePath(Dir.Str() + "/");
        EXPECT_TRUE(S->StartServer(0));
    }
    uint16_t Port() const { return S->Port(); }
    std::string Req(const std::string& line, const std::string& from = "127.0.0.1") const {
        return Request(from, Port(), line);
    }
    std::string Connect(const ScriptedReceiver& r, const std::string& data = "") const {
        return Req("CONNECT " + r.EndPoint() + (data.empty() ? "" : " " + data), r.Address());
    }
};

// A data port on a 127.x address that never answers: its listener takes no more
// connections (backlog full, nothing accepted), so a connect to it waits for its time-out.
class FullListener {
public:
    explicit FullListener(const std::string& address) : FAddress(address) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        EXPECT_EQ(::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(FListen, 0), 0);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        // One connection fills the queue; the rest only make sure of it.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            FFillers.push_back(fd);
        }
    }
    ~FullListener() {
        for (int fd : FFillers) ::close(fd);
        ::close(FListen);
    }
    std::string EndPoint() const { return FAddress + ":" + std::to_string(FPort); }

private:
    std::string FAddress;
    int FListen = -1;
    uint16_t FPort = 0;
    std::vector<int> FFillers;
};

// ---- pure parts ---------------------------------------------------------------------------

TEST(TcpRequest, ParsesOrAnswersTheBadForm) {
    struct Case {
        const char* Line;
        bool Ok;
        const char* ReplyOrData;
    } cases[] = {
        {"CONNECT 127.0.0.1:5001", true, ""},
        {"CONNECT 127.0.0.1:5001 MODE=FREQLOG", true, "MODE=FREQLOG"},
        {"CONNECT 127.0.0.1:5001  MODE", true, " MODE"},
        {"CONNECT 127.0.0.1: 5001", false, "ERR bad format (IP:Port): 127.0.0.1: 5001"},
        {"CONN 127.0.0.1:5001", false, "ERR unknown request: CONN 127.0.0.1:5001"},
        {"CONNECTX 127.0.0.1:1", false, "ERR unknown request: CONNECTX 127.0.0.1:1"},
        {"CONNECT 1.2.3:5", false, "ERR bad format (IP:Port): 1.2.3:5"},
        {"CONNECT 1.2.3.456:5", false, "ERR bad format (IP:Port): 1.2.3.456:5"},
        {"CONNECT 127.0.0.1:65536", false, "ERR bad format (IP:Port): 127.0.0.1:65536"},
        {"CONNECT 127.0.0.1:", false, "ERR bad format (IP:Port): 127.0.0.1:"},
        {"CONNECT 127.0.0.1:0", true, ""},
        {"", false, "ERR unknown request: "},
    };
    for (const Case& c : cases) {
        TTcpRequest r;
        std::string reply;
        EXPECT_EQ(ParseTcpRequest(c.Line, r, reply), c.Ok) << c.Line;
        if (c.Ok) EXPECT_EQ(r.Data, c.ReplyOrData) << c.Line;
        else EXPECT_EQ(reply, c.ReplyOrData) << c.Line;
    }
}

TEST(TcpRequest, LiveKindFollowsTheFirstCharacter) {
    const std::pair<const char*, uint8_t> cases[] = {{"0001;x", 1}, {"9ABC", 1}, {"2000", 2}, {"B000", 2}, {"4000", 4},
                                                     {"D000", 4},   {"7015", 7}, {"a000", 7}, {"F000", 7}, {"", 7}};
    for (const auto& [line, kind] : cases) EXPECT_EQ(LiveKindOf(line), kind) << line;
}

TEST(TcpRequest, ArchiveLineRewritesTimeStampsAndSkipsLongReports) {
    std::string line;
    // 0x7016 with count 1230 becomes 0x7015 with count 123.
    ASSERT_EQ(MakeArchiveLine(std::string("\x70\x16\x00\x00\x04\xCE", 6), line), TArchiveLine::Store);
    EXPECT_EQ(line, std::string("\x06\x70\x15\x00\x00\x00\x7B", 7));
    // Count 1234 stays a 0x7016, which is not archived.
    EXPECT_EQ(MakeArchiveLine(std::string("\x70\x16\x00\x00\x04\xD2", 6), line), TArchiveLine::Skip);
    EXPECT_EQ(MakeArchiveLine(std::string("\x70\x01\x01", 3), line), TArchiveLine::Skip);
    EXPECT_EQ(MakeArchiveLine(std::string("\x79\x00\x01", 3), line), TArchiveLine::Store);
    // Bit 15 (lost data) does not hide a measurement report.
    EXPECT_EQ(MakeArchiveLine(std::string("\x81\x00\x01", 3), line), TArchiveLine::Store);
    EXPECT_EQ(line, std::string("\x03\x81\x00\x01", 4));
    std::string big(256, 'x');
    big[0] = 0x01;
    EXPECT_EQ(MakeArchiveLine(big, line), TArchiveLine::TooLong);
    EXPECT_TRUE(line.empty());
    big.resize(255);
    EXPECT_EQ(MakeArchiveLine(big, line), TArchiveLine::Store);
    EXPECT_EQ(uint8_t(line[0]), 255);
}

TEST(TcpRequest, TimePatternAndAuthLine) {
    const double t = Time(2024, 3, 26, 14, 25, 7);
    EXPECT_EQ(FormatDateTimePattern("hh:nn:ss", t), "14:25:07");
    EXPECT_EQ(FormatDateTimePattern("yyyy-mm-dd hh:mm", t), "2024-03-26 14:25");
    EXPECT_EQ(FormatDateTimePattern("'at' h.zzz", t), "at 14.000");
    EXPECT_EQ(TcpAuthLine().size(), CTcpAuthLength);
    EXPECT_TRUE(IsValidTcpAuthLine(TcpAuthLine()));
    EXPECT_FALSE(IsValidTcpAuthLine("too short"));
    EXPECT_FALSE(IsValidTcpAuthLine(std::string(17, 'a') + "\n"));
}

// ---- requests and data connections ----------------------------------------------------------

TEST(TcpServer, StartsOnAChosenPortAndKeepsIt) {
    Server s;
    const uint16_t port = s.Port();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(s.S->StartServer(port));
    EXPECT_EQ(s.S->Port(), port);
    EXPECT_TRUE(s.S->StartServer(0));
    EXPECT_EQ(s.S->Port(), port);
    EXPECT_TRUE(s.Log.Contains("TCP-Server started on port: " + std::to_string(port)));
    EXPECT_TRUE(s.S->StopServer());
    EXPECT_FALSE(s.S->Active());
    EXPECT_TRUE(s.S->StopServer());
}

TEST(TcpServer, LiveClientGetsAuthLineThenEveryLine) {
    Server s;
    ScriptedReceiver r;
    EXPECT_EQ(s.Connect(r), "OK");
    ASSERT_TRUE(r.WaitLines(1));
    EXPECT_EQ(r.Lines()[0], TcpAuthLine());
    s.S->TakeDllData("0001;1.0");
    s.S->TakeDllData("7015;12");
    ASSERT_TRUE(r.WaitLines(3));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{TcpAuthLine(), "0001;1.0", "7015;12"}));
    EXPECT_EQ(s.Req("TRYBABY " + r.EndPoint()), "OK");
    EXPECT_EQ(s.Req("DISCONN " + r.EndPoint()), "OK");
    EXPECT_TRUE(WaitUntil([&] { return r.Ended() == 1; }));
    EXPECT_EQ(s.Req("DISCONN " + r.EndPoint()), "");
    EXPECT_EQ(s.Req("TRYBABY " + r.EndPoint()), "Unknown client: " + r.EndPoint());
    EXPECT_EQ(s.Req("HELLOXX " + r.EndPoint()), "ERR request not supported: HELLOXX");
    EXPECT_FALSE(s.Log.Contains(TcpAuthLine())) << "the authentication line never goes to a log";
}

TEST(TcpServer, RequestNamingAnotherAddressIsRefused) {
    Server s;
    ScriptedReceiver victim("127.0.0.1");
    ScriptedReceiver own("127.0.0.3");
    ASSERT_EQ(s.Connect(victim), "OK");
    // The server connects to the receiver after its answer.
    ASSERT_TRUE(WaitUntil([&] { return victim.Accepted() == 1; }));
    // From 127.0.0.2, every request for the victim's end point is refused.
    for (const char* req : {"CONNECT ", "DISCONN ", "TRYBABY ", "APPDATA ", "GETDATA ", "ARCHIVE "}) {
        EXPECT_EQ(s.Req(req + victim.EndPoint() + " x", "127.0.0.2"), "ERR address not allowed: 127.0.0.1") << req;
    }
    EXPECT_EQ(s.S->ClientCount(), 1u);
    EXPECT_EQ(victim.Accepted(), 1u);
    EXPECT_EQ(s.Req("CONNECT " + own.EndPoint(), "127.0.0.2"), "ERR address not allowed: 127.0.0.3");
    EXPECT_EQ(own.Accepted(), 0u);
    EXPECT_TRUE(s.Log.Contains("TCP-Server.DoRequest: DISCONN for 127.0.0.1 from 127.0.0.2 refused"));
}

TEST(TcpServer, LogModesNeedDataOfTheirType) {
    Server s;
    ScriptedReceiver r;
    EXPECT_EQ(s.Connect(r, "MODE=QORLOG"), "ERR mode not available: MODE=QORLOG");
    EXPECT_EQ(s.Connect(r, "MODE=qorlog"), "ERR bad format (MODE=): MODE=qorlog");
    EXPECT_EQ(s.Connect(r, "MODE=QORLOG "), "ERR bad format (MODE=): MODE=QORLOG ");
    s.S->TakeLogData("qor line", 3);
    EXPECT_EQ(s.Connect(r, "MODE=QORLOG"), "OK");
    s.S->TakeLogData("qor 2", 3);
    s.S->TakeDllData("0001;live"); // the first live kind clears the first three types
    s.S->TakeLogData("freq 1", 1);
    ASSERT_TRUE(r.WaitLines(2));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{TcpAuthLine(), "qor 2"}));
    // A change of the live kind makes the first three log types unavailable again.
    EXPECT_EQ(s.Connect(r, "MODE=FREQLOG"), "OK");
    s.S->TakeDllData("2001;other kind");
    EXPECT_EQ(s.Connect(r, "MODE=FREQLOG"), "ERR mode not available: MODE=FREQLOG");
    EXPECT_EQ(s.Connect(r, "MODE=QORLOG"), "OK");
    s.S->TakeLogData("x", 8);
    EXPECT_TRUE(s.Log.Contains("TVQ_TcpServer.TakeLogData logType(8) abgewiesen"));
}

TEST(TcpServer, KeptLinesReachLateClientsOnce) {
    Server s;
    s.S->TakeDllData("7901;kept");
    ScriptedReceiver r;
    ASSERT_EQ(s.Connect(r), "OK");
    s.S->TakeDllData("0001;a");
    s.S->TakeDllData("0001;b");
    s.S->TakeDllData("7901;kept");
    ASSERT_TRUE(r.WaitLines(5));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{TcpAuthLine(), "7901;kept", "0001;a", "0001;b", "7901;kept"}));
    ScriptedReceiver r2;
    ASSERT_EQ(s.Connect(r2), "OK");
    s.S->TakeDllData("7901;kept");
    s.S->TakeDllData("0001;c");
    ASSERT_TRUE(r2.WaitLines(3));
    EXPECT_EQ(r2.Lines(), (std::vector<std::string>{TcpAuthLine(), "7901;kept", "0001;c"}));
}

TEST(TcpServer, TimePrefixOnEveryLineButTheAuthLine) {
    Server s;
    ScriptedReceiver r;
    ASSERT_EQ(s.Connect(r, "UTC-Time=hh:nn:ss").substr(0, 3), "ERR") << "data without the leading blank";
    ASSERT_EQ(s.Req("CONNECT " + r.EndPoint() + "  UTC-Time=hh:nn:ss", r.Address()), "OK");
    s.S->TakeDllData("0001;x");
    ASSERT_TRUE(r.WaitLines(2));
    const auto lines = r.Lines();
    EXPECT_EQ(lines[0], TcpAuthLine());
    ASSERT_EQ(lines[1].size(), 8u + 1u + 6u);
    EXPECT_EQ(lines[1][2], ':');
    EXPECT_EQ(lines[1].substr(8), " 0001;x");
    const std::string longPattern(CMaxTimePatternLength + 1, 'h');
    EXPECT_EQ(s.Req("CONNECT " + r.EndPoint() + "  UTC-Time=" + longPattern, r.Address()),
              "ERR bad format (MODE=):  UTC-Time=" + longPattern);
}

TEST(TcpServer, SavedLogDataGoesOnceToLaterClients) {
    Server s;
    s.S->TakeLogData("f0", 1);
    ScriptedReceiver early;
    ASSERT_EQ(s.Connect(early, "MODE=FREQLOG"), "OK");
    s.S->SaveLogData("saved", 1, 5, 0);
    ScriptedReceiver late;
    ASSERT_EQ(s.Connect(late, "MODE=FREQLOG"), "OK");
    s.S->TakeLogData("f1", 1);
    s.S->TakeLogData("f2", 1);
    ASSERT_TRUE(late.WaitLines(4));
    EXPECT_EQ(late.Lines(), (std::vector<std::string>{TcpAuthLine(), "saved", "f1", "f2"}));
    ASSERT_TRUE(early.WaitLines(3));
    EXPECT_EQ(early.Lines(), (std::vector<std::string>{TcpAuthLine(), "f1", "f2"}));
    s.S->ClearLogData(1, 5, 0);
    ScriptedReceiver after;
    ASSERT_EQ(s.Connect(after, "MODE=FREQLOG"), "OK");
    s.S->TakeLogData("f3", 1);
    ASSERT_TRUE(after.WaitLines(2));
    EXPECT_EQ(after.Lines(), (std::vector<std::string>{TcpAuthLine(), "f3"}));
}

TEST(TcpServer, UnreachableDataPortIsReported) {
    Server s;
    const vqtest::RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    const std::string reply = s.Req("CONNECT 127.0.0.1:" + std::to_string(refusing.Port()));
    EXPECT_EQ(reply, "ERR Connect to data server failed: SocketError(111): Connection refused");
    EXPECT_EQ(s.S->LastResult(), VQ_Err_ConnectFailed);
    EXPECT_EQ(s.S->ClientCount(), 0u);
}

TEST(TcpServer, ConnectToAPortThatNeverAnswersHoldsUpNobody) {
    TTcpServerLimits limits;
    limits.ConnectTimeoutMs = 4000;
    Server s(limits);
    ScriptedReceiver other("127.0.0.2");
    ASSERT_EQ(s.Connect(other), "OK");
    FullListener dead("127.0.0.5");
    MgmtConnection slow("127.0.0.5", s.Port());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.Send("CONNECT " + dead.EndPoint() + "\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return s.Log.Contains("Client createdTcpDataClient: Peer=127.0.0.5"); }));
    // While that connect waits: live lines go out and another receiver's requests are answered.
    s.S->TakeDllData("0001;during");
    ASSERT_TRUE(other.WaitLines(2));
    EXPECT_EQ(other.Lines().back(), "0001;during");
    EXPECT_EQ(s.Req("TRYBABY " + other.EndPoint(), other.Address()), "OK");
    ScriptedReceiver third("127.0.0.3");
    EXPECT_EQ(s.Connect(third), "OK");
    EXPECT_EQ(s.S->ClientCount(), 2u);
    EXPECT_FALSE(s.Log.Contains("TcpDataClient.StartData.Connect failed")) << "the connect was still waiting";
    EXPECT_EQ(slow.ReadLine(0), "<timeout>");
    const std::string reply = slow.ReadLine(limits.ConnectTimeoutMs + 6000);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reply.rfind("ERR Connect to data server failed: ", 0), 0u) << reply;
    EXPECT_LT(waited, std::chrono::milliseconds(limits.ConnectTimeoutMs + 5000));
    EXPECT_EQ(s.S->ClientCount(), 2u);
    EXPECT_EQ(s.S->LastResult(), VQ_Err_ConnectFailed);
}

TEST(TcpDataClient, SenderWakesForTheFirstLineAfterAQuietSpell) {
    LogCapture log;
    ScriptedReceiver r;
    TTcpDataClient client(log.Index(), r.Address(), r.Port(), CModeLive, false, "");
    std::string reply;
    ASSERT_EQ(client.StartData(reply), VQ_No_Err);
    EXPECT_EQ(reply, "OK");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.SendData("0001;" + std::to_string(i)), VQ_No_Err);
    ASSERT_TRUE(r.WaitLines(51));
    EXPECT_EQ(r.Lines().back(), "0001;49");
    // Once the sender sleeps with nothing to write, one line must wake it.
    ASSERT_TRUE(WaitUntil([&] { return client.SenderAsleep(); }));
    ASSERT_EQ(client.SendData("0001;after"), VQ_No_Err);
    EXPECT_TRUE(r.WaitLines(52, 900));
    ASSERT_EQ(client.StopData(reply), VQ_No_Err);
    EXPECT_TRUE(WaitUntil([&] { return r.Ended() == 1; }));
    EXPECT_EQ(client.SendData("late"), VQ_No_Err) << "the thread's error code: none";
    EXPECT_TRUE(log.Contains("Send already terminated, ignore data=late"));
}

TEST(TcpDataClient, LinesLeftToTheSendersTimerAllArrive) {
    LogCapture log;
    ScriptedReceiver r;
    TTcpDataClient client(log.Index(), r.Address(), r.Port(), CModeLive, false, "");
    std::string reply;
    ASSERT_EQ(client.StartData(reply), VQ_No_Err);
    ASSERT_TRUE(r.WaitLines(1));
    // Rounds of a steady stream at random intervals around a period (a line near the
    // sender's timer skips its wake, one a little late finds the sender asleep without a
    // timer), in odd rounds with a second thread's lines at random times in between. Each
    // round ends in a pause: its last lines must arrive without a later line's wake.
    std::mt19937 rng(24);
    size_t total = 0;
    size_t steady = 0, other = 0;
    for (int round = 0; round < 30; ++round) {
        const int periodUs = 400 + round % 5 * 300;
        const int jitterUs = round % 3 * periodUs / 8;
        std::uniform_int_distribution<int> jitter(-jitterUs, jitterUs);
        std::vector<int> gaps, otherGaps;
        for (int i = 0; i < 40; ++i) gaps.push_back(periodUs + jitter(rng));
        if (round % 2 == 1)
            for (int i = 0; i < 5; ++i) otherGaps.push_back(std::uniform_int_distribution<int>(0, 8 * periodUs)(rng));
        auto produce = [&client](const std::vector<int>& waits, const std::string& name, size_t& n) {
            auto t = std::chrono::steady_clock::now();
            for (int us : waits) {
                t += std::chrono::microseconds(us);
                std::this_thread::sleep_until(t);
                ASSERT_EQ(client.SendData(name + std::to_string(n++)), VQ_No_Err);
            }
        };
        std::thread a([&] { produce(gaps, "0001;", steady); });
        std::thread b([&] { produce(otherGaps, "2001;", other); });
        a.join();
        b.join();
        total += gaps.size() + otherGaps.size();
        ASSERT_TRUE(r.WaitLines(total + 1)) << "round " << round << ": " << r.Lines().size() - 1 << " of " << total;
    }
    // Every line once, each thread's in its order.
    size_t nextSteady = 0, nextOther = 0;
    const std::vector<std::string> lines = r.Lines();
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("0001;", 0) == 0) EXPECT_EQ(lines[i], "0001;" + std::to_string(nextSteady++));
        else EXPECT_EQ(lines[i], "2001;" + std::to_string(nextOther++));
    }
    EXPECT_EQ(nextSteady, steady);
    EXPECT_EQ(nextOther, other);
    RecordProperty("skipped_wakes", std::to_string(client.SenderSkippedWakes()));
    std::printf("wakes left to the sender's timer: %llu of %zu lines\n",
                static_cast<unsigned long long>(client.SenderSkippedWakes()), total);
    ASSERT_EQ(client.StopData(reply), VQ_No_Err);
}

// ---- application data ---------------------------------------------------------------------

TEST(TcpServer, AppDataNeedsAClientAndIsQueuedUpTo101Texts) {
    Server s;
    ScriptedReceiver r;
    EXPECT_EQ(s.Req("APPDATA " + r.EndPoint() + " hi", r.Address()), "ERR: Unknown client: " + r.EndPoint());
    ASSERT_EQ(s.Connect(r), "OK");
    MgmtConnection c(r.Address(), s.Port());
    for (int i = 0; i < 101; ++i) {
        ASSERT_TRUE(c.Send("APPDATA " + r.EndPoint() + " text " + std::to_string(i) + "\r\n"));
        ASSERT_EQ(c.ReadLine(), "OK") << i;
    }
    ASSERT_TRUE(c.Send("APPDATA " + r.EndPoint() + " one more\r\n"));
    EXPECT_EQ(c.ReadLine(), "ERR: Too many strings");
    EXPECT_EQ(s.S->GetAppData(), "text 0");
    ASSERT_TRUE(c.Send("APPDATA " + r.EndPoint() + " a\rb\r\n"));
    EXPECT_EQ(c.ReadLine(), "OK");
    for (int i = 1; i < 101; ++i) EXPECT_EQ(s.S->GetAppData(), "text " + std::to_string(i));
    EXPECT_EQ(s.S->GetAppData(), "a b") << "CR inside application data becomes a blank";
    EXPECT_EQ(s.S->GetAppData(), "");
}

struct Handler {
    std::atomic<int> Calls{0};
    bool Handle(const std::string& command, std::string& response) {
        ++Calls;
        if (command == "pass") return false;
        response = "done\r\n" + command;
        return true;
    }
};

TEST(TcpServer, AppDataHandlerAnswersOrPassesOn) {
    Server s;
    Handler h;
    s.S->SetOnAppData(TVQ_OnAppData::Bind<&Handler::Handle>(&h));
    ScriptedReceiver r;
    ASSERT_EQ(s.Connect(r), "OK");
    EXPECT_EQ(s.Req("APPDATA " + r.EndPoint() + " cmd", r.Address()), "done  cmd");
    EXPECT_EQ(s.Req("APPDATA " + r.EndPoint() + " pass", r.Address()), "OK");
    EXPECT_EQ(s.S->GetAppData(), "pass");
    s.S->SetOnAppData(TVQ_OnAppData{});
    EXPECT_EQ(s.Req("APPDATA " + r.EndPoint() + " q", r.Address()), "OK");
    EXPECT_EQ(h.Calls.load(), 2);
    EXPECT_EQ(s.S->GetAppData(), "q");
}

TEST(TcpServer, CarriageReturnAndLineFeedInALineBecomeBlanks) {
    // Each way a line reaches a live client: through the ring, through a client's own
    // queue (time prefix), kept and handed to a later client, and with every line logged.
    struct Case {
        const char* Name;
        const char* Connect;
        bool LowLevelLog;
        bool KeptFirst;
    } cases[] = {
        {"ring", "", false, false},
        {"time prefix", "  UTC-Time=hh:nn:ss", false, false},
        {"kept line", "", false, true},
        {"low-level log", "", true, false},
        {"kept line, low-level log", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Server s;
        s.S->SetLowLevelLog(c.LowLevelLog);
        const std::string line = std::string(c.KeptFirst ? "7901" : "0001") + ";one\rtwo\nthree\r\n";
        if (c.KeptFirst) s.S->TakeDllData(line);
        ScriptedReceiver r;
        EXPECT_EQ(s.Req("CONNECT " + r.EndPoint() + c.Connect, r.Address()), "OK");
        if (!c.KeptFirst) s.S->TakeDllData(line);
        s.S->TakeDllData("0001;next");
        EXPECT_TRUE(WaitUntil([&] { return r.Bytes().find("0001;next\r\n") != std::string::npos; }));
        // Lines after the time prefix, if any.
        std::vector<std::string> lines = r.Lines();
        if (*c.Connect)
            for (size_t i = 1; i < lines.size(); ++i) lines[i].erase(0, 9);
        EXPECT_EQ(lines, (std::vector<std::string>{TcpAuthLine(), line.substr(0, 5) + "one two three  ", "0001;next"}));
        const std::string log = s.Log.Text();
        EXPECT_EQ(log.find("one\r"), std::string::npos);
        EXPECT_EQ(log.find("two\n"), std::string::npos);
    }
}

TEST(TcpServer, NetworkTextWithLineBreaksIsLoggedAsOneLine) {
    Server s;
    ScriptedReceiver r("127.0.0.4");
    ASSERT_EQ(s.Connect(r), "OK");
    MgmtConnection c(r.Address(), s.Port());
    const std::string requests[] = {
        "APPDATA " + r.EndPoint() + " one\rtwo",   "GETDATA " + r.EndPoint() + " 2024\rone",
        "TRYBABY " + r.EndPoint() + " x\rone",     "DISCONN 127.0.0.9:1\rone",
        "CONNECT " + r.EndPoint() + " MODE=\rone",
    };
    for (const std::string& q : requests) {
        ASSERT_TRUE(c.Send(q + "\r\n"));
        EXPECT_NE(c.ReadLine(), "<timeout>") << q;
    }
    const std::string log = s.Log.Text();
    EXPECT_TRUE(s.Log.Contains("TVQ_TcpServer.AddAppData one two"));
    EXPECT_TRUE(s.Log.Contains("Invalid archiv data time string: 2024 one"));
    // Every text sent stays on its log line: no line of the log starts within it.
    for (const char* cut : {"\rtwo", "\rone", "\ntwo", "\none"}) EXPECT_EQ(log.find(cut), std::string::npos);
}

// ---- failures and hostile peers -------------------------------------------------------------

TEST(TcpServer, ClientWhoseReceiverWentAwayIsDropped) {
    Server s;
    auto r = std::make_unique<ScriptedReceiver>();
    ASSERT_EQ(s.Connect(*r), "OK");
    ASSERT_TRUE(r->WaitLines(1));
    r->CloseAll();
    // The first write after the close may still be taken by the system; soon one fails.
    EXPECT_TRUE(WaitUntil([&] {
        s.S->TakeDllData("0001;after close");
        return s.S->ClientCount() == 0;
    }));
    EXPECT_TRUE(s.Log.Contains("TcpServer.TakeDllData: l\xF6sche Client TcpDataClient: Peer=127.0.0.1"));
}

TEST(TcpServer, ReceiverThatNeverReadsIsCappedAndDropped) {
    TTcpServerLimits limits;
    limits.MaxQueuedBytes = 64 * 1024;
    Server s(limits);
    ScriptedReceiver silent("127.0.0.1", false);
    ScriptedReceiver good("127.0.0.2");
    ASSERT_EQ(s.Connect(silent), "OK");
    ASSERT_EQ(s.Connect(good), "OK");
    const std::string line = "0001;" + std::string(1000, 'x');
    size_t sent = 0;
    while (s.S->ClientCount() == 2 && sent < 100000) {
        s.S->TakeDllData(line);
        ++sent;
        EXPECT_LE(s.S->QueuedBytes(), 2 * limits.MaxQueuedBytes);
        // Paced by the reading receiver, so only the silent one falls behind.
        ASSERT_TRUE(good.WaitBytes(TcpAuthLine().size() + 2 + sent * (line.size() + 2), 30000));
    }
    EXPECT_EQ(s.S->ClientCount(), 1u) << "the silent receiver's client is dropped";
    s.S->TakeDllData("0001;last");
    EXPECT_TRUE(good.WaitLines(sent + 2, 30000));
    EXPECT_EQ(good.Lines().back(), "0001;last");
}

TEST(TcpServer, DataClientsAreCappedPerAddressAndInAll) {
    TTcpServerLimits limits;
    limits.MaxDataClientsPerPeer = 2;
    limits.MaxDataClients = 3;
    Server s(limits);
    std::vector<std::unique_ptr<ScriptedReceiver>> a, b;
    for (int i = 0; i < 3; ++i) a.push_back(std::make_unique<ScriptedReceiver>("127.0.0.1"));
    for (int i = 0; i < 2; ++i) b.push_back(std::make_unique<ScriptedReceiver>("127.0.0.2"));
    ScriptedReceiver c("127.0.0.3");
    ScriptedReceiver d("127.0.0.4");
    auto served = [&](const ScriptedReceiver& r) { return s.Req("TRYBABY " + r.EndPoint(), r.Address()) == "OK"; };
    const std::string refused = "ERR Connect to data server failed: too many data connections";
    // Each step: who asks, whether it is served, and who loses its data connection for it.
    struct Step {
        ScriptedReceiver* Asks;
        bool Served;
        ScriptedReceiver* Dropped;
        size_t Clients;
    };
    const Step steps[] = {
        {a[0].get(), true, nullptr, 1},
        {a[1].get(), true, nullptr, 2},
        {a[2].get(), true, a[0].get(), 2}, // its address is full: its oldest goes
        {a[2].get(), true, a[2].get(), 2}, // the same data port again: the new connection replaces the old
        {b[0].get(), true, nullptr, 3},
        // The server is full: a newcomer takes the place of the oldest client of the
        // address holding the most only when that one holds more than the newcomer's
        // address would after joining.
        {b[1].get(), false, nullptr, 3}, // 127.0.0.2 would hold 2 as 127.0.0.1 does
        {&c, true, a[1].get(), 3}, // 127.0.0.3 would hold 1
        {b[1].get(), false, nullptr, 3}, // every address holds one
        {&d, false, nullptr, 3},
    };
    for (const Step& step : steps) {
        const size_t endedBefore = step.Dropped ? step.Dropped->Ended() : 0;
        ASSERT_EQ(s.Connect(*step.Asks), step.Served ? "OK" : refused) << step.Asks->EndPoint();
        EXPECT_EQ(s.S->ClientCount(), step.Clients) << step.Asks->EndPoint();
        if (step.Dropped) {
            EXPECT_TRUE(WaitUntil([&] { return step.Dropped->Ended() == endedBefore + 1; }))
                << step.Dropped->EndPoint() << " after " << step.Asks->EndPoint();
        }
    }
    EXPECT_FALSE(served(*a[0]));
    EXPECT_FALSE(served(*a[1]));
    EXPECT_TRUE(served(*a[2]));
    EXPECT_EQ(a[2]->Accepted(), 2u);
    EXPECT_TRUE(served(*b[0]));
    EXPECT_FALSE(served(*b[1]));
    EXPECT_TRUE(served(c));
    EXPECT_FALSE(served(d));
    EXPECT_EQ(b[0]->Ended(), 0u);
    EXPECT_EQ(c.Ended(), 0u);
    // Every connection left is a live one that still gets lines.
    s.S->TakeDllData("0001;x");
    for (ScriptedReceiver* r : {a[2].get(), b[0].get(), &c})
        EXPECT_TRUE(WaitUntil([&] { return !r->Lines().empty() && r->Lines().back() == "0001;x"; })) << r->EndPoint();
}

// Clients still connecting count against their address's share and the cap in all, and
// give way first: a newcomer from an address holding fewer (when the server is full) or
// from their own full address cuts the oldest connect of that address short, which is
// answered at once. The connects here would wait a minute.
TEST(TcpServer, DataConnectsInProgressCountForTheirAddressAndGiveWay) {
    struct Case {
        const char* What;
        int Slow; // connects in progress from 127.0.0.5, in order
        std::vector<const char*> Served; // one receiver served on each, before the newcomer
        const char* Newcomer;
        bool Admitted;
        int Cut; // slow connects cut short, the oldest first
    };
    const Case cases[] = {
        {"full: the address holding the most gives way with a connect", 2, {"127.0.0.1"}, "127.0.0.3", true, 1},
        {"its own address is full of connects", 2, {}, "127.0.0.5", true, 1},
        {"full: that address would hold no more than the newcomer's", 2, {"127.0.0.1"}, "127.0.0.1", false, 0},
        {"full: every address holds one", 1, {"127.0.0.1", "127.0.0.2"}, "127.0.0.3", false, 0},
    };
    const std::string refused = "ERR Connect to data server failed: too many data connections";
    // Each case on a server of its own; a failed step ends only its case.
    const auto run = [&](const Case& c) {
        TTcpServerLimits limits;
        limits.MaxDataClientsPerPeer = 2;
        limits.MaxDataClients = 3;
        limits.ConnectTimeoutMs = 60000;
        Server s(limits);
        FullListener dead("127.0.0.5");
        std::vector<std::unique_ptr<MgmtConnection>> slow;
        for (int i = 0; i < c.Slow; ++i) {
            slow.push_back(std::make_unique<MgmtConnection>("127.0.0.5", s.Port()));
            ASSERT_TRUE(slow.back()->Send("CONNECT " + dead.EndPoint() + "\r\n"));
            ASSERT_TRUE(WaitUntil(
                [&] { return s.Log.CountOf("Client createdTcpDataClient: Peer=127.0.0.5") == size_t(i + 1); }));
        }
        std::vector<std::unique_ptr<ScriptedReceiver>> served;
        for (const char* a : c.Served) {
            served.push_back(std::make_unique<ScriptedReceiver>(a));
            ASSERT_EQ(s.Connect(*served.back()), "OK") << a;
        }
        ScriptedReceiver newcomer(c.Newcomer);
        EXPECT_EQ(s.Connect(newcomer), c.Admitted ? "OK" : refused);
        for (int i = 0; i < c.Slow; ++i) {
            if (i < c.Cut) EXPECT_EQ(slow[size_t(i)]->ReadLine(10000), refused) << i;
            else EXPECT_EQ(slow[size_t(i)]->ReadLine(0), "<timeout>") << i << " is still connecting";
        }
        EXPECT_EQ(s.S->ClientCount(), served.size() + (c.Admitted ? 1 : 0));
        for (const auto& r : served) EXPECT_EQ(r->Ended(), 0u) << r->Address() << " keeps its stream";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        run(c);
    }
}

// A request's data connect counts against its address's share of the management port
// though its peer half-closed; when its connection gives way to a newcomer, the connect is
// cut short at once. The connects here would wait a minute.
TEST(TcpServer, AManagementConnectionGivingWayCutsItsDataConnectShort) {
    TTcpServerLimits limits;
    limits.MaxManagementConnections = 2;
    limits.ConnectTimeoutMs = 60000;
    Server s(limits);
    FullListener dead("127.0.0.5");
    std::vector<std::unique_ptr<MgmtConnection>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<MgmtConnection>("127.0.0.5", s.Port()));
        ASSERT_TRUE(slow.back()->Send("CONNECT " + dead.EndPoint() + "\r\n"));
        ASSERT_TRUE(
            WaitUntil([&] { return s.Log.CountOf("Client createdTcpDataClient: Peer=127.0.0.5") == size_t(i + 1); }));
        ASSERT_TRUE(slow.back()->HalfClose());
    }
    // Both places are held by running connects: the newcomer takes the older one's.
    ScriptedReceiver other("127.0.0.1");
    EXPECT_EQ(s.Connect(other), "OK");
    EXPECT_TRUE(slow[0]->WaitClosed(10000)) << "the older connect's connection gave way";
    EXPECT_TRUE(WaitUntil(
        [&] { return s.Log.Contains("TcpDataClient.StartData.Connect failed: its request connection gave way"); }));
    EXPECT_EQ(slow[1]->ReadLine(0), "<timeout>") << "the other connect goes on";
    EXPECT_EQ(s.S->ClientCount(), 1u);
    EXPECT_EQ(s.Req("TRYBABY " + other.EndPoint(), other.Address()), "OK");
}

TEST(TcpServer, ManagementConnectionsAreCapped) {
    TTcpServerLimits limits;
    limits.MaxManagementConnections = 4;
    Server s(limits);
    std::vector<std::unique_ptr<MgmtConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<MgmtConnection>("127.0.0.2", s.Port()));
        ASSERT_TRUE(held.back()->Send("TRYBABY 127.0.0.2:1\r\n"));
        ASSERT_EQ(held.back()->ReadLine(), "Unknown client: 127.0.0.2:1");
    }
    MgmtConnection extra("127.0.0.2", s.Port());
    EXPECT_TRUE(extra.WaitClosed(10000)) << "a connection over the cap is closed at once";
    held.clear();
    EXPECT_TRUE(WaitUntil([&] { return s.Req("TRYBABY 127.0.0.1:1") == "Unknown client: 127.0.0.1:1"; }));
}

TEST(TcpServer, EndlessAndIdleRequestsEndInBoundedTime) {
    TTcpServerLimits limits;
    limits.MaxRequestLength = 64;
    limits.ReadTimeoutMs = 300;
    Server s(limits);
    MgmtConnection c("127.0.0.2", s.Port());
    ASSERT_TRUE(c.Send(std::string(1000, 'A') + "\r\n"));
    ASSERT_TRUE(c.Send("TRYBABY 127.0.0.2:7\r\n"));
    EXPECT_EQ(c.ReadLine(), "Unknown client: 127.0.0.2:7") << "the connection goes on after a long line";
    EXPECT_EQ(s.S->LastResult(), VQ_Err_ReceiveServerFailed);
    EXPECT_NE(s.S->LastError().find("ELineTooLong"), std::string::npos);
    ASSERT_TRUE(c.Send("\r\n"));
    // An empty line gets no reply; then the idle time closes the connection.
    EXPECT_TRUE(c.WaitClosed(10000));
    EXPECT_TRUE(s.Log.Contains("TCP-Server.ServerExecute: empty request, Timeout=False"));
    EXPECT_TRUE(s.Log.Contains("TCP-Server.ServerExecute: empty request, Timeout=True"));
    // A line that never ends is cut off by the idle time as well.
    MgmtConnection endless("127.0.0.2", s.Port());
    ASSERT_TRUE(endless.Send(std::string(5000, 'B')));
    EXPECT_TRUE(endless.WaitClosed(10000));
}

TEST(TcpServer, StopEndsEveryConnection) {
    Server s;
    ScriptedReceiver r1;
    ScriptedReceiver r2("127.0.0.2");
    ASSERT_EQ(s.Connect(r1), "OK");
    ASSERT_EQ(s.Connect(r2), "OK");
    MgmtConnection idle("127.0.0.1", s.Port());
    EXPECT_TRUE(s.S->StopServer());
    EXPECT_EQ(s.S->ClientCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return r1.Ended() == 1 && r2.Ended() == 1; }));
    EXPECT_TRUE(idle.WaitClosed(10000));
    EXPECT_TRUE(s.S->StartServer(0));
    EXPECT_EQ(s.Connect(r1), "OK");
}

// ---- archive ------------------------------------------------------------------------------

std::string RecordBytes(double start, double end, const std::string& data) {
    return ArchiveRecordBytes(TStoreDataRecord{start, end, data});
}

// Record data of stored lines (a length byte n, then n bytes) holding `text`: the server
// sends only records whose lines add up.
std::string StoredData(const std::string& text) {
    std::string data;
    for (size_t pos = 0; pos < text.size(); pos += 255) {
        const std::string part = text.substr(pos, 255);
        data += char(part.size());
        data += part;
    }
    return data;
}

// Reads records of the stored form one at a time from a file.
TArchiveAccess FileArchive(const std::string& fileName, std::atomic<int>* opened = nullptr) {
    TArchiveAccess a;
    a.Exists = [](double) { return true; };
    a.FileNameOf = [fileName](double) { return fileName; };
    a.Open = [opened](const std::string& name) -> TArchiveAccess::TNextRecord {
        auto in = std::make_shared<std::ifstream>(name, std::ios::binary);
        if (!*in) return {};
        if (opened) ++*opened;
        return [in](TStoreDataRecord& rec) {
            char head[20];
            if (!in->read(head, 20))
                return in->gcount() == 0 ? TStoreRecordReader::TNext::End : TStoreRecordReader::TNext::Failed;
            uint32_t n;
            std::memcpy(&rec.Start, head, 8);
            std::memcpy(&rec.End, head + 8, 8);
            std::memcpy(&n, head + 16, 4);
            rec.Data.assign(n, '\0');
            if (n && !in->read(rec.Data.data(), n)) return TStoreRecordReader::TNext::Failed;
            return TStoreRecordReader::TNext::Record;
        };
    };
    return a;
}

TEST(TcpServer, GetDataStreamsTheRecordsThatEndedAtOrAfterTheTime) {
    Server s;
    std::string file;
    std::string expected;
    for (int m = 0; m < 60; ++m) {
        const std::string data = std::string("\x03\x00\x01", 3) + char(m);
        const double end = m == 59 ? Time(2024, 3, 26, 15, 0, 0) : Time(2024, 3, 26, 14, m + 1, 0);
        const std::string rec = RecordBytes(Time(2024, 3, 26, 14, m, 0), end, data);
        file += rec;
        if (m + 1 >= 25) expected += rec; // ended at or after 14:25
    }
    const std::string fileName = s.Dir.Str() + "/hour.bin";
    std::ofstream(fileName, std::ios::binary) << file;
    std::atomic<int> opened{0};
    s.S->SetArchiveAccess(FileArchive(fileName, &opened));

    ScriptedReceiver r;
    EXPECT_EQ(s.Req("GETDATA " + r.EndPoint() + " 20240326_142500", r.Address()),
              "ERR unknown client: " + r.EndPoint());
    ASSERT_EQ(s.Req("ARCHIVE " + r.EndPoint() + " 20240326_140000", r.Address()), "OK");
    EXPECT_EQ(s.Req("GETDATA " + r.EndPoint() + " 2024032_142500", r.Address()),
              "ERR bad format (StartTime): 2024032_142500");
    EXPECT_EQ(s.Req("GETDATA " + r.EndPoint() + " 20240326_142500", r.Address()), "OK");
    const std::string auth = TcpAuthLine() + "\r\n";
    ASSERT_TRUE(r.WaitBytes(auth.size() + expected.size()));
    EXPECT_EQ(r.Bytes(), auth + expected);
    // Two requests in turn: each has its own reading position.
    EXPECT_EQ(s.Req("GETDATA " + r.EndPoint() + " 20240326_142500", r.Address()), "OK");
    ASSERT_TRUE(r.WaitBytes(auth.size() + 2 * expected.size()));
    EXPECT_EQ(r.Bytes(), auth + expected + expected);
    EXPECT_EQ(opened.load(), 2);
    EXPECT_TRUE(s.Log.Contains("TVQ_TcpServer.SendArchive ignore record 2024-03-26 14:00:00-2024-03-26 14:01:00"));
}

TEST(TcpServer, GetDataAtOnceFromTwoReceiversGivesEachItsOwnRecords) {
    Server s;
    // The hour file where the server's own store keeps it.
    const std::string folder = s.Dir.Str() + "/" + std::to_string(s.Port()) + "/MeasuringData_Archive/";
    std::filesystem::create_directories(folder);
    const double t = Time(2024, 3, 26, 14, 0, 0);
    std::string file;
    for (int i = 0; i < 400; ++i)
        file += RecordBytes(t, t + (i + 1) / 86400.0,
                            StoredData(std::to_string(i) + ":" + std::string(4000, char('a' + i % 26))));
    std::ofstream(folder + "20240326_140000.dat", std::ios::binary) << file;
    ScriptedReceiver a("127.0.0.1");
    ScriptedReceiver b("127.0.0.2");
    ASSERT_EQ(s.Req("ARCHIVE " + a.EndPoint() + " 20240326_140000", a.Address()), "OK");
    ASSERT_EQ(s.Req("ARCHIVE " + b.EndPoint() + " 20240326_140000", b.Address()), "OK");
    MgmtConnection ca(a.Address(), s.Port());
    MgmtConnection cb(b.Address(), s.Port());
    ASSERT_TRUE(ca.Send("GETDATA " + a.EndPoint() + " 20240326_140000\r\n"));
    ASSERT_TRUE(cb.Send("GETDATA " + b.EndPoint() + " 20240326_140000\r\n"));
    EXPECT_EQ(ca.ReadLine(), "OK");
    EXPECT_EQ(cb.ReadLine(), "OK");
    const std::string expected = TcpAuthLine() + "\r\n" + file;
    for (ScriptedReceiver* r : {&a, &b}) {
        ASSERT_TRUE(r->WaitBytes(expected.size())) << r->Address();
        EXPECT_TRUE(r->Bytes() == expected) << r->Address() << ": " << r->ByteCount() << " bytes";
    }
}

TEST(TcpServer, GetDataToASilentReceiverFailsWithBoundedMemory) {
    TTcpServerLimits limits;
    limits.MaxQueuedBytes = 32 * 1024;
    // An archive's receiver may pause for half a minute: here the silent one is given up sooner.
    limits.ArchiveSendTimeoutMs = CDataSendTimeoutMs;
    Server s(limits);
    const double t = Time(2024, 3, 26, 14, 0, 0);
    std::string file;
    // More than the system's socket buffers take in.
    for (int m = 0; m < 2000; ++m) file += RecordBytes(t, t + 1, StoredData(std::string(8000, char(m))));
    const std::string fileName = s.Dir.Str() + "/big.bin";
    std::ofstream(fileName, std::ios::binary) << file;
    s.S->SetArchiveAccess(FileArchive(fileName));
    ScriptedReceiver silent("127.0.0.1", false);
    ASSERT_EQ(s.Req("ARCHIVE " + silent.EndPoint() + " 20240326_140000"), "OK");
    MgmtConnection c("127.0.0.1", s.Port());
    ASSERT_TRUE(c.Send("GETDATA " + silent.EndPoint() + " 20240326_140000\r\n"));
    std::string reply;
    EXPECT_TRUE(WaitUntil(
        [&] {
            EXPECT_LE(s.S->QueuedBytes(), limits.MaxQueuedBytes);
            reply = c.ReadLine(10);
            return reply != "<timeout>";
        },
        30000));
    EXPECT_EQ(reply.rfind("ERR sending archive data failed: ", 0), 0u) << reply;
}

// A receiver whose host reads the archive at its own pace takes nothing for a while after
// its GETDATA: the record still arrives whole and unchanged, and GETDATA is answered "OK".
TEST(TcpServer, GetDataToAReceiverThatPausesSendsTheRecordWhole) {
    Server s;
    const double t = Time(2024, 3, 26, 14, 0, 0);
    // One record far larger than the sockets hold.
    std::string text(3u << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + i / 997) % 26);
    const std::string record = RecordBytes(t, t + 0.001, StoredData(text));
    const std::string fileName = s.Dir.Str() + "/hour.bin";
    std::ofstream(fileName, std::ios::binary) << record;
    s.S->SetArchiveAccess(FileArchive(fileName));
    uint16_t port = 0;
    const int listen = vqtest::ListenOnLoopback(port, 1, 4096);
    ASSERT_GE(listen, 0);
    const std::string endPoint = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(s.Req("ARCHIVE " + endPoint + " 20240326_140000"), "OK");
    const int conn = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    MgmtConnection c("127.0.0.1", s.Port());
    ASSERT_TRUE(c.Send("GETDATA " + endPoint + " 20240326_140000\r\n"));
    // The receiver's pause (what the test does, not a wait for a thread): three times the
    // send time-out of a live stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CDataSendTimeoutMs));
    const std::string expected = TcpAuthLine() + "\r\n" + record;
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < expected.size()) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), size_t(n));
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(c.ReadLine(), "OK");
    ::close(conn);
    ::close(listen);
}

TEST(TcpServer, GetDataAsksTheStoreBeforeTakingTheClientsArchiveLock) {
    Server s;
    const double t = Time(2024, 3, 26, 14, 0, 0);
    const std::string record = RecordBytes(t, t + 0.001, StoredData("r"));
    const std::string fileName = s.Dir.Str() + "/hour.bin";
    std::ofstream(fileName, std::ios::binary) << record;
    TArchiveAccess access = FileArchive(fileName);
    // The store is asked for the file name under its own lock. The first of two GETDATA
    // for one client waits there for the second: held under the client's archive lock,
    // the second could never come.
    std::atomic<int> entered{0};
    std::atomic<bool> together{false};
    access.FileNameOf = [&, fileName](double) {
        if (++entered == 1) together = WaitUntil([&] { return entered.load() >= 2; }, 20000);
        return fileName;
    };
    s.S->SetArchiveAccess(access);
    ScriptedReceiver r;
    ASSERT_EQ(s.Req("ARCHIVE " + r.EndPoint() + " 20240326_140000", r.Address()), "OK");
    MgmtConnection first(r.Address(), s.Port());
    MgmtConnection second(r.Address(), s.Port());
    ASSERT_TRUE(first.Send("GETDATA " + r.EndPoint() + " 20240326_140000\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return entered.load() >= 1; }));
    ASSERT_TRUE(second.Send("GETDATA " + r.EndPoint() + " 20240326_140000\r\n"));
    EXPECT_EQ(first.ReadLine(30000), "OK");
    EXPECT_EQ(second.ReadLine(30000), "OK");
    EXPECT_TRUE(together.load());
    const std::string expected = TcpAuthLine() + "\r\n" + record + record;
    ASSERT_TRUE(r.WaitBytes(expected.size()));
    EXPECT_EQ(r.Bytes(), expected);
}

TEST(TcpServer, ArchiveWithoutAFileForTheHour) {
    Server s;
    ScriptedReceiver r;
    EXPECT_EQ(s.Req("ARCHIVE " + r.EndPoint() + " 20240326_1400", r.Address()),
              "ERR bad format (StartTime): 20240326_1400");
    // The store keeps no hour here.
    EXPECT_EQ(s.Req("ARCHIVE " + r.EndPoint() + " 20240326_140000", r.Address()), "ERR no archive data");
    EXPECT_EQ(s.S->SetArchivePath("/elsewhere/"), "Can't change archiv path. Archiv path in use: " + s.Dir.Str() + "/");
    s.S->StopServer();
    EXPECT_EQ(s.S->SetArchivePath("/elsewhere/"), "");
}

// ---- live lines through the ring ------------------------------------------------------------

TEST(TcpServer, ManyLiveClientsEachGetEveryLineInOrder) {
    Server s;
    std::vector<std::unique_ptr<ScriptedReceiver>> rs;
    for (int i = 1; i <= 6; ++i) {
        rs.push_back(std::make_unique<ScriptedReceiver>("127.0.2." + std::to_string(i)));
        ASSERT_EQ(s.Connect(*rs.back()), "OK");
    }
    // One with a time prefix takes each line through its own queue.
    ScriptedReceiver timed("127.0.2.7");
    ASSERT_EQ(s.Req("CONNECT " + timed.EndPoint() + "  UTC-Time=hh:nn:ss", timed.Address()), "OK");
    std::vector<std::string> expected{TcpAuthLine()};
    for (int i = 0; i < 300; ++i) {
        expected.push_back("0001;" + std::to_string(i));
        s.S->TakeDllData(expected.back());
    }
    for (auto& r : rs) {
        ASSERT_TRUE(r->WaitLines(expected.size())) << r->Address();
        EXPECT_EQ(r->Lines(), expected) << r->Address();
    }
    ASSERT_TRUE(timed.WaitLines(expected.size()));
    const auto lines = timed.Lines();
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(lines[i].substr(8), " " + expected[i]);
    // Written everywhere: the ring keeps nothing and nothing waits.
    EXPECT_TRUE(WaitUntil([&] { return s.S->RingLines() == 0 && s.S->QueuedBytes() == 0; }));
}

TEST(TcpServer, ClientJoiningMidStreamStartsAtTheNextLine) {
    Server s;
    ScriptedReceiver early("127.0.0.1");
    ASSERT_EQ(s.Connect(early), "OK");
    s.S->TakeDllData("0001;a");
    s.S->TakeDllData("0001;b");
    ScriptedReceiver late("127.0.0.2");
    ASSERT_EQ(s.Connect(late), "OK");
    s.S->TakeDllData("0001;c");
    ASSERT_TRUE(late.WaitLines(2));
    ASSERT_TRUE(early.WaitLines(4));
    EXPECT_EQ(late.Lines(), (std::vector<std::string>{TcpAuthLine(), "0001;c"}));
    EXPECT_EQ(early.Lines(), (std::vector<std::string>{TcpAuthLine(), "0001;a", "0001;b", "0001;c"}));
}

TEST(TcpServer, OwnItemsAndLiveLinesKeepTheOrderTheyWereHandedOver) {
    Server s;
    const double t = Time(2024, 3, 26, 14, 0, 0);
    const std::string records =
        RecordBytes(t, t + 0.001, StoredData("r1")) + RecordBytes(t, t + 0.002, StoredData("r2"));
    const std::string fileName = s.Dir.Str() + "/hour.bin";
    std::ofstream(fileName, std::ios::binary) << records;
    s.S->SetArchiveAccess(FileArchive(fileName));
    s.S->TakeDllData("7901;kept");
    ScriptedReceiver r;
    ASSERT_EQ(s.Connect(r), "OK");
    s.S->TakeDllData("0001;before");
    // Archive records asked for on the live connection go between the lines around them.
    ASSERT_EQ(s.Req("GETDATA " + r.EndPoint() + " 20240326_140000", r.Address()), "OK");
    s.S->TakeDllData("7902;kept too");
    s.S->TakeDllData("0001;after");
    const std::string expected =
        TcpAuthLine() + "\r\n7901;kept\r\n0001;before\r\n" + records + "7902;kept too\r\n0001;after\r\n";
    ASSERT_TRUE(r.WaitBytes(expected.size()));
    EXPECT_EQ(r.Bytes(), expected);
}

TEST(TcpServer, DisconnectOfAClientBlockedInAWriteEnds) {
    Server s;
    ScriptedReceiver silent("127.0.0.1", false);
    ASSERT_EQ(s.Connect(silent), "OK");
    const std::string line = "0001;" + std::string(4000, 'x');
    // Until the system's buffers are full and the sender waits in its write.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 16; ++i) s.S->TakeDllData(line);
        return s.S->QueuedBytes() > 256 * 1024 || s.S->ClientCount() == 0;
    }));
    ASSERT_EQ(s.S->ClientCount(), 1u);
    EXPECT_EQ(s.Req("DISCONN " + silent.EndPoint(), silent.Address()), "OK");
    EXPECT_EQ(s.S->ClientCount(), 0u);
    EXPECT_EQ(s.S->RingLines(), 0u) << "no reader left to hold lines";
    s.S->TakeDllData(line);
    EXPECT_EQ(s.S->RingLines(), 0u);
}

TEST(TcpDataClient, CleanLineTurnsEveryLineBreakIntoASpace) {
    const std::string longLine = "0001;" + std::string(700, '7');
    const struct {
        std::string In, Out;
    } cases[] = {
        {"", ""},
        {"0001;12.5", "0001;12.5"},
        {longLine, longLine},
        {"0001;1\r2", "0001;1 2"},
        {"0001;1\n2", "0001;1 2"},
        {"\r\n0001;1\r\n", "  0001;1  "},
        {longLine + "\n", longLine + " "},
        {"\r" + longLine, " " + longLine},
        {std::string("0001;\0\r", 7), std::string("0001;\0 ", 7)},
    };
    for (const auto& c : cases) EXPECT_EQ(*CleanLine(c.In), c.Out) << c.In.size() << " bytes";
}

TEST(TcpDataClient, OwnLinesGoBetweenTheRingLinesAroundThem) {
    LogCapture log;
    ScriptedReceiver r;
    auto ring = std::make_shared<TLiveRing>();
    TTcpDataClient client(log.Index(), r.Address(), r.Port(), CModeLive, false, "", CMaxQueuedBytes, ring);
    std::string reply;
    ASSERT_EQ(client.StartData(reply), VQ_No_Err);
    client.JoinLive();
    ASSERT_TRUE(r.WaitLines(1));
    // Usually taken in one round: the sender looks for lines by itself now.
    ring->Append("0001;a");
    ASSERT_EQ(client.SendData("7901;own"), VQ_No_Err);
    ring->Append("0001;b");
    ASSERT_EQ(client.SendData("7902;own"), VQ_No_Err);
    ASSERT_EQ(client.SendData("7902;own again"), VQ_No_Err);
    ring->Append("0001;c");
    ASSERT_TRUE(r.WaitLines(7));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{TcpAuthLine(), "0001;a", "7901;own", "0001;b", "7902;own",
                                                   "7902;own again", "0001;c"}));
    EXPECT_EQ(client.SentCount(), 7);
    EXPECT_TRUE(WaitUntil([&] { return client.QueuedBytes() == 0 && ring->Size() == 0; }));
}

TEST(TcpDataClient, LiveClientReadsTheRingUntilItFallsBehindItsCap) {
    LogCapture log;
    ScriptedReceiver silent("127.0.0.1", false);
    auto ring = std::make_shared<TLiveRing>();
    const size_t cap = 64 * 1024;
    TTcpDataClient client(log.Index(), silent.Address(), silent.Port(), CModeLive, false, "", cap, ring);
    ASSERT_TRUE(client.ReadsRing());
    std::string reply;
    ASSERT_EQ(client.StartData(reply), VQ_No_Err);
    client.JoinLive();
    const auto line = CleanLine("0001;" + std::string(1000, 'y'));
    int32_t appended = 0;
    TVQ_Result result = VQ_No_Err;
    // The sender writes until the system's buffers are full, then the lines wait.
    while (result == VQ_No_Err && appended < 1000000) {
        ring->Append(*line);
        ++appended;
        EXPECT_LE(client.QueuedBytes(), cap + line->size() + 2);
        result = client.CheckLive(*line);
    }
    EXPECT_EQ(result, VQ_WriteError);
    EXPECT_TRUE(client.Failed());
    EXPECT_EQ(client.SentCount(), appended) << "the authentication line and the lines before the failed one";
    EXPECT_EQ(client.SendData("0001;later"), VQ_WriteError);
    EXPECT_TRUE(log.Contains("WriteLn failed: send queue full (65536 bytes)"));
    // The write still waiting is cancelled: the release ends at once and the ring empties.
    client.Release();
    EXPECT_EQ(ring->Size(), 0u);
    EXPECT_FALSE(ring->HasReaders());
}

} // namespace

// ---- one sender for every data client -------------------------------------------------------

namespace {

// "0001;<i>" for i in [from, to).
std::vector<std::string> Numbered(size_t from, size_t to) {
    std::vector<std::string> v;
    for (size_t i = from; i < to; ++i) v.push_back("0001;" + std::to_string(i));
    return v;
}

// A data port whose connection the test holds itself, to half close it.
class RawDataPort {
public:
    explicit RawDataPort(const std::string& address) : FAddress(address) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        EXPECT_EQ(::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(FListen, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
    ~RawDataPort() {
        if (FConn >= 0) ::close(FConn);
        ::close(FListen);
    }
    std::string EndPoint() const { return FAddress + ":" + std::to_string(FPort); }
    const std::string& Address() const { return FAddress; }
    // The server's connection (taken once: the server connects before it answers "OK").
    int Conn() {
        if (FConn < 0) FConn = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        return FConn;
    }
    // Reads until count lines have come or the deadline passes; the lines without CR LF.
    std::vector<std::string> ReadLines(size_t count, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<std::string> lines;
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 100 * 1000};
            ::setsockopt(Conn(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t n = ::recv(Conn(), buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) continue;
            FBuf.append(buf, size_t(n));
            size_t lf;
            while ((lf = FBuf.find("\r\n")) != std::string::npos) {
                lines.push_back(FBuf.substr(0, lf));
                FBuf.erase(0, lf + 2);
            }
        }
        return lines;
    }

private:
    std::string FAddress;
    int FListen = -1;
    int FConn = -1;
    uint16_t FPort = 0;
    std::string FBuf;
};

} // namespace

TEST(TcpServer, ASilentClientNeverHoldsUpTheOthers) {
    TTcpServerLimits limits;
    limits.MaxQueuedBytes = 64 * 1024;
    Server s(limits);
    std::vector<std::unique_ptr<ScriptedReceiver>> readers;
    for (int i = 1; i <= 31; ++i) {
        readers.push_back(std::make_unique<ScriptedReceiver>("127.0.3." + std::to_string(i)));
        ASSERT_EQ(s.Connect(*readers.back()), "OK");
    }
    ScriptedReceiver silent("127.0.3.99", false);
    ASSERT_EQ(s.Connect(silent), "OK");
    const std::string pad(4000, 'x');
    auto line = [&](size_t i) { return "0001;" + std::to_string(i) + ";" + pad; };
    size_t sent = 0;
    size_t sentWhileSilentIn = 0;
    size_t bytes = TcpAuthLine().size() + 2;
    // Every batch reaches the 31 readers before the next one is handed over, also while the
    // silent client's socket is full and its lines pile up, until it is dropped.
    while (s.S->ClientCount() == 32 && sent < 20000) {
        for (int k = 0; k < 8; ++k, ++sent) {
            s.S->TakeDllData(line(sent));
            bytes += line(sent).size() + 2;
        }
        for (auto& r : readers) ASSERT_TRUE(r->WaitBytes(bytes, 30000)) << r->Address() << " line " << sent;
        if (s.S->ClientCount() == 32) sentWhileSilentIn = sent;
    }
    ASSERT_EQ(s.S->ClientCount(), 31u) << "the silent client is dropped";
    EXPECT_GT(sentWhileSilentIn * (pad.size() + 10), limits.MaxQueuedBytes)
        << "the readers got their lines while the silent one fell behind";
    s.S->TakeDllData("0001;last");
    for (auto& r : readers) {
        ASSERT_TRUE(r->WaitLines(sent + 2, 30000));
        const auto lines = r->Lines();
        EXPECT_EQ(lines.front(), TcpAuthLine());
        for (size_t i = 0; i < sent; ++i) ASSERT_EQ(lines[i + 1], line(i)) << r->Address();
        EXPECT_EQ(lines.back(), "0001;last");
    }
    EXPECT_TRUE(WaitUntil([&] { return s.S->RingLines() == 0 && s.S->QueuedBytes() == 0; }));
}

TEST(TcpServer, ClientsJoiningAndLeavingMidBurstGetAnUnbrokenRun) {
    Server s;
    ScriptedReceiver steady("127.0.4.1");
    ASSERT_EQ(s.Connect(steady), "OK");
    constexpr size_t CLines = 20000;
    std::atomic<bool> done{false};
    std::thread burst([&] {
        for (size_t i = 0; i < CLines; ++i) s.S->TakeDllData("0001;" + std::to_string(i));
        done = true;
    });
    std::vector<std::unique_ptr<ScriptedReceiver>> visitors;
    for (int i = 0; i < 6 && !done; ++i) {
        visitors.push_back(std::make_unique<ScriptedReceiver>("127.0.4.2"));
        ScriptedReceiver& v = *visitors.back();
        ASSERT_EQ(s.Connect(v), "OK");
        ASSERT_TRUE(v.WaitLines(1));
        EXPECT_EQ(s.Req("DISCONN " + v.EndPoint(), v.Address()), "OK");
    }
    burst.join();
    ASSERT_TRUE(steady.WaitLines(CLines + 1, 60000));
    std::vector<std::string> expected{TcpAuthLine()};
    for (const std::string& l : Numbered(0, CLines)) expected.push_back(l);
    EXPECT_EQ(steady.Lines(), expected);
    // Each visitor got its authentication line, then consecutive lines without a gap.
    for (auto& v : visitors) {
        ASSERT_TRUE(WaitUntil([&] { return v->Ended() == 1; }));
        const auto lines = v->Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), TcpAuthLine());
        for (size_t i = 2; i < lines.size(); ++i) {
            const size_t a = std::stoul(lines[i - 1].substr(5));
            ASSERT_EQ(lines[i], "0001;" + std::to_string(a + 1)) << "after " << lines[i - 1];
        }
    }
    EXPECT_EQ(s.S->ClientCount(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return s.S->RingLines() == 0; }));
}

TEST(TcpServer, HalfClosedReceiverStillGetsItsLines) {
    Server s;
    RawDataPort half("127.0.5.1");
    ScriptedReceiver other("127.0.5.2");
    ASSERT_EQ(s.Req("CONNECT " + half.EndPoint(), half.Address()), "OK");
    ASSERT_EQ(s.Connect(other), "OK");
    // The receiver sends its end but goes on reading.
    ASSERT_EQ(::shutdown(half.Conn(), SHUT_WR), 0);
    for (const std::string& l : Numbered(0, 500)) s.S->TakeDllData(l);
    std::vector<std::string> expected{TcpAuthLine()};
    for (const std::string& l : Numbered(0, 500)) expected.push_back(l);
    EXPECT_EQ(half.ReadLines(501), expected);
    ASSERT_TRUE(other.WaitLines(501));
    EXPECT_EQ(other.Lines(), expected);
    EXPECT_EQ(s.S->ClientCount(), 2u);
    // Closed for good: the client is dropped at a later line, the other one stays.
    ::shutdown(half.Conn(), SHUT_RDWR);
    EXPECT_TRUE(WaitUntil([&] {
        s.S->TakeDllData("0001;after");
        return s.S->ClientCount() == 1;
    }));
}

TEST(TcpServer, StopWhileTheSenderWritesEnds) {
    for (int round = 0; round < 3; ++round) {
        Server s;
        ScriptedReceiver silent("127.0.6.1", false);
        ScriptedReceiver reader("127.0.6.2");
        ASSERT_EQ(s.Connect(silent), "OK");
        ASSERT_EQ(s.Connect(reader), "OK");
        const std::string line = "0001;" + std::string(8000, 'z');
        std::atomic<bool> stop{false};
        std::atomic<size_t> handed{0};
        // Paced by the reader (at most 512 KiB ahead of it), so that only the silent one
        // falls behind.
        std::thread producer([&] {
            while (!stop) {
                if (handed * (line.size() + 2) > reader.ByteCount() + 512 * 1024) {
                    std::this_thread::yield();
                    continue;
                }
                s.S->TakeDllData(line);
                ++handed;
            }
        });
        // The silent one's socket is full, the reader's sender busy writing.
        ASSERT_TRUE(WaitUntil([&] { return reader.ByteCount() > 1024 * 1024 && handed > 200; }, 30000));
        auto stopped = std::async(std::launch::async, [&] { return s.S->StopServer(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(stopped.get());
        stop = true;
        producer.join();
        EXPECT_EQ(s.S->ClientCount(), 0u);
        EXPECT_EQ(s.S->RingLines(), 0u);
        EXPECT_TRUE(WaitUntil([&] { return reader.Ended() == 1; }));
        // What arrived is whole lines in order.
        const auto lines = reader.Lines();
        for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], line);
    }
}
