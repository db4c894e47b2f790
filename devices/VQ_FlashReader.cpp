/*
 * Reads one flash block of a device and keeps its serial number, advancing one state per Step call
 * under FLock. Status 0 sends the read command, status 1 takes the answer, status 2 waits for the
 * answer and status 3 ends the read. Send clears the tools ring, the serial-number flag and the
 * last text, and stamps FStart before it writes. Take keeps the last whole 76-byte block from the
 * tools ring, then stores that block and the serial number it holds. A failed send, a late answer
 * or a short answer puts the status back to 0, so the next Step sends the command again.
 */
#include "devices/VQ_FlashReader.h"

#include <array>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"

namespace vq {

namespace {

constexpr uint32_t CFlashBlock1Addr = 0x7F000;
constexpr size_t CFlashSerialPos = 48; // bytes 49 to 52, counted from 1
// Limit for status 2, counted from FStart, which Send sets just before the write.
constexpr uint64_t CFlashWaitMs = 1000;

} // namespace

std::string TVQ_FlashReader::FlashText() const {
    vq::platform::TLockGuard g(FLock);
    return FFlashText;
}

void TVQ_FlashReader::Step(TVQ_BaseDevice& device) {
    const int32_t logIndex = device.LogIndex;
    vq::platform::TLockGuard lock(FLock);
    LogWriteLn(logIndex, "TVQ_BaseDevice.ReadFlash status=" + IntStr(FStatus.load()));
    switch (FStatus.load()) {
        case 0: Send(device); break;
        case 1: Take(device); break;
        case 2: {
            LogWriteLn(logIndex, "TVQ_BaseDevice.ReadFlash wait for Amount=" + IntStr(CBlockSize));
            const uint32_t amount = device.ToolsBuffer().GetCount();
            // A whole block has arrived, so it is taken in this same step instead of on the next
            // call.
            if (amount >= CBlockSize) {
                FStatus.store(1);
                Take(device);
            } else if (MsSinceTick(uint64_t(FStart.load())) < CFlashWaitMs) {
                LogError(logIndex, "TVQ_BaseDevice.ReadFlash wait again, Amount=" + IntStr(amount));
            } else {
                LogError(logIndex, "TVQ_BaseDevice.ReadFlash wait Failed Amount=" + IntStr(amount) +
                                       ", requested=" + IntStr(CBlockSize));
                // Back to 0: the next Step sends the command again.
                FStatus.store(0);
            }
            break;
        }
        // Status 3 is final here: later steps only log.
        default: break; // 3: done
    }
    LogWriteLn(logIndex, "TVQ_BaseDevice.ReadFlash END status=" + IntStr(FStatus.load()));
}

void TVQ_FlashReader::Send(TVQ_BaseDevice& device) {
    device.ToolsBuffer().Clear();
    device.ToolsBuffer().CheckBufferCleared();
    device.Identity().ClearSerialNumberSet();
    FFlashText.clear();
    FAmount.store(CBlockSize);
    FStatus.store(1);
    std::string cmd = "\x85@";
    // Address bytes most significant first: 0x7F000 gives 00 07 F0 00.
    for (int shift = 24; shift >= 0; shift -= 8) cmd.push_back(char(uint8_t(CFlashBlock1Addr >> shift)));
    cmd.push_back(char(CBlockSize));
    LogWriteLn(device.LogIndex, "{" + CommandLogHex(cmd) + "}");
    // Taken before the write: the answer may come back before DeviceWrite returns.
    FStart.store(int64_t(GetTickMs()));
    // Written without the lock: a transport's write may take its own locks, and its
    // receive path steps the reader while holding them.
    FLock.unlock();
    const bool ok = device.DeviceWrite(cmd);
    // Taken again before any state changes, so that Send returns holding FLock as its caller's
    // guard expects.
    FLock.lock();
    if (!ok) {
        FStatus.store(0);
        LogError(device.LogIndex, std::string("TVQ_BaseDevice.ReadFlash Block1 failed: ErrorCode=")
                                      .append(ResultToStr(device.GetDeviceError())));
    }
}

void TVQ_FlashReader::Take(TVQ_BaseDevice& device) {
    TCircularBuffer& tools = device.ToolsBuffer();
    const uint32_t amount = tools.GetCount();
    // Nothing has arrived yet: status 2 waits for the answer, with the one-second limit counted
    // from the send.
    if (amount == 0) {
        FStatus.store(2);
        LogWriteLn(device.LogIndex, "TVQ_BaseDevice.ReadFlash start wait Amount=0");
        return;
    }
    std::array<uint8_t, CBlockSize> piece{};
    bool got = false;
    // Straight from the ring: ToolsRead is the transports' and calls back into ReadFlash.
    if (amount >= CBlockSize) {
        // Drains every whole block and keeps the last. Example: 160 bytes gives two reads, leaves
        // 8 bytes, and piece holds the second block.
        while (tools.GetCount() >= CBlockSize && tools.Read(piece.data(), piece.size()))
            got = true; // the last whole block counts
    }
    // A partial answer (for example 40 bytes) fails; its bytes stay in the ring until the next
    // Send clears it.
    if (!got) {
        LogWriteLn(device.LogIndex,
                   "TVQ_BaseDevice.ReadFlash failed Amount=" + IntStr(amount) + ", requested=" + IntStr(CBlockSize));
        FStatus.store(0);
        return;
    }
    const std::string block(reinterpret_cast<const char*>(piece.data()), piece.size());
    FStatus.store(3);
    LogWriteLn(device.LogIndex, "TVQ_BaseDevice.ReadFlash ToolsBuffer=" + StrToHex(block));
    FFlashText = block;
    // Bytes 48..51 of the block, most significant first.
    const uint32_t serial =
        uint32_t(uint8_t(block[CFlashSerialPos])) << 24 | uint32_t(uint8_t(block[CFlashSerialPos + 1])) << 16 |
        uint32_t(uint8_t(block[CFlashSerialPos + 2])) << 8 | uint32_t(uint8_t(block[CFlashSerialPos + 3]));
    // Cast to int32, so a serial with its top bit set is stored as a negative value.
    device.Identity().StoreSerialNumber(int32_t(serial), true);
    LogWriteLn(device.LogIndex, "TVQ_BaseDevice.ReadFlash SerialNumberValue=" + IntToHex(serial, 8));
}

} // namespace vq
