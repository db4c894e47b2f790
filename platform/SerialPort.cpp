/*
 * Drives a serial device through a non-blocking descriptor, with three eventfds, created once per
 * object, that end waits: one signalled by Release (close), one by Cancel and one by Wake. Read,
 * ReadAvailable, Write, Drain and WaitReadable each register through Enter, which counts them in
 * FActive under FStateLock, and finish with Leave. Release marks the port closing and signals the
 * close eventfd so that every poll returns. It then waits until the count is zero, and only then
 * closes the descriptor, so no registered call uses a number that was given back. Reads and writes
 * loop on read or write, and on EAGAIN poll the port with the close (and for reads the cancel)
 * eventfd until a deadline from MonotonicMs. Failures are kept as a code and a text under their
 * own lock.
 */
#include "platform/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/SystemError.h"

namespace vq::platform {

namespace {

// Pairs a rate in bits per second with the termios speed constant that cfsetispeed and cfsetospeed
// take.
struct TBaud {
    int32_t Rate;
    speed_t Code;
};

// Only these exact rates are accepted: a rate between two entries, say 14400, is refused, not
// rounded to a neighbour.
constexpr TBaud CBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Linear search for an exact match; code is left untouched when it returns false.
bool BaudCode(int32_t baud, speed_t& code) {
    for (const TBaud& b : CBaudRates)
        if (b.Rate == baud) {
            code = b.Code;
            return true;
        }
    return false;
}

// Errnos taken to mean the device itself has gone (unplugged, hung up), as opposed to a failure of
// one call.
bool IsGoneErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

// Adds one to the eventfd counter, which keeps it readable for every poll on it until it is
// consumed; a negative fd (eventfd failed in the constructor) is skipped.
void SignalFd(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t r;
    do r = ::write(fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

// One read takes the counter back to zero however many signals were summed into it; with
// EFD_NONBLOCK an already empty counter gives EAGAIN instead of blocking.
void ConsumeFd(int fd) {
    if (fd < 0) return;
    uint64_t v = 0;
    ssize_t r;
    do r = ::read(fd, &v, sizeof v);
    while (r < 0 && errno == EINTR);
}

} // namespace

std::string_view SerialStatusToStr(TSerialStatus s) {
    switch (s) {
        case TSerialStatus::Ok: return "Ok";
        case TSerialStatus::Timeout: return "Timeout";
        case TSerialStatus::NotOpen: return "NotOpen";
        case TSerialStatus::TxQueueFull: return "TxQueueFull";
        case TSerialStatus::DeviceGone: return "DeviceGone";
        case TSerialStatus::WriteError: return "WriteError";
        case TSerialStatus::Cancelled: return "Cancelled";
        case TSerialStatus::SystemError: return "SystemError";
        case TSerialStatus::Woken: return "Woken";
        case TSerialStatus::Signalled: return "Signalled";
    }
    return "?";
}

bool IsSupportedBaudRate(int32_t baud) {
    speed_t code;
    return BaudCode(baud, code);
}

// The eventfds outlive any number of Open and Release; one that failed stays negative, and Open
// then refuses every port.
TSerialPort::TSerialPort() {
    FCancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FCloseFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Release comes first, so that no call still inside the port is polling an eventfd when it is
// closed.
TSerialPort::~TSerialPort() {
    Release();
    if (FCancelFd >= 0) ::close(FCancelFd);
    if (FCloseFd >= 0) ::close(FCloseFd);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

// FErrorLock is separate from FStateLock, so readers and writers record errors without touching
// the open/close state.
void TSerialPort::SetError(int32_t code, std::string text) {
    TLockGuard g(FErrorLock);
    FLastError = code;
    FLastErrorText = std::move(text);
}

void TSerialPort::SetErrno(int32_t code) { SetError(code, ErrnoText(code)); }

int32_t TSerialPort::LastError() const {
    TLockGuard g(FErrorLock);
    return FLastError;
}

std::string TSerialPort::LastErrorText() const {
    TLockGuard g(FErrorLock);
    return FLastErrorText;
}

// Release first closes any port this object already holds, waiting for its calls to leave;
// clearing the error makes LastError describe only this opening.
bool TSerialPort::Open(const std::string& path) {
    Release();
    SetError(0, "");
    if (FCancelFd < 0 || FCloseFd < 0 || FWakeFd < 0) {
        SetError(EMFILE, "no wake descriptor for the port");
        return false;
    }
    // O_NONBLOCK keeps open from waiting for carrier and makes reads and writes return EAGAIN to
    // the poll loops; O_NOCTTY keeps the port from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        SetError(e, e == EBUSY ? "port is in use by another opener" : ErrnoText(e));
        return false;
    }
    // For every failure after the open: closes the descriptor, which was never published, and
    // records the error.
    auto fail = [&](int e, std::string text) {
        ::close(fd);
        SetError(e, std::move(text));
        return false;
    };
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(errno, ErrnoText(errno));
    // flock holds where TIOCEXCL lets a privileged opener through (and for ptys).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        // EWOULDBLOCK from LOCK_NB means another open descriptor holds the lock, reported as EBUSY
        // with the same text as a busy open.
        if (e == EWOULDBLOCK) return fail(EBUSY, "port is in use by another opener");
        return fail(e, ErrnoText(e));
    }
    ::ioctl(fd, TIOCEXCL);
    // Left over from before this opening: neither may end a wait of this one.
    ConsumeFd(FCancelFd);
    ConsumeFd(FCloseFd);
    ConsumeFd(FWakeFd);
    {
        // The descriptor becomes visible to Enter only here, after the eventfds were cleared, so
        // no call starts on it earlier.
        TLockGuard g(FStateLock);
        FClosing = false;
        FFd.store(fd, std::memory_order_release);
    }
    return true;
}

// Closes the port once, however many threads call it: the first sets FClosing and does the work,
// the others wait on FIdle until FFd is -1. With no port open and no Release under way, the wait
// condition already fails, so it returns at once.
void TSerialPort::Release() {
    TUniqueLock g(FStateLock);
    const int fd = FFd.load(std::memory_order_acquire);
    if (fd < 0 || FClosing) {
        // Another Release is at work: wait until it is done.
        while (FFd.load(std::memory_order_acquire) >= 0) g.Wait(FIdle);
        return;
    }
    FClosing = true;
    // Makes every poll in WaitPort, WaitOut and WaitReadable return; those calls end, Leave, and
    // the last Leave notifies FIdle, while Enter refuses new calls because FClosing is set.
    SignalFd(FCloseFd);
    while (FActive != 0) g.Wait(FIdle);
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // FFd is -1 before FClosing is cleared, so the waiters above return and Enter sees only
    // closing or closed, never the old number.
    FFd.store(-1, std::memory_order_release);
    // The close signal is consumed only after the wait for FActive, so it is not left to end a
    // wait on a later opening.
    ConsumeFd(FCloseFd);
    FClosing = false;
    FIdle.notify_all();
}

// Gives the current descriptor and raises FActive, or false when not open or while Release is at
// work; each true needs exactly one Leave, or Release waits forever.
bool TSerialPort::Enter(int& fd) {
    TLockGuard g(FStateLock);
    fd = FFd.load(std::memory_order_acquire);
    if (fd < 0 || FClosing) return false;
    ++FActive;
    return true;
}

void TSerialPort::Leave() {
    TLockGuard g(FStateLock);
    if (--FActive == 0) FIdle.notify_all();
}

bool TSerialPort::SetReceiveBufferSize(int32_t bytes) {
    if (bytes <= 0) {
        SetError(EINVAL, "invalid receive buffer size " + std::to_string(bytes));
        return false;
    }
    FReceiveBufferSize = bytes;
    return true;
}

// Raw 8N1 at the same rate both ways, with no RTS/CTS or XON/XOFF flow control and the modem lines
// ignored (CLOCAL); the rate is checked before the port, so an unsupported rate fails even on a
// closed port.
bool TSerialPort::ConfigureLine(int32_t baud) {
    speed_t code;
    if (!BaudCode(baud, code)) {
        SetError(EINVAL, "unsupported baud rate " + std::to_string(baud));
        return false;
    }
    const int fd = Handle();
    if (fd < 0) {
        SetError(EBADF, "port not open");
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        SetErrno(errno);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // One byte satisfies a read; with O_NONBLOCK an empty port answers EAGAIN, so a
    // read of 0 bytes means the line was hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

// Asking for toggling off always succeeds; asking for it on fails with ENOTSUP.
bool TSerialPort::SetRtsToggle(bool on) {
    if (!on) return true;
    SetError(ENOTSUP, "RTS toggling is not supported");
    return false;
}

// Polls the port for events with the close eventfd and, when withCancel, the cancel eventfd, until
// deadlineMs. Returns the port's revents (positive), 0 on time-out, -1 on close or cancel (cancel
// consumed, *cancelled set) and -2 when poll fails, with errno left for WaitFailed.
int TSerialPort::WaitPort(int fd, short events, uint64_t deadlineMs, bool withCancel, bool* cancelled) {
    for (;;) {
        pollfd p[3] = {{fd, events, 0}, {FCloseFd, POLLIN, 0}, {FCancelFd, POLLIN, 0}};
        const uint64_t now = MonotonicMs();
        // The rest is capped at 2^30 ms to fit poll's int; a deadline already passed polls once
        // with 0.
        const int timeout = now >= deadlineMs ? 0 : int(std::min<uint64_t>(deadlineMs - now, 1u << 30));
        const int r = ::poll(p, withCancel ? 3 : 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        // Close is checked before the port, so a release wins over data that came at the same
        // moment; its signal stays for Release to consume.
        if (p[1].revents) return -1;
        if (withCancel && p[2].revents) {
            ConsumeFd(FCancelFd);
            if (cancelled) *cancelled = true;
            return -1;
        }
        if (r == 0) return 0;
        if (p[0].revents) return p[0].revents;
    }
}

// Sleeps until deadlineMs unless a close, or a cancel when withCancel, comes first; a poll failure
// other than EINTR also ends it. Used after failures so that a caller reading in a loop hears of
// them only after its time-out.
void TSerialPort::WaitOut(uint64_t deadlineMs, bool withCancel) {
    while (MonotonicMs() < deadlineMs) {
        pollfd p[2] = {{FCloseFd, POLLIN, 0}, {FCancelFd, POLLIN, 0}};
        const uint64_t now = MonotonicMs();
        const int timeout = now >= deadlineMs ? 0 : int(std::min<uint64_t>(deadlineMs - now, 1u << 30));
        const int r = ::poll(p, withCancel ? 2 : 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[0].revents) return;
        if (withCancel && p[1].revents) {
            ConsumeFd(FCancelFd);
            return;
        }
    }
}

TSerialStatus TSerialPort::ReadByte(uint8_t& b, int32_t timeoutMs) {
    size_t got = 0;
    return Read(&b, 1, timeoutMs, got);
}

// Succeeds only with all count bytes: ReadLocked keeps reading, and timeoutMs limits the whole
// call, not each byte.
TSerialStatus TSerialPort::Read(uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got) {
    got = 0;
    int fd = -1;
    if (!Enter(fd)) {
        SetError(EBADF, "port not open");
        return TSerialStatus::NotOpen;
    }
    const TSerialStatus s = ReadLocked(fd, buf, count, timeoutMs, got, false);
    Leave();
    return s;
}

TSerialStatus TSerialPort::ReadAvailable(uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got) {
    got = 0;
    int fd = -1;
    if (!Enter(fd)) {
        SetError(EBADF, "port not open");
        return TSerialStatus::NotOpen;
    }
    // Called when the bytes read before have all been taken, so the next ones are
    // mostly still on their way: waiting first saves the read that would find nothing.
    TSerialStatus s = TSerialStatus::Ok;
    // A negative time-out counts as zero: no wait, and ReadLocked makes one read attempt.
    int32_t left = timeoutMs < 0 ? 0 : timeoutMs;
    if (left > 0) {
        const uint64_t deadline = MonotonicMs() + uint64_t(left);
        bool cancelled = false;
        const int r = WaitPort(fd, POLLIN, deadline, true, &cancelled);
        if (r < 0 || (r & POLLNVAL)) s = WaitFailed(r, cancelled);
        else if (r == 0) s = TSerialStatus::Timeout;
        const uint64_t now = MonotonicMs();
        // For example, 100 ms asked and bytes after 30 ms leave about 70 ms for the read.
        left = now >= deadline ? 0 : int32_t(deadline - now);
    }
    // A wait that saw bytes, a hang-up or an error: the read tells which, within what is
    // left of the time-out (a port that has gone still answers only after it).
    if (s == TSerialStatus::Ok) s = ReadLocked(fd, buf, count, left, got, true);
    Leave();
    return s;
}

// Reads the non-blocking fd and polls on EAGAIN; with anyCount it stops after the first read that
// brings bytes, otherwise only at count. got keeps what was read even when a later failure is
// returned, and the deadline is fixed once (a negative time-out as 0).
TSerialStatus TSerialPort::ReadLocked(int fd, uint8_t* buf, size_t count, int32_t timeoutMs, size_t& got,
                                      bool anyCount) {
    const uint64_t deadline = MonotonicMs() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs);
    bool hangupSeen = false;
    auto gone = [&](int code, std::string text) {
        SetError(code, std::move(text));
        // The port will not come back: the caller's time-out passes before it hears so,
        // so a caller that reads in a loop never spins on a dead port.
        WaitOut(deadline, true);
        return TSerialStatus::DeviceGone;
    };
    while (got < count) {
        const ssize_t n = ::read(fd, buf + got, count - got);
        if (n > 0) {
            got += size_t(n);
            if (anyCount) break;
            continue;
        }
        // With VMIN 1 an empty port gives EAGAIN here, so a read of 0 bytes is an end of file
        // after a hang-up.
        if (n == 0) return gone(EIO, "end of file after hang-up");
        const int e = errno;
        if (e == EINTR) continue;
        if (IsGoneErrno(e)) return gone(e, ErrnoText(e));
        // Any other errno is a system error, and it also waits out the time-out before returning.
        if (e != EAGAIN && e != EWOULDBLOCK) {
            SetErrno(e);
            WaitOut(deadline, true);
            return TSerialStatus::SystemError;
        }
        // Nothing there although the port said hang-up or error: it is gone.
        if (hangupSeen) return gone(EIO, "port hung up");
        // Checked before polling, so a zero time-out never waits.
        if (MonotonicMs() >= deadline) return TSerialStatus::Timeout;
        bool cancelled = false;
        const int r = WaitPort(fd, POLLIN, deadline, true, &cancelled);
        if (r == 0) return TSerialStatus::Timeout;
        if (r < 0 || (r & POLLNVAL)) return WaitFailed(r, cancelled);
        // A hang-up or error without readable data is only noted: the next read still takes any
        // bytes left, and finding nothing then means the port is gone.
        if (!(r & POLLIN) && (r & (POLLHUP | POLLERR))) hangupSeen = true;
    }
    return TSerialStatus::Ok;
}

// -1 from WaitPort is a cancel (Cancelled) or a close (NotOpen), -2 a poll failure read from
// errno, and any other value reaching here is POLLNVAL.
TSerialStatus TSerialPort::WaitFailed(int waitResult, bool cancelled) {
    if (waitResult == -1) {
        if (cancelled) return TSerialStatus::Cancelled;
        SetError(EBADF, "port released");
        return TSerialStatus::NotOpen;
    }
    if (waitResult == -2) {
        SetErrno(errno);
        return TSerialStatus::SystemError;
    }
    SetError(EBADF, "port not open"); // POLLNVAL
    return TSerialStatus::NotOpen;
}

TSerialStatus TSerialPort::WriteByte(uint8_t b) {
    size_t written = 0;
    return Write(&b, 1, written);
}

// FWriteLock is taken before Enter, so writers run one at a time and their bytes never interleave;
// Release waits only for the writer inside, and queued writers then find the port closing.
TSerialStatus TSerialPort::Write(const uint8_t* buf, size_t count, size_t& written) {
    written = 0;
    TLockGuard w(FWriteLock);
    int fd = -1;
    if (!Enter(fd)) {
        SetError(EBADF, "port not open");
        return TSerialStatus::NotOpen;
    }
    const TSerialStatus s = WriteLocked(fd, buf, count, written);
    Leave();
    return s;
}

// Writes until every byte is taken or WriteTimeoutMs passes, polling for room on EAGAIN; the
// cancel eventfd is not polled, so only a Release or the time-out ends a write early.
TSerialStatus TSerialPort::WriteLocked(int fd, const uint8_t* buf, size_t count, size_t& written) {
    const uint64_t deadline = MonotonicMs() + uint64_t(WriteTimeoutMs());
    bool hangupSeen = false;
    auto timedOut = [&] {
        // Nothing taken is TxQueueFull, part of it Timeout: 10 of 64 bytes taken gives Timeout
        // with "the port took 10 of 64 bytes".
        if (written == 0) {
            SetError(EAGAIN, "write time-out: the port took nothing");
            return TSerialStatus::TxQueueFull;
        }
        SetError(EAGAIN, "write time-out: the port took " + std::to_string(written) + " of " + std::to_string(count) +
                             " bytes");
        return TSerialStatus::Timeout;
    };
    while (written < count) {
        const ssize_t n = ::write(fd, buf + written, count - written);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        // A write of 0 bytes is handled like EAGAIN and goes on to the poll.
        const int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        if (IsGoneErrno(e)) {
            SetErrno(e);
            return TSerialStatus::WriteError;
        }
        if (e != EAGAIN && e != EWOULDBLOCK) {
            SetErrno(e);
            return TSerialStatus::SystemError;
        }
        if (hangupSeen) {
            SetError(EIO, "port hung up");
            return TSerialStatus::WriteError;
        }
        if (MonotonicMs() >= deadline) return timedOut();
        const int r = WaitPort(fd, POLLOUT, deadline, false, nullptr);
        if (r == 0) return timedOut();
        if (r < 0 || (r & POLLNVAL)) return WaitFailed(r, false);
        // As in reading, a hang-up or error without room turns the next EAGAIN into WriteError
        // instead of waiting for the time-out.
        if (!(r & POLLOUT) && (r & (POLLHUP | POLLERR))) hangupSeen = true;
    }
    return TSerialStatus::Ok;
}

// Blocks in tcdrain until the queued output has been sent, with no time-out and no cancel; it
// counts as active, so a Release waits for it.
bool TSerialPort::Drain() {
    int fd = -1;
    if (!Enter(fd)) {
        SetError(EBADF, "port not open");
        return false;
    }
    int r;
    do r = ::tcdrain(fd);
    while (r != 0 && errno == EINTR);
    const int e = errno;
    Leave();
    if (r != 0) SetErrno(e);
    return r == 0;
}

// Ends the current or next wait that polls the cancel eventfd (the reads and WaitReadable, not
// writes); a Cancel with no wait under way stays pending until one consumes it or Open clears it.
void TSerialPort::Cancel() { SignalFd(FCancelFd); }

// Only WaitReadable listens for it; ClearWake drops one that was not yet consumed.
void TSerialPort::Wake() { SignalFd(FWakeFd); }

void TSerialPort::ClearWake() { ConsumeFd(FWakeFd); }

// Waits without reading until the port has something, one of the caller's descriptors (at most
// four) is readable, or a close, cancel or wake comes; a negative time-out waits without limit.
// When several are ready, the order of the checks decides: close, cancel, wake, the port, then the
// caller's.
TSerialStatus TSerialPort::WaitReadable(int32_t timeoutMs, std::span<const int> also) {
    constexpr size_t COwn = 4;
    constexpr size_t CMaxAlso = 4;
    if (also.size() > CMaxAlso) {
        SetError(EINVAL, "too many descriptors to wait on");
        return TSerialStatus::SystemError;
    }
    int fd = -1;
    if (!Enter(fd)) {
        SetError(EBADF, "port not open");
        return TSerialStatus::NotOpen;
    }
    const bool limited = timeoutMs >= 0;
    const uint64_t deadline = MonotonicMs() + uint64_t(limited ? timeoutMs : 0);
    TSerialStatus s = TSerialStatus::Timeout;
    for (;;) {
        pollfd p[COwn + CMaxAlso] = {
            {fd, POLLIN, 0}, {FCloseFd, POLLIN, 0}, {FCancelFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        for (size_t i = 0; i < also.size(); ++i) p[COwn + i] = {also[i], POLLIN, 0};
        const uint64_t now = MonotonicMs();
        const int timeout = !limited ? -1 : now >= deadline ? 0 : int(std::min<uint64_t>(deadline - now, 1u << 30));
        const int r = ::poll(p, nfds_t(COwn + also.size()), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            SetErrno(errno);
            s = TSerialStatus::SystemError;
        } else if (p[1].revents) {
            SetError(EBADF, "port released");
            s = TSerialStatus::NotOpen;
        } else if (p[2].revents) {
            ConsumeFd(FCancelFd);
            s = TSerialStatus::Cancelled;
        } else if (p[3].revents) {
            ConsumeFd(FWakeFd);
            s = TSerialStatus::Woken;
        } else if (p[0].revents) {
            s = TSerialStatus::Ok; // bytes, a hang-up, an error or POLLNVAL: a read tells
        } else if (r > 0) {
            // The caller's descriptors are not read here: unless the caller reads them, the next
            // wait returns at once.
            s = TSerialStatus::Signalled; // one of the caller's: it takes what came
        }
        // Every outcome but EINTR ends the loop; a time-out keeps the initial Timeout.
        break;
    }
    Leave();
    return s;
}

} // namespace vq::platform
