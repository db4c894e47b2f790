// The decoder of a network counter's data connection: settles the processor family from
// the first bytes, then turns each chunk into report bytes in the device's receive ring
// and tool replies in its tools ring. Coldfire counters send CDC blocks (32-byte header,
// see VQ_CDCBlockData), ESP counters "ZUB2" transmit reports (see VQ_TransmitReport).
//
// What a chunk leaves unfinished (a partial header, block or frame, or the first bytes
// of a magic) is kept for the next chunk (blocks by the CDC block reader, frames by the
// ESP frame reader, bytes before the family is settled here); nothing else is kept, so the
// kept bytes never exceed one block (at most CMaxNetBlockSize) or one frame (208 bytes).
// Every call makes progress: a bad header at a magic drops at least that byte, a frame
// header with more than 24 values is junk, and a block whose size passes the cap is
// never waited for. Feeding a stream in any split gives the same rings as in one piece.
//
// Threads: Feed runs on the data connection's thread only. The flags and counters read
// by the device's host thread are atomics; the kept bytes and the last block header sit
// behind FLock (a leaf lock apart from the rings' and the log locks, taken in Feed and in
// ClearRemainder).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devices/VQ_CDCBlockReader.h"
#include "devices/VQ_EspFrameReader.h"
#include "platform/Lock.h"

namespace vq {

class TVQ_BaseDevice;
struct TBlockData;
struct TTransmitReport;

// Larger than any block a counter's ring (0x80000 bytes) can send: a header that says
// more is not a header.
constexpr uint32_t CMaxNetBlockSize = 0x80000;

class TVQ_NetworkStream {
public:
    // device: the rings, identity and error state written; logName begins the log lines;
    // clockMs: the monotonic clock for the time of the last data.
    TVQ_NetworkStream(TVQ_BaseDevice& device, std::string logName, std::function<uint64_t()> clockMs);

    // Decodes one chunk of the data connection (kept bytes first).
    void Feed(std::string_view chunk);
    // A new data connection: the kept bytes of the old one are dropped, and what was
    // learned of the counter's checksums is learned anew (it may be another counter).
    void ClearRemainder();
    size_t RemainderSize() const;

    // Called once when the peer shows itself as ESP (the device starts the
    // hardware-feature request there).
    void SetOnEspPeer(std::function<void()> f) { FOnEspPeer = std::move(f); }

    // ---- State shared with the device (any thread).
    uint64_t LastDataMs() const { return FLastDataMs.load(std::memory_order_acquire); }
    void SetLastDataMs(uint64_t ms) { FLastDataMs.store(ms, std::memory_order_release); }
    uint8_t ErrorFlags() const { return FErrorFlags.load(std::memory_order_acquire); }
    void SetErrorFlags(uint8_t v) { FErrorFlags.store(v, std::memory_order_release); }
    bool IgnoreData() const { return FIgnoreData.load(std::memory_order_acquire); }
    void SetIgnoreData(bool v) { FIgnoreData.store(v, std::memory_order_release); }
    bool HardFeaturePending() const { return FHardFeaturePending.load(std::memory_order_acquire); }
    bool SkipFirstVersionCmd() const { return FSkipFirstVersionCmd.load(std::memory_order_acquire); }
    void SetSkipFirstVersionCmd(bool v) { FSkipFirstVersionCmd.store(v, std::memory_order_release); }
    void SetReconnected(bool v) { FReconnected.store(v, std::memory_order_release); }
    bool Reconnected() const { return FReconnected.load(std::memory_order_acquire); }
    void SetRequestedReconnect(bool v) { FRequestedReconnect.store(v, std::memory_order_release); }
    bool RequestedReconnect() const { return FRequestedReconnect.load(std::memory_order_acquire); }

private:
    void CheckPeer(std::string& data) VQ_REQUIRES(FLock);
    void ProcessCDCBlocks(std::string& data) VQ_REQUIRES(FLock);
    void ProcessTransmitReports(std::string& data) VQ_REQUIRES(FLock);
    bool HandleReconnectedBlock(const TBlockData& h);
    void HandleTransmitFrame(const TTransmitReport& t, std::string_view frame);
    void StoreData(std::string_view bytes);
    void StoreTools(std::string_view bytes);
    void BufferCleared();
    void LogFrames(std::string_view payload);
    void Log(std::string_view line);
    void LogErr(std::string_view line);
    void StreamLog(std::string_view line);
    void StreamErr(std::string_view line);

    TVQ_BaseDevice& FDevice;
    const std::string FLogName;
    const std::function<uint64_t()> FClockMs;
    std::function<void()> FOnEspPeer;

    mutable platform::TMutex FLock;
    std::string FRemainder VQ_GUARDED_BY(FLock); // bytes before the peer is settled
    std::string FLastBlockHex VQ_GUARDED_BY(FLock);
    TVQ_EspFrameReader FEsp VQ_GUARDED_BY(FLock); // the frame being assembled of an ESP peer
    // The block being assembled of a Coldfire peer.
    TVQ_CDCBlockReader FCdc VQ_GUARDED_BY(FLock){TVQ_CDCBlockReader::cfStream, CMaxNetBlockSize};

    std::atomic<uint64_t> FLastDataMs{0};
    std::atomic<uint8_t> FErrorFlags{0};
    std::atomic<bool> FIgnoreData{false};
    std::atomic<bool> FHardFeaturePending{false};
    std::atomic<bool> FSkipFirstVersionCmd{false};
    std::atomic<bool> FReconnected{false};
    std::atomic<bool> FRequestedReconnect{false};
};

} // namespace vq
