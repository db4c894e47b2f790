// TVQ_BaseDevice: the abstract device every device kind derives from (file replay,
// simulator, serial, USB, network, TCP). It owns the receive ring (which signals the
// receive event on every write) and the tools ring, the device's error state, its
// blocking/time-out settings and the delay before the next command, and four parts
// that keep their own data behind their own lock: the identity (TVQ_DeviceIdentity),
// the FHR read-back (TVQ_FHRReadBack), the flash reader (TVQ_FlashReader) and the raw
// recording (TVQ_RawRecording).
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
// - Scalars that transport threads read without a lock are atomics. PortPath and
//   FormatSettings are written by host threads and read by others; they sit behind
//   FTextLock.
// - The identity is written by the reading thread, transport threads and host threads
//   (see TVQ_DeviceIdentity); the FHR read-back by host threads and the reading thread;
//   the flash reader by transports' receive paths and host threads; the raw recording
//   is started and stopped by host threads and appended to by transport threads.
//
// Ownership: the device owns both rings, its four parts and, when none was handed in,
// its receive event. A handed-in receive event belongs to the host and outlives the
// device. A subclass destructor closes its transport before this destructor runs.
//
// Lock order (the whole table: docs/architecture.md): the FHR read-back's lock, then the report reader's command lock, then
// the flash reader's lock, then FErrorLock or FDelayLock, then the identity's lock or
// FTextLock, then a ring's lock, then the log locks. The raw recording's lock leads
// only to the log locks. The flash reader drops its lock around its DeviceWrite.
// Overrides of ClearDeviceError run with FErrorLock held (when called from
// TakeDeviceError) and must only reset state.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "core/CircularBuffer.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DeviceInfoList.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_DeviceIdentity.h"
#include "devices/VQ_DeviceKinds.h"
#include "devices/VQ_FHRReadBack.h"
#include "devices/VQ_FlashReader.h"
#include "devices/VQ_RawRecording.h"
#include "platform/Lock.h"
#include "platform/RecursiveLock.h"

namespace vq {

// The stream-log line of a device's receive thread that ends.
inline constexpr const char* CTerminatedLine =
    "############################## TERMINATED ##############################";

class ICommandQueue;

// The per-channel configuration of a simulated device (base value and noise of one
// channel, 1 to 24); reached through TVQ_BaseDevice::ChannelConfig.
class TVQ_ChannelConfig {
public:
    virtual void ConfigChannel(int32_t index, double base, double stdDev) = 0;

protected:
    ~TVQ_ChannelConfig() = default;
};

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
    // Ends a blocking wait of this device in progress at once (any thread), so that a
    // source closing the connection need not wait for a read to finish. The base's own
    // wait on the receive event is bounded by ReadTimeoutMs and is left to run out;
    // kinds that wait longer override this.
    virtual void Cancel();
    // Paces a replay: the next read waits ms from now. Nothing for a live device.
    virtual void SetWaitMs(int32_t ms);
    // The simulated channels' configuration; nullptr for every kind but the simulator.
    virtual TVQ_ChannelConfig* ChannelConfig();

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
    void IncReceivedCount() { FReceivedCount.fetch_add(1, std::memory_order_relaxed); }
    void ResetReceivedCount() { FReceivedCount.store(0, std::memory_order_relaxed); }
    // Drains the tools ring in pieces of at most 255 bytes.
    std::string GetToolsData();
    // One wait on the receive event for ReadTimeoutMs; true when it was signalled.
    bool WaitReceiveEvent();
    // Sleeps ms milliseconds on the monotonic clock, then logs.
    void WaitSleep(uint32_t ms);

    // ---- Identity (see TVQ_DeviceIdentity). The version, time-stamp and user-slot
    // setters are called by the report reader and decoders (reading thread) and by the
    // USB/serial/network readers (their threads).

    TVQ_DeviceIdentity& Identity() { return FIdentity; }
    const TVQ_DeviceIdentity& Identity() const { return FIdentity; }
    // The slot asked for in the connection string: 1 to 4 are kept, anything else is 255.
    void SetUserID(uint8_t id) { FIdentity.SetUserID(id); }
    uint8_t UserID() const { return FIdentity.UserID(); }
    // The slot the device assigned to this connection (255 = none).
    uint8_t GetCFUserID() const { return FIdentity.CFUserID(); }
    // Logs old and new on every call, then stores.
    void SetCFUserID(uint8_t id) { FIdentity.SetCFUserID(id); }
    // On a change: logs (8 hex digits each), stores and sets SerialNumberSet. A -1 (a
    // version report without a serial number) never replaces a known serial number.
    void SetSerialNumberValue(int32_t value) { FIdentity.SetSerialNumberValue(value); }
    bool SerialNumberSet() const { return FIdentity.SerialNumberSet(); }
    void SetHardFeature(uint16_t value) { FIdentity.SetHardFeature(value); }
    // Also carries the low 16 bits over into HardFeature when they differ.
    void SetHardFeature32(uint32_t value) { FIdentity.SetHardFeature32(value); }
    uint16_t HardFeature() const { return FIdentity.HardFeature(); }
    uint32_t HardFeature32() const { return FIdentity.HardFeature32(); }
    // An ESP counter's hardware-feature word: asked for, and not answered yet (a reopen
    // asks again); its answer stores the word and ends the waiting.
    void HardFeatureRequested() { FHardFeatureAwaited.store(true); }
    bool HardFeatureAwaited() const { return FHardFeatureAwaited.load(); }
    void HardFeatureAnswered(uint32_t value) {
        SetHardFeature32(value);
        FHardFeatureAwaited.store(false);
    }
    // Stores the firmware number; for an ESP peer FlagVersion := (version >= 114).
    void SetFirmwareVersionNumber(int32_t value) { FIdentity.SetFirmwareVersionNumber(value, PeerType()); }
    int32_t FirmwareVersion() const { return FIdentity.FirmwareVersion(); }
    // ESP peer with firmware 114 or later.
    bool FlagVersion() const { return FIdentity.FlagVersion(); }
    void SetESPFirmwareVersion(int32_t major, int32_t minor) { FIdentity.SetESPFirmwareVersion(major, minor); }
    int32_t ESPFirmwareMajor() const { return FIdentity.ESPFirmwareMajor(); }
    int32_t ESPFirmwareMinor() const { return FIdentity.ESPFirmwareMinor(); }
    // FPGA version text "YYMMDD.CC": stores it and derives FPGAType. An empty text leaves
    // the type; "FFFFFF.FF", a malformed or an implausible date gives ft_unknown.
    void SetFFPGAVersion(std::string_view text) { FIdentity.SetFPGAVersion(text, PeerType()); }
    std::string GetFPGAVersion() const { return FIdentity.FPGAVersion(); }
    TVQ_FPGAType FPGAType() const { return FIdentity.FPGAType(); }
    // While the start state is unknown: finds the framed time stamp 08 70 16 in received
    // bytes; a first 100-ms count of 00 00 00 01 is a cold start, anything else a warm one.
    void CheckTimeStampBytes(std::string_view data);
    // The device's four user slots (16 bytes, 4 per slot) as "Connected: ..."; any other
    // length clears ConnectedUsers.
    void SetUserConnected(std::string_view data) { FIdentity.SetUserConnected(data); }
    std::string GetConnectedUsers() const { return FIdentity.ConnectedUsers(); }
    // A new description of the device (Id, PeerType, HardFeature32) for the process-wide
    // device list; nullptr while the serial number is unknown (-1).
    std::unique_ptr<TVQ_DeviceInfo> CreateDeviceInfo() const { return FIdentity.CreateDeviceInfo(PeerType()); }
    std::string GetFlashText() const { return FFlash.FlashText(); }
    TFormatSettings GetFormatSettings() const;
    void SetFormatSettings(const TFormatSettings& fs);

    // ---- Settings written into the device's memory (host thread, export lock). Each
    // command goes straight to DeviceWrite, not through the report reader's queue.

    // Factors below 1 are refused with an error line.
    void SetCalibFactorFloatToInt(int32_t factor);
    int32_t CalibFactorFloatToInt() const { return FCalibFactorFloatToInt.load(std::memory_order_acquire); }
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
    // FHRReadCount + 1 through queue (the source's report reader), which the 0x7902
    // answers then carry on through Check7902Report. True when the queue accepted it.
    bool ReadFHRData(ICommandQueue* queue);
    // The report line for the payload of a 0x7902 report (a memory block read back), or
    // empty when the report yields no line (FHR blocks 1 to 3, a repeated read). Ends
    // the command delay in every case and advances the FHR read-back. Called by the
    // report decoders on the reading thread.
    std::string Check7902Report(std::string_view data);
    // A copy of the FHR settings last read from or written to the device.
    vq::TFHRSettings GetFHRSettings() const { return FFHR.Settings(); }
    TVQ_FHRReadBack& FHRReadBack() { return FFHR; }
    const TVQ_FHRReadBack& FHRReadBack() const { return FFHR; }
    // The reader goes away: an FHR read-back through it ends (the reader's destructor).
    void ForgetFHRReader(ICommandQueue* queue) { FFHR.ForgetReader(queue); }
    // One step of reading flash block 1 for the serial number (Coldfire CDC and network
    // devices with firmware 19 or later; see TVQ_FlashReader).
    void ReadFlash();
    TVQ_FlashReader& FlashReader() { return FFlash; }
    const TVQ_FlashReader& FlashReader() const { return FFlash; }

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
    void WriteBinaryData(std::string_view bytes) noexcept { FRawRecording.Write(bytes); }
    bool IsSavingBinaryData() const { return FRawRecording.IsRecording(); }
    // The recording's file name holds "Raw": the USB CDC reading records whole blocks.
    bool SaveRawData() const { return FRawRecording.SaveRawData(); }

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
    TVQ_DeviceStartState GetDeviceStartState() const { return FIdentity.DeviceStartState(); }
    bool ReferenceClockError() const { return FReferenceClockError.load(std::memory_order_acquire); }
    int32_t ReceivedSec() const { return FReceivedSec.load(std::memory_order_acquire); }

    TVQ_PeerType PeerType() const { return FPeerType.load(std::memory_order_acquire); }
    // The processor family at the other end (set by the transport, or a test).
    void SetPeerType(TVQ_PeerType peer) { FPeerType.store(peer, std::memory_order_release); }
    // Option 0x7019 of the owning source, copied in by the source.
    bool Opt7019() const { return FOpt7019.load(std::memory_order_acquire); }
    void SetOpt7019(bool value) { FOpt7019.store(value, std::memory_order_release); }
    // Port name, device path, file name or host of the connection.
    std::string PortPath() const;
    void SetPortPath(const std::string& path);
    // Fill level of the device's transmit buffer as last reported by the transport.
    int32_t TransmitBufferAmount() const { return FTransmitBufferAmount.load(std::memory_order_acquire); }
    void SetTransmitBufferAmount(int32_t value) { FTransmitBufferAmount.store(value, std::memory_order_release); }
    // Device-buffer address at which the next data is expected (transports that resume
    // a stream after a reconnect).
    int32_t RepeatAddr() const { return FRepeatAddr.load(std::memory_order_acquire); }
    void SetRepeatAddr(int32_t value) { FRepeatAddr.store(value, std::memory_order_release); }
    // Reports received (the serial framing and the USB thread count them with IncReceivedCount).
    int32_t ReceivedCount() const { return FReceivedCount.load(std::memory_order_acquire); }
    // The next opening of a network device is a reconnect.
    bool Reconnect() const { return FReconnect.load(std::memory_order_acquire); }
    void SetReconnect(bool value) { FReconnect.store(value, std::memory_order_release); }

    const int32_t LogIndex; // the owning source's library log
    const int32_t Index; // Source-ID of the owning source
    const bool ResetEventWhenEmpty;

protected:
    void SetDeviceType(TVQ_DeviceType type) { FDeviceType.store(type, std::memory_order_release); }
    void SetPortIsOpened(bool value) { FPortIsOpened.store(value, std::memory_order_release); }
    void SetDirectWrite(bool value) { FDirectWrite.store(value, std::memory_order_release); }
    // Stores BlockingIO without the closed-port rule (for subclass overrides).
    void StoreBlockingIO(bool value) { FBlockingIO.store(value, std::memory_order_release); }
    void StoreReadTimeoutMs(int32_t value) { FReadTimeoutMs.store(value, std::memory_order_release); }

    // Transport read and write hooks (only the USB device fills and calls them).
    TVQ_Read DeviceReadProc;
    TVQ_Write DeviceWriteProc;

private:
    enum class TAsk : uint8_t { Read, Peek };
    bool ReadPattern(TAsk ask, int32_t count, std::string& data);
    bool AskBuffer(TAsk ask, size_t count, std::string& data);

    std::atomic<TVQ_DeviceType> FDeviceType{VQ_Serial};
    std::atomic<bool> FContextTool{false};
    std::atomic<bool> FReferenceClockError{false};
    std::atomic<TVQ_PeerType> FPeerType{ptUnknown};
    std::atomic<int32_t> FCalibFactorFloatToInt{0}; // Doubles -> device integers (source sets 1000)
    std::atomic<bool> FOpt7019{false};
    std::atomic<int32_t> FTransmitBufferAmount{0};
    std::atomic<int32_t> FRepeatAddr{0};
    std::atomic<int32_t> FReceivedCount{0};
    std::atomic<bool> FReconnect{false};
    std::atomic<bool> FDemoData{false};
    std::atomic<bool> FLowLevelLog{false};
    std::atomic<int32_t> FReceivedSec{0};
    std::atomic<bool> FPortIsOpened{false};
    std::atomic<bool> FBlockingIO{false};
    std::atomic<bool> FDirectWrite{false};
    std::atomic<int32_t> FReadTimeoutMs{200};

    // Command delay (monotonic clock).
    mutable vq::platform::TMutex FDelayLock;
    int32_t FDelayNextCmdMs VQ_GUARDED_BY(FDelayLock) = 0;
    uint64_t FDelayNextCmdStartMs VQ_GUARDED_BY(FDelayLock) = 0;

    // PortPath and FormatSettings.
    mutable vq::platform::TMutex FTextLock;
    std::string FPortPath VQ_GUARDED_BY(FTextLock);
    TFormatSettings FFormatSettings VQ_GUARDED_BY(FTextLock);

    // The device's parts, each with its own lock.
    TVQ_DeviceIdentity FIdentity;
    std::atomic<bool> FHardFeatureAwaited{false};
    TVQ_FHRReadBack FFHR;
    TVQ_FlashReader FFlash;
    TVQ_RawRecording FRawRecording;

    // Error state.
    mutable vq::platform::TRecursiveLock FErrorLock;
    TVQ_Result FDeviceError VQ_GUARDED_BY(FErrorLock) = VQ_No_Err;
    int32_t FOSErrorCode VQ_GUARDED_BY(FErrorLock) = 0;
    std::string FLastError VQ_GUARDED_BY(FErrorLock);

    // Event before the rings: the rings refer to it and go first.
    bool FOwnsReceiveEvent = false;
    std::unique_ptr<TVQ_Event> FOwnedReceiveEvent;
    TVQ_Event* FReceiveEvent = nullptr;
    std::unique_ptr<TCircularBuffer> FReceiveBuffer;
    std::unique_ptr<TCircularBuffer> FToolsBuffer;
};

} // namespace vq
