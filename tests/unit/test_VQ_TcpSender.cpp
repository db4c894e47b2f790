// The data sender (TTcpSender) on its own: its stall clock, driven by a clock of the
// test's own. The sender with the server's clients is tested in test_VQ_TcpServer, its
// failed allocations in test_TcpSenderOutOfMemory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "LoopbackListener.h"
#include "network/VQ_TcpSender.h"

using namespace vq;
using vqtest::WaitUntil;

namespace {

// The sender's clock in the stall tests: moved by the test only.
std::atomic<uint64_t> gNowUs{1000000000};
uint64_t TestNow() { return gNowUs.load(); }

// A receiver's data port with a small receive buffer (4 KiB), read on the test's thread.
class SlowReader {
public:
    SlowReader() {
        FListen = vqtest::ListenOnLoopback(FPort, 1, 4096);
        EXPECT_GE(FListen, 0);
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
    // Reads `count` more bytes into got; false when the connection ended first.
    bool TakeInto(std::string& got, size_t count) {
        char buf[4096];
        while (count > 0) {
            pollfd p{FConn, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = ::recv(FConn, buf, std::min(sizeof buf, count), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (n > 0) {
                got.append(buf, size_t(n));
                count -= size_t(n);
            }
        }
        return true;
    }
    // Reads into got until the sender closes the connection; false when it stays open.
    bool TakeToEnd(std::string& got) {
        char buf[4096];
        for (;;) {
            pollfd p{FConn, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            const ssize_t n = ::recv(FConn, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (n > 0) got.append(buf, size_t(n));
        }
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

// An archive connection is no live stream: its receiver's host reads the records at its
// own pace, so the receiver may take nothing for a few seconds, and the record still goes
// out whole. One that takes nothing for the archive's whole stall limit is given up: its
// queue fails, and the connection is closed, so that the receiver learns of it (nothing
// more would be queued for it).
TEST(TcpSender, AnArchiveRecordWaitsForAReaderThatPausesAndAGivenUpConnectionIsClosed) {
    struct TCase {
        const char* Name;
        uint64_t PauseMs;
        bool GivenUp;
    };
    const TCase cases[] = {
        {"a pause of two live send time-outs", 2 * CDataSendTimeoutMs, false},
        {"a pause just short of the archive's limit", CArchiveSendTimeoutMs - 1, false},
        {"a pause of the archive's limit", CArchiveSendTimeoutMs, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        vqtest::LogCapture log;
        SlowReader reader;
        auto sender = std::make_shared<TTcpSender>(log.Index(), &TestNow);
        auto client = std::make_shared<platform::TTcpClient>("127.0.0.1", reader.Port());
        ASSERT_TRUE(client->Connect(3000).Ok());
        ASSERT_TRUE(reader.Accept());
        const int small = 4096;
        ASSERT_EQ(::setsockopt(client->PollDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        TClientQueue queue(log.Index(), client, "archive", 64u << 20, nullptr, sender, CArchiveSendTimeoutMs);
        ASSERT_TRUE(sender->Add(queue));
        // One record of 1 MiB, far more than the sockets hold.
        std::string record(1u << 20, '\0');
        for (size_t i = 0; i < record.size(); ++i) record[i] = char((i * 7 + i / 251) & 0xFF);
        ASSERT_EQ(queue.SendRecord(record, "record"), VQ_No_Err);
        ASSERT_TRUE(WaitUntil([&] { return queue.QueuedBytes() > 0 && sender->Asleep(); }));
        (void)sender->Clients();

        // The receiver pauses: only the sender's clock moves.
        gNowUs += c.PauseMs * 1000;
        sender->Notify();
        ASSERT_TRUE(WaitUntil([&] { return sender->Asleep(); }));
        (void)sender->Clients();
        std::string got;
        if (!c.GivenUp) {
            EXPECT_EQ(queue.ErrorCode(), VQ_No_Err) << queue.ErrorText();
            ASSERT_TRUE(reader.TakeInto(got, record.size()));
            EXPECT_TRUE(got == record) << "the record arrives whole and unchanged";
            EXPECT_TRUE(WaitUntil([&] { return queue.QueuedBytes() == 0; }));
            EXPECT_EQ(queue.ErrorCode(), VQ_No_Err) << queue.ErrorText();
        } else {
            EXPECT_EQ(queue.ErrorCode(), VQ_WriteError);
            EXPECT_EQ(queue.ErrorText(), "No connection to data server");
            EXPECT_TRUE(reader.TakeToEnd(got)) << "the connection stayed open";
            EXPECT_LT(got.size(), record.size());
            EXPECT_TRUE(record.compare(0, got.size(), got) == 0) << "what came is the record's start";
            EXPECT_TRUE(log.Contains("TcpClientThread(archive).WriteLn failed"));
        }
        queue.Stop();
        sender->Remove(queue);
        sender->Stop();
    }
}

// The sender's own burst rule, on its clock: a counter's report that brings two lines at
// once (50 µs apart) each millisecond. Once the stream is steady the sender sleeps with a
// timer for the next burst and, within a burst, for its next line, so no line of a burst
// wakes it: each is left to its timer. Lines each counted as a burst of their own (50 and
// 950 µs apart) would be no period, and every line would wake it. The sender's timers run
// out on its clock, which only the test moves: between two moves the sender sleeps, so
// what a line finds does not depend on when the sender's thread runs.
TEST(TcpSender, LinesOfABurstOnThePeriodAreLeftToTheSendersTimer) {
    vqtest::LogCapture log;
    SlowReader reader;
    auto sender = std::make_shared<TTcpSender>(log.Index(), &TestNow);
    auto client = std::make_shared<platform::TTcpClient>("127.0.0.1", reader.Port());
    ASSERT_TRUE(client->Connect(3000).Ok());
    ASSERT_TRUE(reader.Accept());
    TClientQueue queue(log.Index(), client, "bursts", 64u << 20, nullptr, sender);
    ASSERT_TRUE(sender->Add(queue));
    // Waits until the sender has written what was queued and sleeps again, its pass over.
    const auto settled = [&] {
        EXPECT_TRUE(WaitUntil([&] { return queue.QueuedBytes() == 0 && sender->Asleep(); }));
        (void)sender->Clients();
    };
    settled();
    // The second line of a burst comes after the timer set for the burst's first line has
    // run out, so it finds the timer set within the burst.
    constexpr uint64_t second = CBurstGapUs / 2;
    static_assert(CTimedLookLateUs < second - 1, "the burst's timer runs out before its second line");
    const uint64_t base = gNowUs.load() + 1000000;
    uint64_t wokenLate = 0; // wakes once the stream is steady
    uint64_t skippedLate = 0;
    for (uint64_t k = 1; k <= 12; ++k) {
        const uint64_t t = base + k * 1000;
        // Each line, then how far the clock moves before the next: just before the second
        // line, and past the burst's end (the sender's look then sets the timer for the
        // next burst once the stream is steady; before, it sleeps without a timer).
        const struct {
            uint64_t At;
            uint64_t Then;
        } lines[] = {{t, t + second - 1}, {t + second, t + second + CBurstGapUs + 5}};
        for (const auto& line : lines) {
            gNowUs = line.At;
            const uint64_t wakes = TTcpSender::WakesInProcess();
            const uint64_t skipped = sender->SkippedWakes();
            ASSERT_EQ(queue.Send("2001;" + std::to_string(line.At)), VQ_No_Err);
            if (k > 6) {
                wokenLate += TTcpSender::WakesInProcess() - wakes;
                skippedLate += sender->SkippedWakes() - skipped;
            }
            // A line left to the timer is written once the timer has run out.
            gNowUs = line.Then;
            settled();
        }
    }
    EXPECT_EQ(wokenLate, 0u);
    EXPECT_EQ(skippedLate, 12u) << "every line of the last six bursts left to the timer";
    queue.Stop();
    sender->Remove(queue);
    sender->Stop();
}
