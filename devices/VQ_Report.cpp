/*
 * Puts a TVQ_BaseDevice behind report reading and command sending. The constructor takes the
 * framing and command functions from the device kind. Without both, every command and report
 * request answers with an error, logged once per reader. Commands are written at once or queued in
 * FCmdList under FCmdLock, and a process-command call later takes the first queued command, writes
 * it and sets ReadMode back to rxData. Write failures become results through CheckDeviceError and
 * WriteErrorResult, and on failure the caller's text is replaced by the error text.
 */
#include "devices/VQ_Report.h"

#include <array>
#include <charconv>
#include <exception>
#include <stdexcept>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq {

namespace {

std::string MakeLogPrefix(const std::shared_ptr<TVQ_BaseDevice>& device) {
    // A null device throws, so no reader exists without one.
    if (!device) throw std::invalid_argument("TVQ_ReportDevice without a device");
    return "TVQ_ReportDevice[" + IntStr(device->Index) + "]";
}

} // namespace

// The guard holds FCmdLock. An empty queue gives false and leaves cmd unchanged.
bool TVQ_ReportDevice::TCmdQueueGuard::TakeFirst(std::string& cmd) {
    if (FReader.FCmdList.empty()) return false;
    cmd.assign(FReader.FCmdList.front());
    FReader.FCmdList.pop_front();
    return true;
}

TVQ_ReportDevice::TVQ_ReportDevice(std::shared_ptr<TVQ_BaseDevice> device)
    : LogPrefix(MakeLogPrefix(device)), LogIndex(device->LogIndex), FDevice(std::move(device)) {
    const TVQ_DeviceKind& kind = DeviceKind(FDevice->DeviceType());
    // Framing and command function are only used together; either one missing disables both.
    FHasFraming = kind.Framing != nullptr && kind.Command != nullptr;
    if (!FHasFraming) return; // no framing: every read and command answers with an error
    // An ESP peer uses the kind's ESP framing when the kind has one; any other peer uses the plain
    // framing.
    FGetReport = kind.EspFraming && FDevice->PeerType() == ptESP ? kind.EspFraming : kind.Framing;
    FProcessCommand = kind.Command;
    IgnoreNextFormatError.store(kind.IgnoreFirstFormatError);
}

std::shared_ptr<TVQ_ReportDevice> TVQ_ReportDevice::Create(std::shared_ptr<TVQ_BaseDevice> device) {
    return std::make_shared<TVQ_ReportDevice>(std::move(device));
}

// Unhooks this reader from its device before it goes away.
TVQ_ReportDevice::~TVQ_ReportDevice() { FDevice->ForgetFHRReader(this); }

TStoredForm TVQ_ReportDevice::StoredForm() const {
    const TReportLineForm lineForm = DeviceKind(FDevice->DeviceType()).LineForm;
    // Stored streams keep the form recorded in FStreamForm; other binary kinds take the form from
    // demo data and peer type.
    if (lineForm == rlStored) return FStreamForm;
    if (lineForm != rlBinary) return sfText;
    if (FDevice->DemoData()) return sfSimulator;
    return FDevice->PeerType() == ptESP ? sfEsp : sfColdfire;
}

bool TVQ_ReportDevice::DecodesEsp() const {
    return FDevice->PeerType() == ptESP ||
           (DeviceKind(FDevice->DeviceType()).LineForm == rlStored && FStreamForm == sfEsp);
}

void TVQ_ReportDevice::LogOnce(std::string_view line) {
    // The exchange lets only the first call log. SendCommand, NoProcessCommand and
    // NoFramingGetReport share this flag.
    if (!FNoFramingLogged.exchange(true)) LogError(LogIndex, line);
}

bool TVQ_ReportDevice::HasQueuedCommands() {
    vq::platform::TLockGuard g(FCmdLock);
    return !FCmdList.empty();
}

int32_t TVQ_ReportDevice::QueuedCommandCount() {
    vq::platform::TLockGuard g(FCmdLock);
    return int32_t(FCmdList.size());
}

void TVQ_ReportDevice::SwitchToCommandModeIfQueued() {
    if (HasQueuedCommands()) ReadMode.store(rxCommand);
}

// cmd is both input and output: after a failed direct write it holds the error text instead of the
// command.
TVQ_Result TVQ_ReportDevice::SendCommand(std::string& cmd) {
    try {
        if (!FHasFraming) {
            const std::string text = std::string("no command function for device type ")
                                         .append(DeviceTypeToString(FDevice->DeviceType()))
                                         .append(": ")
                                         .append(StrToHex(cmd));
            LogOnce(LogPrefix + ".SendCommand: " + text);
            cmd = text;
            return VQ_CmdIgnored;
        }
        TVQ_Result result = VQ_No_Err;
        {
            // Held across the decision and the direct write, so that a command written
            // at once can never overtake one that the report read is taking out.
            vq::platform::TLockGuard g(FCmdLock);
            const int32_t delay = FDevice->GetDelayNextCmdMs();
            // A command delay queues the command instead of writing it.
            if (delay != 0) {
                FCmdList.push_back(cmd);
                LogWriteLn(LogIndex, LogPrefix + ".SendCommand: delay cmd for " + IntStr(delay) +
                                         " -> add to CmdList=" + CommandLogHex(cmd));
            } else if (!FDevice->DirectWrite() || !FCmdList.empty()) {
                FCmdList.push_back(cmd);
                LogWriteLn(LogIndex, LogPrefix + ".SendCommand: add to CmdList=" + CommandLogHex(cmd));
            } else {
                LogWriteLn(LogIndex, LogPrefix + ".SendCommand: " + CommandLogHex(cmd));
                if (!FDevice->DeviceWrite(cmd)) {
                    std::string errorText;
                    result = CheckDeviceError(errorText);
                    // VQ_No_Err here means the device stored no error.
                    if (result == VQ_No_Err) {
                        // The device refused without saying why: still a failure.
                        result = WriteErrorResult();
                        errorText = "DeviceWrite failed: " + StrToHex(cmd);
                    }
                    cmd = std::move(errorText);
                }
            }
        }
        // Runs only after success, when cmd still holds the command bytes.
        if (result == VQ_No_Err && IsVersionCommand(cmd)) {
            LogWriteLn(LogIndex, LogPrefix + ".SendCommand: version command");
            FVersionReceived.store(false);
        }
        return result;
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".SendCommand failed", e);
        // Rethrown after logging; the caller sees the exception.
        throw;
    }
}

// Counts this reader's queue plus what the device itself still holds.
int32_t TVQ_ReportDevice::GetPendingCmdsCount() { return QueuedCommandCount() + FDevice->GetPendingCmdsCount(); }

void TVQ_ReportDevice::ReSync() {
    LogWriteLn(LogIndex, LogPrefix + ".ReSync");
    FDeviceMs.store(0);
}

TVQ_Result TVQ_ReportDevice::CheckDeviceError(std::string& errorMsg) {
    try {
        TVQ_Result error = VQ_No_Err;
        // No stored error gives VQ_No_Err and leaves errorMsg untouched.
        if (!FDevice->TakeDeviceError(error, errorMsg)) return VQ_No_Err;
        // After an overflow or a reconnect, the next format error is to be ignored.
        if (error == VQ_Err_ReceiveBufferOverflow || error == VQ_Err_Reconnected) IgnoreNextFormatError.store(true);
        return error;
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".CheckDeviceError", e);
        throw;
    }
}

TVQ_Result TVQ_ReportDevice::WriteErrorResult() {
    return FDevice->GetDeviceError() == VQ_Err_DataTransferInterrupted ? VQ_Err_DataTransferInterrupted : VQ_WriteError;
}

TVQ_Result TVQ_ReportDevice::BaseProcessCommand(std::string& errorMsg) {
    errorMsg.clear();
    TVQ_Result result = VQ_No_Err;
    // Held across taking the command and writing it (see SendCommand).
    vq::platform::TLockGuard g(FCmdLock);
    // While a delay runs nothing is taken, but ReadMode still returns to rxData.
    const int32_t delay = FDevice->GetDelayNextCmdMs();
    if (delay != 0) {
        LogWriteLn(LogIndex, LogPrefix + ".BaseProcessCommand: delay cmd for " + IntStr(delay));
    } else {
        if (!FCmdList.empty()) {
            const std::string cmd = std::move(FCmdList.front());
            FCmdList.pop_front();
            // The log shows the command masked; the host gets its own bytes back.
            const std::string logHex = CommandLogHex(cmd);
            LogWriteLn(LogIndex,
                       LogPrefix + ".BaseProcessCommand: cmd=" + logHex + " now=" + IntStr(int64_t(GetTickMs())));
            if (FDevice->DeviceWrite(cmd)) {
                LogWriteLn(LogIndex, "{" + logHex + "}");
            } else {
                // With a stored error, that error and its text become the result.
                result = CheckDeviceError(errorMsg);
                std::string logText = errorMsg;
                if (result == VQ_No_Err) {
                    result = WriteErrorResult();
                    errorMsg = "DeviceWrite failed: " + StrToHex(cmd);
                    logText = "DeviceWrite failed: " + logHex;
                }
                LogError(LogIndex, LogPrefix + ".BaseProcessCommand: " + logHex + " failed(" +
                                       std::string(ResultToStr(result)) + ")=" + logText);
            }
        }
    }
    // Every path, including a failed write, ends in data mode.
    ReadMode.store(rxData);
    return result;
}

TVQ_Result TVQ_ReportDevice::FileProcessCommand(std::string& errorMsg) {
    errorMsg.clear();
    std::string cmd;
    // File replays drop one queued command per call without writing it.
    if (LockCmdList().TakeFirst(cmd))
        LogWriteLn(LogIndex, LogPrefix + ".FileProcessCommand: ignore " + CommandLogHex(cmd));
    ReadMode.store(rxData);
    return VQ_No_Err;
}

// Demo devices send commands like any other device.
TVQ_Result TVQ_ReportDevice::DemoProcessCommand(std::string& errorMsg) { return BaseProcessCommand(errorMsg); }

// Each call still returns VQ_CmdIgnored; only the first call logs.
TVQ_Result TVQ_ReportDevice::NoProcessCommand(std::string& errorMsg) {
    ReadMode.store(rxData);
    errorMsg = std::string("no command function for device type ").append(DeviceTypeToString(FDevice->DeviceType()));
    LogOnce(LogPrefix + ".ProcessCommand: " + errorMsg);
    return VQ_CmdIgnored;
}

// Each call fills data with the text and returns VQ_Err_BadFormat; the log line appears once.
TVQ_Result TVQ_ReportDevice::NoFramingGetReport(std::string& data) {
    ReadMode.store(rxData);
    data =
        std::string("GetReport: no report framing for device type ").append(DeviceTypeToString(FDevice->DeviceType()));
    LogOnce(LogPrefix + "." + data);
    return VQ_Err_BadFormat;
}

} // namespace vq
