// Report reading of ESP peers: one transmit-report frame per call, turned into the
// older two-byte-headed report form. On the way the FPGA time of the data frames is
// checked for gaps, the version report is rebuilt as text, time stamps that older
// firmware does not send are made up, a device that stops measuring is reported, and
// the device time is kept. Reports that must follow the one returned wait in
// FSavedReports and are handed out first by the next calls.
//
// Reports deferred by a call always keep their order behind the one returned: a
// report that this call holds back goes in front of the reports it saved before, so an
// FPGA time error stays ahead of the measurement it concerns.
#include <array>
#include <charconv>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_DeviceInfoList.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_TransmitReport.h"

namespace vq {

namespace {

// FPGA time runs from 0 to 19,999 ms and wraps.
constexpr int32_t CFPGATimeWrap = 20000;
// A heartbeat raises the missing-data alarm after this long without data and time stamp.
constexpr int64_t CHeartbeatAlarmMs = 5000;
// Bytes looked at per call when searching for the next frame start.
constexpr int32_t CResyncPeek = 4096;

// The frame in the older report form. Data reports and counter frames (the steady
// stream) are written into out in place, reusing its capacity; the rest goes through
// the record's own conversion.
void ToOldForm(const TTransmitReport& f, bool flag, std::string& out) {
    if (f.IsDataReport()) {
        const uint8_t second = uint8_t(f.GetScrambler(flag) * 16 | (flag ? f.GetFlagsField() * 64 : 0));
        out.clear();
        out.push_back(char(f.Type));
        out.push_back(char(second));
        out.append(reinterpret_cast<const char*>(f.Values.data()), f.ValuesSize());
        return;
    }
    if (f.IsCounter100ms()) {
        out.assign(
            {char(0x70), char(0x16), char(f.Flags >> 24), char(f.Flags >> 16), char(f.Flags >> 8), char(f.Flags)});
        return;
    }
    out = f.ToOldMessageBytes(flag);
}

std::string FPGATimeErrorText(int32_t expected, int32_t found) {
    return "FPGA time Error, expected=" + IntStr(expected) + " found=" + IntStr(found);
}

} // namespace

TVQ_Result TVQ_ReportDevice::GetESPReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    if (FDevice->DemoData()) {
        LogWriteLn(LogIndex, LogPrefix + ".GetESPReport umschalten auf Demodaten");
        FGetReport = &TVQ_ReportDevice::DemoGetReport;
        return DemoGetReport(data);
    }
    if (TakeSavedESPReport(data)) return VQ_No_Err;
    TTransmitReport frame;
    TVQ_Result result = VQ_No_Err;
    if (!ReadESPFrame(frame, data, result)) return result;
    try {
        if (!TakeESPFrameByKind(frame, data, result)) return result;
        PutRecoveryNoticeFirst(data, result);
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + "GetESPReport.finishReport", e);
        throw;
    }
    SwitchToCommandModeIfQueued();
    return result;
}

bool TVQ_ReportDevice::TakeSavedESPReport(std::string& data) {
    if (FSavedReports.empty()) return false;
    // Swapped, not copied: the caller's buffer goes back into circulation.
    data.swap(FSavedReports.front());
    FSavedReports.pop_front();
    if (FDevice->LowLevelLog()) LogWriteLn(LogIndex, LogPrefix + ".GetESPReport saved data=" + StrToHex(data));
    return true;
}

bool TVQ_ReportDevice::ReadESPFrame(TTransmitReport& frame, std::string& data, TVQ_Result& result) {
    TVQ_BaseDevice& device = *FDevice;
    std::string& buf = FFramingScratch;
    try {
        if (!device.PeekAnsi(int32_t(TTransmitReport::HeaderSize), buf)) {
            if (!DropESPTailOfClosedPort(int32_t(TTransmitReport::HeaderSize), data, result))
                result = ESPFrameIncomplete(nullptr, data);
            return false;
        }
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".GetESPReport.Read tReport-Header failed", e);
        throw;
    }
    try {
        if (!frame.FromBytes(buf, true)) {
            result = SkipToNextESPMagic(frame, data);
            return false;
        }
        const int32_t frameSize = int32_t(frame.FrameSize());
        if (!device.DeviceReadAnsi(frameSize, buf)) {
            if (!DropESPTailOfClosedPort(frameSize, data, result)) result = ESPFrameIncomplete(&frame, data);
            return false;
        }
        frame.FromBytes(buf);
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".GetESPReport.Read TransmitReport failed", e);
        throw;
    }
    return true;
}

TVQ_Result TVQ_ReportDevice::ESPFrameIncomplete(const TTransmitReport* header, std::string& data) {
    const TVQ_Result result = CheckDeviceError(data);
    if (result != VQ_No_Err) {
        LogError(LogIndex, LogPrefix + ".GetESPReport.Header DeviceError(" + std::string(ResultToStr(uint8_t(result))) +
                               ")=" + data);
        if (result == VQ_Err_ReceiveBufferOverflow) FTime.LastFPGATime = -1;
        if (result == VQ_DeviceNotConnected) {
            FTime.LastFPGATime = -1;
            FTime.FirstHeaderTick = 0;
            FTime.LastTimestampTick = 0;
            FTime.LastMeasurementTick = 0;
        }
    }
    if (header) LogError(LogIndex, LogPrefix + ".GetESPReport Header=" + header->HeaderToStr(FDevice->FlagVersion()));
    SwitchToCommandModeIfQueued();
    return result;
}

bool TVQ_ReportDevice::DropESPTailOfClosedPort(int32_t expected, std::string& data, TVQ_Result& result) {
    // The rest of a frame on a closed port will never come: dropped with a format error.
    TVQ_BaseDevice& device = *FDevice;
    if (device.PortIsOpened() || device.GetDeviceError() != VQ_No_Err || device.ReceiveBuffer().GetCount() == 0)
        return false;
    result = TruncatedTail(data, "GetReport: Format error, not enough bytes. Expected: ", expected);
    SwitchToCommandModeIfQueued();
    return true;
}

TVQ_Result TVQ_ReportDevice::SkipToNextESPMagic(const TTransmitReport& frame, std::string& data) {
    // Not a frame start (the transports write whole frames, so this is a fault of the
    // stream): skip to the next magic behind this position.
    std::string& buf = FFramingScratch;
    const std::string header = StrToHex(buf);
    const std::string reason = frame.HasMagic() ? "ValueCount=" + IntStr(frame.ValueCount) : std::string("no magic");
    // Fails only when a transport cleared the ring in between: nothing to skip.
    if (!PeekUpTo(int32_t(TTransmitReport::HeaderSize), CResyncPeek, buf)) return ESPFrameIncomplete(nullptr, data);
    const size_t next = buf.find(TTransmitReport::CMagic, 1);
    // Without a magic the last 3 bytes stay: they may begin one.
    const size_t drop = next != std::string::npos ? next : buf.size() - (TTransmitReport::CMagic.size() - 1);
    FDevice->ConfirmPeekedData(int32_t(drop));
    FTime.LastFPGATime = -1;
    data = "GetReport: Format error, no ESP frame: " + header;
    LogError(LogIndex, LogPrefix + ".GetESPReport.FormatError " + reason + ", " + IntStr(int64_t(drop)) +
                           " bytes skipped, Header=" + header);
    SwitchToCommandModeIfQueued();
    return VQ_Err_BadFormat;
}

bool TVQ_ReportDevice::TakeESPFrameByKind(const TTransmitReport& frame, std::string& data, TVQ_Result& result) {
    const int64_t now = int64_t(GetTickMs());
    if (FTime.FirstHeaderTick == 0) FTime.FirstHeaderTick = now;
    const bool flag = FDevice->FlagVersion();
    if (FDevice->LowLevelLog()) LogWriteLn(LogIndex, LogPrefix + ".GetESPReport " + frame.ToStr(flag));
    ToOldForm(frame, flag, data);
    if (frame.IsCounter100ms()) {
        TakeESPCounterFrame(frame, data, now);
    } else if (frame.IsDataReport()) {
        return TakeESPDataFrame(frame, data, now, result);
    } else if (frame.IsMessage() && frame.Info == 0x7001) {
        return TakeESPVersionFrame(data);
    } else if (frame.IsMessage()) {
        RestartESPTimeOnMessage(frame.Info);
    } else if (frame.IsTypeBrace()) {
        RaiseESPHeartbeatAlarm(data, now);
    }
    return true;
}

void TVQ_ReportDevice::HoldBackReport(std::string& report) {
    // A report this call holds back goes ahead of those it saved before.
    FSavedReports.push_front(std::move(report));
}

void TVQ_ReportDevice::TakeESPCounterFrame(const TTransmitReport& frame, std::string& data, int64_t now) {
    const int32_t fpgaTime = frame.Info;
    FTime.Counter100ms = frame.Flags;
    FDeviceMs.store(int64_t(FTime.Counter100ms) * 100 + fpgaTime % 100);
    FTime.FPGAoffset = (fpgaTime / 100) * 100;
    if (fpgaTime % 100 == 0) {
        if (FDevice->LowLevelLog())
            LogWriteLn(LogIndex, LogPrefix + ".GetESPReport timestamp:" + " FPGAoffset=" + IntStr(FTime.FPGAoffset) +
                                     " 100msCount=" + IntStr(FTime.Counter100ms) +
                                     " FDeviceMs=" + IntStr(FDeviceMs.load()));
        if (FTime.LastTimestampTick == 0 && FDeviceMs.load() == 0) {
            FTime.CounterZeroSeen = true;
        } else {
            FTime.LastTimestampTick = now;
            FTime.HeartbeatReported = false;
        }
    } else {
        LogWriteLn(LogIndex,
                   LogPrefix + ".GetESPReport ersten timestamp ignorieren:" + " FPGAtime=" + IntStr(fpgaTime) +
                       " 100msCount=" + IntStr(FTime.Counter100ms) + " FDeviceMs=" + IntStr(FDeviceMs.load()));
        data.clear();
        FTime.LastFPGATime = -1;
    }
}

bool TVQ_ReportDevice::TakeESPDataFrame(const TTransmitReport& frame, std::string& data, int64_t now,
                                        TVQ_Result& result) {
    if (FIdentity.VersionString.empty()) {
        // Without the version the time checks have no firmware to go by; the
        // measurement is dropped, and a waiting version command still goes out.
        LogWriteLn(LogIndex, LogPrefix + ".GetESPReport no version string -> ignore measurement");
        data.clear();
        SwitchToCommandModeIfQueued();
        return false;
    }
    FTime.LastMeasurementTick = now;
    FTime.HeartbeatReported = false;
    if (FTime.LastModeRate == 255) FTime.LastModeRate = frame.Type;
    if (FTime.LastModeRate != frame.Type) {
        LogWriteLn(LogIndex, LogPrefix + ".GetESPReport ModeRate changed" + " old=" + IntToHex(FTime.LastModeRate, 2) +
                                 " new=" + IntToHex(frame.Type, 2));
        FTime.LastFPGATime = -1;
        FTime.LastModeRate = frame.Type;
    }
    const int32_t interval = frame.GetModeRateInterval();
    if (FTime.ZUBMeasIntervalEnd && FIdentity.FirmwareVersion < 114) FTime.Counter100ms = frame.Flags;
    // Mode 6 at 1 ms stamps its frames one ms late.
    int32_t t = frame.Info;
    if (frame.Type == 0x60) t = t == 0 ? CFPGATimeWrap - 1 : t - 1;
    // Mode-rate indices 14 and 15 have no interval: no sequence to check.
    if (interval > 0) {
        CheckESPStartTime(t, interval, data);
        CheckESPTimeSequence(t, interval, data);
        if (FIdentity.FirmwareVersion < 114 && interval <= 100) result = AddESPSyntheticTimestamp(t, data);
    }
    if (FDeviceMs.load() >= 0) FDeviceMs.store(int64_t(FTime.Counter100ms) * 100 + t % 100);
    if (frame.Flags != 0)
        LogWriteLn(LogIndex, LogPrefix + ".GetESPReport Flags=" + IntToHex(frame.Flags, 8) + " Data=" + StrToHex(data));
    return true;
}

void TVQ_ReportDevice::CheckESPStartTime(int32_t t, int32_t interval, std::string& data) {
    const int32_t rest = t % interval;
    const bool endsInterval = FTime.ZUBMeasIntervalEnd ? (t + 1) % interval == 0 : rest == 0;
    if (FTime.LastFPGATime != -1 || endsInterval) return;
    FSavedReports.push_back(data);
    const std::string text = FPGATimeErrorText(t - rest, t);
    data.assign("\x7F\xF4", 2);
    data += text;
    LogError(LogIndex, LogPrefix + ".GetESPReport falscher Startwert: " + text + " ms=" + IntStr(interval) +
                           " aInt=" + IntStr(rest));
}

void TVQ_ReportDevice::CheckESPTimeSequence(int32_t t, int32_t interval, std::string& data) {
    if (FTime.LastFPGATime == -1) {
        FTime.LastFPGATime = t;
        return;
    }
    const int32_t expected = (FTime.LastFPGATime + interval) % CFPGATimeWrap;
    if (t != expected) {
        FSavedReports.push_back(data);
        const std::string text = FPGATimeErrorText(expected, t);
        data.assign("\x7F\xF4", 2);
        data += text;
        LogError(LogIndex, LogPrefix + ".GetESPReport: " + text);
    }
    FTime.LastFPGATime = t;
}

TVQ_Result TVQ_ReportDevice::AddESPSyntheticTimestamp(int32_t t, std::string& data) {
    TVQ_BaseDevice& device = *FDevice;
    if (!FTime.ZUBMeasIntervalEnd) {
        int32_t d = t - FTime.FPGAoffset;
        if (d < 0) d += CFPGATimeWrap;
        FTime.Counter100ms += uint32_t(d / 100);
        FTime.FPGAoffset = (t / 100) * 100;
        if (t % 100 != 0) return VQ_No_Err;
        std::string stamp = TTransmitReport::TimestampMessageBytes(FTime.Counter100ms);
        if (device.LowLevelLog())
            LogWriteLn(LogIndex, LogPrefix + ".GetESPReport create VQtimestampReport=" + StrToHex(stamp));
        HoldBackReport(data);
        if (device.GetDeviceError() == VQ_No_Err_Recovered) {
            HoldBackReport(stamp);
            return CheckDeviceError(data);
        }
        data.swap(stamp);
        return VQ_No_Err;
    }
    if ((t + 1) % 100 != 0) return VQ_No_Err;
    std::string stamp = TTransmitReport::TimestampMessageBytes(FTime.Counter100ms + 1);
    if (device.GetDeviceError() == VQ_No_Err_Recovered) {
        HoldBackReport(data);
        FSavedReports.push_back(std::move(stamp));
        return CheckDeviceError(data);
    }
    FSavedReports.push_back(std::move(stamp));
    return VQ_No_Err;
}

bool TVQ_ReportDevice::TakeESPVersionFrame(std::string& data) {
    TVQ_BaseDevice& device = *FDevice;
    {
        auto queue = LockCmdList();
        std::string first;
        if (queue.TakeFirst(first)) {
            if (IsVersionCommand(first))
                LogWriteLn(LogIndex, LogPrefix + ".GetESPReport version received -> delete version cmd");
            else queue.PushFront(std::move(first));
        }
    }
    if (FVersionReceived.load()) {
        if (device.LowLevelLog())
            LogWriteLn(LogIndex, LogPrefix + ".GetESPReport Ignore multiple version string: " + StrToHex(data));
        data.clear();
        return true;
    }
    if (!ESPExtractFirmware(data)) {
        LogError(LogIndex, LogPrefix + ".GetESPReport invalid version string -> send cmd");
        {
            auto queue = LockCmdList(); // no host command may slip in between
            if (!device.DeviceWrite(std::string_view("\x01", 1)))
                LogError(LogIndex, LogPrefix + ".GetESPReport: version cmd failed");
        }
        return false;
    }
    if (FIdentity.UserID != 255) device.SetCFUserID(FIdentity.UserID);
    device.SetESPFirmwareVersion(FIdentity.Major, FIdentity.Minor);
    device.SetFirmwareVersionNumber(FIdentity.FirmwareVersion);
    LogWriteLn(LogIndex, LogPrefix + ".GetESPReport version string -> FlagVersion=" +
                             std::string(BoolToStr(device.FlagVersion())));
    FTime.ZUBMeasIntervalEnd = FIdentity.FirmwareVersion > 110;
    if (FTime.ZUBMeasIntervalEnd)
        LogWriteLn(LogIndex, LogPrefix + ".GetESPReport version string -> FZUBMeasIntervalEnd");
    if (!FIdentity.FPGAVersion.empty()) device.SetFFPGAVersion(FIdentity.FPGAVersion);
    if (FIdentity.SerialNumber != -1) {
        device.SetSerialNumberValue(FIdentity.SerialNumber);
        if (TVQ_DeviceInfoList* list = ProcessDeviceInfoList()) {
            LogWriteLn(LogIndex, LogPrefix + ".GetESPReport add DeviceInfo");
            if (auto info = device.CreateDeviceInfo()) list->AddOrMerge(std::move(info));
        }
    }
    const std::string serial = IntToHex(uint32_t(FIdentity.SerialNumber), 8);
    LogWriteLn(LogIndex, LogPrefix + ".GetESPReport" + " FirmwareVersion=" + IntStr(FIdentity.Major) + "." +
                             IntStr(FIdentity.Minor) + " -> " + IntStr(FIdentity.FirmwareVersion) +
                             " Date=" + FIdentity.Date + " Feature=" + IntToHex(FIdentity.Feature, 4) +
                             " FPGAVersion=" + FIdentity.FPGAVersion + " SerialNumber=0x" + serial +
                             " IP=" + FIdentity.IP + " User-ID=" + IntStr(FIdentity.UserID));
    FVersionReceived.store(true);
    data.assign("\x70\x01", 2);
    data += "VERSION " + FIdentity.HardFeatureText + " / # " + serial + " User " + IntStr(FIdentity.UserID) + " / " +
            FIdentity.FWText + " /" + " HW: " + FIdentity.FPGAVersion + " /" + " IP: " + FIdentity.IP;
    return true;
}

void TVQ_ReportDevice::RestartESPTimeOnMessage(uint16_t id) {
    switch (id) {
        case 0x7020:
        case 0x7022:
        case 0x7F51:
        case 0x7FF2: FTime.LastFPGATime = -1; break;
        case 0x7FF8:
            FTime.LastFPGATime = -1;
            FTime.RefClockError = false;
            break;
        case 0x7FF9:
            FTime.LastFPGATime = -1;
            FTime.RefClockError = true;
            break;
        default: break;
    }
}

void TVQ_ReportDevice::RaiseESPHeartbeatAlarm(std::string& data, int64_t now) {
    if (FTime.HeartbeatReported || FTime.RefClockError) return;
    const bool alarm =
        FTime.LastTimestampTick == 0 && FTime.LastMeasurementTick == 0
            ? now - FTime.FirstHeaderTick > CHeartbeatAlarmMs
            : now - FTime.LastTimestampTick > CHeartbeatAlarmMs && now - FTime.LastMeasurementTick > CHeartbeatAlarmMs;
    if (!alarm) return;
    LogError(LogIndex, LogPrefix + ".GetESPReport.Heartbeat: no measurement/timestamp received -> 7FF7");
    FSavedReports.push_back(data);
    const char* text = FTime.CounterZeroSeen ? "Device does not send measurement data: Please check reference "
                                               "clock and re-power!"
                                             : "Device does not send measurement data: Please check reference!";
    data.assign("\x7F\xF7", 2);
    data += text;
    LogWriteLn(LogIndex, LogPrefix + ".GetESPReport: " + text);
    FTime.HeartbeatReported = true;
    FTime.FirstHeaderTick = 0;
    FTime.LastTimestampTick = 0;
    FTime.LastMeasurementTick = 0;
}

void TVQ_ReportDevice::PutRecoveryNoticeFirst(std::string& data, TVQ_Result& result) {
    if (result != VQ_No_Err || FDevice->GetDeviceError() != VQ_No_Err_Recovered) return;
    // The recovery notice comes first, the report next.
    if (!data.empty()) HoldBackReport(data);
    result = CheckDeviceError(data);
}

} // namespace vq
