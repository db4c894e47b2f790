// TVQ_FHRReadBack: the FHR settings of a device and their read-back, block by block:
// Read queues the read command of block ReadCount + 1 through the source's report
// reader; each 0x7902 answer (Check7902Report) stores the block and asks for the
// next, until block 4 gives the report line. A member of TVQ_BaseDevice, which
// forwards ReadFHRData, Check7902Report and GetFHRSettings here.
//
// Threads: Read runs on host threads under the export lock; Check7902Report on the
// reading host thread; SetWritten on the host thread after the settings were written.
// The state and the settings sit behind the read-back's lock (FLock, recursive: an
// answer asks for the next block), which is the first lock of the device: it is taken
// before the report reader's command lock (a read command is queued while it is held),
// the device's command-delay and identity locks, the rings' locks and the log locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VQ_CommonTypes.h"
#include "platform/RecursiveLock.h"

namespace vq {

class TVQ_BaseDevice;
class ICommandQueue;

class TVQ_FHRReadBack {
public:
    // Starts or continues the read-back for device through reader. True when the reader
    // accepted the read command.
    bool Read(TVQ_BaseDevice& device, ICommandQueue* reader);
    // The report line for the payload of a 0x7902 report, or empty when the report
    // yields no line (blocks 1 to 3, a repeated read). Ends the command delay in every
    // case and advances the read-back.
    std::string Check7902Report(TVQ_BaseDevice& device, std::string_view data);
    // The settings just written to the device become the known ones (the number format
    // of the known ones stays).
    void SetWritten(const vq::TFHRSettings& settings);
    // A copy of the settings last read from or written to the device.
    vq::TFHRSettings Settings() const;

    // The reader the read commands go through while a read-back runs (not owned).
    ICommandQueue* Reader() const { return FReader.load(std::memory_order_acquire); }
    // The reader goes away: a read-back through it ends.
    void ForgetReader(ICommandQueue* reader);
    // Block (0 to 3) to be read next; block whose read command went out last (-1 none).
    int32_t ReadCount() const { return FReadCount.load(std::memory_order_acquire); }
    // Sets the block to read next; a value outside 0 to 3 ends the next Read with an
    // error line.
    void SetReadCount(int32_t block) { FReadCount.store(block, std::memory_order_release); }
    int32_t LastReadCount() const { return FLastReadCount.load(std::memory_order_acquire); }

private:
    bool ReadLocked(TVQ_BaseDevice& device, ICommandQueue* reader) VQ_REQUIRES(FLock);
    void EndLocked() VQ_REQUIRES(FLock);
    std::string ResultLocked() VQ_REQUIRES(FLock);
    std::string Check7902ReportLocked(TVQ_BaseDevice& device, std::string_view data) VQ_REQUIRES(FLock);

    mutable vq::platform::TRecursiveLock FLock;
    std::atomic<ICommandQueue*> FReader{nullptr};
    std::atomic<int32_t> FReadCount{0};
    std::atomic<int32_t> FLastReadCount{-1};
    vq::TFHRSettings FSettings VQ_GUARDED_BY(FLock);
};

} // namespace vq
