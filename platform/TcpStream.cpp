/*
 * Implements the buffered stream: Fill polls the socket together with an eventfd wake descriptor
 * and receives into FBuf, where FPos marks the first unread byte, and the three reads take bytes
 * from there through Consume. Close sets FClosed, shuts the socket down under FFdLock and signals
 * the eventfd, so a wait in WaitSocket returns at once with WokenStatus. Every error that ends the
 * connection passes through Ended, which records FEnded unless the stream was closed here first.
 * Writes hold FWriteLock for their whole length, so two threads' writes never interleave.
 */
#include "platform/TcpStream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Clock.h"

namespace vq::platform {

namespace {

constexpr size_t CRecvChunk = 65536;

// With MSG_NOSIGNAL a send on a connection the peer has torn down fails with EPIPE, so it is
// reported as Reset like ECONNRESET.
bool IsResetError(int err) { return err == ECONNRESET || err == EPIPE; }

} // namespace

const char* SocketStatusName(TSocketStatus status) {
    switch (status) {
        case TSocketStatus::Ok: return "Ok";
        case TSocketStatus::Timeout: return "Timeout";
        case TSocketStatus::PeerClosed: return "PeerClosed";
        case TSocketStatus::Closed: return "Closed";
        case TSocketStatus::Reset: return "Reset";
        case TSocketStatus::Refused: return "Refused";
        case TSocketStatus::LineTooLong: return "LineTooLong";
        case TSocketStatus::Cancelled: return "Cancelled";
        case TSocketStatus::Error: return "Error";
    }
    return "Unknown";
}

std::string TSocketResult::Message() const {
    switch (Status) {
        case TSocketStatus::Ok: return "ok";
        case TSocketStatus::Timeout: return "timed out";
        case TSocketStatus::PeerClosed: return "connection closed by the peer";
        case TSocketStatus::Closed: return "socket is closed";
        case TSocketStatus::LineTooLong: return "line too long";
        case TSocketStatus::Cancelled: return "cancelled";
        case TSocketStatus::Reset:
        case TSocketStatus::Refused:
        case TSocketStatus::Error: break;
    }
    // Reset, Refused and Error get the system text for their code; without a code the status name
    // is used, so Error with Code 0 reads "Error".
    if (Code == 0) return SocketStatusName(Status);
    return std::strerror(Code);
}

// If eventfd fails FWakeFd stays -1; WaitSocket then polls only the socket and relies on the
// shutdown in Close to end the wait.
TTcpStream::TTcpStream() { FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TTcpStream::~TTcpStream() {
    const int fd = FFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

uint64_t TTcpStream::DeadlineAfter(int timeoutMs) {
    // 0 is the value WaitSocket reads as "no limit".
    if (timeoutMs < 0) return 0;
    return MonotonicMs() + uint64_t(timeoutMs);
}

void TTcpStream::Attach(int fd) {
    {
        TLockGuard g(FFdLock);
        // The old descriptor is closed under FFdLock, so a concurrent Close never shuts down a
        // number that was just closed and reused.
        const int old = FFd.exchange(fd, std::memory_order_acq_rel);
        if (old >= 0) ::close(old);
        uint64_t drained = 0;
        // One read resets the eventfd counter, clearing a wake left by an earlier Close so the new
        // socket's first wait does not return at once.
        if (FWakeFd >= 0) (void)!::read(FWakeFd, &drained, sizeof drained);
        FLocal = LocalEndpointOf(fd);
        FPeer = PeerEndpointOf(fd);
    }
    FBuf.clear();
    FPos = 0;
    FSkipToLf = false;
    FEnded.store(false, std::memory_order_release);
    // Attaching -1 leaves the stream closed.
    FClosed.store(fd < 0, std::memory_order_release);
}

void TTcpStream::RefreshEndpoints() {
    TLockGuard g(FFdLock);
    const int fd = FFd.load(std::memory_order_acquire);
    FLocal = LocalEndpointOf(fd);
    FPeer = PeerEndpointOf(fd);
}

bool TTcpStream::Connected() const {
    return FFd.load(std::memory_order_acquire) >= 0 && !FClosed.load(std::memory_order_acquire) &&
           !FEnded.load(std::memory_order_acquire);
}

void TTcpStream::Wake() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(FWakeFd, &one, sizeof one);
}

void TTcpStream::Close() {
    // FClosed is stored before the shutdown and the wake, so a waiter that wakes finds it set and
    // answers WokenStatus.
    FClosed.store(true, std::memory_order_release);
    {
        TLockGuard g(FFdLock);
        const int fd = FFd.load(std::memory_order_acquire);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    Wake();
}

TSocketEndpoint TTcpStream::LocalEndpoint() const {
    TLockGuard g(FFdLock);
    return FLocal;
}

TSocketEndpoint TTcpStream::PeerEndpoint() const {
    TLockGuard g(FFdLock);
    return FPeer;
}

TSocketResult TTcpStream::WaitSocket(short events, uint64_t deadlineMs) {
    for (;;) {
        // Checked on every pass, so a Close that lands between two polls is answered without
        // waiting again.
        if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
        const int fd = FFd.load(std::memory_order_acquire);
        if (fd < 0) return {TSocketStatus::Closed, 0};
        int waitMs = -1;
        if (deadlineMs != 0) {
            const uint64_t now = MonotonicMs();
            // For example, with the deadline at 10500 and now 10200 poll waits 300 ms; once past
            // the deadline it waits 0 and only checks.
            waitMs = now >= deadlineMs ? 0 : int(deadlineMs - now);
        }
        pollfd p[2] = {{fd, events, 0}, {FWakeFd, POLLIN, 0}};
        const int n = ::poll(p, FWakeFd >= 0 ? 2 : 1, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {TSocketStatus::Error, errno};
        }
        if (n == 0) {
            if (deadlineMs != 0 && MonotonicMs() >= deadlineMs) return {TSocketStatus::Timeout, 0};
            continue;
        }
        // The wake wins over a ready socket; the eventfd is not drained here, so each later wait
        // also returns at once until Attach.
        if (p[1].revents != 0) return {WokenStatus(), 0};
        if (p[0].revents != 0) return {};
    }
}

TSocketResult TTcpStream::Ended(TSocketStatus status, int code) {
    // A stream closed on this side answers that, whatever the socket said after it.
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    FEnded.store(true, std::memory_order_release);
    return {status, code};
}

TSocketResult TTcpStream::Fill(uint64_t deadlineMs) {
    for (;;) {
        TSocketResult r = WaitSocket(POLLIN, deadlineMs);
        if (!r.Ok()) return r;
        const size_t old = FBuf.size();
        FBuf.resize(old + CRecvChunk);
        const ssize_t n = ::recv(Socket(), FBuf.data() + old, CRecvChunk, MSG_DONTWAIT);
        // errno is saved before the resize, which may allocate and change it.
        const int err = errno;
        FBuf.resize(old + (n > 0 ? size_t(n) : 0));
        if (n > 0) return {};
        if (n == 0) return Ended(TSocketStatus::PeerClosed);
        // A readiness that yields no data goes back to waiting with the same deadline.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        return Ended(IsResetError(err) ? TSocketStatus::Reset : TSocketStatus::Error, err);
    }
}

void TTcpStream::Consume(size_t n) {
    FPos += n;
    if (FPos >= FBuf.size()) {
        FBuf.clear();
        FPos = 0;
    } else if (FPos > CRecvChunk && FPos * 2 > FBuf.size()) {
        FBuf.erase(0, FPos);
        FPos = 0;
    }
}

TSocketResult TTcpStream::ReadLine(std::string& line, int timeoutMs, size_t maxLength) {
    line.clear();
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        // The rest of a line reported as too long is dropped up to its LF, across as many calls as
        // it takes.
        if (FSkipToLf) {
            const size_t lf = FBuf.find('\n', FPos);
            if (lf == std::string::npos) {
                Consume(Pending());
            } else {
                Consume(lf + 1 - FPos);
                FSkipToLf = false;
            }
        }
        if (!FSkipToLf) {
            const size_t lf = FBuf.find('\n', FPos);
            if (lf != std::string::npos) {
                size_t len = lf - FPos;
                if (len > 0 && FBuf[lf - 1] == '\r') --len;
                // maxLength excludes the CR: with maxLength 4, "abcd\r\n" is returned as "abcd".
                if (len > maxLength) {
                    Consume(lf + 1 - FPos);
                    return {TSocketStatus::LineTooLong, 0};
                }
                line.assign(FBuf, FPos, len);
                Consume(lf + 1 - FPos);
                return {};
            }
            // No LF yet: a pending part that cannot fit even with a CR is dropped now,
            // so an endless line never grows the buffer.
            if (Pending() > maxLength && Pending() - maxLength > 1) {
                // With maxLength 4, five pending bytes may still be "abcd\r" and wait for the LF;
                // six cannot fit and are dropped now.
                Consume(Pending());
                FSkipToLf = true;
                return {TSocketStatus::LineTooLong, 0};
            }
        }
        // Fill appends to FBuf, so on Timeout the partial line stays for the next call.
        TSocketResult r = Fill(deadline);
        if (!r.Ok()) return r;
    }
}

TSocketResult TTcpStream::ReadBytes(std::string& out, size_t count, int timeoutMs) {
    out.clear();
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    // On a failed Fill the bytes already received stay buffered and out stays empty.
    while (Pending() < count) {
        TSocketResult r = Fill(deadline);
        if (!r.Ok()) return r;
    }
    out.assign(FBuf, FPos, count);
    Consume(count);
    return {};
}

TSocketResult TTcpStream::ReadAvailable(std::string& out, size_t maxCount, int timeoutMs) {
    out.clear();
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    if (maxCount == 0) return {};
    // Only one Fill: whatever that single receive brought is returned, even if less than maxCount.
    if (Pending() == 0) {
        TSocketResult r = Fill(DeadlineAfter(timeoutMs));
        if (!r.Ok()) return r;
    }
    const size_t n = Pending() < maxCount ? Pending() : maxCount;
    out.assign(FBuf, FPos, n);
    Consume(n);
    return {};
}

TSocketResult TTcpStream::Write(std::string_view data) {
    TLockGuard g(FWriteLock);
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    // One deadline for the whole write, so the send time-out bounds all its waits together, not
    // each one.
    const uint64_t deadline = DeadlineAfter(SendTimeout());
    while (!data.empty()) {
        const ssize_t n = ::send(Socket(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        // A send that takes nothing without an error is treated as a full socket.
        const int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // FWriteLock is held through this wait, so other writers queue behind it; Close still
            // ends the wait.
            TSocketResult r = WaitSocket(POLLOUT, deadline);
            if (!r.Ok()) return r;
            continue;
        }
        return Ended(IsResetError(err) ? TSocketStatus::Reset : TSocketStatus::Error, err);
    }
    return {};
}

TSocketResult TTcpStream::WriteSome(std::string_view data, size_t& written) {
    written = 0;
    TLockGuard g(FWriteLock);
    if (FClosed.load(std::memory_order_acquire)) return {WokenStatus(), 0};
    while (!data.empty()) {
        const ssize_t n = ::send(Socket(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += size_t(n);
            data.remove_prefix(size_t(n));
            continue;
        }
        const int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        // A full socket is no error here: Ok with written holding what went out, possibly 0.
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        return Ended(IsResetError(err) ? TSocketStatus::Reset : TSocketStatus::Error, err);
    }
    return {};
}

TSocketResult TTcpStream::WriteLine(std::string_view line) {
    std::string buf;
    // Line and CR LF go out in one Write under one lock hold, so another thread's write cannot
    // land between them.
    buf.reserve(line.size() + 2);
    buf.append(line);
    buf.append("\r\n");
    return Write(buf);
}

} // namespace vq::platform
