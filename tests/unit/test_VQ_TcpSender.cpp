// The data sender's view of a stream of lines (TStreamPeriod): when it looks for the next
// line by its own timer instead of being woken by the producer. Times are given, so these
// cases do not depend on the scheduler; the sender's handshake with real threads is tested
// in TcpDataClient.LinesLeftToTheSendersTimerAllArrive. And the sender's stall clock,
// driven by a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "network/VQ_TcpSender.h"

using namespace vq;
using vqtest::WaitUntil;

namespace {

// Lines told at the given times (µs, from 1 ms on), each seen by the sender's look 5 µs
// later; a negative time: that line is told together with the next one, before the look.
// The answer of the last look.
uint64_t Feed(TStreamPeriod& p, uint64_t& count, const std::vector<int64_t>& times) {
    uint64_t due = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        ++count;
        if (times[i] < 0) continue; // told before the sender looked
        due = p.NextLook(count, uint64_t(times[i]), uint64_t(times[i]) + 5);
    }
    return due;
}

std::vector<int64_t> Steady(int64_t from, int64_t periodUs, int lines) {
    std::vector<int64_t> t;
    for (int i = 0; i < lines; ++i) t.push_back(from + i * periodUs);
    return t;
}

std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(TcpSender, StreamPeriodSetsTheTimerAfterTheNextLine) {
    struct Case {
        std::string Name;
        std::vector<int64_t> Times;
        uint64_t Due; // 0: no timer
    };
    const std::vector<Case> cases = {
        {"four intervals of one period", Steady(1000, 1000, 5), 6000 + CTimedLookLateUs},
        {"three are not enough", Steady(1000, 1000, 4), 0},
        {"one line late keeps the timer", Join(Steady(1000, 1000, 9), {10200, 11000}), 12000 + CTimedLookLateUs},
        // A counter's gate keeps its time when one report comes late or early: the timer
        // waits for the next line on the beat, not one period after the odd one.
        {"a late line leaves the beat", Join(Steady(1000, 1000, 9), {10300}), 11000 + CTimedLookLateUs},
        {"an early line leaves it too", Join(Steady(1000, 1000, 9), {9700}), 11000 + CTimedLookLateUs},
        {"a stream that moved starts its beat anew", Join(Steady(1000, 1000, 9), {10300, 11300}),
         12300 + CTimedLookLateUs},
        {"a pause keeps it for the line after", Join(Steady(1000, 1000, 9), {209000}), 210000 + CTimedLookLateUs},
        {"two lines told between looks keep it", Join(Steady(1000, 1000, 9), {-1, 11000}), 12000 + CTimedLookLateUs},
        {"another period, confirmed", Join(Steady(1000, 1000, 6), {8000, 10000, 12000, 14000}),
         16000 + CTimedLookLateUs},
        {"another period, not yet steady", Join(Steady(1000, 1000, 6), {8000, 10000, 12000}), 0},
        {"irregular intervals", Join(Steady(1000, 1000, 9), {10400, 11100, 12900, 13500, 14900, 15400}), 0},
        {"faster than a counter's gate", Steady(1000, 200, 10), 0},
        {"slower than a counter's gate", Steady(1000, 30000, 10), 0},
    };
    for (const Case& c : cases) {
        TStreamPeriod p;
        uint64_t count = 0;
        EXPECT_EQ(Feed(p, count, c.Times), c.Due) << c.Name;
    }
}

TEST(TcpSender, StreamPeriodLooksAgainForALateLineUpToTheEndOfTheBand) {
    TStreamPeriod p;
    uint64_t count = 0;
    const uint64_t due = Feed(p, count, Steady(1000, 1000, 9));
    ASSERT_EQ(due, 10000 + CTimedLookLateUs);
    // Before it runs out (woken by something else) the same timer.
    EXPECT_EQ(p.NextLook(count, 9000, 9500), due);
    // Nothing came: again every CTimedLookRetryUs, the last at the band's end (an eighth
    // of the period after the expected line, and the timer's own lateness).
    const uint64_t endUs = 10000 + 1000 / 8 + CTimedLookLateUs;
    uint64_t now = due;
    std::vector<uint64_t> looks;
    while (uint64_t next = p.NextLook(count, 9000, now)) {
        ASSERT_GT(next, now);
        ASSERT_LE(next - now, CTimedLookRetryUs);
        looks.push_back(next);
        now = next;
        ASSERT_LT(looks.size(), 10u);
    }
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.back(), endUs);
    // After the band the late line wakes the sender: no timer until it comes.
    EXPECT_EQ(p.NextLook(count, 9000, endUs + 500), 0u);
    // The late line keeps the period: the next one is expected one period after it.
    ++count;
    EXPECT_EQ(p.NextLook(count, 10900, 10905), 11900 + CTimedLookLateUs);
}

TEST(TcpSender, StreamPeriodLooksForALineAlreadyDueWhenTheSenderLooksLate) {
    // The sender's look after writing the last line comes after the next one was due
    // (it was busy or waited for a core): the band's looks still run.
    TStreamPeriod p;
    uint64_t count = 0;
    Feed(p, count, Steady(1000, 1000, 8));
    ++count;
    const uint64_t late = 10000 + CTimedLookLateUs + 20;
    EXPECT_EQ(p.NextLook(count, 9000, late), late + CTimedLookRetryUs);
    // Past the band: the line wakes the sender.
    TStreamPeriod q;
    count = 0;
    Feed(q, count, Steady(1000, 1000, 8));
    ++count;
    EXPECT_EQ(q.NextLook(count, 9000, 10000 + 1000 / 8 + CTimedLookLateUs), 0u);
}

TEST(TcpSender, StreamPeriodIsNotStretchedByLinesLateByTurns) {
    // A 1 ms gate whose reports come late by turns, each within the band: the period stays
    // the gate's, so the timer for the next line, on time, runs out at most CTimerNearUs
    // after it and the producer leaves that line to the timer.
    const std::vector<std::vector<int64_t>> latenesses = {{120, 0}, {120, 0, 0}, {100, 0}, {60, 0, 110, 0}};
    for (const std::vector<int64_t>& late : latenesses) {
        std::vector<int64_t> times = Steady(1000, 1000, 9);
        for (int64_t k = 0; k < 30; ++k) times.push_back(10000 + k * 1000 + late[size_t(k) % late.size()]);
        TStreamPeriod p;
        uint64_t count = 0;
        const uint64_t due = Feed(p, count, times);
        const std::string name = "late by " + std::to_string(late[0]) + " every " + std::to_string(late.size());
        EXPECT_GE(due, 40000u) << name;
        EXPECT_LE(due, 40000u + CTimerNearUs) << name;
    }
}

namespace {

// The sender's clock in the stall test: moved by the test only.
std::atomic<uint64_t> gNowUs{1000000000};
uint64_t TestNow() { return gNowUs.load(); }

// A receiver's data port with a small receive buffer, read on the test's thread.
class SlowReader {
public:
    SlowReader() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096; // taken over by the connection accepted
        ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(FListen, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
    ~SlowReader() {
        if (FConn >= 0) ::close(FConn);
        ::close(FListen);
    }
    uint16_t Port() const { return FPort; }
    bool Accept() {
        FConn = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        return FConn >= 0;
    }
    // Reads bytes until `count` more came (waiting for them); false when the connection ended.
    bool Take(size_t count) {
        char buf[4096];
        while (count > 0) {
            pollfd p{FConn, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = ::recv(FConn, buf, std::min(sizeof buf, count), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (n > 0) count -= size_t(n);
        }
        return true;
    }

private:
    int FListen = -1;
    int FConn = -1;
    uint16_t FPort = 0;
};

} // namespace

// A receiver that reads slower than the lines come takes part of each write: each time it
// falls behind the stall clock starts anew, so falling behind twice, more than the send
// time-out apart, does not fail it; a stall of the whole time-out does.
TEST(TcpSender, StallClockStartsAnewAfterEachWriteThatTookBytes) {
    vqtest::LogCapture log;
    SlowReader reader;
    auto sender = std::make_shared<TTcpSender>(log.Index(), &TestNow);
    auto client = std::make_shared<platform::TTcpClient>("127.0.0.1", reader.Port());
    ASSERT_TRUE(client->Connect(3000).Ok());
    ASSERT_TRUE(reader.Accept());
    // A small send buffer too: the receiver's reads make room for the sender at once.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(client->PollDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    TClientQueue queue(log.Index(), client, "slow", 64u << 20, nullptr, sender);
    ASSERT_TRUE(sender->Add(queue));
    // Far more than the sockets hold.
    const std::string line(1000, 'x');
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(queue.Send(line), VQ_No_Err);
    const uint64_t t0 = gNowUs.load();
    const uint64_t ms = 1000;
    // The sender asleep with bytes waiting: the socket is full, the stall clock runs.
    auto blocked = [&] { return queue.QueuedBytes() > 0 && sender->Asleep(); };
    // Waits until the sender has looked at the clock once more (it sleeps again, and its
    // pass, under its lock, is over).
    auto looked = [&] {
        sender->Notify();
        EXPECT_TRUE(WaitUntil([&] { return sender->Asleep(); }));
        (void)sender->Clients();
    };
    ASSERT_TRUE(WaitUntil(blocked));
    (void)sender->Clients();

    // 400 ms later the receiver takes some bytes: the sender writes until it is full again.
    gNowUs = t0 + 400 * ms;
    const size_t queued = queue.QueuedBytes();
    ASSERT_TRUE(reader.Take(256 * 1024));
    ASSERT_TRUE(WaitUntil([&] { return queue.QueuedBytes() < queued && sender->Asleep(); }));
    (void)sender->Clients();
    // 800 ms after it first fell behind, 400 ms after the last write: still served.
    gNowUs = t0 + 800 * ms;
    looked();
    EXPECT_EQ(queue.ErrorCode(), VQ_No_Err) << queue.ErrorText();
    // The time-out counts from the last write (at 400 ms, or at 800 ms when the socket
    // made room once more): it has not passed a millisecond before it could have ...
    gNowUs = t0 + 899 * ms;
    looked();
    EXPECT_EQ(queue.ErrorCode(), VQ_No_Err) << queue.ErrorText();
    // ... and it has passed once the receiver took nothing for that long.
    gNowUs = t0 + 1300 * ms;
    looked();
    EXPECT_EQ(queue.ErrorCode(), VQ_WriteError);
    EXPECT_EQ(queue.ErrorText(), "No connection to data server");

    queue.Stop();
    sender->Remove(queue);
    sender->Stop();
}
