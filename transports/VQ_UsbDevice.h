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
//
// A HID device (VQ_HID) is owned by its connection alone: outside tool mode its THIDThread
// reads input reports into the receive ring and sends the queued commands as output
// reports; in tool mode the host thread reads and writes the reports itself. The libusb
// device is replaced only while the HID thread is stopped or held suspended by a recovery.
//
// Nothing watches a connection in the background: CheckDeviceClosed, called on the host
// thread that reads from an empty ring, finds a stalled or lost device and recovers it
// (close, reopen, ask the device to resume its stream).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "platform/Lock.h"
#include "transports/VQ_HidThread.h"
#include "transports/VQ_UsbThread.h"

namespace vq {

class TVQ_LibUsbDeviceHID;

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
    // Stored by the reading paths: the device's buffer amount; data at the expected place
    // also ends a resume after a recovery.
    void SetCFBufferAmount(int32_t amount);
    // The reading paths found that the device did not resume where it was asked to: the
    // host hears VQ_Err_Reconnected ("Data lost! ..."); what the ring holds is dropped
    // unless the device cleared its buffer itself. Reconnected stays set, so the resume
    // time-out starts a new recovery.
    void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
    // The device was reset: its stream starts from the beginning (no resume address); the
    // next recovery tells the host that data were lost.
    void SetDeviceResetted();
    bool DeviceResetted() const { return FDeviceResetted.load(std::memory_order_acquire); }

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
    std::shared_ptr<THIDThread> HidThread() const;

    // ---- HID.
    // Opens and resets the libusb device; false with error 6 and "Error open VQ device ...".
    bool HIDOpen();
    // Frees the libusb device (the HID thread must be stopped or held).
    bool HIDClose();
    // Stops a thread that runs, then creates one (suspended) or resumes a suspended one.
    void StartHIDThread();
    // Cooperative stop: terminate, wake, cancel the pending transfer, a bounded wait, join.
    void HIDCloseThread();
    // One input report into the report buffer; got 0 after a time-out.
    bool HIDReadOneReport(int32_t& got);
    // One report's (or one long message's) data; data[0] is the count of the bytes behind.
    THidRead HIDReadReport(std::string& data);
    // Tool mode: up to count data bytes read report by report; the rest of a report is dropped.
    std::string HIDDirectRead(uint8_t count);
    // Tool mode: the length byte and data as whole output reports; a failed report stays
    // pending for the next write.
    bool HIDWrite(std::string_view data);
    // One output report (report id 0, then chunk).
    bool HIDWriteReport(std::string_view chunk);
    int32_t GetHIDReportSize() const { return FOutputReportSize - 1; }

    // ---- Recovery.
    // Close, reopen and resume; refused while one runs.
    void RecoverFromUSBError();
    // The device can still be enumerated.
    bool IsStillPresent();
    // Device error VQ_DeviceNotConnected with the device name (number 6).
    void SetNotConnected();
    bool RecoverNeeded() const { return FRecoverNeeded.load(std::memory_order_acquire); }
    bool Slave() const { return FSlave.load(std::memory_order_acquire); }
    bool Reconnected() const { return FReconnected.load(std::memory_order_acquire); }
    // A recovery runs: from the closing until the resume is set up (or given up).
    bool RecoverRunning() const { return FRecoverIsRunning.load(std::memory_order_acquire); }
    int32_t RecoverCount() const { return FRecoverCount.load(std::memory_order_acquire); }
    // ESP, the owner of an ended thread: what that thread held for slots whose connections
    // had not come back, kept over the reopening for the thread it creates (host thread of
    // the reads).
    TVQ_UsbThread::THeld& HeldOverReopening() { return FHeldOverReopening; }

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
    // Tool mode HID: one report's data into the receive ring when it is empty.
    bool HIDToolRead();
    bool HIDCheckClosed();
    bool CDCCheckThreadEnd();
    // The resume command after a reopening (empty: none).
    std::string ResumeCommand();
    // The steps of RecoverFromUSBError: close (or, after a resume that did not take, stop
    // and leave the thread); false when the close failed. Reopen (a connection that did not
    // own its thread attaches to the owner's new one). After the reopening: the loss of a
    // resume that did not take, the resume command, the interruption set again, the
    // resume state. After a failed reopening: wait for the device where it is gone.
    bool RecoveryClose();
    bool RecoveryReopen();
    void ResumeAfterReopen(bool reconnected, bool interrupted, const std::string& interruptedText);
    void AfterFailedReopen();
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

    mutable platform::TMutex FThreadLock; // copy or swap only
    std::shared_ptr<TVQ_UsbThread> FThread VQ_GUARDED_BY(FThreadLock);
    std::shared_ptr<THIDThread> FHIDThread VQ_GUARDED_BY(FThreadLock);

    // HID: the libusb device (see the class comment), the last input report, sizes and the
    // 16-bit report counter (0xFFFF: none yet); the thread's or the tool-mode host's own.
    std::unique_ptr<TVQ_LibUsbDeviceHID> FLibDeviceHID;
    std::string FHIDReportBuffer;
    int32_t FInputReportSize = 129;
    int32_t FOutputReportSize = 129;
    uint16_t FHIDCounter = 0xFFFF;
    std::string FHIDWritePending;
    std::string FLastReportDump;
    std::atomic<bool> FOpenErrorLogged{false};

    // Recovery state (host thread of the reads; atomics for the checks of other threads).
    std::atomic<bool> FRecoverIsRunning{false};
    std::atomic<bool> FRecoverNeeded{false};
    // Lost its shared thread without owning it: reattaches to the owner's new thread.
    std::atomic<bool> FSlave{false};
    std::atomic<bool> FReconnected{false};
    std::atomic<bool> FDeviceResetted{false};
    std::atomic<uint64_t> FReconnectTick{0};
    std::atomic<int32_t> FRecoverCount{0};
    double FLastRecoverTime = 0;
    TVQ_UsbThread::THeld FHeldOverReopening;
    bool FCloseLogged = false;
    std::atomic<bool> FNotConnectedLogged{false}; // also set by the HID thread
};

} // namespace vq
