// Report reading of recorded files, TCP devices, archives and the simulator.
//
// Every framing here keeps one rule so that no byte stream can stall the reader: each
// call consumes bytes, delivers a report (or an error text), or waits for bytes that
// have not arrived yet. A call that finds garbage drops at least one byte and searches
// on. A record is consumed only when all of it is there; the tail of a record on a
// device whose port has closed can never come and is dropped with a format error, so a
// closed device does not keep the reader busy with a stale fragment.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_Report.h"

namespace vq {

namespace {

uint32_t BigEndian32(std::string_view s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// "überlesen" (skipped) in the log's Latin-1.
constexpr char CSkipped[] = "\xFC"
                            "berlesen";

// TCP record: 0x01, the line length in decimal digits, 0x02, the line.
constexpr char CTcpStart = 0x01;
constexpr char CTcpSeparator = 0x02;
constexpr int32_t CTcpHeaderPeek = 8;
// Bytes looked at per call while skipping to the next record start.
constexpr int32_t CTcpSkipPeek = 4096;

// Simulator frames start with FB FB FB FB (data) or FB FB FB FC (message).
constexpr uint32_t CDemoDataMarker = 0xFBFBFBFB;
constexpr uint32_t CDemoMessageMarker = 0xFBFBFBFC;
constexpr int32_t CDemoHeaderSize = 7;
constexpr int32_t CDemoResyncPeek = 260;

bool IsFB(char c) { return uint8_t(c) == 0xFB; }

// A frame starts with FB FB FB FB or FB FB FB FC, and the byte after the marker (the
// data header's high byte or a message ID's high byte) is never 0xFB: in a longer run
// of 0xFB the marker is its last four bytes. The first position in s where a marker
// and the byte after it are there, or npos.
size_t FindDemoMarker(std::string_view s) {
    for (size_t i = 0; i + 5 <= s.size(); ++i) {
        if (IsFB(s[i]) && IsFB(s[i + 1]) && IsFB(s[i + 2]) && (IsFB(s[i + 3]) || uint8_t(s[i + 3]) == 0xFC) &&
            !IsFB(s[i + 4]))
            return i;
    }
    return std::string_view::npos;
}

// How many of the last bytes of s may still begin a marker (at most 4).
size_t DemoMarkerTail(std::string_view s) {
    for (size_t k = std::min<size_t>(4, s.size()); k > 0; --k) {
        const std::string_view t = s.substr(s.size() - k);
        bool ok = true;
        for (size_t j = 0; j < k && ok; ++j) ok = IsFB(t[j]) || (j == 3 && uint8_t(t[j]) == 0xFC);
        if (ok) return k;
    }
    return 0;
}

} // namespace

bool TVQ_ReportDevice::PeekUpTo(int32_t minCount, int32_t maxCount, std::string& buf) {
    buf.clear();
    if (minCount < 1) minCount = 1;
    if (maxCount < minCount) maxCount = minCount;
    auto available = [this] { return int64_t(FDevice->ReceiveBuffer().GetCount()); };
    if (available() < minCount) {
        // Lets the device look at its connection (and wait, in blocking mode).
        if (!FDevice->PeekData(minCount, buf)) return false;
    }
    // Only this thread takes bytes out, so what was counted is still there; a clear by
    // a transport in between makes the peek fail, which reads as "not there".
    const int32_t n = int32_t(std::min<int64_t>(available(), maxCount));
    if (n < minCount) return false;
    return FDevice->PeekData(n, buf);
}

// ---- Binary recordings

TVQ_Result TVQ_ReportDevice::FileGetBinReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    LogWriteLn(LogIndex, LogPrefix + ".FileGetBinReport: Bin\xE4rdaten von USB oder seriell?");
    // A recording is USB data only when a try delivers a report: an empty answer
    // (garbage skipped, a frame still incomplete) proves nothing.
    TVQ_Result result = VQ_No_Err;
    bool usb = false;
    for (int attempt = 0; attempt < 2 && !usb; ++attempt) {
        // A try that found commands queued leaves command mode; the next try must read.
        ReadMode.store(rxData);
        result = USBGetReport(data);
        usb = result == VQ_No_Err && !data.empty();
    }
    if (usb) {
        LogWriteLn(LogIndex, LogPrefix + ".FileGetBinReport: Umschalten auf USB-Bin\xE4rdaten");
        FGetReport = &TVQ_ReportDevice::USBGetReport;
        SwitchToCommandModeIfQueued();
        return result;
    }
    LogWriteLn(LogIndex, LogPrefix + ".FileGetBinReport: Umschalten auf serielle Bin\xE4rdaten");
    FGetReport = &TVQ_ReportDevice::SerialGetReport;
    // The serial framing reads the recording again from its start. An end of file the
    // tries ran into belongs to them, not to the replay.
    std::string ignored;
    CheckDeviceError(ignored);
    FDevice->ResetDevice();
    if (!FDevice->PortIsOpened()) {
        // The tries read a short recording to its end and the device closed the file:
        // drop what is left and open it again from the beginning.
        TCircularBuffer& ring = FDevice->ReceiveBuffer();
        ring.Skip(ring.GetCount());
        if (!FDevice->OpenPort(ignored)) LogError(LogIndex, LogPrefix + ".FileGetBinReport: reopen failed: " + ignored);
    }
    data.clear();
    ReadMode.store(rxData);
    return SerialGetReport(data);
}

// ---- Report-line recordings

TVQ_Result TVQ_ReportDevice::FileGetTextReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    // The file device returns one line per read, whatever the count says.
    if (!FDevice->DeviceRead(1, data) || data.empty()) {
        data.clear();
        const TVQ_Result result = CheckDeviceError(data);
        if (result != VQ_No_Err)
            LogError(LogIndex, LogPrefix + ".FileGetTextReport.DeviceError(" +
                                   std::string(ResultToStr(uint8_t(result))) + ")=" + data);
        return result;
    }
    if (ExtractFirmwareVersionDateTextReport(data)) {
        FDevice->SetFirmwareVersionNumber(FIdentity.FirmwareVersion);
        if (FIdentity.SerialNumber != -1) FDevice->SetSerialNumberValue(FIdentity.SerialNumber);
        LogWriteLn(LogIndex, LogPrefix + ".FileGetTextReport FirmwareVersion=" + IntStr(FIdentity.FirmwareVersion) +
                                 ", Feature=" + IntToHex(FIdentity.Feature, 4) + ", Date=" + FIdentity.Date);
    } else {
        CheckTimestampsTextReport(data);
    }
    if (ReportLog.load()) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + data);
    // Commands for a recording stay queued: this framing never turns to command mode.
    return VQ_No_Err;
}

// ---- TCP device: one report line per record

TVQ_Result TVQ_ReportDevice::TCPGetReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    TVQ_Result result = VQ_No_Err;
    std::string& buf = FFramingScratch;
    try {
        [&] {
            if (missingBF) {
                // Skip up to the next record start.
                if (!PeekUpTo(1, CTcpSkipPeek, buf)) {
                    result = CheckDeviceError(data);
                    return;
                }
                const size_t start = buf.find(CTcpStart);
                const size_t count = start == std::string::npos ? buf.size() : start;
                if (start != std::string::npos) missingBF = false;
                FDevice->ConfirmPeekedData(int32_t(count));
                LogError(LogIndex, LogPrefix + ".TCPGetReport.missingBF " + CSkipped + " (" + IntStr(int64_t(count)) +
                                       "): " + buf.substr(0, count));
                if (missingBF) {
                    result = CheckDeviceError(data);
                    return;
                }
            }
            // A record shorter than 8 bytes is complete once its separator is there.
            if (!PeekUpTo(1, CTcpHeaderPeek, buf)) {
                result = CheckDeviceError(data);
                return;
            }
            const size_t sep = buf.find(CTcpSeparator);
            if (buf[0] == CTcpStart && sep == std::string::npos && buf.size() < size_t(CTcpHeaderPeek)) {
                result = TruncatedTail(data, "GetReport: Format error, not enough bytes: ", -1);
                return;
            }
            const std::string_view digits =
                sep == std::string::npos ? std::string_view() : std::string_view(buf).substr(1, sep - 1);
            uint32_t length = 0;
            const bool header = buf[0] == CTcpStart && sep != std::string::npos;
            if (!header || !TryDecimalToUInt32(digits, length)) {
                data = "GetReport: Format error, no TCP string: " + buf;
                result = VQ_Err_BadFormat;
                if (!header) {
                    const size_t i01 = buf.find(CTcpStart), i02 = sep;
                    LogError(LogIndex, LogPrefix + ".TCPGetReport.FormatError i01=" +
                                           IntStr(i01 == std::string::npos ? 0 : int64_t(i01) + 1) + ", i02=" +
                                           IntStr(i02 == std::string::npos ? 0 : int64_t(i02) + 1) + ", s=" + buf);
                } else {
                    LogException(LogIndex, LogPrefix + ".TCPGetReport.FormatError sub(len)=" + std::string(digits),
                                 "EConvertError", "'" + std::string(digits) + "' is not a valid integer value");
                }
                // The record start itself is dropped, so the search for the next one can
                // never land on this record again.
                missingBF = true;
                FDevice->ConfirmPeekedData(1);
                return;
            }
            const int64_t total = int64_t(sep) + 1 + length;
            if (!FDevice->PeekData(int32_t(total), buf)) {
                result = TruncatedTail(data, "GetReport: Format error, not enough bytes: ", -1);
                return;
            }
            data.assign(buf, sep + 1, length);
            FDevice->ConfirmPeekedData(int32_t(total));
            // The line is a report line: its time stamps are read as text.
            CheckTimestampsTextReport(data);
            if (ReportLog.load()) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + data);
            IgnoreNextFormatError.store(false);
        }();
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".TCPGetReport", e);
        throw;
    }
    SwitchToCommandModeIfQueued();
    return result;
}

// ---- TCP archive: a length byte n, then n bytes of a binary report, a form marker or
// (in the text form) a report line or a piece of one

TVQ_Result TVQ_ReportDevice::ArchiveGetReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    TVQ_Result result = VQ_No_Err;
    std::string& buf = FFramingScratch;
    for (;;) {
        uint8_t n = 0;
        if (!FDevice->PeekChar(n)) {
            result = CheckDeviceError(data);
            break;
        }
        if (!FDevice->PeekData(int32_t(n) + 1, buf)) {
            // Records may be split across the chunks the server sends: wait for the rest.
            result = TruncatedTail(data, "GetReport: Format error, not enough bytes. Expected: ", n);
            break;
        }
        if (ReportLog.load()) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + StrToHex(buf));
        FDevice->ConfirmPeekedData(int32_t(n) + 1);
        const std::string_view stored = std::string_view(buf).substr(1, n);
        TStoredForm form = sfColdfire;
        if (IsStoredFormMarker(stored, form)) {
            // A marker is no report: it tells how the next ones decode.
            if (form != FStreamForm)
                LogWriteLn(LogIndex, LogPrefix + ".ArchiveGetReport: stored as " + std::string(StoredFormName(form)));
            FStreamForm = form;
            FStoredText.clear();
            FStoredTextGoesOn = false;
            continue;
        }
        if (FStreamForm != sfText) {
            data.assign(stored);
            if (!data.empty()) CheckTimestamps(data, 1);
            break;
        }
        if (!FStoredTextGoesOn) FStoredText.clear();
        FStoredText.append(stored);
        FStoredTextGoesOn = n == CStoredTextPiece;
        if (FStoredTextGoesOn) continue;
        data.swap(FStoredText);
        FStoredText.clear();
        CheckTimestampsTextReport(data);
        break;
    }
    SwitchToCommandModeIfQueued();
    return result;
}

// ---- Simulator frames

TVQ_Result TVQ_ReportDevice::DemoGetReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    if (!FDevice->DemoData()) {
        LogWriteLn(LogIndex, LogPrefix + ".DemoGetReport umschalten auf CDC-Daten");
        FGetReport = &TVQ_ReportDevice::USBGetReport;
        return USBGetReport(data);
    }
    TVQ_Result result = VQ_No_Err;
    std::string& buf = FFramingScratch;
    auto deviceError = [&] {
        result = CheckDeviceError(data);
        if (result != VQ_No_Err)
            LogError(LogIndex, LogPrefix + ".DemoGetReport.DeviceError(" + std::string(ResultToStr(uint8_t(result))) +
                                   ")=" + data);
    };
    [&] {
        if (missingKennung) {
            if (!PeekUpTo(1, CDemoResyncPeek, buf)) {
                deviceError();
                return;
            }
            const size_t marker = FindDemoMarker(buf);
            // Without a marker the bytes that may still begin one stay.
            size_t drop = marker != std::string::npos ? marker : buf.size() - DemoMarkerTail(buf);
            if (marker == std::string::npos && drop == 0) {
                if (!FDevice->PortIsOpened()) drop = buf.size(); // nothing more will come
                else {
                    deviceError();
                    return;
                }
            }
            if (!FDevice->ConfirmPeekedData(int32_t(drop)))
                LogError(LogIndex, LogPrefix + ".DemoGetReport confirmPeekedData failed!");
            LogError(LogIndex, LogPrefix + ".DemoGetReport missingKennung " + CSkipped + " (" + IntStr(int64_t(drop)) +
                                   "): " + StrToHex(std::string_view(buf).substr(0, drop)));
            if (marker == std::string::npos) return;
            missingKennung = false;
        }
        if (!PeekUpTo(CDemoHeaderSize, CDemoHeaderSize, buf)) {
            if (FDevice->ReceiveBuffer().GetCount() == 0) deviceError();
            else result = TruncatedTail(data, "GetReport: Format error, not enough bytes. Expected: ", 7);
            return;
        }
        const uint32_t marker = BigEndian32(buf);
        const uint8_t count = uint8_t(buf[6]);
        if ((marker != CDemoDataMarker && marker != CDemoMessageMarker) || IsFB(buf[4])) {
            LogWriteLn(LogIndex, LogPrefix + ".DemoGetReport falsche Kennung: " + IntToHex(marker, 8));
            missingKennung = true;
            // The false start goes, so the search for the next marker begins behind it.
            FDevice->ConfirmPeekedData(1);
            result = VQ_Err_BadFormat;
            return;
        }
        const bool dataFrame = marker == CDemoDataMarker;
        const int32_t total = CDemoHeaderSize + (dataFrame ? 8 * int32_t(count) : int32_t(count));
        if (!FDevice->PeekData(total, buf)) {
            result = TruncatedTail(data, "GetReport: Format error, not enough bytes. Expected: ", total);
            return;
        }
        FDevice->ConfirmPeekedData(total);
        data.assign(buf, 4, 2);
        data.append(buf, CDemoHeaderSize, std::string::npos);
        const uint16_t id = uint16_t(uint8_t(data[0]) << 8 | uint8_t(data[1]));
        if (dataFrame) {
            CheckTimestamps(data, 1);
            if (ReportLog.load()) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + DataReportToText(buf));
            return;
        }
        if (ReportLog.load()) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + MessageReportToText(buf));
        if (id == 0x7015 || id == 0x7016) {
            CheckTimestamps(data, 1);
        } else if (id == 0x7001) {
            LogWriteLn(LogIndex, LogPrefix + ".DemoGetReport " + data.substr(2));
            // The simulated counter: model bit 0, feature bits 2 and 14.
            FIdentity.Feature = 0x4005;
            FDevice->SetHardFeature(FIdentity.Feature);
        } else if (id == 0x7902) {
            data = FDevice->Check7902Report(std::string_view(data).substr(2));
            LogWriteLn(LogIndex, LogPrefix + ".DemoGetReport -> 7902=" + data);
        }
    }();
    SwitchToCommandModeIfQueued();
    return result;
}

TVQ_Result TVQ_ReportDevice::TruncatedTail(std::string& data, std::string_view text, int64_t expected) {
    const TVQ_Result result = CheckDeviceError(data);
    if (result != VQ_No_Err || FDevice->PortIsOpened()) return result;
    // The port is closed: the rest of this record will never come.
    TCircularBuffer& ring = FDevice->ReceiveBuffer();
    const uint32_t left = ring.GetCount();
    if (left == 0) return VQ_No_Err;
    data.assign(text);
    if (expected >= 0) data += IntStr(expected);
    else data += ring.PeekAnsiString(left);
    ring.Skip(left);
    LogError(LogIndex, LogPrefix + ".GetReport: port closed, " + IntStr(left) + " bytes dropped: " + data);
    return VQ_Err_BadFormat;
}

} // namespace vq
