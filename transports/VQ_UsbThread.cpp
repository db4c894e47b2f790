/*
 * Runs one thread per physical CDC counter and spreads its data over up to four connections, one
 * per user slot. The thread reads CDC blocks, or ESP frames for ESP peers. It routes each block or
 * frame to the connection of its slot, into that connection's receive ring or tools buffer, and
 * sends the connections' queued commands one at a time, selecting the sender's slot first. On ESP
 * it follows the device's ring through FResume, so that a resume after a reopening can be checked
 * and a loss told. Connections, queue and holds are shared under FLock. The file-level list hands
 * out one thread per device identity.
 */
#include "transports/VQ_UsbThread.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "core/App_Helpers.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "devices/VQ_CDCBlockData.h"
#include "devices/VQ_TransmitReport.h"
#include "platform/NeverDestroyed.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_UsbDevice.h"
#include "transports/VQ_UsbThreadTesting.h"

namespace vq {

namespace {

// A count with "." between groups of three digits (1.234.567).
std::string GroupedByThousands(int64_t v) {
    // The digits are grouped on the magnitude, so the sign is never grouped. Dots are inserted
    // from the right: 1234567 becomes 1234.567 and then 1.234.567, and the loop stops once at most
    // three digits are left in front.
    std::string digits = std::to_string(v < 0 ? -v : v);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ".");
    return v < 0 ? "-" + digits : digits;
}

// How long after the resume command 0x04 's' an ESP device may still send frames of its
// old place before the resume counts as failed.
// The device's transmit ring, as the frames' next-pointer counts in it.
const char* const CBlockOverflowLine = "ReadCDCBlock: Receive buffer overflow, buffer cleared";

std::string Str(int64_t v) { return IntStr(v); }

// The size check comes first, so p[2] and p[3] are in range. Only the two lengths
// RouteBlockPayload knows qualify: 21 bytes, or 37 with 16 bytes of connected users behind them.
bool IsTooManyUsersAnswer(const std::string& p) {
    return (p.size() == 21 || p.size() == 37) && uint8_t(p[2]) == 0x7F && uint8_t(p[3]) == 0xFA &&
           p.find("Too Many") != std::string::npos;
}

// Read time-outs in a row after which a silent counter's thread ends.
int32_t SilenceLimit(const TVQ_UsbDevice& owner) {
    // ESP tolerates 30 silent reads and other peers 5. Tool mode multiplies by 30, so an ESP tool
    // thread allows 900. A test scale above 1 multiplies again; the weak default of 0 leaves the
    // limit as it is.
    const int32_t limit = (owner.PeerType() == ptESP ? 30 : 5) * (owner.ContextTool() ? 30 : 1);
    const int scale = testing::FlavourUsbSilenceScale();
    return scale > 1 ? limit * scale : limit;
}

} // namespace

// Weak definitions: a strong definition linked elsewhere replaces each of them. Here the scale is
// 0 (no scaling) and both recovery hooks do nothing.
__attribute__((weak)) int vq::testing::FlavourUsbSilenceScale() { return 0; }

__attribute__((weak)) void vq::testing::UsbReopenedForRecovery() {}

__attribute__((weak)) void vq::testing::UsbResumeAskedForRecovery() {}

// The owner starts as the only waiting connection and as the current device. FReopened records
// whether the owner was in a recovery at creation; only such a thread holds frames for slots whose
// connection is absent (HoldEspFrame).
TVQ_UsbThread::TVQ_UsbThread(TVQ_UsbDevice& owner)
    : FIdentity{uint8_t(owner.DeviceType()), owner.VID(), owner.PID(), owner.Serialnumber()},
      FESP(owner.PeerType() == ptESP), FTool(owner.ContextTool()), FReopened(owner.RecoverRunning()),
      FTimeoutLimit(SilenceLimit(owner)), FLogger(owner.LogIndex), FOwner(&owner), FNewDevices{&owner},
      FCurrentDevice(&owner) {}

// The libusb device is opened before the thread is listed or started. On success the count starts
// at 1 for the owner, and the owner's holds from an ended thread move in by swap. On failure every
// connection pointer is cleared and the thread is marked terminated, so UsbThreadListGet does not
// list it.
std::shared_ptr<TVQ_UsbThread> TVQ_UsbThread::Create(TVQ_UsbDevice& owner, bool createSuspended) {
    std::shared_ptr<TVQ_UsbThread> t(new TVQ_UsbThread(owner));
    LogWriteLn(t->FLogger, std::string("TVQ_UsbThread created, CreateSuspended=") + BoolToStr(createSuspended) +
                               ", FOwner " + owner.ToString());
    if (t->OpenUSB()) {
        platform::TLockGuard g(t->FLock);
        t->FDeviceCount = 1;
        // What the owner's ended thread held goes on here, before the loop reads.
        t->FHeld.swap(owner.HeldOverReopening());
    } else {
        LogError(t->FLogger, "TVQ_UsbThread.Create open failed -> terminate");
        platform::TLockGuard g(t->FLock);
        t->FNewDevices.clear();
        t->FOwner = nullptr;
        t->FCurrentDevice = nullptr;
        // The base Terminate is called directly, so the failure leaves only the error line above
        // and not the one TerminateThread writes.
        t->platform::TThread::Terminate();
    }
    return t;
}

TVQ_UsbThread::~TVQ_UsbThread() {
    // StopAndWait runs before CloseUSB, so the libusb device is freed last.
    StopAndWait();
    LogWriteLn(FLogger, "TVQ_UsbThread.Destroy");
    CloseUSB();
}

bool TVQ_UsbThread::StartLoop() {
    // A thread terminated by a failed open never starts. A failed start terminates the thread, so
    // the next list scan drops it.
    if (Terminated()) return false;
    if (!Start()) {
        LogError(FLogger, "TVQ_UsbThread.Start failed");
        TerminateThread();
        return false;
    }
    return true;
}

void TVQ_UsbThread::TerminateThread() {
    // Every error path of the loop ends here. The line goes to FLogger + 1, the log index that
    // also gets the hex lines of blocks and commands.
    platform::TThread::Terminate();
    LogError(FLogger + 1, CTerminatedLine);
}

void TVQ_UsbThread::SetError(int32_t code, const std::string& text) {
    // FErrorLock, not FLock, guards the code and text. Paths already holding FLock, such as
    // DispatchBlock and ProcessESPFrame, read and set the error through these accessors.
    platform::TLockGuard g(FErrorLock);
    FErrorCode = code;
    FErrorText = text;
}

int32_t TVQ_UsbThread::ErrorCode() const {
    platform::TLockGuard g(FErrorLock);
    return FErrorCode;
}

std::string TVQ_UsbThread::ErrorText() const {
    platform::TLockGuard g(FErrorLock);
    return FErrorText;
}

// The text is a callable, built only when the owner or the target wants low-level lines. The
// owner's flag is read under FLock. A target that writes to the thread's own log gets the line
// once.
template <class TText> void TVQ_UsbThread::LogLowLevel(TVQ_UsbDevice* target, TText&& text) {
    bool owner = false;
    {
        platform::TLockGuard g(FLock);
        owner = FOwner && FOwner->LowLevelLog();
    }
    const bool own = target && target->LogIndex != FLogger && target->LowLevelLog();
    if (!owner && !own) return;
    const std::string line = text();
    if (owner) LogWriteLn(FLogger, line);
    if (own) LogWriteLn(target->LogIndex, line);
}

// The line goes to the thread's log and, when it differs, to the device's log. error selects
// LogError for both.
void TVQ_UsbThread::LogBoth(TVQ_UsbDevice* device, const std::string& text, bool error) {
    const int32_t own = FLogger.load();
    (error ? LogError : LogWriteLn)(own, text);
    if (device && device->LogIndex != own) (error ? LogError : LogWriteLn)(device->LogIndex, text);
}

// ---- The libusb device ----------------------------------------------------------------------

bool TVQ_UsbThread::OpenUSB() {
    // FLock stays held through the open; nested calls such as SetCDCTimeouts take it again. A
    // failed reset frees the device and rethrows into the outer handler, which records
    // CUsbErrOpenFailed on the owner and returns false. When Create calls this, FOwner is still
    // the creating connection.
    platform::TLockGuard g(FLock);
    TVQ_UsbDevice* owner = FOwner;
    try {
        LogWriteLn(FLogger, "TVQ_UsbThread.Open_Linux");
        FLibDeviceCDC =
            std::make_unique<TVQ_LibUsbDeviceCDC>(FLogger, FIdentity.VID, FIdentity.PID, FIdentity.Serialnumber);
        try {
            FLibDeviceCDC->Reset();
            LogWriteLn(FLogger, "LibUsb VQ_CDC device reset");
        } catch (const std::exception& e) {
            LogException(FLogger, "LibUsb VQ_CDC device reset failed -> Free LibDeviceCDC", e);
            FLibDeviceCDC.reset();
            throw;
        }
    } catch (const std::exception& e) {
        LogException(FLogger, "TVQ_UsbThread.Open_Linux failed", e);
        owner->SetSystemErrorMsg(CUsbErrOpenFailed,
                                 "Error open VQ device \"" + owner->GetDeviceName() + "\": ", e.what());
        LogError(FLogger, "### " + owner->GetLastError() + " ###");
        if (FLibDeviceCDC) {
            LogError(FLogger, "TVQ_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
            FLibDeviceCDC.reset();
        }
        return false;
    }
    // Only after a successful open does the device get the owner's read time-out, and the earlier
    // device and thread errors are cleared.
    SetCDCTimeouts(owner->ReadTimeoutMs());
    owner->ClearDeviceError();
    SetError(0, std::string());
    LogWriteLn(FLogger, "TVQ_UsbThread.OpenUSB ok");
    return true;
}

void TVQ_UsbThread::SetCDCTimeouts(int32_t readTimeoutMs) {
    // A closed device is skipped. Reads get 0 and readTimeoutMs, writes get 40 and 0; the log
    // lines name these as multiplier and constant.
    platform::TLockGuard g(FLock);
    if (!FLibDeviceCDC) return;
    FLibDeviceCDC->SetReadTimeouts(0, readTimeoutMs);
    LogWriteLn(FLogger, "TVQ_UsbDevice Read Timeouts: ReadTimeoutMultiplier=0, ReadTimeoutConstant=" +
                            Str(FLibDeviceCDC->ReadTimeoutConstant()));
    FLibDeviceCDC->SetWriteTimeouts(40, 0);
    LogWriteLn(FLogger, "TVQ_UsbDevice Write Timeouts: WriteTimeoutMultiplier=40, WriteTimeoutConstant=0");
}

void TVQ_UsbThread::CloseUSB() {
    // A second call finds no device and returns at once.
    platform::TLockGuard g(FLock);
    if (!FLibDeviceCDC) return;
    LogWriteLn(FLogger, "TVQ_UsbThread.CloseUSB");
    FLibDeviceCDC.reset();
    LogWriteLn(FLogger, "TVQ_UsbThread.CloseUSB Handle closed " + FIdentity.Serialnumber);
}

bool TVQ_UsbThread::GetUSBOpened() const {
    // True while the libusb device exists; UsbThreadListServes uses this together with Terminated.
    platform::TLockGuard g(FLock);
    if (!FLibDeviceCDC) return false;
    LogWriteLn(FLogger, "TVQ_UsbThread.GetUSBOpened True");
    return true;
}

// ---- Connections ---------------------------------------------------------------------------

void TVQ_UsbThread::ListCollections(TVQ_UsbDevice* device) {
    platform::TLockGuard g(FLock);
    // FDevices is indexed by user slot 1..4, and index 0 is unused. FNewDevices holds connections
    // that have no slot yet.
    for (size_t i = 1; i <= 4; ++i)
        LogBoth(device, "TVQ_UsbThread.FDevices[" + Str(int64_t(i)) +
                            "]=" + (FDevices[i] ? FDevices[i]->GetDebugText() : std::string("nil")));
    for (size_t i = 0; i < FNewDevices.size(); ++i)
        LogBoth(device, "TVQ_UsbThread.FNewDevices[" + Str(int64_t(i)) + "]=" + FNewDevices[i]->GetDebugText());
}

int32_t TVQ_UsbThread::AddDevice(TVQ_UsbDevice& device) {
    // A joining connection waits in FNewDevices until a block or frame of its slot arrives and
    // AssignSlot gives it the slot. The count includes it from now on, and the new count is
    // returned.
    platform::TLockGuard g(FLock);
    FNewDevices.push_back(&device);
    ++FDeviceCount;
    LogBoth(&device, "TVQ_UsbThread.AddDevice: Count=" + Str(FDeviceCount) +
                         ", NewCount=" + Str(int64_t(FNewDevices.size())) + ", Device=" + device.GetDebugText());
    ListCollections(&device);
    return FDeviceCount;
}

int32_t TVQ_UsbThread::RemoveDevice(TVQ_UsbDevice& device) {
    // The slots are searched first, then the waiting connections. An owner found in neither still
    // lowers the count by one, never below zero. The return value is the count left.
    platform::TLockGuard g(FLock);
    const std::string text = device.GetDebugText();
    auto counts = [&]() VQ_REQUIRES(FLock) {
        return "DeviceCount=" + Str(FDeviceCount) + ", NewCount=" + Str(int64_t(FNewDevices.size())) +
               ", Device=" + text;
    };
    LogBoth(&device, "TVQ_UsbThread.RemoveDevice(" + text + "): Suche FDevices");
    bool found = false;
    // There is no break: every slot that holds the device is cleared, and each one lowers the
    // count.
    for (size_t i = 1; i <= 4; ++i) {
        if (FDevices[i] != &device) continue;
        FDevices[i] = nullptr;
        --FDeviceCount;
        found = true;
        LogBoth(&device, "TVQ_UsbThread.RemoveDevice(FDevices): " + counts());
    }
    if (!found) {
        LogBoth(&device, "TVQ_UsbThread.RemoveDevice(" + text + "): Suche FNewDevices");
        for (size_t i = FNewDevices.size(); i-- > 0;) {
            if (FNewDevices[i] != &device) continue;
            FNewDevices.erase(FNewDevices.begin() + std::ptrdiff_t(i));
            --FDeviceCount;
            found = true;
            LogBoth(&device, "TVQ_UsbThread.RemoveDevice(FNewDevices): " + counts());
        }
    }
    if (!found && FOwner == &device) {
        if (FDeviceCount > 0) --FDeviceCount;
        LogBoth(&device, "TVQ_UsbThread.RemoveDevice=FOwner: " + counts());
    }
    // Nothing of the leaving connection stays behind: its queued commands go too.
    const size_t before = FQueue.size();
    FQueue.erase(std::remove_if(FQueue.begin(), FQueue.end(), [&](const TCommand& c) { return c.Target == &device; }),
                 FQueue.end());
    if (FQueue.size() != before)
        LogBoth(&device, "TVQ_UsbThread.RemoveDevice: dropped commands=" + Str(int64_t(before - FQueue.size())));
    // No pointer to the leaving connection may survive. Without a current device the next command
    // selects its slot again, and a pending tools reply falls back to the owner in BlockTarget.
    if (FCurrentDevice == &device) FCurrentDevice = nullptr;
    if (FToolsDataDevice == &device) FToolsDataDevice = nullptr;
    // A new owner comes from the highest occupied slot, or else the newest waiting connection, and
    // the thread's log follows it. With nobody left, FOwner stays null.
    if (FOwner == &device) {
        TVQ_UsbDevice* next = nullptr;
        for (size_t i = 4; i >= 1 && !next; --i) next = FDevices[i];
        if (!next && !FNewDevices.empty()) next = FNewDevices.back();
        FOwner = next;
        if (next) {
            FLogger.store(next->LogIndex);
            LogBoth(&device, "TVQ_UsbThread.RemoveDevice: neuer FOwner=" + next->GetDebugText());
        }
    }
    // At zero connections Close only sets the stop request. The loop then ends at its next empty
    // read with no pending command (NoReceive).
    if (FDeviceCount <= 0) {
        FDeviceCount = 0;
        LogBoth(&device, "TVQ_UsbThread.RemoveDevice: last device -> Close");
        Close();
    }
    ListCollections(&device);
    return FDeviceCount;
}

int32_t TVQ_UsbThread::DeviceCount() const {
    platform::TLockGuard g(FLock);
    return FDeviceCount;
}

bool TVQ_UsbThread::IsOwner(const TVQ_UsbDevice& device) const {
    platform::TLockGuard g(FLock);
    return FOwner == &device;
}

void TVQ_UsbThread::SetDeviceResetted() {
    // The reset is passed to every connection, slotted or waiting.
    platform::TLockGuard g(FLock);
    LogWriteLn(FLogger, "TVQ_UsbThread.SetDeviceResetted");
    for (size_t i = 1; i <= 4; ++i)
        if (FDevices[i]) FDevices[i]->SetDeviceResetted();
    for (TVQ_UsbDevice* d : FNewDevices) d->SetDeviceResetted();
}

bool TVQ_UsbThread::OwnerMultiUSB() const {
    // UsbThreadListGet uses this to carry shared use over to a joining connection.
    platform::TLockGuard g(FLock);
    return FOwner && FOwner->MultiUSB();
}

bool TVQ_UsbThread::OwnerDelay(const TVQ_UsbDevice& device, int32_t& ms) const {
    // False when there is no owner or the asker is the owner, so the owner keeps its own value.
    // The qualified base call bypasses TVQ_UsbDevice's override and reads the owner's own delay,
    // the one SendNextCommand honours.
    platform::TLockGuard g(FLock);
    if (!FOwner || FOwner == &device) return false;
    ms = FOwner->TVQ_BaseDevice::GetDelayNextCmdMs();
    return true;
}

bool TVQ_UsbThread::SetOwnerDelay(const TVQ_UsbDevice& device, int32_t ms) {
    // Same rule as OwnerDelay: a connection that does not own the thread writes the owner's delay,
    // again past the override.
    platform::TLockGuard g(FLock);
    if (!FOwner || FOwner == &device) return false;
    FOwner->TVQ_BaseDevice::SetDelayNextCmdMs(ms);
    return true;
}

TVQ_UsbDevice* TVQ_UsbThread::AssignSlot(uint8_t u, const char* prefix, bool esp) {
    // Moves a waiting connection into slot u, searching from the newest. The first choice has CF
    // user id u, or no CF id and UserID u; the second asked for any slot. Null leaves the slot
    // empty. 255 stands for no or any slot, as elsewhere here.
    platform::TLockGuard g(FLock);
    auto take = [&](auto pred) VQ_REQUIRES(FLock) -> TVQ_UsbDevice* {
        for (size_t i = FNewDevices.size(); i-- > 0;) {
            TVQ_UsbDevice* d = FNewDevices[i];
            if (!pred(*d)) continue;
            FNewDevices.erase(FNewDevices.begin() + std::ptrdiff_t(i));
            FDevices[u] = d;
            return d;
        }
        return nullptr;
    };
    // ESP: a connection coming back from a reopening (not the owner, whose recovery reads
    // the stream) joins once its recovery has ended: it is told of a loss of its slot, and
    // its slot's frames are held for it meanwhile.
    const auto ready = [&](const TVQ_UsbDevice& c)
                           VQ_REQUIRES(FLock) { return !esp || &c == FOwner || !c.RecoverRunning(); };
    TVQ_UsbDevice* d = take([&](const TVQ_UsbDevice& c) VQ_REQUIRES(FLock) {
        return (c.GetCFUserID() == u || (c.GetCFUserID() == 255 && c.UserID() == u)) && ready(c);
    });
    // Then one that asked for any slot: for an ESP peer only one that has no slot yet (a
    // connection back from a reopening keeps its slot and must not take another's).
    if (!d) d = take([esp](const TVQ_UsbDevice& c) { return c.UserID() == 255 && (!esp || c.GetCFUserID() == 255); });
    if (d) LogWriteLn(FLogger, std::string(prefix) + " FDevices[" + Str(u) + "]=" + d->GetDebugText());
    return d;
}

// ---- Commands ------------------------------------------------------------------------------

void TVQ_UsbThread::AddCommand(const std::string& cmd, TVQ_UsbDevice& device) {
    // Commands are only queued here. The loop sends at most one per pass, before each read.
    platform::TLockGuard g(FLock);
    LogBoth(&device, "VQ_UsbThread.AddCommand: " + StrToHex(cmd) + " (" + device.GetDebugText() + ")");
    FQueue.push_back(TCommand{cmd, &device});
}

void TVQ_UsbThread::RequestHardFeature() {
    // A fixed five-byte command is queued for the owner, and the request is flagged. The flag goes
    // to ClassifyEspFrame for later frames, and a hard-feature answer clears it. In tool mode the
    // command is sent at once.
    platform::TLockGuard g(FLock);
    LogWriteLn(FLogger, "VQ_UsbThread.RequestHardFeature");
    if (!FOwner) return;
    FQueue.push_back(TCommand{std::string("\x04\x85"
                                          "Ei\x05",
                                          5),
                              FOwner});
    FHardFeatureRequested.store(true);
    if (FTool) SendNextCommand();
}

int32_t TVQ_UsbThread::PendingCount() const {
    platform::TLockGuard g(FLock);
    return int32_t(FQueue.size());
}

void TVQ_UsbThread::Close() {
    // This is only a request. The stop flag makes the next empty read without pending commands end
    // the thread, and it stops ZeroLengthPacketIsTraffic from counting zero-length packets as
    // traffic.
    platform::TLockGuard g(FLock);
    for (size_t i = 1; i <= 4; ++i)
        if (FDevices[i]) LogWriteLn(FDevices[i]->LogIndex, "TVQ_UsbThread.Close -> terminate on timeout");
    if (FOwner) LogWriteLn(FLogger, "TVQ_UsbThread.Close -> terminate on timeout");
    FStopRequested.store(true);
}

void TVQ_UsbThread::SendNextCommand() {
    // Sends at most one queued command. A pending owner delay holds it back: outside tool mode the
    // command stays queued and the loop reads first; in tool mode the delay is slept here. An ESP
    // delay of exactly 1 is cleared and the command goes at once. FLock is taken again by
    // SelectUser and SendCommandIntern.
    platform::TLockGuard g(FLock);
    if (FQueue.empty()) return;
    if (FOwner) {
        const int32_t d = FOwner->GetDelayNextCmdMs();
        if (d != 0) {
            if (FESP && d == 1) {
                FOwner->SetDelayNextCmdMs(0);
            } else {
                LogWriteLn(FLogger, "TVQ_UsbThread.SendNextCommand: delay cmd ms=" + Str(d));
                if (!FTool) return;
                FOwner->WaitSleep(uint32_t(std::max(d, 0)));
            }
        }
    }
    // The command leaves the queue before it is sent, so a command that fails or is refused is
    // never retried.
    const TCommand cmd = std::move(FQueue.front());
    FQueue.pop_front();
    TVQ_UsbDevice* target = cmd.Target;
    try {
        if (cmd.Bytes.empty()) {
            LogBoth(target, "TVQ_UsbThread.SendNextCommand: cmd is empty", true);
            return;
        }
        const std::string hex = StrToHex(cmd.Bytes);
        const std::string debug = target->GetDebugText();
        LogBoth(target, "TVQ_UsbThread.SendNextCommand: " + hex + " (" + debug + ")");
        const uint8_t c = cmd.Bytes.size() > 1 ? uint8_t(cmd.Bytes[1]) : 0;
        const uint8_t c2 = cmd.Bytes.size() > 2 ? uint8_t(cmd.Bytes[2]) : 0;
        // A refused connection may still send commands whose byte 1 is 0xBE; any other command is
        // dropped with an error line.
        if (target->TooManyUsers() && c != 0xBE) {
            LogBoth(target, "TVQ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + hex + " (" + debug + ")",
                    true);
            return;
        }
        // 0xBE never switches the user. 0x85 with 0x74..0x77 or 0x60 always selects again, even
        // for the current device. Any other command selects only when its target is not the
        // current device. A failed selection drops the command.
        bool select;
        if (c == 0xBE) select = false;
        else if (c == 0x85 && ((c2 >= 0x74 && c2 <= 0x77) || c2 == 0x60)) select = true;
        else select = target != FCurrentDevice;
        if (select) {
            LogBoth(target, "TVQ_UsbThread.SendNextCommand switch to: " + debug);
            if (!SelectUser(*target)) return;
        }
        SendCommandIntern(*target, cmd.Bytes);
    } catch (const std::exception& e) {
        LogException(FLogger, "TVQ_UsbThread.SendNextCommand failed", e);
        throw;
    }
}

bool TVQ_UsbThread::SelectUser(TVQ_UsbDevice& device) {
    platform::TLockGuard g(FLock);
    // Selection is sent only to a shared counter. The slot is the CF user id, or the requested
    // UserID without one; 255 in both sends nothing and counts as success. The entry is 0x02 0x85
    // 0x27 + slot, so slot 1 sends 0x28 and slot 4 sends 0x2B. FCurrentDevice changes only after a
    // successful write.
    if (!FOwner || !FOwner->MultiUSB()) return true;
    uint8_t u = device.GetCFUserID();
    if (u == 255) u = device.UserID();
    if (u == 255) return true;
    device.WaitSleep(5);
    const std::string entry{'\x02', char(0x85), char(0x27 + u)};
    const bool ok = SendCommandIntern(device, entry);
    if (ok) {
        FCurrentDevice = &device;
        device.WaitSleep(5);
    }
    return ok;
}

bool TVQ_UsbThread::SendCommandIntern(TVQ_UsbDevice& device, const std::string& entry) {
    // A failed or short write records the error and terminates the thread. After a full write,
    // bytes 1 and 2 set follow-up state: the slot's ignore state, the stop flags, the owner's
    // delay before the next command, the ESP resume window and the target of the next tools reply.
    platform::TLockGuard g(FLock);
    const std::string hex = StrToHex(entry);
    if (!FLibDeviceCDC) {
        device.SetSystemErrorMsg(0, "Sending command(" + hex + ")  failed", "FLibDeviceCDC = nil");
        return false;
    }
    int32_t written = 0;
    if (!FLibDeviceCDC->Write(entry, written)) {
        device.SetSystemErrorMsg(FLibDeviceCDC->GetSystemErrorCode(), "Sending command(" + hex + ")  failed",
                                 LibUsbErrorName(FLibDeviceCDC->LastError()));
        LogBoth(&device, "VQ_UsbThread: " + device.GetLastError(), true);
        TerminateThread();
        return false;
    }
    // A short write counts as a time-out: CUsbErrTimeout goes to the thread's error, not to the
    // device's.
    if (size_t(written) < entry.size()) {
        const std::string text = "Sending command Timeout, requested=" + Str(int64_t(entry.size())) +
                                 ", written=" + Str(written) + ", data=" + hex;
        SetError(CUsbErrTimeout, text);
        LogBoth(&device, "VQ_UsbThread: " + text, true);
        TerminateThread();
        return false;
    }
    LogBoth(&device, "*****  VQ_UsbThread.SendCommandIntern ok: " + hex);
    LogBoth(&device, "{" + hex + "}");
    LogWriteLn(FLogger + 1, "{" + hex + "}");
    if (device.LogIndex != FLogger) LogWriteLn(device.LogIndex + 1, "{" + hex + "}");

    const uint8_t c = entry.size() > 1 ? uint8_t(entry[1]) : 0;
    const uint8_t c2 = entry.size() > 2 ? uint8_t(entry[2]) : 0;
    // A command with bit 7 set in byte 1, other than 0x85 and 0xBC..0xBF, clears the sender's
    // ring. For slots 1..4 it also drops later block payloads until a block reports a cleared
    // buffer, where ApplyBlockState ends the state. A refused connection keeps its data.
    if ((c & 0x80) && c != 0x85 && !(c >= 0xBC && c <= 0xBF)) {
        if (device.TooManyUsers()) {
            LogBoth(&device, "VQ_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
        } else {
            const uint8_t slot = device.GetCFUserID();
            if (slot >= 1 && slot <= 4) {
                FIgnoreData[slot].store(true);
                LogBoth(&device, "VQ_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" + Str(slot) + "]");
            }
            device.ReceiveBuffer().Clear();
        }
    }
    // 0x85 0x60 and 0x85 0x50 mark the stop as sent on the connection. From the owner, or 0x85
    // 0x30 from anyone, they make a later stop-requested end be logged as a normal line instead of
    // an error (NoReceive).
    if (c == 0x85 && (c2 == 0x60 || c2 == 0x50)) {
        LogBoth(&device, "VQ_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + device.GetDebugText() + ")");
        device.SetStopSent(true);
        if (&device == FOwner) FStopExpected.store(true);
    }
    if (c == 0x85 && c2 == 0x30) FStopExpected.store(true);
    // SendNextCommand waits for the owner's delay. Commands the log calls FRAM access set 20 ms,
    // and 0x85 '%' sets 30. On ESP the resume command sets the resume window, 0x85 '2' sets 50 and
    // any other command 5. Other non-ESP commands set none.
    if (FOwner) {
        if ((c == 0x85 && (c2 == '#' || c2 == 'C')) || c == 0x02 || c == 0x03) {
            FOwner->SetDelayNextCmdMs(20);
            LogBoth(&device, "VQ_UsbThread.SendCommandIntern: FRAM access -> delay next command");
        } else if (c == 0x85 && c2 == '%') {
            FOwner->SetDelayNextCmdMs(30);
            LogWriteLn(FLogger, "VQ_UsbThread.SendCommandIntern: NVS access -> delay next command");
        } else if (FESP && c == 0x04 && c2 == 's') {
            // The resume command goes out at once; the device gets its time to find the
            // address after it, before the next command.
            FOwner->SetDelayNextCmdMs(int32_t(TVQ_EspResume::CWindowMs));
            LogWriteLn(FLogger, "VQ_UsbThread.SendCommandIntern: ESP repeat addr -> delay next command");
        } else if (FESP && c == 0x85 && c2 == '2') {
            FOwner->SetDelayNextCmdMs(50);
            LogWriteLn(FLogger, "VQ_UsbThread.SendCommandIntern: switch partition -> delay next command");
        } else if (FESP) {
            FOwner->SetDelayNextCmdMs(5);
            LogWriteLn(FLogger, "VQ_UsbThread.SendCommandIntern: ESP -> delay next command");
        }
    }
    // The resume address is big-endian in bytes 3..6: after xx 0x04 's', the bytes 0x00 0x01 0x23
    // 0x45 give 0x00012345. Outside a running resume, the expected place is first set to the
    // owner's address. The command's time then starts the resume window.
    if (c == 0x04 && c2 == 's' && entry.size() >= 7) {
        LogWriteLn(FLogger, "VQ_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
        // Where the stream is: the owner's resume address (a new thread has seen no frame).
        if (FOwner && !FResume.Recovering()) FResume.SetExpected(uint32_t(FOwner->RepeatAddr()));
        FResume.CommandSent(uint32_t(uint8_t(entry[3])) << 24 | uint32_t(uint8_t(entry[4])) << 16 |
                                uint32_t(uint8_t(entry[5])) << 8 | uint32_t(uint8_t(entry[6])),
                            GetTickMs());
    }
    // IsToolsDataCommand looks from byte 1 on. The next tools block goes to the current device, or
    // to the sender when none is selected, and BlockTarget uses this once.
    if (IsToolsDataCommand(std::string_view(entry).substr(1))) {
        FToolsDataDevice = FCurrentDevice ? FCurrentDevice : &device;
        LogBoth(&device,
                "VQ_UsbThread.SendCommandIntern: ToolsData expected, userid=" + Str(FToolsDataDevice->GetCFUserID()));
    }
    return true;
}

// ---- The loop ------------------------------------------------------------------------------

void TVQ_UsbThread::Execute() {
    // Each pass sends at most one command and then does one read. Any exception ends the loop with
    // CUsbErrException set, where connections find it through ErrorCode.
    LogWriteLn(FLogger, "TVQ_UsbThread.Execute started");
    try {
        while (!Terminated()) {
            SendNextCommand();
            if (Terminated()) break;
            if (FESP) ReadESP();
            else ReadCDCBlock();
        }
    } catch (const std::exception& e) {
        LogException(FLogger, "TVQ_UsbThread.Execute failed", e);
        SetError(CUsbErrException, e.what());
        TerminateThread();
    } catch (...) {
        LogError(FLogger, "TVQ_UsbThread.Execute failed");
        SetError(CUsbErrException, "unknown exception");
        TerminateThread();
    }
    LogWriteLn(FLogger, "TVQ_UsbThread.Execute terminated");
}

bool TVQ_UsbThread::Read() {
    LogWriteLn(FLogger, "VQ_UsbThread.Read");
    try {
        // The host's tool-mode read. On ESP it reads up to 20 times while bytes arrive but no
        // frame is taken, since ReadESP returns 0 only then. An exception ends the thread, and the
        // result is false.
        if (FESP) {
            for (int i = 0; i < 20 && !Terminated() && ReadESP() == 0; ++i) {}
        } else {
            ReadCDCBlock();
        }
    } catch (const std::exception& e) {
        LogException(FLogger, "TVQ_UsbThread.Read failed", e);
        SetError(CUsbErrException, e.what());
        TerminateThread();
    }
    return !Terminated();
}

// ---- Reading -------------------------------------------------------------------------------

void TVQ_UsbThread::NoReceive(const std::string& prefix, bool esp) {
    // An empty read with commands pending is no silence, so the loop goes on to send. Otherwise a
    // stop request ends the thread at once, and a reference clock error on the owner is tolerated
    // without counting.
    if (PendingCount() > 0) {
        LogError(FLogger, prefix + (esp ? "pending commands" : "nothing received, but pending commands"));
        return;
    }
    const std::string endText = prefix + (esp ? "terminate Thread" : "nothing received, terminate Thread");
    if (FStopRequested.load()) {
        SetError(CUsbErrTimeout, endText);
        (FStopExpected.load() ? LogWriteLn : LogError)(FLogger, "VQ_UsbThread: " + endText);
        TerminateThread();
        return;
    }
    bool referenceClockError;
    {
        platform::TLockGuard g(FLock);
        referenceClockError = FOwner && FOwner->ReferenceClockError();
    }
    if (referenceClockError) {
        LogError(FLogger, prefix + "timeout during reference clock error -> ignore");
        return;
    }
    // Silent reads are counted in a row, and each delivered payload or accepted frame resets the
    // count to 0. With a limit of 5 the first five are ignored and the sixth ends the thread.
    const int32_t n = FTimeoutCount.fetch_add(1) + 1;
    if (n <= FTimeoutLimit) {
        LogError(FLogger, prefix + "timeout count =" + Str(n) + " -> ignore");
        return;
    }
    SetError(CUsbErrTimeout, endText);
    LogError(FLogger, "VQ_UsbThread: " + endText);
    TerminateThread();
}

void TVQ_UsbThread::ReadFailed(bool esp) {
    // Without a device this only logs. With one, the failed read always ends the thread: the
    // owner's device error gets the system code, and the thread's error gets that code on ESP or
    // UsbReadErrorNumber of it for blocks.
    platform::TLockGuard g(FLock);
    if (!FLibDeviceCDC) {
        LogError(FLogger, esp ? "TVQ_UsbThread.ReadESP after Read: FLibDeviceCDC = nil"
                              : "TVQ_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
        return;
    }
    int32_t code = FLibDeviceCDC->GetSystemErrorCode();
    const std::string name = LibUsbErrorName(FLibDeviceCDC->LastError());
    std::string last = "Reading from USB failed: (" + Str(code) + ")=" + name;
    if (FOwner) {
        FOwner->SetSystemErrorMsg(code, "Reading from USB failed", name);
        last = FOwner->GetLastError();
    }
    if (esp) {
        LogError(FLogger, "TVQ_UsbThread.ReadESP Buffer " + last + " ###");
    } else {
        LogError(FLogger, "### " + last + " ###");
        code = UsbReadErrorNumber(code);
    }
    SetError(code, last);
    TerminateThread();
}

bool TVQ_UsbThread::ReadPacket(int32_t& n) {
    // One read of at most CPacketSize bytes into FBuffer; the bytes go to the block reader. False
    // only when the libusb read fails; n = 0 is an empty read.
    n = 0;
    if (!FLibDeviceCDC->Read(std::span<uint8_t>(FBuffer.data(), CPacketSize), n)) return false;
    if (n > 0) FCdc.Append(std::string_view(reinterpret_cast<const char*>(FBuffer.data()), size_t(n)));
    return true;
}

bool TVQ_UsbThread::ZeroLengthPacketIsTraffic(const char* prefix) {
    // A zero-length packet ends a device's transfer whose length was a multiple of the
    // packet size: the device is talking, so it is no empty read (only a stop request
    // ends the thread on it, as on silence).
    if (!FLibDeviceCDC || !FLibDeviceCDC->ReadZeroLengthPacket() || FStopRequested.load()) return false;
    LogLowLevel(nullptr, [&] { return std::string(prefix) + "zero-length packet"; });
    return true;
}

void TVQ_UsbThread::LogHeaderPacket(std::string_view packet) {
    const int32_t n = int32_t(packet.size());
    LogLowLevel(nullptr, [&] { return "ReadCDCBlock: Header-Block lesen (" + Str(n) + ") = " + StrToHex(packet); });
    if (n != CPacketSize) LogError(FLogger, "ReadCDCBlock: Header-Block lesen, Soll=64, Ist=" + Str(n));
}

bool TVQ_UsbThread::ReadBlockBytes(TVQ_CDCBlockReader::TBlock& block) {
    // Each call begins with a header packet, whatever an earlier call left.
    FCdc.Clear();
    int32_t n = 0;
    if (!ReadPacket(n)) {
        ReadFailed(false);
        return false;
    }
    // An empty first read is either a zero-length packet from a device that is talking, which is
    // not counted, or silence for NoReceive.
    if (n <= 0) {
        if (!ZeroLengthPacketIsTraffic("ReadCDCBlock: ")) NoReceive("ReadCDCBlock: ", false);
        return false;
    }
    // A header packet shorter than CPacketSize is logged as an error but still parsed.
    LogHeaderPacket(FCdc.Held());
    const std::string badFormat = "ReadCDCBlock: CDC-Header-Block has bad format";
    // empties counts reads in a row that added no byte to an open block. It resets on every byte
    // and after a cut block.
    int32_t empties = 0;
    for (;;) {
        // The reader yields a whole block, junk, or a need for more bytes. Junk ends the call with
        // false, except for a cut block, whose following header is already held and is parsed in
        // the same call.
        switch (FCdc.Next(block)) {
            case TVQ_CDCBlockReader::cbBlock: return true;
            case TVQ_CDCBlockReader::cbJunk: {
                const std::string blockHex = BlockDataToHex(block.Header);
                const uint64_t size = GetBlockSize(block.Header);
                switch (FCdc.LastJunk()) {
                    case TVQ_CDCBlockReader::cjNoHeader: {
                        // Too short for a header: a format error; the next packet is taken as a header.
                        SetError(CUsbErrBadFormat, badFormat);
                        const std::string hex = StrToHex(block.Bytes);
                        LogError(FLogger, "### " + badFormat + ", received=" + hex + " ###");
                        LogError(FLogger + 1, "CDC block=" + hex);
                        break;
                    }
                    case TVQ_CDCBlockReader::cjBadHeader:
                        LogWriteLn(FLogger, "### CDC-Header-Block: " + blockHex + " ###");
                        LogWriteLn(FLogger, "### " + BlockDataToStr(block.Header) + " ###");
                        SetError(CUsbErrBadFormat, badFormat);
                        LogError(FLogger, "### " + badFormat + ", BlockData=" + blockHex + " ###");
                        LogError(FLogger + 1, "CDC block=" + blockHex);
                        break;
                    case TVQ_CDCBlockReader::cjTooLarge: {
                        // The body would not fit the read buffer: refused unread; the stream
                        // finds its blocks again at the next real header.
                        const std::string text =
                            "ReadCDCBlock: CDC-Header-Block Size too large, Size=" + Str(int64_t(size)) +
                            ", max=" + Str(CMaxBlockBody);
                        SetError(CUsbErrBadFormat, text);
                        LogError(FLogger, "### " + text + ", BlockData=" + blockHex + " ###");
                        LogError(FLogger + 1, "CDC block=" + blockHex);
                        break;
                    }
                    case TVQ_CDCBlockReader::cjOverlong: {
                        const std::string_view body = block.Body();
                        const std::string text = "ReadCDCBlock: not enough bytes! requested=" + Str(int64_t(size)) +
                                                 ", received=" + Str(int64_t(body.size()));
                        SetError(CUsbErrBadFormat, text);
                        LogError(FLogger, "### " + text + ", BlockData=" + blockHex + " ###");
                        LogError(FLogger + 1, "too less " + blockHex + "  " + StrToHex(body));
                        break;
                    }
                    case TVQ_CDCBlockReader::cjCut:
                        // A short packet ended the device's transfer and a header came next:
                        // the cut block goes alone, that packet begins the next block.
                        CutBlock("ReadCDCBlock: CDC block cut by a short packet, requested=", block.Header,
                                 block.Body());
                        LogHeaderPacket(FCdc.Held());
                        empties = 0;
                        continue;
                }
                // Junk other than a cut block sets the bad-format error; the next good block or
                // frame tells the host.
                return false;
            }
            case TVQ_CDCBlockReader::cbNeedMore: break;
        }
        int32_t m = 0;
        // A failed read in the middle of a block drops what was held, records the error on the
        // owner and the thread, and ends the thread.
        if (!ReadPacket(m)) {
            const std::string blockHex = BlockDataToHex(FCdc.OpenHeader());
            FCdc.Drop();
            platform::TLockGuard g(FLock);
            int32_t code = FLibDeviceCDC->GetSystemErrorCode();
            const std::string name = LibUsbErrorName(FLibDeviceCDC->LastError());
            std::string last = "Reading CDC-Block failed: (" + Str(code) + ")=" + name;
            if (FOwner) {
                FOwner->SetSystemErrorMsg(code, "Reading CDC-Block failed", name);
                last = FOwner->GetLastError();
            }
            LogError(FLogger, "### " + last + " ###");
            LogError(FLogger, "### BytesToRead=64, BytesRead=" + Str(m) + " ###");
            SetError(UsbReadErrorNumber(code), last);
            LogError(FLogger + 1, "CDC block=" + blockHex);
            TerminateThread();
            return false;
        }
        if (m <= 0) {
            // A zero-length packet ends the device's transfer, as a short packet does. The
            // rest of the body is awaited at most as long as the thread tolerates reads
            // without a byte of it (zero-length packets too: no command would go out), and
            // never past a terminate request.
            if (FLibDeviceCDC->ReadZeroLengthPacket()) FCdc.Append({});
            // With a limit of 5, the sixth empty read in a row drops the open block. A terminate
            // request drops it at once.
            if (++empties > FTimeoutLimit || Terminated()) {
                DropOpenBlock("ReadCDCBlock: CDC block incomplete, requested=");
                return false;
            }
            continue;
        }
        empties = 0;
    }
}

void TVQ_UsbThread::CutBlock(const char* why, const TBlockData& header, std::string_view body) {
    // The bad-format error set here is told to the host with the next good block
    // (ReportPendingFormatError). The log compares the size the header asked for with the body
    // received.
    const std::string blockHex = BlockDataToHex(header);
    const std::string text = why + Str(int64_t(GetBlockSize(header))) + ", received=" + Str(int64_t(body.size()));
    SetError(CUsbErrBadFormat, text);
    LogError(FLogger, "### " + text + ", BlockData=" + blockHex + " ###");
    LogError(FLogger + 1, "too less " + blockHex + "  " + StrToHex(body));
}

void TVQ_UsbThread::DropOpenBlock(const char* why) {
    // The held bytes start with the open block's header, which is cut off so that only the partial
    // body is logged.
    const TBlockData header = FCdc.OpenHeader();
    const std::string held = FCdc.Drop();
    CutBlock(why, header, std::string_view(held).substr(CBlockHeaderSize));
}

// The first connection still waiting for its user slot that has not been refused, or
// nullptr. FLock is held.
TVQ_UsbDevice* TVQ_UsbThread::FirstWaitingDeviceLocked() const {
    // Refused connections are skipped, so an unaddressed block or frame goes to one that is still
    // waiting.
    for (TVQ_UsbDevice* d : FNewDevices)
        if (!d->TooManyUsers()) return d;
    return nullptr;
}

void TVQ_UsbThread::ReadCDCBlock() {
    // Without a device the thread ends. Otherwise one block is read and dispatched, and exceptions
    // are logged and rethrown to Execute or Read.
    if (!FLibDeviceCDC) {
        LogError(FLogger, "TVQ_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
        TerminateThread();
        return;
    }
    try {
        TVQ_CDCBlockReader::TBlock block;
        if (!ReadBlockBytes(block)) return;
        DispatchBlock(block.Header, block.Bytes);
    } catch (const std::exception& e) {
        LogException(FLogger, "TVQ_UsbThread.ReadCDCBlock failed", e);
        throw;
    }
}

void TVQ_UsbThread::WriteReport(TVQ_UsbDevice& target, const std::string& bytes, const std::string& overflowLine) {
    // On a full ring the connection is flagged, the ring is cleared and the report is written
    // alone. Older unread data go; the newest report stays.
    TCircularBuffer& ring = target.ReceiveBuffer();
    if (ring.WriteString(bytes)) return;
    target.SetBufferOverflow();
    LogBoth(&target, overflowLine, true);
    ring.Clear();
    ring.WriteString(bytes);
}

void TVQ_UsbThread::InsertReport(TVQ_UsbDevice& target, const std::string& bytes, const std::string& overflowLine) {
    // Same as WriteReport, for a report placed by InsertAnsiString.
    TCircularBuffer& ring = target.ReceiveBuffer();
    if (ring.InsertAnsiString(bytes)) return;
    target.SetBufferOverflow();
    LogBoth(&target, overflowLine, true);
    ring.Clear();
    ring.InsertAnsiString(bytes);
}

void TVQ_UsbThread::DispatchBlock(const TBlockData& header, std::string_view wire) {
    // One whole block under FLock, in a fixed order. CheckBlockResumes runs before ApplyBlockState
    // stores the header's repeat address, so it compares against the address from before this
    // block. A pending format error reaches the ring before this block's own reports.
    platform::TLockGuard g(FLock);
    const std::string_view body = wire.substr(CBlockHeaderSize);
    const std::string blockHex = BlockDataToHex(header);
    const bool tools = HasToolsData(header);
    uint8_t u = 0xFF;
    bool valid = true;
    TVQ_UsbDevice* target = BlockTarget(header, tools, u, valid);
    // The header lines: LowLevel in the thread log, and in the target's own log.
    auto headerLines = [&] {
        return std::vector<std::string>{"### CDC-Header-Block: " + blockHex + " ###",
                                        "### " + BlockDataToStr(header) + " ###", "### userid=" + Str(u) + " ###"};
    };
    for (int i = 0; i < 3; ++i) LogLowLevel(nullptr, [&] { return headerLines()[size_t(i)]; });
    // A block without a valid target is logged and dropped; nothing reaches a ring.
    if (!valid || !target) {
        LogError(FLogger, "ReadCDCBlock: ignore invalid data " + StrToHex(body));
        LogError(FLogger + 1, "ignore " + blockHex + "  " + StrToHex(body));
        return;
    }
    LogWriteLn(FLogger, "TVQ_UsbThread.ReadCDCBlock target " + target->GetDebugText());
    if (target->LogIndex != FLogger && target->LowLevelLog())
        for (const std::string& line : headerLines()) LogWriteLn(target->LogIndex, line);
    const bool raw = target->SaveRawData();
    if (raw) target->WriteBinaryData(wire.substr(0, CBlockHeaderSize));
    ReportPendingFormatError(*target);
    TakeBlockUserSlot(*target, u);
    CheckBlockResumes(*target, header);
    ApplyBlockState(*target, header, u, raw);
    if (raw) target->WriteBinaryData(body);
    std::string_view payloadView;
    GetBlockPayload(header, body, payloadView);
    LogWriteLn(FLogger + 1, blockHex + "  " + StrToHex(payloadView));
    if (payloadView.empty()) return;
    RouteBlockPayload(*target, std::string(payloadView), u, tools, raw);
}

TVQ_UsbDevice* TVQ_UsbThread::BlockTarget(const TBlockData& header, bool tools, uint8_t& u, bool& valid) {
    // Tools blocks go to the connection that sent the tools command, or else to the owner, and
    // that mark is used once. Other blocks use the header's user id.
    if (tools) {
        LogWriteLn(FLogger, "TVQ_UsbThread.ReadCDCBlock ToolsData");
        TVQ_UsbDevice* target = FToolsDataDevice ? FToolsDataDevice : FOwner;
        FToolsDataDevice = nullptr;
        if (target) u = target->GetCFUserID();
        return target;
    }
    u = GetBlockUserID(header);
    // A header whose write and read pointers are both 0 counts as having no user (0xFF), whatever
    // id it carries.
    if (GetBlockWritePtr(header) == 0 && GetBlockReadPtr(header) == 0) {
        u = 0xFF;
        LogError(FLogger, "TVQ_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
    }
    // Slots 1..4 take their connection or assign a waiting one; without either, the block is
    // invalid.
    if (u >= 1 && u <= 4) {
        if (!FDevices[u] && !AssignSlot(u, "TVQ_UsbThread.ReadCDCBlock", false)) {
            LogError(FLogger,
                     "TVQ_UsbThread.ReadCDCBlock FDevices[" + Str(u) + "]=nil, aber FNewDevices NICHT gefunden");
            ListCollections(nullptr);
            valid = false;
        }
        return FDevices[u];
    }
    // Any other id goes to the first waiting, unrefused connection. With none, the block is marked
    // invalid, and the owner is returned only for the log lines.
    TVQ_UsbDevice* target = FirstWaitingDeviceLocked();
    if (!target) {
        LogError(FLogger, "TVQ_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
        ListCollections(nullptr);
        valid = false;
        target = FOwner;
    }
    return target;
}

void TVQ_UsbThread::ReportPendingFormatError(TVQ_UsbDevice& target) {
    // A bad-format error left by an earlier read is told once, to this block's target, as a built
    // frame, and the error is cleared.
    if (ErrorCode() != CUsbErrBadFormat) return;
    const std::string frame = BuildUsbReadErrorFrame();
    LogError(FLogger, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + StrToHex(frame));
    SetError(0, std::string());
    // A report of the last block may still be unfinished: the notice goes where the
    // next report begins, never into one.
    InsertReport(target, frame, CBlockOverflowLine);
}

void TVQ_UsbThread::TakeBlockUserSlot(TVQ_UsbDevice& target, uint8_t u) {
    // A connection without a CF user id adopts the block's id. One with a different id is only
    // logged, and the block still goes to it.
    const uint8_t cf = target.GetCFUserID();
    if (cf != 255 && cf != u) {
        LogError(FLogger, "ReadCDCBlock target.UserID stimmt nicht, soll=" + Str(u) + ", ist=" + Str(cf));
    } else if (cf == 255 && u != 255) {
        target.SetCFUserID(u);
        LogBoth(&target, "### ReadCDCBlock: CF-UserID=" + Str(target.GetCFUserID()));
    }
}

void TVQ_UsbThread::CheckBlockResumes(TVQ_UsbDevice& target, const TBlockData& header) {
    // After a recovery the first block must continue where the device was asked to resume.
    if (!target.Reconnected() || !HasRepeatAddress(header)) return;
    const uint32_t expected = uint32_t(target.RepeatAddr());
    const uint32_t found = GetRepeatAddress(header);
    // A repeated block is no way on here either: the device was asked for what follows it.
    if (CheckBlockResume(header, expected) != TBlockResume::Continues) {
        LogBoth(&target, "RepeatAddress failed: expected=" + IntToHex(expected, 8) + ", found=" + IntToHex(found, 8),
                true);
        // The arguments are RepeatAddressMatches, passed as deviceRestarted, and the header's
        // cleared-buffer flag. SetReconnectFailed then tells the host that data were lost.
        target.SetReconnectFailed(RepeatAddressMatches(header), IsBlockBufferCleared(header));
    }
}

void TVQ_UsbThread::ApplyBlockState(TVQ_UsbDevice& target, const TBlockData& header, uint8_t u, bool raw) {
    // Every block stores the buffer amount, and a matching one also ends a resume. A
    // cleared-buffer header empties the ring, ends the slot's ignore state from SendCommandIntern
    // and marks data as ignored. Channel selection data become a report placed before the payload.
    // Shared use and the repeat address come from the header.
    target.SetCFBufferAmount(int32_t(GetUserBufferAmount(header)));
    LogLowLevel(&target, [&] {
        return "### ReadCDCBlock: CF-UserBuffer amount " + GroupedByThousands(target.TransmitBufferAmount());
    });
    if (IsBlockBufferCleared(header)) {
        target.ReceiveBuffer().Clear();
        LogBoth(&target, "ReadCDCBlock: BufferCleared");
        if (u >= 1 && u <= 4 && FIgnoreData[u].load()) {
            LogBoth(&target, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[" + Str(u) + "]");
            FIgnoreData[u].store(false);
        }
        target.ReceiveBuffer().SetReceivedDataIgnored();
    }
    uint32_t selection = 0;
    if (GetChannelSelectionData(header, selection)) {
        const std::string frame = BuildReport7021Frame(selection);
        WriteReport(target, frame, CBlockOverflowLine);
        if (!raw) target.WriteBinaryData(frame);
        LogBoth(&target, "### ReadCDCBlock ChannelSelectionData added: " + StrToHex(frame));
    }
    if (IsBlockMultiUSB(header)) target.SetMultiUSB();
    if (HasRepeatAddress(header)) target.SetRepeatAddr(int32_t(GetRepeatAddress(header)));
}

void TVQ_UsbThread::RouteBlockPayload(TVQ_UsbDevice& target, std::string payload, uint8_t u, bool tools, bool raw) {
    // Tools payloads go to the tools buffer, not the ring, and start a flash read at status 1, 2
    // or above 3. Payloads of a slot in its ignore state are dropped and marked ignored, without
    // resetting the silence count.
    const std::string n = Str(int64_t(payload.size()));
    // While the owner's start state is unknown, every non-tools payload is passed to
    // CheckTimeStampBytes, even one that is ignored afterwards.
    if (!tools && FOwner && FOwner->GetDeviceStartState() == ds_unknown) FOwner->CheckTimeStampBytes(payload);
    if (tools) {
        LogLowLevel(&target, [&] { return "### ReadCDCBlock ToolsData Received(" + n + "): " + StrToHex(payload); });
        target.ToolsBuffer().WriteString(payload);
        const int32_t flash = target.FlashReader().Status();
        if (flash >= 1 && flash != 3) target.ReadFlash();
        FTimeoutCount.store(0);
        return;
    }
    if (u >= 1 && u <= 4 && FIgnoreData[u].load()) {
        LogBoth(&target,
                "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + Str(u) + "] (" + n + "): " + StrToHex(payload));
        target.ReceiveBuffer().SetReceivedDataIgnored();
        return;
    }
    LogLowLevel(&target, [&] { return "### ReadCDCBlock (" + n + "): " + StrToHex(payload); });
    if (IsTooManyUsersAnswer(payload)) {
        target.SetTooManyUsers();
        LogBoth(&target, "ReadCDCBlock: Too Many Users (" + target.GetDebugText() + ")");
        // A refusal of 37 bytes hands its last 16 bytes, the connected users, to the connection,
        // and only the first 21 reach the ring.
        if (payload.size() == 37) {
            const std::string users = payload.substr(21, 16);
            LogBoth(&target, "ReadCDCBlock: Too Many Users connected=" + StrToHex(users));
            target.SetUserConnected(users);
            payload.resize(21);
        }
    }
    WriteReport(target, payload, "ReadCDCBlock Buffer overflow -> Buffer cleared");
    target.IncReceivedCount();
    if (!raw) target.WriteBinaryData(payload);
    FTimeoutCount.store(0);
}

int32_t TVQ_UsbThread::ReadESP() {
    // Reads one buffer and splits what the frame reader holds into frames and junk, keeping an
    // incomplete tail for the next read. Returns 1 after an error, after an empty read or when a
    // frame was accepted, and 0 when bytes came but no frame was taken.
    if (!FLibDeviceCDC) {
        LogError(FLogger, "TVQ_UsbThread.ReadESP: FLibDeviceCDC = nil");
        TerminateThread();
        return 1;
    }
    int32_t n = 0;
    if (!FLibDeviceCDC->Read(std::span<uint8_t>(FBuffer.data(), FBuffer.size()), n)) {
        ReadFailed(true);
        return 1;
    }
    if (n <= 0) {
        if (!ZeroLengthPacketIsTraffic("TVQ_UsbThread.ReadESP: ")) NoReceive("TVQ_UsbThread.ReadESPNoReceive: ", true);
        return 1;
    }
    LogLowLevel(nullptr, [&] { return "TVQ_UsbThread.ReadESP Buffer BytesRead=" + Str(n); });
    const std::string_view read(reinterpret_cast<const char*>(FBuffer.data()), size_t(n));
    LogLowLevel(nullptr, [&] { return "TVQ_UsbThread.ReadESP(" + Str(n) + "): " + StrToHex(read); });
    FEsp.Append(read);
    int32_t result = 0;
    std::string bytes;
    TTransmitReport frame;
    for (bool more = true; more;) {
        switch (FEsp.Next(bytes, frame)) {
            case TVQ_EspFrameReader::esJunk: EspJunk(bytes, frame); break;
            case TVQ_EspFrameReader::esFrame:
                if (ProcessESPFrame(frame, bytes)) result = 1;
                break;
            case TVQ_EspFrameReader::esNeedMore:
                // An incomplete tail stays in the reader, and the next read completes it.
                if (!FEsp.Empty())
                    LogWriteLn(FLogger, "TVQ_UsbThread.ReadESP: Too less bytes expected=" +
                                            Str(int64_t(FEsp.Held().size() + FEsp.Missing())) +
                                            " read=" + Str(int64_t(FEsp.Held().size())));
                more = false;
                break;
        }
    }
    LogWriteLn(FLogger, "TVQ_UsbThread.ReadESP while END BytesRead=(" + Str(n) + ")");
    return result;
}

void TVQ_UsbThread::EspJunk(const std::string& junk, const TTransmitReport& frame) {
    // Sets how loud junk is. A checksum failure is always a format error. After a reconnect, a cut
    // frame of 8 bytes, or of a multiple of 8 from 16 up, marks where the restarted stream begins
    // and is only logged. At the first receive, junk is expected. After a reconnect, other junk
    // sets no error. Otherwise the bad-format error is set, and the next good frame reports it.
    const std::string hex = StrToHex(junk);
    const TVQ_EspFrameReader::TJunk why = FEsp.LastJunk();
    const bool noMagic = why == TVQ_EspFrameReader::ejNoMagic;
    const std::string skip = "skip " + Str(int64_t(junk.size())) + " bytes before magic -> " + StrToHex(FEsp.Held());
    const bool reconnected = OwnerReconnected();
    const std::string sum = why == TVQ_EspFrameReader::ejBadSum ? frame.CheckSumText() : std::string();
    const size_t n = junk.size();
    if (why == TVQ_EspFrameReader::ejBadSum) {
        SetError(CUsbErrBadFormat, "Input data format error in " + hex);
        LogError(FLogger, "TVQ_UsbThread.ReadESP: CheckSum failed " + sum + " -> ignore report");
    } else if (reconnected && why == TVQ_EspFrameReader::ejCutFrame && n == 8) {
        // A frame cut by the device's restart shows where the new stream starts: 8 bytes
        // in (a second magic) or among its values.
        LogWriteLn(FLogger, "TVQ_UsbThread.ReadESP reconnected second magic: skip 8 bytes -> " + StrToHex(FEsp.Held()));
    } else if (reconnected && why == TVQ_EspFrameReader::ejCutFrame && n >= 16 && n % 8 == 0) {
        // Example: a 24-byte cut frame logs values[2], from (24 - 8) / 8.
        LogError(FLogger, "TVQ_UsbThread.ReadESP: found header in values[" + Str(int64_t((n - 8) / 8)) + "] -> skip " +
                              Str(int64_t(n)) + " bytes");
    } else if (FFirstReceive) {
        // The stream began inside a frame: no error.
        LogWriteLn(FLogger, noMagic ? std::string("TVQ_UsbThread.ReadESP first receive: ignore bytes")
                                    : "TVQ_UsbThread.ReadESP first receive: " + skip);
    } else if (reconnected) {
        // The device restarts its stream: what is left of the old one is no error.
        LogError(FLogger, "TVQ_UsbThread.ReadESP: ignore Magic error after reconnect");
    } else if (why == TVQ_EspFrameReader::ejTooManyValues || why == TVQ_EspFrameReader::ejCutFrame) {
        SetError(CUsbErrBadFormat, "Input data format error in " + hex);
        LogError(FLogger, "TVQ_UsbThread.ReadESP: invalid data=" + hex);
    } else {
        SetError(CUsbErrBadFormat, "Input data format error: Magic error in " + hex);
        LogError(FLogger, noMagic ? std::string("TVQ_UsbThread.ReadESP: magic error -> ignore bytes")
                                  : "TVQ_UsbThread.ReadESP: " + skip);
    }
    LogWriteLn(FLogger + 1, hex);
}

bool TVQ_UsbThread::OwnerReconnected() const {
    platform::TLockGuard g(FLock);
    return FOwner && FOwner->Reconnected();
}

TVQ_UsbDevice* TVQ_UsbThread::EspTarget(const TTransmitReport& frame, uint8_t& u, bool& unassigned) {
    // A refusal frame counts as user 255. Any other id outside 1..4 drops the frame, with
    // unassigned false.
    unassigned = false;
    u = frame.IsTooManyUsers() ? 255 : frame.GetUserID();
    if (u != 255 && (u < 1 || u > 4)) {
        LogError(FLogger, "TVQ_UsbThread.ReadESP: invalid user=" + Str(u) + " -> ignore");
        return nullptr;
    }
    if (u == 255) {
        // User 255 goes to the first waiting, unrefused connection, which becomes refused.
        TVQ_UsbDevice* target = FirstWaitingDeviceLocked();
        if (!target) {
            LogError(FLogger, "TVQ_UsbThread.ReadESP userid = $FF, aber in FNewDevices NICHT gefunden -> ignore");
            ListCollections(nullptr);
            return nullptr;
        }
        target->SetTooManyUsers();
        LogWriteLn(FLogger, "TVQ_UsbThread.ReadESP userid = $FF, target=" + target->GetDebugText());
        return target;
    }
    if (!FDevices[u]) {
        // When no waiting connection takes the slot, unassigned asks ProcessESPFrame to hold the
        // frame.
        TVQ_UsbDevice* d = AssignSlot(u, "TVQ_UsbThread.ReadESP", true);
        if (!d) {
            unassigned = true;
            return nullptr;
        }
        // The connection that takes an empty slot becomes current and inherits the owner's resume
        // address and hard feature. It then gets what was held for its slot, before the frame now
        // being processed.
        FCurrentDevice = d;
        if (FOwner && d != FOwner) {
            d->SetRepeatAddr(FOwner->RepeatAddr());
            d->SetHardFeature32(FOwner->HardFeature32());
        }
        HandOverHeld(*d, u);
    }
    TVQ_UsbDevice* target = FDevices[u];
    if (target->GetCFUserID() == 255) target->SetCFUserID(u);
    return target;
}

void TVQ_UsbThread::EspResumeFailed(TVQ_UsbDevice* target, bool bufferCleared) {
    // Told once to every connection that had a slot of the ring (also one back from the
    // reopening that has not had a frame yet); the stream goes on from here, so the
    // resume's time-out has nothing left to wait for. A slot whose connection has not come
    // back (or is still in its recovery) is told when it does: what was held for it went
    // before the loss.
    std::vector<TVQ_UsbDevice*> told{FOwner};
    std::array<bool, 5> slotTold{};
    auto tell = [&](TVQ_UsbDevice* d) {
        if (!d || std::find(told.begin(), told.end(), d) != told.end()) return;
        told.push_back(d);
        d->SetReconnectFailed(false, bufferCleared && d == target);
    };
    // The owner is always told, since told starts with it. The buffer-cleared flag goes only to
    // the frame's target, here and in tell.
    FOwner->SetReconnectFailed(false, bufferCleared && FOwner == target);
    tell(target);
    for (size_t i = 1; i <= 4; ++i) tell(FDevices[i]);
    for (TVQ_UsbDevice* d : FNewDevices) {
        const uint8_t cf = d->GetCFUserID();
        if (cf == 255) continue;
        // One still in its recovery, or back for a slot that holds frames of an earlier
        // thread (from before this loss), is told when it takes its slot (below).
        const bool waits = cf >= 1 && cf <= 4 && !FDevices[cf] && (d->RecoverRunning() || !FHeld[cf].Empty());
        if (!waits) tell(d);
    }
    for (TVQ_UsbDevice* d : told) {
        const uint8_t cf = d->GetCFUserID();
        if (cf >= 1 && cf <= 4) slotTold[cf] = true;
    }
    // A slot with no connection whose slot nobody was told loses its held frames. The loss is
    // recorded, so the connection coming back hears it before any later frame.
    for (size_t i = 1; i <= 4; ++i)
        if (!FDevices[i] && !slotTold[i]) FHeld[i].Lose();
    FOwner->SetCFBufferAmount(0);
}

void TVQ_UsbThread::HandOverHeld(TVQ_UsbDevice& device, uint8_t u) {
    // Runs when a slot gets its connection. A connection whose CF id is not the slot never had it,
    // so the hold is cleared. The one coming back gets a loss notice first if frames went, then
    // the held frames, oldest first.
    TVQ_UsbSlotHold& hold = FHeld[u];
    if (hold.Empty()) return;
    const std::string slot = "TVQ_UsbThread.ReadESP FDevices[" + Str(u) + "]";
    if (device.GetCFUserID() != u) {
        // A connection new to the slot: nothing held was meant for it.
        LogBoth(&device, slot + ": new connection, " + Str(int64_t(hold.Count())) + " held frames dropped");
        hold.Clear();
        return;
    }
    std::vector<std::string> frames;
    if (hold.Take(frames)) {
        LogBoth(&device, slot + ": frames of the slot lost while it had no connection -> Data lost", true);
        device.SetReconnectFailed(false, false);
    }
    if (!frames.empty()) LogBoth(&device, slot + ": " + Str(int64_t(frames.size())) + " held frames delivered");
    for (const std::string& bytes : frames) DeliverEspReport(device, bytes);
}

void TVQ_UsbThread::TakeHeld(THeld& into) {
    // Moves this thread's holds into into and leaves its own empty. Whatever into held before is
    // cleared first, so afterwards it carries only this thread's frames.
    platform::TLockGuard g(FLock);
    for (size_t i = 1; i <= 4; ++i) {
        if (!FHeld[i].Empty())
            LogWriteLn(FLogger, "TVQ_UsbThread.TakeHeld FDevices[" + Str(int64_t(i)) +
                                    "]: held frames=" + Str(int64_t(FHeld[i].Count())) + " kept for the reopening");
        // The reopening's thread starts with this hold, and its bound goes on counting.
        into[i].Clear();
        std::swap(into[i], FHeld[i]);
    }
}

void TVQ_UsbThread::AdoptHeld(THeld& from) {
    // Puts the holds of an ended thread in front of this thread's, oldest first, through Prepend.
    // Each slot of from is empty afterwards.
    platform::TLockGuard g(FLock);
    for (size_t i = 1; i <= 4; ++i) {
        if (from[i].Empty()) continue;
        LogWriteLn(FLogger, "TVQ_UsbThread.AdoptHeld FDevices[" + Str(int64_t(i)) +
                                "]: held frames=" + Str(int64_t(from[i].Count())) + " of an ended thread");
        if (FDevices[i]) {
            // The slot's connection is back already and had what this thread held: the
            // older frames come too late for it, and it is told of the loss.
            LogBoth(FDevices[i], "TVQ_UsbThread.AdoptHeld FDevices[" + Str(int64_t(i)) + "]: taken -> Data lost", true);
            FDevices[i]->SetReconnectFailed(false, true);
            from[i].Clear();
            continue;
        }
        FHeld[i].Prepend(from[i]);
    }
}

void TVQ_UsbThread::HoldEspFrame(uint8_t u, const std::string& bytes, TEspFrameKind kind) {
    TVQ_UsbSlotHold& hold = FHeld[u];
    // Only data frames are held, and only by a thread created during a recovery; other frames of a
    // slot without a connection are dropped.
    if (kind != TEspFrameKind::Data || !FReopened) {
        LogError(FLogger,
                 "TVQ_UsbThread.ReadESP FDevices[" + Str(u) + "]=nil, aber FNewDevices NICHT gefunden -> ignore");
        ListCollections(nullptr);
        return;
    }
    // The first frame held logs, and a drop over the bound logs only when it first turns the hold
    // to lost.
    if (hold.Count() == 0) {
        LogError(FLogger, "TVQ_UsbThread.ReadESP FDevices[" + Str(u) + "]=nil -> hold the slot's frames");
        ListCollections(nullptr);
    }
    if (!hold.Hold(bytes))
        LogError(FLogger, "TVQ_UsbThread.ReadESP FDevices[" + Str(u) + "]=nil: hold full -> oldest frames dropped");
    LogLowLevel(nullptr, [&] { return "TVQ_UsbThread.ReadESP FDevices[" + Str(u) + "]=nil: held " + StrToHex(bytes); });
}

bool TVQ_UsbThread::FollowEspRing(TVQ_UsbDevice* target, const TTransmitReport& frame, uint8_t u, TEspFrameKind kind) {
    using TAct = TVQ_EspResume::TFrame;
    // False keeps the frame from both the host and the hold. True lets it go on, and so does
    // having no owner.
    if (!FOwner) return true;
    // The recovery sets the reconnected flag before it ends: read in this order, a recovery
    // seen ended has set it.
    const bool recoveryRuns = FOwner->RecoverRunning();
    const bool reconnected = FOwner->Reconnected();
    if (kind != TEspFrameKind::Data && kind != TEspFrameKind::HardFeatureNVS) {
        // Outside the ring: debug frames and tools replies are no evidence of a restart
        // before the quiet limit; a cleared buffer is, after the resume command's time.
        const bool cleared = kind == TEspFrameKind::BufferCleared;
        // A frame outside the ring may still end a resume as failed. Only a cleared buffer counts
        // as evidence of a restart, and it also resets FResume.
        if (reconnected && FResume.Failed(!cleared, GetTickMs())) EspResumeFailed(target, cleared);
        if (cleared) FResume.Cleared(); // the device dropped its ring
        return true;
    }
    const uint32_t ownerAddr = uint32_t(FOwner->RepeatAddr());
    // Outside a resume the expected place follows the owner's address, which may have been changed
    // by a connection or a block.
    if (!reconnected && !FResume.Recovering() && FResume.Expected() != ownerAddr) FResume.SetExpected(ownerAddr);
    if (recoveryRuns && ownerAddr != 0 && !FResume.Recovering() && !FResume.Answered()) {
        // The reopened thread reads before the recovery has asked for the resume address:
        // the frame neither reaches the host nor moves the address (the device sends it
        // again from there); otherwise a frame between would be lost untold. Once the
        // command is answered, the stream goes on although the recovery has not ended yet.
        LogBoth(target, "TVQ_UsbThread.ReadESP BufferPtr[" + Str(u) + "]: ignore report during reconnect", true);
        return false;
    }
    if (reconnected) {
        // Without a resume address the recovery asked for the stream afresh (and told the
        // loss), or the resume command was answered before the flag was set: the first
        // frame of the ring goes on. Otherwise the resume command is on its way.
        if (FResume.Reconnected(ownerAddr)) FOwner->SetCFBufferAmount(0);
    }
    const uint32_t expected = FResume.Expected();
    const uint32_t ptr = frame.GetBufferPtr();
    // FResume judges the frame by its buffer pointer, next pointer and the time. Deliver,
    // Elsewhere and Resumed pass; Lost passes after the loss is told; DeliveredAlready, Ask,
    // Beyond and Drop keep the frame back.
    const TAct act = FResume.Frame(ptr, frame.GetNextBufferPtr(), GetTickMs());
    // The log text only where a line is written (not for the frames that simply go on).
    const auto at = [&] {
        return "TVQ_UsbThread.ReadESP BufferPtr[" + Str(u) + "]: expected=0x" + IntToHex(expected, 5) + " found=0x" +
               IntToHex(ptr, 5);
    };
    if (act == TAct::DeliveredAlready) {
        LogBoth(target, at() + " -> delivered already, ignore report", true);
        return false;
    }
    if (act != TAct::Deliver && act != TAct::Resumed) {
        const std::string text = at();
        LogWarning(FLogger, text);
        if (target && target->LogIndex != FLogger) LogError(target->LogIndex, text);
    }
    switch (act) {
        case TAct::Deliver:
        case TAct::Elsewhere:
        case TAct::DeliveredAlready: break;
        case TAct::Resumed: FOwner->SetCFBufferAmount(0); break;
        case TAct::Lost: EspResumeFailed(target, frame.IsStatus255()); break;
        case TAct::Ask:
        case TAct::Beyond:
        case TAct::Drop:
            // Until the device resumes at the expected place its frames are dropped.
            LogBoth(target, "TVQ_UsbThread.ReadESP BufferPtr[" + Str(u) + "]: ignore report during reconnect", true);
            return false;
    }
    // One ring: every connection of the thread knows where it goes on, so that whichever
    // owns the thread after a reopening asks for the right place.
    const int32_t next = int32_t(FResume.Expected());
    FOwner->SetRepeatAddr(next);
    for (size_t i = 1; i <= 4; ++i)
        if (FDevices[i]) FDevices[i]->SetRepeatAddr(next);
    return true;
}

void TVQ_UsbThread::RouteEspFrame(TVQ_UsbDevice& target, const TTransmitReport& frame, const std::string& bytes,
                                  TEspFrameKind kind) {
    const bool ownerFlag = FOwner && FOwner->FlagVersion();
    auto takeHardFeature = [&](const std::string& payload, int32_t logIndex) VQ_REQUIRES(FLock) {
        const uint32_t v = EspHardFeatureWord(payload);
        LogWriteLn(logIndex, "TVQ_UsbThread.ReadESP HardFeature Received 0x" + IntToHex(v, 8));
        for (size_t i = 1; i <= 4; ++i)
            if (FDevices[i]) FDevices[i]->HardFeatureAnswered(v);
        FHardFeatureRequested.store(false);
    };
    bool reportData = false;
    switch (kind) {
        case TEspFrameKind::HardFeatureAsReport:
            LogWriteLn(FLogger, "response to readHardFeature");
            reportData = true;
            break;
        case TEspFrameKind::HardFeatureTools: takeHardFeature(frame.GetPayloadText(), FLogger); break;
        case TEspFrameKind::Tools: target.ToolsBuffer().WriteString(frame.GetPayloadText()); break;
        case TEspFrameKind::Debug:
            // A debug frame: logged, not stored.
            if (target.LowLevelLog()) LogWriteLn(target.LogIndex, "Debug" + frame.ValuesToStr());
            LogWriteLn(target.LogIndex + 2, frame.ToStr(ownerFlag));
            break;
        case TEspFrameKind::BufferCleared:
            target.ReceiveBuffer().Clear();
            LogWriteLn(target.LogIndex, "TVQ_UsbThread.ReadESP TransmitReport BufferCleared ###");
            target.ReceiveBuffer().SetReceivedDataIgnored();
            break;
        case TEspFrameKind::HardFeatureNVS:
            takeHardFeature(frame.GetPayloadText(), target.LogIndex);
            reportData = target.Opt7019();
            break;
        case TEspFrameKind::Data: reportData = true; break;
    }
    if (reportData) DeliverEspReport(target, bytes);
}

void TVQ_UsbThread::DeliverEspReport(TVQ_UsbDevice& target, const std::string& bytes) {
    // The ring first, then the received count and the binary data.
    WriteReport(target, bytes, "ReadESP Buffer overflow -> Buffer cleared");
    target.IncReceivedCount();
    target.WriteBinaryData(bytes);
}

bool TVQ_UsbThread::ProcessESPFrame(const TTransmitReport& frame, const std::string& bytes) {
    // One complete frame under FLock: pick the target, classify it by the target's firmware (or
    // the owner's), follow the ring, then hold or route it. True means the frame counted as
    // received, which resets the silence count and ends the first-receive grace. Frames the ring
    // keeps back return false.
    platform::TLockGuard g(FLock);
    const bool ownerFlag = FOwner && FOwner->FlagVersion();
    LogWriteLn(FLogger, "TVQ_UsbThread.ReadESP: " + frame.ToStr(ownerFlag));
    LogWriteLn(FLogger + 1, frame.ToColumnStr());
    uint8_t u = 0;
    bool unassigned = false;
    TVQ_UsbDevice* target = EspTarget(frame, u, unassigned);
    // An invalid id, or a refusal with no waiting connection, ends here without touching the ring.
    if (!target && !unassigned) return false;
    // A frame of a slot without a connection is classified as its owner's frames are.
    TVQ_UsbDevice* const classifier = target ? target : FOwner;
    if (!classifier) return false;
    if (target && target->LogIndex != FLogger) {
        if (target->LowLevelLog())
            LogWriteLn(target->LogIndex,
                       "TVQ_UsbThread.ReadESP(" + Str(int64_t(frame.FrameSize())) + "): " + StrToHex(bytes));
        LogWriteLn(target->LogIndex, "TVQ_UsbThread.ReadESP: " + frame.ToStr(target->FlagVersion()));
        LogWriteLn(target->LogIndex + 1, frame.ToColumnStr());
    }
    const TEspFrameKind kind =
        ClassifyEspFrame(frame, FHardFeatureRequested.load(), classifier->FirmwareVersion(), classifier->Opt7019());
    // The ring follows every frame, whatever its slot: a frame for a slot whose connection
    // has not come back yet still moves the resume address (it may be the one the resume
    // waits for).
    if (!FollowEspRing(target, frame, u, kind)) return false;
    FTimeoutCount.store(0);
    FFirstReceive = false;
    if (!target) {
        HoldEspFrame(u, bytes, kind);
        return true;
    }
    // A pending format error becomes a text message frame in the ring, ahead of this frame.
    if (ErrorCode() == CUsbErrBadFormat) {
        TTransmitReport message;
        message.SetTextMessage(ErrorText());
        LogError(FLogger, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + message.ToStr(ownerFlag));
        SetError(0, std::string());
        WriteReport(*target, message.ToBytes(), "ReadESP Buffer overflow -> Buffer cleared");
    }
    RouteEspFrame(*target, frame, bytes, kind);
    return true;
}

// ---- The thread list ---------------------------------------------------------------------

namespace {

struct TThreadList {
    // One thread per physical device identity. The vector holds one shared reference to each;
    // connections hold their own.
    platform::TMutex Lock;
    std::vector<std::shared_ptr<TVQ_UsbThread>> Items VQ_GUARDED_BY(Lock);
};

// Never destroyed, for the same reason as the local device list: the library's unload
// may run after the static destructors.
TThreadList& Threads() { return platform::NeverDestroyed<TThreadList>(); }

// An empty list gives its block back: the list is never destroyed, and a host that unloads
// the library must not find a block of it left behind.
void ReleaseIfEmpty(TThreadList& list) VQ_REQUIRES(list.Lock) {
    if (list.Items.empty()) std::vector<std::shared_ptr<TVQ_UsbThread>>().swap(list.Items);
}

} // namespace

std::shared_ptr<TVQ_UsbThread> UsbThreadListGet(TVQ_UsbDevice& device, bool createSuspended, bool& tooManyUsers) {
    // Ended threads are taken out first. ended is declared before the guard, so their last
    // references, and with them the destructors that stop the loop and close the device, go after
    // the lock is left.
    tooManyUsers = false;
    TThreadList& list = Threads();
    std::vector<std::shared_ptr<TVQ_UsbThread>> ended; // freed after the lock is left
    platform::TLockGuard g(list.Lock);
    for (auto it = list.Items.begin(); it != list.Items.end();) {
        if ((*it)->Terminated()) {
            ended.push_back(std::move(*it));
            it = list.Items.erase(it);
        } else {
            ++it;
        }
    }
    ReleaseIfEmpty(list);
    const TVQ_UsbIdentity identity = device.UsbIdentity();
    for (auto& t : list.Items) {
        // A live thread of the same identity is joined only when the device ends up shared, taking
        // the owner's shared flag. Otherwise the caller gets null with tooManyUsers set.
        if (!(t->Identity() == identity)) continue;
        if (t->OwnerMultiUSB()) device.SetMultiUSB();
        LogWriteLn(device.LogIndex, "TVQ_UsbThread.HasDevice(" + device.GetDebugText() + ") True");
        if (!device.MultiUSB()) {
            tooManyUsers = true;
            return nullptr;
        }
        t->AddDevice(device);
        return t;
    }
    std::shared_ptr<TVQ_UsbThread> t = TVQ_UsbThread::Create(device, createSuspended);
    // Only a thread that opened its device is listed, and it starts unless it was created
    // suspended. A thread whose open failed is still returned, terminated, so the caller can read
    // its state.
    if (!t->Terminated()) {
        list.Items.push_back(t);
        if (!createSuspended) t->StartLoop();
    }
    return t;
}

void UsbThreadListRemove(const TVQ_UsbThread* thread) {
    // removed is declared before the guard, so a last reference is dropped after the lock is
    // released.
    TThreadList& list = Threads();
    std::shared_ptr<TVQ_UsbThread> removed; // freed after the lock is left
    platform::TLockGuard g(list.Lock);
    for (auto it = list.Items.begin(); it != list.Items.end(); ++it) {
        if (it->get() != thread) continue;
        removed = std::move(*it);
        list.Items.erase(it);
        ReleaseIfEmpty(list);
        return;
    }
}

bool UsbThreadListServes(const TVQ_UsbIdentity& identity) {
    // True while a thread that is not terminated, has its device open and has the same identity is
    // listed.
    TThreadList& list = Threads();
    platform::TLockGuard g(list.Lock);
    return std::any_of(list.Items.begin(), list.Items.end(), [&](const std::shared_ptr<TVQ_UsbThread>& t) {
        return !t->Terminated() && t->Identity() == identity && t->GetUSBOpened();
    });
}

int32_t UsbThreadListCount() {
    TThreadList& list = Threads();
    platform::TLockGuard g(list.Lock);
    return int32_t(list.Items.size());
}

} // namespace vq
