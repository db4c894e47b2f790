#include "transports/VQ_UsbDevice.h"

#include <charconv>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "transports/VQ_LibUsbClasses.h"

namespace vq {

namespace {

const char* BoolToStr(bool b) { return b ? "True" : "False"; }

bool IsEspIdentity(uint16_t vid, uint16_t pid) {
    return (vid == 0x303A && pid == 0x4001) || (vid == 0x16D0 && pid == 0x0612);
}

// The part after the first "_" when that "_" is not the first character.
std::string FriendlyFrom(const std::string& serial) {
    const size_t at = serial.find('_');
    if (at == std::string::npos || at == 0) return std::string();
    return serial.substr(at + 1);
}

std::string InUseText(const std::string& name) {
    return "Error open VQ device \"" + name + "\": USB device is already in use";
}

// Bounded wait for the thread's queue to drain in tool mode.
constexpr uint64_t CStopDrainMs = 2000;

} // namespace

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
    FIgnoreFirstVersion.store(PeerType() == ptESP);
}

std::shared_ptr<TVQ_UsbDevice> TVQ_UsbDevice::CreateCopy(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                         bool resetEventWhenEmpty, const TVQ_UsbDevice& other) {
    return std::make_shared<TVQ_UsbDevice>(logIndex, index, receiveEvent, resetEventWhenEmpty, other.DeviceType(),
                                           other.PortPath(), other.FVID, other.FPID, other.FSerialnumber,
                                           other.FProduct, other.FManufacturer);
}

TVQ_UsbDevice::~TVQ_UsbDevice() {
    try {
        ClosePort();
    } catch (const std::exception& e) {
        LogException(LogIndex, "TVQ_UsbDevice.Destroy ClosePort failed", e);
    } catch (...) {}
    // Whatever happened above, the connection never outlives its place on the thread.
    LeaveThread(false, true);
}

// ---- Identity -------------------------------------------------------------------------------

TVQ_UsbIdentity TVQ_UsbDevice::UsbIdentity() const {
    return TVQ_UsbIdentity{uint8_t(DeviceType()), FVID, FPID, FSerialnumber};
}

bool TVQ_UsbDevice::IsBootloader() const {
    return FPID == 0x0004 || (FPID == 0x0611 && FProduct.find("Bootloader") != std::string::npos);
}

std::string TVQ_UsbDevice::GetDeviceName() const {
    std::string name;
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
    if (other == this) return true;
    const auto* usb = dynamic_cast<const TVQ_UsbDevice*>(other);
    return usb && usb->UsbIdentity() == UsbIdentity();
}

// ---- Thread pointer -------------------------------------------------------------------------

std::shared_ptr<TVQ_UsbThread> TVQ_UsbDevice::Thread() const {
    std::lock_guard<std::mutex> g(FThreadLock);
    return FThread;
}

void TVQ_UsbDevice::SetThread(std::shared_ptr<TVQ_UsbThread> thread) {
    std::shared_ptr<TVQ_UsbThread> old; // dropped after the lock is left
    std::lock_guard<std::mutex> g(FThreadLock);
    old.swap(FThread);
    FThread = std::move(thread);
}

int32_t TVQ_UsbDevice::GetPendingCmdsCount() {
    const auto t = Thread();
    const int32_t n = t ? t->PendingCount() : 0;
    if (n != 0) LogWriteLn(LogIndex, "UsbDevice.GetPendingCmdsCount: " + IntStr(n));
    return n;
}

void TVQ_UsbDevice::SetReadTimeoutMs(int32_t value) {
    if (value == ReadTimeoutMs()) return;
    LogWriteLn(LogIndex, "TVQ_UsbDevice.SetReadTimeoutMs: " + IntStr(value));
    StoreReadTimeoutMs(value);
    if (const auto t = Thread(); t && DeviceType() == VQ_CDC) t->SetCDCTimeouts(value);
}

int32_t TVQ_UsbDevice::GetDelayNextCmdMs() {
    int32_t ms = 0;
    if (const auto t = Thread(); t && t->OwnerDelay(*this, ms)) return ms;
    return TVQ_BaseDevice::GetDelayNextCmdMs();
}

void TVQ_UsbDevice::SetDelayNextCmdMs(int32_t ms) {
    if (const auto t = Thread(); t && t->SetOwnerDelay(*this, ms)) return;
    TVQ_BaseDevice::SetDelayNextCmdMs(ms);
}

// ---- Opening and closing --------------------------------------------------------------------

bool TVQ_UsbDevice::OpenPort(std::string& errorText) {
    ClosePort();
    LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort " + ToString() + (BlockingIO() ? " (BlockingIO)" : ""));
    errorText.clear();
    SetCFUserID(255);
    SetTransmitBufferAmount(0);
    FTooManyUsers.store(false);
    FBufferOverflow.store(false);
    FStopSent.store(false);
    std::string openCmd;
    bool opened = false;
    if (DeviceType() == VQ_CDC) {
        opened = CDCOpen(true);
        SetPortIsOpened(opened);
        if (opened) {
            SetDirectWrite(true);
            if (ContextTool() && PeerType() == ptColdfire) openCmd = std::string("\x85\x10", 2);
            else if (UserID() == 255) openCmd = std::string(1, char(0xBE));
            else openCmd = std::string{char(0xBE), char(UserID() - 1)};
        }
    } else {
        SetDeviceError(VQ_DeviceNotConnected, "HID device not available: " + GetDeviceName());
    }
    if (!opened) {
        if (GetOSErrorCode() == CUsbErrOpenFailed) SetDeviceError(GetDeviceError(), InUseText(GetDeviceName()), 6);
        errorText = GetLastError();
        return false;
    }
    if (!openCmd.empty() && !DeviceWrite(openCmd)) {
        SetPortIsOpened(false);
        errorText = "Can not write to device";
        LeaveThread(false, true); // nothing stays attached after a failed opening
        return false;
    }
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
                t->RequestHardFeature();
            } else {
                LogWriteLn(LogIndex, "TVQ_UsbDevice.OpenPort ESP HardFeature=0x" + IntToHex(HardFeature32(), 8));
            }
        }
    }
    LogWriteLn(LogIndex, "### Device opened " + ToString() + " ###");
    return true;
}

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
        if (t->DeviceCount() > 0) t->RemoveDevice(*this);
        else LogWriteLn(LogIndex, "Free CDC Thread");
        return false;
    }
    SetThread(std::move(t));
    if (GetDeviceError() == VQ_No_Err) return true;
    LeaveThread(false, true);
    return false;
}

bool TVQ_UsbDevice::SendStopCmd() {
    if (ContextTool() && !IsBootloader()) {
        if (!DeviceWrite(std::string("\x85\x11", 2))) return false;
        const uint64_t deadline = platform::MonotonicMs() + CStopDrainMs;
        while (GetPendingCmdsCount() != 0 && platform::MonotonicMs() < deadline) WaitSleep(5);
    }
    return DeviceWrite(std::string("\x85\x60", 2));
}

int32_t TVQ_UsbDevice::CloseTries() const {
    const int32_t tries = 2 * (ReadTimeoutMs() / 100);
    return PeerType() == ptESP ? tries * 5 : tries;
}

template <typename F> void TVQ_UsbDevice::WaitTries(int32_t tries, F waitWhile, const char* line) {
    for (; waitWhile() && tries >= 0; --tries) {
        if (line) LogWriteLn(LogIndex, std::string(line) + IntStr(tries) + ")");
        WaitSleep(100);
    }
}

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
    const int32_t remaining = t->RemoveDevice(*this);
    SetThread(nullptr);
    if (remaining > 0) return;
    if (MultiUSB()) LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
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
    t->WaitFor(); // joined before the libusb device is closed (by the thread's destructor)
    UsbThreadListRemove(t.get());
}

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
    if (!PortIsOpened() && !Thread()) return true;
    const bool sendStop = PortIsOpened();
    LogWriteLn(LogIndex, "### Close Device " + ToString() + " ###");
    FClosing.store(true);
    const bool result = DeviceType() == VQ_CDC ? CDCClose(sendStop) : true;
    FClosing.store(false);
    SetPortIsOpened(false);
    LogWriteLn(LogIndex, "### Device Closed " + ToString() +
                             ", Self=" + IntStr(int64_t(reinterpret_cast<uintptr_t>(this))) + " ###");
    return result;
}

void TVQ_UsbDevice::ReleaseForUnload() {
    LeaveThread(false, true);
    SetPortIsOpened(false);
    TVQ_BaseDevice::ReleaseForUnload();
}

bool TVQ_UsbDevice::CheckDeviceClosed() {
    bool result = false;
    const auto t = Thread();
    if (!t) {
        if (PortIsOpened()) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: Thread=nil");
            result = true;
        }
    } else if (t->Terminated()) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: Thread terminated");
        if (!FClosing.load() && t->ErrorCode() == CUsbErrTimeout) {
            LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
            if (!SendStopCmd())
                LogError(LogIndex, "TVQ_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + GetLastError());
        }
        if (GetDeviceError() == VQ_No_Err) {
            const int32_t code = t->ErrorCode();
            std::string text = t->ErrorText();
            if (text.empty()) text = "USB receive thread ended";
            SetDeviceError(VQ_System_Err, text, code);
        }
        LogError(LogIndex,
                 "CDCCheckThreadEnd " + GetLastError() + " ErrorCode=" + std::string(ResultToStr(GetDeviceError())));
        LeaveThread(false, true);
        SetPortIsOpened(false);
        result = true;
    }
    if (FBufferOverflow.exchange(false)) {
        SetDeviceError(VQ_Err_ReceiveBufferOverflow, "Receive buffer overflow");
        LogError(LogIndex, "CDCCheckThreadEnd " + GetLastError());
    }
    return result;
}

// ---- Reading and writing --------------------------------------------------------------------

bool TVQ_UsbDevice::CDCWrite(std::string_view data) {
    const auto t = Thread();
    if (!t || data.empty() || data.size() > 255) return false;
    const uint8_t first = uint8_t(data[0]);
    if (PeerType() == ptESP && (first == 0x01 || first == 0x80 || first == 0x81) &&
        FIgnoreFirstVersion.exchange(false)) {
        LogWriteLn(LogIndex, "TVQ_UsbDevice.CDCWrite(" + StrToHex(data) + "): ignore first version command");
        return true;
    }
    t->AddCommand(std::string(1, char(data.size())) + std::string(data), *this);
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
    if (DeviceType() != VQ_CDC) return false;
    return CDCWrite(data);
}

bool TVQ_UsbDevice::ToolRead() {
    const auto t = Thread();
    if (!t || !ContextTool()) return false;
    return t->Read();
}

bool TVQ_UsbDevice::DeviceRead(int32_t count, std::string& data) {
    if (TVQ_BaseDevice::DeviceRead(count, data)) return true;
    if (ToolRead()) return TVQ_BaseDevice::DeviceRead(count, data);
    return false;
}

bool TVQ_UsbDevice::ToolsRead(int32_t count, std::string& data) {
    if (DeviceType() == VQ_CDC) {
        const int32_t flash = FlashReader().Status();
        if (flash == 1 || flash == 2) {
            LogWriteLn(LogIndex, "UsbDevice.ToolsRead -> ReadFlash");
            ReadFlash();
        }
        ToolRead();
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

} // namespace vq
