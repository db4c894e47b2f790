/*
 * Runs the loop of an ESP serial line: each pass writes at most one queued command through the
 * owner and then reads one transmit-report frame, until the thread is told to end. Host threads
 * queue commands under FCmdLock, which is left before the owner writes, and every queued command
 * wakes a sleeping reader. An exception ends the loop; it is logged and the thread ends.
 */
#include "transports/VQ_SerialThread.h"

#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "transports/VQ_SerialDevice.h"

namespace vq {

TVQ_SerialThread::TVQ_SerialThread(TVQ_SerialDevice& owner) : FOwner(owner), FLogIndex(owner.LogIndex) {}

TVQ_SerialThread::~TVQ_SerialThread() {
    StopAndWait();
    LogWriteLn(FLogIndex, "VQ_SerialThread.Destroy");
}

void TVQ_SerialThread::AddCommand(const std::string& command) {
    LogWriteLn(FLogIndex, "VQ_SerialThread.AddCommand " + StrToHex(command));
    {
        platform::TLockGuard g(FCmdLock);
        FCmdQueue.push_back(command);
    }
    FOwner.WakeReader(); // a silent line sleeps until it is told
}

size_t TVQ_SerialThread::PendingCount() const {
    platform::TLockGuard g(FCmdLock);
    return FCmdQueue.size();
}

void TVQ_SerialThread::SendNextCommand() {
    std::string cmd;
    {
        platform::TLockGuard g(FCmdLock);
        if (FCmdQueue.empty()) return;
        // While the owner has a delay for the next command, the command stays at the front of the
        // queue and is tried again on the next pass, after one read.
        if (FOwner.GetDelayNextCmdMs() != 0) {
            LogError(FLogIndex, "TVQ_SerialThread.SendNextCommand: delay cmd");
            return;
        }
        cmd = std::move(FCmdQueue.front());
        FCmdQueue.pop_front();
    }
    // An empty command has already left the queue here, so it is dropped and never written.
    if (cmd.empty()) {
        LogError(FLogIndex, "TVQ_SerialThread.SendNextCommand: cmd is empty");
        return;
    }
    LogWriteLn(FLogIndex, "TVQ_SerialThread.SendNextCommand: " + StrToHex(cmd));
    FOwner.ThreadWrite(cmd);
}

void TVQ_SerialThread::Execute() {
    LogWriteLn(FLogIndex, "VQ_SerialThread.Execute started");
    try {
        while (!Terminated()) {
            SendNextCommand();
            if (!Terminated()) FOwner.ESPRead();
        }
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TVQ_SerialThread.Execute failed -> terminate", e);
    } catch (...) {
        LogError(FLogIndex, "TVQ_SerialThread.Execute failed -> terminate");
    }
    LogWriteLn(FLogIndex, "VQ_SerialThread.Execute terminated");
}

} // namespace vq
