#include "devices/VQ_BaseDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/LogUnit.h"
#include "devices/VQ_Report.h"
#include "platform/Clock.h"

namespace vq {

namespace {

std::string_view BoolStr(bool v) { return v ? "True" : "False"; }

constexpr std::array<std::string_view, 13> CDeviceTypeNames = {
    "VQ_Serial",     "VQ_HID",        "VQ_CDC",         "VQ_Remote", "VQ_BinFile", "VQ_TxtFile", "VQ_RawFile",
    "VQ_CAN_Velkor", "VQ_TCP_Device", "VQ_TCP_Archive", "VQ_Simul",  "VQ_FPGAUSB", "VQ_FPGANet"};

} // namespace

std::string_view DeviceTypeToString(uint8_t deviceType) {
    return deviceType < CDeviceTypeNames.size() ? CDeviceTypeNames[deviceType] : CDeviceTypeNames[0];
}

std::string_view StartStateToStr(uint8_t state) {
    switch (state) {
        case ds_unknown: return "unknown";
        case ds_ColdStart: return "ColdStart";
        case ds_WarmStart: return "WarmStart";
        default: return {};
    }
}

TVQ_BaseDevice::TVQ_BaseDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty)
    : LogIndex(logIndex), Index(index), ResetEventWhenEmpty(resetEventWhenEmpty) {
    FormatSettings = DefaultFormatSettings();
    if (receiveEvent) {
        FReceiveEvent = receiveEvent;
    } else {
        FOwnedReceiveEvent = std::make_unique<TVQ_Event>("BaseReceiveEvent");
        FReceiveEvent = FOwnedReceiveEvent.get();
        FOwnsReceiveEvent = true;
    }
    FReceiveBuffer = std::make_unique<TCircularBuffer>(LogIndex, FReceiveEvent, true);
    FToolsBuffer = std::make_unique<TCircularBuffer>(LogIndex, nullptr, true);
    FReceiveBuffer->SetResetEventOnEmpty(ResetEventWhenEmpty);
    FToolsBuffer->SetResetEventOnEmpty(ResetEventWhenEmpty);
    FReadTimeoutMs.store(200);
}

TVQ_BaseDevice::~TVQ_BaseDevice() { StopSaveBinaryData(); }

std::string TVQ_BaseDevice::ToString() { return "TVQ_BaseDevice"; }

int32_t TVQ_BaseDevice::GetBufferAmount() { return int32_t(FReceiveBuffer->GetCount()); }

int32_t TVQ_BaseDevice::GetBufferPeak() { return int32_t(FReceiveBuffer->GetPeak()); }

void TVQ_BaseDevice::SetDeviceStartState(TVQ_DeviceStartState state) {
    if (FDeviceStartState.load() != state)
        LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetDeviceStartState: ").append(StartStateToStr(state)));
    FDeviceStartState.store(state);
}

void TVQ_BaseDevice::SetReceivedSec(int32_t value) { FReceivedSec.store(value); }

void TVQ_BaseDevice::SetReferenceClockError(bool value) { FReferenceClockError.store(value); }

int32_t TVQ_BaseDevice::GetSerialNumberValue() { return SerialNumberValue.load(); }

void TVQ_BaseDevice::SetLowLevelLog(bool value) {
    if (FLowLevelLog.load() != value)
        LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetLowLevelLog ").append(BoolStr(value)));
    FLowLevelLog.store(value);
}

int32_t TVQ_BaseDevice::GetPendingCmdsCount() { return 0; }

void TVQ_BaseDevice::SetBlockingIO(bool value) {
    if (!PortIsOpened()) FBlockingIO.store(value);
}

void TVQ_BaseDevice::SetReadTimeoutMs(int32_t value) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetReadTimeoutMs: " + IntStr(value));
    FReadTimeoutMs.store(value);
}

int32_t TVQ_BaseDevice::GetDelayNextCmdMs() {
    int32_t delayMs;
    uint64_t startMs;
    {
        std::lock_guard<std::mutex> g(FDelayLock);
        delayMs = FDelayNextCmdMs;
        startMs = FDelayNextCmdStartMs;
    }
    if (delayMs == 0) return 0;
    const int64_t elapsed = int64_t(vq::platform::MonotonicMs() - startMs);
    if (elapsed < delayMs) {
        const int32_t rest = int32_t(delayMs - elapsed);
        LogWriteLn(LogIndex, "TVQ_BaseDevice.GetDelayNextCmdMs=" + IntStr(rest) + " Device=" + ToString());
        return rest;
    }
    // A Coldfire peer's delay is ended by the report that answers the command, not by
    // the clock: until that report comes no further command may go out.
    if (PeerType.load() == ptColdfire) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.GetDelayNextCmdMs report missing 1 Device=" + ToString());
        return 1;
    }
    return 0;
}

void TVQ_BaseDevice::SetDelayNextCmdMs(int32_t ms) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDelayNextCmdMs " + IntStr(ms) + " Device=" + ToString());
    if (ms == 0) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDelayNextCmdms delay finished Device=" + ToString());
        std::lock_guard<std::mutex> g(FDelayLock);
        FDelayNextCmdMs = 0;
        return;
    }
    std::lock_guard<std::mutex> g(FDelayLock);
    FDelayNextCmdMs = ms;
    FDelayNextCmdStartMs = vq::platform::MonotonicMs();
}

void TVQ_BaseDevice::ResetDevice() {}

void TVQ_BaseDevice::ClearDeviceError() {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    FDeviceError = VQ_No_Err;
    FOSErrorCode = 0;
    FLastError.clear();
}

bool TVQ_BaseDevice::AskBuffer(TAsk ask, size_t count, std::string& data) {
    // More than the ring can ever hold is never there; no need to size the result for it.
    if (count > CCircularBufferSize) {
        data.clear();
        return false;
    }
    data.resize(count);
    auto* dst = reinterpret_cast<uint8_t*>(data.data());
    const bool ok = ask == TAsk::Read ? FReceiveBuffer->Read(dst, count) : FReceiveBuffer->Peek(dst, count);
    if (!ok) data.clear();
    return ok;
}

bool TVQ_BaseDevice::ReadPattern(TAsk ask, int32_t count, std::string& data) {
    data.clear();
    if (count <= 0) return false;
    if (AskBuffer(ask, size_t(count), data)) return true;
    CheckDeviceClosed();
    if (GetDeviceError() == VQ_No_Err && BlockingIO() && WaitReceiveEvent()) return AskBuffer(ask, size_t(count), data);
    return false;
}

bool TVQ_BaseDevice::DeviceRead(int32_t count, std::string& data) { return ReadPattern(TAsk::Read, count, data); }

bool TVQ_BaseDevice::DeviceReadAnsi(int32_t count, std::string& data) { return ReadPattern(TAsk::Read, count, data); }

bool TVQ_BaseDevice::ToolsRead(int32_t count, std::string& data) {
    data.clear();
    if (count <= 0 || uint32_t(count) > CCircularBufferSize) return false;
    data.resize(size_t(count));
    if (FToolsBuffer->Read(reinterpret_cast<uint8_t*>(data.data()), size_t(count))) return true;
    data.clear();
    return false;
}

bool TVQ_BaseDevice::ConfirmPeekedData(int32_t count) {
    if (count < 0) return false;
    return FReceiveBuffer->Skip(size_t(count));
}

bool TVQ_BaseDevice::PeekAnsi(int32_t count, std::string& data) { return ReadPattern(TAsk::Peek, count, data); }

bool TVQ_BaseDevice::PeekChar(uint8_t& c) {
    if (FReceiveBuffer->PeekChar(c)) return true;
    CheckDeviceClosed();
    if (GetDeviceError() == VQ_No_Err && BlockingIO() && WaitReceiveEvent()) return FReceiveBuffer->PeekChar(c);
    return false;
}

bool TVQ_BaseDevice::PeekData(int32_t count, std::string& data) { return ReadPattern(TAsk::Peek, count, data); }

void TVQ_BaseDevice::GetBufferAmounts(int32_t& count, int32_t& peak) {
    uint32_t c = 0, p = 0;
    FReceiveBuffer->GetCounts(c, p);
    count = int32_t(c);
    peak = int32_t(p);
}

bool TVQ_BaseDevice::IsSameDevice(const TVQ_BaseDevice* other) { return other == this; }

std::string TVQ_BaseDevice::DeviceReadStr(int32_t count) {
    std::string s;
    DeviceRead(count, s);
    return s;
}

std::string TVQ_BaseDevice::PeekDataStr(int32_t count) {
    std::string s;
    PeekData(count, s);
    return s;
}

std::string TVQ_BaseDevice::ToolsReadStr(int32_t count) {
    std::string s;
    ToolsRead(count, s);
    return s;
}

bool TVQ_BaseDevice::IsConnected() { return PortIsOpened() || FReceiveBuffer->GetCount() > 0; }

bool TVQ_BaseDevice::CheckBufferCleared() { return FReceiveBuffer->CheckBufferCleared(); }

std::string TVQ_BaseDevice::GetComPortName() const {
    const size_t p = PortPath.find("COM");
    return p == std::string::npos ? std::string() : PortPath.substr(p);
}

void TVQ_BaseDevice::SetDemoData(bool value) {
    if (FDemoData.load() != value) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer");
        FReceiveBuffer->Clear();
    }
    FDemoData.store(value);
}

void TVQ_BaseDevice::SetContextTool(bool value) {
    const bool old = FContextTool.load();
    if (old == value) return;
    LogWriteLn(
        LogIndex,
        std::string("TVQ_BaseDevice.ContextTool: old=").append(BoolStr(old)).append(", new=").append(BoolStr(value)));
    if (DeviceType() == VQ_Remote) Reconnect.store(true);
    const bool wasOpen = PortIsOpened();
    ClosePort();
    FContextTool.store(value);
    if (wasOpen) {
        std::string dropped;
        OpenPort(dropped);
    }
}

std::string TVQ_BaseDevice::GetToolsData() {
    std::string result;
    std::string piece;
    uint32_t left = FToolsBuffer->GetCount();
    while (left > 0) {
        const int32_t n = int32_t(std::min<uint32_t>(left, 255));
        if (!ToolsRead(n, piece) || piece.empty()) break;
        result += piece;
        left -= uint32_t(std::min<size_t>(piece.size(), left));
    }
    return result;
}

bool TVQ_BaseDevice::WaitReceiveEvent() {
    switch (FReceiveEvent->WaitFor(ReadTimeoutMs())) {
        case wrSignaled: return true;
        case wrTimeout: return false;
        case wrAbandoned: LogWriteLn(LogIndex, "TVQ_BaseDevice.WaitReceiveEvent: Event Abandoned"); return false;
        default:
            SetSystemError(0, "WaitReceiveEvent: WaitEvent failed");
            LogError(LogIndex, "###################   " + GetLastError() + "  #####################");
            return false;
    }
}

void TVQ_BaseDevice::WaitSleep(uint32_t ms) {
    const uint64_t deadlineUs = vq::platform::MonotonicUs() + uint64_t(ms) * 1000u;
    for (uint64_t now = vq::platform::MonotonicUs(); now < deadlineUs; now = vq::platform::MonotonicUs())
        std::this_thread::sleep_for(std::chrono::microseconds(deadlineUs - now));
    LogWriteLn(LogIndex, "TVQ_BaseDevice.WaitSleep(" + IntStr(ms) + ") finished");
}

void TVQ_BaseDevice::SetSystemError(int32_t code, std::string_view what) {
    SetSystemErrorMsg(code, what, std::generic_category().message(code));
}

void TVQ_BaseDevice::SetSystemErrorMsg(int32_t code, std::string_view what, std::string_view message) {
    std::string text(what);
    text.append(": (").append(IntStr(code)).append(")=").append(message);
    SetDeviceError(VQ_System_Err, text, code);
}

void TVQ_BaseDevice::SetDeviceError(TVQ_Result error, std::string_view text, int32_t osErrorCode) {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    FDeviceError = error;
    FOSErrorCode = osErrorCode;
    FLastError.assign(text);
}

bool TVQ_BaseDevice::TakeDeviceError(TVQ_Result& error, std::string& text) {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    if (FDeviceError == VQ_No_Err) {
        error = VQ_No_Err;
        return false;
    }
    error = FDeviceError;
    text.assign(FLastError);
    ClearDeviceError();
    return true;
}

TVQ_Result TVQ_BaseDevice::GetDeviceError() const {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    return FDeviceError;
}

std::string TVQ_BaseDevice::GetLastError() const {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    return FLastError;
}

int32_t TVQ_BaseDevice::GetOSErrorCode() const {
    std::lock_guard<vq::platform::TRecursiveLock> g(FErrorLock);
    return FOSErrorCode;
}

// =====================================================================================
// Identity, settings, flash and recording
// =====================================================================================

namespace {

// Device memory map.
constexpr uint32_t CCalibrationAddr = 0x7E000;
constexpr uint32_t CFHRBlockSize = 128;
constexpr uint32_t CFlashBlock1Addr = 0x7F000;
constexpr uint8_t CFlashBlockSize = 76;
constexpr size_t CFlashSerialPos = 48; // bytes 49 to 52, counted from 1
constexpr uint64_t CFlashWaitMs = 1000;
// An FHR block: the block number, then six entries of A, B (Doubles) and the flag.
constexpr size_t CFHREntrySize = 17;
constexpr size_t CFHREntriesPerBlock = 6;
constexpr size_t CFHRBlockUsed = 1 + CFHREntriesPerBlock * CFHREntrySize; // 103
// The device's FHR memory sits in flash only when bit 14 of the feature word is set.
constexpr uint16_t CFeatureFHRFlash = 1u << 14;

std::string Hex32(uint32_t v) { return IntToHex(v, 8); }

void AppendBE32(std::string& out, uint32_t v) {
    out.push_back(char(uint8_t(v >> 24)));
    out.push_back(char(uint8_t(v >> 16)));
    out.push_back(char(uint8_t(v >> 8)));
    out.push_back(char(uint8_t(v)));
}

uint32_t ReadBE32(std::string_view s, size_t pos) {
    return uint32_t(uint8_t(s[pos])) << 24 | uint32_t(uint8_t(s[pos + 1])) << 16 | uint32_t(uint8_t(s[pos + 2])) << 8 |
           uint32_t(uint8_t(s[pos + 3]));
}

double ReadLEDouble(std::string_view s, size_t pos) {
    uint64_t bits = 0;
    for (size_t b = 0; b < 8; ++b) bits |= uint64_t(uint8_t(s[pos + b])) << (8 * b);
    return std::bit_cast<double>(bits);
}

// x rounded to the nearest integer, halves to the even neighbour, independent of the
// FPU's rounding mode. False for NaN, infinities and results outside Int32.
bool RoundHalfEvenToInt32(double x, int32_t& out) {
    if (!std::isfinite(x)) return false;
    double r = std::floor(x);
    const double diff = x - r; // exact for every finite Double
    if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    if (r < -2147483648.0 || r > 2147483647.0) return false;
    out = int32_t(r);
    return true;
}

// Decimal digits only (the FPGA version parts); false for anything else or nothing.
bool ParseDecimal(std::string_view s, int32_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-';
}

bool ParseHex(std::string_view s, int32_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-';
}

// Part of text from 0-based position pos, at most n characters, empty beyond the end.
std::string_view Part(std::string_view text, size_t pos, size_t n) {
    return pos < text.size() ? text.substr(pos, n) : std::string_view();
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

} // namespace

// ---- Identity -----------------------------------------------------------------------

void TVQ_BaseDevice::SetUserID(uint8_t id) { UserID.store(id >= 1 && id <= 4 ? id : 255); }

void TVQ_BaseDevice::SetCFUserID(uint8_t id) {
    const uint8_t old = CFUserID.exchange(id);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetCFUserID old=" + IntStr(old) + ", new=" + IntStr(id));
}

void TVQ_BaseDevice::SetSerialNumberValue(int32_t value) {
    const int32_t old = SerialNumberValue.load();
    if (old == value) return;
    if (value == -1) {
        // A version report without a serial number says nothing about the device: the
        // number learned earlier (from the flash or another report) stays.
        LogWriteLn(LogIndex,
                   "TVQ_BaseDevice.SetSerialNumberValue keeps " + Hex32(uint32_t(old)) + ", new=FFFFFFFF ignored");
        return;
    }
    LogWriteLn(LogIndex,
               "TVQ_BaseDevice.SetSerialNumberValue old=" + Hex32(uint32_t(old)) + ", new=" + Hex32(uint32_t(value)));
    SerialNumberValue.store(value);
    SerialNumberSet.store(true);
}

void TVQ_BaseDevice::SetHardFeature(uint16_t value) {
    const uint16_t old = HardFeature.load();
    if (old == value) return;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(value, 4));
    HardFeature.store(value);
}

void TVQ_BaseDevice::SetHardFeature32(uint32_t value) {
    const uint32_t old = HardFeature32.load();
    if (old != value) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetHardFeature32 old=" + Hex32(old) + ", new=" + Hex32(value));
        HardFeature32.store(value);
    }
    const uint16_t low = uint16_t(value & 0xFFFF);
    const uint16_t oldLow = HardFeature.load();
    if (low != oldLow) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetHardFeature32 -> HardFeature old=" + IntToHex(oldLow, 4) +
                                 ", new=" + IntToHex(low, 4));
        HardFeature.store(low);
    }
}

void TVQ_BaseDevice::SetFirmwareVersionNumber(int32_t value) {
    const int32_t old = FirmwareVersion.load();
    if (old != value) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetFirmwareVersionNumber old=" + IntStr(old) + ", new=" + IntStr(value));
        FirmwareVersion.store(value);
    }
    if (PeerType.load() == ptESP) FlagVersion.store(FirmwareVersion.load() >= 114);
}

void TVQ_BaseDevice::SetESPFirmwareVersion(int32_t major, int32_t minor) {
    const int32_t oldMajor = ESPFirmwareMajor.load();
    const int32_t oldMinor = ESPFirmwareMinor.load();
    if (oldMajor == major && oldMinor == minor) return;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetESPFirmwareVersion old=" + IntStr(oldMajor) + "." + IntStr(oldMinor) +
                             " new=" + IntStr(major) + "." + IntStr(minor));
    ESPFirmwareMajor.store(major);
    ESPFirmwareMinor.store(minor);
}

void TVQ_BaseDevice::SetFFPGAVersion(std::string_view text) {
    {
        std::lock_guard<std::mutex> g(FTextLock);
        if (FPGAVersion == text) return;
        FPGAVersion.assign(text);
    }
    const std::string t(text);
    if (text.empty()) {
        LogError(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: empty string");
        return;
    }
    FPGAType.store(ft_unknown);
    if (text == "FFFFFF.FF") {
        LogError(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: empty FPGA");
        return;
    }
    // YYMMDD.CC: each part is logged as it is parsed; the first that is no number ends it.
    struct TPart {
        const char* Name;
        size_t Pos;
        bool Hex;
        int32_t Value = 0;
    };
    TPart parts[4] = {{"year=", 0, false}, {"month=", 2, false}, {"day=", 4, false}, {"code=", 7, true}};
    for (TPart& p : parts) {
        const std::string_view s = Part(text, p.Pos, 2);
        if (!(p.Hex ? ParseHex(s, p.Value) : ParseDecimal(s, p.Value))) {
            LogError(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA version " + t);
            return;
        }
        std::string line = std::string("TVQ_BaseDevice.SetFFPGAVersion: ") + p.Name + std::string(s) + " -> ";
        line += p.Hex ? "0x" + IntToHex(uint32_t(p.Value), 2) : IntStr(p.Value);
        LogWriteLn(LogIndex, line);
    }
    const int32_t year = parts[0].Value, month = parts[1].Value, day = parts[2].Value;
    const int currentYear = vq::platform::LocalNow().Year;
    if (year > currentYear - 2000) {
        LogError(LogIndex,
                 "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA year " + t + ", CurrentYear=" + IntStr(currentYear));
        return;
    }
    if (month < 1 || month > 12) {
        LogError(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA month " + t);
        return;
    }
    if (day < 1 || day > 31) {
        LogError(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA day " + t);
        return;
    }
    TVQ_FPGAType type;
    if (PeerType.load() == ptESP) type = ft_MicroSemi;
    else if (FirmwareVersion.load() < 73) type = ft_Altera;
    else type = year < 22 ? ft_Altera : ft_MicroSemi;
    FPGAType.store(type);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetFFPGAVersion: FPGA type=" + FPGATypeToStr(type));
}

void TVQ_BaseDevice::CheckTimeStampBytes(std::string_view data) {
    if (GetDeviceStartState() != ds_unknown) return;
    static constexpr std::string_view CTimeStamp("\x08\x70\x16", 3);
    const size_t p = data.find(CTimeStamp);
    if (p == std::string_view::npos) return;
    const std::string_view count = data.substr(p + CTimeStamp.size(), 4);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.CheckTimeStampBytes Timestamp found " + StrToHex(count));
    SetDeviceStartState(count == std::string_view("\x00\x00\x00\x01", 4) ? ds_ColdStart : ds_WarmStart);
}

void TVQ_BaseDevice::SetUserConnected(std::string_view data) {
    if (data.size() != 16) {
        {
            std::lock_guard<std::mutex> g(FTextLock);
            ConnectedUsers.clear();
        }
        LogError(LogIndex, "TVQ_BaseDevice.SetUserConnected invalid string " + StrToHex(data));
        return;
    }
    std::string text = "Connected: ";
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string_view b = data.substr(slot * 4, 4);
        if (b == std::string_view("\0\0\0\0", 4)) text += "---     ";
        else if (b == std::string_view("\0\0\0\x02", 4)) text += "USB     ";
        else if (b == std::string_view("\0\0\0\x03", 4)) text += "CAN     ";
        else if (b == std::string_view("\0\0\0\x04", 4)) text += "Serial     ";
        else text += BytesToIPStr(b) + "     ";
    }
    {
        std::lock_guard<std::mutex> g(FTextLock);
        ConnectedUsers = text;
    }
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetUserConnected " + text);
}

std::unique_ptr<TVQ_DeviceInfo> TVQ_BaseDevice::CreateDeviceInfo() {
    const int32_t serial = SerialNumberValue.load();
    if (serial == -1) return nullptr;
    auto info = std::make_unique<TVQ_DeviceInfo>();
    info->Id = serial;
    info->PeerType = PeerType.load();
    info->HardFeature32 = HardFeature32.load();
    return info;
}

std::string TVQ_BaseDevice::GetConnectedUsers() const {
    std::lock_guard<std::mutex> g(FTextLock);
    return ConnectedUsers;
}

std::string TVQ_BaseDevice::GetFPGAVersion() const {
    std::lock_guard<std::mutex> g(FTextLock);
    return FPGAVersion;
}

std::string TVQ_BaseDevice::GetFlashText() const {
    std::lock_guard<std::mutex> g(FTextLock);
    return FlashText;
}

TFormatSettings TVQ_BaseDevice::GetFormatSettings() const {
    std::lock_guard<std::mutex> g(FTextLock);
    return FormatSettings;
}

void TVQ_BaseDevice::SetFormatSettings(const TFormatSettings& fs) {
    std::lock_guard<std::mutex> g(FTextLock);
    FormatSettings = fs;
}

// ---- Calibration --------------------------------------------------------------------

void TVQ_BaseDevice::SetCalibFactorFloatToInt(int32_t factor) {
    if (factor < 1) {
        LogError(LogIndex, "TVQ_BaseDevice.SetCalibFactorFloatToInt invalid " + IntStr(factor));
        return;
    }
    const int32_t old = CalibFactorFloatToInt.load();
    if (old == factor) return;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetCalibFactorFloatToInt old=" + IntStr(old) + ", new=" + IntStr(factor));
    CalibFactorFloatToInt.store(factor);
}

bool TVQ_BaseDevice::SetCalibrationData(const TCalibrationData& data) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetCalibrationData");
    const double factor = double(CalibFactorFloatToInt.load());
    std::string values;
    values.reserve(CFHRBlockSize);
    for (size_t i = 0; i < data.size(); ++i) {
        int32_t v = 0;
        if (!RoundHalfEvenToInt32(data[i] * factor, v)) {
            LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationData out of range: channel " + IntStr(int64_t(i) + 1) +
                                   " value " + FloatToStr(data[i]));
            return false;
        }
        AppendBE32(values, uint32_t(v));
    }
    std::string cmd;
    switch (PeerType.load()) {
        case ptColdfire:
            cmd = "\x85#";
            AppendBE32(cmd, CCalibrationAddr);
            cmd += values;
            break;
        case ptESP:
            values.resize(CFHRBlockSize, '\0');
            cmd.assign("\x85%b\x00", 4);
            cmd += values;
            break;
        default:
            // Without a known peer there is no command form; saying so beats a silent success.
            LogError(LogIndex,
                     "TVQ_BaseDevice.SetCalibrationData not supported for peer type " + PeerTypeToStr(PeerType.load()));
            return false;
    }
    if (!DeviceWrite(cmd)) {
        LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationData failed cmd=" + CommandLogHex(cmd));
        return false;
    }
    return true;
}

bool TVQ_BaseDevice::SetCalibrationDataString(std::string_view text) {
    LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetCalibrationDataString: ").append(text));
    bool result = true;
    TCalibrationData values{};
    const double factor = double(CalibFactorFloatToInt.load());
    const std::vector<std::string> parts = SplitToList(text, ";");
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i >= values.size()) {
            LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationDataString invalid index: " + IntStr(int64_t(i) + 1));
            result = false;
            break;
        }
        const std::string& part = parts[i];
        char decimalSeparator;
        {
            // The host's text tells which decimal separator it uses; the device keeps it
            // for its later number texts.
            std::lock_guard<std::mutex> g(FTextLock);
            const size_t sep = part.find_first_of(".,", 1);
            if (sep != std::string::npos) FormatSettings.DecimalSeparator = part[sep];
            decimalSeparator = FormatSettings.DecimalSeparator;
        }
        double v = 0;
        if (!TryTextToDouble(part, v, nullptr, decimalSeparator)) {
            LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationDataString not a float: " + part);
            result = false;
            continue;
        }
        int32_t deviceValue = 0;
        if (!RoundHalfEvenToInt32(v * factor, deviceValue)) {
            LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationDataString out of range: " + part);
            result = false;
            continue;
        }
        values[i] = v;
    }
    if (!result) return false;
    return SetCalibrationData(values);
}

// ---- FHR settings -------------------------------------------------------------------

bool TVQ_BaseDevice::SetFHRData(const vq::TFHRSettings& settings) {
    const std::array<uint8_t, 512> bytes = settings.ToBytes();
    const bool coldfire = PeerType.load() == ptColdfire;
    std::string cmd;
    for (uint32_t k = 1; k <= 4; ++k) {
        if (coldfire) {
            cmd = "\x85#";
            AppendBE32(cmd, CCalibrationAddr + CFHRBlockSize * k);
        } else {
            cmd = "\x85%b";
            cmd.push_back(char(k));
        }
        cmd.append(reinterpret_cast<const char*>(bytes.data()) + (k - 1) * CFHRBlockSize, CFHRBlockSize);
        if (!DeviceWrite(cmd)) {
            LogError(LogIndex, "TVQ_BaseDevice.SetFHRData failed cmd=" + CommandLogHex(cmd));
            return false;
        }
    }
    std::lock_guard<vq::platform::TRecursiveLock> g(FFHRLock);
    const TFormatSettings fs = FHRSettings.FormatSettings;
    FHRSettings = settings;
    FHRSettings.FormatSettings = fs;
    FHRSettings.Update();
    return true;
}

bool TVQ_BaseDevice::SetFHRDataString(std::string_view text) {
    LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetFHRDataString ").append(text));
    vq::TFHRSettings settings;
    settings.FormatSettings = GetFormatSettings();
    if (!settings.FromStr(text)) {
        LogError(LogIndex, "TVQ_BaseDevice.SetFHRDataString failed " + settings.ErrorText);
        return false;
    }
    return SetFHRData(settings);
}

vq::TFHRSettings TVQ_BaseDevice::GetFHRSettings() const {
    std::lock_guard<vq::platform::TRecursiveLock> g(FFHRLock);
    return FHRSettings;
}

bool TVQ_BaseDevice::ReadFHRData(TVQ_ReportDevice* reader) {
    std::lock_guard<vq::platform::TRecursiveLock> g(FFHRLock);
    return ReadFHRDataLocked(reader);
}

void TVQ_BaseDevice::EndFHRReadLocked() {
    FHRReadCount.store(0);
    LastFHRReadCount.store(-1);
    FHRReportDevice.store(nullptr);
}

bool TVQ_BaseDevice::ReadFHRDataLocked(TVQ_ReportDevice* reader) {
    FHRReportDevice.store(reader);
    const int32_t count = FHRReadCount.load();
    LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFHRData: FHRReadCount=" + IntStr(count));
    if (count < 0 || count > 3) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFHRData failed: invalid FHRReadCount=" + IntStr(count));
        EndFHRReadLocked();
        return false;
    }
    if (!reader) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFHRData failed: no report reader");
        EndFHRReadLocked();
        return false;
    }
    const char block = char(count + 1);
    std::string cmd;
    if (PeerType.load() == ptESP) {
        cmd = "\x85"
              "Eb";
        cmd.push_back(block);
    } else {
        cmd.push_back('\x03');
        cmd.push_back(block);
    }
    if (LastFHRReadCount.load() == count) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFHRData repeat FHRReadCount=" + IntStr(count));
        // A delay that still waits for the answer to the lost read would hold the
        // repeated read back for good.
        if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
    }
    std::string sent = cmd;
    const TVQ_Result r = reader->SendCommand(sent);
    LastFHRReadCount.store(count);
    if (r != VQ_No_Err) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFHRData failed cmd=" + CommandLogHex(cmd) + ": " + sent);
        return false;
    }
    return true;
}

std::string TVQ_BaseDevice::FHRResultLocked() {
    FHRSettings.Update();
    return "7902; " + FHRSettings.ToStr();
}

std::string TVQ_BaseDevice::Check7902Report(std::string_view data) {
    std::lock_guard<vq::platform::TRecursiveLock> g(FFHRLock);
    return Check7902ReportLocked(data);
}

std::string TVQ_BaseDevice::Check7902ReportLocked(std::string_view data) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report " + StrToHex(data));
    FHRSettings.FormatSettings = GetFormatSettings();
    std::string result;
    // An empty or all-zero block: the FHR memory holds nothing; the read-back ends here.
    auto emptyMemory = [&](std::string_view what) {
        FHRSettings.Clear();
        result = FHRResultLocked();
        EndFHRReadLocked();
        LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.Check7902Report ").append(what).append(result));
        SetDelayNextCmdMs(0);
    };
    const int s = data.empty() ? -1 : int(uint8_t(data[0]));
    if (s == 0xFF) {
        if ((HardFeature.load() & CFeatureFHRFlash) == 0) {
            emptyMemory("empty Flash Result=");
        } else if (TVQ_ReportDevice* reader = FHRReportDevice.load()) {
            // A flash device answers FF while its memory is busy: ask again.
            LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report repeat read " + IntStr(FHRReadCount.load()));
            SetDelayNextCmdMs(0);
            ReadFHRDataLocked(reader);
        } else {
            // The answer to a read the host sent itself: nothing to repeat, but the delay
            // that waited for it must end or no further command would go out.
            SetDelayNextCmdMs(0);
        }
    } else if (s >= 1 && s <= 4) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report slice=" + IntStr(s));
        SetDelayNextCmdMs(0);
        if (s == 1) FHRSettings.Clear();
        const size_t used = std::min(data.size(), CFHRBlockUsed);
        for (size_t j = 0; j < CFHREntriesPerBlock; ++j) {
            const size_t pos = 1 + j * CFHREntrySize;
            if (pos + CFHREntrySize > used) break;
            vq::TFHRSetting& e = FHRSettings.Entries[size_t(s - 1) * CFHREntriesPerBlock + j];
            e.A = ReadLEDouble(data, pos);
            e.B = ReadLEDouble(data, pos + 8);
            e.Enabled = data[pos + 16] != 0;
        }
        if (s == 4) {
            result = FHRResultLocked();
            EndFHRReadLocked();
            LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report Result=" + result);
        } else if (TVQ_ReportDevice* reader = FHRReportDevice.load()) {
            FHRReadCount.store(s);
            LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report next read " + IntStr(s));
            ReadFHRDataLocked(reader);
        }
    } else if (!data.empty() && data.find_first_not_of('\0', 1) == std::string_view::npos) {
        emptyMemory("empty FRAM Result=");
    } else {
        // Any other memory block: shown as big-endian words.
        result = "7902;";
        for (size_t pos = 0; pos + 4 <= data.size(); pos += 4) result += " " + Hex32(ReadBE32(data, pos));
        LogWriteLn(LogIndex, "TVQ_BaseDevice.Check7902Report Result=" + result);
        SetDelayNextCmdMs(0);
    }
    return result;
}

// ---- Flash --------------------------------------------------------------------------

void TVQ_BaseDevice::ReadFlash() {
    const TVQ_DeviceType type = DeviceType();
    if (type != VQ_CDC && type != VQ_Remote) {
        LogError(
            LogIndex,
            std::string("TVQ_BaseDevice.ReadFlash not supported for device type ").append(DeviceTypeToString(type)));
        return;
    }
    const TVQ_PeerType peer = PeerType.load();
    if (peer != ptColdfire) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFlash not supported for peer type " + PeerTypeToStr(peer));
        return;
    }
    const int32_t firmware = FirmwareVersion.load();
    if (firmware < 19) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFlash not supported FirmwareVersion=" + IntStr(firmware));
        return;
    }
    std::unique_lock<std::mutex> lock(FFlashLock);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash status=" + IntStr(ReadFlashStatus.load()));
    switch (ReadFlashStatus.load()) {
        case 0: ReadFlashSend(lock); break;
        case 1: ReadFlashTake(); break;
        case 2: {
            LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash wait for Amount=" + IntStr(CFlashBlockSize));
            const uint32_t amount = ToolsBuffer().GetCount();
            if (amount >= CFlashBlockSize) {
                ReadFlashStatus.store(1);
                ReadFlashTake();
            } else if (MsSinceTick(uint64_t(ReadFlashStart.load())) < CFlashWaitMs) {
                LogError(LogIndex, "TVQ_BaseDevice.ReadFlash wait again, Amount=" + IntStr(amount));
            } else {
                LogError(LogIndex, "TVQ_BaseDevice.ReadFlash wait Failed Amount=" + IntStr(amount) +
                                       ", requested=" + IntStr(CFlashBlockSize));
                ReadFlashStatus.store(0);
            }
            break;
        }
        default: break; // 3: done
    }
    LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash END status=" + IntStr(ReadFlashStatus.load()));
}

void TVQ_BaseDevice::ReadFlashSend(std::unique_lock<std::mutex>& lock) {
    ToolsBuffer().Clear();
    ToolsBuffer().CheckBufferCleared();
    SerialNumberSet.store(false);
    {
        std::lock_guard<std::mutex> g(FTextLock);
        FlashText.clear();
    }
    ReadFlashAmount.store(CFlashBlockSize);
    ReadFlashStatus.store(1);
    std::string cmd = "\x85@";
    AppendBE32(cmd, CFlashBlock1Addr);
    cmd.push_back(char(CFlashBlockSize));
    LogWriteLn(LogIndex, "{" + CommandLogHex(cmd) + "}");
    // Taken before the write: the answer may come back before DeviceWrite returns.
    ReadFlashStart.store(int64_t(GetTickMs()));
    // Written without the state lock: a transport's write may take its own locks, and
    // its receive path calls ReadFlash while holding them.
    lock.unlock();
    const bool ok = DeviceWrite(cmd);
    lock.lock();
    if (!ok) {
        ReadFlashStatus.store(0);
        LogError(
            LogIndex,
            std::string("TVQ_BaseDevice.ReadFlash Block1 failed: ErrorCode=").append(ResultToStr(GetDeviceError())));
    }
}

void TVQ_BaseDevice::ReadFlashTake() {
    TCircularBuffer& tools = ToolsBuffer();
    const uint32_t amount = tools.GetCount();
    if (amount == 0) {
        ReadFlashStatus.store(2);
        LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash start wait Amount=0");
        return;
    }
    std::array<uint8_t, CFlashBlockSize> piece{};
    bool got = false;
    // Straight from the ring: ToolsRead is the transports' and calls back into ReadFlash.
    if (amount >= CFlashBlockSize) {
        while (tools.GetCount() >= CFlashBlockSize && tools.Read(piece.data(), piece.size()))
            got = true; // the last whole block counts
    }
    if (!got) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash failed Amount=" + IntStr(amount) +
                                 ", requested=" + IntStr(CFlashBlockSize));
        ReadFlashStatus.store(0);
        return;
    }
    const std::string block(reinterpret_cast<const char*>(piece.data()), piece.size());
    ReadFlashStatus.store(3);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash ToolsBuffer=" + StrToHex(block));
    {
        std::lock_guard<std::mutex> g(FTextLock);
        FlashText = block;
    }
    const uint32_t serial = ReadBE32(block, CFlashSerialPos);
    SerialNumberValue.store(int32_t(serial));
    LogWriteLn(LogIndex, "TVQ_BaseDevice.ReadFlash SerialNumberValue=" + Hex32(serial));
    SerialNumberSet.store(true);
}

// ---- Recording ----------------------------------------------------------------------

bool TVQ_BaseDevice::SaveBinaryData(const std::string& fileName) {
    const TVQ_DeviceType type = DeviceType();
    if (type != VQ_Serial && type != VQ_HID && type != VQ_CDC && type != VQ_Remote && type != VQ_CAN_Velkor) {
        LogError(LogIndex, std::string("TVQ_BaseDevice.SaveBinaryData not supported for device type ")
                               .append(DeviceTypeToString(type)));
        return false;
    }
    std::lock_guard<std::mutex> g(FBinaryLock);
    StopSaveBinaryDataLocked();
    // Created when missing and emptied only once this recording holds it alone, so a
    // file that another recording is writing is never cut.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogError(LogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: " + ErrnoText(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        LogError(LogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: file in use");
        return false;
    }
    struct stat st {};
    // Only a regular file has a size to cut (a device or a pipe is written as it is).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        LogError(LogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: " + ErrnoText(err));
        return false;
    }
    FBinaryFile = fd;
    FBinaryFileName = fileName;
    const bool raw = fileName.find("Raw") != std::string::npos;
    SaveRawData.store(raw);
    FRecording.store(true);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + ", SaveRawData=" + std::string(BoolStr(raw)));
    return true;
}

void TVQ_BaseDevice::ReleaseForUnload() {
    std::lock_guard<std::mutex> g(FBinaryLock);
    StopSaveBinaryDataLocked();
}

bool TVQ_BaseDevice::StopSaveBinaryData() {
    std::lock_guard<std::mutex> g(FBinaryLock);
    if (FBinaryFile < 0) return false;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.StopSaveBinaryData");
    StopSaveBinaryDataLocked();
    return true;
}

void TVQ_BaseDevice::StopSaveBinaryDataLocked() {
    FRecording.store(false);
    if (FBinaryFile < 0) return;
    ::close(FBinaryFile);
    FBinaryFile = -1;
    FBinaryFileName.clear();
}

void TVQ_BaseDevice::WriteBinaryData(std::string_view bytes) noexcept {
    if (bytes.empty() || !FRecording.load(std::memory_order_acquire)) return;
    try {
        std::lock_guard<std::mutex> g(FBinaryLock);
        if (FBinaryFile < 0) return;
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(FBinaryFile, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The transport must keep reading: the recording is given up instead.
                const int err = n < 0 ? errno : EIO;
                const std::string fileName = FBinaryFileName;
                StopSaveBinaryDataLocked();
                LogError(LogIndex, "TVQ_BaseDevice.WriteBinaryData to " + fileName + " failed: " + ErrnoText(err) +
                                       ", recording stopped");
                return;
            }
            p += n;
            left -= size_t(n);
        }
    } catch (...) {
        // Only the log layer can throw here; a transport thread must not die of it.
    }
}

} // namespace vq
