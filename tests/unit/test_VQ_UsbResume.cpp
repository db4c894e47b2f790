// Recovery of USB CDC connections on the real libusb against emulated counters, seen from
// the connection: the resume command each state of a connection asks for, an ESP stream
// that goes on where it was asked to or is reported as lost, the recovery count, a failed
// reopening and the time a resume may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "UsbCounterFrames.h"
#include "UsbEmulation.h"
#include "UsbUnitMain.h"
#include "core/App_Tools.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_UsbDevice.h"
#include "transports/VQ_UsbThreadTesting.h"

using namespace vq;
using namespace vqtest;

namespace {

// What a test lets happen once a recovery has reopened the device, before it asks for the
// resume (the library calls the hook below on the recovering thread).
std::mutex GReopenedLock;
std::function<void()> GReopened;
// The same once the recovery has queued its resume command, before it ends.
std::function<void()> GResumeAsked;

void RunHook(const std::function<void()>& hook) {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> g(GReopenedLock);
        f = hook;
    }
    if (f) f();
}

} // namespace

void vq::testing::UsbReopenedForRecovery() { RunHook(GReopened); }
void vq::testing::UsbResumeAskedForRecovery() { RunHook(GResumeAsked); }

namespace {

constexpr uint8_t CIn = 0x82;
constexpr uint8_t CColdfireOut = 0x03;
constexpr uint8_t CEspOut = 0x02;
constexpr uint32_t CFlagMultiUSB = 0x20; // a Coldfire block's shared-use flag

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// An ESP data frame of a user (slot 1 by default) at buffer pointer ptr; the next one
// starts at ptr + 6.
std::string EspFrame(uint32_t ptr, double value, uint8_t user = 1) {
    return EncodeTransmitFrame(TransmitFrame{.BufferPtr = ptr, .UserID = user, .Payload = DoublesLE({value})});
}

class UsbResume : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
    }
    void TearDown() override {
        if (D) D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
        EXPECT_EQ(UsbThreadListCount(), 0) << "a test left a USB thread behind";
    }
    // Plugs the counter in and opens a connection to it.
    void Open(const UsbDeviceRecord& r, uint8_t user = 255, bool tool = false, int32_t readTimeoutMs = 0) {
        Dev = &UsbEmulation::Add(r);
        D = std::make_shared<TVQ_UsbDevice>(Log.Index(), 1, nullptr, false, VQ_CDC, std::string(), r.VID, r.PID,
                                            r.Serialnumber, r.Product, r.Manufacturer);
        D->SetUserID(user);
        D->SetContextTool(tool);
        if (readTimeoutMs) D->SetReadTimeoutMs(readTimeoutMs);
        std::string text;
        ASSERT_TRUE(D->OpenPort(text)) << text;
        // The opening commands are out before a test counts the commands.
        ASSERT_TRUE(WaitUntil([&] { return D->GetPendingCmdsCount() == 0 && !Dev->Out(Out()).empty(); }));
        // What the source marks on the first time stamp report: the counter sends data.
        D->SetReceivedSec(1);
    }
    // An ESP counter shared by a second connection, b, on slot 2; each has read its first
    // frame (slot 1 at place 0, slot 2 at place 6).
    void OpenEspSharedWithSlot2(std::shared_ptr<TVQ_UsbDevice>& b) {
        Open(EspCdcRecord("ESP1_Bench"));
        b = Attach(2);
        const std::string first = EspFrame(6, 2.0, 2);
        Dev->PushIn(CIn, EspFrame(0, 1.0) + first);
        ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == first.size(); }));
        EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(first.size()), first);
    }
    // An ESP counter as OpenEspSharedWithSlot2, or a Coldfire counter with the shared-use
    // flag whose slot 2 connection b has read its first block.
    void OpenSharedWithSlot2(bool esp, std::shared_ptr<TVQ_UsbDevice>& b) {
        if (esp) return OpenEspSharedWithSlot2(b);
        Open(ColdfireCdcRecord("1A2B_Lab"));
        Dev->PushIn(CIn, Block(1, "abc", CFlagMultiUSB));
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == 3; }));
        b = Attach(2);
        Dev->PushIn(CIn, Block(2, "de", CFlagMultiUSB));
        ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == 2; }));
        b->ReceiveBuffer().Clear();
    }
    // A further connection to the opened counter.
    std::shared_ptr<TVQ_UsbDevice> Attach(uint8_t user) {
        const UsbDeviceRecord& r = Dev->Record();
        auto d = std::make_shared<TVQ_UsbDevice>(Log.Index(), 2, nullptr, false, VQ_CDC, std::string(), r.VID, r.PID,
                                                 r.Serialnumber, r.Product, r.Manufacturer);
        d->SetUserID(user);
        std::string text;
        EXPECT_TRUE(d->OpenPort(text)) << text;
        EXPECT_TRUE(WaitUntil([&] { return d->GetPendingCmdsCount() == 0; }));
        d->SetReceivedSec(1);
        return d;
    }
    uint8_t Out() const { return D->PeerType() == ptESP ? CEspOut : CColdfireOut; }
    // Frames of slot 1 from ptr on, one at a time as the device takes them, until the
    // connection is told that the resume failed.
    bool PushUntilResumeFailed(uint32_t& ptr) {
        return WaitUntil(
            [&] {
                if (Dev->PendingIn(CIn) == 0) {
                    Dev->PushIn(CIn, EspFrame(ptr, 9.0));
                    ptr += 6;
                }
                return D->GetDeviceError() == VQ_Err_Reconnected;
            },
            20000);
    }
    // Opens an ESP counter whose first three frames (places 0, 6, 12) the host has read.
    void OpenEspAndReadThreeFrames() {
        Open(EspCdcRecord("ESP1_Bench"));
        const std::string first = EspFrame(0, 1.0) + EspFrame(6, 2.0) + EspFrame(12, 3.0);
        Dev->PushIn(CIn, first);
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == first.size(); }));
        EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(first.size()), first);
    }
    // A failed transfer ends the connection's thread.
    void BreakThread() {
        const auto t = D->Thread();
        ASSERT_TRUE(t);
        Dev->InjectInStatus(CIn, CUrbProtocol);
        ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }, 20000));
    }
    // The commands the counter received from index from on.
    std::vector<std::string> OutFrom(size_t from) const {
        const std::vector<std::string> out = Dev->Out(Out());
        return from < out.size() ? std::vector<std::string>(out.begin() + std::ptrdiff_t(from), out.end())
                                 : std::vector<std::string>();
    }
    LogCapture Log;
    EmulatedUsbDevice* Dev = nullptr;
    std::shared_ptr<TVQ_UsbDevice> D;
};

} // namespace

TEST_F(UsbResume, ResumeCommandFollowsPeerFirmwareSlotAddressAndMode) {
    struct Case {
        const char* name;
        bool esp;
        bool tool;
        int32_t firmware;
        uint8_t user; // the connection's UserID
        uint8_t cf; // the slot the device gave it
        uint32_t repeat;
        int32_t receivedSec;
        std::string resume;
    };
    const std::string addr = BigEndian32(0x00012340);
    const std::vector<Case> cases = {
        {"Coldfire fw 70 slot 1", false, false, 70, 255, 1, 0x12340, 5, std::string("\x85t", 2) + addr},
        {"Coldfire fw 70 slot 2", false, false, 70, 255, 2, 0x12340, 5, std::string("\x85u", 2) + addr},
        {"Coldfire fw 70 slot 3", false, false, 70, 255, 3, 0x12340, 5, std::string("\x85v", 2) + addr},
        {"Coldfire fw 70 slot 4", false, false, 70, 255, 4, 0x12340, 5, std::string("\x85w", 2) + addr},
        {"Coldfire fw 64 no slot", false, false, 64, 255, 255, 0x12340, 5, std::string("\x85t", 2) + addr},
        {"Coldfire fw 60", false, false, 60, 255, 2, 0x12340, 5, std::string("\x85s", 2) + addr},
        {"Coldfire no address", false, false, 70, 255, 1, 0, 0x1234, std::string("\x85r\x34", 3)},
        {"Coldfire tool mode", false, true, 70, 255, 1, 0, 0, std::string("\x85\x10", 2)},
        {"ESP with address", true, false, 0, 255, 1, 0x12340, 5, std::string("\x04s", 2) + addr},
        {"ESP no address slot 3", true, false, 0, 3, 3, 0, 5, std::string("\xBE\x02", 2)},
        {"ESP no address no slot", true, false, 0, 255, 255, 0, 5, std::string("\xBE", 1)},
        {"ESP no address user 2", true, false, 0, 2, 255, 0, 5, std::string("\xBE\x01", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.esp ? EspCdcRecord("ESP1_Bench") : ColdfireCdcRecord("1A2B_Lab"), c.user, c.tool);
        D->SetFirmwareVersionNumber(c.firmware);
        D->SetCFUserID(c.cf);
        D->SetRepeatAddr(int32_t(c.repeat));
        D->SetReceivedSec(c.receivedSec);
        const size_t before = Dev->Out(Out()).size();
        const size_t mark = Log.Mark();
        D->RecoverFromUSBError();
        ASSERT_TRUE(Dev->WaitOut(Out(), before + 1));
        EXPECT_EQ(OutFrom(before), std::vector<std::string>{Entry(c.resume)});
        // An ESP device is asked to resume at once and then gets a second to find its place
        // before the next command.
        if (c.esp && c.repeat != 0) {
            const std::string delay = "SetDelayNextCmdMs 1000";
            ASSERT_TRUE(WaitUntil([&] { return Log.Since(mark).find(delay) != std::string::npos; }));
            const std::string text = Log.Since(mark);
            EXPECT_LT(text.find("SendCommandIntern ok: " + StrToHex(Entry(c.resume))), text.find(delay)) << text;
        }
        EXPECT_TRUE(D->Reconnected());
        EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// The slot asked for again is the one the device gave; without one, the connection's own
// user id, else none (never 255 - 1).
TEST_F(UsbResume, SecondRecoveryWhileTheResumeIsOpenStopsAndRestartsTheSlot) {
    struct Case {
        const char* name;
        uint8_t user;
        uint8_t cf;
        std::string restart;
    };
    for (const Case& c : {Case{"slot 3", 255, 3, std::string("\xBE\x02", 2)},
                          Case{"no slot, user 2", 2, 255, std::string("\xBE\x01", 2)},
                          Case{"no slot, no user", 255, 255, std::string("\xBE", 1)}}) {
        SCOPED_TRACE(c.name);
        Open(ColdfireCdcRecord("1A2B_Lab"), c.user);
        D->SetFirmwareVersionNumber(70);
        D->SetCFUserID(c.cf);
        D->SetRepeatAddr(0x100);
        size_t before = Dev->Out(CColdfireOut).size();
        D->RecoverFromUSBError();
        ASSERT_TRUE(Dev->WaitOut(CColdfireOut, before + 1));
        ASSERT_TRUE(D->Reconnected());
        // No block came: the next recovery takes the resume as failed.
        before = Dev->Out(CColdfireOut).size();
        D->RecoverFromUSBError();
        ASSERT_TRUE(Dev->WaitOut(CColdfireOut, before + 2));
        EXPECT_EQ(OutFrom(before), (std::vector<std::string>{Entry("\x85\x60"), Entry(c.restart)}));
        EXPECT_EQ(D->GetDeviceError(), VQ_Err_Reconnected);
        EXPECT_EQ(D->GetLastError(), "Data lost! Data transfer restarted");
        EXPECT_EQ(D->RepeatAddr(), 0);
        EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd"));
        EXPECT_TRUE(D->Reconnected()) << "the restarted slot is awaited again";
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbResume, EspStreamResumedAtTheExpectedPointerEndsTheResumeWithoutLossOrRepeat) {
    ASSERT_NO_FATAL_FAILURE(OpenEspAndReadThreeFrames());
    EXPECT_EQ(D->RepeatAddr(), 18);

    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(D->Reconnected());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    EXPECT_EQ(OutFrom(before), std::vector<std::string>{Entry(std::string("\x04s", 2) + BigEndian32(18))});

    // The device goes on at the place it was asked for.
    const std::string rest = EspFrame(18, 4.0) + EspFrame(24, 5.0);
    Dev->PushIn(CIn, rest);
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == rest.size(); }));
    EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(rest.size()), rest);
    EXPECT_FALSE(D->Reconnected());
    EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.SetCFBufferAmount: clear flag reconnected"));
    EXPECT_FALSE(Log.Contains("ignore report during reconnect"));
    EXPECT_EQ(D->RepeatAddr(), 30);
}

// Told once: the frame that showed the loss and every frame after it are stored, and the
// resume's time-out has nothing left to wait for.
TEST_F(UsbResume, EspFramesAtAnotherPointerAreDroppedAndAfterASecondReportedAsLoss) {
    Open(EspCdcRecord("ESP1_Bench"));
    const std::string first = EspFrame(0, 1.0);
    Dev->PushIn(CIn, first);
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == first.size(); }));
    D->ReceiveBuffer().Clear();
    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    const auto recovery = Clock::now();
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    ASSERT_EQ(D->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    D->ClearDeviceError(); // as the reader takes it

    // The device sends from elsewhere: dropped.
    Dev->PushIn(CIn, EspFrame(0x400, 9.0));
    ASSERT_TRUE(WaitUntil([&] { return Log.Contains("BufferPtr[1]: ignore report during reconnect"); }));
    // The resume command went out at once; what came within the next second is only
    // dropped.
    if (MsSince(recovery) < 1000) {
        EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
    }
    EXPECT_EQ(D->ReceiveBuffer().GetCount(), 0u);

    // It keeps sending from there: the resume has failed.
    uint32_t ptr = 0x406;
    ASSERT_TRUE(PushUntilResumeFailed(ptr));
    EXPECT_EQ(D->GetLastError(), "Data lost! Data transfer restarted");
    EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.SetReconnectFailed deviceRestarted=False, bufferCleared=False"));
    EXPECT_TRUE(
        Log.Contains("TVQ_UsbDevice.SetReconnectFailed: VQ_Err_Reconnected=Data lost! Data transfer restarted"));
    EXPECT_FALSE(D->Reconnected()) << "the stream goes on from here";
    // What the buffer holds from here on: the stream from the frame that showed the loss,
    // without a hole.
    ASSERT_TRUE(WaitUntil([&] { return Dev->PendingIn(CIn) == 0; }));
    const std::string more = EspFrame(ptr, 10.0) + EspFrame(ptr + 6, 11.0);
    Dev->PushIn(CIn, more);
    EXPECT_TRUE(D->ReceiveBuffer().CheckBufferCleared()) << "what the buffer held before is dropped";
    std::string held;
    ASSERT_TRUE(WaitUntil([&] {
        held += D->ReceiveBuffer().ReadAnsiString(D->ReceiveBuffer().GetCount());
        return held.size() >= more.size() && held.compare(held.size() - more.size(), more.size(), more) == 0;
    })) << StrToHex(held);
    ASSERT_EQ(held.size() % EspFrame(0, 0).size(), 0u);
    std::string expected;
    for (uint32_t p = ptr - uint32_t(6 * (held.size() - more.size()) / EspFrame(0, 0).size()); p < ptr; p += 6)
        expected += EspFrame(p, 9.0);
    EXPECT_EQ(held, expected + more);
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 1u);
    EXPECT_FALSE(Log.Contains("isReconnected timed out"));
}

TEST_F(UsbResume, EspFrameStartBehindOrInsideAnotherFrameDuringTheResumeIsFoundAndTaken) {
    struct Case {
        const char* name;
        std::string before; // what comes in front of the frame at the expected place
        bool afterFrameFromElsewhere; // a frame of another place came first (and was dropped)
        const char* line;
    };
    const std::string other = EncodeTransmitFrame(
        TransmitFrame{.ValueCount = 2, .BufferPtr = 0x300, .UserID = 1, .Payload = DoublesLE({7.0, 8.0})});
    // What an interrupted transfer left of an old frame, in front of the restarted stream.
    const std::string oldEnd = other.substr(20);
    const std::vector<Case> cases = {
        {"restarted 8 bytes in", other.substr(0, 8), false,
         "TVQ_UsbThread.ReadESP reconnected second magic: skip 8 bytes -> "},
        {"among the values", other.substr(0, 16), false,
         "TVQ_UsbThread.ReadESP: found header in values[1] -> skip 16 bytes"},
        {"behind the end of an old frame, as the first bytes", oldEnd, false,
         "TVQ_UsbThread.ReadESP first receive: skip 12 bytes before magic"},
        {"behind the end of an old frame, after a frame from elsewhere", oldEnd, true,
         "TVQ_UsbThread.ReadESP first receive: skip 12 bytes before magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = Log.Mark();
        Open(EspCdcRecord("ESP1_Bench"));
        const std::string first = EspFrame(0, 1.0);
        Dev->PushIn(CIn, first);
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == first.size(); }));
        EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(first.size()), first);
        const size_t before = Dev->Out(CEspOut).size();
        BreakThread();
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));

        if (c.afterFrameFromElsewhere) {
            Dev->PushIn(CIn, EspFrame(0x400, 9.0));
            ASSERT_TRUE(WaitUntil([&] {
                return Log.Since(mark).find("BufferPtr[1]: ignore report during reconnect") != std::string::npos;
            }));
        }
        const std::string resumed = EspFrame(6, 2.0);
        Dev->PushIn(CIn, c.before + resumed);
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == resumed.size(); }));
        EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(resumed.size()), resumed);
        EXPECT_FALSE(D->Reconnected());
        const std::string log = Log.Since(mark);
        EXPECT_NE(log.find(c.line), std::string::npos);
        EXPECT_EQ(log.find("Magic error in"), std::string::npos);
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// Silence while the resume is awaited interrupts the connection like any loss: the device
// is reset (once: a device reset again while it starts would never come back), the
// connection reopens and asks for the stream afresh, the host is told of the loss once,
// and the stream goes on from the next frame.
TEST_F(UsbResume, EspThatFallsSilentDuringTheResumeIsResetAndStartsAfresh) {
    Open(EspCdcRecord("ESP1_Bench"));
    const std::string first = EspFrame(0, 1.0);
    Dev->PushIn(CIn, first);
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == first.size(); }));
    D->ReceiveBuffer().Clear();
    BreakThread();
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(D->Reconnected());
    D->ClearDeviceError(); // as the reader takes it
    const std::string reset("\x85P", 2);
    const std::string afresh("\xBE\x00", 2);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "silent after the resume command" : "still silent after the reset");
        {
            // Not a frame after the resume command: the thread gives up with a time-out.
            const auto t = D->Thread();
            ASSERT_TRUE(t);
            ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }, 20000));
            ASSERT_EQ(t->ErrorCode(), 110);
        }
        const size_t before = Dev->Out(CEspOut).size();
        const size_t mark = Log.Mark();
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(CEspOut, before + (round == 0 ? 2 : 1))) << Log.Since(mark);
        const std::vector<std::string> out = OutFrom(before);
        const std::string log = Log.Since(mark);
        if (round == 0) {
            EXPECT_NE(log.find("TVQ_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset device"),
                      std::string::npos);
            EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 2),
                      (std::vector<std::string>{Entry(reset), Entry(afresh)}));
            EXPECT_EQ(D->GetDeviceError(), VQ_Err_Reconnected) << D->GetLastError();
            EXPECT_EQ(D->GetLastError(), "Data lost! Data transfer restarted");
            D->ClearDeviceError();
        } else {
            EXPECT_EQ(out.front(), Entry(afresh));
            EXPECT_EQ(std::count(out.begin(), out.end(), Entry(reset)), 0);
            EXPECT_NE(D->GetDeviceError(), VQ_Err_Reconnected) << D->GetLastError();
        }
        EXPECT_EQ(log.find("failed to reopen"), std::string::npos) << log;
        EXPECT_FALSE(D->DeviceResetted());
        EXPECT_EQ(D->RepeatAddr(), 0);
        ASSERT_NE(D->Thread(), nullptr);
        EXPECT_NE(log.find("TVQ_UsbThread created"), std::string::npos);
    }
    EXPECT_EQ(Log.CountOf("Data lost! Data transfer restarted"), 1u);
    // The device starts its stream afresh: it goes on from its first frame.
    const std::string next = EspFrame(0x500, 5.0);
    Dev->PushIn(CIn, next);
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == next.size(); }));
    EXPECT_TRUE(D->ReceiveBuffer().CheckBufferCleared()) << "the loss comes first";
    EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(next.size()), next);
    EXPECT_FALSE(D->Reconnected());
}

// A counter shared by two connections that stays silent after it was asked to resume: the
// connection that does not own the thread (and so awaits no resume of its own) is
// interrupted like the owner, whichever of them looks first, and its stream goes on on the
// owner's next thread.
TEST_F(UsbResume, EspSharedCounterSilentAfterTheResumeKeepsTheConnectionThatDidNotOwnTheThread) {
    for (const bool ownerFirst : {true, false}) {
        SCOPED_TRACE(ownerFirst ? "the owner looks first" : "the other connection looks first");
        std::shared_ptr<TVQ_UsbDevice> b;
        ASSERT_NO_FATAL_FAILURE(OpenEspSharedWithSlot2(b));
        BreakThread();
        EXPECT_TRUE(b->CheckDeviceClosed()); // waits for the owner's new thread
        EXPECT_TRUE(D->CheckDeviceClosed());
        EXPECT_TRUE(b->CheckDeviceClosed());
        ASSERT_NE(b->Thread(), nullptr);
        ASSERT_EQ(b->Thread(), D->Thread());
        ASSERT_TRUE(D->Reconnected());
        D->ClearDeviceError();
        b->ClearDeviceError();
        {
            // Not a frame after the resume command: the thread gives up with a time-out.
            const auto t = D->Thread();
            ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }, 20000));
            ASSERT_EQ(t->ErrorCode(), 110);
        }
        const size_t mark = Log.Mark();
        TVQ_UsbDevice& first = ownerFirst ? *D : *b;
        TVQ_UsbDevice& second = ownerFirst ? *b : *D;
        EXPECT_TRUE(first.CheckDeviceClosed());
        EXPECT_TRUE(second.CheckDeviceClosed());
        // Where it looked first it waited for the owner's new thread: it joins it now.
        if (!ownerFirst) {
            EXPECT_TRUE(b->CheckDeviceClosed());
        }
        ASSERT_NE(D->Thread(), nullptr) << Log.Since(mark);
        ASSERT_EQ(b->Thread(), D->Thread()) << Log.Since(mark);
        // The device was reset once; each is told its stream restarted.
        EXPECT_EQ(Log.Since(mark).find("failed to reopen"), std::string::npos) << Log.Since(mark);
        const std::string reset = "after timeout ESP reconnect failed -> reset device";
        EXPECT_EQ(Log.Since(mark).find(reset), Log.Since(mark).rfind(reset)) << Log.Since(mark);
        for (TVQ_UsbDevice* d : {D.get(), b.get()}) {
            EXPECT_EQ(d->GetDeviceError(), VQ_Err_Reconnected) << d->GetLastError();
            EXPECT_EQ(d->GetLastError(), "Data lost! Data transfer restarted");
        }
        // The counter starts its stream afresh: b's slot goes on.
        const std::string next = EspFrame(0x500, 5.0, 2);
        Dev->PushIn(CIn, next);
        ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == next.size(); })) << Log.Since(mark);
        EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(next.size()), next);
        EXPECT_TRUE(b->ClosePort());
        b.reset();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbResume, EspConnectionThatDidNotOwnTheThreadWaitsForTheOwnersNewOneAndAsksForNothing) {
    Open(EspCdcRecord("ESP1_Bench"));
    auto b = Attach(2);
    const std::string forD = EspFrame(0, 1.0);
    const std::string forB =
        EncodeTransmitFrame(TransmitFrame{.BufferPtr = 6, .UserID = 2, .Payload = DoublesLE({2.0})});
    Dev->PushIn(CIn, forD + forB);
    ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == forB.size(); }));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == forD.size(); }));
    EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(forB.size()), forB);
    EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(forD.size()), forD);
    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();

    // The other connection looks first: no thread of the owner yet, it waits.
    EXPECT_TRUE(b->CheckDeviceClosed());
    EXPECT_TRUE(b->Slave());
    EXPECT_TRUE(b->RecoverNeeded());
    EXPECT_EQ(b->Thread(), nullptr);
    EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True"));
    EXPECT_FALSE(Log.Contains("failed to reopen USB:"));
    // The owner reopens and asks for the stream.
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    // The other one joins its thread and asks for nothing.
    EXPECT_TRUE(b->CheckDeviceClosed());
    EXPECT_FALSE(b->RecoverNeeded());
    ASSERT_NE(b->Thread(), nullptr);
    EXPECT_EQ(b->Thread(), D->Thread());
    ASSERT_TRUE(WaitUntil([&] { return b->GetPendingCmdsCount() == 0; }));
    // The owner asks for the stream and, unanswered so far, for the hardware-feature word.
    EXPECT_EQ(OutFrom(before),
              (std::vector<std::string>{Entry(std::string("\x04s", 2) + BigEndian32(12)), Entry(std::string("\x85"
                                                                                                            "Ei\x05",
                                                                                                            4))}));
    EXPECT_TRUE(Log.Contains("TVQ_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner"));

    // The stream goes on where the owner asked for it, for both.
    const std::string nextB =
        EncodeTransmitFrame(TransmitFrame{.BufferPtr = 12, .UserID = 2, .Payload = DoublesLE({3.0})});
    Dev->PushIn(CIn, nextB);
    ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == nextB.size(); }));
    EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(nextB.size()), nextB);
    EXPECT_FALSE(D->Reconnected());
    EXPECT_TRUE(b->ClosePort());
}

// A resume that does not take costs every slot of the ring its frames: a connection that
// shares the counter is told too, also before its first frame since the reopening, and
// only once.
TEST_F(UsbResume, EspResumeThatFailsIsToldToEveryConnectionSharingTheCounter) {
    Open(EspCdcRecord("ESP1_Bench"));
    auto b = Attach(2);
    const std::string forB =
        EncodeTransmitFrame(TransmitFrame{.BufferPtr = 6, .UserID = 2, .Payload = DoublesLE({2.0})});
    Dev->PushIn(CIn, EspFrame(0, 1.0) + forB);
    ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == forB.size(); }));
    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    EXPECT_TRUE(b->CheckDeviceClosed()); // waits for the owner's new thread
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    EXPECT_TRUE(b->CheckDeviceClosed());
    ASSERT_NE(b->Thread(), nullptr);
    D->ClearDeviceError();
    b->ClearDeviceError();
    // b has its slot on the new thread again: a frame of slot 2 from elsewhere (dropped).
    const size_t mark = Log.Mark();
    Dev->PushIn(CIn, EspFrame(0x3FA, 8.0, 2));
    ASSERT_TRUE(WaitUntil([&] { return Log.Since(mark).find("BufferPtr[2]: ignore report") != std::string::npos; }))
        << Log.Since(mark);
    ASSERT_NE(Log.Since(mark).find("TVQ_UsbThread.ReadESP FDevices[2]="), std::string::npos) << Log.Since(mark);
    // Then only slot 1 sends, from elsewhere, until the resume has failed.
    uint32_t ptr = 0x400;
    ASSERT_TRUE(PushUntilResumeFailed(ptr));
    EXPECT_EQ(b->GetDeviceError(), VQ_Err_Reconnected);
    EXPECT_EQ(b->GetLastError(), "Data lost! Data transfer restarted");
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 2u) << "once each";
    EXPECT_TRUE(b->ClosePort());
}

// A connection sharing the counter that comes back only after the resume failed (its
// source did not read meanwhile) is told of the loss once it has come back, after its
// recovery: a frame of its slot read while the recovery still runs waits for it, so the
// recovery's own notice of the interruption does not hide the loss. Then it gets what was
// held for it, in order, before the next frame.
TEST_F(UsbResume, EspConnectionBackAfterTheResumeFailedIsToldAfterItsRecoveryThenGetsItsHeldFrames) {
    std::shared_ptr<TVQ_UsbDevice> b;
    ASSERT_NO_FATAL_FAILURE(OpenEspSharedWithSlot2(b));
    const auto forB = [](uint32_t ptr, double v) { return EspFrame(ptr, v, 2); };
    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    EXPECT_TRUE(b->CheckDeviceClosed()); // waits for the owner's new thread
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    D->ClearDeviceError();
    // Only slot 1 sends, from elsewhere, until the resume has failed; b has not come back.
    uint32_t ptr = 0x400;
    ASSERT_TRUE(PushUntilResumeFailed(ptr));
    EXPECT_EQ(b->Thread(), nullptr);
    const size_t mark = Log.Mark();
    const std::string held = forB(ptr, 3.0);
    bool through = false;
    {
        std::lock_guard<std::mutex> g(GReopenedLock);
        GReopened = [&] {
            // b is back on the thread, its recovery not ended: a frame of its slot, then one
            // of slot 1 that shows the first is through.
            const int32_t d = D->ReceivedCount();
            Dev->PushIn(CIn, held + EspFrame(ptr + 6, 4.0));
            through = WaitUntil([&] { return D->ReceivedCount() > d; }, 30000);
        };
    }
    EXPECT_TRUE(b->CheckDeviceClosed());
    {
        std::lock_guard<std::mutex> g(GReopenedLock);
        GReopened = nullptr;
    }
    ASSERT_TRUE(through) << Log.Since(mark);
    ASSERT_NE(b->Thread(), nullptr);
    EXPECT_EQ(b->ReceivedCount(), 1) << "nothing for b during its recovery";
    const std::string next = forB(ptr + 12, 5.0);
    Dev->PushIn(CIn, next);
    ASSERT_TRUE(WaitUntil([&] { return b->ReceivedCount() == 3; })) << Log.Since(mark);
    EXPECT_EQ(b->GetDeviceError(), VQ_Err_Reconnected) << b->GetLastError();
    EXPECT_EQ(b->GetLastError(), "Data lost! Data transfer restarted");
    EXPECT_TRUE(b->CheckBufferCleared()); // the loss comes first
    EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(b->ReceiveBuffer().GetCount()), held + next);
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 2u) << "once each";
    EXPECT_TRUE(b->ClosePort());
}

// A connection sharing the counter that stays away over two reopenings in a row gets
// what the thread between them held for its slot as well: the owner's next thread goes on
// where that one ended, so nothing of the slot is lost and nothing is told.
TEST_F(UsbResume, EspConnectionAwayOverTwoReopeningsGetsWhatEachThreadHeldForIt) {
    std::shared_ptr<TVQ_UsbDevice> b;
    ASSERT_NO_FATAL_FAILURE(OpenEspSharedWithSlot2(b));
    const auto forB = [](uint32_t ptr, double v) { return EspFrame(ptr, v, 2); };
    // Two reopenings; b, waiting for the owner's new thread, does not look again. Each
    // time the counter goes on where it was asked to, with a frame of each slot.
    uint32_t ptr = 12;
    std::string held;
    for (int i = 0; i < 2; ++i) {
        const size_t before = Dev->Out(CEspOut).size();
        BreakThread();
        if (i == 0) {
            EXPECT_TRUE(b->CheckDeviceClosed()); // waits for the owner's new thread
        }
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
        EXPECT_EQ(OutFrom(before).front(), Entry(std::string("\x04s", 2) + BigEndian32(ptr)));
        D->ClearDeviceError();
        const int32_t d = D->ReceivedCount();
        held += forB(ptr + 6, 3.0 + i);
        Dev->PushIn(CIn, EspFrame(ptr, 3.0 + i) + forB(ptr + 6, 3.0 + i) + EspFrame(ptr + 12, 3.0 + i));
        ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() == d + 2; }));
        ASSERT_FALSE(D->Reconnected());
        ptr += 18;
    }
    EXPECT_EQ(b->ReceivedCount(), 1);
    // b comes back to the third thread and gets both, in order, before the next frame.
    EXPECT_TRUE(b->CheckDeviceClosed());
    ASSERT_NE(b->Thread(), nullptr);
    EXPECT_EQ(b->Thread(), D->Thread());
    b->ClearDeviceError();
    const std::string next = forB(ptr, 5.0);
    const int32_t d = D->ReceivedCount();
    Dev->PushIn(CIn, next + EspFrame(ptr + 6, 6.0)); // the second shows that next is through
    ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() > d; }));
    const std::string got = b->ReceiveBuffer().ReadAnsiString(b->ReceiveBuffer().GetCount());
    EXPECT_EQ(got, held + next) << StrToHex(got);
    EXPECT_EQ(b->GetDeviceError(), VQ_No_Err) << b->GetLastError();
    EXPECT_FALSE(b->CheckBufferCleared());
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 0u);
    EXPECT_TRUE(b->ClosePort());
}

// The same connection back on the third thread before its resume fails: what was held
// for it came before the loss, so it goes with the loss and is not handed over behind
// the notice (the host would take the gap for one in front of it).
TEST_F(UsbResume, EspConnectionBackBeforeTheResumeFailsGetsNothingHeldFromBeforeTheLoss) {
    std::shared_ptr<TVQ_UsbDevice> b;
    ASSERT_NO_FATAL_FAILURE(OpenEspSharedWithSlot2(b));
    const auto forB = [](uint32_t ptr, double v) { return EspFrame(ptr, v, 2); };
    size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    EXPECT_TRUE(b->CheckDeviceClosed()); // waits for the owner's new thread
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    // The second thread resumes and holds a frame for b.
    int32_t d = D->ReceivedCount();
    Dev->PushIn(CIn, EspFrame(12, 3.0) + forB(18, 3.0) + EspFrame(24, 3.0));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() == d + 2; }));
    ASSERT_FALSE(D->Reconnected());
    before = Dev->Out(CEspOut).size();
    BreakThread();
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    // b is back on the third thread, its recovery ended, before its slot has a frame there.
    EXPECT_TRUE(b->CheckDeviceClosed());
    ASSERT_EQ(b->Thread(), D->Thread());
    EXPECT_FALSE(b->RecoverRunning());
    D->ClearDeviceError();
    b->ClearDeviceError();
    uint32_t ptr = 0x400;
    ASSERT_TRUE(PushUntilResumeFailed(ptr));
    const std::string next = forB(ptr, 5.0);
    d = D->ReceivedCount();
    Dev->PushIn(CIn, next + EspFrame(ptr + 6, 6.0)); // the second shows that next is through
    // The frame that ended the resume may still be on its way to D when d is read: b's own
    // frame says that next is through.
    ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() >= next.size() && D->ReceivedCount() > d; }));
    EXPECT_EQ(b->GetDeviceError(), VQ_Err_Reconnected) << b->GetLastError();
    EXPECT_EQ(b->GetLastError(), "Data lost! Data transfer restarted");
    EXPECT_TRUE(b->CheckBufferCleared());
    const std::string got = b->ReceiveBuffer().ReadAnsiString(b->ReceiveBuffer().GetCount());
    EXPECT_EQ(got, next) << StrToHex(got);
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 2u) << "once each";
    EXPECT_TRUE(b->ClosePort());
}

// Without a reopening nothing can come back for a slot without a connection: its frames
// are dropped, each with its line, as always, and a connection that asks for the slot
// later gets only what comes after it.
TEST_F(UsbResume, EspFramesOfASlotNobodyOpenedAreDroppedWithoutAReopening) {
    Open(EspCdcRecord("ESP1_Bench"));
    const auto forC = [](uint32_t ptr, double v) { return EspFrame(ptr, v, 3); };
    Dev->PushIn(CIn, EspFrame(0, 1.0) + forC(6, 2.0) + forC(12, 3.0) + EspFrame(18, 4.0));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() == 2; }));
    const std::string line = "TVQ_UsbThread.ReadESP FDevices[3]=nil, aber FNewDevices NICHT gefunden -> ignore";
    EXPECT_EQ(Log.CountOf(line), 2u);
    EXPECT_EQ(Log.CountOf("hold"), 0u);
    EXPECT_EQ(D->RepeatAddr(), 24) << "the ring follows every frame";
    auto c = Attach(3);
    const int32_t d = D->ReceivedCount();
    Dev->PushIn(CIn, forC(24, 5.0) + EspFrame(30, 6.0));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() > d; }));
    EXPECT_EQ(c->ReceiveBuffer().ReadAnsiString(c->ReceiveBuffer().GetCount()), forC(24, 5.0));
    EXPECT_EQ(c->GetDeviceError(), VQ_No_Err) << c->GetLastError();
    EXPECT_TRUE(c->ClosePort());
}

// A connection sharing the counter that did not look while the counter was away has taken
// the ended thread over from its owner, who reopened first: it comes back into the owner's
// new thread, is told once to wait, and reads on; on ESP and Coldfire counters alike.
TEST_F(UsbResume, ConnectionThatTookTheEndedThreadOverComesBackIntoTheOwnersNewOne) {
    for (const bool esp : {true, false}) {
        SCOPED_TRACE(esp ? "ESP" : "Coldfire with shared use");
        const size_t mark = Log.Mark();
        std::shared_ptr<TVQ_UsbDevice> b;
        ASSERT_NO_FATAL_FAILURE(OpenSharedWithSlot2(esp, b));
        // The cable is pulled and plugged in again before either looks.
        {
            const auto ended = D->Thread();
            ASSERT_TRUE(ended);
            Dev->Unplug();
            ASSERT_TRUE(WaitUntil([&] { return ended->Terminated(); }, 20000));
        }
        Dev->Replug();
        const size_t before = Dev->Out(Out()).size();
        // The owner looks first, leaves the ended thread to b and reopens.
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(Out(), before + 1)) << Log.Since(mark);
        ASSERT_NE(D->Thread(), nullptr);
        D->ClearDeviceError();
        EXPECT_TRUE(b->CheckDeviceClosed());
        EXPECT_EQ(Log.Since(mark).find("failed to reopen"), std::string::npos) << Log.Since(mark);
        ASSERT_NE(b->Thread(), nullptr);
        EXPECT_EQ(b->Thread(), D->Thread());
        EXPECT_EQ(b->GetDeviceError(), VQ_Err_DataTransferInterrupted) << b->GetLastError();
        b->ClearDeviceError();
        // Its stream goes on on the owner's thread.
        const std::string next = esp ? EspFrame(12, 3.0, 2) : Block(2, "fgh", CFlagMultiUSB);
        const size_t want = esp ? next.size() : 3;
        Dev->PushIn(CIn, next);
        ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == want; })) << Log.Since(mark);
        // Asked afresh (no resume address), the Coldfire slot's stream starts anew.
        EXPECT_EQ(b->ReceiveBuffer().CheckBufferCleared(), !esp);
        EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(want), esp ? next : std::string("fgh"));
        EXPECT_EQ(b->GetDeviceError(), VQ_No_Err) << b->GetLastError();
        EXPECT_TRUE(b->ClosePort());
        b.reset();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// The owner of a thread that ended with the counter still on the bus (a failed transfer)
// looks first while another connection still holds the ended thread: it reopens at once,
// and the other one comes back into its new thread.
TEST_F(UsbResume, OwnerThatLooksFirstReopensWhileAnotherConnectionStillHoldsTheEndedThread) {
    for (const bool esp : {true, false}) {
        SCOPED_TRACE(esp ? "ESP" : "Coldfire with shared use");
        const size_t mark = Log.Mark();
        std::shared_ptr<TVQ_UsbDevice> b;
        ASSERT_NO_FATAL_FAILURE(OpenSharedWithSlot2(esp, b));
        const size_t before = Dev->Out(Out()).size();
        BreakThread();
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_NE(D->Thread(), nullptr) << Log.Since(mark);
        EXPECT_EQ(Log.Since(mark).find("failed to reopen"), std::string::npos) << Log.Since(mark);
        ASSERT_TRUE(Dev->WaitOut(Out(), before + 1)) << Log.Since(mark);
        EXPECT_TRUE(b->CheckDeviceClosed());
        ASSERT_EQ(b->Thread(), D->Thread()) << Log.Since(mark);
        // b's stream goes on on the owner's new thread.
        const std::string next = esp ? EspFrame(12, 3.0, 2) : Block(2, "fgh", CFlagMultiUSB);
        const size_t want = esp ? next.size() : 3;
        Dev->PushIn(CIn, next);
        ASSERT_TRUE(WaitUntil([&] { return b->ReceiveBuffer().GetCount() == want; })) << Log.Since(mark);
        b->ReceiveBuffer().CheckBufferCleared(); // the Coldfire slot was asked afresh
        EXPECT_EQ(b->ReceiveBuffer().ReadAnsiString(want), esp ? next : std::string("fgh"));
        EXPECT_TRUE(b->ClosePort());
        b.reset();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// What an ended thread held for a connection that has not come back goes with the
// connection that took it (the thread's owner, whose reopening failed while the counter was
// away) into the thread another connection opened first, in front of what that one holds:
// the connection back last gets all its frames, in order, and is told nothing.
TEST_F(UsbResume, EspFramesHeldByAnEndedThreadGoOnInTheThreadAnotherConnectionOpened) {
    Open(EspCdcRecord("ESP1_Bench"));
    auto b = Attach(2);
    auto c = Attach(3);
    const auto slot = [](uint32_t ptr, double v, uint8_t user) { return EspFrame(ptr, v, user); };
    Dev->PushIn(CIn, EspFrame(0, 1.0) + slot(6, 2.0, 2) + slot(12, 3.0, 3));
    ASSERT_TRUE(WaitUntil([&] { return b->ReceivedCount() == 1 && c->ReceivedCount() == 1; }));
    EXPECT_EQ(c->ReceiveBuffer().ReadAnsiString(c->ReceiveBuffer().GetCount()), slot(12, 3.0, 3));
    const auto unplug = [&] {
        const auto t = D->Thread();
        ASSERT_TRUE(t);
        Dev->Unplug();
        ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }, 20000));
    };
    // First replug: D reopens, b joins it, c stays away. The new thread holds a frame of
    // slot 3 for c.
    ASSERT_NO_FATAL_FAILURE(unplug());
    Dev->Replug();
    size_t before = Dev->Out(CEspOut).size();
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    EXPECT_TRUE(b->CheckDeviceClosed());
    ASSERT_EQ(b->Thread(), D->Thread());
    const std::string held = slot(30, 6.0, 3);
    int32_t d = D->ReceivedCount();
    Dev->PushIn(CIn, EspFrame(18, 4.0) + slot(24, 5.0, 2) + held + EspFrame(36, 7.0));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceivedCount() == d + 2 && b->ReceivedCount() == 2; }));
    ASSERT_FALSE(D->Reconnected());
    // Second pull: D takes what the thread held, b the ended thread; both find the counter
    // gone. Back, b reopens first and D joins it.
    ASSERT_NO_FATAL_FAILURE(unplug());
    EXPECT_TRUE(D->CheckDeviceClosed());
    EXPECT_TRUE(b->CheckDeviceClosed());
    EXPECT_TRUE(D->RecoverNeeded());
    EXPECT_TRUE(b->RecoverNeeded());
    Dev->Replug();
    before = Dev->Out(CEspOut).size();
    EXPECT_TRUE(b->CheckDeviceClosed());
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    EXPECT_EQ(OutFrom(before).front(), Entry(std::string("\x04s", 2) + BigEndian32(42)));
    EXPECT_TRUE(D->CheckDeviceClosed());
    ASSERT_NE(D->Thread(), nullptr);
    ASSERT_EQ(D->Thread(), b->Thread());
    // The counter resumes with a frame for c, held too; then c comes back and gets both,
    // in order, before its next frame.
    const std::string resumed = slot(42, 8.0, 3);
    Dev->PushIn(CIn, resumed + slot(48, 9.0, 2));
    ASSERT_TRUE(WaitUntil([&] { return b->ReceivedCount() == 3; }));
    EXPECT_TRUE(c->CheckDeviceClosed());
    ASSERT_EQ(c->Thread(), b->Thread());
    EXPECT_EQ(c->GetDeviceError(), VQ_Err_DataTransferInterrupted) << c->GetLastError();
    c->ClearDeviceError();
    const std::string next = slot(54, 10.0, 3);
    Dev->PushIn(CIn, next + slot(60, 11.0, 2)); // the second shows that next is through
    ASSERT_TRUE(WaitUntil([&] { return b->ReceivedCount() == 4; }));
    const std::string got = c->ReceiveBuffer().ReadAnsiString(c->ReceiveBuffer().GetCount());
    EXPECT_EQ(got, held + resumed + next) << StrToHex(got);
    EXPECT_EQ(c->GetDeviceError(), VQ_No_Err) << c->GetLastError();
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 0u);
    EXPECT_TRUE(c->ClosePort());
    EXPECT_TRUE(b->ClosePort());
}

// A connection lost again while its resume is awaited (a second replug) has seen nothing
// that says the device did not resume: the reopening asks for the same place again, and no
// loss is told.
TEST_F(UsbResume, ConnectionLostAgainWhileTheResumeIsAwaitedAsksForTheSamePlaceAgain) {
    for (const bool esp : {true, false}) {
        SCOPED_TRACE(esp ? "ESP" : "Coldfire");
        std::string resume;
        size_t first = 0;
        if (esp) {
            ASSERT_NO_FATAL_FAILURE(OpenEspAndReadThreeFrames());
            resume = std::string("\x04s", 2) + BigEndian32(18);
            first = Dev->Out(Out()).size();
            BreakThread();
            EXPECT_TRUE(D->CheckDeviceClosed());
        } else {
            Open(ColdfireCdcRecord("1A2B_Lab"));
            D->SetFirmwareVersionNumber(70);
            D->SetCFUserID(1);
            D->SetRepeatAddr(0x100);
            resume = std::string("\x85t", 2) + BigEndian32(0x100);
            first = Dev->Out(Out()).size();
            D->RecoverFromUSBError();
        }
        ASSERT_TRUE(D->Reconnected());
        ASSERT_TRUE(Dev->WaitOut(Out(), first + 1));
        EXPECT_EQ(OutFrom(first).front(), Entry(resume));
        D->ClearDeviceError();
        const size_t before = Dev->Out(Out()).size();
        const size_t mark = Log.Mark();
        BreakThread();
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(Out(), before + 1));
        EXPECT_EQ(OutFrom(before).front(), Entry(resume));
        EXPECT_NE(D->GetDeviceError(), VQ_Err_Reconnected) << D->GetLastError();
        EXPECT_EQ(Log.Since(mark).find("Data lost!"), std::string::npos) << Log.Since(mark);
        EXPECT_TRUE(D->Reconnected()) << "the resume is awaited again";
        if (esp) {
            // The device goes on at the place asked for.
            const std::string rest = EspFrame(18, 4.0) + EspFrame(24, 5.0);
            Dev->PushIn(CIn, rest);
            ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == rest.size(); }));
            EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(rest.size()), rest);
            EXPECT_FALSE(D->Reconnected());
        }
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbResume, TwoRecoveriesWithoutDataBetweenSetTheInterruptedErrorOnceAndCountOn) {
    Open(ColdfireCdcRecord("1A2B_Lab"));
    Dev->PushIn(CIn, Block(1, "abc"));
    ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == 3; }));
    BreakThread();
    EXPECT_TRUE(D->CheckDeviceClosed());
    EXPECT_EQ(D->RecoverCount(), 1);
    EXPECT_EQ(D->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(D->GetLastError(), "UsbDevice: Data transfer interrupted. Please wait...");
    D->ClearDeviceError(); // as the reader takes it

    BreakThread();
    EXPECT_TRUE(D->CheckDeviceClosed());
    EXPECT_EQ(D->RecoverCount(), 2);
    EXPECT_NE(D->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(Log.CountOf("UsbDevice: Data transfer interrupted. Please wait... (1) ErrorCode="), 1u);
    EXPECT_EQ(Log.CountOf(" (2) ErrorCode="), 1u);
    EXPECT_EQ(Log.CountOf("Please wait... (2)"), 0u);
}

TEST_F(UsbResume, FailedReopeningWaitsForTheDeviceOnlyWhenItIsGone) {
    struct Case {
        const char* name;
        bool unplug; // else: another program holds the data interface
        bool recoverNeeded;
    };
    for (const Case c : {Case{"held elsewhere", false, false}, Case{"unplugged", true, true}}) {
        SCOPED_TRACE(c.name);
        const size_t mark = Log.Mark();
        Open(ColdfireCdcRecord("1A2B_Lab"));
        Dev->PushIn(CIn, Block(1, "abc"));
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == 3; }));
        if (c.unplug) Dev->Unplug();
        else Dev->SetClaimedElsewhere(1, true);
        if (!c.unplug) BreakThread();
        ASSERT_TRUE(WaitUntil([&] { return D->Thread()->Terminated(); }, 20000));
        EXPECT_TRUE(D->CheckDeviceClosed());
        const std::string log = Log.Since(mark);
        EXPECT_NE(log.find("TVQ_UsbDevice.RecoverFromUSBError: failed to reopen USB:"), std::string::npos);
        EXPECT_EQ(D->RecoverNeeded(), c.recoverNeeded);
        EXPECT_EQ(log.find("RecoverNeeded = True") != std::string::npos, c.recoverNeeded);
        EXPECT_EQ(D->GetDeviceError() == VQ_DeviceNotConnected, c.unplug) << D->GetLastError();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbResume, ResumeThatNeverTakesStartsANewRecoveryAfterItsTimeout) {
    // A read time-out long enough that the silent device outlasts the resume's time-out.
    Open(ColdfireCdcRecord("1A2B_Lab"), 255, false, 2000);
    D->SetFirmwareVersionNumber(70);
    D->SetCFUserID(1);
    D->SetRepeatAddr(0x100);
    size_t before = Dev->Out(CColdfireOut).size();
    D->RecoverFromUSBError();
    ASSERT_TRUE(D->Reconnected());
    ASSERT_TRUE(Dev->WaitOut(CColdfireOut, before + 1));
    before = Dev->Out(CColdfireOut).size();
    // While the resume is open a check only says so.
    EXPECT_FALSE(D->CheckDeviceClosed());
    EXPECT_TRUE(Log.Contains("CDCCheckThreadEnd isReconnected "));
    ASSERT_TRUE(WaitUntil([&] { return D->CheckDeviceClosed(); }, 20000));
    EXPECT_TRUE(Log.Contains("CDCCheckThreadEnd isReconnected timed out (7000) -> recover"));
    EXPECT_EQ(D->GetDeviceError(), VQ_Err_Reconnected);
    EXPECT_EQ(D->GetLastError(), "Data lost! Data transfer restarted");
    ASSERT_TRUE(Dev->WaitOut(CColdfireOut, before + 2));
    EXPECT_EQ(OutFrom(before), (std::vector<std::string>{Entry("\x85\x60"), Entry(std::string("\xBE\x00", 2))}));
}

// What the device sent since the resume address is dropped as delivered already while the
// stream goes on in order less than half a ring from it; after that, or once the stream
// jumps, the range means nothing, also when the stream has gone a whole ring on and a
// pointer behind would fall into it again.
TEST_F(UsbResume, FrameBehindTheResumeAddressIsDroppedOnlyUntilTheStreamIsHalfARingOn) {
    // The emulated counter sends only what the test pushes, in thousands of frames: on a
    // busy machine it may stay silent for longer than the thread's thirty read time-outs.
    // The thread's end on silence is not what this test looks at: the threads opened here
    // wait out twenty times as many (the program links the test flavour's scale).
    struct TSilenceScale {
        TSilenceScale() { ::setenv("VQ_TEST_USB_SILENCE_SCALE", "20", 1); }
        ~TSilenceScale() { ::unsetenv("VQ_TEST_USB_SILENCE_SCALE"); }
    } scale;
    constexpr uint32_t CRing = 0x20000;
    struct Case {
        const char* name;
        uint32_t start; // the first frame's pointer; the resume asks for start + 18
        size_t inOrder; // frames in order from the resume address on
        uint32_t jumpTo; // then, unless 0, a frame the stream jumps to
        uint32_t back; // the pointer of the frame that goes back
        bool dropped;
    };
    const size_t ringAndAFrame = CRing / 6 + 1; // the first count whose pointer is past a whole ring
    const std::vector<Case> cases = {
        {"five frames on", 0, 5, 0, 30, true},
        {"five frames on across the ring's end", 0x1FFE0, 5, 0, 0x1FFF8, true},
        {"five frames on, then the stream jumps", 0, 5, 0x400, 30, false},
        {"a ring and a frame on", 0, ringAndAFrame, 0, 18, false},
        {"a ring and a frame on across the ring's end", 0x1FFE0, ringAndAFrame, 0, 0x1FFF2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(EspCdcRecord("ESP1_Bench"));
        const uint32_t from = (c.start + 18) % CRing;
        const std::string first =
            EspFrame(c.start, 1.0) + EspFrame((c.start + 6) % CRing, 2.0) + EspFrame((c.start + 12) % CRing, 3.0);
        Dev->PushIn(CIn, first);
        ASSERT_TRUE(WaitUntil([&] { return D->ReceiveBuffer().GetCount() == first.size(); }));
        D->ReceiveBuffer().Clear();
        const size_t before = Dev->Out(CEspOut).size();
        BreakThread();
        EXPECT_TRUE(D->CheckDeviceClosed());
        ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
        ASSERT_EQ(OutFrom(before), std::vector<std::string>{Entry(std::string("\x04s", 2) + BigEndian32(from))});
        D->ClearDeviceError();

        uint32_t ptr = from;
        std::string chunk;
        auto flush = [&] {
            Dev->PushIn(CIn, chunk);
            chunk.clear();
            ASSERT_TRUE(WaitUntil([&] { return uint32_t(D->RepeatAddr()) == ptr; }, 60000));
            D->ReceiveBuffer().Clear();
            D->ReceiveBuffer().CheckBufferCleared();
        };
        for (size_t k = 0; k < c.inOrder; ++k) {
            chunk += EspFrame(ptr, double(k));
            ptr = (ptr + 6) % CRing;
            if (chunk.size() > 6000) {
                ASSERT_NO_FATAL_FAILURE(flush());
            }
        }
        ASSERT_NO_FATAL_FAILURE(flush());
        EXPECT_FALSE(D->Reconnected());
        if (c.jumpTo != 0) {
            chunk = EspFrame(c.jumpTo, 5.0);
            ptr = (c.jumpTo + 6) % CRing;
            ASSERT_NO_FATAL_FAILURE(flush());
        }

        const size_t mark = Log.Mark();
        const std::string back = EspFrame(c.back, 77.0);
        const std::string line = "found=0x" + IntToHex(c.back, 5) + " -> delivered already, ignore report";
        Dev->PushIn(CIn, back);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return D->ReceiveBuffer().GetCount() >= back.size() || Log.Since(mark).find(line) != std::string::npos;
            },
            60000))
            << Log.Since(mark);
        if (c.dropped) {
            EXPECT_NE(Log.Since(mark).find(line), std::string::npos);
            EXPECT_EQ(D->ReceiveBuffer().GetCount(), 0u);
            EXPECT_EQ(uint32_t(D->RepeatAddr()), ptr) << "the expected pointer stays";
        } else {
            EXPECT_EQ(Log.Since(mark).find("delivered already"), std::string::npos) << Log.Since(mark);
            EXPECT_EQ(D->ReceiveBuffer().ReadAnsiString(back.size()), back);
            EXPECT_EQ(uint32_t(D->RepeatAddr()), (c.back + 6) % CRing);
        }
        EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// The reopened thread may read a frame before the recovery has asked for the resume
// address: a counter back on the bus sends on from where it is. That frame neither reaches
// the host nor moves the address asked for; the counter then sends from the address again,
// and every frame arrives once and in order.
TEST_F(UsbResume, EspFrameReadBeforeTheResumeIsAskedForNeitherArrivesNorMovesTheAddress) {
    struct Case {
        const char* name;
        uint32_t early; // the frame the new thread reads first
    };
    const std::vector<Case> cases = {
        {"the frame behind the one expected", 24}, // the one at 18 was sent while unplugged
        {"the frame expected", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenEspAndReadThreeFrames());
        const size_t before = Dev->Out(CEspOut).size();
        BreakThread();
        const size_t mark = Log.Mark();
        bool read = false;
        {
            std::lock_guard<std::mutex> g(GReopenedLock);
            GReopened = [&] {
                Dev->PushIn(CIn, EspFrame(c.early, double(c.early)));
                // Taken or dropped, the frame is through.
                read = WaitUntil(
                    [&] {
                        const std::string since = Log.Since(mark);
                        return since.find("ignore report during reconnect") != std::string::npos ||
                               since.find("found=0x" + IntToHex(c.early, 5)) != std::string::npos ||
                               D->ReceiveBuffer().GetCount() > 0;
                    },
                    30000);
            };
        }
        EXPECT_TRUE(D->CheckDeviceClosed());
        {
            std::lock_guard<std::mutex> g(GReopenedLock);
            GReopened = nullptr;
        }
        ASSERT_TRUE(read) << Log.Since(mark);
        ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
        EXPECT_EQ(OutFrom(before), std::vector<std::string>{Entry(std::string("\x04s", 2) + BigEndian32(18))});
        D->ClearDeviceError();

        // The counter sends from the address asked for.
        const std::string rest = EspFrame(18, 18.0) + EspFrame(24, 24.0) + EspFrame(30, 30.0);
        Dev->PushIn(CIn, rest);
        std::string held;
        ASSERT_TRUE(WaitUntil([&] {
            held += D->ReceiveBuffer().ReadAnsiString(D->ReceiveBuffer().GetCount());
            return held.size() >= rest.size();
        })) << StrToHex(held)
            << Log.Since(mark);
        EXPECT_EQ(held, rest);
        EXPECT_EQ(D->RepeatAddr(), 36);
        EXPECT_FALSE(D->Reconnected());
        EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// The counter may answer the resume command while the recovery that sent it has not ended
// yet: the frame at the resume address and every frame behind it arrive once, whether the
// recovery ends after the first of them or after all.
TEST_F(UsbResume, EspFramesAnsweringTheResumeBeforeTheRecoveryEndsArrive) {
    for (const size_t answered : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(std::to_string(answered) + " frames before the recovery ends");
        ASSERT_NO_FATAL_FAILURE(OpenEspAndReadThreeFrames());
        const size_t before = Dev->Out(CEspOut).size();
        BreakThread();
        const size_t mark = Log.Mark();
        const std::string rest = EspFrame(18, 18.0) + EspFrame(24, 24.0) + EspFrame(30, 30.0);
        const std::string early = rest.substr(0, answered * EspFrame(18, 18.0).size());
        bool through = false;
        {
            std::lock_guard<std::mutex> g(GReopenedLock);
            GResumeAsked = [&] {
                // The command goes out and the counter answers before the recovery ends.
                if (!Dev->WaitOut(CEspOut, before + 1)) return;
                Dev->PushIn(CIn, early);
                through = WaitUntil(
                    [&] {
                        const std::string since = Log.Since(mark);
                        return D->ReceiveBuffer().GetCount() >= early.size() ||
                               since.find("ignore report during reconnect") != std::string::npos;
                    },
                    30000);
            };
        }
        EXPECT_TRUE(D->CheckDeviceClosed());
        {
            std::lock_guard<std::mutex> g(GReopenedLock);
            GResumeAsked = nullptr;
        }
        ASSERT_TRUE(through) << Log.Since(mark);
        EXPECT_EQ(OutFrom(before), std::vector<std::string>{Entry(std::string("\x04s", 2) + BigEndian32(18))});
        D->ClearDeviceError();
        // The stream goes on: the next frame also ends the reconnection where the recovery
        // marked it after the answer.
        const std::string all = rest + EspFrame(36, 36.0);
        Dev->PushIn(CIn, all.substr(early.size()));
        std::string held;
        ASSERT_TRUE(WaitUntil([&] {
            held += D->ReceiveBuffer().ReadAnsiString(D->ReceiveBuffer().GetCount());
            return held.size() >= all.size() ||
                   Log.Since(mark).find("ignore report during reconnect") != std::string::npos;
        })) << StrToHex(held)
            << Log.Since(mark);
        EXPECT_EQ(held, all) << Log.Since(mark);
        EXPECT_EQ(D->RepeatAddr(), 42);
        EXPECT_FALSE(D->Reconnected());
        EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
        D->ClosePort();
        D.reset();
        UsbEmulation::RemoveAll();
    }
}

// A counter back on the bus sends what it holds at once: the frames from the resume
// address reach the thread before the resume command goes out (here an earlier command's
// delay holds it), and the next one before the counter applies the command. What it
// replays then came already: every frame arrives once and in order, and nothing is lost.
TEST_F(UsbResume, EspFramesSentBeforeTheResumeCommandWentOutArriveOnce) {
    ASSERT_NO_FATAL_FAILURE(OpenEspAndReadThreeFrames());
    const size_t before = Dev->Out(CEspOut).size();
    BreakThread();
    {
        std::lock_guard<std::mutex> g(GReopenedLock);
        GReopened = [&] { D->SetDelayNextCmdMs(600000); };
    }
    EXPECT_TRUE(D->CheckDeviceClosed());
    {
        std::lock_guard<std::mutex> g(GReopenedLock);
        GReopened = nullptr;
    }
    ASSERT_TRUE(D->Reconnected());
    ASSERT_EQ(Dev->Out(CEspOut).size(), before) << "the command waits";
    D->ClearDeviceError();
    std::string held;
    auto readUntil = [&](size_t size) {
        return WaitUntil([&] {
            held += D->ReceiveBuffer().ReadAnsiString(D->ReceiveBuffer().GetCount());
            return held.size() >= size;
        });
    };
    const std::string first = EspFrame(18, 18.0) + EspFrame(24, 24.0);
    Dev->PushIn(CIn, first);
    ASSERT_TRUE(readUntil(first.size())) << StrToHex(held);
    // The command goes out; the counter sends its next frame, then applies the command.
    D->SetDelayNextCmdMs(0);
    ASSERT_TRUE(Dev->WaitOut(CEspOut, before + 1));
    EXPECT_EQ(OutFrom(before).front(), Entry(std::string("\x04s", 2) + BigEndian32(18)));
    const std::string next = EspFrame(30, 30.0);
    Dev->PushIn(CIn, next + EspFrame(18, 18.0) + EspFrame(24, 24.0) + EspFrame(30, 30.0));
    const std::string last = EspFrame(36, 36.0);
    // Once the replay is through, the next frame shows what came of it.
    ASSERT_TRUE(WaitUntil([&] { return Dev->PendingIn(CIn) == 0; }));
    Dev->PushIn(CIn, last);
    ASSERT_TRUE(readUntil(first.size() + next.size() + last.size())) << StrToHex(held);
    ASSERT_TRUE(WaitUntil([&] { return D->RepeatAddr() == 42; })) << D->RepeatAddr();
    held += D->ReceiveBuffer().ReadAnsiString(D->ReceiveBuffer().GetCount());
    EXPECT_EQ(held, first + next + last) << StrToHex(held);
    EXPECT_FALSE(D->Reconnected());
    EXPECT_EQ(D->GetDeviceError(), VQ_No_Err) << D->GetLastError();
    EXPECT_EQ(Log.CountOf("TVQ_UsbDevice.SetReconnectFailed deviceRestarted"), 0u);
}

int main(int argc, char** argv) { return vqtest::RunOnEmulatedBus(argc, argv); }
