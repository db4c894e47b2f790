// The USB receive/command thread on the real libusb against emulated counters, seen from
// its connections: empty reads and the end of a silent device, the ESP stream's start and
// format errors, and the rejection of commands of a refused connection.
#include "transports/VQ_UsbThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "UsbEmulation.h"
#include "UsbUnitMain.h"
#include "devices/VQ_TransmitReport.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_UsbDevice.h"

using namespace vq;
using namespace vqtest;

namespace {

// The endpoint that each test pushes the counters' incoming data onto, for the thread to read;
// commands from the host are read back from endpoint 0x02.
constexpr uint8_t CIn = 0x82;

// Fixture for every test here: it skips the test when the process runs without USB emulation, and
// after the test it removes all emulated devices and checks that no USB thread is left.
class UsbThread : public testing::Test {
protected:
    void SetUp() override {
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
    }
    void TearDown() override {
        UsbEmulation::RemoveAll();
        EXPECT_EQ(UsbThreadListCount(), 0) << "a test left a USB thread behind";
    }
    // Builds a connection from a record's VID, PID, serial number, product and manufacturer; the
    // user defaults to 255, and the refused-connection test passes 2 for its second connection.
    std::shared_ptr<TVQ_UsbDevice> Connection(const UsbDeviceRecord& r, uint8_t user = 255) {
        auto d = std::make_shared<TVQ_UsbDevice>(Log.Index(), 1, nullptr, false, VQ_CDC, std::string(), r.VID, r.PID,
                                                 r.Serialnumber, r.Product, r.Manufacturer);
        d->SetUserID(user);
        return d;
    }
    LogCapture Log;
};

} // namespace

// The Coldfire thread allows five empty reads, each logged and ignored. The sixth ends the thread
// with code 110 and the "nothing received" text, so the log holds exactly five " -> ignore" lines,
// the last with count 5.
TEST_F(UsbThread, SilentColdfireEndsAtTheSixthEmptyReadWithATimeout) {
    const UsbDeviceRecord r = ColdfireCdcRecord("1A2B_Lab");
    UsbEmulation::Add(r);
    auto d = Connection(r);
    std::string text;
    ASSERT_TRUE(d->OpenPort(text)) << text;
    const auto t = d->Thread();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->TimeoutLimit(), 5);
    // A device that never sends has to run through all six reads, which is why this wait is long.
    ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }, 20000));
    EXPECT_EQ(t->ErrorCode(), 110);
    EXPECT_EQ(t->ErrorText(), "ReadCDCBlock: nothing received, terminate Thread");
    EXPECT_EQ(Log.CountOf(" -> ignore"), 5u);
    EXPECT_TRUE(Log.Contains("ReadCDCBlock: timeout count =5 -> ignore"));
    // The connection finds the ended thread when it looks, and leaves it; a counter that
    // fell silent is not recovered.
    EXPECT_TRUE(d->CheckDeviceClosed());
    // The ended thread surfaces as a write error. The connection then drops its thread pointer and
    // closes the port without logging a recovery attempt.
    EXPECT_EQ(d->GetDeviceError(), VQ_WriteError);
    EXPECT_EQ(d->GetLastError(), "Writing to USB device failed: timeout");
    EXPECT_FALSE(Log.Contains("RecoverFromUSBError"));
    EXPECT_EQ(d->Thread(), nullptr);
    EXPECT_FALSE(d->PortIsOpened());
}

// The first push starts five bytes into a frame and then repeats the whole frame. The thread only
// logs the leading part it skips, so the buffer ends up holding exactly one copy of the first
// frame.
TEST_F(UsbThread, EspStreamSkipsALeadingPartQuietlyAndReportsLaterGarbageBeforeTheNextFrame) {
    const UsbDeviceRecord r = EspCdcRecord("ESP1_Bench");
    EmulatedUsbDevice& dev = UsbEmulation::Add(r);
    auto d = Connection(r);
    std::string text;
    ASSERT_TRUE(d->OpenPort(text)) << text;
    const std::string first = EncodeTransmitFrame(TransmitFrame{.UserID = 1, .Payload = DoublesLE({1.0})});
    const std::string second =
        EncodeTransmitFrame(TransmitFrame{.BufferPtr = 6, .UserID = 1, .Payload = DoublesLE({2.0})});
    dev.PushIn(CIn, first.substr(5) + first); // the stream begins inside a frame
    ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer().GetCount() == first.size(); }));
    EXPECT_TRUE(Log.Contains("TVQ_UsbThread.ReadESP first receive: skip "));
    EXPECT_EQ(d->ReceiveBuffer().ReadAnsiString(first.size()), first);

    // Twenty stray bytes sent after the stream has started are not skipped silently. They come out
    // as an error report (Info 0x7F21, a "Magic error" text) placed in the buffer just ahead of
    // the second frame, and FrameSize splits the two apart.
    dev.PushIn(CIn, std::string(20, 'g') + second);
    TTransmitReport message;
    ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer().GetCount() > second.size(); }));
    const std::string got = d->ReceiveBuffer().ReadAnsiString(d->ReceiveBuffer().GetCount());
    ASSERT_TRUE(message.FromBytes(got));
    EXPECT_EQ(message.Info, 0x7F21);
    EXPECT_NE(message.GetPayloadText().find("Input data format error: Magic error in "), std::string::npos);
    EXPECT_EQ(got.substr(message.FrameSize()), second);
    // The connection takes its CF user ID from the UserID of the frames it received.
    EXPECT_EQ(d->GetCFUserID(), 1);
    EXPECT_TRUE(d->ClosePort());
}

TEST_F(UsbThread, LowLevelLinesFollowTheConnectionsFlag) {
    // Each pass runs with one value of the LowLevel flag, and Log.Mark limits the checks to lines
    // logged during that pass. The low-level lines must appear only when the flag is on.
    for (const bool lowLevel : {false, true}) {
        SCOPED_TRACE(lowLevel ? "LowLevel on" : "LowLevel off");
        const size_t mark = Log.Mark();
        auto logged = [&](const std::string& s) { return Log.Since(mark).find(s) != std::string::npos; };
        // A connection to a counter made from r, opened with the LowLevel flag of this pass.
        auto open = [&](const UsbDeviceRecord& r, EmulatedUsbDevice*& dev, std::shared_ptr<TVQ_UsbDevice>& d) {
            dev = &UsbEmulation::Add(r);
            d = Connection(r);
            d->SetLowLevelLog(lowLevel);
            std::string text;
            // A failed ASSERT only returns from this lambda, so each call is wrapped in
            // ASSERT_NO_FATAL_FAILURE to stop the test.
            ASSERT_TRUE(d->OpenPort(text)) << text;
        };
        {
            EmulatedUsbDevice* dev = nullptr;
            std::shared_ptr<TVQ_UsbDevice> d;
            ASSERT_NO_FATAL_FAILURE(open(ColdfireCdcRecord("1A2B_Lab"), dev, d));
            dev->PushIn(CIn, EncodeCdcBlock(CdcBlock{.WritePtr = 0x100, .Payload = "abc"}));
            ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer().GetCount() == 3; }));
            EXPECT_EQ(logged("ReadCDCBlock: Header-Block lesen (64) = BFBFBFBF"), lowLevel);
            EXPECT_EQ(logged("### CDC-Header-Block: "), lowLevel);
            EXPECT_EQ(logged("### userid="), lowLevel);
            EXPECT_EQ(logged("### ReadCDCBlock: CF-UserBuffer amount "), lowLevel);
            // 616263 is the payload "abc" in hex, and the 3 is its length; three bytes arriving in
            // the buffer shows the block was read.
            EXPECT_EQ(logged("### ReadCDCBlock (3): 616263"), lowLevel);
            EXPECT_TRUE(d->ClosePort());
            // Removing the Coldfire device here means the ESP block below opens only its own
            // device.
            UsbEmulation::RemoveAll();
        }
        {
            EmulatedUsbDevice* dev = nullptr;
            std::shared_ptr<TVQ_UsbDevice> d;
            ASSERT_NO_FATAL_FAILURE(open(EspCdcRecord("ESP1_Bench"), dev, d));
            const std::string frame = EncodeTransmitFrame(TransmitFrame{.UserID = 1, .Payload = DoublesLE({1.0})});
            dev->PushIn(CIn, frame);
            ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer().GetCount() == frame.size(); }));
            EXPECT_EQ(logged("TVQ_UsbThread.ReadESP Buffer BytesRead="), lowLevel);
            // The dump line holds the frame's length and the whole frame in hex.
            EXPECT_EQ(logged("TVQ_UsbThread.ReadESP(" + std::to_string(frame.size()) + "): " + StrToHex(frame)),
                      lowLevel);
            EXPECT_TRUE(d->ClosePort());
            UsbEmulation::RemoveAll();
        }
    }
}

// Once the device refuses b, b's queued commands are drained. The one starting with 0x21 is only
// logged as rejected, while the 0xBE one still goes out, with a leading 0x02 byte.
TEST_F(UsbThread, RefusedConnectionSendsOnlyItsUserRequests) {
    const UsbDeviceRecord r = EspCdcRecord("ESP1_Bench");
    EmulatedUsbDevice& dev = UsbEmulation::Add(r);
    auto a = Connection(r);
    std::string text;
    ASSERT_TRUE(a->OpenPort(text)) << text;
    ASSERT_TRUE(dev.WaitOut(0x02, 2)); // opening command and hardware-feature request
    auto b = Connection(r, 2);
    ASSERT_TRUE(b->OpenPort(text)) << text;
    ASSERT_TRUE(dev.WaitOut(0x02, 3));
    // a takes slot 1 with the first frame; status 254 then refuses the next waiting one, b.
    dev.PushIn(CIn, EncodeTransmitFrame(TransmitFrame{.UserID = 1, .Payload = DoublesLE({1.0})}));
    // Slot 1 must belong to a before the status frame is pushed, so that the refusal falls on b.
    ASSERT_TRUE(WaitUntil([&] { return a->GetCFUserID() == 1; }));
    dev.PushIn(CIn, EncodeTransmitFrame(TransmitFrame{.Type = 's', .Info = 254, .UserID = 1}));
    ASSERT_TRUE(WaitUntil([&] { return b->TooManyUsers(); }));
    const size_t before = dev.Out(0x02).size();
    // DeviceWrite returns true even for the command that will later be rejected.
    EXPECT_TRUE(b->DeviceWrite("\x21"));
    EXPECT_TRUE(b->DeviceWrite(std::string("\xBE\x01", 2)));
    ASSERT_TRUE(dev.WaitOut(0x02, before + 1));
    // A pending count of zero shows both commands were handled, so checking for exactly one new
    // write rules out a late second write.
    ASSERT_TRUE(WaitUntil([&] { return b->GetPendingCmdsCount() == 0; }));
    const std::vector<std::string> out = dev.Out(0x02);
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(out.back(), std::string("\x02\xBE\x01", 3));
    EXPECT_TRUE(Log.Contains("TVQ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: 0121"));
    EXPECT_TRUE(b->ClosePort());
    EXPECT_TRUE(a->ClosePort());
}

// While an open connection still has a reading thread, clearing the local devices leaves the
// libusb context active. Only after the port is closed and the thread list is empty does a second
// clear end the context.
TEST_F(UsbThread, LibUsbEndsAtUnloadOnlyWhenNoThreadHoldsIt) {
    const UsbDeviceRecord r = ColdfireCdcRecord("1A2B_Lab");
    EmulatedUsbDevice& dev = UsbEmulation::Add(r);
    auto d = Connection(r);
    std::string text;
    ASSERT_TRUE(d->OpenPort(text)) << text;
    // The pushed block keeps the thread busy reading when the devices are cleared.
    dev.PushIn(CIn, EncodeCdcBlock(CdcBlock{.WritePtr = 0x100, .Payload = "x"}));
    ClearLocalDevices(); // what the export layer does at unload
    EXPECT_TRUE(LibUsbContextActive()) << "the open connection still reads";
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(UsbThreadListCount(), 0);
    ClearLocalDevices();
    EXPECT_FALSE(LibUsbContextActive());
}

// All tests run on the emulated bus; without it, SetUp skips every test.
int main(int argc, char** argv) { return vqtest::RunOnEmulatedBus(argc, argv); }
