// The TCP layer under the network units: server with one thread per connection, client,
// line and byte reads with time-outs, caps (what counts against them, and a full server's
// share for another address), closes and stops; the poller's timed waits and its wake.
// Loopback addresses only.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "RefusingPort.h"
#include "ScriptedReceiver.h"
#include "platform/Event.h"
#include "platform/Poller.h"
#include "platform/SocketAddress.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "platform/Thread.h"

using namespace vq::platform;
using vqtest::MgmtConnection;
using vqtest::WaitUntil;

namespace {

constexpr int CLong = 10000; // ms: data that is on its way arrives well within this
constexpr size_t CMaxLine = 1024;

// A raw loopback socket for the cases the library's classes do not produce themselves.
class RawSocket {
public:
    RawSocket() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~RawSocket() {
        if (FFd >= 0) ::close(FFd);
    }
    int Fd() const { return FFd; }
    bool Bind(const char* ip, uint16_t port) {
        sockaddr_in a{};
        return MakeIPv4Address(ip, port, a) && ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Connect(const char* ip, uint16_t port) {
        sockaddr_in a{};
        return MakeIPv4Address(ip, port, a) && ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    uint16_t Port() const { return LocalEndpointOf(FFd).Port; }
    // Closes with a reset instead of the graceful end.
    void Abort() {
        linger l{1, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

// A port on 127.0.0.1 that nobody listens on (bound once, then released).
// A server that answers every line with "echo:" + line and counts its handler calls.
struct EchoServer {
    TTcpServer Server;
    std::atomic<int> Connects{0}, Disconnects{0};
    std::mutex Lock;
    std::vector<std::string> Peers;

    explicit EchoServer(size_t cap = 64) {
        Server.SetMaxConnections(cap);
        Server.SetOnConnect([this](TTcpConnection& c) {
            {
                std::lock_guard<std::mutex> g(Lock);
                Peers.push_back(c.PeerEndpoint().ToString());
            }
            ++Connects;
        });
        Server.SetOnDisconnect([this](TTcpConnection&) { ++Disconnects; });
        Server.SetOnExecute([](TTcpConnection& c) {
            std::string line;
            if (c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) c.WriteLine("echo:" + line);
        });
    }
    void Start() {
        ASSERT_TRUE(Server.Start().Ok());
        ASSERT_NE(Server.Port(), 0);
    }
};

std::unique_ptr<TTcpClient> Connected(uint16_t port, const char* ip = "127.0.0.1") {
    auto c = std::make_unique<TTcpClient>(ip, port);
    TSocketResult r = c->Connect(CLong);
    EXPECT_TRUE(r.Ok()) << r.Message();
    return c;
}

std::string Exchange(TTcpClient& c, const std::string& line) {
    if (!c.WriteLine(line).Ok()) return "<write failed>";
    std::string reply;
    TSocketResult r = c.ReadLine(reply, CLong, CMaxLine);
    return r.Ok() ? reply : std::string("<") + SocketStatusName(r.Status) + ">";
}

} // namespace

TEST(SocketAddress, TakesOnlyDottedQuads) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"127.0.0.1", true},    {"127.1.2.3", true},        {"0.0.0.0", true}, {"127.0.0", false},
                 {"127.0.0.256", false}, {"localhost", false},       {"", false},       {"127.0.0.1 ", false},
                 {"1.2.3.4.5", false},   {"127.000.000.001x", false}};
    for (const Case& c : cases) {
        sockaddr_in a{};
        EXPECT_EQ(MakeIPv4Address(c.text, 80, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(EndpointOf(a).ToString(), std::string(c.text) + ":80");
        }
    }
    EXPECT_EQ(TSocketEndpoint{}.ToString(), "");
    EXPECT_EQ(LocalEndpointOf(-1).ToString(), "");
}

TEST(TcpServer, PortZeroIsReadBackAndLinesAreExchanged) {
    EchoServer echo;
    EXPECT_EQ(echo.Server.Port(), 0);
    echo.Start();
    auto c = Connected(echo.Server.Port());
    EXPECT_EQ(Exchange(*c, "first"), "echo:first");
    EXPECT_EQ(Exchange(*c, ""), "echo:");
    // A CR before the LF is not part of the line; a bare LF ends a line as well.
    ASSERT_TRUE(c->Write("two\nthree\r\n").Ok());
    std::string a, b;
    EXPECT_TRUE(c->ReadLine(a, CLong, CMaxLine).Ok());
    EXPECT_TRUE(c->ReadLine(b, CLong, CMaxLine).Ok());
    EXPECT_EQ(a, "echo:two");
    EXPECT_EQ(b, "echo:three");
    ASSERT_TRUE(WaitUntil([&] { return echo.Connects.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(echo.Lock);
        EXPECT_EQ(echo.Peers.at(0), c->LocalEndpoint().ToString());
    }
    EXPECT_EQ(c->PeerEndpoint().ToString(), "127.0.0.1:" + std::to_string(echo.Server.Port()));
    // Starting an active server again changes nothing.
    const uint16_t port = echo.Server.Port();
    EXPECT_TRUE(echo.Server.Start().Ok());
    EXPECT_EQ(echo.Server.Port(), port);
    c->Close();
    ASSERT_TRUE(WaitUntil([&] { return echo.Disconnects.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return echo.Server.ConnectionCount() == 0; }));
}

TEST(TcpServer, BindsToOneGivenAddress) {
    EchoServer echo;
    echo.Server.SetBindAddress("127.0.0.2");
    echo.Start();
    auto c = Connected(echo.Server.Port(), "127.0.0.2");
    EXPECT_EQ(Exchange(*c, "x"), "echo:x");
    EXPECT_EQ(c->PeerEndpoint().Address, "127.0.0.2");
    TTcpClient other("127.0.0.1", echo.Server.Port());
    EXPECT_EQ(other.Connect(CLong).Status, TSocketStatus::Refused);

    TTcpServer bad;
    bad.SetBindAddress("127.0.0");
    TSocketResult r = bad.Start();
    EXPECT_EQ(r.Status, TSocketStatus::Error);
    EXPECT_EQ(r.Code, EINVAL);
    EXPECT_FALSE(bad.Active());
}

TEST(TcpServer, APortInUseFailsAndTheServerCanStartAgainAfterStop) {
    EchoServer first;
    first.Start();
    TTcpServer second;
    second.SetBindAddress("127.0.0.1");
    second.SetPort(first.Server.Port());
    TSocketResult r = second.Start();
    EXPECT_EQ(r.Status, TSocketStatus::Error);
    EXPECT_EQ(r.Code, EADDRINUSE);
    EXPECT_FALSE(second.Active());

    first.Server.Stop();
    EXPECT_FALSE(first.Server.Active());
    first.Start();
    auto c = Connected(first.Server.Port());
    EXPECT_EQ(Exchange(*c, "again"), "echo:again");
}

TEST(TcpStream, ReadsTimeOutAndKeepWhatCame) {
    // The server side writes bytes on demand through the connection it keeps.
    TTcpServer raw;
    std::shared_ptr<TTcpConnection> conn;
    std::mutex lock;
    raw.SetOnConnect([&](TTcpConnection& x) {
        std::lock_guard<std::mutex> g(lock);
        conn = x.shared_from_this();
    });
    ASSERT_TRUE(raw.Start().Ok());
    auto d = Connected(raw.Port());
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return conn != nullptr;
    }));
    std::shared_ptr<TTcpConnection> server;
    {
        std::lock_guard<std::mutex> g(lock);
        server = conn;
    }
    std::string line;
    EXPECT_EQ(d->ReadLine(line, 50, CMaxLine).Status, TSocketStatus::Timeout);
    EXPECT_EQ(d->ReadLine(line, 0, CMaxLine).Status, TSocketStatus::Timeout);
    // A part of a line waits for its end; bytes waiting for a full count stay as well.
    ASSERT_TRUE(server->Write("ab").Ok());
    EXPECT_EQ(d->ReadLine(line, 50, CMaxLine).Status, TSocketStatus::Timeout);
    ASSERT_TRUE(server->Write("c\r\n12345").Ok());
    ASSERT_TRUE(d->ReadLine(line, CLong, CMaxLine).Ok());
    EXPECT_EQ(line, "abc");
    std::string bytes;
    EXPECT_EQ(d->ReadBytes(bytes, 8, 50).Status, TSocketStatus::Timeout);
    EXPECT_EQ(bytes, "");
    ASSERT_TRUE(server->Write("678").Ok());
    ASSERT_TRUE(d->ReadBytes(bytes, 8, CLong).Ok());
    EXPECT_EQ(bytes, "12345678");
    EXPECT_EQ(d->ReadAvailable(bytes, 100, 50).Status, TSocketStatus::Timeout);
    ASSERT_TRUE(server->Write("xyz").Ok());
    ASSERT_TRUE(WaitUntil([&] {
        std::string part;
        if (d->ReadAvailable(part, 2, 50).Ok()) bytes += part;
        return bytes.size() >= 3;
    }));
    EXPECT_EQ(bytes, "xyz");
    server.reset();
    raw.Stop();
}

TEST(TcpStream, ALineOverTheMaximumIsAnErrorAndIsDropped) {
    struct Case {
        std::string sent;
        std::vector<std::string> expected; // "!" stands for LineTooLong
    } cases[] = {
        {std::string(16, 'a') + "\r\n", {std::string(16, 'a')}},
        {std::string(17, 'b') + "\r\nok\r\n", {"!", "ok"}},
        {std::string(17, 'c') + "\nok\n", {"!", "ok"}},
        // A line that never ends is cut off without waiting for its end.
        {std::string(100000, 'd'), {"!"}},
        {std::string(100000, 'e') + "\r\nafter\r\n", {"!", "after"}},
    };
    TTcpServer server;
    server.SetOnExecute([&](TTcpConnection& c) {
        std::string line;
        TSocketResult r = c.ReadLine(line, TTcpStream::CNoTimeout, 16);
        if (r.Ok()) c.WriteLine("line:" + line);
        else if (r.Status == TSocketStatus::LineTooLong) c.WriteLine("!");
    });
    ASSERT_TRUE(server.Start().Ok());
    for (const Case& k : cases) {
        auto c = Connected(server.Port());
        ASSERT_TRUE(c->Write(k.sent).Ok());
        for (const std::string& want : k.expected) {
            std::string got;
            ASSERT_TRUE(c->ReadLine(got, CLong, CMaxLine).Ok()) << k.sent.substr(0, 20);
            EXPECT_EQ(got, want == "!" ? "!" : "line:" + want) << k.sent.substr(0, 20);
        }
    }
}

TEST(TcpServer, ServesSeveralClientsAtOnce) {
    EchoServer echo;
    echo.Start();
    constexpr int kClients = 8;
    std::atomic<int> good{0};
    std::vector<std::unique_ptr<TFunctionThread>> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.push_back(std::make_unique<TFunctionThread>([&, i](TThread&) {
            TTcpClient c("127.0.0.1", echo.Server.Port());
            if (!c.Connect(CLong).Ok()) return;
            bool all = true;
            for (int n = 0; n < 20; ++n) {
                const std::string text = std::to_string(i) + "/" + std::to_string(n);
                all = all && Exchange(c, text) == "echo:" + text;
            }
            if (all) ++good;
        }));
        ASSERT_TRUE(threads.back()->Start());
    }
    for (auto& t : threads) t->WaitFor();
    EXPECT_EQ(good.load(), kClients);
    EXPECT_EQ(echo.Connects.load(), kClients);
    ASSERT_TRUE(WaitUntil([&] { return echo.Disconnects.load() == kClients; }));
}

TEST(TcpServer, ConnectionsOverTheCapAreClosedAtOnce) {
    EchoServer echo(2);
    echo.Start();
    auto a = Connected(echo.Server.Port());
    auto b = Connected(echo.Server.Port());
    EXPECT_EQ(Exchange(*a, "a"), "echo:a");
    EXPECT_EQ(Exchange(*b, "b"), "echo:b");
    auto over = Connected(echo.Server.Port()); // the system accepts; the server closes it
    std::string line;
    EXPECT_EQ(over->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    EXPECT_FALSE(over->Connected());
    EXPECT_EQ(echo.Connects.load(), 2);
    // A place that becomes free is taken by the next client.
    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return echo.Server.ConnectionCount() == 1; }));
    auto next = Connected(echo.Server.Port());
    EXPECT_EQ(Exchange(*next, "n"), "echo:n");
    EXPECT_EQ(echo.Connects.load(), 3);
}

// A line on a connection from another loopback address: the echo, or "<closed>".
std::string Exchange(MgmtConnection& c, const std::string& line) {
    if (!c.Send(line + "\n")) return "<closed>";
    return c.ReadLine(CLong);
}

TEST(TcpServer, AFullServerThatSharesGivesANewcomerThePlaceOfTheAddressHoldingTheMost) {
    EchoServer echo(4);
    echo.Server.SetMaxConnectionsPerAddress(3);
    echo.Server.SetShareWhenFull(true);
    echo.Start();
    // Each step: the newcomer's address, whether it is served, and which earlier
    // connection (by step) gave it its place.
    struct Step {
        const char* From;
        bool Served;
        int GivesWay; // -1: none
    };
    const Step steps[] = {
        {"127.0.0.2", true, -1},  {"127.0.0.2", true, -1},
        {"127.0.0.2", true, -1},  {"127.0.0.3", true, -1}, // full: .2 holds 3, .3 holds 1
        {"127.0.0.3", true, 0}, // 1 against 3: the longest-held of .2 goes
        {"127.0.0.2", false, -1}, // 2 against 2: refused
        {"127.0.0.3", false, -1}, // 2 against 2 from the other side
        {"127.0.0.4", true, 1}, // .2 and .3 hold 2 each: the longest-held of both goes
        {"127.0.0.2", true, 3}, // 1 against .3's 2: .3's longest-held goes
    };
    std::vector<std::unique_ptr<MgmtConnection>> held;
    std::vector<bool> open;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        held.push_back(std::make_unique<MgmtConnection>(step.From, echo.Server.Port()));
        ASSERT_TRUE(held.back()->Connected());
        const std::string line = std::to_string(i);
        EXPECT_EQ(Exchange(*held.back(), line), step.Served ? "echo:" + line : "<closed>") << "step " << i;
        open.push_back(step.Served);
        if (step.GivesWay >= 0) {
            EXPECT_TRUE(held[size_t(step.GivesWay)]->WaitClosed(CLong)) << "step " << i;
            open[size_t(step.GivesWay)] = false;
        }
    }
    // Nobody else lost its connection.
    for (size_t i = 0; i < held.size(); ++i)
        if (open[i]) {
            EXPECT_EQ(Exchange(*held[i], "again"), "echo:again") << "step " << i;
        }
}

TEST(TcpServer, AFullServerThatDoesNotShareRefusesEveryNewcomer) {
    EchoServer echo(2);
    echo.Start();
    MgmtConnection a("127.0.0.2", echo.Server.Port());
    MgmtConnection b("127.0.0.2", echo.Server.Port());
    EXPECT_EQ(Exchange(a, "a"), "echo:a");
    EXPECT_EQ(Exchange(b, "b"), "echo:b");
    MgmtConnection other("127.0.0.3", echo.Server.Port());
    EXPECT_EQ(Exchange(other, "o"), "<closed>");
    EXPECT_EQ(Exchange(a, "a"), "echo:a");
    EXPECT_EQ(Exchange(b, "b"), "echo:b");
}

// A server whose handler answers one line and then keeps its thread until released, as a
// busy machine may leave a connection's thread unscheduled after its peer has gone. A
// line beginning with 'w' starts work that can be cut short instead (BeginWork), which
// runs until cut short (the connection gave way: closed) or released, and then answers
// "done:" and the line when it was not cut short.
struct HoldingServer {
    TTcpServer Server;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Released = false;
    int Working = 0; // work begun
    int Cut = 0; // work cut short

    HoldingServer(size_t cap, size_t perAddress) {
        Server.SetMaxConnections(cap);
        Server.SetMaxConnectionsPerAddress(perAddress);
        Server.SetOnExecute([this](TTcpConnection& c) {
            std::string line;
            if (!c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) return;
            if (line.empty() || line[0] != 'w') {
                c.WriteLine("held:" + line);
                std::unique_lock<std::mutex> g(Lock);
                Wake.wait_for(g, std::chrono::seconds(60), [this] { return Released; });
                return;
            }
            auto cut = std::make_shared<bool>(false);
            c.BeginWork([this, cut] {
                std::lock_guard<std::mutex> g(Lock);
                *cut = true;
                ++Cut;
                Wake.notify_all();
            });
            {
                std::unique_lock<std::mutex> g(Lock);
                ++Working;
                Wake.notify_all();
                Wake.wait_for(g, std::chrono::seconds(60), [&] { return Released || *cut; });
            }
            // Work cut short answers nothing: its connection is being closed.
            if (!c.EndWork()) c.WriteLine("done:" + line);
        });
    }
    ~HoldingServer() {
        Release();
        Server.Stop();
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(Lock);
            Released = true;
        }
        Wake.notify_all();
    }
    bool WaitWorking(int count) {
        std::unique_lock<std::mutex> g(Lock);
        return Wake.wait_for(g, std::chrono::milliseconds(CLong), [&] { return Working >= count; });
    }
    // A connection from `from` whose work has begun and whose peer half-closed it.
    std::unique_ptr<MgmtConnection> StartWork(const std::string& from, const std::string& line) {
        int before = 0;
        {
            std::lock_guard<std::mutex> g(Lock);
            before = Working;
        }
        auto c = std::make_unique<MgmtConnection>(from, Server.Port());
        if (!c->Send(line + "\n") || !WaitWorking(before + 1) || !c->HalfClose()) return nullptr;
        return c;
    }
};

TEST(TcpConnection, WorkIsCutShortByGivingWayBeforeOrWhileItRuns) {
    struct Case {
        const char* What;
        bool GiveWayBefore; // gives way before the work begins
        bool GiveWayWhile; // gives way while it runs
    };
    for (const Case c :
         {Case{"never", false, false}, Case{"while it runs", false, true}, Case{"before it begins", true, false}}) {
        SCOPED_TRACE(c.What);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ::close(fds[1]);
        TTcpConnection conn(fds[0]);
        int cancels = 0;
        if (c.GiveWayBefore) conn.GiveWay();
        EXPECT_FALSE(conn.Working());
        conn.BeginWork([&] { ++cancels; });
        EXPECT_EQ(cancels, c.GiveWayBefore ? 1 : 0) << "a connection that gave way cuts new work short at once";
        EXPECT_EQ(conn.Working(), !c.GiveWayBefore);
        if (c.GiveWayWhile) conn.GiveWay();
        EXPECT_EQ(conn.Working(), false || (!c.GiveWayBefore && !c.GiveWayWhile));
        const bool cut = conn.EndWork();
        EXPECT_EQ(cut, c.GiveWayBefore || c.GiveWayWhile);
        EXPECT_EQ(cancels, (c.GiveWayBefore || c.GiveWayWhile) ? 1 : 0);
        EXPECT_FALSE(conn.Working());
        EXPECT_EQ(conn.Connected(), !(c.GiveWayBefore || c.GiveWayWhile));
        // Ended work is never cut short again.
        conn.GiveWay();
        EXPECT_EQ(cancels, (c.GiveWayBefore || c.GiveWayWhile) ? 1 : 0);
    }
}

TEST(TcpServer, OnlyConnectionsWhosePeerIsStillThereCount) {
    struct Case {
        size_t Cap;
        size_t PerAddress;
        int Present; // connections held with their peer
        int Gone; // connections held whose peer sent its line and half-closed
        bool Served; // a newcomer from the same address
        int Working = 0; // half-closed too, but running work that can be cut short
    };
    const Case cases[] = {
        {0, 2, 2, 0, false}, // a peer that is there counts
        {0, 2, 1, 1, true}, // one that has gone does not
        {0, 2, 0, 3, true},
        {0, 2, 0, 4, false}, // but an address has at most twice its share of threads
        {2, 0, 2, 0, false}, // the same for the cap in all
        {2, 0, 1, 1, true},
        {2, 0, 0, 3, true},
        {2, 0, 0, 4, false},
        // Work that runs counts whatever the peer did.
        {0, 2, 0, 0, false, 2},
        {0, 2, 1, 0, false, 1},
        {0, 2, 0, 1, true, 1},
        {2, 0, 0, 0, false, 2},
        {2, 0, 0, 1, true, 1},
    };
    // Each case on a server of its own; a failed step ends only its case.
    const auto run = [](const Case& c) {
        std::vector<std::unique_ptr<MgmtConnection>> held;
        HoldingServer server(c.Cap, c.PerAddress);
        ASSERT_TRUE(server.Server.Start().Ok());
        for (int i = 0; i < c.Present + c.Gone; ++i) {
            held.push_back(std::make_unique<MgmtConnection>("127.0.0.2", server.Server.Port()));
            ASSERT_EQ(Exchange(*held.back(), "h"), "held:h");
            if (i >= c.Present) {
                ASSERT_TRUE(held.back()->HalfClose());
            }
        }
        for (int i = 0; i < c.Working; ++i) {
            held.push_back(server.StartWork("127.0.0.2", "w"));
            ASSERT_TRUE(held.back());
        }
        MgmtConnection newcomer("127.0.0.2", server.Server.Port());
        EXPECT_EQ(Exchange(newcomer, "n"), c.Served ? "held:n" : "<closed>");
        // A server that does not share cuts no work short.
        server.Release();
        for (int i = 0; i < c.Working; ++i) EXPECT_EQ(held[size_t(c.Present + c.Gone + i)]->ReadLine(CLong), "done:w");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cap " + std::to_string(c.Cap) + ", per address " + std::to_string(c.PerAddress) + ", present " +
                     std::to_string(c.Present) + ", gone " + std::to_string(c.Gone) + ", working " +
                     std::to_string(c.Working));
        run(c);
    }
}

// Threads of connections whose peer has gone (busy with a slow request, say) fill twice
// the cap of threads. A server that shares still lets in a newcomer from an address
// holding fewer threads than the address holding the most, up to one share more; at that
// ceiling the oldest work (that can be cut short) of the address holding the most threads
// gives way to it, and a newcomer from an address holding no thread is let in all the same.
TEST(TcpServer, ThreadsOfGoneConnectionsLockOutNoAddressHoldingFewer) {
    struct Fill {
        const char* From;
        int Present;
        int Gone; // sent its line and half-closed; its thread stays
        int Working = 0; // half-closed, running work that can be cut short
    };
    struct Case {
        const char* What;
        size_t PerAddress;
        std::vector<Fill> Fills;
        const char* Newcomer;
        bool Served;
        const char* CutFrom = nullptr; // the address whose first work is cut short
    };
    // A cap of 4: twice the cap is 8 threads, one share more 10 (a share of 2), or 12
    // without a share of an address (the cap).
    const Case cases[] = {
        {"a fresh address at twice the cap", 2, {{"127.0.0.2", 2, 2}, {"127.0.0.3", 2, 2}}, "127.0.0.4", true},
        {"one thread fewer than the most", 0, {{"127.0.0.2", 0, 5}, {"127.0.0.3", 0, 3}}, "127.0.0.3", true},
        {"as many threads as the most", 0, {{"127.0.0.2", 0, 4}, {"127.0.0.3", 0, 4}}, "127.0.0.3", false},
        {"one below the ceiling",
         2,
         {{"127.0.0.2", 2, 2}, {"127.0.0.3", 2, 2}, {"127.0.0.4", 0, 1}},
         "127.0.0.5",
         true},
        {"at the ceiling, nothing to cut short",
         2,
         {{"127.0.0.2", 2, 2}, {"127.0.0.3", 2, 2}, {"127.0.0.4", 0, 2}},
         "127.0.0.4",
         false},
        {"at the ceiling, an address holding nothing",
         2,
         {{"127.0.0.2", 2, 2}, {"127.0.0.3", 2, 2}, {"127.0.0.4", 0, 2}},
         "127.0.0.5",
         true},
        {"at the ceiling, work of the address holding the most is cut short",
         2,
         {{"127.0.0.2", 0, 2, 2}, {"127.0.0.3", 1, 2}, {"127.0.0.4", 0, 2}, {"127.0.0.5", 0, 1}},
         "127.0.0.5",
         true,
         "127.0.0.2"},
        {"at the ceiling, work of an address that would hold no more than the newcomer's stays",
         2,
         {{"127.0.0.2", 0, 1}, {"127.0.0.3", 0, 2, 1}, {"127.0.0.4", 2, 2}, {"127.0.0.5", 0, 2}},
         "127.0.0.5",
         false},
        {"at the ceiling without a share",
         0,
         {{"127.0.0.2", 0, 6}, {"127.0.0.3", 0, 5}, {"127.0.0.4", 0, 1}},
         "127.0.0.4",
         false},
        {"at the ceiling without a share, an address holding nothing",
         0,
         {{"127.0.0.2", 0, 6}, {"127.0.0.3", 0, 6}},
         "127.0.0.4",
         true},
        {"one below it", 0, {{"127.0.0.2", 0, 6}, {"127.0.0.3", 0, 5}}, "127.0.0.4", true},
    };
    // Each case on a server of its own; a failed step ends only its case.
    const auto run = [](const Case& c) {
        struct Work {
            std::unique_ptr<MgmtConnection> Conn;
            std::string From;
        };
        std::vector<std::unique_ptr<MgmtConnection>> held;
        std::vector<Work> work;
        HoldingServer server(4, c.PerAddress);
        server.Server.SetShareWhenFull(true);
        ASSERT_TRUE(server.Server.Start().Ok());
        // The gone first: those present fill the address's share.
        for (const Fill& f : c.Fills) {
            for (int i = 0; i < f.Gone + f.Present; ++i) {
                held.push_back(std::make_unique<MgmtConnection>(f.From, server.Server.Port()));
                ASSERT_EQ(Exchange(*held.back(), "h"), "held:h");
                if (i < f.Gone) {
                    ASSERT_TRUE(held.back()->HalfClose());
                }
            }
            for (int i = 0; i < f.Working; ++i) {
                work.push_back({server.StartWork(f.From, "w"), f.From});
                ASSERT_TRUE(work.back().Conn);
            }
        }
        MgmtConnection newcomer(c.Newcomer, server.Server.Port());
        EXPECT_EQ(Exchange(newcomer, "n"), c.Served ? "held:n" : "<closed>");
        // The first work of CutFrom was cut short at once, its connection closed; every
        // other work runs on.
        bool cut = false;
        for (Work& w : work)
            if (c.CutFrom && w.From == c.CutFrom && !cut) {
                cut = true;
                EXPECT_EQ(w.Conn->ReadLine(CLong), "<closed>");
                w.Conn.reset();
            }
        {
            std::lock_guard<std::mutex> g(server.Lock);
            EXPECT_EQ(server.Cut, cut ? 1 : 0);
        }
        server.Release();
        for (Work& w : work)
            if (w.Conn) {
                EXPECT_EQ(w.Conn->ReadLine(CLong), "done:w") << w.From;
            }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        run(c);
    }
}

TEST(TcpServer, GracefulCloseAndResetByThePeerAreTwoKinds) {
    struct Case {
        bool reset;
        TSocketStatus expected;
    } cases[] = {{false, TSocketStatus::PeerClosed}, {true, TSocketStatus::Reset}};
    for (const Case& k : cases) {
        TTcpServer server;
        TEvent ended(true);
        std::atomic<TSocketStatus> seen{TSocketStatus::Ok};
        std::atomic<bool> stillConnected{true};
        server.SetOnExecute([&](TTcpConnection& c) {
            std::string line;
            TSocketResult r = c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine);
            if (r.Ok()) {
                c.WriteLine("got");
                return;
            }
            seen = r.Status;
            stillConnected = c.Connected();
            ended.Set();
        });
        ASSERT_TRUE(server.Start().Ok());
        RawSocket peer;
        ASSERT_TRUE(peer.Connect("127.0.0.1", server.Port()));
        ASSERT_EQ(::send(peer.Fd(), "hi\n", 3, MSG_NOSIGNAL), 3);
        char buf[8];
        ASSERT_GT(::recv(peer.Fd(), buf, sizeof buf, 0), 0); // the server has read the line
        if (k.reset) peer.Abort();
        else ::shutdown(peer.Fd(), SHUT_WR);
        ASSERT_EQ(ended.WaitFor(CLong), vq::platform::TWaitResult::Signaled);
        EXPECT_EQ(seen.load(), k.expected) << k.reset;
        EXPECT_FALSE(stillConnected.load());
        EXPECT_EQ(TSocketResult{k.expected}.IsClosed(), !k.reset);
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
    }
}

TEST(TcpClient, WritingToAClosedPeerAnswersResetWithoutASignal) {
    TTcpServer server;
    server.SetOnConnect([](TTcpConnection& c) { c.Close(); });
    ASSERT_TRUE(server.Start().Ok());
    auto c = Connected(server.Port());
    std::string line;
    EXPECT_EQ(c->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    // The first write may still be taken by the system; a later one meets the reset
    // (and would kill the process by SIGPIPE if the signal were raised).
    TSocketResult r;
    for (int i = 0; i < 100 && r.Ok(); ++i) r = c->Write(std::string(4096, 'x'));
    EXPECT_EQ(r.Status, TSocketStatus::Reset);
    EXPECT_TRUE(r.Code == EPIPE || r.Code == ECONNRESET) << r.Code;
    // Our own closed socket is the other kind.
    c->Close();
    EXPECT_EQ(c->Write("x").Status, TSocketStatus::Closed);
    EXPECT_EQ(c->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::Closed);
    EXPECT_TRUE(TSocketResult{TSocketStatus::Closed}.IsClosed());
}

TEST(TcpServer, AnExceptionInAHandlerClosesOnlyThatConnection) {
    // Outlives the server, whose stop reports the remaining connection's end.
    std::atomic<int> disconnects{0};
    TTcpServer server;
    server.SetOnExecute([](TTcpConnection& c) {
        std::string line;
        if (!c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) return;
        if (line == "throw") throw std::runtime_error("handler failed");
        c.WriteLine("ok");
    });
    server.SetOnDisconnect([&](TTcpConnection&) { ++disconnects; });
    ASSERT_TRUE(server.Start().Ok());
    auto bad = Connected(server.Port());
    auto good = Connected(server.Port());
    ASSERT_TRUE(bad->WriteLine("throw").Ok());
    std::string line;
    EXPECT_EQ(bad->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    EXPECT_EQ(Exchange(*good, "still"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }));
}

TEST(TcpServer, StopWakesBlockedReadsAndWritesAndJoinsEveryThread) {
    TTcpServer server;
    std::atomic<int> inRead{0}, inWrite{0}, ended{0}, disconnects{0};
    std::atomic<int> closedKinds{0};
    server.SetOnExecute([&](TTcpConnection& c) {
        std::string line;
        if (!c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) return;
        TSocketResult r;
        if (line == "read") {
            ++inRead;
            r = c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine); // nothing more comes
        } else {
            ++inWrite; // the client never reads: the write blocks once the buffers are full
            const std::string chunk(1 << 20, 'w');
            while (r.Ok()) r = c.Write(chunk);
        }
        if (r.Status == TSocketStatus::Closed) ++closedKinds;
        ++ended;
    });
    server.SetOnDisconnect([&](TTcpConnection&) { ++disconnects; });
    ASSERT_TRUE(server.Start().Ok());
    std::vector<std::unique_ptr<TTcpClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connected(server.Port()));
        ASSERT_TRUE(clients.back()->WriteLine(i < 3 ? "read" : "write").Ok());
    }
    ASSERT_TRUE(WaitUntil([&] { return inRead.load() == 3 && inWrite.load() == 1; }));
    std::atomic<bool> stopped{false};
    TFunctionThread stopper([&](TThread&) {
        server.Stop();
        stopped = true;
    });
    ASSERT_TRUE(stopper.Start());
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }, 20000));
    stopper.WaitFor();
    // Every handler ran to its end and every thread is gone when Stop returns.
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(closedKinds.load(), 4);
    EXPECT_EQ(disconnects.load(), 4);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_FALSE(server.Active());
    std::string line;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(clients[i]->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    // Nobody listens any more.
    TTcpClient late("127.0.0.1", server.Port());
    EXPECT_EQ(late.Connect(CLong).Status, TSocketStatus::Refused);
}

TEST(TcpServer, StopFromItsOwnConnectionThreadDoesNotDeadlock) {
    auto server = std::make_unique<TTcpServer>();
    std::atomic<bool> stopReturned{false}, sawOwnThread{false};
    std::atomic<int> disconnects{0};
    server->SetOnExecute([&](TTcpConnection& c) {
        std::string line;
        if (!c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) return;
        if (line == "stop") {
            sawOwnThread = server->OnOwnConnectionThread();
            server->Stop();
            stopReturned = true;
        }
    });
    server->SetOnDisconnect([&](TTcpConnection&) { ++disconnects; });
    ASSERT_TRUE(server->Start().Ok());
    auto idle = Connected(server->Port());
    auto stopping = Connected(server->Port());
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 2; }));
    ASSERT_TRUE(stopping->WriteLine("stop").Ok());
    ASSERT_TRUE(WaitUntil([&] { return stopReturned.load(); }));
    EXPECT_TRUE(sawOwnThread.load());
    EXPECT_FALSE(server->OnOwnConnectionThread());
    EXPECT_FALSE(server->Active());
    std::string line;
    EXPECT_EQ(idle->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    EXPECT_EQ(stopping->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    // The stopping thread ends by itself; the destructor joins it.
    ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == 2; }));
    server.reset();
    EXPECT_EQ(disconnects.load(), 2);
}

TEST(TcpServer, DestroyedFromItsOwnHandlerRunsNoFurtherHandler) {
    auto* server = new TTcpServer();
    std::atomic<bool> destroyed{false};
    std::atomic<int> disconnects{0};
    server->SetOnExecute([&](TTcpConnection& c) {
        std::string line;
        if (!c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Ok()) return;
        delete server;
        destroyed = true;
    });
    server->SetOnDisconnect([&](TTcpConnection&) { ++disconnects; });
    ASSERT_TRUE(server->Start().Ok());
    auto c = Connected(server->Port());
    ASSERT_TRUE(c->WriteLine("go").Ok());
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    std::string line;
    EXPECT_EQ(c->ReadLine(line, CLong, CMaxLine).Status, TSocketStatus::PeerClosed);
    EXPECT_EQ(disconnects.load(), 0);
}

TEST(TcpClient, ConnectToAPortNobodyListensOnIsRefused) {
    const vqtest::RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    TTcpClient c("127.0.0.1", refusing.Port());
    TSocketResult r = c.Connect(CLong);
    EXPECT_EQ(r.Status, TSocketStatus::Refused);
    EXPECT_EQ(r.Code, ECONNREFUSED);
    EXPECT_FALSE(c.Connected());
    TTcpClient bad("not an address", 80);
    EXPECT_EQ(bad.Connect(CLong).Code, EINVAL);
}

// A client given a local address leaves from it (the server sees it as the peer); without
// one, from the route's source. A local address that is no IPv4 text or no address of
// this host fails the connect before anything is sent.
TEST(TcpClient, LeavesFromTheGivenLocalAddress) {
    EchoServer echo;
    echo.Start();
    const struct {
        const char* Local;
        const char* Seen;
    } cases[] = {{"", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Local);
        TTcpClient client("127.0.0.1", echo.Server.Port(), c.Local);
        ASSERT_TRUE(client.Connect(CLong).Ok());
        EXPECT_EQ(client.LocalEndpoint().Address, c.Seen);
        // A chosen address leaves the port to the connect, which may share it with
        // connections to other peers instead of holding one port for each.
        // (qemu-user does not pass this option on: there the library's setting is ignored,
        // as on a kernel without it, and nothing can be read back.)
        int noPort = 0;
        socklen_t len = sizeof noPort;
        if (::getsockopt(client.PollDescriptor(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, &len) == 0) {
            EXPECT_EQ(noPort, *c.Local != '\0' ? 1 : 0);
        } else {
            EXPECT_EQ(errno, ENOPROTOOPT);
        }
        EXPECT_EQ(Exchange(client, "x"), "echo:x");
        std::lock_guard<std::mutex> g(echo.Lock);
        EXPECT_EQ(echo.Peers.back(), std::string(c.Seen) + ":" + std::to_string(client.LocalEndpoint().Port));
    }
    for (const auto& [local, code] : {std::pair{"127.0.0", EINVAL}, std::pair{"192.0.2.1", EADDRNOTAVAIL}}) {
        SCOPED_TRACE(local);
        TTcpClient client("127.0.0.1", echo.Server.Port());
        client.SetLocalAddress(local);
        const TSocketResult r = client.Connect(CLong);
        EXPECT_EQ(r.Status, TSocketStatus::Error);
        EXPECT_EQ(r.Code, code);
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_EQ(echo.Connects.load(), 3);
}

namespace {

// A listener that never accepts and has no room in its queue: further connects hang.
struct FullBacklog {
    RawSocket Listener;
    std::vector<std::unique_ptr<TTcpClient>> Fill;
    uint16_t Port = 0;

    // Connects until one attempt times out; true when the queue is full.
    bool Setup() {
        if (!Listener.Bind("127.0.0.1", 0) || ::listen(Listener.Fd(), 0) != 0) return false;
        Port = Listener.Port();
        for (int i = 0; i < 64; ++i) {
            auto c = std::make_unique<TTcpClient>("127.0.0.1", Port);
            TSocketResult r = c->Connect(300);
            if (r.Status == TSocketStatus::Timeout) return true;
            Fill.push_back(std::move(c));
        }
        return false;
    }
};

} // namespace

TEST(TcpClient, ConnectToAListenerThatNeverAcceptsTimesOut) {
    FullBacklog full;
    ASSERT_TRUE(full.Setup());
    TTcpClient c("127.0.0.1", full.Port);
    TSocketResult r = c.Connect(200);
    EXPECT_EQ(r.Status, TSocketStatus::Timeout);
    EXPECT_EQ(r.Code, ETIMEDOUT);
    EXPECT_FALSE(c.Connected());
}

TEST(TcpClient, ConnectAndReadAreCancelledFromAnotherThread) {
    FullBacklog full;
    ASSERT_TRUE(full.Setup());
    TTcpClient c("127.0.0.1", full.Port);
    std::atomic<int> phase{0};
    std::atomic<TSocketStatus> connectResult{TSocketStatus::Ok};
    TFunctionThread t([&](TThread&) {
        phase = 1;
        connectResult = c.Connect(TTcpStream::CNoTimeout).Status;
        phase = 2;
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(WaitUntil([&] { return phase.load() == 1; }));
    // The cancel is sticky, so it also catches a connect that has not begun to wait.
    c.Cancel();
    t.WaitFor();
    EXPECT_EQ(connectResult.load(), TSocketStatus::Cancelled);
    EXPECT_EQ(c.Connect(CLong).Status, TSocketStatus::Cancelled);

    EchoServer echo;
    echo.Start();
    c.ClearCancel();
    c.SetHost("127.0.0.1");
    c.SetPort(echo.Server.Port());
    ASSERT_TRUE(c.Connect(CLong).Ok());
    EXPECT_EQ(Exchange(c, "x"), "echo:x");
    std::atomic<TSocketStatus> readResult{TSocketStatus::Ok};
    std::atomic<bool> reading{false};
    TFunctionThread r([&](TThread&) {
        std::string line;
        reading = true;
        readResult = c.ReadLine(line, TTcpStream::CNoTimeout, CMaxLine).Status;
    });
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
    c.Cancel();
    r.WaitFor();
    EXPECT_EQ(readResult.load(), TSocketStatus::Cancelled);
}

TEST(TcpClient, SendTimeOutAgainstAPeerThatNeverReads) {
    TTcpServer server;
    TEvent release(true);
    server.SetOnExecute([&](TTcpConnection& c) {
        // Reads nothing until the test is over.
        release.WaitFor(60000);
        std::string drop;
        (void)c.ReadAvailable(drop, 65536, TTcpStream::CNoTimeout);
    });
    ASSERT_TRUE(server.Start().Ok());
    auto c = Connected(server.Port());
    c->SetSendTimeout(200);
    EXPECT_EQ(c->SendTimeout(), 200);
    const std::string chunk(1 << 20, 's');
    TSocketResult r;
    int writes = 0;
    while (r.Ok() && writes < 256) {
        r = c->Write(chunk);
        ++writes;
    }
    EXPECT_EQ(r.Status, TSocketStatus::Timeout);
    EXPECT_TRUE(c->Connected()); // a time-out does not end the connection
    release.Set();
    server.Stop();
}

TEST(TcpPlatform, EveryDescriptorIsCloseOnExec) {
    EchoServer echo;
    echo.Start();
    auto c = Connected(echo.Server.Port());
    EXPECT_EQ(Exchange(*c, "x"), "echo:x");
    int checked = 0;
    DIR* d = ::opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string t = target;
        if (t.rfind("socket:", 0) != 0 && t.find("eventfd") == std::string::npos) continue;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << t;
        ++checked;
    }
    ::closedir(d);
    EXPECT_GE(checked, 4); // listener, both ends of the connection, wake descriptors
}

TEST(Poller, AMicrosecondWaitEndsNoEarlierThanItsTimeAndAWakeEndsAnUnlimitedOne) {
    TPoller poller;
    ASSERT_TRUE(poller.Valid());
    TPoller::PreciseTimersForThisThread();
    std::vector<TPoller::TReady> ready{TPoller::TReady{7, false}};
    for (const int64_t us : {int64_t(0), int64_t(1), int64_t(1500), int64_t(2000)}) {
        const auto t0 = std::chrono::steady_clock::now();
        poller.WaitUs(ready, us);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(us)) << us;
        EXPECT_TRUE(ready.empty()) << us;
    }
    // A wake given before the wait ends it, once.
    poller.Wake();
    poller.WaitUs(ready, -1);
    EXPECT_TRUE(ready.empty());
    std::thread waker([&] { poller.Wake(); });
    poller.WaitUs(ready, -1);
    waker.join();
}
