// A counter on a serial port. The peer is told apart from the first bytes received:
// a Coldfire peer sends the escaped serial framing and is read on demand on the calling
// thread (what the port holds comes in one read, and the framing takes it byte by byte
// from the device's read-ahead); an ESP peer sends transmit-report frames.
//
// Threads: opening, closing and direct writes come from a host thread under the export
// lock; reads come from the host thread inside the unlocked report read. A Coldfire peer
// is read and written only on those threads. The port's own write lock keeps writes
// whole. Recovery flags and the pause are atomics.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_EspFrameReader.h"
#include "devices/VQ_EspResume.h"
#include "platform/Event.h"
#include "platform/Lock.h"

namespace vq {

namespace platform {
class TSerialPort;
enum class TSerialStatus : uint8_t;
} // namespace platform

class TVQ_SerialThread;

// How long after its last bytes a silent line under repair looks whether its port is still
// listed, where the listing's folders cannot be watched (2000 ms). The library's own
// definition is the only one in a deliverable; a test executable may replace it.
uint64_t SerialPortCheckMs();

class TVQ_SerialDevice : public TVQ_BaseDevice {
public:
    TVQ_SerialDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty);
    // With a device path and a baud rate (the enumeration uses 115200).
    static std::shared_ptr<TVQ_SerialDevice> CreateWithPath(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                            bool resetEventWhenEmpty, const std::string& path,
                                                            int32_t baud);
    // A copy of another serial device's path with its own baud rate (a source opening
    // an enumerated port).
    static std::shared_ptr<TVQ_SerialDevice> CreateCopy(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                        bool resetEventWhenEmpty, const TVQ_SerialDevice& other,
                                                        int32_t baud);
    ~TVQ_SerialDevice() override;

    // The type's name, ": ", ", Path=" and the path; the baud rate unless 115200; a note
    // while open. (The empty part after ": " is the established form of these lines.)
    std::string ToString() override;
    void SetReceivedSec(int32_t value) override;
    bool CheckDeviceClosed() override;
    void SetBlockingIO(bool value) override;
    void ClearDeviceError() override;
    bool ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    bool DeviceRead(int32_t count, std::string& data) override;
    bool DeviceWrite(std::string_view data) override;
    // The same object, or another serial device on exactly the same path.
    bool IsSameDevice(const TVQ_BaseDevice* other) override;
    void Cancel() override;

    bool IsPortClosed() const;
    // PortPath without a leading "\\.\": the name the enumeration shows and matches.
    std::string GetDeviceName() const;
    int32_t Baud() const { return FBaud; }
    // Commands queued for an ESP peer and not yet written (0 without a thread).
    int32_t GetPendingCmdsCount() override;

    // ---- Serial thread only.
    // Reads one transmit-report frame and routes it.
    void ESPRead();
    // Ends the sleep of a silent line (a command was queued).
    void WakeReader();
    // Writes one queued command whole.
    bool ThreadWrite(std::string_view command) { return SerialWrite(command); }

private:
    bool SerialOpen() VQ_EXCLUDES(FPortLock);
    void SetTimeouts();
    bool CloseSerialPort() VQ_EXCLUDES(FPortLock);
    // How long the next read of a silent line under repair may sleep before its own
    // time-out starts: until the port check is due; 0 for an ordinary read.
    int32_t SilentWaitMs() const;
    // An ESP line's thread has a command to write: its read waits for nothing.
    bool CommandWaiting() const;
    // Up to count (0..255) bytes from the port within the read time-out.
    void SerialReadAnsi(std::string& data, int32_t count);
    // The steps of SerialReadAnsi, in its order.
    // What one read of the port gave: the bytes read, and how it failed or ended.
    struct TPortRead {
        size_t N = 0;
        bool Failed = false;
        bool Gone = false; // the port has gone: a recovery starts
        bool NotOpen = false; // the port layer found the port not open
        bool Cancelled = false; // woken by a command or the stop
    };
    // A re-open pause runs: the read is answered as interrupted, and nothing is read.
    bool AnswerDuringReopenPause();
    // The port is closed for a recovery: the re-open pause starts, and nothing is read.
    bool StartReopenPause();
    // The port object has been released: a failed read after the read time-out.
    TPortRead ReadReleasedPort();
    // Up to count bytes from the port; an exception ends the serial thread.
    TPortRead ReadFromPort(platform::TSerialPort& port, std::string& data, int32_t count);
    platform::TSerialStatus ReadColdfireByte(platform::TSerialPort& port, std::string& data, size_t& n);
    platform::TSerialStatus ReadOneByte(platform::TSerialPort& port, std::string& data, size_t& n);
    // Several bytes; a silent line under repair sleeps first.
    platform::TSerialStatus ReadBytes(platform::TSerialPort& port, std::string& data, int32_t count, size_t& n);
    // The sleep of a silent line: Ok when the port is to be read, Timeout, or Cancelled.
    platform::TSerialStatus SleepWhileSilent(platform::TSerialPort& port, int32_t sleepMs);
    // What the port layer's status means: failed, gone, not open, cancelled.
    void TakeReadStatus(platform::TSerialPort& port, platform::TSerialStatus st, TPortRead& read);
    // A failed read: a port that has gone starts the recovery and is closed; a released
    // one ends the thread.
    void TakeFailedRead(const TPortRead& read);
    // Fewer bytes than asked for: logged; an ESP peer's empty read is handled.
    void TakeShortRead(const std::string& data, int32_t count, bool cancelled);
    // A Coldfire peer's whole read ends its recovery.
    void EndColdfireRecovery();
    bool SerialWrite(std::string_view command);
    void CheckPeer();
    void SetErrorDataTransferInterrupted();
    void ResetErrorDataTransferInterrupted();
    void StartRecovery();
    std::shared_ptr<platform::TSerialPort> Port() const VQ_EXCLUDES(FPortLock);
    std::shared_ptr<TVQ_SerialThread> Thread() const VQ_EXCLUDES(FPortLock);
    // The serial thread unless it has been told to end.
    std::shared_ptr<TVQ_SerialThread> RunningThread() const;
    // Starts a serial thread; a thread still held is ended and joined first, so one port
    // never has two.
    void StartThread() VQ_EXCLUDES(FPortLock);
    // Tells the serial thread to end (it is joined by StopThread); the TERMINATED line,
    // after held, when given, goes to the stream log.
    void EndThread(const std::string& held = std::string());
    // Waits ms, ended early by Cancel and by stopping the thread.
    void Pause(int32_t ms);
    // The empty read of an ESP peer: ignored once, starts a recovery, or checks the port.
    void EspEmptyRead();
    // Nothing came for a header or the values (what names which): the held bytes are
    // logged and dropped.
    void DropHeld(const char* what);
    // Routes a whole frame: report data, tools, debug, buffer cleared, hardware feature.
    void TakeFrame(const TTransmitReport& report, const std::string& frame);
    // The resume bookkeeping of a frame taken from the counter's ring: false when a
    // recovery drops it. Otherwise the resume address moves past it.
    bool FollowRing(const TTransmitReport& report, std::string_view frame);
    // Sends the resume command for the address and starts its time.
    void SendResume(uint32_t repeat);
    // Ends a recovery whose resume failed: the host is told once that data were lost.
    // what begins the log line; bufferCleared: the device dropped its buffer itself.
    void GiveUpResume(const std::string& what, bool bufferCleared);
    // A header or value read that stayed short: a system error is logged, and a released
    // port ends the thread. False when the thread was ended.
    bool EspShortRead(const char* what);
    // Stores the hardware-feature word from the first 4 payload bytes (little-endian).
    bool TakeHardFeature(const std::string& payload);
    // Reads into FremainingData until it holds want bytes; the number read. With
    // LowLevelLog the bytes are logged after FLogName + what.
    size_t FillTo(size_t want, const char* what = ".ESPRead Received(");
    // Passes a whole frame on to the receive buffer.
    void PassOn(std::string_view frame);
    // Stops the serial thread (flag, wake, join) before the port goes.
    void StopThread() VQ_EXCLUDES(FPortLock);
    // Waits, bounded, until the thread has written its queue.
    void WaitQueueSent(const char* what);

    const std::string FLogName = "TVQ_SerialDevice";
    int32_t FBaud = 115200;
    std::atomic<int32_t> FReadTimeout{0};
    std::atomic<bool> FClosing{false};
    std::atomic<bool> FOpenErrorLogged{false};
    std::atomic<bool> FReopenLogged{false};
    std::atomic<bool> FRecoverNeeded{false};
    std::atomic<uint64_t> FPauseStart{0};
    std::atomic<uint64_t> FPauseMs{500};
    std::atomic<uint64_t> FLastReportStamp{0};
    std::atomic<uint64_t> FLastReceiveTime{0};
    std::atomic<bool> FIgnoreFirstVersionCmd{false};
    std::atomic<bool> FIgnoreEmptyReport{false};
    std::atomic<bool> FClosedLogged{false}; // "connection closed" logged for this closed port
    platform::TEvent FWake; // ends Pause early
    // The resume of the counter's stream: the resume address, the command, its window and
    // the frames delivered already (serial thread, and the host's while no thread runs).
    // The line keeps what the counter sent until it is read.
    TVQ_EspResume FResume{true};
    // Bytes of the peer detection, handed to the serial thread when it starts (and the
    // Coldfire reading's held bytes).
    std::string FremainingData;
    // The ESP frame being assembled: the serial thread's only, and the host's while no
    // thread runs (starting one drops what an old connection left).
    TVQ_EspFrameReader FEsp;
    // The last port read ended in the silent line's sleep, woken by a command or the stop
    // (serial thread only).
    bool FReadWoken = false;
    // The scan of the shared port listing in which this line last found its port (0: not
    // found), whether the serial thread has looked for its port since it started, and a
    // look that is due now because the listing's folders changed (set when the thread
    // starts, then the serial thread's).
    std::atomic<uint64_t> FListedGeneration{0};
    std::atomic<bool> FLooked{false};
    std::atomic<bool> FLookNow{false};

    // Coldfire peers: what one read of the port gave beyond the byte the framing asked
    // for, handed out byte by byte by the next reads (reading thread only). Bytes read
    // from an earlier opening of the port (FAheadEpoch behind FPortEpoch) are dropped,
    // as the kernel's buffer of that opening went with it.
    static constexpr size_t CReadAheadSize = 4096;
    std::array<uint8_t, CReadAheadSize> FAhead{};
    size_t FAheadBegin = 0;
    size_t FAheadEnd = 0;
    uint32_t FAheadEpoch = 0;
    std::atomic<uint32_t> FPortEpoch{0}; // counts the openings of the port
    // Up to count bytes read ahead into data (appended); the number taken.
    size_t TakeReadAhead(std::string& data, size_t count);

    mutable platform::TMutex FPortLock; // guards the two pointers below (not what they point to)
    std::shared_ptr<platform::TSerialPort> FSerial VQ_GUARDED_BY(FPortLock); // nullptr while closed
    std::shared_ptr<TVQ_SerialThread> FThread VQ_GUARDED_BY(FPortLock); // ESP peers only
};

} // namespace vq
