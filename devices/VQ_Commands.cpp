/*
 * Checks one command at a time for the simulator. CheckCommand splits on length: one-byte commands
 * go through CheckOneByte and longer ones through CheckLonger. An accepted command first stores
 * its arguments and then raises its flag, so a taker that sees the flag finds the arguments. A
 * refused one goes through Refuse, which sets only the error code and text.
 */
#include "devices/VQ_Commands.h"

#include <algorithm>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq {

namespace {

// 134 bytes: the two command bytes, the four address bytes and one data block.
constexpr size_t CMemWriteLength = 2 + 4 + CSimulMemBlockSize; // 85 23, address, data

uint8_t Byte(std::string_view data, size_t i) { return uint8_t(data[i]); }

} // namespace

TVQ_CommandInterpreter::TVQ_CommandInterpreter(int32_t logIndex) : FLogIndex(logIndex) {}

bool TVQ_CommandInterpreter::Refuse(std::string_view reason, std::string_view data) {
    FErrorCode = VQ_CmdIgnored;
    // The text ends up in log lines, so it uses the log's command dump (which hides
    // login bytes).
    FErrorText = std::string(reason) + CommandLogHex(data);
    return false;
}

bool TVQ_CommandInterpreter::CheckCommand(std::string_view data) {
    if (data.empty()) {
        FErrorCode = VQ_CmdIgnored;
        FErrorText = "command missing";
        LogError(FLogIndex, "TVQ_CommandInterpreter.CheckCommand: no command");
        return false;
    }
    if (data.size() == 1) return CheckOneByte(data);
    return CheckLonger(data);
}

bool TVQ_CommandInterpreter::CheckOneByte(std::string_view data) {
    uint8_t c = Byte(data, 0);
    // The counter ignores bit 7 of its one-byte commands; 0x85 alone is the start of
    // the memory write and stays what it is.
    const bool highBit = (c & 0x80) != 0 && c != 0x85;
    // Example: 0x81 becomes 0x01, raising the version flag and FHighBitSet. A lone 0x85 keeps its
    // value, finds no case in group 0 and is refused.
    if (highBit) c &= 0x7F;
    const uint8_t n = c & 0x0F;
    std::atomic<bool>* flag = nullptr;
    // Bits 4 to 6 choose the group and the low nibble n gives its argument.
    switch ((c >> 4) & 0x07) {
        case 0x0:
            switch (c) {
                case 0x00:
                case 0x05: break;
                case 0x01: flag = &FVersionRequested; break;
                case 0x02: flag = &FCalibRequested; break;
                case 0x0A: flag = &FUnsupportedSet; break;
                case 0x0F: flag = &FResyncRequested; break;
                default: return Refuse("Unknown command ", data);
            }
            break;
        case 0x2:
            // Only 14 intervals exist, so 0x2E and 0x2F are refused; 0x23 gives gate 3 and 10 ms.
            if (n >= CSimulIntervalMs.size()) return Refuse("Unknown command ", data);
            FGateIndex = n;
            FWaitMs = CSimulIntervalMs[n];
            flag = &FIntervalSet;
            break;
        case 0x3:
            if (n > 11) return Refuse("Unknown command ", data);
            // 0x30 means 24 channels; 0x3C to 0x3F are refused.
            FChannelCount = n == 0 ? 24 : n;
            flag = &FChannelsSet;
            break;
        case 0x4:
            if (n > 6) return Refuse("Unknown command ", data);
            FMode = n;
            flag = &FModeSet;
            break;
        case 0x5:
            if (c == 0x50) FScrambler = 0;
            else if (c == 0x5E) FScrambler = 1;
            else if (c == 0x5F) FScrambler = 2;
            else return Refuse("Unsupported scrambler command ", data);
            flag = &FScramblerSet;
            break;
        default: // 0x1, 0x6, 0x7: accepted, nothing to do
            break;
    }
    // Groups 1, 6 and 7 raise no command flag, but a set bit 7 is still reported.
    if (highBit) Raise(FHighBitSet);
    if (flag) Raise(*flag);
    return true;
}

bool TVQ_CommandInterpreter::CheckLonger(std::string_view data) {
    switch (Byte(data, 0)) {
        case 0x03: {
            const uint8_t block = Byte(data, 1);
            if (block < 1 || block > 4) return Refuse("Unknown command ", data);
            // The block is stored with release before the flag is raised, for the generator thread
            // that reads FHRBlock after taking FFHRRequested.
            FFHRBlock.store(block, std::memory_order_release);
            Raise(FFHRRequested);
            return true;
        }
        case 0x10:
            if (data.size() != 4) return Refuse("Unknown command ", data);
            // Bytes 2 to 4 are big-endian: 10 01 02 03 gives 0x010203 = 66051.
            FValue24 = int32_t(uint32_t(Byte(data, 1)) << 16 | uint32_t(Byte(data, 2)) << 8 | Byte(data, 3));
            Raise(FValueSet);
            return true;
        case 0x3F: {
            const uint8_t count = Byte(data, 1);
            if (count < 12 || count > 23) return Refuse("Unknown command ", data);
            FChannelCount = count;
            Raise(FChannelsSet);
            return true;
        }
        case 0x85: {
            if (Byte(data, 1) != 0x23) return Refuse("Unsupported command ", data);
            if (data.size() != CMemWriteLength) return Refuse("Unknown command ", data);
            // Example: address 0x0007E080 passes the range test and gives offset 0x80.
            const uint32_t address = uint32_t(Byte(data, 2)) << 24 | uint32_t(Byte(data, 3)) << 16 |
                                     uint32_t(Byte(data, 4)) << 8 | Byte(data, 5);
            if (address < CSimulMemFirstAddress || address > CSimulMemLastAddress)
                return Refuse("Unknown command ", data);
            FMemOffset = uint16_t(address - CSimulMemFirstAddress);
            // The data block starts after the two command bytes and four address bytes; the exact
            // length check above keeps the copy inside data.
            std::copy_n(reinterpret_cast<const uint8_t*>(data.data()) + 6, CSimulMemBlockSize, FMemData.begin());
            Raise(FMemWritten);
            return true;
        }
        default: return Refuse("Unknown command ", data);
    }
}

} // namespace vq
