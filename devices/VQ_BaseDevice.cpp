/*
 * Base behaviour shared by the device classes: a receive ring that other threads fill and that
 * signals the receive event, plus a tools ring without an event. Reads and peeks try the ring
 * first and, when blocking I/O is on and no error is recorded, wait once for the event and retry.
 * Errors sit in one record under FErrorLock, the command-delay gate under FDelayLock, and the port
 * path and format settings under FTextLock; the remaining flags are atomics. Calibration and FHR
 * writes are built in a peer-specific command form and sent through DeviceWrite. FHR reading,
 * flash reading and raw recording go to member helpers.
 */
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
#include "devices/VQ_CommandQueue.h"
#include "platform/Clock.h"

namespace vq {

namespace {

std::string_view BoolStr(bool v) { return v ? "True" : "False"; }

} // namespace

// With no event given, the device creates one and owns it, so FReceiveEvent is set in every case.
// Only the receive ring is tied to an event; the tools ring gets none. The read timeout starts at
// 200 ms.
TVQ_BaseDevice::TVQ_BaseDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty)
    : LogIndex(logIndex), Index(index), ResetEventWhenEmpty(resetEventWhenEmpty), FIdentity(logIndex),
      FRawRecording(logIndex) {
    FFormatSettings = DefaultFormatSettings();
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

// Any raw recording is stopped before the members are destroyed.
TVQ_BaseDevice::~TVQ_BaseDevice() { StopSaveBinaryData(); }

std::string TVQ_BaseDevice::ToString() { return "TVQ_BaseDevice"; }

int32_t TVQ_BaseDevice::GetBufferAmount() { return int32_t(FReceiveBuffer->GetCount()); }

int32_t TVQ_BaseDevice::GetBufferPeak() { return int32_t(FReceiveBuffer->GetPeak()); }

void TVQ_BaseDevice::SetDeviceStartState(TVQ_DeviceStartState state) { FIdentity.SetDeviceStartState(state); }

void TVQ_BaseDevice::SetReceivedSec(int32_t value) { FReceivedSec.store(value); }

void TVQ_BaseDevice::SetReferenceClockError(bool value) { FReferenceClockError.store(value); }

int32_t TVQ_BaseDevice::GetSerialNumberValue() { return FIdentity.SerialNumberValue(); }

// Logs only when the value actually changes; the store happens either way.
void TVQ_BaseDevice::SetLowLevelLog(bool value) {
    if (FLowLevelLog.load() != value)
        LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetLowLevelLog ").append(BoolStr(value)));
    FLowLevelLog.store(value);
}

int32_t TVQ_BaseDevice::GetPendingCmdsCount() { return 0; }

// Requests made while the port is open are dropped without notice.
void TVQ_BaseDevice::SetBlockingIO(bool value) {
    if (!PortIsOpened()) FBlockingIO.store(value);
}

void TVQ_BaseDevice::SetReadTimeoutMs(int32_t value) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetReadTimeoutMs: " + IntStr(value));
    FReadTimeoutMs.store(value);
}

// The delay and its start are copied under the lock and compared with the monotonic clock outside
// it. Example: a 50 ms delay set 20 ms ago returns 30. A delay of 0 means no gate at all.
int32_t TVQ_BaseDevice::GetDelayNextCmdMs() {
    int32_t delayMs;
    uint64_t startMs;
    {
        vq::platform::TLockGuard g(FDelayLock);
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
    if (PeerType() == ptColdfire) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.GetDelayNextCmdMs report missing 1 Device=" + ToString());
        return 1;
    }
    return 0;
}

// Zero clears the delay and leaves the old start time in place. Any other value restarts the gate
// from now.
void TVQ_BaseDevice::SetDelayNextCmdMs(int32_t ms) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDelayNextCmdMs " + IntStr(ms) + " Device=" + ToString());
    if (ms == 0) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDelayNextCmdms delay finished Device=" + ToString());
        vq::platform::TLockGuard g(FDelayLock);
        FDelayNextCmdMs = 0;
        return;
    }
    vq::platform::TLockGuard g(FDelayLock);
    FDelayNextCmdMs = ms;
    FDelayNextCmdStartMs = vq::platform::MonotonicMs();
}

void TVQ_BaseDevice::ResetDevice() {}

void TVQ_BaseDevice::ClearDeviceError() {
    vq::platform::TLockGuard g(FErrorLock);
    FDeviceError = VQ_No_Err;
    FOSErrorCode = 0;
    FLastError.clear();
}

// Read removes the bytes from the ring and Peek leaves them there. When the ring reports failure,
// data is emptied, so a caller never sees a partial result.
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

// The first attempt does not wait. If it fails, the device is checked for having closed. Only when
// no error is recorded and blocking I/O is on does it wait once for the receive event, up to
// ReadTimeoutMs, and then try exactly once more. A count of zero or less gives false with empty
// data.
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

// Reads only the tools ring and never waits. A count above the ring's capacity fails at once,
// before any buffer is sized.
bool TVQ_BaseDevice::ToolsRead(int32_t count, std::string& data) {
    data.clear();
    if (count <= 0 || uint32_t(count) > CCircularBufferSize) return false;
    data.resize(size_t(count));
    if (FToolsBuffer->Read(reinterpret_cast<uint8_t*>(data.data()), size_t(count))) return true;
    data.clear();
    return false;
}

// Drops count bytes from the receive ring, as after a peek whose data was used. Negative counts
// are refused.
bool TVQ_BaseDevice::ConfirmPeekedData(int32_t count) {
    if (count < 0) return false;
    return FReceiveBuffer->Skip(size_t(count));
}

bool TVQ_BaseDevice::PeekAnsi(int32_t count, std::string& data) { return ReadPattern(TAsk::Peek, count, data); }

// Uses the same single wait-and-retry rule as ReadPattern, for one byte.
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

void TVQ_BaseDevice::Cancel() {}

void TVQ_BaseDevice::SetWaitMs(int32_t) {}

TVQ_ChannelConfig* TVQ_BaseDevice::ChannelConfig() { return nullptr; }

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

// Bytes still waiting in the receive ring count as connected even after the port has closed.
bool TVQ_BaseDevice::IsConnected() { return PortIsOpened() || FReceiveBuffer->GetCount() > 0; }

bool TVQ_BaseDevice::CheckBufferCleared() { return FReceiveBuffer->CheckBufferCleared(); }

// Everything from the first "COM" onward. Example: "\\.\COM12" gives "COM12"; a path without "COM"
// gives an empty text.
std::string TVQ_BaseDevice::GetComPortName() const {
    const std::string path = PortPath();
    const size_t p = path.find("COM");
    return p == std::string::npos ? std::string() : path.substr(p);
}

std::string TVQ_BaseDevice::PortPath() const {
    vq::platform::TLockGuard g(FTextLock);
    return FPortPath;
}

void TVQ_BaseDevice::SetPortPath(const std::string& path) {
    vq::platform::TLockGuard g(FTextLock);
    FPortPath = path;
}

// Switching between real and demo data empties the receive ring, so bytes from the two sources are
// never mixed.
void TVQ_BaseDevice::SetDemoData(bool value) {
    if (FDemoData.load() != value) {
        LogWriteLn(LogIndex, "TVQ_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer");
        FReceiveBuffer->Clear();
    }
    FDemoData.store(value);
}

// Network devices are flagged for reconnection first. The port is then closed before the flag
// changes and reopened only if it was open before. Any text the reopen reports is discarded.
void TVQ_BaseDevice::SetContextTool(bool value) {
    const bool old = FContextTool.load();
    if (old == value) return;
    LogWriteLn(
        LogIndex,
        std::string("TVQ_BaseDevice.ContextTool: old=").append(BoolStr(old)).append(", new=").append(BoolStr(value)));
    if (DeviceKind(DeviceType()).IsNetwork) SetReconnect(true);
    const bool wasOpen = PortIsOpened();
    ClosePort();
    FContextTool.store(value);
    if (wasOpen) {
        std::string dropped;
        OpenPort(dropped);
    }
}

// Drains the tools ring in pieces of at most 255 bytes, limited to the count taken at the start,
// and stops early when a read fails or returns nothing. Example: 600 bytes are read as 255, 255
// and then 90.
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

// A timeout and an abandoned event both just answer false. Any other result records a system error
// and logs it.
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

// Sleeps for the rest of the time whenever the clock is still short of the microsecond deadline,
// so the call returns no earlier than ms after it started. For ms 0 it only logs.
void TVQ_BaseDevice::WaitSleep(uint32_t ms) {
    const uint64_t deadlineUs = vq::platform::MonotonicUs() + uint64_t(ms) * 1000u;
    for (uint64_t now = vq::platform::MonotonicUs(); now < deadlineUs; now = vq::platform::MonotonicUs())
        std::this_thread::sleep_for(std::chrono::microseconds(deadlineUs - now));
    LogWriteLn(LogIndex, "TVQ_BaseDevice.WaitSleep(" + IntStr(ms) + ") finished");
}

// The message is the generic-category text for code. The stored text reads "what: (code)=message".
void TVQ_BaseDevice::SetSystemError(int32_t code, std::string_view what) {
    SetSystemErrorMsg(code, what, std::generic_category().message(code));
}

void TVQ_BaseDevice::SetSystemErrorMsg(int32_t code, std::string_view what, std::string_view message) {
    std::string text(what);
    text.append(": (").append(IntStr(code)).append(")=").append(message);
    SetDeviceError(VQ_System_Err, text, code);
}

void TVQ_BaseDevice::SetDeviceError(TVQ_Result error, std::string_view text, int32_t osErrorCode) {
    vq::platform::TLockGuard g(FErrorLock);
    FDeviceError = error;
    FOSErrorCode = osErrorCode;
    FLastError.assign(text);
}

// Hands the recorded error and its text to the caller and clears the record. With no error
// recorded, only error is set and text is left as it was.
bool TVQ_BaseDevice::TakeDeviceError(TVQ_Result& error, std::string& text) {
    vq::platform::TLockGuard g(FErrorLock);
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
    vq::platform::TLockGuard g(FErrorLock);
    return FDeviceError;
}

std::string TVQ_BaseDevice::GetLastError() const {
    vq::platform::TLockGuard g(FErrorLock);
    return FLastError;
}

int32_t TVQ_BaseDevice::GetOSErrorCode() const {
    vq::platform::TLockGuard g(FErrorLock);
    return FOSErrorCode;
}

// =====================================================================================
// Identity, settings, flash and recording
// =====================================================================================

namespace {

// Device memory map.
constexpr uint32_t CCalibrationAddr = 0x7E000;
// Size of each FHR memory block and of the padded ESP calibration payload. In the Coldfire form,
// FHR block k is written to CCalibrationAddr + 128 x k.
constexpr uint32_t CFHRBlockSize = 128;

// Most significant byte first. Example: 0x7E000 becomes 00 07 E0 00.
void AppendBE32(std::string& out, uint32_t v) {
    out.push_back(char(uint8_t(v >> 24)));
    out.push_back(char(uint8_t(v >> 16)));
    out.push_back(char(uint8_t(v >> 8)));
    out.push_back(char(uint8_t(v)));
}

// x rounded to the nearest integer, halves to the even neighbour, independent of the
// FPU's rounding mode. False for NaN, infinities and results outside Int32.
bool RoundHalfEvenToInt32(double x, int32_t& out) {
    if (!std::isfinite(x)) return false;
    double r = std::floor(x);
    const double diff = x - r; // exact for every finite Double
    // Examples: 2.5 has floor 2, diff 0.5 and an even floor, so it stays 2. 3.5 becomes 4. -2.5
    // has floor -3, and fmod(-3, 2) is -1, so it rounds up to -2.
    if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    if (r < -2147483648.0 || r > 2147483647.0) return false;
    out = int32_t(r);
    return true;
}

} // namespace

// ---- Identity -----------------------------------------------------------------------

void TVQ_BaseDevice::CheckTimeStampBytes(std::string_view data) {
    // Acts only while the start state is still unknown. The four bytes after the marker decide the
    // state: exactly 00 00 00 01 sets cold start. Anything else, including fewer than four bytes
    // left in data, sets warm start.
    if (GetDeviceStartState() != ds_unknown) return;
    static constexpr std::string_view CTimeStamp("\x08\x70\x16", 3);
    const size_t p = data.find(CTimeStamp);
    if (p == std::string_view::npos) return;
    const std::string_view count = data.substr(p + CTimeStamp.size(), 4);
    LogWriteLn(LogIndex, "TVQ_BaseDevice.CheckTimeStampBytes Timestamp found " + StrToHex(count));
    SetDeviceStartState(count == std::string_view("\x00\x00\x00\x01", 4) ? ds_ColdStart : ds_WarmStart);
}

TFormatSettings TVQ_BaseDevice::GetFormatSettings() const {
    vq::platform::TLockGuard g(FTextLock);
    return FFormatSettings;
}

void TVQ_BaseDevice::SetFormatSettings(const TFormatSettings& fs) {
    vq::platform::TLockGuard g(FTextLock);
    FFormatSettings = fs;
}

// ---- Calibration --------------------------------------------------------------------

void TVQ_BaseDevice::SetCalibFactorFloatToInt(int32_t factor) {
    // Factors below 1 are refused and logged, and the old factor stays. Setting the current value
    // again does nothing.
    if (factor < 1) {
        LogError(LogIndex, "TVQ_BaseDevice.SetCalibFactorFloatToInt invalid " + IntStr(factor));
        return;
    }
    const int32_t old = FCalibFactorFloatToInt.load();
    if (old == factor) return;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetCalibFactorFloatToInt old=" + IntStr(old) + ", new=" + IntStr(factor));
    FCalibFactorFloatToInt.store(factor);
}

// Each channel value is multiplied by the factor, rounded half to even and appended as a
// big-endian Int32, giving 24 x 4 = 96 bytes. One out-of-range value aborts before anything is
// sent. Example: 1.23456 with factor 10000 gives 12345.6, which rounds to 12346 and is sent as 00
// 00 30 3A.
bool TVQ_BaseDevice::SetCalibrationData(const TCalibrationData& data) {
    LogWriteLn(LogIndex, "TVQ_BaseDevice.SetCalibrationData");
    const double factor = double(CalibFactorFloatToInt());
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
    // Coldfire: prefix, big-endian calibration address, then the 96 bytes. ESP: the values are
    // zero-padded to 128 bytes behind a 4-byte prefix. The assign with length 4 keeps the prefix's
    // trailing zero byte, which a plain literal would cut off.
    switch (PeerType()) {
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
                     "TVQ_BaseDevice.SetCalibrationData not supported for peer type " + PeerTypeToStr(PeerType()));
            return false;
    }
    if (!DeviceWrite(cmd)) {
        LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationData failed cmd=" + CommandLogHex(cmd));
        return false;
    }
    return true;
}

// Accepts up to 24 ';'-separated numbers; a 25th part fails the whole call. Each bad part is
// logged and the remaining parts are still checked, but any failure means nothing is written.
// Channels without a part are sent as 0.
bool TVQ_BaseDevice::SetCalibrationDataString(std::string_view text) {
    LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetCalibrationDataString: ").append(text));
    bool result = true;
    TCalibrationData values{};
    const double factor = double(CalibFactorFloatToInt());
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
            vq::platform::TLockGuard g(FTextLock);
            // The search starts at index 1, so the first character is never taken as the
            // separator. The first '.' or ',' after it wins; for example, "1,5" sets ','. A part
            // with neither keeps the separator already set.
            const size_t sep = part.find_first_of(".,", 1);
            if (sep != std::string::npos) FFormatSettings.DecimalSeparator = part[sep];
            decimalSeparator = FFormatSettings.DecimalSeparator;
        }
        double v = 0;
        if (!TryTextToDouble(part, v, nullptr, decimalSeparator)) {
            LogError(LogIndex, "TVQ_BaseDevice.SetCalibrationDataString not a float: " + part);
            result = false;
            continue;
        }
        // Checked here only so that every bad part is reported. SetCalibrationData multiplies and
        // rounds again when it builds the command.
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
    // Sends the four 128-byte blocks as four commands, block k taken from byte (k-1) x 128.
    // Coldfire addresses block k by memory address; every other peer type, unknown included, names
    // it by a block-number byte. The first failed write stops the loop, so later blocks stay
    // unsent.
    const std::array<uint8_t, 512> bytes = settings.ToBytes();
    const bool coldfire = PeerType() == ptColdfire;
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
    // The helper's written settings are updated only after all four writes succeed.
    FFHR.SetWritten(settings);
    return true;
}

bool TVQ_BaseDevice::SetFHRDataString(std::string_view text) {
    LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetFHRDataString ").append(text));
    vq::TFHRSettings settings;
    settings.FormatSettings = GetFormatSettings();
    // Parsing uses the device's current format settings. On a parse error the message is logged
    // and nothing is sent.
    if (!settings.FromStr(text)) {
        LogError(LogIndex, "TVQ_BaseDevice.SetFHRDataString failed " + settings.ErrorText);
        return false;
    }
    return SetFHRData(settings);
}

bool TVQ_BaseDevice::ReadFHRData(ICommandQueue* queue) { return FFHR.Read(*this, queue); }

std::string TVQ_BaseDevice::Check7902Report(std::string_view data) { return FFHR.Check7902Report(*this, data); }

// ---- Flash --------------------------------------------------------------------------

void TVQ_BaseDevice::ReadFlash() {
    const TVQ_DeviceType type = DeviceType();
    // Three checks in order: the device type must read flash, the peer must be Coldfire, and the
    // firmware must be at least 19. Each refusal only logs. When all pass, FFlash.Step runs on
    // this device.
    if (!DeviceKind(type).ReadsFlash) {
        LogError(
            LogIndex,
            std::string("TVQ_BaseDevice.ReadFlash not supported for device type ").append(DeviceTypeToString(type)));
        return;
    }
    const TVQ_PeerType peer = PeerType();
    if (peer != ptColdfire) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFlash not supported for peer type " + PeerTypeToStr(peer));
        return;
    }
    const int32_t firmware = FirmwareVersion();
    if (firmware < 19) {
        LogError(LogIndex, "TVQ_BaseDevice.ReadFlash not supported FirmwareVersion=" + IntStr(firmware));
        return;
    }
    FFlash.Step(*this);
}

// ---- Recording ----------------------------------------------------------------------

bool TVQ_BaseDevice::SaveBinaryData(const std::string& fileName) {
    const TVQ_DeviceType type = DeviceType();
    // Only device types marked for raw recording can record; any other type logs the refusal and
    // returns false.
    if (!DeviceKind(type).RecordsRaw) {
        LogError(LogIndex, std::string("TVQ_BaseDevice.SaveBinaryData not supported for device type ")
                               .append(DeviceTypeToString(type)));
        return false;
    }
    return FRawRecording.Start(fileName);
}

void TVQ_BaseDevice::ReleaseForUnload() { FRawRecording.Release(); }

bool TVQ_BaseDevice::StopSaveBinaryData() { return FRawRecording.Stop(); }

} // namespace vq
