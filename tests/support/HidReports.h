// Test helper: input reports as the HID counters send them (128 bytes on the wire: usb_len,
// 118 bytes of data area, WritePtr and ReadPtr big-endian, one last byte) and the output
// reports a command becomes. Header-only.
#pragma once
#include <cstdint>
#include <string>

namespace vqtest {

inline std::string HidBigEndian32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// One input report carrying data (at most 118 bytes); usbLen overrides data size + 8.
inline std::string HidInputReport(const std::string& data, uint32_t writePtr, uint32_t readPtr, int usbLen = -1,
                                  char last = '\x5A') {
    std::string r(1, char(usbLen >= 0 ? usbLen : int(data.size()) + 8));
    r += data.substr(0, 118);
    r.resize(119, '\0');
    r += HidBigEndian32(writePtr) + HidBigEndian32(readPtr);
    r += last;
    return r;
}

// The output reports of one command: length byte, command, zeros up to whole 128-byte blocks.
inline std::string HidOutputReports(const std::string& cmd) {
    std::string out(1, char(cmd.size() & 0xFF));
    out += cmd;
    out.resize((out.size() + 127) / 128 * 128, '\0');
    return out;
}

} // namespace vqtest
