/*
 * Unit tests pin down how TVQ_BaseDevice behaves, using ScriptedDevice as the test device. Tests
 * fill its receive and tools rings with Feed, FeedAfter and FeedTools, and an Options struct sets
 * its open state, peer type, log index and receive event. The four read and peek forms share one
 * parameterised suite: they return all or nothing, leave the ring untouched on a shortfall, and
 * return at once when non-blocking or in error. When blocking they wait up to the read time-out
 * for data that a delayed feed delivers. Further tests cover the command delay timer, the error
 * slot shared with a writer thread, text conversions, setters that log, and the receive event,
 * which the device owns unless one is handed in.
 */
#include "devices/VQ_BaseDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::ScriptedDevice;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, which does not jump with wall-clock changes;
// duration_cast truncates, so 149.9 ms counts as 149.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The ways of asking the receive ring that follow the read/peek pattern.
enum class Ask { Read, ReadAnsi, Peek, PeekAnsi };

// Maps every Ask value to one device call on the same out string; the default branch covers
// PeekAnsi.
bool AskDevice(TVQ_BaseDevice& d, Ask ask, int32_t n, std::string& out) {
    switch (ask) {
        case Ask::Read: return d.DeviceRead(n, out);
        case Ask::ReadAnsi: return d.DeviceReadAnsi(n, out);
        case Ask::Peek: return d.PeekData(n, out);
        default: return d.PeekAnsi(n, out);
    }
}

// Only the read forms consume bytes. The peek forms leave them in the ring, which decides the
// buffer amount expected after a successful ask.
bool Removes(Ask ask) { return ask == Ask::Read || ask == Ask::ReadAnsi; }

// Instantiated below with all four Ask values, so each TEST_P runs once per form.
class ReadPattern : public ::testing::TestWithParam<Ask> {};

} // namespace

// Three bytes buffered and four asked: the call fails, empties out although it held "old", keeps
// all 3 bytes and checks the closed state exactly once. Asking 3 then succeeds, leaving 0 bytes
// for a read and 3 for a peek.
TEST_P(ReadPattern, FewerBytesThanAskedGiveNothingAndStay) {
    ScriptedDevice d;
    ASSERT_TRUE(d.Feed("abc"));
    std::string out = "old";
    EXPECT_FALSE(AskDevice(d, GetParam(), 4, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.GetBufferAmount(), 3);
    EXPECT_EQ(d.CheckClosedCalls(), 1);

    EXPECT_TRUE(AskDevice(d, GetParam(), 3, out));
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(d.GetBufferAmount(), Removes(GetParam()) ? 0 : 3);
}

// The default device is opened and blocking is never set, so the empty ask must return long before
// the 10 s time-out, after one closed check.
TEST_P(ReadPattern, NonBlockingEmptyReturnsAtOnce) {
    ScriptedDevice d;
    d.SetReadTimeoutMs(10000);
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_FALSE(AskDevice(d, GetParam(), 1, out));
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_EQ(d.CheckClosedCalls(), 1);
}

// Opened=false is needed because blocking IO is only taken while the device is closed. The 140 ms
// lower bound allows for timer granularity around the 150 ms time-out.
TEST_P(ReadPattern, BlockingEmptyWaitsAboutTheTimeout) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    d.SetBlockingIO(true);
    d.SetReadTimeoutMs(150);
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_FALSE(AskDevice(d, GetParam(), 2, out));
    const int64_t took = MsSince(t0);
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 5000);
}

// The bytes arrive about 30 ms in; the call must return once all four are there, not after the 8 s
// time-out, which the 6 s bound checks.
TEST_P(ReadPattern, BlockingReturnsDataArrivingDuringTheWait) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    d.SetBlockingIO(true);
    d.SetReadTimeoutMs(8000);
    d.FeedAfter(30, "wxyz");
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_TRUE(AskDevice(d, GetParam(), 4, out));
    EXPECT_EQ(out, "wxyz");
    EXPECT_LT(MsSince(t0), 6000);
}

// A closed device fails at once even when blocking with a 10 s time-out, and records
// VQ_DeviceNotConnected.
TEST_P(ReadPattern, DeviceErrorNeverWaits) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    d.SetBlockingIO(true);
    d.SetReadTimeoutMs(10000);
    d.SetClosed(true);
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_FALSE(AskDevice(d, GetParam(), 1, out));
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_EQ(d.GetDeviceError(), VQ_DeviceNotConnected);

    // An error already set before the call keeps it from waiting as well.
    d.SetClosed(false);
    // The device is no longer closed, so only this stored error can be what stops the wait.
    d.SetDeviceError(VQ_HardwareFault, "broken");
    const auto t1 = Clock::now();
    EXPECT_FALSE(AskDevice(d, GetParam(), 1, out));
    EXPECT_LT(MsSince(t1), 5000);
}

INSTANTIATE_TEST_SUITE_P(AllForms, ReadPattern, ::testing::Values(Ask::Read, Ask::ReadAnsi, Ask::Peek, Ask::PeekAnsi));

// Empty and non-blocking, PeekChar fails after one closed check. Once blocking, it waits for the
// byte fed after 20 ms, and being a peek leaves it in the ring.
TEST(BaseDevice, PeekCharFollowsThePattern) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    uint8_t c = 0;
    EXPECT_FALSE(d.PeekChar(c));
    EXPECT_EQ(d.CheckClosedCalls(), 1);

    d.SetBlockingIO(true);
    d.SetReadTimeoutMs(8000);
    d.FeedAfter(20, "\xBD");
    EXPECT_TRUE(d.PeekChar(c));
    EXPECT_EQ(c, 0xBD);
    EXPECT_EQ(d.GetBufferAmount(), 1);
}

// Zero, negative and oversized counts all fail without waiting, although blocking is on with a 10
// s time-out, and out stays empty.
TEST(BaseDevice, NothingAskedReturnsAtOnce) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    d.SetBlockingIO(true);
    d.SetReadTimeoutMs(10000);
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_FALSE(d.DeviceRead(0, out));
    EXPECT_FALSE(d.PeekData(-5, out));
    EXPECT_FALSE(d.ToolsRead(-1, out));
    EXPECT_FALSE(d.ToolsRead(INT32_MAX, out));
    d.SetReadTimeoutMs(0);
    EXPECT_FALSE(d.DeviceRead(INT32_MAX, out)); // more than the ring holds: nothing, no huge result
    EXPECT_TRUE(out.empty());
    EXPECT_LT(MsSince(t0), 5000);
}

// An unchanged data pointer shows that DeviceRead fills the caller's existing capacity (10 bytes
// within the 64 reserved) instead of giving the string new storage.
TEST(BaseDevice, ReadReusesTheCallersString) {
    ScriptedDevice d;
    std::string out;
    out.reserve(64);
    const char* before = out.data();
    ASSERT_TRUE(d.Feed("0123456789"));
    EXPECT_TRUE(d.DeviceRead(10, out));
    EXPECT_EQ(out, "0123456789");
    EXPECT_EQ(out.data(), before);
}

// Asking 7 of 6 is refused and drops nothing; dropping 4 leaves "ef"; a negative count is refused.
TEST(BaseDevice, ConfirmPeekedDataDropsOnlyWhatIsThere) {
    ScriptedDevice d;
    ASSERT_TRUE(d.Feed("abcdef"));
    EXPECT_FALSE(d.ConfirmPeekedData(7));
    EXPECT_EQ(d.GetBufferAmount(), 6);
    EXPECT_TRUE(d.ConfirmPeekedData(4));
    EXPECT_EQ(d.PeekDataStr(2), "ef");
    EXPECT_FALSE(d.ConfirmPeekedData(-1));
}

// Five bytes fed, three read: count is 2 while peak stays 5, because reads do not lower the
// recorded highest fill.
TEST(BaseDevice, BufferAmountsAndConnection) {
    ScriptedDevice::Options o;
    o.Opened = false;
    ScriptedDevice d(o);
    EXPECT_FALSE(d.IsConnected());
    ASSERT_TRUE(d.Feed("12345"));
    EXPECT_TRUE(d.IsConnected()); // buffered reports of a closed device can still be read
    ASSERT_EQ(d.DeviceReadStr(3), "123");
    int32_t count = -1, peak = -1;
    d.GetBufferAmounts(count, peak);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(peak, 5);
    EXPECT_EQ(d.GetBufferAmount(), 2);
    EXPECT_EQ(d.GetBufferPeak(), 5);
}

// The tools ring is all or nothing too: 4 of 3 returns "" and keeps everything, 2 returns "xy" and
// leaves 1.
TEST(BaseDevice, ToolsReadTakesExactlyOrNothing) {
    ScriptedDevice d;
    d.SetBlockingIO(true);
    ASSERT_TRUE(d.FeedTools("xyz"));
    EXPECT_EQ(d.ToolsReadStr(4), "");
    EXPECT_EQ(d.ToolsReadStr(2), "xy");
    EXPECT_EQ(d.ToolsBuffer().GetCount(), 1u);
}

// 600 bytes whose values cycle 0..250, so zero bytes are included; one call must return all of
// them and empty the ring, and a second call returns "".
TEST(BaseDevice, GetToolsDataDrainsInPieces) {
    ScriptedDevice d;
    std::string all;
    for (int i = 0; i < 600; ++i) all.push_back(char(i % 251));
    ASSERT_TRUE(d.FeedTools(all));
    EXPECT_EQ(d.GetToolsData(), all);
    EXPECT_EQ(d.ToolsBuffer().GetCount(), 0u);
    EXPECT_EQ(d.GetToolsData(), "");
}

// While opened, SetBlockingIO(true) is ignored; the same call takes effect once the device is
// closed.
TEST(BaseDevice, BlockingIOIsTakenOnlyWhileClosed) {
    ScriptedDevice d; // opened
    d.SetBlockingIO(true);
    EXPECT_FALSE(d.BlockingIO());
    d.SetOpened(false);
    d.SetBlockingIO(true);
    EXPECT_TRUE(d.BlockingIO());
}

// Defaults: 200 ms time-out, user IDs 255, -1 for the unread serial number and ESP firmware parts,
// no delay, no error, '.' as decimal separator. IsSameDevice compares identity, and nullptr is
// never the same.
TEST(BaseDevice, InitialState) {
    ScriptedDevice d;
    EXPECT_EQ(d.ReadTimeoutMs(), 200);
    EXPECT_EQ(d.UserID(), 255);
    EXPECT_EQ(d.GetCFUserID(), 255);
    EXPECT_EQ(d.GetSerialNumberValue(), -1);
    EXPECT_EQ(d.GetSerialNumberValue(), -1);
    EXPECT_EQ(d.ESPFirmwareMajor(), -1);
    EXPECT_EQ(d.ESPFirmwareMinor(), -1);
    EXPECT_EQ(d.FHRReadBack().LastReadCount(), -1);
    EXPECT_EQ(d.FirmwareVersion(), 0);
    EXPECT_EQ(d.GetDeviceStartState(), ds_unknown);
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    EXPECT_EQ(d.GetDelayNextCmdMs(), 0);
    EXPECT_EQ(d.GetPendingCmdsCount(), 0);
    EXPECT_EQ(d.GetFormatSettings().DecimalSeparator, '.');
    EXPECT_TRUE(d.IsSameDevice(&d));
    ScriptedDevice other;
    EXPECT_FALSE(d.IsSameDevice(&other));
    EXPECT_FALSE(d.IsSameDevice(nullptr));
}

// ---- Command delay

TEST(BaseDevice, CommandDelayRunsOnThenColdfireWaitsForItsReport) {
    // Right after a 10000 ms delay is set, the getter reports the remaining time, so it lies
    // between 2 and 10000.
    ScriptedDevice::Options o;
    o.Peer = ptColdfire;
    ScriptedDevice d(o);
    d.SetDelayNextCmdMs(10000);
    const int32_t first = d.GetDelayNextCmdMs();
    EXPECT_GT(first, 1);
    EXPECT_LE(first, 10000);

    d.SetDelayNextCmdMs(30);
    // After the delay ran out a Coldfire peer answers 1 until the closing report came.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return d.GetDelayNextCmdMs() == 1; }));
    // Another 40 ms beyond the expired 30 ms delay, a Coldfire peer still answers 1; only
    // SetDelayNextCmdMs(0) brings it back to 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(d.GetDelayNextCmdMs(), 1);
    d.SetDelayNextCmdMs(0);
    EXPECT_EQ(d.GetDelayNextCmdMs(), 0);
}

TEST(BaseDevice, CommandDelayOfOtherPeersEndsWithTheTime) {
    // For ESP and unknown peers the delay reaches 0 by itself; the peer value is printed when the
    // wait fails.
    for (TVQ_PeerType peer : {ptESP, ptUnknown}) {
        ScriptedDevice::Options o;
        o.Peer = peer;
        ScriptedDevice d(o);
        d.SetDelayNextCmdMs(30);
        EXPECT_TRUE(vqtest::WaitUntil([&] { return d.GetDelayNextCmdMs() == 0; })) << int(peer);
    }
}

// The log lines are matched literally, case included, so "SetDelayNextCmdms" in the finishing line
// must keep its spelling.
TEST(BaseDevice, CommandDelayLogLines) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    o.Peer = ptColdfire;
    ScriptedDevice d(o);
    d.SetDelayNextCmdMs(5000);
    d.GetDelayNextCmdMs();
    d.SetDelayNextCmdMs(0);
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.SetDelayNextCmdMs 5000 Device=ScriptedDevice"));
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.GetDelayNextCmdMs="));
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.SetDelayNextCmdMs 0 Device=ScriptedDevice"));
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.SetDelayNextCmdms delay finished Device=ScriptedDevice"));
}

// ---- Error state

TEST(BaseDevice, TakeDeviceErrorTakesAndClearsOnce) {
    // With no error stored, TakeDeviceError returns false and leaves both outputs as they were.
    ScriptedDevice d;
    TVQ_Result err = VQ_No_Err;
    std::string text = "keep";
    EXPECT_FALSE(d.TakeDeviceError(err, text));
    EXPECT_EQ(err, VQ_No_Err);
    EXPECT_EQ(text, "keep");

    // After one take, code, text and OS code are all cleared, so a second take returns false.
    d.SetDeviceError(VQ_Err_DataTransferInterrupted, "lost", 74);
    EXPECT_EQ(d.GetOSErrorCode(), 74);
    EXPECT_TRUE(d.TakeDeviceError(err, text));
    EXPECT_EQ(err, VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(text, "lost");
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    EXPECT_EQ(d.GetLastError(), "");
    EXPECT_EQ(d.GetOSErrorCode(), 0);
    EXPECT_FALSE(d.TakeDeviceError(err, text));
}

// SetSystemError sets VQ_System_Err and builds "<where>: (<code>)=<system text>";
// SetSystemErrorMsg uses the given text instead. ClearDeviceError resets all three parts.
TEST(BaseDevice, SystemErrorTexts) {
    ScriptedDevice d;
    d.SetSystemError(2, "Open");
    EXPECT_EQ(d.GetDeviceError(), VQ_System_Err);
    EXPECT_EQ(d.GetOSErrorCode(), 2);
    EXPECT_EQ(d.GetLastError(), "Open: (2)=No such file or directory");
    d.SetSystemErrorMsg(110, "Read", "time-out");
    EXPECT_EQ(d.GetLastError(), "Read: (110)=time-out");
    d.ClearDeviceError();
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    EXPECT_EQ(d.GetOSErrorCode(), 0);
    EXPECT_EQ(d.GetLastError(), "");
}

// A transport thread sets errors while the host takes them: code and text always
// belong together, and nothing is taken twice.
TEST(BaseDevice, ErrorsSetByAThreadAreTakenWhole) {
    // The writer alternates codes by the parity of the round and puts the round number in the
    // text. Strictly increasing numbers prove no error is taken twice or out of order, and a last
    // number of 1999 proves the final one was taken.
    ScriptedDevice d;
    constexpr int CRounds = 2000;
    std::atomic<bool> done{false};
    vq::platform::TFunctionThread writer([&](vq::platform::TThread&) {
        for (int i = 0; i < CRounds; ++i) {
            if (i % 2) d.SetDeviceError(VQ_WriteError, "write " + std::to_string(i));
            else d.SetDeviceError(VQ_HardwareFault, "fault " + std::to_string(i));
        }
        done = true;
    });
    ASSERT_TRUE(writer.Start());
    int taken = 0;
    int lastNumber = -1;
    for (;;) {
        // done is read before the take, so an error set just before done became true is still
        // taken, on this pass or the next, before the loop ends.
        const bool finished = done.load();
        TVQ_Result err;
        std::string text;
        if (d.TakeDeviceError(err, text)) {
            ++taken;
            const bool isWrite = text.rfind("write ", 0) == 0;
            EXPECT_EQ(err, isWrite ? VQ_WriteError : VQ_HardwareFault) << text;
            // Both "write " and "fault " are six characters long, so the number starts at index 6.
            const int n = std::stoi(text.substr(6));
            EXPECT_GT(n, lastNumber);
            lastNumber = n;
        } else if (finished) {
            break;
        }
    }
    writer.WaitFor();
    EXPECT_GE(taken, 1);
    EXPECT_EQ(lastNumber, CRounds - 1);
}

// ---- Texts and settings

TEST(BaseDevice, DeviceTypeTexts) {
    // Values 0..12 map to their own names; 13, 200 and 255 fall back to "VQ_Serial".
    const std::pair<int, const char*> cases[] = {
        {0, "VQ_Serial"},     {1, "VQ_HID"},         {2, "VQ_CDC"},      {3, "VQ_Remote"},
        {4, "VQ_BinFile"},    {5, "VQ_TxtFile"},     {6, "VQ_RawFile"},  {7, "VQ_CAN_Velkor"},
        {8, "VQ_TCP_Device"}, {9, "VQ_TCP_Archive"}, {10, "VQ_Simul"},   {11, "VQ_FPGAUSB"},
        {12, "VQ_FPGANet"},   {13, "VQ_Serial"},     {200, "VQ_Serial"}, {255, "VQ_Serial"}};
    for (auto [v, text] : cases) EXPECT_EQ(DeviceTypeToString(uint8_t(v)), text) << v;
}

TEST(BaseDevice, StartStateTexts) {
    // The three known start states have names; 3 gives an empty string.
    EXPECT_EQ(StartStateToStr(0), "unknown");
    EXPECT_EQ(StartStateToStr(1), "ColdStart");
    EXPECT_EQ(StartStateToStr(2), "WarmStart");
    EXPECT_EQ(StartStateToStr(3), "");
}

// Setting the current value logs nothing, and a real change is logged once even when the call is
// repeated.
TEST(BaseDevice, SettersLogOnChangeOnly) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    ScriptedDevice d(o);
    d.SetDeviceStartState(ds_unknown);
    d.SetLowLevelLog(false);
    EXPECT_FALSE(log.Contains("SetDeviceStartState"));
    EXPECT_FALSE(log.Contains("SetLowLevelLog"));

    d.SetDeviceStartState(ds_ColdStart);
    d.SetDeviceStartState(ds_ColdStart);
    d.SetLowLevelLog(true);
    EXPECT_EQ(log.CountOf("TVQ_BaseDevice.SetDeviceStartState: ColdStart"), 1u);
    EXPECT_EQ(log.CountOf("TVQ_BaseDevice.SetLowLevelLog True"), 1u);
    EXPECT_EQ(d.GetDeviceStartState(), ds_ColdStart);
    EXPECT_TRUE(d.LowLevelLog());

    // The time-out is logged on every call.
    d.SetReadTimeoutMs(300);
    d.SetReadTimeoutMs(300);
    EXPECT_EQ(log.CountOf("TVQ_BaseDevice.SetReadTimeoutMs: 300"), 2u);
    EXPECT_EQ(d.ReadTimeoutMs(), 300);
}

// Leaving ContextTool at its value neither logs nor closes or opens the port.
TEST(BaseDevice, ContextToolUnchangedDoesNothing) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    ScriptedDevice d(o); // opened
    d.SetContextTool(false);
    EXPECT_FALSE(log.Contains("ContextTool"));
    EXPECT_EQ(d.CloseCalls(), 0);
    EXPECT_EQ(d.OpenCalls(), 0);
}

// A change on an open port closes and reopens it once; the default device type is not marked for
// Reconnect.
TEST(BaseDevice, ContextToolChangeReopensAnOpenPort) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    ScriptedDevice d(o);
    d.SetContextTool(true);
    EXPECT_TRUE(d.ContextTool());
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.ContextTool: old=False, new=True"));
    EXPECT_EQ(d.CloseCalls(), 1);
    EXPECT_EQ(d.OpenCalls(), 1);
    EXPECT_FALSE(d.Reconnect());

    // A closed port is closed (again) but not opened; a network device is marked.
    ScriptedDevice::Options r;
    // A closed remote device is closed once, never opened, and marked for Reconnect.
    r.Type = VQ_Remote;
    r.Opened = false;
    ScriptedDevice remote(r);
    remote.SetContextTool(true);
    EXPECT_EQ(remote.CloseCalls(), 1);
    EXPECT_EQ(remote.OpenCalls(), 0);
    EXPECT_TRUE(remote.Reconnect());
}

TEST(BaseDevice, DemoDataChangeClearsTheReceiveBuffer) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    ScriptedDevice d(o);
    ASSERT_TRUE(d.Feed("old bytes"));
    // An unchanged demo flag keeps the 9 buffered bytes; a change empties the receive ring, which
    // CheckBufferCleared confirms.
    d.SetDemoData(false); // unchanged
    EXPECT_EQ(d.GetBufferAmount(), 9);
    d.SetDemoData(true);
    EXPECT_TRUE(d.DemoData());
    EXPECT_EQ(d.GetBufferAmount(), 0);
    EXPECT_TRUE(d.CheckBufferCleared());
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer"));
}

TEST(BaseDevice, ComPortName) {
    ScriptedDevice d;
    // A by-id path ending in COM7 yields "COM7"; /dev/ttyUSB0 yields "".
    d.SetPortPath("/dev/serial/by-id/COM7");
    EXPECT_EQ(d.GetComPortName(), "COM7");
    d.SetPortPath("/dev/ttyUSB0");
    EXPECT_EQ(d.GetComPortName(), "");
}

TEST(BaseDevice, ReceivedCountAndSimpleSetters) {
    ScriptedDevice d;
    d.IncReceivedCount();
    d.IncReceivedCount();
    EXPECT_EQ(d.ReceivedCount(), 2);
    d.SetReceivedSec(17);
    EXPECT_EQ(d.ReceivedSec(), 17);
    d.SetReferenceClockError(true);
    EXPECT_TRUE(d.ReferenceClockError());
}

// ---- Receive event

TEST(BaseDevice, OwnedEventIsSignalledByWrites) {
    // WaitFor(0) only polls: the owned event starts unsignalled, and Feed signals it.
    ScriptedDevice d;
    ASSERT_TRUE(d.OwnsReceiveEvent());
    ASSERT_NE(d.ReceiveEvent(), nullptr);
    EXPECT_EQ(d.ReceiveEvent()->WaitFor(0), wrTimeout);
    ASSERT_TRUE(d.Feed("x"));
    EXPECT_EQ(d.ReceiveEvent()->WaitFor(0), wrSignaled);
}

// Both devices use the handed-in event without owning it, so a Feed on b wakes a wait on a. The
// event still works after both devices are destroyed.
TEST(BaseDevice, HandedInEventOutlivesTheDevice) {
    TVQ_Event shared("host event");
    {
        ScriptedDevice::Options o;
        o.Event = &shared;
        ScriptedDevice a(o), b(o);
        EXPECT_FALSE(a.OwnsReceiveEvent());
        EXPECT_EQ(a.ReceiveEvent(), &shared);
        ASSERT_TRUE(b.Feed("y")); // a wait on the shared event wakes for any device
        EXPECT_TRUE(a.WaitReceiveEvent());
    }
    shared.SetEvent();
    EXPECT_EQ(shared.WaitFor(0), wrSignaled);
}

// The wait is bounded by the 20 ms read time-out and returns false when nothing signals.
TEST(BaseDevice, WaitReceiveEventTimesOut) {
    ScriptedDevice d;
    d.SetReadTimeoutMs(20);
    EXPECT_FALSE(d.WaitReceiveEvent());
}

// WaitSleep sleeps at least the asked 25 ms and logs when it has finished.
TEST(BaseDevice, WaitSleepSleepsItsTime) {
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    ScriptedDevice d(o);
    const auto t0 = Clock::now();
    d.WaitSleep(25);
    EXPECT_GE(MsSince(t0), 25);
    EXPECT_TRUE(log.Contains("TVQ_BaseDevice.WaitSleep(25) finished"));
}
