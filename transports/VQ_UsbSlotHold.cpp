/*
 * Keeps one slot's frames in a deque, with a running byte total and a loss flag. DropOverBound is
 * the only place that trims, and every frame it drops marks a loss.
 */
#include "transports/VQ_UsbSlotHold.h"

#include <iterator>
#include <utility>

namespace vq {

bool TVQ_UsbSlotHold::Hold(std::string bytes) {
    const bool wasLost = FLost;
    FBytes += bytes.size();
    FFrames.push_back(std::move(bytes));
    DropOverBound();
    // True unless this very call turned the flag from clear to lost; a loss already recorded
    // before the call does not make it false again.
    return wasLost || !FLost;
}

void TVQ_UsbSlotHold::Lose() {
    FFrames.clear();
    FBytes = 0;
    FLost = true;
}

bool TVQ_UsbSlotHold::Take(std::vector<std::string>& frames) {
    frames.assign(std::make_move_iterator(FFrames.begin()), std::make_move_iterator(FFrames.end()));
    const bool lost = FLost;
    Clear();
    return lost;
}

void TVQ_UsbSlotHold::Prepend(TVQ_UsbSlotHold& older) {
    // A hold already lost keeps only its own frames and discards the older ones; otherwise the
    // older frames go first, and the bound then applies to the sum.
    if (!FLost) {
        FLost = older.FLost;
        std::deque<std::string> frames = std::move(older.FFrames);
        frames.insert(frames.end(), std::make_move_iterator(FFrames.begin()), std::make_move_iterator(FFrames.end()));
        FFrames = std::move(frames);
        FBytes += older.FBytes;
        DropOverBound();
    }
    older.Clear();
}

void TVQ_UsbSlotHold::DropOverBound() {
    while (FFrames.size() > CMaxFrames || FBytes > CMaxBytes) {
        FBytes -= FFrames.front().size();
        FFrames.pop_front();
        FLost = true;
    }
}

void TVQ_UsbSlotHold::Clear() {
    FFrames.clear();
    FBytes = 0;
    FLost = false;
}

} // namespace vq
