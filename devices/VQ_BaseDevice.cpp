#include "devices/VQ_BaseDevice.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "api/LogUnit.h"
#include "platform/Clock.h"

namespace {

std::string IntStr(int64_t v) {
    std::array<char, 24> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

std::string_view BoolStr(bool v) {
    return v ? "True" : "False";
}

constexpr std::array<std::string_view, 13> CDeviceTypeNames = {
    "VQ_Serial",     "VQ_HID",        "VQ_CDC",         "VQ_Remote", "VQ_BinFile", "VQ_TxtFile", "VQ_RawFile",
    "VQ_CAN_Velkor", "VQ_TCP_Device", "VQ_TCP_Archive", "VQ_Simul",  "VQ_FPGAUSB", "VQ_FPGANet"};

} // namespace

std::string_view DeviceTypeToString(uint8_t deviceType) {
    return deviceType < CDeviceTypeNames.size() ? CDeviceTypeNames[deviceType] : CDeviceTypeNames[0];
}

std::string_view StartStateToStr(uint8_t state) {
    switch (state) {
    case ds_unknown:
        return "unknown";
    case ds_ColdStart:
        return "ColdStart";
    case ds_WarmStart:
        return "WarmStart";
    default:
        return {};
    }
}

TVQ_BaseDevice::TVQ_BaseDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                               bool resetEventWhenEmpty)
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

TVQ_BaseDevice::~TVQ_BaseDevice() {
    StopSaveBinaryData();
}

bool TVQ_BaseDevice::StopSaveBinaryData() {
    std::lock_guard<std::mutex> g(BinaryDataLock);
    if (!BinaryDataStream) return false;
    LogWriteLn(LogIndex, "TVQ_BaseDevice.StopSaveBinaryData");
    BinaryDataStream->close();
    BinaryDataStream.reset();
    return true;
}

std::string TVQ_BaseDevice::ToString() {
    return "TVQ_BaseDevice";
}

int32_t TVQ_BaseDevice::GetBufferAmount() {
    return int32_t(FReceiveBuffer->GetCount());
}

int32_t TVQ_BaseDevice::GetBufferPeak() {
    return int32_t(FReceiveBuffer->GetPeak());
}

void TVQ_BaseDevice::SetDeviceStartState(TVQ_DeviceStartState state) {
    if (FDeviceStartState.load() != state)
        LogWriteLn(LogIndex,
                   std::string("TVQ_BaseDevice.SetDeviceStartState: ").append(StartStateToStr(state)));
    FDeviceStartState.store(state);
}

void TVQ_BaseDevice::SetReceivedSec(int32_t value) {
    FReceivedSec.store(value);
}

void TVQ_BaseDevice::SetReferenceClockError(bool value) {
    FReferenceClockError.store(value);
}

int32_t TVQ_BaseDevice::GetSerialNumberValue() {
    return SerialNumberValue.load();
}

void TVQ_BaseDevice::SetLowLevelLog(bool value) {
    if (FLowLevelLog.load() != value)
        LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.SetLowLevelLog ").append(BoolStr(value)));
    FLowLevelLog.store(value);
}

int32_t TVQ_BaseDevice::GetPendingCmdsCount() {
    return 0;
}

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
    if (GetDeviceError() == VQ_No_Err && BlockingIO() && WaitReceiveEvent())
        return AskBuffer(ask, size_t(count), data);
    return false;
}

bool TVQ_BaseDevice::DeviceRead(int32_t count, std::string& data) {
    return ReadPattern(TAsk::Read, count, data);
}

bool TVQ_BaseDevice::DeviceReadAnsi(int32_t count, std::string& data) {
    return ReadPattern(TAsk::Read, count, data);
}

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

bool TVQ_BaseDevice::PeekAnsi(int32_t count, std::string& data) {
    return ReadPattern(TAsk::Peek, count, data);
}

bool TVQ_BaseDevice::PeekChar(uint8_t& c) {
    if (FReceiveBuffer->PeekChar(c)) return true;
    CheckDeviceClosed();
    if (GetDeviceError() == VQ_No_Err && BlockingIO() && WaitReceiveEvent())
        return FReceiveBuffer->PeekChar(c);
    return false;
}

bool TVQ_BaseDevice::PeekData(int32_t count, std::string& data) {
    return ReadPattern(TAsk::Peek, count, data);
}

void TVQ_BaseDevice::GetBufferAmounts(int32_t& count, int32_t& peak) {
    uint32_t c = 0, p = 0;
    FReceiveBuffer->GetCounts(c, p);
    count = int32_t(c);
    peak = int32_t(p);
}

bool TVQ_BaseDevice::IsSameDevice(const TVQ_BaseDevice* other) {
    return other == this;
}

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

bool TVQ_BaseDevice::IsConnected() {
    return PortIsOpened() || FReceiveBuffer->GetCount() > 0;
}

bool TVQ_BaseDevice::CheckBufferCleared() {
    return FReceiveBuffer->CheckBufferCleared();
}

std::string TVQ_BaseDevice::GetComPortName() const {
    const size_t p = PortPath.find("COM");
    return p == std::string::npos ? std::string() : PortPath.substr(p);
}

void TVQ_BaseDevice::SetDemoData(bool value) {
    if (FDemoData.load() != value) {
        LogWriteLn(LogIndex,
                   "TVQ_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer");
        FReceiveBuffer->Clear();
    }
    FDemoData.store(value);
}

void TVQ_BaseDevice::SetContextTool(bool value) {
    const bool old = FContextTool.load();
    if (old == value) return;
    LogWriteLn(LogIndex, std::string("TVQ_BaseDevice.ContextTool: old=")
                             .append(BoolStr(old))
                             .append(", new=")
                             .append(BoolStr(value)));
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
    case wrSignaled:
        return true;
    case wrTimeout:
        return false;
    case wrAbandoned:
        LogWriteLn(LogIndex, "TVQ_BaseDevice.WaitReceiveEvent: Event Abandoned");
        return false;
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
