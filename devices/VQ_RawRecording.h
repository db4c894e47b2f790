// TVQ_RawRecording: a device's recording of the raw bytes it received, before any
// framing, into a file that the file device can replay. A member of TVQ_BaseDevice,
// which decides which kinds may record and forwards here.
//
// Threads: Start and Stop run on host threads under the export lock (and Stop in the
// device's destructor); Write runs on transport threads. The open file and its name
// sit behind the recording's lock (FLock), which leads only to the log locks.
// FRecording mirrors "a file is open" so that transports skip the lock while nothing
// is recorded.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Lock.h"

namespace vq {

class TVQ_RawRecording {
public:
    explicit TVQ_RawRecording(int32_t logIndex) : FLogIndex(logIndex) {}
    // Closes a running recording without a log line.
    ~TVQ_RawRecording();
    TVQ_RawRecording(const TVQ_RawRecording&) = delete;
    TVQ_RawRecording& operator=(const TVQ_RawRecording&) = delete;

    // Closes a running recording, then creates or empties fileName (kept exclusively by
    // this recording, never through a symbolic link, only a regular file) and records
    // into it; SaveRawData := fileName holds "Raw". False (error line) when the file
    // cannot be opened or another writer holds it.
    bool Start(const std::string& fileName);
    // Closes a running recording (log line): false when none runs.
    bool Stop();
    // Closes a running recording without a log line (the library is being unloaded).
    void Release();
    // Appends the bytes when a recording runs. A failed write logs one error line and
    // stops the recording; it never throws.
    void Write(std::string_view bytes) noexcept;
    bool IsRecording() const { return FRecording.load(std::memory_order_acquire); }
    // The recording's file name holds "Raw": the USB CDC reading records whole blocks.
    bool SaveRawData() const { return FSaveRawData.load(std::memory_order_acquire); }

private:
    void CloseLocked() VQ_REQUIRES(FLock);

    const int32_t FLogIndex;
    vq::platform::TMutex FLock;
    int FFile VQ_GUARDED_BY(FLock) = -1;
    std::string FFileName VQ_GUARDED_BY(FLock);
    std::atomic<bool> FRecording{false};
    std::atomic<bool> FSaveRawData{false};
};

} // namespace vq
