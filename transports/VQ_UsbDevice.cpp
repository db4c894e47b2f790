/*
 * Connects to a counter over USB, either as a CDC connection that joins a USB thread shared by
 * several connections (one of them its owner) or as a HID device read by its own THIDThread, or
 * directly in tool mode. OpenPort resets the connection's state, opens the transport and writes an
 * opening command; ClosePort sends the stop command and leaves the thread. The host polls
 * CheckDeviceClosed, which notices an ended or suspended thread and runs RecoverFromUSBError:
 * close, reopen, then write a resume command chosen from the resume address or the received
 * seconds. Flags such as FReconnected, FRecoverNeeded and FClosing are atomics shared with the
 * threads.
 */
#include "transports/VQ_UsbDevice.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "transports/VQ_HidReport.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_UsbThreadTesting.h"

namespace vq {

namespace {

// Only these two vendor/product pairs count as ESP peers. The constructor gives them the ESP peer
// type, MultiUSB and a 100 ms read time-out; every other identity is a Coldfire peer.
bool IsEspIdentity(uint16_t vid, uint16_t pid) {
    return (vid == 0x303A && pid == 0x4001) || (vid == 0x16D0 && pid == 0x0612);
}

// The part after the first "_" when that "_" is not the first character.
std::string FriendlyFrom(const std::string& serial) {
    // Example: "AB12_Bench" gives "Bench"; "_Bench" and "AB12" give an empty name, and
    // GetDeviceName then falls back to the serial number.
    const size_t at = serial.find('_');
    if (at == std::string::npos || at == 0) return std::string();
    return serial.substr(at + 1);
}

// Set when CDCOpen finds no thread for this connection, and when an opening fails with
// CUsbErrOpenFailed.
std::string InUseText(const std::string& name) {
    return "Error open VQ device \"" + name + "\": USB device is already in use";
}

// Bounded wait for the thread's queue to drain in tool mode.
constexpr uint64_t CStopDrainMs = 2000;

// Texts for the host: the no-data hardware fault, the interruption set at the first recovery of a
// run, and the two losses reported after a resume failed or the device was reset.
const char* const CNoMeasurementText = "UsbDevice does not send measurement data: Please check measurement hardware!";
const char* const CInterruptedText = "UsbDevice: Data transfer interrupted. Please wait...";
const char* const CTransferRestartedText = "Data lost! Data transfer restarted";
const char* const CDeviceRestartedText = "Data lost! Device restarted";
// How long a resume may take before the next check recovers again.
constexpr int32_t CReconnectTimeoutMs = 7000;

// Most significant byte first: 0x01020304 gives the bytes 01 02 03 04. ResumeCommand appends the
// resume address in this form.
std::string BigEndian32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

} // namespace

// The device type and path come before the peer type. The peer type decides the read time-out and
// whether the first version command is ignored.
TVQ_UsbDevice::TVQ_UsbDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                             TVQ_DeviceType type, const std::string& path, uint16_t vid, uint16_t pid,
                             const std::string& serialnumber, const std::string& product,
                             const std::string& manufacturer)
    : TVQ_BaseDevice(logIndex, index, receiveEvent, resetEventWhenEmpty), FFriendlyName(FriendlyFrom(serialnumber)),
      FSerialnumber(serialnumber), FProduct(product), FManufacturer(manufacturer), FPID(pid), FVID(vid) {
    SetDeviceType(type);
    SetPortPath(path);
    if (IsEspIdentity(vid, pid)) {
        SetPeerType(ptESP);
        FMultiUSB.store(true);
        StoreReadTimeoutMs(100);
    } else {
        SetPeerType(ptColdfire);
    }
    // Armed only for ESP peers: CDCWrite swallows the first command that starts with 0x01, 0x80 or
    // 0x81 and reports it as written.
    FIgnoreFirstVersion.store(PeerType() == ptESP);
}

// Takes only other's identity, product strings and path. Opening state, thread, errors and flags
// start fresh in the new object.
std::shared_ptr<TVQ_UsbDevice> TVQ_UsbDevice::CreateCopy(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                         bool resetEventWhenEmpty, const TVQ_UsbDevice& other) {
    return std::make_shared<TVQ_UsbDevice>(logIndex, index, receiveEvent, resetEventWhenEmpty, other.DeviceType(),
                                           other.PortPath(), other.FVID, other.FPID, other.FSerialnumber,
                                           other.FProduct, other.FManufacturer);
}

// ClosePort may throw; anything it throws is logged or swallowed, because a destructor must not
// let it out.
TVQ_UsbDevice::~TVQ_UsbDevice() {
    try {
        ClosePort();
    } catch (const std::exception& e) {
        LogException(LogIndex, "TVQ_UsbDevice.Destroy ClosePort failed", e);
    } catch (...) {}
    // Whatever happened above, the connection never outlives its place on the thread.
    LeaveThread(false, true);
    // The HID thread is stopped and joined before the libusb HID device is released, because its
    // cancel callback reaches that device through FLibDeviceHID.
    HIDCloseThread();
    FLibDeviceHID.reset();
}

// ---- Identity -------------------------------------------------------------------------------

TVQ_UsbIdentity TVQ_UsbDevice::UsbIdentity() const {
    // The path is not part of the identity, so a device listed under another path still matches in
    // IsSameDevice and IsStillPresent.
    return TVQ_UsbIdentity{uint8_t(DeviceType()), FVID, FPID, FSerialnumber};
}

bool TVQ_UsbDevice::IsBootloader() const {
    // PID 0x0004 always counts as a bootloader; PID 0x0611 counts only when the product string
    // contains "Bootloader".
    return FPID == 0x0004 || (FPID == 0x0611 && FProduct.find("Bootloader") != std::string::npos);
}

std::string TVQ_UsbDevice::GetDeviceName() const {
    std::string name;
    // The friendly name stands as it is. Otherwise the name is "USB: " plus the serial number, or
    // the path without a leading "\\.\" when there is no serial. A bootloader adds its product in
    // brackets.
    if (!FFriendlyName.empty()) {
        name = FFriendlyName;
    } else {
        name = FSerialnumber;
        if (name.empty()) {
            name = PortPath();
            if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
        }
        name = "USB: " + name;
    }
    if (IsBootloader()) name += " (" + FProduct + ")";
    return name;
}

std::string TVQ_UsbDevice::GetDebugText() const {
    return GetDeviceName() + ": User/CF=" + IntStr(UserID()) + "/" + IntStr(GetCFUserID()) +
           ", MultiUSB=" + BoolToStr(MultiUSB()) + ", TooManyUsers=" + BoolToStr(TooManyUsers());
}

void TVQ_UsbDevice::SetMultiUSB() {
    // exchange makes only the first switch to MultiUSB write the log line.
    if (!FMultiUSB.exchange(true)) LogWriteLn(LogIndex, "TVQ_UsbDevice.SetMultiUSB");
}

void TVQ_UsbDevice::SetTooManyUsers() {
    FTooManyUsers.store(true);
    LogError(LogIndex, "TVQ_UsbDevice.SetTooManyUsers");
}

void TVQ_UsbDevice::SetBufferOverflow() {
    FBufferOverflow.store(true);
    LogError(LogIndex, "TVQ_UsbDevice.SetBufferOverflow");
}

std::string TVQ_UsbDevice::ToString() {
    std::string s =
        std::string(DeviceTypeToString(DeviceType())) + ": User/CF=" + IntStr(UserID()) + "/" + IntStr(GetCFUserID());
    if (!FFriendlyName.empty()) s += ", Friendly=" + FFriendlyName;
    else
        s += ", VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialnumber +
             ", Path=" + PortPath() + ", PeerType=" + PeerTypeToStr(PeerType());
    if (PortIsOpened()) s += ", PortIsOpened";
    return s;
}

// The part before the first "_" (the whole string when there is none, or when it comes first) is
// read as hexadecimal: "1A2B_Name" gives 0x1A2B = 6699. "V1.0", and any text containing "ZUB2",
// give -1 without an error. Empty text, non-hex characters or more digits than fit 32 bits log an
// error and give -1. The result is stored with SetSerialNumberValue as well as returned.
int32_t TVQ_UsbDevice::GetSerialNumberValue() {
    const size_t at = FSerialnumber.find('_');
    const std::string text = (at == std::string::npos || at == 0) ? FSerialnumber : FSerialnumber.substr(0, at);
    int32_t value = -1;
    if (text != "V1.0" && text.find("ZUB2") == std::string::npos) {
        uint32_t v = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, v, 16);
        if (text.empty() || ec != std::errc() || ptr != end)
            LogError(LogIndex, "UsbDevice.GetSerialNumberValue: not a LongWord: " + text);
        else value = int32_t(v);
    }
    SetSerialNumberValue(value);
    return value;
}

bool TVQ_UsbDevice::IsSameDevice(const TVQ_BaseDevice* other) {
    // Same object first. Otherwise only another TVQ_UsbDevice with an equal identity matches; any
    // other device type gives false.
    if (other == this) return true;
    const auto* usb = dynamic_cast<const TVQ_UsbDevice*>(other);
    return usb && usb->UsbIdentity() == UsbIdentity();
}

// ---- Thread pointer -------------------------------------------------------------------------

std::shared_ptr<TVQ_UsbThread> TVQ_UsbDevice::Thread() const {
    platform::TLockGuard g(FThreadLock);
    return FThread;
}

std::shared_ptr<THIDThread> TVQ_UsbDevice::HidThread() const {
    platform::TLockGuard g(FThreadLock);
    return FHIDThread;
}

// The old pointer is swapped out under the lock, and because old is declared before the guard it
// is released after the lock is left. A thread whose last reference goes here is therefore
// destroyed without FThreadLock held.
void TVQ_UsbDevice::SetThread(std::shared_ptr<TVQ_UsbThread> thread) {
    std::shared_ptr<TVQ_UsbThread> old; // dropped after the lock is left
    platform::TLockGuard g(FThreadLock);
    old.swap(FThread);
    FThread = std::move(thread);
}

// The CDC thread's queue takes precedence; the HID thread is asked only when there is no CDC
// thread. With neither, the count is 0.
int32_t TVQ_UsbDevice::GetPendingCmdsCount() {
    int32_t n = 0;
    if (const auto t = Thread()) n = t->PendingCount();
    else if (const auto h = HidThread()) n = h->GetPendingCount();
    if (n != 0) LogWriteLn(LogIndex, "UsbDevice.GetPendingCmdsCount: " + IntStr(n));
    return n;
}

// An unchanged value returns early without a log line. A CDC thread is handed the new time-out at
// once.
void TVQ_UsbDevice::SetReadTimeoutMs(int32_t value) {
    if (value == ReadTimeoutMs()) return;
    LogWriteLn(LogIndex, "TVQ_UsbDevice.SetReadTimeoutMs: " + IntStr(value));
    StoreReadTimeoutMs(value);
    if (const auto t = Thread(); t && DeviceType() == VQ_CDC) t->SetCDCTimeouts(value);
}

// A thread that keeps a delay for this connection (OwnerDelay gives true) answers. Otherwise, or
// without a thread, the base class value is used.
int32_t TVQ_UsbDevice::GetDelayNextCmdMs() {
    int32_t ms = 0;
    if (const auto t = Thread(); t && t->OwnerDelay(*this, ms)) return ms;
    return TVQ_BaseDevice::GetDelayNextCmdMs();
}

// Same split as the getter: the thread takes the delay when it keeps one for this connection,
// otherwise the base class stores it.
void TVQ_UsbDevice::SetDelayNextCmdMs(int32_t ms) {
    if (const auto t = Thread(); t && t->SetOwnerDelay(*this, ms)) return;
    TVQ_BaseDevice::SetDelayNextCmdMs(ms);
}

// ---- Opening and closing --------------------------------------------------------------------

bool TVQ_UsbDevice::OpenPort(std::string& errorText) {
    // Any earlier connection is closed first. Every recovery and error flag is then reset, so an
    // opening starts with no held slots, no recovery count, no reconnect wait and CF user id 255.
    ClosePort();
    LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort " + ToString() + (BlockingIO() ? " (BlockingIO)" : ""));
    errorText.clear();
    SetCFUserID(255);
    SetTransmitBufferAmount(0);
    FTooManyUsers.store(false);
    FBufferOverflow.store(false);
    FStopSent.store(false);
    FRecoverNeeded.store(false);
    FSlave.store(false);
    FReconnected.store(false);
    FDeviceResetted.store(false);
    FRecoverCount.store(0);
    FReconnectTick.store(0);
    FLastRecoverTime = 0;
    for (TVQ_UsbSlotHold& h : FHeldOverReopening) h.Clear();
    FCloseLogged = false;
    FNotConnectedLogged.store(false);
    ResetReceivedCount();
    std::string openCmd;
    bool opened = false;
    if (DeviceType() == VQ_CDC) {
        opened = CDCOpen(true);
        SetPortIsOpened(opened);
        if (opened) {
            SetDirectWrite(true);
            // CDC: in tool mode a Coldfire peer gets the two-byte tool command. Otherwise user id
            // 255 sends 0xBE alone, and any other user id sends 0xBE followed by the user id minus
            // one, so user 2 sends BE 01.
            if (ContextTool() && PeerType() == ptColdfire) openCmd = std::string("\x85\x10", 2);
            else if (UserID() == 255) openCmd = std::string(1, char(0xBE));
            else openCmd = std::string{char(0xBE), char(UserID() - 1)};
        }
    } else {
        opened = HIDOpen();
        SetPortIsOpened(opened);
        // HID in tool mode writes directly, with no HID thread, and sends the tool command.
        // Otherwise a HID thread is started, and a device that is not a bootloader gets the single
        // byte 0x01.
        if (opened && ContextTool()) {
            SetDirectWrite(false);
            openCmd = std::string("\x85\x10", 2);
        } else if (opened) {
            SetDirectWrite(true);
            StartHIDThread();
            if (!IsBootloader()) openCmd = std::string(1, '\x01');
        }
    }
    if (!opened) {
        // An opening refused with CUsbErrOpenFailed is reported as the device being in use, with
        // code 6. Other failures keep the error the opening set, and errorText takes the last
        // error.
        if (GetOSErrorCode() == CUsbErrOpenFailed) SetDeviceError(GetDeviceError(), InUseText(GetDeviceName()), 6);
        errorText = GetLastError();
        return false;
    }
    // A failed opening command undoes the whole opening: the CDC connection leaves its thread, and
    // any HID thread and device are closed.
    if (!openCmd.empty() && !DeviceWrite(openCmd)) {
        SetPortIsOpened(false);
        errorText = "Can not write to device";
        LeaveThread(false, true); // nothing stays attached after a failed opening
        HIDCloseThread();
        HIDClose();
        return false;
    }
    // For ESP peers the tool command is written once more after 100 ms in tool mode. Only the
    // thread's owner asks for the hardware feature, and only while none is stored.
    if (PeerType() == ptESP) {
        if (ContextTool()) {
            WaitSleep(100);
            LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort ESP ContextTool");
            DeviceWrite(std::string("\x85\x10", 2));
        }
        if (const auto t = Thread(); t && t->IsOwner(*this)) {
            if (HardFeature32() == 0) {
                LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort ESP -> read HardFeature");
                WaitSleep(100);
                HardFeatureRequested();
                t->RequestHardFeature();
            } else {
                LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort ESP HardFeature=0x" + IntToHex(HardFeature32(), 8));
            }
        }
    }
    LogWriteLn(LogIndex, "### Device opened " + ToString() + " ###");
    return true;
}

// clearBuffer is false when RecoveryReopen calls, so what was received before the reopening stays.
// Tool mode refuses to share: any USB thread already listed fails the opening. UsbThreadListGet
// gives the thread serving this identity, new or shared; a null thread means too many users.
bool TVQ_UsbDevice::CDCOpen(bool clearBuffer) {
    LogWriteLn(LogIndex, std::string("TVQ_UsbDevice.CDCOpen clearBuffer=") + BoolToStr(clearBuffer) +
                             ", ContextTool=" + BoolToStr(ContextTool()));
    if (clearBuffer) ReceiveBuffer().Clear();
    if (ContextTool() && UsbThreadListCount() > 0) {
        SetDeviceError(VQ_DLL_internalError, "No other USB connection allowed");
        return false;
    }
    bool tooManyUsers = false;
    std::shared_ptr<TVQ_UsbThread> t = UsbThreadListGet(*this, ContextTool(), tooManyUsers);
    if (!t) {
        LogError(LogIndex, "TVQ_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
        SetDeviceError(VQ_TooManyUser, InUseText(GetDeviceName()));
        return false;
    }
    if (t->Terminated()) {
        LogError(LogIndex, "TVQ_UsbDevice.CDCOpen Thread.Terminated");
        // A thread found already terminated gets this connection removed if it had any
        // connections. No thread pointer is kept, so the opening fails.
        if (t->DeviceCount() > 0) t->RemoveDevice(*this);
        else LogWriteLn(LogIndex, "Free CDC Thread");
        return false;
    }
    SetThread(std::move(t));
    // Any device error standing after the join fails the opening and leaves the thread again.
    // RecoveryReopen clears the error first for this reason.
    if (GetDeviceError() == VQ_No_Err) return true;
    LeaveThread(false, true);
    return false;
}

// In tool mode, and not for a bootloader, a first two-byte command is written and the command
// queue gets up to CStopDrainMs (2000 ms) to drain, checked every 5 ms. The final command is
// always written when the first one succeeded, and its result is returned.
bool TVQ_UsbDevice::SendStopCmd() {
    if (ContextTool() && !IsBootloader()) {
        if (!DeviceWrite(std::string("\x85\x11", 2))) return false;
        const uint64_t deadline = platform::MonotonicMs() + CStopDrainMs;
        while (GetPendingCmdsCount() != 0 && platform::MonotonicMs() < deadline) WaitSleep(5);
    }
    return DeviceWrite(std::string("\x85\x60", 2));
}

// Two tries per 100 ms of read time-out, and five times as many for ESP. A 100 ms ESP time-out
// gives 2 * 1 * 5 = 10 tries; a time-out under 100 ms gives 0.
int32_t TVQ_UsbDevice::CloseTries() const {
    const int32_t tries = 2 * (ReadTimeoutMs() / 100);
    return PeerType() == ptESP ? tries * 5 : tries;
}

// Waits 100 ms per pass while waitWhile holds. The test tries >= 0 allows tries + 1 passes, so 10
// tries wait at most 1.1 s and 0 tries still wait once. When line is given, it is logged each pass
// with the remaining count.
template <typename F> void TVQ_UsbDevice::WaitTries(int32_t tries, F waitWhile, const char* line) {
    for (; waitWhile() && tries >= 0; --tries) {
        if (line) LogWriteLn(LogIndex, std::string(line) + IntStr(tries) + ")");
        WaitSleep(100);
    }
}

// Takes this connection off its USB thread and drops the pointer. Only when it was the last
// connection is the thread closed, terminated, joined and removed from the thread list.
// waitStopSent first waits until the thread reports the stop command sent or ends; atOnce skips
// the wait for the thread to end by itself.
void TVQ_UsbDevice::LeaveThread(bool waitStopSent, bool atOnce) {
    const auto t = Thread();
    if (!t) return;
    const int32_t tries = CloseTries();
    if (waitStopSent) {
        // The stop command goes out before the connection leaves (its queued commands
        // leave with it).
        WaitTries(
            tries, [&] { return !StopSent() && !t->Terminated(); },
            MultiUSB() ? "TVQ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(" : nullptr);
        if (MultiUSB()) LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCClose MultiUSB end procedure");
    }
    SetStopSent(false);
    if (!MultiUSB()) LogWriteLn(LogIndex, "CDCClose: Close Handle after Thread End");
    // RemoveDevice gives the count of connections still on the thread; while any remain, the
    // thread keeps running for them.
    const int32_t remaining = t->RemoveDevice(*this);
    SetThread(nullptr);
    if (remaining > 0) return;
    if (MultiUSB()) LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
    // In tool mode the last connection closes the USB device and terminates the thread before
    // Close, not after the wait.
    if (ContextTool()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
        t->CloseUSB();
        t->platform::TThread::Terminate();
    }
    t->Close();
    auto running = [&] { return t->Running() && !t->Finished(); };
    if (!atOnce) WaitTries(tries, running, "Thread still running, retry(");
    if (running()) LogError(LogIndex, "TVQ_UsbDevice.CDCClose: thread <> nil -> terminate");
    t->platform::TThread::Terminate();
    // After the join the thread is taken out of the list; the local pointer t may be its last
    // reference.
    t->WaitFor(); // joined before the libusb device is closed (by the thread's destructor)
    UsbThreadListRemove(t.get());
}

// The stop command goes only to a thread that is not terminated, after a 10 ms pause. A failed
// stop skips the wait for StopSent, but the connection still leaves the thread.
bool TVQ_UsbDevice::CDCClose(bool sendStop) {
    const auto t = Thread();
    if (!t) return true;
    bool result = true;
    if (sendStop && !t->Terminated()) {
        WaitSleep(10);
        result = SendStopCmd();
    }
    LeaveThread(sendStop && result, false);
    return result;
}

bool TVQ_UsbDevice::ClosePort() {
    // With nothing open and nothing held, the call returns true without logging. The stop command
    // is sent only to a port marked open.
    if (!PortIsOpened() && !Thread() && !HidThread() && !FLibDeviceHID) return true;
    const bool sendStop = PortIsOpened();
    LogWriteLn(LogIndex, "### Close Device " + ToString() + " ###");
    bool result = true;
    // CDC sets FClosing before the stop, so CDCCheckThreadEnd neither recovers nor stops again
    // meanwhile. HID sets it after the stop is written and before the thread is stopped, so
    // HIDReadOneReport takes the cancelled read as the close and sets no error.
    if (DeviceType() == VQ_CDC) {
        FClosing.store(true);
        result = CDCClose(sendStop);
    } else {
        if (sendStop && FLibDeviceHID && !IsBootloader()) result = SendStopCmd();
        FClosing.store(true);
        HIDCloseThread();
        HIDClose();
    }
    FClosing.store(false);
    SetPortIsOpened(false);
    LogWriteLn(LogIndex, "### Device Closed " + ToString() +
                             ", Self=" + IntStr(int64_t(reinterpret_cast<uintptr_t>(this))) + " ###");
    return result;
}

// Drops the thread and the HID device without any stop command, and without waiting for the thread
// to end by itself.
void TVQ_UsbDevice::ReleaseForUnload() {
    LeaveThread(false, true);
    HIDCloseThread();
    FLibDeviceHID.reset();
    SetPortIsOpened(false);
    TVQ_BaseDevice::ReleaseForUnload();
}

bool TVQ_UsbDevice::CheckDeviceClosed() {
    if (DeviceType() == VQ_HID) return HIDCheckClosed();
    return CDCCheckThreadEnd();
}

// Covers three cases. With no thread, a recovery still owed is retried unless a close runs. A
// running thread whose resume wait has passed CReconnectTimeoutMs is recovered. An ended thread is
// classified and, unless the device reports too many users, no data came, a write error was set or
// a close runs, it leads to a recovery. The result is true whenever one of these cases acted.
bool TVQ_UsbDevice::CDCCheckThreadEnd() {
    bool result = false;
    auto t = Thread();
    if (!t) {
        if (PortIsOpened() || FRecoverNeeded.load()) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: Thread=nil");
            if (FRecoverNeeded.load() && !FClosing.load()) RecoverFromUSBError();
            result = true;
        }
    } else if (!t->Terminated()) {
        if (FReconnected.load() || t->OwnerReconnected()) {
            LogWriteLn(LogIndex, "CDCCheckThreadEnd isReconnected " + GetLastError());
            const uint64_t tick = FReconnectTick.load();
            // Example: with the tick taken at 10000 ms, a check at 17001 ms is past the 7000 ms
            // window and recovers. A tick of 0 means no window runs.
            if (tick != 0 && platform::MonotonicMs() - tick > uint64_t(CReconnectTimeoutMs)) {
                LogError(LogIndex,
                         "CDCCheckThreadEnd isReconnected timed out (" + IntStr(CReconnectTimeoutMs) + ") -> recover");
                result = true;
                t.reset(); // the recovery may end the thread; its libusb device closes with it
                RecoverFromUSBError();
            }
        }
    } else {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: Thread terminated");
        const int32_t code = t->ErrorCode();
        const bool silent = code == CUsbErrTimeout;
        // The thread ended while the resume asked for after a reopening was still awaited
        // (by this connection, or by the owner for the ring this one shares), or after the
        // device was reset for it.
        const bool resumePending =
            (FReconnected.load() || FDeviceResetted.load() || t->OwnerReconnected()) && !FClosing.load();
        // An ESP counter silent since it was asked to resume is interrupted like a lost one:
        // its connection recovers.
        const bool silentEspResume = silent && resumePending && PeerType() == ptESP;
        bool noData = false;
        // A timeout that is not a silent ESP resume becomes a write error, which later rules out
        // both the owner's closing of the device and the recovery.
        if (silent && !silentEspResume) SetDeviceError(VQ_WriteError, "Writing to USB device failed: timeout", code);
        // A counter whose reports carry no time stamps (ESP data at one-second rates) has
        // sent data all the same.
        else if (!ContextTool()) noData = ReceivedSec() == 0 && ReceivedCount() == 0;
        if (silentEspResume && RepeatAddr() != 0) {
            // The device never resumed and fell silent: it starts its stream afresh (the
            // reopening tells the loss). Once only: a device reset again while it starts
            // would never come back.
            LogError(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset device");
            DeviceWrite(std::string("\x85P", 2));
            t->SetDeviceResetted();
        } else if (silentEspResume) {
            LogError(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: after timeout ESP still silent -> recover");
        } else if (silent && !FClosing.load()) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
            if (!SendStopCmd())
                LogError(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + GetLastError());
        }
        if (resumePending && (!silent || silentEspResume) && FReconnected.exchange(false)) {
            // Nothing showed that the device did not resume (a lost connection, or silence
            // after the device was asked afresh): the reopening asks again, and the window
            // for the answer starts anew.
            LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: resume still open -> ask again after reopening");
            FReconnectTick.store(0);
        }
        // A thread that ended with no device error set here reports its own error text, or "USB
        // receive thread ended", as a system error with its code.
        if (GetDeviceError() == VQ_No_Err) {
            std::string text = t->ErrorText();
            if (text.empty()) text = "USB receive thread ended";
            SetDeviceError(VQ_System_Err, text, code);
        }
        // Owner or not: the connection leaves the ended thread; when it was the last one the
        // thread is ended, its device closed and it leaves the list, as a close does, so
        // that the reopening (and every later opening) finds the device free. A connection
        // that did not own the thread waits for the owner's new one instead of reopening.
        const bool slave = !t->IsOwner(*this);
        // FSlave tells RecoveryClose and RecoveryReopen that this connection waits for the owner.
        // Only the owner takes what the ended thread held for other slots into FHeldOverReopening,
        // for RecoveryReopen to pass on.
        FSlave.store(slave);
        if (!slave) t->TakeHeld(FHeldOverReopening);
        if (!slave && !TooManyUsers() && !noData && GetDeviceError() != VQ_WriteError && !FClosing.load()) {
            // The owner reopens: the ended thread's device is closed now (its loop has
            // ended), also where another connection still holds the thread, so that the
            // reopening finds the device free.
            t->WaitFor();
            t->CloseUSB();
        }
        LogWriteLn(LogIndex, slave ? "TVQ_UsbDevice.CDCCheckThreadEnd: SLAVE no close"
                                   : "TVQ_UsbDevice.CDCCheckThreadEnd Free CDC Thread");
        LeaveThread(false, true);
        t.reset(); // the last holder: its libusb device is closed before the reopening
        SetPortIsOpened(false);
        result = true;
        if (TooManyUsers()) {
            LogWriteLn(LogIndex, "UsbDevice reports too many users -> no recover");
        } else if (noData) {
            SetDeviceError(VQ_HardwareFault, CNoMeasurementText);
            LogError(LogIndex, GetLastError() + " -> no recover");
        } else if (GetDeviceError() != VQ_WriteError && !FClosing.load()) {
            // The recovery count restarts when data reached the receive buffer since the last
            // recovery. Only the first recovery of a run sets the interrupted error, so two
            // recoveries with no data between them log (1) and then (2) and set the error once.
            if (FLastRecoverTime != 0 && ReceiveBuffer().LastWriteTime() > FLastRecoverTime) FRecoverCount.store(0);
            if (FRecoverCount.load() == 0) SetDeviceError(VQ_Err_DataTransferInterrupted, CInterruptedText, code);
            FLastRecoverTime = NowLocalTime();
            const int32_t count = FRecoverCount.fetch_add(1) + 1;
            LogError(LogIndex, "CDCCheckThreadEnd " + GetLastError() + " (" + IntStr(count) +
                                   ") ErrorCode=" + std::string(ResultToStr(GetDeviceError())));
            RecoverFromUSBError();
        }
    }
    // Checked on every call, whatever case ran; exchange clears the flag, so each overflow is
    // reported once.
    if (FBufferOverflow.exchange(false)) {
        SetDeviceError(VQ_Err_ReceiveBufferOverflow, "UsbDevice: Receive buffer overflow, buffer cleared");
        LogError(LogIndex, "CDCCheckThreadEnd " + GetLastError());
    }
    return result;
}

// Setting the amount also ends an open resume wait: the reconnected flag and its tick are cleared.
void TVQ_UsbDevice::SetCFBufferAmount(int32_t amount) {
    SetTransmitBufferAmount(amount);
    if (FReconnected.exchange(false)) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.SetCFBufferAmount: clear flag reconnected");
        FReconnectTick.store(0);
    }
}

// The resume address goes to 0, so ResumeCommand asks for no stream position. The reconnect wait
// ends, and the reset is noted for ResumeAfterReopen to report as a restarted transfer.
void TVQ_UsbDevice::SetDeviceResetted() {
    LogWriteLn(LogIndex, "TVQ_UsbDevice.SetDeviceResetted: " + ToString());
    SetRepeatAddr(0);
    FReconnected.store(false);
    FDeviceResetted.store(true);
}

// deviceRestarted chooses the text. Without bufferCleared, what the receive buffer holds is marked
// ignored.
void TVQ_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
    LogError(LogIndex, std::string("TVQ_UsbDevice.SetReconnectFailed deviceRestarted=") + BoolToStr(deviceRestarted) +
                           ", bufferCleared=" + BoolToStr(bufferCleared));
    SetDeviceError(VQ_Err_Reconnected, deviceRestarted ? CDeviceRestartedText : CTransferRestartedText);
    LogError(LogIndex, "TVQ_UsbDevice.SetReconnectFailed: VQ_Err_Reconnected=" + GetLastError());
    if (!bufferCleared) ReceiveBuffer().SetReceivedDataIgnored();
}

// ---- Reading and writing --------------------------------------------------------------------

bool TVQ_UsbDevice::CDCWrite(std::string_view data) {
    const auto t = Thread();
    // Commands of 1..255 bytes only, as the length goes in one byte in front: "AB" is queued as 02
    // 41 42.
    if (!t || data.empty() || data.size() > 255) return false;
    const uint8_t first = uint8_t(data[0]);
    if (PeerType() == ptESP && (first == 0x01 || first == 0x80 || first == 0x81) &&
        FIgnoreFirstVersion.exchange(false)) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCWrite(" + StrToHex(data) + "): ignore first version command");
        return true;
    }
    t->AddCommand(std::string(1, char(data.size())) + std::string(data), *this);
    // A terminated thread still has the command sent at once, on the caller's thread. In tool mode
    // every command is sent at once, and a thread found ended afterwards gets its error taken over
    // and the connection checked.
    if (t->Terminated()) {
        t->SendNextCommand();
        if (GetDeviceError() != VQ_No_Err) {
            LogError(LogIndex, "TVQ_UsbDevice.CDCWrite after Thread terminated: " + GetLastError());
            return false;
        }
    } else if (ContextTool()) {
        t->SendNextCommand();
        if (t->Terminated()) {
            SetDeviceError(VQ_System_Err, t->ErrorText().empty() ? GetLastError() : t->ErrorText(), t->ErrorCode());
            CheckDeviceClosed();
            return false;
        }
    }
    return true;
}

bool TVQ_UsbDevice::DeviceWrite(std::string_view data) {
    // HID commands go out directly in tool mode, where FLibDeviceHID must exist, and otherwise
    // through the HID thread.
    if (DeviceType() == VQ_CDC) return CDCWrite(data);
    if (data.empty()) return false;
    if (ContextTool()) return FLibDeviceHID && HIDWrite(data);
    const auto h = HidThread();
    return h && h->WriteCommand(data);
}

// Only in tool mode, for CDC with a thread and for HID with an open device. It reads on the
// caller's thread, so that the base class read can be tried again.
bool TVQ_UsbDevice::ToolRead() {
    if (DeviceType() == VQ_HID) return HIDToolRead();
    const auto t = Thread();
    if (!t || !ContextTool()) return false;
    return t->Read();
}

bool TVQ_UsbDevice::DeviceRead(int32_t count, std::string& data) {
    // What the receive buffer holds is served first. Only when it cannot serve the request is one
    // tool read tried and the buffer asked again; the three Peek methods below work the same way.
    if (TVQ_BaseDevice::DeviceRead(count, data)) return true;
    if (ToolRead()) return TVQ_BaseDevice::DeviceRead(count, data);
    return false;
}

bool TVQ_UsbDevice::ToolsRead(int32_t count, std::string& data) {
    // CDC: a flash read whose status is 1 or 2 is carried on first, then one tool read, and the
    // base class answers from the buffer. HID in tool mode bypasses the buffer: up to count bytes
    // (clamped to 0..255) come straight from reports, and the result is false when none came.
    if (DeviceType() == VQ_CDC) {
        const int32_t flash = FlashReader().Status();
        if (flash == 1 || flash == 2) {
            LogWriteLn(LogIndex, "UsbDevice.ToolsRead -> ReadFlash");
            ReadFlash();
        }
        ToolRead();
    } else if (ContextTool()) {
        data = HIDDirectRead(uint8_t(std::clamp<int32_t>(count, 0, 255)));
        return !data.empty();
    }
    return TVQ_BaseDevice::ToolsRead(count, data);
}

bool TVQ_UsbDevice::PeekAnsi(int32_t count, std::string& data) {
    if (TVQ_BaseDevice::PeekAnsi(count, data)) return true;
    if (ToolRead()) return TVQ_BaseDevice::PeekAnsi(count, data);
    return false;
}

bool TVQ_UsbDevice::PeekChar(uint8_t& c) {
    if (TVQ_BaseDevice::PeekChar(c)) return true;
    if (ToolRead()) return TVQ_BaseDevice::PeekChar(c);
    return false;
}

bool TVQ_UsbDevice::PeekData(int32_t count, std::string& data) {
    if (TVQ_BaseDevice::PeekData(count, data)) return true;
    if (ToolRead()) return TVQ_BaseDevice::PeekData(count, data);
    return false;
}

// ---- HID ------------------------------------------------------------------------------------

bool TVQ_UsbDevice::HIDOpen() {
    // A new libusb HID device is opened and reset, and its report sizes set up the report buffer.
    // Counter 0xFFFF marks that no report has been seen yet. It replaces FLibDeviceHID only after
    // every step succeeded. Any exception becomes CUsbErrOpenFailed and is logged once, because
    // OpenPort does not reset FOpenErrorLogged.
    try {
        FLibDeviceHID.reset();
        auto hid = std::make_unique<TVQ_LibUsbDeviceHID>(LogIndex, FVID, FPID, FSerialnumber);
        try {
            hid->Reset();
            LogWriteLn(LogIndex, "LibUsb VQ_HID device reset");
        } catch (const std::exception& e) {
            LogException(LogIndex, "LibUsb VQ_HID device reset", e);
            throw;
        }
        FInputReportSize = hid->InputReportSize();
        FOutputReportSize = hid->OutputReportSize();
        // A negative input report size gives an empty buffer instead of a huge one.
        FHIDReportBuffer.assign(size_t(std::max(FInputReportSize, 0)), '\0');
        FHIDCounter = 0xFFFF;
        FLibDeviceHID = std::move(hid);
        ClearDeviceError();
        return true;
    } catch (const std::exception& e) {
        SetSystemError(CUsbErrOpenFailed, "Error open VQ device \"" + GetDeviceName() + "\": " + e.what());
        if (!FOpenErrorLogged.exchange(true)) LogError(LogIndex, "### " + GetLastError() + " ###");
        return false;
    }
}

bool TVQ_UsbDevice::HIDClose() {
    if (FLibDeviceHID) {
        FLibDeviceHID.reset();
        LogWriteLn(LogIndex, "HID Device closed " + GetDeviceName());
    }
    FHIDReportBuffer.clear();
    return true;
}

void TVQ_UsbDevice::StartHIDThread() {
    // A suspended thread is resumed and reused. A running one is stopped, joined and replaced. A
    // new thread reads and writes reports through this device's methods and cancels a read through
    // the libusb device, and it is stored under FThreadLock.
    auto t = HidThread();
    if (t && !t->Suspended()) {
        // A running thread is stopped and joined before it is dropped.
        HIDCloseThread();
        t.reset();
    }
    if (t) {
        t->Resume();
        return;
    }
    t = std::make_shared<THIDThread>(
        *this, [this](std::string& data) { return HIDReadReport(data); },
        [this](std::string_view chunk) { return HIDWriteReport(chunk); },
        [this] {
            if (FLibDeviceHID) FLibDeviceHID->CancelRead();
        },
        GetHIDReportSize());
    platform::TLockGuard g(FThreadLock);
    FHIDThread = std::move(t);
}

void TVQ_UsbDevice::HIDCloseThread() {
    const auto t = HidThread();
    if (!t) return;
    LogWriteLn(LogIndex, "UsbDevice.HIDCloseThread");
    // The stop is requested up to 11 times, 100 ms apart, until the thread body has finished, and
    // the thread is then joined. The pointer is dropped only if it still holds the thread that was
    // stopped, and it is released after the lock is left.
    t->RequestStop();
    for (int i = 0; i < 10 && !t->BodyFinished(); ++i) {
        WaitSleep(100);
        t->RequestStop(); // a read submitted after the first cancel ends too
    }
    if (!t->BodyFinished()) {
        // Never killed: the cancelled read ends at its transfer's time-out at the latest.
        LogError(LogIndex, "UsbDevice.HIDCloseThread: thread still running -> cancel and join");
        t->RequestStop();
    }
    t->WaitFor();
    LogWriteLn(LogIndex, "UsbDevice.HIDCloseThread: HIDThread.Free");
    std::shared_ptr<THIDThread> old;
    platform::TLockGuard g(FThreadLock);
    if (FHIDThread == t) old.swap(FHIDThread);
}

bool TVQ_UsbDevice::HIDReadOneReport(int32_t& got) {
    // Reads one report of at most FInputReportSize bytes into FHIDReportBuffer, and got is its
    // size. A failure while closing is silent. Otherwise the system error is set, and codes 4 and
    // 1 also mark the device not connected.
    got = 0;
    if (!FLibDeviceHID) return false;
    std::string report;
    if (!FLibDeviceHID->Read(report, FInputReportSize, got)) {
        if (FClosing.load()) return false; // the close cancelled the read
        const int32_t code = FLibDeviceHID->GetSystemErrorCode();
        SetSystemError(code, "HIDReadOneReport: Read failed");
        LogError(LogIndex, "### " + GetLastError() + " ###");
        LogError(LogIndex,
                 "### BytesToRead=" + IntStr(FInputReportSize) + ", BytesRead=" + IntStr(std::max(got, 0)) + " ###");
        if (code == 4 || code == 1) SetNotConnected();
        got = 0;
        return false;
    }
    got = int32_t(report.size());
    FHIDReportBuffer = std::move(report);
    // Outside tool mode each report's dump is kept, so a report equal to the one before can be
    // logged with LowLevelLog.
    if (!ContextTool() && got > 0) {
        std::string dump = HidReportDump(FHIDReportBuffer);
        if (dump == FLastReportDump && LowLevelLog())
            LogWriteLn(LogIndex, "################### duplicated string #####################");
        FLastReportDump = std::move(dump);
    }
    return true;
}

// Turns one report, or a long message spread over several, into data whose first byte is the data
// count, and passes the payload on as binary data. hrFailed means nothing or too little came;
// hrDropped means a malformed report was skipped.
THidRead TVQ_UsbDevice::HIDReadReport(std::string& data) {
    data.clear();
    int32_t got = 0;
    if (!HIDReadOneReport(got)) return THidRead::hrFailed;
    if (got == 0) {
        if (LowLevelLog())
            LogWriteLn(LogIndex, "###################   HIDReadReport: 0 Bytes read   #####################");
        return THidRead::hrFailed;
    }
    const THidReportHead head = HidReportHead(FHIDReportBuffer);
    if (head.Kind == THidReportKind::hkShort) {
        LogError(LogIndex, "################### unexpected byte count, expected=" + IntStr(got) +
                               ", got=" + IntToHex(FHIDCounter, 4) +
                               " new=" + IntStr(int64_t(FHIDReportBuffer.size())) + " #####################");
        return THidRead::hrFailed;
    }
    if (head.Kind == THidReportKind::hkMalformed) {
        // No data count can be taken from it: dropped, the ring keeps what it holds.
        LogError(LogIndex, "################### HIDReadReport: malformed report, usb_len=" + IntStr(head.UsbLen) +
                               ": " + StrToHex(FHIDReportBuffer) + " #####################");
        return THidRead::hrDropped;
    }
    THidReportHead last = head;
    if (head.Kind == THidReportKind::hkLong) {
        LogWriteLn(LogIndex, "####   HIDReadReport: read more than one report usb_len=" + IntStr(head.UsbLen) + "(0x" +
                                 IntToHex(head.UsbLen, 2) + ")");
        data = HidLongPart(FHIDReportBuffer);
        // A long message reads continuation reports until UsbLen bytes are gathered. Each
        // continuation must carry more than CHidLengthOverhead bytes, or the message fails.
        while (data.size() < head.UsbLen) {
            int32_t next = 0;
            // A continuation that does not come ends the message.
            if (!HIDReadOneReport(next) || next <= CHidLengthOverhead) return THidRead::hrFailed;
            data += HidLongPart(FHIDReportBuffer);
        }
        // The last 8 bytes gathered are cut off, or all of them when fewer were gathered.
        data.erase(data.size() - std::min<size_t>(8, data.size()));
        LogWriteLn(LogIndex, "#### counter cleared, data=" + StrToHex(data));
        last = HidReportHead(FHIDReportBuffer);
    } else {
        data = HidNormalData(FHIDReportBuffer);
    }
    // count is UsbLen less the overhead, and the read pointer is expected to move by it. With an
    // old counter of 0x0010 and a count of 0x20, a read pointer of 0x0030 matches. A mismatch is
    // only logged.
    const uint32_t count = uint32_t(head.UsbLen) - uint32_t(CHidLengthOverhead);
    if (FHIDCounter != 0xFFFF && ((last.ReadPtr - count) & 0xFFFF) != FHIDCounter && LowLevelLog())
        LogWriteLn(LogIndex, "################### unexpected counter! old=" + IntToHex(FHIDCounter, 4) +
                                 " neu=" + IntToHex(last.ReadPtr, 8) + " #####################");
    FHIDCounter = uint16_t(last.ReadPtr & 0xFFFF);
    // data is never empty, so data[0] can hold the count. A count of 40 with 31 bytes after the
    // first stores 31.
    if (data.empty()) data.resize(1);
    // A count beyond the bytes present is cut to them.
    data[0] = char(std::min<size_t>(count, data.size() - 1));
    if (LowLevelLog())
        LogWriteLn(LogIndex, "####   HIDReadReport: Schreibzeiger/Lesezeiger: " + IntToHex(last.WritePtr, 8) + " " +
                                 IntToHex(last.ReadPtr, 8));
    const std::string_view payload = HidPayload(data);
    if (!payload.empty()) {
        WriteBinaryData(payload);
        // Data arriving ends an open resume wait.
        if (FReconnected.exchange(false)) LogWriteLn(LogIndex, "TVQ_UsbDevice.HIDReadReport: clear flag reconnected");
    }
    return THidRead::hrData;
}

std::string TVQ_UsbDevice::HIDDirectRead(uint8_t count) {
    // Collects payloads until count bytes are gathered. With count 10 and payloads of 6 and 8
    // bytes, it returns 6 + 4 bytes and drops the other 4. It stops early on a failed or dropped
    // report or an empty payload.
    std::string result;
    int32_t rest = count;
    while (rest > 0) {
        std::string data;
        if (HIDReadReport(data) != THidRead::hrData) break;
        const std::string_view payload = HidPayload(data);
        if (int32_t(payload.size()) > rest) {
            result.append(payload.substr(0, size_t(rest))); // the rest of the report is dropped
            break;
        }
        result.append(payload);
        rest -= int32_t(payload.size());
        if (payload.empty()) break;
    }
    return result;
}

bool TVQ_UsbDevice::HIDToolRead() {
    if (!ContextTool() || !FLibDeviceHID) return false;
    std::string data;
    if (HIDReadReport(data) != THidRead::hrData) return false;
    const std::string_view payload = HidPayload(data);
    // True only when a payload came and the receive buffer took it.
    return !payload.empty() && ReceiveBuffer().WriteString(payload);
}

bool TVQ_UsbDevice::HIDWrite(std::string_view data) {
    if (LowLevelLog()) LogWriteLn(LogIndex, "#### HIDWrite: " + StrToHex(data) + " ###");
    // The command is preceded by its length byte and cut into reports of GetHIDReportSize bytes,
    // the last one padded with zeros. A 3-byte command with 64-byte reports is one report: 03, the
    // 3 bytes, then 60 zeros. A report that failed stays in FHIDWritePending in front of the next
    // command's bytes.
    FHIDWritePending += char(uint8_t(data.size() & 0xFF));
    FHIDWritePending.append(data);
    const size_t size = size_t(std::max(GetHIDReportSize(), 1));
    bool ok = true;
    while (ok && !FHIDWritePending.empty()) {
        if (FHIDWritePending.size() < size) FHIDWritePending.resize(size, '\0');
        ok = HIDWriteReport(std::string_view(FHIDWritePending).substr(0, size));
        if (ok) FHIDWritePending.erase(0, size);
        else LogError(LogIndex, "#### HIDWrite failed: " + StrToHex(data) + " ###");
    }
    return ok;
}

// A zero byte goes in front of the chunk as the report's first byte. A write shorter than the
// whole report counts as failed.
bool TVQ_UsbDevice::HIDWriteReport(std::string_view chunk) {
    const std::string text = "HIDWriteReport: Write(" + StrToHex(chunk) + ")  failed";
    if (!FLibDeviceHID) {
        SetSystemError(CUsbErrOpenFailed, text);
        LogError(LogIndex, "### " + GetLastError() + " ###");
        return false;
    }
    std::string report(1, '\0');
    report.append(chunk);
    int32_t written = 0;
    const bool ok = FLibDeviceHID->Write(report, written);
    if (!ok || written < int32_t(report.size())) {
        SetSystemError(FLibDeviceHID->GetSystemErrorCode(), text);
        LogError(LogIndex, "### " + GetLastError() + " ###");
        if (ok)
            LogError(LogIndex, "BytesToWrite=" + IntStr(int64_t(report.size())) + ", BytesWritten=" + IntStr(written));
        return false;
    }
    if (LowLevelLog()) LogWriteLn(LogIndex, "#### HIDWriteReport: --> " + StrToHex(chunk));
    return true;
}

bool TVQ_UsbDevice::HIDCheckClosed() {
    const auto t = HidThread();
    // Acts only when the HID thread has suspended itself and no close runs. With no received
    // seconds there is no recovery, only a hardware fault. Otherwise it recovers, and the result
    // is true only when the device was found not connected.
    if (!t || FClosing.load() || !t->Suspended()) return false;
    if (ReceivedSec() == 0) {
        SetDeviceError(VQ_HardwareFault, CNoMeasurementText);
        LogError(LogIndex, GetLastError() + " -> no recover");
        return true;
    }
    RecoverFromUSBError();
    return GetDeviceError() == VQ_DeviceNotConnected;
}

// ---- Recovery -------------------------------------------------------------------------------

void TVQ_UsbDevice::SetNotConnected() {
    SetSystemError(CUsbErrOpenFailed, GetDeviceName());
    SetDeviceError(VQ_DeviceNotConnected, GetLastError(), CUsbErrOpenFailed);
    // Logged once per opening, as OpenPort resets FNotConnectedLogged.
    if (!FNotConnectedLogged.exchange(true)) LogError(LogIndex, "### " + GetLastError() + " ###");
}

bool TVQ_UsbDevice::IsStillPresent() {
    // Enumerates the devices of this type and matches them by identity. An enumeration that throws
    // counts as absent; other types get an empty list.
    std::string errorText;
    TVQ_LocalDeviceList list;
    try {
        if (DeviceType() == VQ_HID) list = VQ_EnumHIDDevices(LogIndex, errorText);
        else if (DeviceType() == VQ_CDC) list = VQ_EnumCDCDevices(LogIndex, errorText);
    } catch (const std::exception& e) {
        LogException(LogIndex, "TVQ_UsbDevice.IsStillPresent", e);
        return false;
    }
    return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d && IsSameDevice(d.get()); });
}

// While a resume is already awaited (FReconnected), only the slot command goes out and the resume
// address is dropped. With a resume address, the stream is resumed at it; for ESP only the
// thread's owner sends this, and any other connection gets an empty string. Without an address, a
// Coldfire peer with received seconds asks for them, tool mode gets the tool command, and
// otherwise the slot command goes out.
std::string TVQ_UsbDevice::ResumeCommand() {
    const uint8_t cf = GetCFUserID();
    const bool esp = PeerType() == ptESP;
    const uint32_t addr = uint32_t(RepeatAddr());
    std::string slotCmd(1, char(0xBE));
    // The CF user id 1..4 gives 0xBE and the id minus one. Otherwise a user id other than 255
    // gives the user id minus one, and with neither 0xBE stands alone.
    if (cf >= 1 && cf <= 4) slotCmd += char(cf - 1);
    else if (UserID() != 255) slotCmd += char(UserID() - 1);
    if (FReconnected.load()) {
        SetRepeatAddr(0);
        return slotCmd;
    }
    if (addr != 0) {
        // Only the owner of the thread asks for the stream: one ring, one resume address.
        if (esp) {
            const auto t = Thread();
            if (FSlave.load() || !t || !t->IsOwner(*this)) return std::string();
        }
        if (esp) {
            // Sent at once: the delay of the next command follows it (the thread sets it).
            return std::string("\x04s", 2) + BigEndian32(addr);
        }
        if (FirmwareVersion() >= 64) {
            // From firmware 64 on, the letter names the slot: 't' for CF user 1 up to 'w' for 4,
            // and 't' when the CF id is outside 1..4.
            const char user = (cf >= 1 && cf <= 4) ? char('t' + cf - 1) : 't';
            return std::string{char(0x85), user} + BigEndian32(addr);
        }
        return std::string("\x85s", 2) + BigEndian32(addr);
    }
    // Only the low byte of the seconds is sent: 300 s sends 44 (300 - 256).
    if (ReceivedSec() > 0 && !esp) return std::string{char(0x85), 'r', char(ReceivedSec() & 0xFF)};
    if (ContextTool()) return std::string("\x85\x10", 2);
    return slotCmd;
}

void TVQ_UsbDevice::RecoverFromUSBError() {
    // Not entered again while it runs. A HID thread must accept Hold, staying suspended while the
    // device is replaced, and it is released at the end whatever happened.
    if (FRecoverIsRunning.load()) {
        LogError(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
        return;
    }
    // The HID thread stays suspended while the device is replaced.
    const auto hid = HidThread();
    if (hid && !hid->Hold()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError cancel: HID thread runs");
        return;
    }
    LogWriteLn(LogIndex, "##### TVQ_UsbDevice.RecoverFromUSBError     ###############");
    FRecoverIsRunning.store(true);
    // Cleared at the start; AfterFailedReopen sets it again when the recovery has to be tried
    // later.
    FRecoverNeeded.store(false);
    try {
        if (RecoveryClose()) {
            WaitSleep(100);
            // The interruption, its text and FReconnected are read before the reopening, because
            // RecoveryReopen clears the error. ResumeAfterReopen gets them to restore.
            const bool interrupted = GetDeviceError() == VQ_Err_DataTransferInterrupted;
            const std::string interruptedText = GetLastError();
            const bool reconnected = FReconnected.load();
            if (RecoveryReopen()) {
                // Taken by the thread the reopening created or joined.
                for (TVQ_UsbSlotHold& h : FHeldOverReopening) h.Clear();
                testing::UsbReopenedForRecovery();
                ResumeAfterReopen(reconnected, interrupted, interruptedText);
            } else {
                AfterFailedReopen();
            }
        }
    } catch (const std::exception& e) {
        LogException(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError", e);
        SetSystemError(CUsbErrException, e.what());
    }
    FRecoverIsRunning.store(false);
    if (hid) hid->Release();
    LogWriteLn(LogIndex, "##### TVQ_UsbDevice.RecoverFromUSBError END ###############");
}

bool TVQ_UsbDevice::RecoveryClose() {
    // After a failed resume the stop command goes out before the connection closes. A slave closes
    // nothing and leaves the thread to the owner.
    if (FReconnected.load()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd");
        if (!SendStopCmd()) LogError(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError reconnect failed, StopCmd failed");
        if (DeviceType() == VQ_HID) return HIDClose();
        if (Thread()) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError reconnect failed -> RemoveDevice");
            // The stop command goes out before the connection leaves (its queued
            // commands would leave with it).
            LeaveThread(true, true);
        }
        return true;
    }
    if (FSlave.load()) return true;
    if (!FCloseLogged) LogWriteLn(LogIndex, "### Close Device " + ToString());
    const bool closed = DeviceType() == VQ_HID ? HIDClose() : CDCClose(false);
    FCloseLogged = true;
    return closed;
}

bool TVQ_UsbDevice::RecoveryReopen() {
    if (DeviceType() == VQ_HID) return HIDOpen();
    // A slave reopens only when a listed thread already serves its identity, which is the owner's
    // new thread.
    if (FSlave.load()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
        if (!UsbThreadListServes(UsbIdentity())) return false;
    }
    // As an opening does: the thread of another connection that this one joins does not
    // clear the error this connection had (the interruption is set again after it), and
    // the opening must not take that error for its own.
    ClearDeviceError();
    if (!CDCOpen(false)) return false;
    // Joined another connection's thread (the owner reopened first): what the ended thread
    // held for the slots of connections not back yet goes on there, in front of what it holds.
    if (const auto t = Thread(); t && !t->IsOwner(*this)) t->AdoptHeld(FHeldOverReopening);
    return true;
}

// The saved state is applied here: a failed resume restarts the buffer, the resume command goes
// out, and the interruption is set again. When writing the resume command fails, it returns at
// once: the interruption is not restored and no reconnect wait starts.
void TVQ_UsbDevice::ResumeAfterReopen(bool reconnected, bool interrupted, const std::string& interruptedText) {
    FCloseLogged = false;
    LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: reopened USB:" + PortPath() + " #####################");
    LogWriteLn(LogIndex, "### Open Device " + ToString());
    SetPortIsOpened(true);
    if (reconnected) {
        SetDeviceError(VQ_Err_Reconnected, CTransferRestartedText);
        LogError(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError after reconnect: " + GetLastError());
        ReceiveBuffer().Clear();
    }
    const std::string resume = ResumeCommand();
    if (!resume.empty() && !DeviceWrite(resume)) return;
    if (!resume.empty()) testing::UsbResumeAskedForRecovery();
    if (interrupted) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: VQ_Err_DataTransferInterrupted reassigned");
        SetDeviceError(VQ_Err_DataTransferInterrupted, interruptedText);
    }
    if (RepeatAddr() == 0) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: clear receive buffer");
        ReceiveBuffer().Clear();
    }
    const auto t = Thread();
    // Only the owner of an ESP thread, and every Coldfire connection, starts the reconnect wait
    // that CDCCheckThreadEnd times against CReconnectTimeoutMs.
    if (PeerType() == ptESP && t && !t->IsOwner(*this)) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
    } else {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: is reconnected");
        FReconnected.store(true);
        FReconnectTick.store(platform::MonotonicMs());
    }
    // The owner's hardware-feature request went with the old thread when its answer had
    // not come: the new thread asks again.
    if (PeerType() == ptESP && t && t->IsOwner(*this)) {
        if (HardFeatureAwaited()) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError ESP -> read HardFeature");
            t->RequestHardFeature();
        } else {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError ESP HardFeature=0x" + IntToHex(HardFeature32(), 8));
        }
    }
    // A reset done by CDCCheckThreadEnd is reported once here, as a restarted transfer.
    if (FDeviceResetted.exchange(false)) {
        SetDeviceError(VQ_Err_Reconnected, CTransferRestartedText);
        LogError(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError after device resetted: " + GetLastError());
    }
}

void TVQ_UsbDevice::AfterFailedReopen() {
    // A device that is gone, or an OS code of 2 or 433, marks the device not connected and owes a
    // new recovery. A slave waits for the owner's thread. A CDC owner gives up. A HID owner whose
    // device is still listed gets none of these. FRecoverNeeded makes CDCCheckThreadEnd try again
    // once no thread is held.
    if (!FSlave.load())
        LogError(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: failed to reopen USB:" + PortPath() +
                               ", SystemLastError=" + IntStr(GetOSErrorCode()));
    const int32_t os = GetOSErrorCode();
    // An opening that did not find the device, or found it gone meanwhile (an entry of the
    // device as it was before it was plugged in again), is tried again like a missing one,
    // also when the device is back by the time it is looked for.
    const std::string why = GetLastError();
    const bool vanished =
        why.find("LIBUSB_ERROR_NO_DEVICE") != std::string::npos || why.find("device not found") != std::string::npos;
    if (vanished || !IsStillPresent() || os == 2 || os == 433) {
        SetNotConnected();
        WaitSleep(100);
        FRecoverNeeded.store(true);
        SetPortIsOpened(true); // the connection stays, waiting for its device
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" +
                                 std::string(ResultToStr(GetDeviceError())));
    } else if (FSlave.load()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
        FRecoverNeeded.store(true);
        SetPortIsOpened(true); // the connection stays, waiting for the owner's thread
    } else if (DeviceType() == VQ_CDC) {
        SetPortIsOpened(false); // given up: the error of the opening stays
    }
}

} // namespace vq
