/*
 * Table-driven tests of TVQ_CommandInterpreter::CheckCommand. Each case runs on a fresh
 * interpreter that Preload has already filled with non-initial arguments. The test then drains the
 * raised flags through the Take methods and compares flags, arguments, error code, error text and
 * new log output against the case. A refused command must leave every argument and flag as it was
 * and report VQ_CmdIgnored with a prefix followed by the hex dump of the command. Separate tests
 * cover the logged empty command, the error code surviving later commands, flags collecting across
 * commands, and masked login bytes in refusal text.
 */
#include "devices/VQ_Commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Bytes.h"
#include "LogCapture.h"

using namespace vq;

using vqtest::LogCapture;

namespace {

// One tag per Take method, so the whole set of raised flags can be checked with a single EXPECT_EQ
// on a std::set.
enum class F { Channels, HighBit, Calib, FHR, Interval, Mode, Unsupported, Resync, Scrambler, Value, Version, Mem };

// Calls each of the twelve Take methods exactly once and collects the tags whose call returned
// true. Taking clears a flag, so a call also drains the interpreter: a second TakeAll right after
// returns an empty set.
std::set<F> TakeAll(TVQ_CommandInterpreter& ci) {
    std::set<F> raised;
    const std::pair<F, bool> takes[] = {
        {F::Channels, ci.TakeChannelsSet()},       {F::HighBit, ci.TakeHighBitSet()},
        {F::Calib, ci.TakeCalibRequested()},       {F::FHR, ci.TakeFHRRequested()},
        {F::Interval, ci.TakeIntervalSet()},       {F::Mode, ci.TakeModeSet()},
        {F::Unsupported, ci.TakeUnsupportedSet()}, {F::Resync, ci.TakeResyncRequested()},
        {F::Scrambler, ci.TakeScramblerSet()},     {F::Value, ci.TakeValueSet()},
        {F::Version, ci.TakeVersionRequested()},   {F::Mem, ci.TakeMemWritten()},
    };
    // The Take calls already ran in the array initializer, in the order written; this loop only
    // filters the results.
    for (auto [f, set] : takes)
        if (set) raised.insert(f);
    return raised;
}

// Every argument the interpreter keeps, to compare before and after a command.
struct Args {
    int32_t ChannelCount, Value24;
    int Mode, GateIndex;
    int32_t WaitMs;
    int Scrambler, FHRBlock, MemOffset;
    // The whole simulated memory block takes part in the comparison, so bytes a command should not
    // touch are checked too.
    std::array<uint8_t, CSimulMemBlockSize> MemData;
    // Member-wise comparison covers every field, the MemData array included, so one check catches
    // a change to any argument.
    bool operator==(const Args&) const = default;
};

// Aggregate initialization maps values by position, so this list must follow the field order of
// Args.
Args ArgsOf(const TVQ_CommandInterpreter& ci) {
    return {ci.ChannelCount(), ci.Value24(),  ci.Mode(),      ci.GateIndex(), ci.WaitMs(),
            ci.Scrambler(),    ci.FHRBlock(), ci.MemOffset(), ci.MemData()};
}

constexpr auto& B = vqtest::Bytes;

// Byte i is (3 * i + seed) & 0xFF, so seed 9 starts 09 0C 0F. Different seeds give different
// blocks, which is why Preload's seed 1 is distinguishable from the cases' seed 9.
std::string Data128(int seed) {
    std::string s;
    for (int i = 0; i < 128; ++i) s.push_back(char((i * 3 + seed) & 0xFF));
    return s;
}

// Layout is 0x85, the second byte, the address as four big-endian bytes, then the payload. For
// example 0x7E100 becomes 00 07 E1 00. The default second byte 0x23 is the form the table accepts;
// 0x24 is expected to give "Unsupported command".
std::string MemWrite(uint32_t address, const std::string& data, int second = 0x23) {
    return B({0x85, second, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
              int(address & 0xFF)}) +
           data;
}

constexpr auto& Hex = vqtest::ToHex;

// Expected arguments after an accepted command; -1 = unchanged.
struct Want {
    // The -1 sentinel works because every expected value in the table is non-negative. MemSeed
    // names the Data128 seed whose bytes must appear at the start of MemData.
    int ChannelCount = -1, Value24 = -1, Mode = -1, GateIndex = -1, WaitMs = -1, Scrambler = -1, FHRBlock = -1,
        MemOffset = -1, MemSeed = -1;
};

struct Case {
    const char* Name;
    std::string Cmd;
    bool Accepted;
    std::set<F> Flags; // raised when accepted
    Want Args; // changed arguments when accepted
    std::string ErrorStart; // refusal text before the hex dump ("" for accepted)
};

// Read across the groups, the table expects the following. Interval gate indexes 0 to 13 come from
// the low nibble. 0x30 means 24 channels, 0x31 to 0x3B mean 1 to 11, and 0x3F plus a second byte
// means 12 to 23. Memory writes are accepted only for exactly 128 bytes at addresses 0x7E000 to
// 0x7E200, with MemOffset equal to address minus 0x7E000; for example 0x7E100 gives 256.
std::vector<Case> Cases() {
    // Every memory-write case shares this block, so each accepted write expects MemSeed 9.
    const std::string d = Data128(9);
    return {
        // One byte, group 0.
        {"00 nothing", B({0x00}), true, {}, {}, ""},
        {"05 nothing", B({0x05}), true, {}, {}, ""},
        {"01 version", B({0x01}), true, {F::Version}, {}, ""},
        {"02 calibration", B({0x02}), true, {F::Calib}, {}, ""},
        {"0A unsupported", B({0x0A}), true, {F::Unsupported}, {}, ""},
        {"0F re-sync", B({0x0F}), true, {F::Resync}, {}, ""},
        {"03 alone", B({0x03}), false, {}, {}, "Unknown command "},
        {"0E", B({0x0E}), false, {}, {}, "Unknown command "},
        {"85 alone", B({0x85}), false, {}, {}, "Unknown command "},
        // Bit 7 is dropped from one-byte commands.
        {"81 as 01", B({0x81}), true, {F::Version, F::HighBit}, {}, ""},
        {"A2 as 22", B({0xA2}), true, {F::Interval, F::HighBit}, {.GateIndex = 2, .WaitMs = 5}, ""},
        {"8E refused", B({0x8E}), false, {}, {}, "Unknown command "},
        {"FF as 7F", B({0xFF}), true, {F::HighBit}, {}, ""},
        // Intervals.
        {"20 1 ms", B({0x20}), true, {F::Interval}, {.GateIndex = 0, .WaitMs = 1}, ""},
        {"25 50 ms", B({0x25}), true, {F::Interval}, {.GateIndex = 5, .WaitMs = 50}, ""},
        {"29 1000 ms", B({0x29}), true, {F::Interval}, {.GateIndex = 9, .WaitMs = 1000}, ""},
        {"2D 20000 ms", B({0x2D}), true, {F::Interval}, {.GateIndex = 13, .WaitMs = 20000}, ""},
        {"2E", B({0x2E}), false, {}, {}, "Unknown command "},
        {"2F", B({0x2F}), false, {}, {}, "Unknown command "},
        // Channels.
        {"30 24 channels", B({0x30}), true, {F::Channels}, {.ChannelCount = 24}, ""},
        {"31 1 channel", B({0x31}), true, {F::Channels}, {.ChannelCount = 1}, ""},
        {"3B 11 channels", B({0x3B}), true, {F::Channels}, {.ChannelCount = 11}, ""},
        {"3C", B({0x3C}), false, {}, {}, "Unknown command "},
        {"3F alone", B({0x3F}), false, {}, {}, "Unknown command "},
        {"3F 0C 12 channels", B({0x3F, 0x0C}), true, {F::Channels}, {.ChannelCount = 12}, ""},
        {"3F 17 23 channels", B({0x3F, 0x17}), true, {F::Channels}, {.ChannelCount = 23}, ""},
        {"3F 18", B({0x3F, 0x18}), false, {}, {}, "Unknown command "},
        {"3F 0B", B({0x3F, 0x0B}), false, {}, {}, "Unknown command "},
        // Modes.
        {"40 mode 0", B({0x40}), true, {F::Mode}, {.Mode = 0}, ""},
        {"43 mode 3", B({0x43}), true, {F::Mode}, {.Mode = 3}, ""},
        {"46 mode 6", B({0x46}), true, {F::Mode}, {.Mode = 6}, ""},
        {"47", B({0x47}), false, {}, {}, "Unknown command "},
        // Scrambler.
        {"50 scrambler 0", B({0x50}), true, {F::Scrambler}, {.Scrambler = 0}, ""},
        {"5E scrambler 1", B({0x5E}), true, {F::Scrambler}, {.Scrambler = 1}, ""},
        {"5F scrambler 2", B({0x5F}), true, {F::Scrambler}, {.Scrambler = 2}, ""},
        {"51", B({0x51}), false, {}, {}, "Unsupported scrambler command "},
        // Groups without effect.
        {"10 alone", B({0x10}), true, {}, {}, ""},
        {"6A", B({0x6A}), true, {}, {}, ""},
        {"77", B({0x77}), true, {}, {}, ""},
        // FHR block reads.
        {"03 01", B({0x03, 0x01}), true, {F::FHR}, {.FHRBlock = 1}, ""},
        {"03 04", B({0x03, 0x04}), true, {F::FHR}, {.FHRBlock = 4}, ""},
        {"03 02 tail ignored", B({0x03, 0x02, 0x99, 0x98}), true, {F::FHR}, {.FHRBlock = 2}, ""},
        {"03 00", B({0x03, 0x00}), false, {}, {}, "Unknown command "},
        {"03 05", B({0x03, 0x05}), false, {}, {}, "Unknown command "},
        // 24-bit value.
        {"10 01 02 03", B({0x10, 0x01, 0x02, 0x03}), true, {F::Value}, {.Value24 = 0x010203}, ""},
        {"10 FF FF FF", B({0x10, 0xFF, 0xFF, 0xFF}), true, {F::Value}, {.Value24 = 0xFFFFFF}, ""},
        {"10 01 02", B({0x10, 0x01, 0x02}), false, {}, {}, "Unknown command "},
        {"10 01 02 03 04", B({0x10, 1, 2, 3, 4}), false, {}, {}, "Unknown command "},
        // Two-byte forms of one-byte commands are unknown.
        {"01 00", B({0x01, 0x00}), false, {}, {}, "Unknown command "},
        {"02 00", B({0x02, 0x00}), false, {}, {}, "Unknown command "},
        {"25 00", B({0x25, 0x00}), false, {}, {}, "Unknown command "},
        // Memory writes.
        {"85 23 at 0x7E000", MemWrite(0x7E000, d), true, {F::Mem}, {.MemOffset = 0, .MemSeed = 9}, ""},
        {"85 23 at 0x7E100", MemWrite(0x7E100, d), true, {F::Mem}, {.MemOffset = 256, .MemSeed = 9}, ""},
        {"85 23 at 0x7E200", MemWrite(0x7E200, d), true, {F::Mem}, {.MemOffset = 512, .MemSeed = 9}, ""},
        {"85 23 at 0x7E001", MemWrite(0x7E001, d), true, {F::Mem}, {.MemOffset = 1, .MemSeed = 9}, ""},
        {"85 23 at 0x7E201", MemWrite(0x7E201, d), false, {}, {}, "Unknown command "},
        {"85 23 at 0x7DFFF", MemWrite(0x7DFFF, d), false, {}, {}, "Unknown command "},
        {"85 23 at 0x0107E000", MemWrite(0x0107E000, d), false, {}, {}, "Unknown command "},
        {"85 23 short", MemWrite(0x7E080, d.substr(0, 127)), false, {}, {}, "Unknown command "},
        {"85 23 long", MemWrite(0x7E080, d + "x"), false, {}, {}, "Unknown command "},
        {"85 23 alone", B({0x85, 0x23}), false, {}, {}, "Unknown command "},
        {"85 24", MemWrite(0x7E080, d, 0x24), false, {}, {}, "Unsupported command "},
        {"85 01", B({0x85, 0x01}), false, {}, {}, "Unsupported command "},
        // Unknown first bytes.
        {"00 00", B({0x00, 0x00}), false, {}, {}, "Unknown command "},
        {"AA BB", B({0xAA, 0xBB}), false, {}, {}, "Unknown command "},
    };
}

// An interpreter whose every argument already holds a value other than its initial
// one, so that a refusal that touched an argument shows.
void Preload(TVQ_CommandInterpreter& ci) {
    // Sets the interval (gate 7), mode 5, scrambler 2, 3 channels, FHR block 3, value 0x0A0B0C and
    // a seed-1 write at offset 384. Every argument then differs from any value a case could leave
    // by accident. On failure ASSERT_TRUE returns only from Preload, so the caller still runs its
    // checks.
    for (const std::string& c : {B({0x27}), B({0x45}), B({0x5F}), B({0x33}), B({0x03, 0x03}),
                                 B({0x10, 0x0A, 0x0B, 0x0C}), MemWrite(0x7E180, Data128(1))})
        ASSERT_TRUE(ci.CheckCommand(c)) << Hex(c);
    // Discards the flags the preloading raised, so the case sees only the flags of its own
    // command.
    TakeAll(ci);
}

} // namespace

TEST(CommandInterpreter, EveryCommand) {
    LogCapture log;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        // A new interpreter per case matters because an error code is kept after later accepted
        // commands (see ErrorCodeStaysAfterLaterAcceptedCommand) and would leak into the next
        // case.
        TVQ_CommandInterpreter ci(log.Index());
        Preload(ci);
        const Args before = ArgsOf(ci);
        // Log position before the command, so only output produced by CheckCommand is checked.
        const size_t mark = log.Mark();

        EXPECT_EQ(ci.CheckCommand(c.Cmd), c.Accepted);
        const std::set<F> raised = TakeAll(ci);
        // Starting from the snapshot means any argument the case does not name must come out
        // unchanged.
        Args want = before;
        if (c.Accepted) {
            EXPECT_EQ(raised, c.Flags);
            EXPECT_EQ(ci.ErrorCode(), VQ_No_Err);
            EXPECT_EQ(ci.ErrorText(), "");
            const Want& w = c.Args;
            if (w.ChannelCount >= 0) want.ChannelCount = w.ChannelCount;
            if (w.Value24 >= 0) want.Value24 = w.Value24;
            if (w.Mode >= 0) want.Mode = w.Mode;
            if (w.GateIndex >= 0) want.GateIndex = w.GateIndex;
            if (w.WaitMs >= 0) want.WaitMs = w.WaitMs;
            if (w.Scrambler >= 0) want.Scrambler = w.Scrambler;
            if (w.FHRBlock >= 0) want.FHRBlock = w.FHRBlock;
            if (w.MemOffset >= 0) want.MemOffset = w.MemOffset;
            // The written bytes are expected at the start of MemData whatever the offset; the rest
            // of the block keeps its preloaded content.
            if (w.MemSeed >= 0) {
                const std::string d = Data128(w.MemSeed);
                std::copy(d.begin(), d.end(), want.MemData.begin());
            }
        } else {
            EXPECT_TRUE(raised.empty());
            EXPECT_EQ(ci.ErrorCode(), VQ_CmdIgnored);
            // For example, a refused 0x2E must read "Unknown command 2E".
            EXPECT_EQ(ci.ErrorText(), c.ErrorStart + Hex(c.Cmd));
        }
        EXPECT_TRUE(ArgsOf(ci) == want);
        // Only the empty command logs; the caller logs the other refusals.
        EXPECT_EQ(log.Since(mark), "");
    }
}

// The empty command is the only refusal that logs, and its error text has no hex dump.
TEST(CommandInterpreter, EmptyCommandIsRefusedAndLogged) {
    LogCapture log;
    TVQ_CommandInterpreter ci(log.Index());
    EXPECT_EQ(ci.ErrorCode(), VQ_No_Err);
    EXPECT_FALSE(ci.CheckCommand(""));
    EXPECT_EQ(ci.ErrorCode(), VQ_CmdIgnored);
    EXPECT_EQ(ci.ErrorText(), "command missing");
    EXPECT_TRUE(log.Contains("ERROR: TVQ_CommandInterpreter.CheckCommand: no command"));
    EXPECT_TRUE(TakeAll(ci).empty());
}

// A later accepted command resets neither ErrorCode nor ErrorText; both keep describing the last
// refusal.
TEST(CommandInterpreter, ErrorCodeStaysAfterLaterAcceptedCommand) {
    TVQ_CommandInterpreter ci(0);
    EXPECT_FALSE(ci.CheckCommand(B({0x2E})));
    EXPECT_TRUE(ci.CheckCommand(B({0x01})));
    EXPECT_EQ(ci.ErrorCode(), VQ_CmdIgnored);
    EXPECT_EQ(ci.ErrorText(), "Unknown command 2E");
}

TEST(CommandInterpreter, TakeClearsFlagAndFlagsCollect) {
    TVQ_CommandInterpreter ci(0);
    ASSERT_TRUE(ci.CheckCommand(B({0x01})));
    ASSERT_TRUE(ci.CheckCommand(B({0x0F})));
    ASSERT_TRUE(ci.CheckCommand(B({0x03, 0x02})));
    ASSERT_TRUE(ci.CheckCommand(B({0x03, 0x04})));
    // Flags raised by different commands wait side by side until taken; the last FHR
    // block asked for wins.
    EXPECT_EQ(TakeAll(ci), (std::set<F>{F::Version, F::Resync, F::FHR}));
    EXPECT_EQ(ci.FHRBlock(), 4);
    EXPECT_TRUE(TakeAll(ci).empty());
}

// The eight bytes between 85 12 and the last byte each show as two asterisks, giving sixteen. The
// first two bytes and the last byte stay visible.
TEST(CommandInterpreter, LoginBytesAreHiddenInRefusalText) {
    TVQ_CommandInterpreter ci(0);
    EXPECT_FALSE(ci.CheckCommand(B({0x85, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x55})));
    EXPECT_EQ(ci.ErrorText(), "Unsupported command 8512****************55");
}
