// The frames of one user slot of a shared ESP counter that arrive while no connection has
// the slot: after a reopening, a source that has not read since then has not come back to
// the thread yet. They wait here, in arrival order, for the connection that comes back
// for the slot, which gets them before any later frame; so it loses nothing it could still
// get. The hold is bounded (frames and bytes): past the bound the oldest frames go, and the
// slot has lost data; so has it when the counter's resume failed while nobody had it. The
// connection is then told "Data lost!" once, before the frames held after the loss.
//
// Not thread-safe: the USB thread uses it under its lock.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace vq {

class TVQ_UsbSlotHold {
public:
    static constexpr size_t CMaxFrames = 256;
    static constexpr size_t CMaxBytes = 32 * 1024;

    // A frame's bytes for the slot; false when older frames had to go for it (the first
    // time since the last hand-over: the caller logs it).
    bool Hold(std::string bytes);
    // The frames held so far are lost as well (the resume failed while nobody had the slot).
    void Lose();
    bool Empty() const { return FFrames.empty() && !FLost; }
    size_t Count() const { return FFrames.size(); }
    // Hands over what is held and forgets it: true when the slot lost frames (tell the
    // loss first), frames: those to deliver, oldest first.
    bool Take(std::vector<std::string>& frames);
    // Forgets everything (the slot went to a connection that never had it).
    void Clear();
    // What an earlier thread held for the slot goes in front of what is held here (then
    // older is empty). After a loss told here it came before the loss and goes with it.
    void Prepend(TVQ_UsbSlotHold& older);

private:
    // Drops the oldest frames past the bound; a frame dropped is a loss.
    void DropOverBound();

    std::deque<std::string> FFrames;
    size_t FBytes = 0;
    bool FLost = false;
};

} // namespace vq
