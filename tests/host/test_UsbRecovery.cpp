// Recovery of USB CDC counters on an emulated USB bus, through the exports: a counter that is
// unplugged is reported as gone, and the next reads after it is plugged in again reopen it
// and ask it to resume after the last second the host has seen. A connection left alone on
// its thread ends and frees the thread as a close would, so the counter opens again later.
// Without the emulation the program exits with 77.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "EspCounterModel.h"
#include "FrameEncoder.h"
#include "HardFeatureCases.h"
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

bool Sent(const EmulatedUsbDevice& dev, const std::string& cmd, uint8_t endpoint = COut) {
    const auto out = dev.Out(endpoint);
    return std::find(out.begin(), out.end(), Entry(cmd)) != out.end();
}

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
    // A Coldfire counter opened, its block at ring address 0x2000 with two time stamps
    // read, its thread ended by a transfer error, until the recovery has asked it to resume
    // at resume; false when a step did not come.
    bool ColdfireAskedToResume(EmulatedUsbDevice*& dev, int32_t& id, uint32_t& resume) {
        Good.clear();
        Other.clear();
        OtherResults.clear();
        dev = &UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
        id = Open("Lab");
        if (id < 0) return false;
        const std::string first = Stamp(1) + Stamp(2);
        dev->PushIn(CIn, RepeatBlock(0x2000, first));
        if (!WaitUntil([&] {
                ReadOnce(id);
                return Good.size() >= 2;
            }))
            return false;
        resume = 0x2000 + uint32_t(first.size());
        dev->InjectInStatus(CIn, CUrbProtocol);
        return WaitUntil(
            [&] {
                ReadOnce(id);
                return Sent(*dev, std::string("\x85s", 2) + BigEndian32(resume));
            },
            20000);
    }
    // Reads until done() holds or the deadline passed.
    template <class TDone> bool ReadUntil(int32_t id, TDone done) {
        return WaitUntil(
            [&] {
                ReadOnce(id);
                return done();
            },
            20000);
    }
    // Reads until count measurement lines (ESP data, "29..") arrived.
    bool ReadUntilData(int32_t id, size_t count) {
        return ReadUntil(id, [&] { return Data().size() >= count; });
    }
    std::vector<std::string> Data() const {
        std::vector<std::string> data;
        for (const std::string& line : Good)
            if (line.rfind("29", 0) == 0) data.push_back(line);
        return data;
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
        EmulatedUsbDevice* devp = nullptr;
        int32_t id = -1;
        uint32_t resume = 0;
        ASSERT_TRUE(ColdfireAskedToResume(devp, id, resume)) << OpenText << Log(id);
        EmulatedUsbDevice& dev = *devp;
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

// A block whose transfer the device ended early (a packet shorter than the endpoint's) and
// that a valid block header follows is dropped alone, with a line and the read-error
// report: the block behind it is read from its own first packet, so the resume ends
// there, without a time stamp lost. Cut inside
// the header packet, at its end (the transfer then ends with a zero-length packet), at the
// first byte behind it, and one byte before the block's end.
TEST_F(UsbRecovery, BlockCutByAShortPacketInsideAResumeCostsOnlyItself) {
    for (const size_t sent : {40, 63, 64, 65, 95}) {
        SCOPED_TRACE(std::to_string(sent) + " of 96 bytes");
        EmulatedUsbDevice* devp = nullptr;
        int32_t id = -1;
        uint32_t resume = 0;
        ASSERT_TRUE(ColdfireAskedToResume(devp, id, resume)) << OpenText << Log(id);
        EmulatedUsbDevice& dev = *devp;
        const std::string cut = RepeatBlock(0x9000, Stamp(99));
        ASSERT_EQ(cut.size(), 96u);
        dev.PushIn(CIn, cut.substr(0, sent));
        if (sent % 64 == 0) dev.PushZeroLengthPacket(CIn);
        const std::string third = Stamp(3);
        dev.PushIn(CIn, RepeatBlock(resume, third));
        dev.PushIn(CIn, RepeatBlock(resume + uint32_t(third.size()), Stamp(4)));
        std::vector<std::string> stamps;
        ASSERT_TRUE(WaitUntil([&] {
            ReadOnce(id);
            stamps.clear();
            for (const std::string& line : Good)
                if (line.rfind("7015", 0) == 0) stamps.push_back(line);
            return !stamps.empty() && stamps.back() == StampLine(4);
        })) << Log(id);
        EXPECT_EQ(stamps, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3), StampLine(4)}));
        EXPECT_FALSE(OtherHas("Data lost! Data transfer restarted")) << testing::PrintToString(Other);
        const std::string log = Log(id);
        EXPECT_NE(log.find("ReadCDCBlock: CDC block cut by a short packet, requested=64"), std::string::npos);
        EXPECT_EQ(log.find("RepeatAddress failed"), std::string::npos);
        EXPECT_NE(log.find("TVQ_UsbDevice.SetCFBufferAmount: clear flag reconnected"), std::string::npos);
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

// A counter may end its transfer inside a block and send the rest after it: a header
// packet shorter than 64 bytes, a short packet in the body, or a zero-length packet at a
// packet's end. The packet after a short one goes on with the block unless it begins a
// valid block header, so such a block arrives whole, and the block behind it too.
TEST_F(UsbRecovery, BlockWhoseTransferEndsInsideItIsReadOn) {
    struct Row {
        const char* Name;
        uint32_t Size; // the block's data area
        std::vector<int> Packets; // what the counter sends of it; 0: a zero-length packet
    };
    const std::vector<Row> rows = {
        {"header packet of 40 bytes", 64, {40, 56}},
        {"header packet of 32 bytes", 64, {32, 64}},
        {"header packet of 63 bytes", 64, {63, 33}},
        {"body as 64 + 17 + ...", 128, {64, 17, 64, 15}},
        {"body as 64 + 17 + 17 + ...", 128, {64, 17, 17, 62}},
        {"header packet of 40, body as 17 + ...", 128, {40, 17, 64, 39}},
        {"zero-length packet inside", 128, {64, 64, 0, 32}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        Good.clear();
        Other.clear();
        OtherResults.clear();
        EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
        const int32_t id = Open("Lab");
        ASSERT_GE(id, 0) << OpenText;
        const std::string block = Block(1, Stamp(1) + Stamp(2), 0, r.Size);
        size_t at = 0;
        for (const int n : r.Packets) {
            if (n == 0) dev.PushZeroLengthPacket(CIn);
            else dev.PushIn(CIn, block.substr(at, size_t(n)));
            at += size_t(n);
        }
        ASSERT_EQ(at, block.size());
        dev.PushIn(CIn, Block(1, Stamp(3)));
        // Each row on its own: a failing row does not end the table.
        EXPECT_TRUE(ReadUntil(id, [&] { return Good.size() >= 3; })) << testing::PrintToString(Good);
        EXPECT_EQ(Good, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3)}));
        const std::string log = Log(id);
        EXPECT_EQ(log.find("CDC block cut"), std::string::npos);
        if (r.Packets[0] != 64) {
            EXPECT_NE(log.find("ReadCDCBlock: Header-Block lesen, Soll=64, Ist=" + std::to_string(r.Packets[0])),
                      std::string::npos);
        }
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

// A counter that sends nothing but zero-length packets inside a block holds the thread no
// longer than silence would: the block is dropped as incomplete after as many reads as the
// thread tolerates without data, and a command queued meanwhile goes out, although the
// packets never stop.
TEST_F(UsbRecovery, ZeroLengthPacketsInsideABlockDoNotHoldTheThread) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0) << OpenText;
    ASSERT_TRUE(dev.WaitOut(COut, 1));
    const size_t before = dev.Out(COut).size();
    dev.PushIn(CIn, Block(1, Stamp(1) + Stamp(2), 0, 128).substr(0, 64));
    ASSERT_TRUE(WaitUntil([&] { return dev.PendingIn(CIn) == 0; }));
    char cmd[] = "\x21";
    ASSERT_EQ(Lib.Multi_SendCommand(id, cmd, 1), 1);
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (dev.PendingIn(CIn) < 4) dev.PushZeroLengthPacket(CIn);
            return dev.Out(COut).size() > before;
        },
        30000))
        << Log(id);
    EXPECT_NE(Log(id).find("ReadCDCBlock: CDC block incomplete, requested=128"), std::string::npos) << Log(id);
    Lib.Multi_CloseConnection(id);
    UsbEmulation::RemoveAll();
}

// A counter that ends each empty block (a whole 64-byte packet) with a zero-length packet
// is talking: a zero-length packet is no empty read, so the counter is not closed for
// silence, and its data behind arrive. (Empty reads close a Coldfire counter at the 6th,
// the 101st in the test flavour; an empty block is no data, so it does not count them
// back.)
TEST_F(UsbRecovery, ZeroLengthPacketsBehindEmptyBlocksAreNoSilence) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0) << OpenText;
    for (uint32_t k = 1; k <= 3; ++k) {
        for (int i = 0; i < 120; ++i) {
            dev.PushIn(CIn, Block(1, ""));
            dev.PushZeroLengthPacket(CIn);
        }
        dev.PushIn(CIn, Block(1, Stamp(k)));
        ASSERT_TRUE(ReadUntil(id, [&] { return Good.size() >= k || !Other.empty(); })) << Log(id);
        ASSERT_TRUE(Other.empty()) << testing::PrintToString(Other) << testing::PrintToString(OtherResults);
    }
    EXPECT_EQ(Good, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3)}));
    EXPECT_EQ(Log(id).find("nothing received"), std::string::npos);
    Lib.Multi_CloseConnection(id);
    UsbEmulation::RemoveAll();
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

namespace {

constexpr uint8_t CEspOut = 0x02;

// An ESP counter's transmit ring: its version report at 0x100, then one-second data frames
// (no time stamps among them), frame k holding the value k at FPGA time k seconds.
struct EspRing {
    static std::string Version() {
        return EncodeTransmitFrame(
            {.Type = 'p',
             .Info = 0x7001,
             .BufferPtr = 0x100,
             .Payload = PrefixedText("HF1 / 1234ABCD 1 / FW: A-1.14 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0")});
    }
    static uint32_t Ptr(size_t k) { return 0x100 + uint32_t(Version().size() / 4) + 6 * uint32_t(k); }
    static std::string Frame(size_t k) {
        return EncodeTransmitFrame(
            {.Info = uint16_t(k * 1000 % 20000), .BufferPtr = Ptr(k), .Payload = DoublesLE({double(k)})});
    }
    static std::string Frames(size_t from, size_t to) {
        std::string bytes;
        for (size_t k = from; k < to; ++k) bytes += Frame(k);
        return bytes;
    }
    static std::string Resume(size_t k) { return std::string("\x04s", 2) + BigEndian32(Ptr(k)); }
};

const std::string CHardFeatureRequest("\x85"
                                      "Ei\x05",
                                      4);

size_t CountSent(const EmulatedUsbDevice& dev, const std::string& cmd) {
    const auto out = dev.Out(CEspOut);
    return size_t(std::count(out.begin(), out.end(), Entry(cmd)));
}

class UsbEspRecovery : public UsbRecovery {
protected:
    // An ESP counter opened; its version and frames 0 to 4 read, then the answer given, if
    // any, taken; then unplugged until the host is told, and plugged in again.
    void StreamUnplugAndReplug(EmulatedUsbDevice*& dev, int32_t& id, const std::string& answer = std::string()) {
        dev = &UsbEmulation::Add(EspCdcRecord("ESP1_Bench"));
        id = Open("Bench");
        ASSERT_GE(id, 0) << OpenText;
        dev->PushIn(CIn, EspRing::Version() + EspRing::Frames(0, 5));
        ASSERT_TRUE(ReadUntilData(id, 5)) << Log(id);
        if (!answer.empty()) {
            dev->PushIn(CIn, answer);
            ASSERT_TRUE(ReadUntil(id, [&] { return Log(id).find("HardFeature Received 0x") != std::string::npos; }))
                << Log(id);
        }
        ASSERT_NO_FATAL_FAILURE(UnplugAndReadUntilGone(*dev, id));
        dev->Replug();
    }
    // Plays one schedule of the counter model: the frames before the hold read by every
    // source, the cable pulled between two frames and plugged in again, the counter run
    // until every source reads well past the pull, then what each read checked against
    // what the counter sent. Its sources are left open (ids) for the caller to close.
    void RunModelSchedule(const EspSchedule& s, std::vector<int32_t>& ids) {
        using M = EspCounterModel;
        // The library's threads read the scale when they are created, on this thread.
        if (s.UsbSilenceScale) ::setenv("VQ_TEST_USB_SILENCE_SCALE", std::to_string(s.UsbSilenceScale).c_str(), 1);
        EmulatedUsbDevice& dev = UsbEmulation::Add(EspCdcRecord("ESP1_Bench"));
        ids.push_back(Open("Bench"));
        ASSERT_GE(ids[0], 0) << OpenText;
        if (s.Slots == 2) {
            ids.push_back(Open("Bench USERID=2"));
            ASSERT_GE(ids[1], 0) << OpenText;
        }
        M m(s, s.HoldAt());
        std::vector<std::vector<std::string>> read(ids.size());
        std::vector<size_t> newest(ids.size(), 0), frames(ids.size(), 0);
        size_t outSeen = 0;
        bool heard = false;
        bool late = false; // the second source reads nothing (after the replug, as the schedule says)
        auto step = [&] {
            const auto now = M::Clock::now();
            const std::vector<std::string> out = dev.Out(CEspOut);
            for (; outSeen < out.size(); ++outSeen) {
                m.Command(out[outSeen].substr(1), now);
                heard = true;
            }
            if (heard) {
                const std::string bytes = m.Poll(now);
                if (!bytes.empty()) {
                    dev.PushIn(CIn, bytes);
                    if (s.ZeroLength) dev.PushZeroLengthPacket(CIn);
                }
            }
            if (late && m.LastSent() >= m.Cut() + s.LateFrames) late = false;
            for (size_t i = 0; i < ids.size(); ++i) {
                if (late && i == 1) continue;
                char line[1024];
                const int32_t r = Lib.Multi_GetReport(ids[i], line);
                const std::string text(line);
                if (text.rfind("7EFFn=", 0) == 0) {
                    ++frames[i];
                    newest[i] = std::max<size_t>(newest[i], std::stoul(text.substr(6)));
                }
                if (!text.empty() && (text.rfind("7EFF", 0) == 0 || r != 1)) read[i].push_back(text);
            }
        };
        auto all = [&](auto pred) {
            for (size_t i = 0; i < ids.size(); ++i)
                if (!pred(i)) return false;
            return true;
        };
        ASSERT_TRUE(WaitUntil([&] {
            step();
            return m.Holding() && all([&](size_t i) { return frames[i] >= 20 / ids.size(); });
        })) << Log(ids[0]);
        ASSERT_TRUE(WaitUntil([&] { return dev.PendingIn(CIn) == 0; }));
        const std::string gone = "No connection to USB device. Please check connector";
        // Pulled, the host told, plugged in again.
        auto pull = [&] {
            const auto told = std::count(read[0].begin(), read[0].end(), gone);
            m.Unplug();
            dev.Unplug();
            ASSERT_TRUE(WaitUntil([&] {
                step();
                return std::count(read[0].begin(), read[0].end(), gone) > told;
            })) << Log(ids[0]);
            dev.Replug();
            m.Plug(M::Clock::now());
            heard = false; // until a command written after the replug (the device keeps the earlier ones)
        };
        late = s.LateFromPull;
        ASSERT_NO_FATAL_FAILURE(pull());
        late = s.LateFrames > 0;
        if (s.PullAgain) {
            // Once its first resume command has come, before it takes.
            ASSERT_TRUE(WaitUntil([&] {
                step();
                return m.ResumeCommands() > 0;
            })) << Log(ids[0]);
            ASSERT_NO_FATAL_FAILURE(pull());
        }
        ASSERT_TRUE(WaitUntil(
            [&] {
                step();
                return m.AtFront() && all([&](size_t i) { return newest[i] >= m.Cut() + 60; });
            },
            40000))
            << Log(ids[0]);
        m.Finish();
        const size_t last = m.LastSent();
        EXPECT_TRUE(WaitUntil([&] {
            step();
            return all([&](size_t i) {
                return newest[i] + ids.size() > last && !read[i].empty() && read[i].back().rfind("7EFFn=", 0) == 0 &&
                       std::stoul(read[i].back().substr(6)) == newest[i];
            });
        }));
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(EspCheckSource(m, uint8_t(i + 1), read[i]), "")
                << "source " << i + 1 << ": " << testing::PrintToString(read[i]) << Log(ids[i]);
    }
    // The frames' numbers as the lines show them (the value k arrives as k / 1000).
    std::vector<long> Numbers() const {
        std::vector<long> numbers;
        for (const std::string& line : Data()) numbers.push_back(std::lround(std::stod(line.substr(5)) * 1000));
        return numbers;
    }
    static std::vector<long> Upto(long count) {
        std::vector<long> numbers;
        for (long k = 0; k < count; ++k) numbers.push_back(k);
        return numbers;
    }
};

} // namespace

// A counter whose data frames bring no time stamps has sent data all the same: unplugged
// and plugged in again it is asked to resume and streams on, instead of being given up as
// a counter that sends no measurement data.
TEST_F(UsbEspRecovery, CounterWithoutTimeStampsIsRecoveredOncePluggedInAgain) {
    EmulatedUsbDevice* dev = nullptr;
    int32_t id = -1;
    ASSERT_NO_FATAL_FAILURE(StreamUnplugAndReplug(dev, id));
    ASSERT_TRUE(ReadUntil(id, [&] { return Sent(*dev, EspRing::Resume(5), CEspOut); })) << Log(id);
    dev->PushIn(CIn, EspRing::Frames(5, 10));
    ASSERT_TRUE(ReadUntilData(id, 10)) << Log(id);
    EXPECT_EQ(Numbers(), Upto(10));
    EXPECT_EQ(std::count(OtherResults.begin(), OtherResults.end(), 9), 0) << testing::PrintToString(Other);
}

// A counter back on the bus sends on from where it is before it takes the resume command,
// then goes back to the address asked for and sends those frames again: each is delivered
// once, and the ones sent again are dropped with a line.
TEST_F(UsbEspRecovery, CounterThatSendsBeforeItIsToldWhereToResumeDeliversNoFrameTwice) {
    EmulatedUsbDevice* dev = nullptr;
    int32_t id = -1;
    ASSERT_NO_FATAL_FAILURE(StreamUnplugAndReplug(dev, id));
    ASSERT_TRUE(ReadUntil(id, [&] {
        return Log(id).find("TVQ_UsbDevice.RecoverFromUSBError: reopened USB:") != std::string::npos;
    })) << Log(id);
    dev->PushIn(CIn, EspRing::Frames(5, 8));
    ASSERT_TRUE(ReadUntil(id, [&] { return Sent(*dev, EspRing::Resume(5), CEspOut); })) << Log(id);
    dev->PushIn(CIn, EspRing::Frames(5, 12));
    ASSERT_TRUE(ReadUntilData(id, 12)) << Log(id);
    // Anything sent twice would come before the last frame.
    EXPECT_EQ(Numbers(), Upto(12)) << Log(id);
    EXPECT_EQ(dev->PendingIn(CIn), 0u);
    EXPECT_EQ(std::count(OtherResults.begin(), OtherResults.end(), 13), 0) << testing::PrintToString(Other);
}

// The hardware-feature request of the opening is not answered before the cable is pulled:
// the reopened connection asks again, and the word is there right after the replug. An
// answer that came before the pull, also the word 0, is not asked for again.
TEST_F(UsbEspRecovery, CounterPulledBeforeTheHardwareFeatureAnswerIsAskedAgain) {
    // The answer (NVS record 'i' 5) in the ring at ptr.
    auto answer = [](uint32_t ptr, uint32_t word) {
        return EncodeTransmitFrame({.Type = 'x',
                                    .Info = uint16_t((5 << 8) | 'i'),
                                    .BufferPtr = ptr,
                                    .Payload = HardFeatureAnswerPayload(word)});
    };
    for (const HardFeatureCase& c : HardFeatureCases()) {
        SCOPED_TRACE(c.Name);
        Good.clear();
        Other.clear();
        EmulatedUsbDevice* dev = nullptr;
        int32_t id = -1;
        ASSERT_NO_FATAL_FAILURE(
            StreamUnplugAndReplug(dev, id, c.AnsweredBefore ? answer(EspRing::Ptr(5), c.Word) : std::string()));
        EXPECT_EQ(CountSent(*dev, CHardFeatureRequest), 1u);
        if (!c.AnsweredBefore) {
            ASSERT_TRUE(ReadUntil(id, [&] { return Sent(*dev, EspRing::Resume(5), CEspOut); })) << Log(id);
            dev->PushIn(CIn, EspRing::Frames(5, 7));
            ASSERT_TRUE(ReadUntil(id, [&] { return CountSent(*dev, CHardFeatureRequest) == 2; })) << Log(id);
            dev->PushIn(CIn, answer(EspRing::Ptr(7), c.Word));
        } else {
            const std::string asked = "TVQ_UsbDevice.RecoverFromUSBError ESP -> read HardFeature";
            const std::string known = "TVQ_UsbDevice.RecoverFromUSBError ESP HardFeature=0x" + HardFeatureHex(c.Word);
            ASSERT_TRUE(ReadUntil(id, [&] {
                const std::string log = Log(id);
                return log.find(asked) != std::string::npos || log.find(known) != std::string::npos;
            })) << Log(id);
            EXPECT_EQ(Log(id).find(asked), std::string::npos);
            EXPECT_EQ(CountSent(*dev, CHardFeatureRequest), 1u);
        }
        EXPECT_TRUE(ReadUntil(id, [&] { return Lib.Multi_GetHardFeature(id) == int32_t(c.Word & 0xFFFF); })) << Log(id);
        for (int32_t i = 0; i < 8; ++i) Lib.Multi_CloseConnection(i);
        UsbEmulation::RemoveAll();
    }
}

namespace {

// The counter model's schedules on the emulated bus (see tests/support/EspCounterModel.h),
// the serial ones and, here only, two sources sharing the counter (slots 1 and 2, the first
// source asking for any slot), blocks ended by zero-length packets, a second pull and a
// counter silent past the thread's silence limit. The counter sends once the host has
// spoken to it (after the replug: the owner's resume command). Every frame sent after the
// last told loss arrives once and in order at its own source; a loss is told by one "Data
// lost!"; nothing is told where nothing was lost.
//
// A schedule keeps well clear of the library's limits on either side, so that a busy machine
// does not decide it: a counter that streams on while it waits takes a command within a
// tenth of the resume window (1000 ms) or only three windows after it.
std::vector<EspSchedule> UsbModelSchedules() {
    static std::deque<std::string> names; // of the schedules moved away from a limit
    std::vector<EspSchedule> schedules;
    for (EspSchedule s : EspSchedules()) {
        const int ms = s.ApplyAfterMs < 1000 ? 100 : std::max(s.ApplyAfterMs, 3000);
        if (s.Waiting == EspWhileWaiting::Streams && !s.Restarts && s.ApplyAfterMs > 100 && ms != s.ApplyAfterMs) {
            s.ApplyAfterMs = ms;
            s.Name = names.emplace_back(std::string(s.Name) + ", here after " + std::to_string(ms) + " ms").c_str();
        }
        schedules.push_back(s);
    }
    schedules.push_back({.Name = "two sources, resumes at once", .Slots = 2});
    schedules.push_back(
        {.Name = "two sources, streams on, resumes after 3 s", .ApplyAfterMs = 3000, .Loses = true, .Slots = 2});
    schedules.push_back(
        {.Name = "two sources, restarted above", .Restarts = true, .RestartOffset = 0x401, .Loses = true, .Slots = 2});
    // The second source comes back late: its frames meanwhile wait for it on the thread,
    // and the frame at the resume address (its own) ends the first source's resume. Past
    // what the thread holds for it (256 frames), it alone is told of the loss.
    schedules.push_back({.Name = "two sources, the second back late, resumes at once", .Slots = 2, .LateFrames = 60});
    schedules.push_back({.Name = "two sources, the second back late, streams on, resumes after 100 ms",
                         .ApplyAfterMs = 100,
                         .Slots = 2,
                         .LateFrames = 200});
    schedules.push_back({.Name = "two sources, the second back late, restarted above",
                         .Restarts = true,
                         .RestartOffset = 0x401,
                         .Loses = true,
                         .Slots = 2,
                         .LateFrames = 200});
    schedules.push_back({.Name = "two sources, the second back after more than its hold",
                         .Slots = 2,
                         .LateFrames = 700,
                         .LateLoses = true});
    // The second source reads nothing from the pull on: the first reopens, and the second
    // finds the ended thread its own and comes back into the first one's new thread.
    schedules.push_back({.Name = "two sources, the second away from the pull, resumes at once",
                         .Slots = 2,
                         .LateFrames = 60,
                         .LateFromPull = true});
    schedules.push_back({.Name = "two sources, the second away from the pull, restarted above",
                         .Restarts = true,
                         .RestartOffset = 0x401,
                         .Loses = true,
                         .Slots = 2,
                         .LateFrames = 60,
                         .LateFromPull = true});
    schedules.push_back({.Name = "zero-length packets, resumes after 100 ms", .ApplyAfterMs = 100, .ZeroLength = true});
    // Pulled again while the resume command is awaited: asked again, nothing lost.
    schedules.push_back({.Name = "pulled again before the command takes, silent, then resumes",
                         .ApplyAfterMs = 300,
                         .Waiting = EspWhileWaiting::Silent,
                         .PullAgain = true});
    schedules.push_back({.Name = "two sources, pulled again before the command takes, then resumes",
                         .ApplyAfterMs = 300,
                         .Waiting = EspWhileWaiting::Silent,
                         .Slots = 2,
                         .PullAgain = true});
    // Silent after the replug for 5 s, past the thread's silence limit (3 s here) and well
    // before the resume's time-out (7 s): the library resets it and tells the loss, and the
    // stream goes on from its new ring; on a machine too busy to end the thread first, it
    // resumes without loss.
    schedules.push_back({.Name = "silent past the silence limit, then resumes",
                         .ApplyAfterMs = 5000,
                         .Waiting = EspWhileWaiting::Silent,
                         .UsbSilenceScale = 1});
    return schedules;
}

const std::vector<EspSchedule>& UsbSchedulesTable() {
    static const std::vector<EspSchedule> table = UsbModelSchedules();
    return table;
}

// The parameter is the schedule's row in the table.
class UsbEspModel : public UsbEspRecovery, public testing::WithParamInterface<size_t> {
protected:
    const EspSchedule& Row() const { return UsbSchedulesTable()[GetParam()]; }
    void TearDown() override {
        if (Row().UsbSilenceScale) ::setenv("VQ_TEST_USB_SILENCE_SCALE", "20", 1);
        UsbEspRecovery::TearDown();
    }
};

// One entry per schedule: a schedule that fails shows by its name, within its own bounded
// waits.
TEST_P(UsbEspModel, Schedule) {
    SCOPED_TRACE(Row().Name);
    std::vector<int32_t> ids;
    RunModelSchedule(Row(), ids);
}

std::string ScheduleTestName(const testing::TestParamInfo<size_t>& info) {
    std::string name;
    for (const char* c = UsbSchedulesTable()[info.param].Name; *c; ++c) {
        if (std::isalnum(uint8_t(*c))) name += *c;
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(CounterModel, UsbEspModel, testing::Range(size_t(0), UsbSchedulesTable().size()),
                         ScheduleTestName);

int main(int argc, char** argv) { return RunUsbHostTests(argc, argv); }

// A zero-length packet that the host's read gets alone (the counter's transfer filled the
// read, or the counter sent nothing else) is traffic, not an empty read, on an ESP counter
// too: 650 of them do not close it for silence (the 31st empty read would, the 601st in the
// test flavour), and its frames behind arrive.
TEST_F(UsbEspRecovery, ZeroLengthPacketsAreNoSilence) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(EspCdcRecord("ESP1_Bench"));
    const int32_t id = Open("Bench");
    ASSERT_GE(id, 0) << OpenText;
    dev.PushIn(CIn, EspRing::Version() + EspRing::Frames(0, 2));
    ASSERT_TRUE(ReadUntilData(id, 2)) << Log(id);
    for (int i = 0; i < 650; ++i) dev.PushZeroLengthPacket(CIn);
    dev.PushIn(CIn, EspRing::Frames(2, 4));
    ASSERT_TRUE(ReadUntil(id, [&] { return Data().size() >= 4 || !Other.empty(); })) << Log(id);
    EXPECT_EQ(Numbers(), Upto(4));
    EXPECT_TRUE(Other.empty()) << testing::PrintToString(Other) << testing::PrintToString(OtherResults);
}
