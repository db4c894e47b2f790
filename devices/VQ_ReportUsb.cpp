// USB report framing of the report reader: Coldfire peers on USB (CDC, HID) and on the
// network, and binary recordings of such a stream.
//
// A frame on the wire: escape count E, length byte L (the bytes from L to the checksum
// before escaping; 0 to 3 stand for 256 to 259), the report string and an 8-bit
// checksum with 0xBC..0xBF sent as 0xBC and the value + 4, then the end byte 0xBF (0xBD
// ends a frame too). The length byte is taken as sent; only the bytes behind it are
// unescaped. L + sum(report) + checksum is 0 modulo 256; for IDs with bit 15 set (lost
// data) the counters only keep the low 7 bits of that sum at 0.
//
// The whole frame is peeked at once into reused buffers, checked, and only then
// confirmed, so a frame whose bytes have not all arrived is simply tried again by the
// next call, and a report costs no allocation once the buffers have grown. Each call
// consumes bytes, delivers a report, or finds too few bytes and waits for more: a
// broken frame always costs at least the bytes up to its fault, so garbage can never
// hold the reader in place.
//
// Log texts are Latin-1 bytes: \374 is u-umlaut, \344 a-umlaut, \xF6 o-umlaut.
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

// Bytes dropped per call while looking for the next end byte: a recording without any
// end byte must not be read into memory whole by one call.
constexpr size_t CMaxSkipPerCall = 4096;

bool IsEndByte(uint8_t b) { return b == 0xBF || b == 0xBD; }

// The escape, illegal and end bytes 0xBC to 0xBF: no byte of a frame's body stands for
// itself among them.
bool IsFrameByte(uint8_t b) { return (b & 0xFC) == 0xBC; }

// Length of the run of bytes at p (at most n) before the first of 0xBC to 0xBF; adds
// the run's bytes to sum. Looks at eight bytes at a time: a frame's body is mostly such
// a run, so the unescaping copies it whole.
size_t PlainRun(const uint8_t* p, size_t n, uint32_t& sum) {
    constexpr uint64_t CEach = 0x0101010101010101ull;
    constexpr uint64_t CEvenBytes = 0x00FF00FF00FF00FFull;
    size_t i = 0;
    // Byte sums in four 16-bit lanes; 2 x 255 a word keeps 128 words below a lane's end.
    uint64_t lanes = 0;
    auto fold = [&] {
        sum += uint32_t((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
        lanes = 0;
    };
    for (size_t words = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t t = (w ^ (0xBC * CEach)) & (0xFC * CEach); // a zero byte where 0xBC..0xBF stands
        if ((t - CEach) & ~t & (0x80 * CEach)) break;
        lanes += (w & CEvenBytes) + ((w >> 8) & CEvenBytes);
        if (++words == 128) {
            fold();
            words = 0;
        }
    }
    fold();
    for (; i < n && !IsFrameByte(p[i]); ++i) sum += p[i];
    return i;
}

} // namespace

TVQ_Result TVQ_ReportDevice::USBGetReport(std::string& data) {
    if (ReadMode.load() == rxCommand) return ProcessCommand(data);
    data.clear();
    TVQ_BaseDevice& dev = *FDevice;
    if (dev.DemoData()) {
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport umschalten auf Demodaten");
        FGetReport = &TVQ_ReportDevice::DemoGetReport;
        return DemoGetReport(data);
    }
    // A peer whose kind was not known yet when this call began may have shown itself as
    // an ESP counter since: its bytes are stored only after its kind is set, so a byte
    // peeked here is checked against the kind before anything is taken from the buffer,
    // and the ESP reader gets every byte of the stream.
    auto switchToEsp = [&] {
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport umschalten auf ESP");
        FGetReport = &TVQ_ReportDevice::GetESPReport;
        return GetESPReport(data);
    };
    if (dev.PeerType() == ptESP) return switchToEsp();

    std::string_view stage = ".USBGetReport.ignoreNextBF";
    try {
        if (ignoreNextBF && !UsbDropPendingEndByte())
            return dev.PeerType() == ptESP ? switchToEsp() : UsbEndWithoutFrame(data);

        stage = ".USBGetReport.missingBF";
        if (missingBF && !UsbSkipToEndByte()) return dev.PeerType() == ptESP ? switchToEsp() : UsbEndWithoutFrame(data);

        stage = ".USBGetReport.ESC and Len";
        if (!dev.PeekData(2, FUsbHead)) return UsbEndWithoutFrame(data);
        if (dev.PeerType() == ptESP) return switchToEsp();
        const uint8_t escapes = uint8_t(FUsbHead[0]);
        const uint8_t lengthByte = uint8_t(FUsbHead[1]);
        const int32_t length = lengthByte < 4 ? lengthByte + 256 : lengthByte;

        stage = ".USBGetReport.ReadReport";
        if (!dev.PeekData(length + escapes + 1, FUsbBlock)) return UsbEndWithoutFrame(data);
        if (FUsbBlock.compare(0, 2, FUsbHead) != 0) {
            // The ring was cleared and refilled between the two peeks: start over with
            // the next call, from what is there now.
            LogError(LogIndex, LogPrefix + ".USBGetReport.escLenStr(" + StrToHex(FUsbHead) +
                                   ") stimmt nicht mehr. Wurde Puffer gel\xF6scht? s=" + StrToHex(FUsbBlock));
            return VQ_No_Err;
        }

        stage = ".USBGetReport.checkReport";
        TVQ_Result result = VQ_No_Err;
        const size_t consumed = UsbUnescape(length, data, result);

        stage = "USBGetReport.finishReport";
        dev.ConfirmPeekedData(int32_t(consumed));
        if (result == VQ_No_Err) UsbFinishFrame(consumed, data);
        if (result == VQ_Err_BadFormatIgnore) {
            result = VQ_No_Err;
            data.clear();
        }
        SwitchToCommandModeIfQueued();
        return result;
    } catch (const std::exception& e) {
        LogException(LogIndex, LogPrefix + std::string(stage), e);
        throw;
    }
}

bool TVQ_ReportDevice::UsbDropPendingEndByte() {
    uint8_t c = 0;
    if (!FDevice->PeekChar(c) || FDevice->PeerType() == ptESP) return false;
    ignoreNextBF = false;
    if (IsEndByte(c)) {
        FDevice->ConfirmPeekedData(1);
    } else if (ReportLog.load()) {
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport.ignoreNextBF: NICHT \374berlesen=" + IntToHex(c, 2));
    }
    return true;
}

bool TVQ_ReportDevice::UsbSkipToEndByte() {
    FUsbSkipped.clear();
    bool found = false;
    uint8_t c = 0;
    while (FUsbSkipped.size() < CMaxSkipPerCall && FDevice->PeekChar(c) && FDevice->PeerType() != ptESP) {
        FDevice->ConfirmPeekedData(1);
        if (IsEndByte(c)) {
            found = true;
            break;
        }
        FUsbSkipped.push_back(char(c));
    }
    if (found) missingBF = false;
    // Only a call that dropped something says so: a host polling an empty stream
    // would otherwise fill the log with empty lines.
    if (found || !FUsbSkipped.empty())
        LogError(LogIndex, LogPrefix + ".USBGetReport.missingBF \374berlesen (" + IntStr(int64_t(FUsbSkipped.size())) +
                               "): " + StrToHex(FUsbSkipped));
    return found;
}

TVQ_Result TVQ_ReportDevice::UsbEndWithoutFrame(std::string& data) {
    const TVQ_Result result = CheckDeviceError(data);
    if (result != VQ_No_Err)
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport.DeviceError(" + std::string(ResultToStr(result)) + ")=" + data);
    SwitchToCommandModeIfQueued();
    return result;
}

size_t TVQ_ReportDevice::UsbUnescape(int32_t length, std::string& data, TVQ_Result& result) {
    const std::string_view block = FUsbBlock;
    const uint8_t* const bytes = reinterpret_cast<const uint8_t*>(block.data());
    const size_t size = block.size();
    uint32_t sum = size > 1 ? bytes[1] : 0;
    uint8_t value = 0; // the last value taken: the claimed checksum once the block is through
    bool tookLast = false; // the block's last byte was taken as a value
    data.clear();
    size_t i = 2;
    while (i < size) {
        const size_t run = PlainRun(bytes + i, size - i, sum);
        if (run > 0) {
            data.append(block.data() + i, run);
            i += run;
            value = bytes[i - 1];
            tookLast = i == size;
            continue;
        }
        if (bytes[i] == CFrameEscape) {
            // The next byte stands for its value + 4; an escape byte right behind an
            // escape byte takes its place.
            size_t next = i + 1;
            while (next < size && bytes[next] == CFrameEscape) ++next;
            if (next == size) break;
            if (IsFrameByte(bytes[next])) {
                i = next;
                continue;
            }
            value = uint8_t(bytes[next] - 4);
            data.push_back(char(value));
            sum += value;
            i = next + 1;
            tookLast = i == size;
            continue;
        }
        const size_t consumed = i + 1;
        if (bytes[i] == CFrameIllegal) {
            LogError(LogIndex, LogPrefix + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
            LogWriteLn(LogIndex, UsbFrameToHex(block.substr(0, consumed)));
            result = UsbFormatError("GetReport: received illegal $BE", false, data);
            missingBF = true;
            return consumed;
        }
        // An end byte inside the block: the frame was shorter than its header said. It
        // ends here, so the next frame starts right behind it.
        LogError(LogIndex, LogPrefix + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
        LogWriteLn(LogIndex, UsbFrameToHex(block.substr(0, consumed)));
        result = UsbFormatError("GetReport: unexpected end character received", true, data);
        return consumed;
    }
    if (!tookLast) {
        // The block ended in an escape byte: its checksum byte is missing, so it cannot
        // be a good frame.
        result = UsbChecksumError(length, sum & 0xFF, CFrameEscape, size, data);
        return size;
    }
    sum &= 0xFF;
    if (uint8_t(data[0]) & 0x80) sum &= 0x7F;
    // The ID alone takes two bytes: anything shorter is no report, whatever its sum.
    if (sum == 0 && data.size() >= 3) {
        data.pop_back();
        IgnoreNextFormatError.store(false);
        CheckTimestamps(data, 1);
        result = VQ_No_Err;
        return size;
    }
    result = UsbChecksumError(length, sum, value, size, data);
    return size;
}

TVQ_Result TVQ_ReportDevice::UsbChecksumError(int32_t length, uint32_t sum, uint8_t claimed, size_t consumed,
                                              std::string& data) {
    LogError(LogIndex, LogPrefix + ".USBGetReport.CHK error:" + " Len=" + IntStr(length) +
                           " ChkFound=" + IntToHex(sum & 0xFF, 2) + " ChkClaimed=" + IntToHex(claimed, 2));
    LogWriteLn(LogIndex, UsbFrameToHex(std::string_view(FUsbBlock).substr(0, consumed)));
    const TVQ_Result result = UsbFormatError("GetReport: CheckSum error", true, data);
    missingBF = true;
    return result;
}

TVQ_Result TVQ_ReportDevice::UsbFormatError(std::string_view text, bool ignorable, std::string& data) {
    data.clear();
    const TVQ_Result deviceError = CheckDeviceError(data);
    if (deviceError != VQ_No_Err) return deviceError;
    if (ignorable && IgnoreNextFormatError.exchange(false)) {
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport.IgnoreNextFormatError");
        return VQ_Err_BadFormatIgnore;
    }
    data.assign(text);
    return VQ_Err_BadFormat;
}

void TVQ_ReportDevice::UsbFinishFrame(size_t consumed, std::string& data) {
    TVQ_BaseDevice& dev = *FDevice;
    uint8_t next = 0;
    bool endRead = false;
    if (!dev.PeekChar(next)) {
        ignoreNextBF = true;
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport.ignoreNextBF");
    } else if (IsEndByte(next)) {
        dev.ConfirmPeekedData(1);
        endRead = true;
    } else {
        LogError(LogIndex, LogPrefix + ".USBGetReport n\344chstes Zeichen kein BF: " + IntToHex(next, 2));
    }
    // The frame as it came, for the log lines only.
    auto frameHex = [&] {
        std::string frame(std::string_view(FUsbBlock).substr(0, consumed));
        if (endRead) frame.push_back(char(next));
        return UsbFrameToHex(frame);
    };

    uint8_t userID = 255;
    if (ExtractUserID(data, userID)) dev.SetCFUserID(userID);

    bool dropped = false;
    if (ExtractFirmware(data)) {
        if (!FVersionReceived.load()) {
            dev.SetFirmwareVersionNumber(FIdentity.FirmwareVersion);
            dev.SetFFPGAVersion(FIdentity.FPGAVersion);
            // -1: this text carried no serial number; keep the one the device has.
            if (FIdentity.SerialNumber != 0x0FFFFFFF && FIdentity.SerialNumber != -1)
                dev.SetSerialNumberValue(FIdentity.SerialNumber);
            LogWriteLn(LogIndex, LogPrefix + ".USBGetReport FirmwareVersion=" + IntStr(FIdentity.FirmwareVersion) +
                                     ", Feature=" + IntToHex(FIdentity.Feature, 4) + ", Date=" + FIdentity.Date +
                                     ", FPGAVersion=" + FIdentity.FPGAVersion);
            FVersionReceived.store(true);
        } else {
            LogWriteLn(LogIndex, LogPrefix + ".USBGetReport Ignore multiple version string: " + frameHex());
            data.clear();
            dropped = true;
        }
    } else if (data.size() >= 2 && uint8_t(data[0]) == 0x79 && uint8_t(data[1]) == 0x01) {
        LogWriteLn(LogIndex, LogPrefix + ".USBGetReport 7901 -> reset cmd delay");
        dev.SetDelayNextCmdMs(0);
    }
    if (ReportLog.load() && !dropped) LogWriteLn(LogIndex, LogPrefix + std::string(15, ' ') + frameHex());
}

} // namespace vq
