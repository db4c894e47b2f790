// Recovery of USB CDC counters on an emulated USB bus, through the exports: a counter that is
// unplugged is reported as gone, and the next reads after it is plugged in again reopen it
// and ask it to resume after the last second the host has seen. A connection left alone on
// its thread ends and frees the thread as a close would, so the counter opens again later.
// Without the emulation the program exits with 77.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "UsbCounterFrames.h"
#include "UsbEmulation.h"

using namespace vqtest;

namespace {

constexpr uint8_t CIn = 0x82;
constexpr uint8_t COut = 0x03;
constexpr uint32_t CFlagMultiUSB = 0x20;

bool Sent(const EmulatedUsbDevice& dev, const std::string& cmd) {
    const auto out = dev.Out(COut);
    return std::find(out.begin(), out.end(), Entry(cmd)) != out.end();
}

class UsbRecovery : public testing::Test {
protected:
    void SetUp() override {
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
        ASSERT_TRUE(Lib.Loaded()) << Lib.Error();
    }
    void TearDown() override {
        for (int32_t id = 0; id < 8; ++id) Lib.Multi_CloseConnection(id);
        UsbEmulation::RemoveAll();
    }
    int32_t Open(const std::string& conn) {
        const int32_t id = Lib.CreateMultiSource();
        Lib.Multi_SetOutputPath(id, Dir.Str().c_str());
        Lib.Multi_Debug(id, 1, ("usb" + std::to_string(id)).c_str());
        OpenText.clear();
        if (OpenConnection(Lib, id, conn, false, &OpenText) == 1) return id;
        OpenText += "\n" + Log(id);
        return -1;
    }
    std::string OpenText;
    std::string Log(int32_t id) const {
        return ReadFile((Dir.Path() / ("VQ_DLL_LOG_usb" + std::to_string(id) + ".txt")).string());
    }
    // One read; lines of result 1 go to Good, other non-empty lines to Other.
    void ReadOnce(int32_t id) {
        char line[1024];
        const int32_t r = Lib.Multi_GetReport(id, line);
        if (!line[0]) return;
        if (r == 1) Good.emplace_back(line);
        else Other.emplace_back(line);
    }
    bool OtherHas(const std::string& text) const { return std::find(Other.begin(), Other.end(), text) != Other.end(); }
    TempDir Dir;
    HostLib Lib;
    std::vector<std::string> Good, Other;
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

        dev.Unplug();
        ASSERT_TRUE(WaitUntil(
            [&] {
                ReadOnce(id);
                return OtherHas("No connection to USB device. Please check connector");
            },
            20000))
            << Log(id);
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

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const bool emulated = UsbEmulation::Start();
    const int rc = RUN_ALL_TESTS();
    UsbEmulation::Stop();
    if (!emulated) return 77;
    return rc;
}
