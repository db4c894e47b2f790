// The report layout of the HID counters, as pure functions.
//
// An input report as TVQ_LibUsbDeviceHID::Read delivers it holds G bytes (129 for a whole
// report): a blank standing for the report id, usb_len (the number of data bytes + 8), the
// data, the device buffer's WritePtr and ReadPtr (4 bytes each, big-endian) and one last
// byte. A whole report has room for 118 data bytes; a usb_len above G - 3 announces data that
// continues in the following reports (a long message).
//
// Output: a command goes out as one length byte (its length modulo 256), the command and
// zero bytes up to a whole number of output reports.
//
// Nothing here reads past the bytes it is given.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// The 8 bytes of usb_len that are no data: the length byte's own count, the two pointers
// and the last byte, less the id placeholder.
constexpr int32_t CHidLengthOverhead = 8;

enum class THidReportKind : uint8_t {
    hkShort, // G <= 8: no room for the pointers
    hkMalformed, // usb_len below 8: no data count can be taken from it
    hkNormal, // the data lies within this report
    hkLong, // the data continues in the following reports
};

struct THidReportHead {
    THidReportKind Kind = THidReportKind::hkShort;
    uint8_t UsbLen = 0;
    uint32_t WritePtr = 0;
    uint32_t ReadPtr = 0;
};

// Reads usb_len and the two pointers of a report of report.size() bytes.
THidReportHead HidReportHead(std::string_view report);

// A normal report's length byte and data area (1-based bytes 2 to G - 9).
std::string HidNormalData(std::string_view report);
// A long message's part of one report: 1-based bytes 2 to G - 1.
std::string HidLongPart(std::string_view report);

// The data a read hands on: data[0] is the count, the bytes follow. A count beyond the
// bytes present is cut to them.
std::string_view HidPayload(std::string_view data);

// One command as whole output reports of reportSize bytes each.
std::string HidOutputBlocks(std::string_view command, int32_t reportSize);

// The summary of one report for the duplicate check: G, "   ", the first two bytes, the
// data bytes (the first and last 16 around " ...... " from 60 on), the WritePtr, ReadPtr and
// last byte, all in hex.
std::string HidReportDump(std::string_view report);

} // namespace vq
