// The resume of an ESP counter's stream, alone: schedules of resume commands, frames of
// the ring, silence and cleared buffers, and what the unit makes of each frame. Times are
// handed in, so the window and the quiet limit are checked on their boundaries.
#include "devices/VQ_EspResume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vq;
using Act = TVQ_EspResume::TFrame;

namespace {

struct Step {
    enum TOp : uint8_t {
        Start, // an interruption; Place: the expected place
        Command, // a resume command went out at At
        Frame, // a frame at Place (the next one at Next, or Place + 6) at At: Want
        Quiet, // silence or a frame outside the ring at At: WantFailed
        ClearedBuffer, // a cleared buffer during the recovery at At: WantFailed
        Expect, // no interruption; Place: the expected place
        CommandFor, // a resume command for Place went out at At
        Rearm,
        Cleared, // the counter cleared its ring
        Reconnect, // the owner's connection reopened with resume address Place: WantFailed:
        // the reconnection is over (the stream goes on)
        LineEmpty, // the reader found its line empty at At
    } Op;
    uint32_t Place = 0;
    uint64_t At = 0;
    Act Want = Act::Deliver;
    bool WantFailed = false;
    uint32_t Next = 0;
};

struct Schedule {
    const char* Name;
    std::vector<Step> Steps;
    bool Backlog = false; // the line holds what the counter sent until it is read (serial)
};

Step S(uint32_t expected) { return {.Op = Step::Start, .Place = expected}; }
Step C(uint64_t at) { return {.Op = Step::Command, .At = at}; }
Step F(uint32_t place, uint64_t at, Act want, uint32_t next = 0) {
    return {.Op = Step::Frame, .Place = place, .At = at, .Want = want, .Next = next};
}
Step Q(uint64_t at, bool failed) { return {.Op = Step::Quiet, .At = at, .WantFailed = failed}; }
Step B(uint64_t at, bool failed) { return {.Op = Step::ClearedBuffer, .At = at, .WantFailed = failed}; }
Step R() { return {.Op = Step::Rearm}; }
Step E(uint32_t expected) { return {.Op = Step::Expect, .Place = expected}; }
Step CF(uint32_t address, uint64_t at) { return {.Op = Step::CommandFor, .Place = address, .At = at}; }
Step X() { return {.Op = Step::Cleared}; }
Step RC(uint32_t ownerAddr, bool over) { return {.Op = Step::Reconnect, .Place = ownerAddr, .WantFailed = over}; }
Step L(uint64_t at) { return {.Op = Step::LineEmpty, .At = at}; }

std::vector<Schedule> Schedules() {
    return {
        {"resumed at the address",
         {S(0x100), F(0x200, 10, Act::Ask), C(10), F(0x206, 20, Act::Beyond), F(0x100, 900, Act::Resumed),
          F(0x106, 910, Act::Deliver), F(0x10C, 5000, Act::Deliver)}},
        {"every re-sent command replays: no frame twice",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), F(0x206, 20, Act::Beyond), R(), F(0x20C, 40, Act::Ask), C(40),
          F(0x100, 60, Act::Resumed), F(0x106, 80, Act::Deliver), F(0x10C, 100, Act::Deliver),
          // the second command takes: back to the resume address
          F(0x100, 120, Act::DeliveredAlready), F(0x106, 140, Act::DeliveredAlready),
          F(0x10C, 160, Act::DeliveredAlready), F(0x112, 180, Act::Deliver), F(0x118, 200, Act::Deliver)}},
        {"a frame within the window is only dropped",
         {S(0x100), C(1), F(0x300, 1001, Act::Beyond), F(0x011, 1001, Act::Drop), F(0x300, 1002, Act::Lost),
          F(0x306, 1003, Act::Deliver)}},
        // The ring restarts above the resume address, so the command goes out again: the
        // window counts from the first one all the same.
        {"restarted above the resume address, window from the first command",
         {S(0x100), F(0x400, 1, Act::Ask), C(1), F(0x406, 500, Act::Beyond), R(), F(0x40C, 901, Act::Ask), C(901),
          F(0x412, 1001, Act::Beyond), F(0x418, 1002, Act::Lost), F(0x41E, 1003, Act::Deliver)}},
        {"restarted behind the resume address",
         {S(0x100), F(0x011, 0, Act::Ask), C(0), F(0x017, 999, Act::Drop), F(0x01D, 1500, Act::Lost),
          F(0x023, 1520, Act::Deliver), F(0x029, 1540, Act::Deliver)}},
        {"far ahead of the resume address",
         {S(0x100), F(0x10100, 0, Act::Ask), C(0), F(0x10106, 1200, Act::Lost), F(0x1010C, 1220, Act::Deliver),
          F(0x100, 1240, Act::Elsewhere)}},
        // It goes on ahead, is told lost, then applies the command: what it replays from the
        // resume address was told or delivered.
        {"resume applied after the loss is told",
         {S(0x100), F(0x300, 0, Act::Ask), C(0), F(0x306, 1100, Act::Lost), F(0x30C, 1120, Act::Deliver),
          F(0x100, 1140, Act::DeliveredAlready), F(0x2FA, 1160, Act::DeliveredAlready),
          F(0x30C, 1180, Act::DeliveredAlready), F(0x312, 1200, Act::Deliver)}},
        {"silence is no restart until the quiet limit",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), Q(1001, false), Q(1200, false), F(0x100, 1200, Act::Resumed)}},
        {"late resume after 2 s of silence",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), Q(1500, false), Q(2000, false), F(0x100, 2000, Act::Resumed),
          F(0x106, 2020, Act::Deliver)}},
        {"silence ends the recovery after the quiet limit",
         {S(0x100), C(1), Q(5001, false), Q(5002, true), Q(9000, false), F(0x300, 9000, Act::Elsewhere),
          F(0x306, 9020, Act::Deliver)}},
        {"no command, no failure", {S(0x100), Q(60000, false), B(60000, false), F(0x300, 60000, Act::Ask)}},
        {"a cleared buffer after the window",
         {S(0x100), C(1), B(1001, false), B(1002, true), F(0x000, 1003, Act::Elsewhere)}},
        {"the range ends where the stream jumps",
         {S(0x100), C(0), F(0x100, 10, Act::Resumed), F(0x106, 20, Act::Deliver), F(0x5000, 30, Act::Elsewhere),
          F(0x100, 40, Act::Elsewhere)}},
        {"the range ends when the ring is cleared",
         {S(0x100), C(0), F(0x100, 10, Act::Resumed), F(0x106, 20, Act::Deliver), X(), F(0x100, 40, Act::Elsewhere)}},
        {"the range holds up to half a ring on",
         {S(0x100), C(0), F(0x100, 10, Act::Resumed, 0x8000), F(0x8000, 20, Act::Deliver, 0x100FF),
          F(0x100, 30, Act::DeliveredAlready)}},
        {"the range ends half a ring on",
         {S(0x100), C(0), F(0x100, 10, Act::Resumed, 0x8000), F(0x8000, 20, Act::Deliver, 0x10100),
          F(0x100, 30, Act::Elsewhere)}},
        {"across the ring's end",
         {S(0x1FFFA), F(0x300, 0, Act::Ask), C(0), F(0x1FFFA, 10, Act::Resumed), F(0x00000, 20, Act::Deliver),
          F(0x00006, 30, Act::Deliver), F(0x1FFFA, 40, Act::DeliveredAlready), F(0x00000, 50, Act::DeliveredAlready),
          F(0x0000C, 60, Act::Deliver)}},
        // The stream went on where expected before the command went out (the USB thread
        // reads while the recovery queues it): the counter goes back there, and nothing
        // comes twice.
        {"a command for a place the stream went on past",
         {E(0x100), F(0x100, 0, Act::Deliver), F(0x106, 10, Act::Deliver), CF(0x100, 20),
          F(0x100, 30, Act::DeliveredAlready), F(0x106, 40, Act::DeliveredAlready), F(0x10C, 50, Act::Resumed),
          F(0x112, 60, Act::Deliver)}},
        // The stream jumped past the resume address before the command went out (a counter
        // back on the bus sends from where it is): the frames it skipped come with the
        // command, the ones it sent already are not delivered again.
        {"a command for a place the stream jumped past",
         {E(0x100), F(0x10C, 0, Act::Elsewhere), F(0x112, 10, Act::Deliver), CF(0x100, 20), F(0x100, 30, Act::Resumed),
          F(0x106, 40, Act::Deliver), F(0x10C, 50, Act::DeliveredAlready), F(0x112, 60, Act::DeliveredAlready),
          F(0x118, 70, Act::Deliver), F(0x100, 80, Act::DeliveredAlready)}},
        {"a command for a place the stream jumped past, from behind it",
         {E(0x100), F(0x106, 0, Act::Elsewhere), CF(0x100, 10), F(0x200, 20, Act::Beyond), F(0x100, 30, Act::Resumed),
          F(0x106, 40, Act::DeliveredAlready), F(0x10C, 50, Act::Deliver)}},
        {"a command for a place the stream jumped past, given up",
         {E(0x100), F(0x10C, 0, Act::Elsewhere), CF(0x100, 1), F(0x300, 1002, Act::Lost), F(0x306, 1010, Act::Deliver),
          F(0x30C, 1020, Act::Deliver)}},
        {"a command for the expected place",
         {E(0x100), CF(0x100, 1), F(0x200, 10, Act::Beyond), F(0x100, 20, Act::Resumed)}},
        // A new interruption: the frames delivered before it are no longer dropped.
        {"an interruption forgets the range",
         {S(0x100), C(1), F(0x100, 10, Act::Resumed), F(0x106, 20, Act::Deliver), S(0x10C), C(31),
          F(0x100, 40, Act::Drop), F(0x10C, 50, Act::Resumed)}},
        // The USB owner's reopening (its flag set after the resume command was queued) in
        // the orders the reading thread may see it.
        {"reconnected before the resume command goes out",
         {E(0x100), F(0x100, 0, Act::Deliver), RC(0x106, false), F(0x400, 10, Act::Ask), CF(0x106, 20),
          F(0x406, 30, Act::Beyond), F(0x106, 40, Act::Resumed), F(0x10C, 50, Act::Deliver)}},
        {"reconnected after the resume command took",
         {E(0x100), CF(0x100, 0), F(0x100, 10, Act::Resumed), RC(0x106, true), F(0x106, 20, Act::Deliver),
          F(0x10C, 30, Act::Deliver)}},
        {"reconnected after the loss was told",
         {E(0x100), CF(0x100, 1), F(0x300, 1002, Act::Lost), RC(0x306, true), F(0x306, 1010, Act::Deliver)}},
        // A reopening after a failed resume asks for the stream afresh (the address goes to
        // 0, no command): a frame read before that must not leave a recovery waiting.
        {"a frame before the reopening asked afresh",
         {E(0x100), RC(0x100, false), F(0x400, 10, Act::Ask), RC(0, true), F(0x406, 20, Act::Elsewhere),
          F(0x40C, 30, Act::Deliver)}},
        {"a command for the ring's place 0 is no fresh start",
         {E(0x1FFFA), F(0x1FFFA, 0, Act::Deliver, 0), CF(0, 10), RC(0, false), F(0x400, 20, Act::Beyond),
          F(0, 30, Act::Resumed)}},
        // The counter, back, sends from the resume address before the command goes out
        // (the USB thread reads while the command waits), and sends the frame behind them
        // before it applies the command: whatever it replays then came already.
        {"the frames at the resume address before its command went out",
         {E(0x100), RC(0x100, false), F(0x100, 0, Act::Resumed), F(0x106, 10, Act::Deliver), CF(0x100, 20),
          F(0x10C, 30, Act::Resumed), F(0x100, 40, Act::DeliveredAlready), F(0x106, 50, Act::DeliveredAlready),
          F(0x10C, 60, Act::DeliveredAlready), F(0x112, 70, Act::Deliver)}},
        {"a loss told after a command for a place the stream went past",
         {E(0x100), F(0x100, 0, Act::Deliver), F(0x106, 10, Act::Deliver), CF(0x100, 20), F(0x300, 30, Act::Beyond),
          F(0x306, 1100, Act::Lost), F(0x100, 1110, Act::DeliveredAlready), F(0x106, 1120, Act::DeliveredAlready),
          F(0x30C, 1130, Act::Deliver)}},
        // Told on silence, the loss ends the search for the resume address: a recovery
        // begun by the silence after it ends on the next frame, without a command and
        // without a second loss.
        {"a loss told on silence, then silence and the stream",
         {S(0x100), F(0x500, 0, Act::Ask), C(0), Q(4000, false), Q(5002, true), S(0x100), Q(20000, false),
          F(0x50C, 20000, Act::Resumed), F(0x512, 20010, Act::Deliver), F(0x100, 20020, Act::Elsewhere)}},
        {"a loss told on a cleared buffer, then silence and the stream",
         {S(0x100), C(0), B(1002, true), S(0x100), Q(9000, false), F(0x700, 9000, Act::Resumed),
          F(0x706, 9010, Act::Deliver)}},
        {"a loss told on silence, then the stream",
         {S(0x100), C(1), Q(5002, true), F(0x700, 9000, Act::Elsewhere), F(0x706, 9010, Act::Deliver)}},
        {"a loss told on silence, then a command for a place",
         {S(0x100), C(1), Q(5002, true), CF(0x200, 6000), F(0x700, 6010, Act::Beyond), F(0x200, 6020, Act::Resumed)}},
        // A line that keeps what the counter sent: frames it held when the command went out
        // are no evidence; the time counts once the line was found empty.
        {"a line's backlog, then the counter resumes",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), F(0x206, 1500, Act::Beyond), R(), F(0x20C, 1510, Act::Ask), C(1510),
          F(0x212, 1520, Act::Beyond), L(1530), F(0x218, 2000, Act::Beyond), F(0x100, 2100, Act::Resumed)},
         true},
        {"a line's backlog, then a restarted counter",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), F(0x206, 1500, Act::Beyond), L(1600), F(0x20C, 2601, Act::Beyond),
          F(0x212, 2602, Act::Lost), F(0x218, 2610, Act::Deliver)},
         true},
        {"a line's backlog, then silence",
         {S(0x100), C(1), Q(6000, false), L(6000), Q(11001, false), Q(11002, true)},
         true},
        // A counter that keeps the line full: its time counts from 5 s after the command.
        {"a line never found empty, then a restarted counter",
         {S(0x100), F(0x200, 0, Act::Ask), C(0), F(0x206, 6001, Act::Beyond), F(0x20C, 6002, Act::Lost),
          F(0x212, 6010, Act::Deliver)},
         true},
        {"a line found empty right after the command counts from the command",
         {S(0x100), L(0), F(0x200, 10, Act::Ask), C(10), L(10), F(0x206, 1011, Act::Beyond), F(0x20C, 1012, Act::Lost)},
         true},
        {"no recovery: a jump is delivered",
         {F(0x000, 0, Act::Deliver), F(0x006, 0, Act::Deliver), F(0x400, 0, Act::Elsewhere),
          F(0x406, 0, Act::Deliver)}},
    };
}

const char* Name(Act a) {
    switch (a) {
        case Act::Deliver: return "Deliver";
        case Act::Elsewhere: return "Elsewhere";
        case Act::Resumed: return "Resumed";
        case Act::Lost: return "Lost";
        case Act::Ask: return "Ask";
        case Act::Beyond: return "Beyond";
        case Act::Drop: return "Drop";
        case Act::DeliveredAlready: return "DeliveredAlready";
    }
    return "?";
}

} // namespace

TEST(EspResume, SchedulesOfCommandsFramesAndSilence) {
    for (const Schedule& s : Schedules()) {
        TVQ_EspResume r(s.Backlog);
        for (size_t i = 0; i < s.Steps.size(); ++i) {
            const Step& st = s.Steps[i];
            const std::string where = std::string(s.Name) + ", step " + std::to_string(i);
            switch (st.Op) {
                case Step::Start:
                    r.SetExpected(st.Place);
                    r.Start();
                    break;
                case Step::Command: r.CommandSent(r.Expected(), st.At); break;
                case Step::Expect: r.SetExpected(st.Place); break;
                case Step::CommandFor: r.CommandSent(st.Place, st.At); break;
                case Step::Frame: {
                    const Act got = r.Frame(st.Place, st.Next ? st.Next : st.Place + 6, st.At);
                    EXPECT_STREQ(Name(got), Name(st.Want)) << where;
                    break;
                }
                case Step::Quiet: EXPECT_EQ(r.Failed(true, st.At), st.WantFailed) << where; break;
                case Step::ClearedBuffer: EXPECT_EQ(r.Failed(false, st.At), st.WantFailed) << where; break;
                case Step::Rearm: r.Rearm(); break;
                case Step::Cleared: r.Cleared(); break;
                case Step::Reconnect: EXPECT_EQ(r.Reconnected(st.Place), st.WantFailed) << where; break;
                case Step::LineEmpty: r.LineEmpty(st.At); break;
            }
        }
    }
}

// A command that starts the recovery (the USB thread's first sight of it) takes its
// address as the expected place; one sent during a recovery changes nothing but asks.
TEST(EspResume, TheFirstCommandOfARecoveryNamesTheResumeAddress) {
    TVQ_EspResume r;
    EXPECT_FALSE(r.Recovering());
    r.CommandSent(0x1234, 100);
    EXPECT_TRUE(r.Recovering());
    EXPECT_TRUE(r.Requested());
    EXPECT_EQ(r.Expected(), 0x1234u);
    r.CommandSent(0x5678, 200);
    EXPECT_EQ(r.Expected(), 0x1234u);
    EXPECT_EQ(r.Frame(0x2000, 0x2006, 1101), Act::Beyond);
    EXPECT_EQ(r.Frame(0x2006, 0x200C, 1102), Act::Lost) << "the window counts from the first command";
    EXPECT_FALSE(r.Recovering());
}
