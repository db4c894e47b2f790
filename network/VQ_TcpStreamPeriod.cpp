#include "network/VQ_TcpStreamPeriod.h"

#include <algorithm>

namespace vq {

uint64_t LookInBurst(uint64_t due, uint64_t lastLineUs, uint64_t nowUs) {
    if (due == 0 || lastLineUs == 0 || nowUs >= lastLineUs + CBurstGapUs) return due;
    return std::min(due, lastLineUs + CBurstGapUs);
}

uint64_t TStreamPeriod::NextLook(uint64_t count, uint64_t lastUs, uint64_t nowUs) {
    if (count != FSeenNotifies) {
        // Where the stream's beat had this line (0: no beat yet, or several lines since the
        // last look, which tell no interval and leave the period as it is).
        const bool oneLine = count == FSeenNotifies + 1;
        const uint64_t beatUs = FBeatUs != 0 && oneLine ? FBeatUs + FPeriodUs : 0;
        const int64_t offBeat = int64_t(lastUs) - int64_t(beatUs);
        const uint64_t offBeatUs = uint64_t(offBeat < 0 ? -offBeat : offBeat);
        const bool onBeat = beatUs != 0 && offBeatUs <= FPeriodUs / 8;
        uint64_t newBeatUs = lastUs;
        bool newPeriod = false;
        if (oneLine && FSeenUs != 0 && lastUs > FSeenUs) {
            const uint64_t interval = lastUs - FSeenUs;
            const auto near = [](uint64_t a, uint64_t b) { return b != 0 && a + b / 8 >= b && a <= b + b / 8; };
            if (near(interval, FPeriodUs)) {
                FSteady = std::min(FSteady + 1, CSteadyMax);
                // Without a beat to follow (the line before was off it, and the stream has
                // moved), smoothed: one line's lateness moves the expected time little.
                if (!onBeat) FPeriodUs = FPeriodUs + interval / 4 - FPeriodUs / 4;
                FOffUs = 0;
            } else if (near(interval, FOffUs)) {
                // Twice the same other interval: the stream's new period.
                FPeriodUs = interval;
                FSteady = 1;
                FOffUs = 0;
                newPeriod = true;
            } else {
                // A line off the period (late, or after a pause) keeps it unless the next confirms.
                FSteady = std::max(FSteady - 1, 0);
                FOffUs = interval;
                // A line late or early by less than half a period leaves the beat: the next
                // one comes on it (a counter's gate keeps its time when one report is late).
                if (beatUs != 0 && offBeatUs < FPeriodUs / 2) newBeatUs = beatUs;
            }
            // A line on the beat (also the one on time after a late one, whose interval is
            // short) moves the beat a quarter of the way to it and the period a sixteenth:
            // the period is learnt from where the lines fall, not from their intervals, so
            // lines late now and then cannot stretch it.
            if (onBeat && !newPeriod) {
                newBeatUs = uint64_t(int64_t(beatUs) + offBeat / 4);
                FPeriodUs = uint64_t(int64_t(FPeriodUs) + offBeat / 16);
            }
        }
        FSeenNotifies = count;
        FSeenUs = lastUs;
        FBeatUs = newBeatUs;
    }
    if (FTimedFor != count || FTimedDueUs == 0) {
        if (FSteady < CSteadyLines || FPeriodUs < CTimedLookMinUs || FPeriodUs > CTimedLookMaxUs) return 0;
        FTimedFor = count;
        FTimedDueUs = FBeatUs + FPeriodUs + CTimedLookLateUs;
    }
    // The timers of one line: when the first finds nothing (or the sender looks only after
    // it was due) the line is late; it is looked for again every CTimedLookRetryUs up to the
    // end of the period's band, then it wakes the sender.
    if (nowUs < FTimedDueUs) return FTimedDueUs;
    const uint64_t endUs = FBeatUs + FPeriodUs + FPeriodUs / 8 + CTimedLookLateUs;
    if (nowUs >= endUs) return 0;
    FTimedDueUs = std::min(nowUs + CTimedLookRetryUs, endUs);
    return FTimedDueUs;
}

} // namespace vq
