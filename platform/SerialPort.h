// A serial port on the termios interface: open a device path exclusively, set the
// line (baud rate, 8 data bits, no parity, one stop bit, no flow control), read one
// byte or up to n bytes within a time-out, write one byte or a buffer within the write
// time-out, wait until the output has left, release.
//
// The port is opened non-blocking; every wait is a poll on the port together with the
// port's own wake descriptors, so Cancel ends a running read at once and Release ends
// every running wait at once. Nothing spins: a read on a port that has failed (hang-up,
// EIO, ENXIO, ENODEV) answers DeviceGone only after its time-out has passed.
//
// Exclusive use: the port gets TIOCEXCL and an flock, so a second opener (of this
// process or another) is refused with EBUSY, also where TIOCEXCL lets a privileged
// opener through.
//
// Threads: one thread reads; any number of threads write (writes are serialised whole
// by the port's write lock, so two buffers never interleave); any thread may Cancel,
// and any thread may Release, which waits until running reads and writes have left.
// Open and the line settings belong to the owner before reads and writes start.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Lock.h"

namespace vq::platform {

enum class TSerialStatus : uint8_t {
    Ok = 0,
    Timeout = 1, // read: fewer bytes than asked for came in time; write: only part was taken
    NotOpen = 2, // the port is not open (never opened, released, or releasing)
    TxQueueFull = 3, // write: the port took nothing within the write time-out
    DeviceGone = 4, // read: hang-up or EIO/ENXIO/ENODEV; the port will not come back
    WriteError = 5, // write: EIO/ENXIO/ENODEV, the port has gone
    Cancelled = 6, // read: ended by Cancel
    SystemError = 7, // any other failure; LastError holds the errno value
    Woken = 8, // WaitReadable: ended by Wake
    Signalled = 9, // WaitReadable: one of the caller's own descriptors became readable
};

std::string_view SerialStatusToStr(TSerialStatus s);

// Baud rates of the standard termios set (50 to 4000000).
bool IsSupportedBaudRate(int32_t baud);

class TSerialPort {
public:
    TSerialPort();
    ~TSerialPort(); // Release
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    // Opens path with O_RDWR|O_NOCTTY|O_CLOEXEC|O_NONBLOCK and takes it exclusively.
    // False with LastError/LastErrorText set (EBUSY: another opener holds it; ENOTTY:
    // no terminal). An open port is released first.
    bool Open(const std::string& path);
    // The port's descriptor, -1 while closed.
    int Handle() const { return FFd.load(std::memory_order_acquire); }
    bool IsOpen() const { return Handle() >= 0; }

    // Kernel tty buffers have a fixed size: a positive size is taken and kept as a
    // wish; 0 or less is refused with EINVAL.
    bool SetReceiveBufferSize(int32_t bytes);
    int32_t ReceiveBufferSize() const { return FReceiveBufferSize; }
    // Raw line: baud, 8 data bits, no parity, one stop bit, no XON/XOFF, no RTS/CTS,
    // receiver on, modem lines ignored. A rate outside the standard set is refused
    // with EINVAL and the text "unsupported baud rate " + baud.
    bool ConfigureLine(int32_t baud);
    // The port never toggles RTS around writes: switching it off is always taken,
    // switching it on is refused with ENOTSUP.
    bool SetRtsToggle(bool on);
    // The longest one write may wait for the port to take data (default 1000 ms).
    void SetWriteTimeoutMs(int32_t ms) { FWriteTimeoutMs.store(ms < 0 ? 0 : ms, std::memory_order_release); }
    int32_t WriteTimeoutMs() const { return FWriteTimeoutMs.load(std::memory_order_acquire); }

    // One byte within timeoutMs (0: only what the port holds now).
    TSerialStatus ReadByte(uint8_t& b, int32_t timeoutMs);
    // Up to count bytes into buf, waiting until all count came or timeoutMs passed;
    // got is the number read, also when the status is not Ok.
    TSerialStatus Read(uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got);
    // What the port holds, up to count bytes, in one read once at least one byte is
    // there (waiting up to timeoutMs for it; 0: only what the port holds now). Ok with
    // got > 0, or Timeout with got 0, or a failure as Read gives it.
    TSerialStatus ReadAvailable(uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got);
    // Sleeps until the port has something to tell (bytes, a hang-up or an error: Ok, and
    // a read says which), timeoutMs passes (Timeout; negative: no limit), Wake is called
    // (Woken), Cancel (Cancelled) or one of the caller's descriptors in also becomes
    // readable or fails (Signalled; the caller takes what made it so, or the next wait
    // ends at once again). Reads nothing. NotOpen on a closed or releasing port. The
    // port's own reasons come before the caller's.
    TSerialStatus WaitReadable(int32_t timeoutMs, std::span<const int> also = {});
    // Ends the running WaitReadable with Woken; when none runs, the next one ends at once.
    // Reads never see it.
    void Wake();
    // Drops a Wake that no WaitReadable has taken (its reason has been dealt with): the
    // waiter clears it before it looks for reasons to stay awake, so a Wake given after
    // that look still ends the wait.
    void ClearWake();
    TSerialStatus WriteByte(uint8_t b);
    // The whole buffer within the write time-out; written is the number taken.
    TSerialStatus Write(const uint8_t* buf, size_t count, size_t& written);
    // Waits until all output has left the port.
    bool Drain();
    // Ends the running read with Cancelled; when none runs, the next read ends at once
    // (a cancel racing with the start of a read is never lost).
    void Cancel();
    // Ends every running wait, waits until reads and writes have left, drops the
    // exclusive hold and closes the port. Safe to call more than once.
    void Release();

    // The last failure of any operation (errno value, 0 for none) and its text.
    int32_t LastError() const;
    std::string LastErrorText() const;

private:
    // Counts a running operation in; false (NotOpen) when the port is closed or closing.
    bool Enter(int& fd);
    void Leave();
    // Polls the port for events together with the wake descriptors until deadlineMs
    // (monotonic). Returns the port's revents, 0 on time-out, -1 when woken (cancel:
    // *cancelled set; release), -2 on a poll failure (errno kept).
    int WaitPort(int fd, short events, uint64_t deadlineMs, bool withCancel, bool* cancelled);
    // The status of a wait that ended without the port being ready (WaitPort < 0 or
    // POLLNVAL); the errno of a failed poll is still current.
    TSerialStatus WaitFailed(int waitResult, bool cancelled);
    // Sleeps until deadlineMs, ended early by Cancel or Release.
    void WaitOut(uint64_t deadlineMs, bool withCancel);
    void SetError(int32_t code, std::string text);
    void SetErrno(int32_t code);
    // anyCount: done with the first read that gives bytes.
    TSerialStatus ReadLocked(int fd, uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got, bool anyCount);
    TSerialStatus WriteLocked(int fd, const uint8_t* buf, size_t count, size_t& written);

    std::atomic<int> FFd{-1};
    int FCancelFd = -1; // eventfd: read and consumed by reads
    int FCloseFd = -1; // eventfd: set once by Release, never consumed
    int FWakeFd = -1; // eventfd: read and consumed by WaitReadable
    int32_t FReceiveBufferSize = 0;
    std::atomic<int32_t> FWriteTimeoutMs{1000};

    // Running operations and the closing flag.
    TMutex FStateLock;
    std::condition_variable FIdle;
    int FActive VQ_GUARDED_BY(FStateLock) = 0;
    bool FClosing VQ_GUARDED_BY(FStateLock) = false;

    TMutex FWriteLock; // one write at a time, whole
    mutable TMutex FErrorLock;
    int32_t FLastError VQ_GUARDED_BY(FErrorLock) = 0;
    std::string FLastErrorText VQ_GUARDED_BY(FErrorLock);
};

} // namespace vq::platform
