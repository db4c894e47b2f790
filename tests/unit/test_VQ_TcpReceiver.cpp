// The TCP receiver and the TCP device against this library's own TCP server over
// loopback: live lines, the authentication and peer rules against a stranger on the data
// port, the authentication line set through the environment, a server that goes away,
// request time-outs, socket resets, the archive walk hour by hour (with an hour without
// data, the end time, a full receive ring, and an end that waits for unread data), a full
// live ring, and workers that end with their receiver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "RefusingPort.h"
#include "core/App_Tools.h"
#include "devices/VQ_ReportProcessing.h"
#include "devices/VQ_StoredForm.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpDataClient.h"
#include "network/VQ_TcpDevice.h"
#include "network/VQ_TcpReceiver.h"
#include "network/VQ_TcpServer.h"
#include "platform/Clock.h"
#include "platform/TcpServer.h"

using namespace vq;
using vqtest::LogCapture;
using vqtest::WaitUntil;

namespace {

double Time(int y, int mo, int d, int h, int mi, int s) {
    double t = 0;
    EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, 0, t));
    return t;
}

// What the callback got.
struct Sink {
    std::mutex Lock;
    std::vector<std::string> Items;
    void operator()(const std::string& s) {
        std::lock_guard<std::mutex> g(Lock);
        Items.push_back(s);
    }
    std::vector<std::string> Copy() {
        std::lock_guard<std::mutex> g(Lock);
        return Items;
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(Lock);
        return Items.size();
    }
};

TTcpReceiverTimes ShortTimes() {
    TTcpReceiverTimes t;
    t.ConnectTimeoutMs = 2000;
    t.ReplyTimeoutMs = 2000;
    t.ReceiveTimeoutMs = 10000;
    t.ArchiveQuietMs = 300;
    t.RoomStepMs = 5;
    return t;
}

// A plain socket from a chosen local 127.x address to port.
int ConnectFrom(const std::string& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// An in-memory archive: records by the hour they belong to.
struct MemArchive {
    std::map<int64_t, std::vector<TStoreDataRecord>> Hours;
    static int64_t Key(double t) { return int64_t(std::floor(t * 24 + 1e-6)); }
    void Add(double start, const std::string& data) {
        Hours[Key(start)].push_back({start, start + 60.0 / 86400, data});
    }
    TArchiveAccess Access() {
        TArchiveAccess a;
        a.Exists = [this](double t) { return Hours.count(Key(t)) != 0; };
        a.FileNameOf = [](double t) { return std::to_string(Key(t)); };
        a.Open = [this](const std::string& name) -> TArchiveAccess::TNextRecord {
            auto it = Hours.find(std::stoll(name));
            if (it == Hours.end()) return {};
            auto pos = std::make_shared<size_t>(0);
            const std::vector<TStoreDataRecord>* recs = &it->second;
            return [pos, recs](TStoreDataRecord& r) {
                if (*pos >= recs->size()) return TStoreRecordReader::TNext::End;
                r = (*recs)[(*pos)++];
                return TStoreRecordReader::TNext::Record;
            };
        };
        return a;
    }
};

// Stored archive lines: length byte, report bytes.
std::string StoredLine(uint16_t id, uint8_t fill, size_t payload) {
    std::string r;
    r += char(id >> 8);
    r += char(id & 0xFF);
    r.append(payload, char(fill));
    return std::string(1, char(r.size())) + r;
}

struct Server {
    LogCapture Log;
    std::unique_ptr<TVQ_TcpServer> S = std::make_unique<TVQ_TcpServer>(Log.Index());
    Server() { EXPECT_TRUE(S->StartServer(0)); }
    uint16_t Port() const { return S->Port(); }
};

// A scripted management port: CONNECT and ARCHIVE connect back to the named data port
// with the authentication line and answer "OK"; every other request gets the answer the
// test sets for its word ("" = no answer at all).
struct ScriptedServer {
    platform::TTcpServer Mgmt;
    std::mutex Lock;
    std::map<std::string, std::string> Answers{{"DISCONN", "OK"}};
    std::vector<int> DataFds;
    std::atomic<int> Connects{0};
    std::string Extra; // sent after the authentication line
    std::string Auth; // sent in place of the line in use when set (before the receiver opens)
    // Answers a request itself when it returns true (set before the receiver opens).
    std::function<bool(const std::string& word, platform::TTcpConnection& c)> Hook;

    ScriptedServer() {
        Mgmt.SetOnExecute([this](platform::TTcpConnection& c) {
            std::string line;
            if (!c.ReadLine(line, 200, 4096).Ok()) return;
            const std::string word = line.substr(0, 7);
            if (word == "CONNECT" || word == "ARCHIVE") {
                const size_t colon = line.find(':');
                const int fd = ConnectFrom("127.0.0.1", uint16_t(std::stoi(line.substr(colon + 1))));
                std::string auth;
                {
                    std::lock_guard<std::mutex> g(Lock);
                    auth = Auth.empty() ? TcpAuthLine() : Auth;
                }
                SendAll(fd, auth + "\r\n" + Extra);
                {
                    std::lock_guard<std::mutex> g(Lock);
                    DataFds.push_back(fd);
                }
                ++Connects;
                c.WriteLine("OK");
                return;
            }
            if (Hook && Hook(word, c)) return;
            std::string answer;
            {
                std::lock_guard<std::mutex> g(Lock);
                answer = Answers[word];
            }
            if (!answer.empty()) c.WriteLine(answer);
        });
        EXPECT_TRUE(Mgmt.Start().Ok());
    }
    ~ScriptedServer() {
        Mgmt.Stop();
        for (int fd : DataFds) ::close(fd);
    }
    void Answer(const std::string& word, const std::string& answer) {
        std::lock_guard<std::mutex> g(Lock);
        Answers[word] = answer;
    }
    int DataFd() {
        std::lock_guard<std::mutex> g(Lock);
        return DataFds.empty() ? -1 : DataFds.back();
    }
    // The newest data connection; the caller closes it.
    int TakeLastDataFd() {
        std::lock_guard<std::mutex> g(Lock);
        if (DataFds.empty()) return -1;
        const int fd = DataFds.back();
        DataFds.pop_back();
        return fd;
    }
};

// ---- data parsing ---------------------------------------------------------------------------

TEST(TcpReceiverData, FpgaLinesAreConvertedOnlyWhenTheyAreHexText) {
    const TFormatSettings fs;
    const std::string hex = "70110102030405060708";
    const std::string converted = FpgaReportToText(0x7010, HexToStr(hex), fs);
    ASSERT_NE(converted, hex);
    struct Case {
        std::string Line;
        bool Convert;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {hex, true, converted},
        {hex, false, hex}, // a TCP log (with a mode) converts nothing
        {"7001 version text", true, "7001 version text"},
        {"7011ABC", true, "7011ABC"}, // odd length
        {"7011", true, FpgaReportToText(0x7010, HexToStr("7011"), fs)},
        {"79010102", true, "79010102"},
        {"2001;1.5", true, "2001;1.5"},
        {"701", true, "701"},
    };
    for (const Case& c : cases) EXPECT_EQ(TcpDataLineText(c.Line, c.Convert, fs), c.Expected) << c.Line;
}

TEST(TcpReceiverData, ArchiveHeaderNeedsTwentyBytes) {
    std::string bytes(20, '\0');
    const double start = 45377.5, end = 45377.6;
    const uint32_t n = 0x01020304;
    std::memcpy(bytes.data(), &start, 8);
    std::memcpy(bytes.data() + 8, &end, 8);
    std::memcpy(bytes.data() + 16, &n, 4);
    TArchiveRecordHeader h;
    EXPECT_FALSE(ParseArchiveRecordHeader(bytes.substr(0, 19), h));
    ASSERT_TRUE(ParseArchiveRecordHeader(bytes, h));
    EXPECT_EQ(h.Start, start);
    EXPECT_EQ(h.End, end);
    EXPECT_EQ(h.Length, n);
}

// ---- live reception -----------------------------------------------------------------------

TEST(TcpReceiver, LiveLinesReachTheCallbackAndNonHexFpgaLinesPassUnchanged) {
    Server srv;
    LogCapture log;
    Sink sink;
    auto r = std::make_unique<TVQ_TcpReceiver>(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    r->SetTimes(ShortTimes());
    ASSERT_TRUE(r->OpenPort("", false, "")) << r->LastError();
    EXPECT_NE(r->DataPort(), 0);
    ASSERT_TRUE(WaitUntil([&] { return r->HasDataConnection(); }));
    EXPECT_EQ(srv.S->ClientCount(), 1u);

    const std::vector<std::string> lines = {"2001;1.5;2.5", "7001 version text", "7901 kept", "70A1XYZ"};
    for (const auto& l : lines) srv.S->TakeDllData(l);
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= lines.size(); }));
    EXPECT_EQ(sink.Copy(), lines);
    EXPECT_TRUE(log.Contains("TcpReceiver.ServerExecuteLine: AUTH-String received"));

    ASSERT_TRUE(r->ClosePort());
    EXPECT_EQ(srv.S->ClientCount(), 0u);
    EXPECT_FALSE(r->DataRequested());
    // Closing is no failure: no empty callback.
    EXPECT_EQ(sink.Size(), lines.size());
}

TEST(TcpReceiver, StrangersOnTheDataPortAreIgnored) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    r.SetTimes(ShortTimes());
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));

    // Another loopback address fails the peer check; 127.0.0.1 without the line is no
    // data connection either. Both send the authentication line, data and then leave.
    for (const std::string from : {"127.0.0.2", "127.0.0.1"}) {
        const int fd = ConnectFrom(from, r.DataPort());
        ASSERT_GE(fd, 0) << from;
        SendAll(fd, TcpAuthLine() + "\r\nFAKE;1\r\nFAKE;2\r\n");
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("NOT from TCP-Server") || log.Contains("CheckPeer FALSE"); }));
        ::close(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return log.CountOf("TcpReceiver.ServerDisconnect: NOT DataConnection") >= 2; }));
    srv.S->TakeDllData("2001;real");
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; }));
    EXPECT_EQ(sink.Copy(), std::vector<std::string>{"2001;real"});
    EXPECT_EQ(r.LastResult(), VQ_No_Err);
    EXPECT_TRUE(r.DataRequested());
    EXPECT_TRUE(r.HasDataConnection());
}

// Sets VQ_TCP_AUTH (unset for an empty value) and reads it again, as a library load
// does; the setting before comes back at the end.
class AuthSetting {
public:
    explicit AuthSetting(const std::string& value) {
        if (const char* old = std::getenv(CTcpAuthEnvName)) FOld = old;
        Set(value);
    }
    ~AuthSetting() { Set(FOld.value_or("")); }
    AuthSetting(const AuthSetting&) = delete;
    AuthSetting& operator=(const AuthSetting&) = delete;

private:
    static void Set(const std::string& value) {
        if (value.empty()) ::unsetenv(CTcpAuthEnvName);
        else ::setenv(CTcpAuthEnvName, value.c_str(), 1);
        EXPECT_TRUE(LoadTcpAuthLine());
    }
    std::optional<std::string> FOld;
};

constexpr const char* CChangedAuth = "Changed-Auth-Line!";

struct AuthCase {
    const char* Name;
    const char* Setting; // "" = the built-in line
    bool SendsChanged; // the server sends CChangedAuth, else the built-in line
    bool Accepted;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.Name; }

class TcpReceiverAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(TcpReceiverAuth, OnlyTheLineInUseMakesTheDataConnection) {
    std::string builtIn;
    {
        AuthSetting none("");
        builtIn = TcpAuthLine();
    }
    ASSERT_NE(builtIn, CChangedAuth);
    AuthSetting setting(GetParam().Setting);
    LogCapture log;
    ScriptedServer srv;
    srv.Auth = GetParam().SendsChanged ? CChangedAuth : builtIn;
    srv.Extra = "2001;after\r\n";
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Mgmt.Port(), std::ref(sink));
    r.SetTimes(ShortTimes());
    ASSERT_TRUE(r.OpenPort("", false, "")) << r.LastError();
    if (GetParam().Accepted) {
        ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; }));
        EXPECT_EQ(sink.Copy(), std::vector<std::string>{"2001;after"});
        EXPECT_TRUE(r.HasDataConnection());
        EXPECT_TRUE(log.Contains("TcpReceiver.ServerExecuteLine: AUTH-String received"));
        return;
    }
    // Neither the line nor the data behind it opens the connection.
    ASSERT_TRUE(WaitUntil([&] { return log.CountOf("not an AUTH-String=") >= 2; }));
    EXPECT_FALSE(r.HasDataConnection());
    EXPECT_EQ(sink.Size(), 0u);
    EXPECT_FALSE(log.Contains("AUTH-String received"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpReceiverAuth,
                         ::testing::Values(AuthCase{"ChangedLineIsTaken", CChangedAuth, true, true},
                                           AuthCase{"ChangedSettingRefusesTheBuiltInLine", CChangedAuth, false, false},
                                           AuthCase{"BuiltInSettingRefusesAChangedLine", "", true, false},
                                           AuthCase{"BuiltInLineIsTaken", "", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TcpReceiver, DataConnectionsAreCapped) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));
    std::vector<int> fds;
    for (size_t i = 0; i < TVQ_TcpReceiver::CMaxDataConnections + 3; ++i)
        fds.push_back(ConnectFrom("127.0.0.3", r.DataPort()));
    // Over the cap the connection is closed at once: a read sees the end.
    size_t ended = 0;
    std::vector<bool> seen(fds.size(), false);
    EXPECT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < fds.size(); ++i) {
            char c;
            if (!seen[i] && ::recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
                seen[i] = true;
                ++ended;
            }
        }
        return ended >= 4;
    }));
    for (int fd : fds) ::close(fd);
    EXPECT_GE(ended, 4u);
    srv.S->TakeDllData("2001;after");
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; }));
}

TEST(TcpReceiver, ServerStopIsReportedOnceWithAnEmptyCallback) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));
    srv.S->StopServer();
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; }));
    EXPECT_EQ(sink.Copy(), std::vector<std::string>{""});
    EXPECT_EQ(r.LastResult(), VQ_Err_ServerDown);
    EXPECT_EQ(r.LastError(), "TCP-Server has closed");
    EXPECT_FALSE(r.DataRequested());
    // With nothing requested any more the next check after the silence gives up.
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 50;
    r.SetTimes(t);
    EXPECT_TRUE(WaitUntil([&] { return r.CheckDataTransferInterrupted(); }));
}

TEST(TcpReceiver, AReceiverFreedWhileItsLinkIsOpenReportsNothing) {
    Server srv;
    LogCapture log;
    Sink sink;
    auto r = std::make_unique<TVQ_TcpReceiver>(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    ASSERT_TRUE(r->OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r->HasDataConnection(); }));
    r.reset();
    EXPECT_EQ(sink.Size(), 0u);
    EXPECT_FALSE(log.Contains("TCP-Server has closed"));
}

TEST(TcpReceiver, ARefusedConnectAndAMuteServer) {
    LogCapture log;
    Sink sink;
    {
        // Nobody listens.
        const vqtest::RefusingPort refusing;
        ASSERT_NE(refusing.Port(), 0);
        TVQ_TcpReceiver r(log.Index(), "127.0.0.1", refusing.Port(), std::ref(sink));
        r.SetTimes(ShortTimes());
        EXPECT_FALSE(r.OpenPort("", false, ""));
        EXPECT_EQ(r.LastResult(), VQ_Err_ConnectFailed);
        EXPECT_EQ(r.LastError().rfind("TcpReceiver.SocketError(111): ", 0), 0u) << r.LastError();
        EXPECT_FALSE(r.Opened());
    }
    {
        // Accepts, never answers: the reply wait ends with the time-out.
        platform::TTcpServer mute;
        ASSERT_TRUE(mute.Start().Ok());
        TVQ_TcpReceiver r(log.Index(), "127.0.0.1", mute.Port(), std::ref(sink));
        TTcpReceiverTimes t = ShortTimes();
        t.ReplyTimeoutMs = 200;
        r.SetTimes(t);
        EXPECT_FALSE(r.OpenPort("", false, ""));
        EXPECT_EQ(r.LastResult(), VQ_Err_RequestTimeout);
        EXPECT_EQ(r.LastError(), "CONNECT-Request timed out");
        std::string data = "hello";
        EXPECT_EQ(r.SendAppData(data), VQ_Err_RequestTimeout);
        EXPECT_EQ(data, "APPDATA-Request timed out");
    }
    EXPECT_EQ(sink.Size(), 0u);
}

TEST(TcpReceiver, SetDataPortIsRefusedWhileOpen) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    ASSERT_TRUE(r.OpenPort("", false, ""));
    const uint16_t port = r.DataPort();
    r.SetDataPort(1);
    EXPECT_EQ(r.DataPort(), port);
    EXPECT_TRUE(log.Contains("TcpReceiver: DataPort kann im laufenden Betrieb nicht ge\xE4ndert werden"));
}

TEST(TcpReceiver, ASocketResetOnTheDataConnectionIsAFailure) {
    LogCapture log;
    Sink sink;
    ScriptedServer srv;
    srv.Extra = "2001;x\r\n";
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Mgmt.Port(), std::ref(sink));
    r.SetTimes(ShortTimes());
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; }));
    // Closing with a zero linger time resets the connection.
    const int fd = srv.TakeLastDataFd();
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 2; }));
    EXPECT_EQ(sink.Copy().at(1), "");
    EXPECT_EQ(r.LastResult(), VQ_Err_ReceiveServerFailed);
    EXPECT_EQ(r.LastError(), "TcpReceiver.ServerExecuteLine.SocketException: Connection reset by peer");
    ASSERT_TRUE(WaitUntil([&] { return !r.HasDataConnection(); }));
}

TEST(TcpReceiver, TheReceiverEndsAndJoinsARunningConnectionTest) {
    LogCapture log;
    Sink sink;
    ScriptedServer srv; // never answers TRYBABY
    auto r = std::make_unique<TVQ_TcpReceiver>(log.Index(), "127.0.0.1", srv.Mgmt.Port(), std::ref(sink));
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 30;
    t.ReplyTimeoutMs = 60000;
    r->SetTimes(t);
    ASSERT_TRUE(r->OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] {
        EXPECT_FALSE(r->CheckDataTransferInterrupted());
        return r->TryResult().State == reqRunning && log.Contains("TRYBABY 127.0.0.1:");
    }));
    const uint64_t t0 = platform::MonotonicMs();
    r.reset();
    EXPECT_LT(platform::MonotonicMs() - t0, 10000u);
    EXPECT_TRUE(log.Contains("TTCPThread.Execute END"));
}

TEST(TcpReceiver, ARefusedConnectionTestOpensAgain) {
    LogCapture log;
    Sink sink;
    ScriptedServer srv;
    srv.Answer("TRYBABY", "Unknown client: 127.0.0.1:1");
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Mgmt.Port(), std::ref(sink));
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 30;
    r.SetTimes(t);
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] {
        EXPECT_FALSE(r.CheckDataTransferInterrupted());
        return srv.Connects.load() >= 2;
    }));
    EXPECT_TRUE(log.Contains("##### RecoverFromTCPError: reopened"));
    EXPECT_TRUE(r.Opened());
    EXPECT_TRUE(r.DataRequested());
}

TEST(TcpReceiver, AnUnreachableServerEndsTheLinkAfterTheTest) {
    LogCapture log;
    Sink sink;
    ScriptedServer srv;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Mgmt.Port(), std::ref(sink));
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 30;
    r.SetTimes(t);
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));
    // The management port goes away; the data connection stays (a hung server).
    srv.Mgmt.Stop();
    ASSERT_TRUE(WaitUntil([&] { return r.CheckDataTransferInterrupted(); }));
    EXPECT_EQ(r.LastResult(), VQ_Err_ConnectFailed);
    EXPECT_EQ(r.LastError(), "TcpReceiver data transfer interrupted (1). Please wait...");
}

TEST(TcpReceiver, AServerThatDropsTheReceiverEndsTheLink) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 30;
    r.SetTimes(t);
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));
    // The server forgets the receiver (another DISCONN for its address).
    const std::string me = "127.0.0.1:" + std::to_string(r.DataPort());
    EXPECT_EQ(srv.S->DoRequest("DISCONN " + me, "127.0.0.1"), "OK");
    ASSERT_TRUE(WaitUntil([&] { return !r.DataRequested(); }));
    ASSERT_TRUE(WaitUntil([&] { return sink.Size() >= 1; })); // "server closed"
    // Nothing is requested any more: after the silence the link is given up.
    EXPECT_TRUE(WaitUntil([&] { return r.CheckDataTransferInterrupted(); }));
}

TEST(TcpReceiver, SilenceStartsATestThatKeepsAKnownLink) {
    Server srv;
    LogCapture log;
    Sink sink;
    TVQ_TcpReceiver r(log.Index(), "127.0.0.1", srv.Port(), std::ref(sink));
    TTcpReceiverTimes t = ShortTimes();
    t.ReceiveTimeoutMs = 30;
    r.SetTimes(t);
    ASSERT_TRUE(r.OpenPort("", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return r.HasDataConnection(); }));
    // First check after the silence: TRYBABY on a worker, the link is kept.
    ASSERT_TRUE(WaitUntil([&] {
        EXPECT_FALSE(r.CheckDataTransferInterrupted());
        return log.Contains("1. TRY-Request");
    }));
    EXPECT_EQ(r.LastResult(), VQ_Err_DataTransferInterrupted);
    ASSERT_TRUE(WaitUntil([&] { return r.TryResult().State == reqFinished; }));
    EXPECT_TRUE(r.TryResult().Ok);
    ASSERT_TRUE(WaitUntil([&] {
        EXPECT_FALSE(r.CheckDataTransferInterrupted());
        return log.Contains("RecoverFromTCPError END, Verbindung besteht noch");
    }));
    EXPECT_EQ(r.LastResult(), VQ_No_Err);
}

// ---- TCP device ---------------------------------------------------------------------------

TEST(TcpDevice, LiveLinesArriveAsTcpRecordsAndCommandsAreRefused) {
    Server srv;
    LogCapture log;
    TVQ_TcpDevice a(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Port());
    TVQ_TcpDevice b(log.Index(), 2, nullptr, true, "127.0.0.1", srv.Port());
    EXPECT_EQ(b.GetSerialNumberValue(), a.GetSerialNumberValue() + 1);
    EXPECT_GT(a.GetSerialNumberValue(), 0x12000000);
    EXPECT_EQ(a.ToString().rfind("VQ_TCP_Device: Receiver=VQ_TcpReceiver: Peer=127.0.0.1:", 0), 0u);
    std::string err;
    ASSERT_TRUE(a.OpenPort(err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return a.Receiver().HasDataConnection(); }));
    srv.S->TakeDllData("2001;12");
    const std::string expected = std::string("\x01") + "7" + "\x02" + "2001;12";
    ASSERT_TRUE(WaitUntil([&] { return a.ReceiveBuffer().GetCount() >= expected.size(); }));
    std::string got;
    ASSERT_TRUE(a.PeekData(int32_t(expected.size()), got));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(a.DeviceWrite("\x01\x02"));
    EXPECT_TRUE(log.Contains("TcpDevice do not send cmd to TCP server: 0102"));
    EXPECT_TRUE(a.ClosePort());
    auto arch = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 3, nullptr, true, "127.0.0.1", srv.Port(), 1, 0);
    EXPECT_EQ(arch->GetSerialNumberValue(), -1);
    EXPECT_EQ(arch->DeviceType(), VQ_TCP_Archive);
}

TEST(TcpDevice, AFullLiveRingIsClearedAndGoesOnWithTheLineThatDidNotFit) {
    LogCapture log;
    ScriptedServer srv;
    TVQ_TcpDevice d(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Mgmt.Port());
    d.Receiver().SetTimes(ShortTimes());
    std::string err;
    ASSERT_TRUE(d.OpenPort(err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return d.Receiver().HasDataConnection(); }));
    // Numbered lines of 1000 bytes; nobody reads the ring, so it fills up.
    auto line = [](int i) {
        std::string l = "2002;" + std::to_string(100000 + i) + ";";
        l.resize(1000, 'x');
        return l;
    };
    auto piece = [&](int i) { return std::string("\x01") + "1000" + "\x02" + line(i); };
    const int fit = int(d.ReceiveBuffer().GetFreeSpace() / piece(0).size());
    const int total = fit + 40;
    std::string bulk;
    for (int i = 0; i < total; ++i) bulk += line(i) + "\r\n";
    SendAll(srv.DataFd(), bulk);
    std::string expected;
    for (int i = fit; i < total; ++i) expected += piece(i);
    const std::string text = "TcpDevice: Receive buffer overflow, buffer cleared";
    ASSERT_TRUE(
        WaitUntil([&] { return log.Contains(text) && d.ReceiveBuffer().GetCount() == expected.size(); }, 30000));
    EXPECT_EQ(log.CountOf("ERROR: " + text), 1u);
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_ReceiveBufferOverflow);
    EXPECT_EQ(d.GetLastError(), text);
    // The reader learns that bytes were thrown away; then it finds whole records again,
    // the first being the line that did not fit.
    EXPECT_TRUE(d.ReceiveBuffer().CheckBufferCleared());
    std::string got;
    ASSERT_TRUE(d.PeekData(int32_t(expected.size()), got));
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(d.PortIsOpened());
    EXPECT_FALSE(d.CheckDeviceClosed());
}

// Starts the archive request (GETDATA) of a device whose port was opened: the link check
// sends it once the receiver's connection thread has taken the authentication line, which
// it finishes a moment after the data connection shows; so the check is repeated until
// the server has the request (reached).
void StartArchiveRequest(TVQ_TcpDevice& d, const std::function<bool()>& reached) {
    ASSERT_TRUE(WaitUntil([&] {
        if (reached()) return true;
        EXPECT_FALSE(d.CheckDeviceClosed());
        return false;
    }));
}

// Reads everything the archive device delivers until the link check closes it.
std::string DrainArchive(TVQ_TcpDevice& d, size_t stepBytes = 1u << 20, int pauseMs = 0) {
    std::string all;
    const uint64_t end = platform::MonotonicMs() + 30000;
    while (platform::MonotonicMs() < end) {
        const uint32_t n = std::min<uint32_t>(d.ReceiveBuffer().GetCount(), uint32_t(stepBytes));
        if (n > 0) {
            std::string part;
            EXPECT_TRUE(d.DeviceRead(int32_t(n), part));
            all += part;
            if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            continue;
        }
        if (d.CheckDeviceClosed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return all;
}

// The line the receiver puts ahead of every record it hands on: a record begins in the
// Coldfire form, whatever the one before it held.
const std::string CRecordStart = StoredFormLine(sfColdfire);

TEST(TcpDevice, ArchiveWalksHourByHourPastAnEmptyHourToTheEnd) {
    Server srv;
    MemArchive mem;
    const double h10 = Time(2024, 3, 26, 10, 0, 0);
    const std::string r10 = StoredLine(0x2001, 0x10, 6), r12 = StoredLine(0x2001, 0x12, 6);
    const std::string r13 = StoredLine(0x2001, 0x13, 6);
    mem.Add(h10 + 5.0 / 1440, r10);
    // 11:00 has no data.
    mem.Add(h10 + 2.0 / 24 + 1.0 / 1440, r12);
    mem.Add(h10 + 3.0 / 24 + 1.0 / 1440, r13); // after the end time
    srv.S->SetArchiveAccess(mem.Access());
    LogCapture log;
    auto d = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Port(), h10,
                                             h10 + 2.0 / 24 + 30.0 / 1440);
    d->Receiver().SetTimes(ShortTimes());
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    const std::string got = DrainArchive(*d);
    EXPECT_EQ(got, CRecordStart + r10 + CRecordStart + r12);
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_EQ(d->GetLastError(), "End of archive data");
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_TRUE(log.Contains("TcpReceiver.GetArchiveData next time stamp=20240326_110000"));
    EXPECT_TRUE(log.Contains("TcpReceiver.GetArchiveData next time stamp=20240326_120000"));
}

TEST(TcpDevice, ArchiveEndsAfterARecordPastTheEndTime) {
    Server srv;
    MemArchive mem;
    const double h10 = Time(2024, 3, 26, 10, 0, 0);
    const std::string a = StoredLine(0x2001, 0xA, 4), b = StoredLine(0x2001, 0xB, 4);
    mem.Add(h10 + 1.0 / 1440, a);
    mem.Add(h10 + 40.0 / 1440, b);
    srv.S->SetArchiveAccess(mem.Access());
    LogCapture log;
    auto d =
        TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Port(), h10, h10 + 20.0 / 1440);
    TTcpReceiverTimes t = ShortTimes();
    t.ArchiveQuietMs = 60000; // only the record past the end can end it
    d->Receiver().SetTimes(t);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    EXPECT_EQ(DrainArchive(*d), CRecordStart + a);
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_TRUE(log.Contains("TcpReceiver ignore received data; end time stamp reached"));
}

TEST(TcpDevice, ArchiveChunksWaitForRoomInAFullRingAndNothingIsLost) {
    Server srv;
    MemArchive mem;
    const double h10 = Time(2024, 3, 26, 10, 0, 0);
    // 1.5 MiB in records of about 30 KiB, more than the receive ring holds.
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        std::string data;
        while (data.size() < 30000) data += StoredLine(0x2001, uint8_t(i), 200);
        mem.Add(h10 + (i + 1) / 86400.0, data);
        expected += CRecordStart + data;
    }
    srv.S->SetArchiveAccess(mem.Access());
    LogCapture log;
    auto d = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Port(), h10, 0);
    // Queuing 1.5 MiB of records takes the server a while on a busy machine, and the data
    // may pause before the ring is full: the request and the quiet end get their usual
    // times, not the short ones.
    TTcpReceiverTimes t = ShortTimes();
    t.ConnectTimeoutMs = TTcpReceiverTimes().ConnectTimeoutMs;
    t.ReplyTimeoutMs = 60000;
    t.ArchiveQuietMs = TTcpReceiverTimes().ArchiveQuietMs;
    d->Receiver().SetTimes(t);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    // Let the ring fill up before the host starts reading.
    ASSERT_NO_FATAL_FAILURE(StartArchiveRequest(*d, [&] { return srv.Log.Contains("request=GETDATA"); }));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ServerExecuteArchive wait for room"); }, 30000));
    EXPECT_LT(d->ReceiveBuffer().GetFreeSpace(), TVQ_TcpReceiver::CMaxArchiveChunk);
    const std::string got = DrainArchive(*d, 64 * 1024, 1);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_FALSE(log.Contains("buffer cleared"));
}

// The race of the report read: it found the ring empty, then the last data and the end came,
// and only then does it check the link. The end waits for the data, whether a record past the
// end time or the quiet after the last hour ends the archive.
TEST(TcpDevice, TheArchiveEndIsNotReportedWhileDataBeforeItAreUnread) {
    struct TCase {
        const char* Name;
        bool RecordPastTheEnd; // else the quiet after the last hour ends it
        uint64_t QuietMs;
    };
    for (const TCase& k : {TCase{"record past the end", true, 600000}, TCase{"quiet after the last hour", false, 50}}) {
        SCOPED_TRACE(k.Name);
        LogCapture log;
        ScriptedServer srv;
        const double h10 = Time(2024, 3, 26, 10, 0, 0);
        auto d = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Mgmt.Port(), h10,
                                                 h10 + 10.0 / 1440);
        TTcpReceiverTimes t = ShortTimes();
        t.ArchiveQuietMs = k.QuietMs;
        d->Receiver().SetTimes(t);
        const std::string data = StoredLine(0x2001, 1, 4) + StoredLine(0x2001, 2, 4);
        srv.Hook = [&](const std::string& word, platform::TTcpConnection& c) {
            if (word != "GETDATA") return false;
            std::string bytes = ArchiveRecordBytes({h10 + 1.0 / 1440, h10 + 2.0 / 1440, data});
            if (k.RecordPastTheEnd)
                bytes += ArchiveRecordBytes({h10 + 30.0 / 1440, h10 + 31.0 / 1440, StoredLine(0x2001, 3, 4)});
            SendAll(srv.DataFd(), bytes);
            c.WriteLine("OK");
            return true;
        };
        std::string err;
        ASSERT_TRUE(d->OpenPort(err)) << err;
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("AUTH-String received"); }));
        EXPECT_FALSE(d->CheckDeviceClosed()); // starts the GETDATA
        // Nothing is read until the end has come: the last hour is served and its data are
        // in the ring, and the record past the end was taken or the quiet time is over.
        ASSERT_TRUE(WaitUntil([&] {
            return d->Receiver().GetResult().State == reqFinished &&
                   d->ReceiveBuffer().GetCount() == CRecordStart.size() + data.size();
        }));
        if (k.RecordPastTheEnd) {
            ASSERT_TRUE(WaitUntil([&] { return log.Contains("end time stamp reached"); }));
        } else {
            const uint64_t quietFrom = platform::MonotonicMs();
            ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() > quietFrom + 2 * k.QuietMs; }));
        }
        EXPECT_FALSE(d->CheckDeviceClosed()) << "the end was reported while data were unread";
        EXPECT_TRUE(d->PortIsOpened());
        EXPECT_NE(d->GetDeviceError(), VQ_Err_EndOfFile);
        std::string got;
        ASSERT_TRUE(d->DeviceRead(int32_t(CRecordStart.size() + data.size()), got));
        EXPECT_EQ(got, CRecordStart + data);
        // Read to the end: now the end is reported.
        EXPECT_TRUE(WaitUntil([&] { return !d->PortIsOpened() || d->CheckDeviceClosed(); }));
        EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
        EXPECT_EQ(d->GetLastError(), "End of archive data");
    }
}

// The server closes an archive's data connection only when it gave it up (its receiver
// took nothing for too long): the host learns that the connection was lost, with the
// result of a lost data connection, never the end of the archive, whether the connection
// ends inside a record's header, inside its data or between records, and whether the
// request's "OK" comes before the end of the connection or after it. Whole records that
// came before are delivered.
TEST(TcpDevice, AnArchiveConnectionTheServerClosesEndsWithAnErrorNotTheEnd) {
    struct TCase {
        const char* Name;
        size_t Cut; // bytes of the record sent (SIZE_MAX: all of it)
        bool OkFirst;
    };
    const TCase cases[] = {
        {"inside the header", 10, true},
        {"inside the data", CArchiveHeaderSize + 5, true},
        {"between records", SIZE_MAX, true},
        {"between records, OK after the end", SIZE_MAX, false},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        LogCapture log;
        ScriptedServer srv;
        const double h10 = Time(2024, 3, 26, 10, 0, 0);
        auto d = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Mgmt.Port(), h10,
                                                 h10 + 10.0 / 1440);
        d->Receiver().SetTimes(ShortTimes());
        // A look at the link while the loss is being recorded (the host's read may come
        // then): once no data is requested, the loss's result is there to close with.
        std::atomic<int> lookedAt{0};
        std::atomic<bool> reasonMissing{false};
        d->Receiver().SetOnDataLostForTests([&] {
            ++lookedAt;
            if (!d->Receiver().DataRequested() && d->Receiver().LastResult() == VQ_No_Err) reasonMissing = true;
        });
        const std::string data = StoredLine(0x2001, 1, 4) + StoredLine(0x2001, 2, 4);
        std::atomic<bool> requested{false};
        srv.Hook = [&](const std::string& word, platform::TTcpConnection& c) {
            if (word != "GETDATA") return false;
            // The request has come: from here on the device may see its connection end.
            requested = true;
            const std::string bytes = ArchiveRecordBytes({h10 + 1.0 / 1440, h10 + 2.0 / 1440, data});
            const int fd = srv.TakeLastDataFd();
            SendAll(fd, bytes.substr(0, std::min(k.Cut, bytes.size())));
            if (k.OkFirst) c.WriteLine("OK");
            ::close(fd);
            if (!k.OkFirst) {
                // The receiver has seen the end before the reply comes.
                WaitUntil([&] { return log.Contains("TCP-Server has closed"); });
                c.WriteLine("OK");
            }
            return true;
        };
        std::string err;
        ASSERT_TRUE(d->OpenPort(err)) << err;
        ASSERT_NO_FATAL_FAILURE(StartArchiveRequest(*d, [&] { return requested.load(); }));
        const std::string got = DrainArchive(*d);
        EXPECT_FALSE(d->PortIsOpened());
        EXPECT_EQ(d->GetDeviceError(), VQ_Err_ServerDown);
        EXPECT_EQ(d->GetLastError(), "TCP-Server has closed");
        EXPECT_EQ(got, k.Cut == SIZE_MAX ? CRecordStart + data : std::string());
        EXPECT_FALSE(log.Contains("End of archive data"));
        EXPECT_EQ(lookedAt.load(), 1);
        EXPECT_FALSE(reasonMissing.load()) << "no data requested, and no reason to close with";
    }
}

TEST(TcpDevice, AnArchiveEndFoundWhileARequestEndsStaysTheResult) {
    LogCapture log;
    ScriptedServer srv;
    const double h10 = Time(2024, 3, 26, 10, 0, 0);
    std::atomic<bool> requested{false}, go{false}, closing{false};
    auto d = TVQ_TcpDevice::CreateTcpArchive(log.Index(), 1, nullptr, true, "127.0.0.1", srv.Mgmt.Port(), h10,
                                             h10 + 10.0 / 1440);
    d->Receiver().SetTimes(ShortTimes());
    // GETDATA: once the test has seen it, a record past the end time, then "OK" only once
    // the device is closing; DISCONN (the closing) answers after that request has ended.
    srv.Hook = [&](const std::string& word, platform::TTcpConnection& c) {
        if (word == "GETDATA") {
            requested = true;
            WaitUntil([&] { return go.load(); });
            TStoreDataRecord late{h10 + 30.0 / 1440, h10 + 31.0 / 1440, StoredLine(0x2001, 1, 4)};
            SendAll(srv.DataFd(), ArchiveRecordBytes(late));
            WaitUntil([&] { return closing.load(); });
            c.WriteLine("OK");
            return true;
        }
        if (word == "DISCONN") {
            closing = true;
            if (requested) WaitUntil([&] { return d->Receiver().GetResult().State == reqFinished; });
            c.WriteLine("OK");
            return true;
        }
        return false;
    };
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_NO_FATAL_FAILURE(StartArchiveRequest(*d, [&] { return requested.load(); }));
    go = true;
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("end time stamp reached"); }));
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_TRUE(d->Receiver().GetResult().Ok);
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_EQ(d->GetLastError(), "End of archive data");
}

} // namespace
