/*
 * Runs one HID connection's send-then-read loop and the suspend handshake around it. Host threads
 * queue commands with WriteCommand, which appends padded blocks to FPendingOutput and calls
 * Resume. Execute sends at most one block per pass, reads one report and hands data to HandleData,
 * which fills the owner's receive ring. A failed read parks the thread in SuspendSelf until
 * Resume, Release or RequestStop wakes it. Hold keeps a suspended thread parked for a recovery.
 * Lock order is FLock before FStateLock; Release reads the pending count before taking FStateLock
 * for this reason.
 */
#include "transports/VQ_HidThread.h"

#include <exception>

#include "core/App_Tools.h"
#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "transports/VQ_HidReport.h"

namespace vq {

THIDThread::THIDThread(TVQ_BaseDevice& owner, TReadReport readReport, TWriteReport writeReport, TCancelRead cancelRead,
                       int32_t reportSize)
    : FOwner(owner), FLogger(owner.LogIndex), FReadReport(std::move(readReport)), FWriteReport(std::move(writeReport)),
      FCancelRead(std::move(cancelRead)), FReportSize(reportSize > 0 ? reportSize : 128) {}

// RequestStop also starts a thread that never ran, so the wait that follows has a body to finish.
THIDThread::~THIDThread() {
    RequestStop();
    WaitFor();
}

bool THIDThread::WriteCommand(std::string_view cmd) {
    LogWriteLn(FLogger, "### HIDThread.WriteCommand " + StrToHex(cmd));
    {
        platform::TLockGuard g(FLock);
        // Appended under FLock so Execute never sends a half-queued command. HidOutputBlocks pads
        // to whole blocks, so the pending size stays a multiple of FReportSize.
        FPendingOutput += HidOutputBlocks(cmd, FReportSize);
    }
    // Resume's refusal during a hold is ignored: the command stays queued and Release wakes the
    // thread, since output is then pending.
    Resume();
    return true;
}

int32_t THIDThread::GetPendingCount() const {
    platform::TLockGuard g(FLock);
    return int32_t(FPendingOutput.size() / size_t(FReportSize));
}

// Called with FStateLock held. The flags are set before Start so the new thread begins in the
// running state. If Start fails, they revert so a later Resume or Release tries again.
void THIDThread::StartLocked() {
    if (FStarted) return;
    FStarted = true;
    FSuspended = false;
    if (!Start()) {
        // Nothing runs; the connection finds it suspended and its reads recover or fail.
        FSuspended = true;
        FStarted = false;
    }
}

bool THIDThread::Resume() {
    {
        platform::TLockGuard g(FStateLock);
        if (!FHeld) {
            if (!FStarted) {
                StartLocked();
                return FStarted;
            }
            // The flag persists if the thread is still reading, so its next SuspendSelf returns at
            // once instead of missing this wake.
            FResumeRequested = true;
            FSuspended = false; // running again from now on, for whoever checks
            FWake.notify_all();
            return true;
        }
    }
    LogWriteLn(FLogger, "### HIDThread.Resume refused: recovery running ###");
    return false;
}

bool THIDThread::Suspended() const {
    platform::TLockGuard g(FStateLock);
    return FSuspended;
}

bool THIDThread::Hold() {
    platform::TLockGuard g(FStateLock);
    // A hold is granted only on a parked, unheld thread that is not terminating, so the recovery
    // never races a running read.
    if (!FSuspended || FHeld || Terminated()) return false;
    FHeld = true;
    return true;
}

void THIDThread::Release() {
    // Read before FStateLock is taken: GetPendingCount takes FLock, which must come first.
    const bool pending = GetPendingCount() > 0;
    platform::TLockGuard g(FStateLock);
    FHeld = false;
    // With nothing pending the thread stays parked after the hold ends, until the next command.
    if (!pending) return;
    if (!FStarted) {
        StartLocked();
        return;
    }
    FResumeRequested = true;
    FSuspended = false;
    FWake.notify_all();
}

void THIDThread::RequestStop() {
    // The terminate flag is set first so the woken loop exits instead of reading again. The cancel
    // comes after the lock so a read blocked in the transfer returns.
    Terminate();
    {
        platform::TLockGuard g(FStateLock);
        FHeld = false;
        if (!FStarted) StartLocked();
        FResumeRequested = true;
        FWake.notify_all();
    }
    if (FCancelRead) FCancelRead();
}

// Also true when the thread is not running at all, so a stop of a thread that never started does
// not wait forever.
bool THIDThread::BodyFinished() const { return FBodyFinished.load(std::memory_order_acquire) || !Running(); }

void THIDThread::SuspendSelf() {
    platform::TUniqueLock g(FStateLock);
    // A resume that came during the last read is consumed here without waiting. A hold blocks even
    // an earlier resume.
    if (FResumeRequested && !FHeld) {
        FResumeRequested = false;
        return;
    }
    FSuspended = true;
    while (!((FResumeRequested && !FHeld) || Terminated())) g.Wait(FWake);
    FResumeRequested = false;
    FSuspended = false;
}

bool THIDThread::SendPendingReport(const char* line) {
    platform::TLockGuard g(FLock);
    // Less than one whole block pending means nothing to send. On a write failure the block stays
    // at the front and is sent again on a later pass.
    if (FPendingOutput.size() < size_t(FReportSize)) return false;
    LogWriteLn(FLogger, line);
    const std::string block = FPendingOutput.substr(0, size_t(FReportSize));
    if (!FWriteReport(block)) return false; // stays pending for the next pass
    FPendingOutput.erase(0, size_t(FReportSize));
    return true;
}

void THIDThread::HandleData(const std::string& data) {
    const std::string_view payload = HidPayload(data);
    const size_t n = payload.size();
    // An empty payload also counts as all zero.
    bool allZero = true;
    for (char c : payload) allZero = allZero && c == '\0';
    // An all-zero read clears the ring and ends ignore mode; it is how a stream interruption shows
    // here.
    if (allZero) {
        FOwner.ReceiveBuffer().Clear();
        LogWriteLn(FLogger, "################### HIDThread: Null-String empfangen -> Empfangspuffer gel\xF6scht "
                            "#####################");
        if (FIgnoreDataUntilStreamInterrupted)
            LogWriteLn(FLogger, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
        FIgnoreDataUntilStreamInterrupted = false;
        return;
    }
    if (FIgnoreDataUntilStreamInterrupted) {
        LogWriteLn(FLogger, "################### HIDThread: IgnoreDataUntilStreamInterrupted (" + IntStr(int64_t(n)) +
                                "): " + StrToHex(payload));
        // In ignore mode the data is dropped and the ring only marked, so readers can tell data
        // came but was discarded.
        FOwner.ReceiveBuffer().SetReceivedDataIgnored();
        return;
    }
    platform::TLockGuard g(FLock);
    TCircularBuffer& ring = FOwner.ReceiveBuffer();
    // On overflow the old contents go and the new payload is written into the cleared ring, so the
    // newest data survives.
    if (!ring.WriteString(payload)) {
        ring.Clear();
        LogError(FLogger, "################### HIDThread: Buffer overflow -> Buffer cleared");
        ring.WriteString(payload);
    }
    if (FOwner.LowLevelLog())
        LogWriteLn(FLogger, "####   HIDThread: read(" + IntStr(int64_t(n)) + ")=" + StrToHex(payload));
}

void THIDThread::Execute() {
    try {
        while (!Terminated()) {
            {
                platform::TLockGuard g(FLock);
                // The byte after the length byte, read before the send, is the command byte of the
                // block about to go out.
                const uint8_t first = FPendingOutput.size() > 1 ? uint8_t(FPendingOutput[1]) : 0;
                // A sent command whose byte has bit 7 set, other than 0x85, starts ignore mode:
                // later reports are dropped until an all-zero read.
                if (SendPendingReport("### HIDThread: zuerst Kommando senden ###") && (first & 0x80) && first != 0x85) {
                    FIgnoreDataUntilStreamInterrupted = true;
                    LogWriteLn(FLogger, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
                    FOwner.ReceiveBuffer().Clear();
                }
            }
            std::string data;
            const THidRead r = FReadReport(data);
            // A dropped report simply leads to the next pass; only a failed read suspends.
            if (r == THidRead::hrData) {
                HandleData(data);
            } else if (r == THidRead::hrFailed && !Terminated()) {
                LogWriteLn(FLogger, "################### HIDThread.Suspend ####################");
                // Not while terminating, or the thread would park after RequestStop had already
                // woken it.
                SuspendSelf();
            }
        }
        LogWriteLn(FLogger, "################### HIDThread.Terminated ####################");
        // One last pending block goes out after the loop ends.
        SendPendingReport("################### HIDThread Abschluss-Kdo ####################");
    } catch (const std::exception& e) {
        LogException(FLogger, "HIDThread.Execute", e);
    } catch (...) {
        LogError(FLogger, "HIDThread.Execute: unknown exception");
    }
    {
        platform::TLockGuard g(FStateLock);
        FSuspended = true; // sends and reads nothing any more
    }
    // Release store after FSuspended is set, so a caller seeing BodyFinished true also sees the
    // thread suspended.
    FBodyFinished.store(true, std::memory_order_release);
}

} // namespace vq
