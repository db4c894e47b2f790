// TVQ_UsbDevice: one logical connection to one of the maker's USB counters. A CDC device
// is read and written by the counter's receive/command thread (TVQ_UsbThread), shared by
// up to four connections, one per user slot, when the counter allows shared use
// (MultiUSB: ESP peers, and Coldfire peers whose blocks carry the shared-use flag). The
// enumeration creates the objects that describe attached devices; a source opens a copy
// of one of them.
//
// Two USB devices are the same device when device type, VID, PID and serial-number
// string agree (enumerated USB devices have no path).
//
// Threads: opening, closing and writing run on host threads (export lock); reads and
// peeks on the host thread of the report read; the USB thread writes into the rings and
// sets the flags below, which are atomics. The thread pointer is guarded by FThreadLock
// (held only to copy or swap it). A connection leaves its thread before it is destroyed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "transports/VQ_UsbThread.h"

namespace vq {

class TVQ_UsbDevice : public TVQ_BaseDevice {
public:
    TVQ_UsbDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                  TVQ_DeviceType type, const std::string& path, uint16_t vid, uint16_t pid,
                  const std::string& serialnumber, const std::string& product, const std::string& manufacturer);
    static std::shared_ptr<TVQ_UsbDevice> CreateCopy(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                     bool resetEventWhenEmpty, const TVQ_UsbDevice& other);
    ~TVQ_UsbDevice() override;

    // ---- Identity.
    const std::string& FriendlyName() const { return FFriendlyName; }
    const std::string& Serialnumber() const { return FSerialnumber; }
    const std::string& Product() const { return FProduct; }
    const std::string& Manufacturer() const { return FManufacturer; }
    uint16_t VID() const { return FVID; }
    uint16_t PID() const { return FPID; }
    TVQ_UsbIdentity UsbIdentity() const;
    bool IsBootloader() const;
    bool HasSerialNumber() const { return !FSerialnumber.empty(); }
    // The name the enumeration shows and a connection string names.
    std::string GetDeviceName() const;
    std::string GetDebugText() const;

    // ---- Flags set by the USB thread.
    bool MultiUSB() const { return FMultiUSB.load(std::memory_order_acquire); }
    void SetMultiUSB();
    bool TooManyUsers() const { return FTooManyUsers.load(std::memory_order_acquire); }
    void SetTooManyUsers();
    bool BufferOverflow() const { return FBufferOverflow.load(std::memory_order_acquire); }
    void SetBufferOverflow();
    bool StopSent() const { return FStopSent.load(std::memory_order_acquire); }
    void SetStopSent(bool value) { FStopSent.store(value, std::memory_order_release); }
    bool IgnoreFirstVersion() const { return FIgnoreFirstVersion.load(std::memory_order_acquire); }
    // Stored by the reading paths: the device's buffer amount.
    void SetCFBufferAmount(int32_t amount) { SetTransmitBufferAmount(amount); }

    // ---- TVQ_BaseDevice.
    std::string ToString() override;
    int32_t GetSerialNumberValue() override;
    bool CheckDeviceClosed() override;
    int32_t GetPendingCmdsCount() override;
    void SetReadTimeoutMs(int32_t value) override;
    int32_t GetDelayNextCmdMs() override;
    void SetDelayNextCmdMs(int32_t ms) override;
    bool ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    void ReleaseForUnload() override;
    bool DeviceRead(int32_t count, std::string& data) override;
    bool DeviceWrite(std::string_view data) override;
    bool ToolsRead(int32_t count, std::string& data) override;
    bool PeekAnsi(int32_t count, std::string& data) override;
    bool PeekChar(uint8_t& c) override;
    bool PeekData(int32_t count, std::string& data) override;
    bool IsSameDevice(const TVQ_BaseDevice* other) override;

    // The stop commands (tool mode first 0x85 0x11 and a bounded wait for the queue);
    // then 0x85 0x60.
    bool SendStopCmd();
    std::shared_ptr<TVQ_UsbThread> Thread() const;

private:
    bool CDCOpen(bool clearBuffer);
    bool CDCClose(bool sendStop);
    bool CDCWrite(std::string_view data);
    // Leaves the thread (waitStopSent: after a bounded wait for the stop command to go
    // out). The last connection asks the thread to stop, waits a bounded time for its
    // loop to end (not with atOnce), then terminates and joins it and takes it out of the
    // list; the libusb device closes when the last holder drops the thread.
    void LeaveThread(bool waitStopSent, bool atOnce);
    void SetThread(std::shared_ptr<TVQ_UsbThread> thread);
    // Tool mode: one read of the thread when the ring holds nothing.
    bool ToolRead();
    // One wait step of at most 100 ms, up to tries + 1 times, while waitWhile() holds.
    template <typename F> void WaitTries(int32_t tries, F waitWhile, const char* line);
    int32_t CloseTries() const;

    const std::string FFriendlyName;
    const std::string FSerialnumber;
    const std::string FProduct;
    const std::string FManufacturer;
    const uint16_t FPID;
    const uint16_t FVID;
    std::atomic<bool> FBufferOverflow{false};
    std::atomic<bool> FTooManyUsers{false};
    std::atomic<bool> FMultiUSB{false};
    std::atomic<bool> FStopSent{false};
    std::atomic<bool> FClosing{false};
    std::atomic<bool> FIgnoreFirstVersion{false};
    std::atomic<bool> FOpenLogged{false};

    mutable std::mutex FThreadLock; // guards FThread (copy or swap only)
    std::shared_ptr<TVQ_UsbThread> FThread;
};

} // namespace vq
