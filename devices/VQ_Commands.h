// TVQ_CommandInterpreter: decodes the device commands that reach the simulator.
//
// One command at a time is checked; an accepted command stores its arguments and
// raises a flag for what it asks. The simulator takes the flags: the settings flags at
// once when it applies the command, the answer flags (version, re-synchronisation,
// calibration and FHR reads) in its next data period.
//
// Commands known (everything else is refused with VQ_CmdIgnored and a reason text):
// - one byte: 00/05 nothing, 01 version, 02 calibration block, 0A unsupported,
//   0F re-synchronisation, 2n interval (gate index 0..13), 3n channels (0 = 24, 1..11),
//   4n mode 0..6, 50/5E/5F scrambler 0/1/2, 1x/6x/7x nothing; bit 7 is ignored (0x81
//   acts as 0x01) except for a lone 0x85;
// - 03 n: FHR block n (1..4); 10 a b c: a 24-bit value; 3F n: 12..23 channels;
//   85 23 + 32-bit address 0x7E000..0x7E200 + 128 bytes: memory write.
//
// Threads: CheckCommand and the arguments belong to the thread that sends commands
// (the simulator calls them under its own lock). Each flag is an atomic byte that the
// sending side raises and either side takes, so the simulator's generator thread may
// take the answer flags and read FHRBlock at any time.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VQ_DllCommon.h"

namespace vq {

// Interval of gate index 0..13 in ms (the 1-2-5 series).
inline constexpr std::array<int32_t, 14> CSimulIntervalMs{1,   2,   5,    10,   20,   50,    100,
                                                          200, 500, 1000, 2000, 5000, 10000, 20000};

// Bytes of one memory write and the simulated device addresses it may go to.
inline constexpr size_t CSimulMemBlockSize = 128;
inline constexpr uint32_t CSimulMemFirstAddress = 0x7E000;
inline constexpr uint32_t CSimulMemLastAddress = 0x7E200;

class TVQ_CommandInterpreter {
public:
    explicit TVQ_CommandInterpreter(int32_t logIndex);
    TVQ_CommandInterpreter(const TVQ_CommandInterpreter&) = delete;
    TVQ_CommandInterpreter& operator=(const TVQ_CommandInterpreter&) = delete;

    // True: accepted, its arguments are stored and its flag raised. False:
    // ErrorCode() is VQ_CmdIgnored, ErrorText() says why, nothing else changed. Only
    // the empty command writes a log line; the caller logs the other refusals.
    bool CheckCommand(std::string_view data);

    // ---- Takes: each returns its flag and clears it.
    bool TakeChannelsSet() { return Take(FChannelsSet); }
    bool TakeHighBitSet() { return Take(FHighBitSet); }
    bool TakeCalibRequested() { return Take(FCalibRequested); }
    bool TakeFHRRequested() { return Take(FFHRRequested); }
    bool TakeIntervalSet() { return Take(FIntervalSet); }
    bool TakeModeSet() { return Take(FModeSet); }
    bool TakeUnsupportedSet() { return Take(FUnsupportedSet); }
    bool TakeResyncRequested() { return Take(FResyncRequested); }
    bool TakeScramblerSet() { return Take(FScramblerSet); }
    bool TakeValueSet() { return Take(FValueSet); }
    bool TakeVersionRequested() { return Take(FVersionRequested); }
    bool TakeMemWritten() { return Take(FMemWritten); }

    // ---- Arguments of the last accepted command of each kind.
    TVQ_Result ErrorCode() const { return FErrorCode; } // VQ_CmdIgnored once one was refused
    const std::string& ErrorText() const { return FErrorText; }
    int32_t LogIndex() const { return FLogIndex; }
    int32_t ChannelCount() const { return FChannelCount; } // 1..24
    int32_t Value24() const { return FValue24; }
    uint8_t Mode() const { return FMode; } // 0..6
    uint8_t GateIndex() const { return FGateIndex; } // 0..13
    int32_t WaitMs() const { return FWaitMs; } // interval of GateIndex
    uint8_t Scrambler() const { return FScrambler; } // 0..2
    uint8_t FHRBlock() const { return FFHRBlock.load(std::memory_order_acquire); } // 1..4
    uint16_t MemOffset() const { return FMemOffset; } // 0..512
    const std::array<uint8_t, CSimulMemBlockSize>& MemData() const { return FMemData; }

private:
    static bool Take(std::atomic<bool>& flag) { return flag.exchange(false, std::memory_order_acq_rel); }
    static void Raise(std::atomic<bool>& flag) { flag.store(true, std::memory_order_release); }
    bool Refuse(std::string_view reason, std::string_view data);
    bool CheckOneByte(std::string_view data);
    bool CheckLonger(std::string_view data);

    TVQ_Result FErrorCode = VQ_No_Err;
    std::string FErrorText;
    int32_t FLogIndex;
    int32_t FChannelCount = 0;
    int32_t FValue24 = 0;
    uint8_t FMode = 0;
    uint8_t FGateIndex = 0;
    int32_t FWaitMs = 0;
    uint8_t FScrambler = 0;
    std::atomic<uint8_t> FFHRBlock{0};
    uint16_t FMemOffset = 0;
    std::array<uint8_t, CSimulMemBlockSize> FMemData{};

    std::atomic<bool> FChannelsSet{false};
    std::atomic<bool> FHighBitSet{false};
    std::atomic<bool> FCalibRequested{false};
    std::atomic<bool> FFHRRequested{false};
    std::atomic<bool> FIntervalSet{false};
    std::atomic<bool> FModeSet{false};
    std::atomic<bool> FUnsupportedSet{false};
    std::atomic<bool> FResyncRequested{false};
    std::atomic<bool> FScramblerSet{false};
    std::atomic<bool> FValueSet{false};
    std::atomic<bool> FVersionRequested{false};
    std::atomic<bool> FMemWritten{false};
};

} // namespace vq
