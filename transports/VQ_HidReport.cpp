/*
 * Pure functions on the byte layout described in VQ_HidReport.h. HidReportHead sorts an input
 * report as short, malformed, normal or long. HidNormalData or HidLongPart then take the bytes of
 * that kind, and HidPayload splits off the count the thread reads. HidOutputBlocks frames a
 * command for sending, and HidReportDump formats a report for the duplicate check.
 */
#include "transports/VQ_HidReport.h"

#include <algorithm>

#include "core/App_Tools.h"

namespace vq {

namespace {

// Most significant byte first; callers make sure at + 4 does not pass the end.
uint32_t BigEndian32At(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

} // namespace

THidReportHead HidReportHead(std::string_view report) {
    THidReportHead head;
    const size_t g = report.size();
    // G <= 8 keeps the hkShort default with zero fields.
    if (g <= size_t(CHidLengthOverhead)) return head;
    head.UsbLen = uint8_t(report[1]);
    // 1-based G - 8 to G - 5 and G - 4 to G - 1.
    head.WritePtr = BigEndian32At(report, g - 9);
    head.ReadPtr = BigEndian32At(report, g - 5);
    // For G = 129 a usb_len of 8..126 is normal (at most 118 data bytes); 127 or more means a long
    // message.
    if (head.UsbLen < CHidLengthOverhead) head.Kind = THidReportKind::hkMalformed;
    else if (size_t(head.UsbLen) > g - 3) head.Kind = THidReportKind::hkLong;
    else head.Kind = THidReportKind::hkNormal;
    return head;
}

std::string HidNormalData(std::string_view report) {
    // Bytes from index 1, G - 10 of them: for G = 129 that is the length byte and 118 data bytes.
    // G <= 9 gives an empty string.
    if (report.size() <= size_t(CHidLengthOverhead) + 1) return std::string();
    return std::string(report.substr(1, report.size() - 10));
}

std::string HidLongPart(std::string_view report) {
    if (report.size() < 3) return std::string();
    // Only the id blank and the last byte are dropped, so the pointer bytes stay in the part.
    return std::string(report.substr(1, report.size() - 2));
}

std::string_view HidPayload(std::string_view data) {
    if (data.empty()) return std::string_view();
    // A count of 5 with only 2 bytes after it yields those 2.
    const size_t n = std::min<size_t>(uint8_t(data[0]), data.size() - 1);
    return data.substr(1, n);
}

std::string HidOutputBlocks(std::string_view command, int32_t reportSize) {
    // Only the low byte of the length is kept: a 300-byte command gets 44.
    std::string out(1, char(uint8_t(command.size() & 0xFF)));
    out.append(command);
    if (reportSize > 0) {
        const size_t size = size_t(reportSize);
        // Rounded up to whole reports: 1 + 5 bytes with reportSize 128 become 128. A reportSize of
        // 0 or less sends the bytes unpadded.
        out.resize((out.size() + size - 1) / size * size, '\0');
    }
    return out;
}

std::string HidReportDump(std::string_view report) {
    const size_t g = report.size();
    if (g <= size_t(CHidLengthOverhead) + 1) return IntStr(int64_t(g)) + "   " + StrToHex(report);
    const size_t usbLen = uint8_t(report[1]);
    const size_t area = g - 11; // data bytes a report can hold
    // usb_len less its 8 overhead bytes, 0 when below 8, capped at the G - 11 data bytes the
    // report holds (118 for G = 129).
    const size_t count = std::min(usbLen >= 8 ? usbLen - 8 : 0, area);
    const std::string_view data = report.substr(2, count);
    std::string text =
        IntStr(int64_t(g)) + "   " + StrToHex(report.substr(0, 1)) + " " + StrToHex(report.substr(1, 1)) + " ";
    if (data.size() >= 60) text += StrToHex(data.substr(0, 16)) + " ...... " + StrToHex(data.substr(data.size() - 16));
    else text += StrToHex(data);
    text += " " + StrToHex(report.substr(g - 9, 4)) + " " + StrToHex(report.substr(g - 5, 4)) + " " +
            StrToHex(report.substr(g - 1, 1));
    return text;
}

} // namespace vq
