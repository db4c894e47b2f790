// The resume of an ESP counter's stream after an interruption, once for every transport
// (the serial line and the USB thread feed it, as they feed the one ESP frame reader).
//
// The counter keeps its frames in a ring (17-bit word addresses); each frame names its
// place and the place behind it. The unit follows the expected place (the resume address)
// frame by frame. After an interruption (Start) frames are sought at that place: the first
// frame from elsewhere asks for the resume command (serial; the USB recovery sends it
// itself), the frame at the resume address ends the recovery without loss. A resume that
// does not take is given up, and the host told "Data lost!" once, on evidence of a
// restart only:
//   - a frame of the ring from elsewhere, or a cleared buffer, once the window (1000 ms)
//     from the first resume command of the recovery has passed;
//   - silence or frames outside the ring (debug, tools replies) alone only once the quiet
//     limit (5000 ms) has passed: a counter that applies the command late is no restart.
// Re-sent commands do not restart the window.
//
// Once a loss was told on silence or a cleared buffer, the place the counter was asked for
// means nothing any more: the next frame of the ring is where the stream goes on (it ends
// a recovery begun meanwhile without a command and without a second loss).
//
// A line that holds what the counter sent (serial) may still hand over frames the counter
// sent before the command reached it: there the window and the quiet limit count from the
// first time the reader found the line empty after the command went out, or, for a line
// never found empty (a counter that keeps it full), from 5000 ms after the command.
//
// Delivered already: after the recovery ends, a counter may go back to the resume address
// again (a command it applies late, or each re-sent command). The places from the resume
// address (or, after a loss, from where the stream went on) up to the expected one were
// delivered or told as lost: a frame there is dropped, until the stream is half a ring on
// or jumps elsewhere, or the counter clears its buffer. A recovery that ends on a frame
// right behind such a range (the frame at the expected place, which the counter sent
// before it applied the command) keeps the range's start. So no frame reaches the host
// twice, whatever the order of the command and the frames.
// A command for a place the stream jumped past before it went out (a counter back on the
// bus sends from where it is) brings the frames it skipped: they are delivered, and the
// ones it sent already are delivered already once the stream reaches them.
//
// Threads: every call takes the unit's own lock (a leaf); the reading thread feeds frames,
// the recovery (on a host thread or the reading thread) starts it. Times are monotonic
// milliseconds handed in by the caller.
#pragma once
#include <cstdint>

#include "platform/Lock.h"

namespace vq {

class TVQ_EspResume {
public:
    static constexpr uint64_t CWindowMs = 1000; // a resume command's time
    static constexpr uint64_t CQuietLimitMs = 5000; // silence or frames outside the ring alone
    // A line that keeps a backlog and is never found empty counts its time from this long
    // after the first command.
    static constexpr uint64_t CBacklogLimitMs = 5000;
    static constexpr uint32_t CRingMask = 0x1FFFF;

    // What becomes of a frame of the ring (data, or a hardware-feature record in the ring).
    enum class TFrame : uint8_t {
        Deliver, // at the expected place, or no recovery runs: to the host
        Elsewhere, // no recovery runs, not where expected and not delivered already: to the
        // host all the same (the caller may log the jump)
        Resumed, // the frame at the resume address: the recovery ends without loss; to the host
        Lost, // the resume failed: tell "Data lost!" once, then this frame goes to the host
        Ask, // recovery, not at the resume address, no command asked for yet: send it; dropped
        Beyond, // recovery, a command asked for, the frame lies beyond the resume address:
        // the command may go out again (Rearm); dropped
        Drop, // recovery, not at the resume address: dropped
        DeliveredAlready, // behind the expected place, delivered or told lost already: dropped
    };

    // lineHoldsBacklog: the reader's line keeps what the counter sent until it is read, so
    // frames read after a command may have been sent before it (see LineEmpty).
    explicit TVQ_EspResume(bool lineHoldsBacklog = false) : FLineBacklog(lineHoldsBacklog) {}

    // Forgets everything (a port opened afresh); the expected place stays.
    void Reset();
    // An interruption: frames are sought at the expected place from now on.
    void Start();
    // The recovery ends without a frame (given up on silence, or by the caller).
    void Stop();
    bool Recovering() const;
    // The expected place (the resume address).
    uint32_t Expected() const;
    void SetExpected(uint32_t place);
    // A resume command asking for address went out at now: the window counts from the first
    // of the recovery. Starts a recovery when none runs; when the stream went on past the
    // address before the command went out, the expected place stays and the frames from the
    // address up to it are delivered already.
    void CommandSent(uint32_t address, uint64_t now);
    // A resume command went out in this recovery.
    bool CommandOut() const;
    // The last recovery's resume command was answered (the counter resumed, or the loss
    // was told), and no recovery started since.
    bool Answered() const;
    // The command is asked for (the caller sends it now or soon); Rearm: it may go out again.
    bool Requested() const;
    void Rearm();
    // A frame of the ring at place (next: the place behind it).
    TFrame Frame(uint32_t place, uint32_t next, uint64_t now);
    // During a recovery, evidence that is no frame of the ring: quiet is silence or a
    // frame outside the ring (the quiet limit), otherwise a cleared buffer (the window).
    // True: the resume failed; the recovery has ended (tell the host once).
    bool Failed(bool quiet, uint64_t now);
    // A line that holds a backlog: the reader found it empty at now. True while a command is
    // out and the line has not been found empty since.
    bool AwaitsEmptyLine() const;
    void LineEmpty(uint64_t now);
    // The counter dropped its ring: nothing behind the expected place is delivered already.
    void Cleared();
    // The owner's connection reopened and awaits its stream (USB), resume address ownerAddr.
    // True: the reconnection is over and the stream goes on from the next frame: the
    // reopening asked for it afresh (address 0) and no resume command went out, or the
    // resume command went out and its recovery ended already. Otherwise a recovery runs,
    // started here when none did: the resume command is on its way.
    bool Reconnected(uint32_t ownerAddr);

private:
    bool WindowPassed(uint64_t limitMs, uint64_t now) const VQ_REQUIRES(FLock);
    bool InRange(uint32_t place) const VQ_REQUIRES(FLock);
    void Follow(uint32_t from, uint32_t next) VQ_REQUIRES(FLock);
    // The expected place moves on to next; past the frames delivered ahead, when it reaches them.
    void MoveOn(uint32_t next) VQ_REQUIRES(FLock);

    const bool FLineBacklog;
    mutable platform::TMutex FLock;
    uint32_t FExpected VQ_GUARDED_BY(FLock) = 0;
    // False once a loss was told without a frame of the ring: the next frame of the ring
    // names where the stream goes on.
    bool FKnown VQ_GUARDED_BY(FLock) = true;
    bool FRecovering VQ_GUARDED_BY(FLock) = false;
    bool FRequested VQ_GUARDED_BY(FLock) = false;
    // The last recovery had a resume command and ended on a frame or the evidence of a
    // restart; no interruption began since.
    bool FAnswered VQ_GUARDED_BY(FLock) = false;
    uint64_t FFirstCommand VQ_GUARDED_BY(FLock) = 0; // 0: none in this recovery
    uint64_t FLineEmptyAt VQ_GUARDED_BY(FLock) = 0; // 0: not found empty since the first command
    bool FRange VQ_GUARDED_BY(FLock) = false; // the delivered-already range is in force
    uint32_t FRangeFrom VQ_GUARDED_BY(FLock) = 0; // it runs from here up to FExpected
    // Where the frames delivered in order up to FExpected began (at most half a ring back).
    uint32_t FRunFrom VQ_GUARDED_BY(FLock) = 0;
    // Frames delivered ahead of a resume address before its command went out: from
    // FAheadFrom up to FAheadTo; once the stream reaches them they are delivered already.
    bool FAhead VQ_GUARDED_BY(FLock) = false;
    uint32_t FAheadFrom VQ_GUARDED_BY(FLock) = 0;
    uint32_t FAheadTo VQ_GUARDED_BY(FLock) = 0;
};

} // namespace vq
