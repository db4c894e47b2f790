// Serial report framing of the report reader: Coldfire peers on a serial line, and
// binary recordings of such a stream.
//
// A frame on the line: length byte L (the bytes from L to the checksum before
// escaping; 0 to 3 stand for 256 to 259), the report string, a checksum byte that
// makes L + report + checksum 0 modulo 256, then the end byte 0xBD or 0xBF. Any byte
// from L to the checksum that falls in 0xBC..0xBF goes as 0xBC and the value + 4; the
// receiver subtracts 4 from whatever byte follows an 0xBC. 0xBE never comes from the
// device.
//
// Every end byte is answered with one byte: the end byte itself for a good frame, the
// end byte with bit 0 cleared for a bad one, or, when a command waits, the command's
// first byte. The device echoes each command byte; the next byte follows each echo,
// and the held-back acknowledge follows the complete echo. 1 s without any byte is
// answered with 0xBC (a negative acknowledge), so a device whose acknowledge got lost
// sends its frame again.
//
// Bytes come one at a time through the device's DeviceRead: from the port on the
// calling thread for a serial device, from the receive ring for a recording. A call
// reads until a frame ends, an error ends it, no byte is there, or CMaxBytesPerCall
// bytes were taken: every call consumes bytes, delivers a report, or finds none and
// waits for more.
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_Report.h"
#include "platform/Clock.h"

namespace vq {

namespace {

constexpr int32_t CMaxSerialFrame = 260;
// Silence after which 0xBC is sent (and, during a command, the command started again).
constexpr uint64_t CSilenceMs = 1000;
// Bytes one call takes at most, so that a flood of bytes that never end a frame hands
// the thread back to its caller now and then.
constexpr int CMaxBytesPerCall = 4096;
constexpr std::string_view CIllegalBEText = "SerialGetReport: received illegal $BE";

// Monotonic ms, never 0 (0 stands for "no byte yet").
uint64_t NowMs() {
    const uint64_t now = vq::platform::MonotonicMs();
    return now == 0 ? 1 : now;
}

std::string Hex2(uint8_t b) { return IntToHex(b, 2); }

bool WriteByte(TVQ_BaseDevice& dev, uint8_t b) {
    const char c = char(b);
    return dev.DeviceWrite(std::string_view(&c, 1));
}

// A failed acknowledge or command write: the result, the device's text (or a text of
// our own when the device gave none), the error line, and the device error cleared.
TVQ_Result WriteFailed(TVQ_ReportDevice& r, std::string& text, std::string_view line) {
    TVQ_BaseDevice& dev = r.Device();
    const TVQ_Result result = r.WriteErrorResult();
    text = dev.GetLastError();
    if (text.empty()) text = "serial write failed";
    LogError(r.LogIndex, line);
    TVQ_Result ignored = VQ_No_Err;
    std::string ignoredText;
    dev.TakeDeviceError(ignored, ignoredText);
    return result;
}

} // namespace

TVQ_Result TVQ_ReportDevice::SerialGetReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    TVQ_BaseDevice& dev = *FDevice;
    if (dev.PeerType() == ptESP) {
        LogWriteLn(LogIndex, LogPrefix + ".SerialGetReport umschalten auf ESP");
        FGetReport = &TVQ_ReportDevice::GetESPReport;
        FProcessCommand = &TVQ_ReportDevice::BaseProcessCommand;
        return GetESPReport(data);
    }
    try {
        for (int taken = 0; taken < CMaxBytesPerCall; ++taken) {
            if (!dev.DeviceRead(1, SerialByte)) return SerialSilence(data);
            const uint8_t b = uint8_t(SerialByte[0]);
            LastRxTime = NowMs();
            LogWrite(LogIndex, Hex2(b));
            if (b < 0xBC || b > 0xBF) {
                SerialStore(b);
            } else if (b == CFrameEscape) {
                EscAddend = -4;
            } else if (b == CFrameIllegal) {
                // The bytes of the frame so far stay: the frame goes on with the next byte.
                data.assign(CIllegalBEText);
                LogError(LogIndex, "### " + data);
                return VQ_Err_BadFormat;
            } else if (SerialFrame.empty()) {
                const TVQ_Result result = SerialAnswerLoneEnd(b, data);
                if (result != VQ_No_Err) return result;
            } else {
                return SerialEndOfFrame(b, data);
            }
        }
        return VQ_No_Err;
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + ".SerialGetReport", e);
        throw;
    }
}

void TVQ_ReportDevice::SerialStore(uint8_t b) {
    if (SerialFrame.empty()) {
        SerialFrame.reserve(CMaxSerialFrame);
        LenFound = 0;
    }
    ++LenFound;
    if (LenFound > CMaxSerialFrame) {
        // Said once per frame: a stream without end bytes would say it for every byte.
        if (LenFound == CMaxSerialFrame + 1)
            LogError(LogIndex, LogPrefix + ".SerialGetReport too many bytes received: " + IntStr(LenFound) +
                                   ", maximal length: " + IntStr(CMaxSerialFrame));
    } else {
        SerialFrame.push_back(char(uint8_t(b + EscAddend)));
        ChkFound = (ChkFound + b + EscAddend) & 0xFF;
    }
    EscAddend = 0;
    ChkClaimed = b;
}

void TVQ_ReportDevice::SerialDropFrame() {
    SerialFrame.clear();
    ChkFound = 0;
    EscAddend = 0;
}

TVQ_Result TVQ_ReportDevice::SerialSilence(std::string& data) {
    const TVQ_Result result = CheckDeviceError(data);
    if (result != VQ_No_Err) return result;
    const uint64_t now = NowMs();
    if (LastRxTime == 0) {
        LastRxTime = now;
        return VQ_No_Err;
    }
    if (now - LastRxTime <= CSilenceMs) return VQ_No_Err;
    SerialDropFrame();
    LastRxTime = now;
    if (!WriteByte(*FDevice, CFrameEscape)) return WriteFailed(*this, data, LogPrefix + ".SerialGetReport BC");
    LogWrite(LogIndex, "<BC>");
    return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::SerialAnswerLoneEnd(uint8_t b, std::string& data) {
    if (b == LastEOL) {
        if (!WriteByte(*FDevice, LastAckn))
            return WriteFailed(*this, data, LogPrefix + ".SerialGetReport LastEOL=" + Hex2(b));
        LogWrite(LogIndex, "{lA" + Hex2(LastAckn) + "}");
    } else {
        const uint8_t nak = uint8_t(b & 0xFE);
        if (!WriteByte(*FDevice, nak)) return WriteFailed(*this, data, LogPrefix + ".SerialGetReport OLD=" + Hex2(b));
        LogWrite(LogIndex, "{of" + Hex2(nak) + "}");
    }
    LogNewLine(LogIndex);
    return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::SerialEndOfFrame(uint8_t b, std::string& data) {
    TVQ_BaseDevice& dev = *FDevice;
    LastEOL = b;
    const int32_t first = uint8_t(SerialFrame[0]);
    const int32_t claimed = first < 4 ? first + 256 : first;
    if (LenFound != claimed || ChkFound != 0) {
        LastAckn = uint8_t(b & 0xFE);
        const int32_t chkFound = ChkFound;
        SerialDropFrame();
        if (!WriteByte(dev, LastAckn))
            return WriteFailed(*this, data, LogPrefix + ".SerialGetReport LastAckn " + Hex2(LastAckn));
        LogWrite(LogIndex, "{LA" + Hex2(LastAckn) + "}");
        LogError(LogIndex, LogPrefix + ".SerialGetReport LEN or CHK error:" + " LenFound=" + IntStr(LenFound) +
                               " LenClaimed=" + IntStr(claimed) + " ChkFound=" + IntStr(chkFound) +
                               " ChkClaimed=" + IntStr(ChkClaimed));
        return VQ_No_Err;
    }

    LastAckn = b;
    // LenFound is at least 4 here (a claimed length is never below 4): the report holds
    // its ID.
    data.assign(SerialFrame, 1, size_t(LenFound - 2));
    SerialDropFrame();

    uint8_t userID = 255;
    if (ExtractUserID(data, userID)) dev.SetCFUserID(userID);
    if (ExtractFirmware(data)) {
        dev.SetFirmwareVersionNumber(FIdentity.FirmwareVersion);
        dev.SetFFPGAVersion(FIdentity.FPGAVersion);
        if (FIdentity.SerialNumber != 0x0FFFFFFF) dev.SetSerialNumberValue(FIdentity.SerialNumber);
    }
    if (data.size() >= 2 && uint8_t(data[0]) == 0x79 && uint8_t(data[1]) == 0x01) {
        LogWriteLn(LogIndex, LogPrefix + ".SerialGetReport 7901 -> reset cmd delay");
        dev.SetDelayNextCmdMs(0);
    }
    dev.IncReceivedCount();
    CheckTimestamps(data);

    // Acknowledge, or the first byte of the oldest command in its place. The queue's
    // lock is held across taking the command and writing it.
    auto queue = LockCmdList();
    if (!queue.Empty() && dev.GetDelayNextCmdMs() == 0) {
        queue.TakeFirst(SerialCmd);
        SerialEcho.clear();
        CharCount = 1;
        if (SerialCmd.empty()) {
            LogError(LogIndex, LogPrefix + ".SerialGetReport empty command dropped");
        } else {
            ReadMode.store(rxCommand);
            LogNewLine(LogIndex);
            if (!WriteByte(dev, uint8_t(SerialCmd[0]))) {
                std::string text;
                const TVQ_Result result =
                    WriteFailed(*this, text, LogPrefix + ".SerialGetReport Cmd[1] " + StrToHex(SerialCmd));
                data = std::move(text);
                return result;
            }
            LogWrite(LogIndex, "{Cs" + Hex2(uint8_t(SerialCmd[0])) + "}");
            return VQ_No_Err;
        }
    }
    if (!WriteByte(dev, LastAckn)) {
        std::string text;
        const TVQ_Result result = WriteFailed(*this, text, LogPrefix + ".SerialGetReport LastEOL=" + Hex2(b));
        data = std::move(text);
        return result;
    }
    LogWrite(LogIndex, "{La" + Hex2(LastAckn) + "}");
    LogNewLine(LogIndex);
    return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::ProcessCommandSerial(std::string& errorMsg) {
    errorMsg.clear();
    TVQ_BaseDevice& dev = *FDevice;
    if (SerialCmd.empty()) {
        // Command mode without a command under way (set by another framing): the next
        // command goes with the next acknowledge.
        ReadMode.store(rxData);
        return VQ_No_Err;
    }
    auto failed = [&](std::string line) { return WriteFailed(*this, errorMsg, line); };
    auto charCountLine = [&] {
        return "ProcessCommandSerial CharCount=" + IntStr(CharCount) + " " + StrToHex(SerialCmd);
    };
    try {
        for (int taken = 0; taken < CMaxBytesPerCall; ++taken) {
            if (!dev.DeviceRead(1, SerialByte)) {
                const TVQ_Result result = CheckDeviceError(errorMsg);
                if (result != VQ_No_Err) return result;
                const uint64_t now = NowMs();
                if (LastRxTime == 0) LastRxTime = now;
                if (now - LastRxTime <= CSilenceMs) return VQ_No_Err;
                // No echo for a second: the byte or its echo got lost. The command starts
                // again from its first byte, as after a wrong echo.
                LastRxTime = now;
                SerialEcho.clear();
                CharCount = 1;
                LogError(LogIndex,
                         LogPrefix + ".ProcessCommandSerial no echo for 1 s -> {" + Hex2(uint8_t(SerialCmd[0])) + "}");
                if (!WriteByte(dev, uint8_t(SerialCmd[0]))) return failed(charCountLine());
                return VQ_No_Err;
            }
            const uint8_t e = uint8_t(SerialByte[0]);
            LastRxTime = NowMs();
            if (e == LastEOL) {
                // A repeated end byte; an echo that happens to equal it is dropped as well.
                LogWriteLn(LogIndex, "ProcessCommandSerial Ignore LastEOL [" + Hex2(e) + "]");
                continue;
            }
            LogWrite(LogIndex, "[" + Hex2(e) + "]");
            SerialEcho.push_back(char(e));
            if (SerialEcho.size() < SerialCmd.size()) {
                CharCount = int32_t(SerialEcho.size()) + 1;
                const uint8_t next = uint8_t(SerialCmd[size_t(CharCount - 1)]);
                LogNewLine(LogIndex);
                if (!WriteByte(dev, next)) return failed(charCountLine());
                LogWrite(LogIndex, "{cs" + Hex2(next) + "}");
                continue;
            }
            if (SerialEcho == SerialCmd) {
                ReadMode.store(rxData);
                const uint8_t first = uint8_t(SerialCmd[0]);
                if ((first & 0x80) != 0 && first != 0x85) CmdBufferCleared.store(true);
                SerialCmd.clear();
                SerialEcho.clear();
                CharCount = 1;
                if (!WriteByte(dev, LastAckn)) return failed("ProcessCommandSerial LastAckn=" + Hex2(LastAckn));
                LogWrite(LogIndex, "{la" + Hex2(LastAckn) + "}");
                LogNewLine(LogIndex);
                return VQ_No_Err;
            }
            SerialEcho.clear();
            CharCount = 1;
            LogError(LogIndex, " EchoErr->{" + Hex2(uint8_t(SerialCmd[0])) + "}");
            // Bytes already waiting are stale echoes of earlier tries (or noise). Compared
            // with the new try they would fail it again, one for one, and the exchange
            // would never settle: they are dropped before the first byte goes out again.
            int dropped = 0;
            while (taken + dropped < CMaxBytesPerCall && dev.DeviceRead(1, SerialByte)) ++dropped;
            if (dropped > 0) LogWriteLn(LogIndex, "ProcessCommandSerial dropped " + IntStr(dropped) + " waiting bytes");
            taken += dropped;
            if (!WriteByte(dev, uint8_t(SerialCmd[0]))) return failed(charCountLine());
        }
        return VQ_No_Err;
    } catch (const std::exception& ex) {
        LogException(LogIndex, LogPrefix + ".ProcessCommandSerial", ex);
        throw;
    }
}

} // namespace vq
