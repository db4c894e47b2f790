// Recovery of USB CDC counters on an emulated USB bus, through the exports: a counter that is
// unplugged is reported as gone, and the next reads after it is plugged in again reopen it
// and ask it to resume after the last second the host has seen. A connection left alone on
// its thread ends and frees the thread as a close would, so the counter opens again later.
// Without the emulation the program exits with 77.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "UsbCounterFrames.h"
#include "UsbEmulation.h"
#include "UsbHostFixture.h"

using namespace vqtest;

namespace {

constexpr uint8_t CIn = 0x82;
constexpr uint8_t COut = 0x03;
constexpr uint32_t CFlagMultiUSB = 0x20;
constexpr uint32_t CFlagRepeatAddr = 0x08;

std::string IntHex8(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08X", v);
    return s;
}

bool Sent(const EmulatedUsbDevice& dev, const std::string& cmd) {
    const auto out = dev.Out(COut);
    return std::find(out.begin(), out.end(), Entry(cmd)) != out.end();
}

class UsbRecovery : public UsbHostTest {
protected:
    // One read; lines of result 1 go to Good, other non-empty lines to Other.
    void ReadOnce(int32_t id) {
        char line[1024];
        const int32_t r = Lib.Multi_GetReport(id, line);
        if (!line[0]) return;
        if (r == 1) {
            Good.emplace_back(line);
        } else {
            Other.emplace_back(line);
            OtherResults.push_back(r);
        }
    }
    // The result that came with the first line text among the others; 0 when none did.
    int32_t ResultOf(const std::string& text) const {
        const auto at = std::find(Other.begin(), Other.end(), text);
        return at == Other.end() ? 0 : OtherResults[size_t(at - Other.begin())];
    }
    bool OtherHas(const std::string& text) const { return std::find(Other.begin(), Other.end(), text) != Other.end(); }
    // Pulls the cable and reads on until the host is told that the device is gone.
    void UnplugAndReadUntilGone(EmulatedUsbDevice& dev, int32_t id) {
        dev.Unplug();
        ASSERT_TRUE(WaitUntil(
            [&] {
                ReadOnce(id);
                return OtherHas("No connection to USB device. Please check connector");
            },
            20000))
            << Log(id);
    }
    std::vector<std::string> Good, Other;
    std::vector<int32_t> OtherResults;
};

} // namespace

TEST_F(UsbRecovery, UnpluggedColdfireResumesAfterTheLastSecondOncePluggedInAgain) {
    for (const int address : {0, 50}) {
        SCOPED_TRACE(address ? "new address" : "same address");
        Good.clear();
        Other.clear();
        EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
        const int32_t id = Open("Lab");
        ASSERT_GE(id, 0);
        dev.PushIn(CIn, Block(1, Stamp(1) + Stamp(2) + Stamp(3)));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            return Good.size() >= 3;
        }));

        ASSERT_NO_FATAL_FAILURE(UnplugAndReadUntilGone(dev, id));
        EXPECT_NE(Log(id).find("CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (1)"),
                  std::string::npos);

        dev.Replug(address);
        ASSERT_TRUE(WaitUntil(
            [&] {
                ReadOnce(id);
                return Sent(dev, std::string("\x85r\x03", 3));
            },
            20000))
            << Log(id);
        dev.PushIn(CIn, Block(1, Stamp(4)));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            return Good.size() >= 4;
        }));
        EXPECT_EQ(Good, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3), StampLine(4)}));
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbRecovery, LastConnectionOfASharedThreadFreesItSoTheCounterOpensAgain) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t a = Open("Lab");
    ASSERT_GE(a, 0);
    dev.PushIn(CIn, Block(1, Stamp(10), CFlagMultiUSB));
    ASSERT_TRUE(WaitUntil([&] {
        ReadOnce(a);
        return !Good.empty();
    }));
    const int32_t b = Open("Lab USERID=2");
    ASSERT_GE(b, 0);
    dev.PushIn(CIn, Block(2, Stamp(20), CFlagMultiUSB));
    ASSERT_TRUE(WaitUntil([&] {
        ReadOnce(b);
        return Good.size() >= 2;
    }));
    // The thread's creator leaves; the other connection is all that is left on it. Then a
    // transfer error ends the thread.
    Lib.Multi_CloseConnection(a);
    dev.InjectInStatus(CIn, CUrbProtocol);
    ASSERT_TRUE(WaitUntil(
        [&] {
            ReadOnce(b);
            return Sent(dev, std::string("\x85r\x14", 3));
        },
        20000))
        << Log(b);
    const std::string log = Log(b);
    EXPECT_NE(log.find("CDCCheckThreadEnd UsbDevice: Data transfer interrupted. Please wait... (1)"),
              std::string::npos);
    EXPECT_NE(log.find("TVQ_UsbDevice.RecoverFromUSBError: reopened USB:"), std::string::npos);
    // It reads again on its own thread.
    dev.PushIn(CIn, Block(2, Stamp(21), CFlagMultiUSB));
    ASSERT_TRUE(WaitUntil([&] {
        ReadOnce(b);
        return Good.size() >= 3;
    }));
    EXPECT_EQ(Good.back(), StampLine(21));
    Lib.Multi_CloseConnection(b);
    EXPECT_GE(Open("Lab"), 0) << "no thread of the lost connection is left behind: " << OpenText;
}

namespace {

// A block of slot 1 whose data sit at ring address at; it announces the address behind
// them as the place to resume from.
std::string RepeatBlock(uint32_t at, const std::string& payload) {
    CdcBlock b;
    b.Size = 64;
    b.Offset = at;
    b.Flags = CFlagRepeatAddr;
    b.WritePtr = 0x100;
    b.ReadPtr = at + uint32_t(payload.size());
    b.Payload = payload;
    return EncodeCdcBlock(b);
}

} // namespace

TEST_F(UsbRecovery, ColdfireResumeEndsWithTheBlockAtTheRepeatAddressElseTheHostHearsOfTheLoss) {
    struct Case {
        const char* name;
        int64_t shift; // where the device goes on, from the address it was asked for; -1: at 0
        const char* lost; // nullptr: nothing lost
    };
    for (const Case c :
         {Case{"at the address", 0, nullptr}, Case{"elsewhere", 0x100, "Data lost! Data transfer restarted"},
          Case{"from the start", -1, "Data lost! Device restarted"}}) {
        SCOPED_TRACE(c.name);
        Good.clear();
        Other.clear();
        OtherResults.clear();
        EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
        const int32_t id = Open("Lab");
        ASSERT_GE(id, 0) << OpenText;
        const std::string first = Stamp(1) + Stamp(2);
        dev.PushIn(CIn, RepeatBlock(0x2000, first));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            return Good.size() >= 2;
        }));
        const uint32_t resume = 0x2000 + uint32_t(first.size());

        dev.InjectInStatus(CIn, CUrbProtocol);
        ASSERT_TRUE(WaitUntil(
            [&] {
                ReadOnce(id);
                return Sent(dev, std::string("\x85s", 2) + BigEndian32(resume));
            },
            20000))
            << Log(id);
        const uint32_t at = c.shift < 0 ? 0 : resume + uint32_t(c.shift);
        const std::string third = Stamp(3);
        dev.PushIn(CIn, RepeatBlock(at, third));
        dev.PushIn(CIn, RepeatBlock(at + uint32_t(third.size()), Stamp(4)));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            return !Good.empty() && Good.back() == StampLine(4);
        })) << Log(id);
        const std::string log = Log(id);
        EXPECT_NE(log.find("TVQ_UsbDevice.SetCFBufferAmount: clear flag reconnected"), std::string::npos);
        if (c.lost) {
            EXPECT_EQ(ResultOf(c.lost), 13) << testing::PrintToString(Other);
            // What the ring held is dropped and marked; the data go on behind the mark.
            EXPECT_EQ(Good, (std::vector<std::string>{StampLine(1), StampLine(2), "7022; Buffer cleared", StampLine(3),
                                                      StampLine(4)}));
            EXPECT_NE(log.find("RepeatAddress failed: expected=" + IntHex8(resume) +
                               ", found=" + IntHex8(at + uint32_t(third.size()))),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(Good, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3), StampLine(4)}));
            EXPECT_EQ(log.find("RepeatAddress failed"), std::string::npos);
            EXPECT_EQ(std::count(OtherResults.begin(), OtherResults.end(), 13), 0);
        }
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbRecovery, CounterClosedAfterItWasUnpluggedOpensAgainOncePluggedIn) {
    for (const bool replugFirst : {false, true}) {
        SCOPED_TRACE(replugFirst ? "plugged in, then closed" : "closed, then plugged in");
        Good.clear();
        Other.clear();
        EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
        const int32_t id = Open("Lab");
        ASSERT_GE(id, 0) << OpenText;
        dev.PushIn(CIn, Block(1, Stamp(1)));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            return !Good.empty();
        }));
        ASSERT_NO_FATAL_FAILURE(UnplugAndReadUntilGone(dev, id));
        if (replugFirst) dev.Replug();
        Lib.Multi_CloseConnection(id);
        if (!replugFirst) dev.Replug();
        const int32_t again = Open("Lab");
        ASSERT_GE(again, 0) << OpenText;
        dev.PushIn(CIn, Block(1, Stamp(2)));
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(again);
            return Good.size() >= 2;
        })) << Log(again);
        EXPECT_EQ(Good.back(), StampLine(2));
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

int main(int argc, char** argv) { return RunUsbHostTests(argc, argv); }
