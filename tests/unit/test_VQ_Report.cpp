/*
 * Tests TVQ_ReportDevice on a ScriptedDevice that records writes and plays back device errors,
 * delays and pending counts. Creation picks a report function and a command function from the
 * device type and peer, and the tests check that table, the starting values and the types without
 * framing. SendCommand either writes at once or queues. ProcessCommand, run in command mode,
 * writes queued commands one per call and returns to data mode, and the tests check order, delays
 * and failures on both paths. Ownership tests show the reader keeps its device alive and clears
 * the device's pointer back to it.
 */
#include "devices/VQ_Report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "platform/Thread.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::ScriptedDevice;

namespace {

// Owns one scripted device and the reader built on it. The device gets the capture's log index
// before the reader is created, so each line the reader logs can be searched in Log.
struct Fixture {
    explicit Fixture(ScriptedDevice::Options o = {}) {
        o.LogIndex = Log.Index();
        Device = std::make_shared<ScriptedDevice>(o);
        Reader = TVQ_ReportDevice::Create(Device);
    }
    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// Builds options for a device of the given type. directWrite decides whether SendCommand may write
// at once or must queue, and peer picks the report function for the CDC and remote types.
ScriptedDevice::Options Opts(TVQ_DeviceType type, bool directWrite = true, TVQ_PeerType peer = ptUnknown) {
    ScriptedDevice::Options o;
    o.Type = type;
    o.DirectWrite = directWrite;
    o.Peer = peer;
    return o;
}

using R = TVQ_ReportDevice;

// One row of the device-type table: the type and peer going in, then the two member functions and
// the flag the reader must choose.
struct TableCase {
    TVQ_DeviceType Type;
    TVQ_PeerType Peer;
    R::TVQ_GetReport GetReport;
    R::TVQ_ProcessCommand ProcessCommand;
    bool IgnoreNextFormatError;
};

} // namespace

TEST(ReportDevice, DeviceTypeTableChoosesFunctions) {
    const TableCase cases[] = {
        {VQ_Serial, ptUnknown, &R::SerialGetReport, &R::ProcessCommandSerial, false},
        {VQ_HID, ptColdfire, &R::USBGetReport, &R::BaseProcessCommand, true},
        {VQ_CDC, ptUnknown, &R::USBGetReport, &R::BaseProcessCommand, true},
        {VQ_CDC, ptESP, &R::GetESPReport, &R::BaseProcessCommand, true},
        {VQ_Remote, ptESP, &R::GetESPReport, &R::BaseProcessCommand, true},
        {VQ_BinFile, ptUnknown, &R::FileGetBinReport, &R::FileProcessCommand, false},
        {VQ_TxtFile, ptUnknown, &R::FileGetTextReport, &R::FileProcessCommand, false},
        {VQ_TCP_Device, ptUnknown, &R::TCPGetReport, &R::BaseProcessCommand, false},
        {VQ_TCP_Archive, ptUnknown, &R::ArchiveGetReport, &R::BaseProcessCommand, false},
        {VQ_Simul, ptUnknown, &R::DemoGetReport, &R::DemoProcessCommand, false},
        {VQ_RawFile, ptUnknown, &R::NoFramingGetReport, &R::NoProcessCommand, false},
        {VQ_CAN_Velkor, ptUnknown, &R::NoFramingGetReport, &R::NoProcessCommand, false},
        {VQ_FPGAUSB, ptUnknown, &R::NoFramingGetReport, &R::NoProcessCommand, false},
        {VQ_FPGANet, ptUnknown, &R::NoFramingGetReport, &R::NoProcessCommand, false},
    };
    // Each row gets a fresh scripted device and reader, so no choice carries over from one type to
    // the next.
    for (const TableCase& c : cases) {
        auto d = std::make_shared<ScriptedDevice>(Opts(c.Type, true, c.Peer));
        auto r = TVQ_ReportDevice::Create(d);
        const std::string what(DeviceTypeToString(c.Type));
        EXPECT_TRUE(r->GetReportFunction() == c.GetReport) << what;
        EXPECT_TRUE(r->ProcessCommandFunction() == c.ProcessCommand) << what;
        // IgnoreNextFormatError starts set for the HID row, the CDC rows and the remote ESP row,
        // and clear for all the others.
        EXPECT_EQ(r->IgnoreNextFormatError.load(), c.IgnoreNextFormatError) << what;
        // HasFraming must be false for exactly the types whose report function is
        // NoFramingGetReport, and every reader starts in data mode.
        EXPECT_EQ(r->HasFraming(), c.GetReport != &R::NoFramingGetReport) << what;
        EXPECT_EQ(r->ReadMode.load(), rxData);
    }
}

TEST(ReportDevice, InitialFields) {
    ScriptedDevice::Options o;
    o.Index = 7;
    Fixture f(o);
    R& r = *f.Reader;
    // The prefix carries the Index set in the options, 7 here.
    EXPECT_EQ(r.LogPrefix, "TVQ_ReportDevice[7]");
    EXPECT_EQ(r.LogIndex, f.Log.Index());
    // -1 means no device time yet; ReSync sets it to 0.
    EXPECT_EQ(r.DeviceMs(), -1);
    EXPECT_EQ(r.ChkClaimed, 0x20);
    EXPECT_EQ(r.LastEOL, 0xFF);
    EXPECT_EQ(r.LastAckn, 0xFE);
    EXPECT_EQ(r.DeviceTime().LastFPGATime, -1);
    EXPECT_EQ(r.DeviceTime().LastModeRate, 255);
    EXPECT_EQ(r.Identity().Feature, 0);
    EXPECT_EQ(r.Identity().Major, -1);
    EXPECT_EQ(r.Identity().SerialNumber, -1);
    EXPECT_EQ(r.Identity().UserID, 255);
    EXPECT_EQ(r.GetPendingCmdsCount(), 0);
}

// ---- SendCommand and the command functions

TEST(ReportDevice, DirectWriteWithEmptyQueueWritesAtOnce) {
    Fixture f(Opts(VQ_CDC, true));
    std::string cmd = "\x12\x34";
    EXPECT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x12\x34"});
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
    // The log line shows the command in hex: 1234 for the bytes 0x12 0x34.
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].SendCommand: 1234"));
}

TEST(ReportDevice, WithoutDirectWriteCommandsQueueAndGoOutOneByOne) {
    Fixture f(Opts(VQ_CDC, false));
    std::string a = "\x01", b = "\x02\x03";
    EXPECT_EQ(f.Reader->SendCommand(a), VQ_No_Err);
    EXPECT_EQ(f.Reader->SendCommand(b), VQ_No_Err);
    // Without direct write nothing reaches the device yet, and both commands count as pending.
    EXPECT_EQ(f.Device->WrittenCount(), 0u);
    EXPECT_EQ(f.Reader->GetPendingCmdsCount(), 2);
    EXPECT_TRUE(f.Log.Contains(".SendCommand: add to CmdList=0203"));

    // The reader is put in command mode as the reading side would do it. ProcessCommand then
    // writes the oldest queued command, clears msg and returns to data mode.
    f.Reader->ReadMode = rxCommand;
    std::string msg = "x";
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x01"});
    EXPECT_TRUE(f.Log.Contains(".BaseProcessCommand: cmd=01 now="));
    EXPECT_TRUE(f.Log.Contains("{01}"));
    // The second call writes 0x02 0x03 even though ReadMode is already back in data mode.
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(f.Device->Written(), (std::vector<std::string>{"\x01", "\x02\x03"}));
    // An empty queue sends nothing and still leaves data mode.
    f.Reader->ReadMode = rxCommand;
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(f.Device->WrittenCount(), 2u);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
}

TEST(ReportDevice, CommandDelayQueuesAndHoldsCommandsBack) {
    Fixture f(Opts(VQ_CDC, true, ptColdfire));
    // A pending delay of 60000 makes even a direct-write reader queue the command, and
    // ProcessCommand keeps it queued while the delay lasts.
    f.Device->SetDelayNextCmdMs(60000);
    std::string a = "\x21";
    EXPECT_EQ(f.Reader->SendCommand(a), VQ_No_Err);
    EXPECT_EQ(f.Device->WrittenCount(), 0u);
    EXPECT_TRUE(f.Log.Contains(".SendCommand: delay cmd for "));
    EXPECT_TRUE(f.Log.Contains(" -> add to CmdList=21"));

    f.Reader->ReadMode = rxCommand;
    std::string msg;
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(f.Device->WrittenCount(), 0u);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_TRUE(f.Log.Contains(".BaseProcessCommand: delay cmd for "));

    // Delay over; a command sent now queues behind the waiting one.
    f.Device->SetDelayNextCmdMs(0);
    std::string b = "\x22";
    EXPECT_EQ(f.Reader->SendCommand(b), VQ_No_Err);
    EXPECT_EQ(f.Device->WrittenCount(), 0u);
    // With the delay cleared, the two calls write the waiting 0x21 first and then 0x22, which was
    // queued behind it.
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_No_Err);
    EXPECT_EQ(f.Device->Written(), (std::vector<std::string>{"\x21", "\x22"}));
}

// The host sends while the reading thread works the queue: whether a command is
// written at once or queued, the device sees them in the order they were sent.
TEST(ReportDevice, DirectWritesNeverOvertakeQueuedCommands) {
    Fixture f(Opts(VQ_CDC, true, ptESP));
    constexpr int CCount = 400;
    std::atomic<bool> sending{true};
    // Plays the reading thread: it keeps switching to command mode and working the queue until
    // sending has stopped and the queue is empty.
    vq::platform::TFunctionThread reading([&](vq::platform::TThread&) {
        std::string msg;
        while (sending.load() || f.Reader->HasQueuedCommands()) {
            f.Reader->ReadMode = rxCommand;
            f.Reader->ProcessCommand(msg);
        }
    });
    ASSERT_TRUE(reading.Start());
    for (int i = 0; i < CCount; ++i) {
        // Short delays now and then make some commands queue while others go direct.
        if (i % 25 == 0) f.Device->SetDelayNextCmdMs(1);
        // Each command is its index in two bytes, high byte first: i = 300 gives 0x01 0x2C, so the
        // written list can be checked position by position.
        std::string cmd = {char(i >> 8), char(i & 0xFF)};
        ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    }
    sending = false;
    reading.WaitFor();
    const auto written = f.Device->Written();
    // All 400 must arrive, none lost or doubled, whichever path each one took.
    ASSERT_EQ(written.size(), size_t(CCount));
    for (int i = 0; i < CCount; ++i) EXPECT_EQ(written[size_t(i)], (std::string{char(i >> 8), char(i & 0xFF)})) << i;
}

TEST(ReportDevice, FailedDirectWriteReturnsTheDeviceError) {
    Fixture f(Opts(VQ_CDC, true));
    f.Device->FailWrites(true, VQ_WriteError, "USB write failed");
    std::string cmd = "\x05";
    EXPECT_EQ(f.Reader->SendCommand(cmd), VQ_WriteError);
    // On failure the command string is replaced by the device's error text.
    EXPECT_EQ(cmd, "USB write failed");
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
    EXPECT_EQ(f.Device->GetDeviceError(), VQ_No_Err); // taken over, reported once
}

TEST(ReportDevice, FailedWriteWithoutDeviceErrorIsStillAFailure) {
    Fixture f(Opts(VQ_CDC, true));
    f.Device->FailWrites(true, VQ_No_Err);
    std::string cmd = "\xAB";
    EXPECT_EQ(f.Reader->SendCommand(cmd), VQ_WriteError);
    // With no device error to take over, the result is VQ_WriteError and the text names the
    // command in hex.
    EXPECT_EQ(cmd, "DeviceWrite failed: AB");
}

TEST(ReportDevice, FailedQueuedCommandIsDroppedAndReported) {
    Fixture f(Opts(VQ_CDC, false));
    std::string cmd = "\x33";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    f.Device->FailWrites(true, VQ_Err_DataTransferInterrupted, "interrupted");
    f.Reader->ReadMode = rxCommand;
    std::string msg;
    // The failing queued command is removed, not kept for a retry: the queue ends empty and the
    // reader is back in data mode.
    EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(msg, "interrupted");
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_TRUE(f.Log.Contains(".BaseProcessCommand: 33 failed(VQ_Err_DataTransferInterrupted)=interrupted"));
}

TEST(ReportDevice, WriteErrorResult) {
    Fixture f;
    // Of the three cases only VQ_Err_DataTransferInterrupted is passed through; no error and
    // VQ_HardwareFault both give VQ_WriteError.
    EXPECT_EQ(f.Reader->WriteErrorResult(), VQ_WriteError);
    f.Device->SetDeviceError(VQ_Err_DataTransferInterrupted, "x");
    EXPECT_EQ(f.Reader->WriteErrorResult(), VQ_Err_DataTransferInterrupted);
    f.Device->SetDeviceError(VQ_HardwareFault, "x");
    EXPECT_EQ(f.Reader->WriteErrorResult(), VQ_WriteError);
}

TEST(ReportDevice, VersionCommandAsksForTheVersionReportAgain) {
    // The one-byte 0x81 and 0x01 clear the version flag and are logged; 0x02, and 0x81 followed by
    // a zero byte, leave it set.
    const std::pair<std::string, bool> cases[] = {
        {"\x81", true}, {std::string(1, '\x01'), true}, {"\x02", false}, {std::string("\x81\x00", 2), false}};
    for (const auto& [cmd, clears] : cases) {
        Fixture f(Opts(VQ_CDC, true));
        f.Reader->SetVersionReceived(true);
        std::string c = cmd;
        ASSERT_EQ(f.Reader->SendCommand(c), VQ_No_Err);
        EXPECT_EQ(f.Reader->VersionReceived(), !clears) << StrToHex(cmd);
        EXPECT_EQ(f.Log.Contains(".SendCommand: version command"), clears);
    }
}

TEST(ReportDevice, PendingCommandsCountBothQueues) {
    Fixture f(Opts(VQ_CDC, false));
    f.Device->SetPendingCmds(3);
    std::string a = "\x10", b = "\x11";
    f.Reader->SendCommand(a);
    f.Reader->SendCommand(b);
    // 3 pending in the device plus 2 in the reader's queue gives 5.
    EXPECT_EQ(f.Reader->GetPendingCmdsCount(), 5);
}

TEST(ReportDevice, FileCommandsAreDropped) {
    Fixture f(Opts(VQ_BinFile, false));
    std::string cmd = "\x01\x02";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    f.Reader->ReadMode = rxCommand;
    std::string data = "x";
    // The next report read only drops the command and returns no report.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "");
    // The file command function drops the queued command without writing it and logs it in hex.
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
    EXPECT_EQ(f.Device->WrittenCount(), 0u);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_TRUE(f.Log.Contains(".FileProcessCommand: ignore 0102"));
}

// ---- Errors, resync, flags

TEST(ReportDevice, CheckDeviceErrorTakesTheErrorOnce) {
    Fixture f;
    std::string msg = "unchanged";
    // With no device error, CheckDeviceError returns VQ_No_Err and leaves msg as it was.
    EXPECT_EQ(f.Reader->CheckDeviceError(msg), VQ_No_Err);
    EXPECT_EQ(msg, "unchanged");

    f.Device->SetDeviceError(VQ_HardwareFault, "fault");
    EXPECT_EQ(f.Reader->CheckDeviceError(msg), VQ_HardwareFault);
    EXPECT_EQ(msg, "fault");
    // The error is taken from the device, so a second check finds nothing.
    EXPECT_EQ(f.Device->GetDeviceError(), VQ_No_Err);
    EXPECT_EQ(f.Reader->CheckDeviceError(msg), VQ_No_Err);
}

TEST(ReportDevice, OverflowAndReconnectIgnoreTheNextFormatError) {
    for (TVQ_Result err : {VQ_Err_ReceiveBufferOverflow, VQ_Err_Reconnected, VQ_HardwareFault}) {
        Fixture f(Opts(VQ_TCP_Device));
        ASSERT_FALSE(f.Reader->IgnoreNextFormatError.load());
        f.Device->SetDeviceError(err, "e");
        std::string msg;
        EXPECT_EQ(f.Reader->CheckDeviceError(msg), err);
        // Overflow and reconnect set IgnoreNextFormatError on a TCP reader, which starts with it
        // clear; a hardware fault leaves it clear.
        EXPECT_EQ(f.Reader->IgnoreNextFormatError.load(), err != VQ_HardwareFault) << int(err);
    }
}

TEST(ReportDevice, ReSyncAndCmdBufferCleared) {
    Fixture f;
    f.Reader->ReSync();
    EXPECT_EQ(f.Reader->DeviceMs(), 0);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].ReSync"));
    // TakeCmdBufferCleared returns the flag and clears it, so true is seen only once.
    EXPECT_FALSE(f.Reader->TakeCmdBufferCleared());
    f.Reader->CmdBufferCleared = true;
    EXPECT_TRUE(f.Reader->TakeCmdBufferCleared());
    EXPECT_FALSE(f.Reader->TakeCmdBufferCleared());
}

// ---- Device types without framing, framings not in the library yet

TEST(ReportDevice, KindsWithoutFramingAnswerWithAnError) {
    for (TVQ_DeviceType type : {VQ_RawFile, VQ_CAN_Velkor, VQ_FPGAUSB, VQ_FPGANet}) {
        Fixture f(Opts(type, true));
        const std::string name(DeviceTypeToString(type));
        std::string data;
        EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat) << name;
        // The error text names the type as DeviceTypeToString gives it, and a second call gives
        // the same error.
        EXPECT_EQ(data, "GetReport: no report framing for device type " + name);
        EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat);

        std::string cmd = "\x01";
        // Commands are refused at once with VQ_CmdIgnored and a text naming the type and the
        // command in hex; nothing is written or queued.
        EXPECT_EQ(f.Reader->SendCommand(cmd), VQ_CmdIgnored);
        EXPECT_EQ(cmd, "no command function for device type " + name + ": 01");
        EXPECT_EQ(f.Device->WrittenCount(), 0u);
        EXPECT_EQ(f.Reader->GetPendingCmdsCount(), 0);
        std::string msg;
        EXPECT_EQ(f.Reader->ProcessCommand(msg), VQ_CmdIgnored);
        // Logged once per reader, not per call.
        EXPECT_EQ(f.Log.CountOf("no report framing for device type"), 1u) << name;
    }
}

TEST(ReportDevice, SerialKindIsReadByTheSerialFraming) {
    Fixture f(Opts(VQ_Serial, false));
    EXPECT_TRUE(f.Reader->GetReportFunction() == &R::SerialGetReport);
    EXPECT_TRUE(f.Reader->ProcessCommandFunction() == &R::ProcessCommandSerial);
    std::string data;
    // Nothing received yet: no report, no error.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "");

    // A queued command goes out in place of the next frame's acknowledge.
    std::string cmd = "\x44";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    // One serial frame carrying id 0x0900 and payload "a" comes back as the USB form of the same
    // report.
    ASSERT_TRUE(f.Device->Feed(vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "a"})));
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, vqtest::UsbReport(0x0900, "a"));
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x44"});
}

// ---- Ownership

TEST(ReportDevice, ReaderKeepsItsDeviceAlive) {
    std::weak_ptr<ScriptedDevice> weak;
    std::shared_ptr<TVQ_ReportDevice> reader;
    {
        auto d = std::make_shared<ScriptedDevice>();
        weak = d;
        reader = TVQ_ReportDevice::Create(d);
    }
    // The reader holds a shared reference to its device: the scripted device outlives the scope
    // that made it and goes away only with the reader.
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(&reader->Device(), weak.lock().get());
    reader.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ReportDevice, ReaderTakesItsFHRBackPointerAlong) {
    auto d = std::make_shared<ScriptedDevice>();
    auto r = TVQ_ReportDevice::Create(d);
    // ReadFHRData registers the reader on the device. Destroying the reader must clear that
    // pointer, so the device never keeps one to a reader that is gone.
    ASSERT_TRUE(d->ReadFHRData(r.get()));
    ASSERT_EQ(d->FHRReadBack().Reader(), r.get());
    r.reset();
    EXPECT_EQ(d->FHRReadBack().Reader(), nullptr);
}

// A report read that holds its own reference keeps working while another thread drops
// the source's reference (as closing the connection does).
TEST(ReportDevice, ReadOnAnotherThreadSurvivesTheSourceLettingGo) {
    // The source is a shared_ptr held through another shared_ptr, so resetting it from this thread
    // drops the source's reference while the reading thread runs.
    auto source = std::make_shared<std::shared_ptr<TVQ_ReportDevice>>(
        TVQ_ReportDevice::Create(std::make_shared<ScriptedDevice>(Opts(VQ_CDC, false))));
    std::atomic<bool> started{false};
    std::shared_ptr<TVQ_ReportDevice> mine = *source;
    // The lambda captures its own copy of mine, so the outer mine can be reset before the thread
    // starts; the source is then the only other owner.
    vq::platform::TFunctionThread reading([&, mine](vq::platform::TThread&) {
        started = true;
        std::string data;
        for (int i = 0; i < 200; ++i) {
            mine->GetReport(data);
            mine->Device().GetBufferAmount();
        }
    });
    mine.reset();
    ASSERT_TRUE(reading.Start());
    ASSERT_TRUE(vqtest::WaitUntil([&] { return started.load(); }));
    // The source's reference is dropped only after the thread has begun, so the read loop runs on
    // a reader the source no longer owns.
    source->reset(); // the source closes its connection
    reading.WaitFor();
}
