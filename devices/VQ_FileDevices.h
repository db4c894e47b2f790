// TVQ_FileDeviceItem: replays a recorded file as if a device sent it.
//
// Kinds, by file name: "VQ_ReportData.txt" in the name -> report-line file (VQ_TxtFile,
// read line by line); else "VQ_RawData.bin" -> raw recording (VQ_RawFile, which the
// report reader has no framing for); anything else -> binary recording of a device
// stream (VQ_BinFile, framed like a live stream).
//
// The file is read into the receive ring in chunks on the reading thread, when the
// ring runs dry. Reports can be paced by their measurement interval (SetWaitMs). At
// the end of the file the device either reports VQ_Err_EndOfFile or, with
// LoopForEver, starts again from the beginning.
//
// Threads: everything runs on the host thread that reads the source's reports (and
// on the host thread that opens it under the export lock); the device has no thread of
// its own. LoopForEver may be set from any thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "devices/VQ_BaseDevice.h"
#include "platform/Event.h"

namespace vq {

class TVQ_FileDeviceItem : public TVQ_BaseDevice {
public:
    // Opens fileName for reading. A file that does not open still gives an object,
    // whose DeviceError is VQ_DeviceNotFound and whose OpenPort fails.
    TVQ_FileDeviceItem(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                       const std::string& fileName);
    ~TVQ_FileDeviceItem() override;

    // "VQ_File: Filename=" + file name.
    std::string ToString() override;
    // Report-line files: closed once the end of the file was reported. Other files:
    // refills the receive ring; closed when that fails.
    bool CheckDeviceClosed() override;
    // Rewinds: drops what is still buffered, then opens again from the beginning.
    void ResetDevice() override;
    bool ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    // Closes the replayed file without a line, then the base release.
    void ReleaseForUnload() override;
    // Replay wait first. Report-line files: one line (CR LF removed), count is ignored;
    // other files: the base read.
    bool DeviceRead(int32_t count, std::string& data) override;
    // Commands are accepted and dropped.
    bool DeviceWrite(std::string_view data) override;
    // Binary files: the base operations (peeks after the replay wait). Report-line
    // files are read by lines only: peeks give nothing, confirm drops nothing.
    bool ConfirmPeekedData(int32_t count) override;
    bool PeekChar(uint8_t& c) override;
    bool PeekData(int32_t count, std::string& data) override;

    // Starts a replay wait of ms from now.
    void SetWaitMs(int32_t ms) override;
    // Remaining replay wait in ms, 0 when none (ends the wait once it ran out).
    int32_t RemainingWaitMs();
    // Moves the next part of the file into the receive ring; false at the end of the
    // file (without LoopForEver), without a file, or when the ring refused the bytes.
    bool ReadFileIntoBuffer();
    // Marks the end of the file (see the class comment); true when the end counts.
    bool SetEOF();

    const std::string& FileName() const { return FFileName; }
    bool LoopForEver() const { return FLoopForEver.load(std::memory_order_acquire); }
    void SetLoopForEver(bool value) { FLoopForEver.store(value, std::memory_order_release); }
    bool IsTextFile() const { return DeviceType() == VQ_TxtFile; }
    // Ends a replay wait in progress at once (any thread): a source that closes the
    // connection does not wait for a paced read to finish its pause.
    void Cancel() override { FCancelWait.Set(); }

private:
    bool HasFile() const { return FFd >= 0; }
    void CloseFile();
    int64_t FileSize() const;
    int64_t FilePosition() const;
    void Rewind();
    // Replay wait of a read or peek: true when the call may go on.
    bool ReplayWait(const char* logText);
    // One line of a report-line file, without its CR LF.
    void ReadRawLine(std::string& line);

    int FFd = -1;
    std::string FFileName;
    std::string FLineBuffer;
    uint64_t FLastTick = 0; // monotonic ms at which the replay wait started
    int32_t FWaitMs = 0;
    std::atomic<bool> FLoopForEver{false};
    vq::platform::TEvent FCancelWait; // set by Cancel, consumed by the replay wait
    std::array<uint8_t, 10240> FChunk{};
};

} // namespace vq
