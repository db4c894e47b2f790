// The ring of live lines that the TCP server's live senders read: each reader's lines
// and position, when lines leave, the lag in bytes against the cap, and the readers'
// wakers told of each append.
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

// Counts its notifications.
struct CountingWaker final : TLiveWaker {
    std::atomic<int> Count{0};
    void Notify() override { ++Count; }
};

TEST(TcpLiveRing, AppendTellsEachWakerOnceWhileItHasReaders) {
    TLiveRing ring;
    CountingWaker shared, own;
    TLiveReader a, b, c;
    ring.Add(a, 1000, &shared);
    ring.Add(b, 1000, &shared);
    ring.Add(c, 1000, &own);
    ring.Append(L("1"));
    EXPECT_EQ(shared.Count, 1) << "one waker for two readers is told once";
    EXPECT_EQ(own.Count, 1);
    ring.Remove(c);
    ring.Append(L("2"));
    EXPECT_EQ(shared.Count, 2);
    EXPECT_EQ(own.Count, 1) << "no reader of its own left";
}

TEST(TcpLiveRing, CopyStopsAtTheStopAndAfterTheBytesAsked) {
    TLiveRing ring;
    TLiveReader r;
    ring.Add(r, 1000);
    for (const char* s : {"aa", "bb", "cc", "dd"}) ring.Append(L(s));
    std::string out, first;
    ring.Copy(r, 2, 1000, out, &first);
    EXPECT_EQ(out, "aa\r\nbb\r\n");
    EXPECT_EQ(first, "aa");
    EXPECT_EQ(r.Next(), 2u);
    out.clear();
    ring.Copy(r, UINT64_MAX, 3, out);
    EXPECT_EQ(out, "cc\r\n") << "stops once the bytes asked for are there";
    EXPECT_EQ(ring.LagBytes(r), 16u) << "copied is not yet written";
    ring.Done(r);
    EXPECT_EQ(ring.LagBytes(r), 4u);
    EXPECT_EQ(ring.Size(), 1u);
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
