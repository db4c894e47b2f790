// The connect-back session the TCP receiver and the network device share: the recovery's
// next step from the TRY-Request's state and outcome, and the data server's rules on real
// loopback connections (the peer check, the one data connection, a connect-back taken only
// while awaited, a stranger that never proves itself).
#include "network/VQ_ConnectBackSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HostLib.h"
#include "ScriptedCounter.h"
#include "platform/Clock.h"
#include "platform/TcpServer.h"

using namespace vq;
using vqtest::WaitUntil;

namespace {

TEST(ConnectBackSession, TheRecoveryStepFollowsTheTryRequest) {
    struct TCase {
        TRequestState State;
        bool Ok;
        TVQ_Result Code;
        bool Silent;
        TRecoverStep Step;
    };
    const TCase cases[] = {
        {reqCleared, false, VQ_No_Err, true, TRecoverStep::StartTry},
        {reqRunning, false, VQ_No_Err, true, TRecoverStep::TryRunning},
        {reqFinished, true, VQ_No_Err, true, TRecoverStep::PeerKnowsUs},
        // Failures in passing: the peer may still know us; the silence decides.
        {reqFinished, false, VQ_Err_ConnectFailed, false, TRecoverStep::DataResumed},
        {reqFinished, false, VQ_Err_ConnectFailed, true, TRecoverStep::StillSilent},
        {reqFinished, false, VQ_Err_RequestTimeout, true, TRecoverStep::StillSilent},
        {reqFinished, false, VQ_Err_RequestFailed, true, TRecoverStep::StillSilent},
        {reqFinished, false, VQ_Err_RepeatRequest, true, TRecoverStep::StillSilent},
        {reqFinished, false, VQ_Err_PingFailed, false, TRecoverStep::DataResumed},
        // The peer answered and does not know us.
        {reqFinished, false, VQ_Err_RequestDenied, false, TRecoverStep::Reopen},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(std::to_string(int(k.State)) + " " + std::to_string(int(k.Code)));
        TVQ_ConnectBackSession s(1, nullptr, nullptr, nullptr);
        if (k.State == reqFinished) s.FinishTry(k.Ok, k.Code, "text");
        else s.SetTryState(k.State);
        int asked = 0;
        EXPECT_EQ(s.NextRecoverStep([&] {
            ++asked;
            return k.Silent;
        }),
                  k.Step);
        // The silence is looked at only after a failure in passing (its check logs a line).
        const bool inPassing = k.Step == TRecoverStep::DataResumed || k.Step == TRecoverStep::StillSilent;
        EXPECT_EQ(asked, inPassing ? 1 : 0);
    }
}

TEST(ConnectBackSession, SilenceCountsOnlyAfterTheFirstDataAndPastTheLimit) {
    EXPECT_FALSE(TVQ_ConnectBackSession::SilentFor(0, 50000, 10000)); // nothing came yet
    EXPECT_FALSE(TVQ_ConnectBackSession::SilentFor(1000, 11000, 10000));
    EXPECT_TRUE(TVQ_ConnectBackSession::SilentFor(1000, 11001, 10000));
    EXPECT_FALSE(TVQ_ConnectBackSession::SilentFor(5000, 4000, 10000)); // a clock behind the last data
}

// A session whose handlers record, per peer address, what the session says of the
// connection when it comes.
struct Recorder {
    std::mutex Lock;
    std::map<std::string, bool> PeerIsDevice; // the device's rule: its address only
    std::map<std::string, bool> PeerIsServer; // the receiver's rule: or 127.0.0.1 on both ends
    std::map<std::string, platform::TTcpConnection*> Connections;
    int Disconnects = 0;
};

TEST(ConnectBackSession, OnlyTheClaimedPeerBecomesTheDataConnection) {
    Recorder rec;
    std::unique_ptr<TVQ_ConnectBackSession> s;
    s = std::make_unique<TVQ_ConnectBackSession>(
        4,
        [&](platform::TTcpConnection& c) {
            std::lock_guard<std::mutex> g(rec.Lock);
            const std::string key = c.PeerEndpoint().Address + ">" + c.LocalEndpoint().Address;
            rec.PeerIsDevice[key] = TVQ_ConnectBackSession::PeerIs(c, "127.77.0.2", false);
            rec.PeerIsServer[key] = TVQ_ConnectBackSession::PeerIs(c, "127.77.0.2", true);
            rec.Connections[key] = &c;
        },
        [&](platform::TTcpConnection& c) {
            s->ReleaseDataConnection(c);
            std::lock_guard<std::mutex> g(rec.Lock);
            ++rec.Disconnects;
        },
        nullptr);
    std::string error;
    ASSERT_TRUE(s->StartServer(0, error)) << error;
    ASSERT_TRUE(s->ServerActive());
    const uint16_t port = s->ServerPort();
    ASSERT_NE(port, 0);

    const int device = vqtest::ConnectFrom("127.77.0.2", "127.0.0.1", port);
    const int stranger = vqtest::ConnectFrom("127.77.0.3", "127.0.0.1", port);
    const int local = vqtest::ConnectFrom("127.0.0.1", "127.0.0.1", port);
    const int localToOther = vqtest::ConnectFrom("127.0.0.1", "127.0.0.5", port);
    ASSERT_TRUE(device >= 0 && stranger >= 0 && local >= 0 && localToOther >= 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(rec.Lock);
        return rec.Connections.size() == 4;
    }));
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {"127.77.0.2>127.0.0.1", {true, true}},
        {"127.77.0.3>127.0.0.1", {false, false}},
        {"127.0.0.1>127.0.0.1", {false, true}},
        {"127.0.0.1>127.0.0.5", {false, false}},
    };
    std::map<std::string, platform::TTcpConnection*> conns;
    {
        std::lock_guard<std::mutex> g(rec.Lock);
        for (const auto& [key, rules] : expected) {
            EXPECT_EQ(rec.PeerIsDevice[key], rules.first) << key;
            EXPECT_EQ(rec.PeerIsServer[key], rules.second) << key;
        }
        conns = rec.Connections;
    }
    platform::TTcpConnection& dev = *conns["127.77.0.2>127.0.0.1"];
    platform::TTcpConnection& other = *conns["127.77.0.3>127.0.0.1"];

    // A connect-back is taken only while one is awaited, and only once.
    EXPECT_FALSE(s->ClaimAwaited(other));
    EXPECT_FALSE(s->HasDataConnection());
    s->AwaitConnectBack(true);
    EXPECT_TRUE(s->ClaimAwaited(dev));
    EXPECT_FALSE(s->ClaimAwaited(other));
    EXPECT_TRUE(s->IsDataConnection(dev));
    EXPECT_FALSE(s->IsDataConnection(other));
    EXPECT_TRUE(s->DataConnected());
    // Only the data connection can be released; the others never touch it.
    EXPECT_FALSE(s->ReleaseDataConnection(other));
    EXPECT_TRUE(s->HasDataConnection());
    // A stranger is unclaimed once its time is over; the data connection never is.
    const uint64_t later = platform::MonotonicMs() + 60000;
    EXPECT_TRUE(s->UnclaimedFor(other, later, 5000));
    EXPECT_FALSE(s->UnclaimedFor(other, other.AcceptedMs(), 5000));
    EXPECT_FALSE(s->UnclaimedFor(dev, later, 5000));
    // Setting another data connection says it replaced one.
    EXPECT_FALSE(s->SetDataConnection(other));
    EXPECT_TRUE(s->SetDataConnection(other));
    EXPECT_FALSE(s->SetDataConnection(dev));

    // The peer's end of the data connection ends it.
    ::close(device);
    EXPECT_TRUE(WaitUntil([&] { return !s->HasDataConnection(); }));
    // Stopping forgets any data connection and closes the rest.
    s->SetDataConnection(other);
    s->StopServer();
    EXPECT_FALSE(s->HasDataConnection());
    EXPECT_FALSE(s->ServerActive());
    EXPECT_TRUE(s->HasServer());
    {
        std::lock_guard<std::mutex> g(rec.Lock);
        EXPECT_EQ(rec.Disconnects, 4);
    }
    s->FreeServer();
    EXPECT_FALSE(s->HasServer());
    ::close(stranger);
    ::close(local);
    ::close(localToOther);
}

} // namespace
