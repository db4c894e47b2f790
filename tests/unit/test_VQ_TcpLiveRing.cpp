// The ring of live lines that the TCP server's live senders read: each reader's lines
// and position, when lines leave, the lag in bytes against the cap, and the wake-up of a
// waiting reader.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "network/VQ_TcpLiveRing.h"

using namespace vq;
using vqtest::WaitUntil;

namespace {

std::shared_ptr<const std::string> L(const std::string& s) { return std::make_shared<const std::string>(s); }

std::vector<std::string> Take(TLiveRing& ring, TLiveReader& reader, uint64_t* firstOut = nullptr) {
    std::vector<const std::string*> lines;
    uint64_t first = 0;
    ring.Take(reader, lines, first);
    if (firstOut) *firstOut = first;
    std::vector<std::string> out;
    for (const std::string* l : lines) out.push_back(*l);
    return out;
}

TEST(TcpLiveRing, ReaderGetsTheLinesAfterItJoinedInOrder) {
    TLiveRing ring;
    EXPECT_FALSE(ring.Append(L("before any reader")));
    EXPECT_EQ(ring.Size(), 0u) << "nobody to read it: not kept";
    TLiveReader a, b;
    ring.Add(a, 1000);
    ring.Append(L("1"));
    ring.Add(b, 1000);
    ring.Append(L("2"));
    ring.Append(L("3"));
    uint64_t first = 0;
    EXPECT_EQ(Take(ring, a, &first), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(Take(ring, b, &first), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(Take(ring, a).empty()) << "nothing new";
    ring.Append(L("4"));
    EXPECT_TRUE(ring.HasNew(a));
    EXPECT_EQ(Take(ring, a), (std::vector<std::string>{"4"}));
    EXPECT_FALSE(ring.HasNew(a));
    EXPECT_EQ(ring.LinesSince(a, UINT64_MAX), 4u);
    EXPECT_EQ(ring.LinesSince(b, UINT64_MAX), 3u);
    EXPECT_EQ(ring.LinesSince(b, 3), 2u) << "up to a stop";
}

TEST(TcpLiveRing, LinesLeaveOnceTheSlowestReaderIsDone) {
    TLiveRing ring;
    TLiveReader fast, slow;
    ring.Add(fast, 1000);
    ring.Add(slow, 1000);
    for (const char* s : {"aa", "bbb", "c"}) ring.Append(L(s));
    // Bytes count each line with its CR LF.
    EXPECT_EQ(ring.LagBytes(fast), 4u + 5u + 3u);
    Take(ring, fast);
    EXPECT_EQ(ring.LagBytes(fast), 12u) << "taken is not yet written";
    ring.Done(fast);
    EXPECT_EQ(ring.LagBytes(fast), 0u);
    EXPECT_EQ(ring.Size(), 3u) << "the slow reader still needs them";
    Take(ring, slow);
    ring.Append(L("d"));
    ring.Done(slow);
    EXPECT_EQ(ring.Size(), 1u);
    EXPECT_EQ(ring.LagBytes(slow), 3u);
    // A reader that leaves no longer holds lines; the last one leaving empties the ring.
    ring.Remove(fast);
    ring.Remove(slow);
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_FALSE(ring.HasReaders());
    EXPECT_FALSE(slow.Attached());
    EXPECT_TRUE(Take(ring, slow).empty());
}

TEST(TcpLiveRing, AppendTellsWhenTheSlowestReaderPassedTheSmallestCap) {
    TLiveRing ring;
    TLiveReader small, large;
    ring.Add(large, 100);
    ring.Add(small, 10);
    EXPECT_FALSE(ring.Append(L("1234"))); // 6 bytes
    EXPECT_FALSE(ring.Append(L("12"))); // 10 bytes: at the cap, not over
    EXPECT_TRUE(ring.Append(L(""))); // 12 bytes
    Take(ring, small);
    ring.Done(small);
    EXPECT_TRUE(ring.Append(L(""))) << "the large reader holds 14 bytes, over the smallest cap";
    ring.Remove(small);
    EXPECT_FALSE(ring.Append(L(""))) << "16 bytes against the one cap left";
}

TEST(TcpLiveRing, WaitingReaderWakesForAnAppendAndAKick) {
    TLiveRing ring;
    TLiveReader r;
    ring.Add(r, 1000);
    std::atomic<int> wakes{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            const uint32_t seen = ring.Signal();
            if (ring.HasNew(r)) {
                Take(ring, r);
                ring.Done(r);
                ++wakes;
                continue;
            }
            if (stop) break;
            ring.Wait(seen);
        }
    });
    ring.Append(L("x"));
    EXPECT_TRUE(WaitUntil([&] { return wakes == 1; }));
    ring.Append(L("y"));
    EXPECT_TRUE(WaitUntil([&] { return wakes == 2; }));
    stop = true;
    ring.Kick();
    t.join();
    EXPECT_EQ(ring.Size(), 0u);
}

TEST(TcpLiveRing, ReaderHalfItsCapBehindGetsItsEventOncePerHalfCap) {
    TLiveRing ring;
    TLiveReader behind, current;
    platform::TEvent behindEvent{true, false}, currentEvent{true, false};
    ring.Add(behind, 64 * 1024, &behindEvent);
    ring.Add(current, 64 * 1024, &currentEvent);
    const auto line = L(std::string(1022, 'x')); // 1 KiB with CR LF
    for (int i = 0; i < 31; ++i) ring.Append(line);
    EXPECT_EQ(behindEvent.WaitFor(0), platform::TWaitResult::Timeout) << "31 KiB behind";
    Take(ring, current);
    ring.Done(current);
    ring.Append(line);
    EXPECT_EQ(behindEvent.WaitFor(0), platform::TWaitResult::Signaled) << "32 KiB behind";
    EXPECT_EQ(currentEvent.WaitFor(0), platform::TWaitResult::Timeout) << "1 KiB behind";
    behindEvent.Reset();
    for (int i = 0; i < 31; ++i) ring.Append(line);
    EXPECT_EQ(behindEvent.WaitFor(0), platform::TWaitResult::Timeout) << "not again before another 32 KiB";
    ring.Append(line);
    EXPECT_EQ(behindEvent.WaitFor(0), platform::TWaitResult::Signaled);
}

TEST(TcpLiveRing, FailureIsReportedOnce) {
    TLiveRing ring;
    EXPECT_FALSE(ring.TakeFailure());
    ring.ReportFailure();
    ring.ReportFailure();
    EXPECT_TRUE(ring.TakeFailure());
    EXPECT_FALSE(ring.TakeFailure());
}

} // namespace
