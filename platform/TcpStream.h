// One TCP connection's byte stream, shared by the server's connections and the client:
// line and byte reads with a time-out, writes with a send time-out, and a close that
// ends every blocking wait at once.
//
// Every wait is a poll on the socket and on a wake descriptor that Close sets, so a
// close from another thread ends a read or write that is waiting. The socket is
// non-blocking and close-on-exec; writes never raise SIGPIPE.
//
// Threads: one thread reads; writes may come from any thread (they are serialised);
// Close, Connected and the end points may be called from any thread. The socket
// descriptor itself is released only when a new one is attached or the object is
// destroyed, so a close from another thread never hits a reused descriptor.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Lock.h"
#include "platform/SocketAddress.h"

namespace vq::platform {

enum class TSocketStatus : uint8_t {
    Ok = 0,
    Timeout = 1, // nothing, or not all that was asked for, came within the time-out
    PeerClosed = 2, // the peer closed the connection gracefully
    Closed = 3, // the socket was already closed on this side (Close, server stop)
    Reset = 4, // the connection was reset (ECONNRESET, EPIPE)
    Refused = 5, // connect: nobody listens on that port
    LineTooLong = 6, // a line longer than the allowed maximum; it was dropped
    Cancelled = 7, // the operation was cancelled from another thread
    Error = 8, // any other socket error; Code holds the error number
};

struct TSocketResult {
    TSocketStatus Status = TSocketStatus::Ok;
    int Code = 0; // the system error number where there is one, else 0

    bool Ok() const { return Status == TSocketStatus::Ok; }
    // The two ends that connection handlers may pass over silently.
    bool IsClosed() const { return Status == TSocketStatus::PeerClosed || Status == TSocketStatus::Closed; }
    std::string Message() const;
};

// "Ok", "Timeout", "PeerClosed", ... for log lines.
const char* SocketStatusName(TSocketStatus status);

class TTcpStream {
public:
    static constexpr int CNoTimeout = -1;

    TTcpStream();
    virtual ~TTcpStream();
    TTcpStream(const TTcpStream&) = delete;
    TTcpStream& operator=(const TTcpStream&) = delete;

    // A socket is attached, it was not closed here, and no end, reset or error was seen.
    bool Connected() const;

    // Reads one line ending in LF; the LF and a CR before it are not part of it. A line
    // longer than maxLength answers LineTooLong and is dropped up to its LF. Timeout
    // leaves received bytes for the next read. A last line without LF before the peer
    // closed is dropped (PeerClosed).
    TSocketResult ReadLine(std::string& line, int timeoutMs, size_t maxLength);
    // Reads exactly count bytes; on a time-out the bytes received stay for the next read.
    TSocketResult ReadBytes(std::string& out, size_t count, int timeoutMs);
    // Reads what has arrived, at most maxCount bytes, waiting up to timeoutMs for the
    // first byte.
    TSocketResult ReadAvailable(std::string& out, size_t maxCount, int timeoutMs);

    // Writes all bytes, waiting at most the send time-out for the socket to take them.
    // After a time-out part of the bytes may have gone out.
    TSocketResult Write(std::string_view data);
    // One write that never waits: written gets the bytes the socket took now (0 when it
    // is full). Ok also when it took fewer than given; Closed, Reset or Error as Write.
    TSocketResult WriteSome(std::string_view data, size_t& written);
    // Writes the line followed by CR LF in one write.
    TSocketResult WriteLine(std::string_view line);
    // Time a write may wait in total; CNoTimeout (the default) waits until the socket
    // takes the bytes or the stream is closed.
    void SetSendTimeout(int timeoutMs) { FSendTimeoutMs.store(timeoutMs, std::memory_order_relaxed); }
    int SendTimeout() const { return FSendTimeoutMs.load(std::memory_order_relaxed); }

    // Shuts the connection down (the peer sees the end) and wakes every waiting read or
    // write; later operations answer Closed. Any thread; a second close does nothing.
    void Close();

    // The socket for a poller that waits on many streams (TPoller); -1 without one. It
    // stays valid until another socket is attached or the stream is destroyed.
    int PollDescriptor() const { return FFd.load(std::memory_order_acquire); }

    // End points as they were when the socket was attached (kept after a close).
    TSocketEndpoint LocalEndpoint() const;
    TSocketEndpoint PeerEndpoint() const;

protected:
    // Takes a connected (or connecting) non-blocking socket; releases the previous one
    // and clears the closed state, the received bytes and a pending wake. Only the
    // thread that uses the stream calls it.
    void Attach(int fd);
    // Reads the end points again (after a connect finished).
    void RefreshEndpoints();
    // Waits until the socket reports one of the poll events, the deadline passes
    // (Timeout; deadline 0: no limit) or the stream is woken (WokenStatus).
    TSocketResult WaitSocket(short events, uint64_t deadlineMs);
    // What a woken or closed stream answers.
    virtual TSocketStatus WokenStatus() const { return TSocketStatus::Closed; }
    void Wake();
    int Socket() const { return FFd.load(std::memory_order_acquire); }
    static uint64_t DeadlineAfter(int timeoutMs);

private:
    TSocketResult Fill(uint64_t deadlineMs);
    size_t Pending() const { return FBuf.size() - FPos; }
    void Consume(size_t n);
    TSocketResult Ended(TSocketStatus status, int code = 0);

    std::atomic<int> FFd{-1};
    int FWakeFd = -1;
    mutable TMutex FFdLock; // descriptor swap against Close; the end points
    TMutex FWriteLock; // one write at a time, whole
    std::atomic<bool> FClosed{true};
    std::atomic<bool> FEnded{false};
    std::atomic<int> FSendTimeoutMs{CNoTimeout};
    TSocketEndpoint FLocal VQ_GUARDED_BY(FFdLock);
    TSocketEndpoint FPeer VQ_GUARDED_BY(FFdLock);
    // Reader's own state.
    std::string FBuf;
    size_t FPos = 0;
    bool FSkipToLf = false;
};

} // namespace vq::platform
