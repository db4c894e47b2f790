// The data sender's view of a stream of lines (TStreamPeriod): when it looks for the next
// line by its own timer instead of being woken by the producer. Times are given, so these
// cases do not depend on the scheduler; the sender's handshake with real threads is tested
// in TcpDataClient.LinesLeftToTheSendersTimerAllArrive.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/VQ_TcpStreamPeriod.h"

using namespace vq;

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

// The producer's side of the bursts: what the sender is told of each line.
struct TBurstProducer {
    uint64_t LastUs = 0;
    uint64_t Bursts = 0;
    uint64_t StartUs = 0;
    void Line(uint64_t nowUs) {
        if (StartsBurst(LastUs, nowUs)) {
            ++Bursts;
            StartUs = nowUs;
        }
        LastUs = nowUs;
    }
};

} // namespace

// A counter's report that brings two lines at once (a measurement line and its status
// line, 20 µs apart) each 1 ms: the bursts keep the period, and the sender's timers take
// every line of a burst, so none wakes it.
TEST(TcpSender, BurstsOfLinesOnThePeriodLeaveEveryLineToTheTimer) {
    TStreamPeriod p;
    TBurstProducer producer;
    uint64_t due = 0;
    int woken = 0;
    for (uint64_t k = 1; k <= 12; ++k) {
        const uint64_t t = k * 1000;
        for (const uint64_t line : {t, t + 20}) {
            // The producer skips the wake when the sender's timer runs out within CTimerNearUs.
            const bool skipped = due != 0 && due <= line + CTimerNearUs;
            if (k > 6) {
                EXPECT_TRUE(skipped) << "line at " << line << ", timer at " << due;
            }
            woken += skipped ? 0 : 1;
            producer.Line(line);
            // The sender's look right after the line.
            due = LookInBurst(p.NextLook(producer.Bursts, producer.StartUs, line + 5), producer.LastUs, line + 5);
        }
        // Its look at the end of the burst sets the timer for the next one.
        const uint64_t end = producer.LastUs + CBurstGapUs;
        EXPECT_EQ(due, k > 4 ? end : 0u) << k;
        due = LookInBurst(p.NextLook(producer.Bursts, producer.StartUs, end), producer.LastUs, end);
        if (k > 4) {
            EXPECT_EQ(due, t + 1000 + CTimedLookLateUs) << k;
        }
    }
    EXPECT_LE(woken, 10);
    // Told line by line instead, the intervals of 20 and 980 µs are no period: no timer.
    TStreamPeriod q;
    uint64_t count = 0;
    uint64_t lineDue = 0;
    for (uint64_t k = 1; k <= 12; ++k)
        for (const uint64_t line : {k * 1000, k * 1000 + 20}) lineDue = q.NextLook(++count, line, line + 5);
    EXPECT_EQ(lineDue, 0u);
}
