// TStreamPeriod: the data sender's view of the live lines it is told of: their period, and
// when to look for the next line by its own timer instead of being woken by the producer
// (see TTcpSender). Lines that come close together (the lines a counter's report brings at
// once, a measurement line and its status line) form one burst, and the period is that of
// the bursts. Pure: the times are given, nothing is read from a clock.
#pragma once
#include <cstdint>

namespace vq {

// Lines this far apart, steadily, let the sender sleep with a timer instead of being woken.
constexpr uint64_t CTimedLookMinUs = 300;
constexpr uint64_t CTimedLookMaxUs = 20000;
// The sender's timer runs out this long after the expected line.
constexpr uint64_t CTimedLookLateUs = 30;
// A timer that found nothing looks again this much later, up to the end of the period's band.
constexpr uint64_t CTimedLookRetryUs = 20;
// A producer skips the wake when the sender's timer runs out within this long.
constexpr uint64_t CTimerNearUs = 150;
// Intervals within an eighth of the period count up to CSteadyMax, each one off it counts
// one down, and the timer is used from CSteadyLines on: a stream whose lines come late now
// and then keeps its timer, an irregular one loses it.
constexpr int CSteadyLines = 3;
constexpr int CSteadyMax = 8;
// A line less than this after the line before belongs to that line's burst.
constexpr uint64_t CBurstGapUs = 100;

// The line told at nowUs begins a burst (previousUs: when the line before was told, 0: none).
inline bool StartsBurst(uint64_t previousUs, uint64_t nowUs) {
    return previousUs == 0 || nowUs >= previousUs + CBurstGapUs;
}
// When to look while a burst of a steady stream may still bring lines: just after its next
// line could come (CBurstGapUs after its last, told at lastLineUs), or due (the look for the
// next burst) when that is earlier or the burst is over. due 0 (no steady stream): 0.
uint64_t LookInBurst(uint64_t due, uint64_t lastLineUs, uint64_t nowUs);

// The sender's view of the lines (or bursts) it is told of, one by one: their period, and
// when to look for the next one without being woken. From one thread.
class TStreamPeriod {
public:
    // count: lines (bursts) told so far; lastUs: when the last began; nowUs: now. When to look
    // next (0: only when woken): CTimedLookLateUs after the next line of a steady stream is
    // due on the stream's beat and, if that look finds nothing, every CTimedLookRetryUs up
    // to the end of the period's band (an eighth of it); once per line. A line late or
    // early by less than half a period leaves the beat where it was, so the line after it,
    // on time again, finds the timer set for it; a line within the band of its beat moves
    // the beat and the period a little towards it, so the period is learnt from where the
    // lines fall, and lines late by turns cannot stretch it.
    uint64_t NextLook(uint64_t count, uint64_t lastUs, uint64_t nowUs);

private:
    uint64_t FSeenNotifies = 0;
    uint64_t FSeenUs = 0;
    uint64_t FPeriodUs = 0;
    uint64_t FBeatUs = 0; // when the last line was due on the stream's beat (0: none yet)
    uint64_t FOffUs = 0; // the last interval off the period (0: none)
    int FSteady = 0;
    uint64_t FTimedFor = 0; // the line after which a timer was set
    uint64_t FTimedDueUs = 0; // and when it runs out
};

} // namespace vq
