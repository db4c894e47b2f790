// HID counter connections on the real libusb against emulated counters, seen from inside:
// the HID thread's suspend and resume, its hold during a recovery, restarting it, the
// reports it drops or ignores, and the tool-mode reads and writes of the host thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "FrameEncoder.h"
#include "HidReports.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "UsbEmulation.h"
#include "UsbUnitMain.h"
#include "transports/VQ_HidThread.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_UsbDevice.h"

using namespace vq;
using namespace vqtest;

namespace {

// Endpoint that the emulated counter's input reports are queued on and that PendingIn counts.
constexpr uint8_t CIn = 0x81;

// Builds a framed report with a 32-bit big-endian payload. Different n give different frames, so
// the ring text shows which reports were kept and in what order.
std::string Stamp(uint32_t n) { return EncodeUsbReportFrame(UsbFrame{.Id = 0x7015, .Payload = HidBigEndian32(n)}); }

// Collects the data of the recorded control requests of the one kind the filter picks, in sending
// order. Index 0 is the report written on opening and index 1 the next command.
std::vector<std::string> OutputReports(const EmulatedUsbDevice& dev) {
    std::vector<std::string> out;
    for (const auto& c : dev.Controls())
        if (c.RequestType == 0x21 && c.Request == 0x09) out.push_back(c.Data);
    return out;
}

// What the ring holds for the reader (a report of thrown-away data taken first).
std::string RingText(TVQ_UsbDevice& d) {
    d.CheckBufferCleared();
    std::string s;
    const size_t n = d.ReceiveBuffer().GetCount();
    if (n) d.PeekData(int32_t(n), s);
    return s;
}

class HidDevice : public testing::Test {
protected:
    void SetUp() override {
        // The fixture needs the emulated bus that main sets up; without it each test is skipped,
        // not failed.
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
        Dev = &UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
        const UsbDeviceRecord& r = Dev->Record();
        D = std::make_shared<TVQ_UsbDevice>(Log.Index(), 1, nullptr, false, VQ_HID, std::string(), r.VID, r.PID,
                                            r.Serialnumber, r.Product, r.Manufacturer);
    }
    void TearDown() override {
        // The port is closed before the device is dropped and the emulated counters are removed,
        // so the connection ends while its counter still exists.
        if (D) D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
    void OpenAndWaitSuspended() {
        std::string text;
        ASSERT_TRUE(D->OpenPort(text)) << text;
        ASSERT_TRUE(D->HidThread());
        // The counter sends nothing after opening, so the thread suspends itself; this waits for
        // that with 20000 as the limit.
        ASSERT_TRUE(WaitUntil([&] { return D->HidThread()->Suspended(); }, 20000));
    }
    // Waits until the thread took everything queued and suspended after the silence behind.
    bool Drained() {
        // Both conditions are needed: an empty endpoint alone could still mean the thread is
        // handling the last report.
        return WaitUntil([&] { return Dev->PendingIn(CIn) == 0 && D->HidThread()->Suspended(); }, 20000);
    }
    LogCapture Log;
    EmulatedUsbDevice* Dev = nullptr;
    std::shared_ptr<TVQ_UsbDevice> D;
};

} // namespace

TEST_F(HidDevice, SilentCounterSuspendsTheThreadAndTheNextCommandResumesIt) {
    OpenAndWaitSuspended();
    EXPECT_TRUE(Log.Contains("################### HIDThread.Suspend ####################"));
    // Opening wrote exactly one output report, the one carrying 0x01.
    EXPECT_EQ(OutputReports(*Dev), std::vector<std::string>{HidOutputReports("\x01")});
    // Suspended, it reads nothing: data waits in the device.
    Dev->PushIn(CIn, HidInputReport(Stamp(1), 10, 10));
    // The report pushed above stays in the device until this command resumes the thread, which is
    // checked right after DeviceWrite returns.
    ASSERT_TRUE(D->DeviceWrite("\x21"));
    EXPECT_FALSE(D->HidThread()->Suspended()) << "running from the command on";
    ASSERT_TRUE(Dev->WaitControls(2));
    EXPECT_EQ(OutputReports(*Dev)[1], HidOutputReports("\x21"));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(RingText(*D), Stamp(1));
}

TEST_F(HidDevice, HeldThreadRefusesToResumeUntilReleased) {
    OpenAndWaitSuspended();
    const auto t = D->HidThread();
    // While the thread is held, the command is not sent: it stays counted as pending and the
    // thread stays suspended.
    ASSERT_TRUE(t->Hold());
    ASSERT_TRUE(D->DeviceWrite("\x21"));
    EXPECT_TRUE(t->Suspended());
    EXPECT_EQ(D->GetPendingCmdsCount(), 1);
    EXPECT_TRUE(Log.Contains("### HIDThread.Resume refused: recovery running ###"));
    // Releasing lets the held command go out as the second control request.
    t->Release();
    ASSERT_TRUE(Dev->WaitControls(2));
    EXPECT_EQ(OutputReports(*Dev)[1], HidOutputReports("\x21"));
    // A recovery never starts under a running thread.
    std::atomic<bool> stop{false};
    // Keeps about 1024 reports waiting, so the thread never goes silent and suspends while the
    // recovery is asked for.
    std::thread pusher([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            if (Dev->PendingIn(CIn) < 1024) Dev->PushIn(CIn, HidInputReport(Stamp(n), n, n));
            else std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return !t->Suspended(); }));
    // The thread is running, so the recovery must cancel: the cancel line is logged and the
    // recovery banner never is.
    D->RecoverFromUSBError();
    stop.store(true);
    pusher.join();
    EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.RecoverFromUSBError cancel: HID thread runs"));
    EXPECT_FALSE(Log.Contains("##### TVQ_UsbDevice.RecoverFromUSBError     ###"));
}

TEST_F(HidDevice, StartingTheThreadAgainStopsAndJoinsTheRunningOne) {
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            if (Dev->PendingIn(CIn) < 1024) Dev->PushIn(CIn, HidInputReport(Stamp(n), n, n));
            else std::this_thread::yield();
        }
    });
    std::string text;
    ASSERT_TRUE(D->OpenPort(text)) << text;
    const auto old = D->HidThread();
    // Data in the ring proves the first thread is running and reading before it is replaced.
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() > 0; }));
    ASSERT_FALSE(old->Suspended());
    // Starting again while a thread runs must finish the old body and join it before a new thread
    // object takes its place.
    D->StartHIDThread();
    EXPECT_TRUE(old->BodyFinished());
    EXPECT_FALSE(old->Running()) << "joined";
    EXPECT_NE(D->HidThread(), old);
    stop.store(true);
    pusher.join();
    EXPECT_TRUE(Log.Contains("UsbDevice.HIDCloseThread: HIDThread.Free"));
}

TEST_F(HidDevice, MalformedReportIsDroppedAndTheRingKeepsWhatItHolds) {
    OpenAndWaitSuspended();
    Dev->PushIn(CIn, HidInputReport(Stamp(1), 10, 10));
    // This report is dropped on its own; the reports on both sides still reach the ring, and no
    // empty-report message is logged for it.
    Dev->PushIn(CIn, HidInputReport("", 0, 0, 3)); // usb_len 3: no count can be taken from it
    Dev->PushIn(CIn, HidInputReport(Stamp(2), 20, 20));
    ASSERT_TRUE(D->DeviceWrite("\x21"));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(RingText(*D), Stamp(1) + Stamp(2));
    EXPECT_TRUE(Log.Contains("################### HIDReadReport: malformed report, usb_len=3"));
    EXPECT_FALSE(Log.Contains("Null-String empfangen"));
}

TEST_F(HidDevice, StreamStartCommandIgnoresDataUntilAnEmptyReport) {
    OpenAndWaitSuspended();
    // A command starting with 0x82 makes the thread discard data until a report with no data
    // arrives. WaitControls makes sure it was sent before data is pushed.
    ASSERT_TRUE(D->DeviceWrite(std::string("\x82\x01", 2)));
    ASSERT_TRUE(Dev->WaitControls(2));
    Dev->PushIn(CIn, HidInputReport(Stamp(1), 10, 10));
    Dev->PushIn(CIn, HidInputReport("", 10, 10)); // the stream was interrupted
    Dev->PushIn(CIn, HidInputReport(Stamp(2), 20, 20));
    ASSERT_TRUE(Drained());
    // Stamp(1) came before the empty report and was discarded; Stamp(2) came after it and was
    // kept.
    EXPECT_EQ(RingText(*D), Stamp(2));
    EXPECT_TRUE(Log.Contains("### HIDThread: IgnoreDataUntilStreamInterrupted ###"));
    EXPECT_TRUE(Log.Contains("################### HIDThread: IgnoreDataUntilStreamInterrupted (10): "));
    EXPECT_TRUE(Log.Contains("################### HIDThread: Reset IgnoreDataUntilStreamInterrupted"));
    // 0x85 commands start no ignore period.
    ASSERT_TRUE(D->DeviceWrite(std::string("\x85\x20", 2)));
    Dev->PushIn(CIn, HidInputReport(Stamp(3), 30, 30));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(RingText(*D), Stamp(2) + Stamp(3));
}

TEST_F(HidDevice, CounterJumpIsLoggedAndTheDataKept) {
    // Low-level logging is switched on before opening, for the counter-jump line checked below.
    D->SetLowLevelLog(true);
    OpenAndWaitSuspended();
    Dev->PushIn(CIn, HidInputReport(Stamp(1), 10, 10));
    Dev->PushIn(CIn, HidInputReport(Stamp(2), 0x64, 0x64)); // should have been 20
    ASSERT_TRUE(D->DeviceWrite("\x21"));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(RingText(*D), Stamp(1) + Stamp(2));
    // The old count 10 shows as 000A and the new one as 00000064, and both reports still reach the
    // ring.
    EXPECT_TRUE(Log.Contains("################### unexpected counter! old=000A neu=00000064 #####################"))
        << Log.Text();
}

TEST_F(HidDevice, ToolModeReadsAndWritesReportsOnTheCallingThread) {
    D->SetContextTool(true);
    std::string text;
    ASSERT_TRUE(D->OpenPort(text)) << text;
    // In tool mode opening starts no HID thread; reads and writes run on the caller.
    EXPECT_EQ(D->HidThread(), nullptr);
    ASSERT_EQ(OutputReports(*Dev), std::vector<std::string>{HidOutputReports(std::string("\x85\x10", 2))});
    // 200 bytes: two reports, the length byte 200, the bytes and 55 zero bytes.
    ASSERT_TRUE(D->HIDWrite(std::string(200, 'w')));
    const auto out = OutputReports(*Dev);
    // One report for opening plus two for the data: 1 length byte, 200 data bytes and 55 zeros
    // make 256 bytes over the two reports.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1] + out[2], HidOutputReports(std::string(200, 'w')));
    // Ten bytes of a report of thirty: the other twenty are dropped.
    Dev->PushIn(CIn, HidInputReport(std::string(30, 'a'), 30, 30));
    Dev->PushIn(CIn, HidInputReport("bc", 32, 32));
    // Each HIDDirectRead takes one report and returns at most the requested 10 bytes, dropping the
    // rest, so the second call starts on the next report.
    EXPECT_EQ(D->HIDDirectRead(10), std::string(10, 'a'));
    EXPECT_EQ(D->HIDDirectRead(10), "bc");
}

// Runs the tests on the emulated USB bus that SetUp checks for.
int main(int argc, char** argv) { return vqtest::RunOnEmulatedBus(argc, argv); }
