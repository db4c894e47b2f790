// TVQ_FlashReader: reads flash block 1 of a device through its tools ring to learn
// the serial number, one step per call: status 0 sends the read command, 1 and 2 take
// the 76-byte answer from the tools ring (waiting up to 1000 ms), 3 is done. A member
// of TVQ_BaseDevice, whose ReadFlash decides which devices take part and then steps
// this.
//
// Threads: stepped from transports' receive paths and from host threads. The state
// machine and the block read sit behind the reader's lock (FLock), which is taken after
// the device's FHR lock and the report reader's command lock and before the identity
// lock, the rings' locks and the log locks. It is not held while the read command is
// written, so a transport may step the reader while it holds its own locks. The
// scalars are atomics so that tests and logs read them without the lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/Lock.h"

namespace vq {

class TVQ_BaseDevice;

class TVQ_FlashReader {
public:
    static constexpr uint8_t CBlockSize = 76;

    // One step for device (its tools ring, its DeviceWrite, its identity and log).
    void Step(TVQ_BaseDevice& device);

    int32_t Status() const { return FStatus.load(std::memory_order_acquire); }
    // Bytes expected (76 once started).
    uint8_t Amount() const { return FAmount.load(std::memory_order_acquire); }
    // Monotonic ms at which the read command went out.
    int64_t StartTick() const { return FStart.load(std::memory_order_acquire); }
    // Moves the start of the wait for the answer (the one-second limit counts from it).
    void SetStartTick(int64_t tick) { FStart.store(tick, std::memory_order_release); }
    // The last block read.
    std::string FlashText() const;

private:
    // Gives FLock back around the device write and holds it again on return.
    void Send(TVQ_BaseDevice& device) VQ_REQUIRES(FLock);
    void Take(TVQ_BaseDevice& device) VQ_REQUIRES(FLock);

    mutable vq::platform::TMutex FLock;
    std::atomic<int32_t> FStatus{0};
    std::atomic<uint8_t> FAmount{0};
    std::atomic<int64_t> FStart{0};
    std::string FFlashText VQ_GUARDED_BY(FLock);
};

} // namespace vq
