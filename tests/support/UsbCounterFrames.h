// Test helper: what the emulated USB counters of the host tests send and are sent: time
// stamp reports in USB report frames, CDC blocks of a user slot, and command entries as the
// emulation records them. Header-only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FrameEncoder.h"

namespace vqtest {

inline std::string BigEndian32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A one-second time stamp report as a USB report frame; its line is StampLine(n).
inline std::string Stamp(uint32_t n) { return EncodeUsbReportFrame(UsbFrame{.Id = 0x7015, .Payload = BigEndian32(n)}); }
inline std::string StampLine(uint32_t n) { return "7015; " + std::to_string(n); }

// A CDC block of user slot 1 to 4 (older pointer layout: slot in bits 17-18).
inline std::string Block(uint8_t slot, const std::string& payload, uint32_t flags = 0,
                         std::optional<uint32_t> size = {}) {
    CdcBlock b;
    b.Flags = flags;
    b.WritePtr = (uint32_t(slot - 1) << 17) | 0x100;
    b.ReadPtr = 0x40;
    b.Payload = payload;
    b.Size = size;
    return EncodeCdcBlock(b);
}

// A command as the emulated counter's OUT endpoint records it: length byte, then the bytes.
inline std::string Entry(const std::string& cmd) { return std::string(1, char(cmd.size())) + cmd; }

} // namespace vqtest
