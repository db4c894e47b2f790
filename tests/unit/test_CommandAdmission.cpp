// Which device commands a source lets through, and the refusal texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"
#include "devices/VQ_CommandAdmission.h"

using namespace vq;

namespace {

using vqtest::Bytes;

// 0x85 tools command with an address in bytes 3..6 and extra bytes after it.
std::string Tool(int op, uint32_t address, std::initializer_list<int> tail = {}, size_t padTo = 0) {
    // Builds 0x85, op, the address high byte first, the tail bytes, then zeros up to padTo. For
    // example, Tool(0x20, 0x0007FFFF, {1}) gives 85 20 00 07 FF FF 01, and Tool(0x21, 0, {}, 14)
    // gives 6 bytes plus 8 zeros.
    std::string s = Bytes(
        {0x85, op, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF), int(address & 0xFF)});
    for (int v : tail) s.push_back(char(v));
    while (s.size() < padTo) s.push_back('\0');
    return s;
}

constexpr TVQ_DeviceType Serial = VQ_Serial, CDC = VQ_CDC, BinFile = VQ_BinFile, TxtFile = VQ_TxtFile,
                         RawFile = VQ_RawFile, Simul = VQ_Simul;
constexpr TVQ_PeerType Unknown = ptUnknown, Coldfire = ptColdfire, ESP = ptESP;

struct Case {
    const char* what;
    std::string cmd;
    TCommandContext ctx;
    bool accepted;
    // Compared only for refused commands.
    std::string reason; // expected refusal text
};

// Fields in order: device type, peer, feature bits, firmware number, raw mode. Defaults are 0, 0
// and off.
TCommandContext Ctx(TVQ_DeviceType type, TVQ_PeerType peer, uint16_t hf = 0, int32_t fw = 0, bool raw = false) {
    return TCommandContext{type, peer, hf, fw, raw};
}

} // namespace

TEST(CommandAdmission, Table) {
    const std::string invalid = "Ignore invalid command";
    const std::string unknown = "Ignore unknown command";
    // A few rows show the order of the checks. For 0x21, a wrong length with firmware 18 still
    // gets the firmware refusal. For 0x23 and 0x43, the length is checked first. A firmware of -1
    // is refused as below 19, while 0 passes.
    const std::vector<Case> cases = {
        {"version 0x01", Bytes({0x01}), Ctx(CDC, Coldfire), true, ""},
        {"0x81 tested as 0x01", Bytes({0x81}), Ctx(CDC, Coldfire), true, ""},
        {"0x01 too long", Bytes({0x01, 0x00}), Ctx(CDC, Coldfire), false, invalid},
        {"0x02 on ESP", Bytes({0x02}), Ctx(CDC, ESP), false, "ZUB2: Command not supported"},
        {"0x02 on Coldfire", Bytes({0x02}), Ctx(CDC, Coldfire), true, ""},
        {"0x03 user 4", Bytes({0x03, 4}), Ctx(CDC, Coldfire), true, ""},
        {"0x03 user 5", Bytes({0x03, 5}), Ctx(CDC, Coldfire), false, invalid},
        {"0x08 without feature bits", Bytes({0x08}), Ctx(CDC, Coldfire, 0x0001), false, unknown},
        {"0x08 with bits 0 and 13", Bytes({0x08}), Ctx(CDC, Coldfire, 0x2001), true, ""},
        {"0x0E on ESP", Bytes({0x0E}), Ctx(CDC, ESP), true, ""},
        {"0x10 file device takes 4 bytes", Bytes({0x10, 1, 2, 3}), Ctx(BinFile, Unknown), true, ""},
        {"0x10 text file, 1 byte", Bytes({0x10}), Ctx(TxtFile, Unknown), false, invalid},
        {"0x10 raw recording has no 4-byte form", Bytes({0x10, 1, 2, 3}), Ctx(RawFile, Unknown), false, unknown},
        {"0x10 bit 2", Bytes({0x10, 1, 2, 3}), Ctx(CDC, Coldfire, 0x0004), true, ""},
        {"0x10 bits 0 and 13", Bytes({0x10}), Ctx(CDC, Coldfire, 0x2001), true, ""},
        {"0x10 no feature", Bytes({0x10}), Ctx(CDC, Coldfire, 0x0000), false, unknown},
        {"0x2E never", Bytes({0x2E}), Ctx(CDC, Coldfire), false, unknown},
        {"0x3F in range", Bytes({0x3F, 0x0C}), Ctx(CDC, Coldfire), true, ""},
        {"0x3F out of range", Bytes({0x3F, 0x18}), Ctx(CDC, Coldfire), false, invalid},
        {"0x46 without raw mode", Bytes({0x46}), Ctx(CDC, Coldfire), false, "Mode raw data not supported"},
        {"0x46 with raw mode", Bytes({0x46}), Ctx(CDC, Coldfire, 0, 0, true), true, ""},
        {"0x60 ESP fw 114", Bytes({0x60, 1, 2, 3, 4}), Ctx(CDC, ESP, 0, 114), true, ""},
        {"0x60 ESP fw 113", Bytes({0x60, 1, 2, 3, 4}), Ctx(CDC, ESP, 0, 113), false,
         "Command not supported, Firmware < 114"},
        {"0x60 Coldfire", Bytes({0x60, 1, 2, 3, 4}), Ctx(CDC, Coldfire, 0, 200), false, unknown},
        {"0x7F never", Bytes({0x7F}), Ctx(CDC, Coldfire), false, unknown},
        // 0x85 tools commands
        {"one-byte 0x85", Bytes({0x85}), Ctx(CDC, Coldfire), false, invalid},
        {"0x85 on serial Coldfire", Bytes({0x85, 0x10}), Ctx(Serial, Coldfire), false,
         "Serial connection: Command not supported"},
        {"0x85 on serial ESP", Bytes({0x85, 0x10}), Ctx(Serial, ESP), true, ""},
        {"0x85 0x10", Bytes({0x85, 0x10}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x12 login", Tool(0x12, 0, {1, 2, 3, 4}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x20 in range", Tool(0x20, 0x0007FFFF, {1}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x20 above range", Tool(0x20, 0x00080000, {1}), Ctx(CDC, Coldfire), false, invalid},
        {"0x85 0x20 second range", Tool(0x20, 0x2000FFFF, {1}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x21 fw 18", Tool(0x21, 0, {}, 14), Ctx(CDC, Coldfire, 0, 18), false,
         "Command not supported, Firmware < 19"},
        {"0x85 0x21 fw unknown", Tool(0x21, 0, {}, 14), Ctx(CDC, Coldfire, 0, -1), false,
         "Command not supported, Firmware < 19"},
        {"0x85 0x21 fw 19", Tool(0x21, 0, {}, 14), Ctx(CDC, Coldfire, 0, 19), true, ""},
        {"0x85 0x21 fw 0", Tool(0x21, 0, {}, 14), Ctx(CDC, Coldfire, 0, 0), true, ""},
        {"0x85 0x21 wrong length, fw low", Tool(0x21, 0, {}, 13), Ctx(CDC, Coldfire, 0, 18), false,
         "Command not supported, Firmware < 19"},
        {"0x85 0x23 short: no firmware test", Bytes({0x85, 0x23, 0}), Ctx(CDC, Coldfire, 0, 10), false, invalid},
        {"0x85 0x23 7E000", Tool(0x23, 0x7E000, {1}), Ctx(CDC, Coldfire, 0, 62), true, ""},
        {"0x85 0x23 fw 61", Tool(0x23, 0x7FF, {1}), Ctx(CDC, Coldfire, 0, 61), false,
         "Command not supported, Firmware < 62"},
        {"0x85 0x40 byte 7 0x80", Tool(0x40, 0x30000000, {0x80}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x40 byte 7 0x81", Tool(0x40, 0x30000000, {0x81}), Ctx(CDC, Coldfire), false, invalid},
        {"0x85 0x42 byte 3 = 1", Bytes({0x85, 0x42, 1}), Ctx(CDC, Coldfire, 0, 45), true, ""},
        {"0x85 0x42 byte 3 = 2", Bytes({0x85, 0x42, 2}), Ctx(CDC, Coldfire, 0, 45), false, invalid},
        {"0x85 0x43 wrong length: no firmware test", Tool(0x43, 0, {}), Ctx(CDC, Coldfire, 0, 1), false, invalid},
        {"0x85 0x44 fw 72", Bytes({0x85, 0x44, 0}), Ctx(CDC, Coldfire, 0, 72), false,
         "Command not supported, Firmware < 73"},
        {"0x85 0x48 byte 3 = 10", Bytes({0x85, 0x48, 10, 0, 0, 0, 0, 0, 0, 0, 0}), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x48 byte 3 = 11", Bytes({0x85, 0x48, 11, 0, 0, 0, 0, 0, 0, 0, 0}), Ctx(CDC, Coldfire), false, invalid},
        {"0x85 0x73 range", Tool(0x73, 0x3007FFFF), Ctx(CDC, Coldfire), true, ""},
        {"0x85 0x73 below range", Tool(0x73, 0x2FFFFFFF), Ctx(CDC, Coldfire), false, invalid},
        {"0x85 0x99 unknown op", Bytes({0x85, 0x99}), Ctx(Simul, Unknown), false, invalid},
    };
    for (const auto& c : cases) {
        std::string reason, logLine;
        // The log line is not compared here; RefusalsWithTheirOwnLogLine covers it.
        EXPECT_EQ(CheckDeviceCommand(c.cmd, c.ctx, reason, logLine), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(reason, c.reason) << c.what;
        }
    }
}

// These refusals also fill logLine with its own ".SendCommand" text. For 0xC6, it names the same
// raw-mode refusal as 0x46 without raw mode.
TEST(CommandAdmission, RefusalsWithTheirOwnLogLine) {
    std::string reason, logLine;
    EXPECT_FALSE(CheckDeviceCommand(Bytes({0x05}), Ctx(CDC, ESP), reason, logLine));
    EXPECT_EQ(logLine, ".SendCommand ZUB2: Command not supported");
    EXPECT_FALSE(CheckDeviceCommand(Bytes({0xC6}), Ctx(CDC, Coldfire), reason, logLine));
    EXPECT_EQ(logLine, ".SendCommand: Mode raw data not supported");
}

namespace {

// What the admission said about one command.
struct Decision {
    bool accepted = false;
    std::string reason, logLine;
    // The defaulted comparison checks all three fields. PrintTo shows them when an assertion
    // fails.
    bool operator==(const Decision&) const = default;
    friend void PrintTo(const Decision& d, std::ostream* os) {
        *os << (d.accepted ? "accepted" : "refused") << " \"" << d.reason << "\" \"" << d.logLine << "\"";
    }
};

// Fresh strings for each call, so a refusal text from one decision cannot show up in the next.
Decision Decide(std::string_view cmd, const TCommandContext& ctx) {
    Decision d;
    d.accepted = CheckDeviceCommand(cmd, ctx, d.reason, d.logLine);
    return d;
}

} // namespace

// Every short command is decided without reading past its end: the same command in front
// of different bytes gets the same decision, refusal text and log line (and under the
// address sanitizer an exact-size copy shows any read past the end).
TEST(CommandAdmission, ShortCommandsNeverReadPastTheirEnd) {
    // The contexts are all feature bits with firmware 200 for both peers, a serial device and a
    // simulation. Each combination decides 1 to 3 bytes taken from (first, second, 1): 4 × 4 × 256
    // × 3 = 12288 exact decisions.
    for (const TCommandContext& ctx : {Ctx(CDC, Coldfire, 0xFFFF, 200), Ctx(CDC, ESP, 0xFFFF, 200),
                                       Ctx(Serial, Unknown, 0, 0), Ctx(Simul, Unknown)}) {
        for (int first : {0x85, 0x03, 0x3F, 0x10}) {
            for (int second = 0; second < 256; ++second) {
                for (size_t len = 1; len <= 3; ++len) {
                    const std::string cmd = Bytes({first, second, 1}).substr(0, len);
                    // An exact-size heap copy ends the allocation at len, so the address sanitizer
                    // flags any read beyond it.
                    auto heap = std::make_unique<char[]>(len);
                    std::memcpy(heap.get(), cmd.data(), len);
                    const Decision exact = Decide(std::string_view(heap.get(), len), ctx);
                    for (int behind : {0x00, 0x01, 0x02, 0x0A, 0x30, 0x7F, 0x80, 0xFF}) {
                        // The same len bytes followed by 16 copies of a filler value. A decision
                        // that depended on bytes past len would differ for at least one filler.
                        const std::string longer = cmd + std::string(16, char(behind));
                        ASSERT_EQ(Decide(std::string_view(longer.data(), len), ctx), exact)
                            << "command " << std::hex << first << " " << second << ", " << std::dec << len
                            << " bytes, bytes behind it " << behind;
                    }
                }
            }
        }
    }
}
