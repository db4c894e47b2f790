/*
 * Decides whether a device command may go out and fills reason with the refusal text. A first byte
 * of exactly 0x85 goes to Check85, which tests the second byte and the length and may set a
 * minimum firmware. Other commands are matched on their first byte with bit 7 cleared, against the
 * peer type and the hard-feature bits. The firmware test at the end can replace any verdict with a
 * firmware refusal.
 */
#include "devices/VQ_CommandAdmission.h"
#include "devices/VQ_DeviceKinds.h"

namespace vq {

namespace {

// Inclusive bounds: 0x0007FFFF passes, 0x00080000 does not.
bool InMemoryRange(uint32_t a) {
    return a <= 0x0007FFFFu || (a >= 0x20000000u && a <= 0x2000FFFFu) || (a >= 0x30000000u && a <= 0x3007FFFFu);
}

// Byte n (1-based) of the command; callers test the length first.
uint8_t B(std::string_view c, size_t n) { return uint8_t(c[n - 1]); }

// Bytes 3 to 6 as a big-endian number; callers test for length >= 6 first.
uint32_t Address(std::string_view c) {
    // Example: bytes 00 07 E0 00 give 0x0007E000.
    return uint32_t(B(c, 3)) << 24 | uint32_t(B(c, 4)) << 16 | uint32_t(B(c, 5)) << 8 | uint32_t(B(c, 6));
}

// Commands beginning with 0x85 (device tools). Sets minFirmware; returns acceptance.
bool Check85(std::string_view c, int32_t& minFirmware) {
    const size_t len = c.size();
    if (len < 2) return false;
    const uint8_t op = B(c, 2);
    auto between = [&](size_t lo, size_t hi) { return len >= lo && len <= hi; };
    switch (op) {
        case 0x10:
        case 0x11:
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
        case 0x30:
        case 0x32:
        case 0x38:
        case 0x50:
        case 0x51:
        case 0x52:
        case 0x60: return len == 2;
        case 0x12: return len == 10;
        case 0x20: return between(7, 127) && InMemoryRange(Address(c));
        // minFirmware is set before the length test, so with too old a firmware a wrong-length
        // command gets the firmware text.
        case 0x21: minFirmware = 19; return len == 14;
        case 0x22: minFirmware = 19; return between(3, 127);
        case 0x23:
            if (!between(7, 127)) return false;
            minFirmware = 62;
            // The address is tested against its own bounds instead of InMemoryRange: 0 to 0x7FF,
            // or exactly 0x7E000.
            return Address(c) <= 0x7FF || Address(c) == 0x7E000;
        case 0x39: return len == 6;
        case 0x3A:
        case 0x3B:
        case 0x3C:
        case 0x3D: return len == 10;
        case 0x3E: return between(10, 127);
        case 0x40: return len == 7 && B(c, 7) <= 0x80 && InMemoryRange(Address(c));
        case 0x41: minFirmware = 19; return len == 2;
        case 0x42: minFirmware = 45; return len == 3 && B(c, 3) == 1;
        case 0x43:
            if (len != 7) return false;
            minFirmware = 62;
            return B(c, 7) == 0x80 && Address(c) <= 0x7FF;
        case 0x44: minFirmware = 73; return len == 3;
        case 0x45: return len == 4;
        case 0x48: return len == 11 && B(c, 3) >= 1 && B(c, 3) <= 10;
        case 0x49: return len == 3 && B(c, 3) >= 1 && B(c, 3) <= 10;
        case 0x72: return len == 3;
        case 0x73: return len == 6 && Address(c) >= 0x30000000u && Address(c) <= 0x3007FFFFu;
        case 0x80: return len == 3;
        default: return false;
    }
}

} // namespace

bool CheckDeviceCommand(std::string_view c, const TCommandContext& ctx, std::string& reason, std::string& logLine) {
    // This text stays the answer when no branch below matches, for example a first byte of 0x04 or
    // 0x07.
    reason = "Ignore unknown command";
    logLine.clear();
    int32_t minFirmware = 0;
    bool accepted = false;
    const size_t len = c.size();
    const bool esp = ctx.PeerType == ptESP;
    // Both bits must be set: 0x2001 qualifies, 0x0001 alone does not.
    const bool bits0and13 = (ctx.HardFeature & 0x2001) == 0x2001;
    const bool bit2 = (ctx.HardFeature & 0x0004) != 0;
    if (len == 0) return false;

    if (B(c, 1) == 0x85) {
        // A serial-port device kind behind a Coldfire peer refuses every 0x85 command before its
        // bytes are checked.
        if (DeviceKind(ctx.DeviceType).IsSerialPort && ctx.PeerType == ptColdfire) {
            reason = "Serial connection: Command not supported";
            return false;
        }
        reason = "Ignore invalid command";
        accepted = Check85(c, minFirmware);
    } else {
        // Bit 7 is ignored, so 0x81 is matched as 0x01; 0x85 itself never gets here, since the
        // branch above catches it.
        const uint8_t op = B(c, 1) & 0x7F;
        // Refusal for a failed length or byte test; peer, feature and mode failures keep "unknown".
        auto lengthTest = [&](bool ok) {
            if (!ok) reason = "Ignore invalid command";
            return ok;
        };
        auto espRefusal = [&] {
            reason = "ZUB2: Command not supported";
            logLine = ".SendCommand ZUB2: Command not supported";
            return false;
        };
        if (op <= 0x01 || op == 0x0A || op == 0x0F) {
            accepted = lengthTest(len == 1);
        } else if (op == 0x02 || op == 0x05) {
            accepted = esp ? espRefusal() : lengthTest(len == 1);
        } else if (op == 0x03) {
            accepted = esp ? espRefusal() : lengthTest(len == 2 && B(c, 2) >= 1 && B(c, 2) <= 4);
        } else if (op == 0x08 || op == 0x09 || (op >= 0x0B && op <= 0x0D) || (op >= 0x15 && op <= 0x1F) || op == 0x47) {
            accepted = bits0and13 && lengthTest(len == 1);
        } else if (op == 0x0E) {
            accepted = (bits0and13 || esp) && lengthTest(len == 1);
        } else if (op == 0x10) {
            size_t n = 0;
            // A zero feature word on a kind whose ReplaysRecording is set, or bit 2, means 4
            // bytes; otherwise bits 0 and 13 mean 1 byte. With none of these n stays 0 and the
            // command is refused as unknown.
            if (ctx.HardFeature == 0 && DeviceKind(ctx.DeviceType).ReplaysRecording) n = 4;
            else if (bit2) n = 4;
            else if (bits0and13) n = 1;
            accepted = n != 0 && lengthTest(len == n);
        } else if (op >= 0x11 && op <= 0x14) {
            accepted = (bit2 || bits0and13) && lengthTest(len == 1);
        } else if ((op >= 0x20 && op <= 0x2D) || (op >= 0x30 && op <= 0x3B) || (op >= 0x40 && op <= 0x45) ||
                   (op >= 0x50 && op <= 0x5F)) {
            accepted = lengthTest(len == 1);
        } else if (op == 0x3F) {
            accepted = lengthTest(len == 2 && B(c, 2) >= 0x0C && B(c, 2) <= 0x17);
        } else if (op == 0x46) {
            if (!ctx.RawMode) {
                reason = "Mode raw data not supported";
                logLine = ".SendCommand: Mode raw data not supported";
                accepted = false;
            } else {
                accepted = lengthTest(len == 1);
            }
        } else if (op == 0x60) {
            // This is set for every peer, so for a non-ESP peer the firmware test below may still
            // replace the unknown-command text.
            minFirmware = 114;
            accepted = esp && lengthTest(len == 5);
        }
    }
    // FirmwareVersion 0 skips the test, while -1 (unknown) is below every minimum and refuses.
    // Example: minimum 62 and firmware 45 give "Command not supported, Firmware < 62", even for a
    // command already accepted.
    if (minFirmware != 0 && ctx.FirmwareVersion != 0 && ctx.FirmwareVersion < minFirmware) {
        reason = "Command not supported, Firmware < " + std::to_string(minFirmware);
        return false;
    }
    return accepted;
}

} // namespace vq
