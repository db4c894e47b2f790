// The ring of live lines that the TCP server's live senders read: each reader's lines
// and position, when lines leave, the lag in bytes against the cap, and the readers'
// wakers told of each append.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "network/VQ_TcpLiveRing.h"

using namespace vq;
using vqtest::WaitUntil;

namespace {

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
    EXPECT_FALSE(ring.Append("before any reader"));
    EXPECT_EQ(ring.Size(), 0u) << "nobody to read it: not kept";
    TLiveReader a, b;
    ring.Add(a, 1000);
    ring.Append("1");
    ring.Add(b, 1000);
    ring.Append("2");
    ring.Append("3");
    uint64_t first = 0;
    EXPECT_EQ(Take(ring, a, &first), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(Take(ring, b, &first), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(Take(ring, a).empty()) << "nothing new";
    ring.Append("4");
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
    for (const char* s : {"aa", "bbb", "c"}) ring.Append(s);
    // Bytes count each line with its CR LF.
    EXPECT_EQ(ring.LagBytes(fast), 4u + 5u + 3u);
    Take(ring, fast);
    EXPECT_EQ(ring.LagBytes(fast), 12u) << "taken is not yet written";
    ring.Done(fast);
    EXPECT_EQ(ring.LagBytes(fast), 0u);
    EXPECT_EQ(ring.Size(), 3u) << "the slow reader still needs them";
    Take(ring, slow);
    ring.Append("d");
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
    EXPECT_FALSE(ring.Append("1234")); // 6 bytes
    EXPECT_FALSE(ring.Append("12")); // 10 bytes: at the cap, not over
    EXPECT_TRUE(ring.Append("")); // 12 bytes
    Take(ring, small);
    ring.Done(small);
    EXPECT_TRUE(ring.Append("")) << "the large reader holds 14 bytes, over the smallest cap";
    ring.Remove(small);
    EXPECT_FALSE(ring.Append("")) << "16 bytes against the one cap left";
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
    ring.Append("1");
    EXPECT_EQ(shared.Count, 1) << "one waker for two readers is told once";
    EXPECT_EQ(own.Count, 1);
    ring.Remove(c);
    ring.Append("2");
    EXPECT_EQ(shared.Count, 2);
    EXPECT_EQ(own.Count, 1) << "no reader of its own left";
}

TEST(TcpLiveRing, CopyStopsAtTheStopAndAfterTheBytesAsked) {
    TLiveRing ring;
    TLiveReader r;
    ring.Add(r, 1000);
    for (const char* s : {"aa", "bb", "cc", "dd"}) ring.Append(s);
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

// Line i of a stream: lengths from 2 to about 300 bytes, now and then with CR LF in it.
std::string Nth(uint64_t i) {
    std::string s = std::to_string(i) + ";" + std::string(size_t(i * 37 % 300), char('a' + i % 26));
    if (i % 97 == 0) s.insert(1, "\r\n");
    return s;
}
// As the ring keeps it.
std::string Kept(uint64_t i) {
    std::string s = Nth(i);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

TEST(TcpLiveRing, TakenLinesStayWhileTheRingGrowsAndFillsSpentSlotsAgain) {
    // A fast reader done after each line, and a slow one that takes 500 lines at a time and
    // keeps what it took until its next take, while 500 more come: the ring grows under its
    // lines and fills the slots the fast reader is done with again.
    TLiveRing ring;
    TLiveReader fast, slow;
    ring.Add(fast, SIZE_MAX);
    ring.Add(slow, SIZE_MAX);
    std::vector<const std::string*> held;
    uint64_t heldFirst = 0;
    for (uint64_t i = 0; i < 5000; ++i) {
        ring.Append(Nth(i));
        ASSERT_EQ(Take(ring, fast), std::vector<std::string>{Kept(i)}) << i;
        ring.Done(fast);
        if (i % 500 != 499) continue;
        for (size_t k = 0; k < held.size(); ++k) ASSERT_EQ(*held[k], Kept(heldFirst + k)) << "taken line " << k;
        ring.Done(slow);
        size_t bytes = 0;
        for (uint64_t k = i - 499; k <= i; ++k) bytes += Kept(k).size() + 2;
        EXPECT_EQ(ring.LagBytes(slow), bytes);
        EXPECT_EQ(ring.Size(), 500u);
        ring.Take(slow, held, heldFirst);
        ASSERT_EQ(held.size(), 500u);
        EXPECT_EQ(heldFirst, i - 499);
    }
    for (size_t k = 0; k < held.size(); ++k) ASSERT_EQ(*held[k], Kept(heldFirst + k));
    ring.Done(slow);
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ring.LinesSince(slow, UINT64_MAX), 5000u);
}

// A reader that checks each line it takes against the stream.
struct CheckingReader {
    TLiveRing& Ring;
    TLiveReader Reader;
    uint64_t Next = 0;
    CheckingReader(TLiveRing& ring, uint64_t from) : Ring(ring), Next(from) { ring.Add(Reader, SIZE_MAX); }
    // Takes everything new and is done with it; the lines read.
    uint64_t CatchUp() {
        std::vector<const std::string*> lines;
        uint64_t from = 0;
        Ring.Take(Reader, lines, from);
        EXPECT_EQ(from, Next);
        for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(*lines[k], Kept(from + k)) << "line " << from + k;
        Next += lines.size();
        Ring.Done(Reader);
        return lines.size();
    }
};

TEST(TcpLiveRing, RoomGrownForALaggingReaderGoesBackOnceItCatchesUp) {
    TLiveRing ring;
    CheckingReader a(ring, 0);
    EXPECT_EQ(ring.Slots(), 0u) << "nothing appended yet";
    uint64_t n = 0;
    ring.Append(Nth(n++));
    const size_t start = ring.Slots();
    EXPECT_GT(start, 0u);
    // 20,000 lines unread: the ring grows to hold them.
    while (n < 20000) ring.Append(Nth(n++));
    EXPECT_GE(ring.Slots(), 20000u);
    EXPECT_EQ(a.CatchUp(), 20000u);
    // Read line by line from now on: within the next 1024 lines the room goes back.
    for (int i = 0; i < 1024; ++i) {
        ring.Append(Nth(n++));
        a.CatchUp();
    }
    EXPECT_EQ(ring.Slots(), start);

    // A second reader falls 20,000 lines behind, catches up but for the last 100, and
    // reads those after the ring has shrunk under them.
    CheckingReader b(ring, n);
    while (n < 60000) {
        ring.Append(Nth(n++));
        a.CatchUp();
    }
    const size_t grown = ring.Slots();
    EXPECT_GE(grown, 20000u);
    b.CatchUp();
    for (int i = 0; i < 100; ++i) {
        ring.Append(Nth(n++));
        a.CatchUp();
    }
    while (ring.Slots() == grown && n < 70000) {
        ring.Append(Nth(n++));
        a.CatchUp();
    }
    EXPECT_LT(ring.Slots(), grown);
    EXPECT_GE(b.CatchUp(), 100u) << "its lines held across the shrink";
    EXPECT_EQ(a.Next, n);
    EXPECT_EQ(b.Next, n);
    // The last reader leaving empties the ring and frees its slots.
    ring.Remove(b.Reader);
    ring.Remove(a.Reader);
    EXPECT_EQ(ring.Slots(), 0u);
    EXPECT_EQ(ring.Size(), 0u);
}

// Room grown a little (a reader 100 lines behind) goes back too once the reader keeps up,
// wherever the ring's looks at its readers' progress fall against its looks for room to
// give back (the lines before the lag move them).
TEST(TcpLiveRing, RoomGrownALittleGoesBackWhileTheStreamStaysSteady) {
    for (const uint64_t lead : {1u, 37u, 128u, 256u, 1024u}) {
        SCOPED_TRACE("lines before the lag: " + std::to_string(lead));
        TLiveRing ring;
        CheckingReader a(ring, 0);
        uint64_t n = 0;
        while (n < lead) {
            ring.Append(Nth(n++));
            a.CatchUp();
        }
        const size_t start = ring.Slots();
        for (int i = 0; i < 100; ++i) ring.Append(Nth(n++));
        const size_t grown = ring.Slots();
        EXPECT_GT(grown, start);
        EXPECT_EQ(a.CatchUp(), 100u);
        // A steady stream, each line read before the next: within 2048 lines the room goes back.
        for (int i = 0; i < 2048 && ring.Slots() != start; ++i) {
            ring.Append(Nth(n++));
            a.CatchUp();
        }
        EXPECT_EQ(ring.Slots(), start);
        EXPECT_EQ(a.Next, n);
    }
}

TEST(TcpLiveRing, ReaderThreadGetsEveryLineOfAProducerThreadInOrder) {
    // The sender's way of reading (copy a batch, then done) against a producer that never
    // waits: every line arrives once, whole and in order, whether the ring grows or fills
    // spent slots again.
    constexpr uint64_t CLines = 40000;
    TLiveRing ring;
    TLiveReader reader;
    ring.Add(reader, SIZE_MAX);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (uint64_t i = 0; i < CLines && !stop; ++i) {
            ring.Append(Nth(i));
            // Now and then a pause, so that the reader catches up and slots are filled again.
            if (i % 1000 == 0) std::this_thread::yield();
        }
    });
    uint64_t next = 0;
    // A failed check returns from here, and the producer is still stopped and joined.
    const auto read = [&] {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (next < CLines && std::chrono::steady_clock::now() < deadline) {
            out.clear();
            ring.Copy(reader, UINT64_MAX, 8192, out);
            size_t at = 0;
            while (at < out.size()) {
                const size_t end = out.find("\r\n", at);
                ASSERT_NE(end, std::string::npos);
                ASSERT_EQ(out.substr(at, end - at), Kept(next)) << "line " << next;
                ++next;
                at = end + 2;
            }
            ring.Done(reader);
            if (out.empty()) std::this_thread::yield();
        }
    };
    read();
    stop = true;
    producer.join();
    EXPECT_EQ(next, CLines);
    EXPECT_EQ(ring.Size(), 0u);
}

// The producer never waits for a reader: while a reader holds the readers' lock (as the
// sender does while it takes its lines), lines are appended, the ring grows under a
// reader's unread lines, and gives the room back once they are read, without the lock.
TEST(TcpLiveRing, TheProducerAppendsGrowsAndShrinksWhileAReaderHoldsTheLock) {
    TLiveRing ring;
    CheckingReader a(ring, 0);
    uint64_t n = 0;
    ring.Append(Nth(n++));
    const size_t start = ring.Slots();
    // Each phase appends on a thread of its own while this thread holds the readers' lock:
    // true when the appends ended within the time.
    const auto appendWhileHeld = [&](const std::function<void()>& appends) {
        std::atomic<bool> done{false};
        bool inTime = false;
        std::thread producer;
        ring.WithReadersLock([&] {
            producer = std::thread([&] {
                appends();
                done = true;
            });
            inTime = WaitUntil([&] { return done.load(); }, 30000);
        });
        producer.join();
        return inTime;
    };
    // 5,000 lines unread: the ring grows while the lock is held.
    EXPECT_TRUE(appendWhileHeld([&] {
        while (n < 5000) ring.Append(Nth(n++));
    })) << "the producer waited for the readers' lock to grow the ring";
    const size_t grown = ring.Slots();
    EXPECT_GE(grown, 5000u);
    EXPECT_EQ(a.CatchUp(), 5000u);
    // Read up: the next look for room gives it back while the lock is held.
    EXPECT_TRUE(appendWhileHeld([&] {
        for (int i = 0; i < 1024; ++i) ring.Append(Nth(n++));
    })) << "the producer waited for the readers' lock to give room back";
    EXPECT_LT(ring.Slots(), grown);
    EXPECT_EQ(a.CatchUp(), 1024u) << "every line whole and in order";
    EXPECT_EQ(a.Next, n);
    EXPECT_GE(ring.Slots(), start);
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
