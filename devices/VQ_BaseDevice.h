// TVQ_BaseDevice: the abstract device every device kind derives from (file replay,
// simulator, serial, USB, network, TCP). It owns the receive ring (which signals the
// receive event on every write) and the tools ring, the device's error state, its
// blocking/time-out settings, the delay before the next command and the device's
// identity.
//
// Threads:
// - Transport threads (USB, HID, serial, simulator, network connection threads) write
//   into the two rings; each ring locks itself.
// - One host thread per source reads, peeks, confirms and waits on the receive event
//   (the report read). It is the only thread that calls the read and peek operations.
// - The error state (DeviceError, OSErrorCode, LastError) is written by transport
//   threads and read-and-cleared by host threads: it sits behind FErrorLock and is
//   taken in one step with TakeDeviceError, so an error is never half read or lost
//   between reading and clearing.
// - The command delay is read by the report read and by the host's send under the
//   export lock; it sits behind FDelayLock.
// - Scalars that transport threads read without a lock are atomics. PortPath is written
//   on the host thread under the export lock before the port opens. The identity texts
//   (ConnectedUsers, FPGAVersion, FlashText) and FormatSettings are written by the USB
//   thread, the decoding thread or the host and sit behind FTextLock; other threads
//   read them through GetConnectedUsers, GetFPGAVersion, GetFlashText and
//   GetFormatSettings.
// - The FHR read-back (ReadFHRData from the host, Check7902Report from the decoding
//   thread) is one state machine behind FFHRLock, which also guards FHRSettings.
// - ReadFlash is driven from the transports' receive paths and from host threads; its
//   state machine sits behind FFlashLock, which is not held while the flash command is
//   written, so a transport may call ReadFlash while holding its own locks.
// - The binary recording is opened and closed by the host and appended to by transport
//   threads through WriteBinaryData, all behind FBinaryLock.
//
// Ownership: the device owns both rings, the binary recording file and, when none was
// handed in, its receive event. A handed-in receive event belongs to the host and
// outlives the device. A subclass destructor closes its transport before this
// destructor runs.
//
// Lock order: FFHRLock, then the report reader's command lock, then FFlashLock, then
// FErrorLock or FDelayLock, then FTextLock, then a ring's lock, then the log locks.
// FBinaryLock leads only to the log locks. ReadFlash drops FFlashLock around its
// DeviceWrite. Overrides of ClearDeviceError run with FErrorLock held (when called from
// TakeDeviceError) and must only reset state.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "core/CircularBuffer.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DeviceInfoList.h"
#include "core/VQ_DllCommon.h"
#include "platform/RecursiveLock.h"

namespace vq {

class TVQ_ReportDevice;

// The kind of a device.
enum TVQ_DeviceType : uint8_t {
    VQ_Serial = 0,
    VQ_HID = 1,
    VQ_CDC = 2,
    VQ_Remote = 3,
    VQ_BinFile = 4,
    VQ_TxtFile = 5,
    VQ_RawFile = 6,
    VQ_CAN_Velkor = 7,
    VQ_TCP_Device = 8,
    VQ_TCP_Archive = 9,
    VQ_Simul = 10,
    VQ_FPGAUSB = 11,
    VQ_FPGANet = 12,
};

enum TVQ_DeviceStartState : uint8_t { ds_unknown = 0, ds_ColdStart = 1, ds_WarmStart = 2 };

// "VQ_Serial" ... "VQ_FPGANet"; "VQ_Serial" for any value outside 1 to 12.
std::string_view DeviceTypeToString(uint8_t deviceType);
// "unknown", "ColdStart", "WarmStart"; empty for any other value.
std::string_view StartStateToStr(uint8_t state);

// Transport read/write hooks; only the USB device fills them, only its own paths call them.
using TVQ_Read = std::function<std::string(uint8_t len)>;
using TVQ_Write = std::function<bool(std::string_view data)>;

class TVQ_BaseDevice {
public:
    // logIndex: the owning source's library log; index: its Source-ID; receiveEvent: a
    // host event for all sources, or nullptr to create an own one ("BaseReceiveEvent");
    // resetEventWhenEmpty goes to both rings.
    TVQ_BaseDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty);
    TVQ_BaseDevice(const TVQ_BaseDevice&) = delete;
    TVQ_BaseDevice& operator=(const TVQ_BaseDevice&) = delete;

    // ---- Virtual operations, in the order of the device contract.

    // Stops a running binary recording; frees the rings, the owned event and the stream.
    virtual ~TVQ_BaseDevice();
    // The class name.
    virtual std::string ToString();
    virtual int32_t GetBufferAmount();
    virtual int32_t GetBufferPeak();
    virtual void SetDeviceStartState(TVQ_DeviceStartState state);
    virtual void SetReceivedSec(int32_t value);
    virtual void SetReferenceClockError(bool value);
    virtual int32_t GetSerialNumberValue();
    virtual void SetLowLevelLog(bool value);
    // True when the connection is gone; sets the device error when it finds it so.
    virtual bool CheckDeviceClosed() = 0;
    // Commands held inside the transport (0 here).
    virtual int32_t GetPendingCmdsCount();
    // Taken only while the port is closed.
    virtual void SetBlockingIO(bool value);
    virtual void SetReadTimeoutMs(int32_t value);
    // Remaining command delay in ms; 1 for a Coldfire peer whose delay ran out before
    // the report that ends it came; 0 when none.
    virtual int32_t GetDelayNextCmdMs();
    // Ms > 0 (or < 0) starts a delay on the monotonic clock, 0 ends it.
    virtual void SetDelayNextCmdMs(int32_t ms);
    virtual void ResetDevice();
    virtual void ClearDeviceError();
    virtual bool ClosePort() = 0;
    virtual bool OpenPort(std::string& errorText) = 0;
    // Before the library's code goes away with an open connection: ends every thread the
    // device started and closes every file it holds, without a device command and
    // without a closing line. The device is destroyed next; it stays closed. The base
    // closes a running recording.
    virtual void ReleaseForUnload();
    // Read pattern: exactly count bytes into data (its capacity is reused), or nothing
    // (data empty, false). When the ring holds too few bytes: CheckDeviceClosed, then,
    // with BlockingIO and no device error, one wait on the receive event for
    // ReadTimeoutMs and one more try. count <= 0 asks for nothing and returns at once.
    virtual bool DeviceRead(int32_t count, std::string& data);
    virtual bool DeviceReadAnsi(int32_t count, std::string& data);
    // Sends one command to the device.
    virtual bool DeviceWrite(std::string_view data) = 0;
    // Exactly count bytes from the tools ring, or nothing; never waits.
    virtual bool ToolsRead(int32_t count, std::string& data);
    // Drops count bytes a peek showed; false with nothing dropped when fewer are stored.
    virtual bool ConfirmPeekedData(int32_t count);
    // Peek pattern (as the read pattern, nothing removed).
    virtual bool PeekAnsi(int32_t count, std::string& data);
    virtual bool PeekChar(uint8_t& c);
    virtual bool PeekData(int32_t count, std::string& data);
    virtual void GetBufferAmounts(int32_t& count, int32_t& peak);
    // True only for the same object.
    virtual bool IsSameDevice(const TVQ_BaseDevice* other);

    // ---- Convenience forms (allocate their result; hot paths use the forms above).
    std::string DeviceReadStr(int32_t count);
    std::string PeekDataStr(int32_t count);
    std::string ToolsReadStr(int32_t count);

    // ---- Non-virtual operations.

    // Port open, or bytes still buffered (a closed device's reports can still be read).
    bool IsConnected();
    // Test-and-reset of the receive ring's buffer-cleared flag.
    bool CheckBufferCleared();
    // The part of PortPath from its first "COM", empty without one.
    std::string GetComPortName() const;
    // On a change: log, clear the receive ring; then stores the flag.
    void SetDemoData(bool value);
    bool DemoData() const { return FDemoData.load(std::memory_order_acquire); }
    // On a change: log, mark a network device for reconnect, close, store, reopen when
    // it was open. The same value does nothing.
    void SetContextTool(bool value);
    bool ContextTool() const { return FContextTool.load(std::memory_order_acquire); }
    void IncReceivedCount() { ReceivedCount.fetch_add(1, std::memory_order_relaxed); }
    // Drains the tools ring in pieces of at most 255 bytes.
    std::string GetToolsData();
    // One wait on the receive event for ReadTimeoutMs; true when it was signalled.
    bool WaitReceiveEvent();
    // Sleeps ms milliseconds on the monotonic clock, then logs.
    void WaitSleep(uint32_t ms);

    // ---- Identity. The version, time-stamp and user-slot setters are called by the
    // report reader and decoders (reading thread) and by the USB/serial/network readers
    // (their threads); each logs only on a change unless it says otherwise.

    // The slot asked for in the connection string: 1 to 4 are kept, anything else is 255.
    void SetUserID(uint8_t id);
    // The slot the device assigned to this connection (255 = none).
    uint8_t GetCFUserID() const { return CFUserID.load(std::memory_order_acquire); }
    // Logs old and new on every call, then stores.
    void SetCFUserID(uint8_t id);
    // On a change: logs (8 hex digits each), stores and sets SerialNumberSet. A -1 (a
    // version report without a serial number) never replaces a known serial number.
    void SetSerialNumberValue(int32_t value);
    void SetHardFeature(uint16_t value);
    // Also carries the low 16 bits over into HardFeature when they differ.
    void SetHardFeature32(uint32_t value);
    // Stores the firmware number; for an ESP peer FlagVersion := (version >= 114).
    void SetFirmwareVersionNumber(int32_t value);
    void SetESPFirmwareVersion(int32_t major, int32_t minor);
    // FPGA version text "YYMMDD.CC": stores it and derives FPGAType. An empty text leaves
    // the type; "FFFFFF.FF", a malformed or an implausible date gives ft_unknown.
    void SetFFPGAVersion(std::string_view text);
    // While the start state is unknown: finds the framed time stamp 08 70 16 in received
    // bytes; a first 100-ms count of 00 00 00 01 is a cold start, anything else a warm one.
    void CheckTimeStampBytes(std::string_view data);
    // The device's four user slots (16 bytes, 4 per slot) as "Connected: ..."; any other
    // length clears ConnectedUsers.
    void SetUserConnected(std::string_view data);
    // A new description of the device (Id, PeerType, HardFeature32) for the process-wide
    // device list; nullptr while the serial number is unknown (-1).
    std::unique_ptr<TVQ_DeviceInfo> CreateDeviceInfo();
    std::string GetConnectedUsers() const;
    std::string GetFPGAVersion() const;
    std::string GetFlashText() const;
    TFormatSettings GetFormatSettings() const;
    void SetFormatSettings(const TFormatSettings& fs);

    // ---- Settings written into the device's memory (host thread, export lock). Each
    // command goes straight to DeviceWrite, not through the report reader's queue.

    // Factors below 1 are refused with an error line.
    void SetCalibFactorFloatToInt(int32_t factor);
    // 24 values times CalibFactorFloatToInt, rounded half to even, as big-endian Int32s
    // into the calibration block. False (nothing sent) when a value is not finite or does
    // not fit 32 bits, when the peer is neither Coldfire nor ESP, or when the write failed.
    bool SetCalibrationData(const TCalibrationData& data);
    // "v1;v2;...;v24" (missing channels are 0). The first '.' or ',' after a part's first
    // character becomes the device's decimal separator. False, with nothing sent, when a
    // part is no number, out of range or beyond the 24th; else SetCalibrationData's result.
    bool SetCalibrationDataString(std::string_view text);
    // Writes the four FHR blocks; stops at the first failed write (false). On success the
    // settings become FHRSettings.
    bool SetFHRData(const vq::TFHRSettings& settings);
    // Parses the FHR text form with the device's number format, then SetFHRData. False
    // when the text does not parse or a write failed.
    bool SetFHRDataString(std::string_view text);
    // Starts or continues reading the FHR blocks back: queues the read command of block
    // FHRReadCount + 1 through reader (the source's report reader), which the 0x7902
    // answers then carry on through Check7902Report. True when the reader accepted it.
    bool ReadFHRData(TVQ_ReportDevice* reader);
    // The report line for the payload of a 0x7902 report (a memory block read back), or
    // empty when the report yields no line (FHR blocks 1 to 3, a repeated read). Ends
    // the command delay in every case and advances the FHR read-back. Called by the
    // report decoders on the reading thread.
    std::string Check7902Report(std::string_view data);
    // A copy of the FHR settings last read from or written to the device.
    vq::TFHRSettings GetFHRSettings() const;
    // One step of reading flash block 1 for the serial number (Coldfire CDC and network
    // devices with firmware 19 or later). Status 0 sends the read command, 1 and 2 take
    // the 76-byte answer from the tools ring (waiting up to 1000 ms), 3 is done.
    void ReadFlash();

    // ---- Recording of the raw received bytes.

    // Serial, HID, CDC, network and CAN devices only. Closes a running recording, then
    // creates or empties fileName (kept exclusively by this recording) and records into
    // it; SaveRawData := fileName holds "Raw". False when the type does not record or
    // the file cannot be opened (error line).
    bool SaveBinaryData(const std::string& fileName);
    // Closes a running recording: false when none runs.
    bool StopSaveBinaryData();
    // Appends the received bytes when a recording runs; transports call it with what
    // they received before framing. A failed write logs one error line and stops the
    // recording; it never throws.
    void WriteBinaryData(std::string_view bytes) noexcept;
    bool IsSavingBinaryData() const { return FRecording.load(std::memory_order_acquire); }

    // ---- Error state (thread-safe).

    // OSErrorCode := code, DeviceError := VQ_System_Err,
    // LastError := what + ": (" + code + ")=" + the system's message for code.
    void SetSystemError(int32_t code, std::string_view what);
    void SetSystemErrorMsg(int32_t code, std::string_view what, std::string_view message);
    // Stores all three at once.
    void SetDeviceError(TVQ_Result error, std::string_view text, int32_t osErrorCode = 0);
    // When an error is set: error and text get it, it is cleared (ClearDeviceError) in
    // the same locked step, result true. Otherwise false with text unchanged.
    bool TakeDeviceError(TVQ_Result& error, std::string& text);
    TVQ_Result GetDeviceError() const;
    std::string GetLastError() const;
    int32_t GetOSErrorCode() const;

    // ---- Accessors.

    TCircularBuffer& ReceiveBuffer() { return *FReceiveBuffer; }
    TCircularBuffer& ToolsBuffer() { return *FToolsBuffer; }
    TVQ_Event* ReceiveEvent() const { return FReceiveEvent; }
    bool OwnsReceiveEvent() const { return FOwnsReceiveEvent; }
    TVQ_DeviceType DeviceType() const { return FDeviceType.load(std::memory_order_acquire); }
    bool PortIsOpened() const { return FPortIsOpened.load(std::memory_order_acquire); }
    bool BlockingIO() const { return FBlockingIO.load(std::memory_order_acquire); }
    int32_t ReadTimeoutMs() const { return FReadTimeoutMs.load(std::memory_order_acquire); }
    bool DirectWrite() const { return FDirectWrite.load(std::memory_order_acquire); }
    bool LowLevelLog() const { return FLowLevelLog.load(std::memory_order_acquire); }
    TVQ_DeviceStartState GetDeviceStartState() const { return FDeviceStartState.load(std::memory_order_acquire); }
    bool ReferenceClockError() const { return FReferenceClockError.load(std::memory_order_acquire); }
    int32_t ReceivedSec() const { return FReceivedSec.load(std::memory_order_acquire); }

    // ---- Device state and identity. Written by the host under the export lock, by the
    // report decoders on the reading thread or by transport threads, as each operation
    // says; atomics where another thread reads them without a lock.

    const int32_t LogIndex; // the owning source's library log
    std::atomic<int32_t> CalibFactorFloatToInt{0}; // Doubles -> device integers (source sets 1000)
    std::atomic<uint8_t> UserID{255}; // slot asked for, 1..4, 255 = none
    std::atomic<int32_t> ESPFirmwareMajor{-1};
    std::atomic<int32_t> ESPFirmwareMinor{-1};
    std::atomic<int32_t> FirmwareVersion{0};
    std::atomic<bool> FlagVersion{false}; // ESP peer with firmware 114 or later
    const int32_t Index; // Source-ID of the owning source
    std::atomic<uint16_t> HardFeature{0};
    std::atomic<uint32_t> HardFeature32{0};
    std::atomic<bool> Opt7019{false}; // copied in by the source
    // "Connected: ..." (SetUserConnected); under FTextLock, read it with GetConnectedUsers.
    std::string ConnectedUsers;
    // Reader through which the FHR read commands go while FHR data is read. Not owned:
    // it is the reader that owns this device; the reader clears it when it goes.
    std::atomic<TVQ_ReportDevice*> FHRReportDevice{nullptr};
    std::atomic<int32_t> FHRReadCount{0};
    std::atomic<int32_t> LastFHRReadCount{-1};
    vq::TFHRSettings FHRSettings; // under FFHRLock; read it with GetFHRSettings
    std::atomic<uint8_t> ReadFlashAmount{0};
    std::atomic<int32_t> ReadFlashStatus{0};
    std::atomic<int64_t> ReadFlashStart{0}; // monotonic ms
    TFormatSettings FormatSettings; // under FTextLock; see GetFormatSettings
    std::atomic<TVQ_FPGAType> FPGAType{ft_unknown};
    std::string FPGAVersion; // YYMMDD.CC; under FTextLock, read it with GetFPGAVersion
    const bool ResetEventWhenEmpty;
    std::atomic<bool> SerialNumberSet{false};
    // The recording's file name holds "Raw": the USB CDC reading records whole blocks.
    std::atomic<bool> SaveRawData{false};
    std::atomic<int32_t> TransmitBufferAmount{0};
    std::atomic<uint8_t> CFUserID{255}; // slot the device assigned, 255 = none
    std::string PortPath;
    std::atomic<int32_t> RepeatAddr{0};
    std::atomic<TVQ_PeerType> PeerType{ptUnknown};
    std::atomic<int32_t> ReceivedCount{0};
    std::atomic<int32_t> SerialNumberValue{-1};
    std::string FlashText; // last flash block read; under FTextLock, see GetFlashText
    std::atomic<bool> Reconnect{false};
    TVQ_Read DeviceReadProc;
    TVQ_Write DeviceWriteProc;

protected:
    void SetDeviceType(TVQ_DeviceType type) { FDeviceType.store(type, std::memory_order_release); }
    void SetPortIsOpened(bool value) { FPortIsOpened.store(value, std::memory_order_release); }
    void SetDirectWrite(bool value) { FDirectWrite.store(value, std::memory_order_release); }
    // Stores BlockingIO without the closed-port rule (for subclass overrides).
    void StoreBlockingIO(bool value) { FBlockingIO.store(value, std::memory_order_release); }
    void StoreReadTimeoutMs(int32_t value) { FReadTimeoutMs.store(value, std::memory_order_release); }

private:
    enum class TAsk : uint8_t { Read, Peek };
    bool ReadPattern(TAsk ask, int32_t count, std::string& data);
    bool AskBuffer(TAsk ask, size_t count, std::string& data);

    // FHR read-back steps, FFHRLock held.
    bool ReadFHRDataLocked(TVQ_ReportDevice* reader);
    void EndFHRReadLocked();
    std::string FHRResultLocked();
    std::string Check7902ReportLocked(std::string_view data);
    // ReadFlash steps.
    void ReadFlashSend(std::unique_lock<std::mutex>& lock);
    void ReadFlashTake();
    void StopSaveBinaryDataLocked();

    std::atomic<TVQ_DeviceType> FDeviceType{VQ_Serial};
    std::atomic<bool> FContextTool{false};
    std::atomic<TVQ_DeviceStartState> FDeviceStartState{ds_unknown};
    std::atomic<bool> FReferenceClockError{false};
    std::atomic<bool> FDemoData{false};
    std::atomic<bool> FLowLevelLog{false};
    std::atomic<int32_t> FReceivedSec{0};
    std::atomic<bool> FPortIsOpened{false};
    std::atomic<bool> FBlockingIO{false};
    std::atomic<bool> FDirectWrite{false};
    std::atomic<int32_t> FReadTimeoutMs{200};

    // Command delay (monotonic clock).
    mutable std::mutex FDelayLock;
    int32_t FDelayNextCmdMs = 0;
    uint64_t FDelayNextCmdStartMs = 0;

    // FHR read-back (see ReadFHRData); recursive: a 0x7902 answer asks the next block.
    mutable vq::platform::TRecursiveLock FFHRLock;
    // ReadFlash state machine.
    std::mutex FFlashLock;
    // Identity texts and FormatSettings.
    mutable std::mutex FTextLock;

    // Binary recording: the open file (-1 = none) under FBinaryLock; FRecording mirrors
    // it so that transports skip the lock while nothing is recorded.
    std::mutex FBinaryLock;
    int FBinaryFile = -1;
    std::string FBinaryFileName;
    std::atomic<bool> FRecording{false};

    // Error state.
    mutable vq::platform::TRecursiveLock FErrorLock;
    TVQ_Result FDeviceError = VQ_No_Err;
    int32_t FOSErrorCode = 0;
    std::string FLastError;

    // Event before the rings: the rings refer to it and go first.
    bool FOwnsReceiveEvent = false;
    std::unique_ptr<TVQ_Event> FOwnedReceiveEvent;
    TVQ_Event* FReceiveEvent = nullptr;
    std::unique_ptr<TCircularBuffer> FReceiveBuffer;
    std::unique_ptr<TCircularBuffer> FToolsBuffer;
};

} // namespace vq
