// The receive/command thread of one opened USB CDC counter. It owns the device's libusb
// object and, in turn, sends at most one queued command and reads once: CDC blocks from a
// Coldfire peer, transmit-report frames from an ESP peer. One thread serves every logical
// connection (TVQ_UsbDevice) to the same counter, one per user slot 1 to 4: before a
// command of another connection goes out it selects that connection's slot, and every
// block or frame goes to the connection of its slot.
//
// Ownership: the thread is shared (shared_ptr) by the process-wide thread list and by
// every attached connection. A connection always leaves its thread (RemoveDevice) before
// it is destroyed; the last holder destroys the thread, which joins the loop first and
// closes the libusb device after that, so the device is never closed under a running
// read.
//
// Threads and locks: host threads call AddCommand, AddDevice, RemoveDevice, Close,
// PendingCount and the tool-mode Read/SendNextCommand; the loop runs the rest. FLock (the
// thread lock, recursive) guards the command queue, both connection collections and the
// connection pointers: every use of a connection by the loop happens under it, so a
// connection that left is never touched again. The libusb read runs without it; a command
// is written under it. Lock order: the thread list lock, then FLock, then a device's and a
// ring's locks, then the log locks (docs/architecture.md). Flags and counters the host
// reads are atomics.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/VQ_CDCBlockReader.h"
#include "devices/VQ_EspFrameReader.h"
#include "devices/VQ_EspResume.h"
#include "platform/Lock.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"
#include "transports/VQ_UsbSlotHold.h"

namespace vq {

class TVQ_UsbDevice;
class TVQ_LibUsbDeviceCDC;
struct TBlockData;
struct TTransmitReport;

// The identity a thread serves: device type, VID, PID and serial-number string.
struct TVQ_UsbIdentity {
    uint8_t Type = 0;
    uint16_t VID = 0;
    uint16_t PID = 0;
    std::string Serialnumber;
    bool operator==(const TVQ_UsbIdentity&) const = default;
};

class TVQ_UsbThread : public platform::TThread {
public:
    // Creates the thread for owner and opens the libusb device (OpenUSB). On failure the
    // thread comes back terminated and never runs; the owner's device error says why.
    // The loop is not started here (StartLoop; never in tool mode).
    static std::shared_ptr<TVQ_UsbThread> Create(TVQ_UsbDevice& owner, bool createSuspended);
    ~TVQ_UsbThread() override;

    bool StartLoop();

    const TVQ_UsbIdentity& Identity() const { return FIdentity; }
    bool IsESP() const { return FESP; }

    // ---- Connections (host threads).
    int32_t AddDevice(TVQ_UsbDevice& device);
    // Removes device from every place; passes ownership on when it was the owner. The
    // last one leaving asks the thread to stop (Close). Returns the remaining count.
    int32_t RemoveDevice(TVQ_UsbDevice& device);
    int32_t DeviceCount() const;
    bool IsOwner(const TVQ_UsbDevice& device) const;
    // The owner was reopened and asked to resume; its stream has not yet gone on at the
    // expected place.
    bool OwnerReconnected() const;
    // The device was reset: every connection of the thread is told so.
    void SetDeviceResetted();
    bool OwnerMultiUSB() const;
    // The command delay of the shared connection (the owner's); false when device is the
    // owner or there is none (the caller then uses its own).
    bool OwnerDelay(const TVQ_UsbDevice& device, int32_t& ms) const;
    bool SetOwnerDelay(const TVQ_UsbDevice& device, int32_t ms);

    // ---- Commands.
    // cmd holds the length byte first.
    void AddCommand(const std::string& cmd, TVQ_UsbDevice& device);
    void RequestHardFeature();
    int32_t PendingCount() const;
    // The next empty read ends the thread.
    void Close();
    bool StopRequested() const { return FStopRequested.load(std::memory_order_acquire); }
    // Sends the oldest queued command (tool mode and a terminated thread: on the caller's
    // thread).
    void SendNextCommand();
    // Tool mode: one read on the calling thread; true while the thread is not terminated.
    bool Read();

    // ---- The libusb device.
    bool GetUSBOpened() const;
    void CloseUSB();
    // Applies the read time-out (ms) and the write rule of 40 ms per byte.
    void SetCDCTimeouts(int32_t readTimeoutMs);

    // Why the thread ended: 110 time-out, 74 bad data format, 574 exception, or the
    // operating-system number of a libusb failure.
    int32_t ErrorCode() const;
    std::string ErrorText() const;

    // ESP: what the thread holds for each user slot [1..4] without a connection. The owner
    // of an ended thread takes it over the reopening (TakeHeld), and the thread it creates
    // then starts with it, so a connection away over several reopenings loses none of it.
    using THeld = std::array<TVQ_UsbSlotHold, 5>;
    void TakeHeld(THeld& into);
    // The same, taken by a connection that owned an ended thread and joined this one: each
    // slot's older frames go in front of what this thread holds for it.
    void AdoptHeld(THeld& from);

    // Tolerated consecutive empty reads (for tests).
    int32_t TimeoutLimit() const { return FTimeoutLimit; }

    // The largest block body (Size) that fits the read buffer behind a header packet.
    static constexpr size_t CReadBufferSize = 1024;
    static constexpr uint32_t CMaxBlockBody = CReadBufferSize - 64;
    // The bulk IN endpoint's packet size: the CDC path reads one packet at a time.
    static constexpr int32_t CPacketSize = 64;

protected:
    void Execute() override;

private:
    TVQ_UsbThread(TVQ_UsbDevice& owner);
    bool OpenUSB();
    // Sets the terminate request and writes the TERMINATED line to the stream log.
    void TerminateThread();
    void SetError(int32_t code, const std::string& text);
    void LogBoth(TVQ_UsbDevice* device, const std::string& text, bool error = false);
    // A LowLevel line (made by text() only when it goes anywhere): to the thread log when
    // the owner logs LowLevel, and to the target's own log when the target does. The
    // owner is read under FLock; the target must be held by the caller.
    template <class TText> void LogLowLevel(TVQ_UsbDevice* target, TText&& text);
    void ListCollections(TVQ_UsbDevice* device);
    bool SelectUser(TVQ_UsbDevice& device);
    bool SendCommandIntern(TVQ_UsbDevice& device, const std::string& entry);
    // Empty-read handling; prefix names the caller.
    void NoReceive(const std::string& prefix, bool esp);
    void ReadFailed(bool esp);
    TVQ_UsbDevice* FirstWaitingDeviceLocked() const VQ_REQUIRES(FLock);
    void ReadCDCBlock();
    int32_t ReadESP();
    // One bulk read of at most 64 bytes into the block reader; false when it failed.
    bool ReadPacket(int32_t& n);
    // Takes one whole block (header packet and body) through the block reader; false
    // when the read failed or the block was refused (the reason is handled and logged).
    bool ReadBlockBytes(TVQ_CDCBlockReader::TBlock& block);
    // A read that gave 0 bytes where a block or frame begins: true when it was a
    // zero-length packet, which is traffic (not an empty read), logged low-level behind
    // prefix.
    bool ZeroLengthPacketIsTraffic(const char* prefix);
    // The lines of a block's first packet.
    void LogHeaderPacket(std::string_view packet);
    // Drops the block whose rest is awaited, logged behind why, as a format error.
    void DropOpenBlock(const char* why);
    // The format error and lines of a block dropped unfinished (body: what arrived of it).
    void CutBlock(const char* why, const TBlockData& header, std::string_view body);
    // wire: the block's 32 + Size bytes.
    void DispatchBlock(const TBlockData& header, std::string_view wire);
    // The steps of DispatchBlock, in their order. The connection a block is for (u: its
    // user slot; valid false: none waits for it).
    TVQ_UsbDevice* BlockTarget(const TBlockData& header, bool tools, uint8_t& u, bool& valid) VQ_REQUIRES(FLock);
    // A format error met before is reported where the next report of target begins.
    void ReportPendingFormatError(TVQ_UsbDevice& target) VQ_REQUIRES(FLock);
    // The block's user slot becomes the connection's, unless it has another.
    void TakeBlockUserSlot(TVQ_UsbDevice& target, uint8_t u) VQ_REQUIRES(FLock);
    // After a reopening: does the block continue where the device was asked to resume?
    void CheckBlockResumes(TVQ_UsbDevice& target, const TBlockData& header) VQ_REQUIRES(FLock);
    // The header's buffer amount, flags, channel selection and repeat address.
    void ApplyBlockState(TVQ_UsbDevice& target, const TBlockData& header, uint8_t u, bool raw) VQ_REQUIRES(FLock);
    // The payload: tools data, dropped until the stream was interrupted, or a report.
    void RouteBlockPayload(TVQ_UsbDevice& target, std::string payload, uint8_t u, bool tools, bool raw)
        VQ_REQUIRES(FLock);
    // Moves the waiting connection for slot u into FDevices[u]; nullptr when none. Under FLock.
    // esp: a connection that asked for any slot takes one only while it has none, and one
    // coming back from a reopening (not the owner) only once its recovery has ended (until
    // then the frames of its slot are held for it).
    TVQ_UsbDevice* AssignSlot(uint8_t u, const char* prefix, bool esp);
    // Junk of the ESP stream: quiet before the first frame and during a resume, else a
    // format error that the next frame reports.
    void EspJunk(const std::string& junk, const TTransmitReport& frame);
    // A whole ESP frame: its connection, the ring's resume, then where it goes.
    bool ProcessESPFrame(const TTransmitReport& frame, const std::string& bytes);
    // The connection of the frame's user slot (u), assigning the slot to a waiting one
    // (which first gets what was held for its slot); nullptr when none takes it: logged,
    // unless the slot (1 to 4) merely has no connection yet (unassigned).
    TVQ_UsbDevice* EspTarget(const TTransmitReport& frame, uint8_t& u, bool& unassigned) VQ_REQUIRES(FLock);
    // A connection took slot u: a loss of the slot is told, then the frames held for it go
    // into its ring; one that never had the slot gets none of them.
    void HandOverHeld(TVQ_UsbDevice& device, uint8_t u) VQ_REQUIRES(FLock);
    // A frame of the ring for slot u, which has no connection: after a reopening held for
    // the one that comes back for it; any other frame is dropped (logged).
    void HoldEspFrame(uint8_t u, const std::string& bytes, TEspFrameKind kind) VQ_REQUIRES(FLock);
    // The frame against the ring's resume (the shared resume unit): false when it is
    // dropped (a recovery seeks another place, or it was delivered already). Moves the
    // resume address of every connection past a frame of the ring. target: nullptr for a
    // slot without a connection (the ring follows every frame whatever its slot).
    bool FollowEspRing(TVQ_UsbDevice* target, const TTransmitReport& frame, uint8_t u, TEspFrameKind kind)
        VQ_REQUIRES(FLock);
    // The resume failed: "Data lost!" once for every connection that had a slot (one that
    // has not come back for its slot yet: when it does); the stream goes on.
    void EspResumeFailed(TVQ_UsbDevice* target, bool bufferCleared) VQ_REQUIRES(FLock);
    // A report's bytes into target's receive ring, counted and recorded.
    void DeliverEspReport(TVQ_UsbDevice& target, const std::string& bytes) VQ_REQUIRES(FLock);
    // Report data, tools reply, debug frame, cleared buffer or hardware-feature word.
    void RouteEspFrame(TVQ_UsbDevice& target, const TTransmitReport& frame, const std::string& bytes,
                       TEspFrameKind kind) VQ_REQUIRES(FLock);
    // Into target's receive ring; when it does not fit: overflow flag, line, Clear, again.
    void WriteReport(TVQ_UsbDevice& target, const std::string& bytes, const std::string& overflowLine);
    // The same at the ring's last report end (behind a report still arriving).
    void InsertReport(TVQ_UsbDevice& target, const std::string& bytes, const std::string& overflowLine);

    const TVQ_UsbIdentity FIdentity;
    const bool FESP;
    const bool FTool;
    // Created by a recovery's reopening: connections of the ended thread may still come
    // back for their slots, so what arrives for a slot without a connection is held. A
    // thread opened afresh drops it (nothing can come back for it).
    const bool FReopened;
    const int32_t FTimeoutLimit;
    std::atomic<int32_t> FLogger;

    mutable platform::TRecursiveLock FLock;
    TVQ_UsbDevice* FOwner VQ_GUARDED_BY(FLock); // nullptr once the last connection left
    std::vector<TVQ_UsbDevice*> FNewDevices VQ_GUARDED_BY(FLock);
    std::array<TVQ_UsbDevice*, 5> FDevices VQ_GUARDED_BY(FLock){}; // [1..4]
    int32_t FDeviceCount VQ_GUARDED_BY(FLock) = 0;
    TVQ_UsbDevice* FCurrentDevice VQ_GUARDED_BY(FLock) = nullptr;
    TVQ_UsbDevice* FToolsDataDevice VQ_GUARDED_BY(FLock) = nullptr;
    // ESP: the frames of each user slot [1..4] that has no connection, held for the one
    // that comes back for it.
    std::array<TVQ_UsbSlotHold, 5> FHeld VQ_GUARDED_BY(FLock);
    struct TCommand {
        std::string Bytes;
        TVQ_UsbDevice* Target;
    };
    std::deque<TCommand> FQueue VQ_GUARDED_BY(FLock);
    // Opened and closed under FLock, but not guarded by it for the analysis: the loop
    // reads through it without the lock (a bulk read waits up to its time-out and must not
    // hold off the host threads). It is only closed where no read can run: in tool mode
    // (no loop) or once the loop has been joined.
    std::unique_ptr<TVQ_LibUsbDeviceCDC> FLibDeviceCDC;

    std::array<std::atomic<bool>, 5> FIgnoreData{}; // IgnoreDataUntilStreamInterrupted[1..4]
    mutable platform::TMutex FErrorLock; // a leaf
    int32_t FErrorCode VQ_GUARDED_BY(FErrorLock) = 0;
    std::string FErrorText VQ_GUARDED_BY(FErrorLock);
    std::atomic<int32_t> FTimeoutCount{0};
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FStopExpected{false};
    std::atomic<bool> FHardFeatureRequested{false};
    // The resume of the device's ring: the resume address, the command's window, the
    // frames delivered already (its own leaf lock; fed under FLock).
    TVQ_EspResume FResume;
    bool FFirstReceive = true; // reading side only
    std::array<uint8_t, CReadBufferSize> FBuffer{}; // reading side only
    // Reading side only: the block being read, a transfer at a time.
    TVQ_CDCBlockReader FCdc{TVQ_CDCBlockReader::cfPackets, CMaxBlockBody, CPacketSize};
    TVQ_EspFrameReader FEsp; // reading side only: the ESP frame being assembled
};

// ---- The process-wide thread list (its own lock, taken after the export lock and
// before any thread's lock).

// The running thread serving device's identity. With MultiUSB the device is attached to
// it; without, nullptr (in use, tooManyUsers set). No thread: a new one is created
// (opened; the loop started unless createSuspended) and listed. Terminated threads are
// dropped from the list on the way.
std::shared_ptr<TVQ_UsbThread> UsbThreadListGet(TVQ_UsbDevice& device, bool createSuspended, bool& tooManyUsers);
void UsbThreadListRemove(const TVQ_UsbThread* thread);
// A running thread serves identity and has its USB device open.
bool UsbThreadListServes(const TVQ_UsbIdentity& identity);
int32_t UsbThreadListCount();

} // namespace vq
