// A model of an ESP counter's ring and its resume, for the serial (pseudo-terminal) and
// USB (emulated bus) tests alike: frames numbered 0, 1, 2, ... ("7EFFn=k" on the host),
// each at its place in the ring (6 words a frame), going to the user slots in turn. The
// counter holds back at a set frame until the test has read every frame before it and
// pulls the cable; it goes on measuring while unplugged. Back on the line it sends one
// frame from where it is, then, as its schedule says, streams on, sends debug frames or
// nothing, until a resume command takes: it applies each command after a set delay (or
// only the first), going back to the address asked for and sending from there again. A
// counter that restarted has its ring begun again elsewhere (behind, above or far ahead of
// the resume address) and never applies a command; it may be quiet for a while first.
//
// What the host must read, per source: the frames sent before the pull, then, where the
// schedule loses data, one "Data lost!" and the frames from there on without a hole; else
// every frame once and in order. The driver calls it under its own lock; no threads here.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "FrameEncoder.h"

namespace vqtest {

enum class EspWhileWaiting : uint8_t { Streams, Debug, Silent };

struct EspSchedule {
    const char* Name;
    int ApplyAfterMs = 0; // each resume command takes this long after it came
    bool ReplaysEach = true; // every command takes (one replay each); else only the first
    EspWhileWaiting Waiting = EspWhileWaiting::Streams; // after its first frame back, until a command takes
    bool Restarts = false; // back with its ring begun again at the resume address + RestartOffset
    int32_t RestartOffset = 0; // words; odd, so never the address asked for
    int QuietMs = 0; // a restarted counter: debug frames or nothing (Waiting) this long, then it streams
    bool Loses = false; // the host is told "Data lost!" once
    size_t Slots = 1; // user slots its frames go to in turn (USB)
    bool ZeroLength = false; // USB: a zero-length packet behind every frame
    // USB, two sources: the second reads nothing from the replug on (so its connection has
    // not come back) until the counter sent this many frames past the pull. The pull comes
    // before one of its frames, so the frame at the resume address is the second source's.
    size_t LateFrames = 0;
    bool LateLoses = false; // the second source alone is told "Data lost!" once (it came back too late)
    int PaceMs = 0; // the time between two of its frames; 0: EspCounterModel::CPaceMs
    bool LateFromPull = false; // USB: the second source reads nothing from the pull on, not from the replug
    bool PullAgain = false; // USB: pulled again once its first resume command came, before it takes
    int UsbSilenceScale = 0; // USB: the library's silence scale for this schedule (0: the test's own)
    size_t HoldAt() const { return Slots == 2 && LateFrames ? 21 : 20; } // the first frame after the pull
};

class EspCounterModel {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int CPaceMs = 10;
    static constexpr uint32_t CWords = 6; // one value: 16 + 8 bytes

    EspCounterModel(const EspSchedule& s, size_t holdAt) : FS(s), FHoldAt(holdAt) {}

    static std::string Line(size_t seq) { return "7EFFn=" + std::to_string(seq); }
    uint8_t SlotOf(size_t seq) const { return uint8_t(1 + seq % FS.Slots); }

    // A command the host wrote (without its length byte).
    void Command(const std::string& cmd, Clock::time_point now) {
        if (cmd == "\x85P" && FPlugged && !FGone) {
            // Reset: it restarts at once, its ring begun again elsewhere, and never applies a
            // resume command from then on; the host must be told of the loss.
            FReset = true;
            FPending.clear();
            FRing.clear();
            FCursor = 0;
            FWaiting = FFirstBack = false;
            FNextPlace = (FResumeAddr + 0x401) & 0x1FFFF;
            return;
        }
        if (cmd.size() != 6 || cmd[0] != '\x04' || cmd[1] != 's') return;
        if (FResumes++ == 0) FFirstCommandAt = NextSeq();
        if (FS.Restarts || FReset) return; // it never knew that address
        if (!FS.ReplaysEach && FResumes > 1) return;
        uint32_t addr = 0;
        for (size_t i = 2; i < 6; ++i) addr = addr << 8 | uint8_t(cmd[i]);
        FPending.push_back({now + std::chrono::milliseconds(FS.ApplyAfterMs), addr});
    }

    // The bytes to send now: at most one frame a pace, nothing while unplugged or held.
    std::string Poll(Clock::time_point now) {
        while (!FPending.empty() && FPending.front().Due <= now) {
            for (size_t i = 0; i < FRing.size(); ++i)
                if (FRing[i].Place == FPending.front().Addr) {
                    FCursor = i;
                    FWaiting = false;
                }
            FPending.pop_front();
        }
        if (FGone || FDone || now - FLast < std::chrono::milliseconds(PaceMs())) return {};
        if (!FPlugged && NextSeq() >= FHoldAt) return {}; // held for the pull
        FLast = now;
        if (FFirstBack) {
            FFirstBack = false;
            return Send(now);
        }
        const bool quiet = FS.Restarts ? now - FBackAt < std::chrono::milliseconds(FS.QuietMs) : FWaiting;
        if (quiet && FS.Waiting == EspWhileWaiting::Debug)
            return EncodeTransmitFrame({.Type = '~', .BufferPtr = 0, .Payload = std::string(8, 'd')});
        if (quiet && FS.Waiting == EspWhileWaiting::Silent) return {};
        return Send(now);
    }

    // Pulled out between two frames; the frames sent so far went out whole. Pulled again
    // after it was back, the host has had nothing since the first pull, and the commands
    // not yet applied are forgotten.
    void Unplug() {
        FGone = true;
        if (FPlugged) {
            FPending.clear();
            return;
        }
        if (FCursor == FRing.size()) Produce();
        FResumeAddr = FRing[FCursor].Place;
        FCut = FRing[FCursor].Seq;
    }
    // Back: it measured on meanwhile (three frames the host never sees first).
    void Plug(Clock::time_point now) {
        FGone = false;
        FPlugged = FFirstBack = FWaiting = true;
        FBackAt = now;
        FCursor = FRing.size();
        for (int i = 0; i < 3; ++i) Produce();
        if (FS.Restarts) {
            FRing.clear();
            FCursor = 0;
            FNextPlace = (FResumeAddr + uint32_t(FS.RestartOffset)) & 0x1FFFF;
        }
    }

    // Stops sending (the test then reads what was sent).
    void Finish() { FDone = true; }
    // Back, every command applied, and the last frame sent is the newest: a good place to
    // finish.
    bool AtFront() const {
        return FPlugged && !FGone && FPending.empty() && FSentAny && FCursor == FRing.size() && !FFirstBack;
    }
    bool Holding() const { return !FPlugged && NextSeq() >= FHoldAt; }
    size_t Cut() const { return FCut; } // the first frame the host did not get before the pull
    size_t ResumeCommands() const { return FResumes; }
    size_t FirstCommandAt() const { return FFirstCommandAt; } // the frame due when the first command came
    size_t LastSent() const { return FLastSent; }
    bool SentAny() const { return FSentAny; }
    bool WasReset() const { return FReset; } // the host reset it (0x85 'P') after the pull
    const EspSchedule& Schedule() const { return FS; }
    int PaceMs() const { return FS.PaceMs > 0 ? FS.PaceMs : CPaceMs; }

private:
    struct TFrame {
        size_t Seq;
        uint32_t Place;
    };
    struct TPending {
        Clock::time_point Due;
        uint32_t Addr;
    };
    size_t NextSeq() const { return FCursor < FRing.size() ? FRing[FCursor].Seq : FSeq; }
    void Produce() {
        FRing.push_back({FSeq++, FNextPlace});
        FNextPlace = (FNextPlace + CWords) & 0x1FFFF;
    }
    std::string Send(Clock::time_point) {
        if (FCursor == FRing.size()) Produce();
        const TFrame f = FRing[FCursor++];
        FLastSent = std::max(FLastSent, f.Seq);
        FSentAny = true;
        std::string payload = PrefixedText("n=" + std::to_string(f.Seq));
        payload.resize(8, '\0');
        return EncodeTransmitFrame(
            {.Type = 'p', .Info = 0x7EFF, .BufferPtr = f.Place, .UserID = SlotOf(f.Seq), .Payload = payload});
    }

    const EspSchedule FS;
    const size_t FHoldAt;
    std::vector<TFrame> FRing;
    size_t FCursor = 0;
    size_t FSeq = 0;
    uint32_t FNextPlace = 0x100;
    std::deque<TPending> FPending;
    bool FGone = false;
    bool FDone = false;
    bool FPlugged = false; // back after the pull
    bool FFirstBack = false;
    bool FWaiting = false;
    Clock::time_point FBackAt;
    Clock::time_point FLast;
    uint32_t FResumeAddr = 0;
    size_t FCut = 0;
    size_t FResumes = 0;
    size_t FFirstCommandAt = SIZE_MAX;
    size_t FLastSent = 0;
    bool FSentAny = false;
    bool FReset = false;
};

// The schedules every transport runs. Windows: the resume command's 1000 ms; the quiet
// limit 5000 ms.
inline std::vector<EspSchedule> EspSchedules() {
    using W = EspWhileWaiting;
    return {
        {.Name = "resumes at once"},
        {.Name = "streams on, every command replayed", .ApplyAfterMs = 100},
        {.Name = "streams on, only the first command", .ApplyAfterMs = 300, .ReplaysEach = false},
        {.Name = "silent 1.2 s, then resumes", .ApplyAfterMs = 1200, .Waiting = W::Silent},
        {.Name = "debug frames 2 s, then resumes", .ApplyAfterMs = 2000, .Waiting = W::Debug},
        {.Name = "silent 2 s, then resumes", .ApplyAfterMs = 2000, .Waiting = W::Silent},
        {.Name = "streams on, resumes after 1.5 s", .ApplyAfterMs = 1500, .Loses = true},
        {.Name = "restarted above the resume address", .Restarts = true, .RestartOffset = 0x401, .Loses = true},
        {.Name = "restarted behind the resume address", .Restarts = true, .RestartOffset = -0x31, .Loses = true},
        {.Name = "restarted far ahead", .Restarts = true, .RestartOffset = 0x10001, .Loses = true},
        {.Name = "restarted, debug frames, then streams",
         .Waiting = W::Debug,
         .Restarts = true,
         .RestartOffset = 0x401,
         .QuietMs = 2500,
         .Loses = true},
        {.Name = "restarted, silent past the quiet limit, then streams",
         .Waiting = W::Silent,
         .Restarts = true,
         .RestartOffset = 0x401,
         .QuietMs = 6500,
         .Loses = true},
    };
}

// Checks the lines one source read ("7EFFn=k" and the texts of other results, in order)
// against what the counter sent; empty when they agree, else what is wrong.
inline std::string EspCheckSource(const EspCounterModel& m, uint8_t slot, const std::vector<std::string>& read) {
    const std::string lost = "Data lost! Data transfer restarted";
    std::vector<size_t> before, after;
    size_t told = 0;
    for (const std::string& l : read) {
        if (l == lost) {
            ++told;
            continue;
        }
        if (l.rfind("7EFFn=", 0) != 0) continue;
        const size_t k = std::stoul(l.substr(6));
        if (m.SlotOf(k) != slot) return "frame " + std::to_string(k) + " of another slot";
        (told ? after : before).push_back(k);
    }
    const EspSchedule& s = m.Schedule();
    const bool loses = s.Loses || (s.LateLoses && slot == 2) || m.WasReset();
    if (told != (loses ? 1u : 0u)) return "told " + std::to_string(told) + " times";
    // Every frame of the slot up to the last one sent, from a start on, once and in order.
    auto run = [&](const std::vector<size_t>& got, size_t from, size_t to) -> std::string {
        std::vector<size_t> want;
        for (size_t k = from; k <= to; ++k)
            if (m.SlotOf(k) == slot) want.push_back(k);
        if (got == want) return {};
        std::string text = "got";
        for (size_t k : got) text += " " + std::to_string(k);
        text += "; want " + std::to_string(from) + ".." + std::to_string(to);
        return text;
    };
    if (!loses) return run(before, 0, m.LastSent());
    if (std::string e = run(before, 0, m.Cut() - 1); !e.empty()) return "before the loss: " + e;
    if (after.empty()) return "nothing after the loss";
    // A restarted counter that streams is told within a few windows, well before the
    // resume's 7000 ms cap: what it sends in 4 s from the first resume command on is the
    // most it may cost (a reader kept from running meanwhile reads what the line held).
    const size_t costs = size_t(4000 / m.PaceMs());
    if (s.Restarts && s.QuietMs == 0 && m.FirstCommandAt() != SIZE_MAX && after.front() > m.FirstCommandAt() + costs)
        return "told late: from " + std::to_string(after.front()) + ", first command at " +
               std::to_string(m.FirstCommandAt());
    return run(after, after.front(), m.LastSent());
}

} // namespace vqtest
