// The TCP server's data sender meets a failed allocation: a failure while it serves one
// client drops that client as a failed write does and the others go on; a failure it
// cannot go on from is told to the host (LastError, the log), its clients are dropped and
// new data requests are refused until the server is stopped and started again. The
// requests are handed to the server on the test's thread and the receivers' data ports are
// read there too, so that the sender is the only thread whose allocations fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "AllocCounter.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "LoopbackListener.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpServer.h"

using namespace vq;
using vqtest::LogCapture;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

// A receiver's data port on 127.0.0.1, read on the calling thread: one connection at a time.
class DataPort {
public:
    DataPort() {
        FListen = vqtest::ListenOnLoopback(FPort, 4);
        EXPECT_GE(FListen, 0);
    }
    ~DataPort() {
        if (FConn >= 0) ::close(FConn);
        ::close(FListen);
    }
    DataPort(const DataPort&) = delete;
    DataPort& operator=(const DataPort&) = delete;

    std::string Connect() const { return "CONNECT 127.0.0.1:" + std::to_string(FPort); }
    std::string Name() const { return "127.0.0.1:" + std::to_string(FPort); }
    const std::string& Bytes() const { return FBytes; }
    // Until the bytes received hold text; false after the time.
    bool WaitFor(const std::string& text, int timeoutMs = 10000) {
        return WaitUntil([&] { return Read(50) && FBytes.find(text) != std::string::npos; }, timeoutMs);
    }
    // Until the server closed the connection.
    bool WaitClosed(int timeoutMs = 10000) {
        return WaitUntil([&] { return !Read(50) && FClosed; }, timeoutMs);
    }

private:
    // Accepts the connection and reads what waits (at most waitMs for it); false once closed.
    bool Read(int waitMs) {
        if (FConn < 0) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) return true;
            FConn = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            return true;
        }
        if (FClosed) return false;
        pollfd p{FConn, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::recv(FConn, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) FBytes.append(buf, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) FClosed = true;
        return !FClosed;
    }

    int FListen = -1;
    int FConn = -1;
    uint16_t FPort = 0;
    bool FClosed = false;
    std::string FBytes;
};

struct SenderOutOfMemory : ::testing::Test {
    void SetUp() override {
        vqtest::tExempt = true;
        Server.SetArchivePath(Dir.Str() + "/");
        ASSERT_TRUE(Server.StartServer(0));
    }
    void TearDown() override {
        vqtest::gOthersToFail.store(0);
        Server.StopServer();
        vqtest::tExempt = false;
    }
    std::string Request(const std::string& line) { return Server.DoRequest(line, "127.0.0.1"); }
    // The request, with the next allocation of the library's other threads failing.
    std::string RequestMeetingAFailure(const std::string& line) {
        vqtest::gOthersToFail.store(1);
        const std::string reply = Request(line);
        EXPECT_TRUE(WaitUntil([] { return vqtest::gOthersToFail.load() == 0; })) << "no allocation failed";
        vqtest::gOthersToFail.store(0);
        return reply;
    }
    std::string Auth() const { return TcpAuthLine() + "\r\n"; }

    LogCapture Log;
    TempDir Dir;
    TVQ_TcpServer Server{Log.Index()};
};

} // namespace

TEST_F(SenderOutOfMemory, AFailureServingOneClientDropsThatClientAndTheOthersGoOn) {
    DataPort served;
    DataPort failing;
    DataPort later;
    ASSERT_EQ(Request(served.Connect()), "OK");
    Server.TakeDllData("0001;1");
    ASSERT_TRUE(served.WaitFor(Auth() + "0001;1\r\n"));
    // The sender's next allocation is the one for the new client's first line.
    ASSERT_EQ(RequestMeetingAFailure(failing.Connect()), "OK");
    EXPECT_TRUE(WaitUntil([&] {
        return Log.Contains("TcpClientThread(" + failing.Name() + ").WriteLn failed (std::bad_alloc): std::bad_alloc");
    }));
    // It is dropped as after a failed write (by the next line, or at once when the failure
    // came before its start was over); the served client has that line.
    Server.TakeDllData("0001;2");
    EXPECT_TRUE(failing.WaitClosed());
    EXPECT_EQ(Server.ClientCount(), 1u);
    EXPECT_TRUE(served.WaitFor("0001;1\r\n0001;2\r\n"));
    // The sender goes on: a new client is served, and so is the first one.
    ASSERT_EQ(Request(later.Connect()), "OK");
    Server.TakeDllData("0001;3");
    EXPECT_TRUE(later.WaitFor(Auth() + "0001;3\r\n"));
    EXPECT_TRUE(served.WaitFor("0001;2\r\n0001;3\r\n"));
    EXPECT_EQ(Server.ClientCount(), 2u);
    EXPECT_FALSE(Log.Contains("TcpSender.Execute Exception"));
}

TEST_F(SenderOutOfMemory, AFailureTheSenderCannotGoOnFromIsToldAndRefusesNewClientsUntilARestart) {
    DataPort first;
    DataPort refused;
    DataPort afterRestart;
    // The first client starts the sender, whose first allocation fails: it cannot run.
    RequestMeetingAFailure(first.Connect());
    const std::string text = "TcpSender.Execute Exception (std::bad_alloc): std::bad_alloc";
    EXPECT_TRUE(WaitUntil([&] { return Server.LastError().find(text) != std::string::npos; })) << Server.LastError();
    EXPECT_TRUE(Log.Contains("ERROR: " + text));
    // New data requests are refused instead of answered "OK" with a data connection that
    // never gets a line.
    EXPECT_EQ(Request(refused.Connect()), "ERR Connect to data server failed: the data sender stopped after a failure");
    // The client it had is dropped: its receiver sees the connection end.
    Server.TakeDllData("0001;1");
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_EQ(Server.ClientCount(), 0u);
    // A stop and a start give the server a working sender again.
    ASSERT_TRUE(Server.StopServer());
    ASSERT_TRUE(Server.StartServer(0));
    ASSERT_EQ(Request(afterRestart.Connect()), "OK");
    Server.TakeDllData("0001;2");
    EXPECT_TRUE(afterRestart.WaitFor(Auth() + "0001;2\r\n"));
}
