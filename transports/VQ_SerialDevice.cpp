#include "transports/VQ_SerialDevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "devices/VQ_DeviceKinds.h"
#include "devices/VQ_EspFrameReader.h"
#include "devices/VQ_TransmitReport.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_SerialThread.h"

namespace vq {

using platform::TSerialPort;
using platform::TSerialStatus;

// Replaced only by test executables (see the header); weak so that their definition wins.
__attribute__((weak)) uint64_t SerialPortCheckMs() { return 2000; }

namespace {

constexpr int32_t CBlockingReadTimeoutMs = 600;
constexpr int32_t CWriteTimeoutMs = 1000;
constexpr int32_t CReceiveBufferSize = 1024;
constexpr size_t CHeaderSize = 16;
constexpr int32_t CErrorBadHandle = 9;
constexpr int32_t CErrorRecover = 125; // the port has gone: recovery
constexpr int32_t CErrorWrite = 5;
constexpr int32_t CErrorTxFull = 13;
// An ESP counter's answer to it is its hardware-feature word.
constexpr std::string_view CHardFeatureRequest{"\x85\x45\x69\x05", 4};
const std::string COpenCmd("\x01\xBE", 2);
constexpr int32_t CReopenPauseMs = 500;
// After the first resume command of a recovery the counter has this long to go on at the
// resume address. The command may go out again meanwhile (a frame beyond the address, a
// frame at it that broke off), but the time is not counted anew: once it has passed, the
// next frame from elsewhere, or a read that finds nothing, means the resume did not take.
const std::string CDataLostText = "Data lost! Data transfer restarted";

std::string Hex5(int32_t v) {
    static const char* d = "0123456789ABCDEF";
    std::string s(5, '0');
    for (int i = 4; i >= 0; --i, v >>= 4) s[size_t(i)] = d[v & 0xF];
    return s;
}

} // namespace

TVQ_SerialDevice::TVQ_SerialDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty)
    : TVQ_BaseDevice(logIndex, index, receiveEvent, resetEventWhenEmpty) {
    SetDeviceType(VQ_Serial);
}

std::shared_ptr<TVQ_SerialDevice> TVQ_SerialDevice::CreateWithPath(int32_t logIndex, int32_t index,
                                                                   TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                                                                   const std::string& path, int32_t baud) {
    auto d = std::make_shared<TVQ_SerialDevice>(logIndex, index, receiveEvent, resetEventWhenEmpty);
    d->SetPortPath(path);
    d->FBaud = baud;
    return d;
}

std::shared_ptr<TVQ_SerialDevice> TVQ_SerialDevice::CreateCopy(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                               bool resetEventWhenEmpty, const TVQ_SerialDevice& other,
                                                               int32_t baud) {
    return CreateWithPath(logIndex, index, receiveEvent, resetEventWhenEmpty, other.PortPath(), baud);
}

TVQ_SerialDevice::~TVQ_SerialDevice() {
    try {
        ClosePort();
    } catch (...) {}
}

std::shared_ptr<TSerialPort> TVQ_SerialDevice::Port() const {
    platform::TLockGuard g(FPortLock);
    return FSerial;
}

std::shared_ptr<TVQ_SerialThread> TVQ_SerialDevice::Thread() const {
    platform::TLockGuard g(FPortLock);
    return FThread;
}

std::shared_ptr<TVQ_SerialThread> TVQ_SerialDevice::RunningThread() const {
    auto t = Thread();
    return t && !t->Terminated() ? t : nullptr;
}

void TVQ_SerialDevice::StartThread() {
    StopThread();
    // A new thread reads a new connection: bytes held from an old one are never joined
    // with its bytes. Only what the detection read on this connection goes on.
    if (!FEsp.Empty())
        LogError(LogIndex, FLogName + ".StartThread drop bytes of the old connection " + StrToHex(FEsp.Held()));
    FEsp.Restart();
    FEsp.Append(FremainingData);
    FremainingData.clear();
    // Whether the port is listed now: a silent line sleeps on the listing's watch from its
    // first sleep on, so an unplug before that sleep is still seen.
    uint64_t generation = 0;
    FListedGeneration.store(IsSerialPortListed(PortPath(), &generation) ? generation : 0);
    FLooked.store(false);
    FLookNow.store(false);
    auto thread = std::make_shared<TVQ_SerialThread>(*this);
    {
        platform::TLockGuard g(FPortLock);
        FThread = thread;
    }
    if (!thread->Start()) LogError(LogIndex, FLogName + ".StartThread thread could not start");
}

void TVQ_SerialDevice::EndThread(const std::string& held) {
    auto t = Thread();
    if (!t || t->Terminated()) return;
    t->Terminate();
    if (!held.empty()) LogWriteLn(LogIndex + 1, held);
    LogError(LogIndex + 1, CTerminatedLine);
}

void TVQ_SerialDevice::Pause(int32_t ms) {
    if (ms > 0) FWake.WaitFor(ms);
}

int32_t TVQ_SerialDevice::GetPendingCmdsCount() {
    auto t = Thread();
    return t ? int32_t(t->PendingCount()) : 0;
}

void TVQ_SerialDevice::StopThread() {
    std::shared_ptr<TVQ_SerialThread> t;
    std::shared_ptr<TSerialPort> port;
    {
        platform::TLockGuard g(FPortLock);
        t.swap(FThread);
        port = FSerial;
    }
    if (!t) return;
    const bool ended = t->Terminated(); // its TERMINATED line is written already
    t->Terminate();
    FWake.Set();
    if (port) port->Cancel();
    // Every step of the thread is bounded by the read and the write time-out.
    const uint64_t deadline = platform::MonotonicMs() + CBlockingReadTimeoutMs + CWriteTimeoutMs + 1000;
    while (!t->Finished() && platform::MonotonicMs() < deadline) {
        if (port) port->Cancel();
        FWake.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!t->Finished()) LogError(LogIndex, "TVQ_SerialDevice.ClosePort thread did not end in time");
    t->WaitFor();
    FWake.Reset();
    if (!ended) LogError(LogIndex + 1, CTerminatedLine);
}

void TVQ_SerialDevice::WaitQueueSent(const char* what) {
    auto t = Thread();
    if (!t) return;
    const uint64_t deadline = platform::MonotonicMs() + CBlockingReadTimeoutMs + CWriteTimeoutMs + 1000;
    bool logged = false;
    while (t->PendingCount() > 0 && !t->Finished()) {
        if (!logged) LogWriteLn(LogIndex, std::string("TVQ_SerialDevice.SendStopCmd wait ") + what);
        logged = true;
        if (platform::MonotonicMs() >= deadline) {
            LogError(LogIndex, std::string("TVQ_SerialDevice.SendStopCmd gave up waiting for ") + what);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool TVQ_SerialDevice::IsPortClosed() const { return Port() == nullptr; }

std::string TVQ_SerialDevice::GetDeviceName() const {
    std::string p = PortPath();
    if (p.rfind("\\\\.\\", 0) == 0) p.erase(0, 4);
    return p;
}

std::string TVQ_SerialDevice::ToString() {
    std::string s = std::string(DeviceTypeToString(DeviceType())) + ": " + ", Path=" + PortPath();
    if (FBaud != 115200) s += ", Baud=" + std::to_string(FBaud);
    if (PortIsOpened()) s += ", PortIsOpened";
    return s;
}

void TVQ_SerialDevice::SetReceivedSec(int32_t value) {
    TVQ_BaseDevice::SetReceivedSec(value);
    ResetReceivedCount();
    if (value == 0) {
        LogWriteLn(LogIndex, "SerialDevice.ReceivedSec = 0");
        FLastReportStamp.store(GetTickMs());
    }
}

void TVQ_SerialDevice::SetBlockingIO(bool value) {
    if (value == BlockingIO()) return;
    StoreBlockingIO(value);
    LogWriteLn(LogIndex, std::string("TVQ_SerialDevice.SetBlockingIO ") + (value ? "True" : "False"));
    if (PortIsOpened()) {
        LogWriteLn(LogIndex, "TVQ_SerialDevice.SetBlockingIO -> set timeouts");
        SetTimeouts();
    }
}

void TVQ_SerialDevice::ClearDeviceError() {
    TVQ_BaseDevice::ClearDeviceError();
    FOpenErrorLogged.store(false);
}

bool TVQ_SerialDevice::IsSameDevice(const TVQ_BaseDevice* other) {
    if (other == this) return true;
    const auto* s = dynamic_cast<const TVQ_SerialDevice*>(other);
    return s && s->PortPath() == PortPath();
}

void TVQ_SerialDevice::Cancel() {
    if (auto p = Port()) p->Cancel();
    FWake.Set();
}

void TVQ_SerialDevice::SetTimeouts() {
    FReadTimeout.store(BlockingIO() ? CBlockingReadTimeoutMs : 0);
    LogWriteLn(LogIndex, "VQ_SerialDevice.SetTimeouts ReadTimeout=" + std::to_string(FReadTimeout.load()));
}

bool TVQ_SerialDevice::SerialOpen() {
    auto port = std::make_shared<TSerialPort>();
    if (!port->Open(PortPath())) {
        SetSystemErrorMsg(port->LastError(), "Error open Serial Device " + GetDeviceName(), port->LastErrorText());
        if (!FOpenErrorLogged.exchange(true)) LogError(LogIndex, FLogName + ".SerialOpen " + GetLastError());
        return false;
    }
    bool ok = port->SetReceiveBufferSize(CReceiveBufferSize);
    if (!ok) SetSystemErrorMsg(port->LastError(), "Error SetupComm " + GetDeviceName(), port->LastErrorText());
    if (ok) {
        ok = port->ConfigureLine(FBaud) && port->SetRtsToggle(false);
        if (!ok) SetSystemErrorMsg(port->LastError(), "Error Config DCB " + GetDeviceName(), port->LastErrorText());
    }
    if (!ok) {
        LogError(LogIndex, "### " + GetLastError() + " ###");
        port->Release();
        return false;
    }
    SetTimeouts();
    ClearDeviceError();
    port->SetWriteTimeoutMs(CWriteTimeoutMs);
    FClosedLogged.store(false);
    FPortEpoch.fetch_add(1);
    platform::TLockGuard g(FPortLock);
    FSerial = std::move(port);
    return true;
}

bool TVQ_SerialDevice::CloseSerialPort() {
    std::shared_ptr<TSerialPort> port;
    {
        platform::TLockGuard g(FPortLock);
        port.swap(FSerial);
    }
    if (port) {
        LogWriteLn(LogIndex, "### CloseSerialPort ###");
        port->Drain();
        port->Release();
    }
    return true;
}

bool TVQ_SerialDevice::OpenPort(std::string& errorText) {
    ClosePort();
    LogWriteLn(LogIndex, FLogName + ".OpenPort " + ToString() + (BlockingIO() ? " (BlockingIO)" : ""));
    errorText.clear();
    SetCFUserID(255);
    SetTransmitBufferAmount(0);
    FRecoverNeeded.store(false);
    FResume.Reset();
    FIgnoreEmptyReport.store(false);
    FPauseStart.store(0);
    const bool opened = SerialOpen();
    SetPortIsOpened(opened);
    if (!opened) {
        errorText = GetLastError();
        return false;
    }
    if (!ContextTool()) {
        LogWriteLn(LogIndex, FLogName + ".OpenPort send openCmd " + StrToHex(COpenCmd));
        SerialWrite(COpenCmd);
    }
    LogWriteLn(LogIndex, FLogName + ".OpenPort Device opened " + ToString());
    if (!BlockingIO()) {
        LogWriteLn(LogIndex, FLogName + ".OpenPort delay first read");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FLastReportStamp.store(GetTickMs());
    FLastReceiveTime.store(GetTickMs());
    FIgnoreFirstVersionCmd.store(PeerType() != ptColdfire);
    if (PeerType() == ptESP) {
        // A known ESP peer (opened again, for instance for tool mode) is not detected
        // again: its line gets a serial thread at once. ClosePort has joined the old one.
        LogWriteLn(LogIndex, FLogName + ".OpenPort ESP -> start thread");
        FremainingData.clear();
        StartThread();
    }
    return true;
}

bool TVQ_SerialDevice::ClosePort() {
    if (!PortIsOpened()) {
        StopThread();
        CloseSerialPort(); // a port re-opened by recovery after a close
        return true;
    }
    LogWriteLn(LogIndex, "### Close Device " + ToString() + " ###");
    FClosing.store(true);
    if (PeerType() == ptESP) { // without a thread the stop commands fail with their line
        LogWriteLn(LogIndex, "TVQ_SerialDevice.ClosePort ESP -> send stop cmd");
        bool ok = true;
        if (ContextTool()) {
            ok = DeviceWrite(std::string("\x85\x11", 2));
            WaitQueueSent("CmdColdfireDownloadEnd");
        }
        if (ok) {
            DeviceWrite(std::string("\x85\x60", 2));
            WaitQueueSent("CmdColdfireStop");
        }
    }
    StopThread(); // the port goes only after the thread has ended
    const bool result = CloseSerialPort();
    FClosing.store(false);
    SetPortIsOpened(false);
    LogWriteLn(LogIndex, "### Device Closed " + ToString() + " ###");
    return result;
}

void TVQ_SerialDevice::SetErrorDataTransferInterrupted() {
    LogError(LogIndex, "TVQ_SerialDevice.SetErrorDataTransferInterrupted");
    SetDeviceError(VQ_Err_DataTransferInterrupted, "Data transfer interrupted. Please check connection cable");
}

void TVQ_SerialDevice::ResetErrorDataTransferInterrupted() {
    LogWriteLn(LogIndex, "TVQ_SerialDevice.ResetErrorDataTransferInterrupted");
    SetDeviceError(VQ_No_Err_Recovered, "Data transmission recovered");
}

void TVQ_SerialDevice::StartRecovery() {
    FRecoverNeeded.store(true);
    FResume.SetExpected(uint32_t(RepeatAddr()));
    FResume.Start();
    SetErrorDataTransferInterrupted();
}

int32_t TVQ_SerialDevice::SilentWaitMs() const {
    const int32_t timeout = FReadTimeout.load();
    // While a resume command has its time, an ordinary read: its empty end may be the one
    // that finds the resume failed.
    if (PeerType() != ptESP || timeout <= 0 || !FRecoverNeeded.load() || FClosing.load() || FIgnoreEmptyReport.load() ||
        !FEsp.Empty() || FResume.CommandOut())
        return 0;
    auto t = RunningThread();
    if (!t || t->PendingCount() > 0) return 0;
    // Until the port check is due, and never shorter than a plain read would wait.
    const uint64_t due = FLastReceiveTime.load() + SerialPortCheckMs() + 1;
    const uint64_t now = GetTickMs();
    return due > now + uint64_t(timeout) ? int32_t(due - now) : timeout;
}

bool TVQ_SerialDevice::CommandWaiting() const {
    if (PeerType() != ptESP) return false;
    auto t = RunningThread();
    return t && t->PendingCount() > 0;
}

void TVQ_SerialDevice::WakeReader() {
    if (auto p = Port()) p->Wake();
}

void TVQ_SerialDevice::SerialReadAnsi(std::string& data, int32_t count) {
    data.clear();
    FReadWoken = false;
    if (count <= 0) return;
    if (count > 255) count = 255;
    if (AnswerDuringReopenPause()) return;
    auto port = Port();
    if (!port && StartReopenPause()) return;
    const TPortRead read = port ? ReadFromPort(*port, data, count) : ReadReleasedPort();
    if (read.Failed) TakeFailedRead(read);
    else if (int32_t(read.N) < count) TakeShortRead(data, count, read.Cancelled);
    else if (FRecoverNeeded.load() && PeerType() == ptColdfire) EndColdfireRecovery();
    if (!data.empty() && PeerType() != ptESP) WriteBinaryData(data);
}

bool TVQ_SerialDevice::AnswerDuringReopenPause() {
    if (FPauseStart.load() == 0) return false;
    SetDeviceError(VQ_Err_DataTransferInterrupted, "Data transfer interrupted. Please check connection cable");
    return true;
}

bool TVQ_SerialDevice::StartReopenPause() {
    if (!FRecoverNeeded.load()) return false;
    LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi: wait for re-open 500ms");
    SetErrorDataTransferInterrupted();
    FPauseMs.store(CReopenPauseMs);
    FPauseStart.store(GetTickMs() | 1);
    return true;
}

TVQ_SerialDevice::TPortRead TVQ_SerialDevice::ReadReleasedPort() {
    // A released port answers after the read time-out, as a silent one does, so no
    // reading loop spins on it; its lines come once for each closed port.
    SetSystemErrorMsg(CErrorBadHandle, "Serial read failed", "Connection closed");
    if (!FClosedLogged.exchange(true)) {
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi connection closed");
        LogError(LogIndex, "### " + GetLastError() + " ###");
    }
    Pause(FReadTimeout.load());
    TPortRead read;
    read.Failed = true;
    return read;
}

TVQ_SerialDevice::TPortRead TVQ_SerialDevice::ReadFromPort(TSerialPort& port, std::string& data, int32_t count) {
    TPortRead read;
    try {
        data.resize(size_t(count));
        TSerialStatus st;
        if (count == 1 && PeerType() == ptColdfire) st = ReadColdfireByte(port, data, read.N);
        else if (count == 1) st = ReadOneByte(port, data, read.N);
        else st = ReadBytes(port, data, count, read.N);
        TakeReadStatus(port, st, read);
        data.resize(read.N);
    } catch (const std::exception& e) {
        LogException(LogIndex, "TVQ_SerialDevice.SerialReadAnsi failed", e);
        read.Failed = true;
        read.N = 0;
        data.clear();
        if (RunningThread()) {
            LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi -> terminate thread");
            EndThread();
        }
    }
    return read;
}

TSerialStatus TVQ_SerialDevice::ReadColdfireByte(TSerialPort& port, std::string& data, size_t& n) {
    // The Coldfire framing takes its bytes one by one: what the port holds comes in one
    // read, and what the framing did not ask for waits in FAhead.
    const uint32_t epoch = FPortEpoch.load();
    size_t got = 0;
    const TSerialStatus st = port.ReadAvailable(FAhead.data(), FAhead.size(), FReadTimeout.load(), got);
    if (got > 0) {
        data[0] = char(FAhead[0]);
        n = 1;
        FAheadBegin = 1;
        FAheadEnd = got;
        FAheadEpoch = epoch;
    }
    return st;
}

TSerialStatus TVQ_SerialDevice::ReadOneByte(TSerialPort& port, std::string& data, size_t& n) {
    uint8_t b = 0;
    const TSerialStatus st = port.ReadByte(b, FReadTimeout.load());
    if (st == TSerialStatus::Ok) {
        data[0] = char(b);
        n = 1;
    }
    return st;
}

TSerialStatus TVQ_SerialDevice::ReadBytes(TSerialPort& port, std::string& data, int32_t count, size_t& n) {
    TSerialStatus st = TSerialStatus::Ok;
    int32_t sleepMs = CommandWaiting() ? 0 : SilentWaitMs();
    if (sleepMs > 0) {
        // A wake left by a command that has gone out meanwhile (queued while frames came)
        // would end the sleep at once for nothing; one queued after this second look at
        // the queue still ends it.
        port.ClearWake();
        sleepMs = SilentWaitMs();
    }
    if (CommandWaiting()) {
        // A command queued since the last one went out (its wake may have been cleared
        // just now): the thread writes it before it reads, as if it had woken the read.
        FReadWoken = true;
        st = TSerialStatus::Cancelled;
        sleepMs = 0;
    }
    if (sleepMs > 0) st = SleepWhileSilent(port, sleepMs);
    uint8_t* buf = reinterpret_cast<uint8_t*>(data.data());
    if (st == TSerialStatus::Ok && FResume.AwaitsEmptyLine()) {
        // What the line held when the resume command went out was sent before the counter
        // had it: the command's time counts from when the line is found empty.
        st = port.Read(buf, size_t(count), 0, n);
        if (st == TSerialStatus::Timeout && n == 0) FResume.LineEmpty(GetTickMs());
        if (st == TSerialStatus::Timeout) {
            size_t more = 0;
            st = port.Read(buf + n, size_t(count) - n, FReadTimeout.load(), more);
            n += more;
        }
    } else if (st == TSerialStatus::Ok) {
        st = port.Read(buf, size_t(count), FReadTimeout.load(), n);
    }
    if (n > 0) FLastReceiveTime.store(GetTickMs());
    return st;
}

TSerialStatus TVQ_SerialDevice::SleepWhileSilent(TSerialPort& port, int32_t sleepMs) {
    // A silent line under repair sleeps until bytes, a command, the stop or the next look
    // for its port: an empty read of a longer time-out, with one wake-up. Bytes (or a
    // hang-up) are read as ever. While the port listing's folders are watched and its
    // newest scan lists the port, a change of the folders is a look due at once, and after
    // the first look (2 s after the last bytes) the line sleeps without a time-out. When
    // the listing changed since the port was last found, it looks now.
    TSerialStatus st;
    const auto listing = SerialListingWake();
    const uint64_t listed = FListedGeneration.load();
    if (listing && listed != 0 && listing->Generation != listed) {
        FLookNow.store(true);
        st = TSerialStatus::Timeout;
    } else if (listing && listed != 0) {
        st = port.WaitReadable(FLooked.load() ? -1 : sleepMs, listing->Fds);
        if (st == TSerialStatus::Signalled) {
            FLookNow.store(true);
            st = TSerialStatus::Timeout;
        }
    } else {
        st = port.WaitReadable(sleepMs);
    }
    if (st == TSerialStatus::Woken || st == TSerialStatus::Cancelled) {
        FReadWoken = true;
        return TSerialStatus::Cancelled;
    }
    if (st != TSerialStatus::Timeout) return TSerialStatus::Ok; // the read tells what the port had
    return st;
}

void TVQ_SerialDevice::TakeReadStatus(TSerialPort& port, TSerialStatus st, TPortRead& read) {
    switch (st) {
        case TSerialStatus::Ok:
        case TSerialStatus::Timeout: break;
        case TSerialStatus::Cancelled: read.Cancelled = true; break;
        case TSerialStatus::DeviceGone:
            // End of file after hang-up, EIO, ENXIO, ENODEV: the port has gone.
            SetSystemErrorMsg(CErrorRecover, "Serial read failed", port.LastErrorText());
            LogError(LogIndex, "### " + GetLastError() + " ###");
            read.Failed = read.Gone = true;
            break;
        default: {
            read.NotOpen = st == TSerialStatus::NotOpen;
            const int32_t code = read.NotOpen ? CErrorBadHandle : port.LastError();
            SetSystemErrorMsg(code, "Serial read failed", port.LastErrorText());
            LogError(LogIndex, "### " + GetLastError() + " ###");
            read.Failed = true;
            read.Gone = code == CErrorRecover || code == CErrorTxFull;
            break;
        }
    }
}

void TVQ_SerialDevice::TakeFailedRead(const TPortRead& read) {
    if (read.Gone) {
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=" + Hex5(RepeatAddr()));
        StartRecovery();
        if (PeerType() == ptESP) {
            // The serial thread reads here: it ends, and the host's next check re-opens
            // the port after the pause and starts a new one.
            LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi terminate thread");
            EndThread();
            FPauseMs.store(CReopenPauseMs);
            FPauseStart.store(GetTickMs() | 1);
        }
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi close handle");
        CloseSerialPort();
    } else if (GetDeviceError() == VQ_System_Err) {
        if (GetOSErrorCode() == CErrorBadHandle && RunningThread()) {
            LogWriteLn(LogIndex, "TVQ_SerialDevice.SerialReadAnsi connection closed -> terminate thread");
            EndThread();
        }
        if (read.NotOpen && PeerType() == ptESP) Pause(CReopenPauseMs);
    }
}

void TVQ_SerialDevice::TakeShortRead(const std::string& data, int32_t count, bool cancelled) {
    // A silent line before the peer is known is no error worth a line each read.
    if (!FReadWoken && (!data.empty() || PeerType() == ptESP))
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi too less bytes, expected=" + std::to_string(count) +
                               " received=" + std::to_string(data.size()) + ": " + StrToHex(data));
    if (!cancelled && data.empty() && PeerType() == ptESP) EspEmptyRead();
}

void TVQ_SerialDevice::EndColdfireRecovery() {
    FRecoverNeeded.store(false);
    ResetErrorDataTransferInterrupted();
}

void TVQ_SerialDevice::EspEmptyRead() {
    if (FClosing.load()) {
        // Only once the stop commands have gone out: they wait in the queue for this read.
        if (RunningThread() && GetPendingCmdsCount() == 0) {
            LogWriteLn(LogIndex, "TVQ_SerialDevice.SerialReadAnsi nothing received after stop cmd -> terminate thread");
            EndThread();
        }
        return;
    }
    if (FIgnoreEmptyReport.exchange(false)) {
        LogWriteLn(LogIndex, "TVQ_SerialDevice.SerialReadAnsi ignore empty report");
        return;
    }
    if (!FRecoverNeeded.load()) {
        // A loss the host has not been told of yet is not covered by the interruption: the
        // silence is taken for one once the host has read it.
        if (GetDeviceError() == VQ_Err_Reconnected) return;
        // The port is still there: the thread keeps reading and asks for the resume.
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=" + Hex5(RepeatAddr()));
        StartRecovery();
        return;
    }
    // Silence is no evidence of a restart: only the quiet limit ends the resume.
    FResume.LineEmpty(GetTickMs());
    if (FResume.Failed(true, GetTickMs())) {
        GiveUpResume("TVQ_SerialDevice.SerialReadAnsi: resumption failed, nothing received", false);
        return;
    }
    if (FLookNow.exchange(false) || GetTickMs() - FLastReceiveTime.load() > SerialPortCheckMs()) {
        LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi timeout check port");
        uint64_t generation = 0;
        const bool listed = IsSerialPortListed(PortPath(), &generation);
        FListedGeneration.store(listed ? generation : 0);
        FLooked.store(true);
        if (!listed) {
            LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi unknown port " + PortPath());
            LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi terminate thread");
            EndThread();
            LogError(LogIndex, "TVQ_SerialDevice.SerialReadAnsi close handle");
            CloseSerialPort();
            Pause(400);
        }
        FLastReceiveTime.store(GetTickMs());
    }
    // The pause before the next read: a line that sleeps in that read (at least the read
    // time-out) has it there; otherwise a command queued meanwhile ends it.
    if (SilentWaitMs() > 0) return;
    if (auto port = Port(); port && RunningThread()) port->WaitReadable(100);
    else Pause(100);
}

bool TVQ_SerialDevice::SerialWrite(std::string_view command) {
    const bool coldfire = PeerType() == ptColdfire;
    if (!coldfire) LogWriteLn(LogIndex, "TVQ_SerialDevice.SerialWrite " + StrToHex(command));
    auto port = Port();
    if (!port) {
        if (FRecoverNeeded.load()) {
            LogError(LogIndex, "TVQ_SerialDevice.SerialWrite invalid handle");
            return false;
        }
        SetSystemErrorMsg(CErrorBadHandle, "SerialWrite failed", "Connection closed");
        LogError(LogIndex, FLogName + ".SerialWrite failed " + GetLastError());
        return false;
    }
    size_t written = 0;
    TSerialStatus st;
    if (command.size() == 1) {
        st = port->WriteByte(uint8_t(command[0]));
        written = st == TSerialStatus::Ok ? 1 : 0;
    } else {
        st = port->Write(reinterpret_cast<const uint8_t*>(command.data()), command.size(), written);
    }
    if (st != TSerialStatus::Ok || written != command.size()) {
        int32_t code = port->LastError();
        if (st == TSerialStatus::WriteError) code = CErrorWrite;
        else if (st == TSerialStatus::TxQueueFull) code = CErrorTxFull;
        else if (st == TSerialStatus::NotOpen) code = CErrorBadHandle;
        SetSystemErrorMsg(code, "SerialWrite failed", port->LastErrorText());
        LogError(LogIndex, "### " + GetLastError() + " ###");
        LogError(LogIndex, FLogName + ".SerialWrite failed " + GetLastError());
        if (code == CErrorWrite || code == CErrorTxFull) {
            LogError(LogIndex, "TVQ_SerialDevice.SerialWrite -> recover needed RepeatAddr=" + Hex5(RepeatAddr()));
            StartRecovery();
            const bool esp = PeerType() == ptESP;
            if (esp) {
                LogError(LogIndex, "TVQ_SerialDevice.SerialWrite terminate thread");
                EndThread();
            }
            LogError(LogIndex, "TVQ_SerialDevice.SerialWrite close handle");
            CloseSerialPort();
            if (esp) { // the host's next check re-opens the port after the pause
                FPauseMs.store(CReopenPauseMs);
                FPauseStart.store(GetTickMs() | 1);
            }
        }
        return false;
    }
    if (!coldfire) {
        const std::string line = "{" + StrToHex(command) + "}";
        LogWriteLn(LogIndex, line);
        LogWriteLn(LogIndex + 1, line);
    }
    return true;
}

void TVQ_SerialDevice::CheckPeer() {
    LogWriteLn(LogIndex, FLogName + ".CheckPeer");
    std::string got;
    if (FremainingData.size() < CHeaderSize) {
        SerialReadAnsi(got, int32_t(CHeaderSize - FremainingData.size()));
        if (LowLevelLog())
            LogWriteLn(LogIndex,
                       FLogName + ".CheckPeer Received(" + std::to_string(got.size()) + "): " + StrToHex(got));
        FremainingData += got;
    }
    const bool endByte = !got.empty() && (uint8_t(got.back()) == 0xBD || uint8_t(got.back()) == 0xBF);
    size_t magic = std::string::npos;
    if (!endByte) {
        if (FremainingData.size() < CHeaderSize) return; // nothing decided yet
        magic = FremainingData.find("ZUB2");
    }
    if (magic == std::string::npos) {
        if (LowLevelLog()) LogWriteLn(LogIndex, FLogName + ".CheckPeer: Coldfire");
        SetPeerType(ptColdfire);
        SetDirectWrite(false);
        if (!got.empty() && uint8_t(got[0]) == 0x01) {
            FremainingData.erase(0, 1);
            LogWriteLn(LogIndex, FLogName + ".CheckPeer: Coldfire delete first Byte -> " + StrToHex(FremainingData));
        }
        return;
    }
    if (LowLevelLog()) LogWriteLn(LogIndex, FLogName + ".CheckPeer: ESP");
    SetPeerType(ptESP);
    FIgnoreFirstVersionCmd.store(true);
    ReceiveBuffer().SetNoEOL();
    SetDirectWrite(true);
    if (!BlockingIO()) {
        LogWriteLn(LogIndex, FLogName + ".CheckPeer BlockingIO needed");
        SetBlockingIO(true);
    }
    if (magic > 0) {
        if (LowLevelLog())
            LogWriteLn(LogIndex,
                       FLogName + ".CheckPeer: ESP delete " + std::to_string(magic) + " byte(s) leading magic ");
        FremainingData.erase(0, magic);
        FillTo(CHeaderSize, ".CheckPeer ESP Received(");
    }
    StartThread();
    HardFeatureRequested();
    LogWriteLn(LogIndex, FLogName + ".CheckPeer ESP -> read hard feature");
    DeviceWrite(CHardFeatureRequest);
}

bool TVQ_SerialDevice::DeviceRead(int32_t count, std::string& data) {
    data.clear();
    if (count <= 0) return false;
    if (PeerType() == ptUnknown) {
        CheckPeer();
        // The reader that asked frames the serial stream; the transmit-report frames
        // wait in the receive buffer for the ESP reading that takes over with its next
        // call, so none is taken apart byte by byte.
        if (PeerType() == ptESP) return false;
    }
    switch (PeerType()) {
        case ptColdfire: {
            const size_t want = size_t(count);
            if (FremainingData.size() >= want) {
                data.assign(FremainingData, 0, want);
                FremainingData.erase(0, want);
            } else if (FremainingData.empty() && TakeReadAhead(data, want) == want) {
                // read ahead by an earlier call
            } else if (!data.empty()) {
                std::string more;
                SerialReadAnsi(more, int32_t(want - data.size()));
                data += more;
            } else {
                std::string more;
                SerialReadAnsi(more, int32_t(want - FremainingData.size()));
                data.swap(FremainingData);
                FremainingData.clear();
                data += more;
            }
            break;
        }
        case ptESP: return TVQ_BaseDevice::DeviceRead(count, data);
        default: break;
    }
    if (data.empty()) CheckDeviceClosed();
    return !data.empty();
}

size_t TVQ_SerialDevice::TakeReadAhead(std::string& data, size_t count) {
    if (FAheadEpoch != FPortEpoch.load()) FAheadBegin = FAheadEnd = 0;
    const size_t n = std::min(count, FAheadEnd - FAheadBegin);
    if (n == 0) return 0;
    const std::string_view taken(reinterpret_cast<const char*>(FAhead.data() + FAheadBegin), n);
    FAheadBegin += n;
    data.append(taken);
    // Recorded as they are taken, as the bytes read one at a time were.
    WriteBinaryData(taken);
    return n;
}

bool TVQ_SerialDevice::DeviceWrite(std::string_view data) {
    if (PeerType() == ptESP) {
        LogWriteLn(LogIndex, "TVQ_SerialDevice.DeviceWrite " + StrToHex(data));
        auto t = RunningThread();
        if (!t || t->Finished()) {
            LogError(LogIndex, "TVQ_SerialDevice.DeviceWrite: thread terminated");
            return false;
        }
        const uint8_t first = data.empty() ? 0 : uint8_t(data[0]);
        if ((first == 0x01 || first == 0x80 || first == 0x81) && FIgnoreFirstVersionCmd.exchange(false)) {
            LogWriteLn(LogIndex, FLogName + ".DeviceWrite(" + StrToHex(data) + "): ignore first version command");
            return true;
        }
        t->AddCommand(std::string(1, char(uint8_t(data.size()))) + std::string(data));
        return true;
    }
    if (PeerType() != ptColdfire) LogWriteLn(LogIndex, "TVQ_SerialDevice.DeviceWrite " + StrToHex(data));
    return SerialWrite(data);
}

bool TVQ_SerialDevice::CheckDeviceClosed() {
    if (!FRecoverNeeded.load()) {
        if (RunningThread()) return false;
        const uint64_t now = GetTickMs();
        if (now - FLastReportStamp.load() > 1000 && ReceivedSec() == 0) {
            if (ReceivedCount() == 0) {
                const std::string text = "Serial device does not send measurement data: Please check measurement "
                                         "hardware and baud rate settings!";
                SetDeviceError(VQ_HardwareFault, text);
                LogError(LogIndex, "TVQ_SerialDevice.CheckDeviceClosed " + text);
                return true;
            }
            FLastReportStamp.store(now);
        }
        return false;
    }
    const uint64_t pause = FPauseStart.load();
    if (pause != 0) {
        const uint64_t now = GetTickMs(); // the stamp's set lowest bit may lie 1 ms ahead
        if (now < pause || now - pause < FPauseMs.load()) return false;
        LogWriteLn(LogIndex, "TVQ_SerialDevice.CheckDeviceClosed: sleep finished");
        FPauseStart.store(0);
    }
    if (IsPortClosed()) {
        if (!FReopenLogged.exchange(true)) LogWriteLn(LogIndex, "TVQ_SerialDevice.CheckDeviceClosed -> ReOpen");
        if (GetDeviceError() == VQ_No_Err) SetErrorDataTransferInterrupted();
        const TVQ_Result keptError = GetDeviceError();
        const std::string keptText = GetLastError();
        const int32_t keptCode = GetOSErrorCode();
        StopThread(); // the ended thread is joined before the port comes back
        if (!SerialOpen()) {
            SetDeviceError(keptError, keptText, keptCode);
        } else if (PeerType() == ptESP) {
            LogWriteLn(LogIndex, "TVQ_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
            // A resume under way goes on on the new line: its command's time counts from
            // the first command there, not from one the old line took with it.
            if (FRecoverNeeded.load()) FResume.Start();
            else FResume.Rearm();
            StartThread();
            // An answer lost with the line is asked for again; the counter answers before
            // anything asked later, so no later tools reply is taken for it.
            if (HardFeatureAwaited()) {
                LogWriteLn(LogIndex, FLogName + ".CheckDeviceClosed ESP -> read hard feature again");
                DeviceWrite(CHardFeatureRequest);
            }
            FReopenLogged.store(false);
        } else {
            LogWriteLn(LogIndex, "TVQ_SerialDevice.CheckDeviceClosed ReOpen ok");
            FReopenLogged.store(false);
        }
    }
    return false;
}

size_t TVQ_SerialDevice::FillTo(size_t want, const char* what) {
    if (FremainingData.size() >= want) return 0;
    std::string got;
    SerialReadAnsi(got, int32_t(want - FremainingData.size()));
    if (LowLevelLog() && !got.empty())
        LogWriteLn(LogIndex, FLogName + what + std::to_string(got.size()) + "): " + StrToHex(got));
    FremainingData += got;
    return got.size();
}

void TVQ_SerialDevice::DropHeld(const char* what) {
    // A silent line is normal between frames; held bytes of a broken frame are dropped.
    if (FEsp.Empty()) return;
    LogError(LogIndex, std::string("TVQ_SerialDevice.ESPRead ") + what +
                           " failed -> ignore FremainingData=" + StrToHex(FEsp.Held()));
    LogWriteLn(LogIndex + 1, StrToHex(FEsp.Held()));
    FEsp.Clear();
}

bool TVQ_SerialDevice::EspShortRead(const char* what) {
    if (GetDeviceError() != VQ_System_Err) return true;
    LogError(LogIndex, std::string(what) + "VQ_System_Err " + GetLastError());
    if (GetOSErrorCode() != CErrorBadHandle) return true;
    LogError(LogIndex, "TVQ_SerialDevice.ESPRead invalid handle -> terminate thread");
    EndThread(StrToHex(FEsp.Held()));
    return false;
}

bool TVQ_SerialDevice::TakeHardFeature(const std::string& payload) {
    // Fewer than 4 payload bytes are no answer.
    if (payload.size() < 4) {
        LogError(LogIndex, FLogName + ".ESPRead HardFeature answer too short: " + StrToHex(payload));
        return false;
    }
    const uint32_t hf = EspHardFeatureWord(payload);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", hf);
    LogWriteLn(LogIndex, FLogName + ".ESPRead HardFeature Received 0x" + hex);
    HardFeatureAnswered(hf);
    return true;
}

void TVQ_SerialDevice::ESPRead() {
    std::string bytes;
    TTransmitReport report;
    for (;;) {
        switch (FEsp.Next(bytes, report)) {
            case TVQ_EspFrameReader::esFrame: TakeFrame(report, bytes); return;
            case TVQ_EspFrameReader::esJunk: {
                const std::string& found = FEsp.LastJunkStart();
                if (FEsp.LastJunk() == TVQ_EspFrameReader::ejBadSum) {
                    LogError(LogIndex,
                             FLogName + ".ESPRead CheckSum failed " + report.CheckSumText() + " -> ignore report");
                    LogWriteLn(LogIndex + 1, StrToHex(bytes));
                    break;
                }
                if (FEsp.LastJunk() == TVQ_EspFrameReader::ejTooManyValues) {
                    LogError(LogIndex, FLogName + ".ESPRead: TransmitReport too many values -> search on");
                } else {
                    LogError(LogIndex, FLogName + ".ESPRead: TransmitReport Magic missing found=" + found + "=0x" +
                                           StrToHex(found) + " expected=ZUB2");
                }
                if (FEsp.LastJunk() == TVQ_EspFrameReader::ejNoMagic)
                    LogError(LogIndex, FLogName + ".ESPRead: TransmitReport no Magic found in " + StrToHex(bytes));
                else
                    LogWriteLn(LogIndex,
                               FLogName + ".ESPRead: TransmitReport Magic on pos=" + std::to_string(bytes.size() + 1));
                LogWriteLn(LogIndex + 1, StrToHex(bytes));
                break;
            }
            case TVQ_EspFrameReader::esNeedMore: {
                // Exactly the missing bytes: no byte of the next frame is taken early.
                const bool header = FEsp.Held().size() < CHeaderSize;
                TTransmitReport head;
                const bool hasHead = !header && head.FromBytes(FEsp.Held(), true);
                std::string got;
                SerialReadAnsi(got, int32_t(FEsp.Missing()));
                if (LowLevelLog() && !got.empty())
                    LogWriteLn(LogIndex,
                               FLogName + ".ESPRead Received(" + std::to_string(got.size()) + "): " + StrToHex(got));
                if (got.empty() && FReadWoken) return; // a command or the stop woke the sleep
                if (got.empty()) {
                    DropHeld(header ? "Header" : "Values");
                    if (hasHead && FRecoverNeeded.load() && FResume.Requested() &&
                        head.GetBufferPtr() == FResume.Expected()) {
                        // The frame at the resume address broke off: ask for it again.
                        LogError(LogIndex, FLogName + ".ESPRead: BufferPtr=RepeatAddr -> repeat resumption address");
                        FResume.Rearm();
                    }
                    return;
                }
                const size_t missing = FEsp.Missing();
                FEsp.Append(got);
                if (got.size() < missing) {
                    EspShortRead(header ? "TVQ_SerialDevice.ESPRead " : "TVQ_SerialDevice.ESPRead Values ");
                    return;
                }
                break;
            }
        }
    }
}

void TVQ_SerialDevice::SendResume(uint32_t repeat) {
    LogWriteLn(LogIndex, FLogName + ".ESPRead: set resumption address " + Hex5(int32_t(repeat)));
    std::string cmd("\x04\x73", 2);
    for (int shift = 24; shift >= 0; shift -= 8) cmd.push_back(char(uint8_t(repeat >> shift)));
    DeviceWrite(cmd);
    FResume.CommandSent(repeat, GetTickMs());
}

bool TVQ_SerialDevice::FollowRing(const TTransmitReport& report, std::string_view frame) {
    using TAct = TVQ_EspResume::TFrame;
    const uint32_t ptr = report.GetBufferPtr();
    const uint32_t repeat = FResume.Expected();
    if (FRecoverNeeded.load())
        LogWriteLn(LogIndex,
                   FLogName + ".ESPRead: BufferPtr=" + Hex5(int32_t(ptr)) + " RepeatAddr=" + Hex5(int32_t(repeat)));
    const TAct act = FResume.Frame(ptr, report.GetNextBufferPtr(), GetTickMs());
    switch (act) {
        case TAct::Deliver:
        case TAct::Elsewhere: break;
        case TAct::Resumed:
            LogWriteLn(LogIndex, FLogName + ".ESPRead: resumption address reached");
            FRecoverNeeded.store(false);
            ResetErrorDataTransferInterrupted();
            FIgnoreEmptyReport.store(true); // the next empty read is no interruption
            break;
        case TAct::Lost:
            // The counter did not go on where it was asked to (it restarted, or its ring
            // no longer holds that place): the stream goes on from here.
            GiveUpResume(FLogName + ".ESPRead: resumption failed, BufferPtr=" + Hex5(int32_t(ptr)),
                         report.IsStatus255());
            break;
        case TAct::DeliveredAlready:
            // The counter went back to the resume address again (a command it applied late).
            LogError(LogIndex, FLogName + ".ESPRead: BufferPtr=" + Hex5(int32_t(ptr)) +
                                   " RepeatAddr=" + Hex5(int32_t(repeat)) + " -> delivered already, ignore report");
            return false;
        case TAct::Ask:
        case TAct::Beyond:
        case TAct::Drop:
            if (act == TAct::Ask) SendResume(repeat);
            LogWriteLn(LogIndex,
                       FLogName + ".ESPRead: ignore report(" + std::to_string(frame.size()) + "): " + StrToHex(frame));
            if (act == TAct::Beyond) {
                LogError(LogIndex, FLogName + ".ESPRead: BufferPtr > RepeatAddr -> repeat resumption address");
                FResume.Rearm();
            }
            return false;
    }
    SetRepeatAddr(int32_t(FResume.Expected()));
    return true;
}

void TVQ_SerialDevice::GiveUpResume(const std::string& what, bool bufferCleared) {
    // The data between the interruption and here are lost; the host is told once, and
    // every frame from here on goes to it.
    LogError(LogIndex, what + " RepeatAddr=" + Hex5(RepeatAddr()) + " -> " + CDataLostText);
    FRecoverNeeded.store(false);
    FResume.Stop();
    SetDeviceError(VQ_Err_Reconnected, CDataLostText);
    if (!bufferCleared) ReceiveBuffer().SetReceivedDataIgnored();
}

void TVQ_SerialDevice::TakeFrame(const TTransmitReport& report, const std::string& frame) {
    FIgnoreEmptyReport.store(false);
    const bool flag = FlagVersion();
    if (LowLevelLog()) LogWriteLn(LogIndex, FLogName + ".ESPRead Report=" + report.ToStr(flag));
    LogWriteLn(LogIndex + 1, report.ToColumnStr());

    const TEspFrameKind kind = ClassifyEspFrame(report, HardFeatureAwaited(), FirmwareVersion(), Opt7019());
    // A cleared buffer after the resume command's time ends the recovery as a frame from
    // elsewhere in the ring does; debug frames and tools replies are no evidence of a
    // restart, so they end it only after the quiet limit, as silence does.
    if (kind != TEspFrameKind::Data && kind != TEspFrameKind::HardFeatureNVS && FRecoverNeeded.load() &&
        FResume.Failed(kind != TEspFrameKind::BufferCleared, GetTickMs()))
        GiveUpResume(FLogName + ".ESPRead: resumption failed, frame type=" + IntToHex(report.Type, 2),
                     kind == TEspFrameKind::BufferCleared);
    switch (kind) {
        case TEspFrameKind::HardFeatureAsReport:
            LogWriteLn(LogIndex, "response to readHardFeature");
            PassOn(frame);
            return;
        case TEspFrameKind::HardFeatureTools:
        case TEspFrameKind::Tools: {
            if (LowLevelLog()) LogWriteLn(LogIndex, "Tools: tReport=" + report.ToStr(flag));
            const std::string payload = report.GetPayloadText();
            if (LowLevelLog())
                LogWriteLn(LogIndex, FLogName + ".ESPRead ToolsData Received(" + std::to_string(report.ValuesSize()) +
                                         "->" + std::to_string(payload.size()) + "): " + StrToHex(payload));
            if (kind == TEspFrameKind::HardFeatureTools) TakeHardFeature(payload);
            else ToolsBuffer().WriteString(payload);
            return;
        }
        case TEspFrameKind::Debug:
            if (LowLevelLog()) LogWriteLn(LogIndex, "Debug" + report.ValuesToStr());
            LogWriteLn(LogIndex + 2, report.ToStr(flag));
            return;
        case TEspFrameKind::BufferCleared:
            ReceiveBuffer().Clear();
            ReceiveBuffer().SetReceivedDataIgnored();
            LogWriteLn(LogIndex, FLogName + ".ESPRead: TransmitReport BufferCleared");
            return;
        case TEspFrameKind::HardFeatureNVS:
        case TEspFrameKind::Data: break;
    }
    bool answerTaken = true;
    if (kind == TEspFrameKind::HardFeatureNVS) {
        // The answer to the hardware-feature request. It is taken wherever it lies, also
        // while a recovery drops the frames of other places; like every frame of the
        // counter's ring it moves the resume address past it.
        if (!LowLevelLog())
            LogWriteLn(LogIndex,
                       FLogName + ".ESPRead Received(" + std::to_string(frame.size()) + "): " + StrToHex(frame));
        answerTaken = TakeHardFeature(report.GetPayloadText());
    }
    const uint8_t user = report.GetUserID();
    if (user >= 1 && user <= 4) {
        if (user != GetCFUserID()) {
            LogWriteLn(LogIndex, FLogName + ".ESPRead: Device-UserID=" + std::to_string(user));
            SetCFUserID(user);
        }
    } else {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", user);
        LogError(LogIndex, FLogName + ".ESPRead: TransmitReport invalid userId=0x" + hex);
    }
    if (!FollowRing(report, frame)) return;
    const std::string sum = report.CheckSumText();
    if (!sum.empty()) LogError(LogIndex, FLogName + ".ESPRead CheckSum failed " + sum);
    if (kind == TEspFrameKind::HardFeatureNVS && !(answerTaken && Opt7019())) return;
    PassOn(frame);
}

void TVQ_SerialDevice::PassOn(std::string_view frame) {
    // Whole frames are recorded as they enter the receive buffer, as for other ESP links.
    WriteBinaryData(frame);
    if (!ReceiveBuffer().WriteString(frame)) {
        const std::string text = "SerialDevice: Receive buffer overflow, buffer cleared";
        SetDeviceError(VQ_Err_ReceiveBufferOverflow, text);
        LogError(LogIndex, text);
        ReceiveBuffer().Clear();
        ReceiveBuffer().WriteString(frame);
    }
}

} // namespace vq
