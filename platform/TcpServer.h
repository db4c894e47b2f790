// A listening IPv4 TCP server with one thread per accepted connection.
//
// Each connection runs on its own thread (4 MiB stack): OnConnect once, then OnExecute
// again and again while the connection is up, then OnDisconnect once. OnExecute is to
// block in a read with a time-out; without an OnExecute handler the thread just waits
// for the end of the connection, dropping what arrives. An exception leaving a handler
// closes the connection. Only connections whose peer is still there count against the
// caps (in all, and from one peer address): one closed here, or whose peer has closed
// or half-closed it, no longer counts while its thread finishes, unless a handler runs
// work for it that can be cut short (BeginWork): that counts until it ends, whatever the
// peer did. A newcomer over a cap is closed at once, without handlers, and so is one
// that would make more than twice a cap of connection threads. A full server that
// shares (SetShareWhenFull) instead gives a newcomer from an address holding fewer
// connections than the address holding the most the place of that address's
// longest-held connection, which it closes (cutting its work short) once the newcomer's
// thread runs; and it lets a newcomer from an address holding fewer threads than the
// address holding the most past twice the cap of threads, by up to one share of an
// address (or the cap, without one), so a few addresses cannot fill them. Past that
// ceiling the oldest work of an address holding more threads than the newcomer's would
// after joining is cut short for it, and a newcomer from an address holding no thread
// is always let in. The listener never ends on its own: a connection it cannot take on
// (no memory, no thread) is closed and reported to OnError, and it goes on.
//
// Stop closes the listener and every connection (waking their reads and writes) and
// joins every connection thread. Called on one of the server's own connection threads
// (from a handler), it does the same except that it cannot join that thread: the
// thread ends when its handler returns and is joined by the next Start, Stop or the
// destructor on another thread. A Stop from a handler while another thread is already
// stopping only closes its own connection and leaves the rest to that Stop.
//
// Threads: Start, Stop and the setters come from the owner's threads; handlers and
// settings take effect at the next Start. Port, Active and ConnectionCount may be read
// from any thread. Every descriptor is close-on-exec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Lock.h"
#include "platform/TcpStream.h"

namespace vq::platform {

// One accepted connection, handed to the server's handlers. Keep it with
// shared_from_this to use it (for example to close it) from another thread.
class TTcpConnection final : public TTcpStream, public std::enable_shared_from_this<TTcpConnection> {
public:
    // Takes an accepted, non-blocking socket.
    explicit TTcpConnection(int fd);
    // The monotonic time (ms) the connection was accepted.
    uint64_t AcceptedMs() const { return FAcceptedMs; }

    // Work a handler runs for this connection that can be cut short (a connect elsewhere,
    // say): until EndWork the connection counts against the server's caps whatever its
    // peer did with the socket, and when it gives way to a newcomer cancel runs at once
    // (on the listener's thread, so it must not block) and the connection closes. On a
    // connection that gave way already, cancel runs here at once. One work at a time.
    void BeginWork(std::function<void()> cancel);
    // Ends the work (cancel is dropped); true when it was cut short.
    bool EndWork();
    // Work runs and was not cut short.
    bool Working() const;
    // Cuts the work short and closes the connection (any thread).
    void GiveWay();

private:
    const uint64_t FAcceptedMs;
    mutable TMutex FWorkLock; // held while cancel runs
    std::function<void()> FCancel VQ_GUARDED_BY(FWorkLock);
    bool FWorking VQ_GUARDED_BY(FWorkLock) = false;
    bool FGaveWay VQ_GUARDED_BY(FWorkLock) = false;
};

using TTcpConnectionHandler = std::function<void(TTcpConnection&)>;
// A failure of the listener that it survived, as a one-line text; runs on the listener.
using TTcpServerErrorHandler = std::function<void(const std::string&)>;

class TTcpServer {
public:
    TTcpServer();
    // Stops the server. On one of its own connection threads the calling thread is left
    // to end by itself: no handler runs after this returns.
    ~TTcpServer();
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    void SetOnConnect(TTcpConnectionHandler handler);
    void SetOnDisconnect(TTcpConnectionHandler handler);
    void SetOnExecute(TTcpConnectionHandler handler);
    void SetOnError(TTcpServerErrorHandler handler);
    // The local IPv4 address to listen on; empty (the default) for all local addresses.
    void SetBindAddress(std::string address);
    // The port for the next Start; 0 lets the system choose.
    void SetPort(uint16_t port);
    // At most this many connections at a time (0: no cap; default 64).
    void SetMaxConnections(size_t count);
    // At most this many connections at a time from one peer address (0: no cap, the default).
    void SetMaxConnectionsPerAddress(size_t count);
    // A full server makes room for a newcomer from an address holding fewer connections
    // than the address holding the most (false, the default: a full server refuses).
    void SetShareWhenFull(bool on);

    // Binds and listens. An active server stays as it is (Ok). Error with EINVAL: the
    // bind address is no IPv4 address; EBUSY: called from a handler while another
    // thread stops the server.
    TSocketResult Start();
    void Stop();
    bool Active() const;
    // The bound port while active (the system's choice for port 0), else the set one.
    uint16_t Port() const;
    // Connections whose thread has not finished yet.
    size_t ConnectionCount() const;
    // True on one of this server's connection threads.
    bool OnOwnConnectionThread() const;

private:
    struct TCore;
    struct THandlers;
    std::shared_ptr<TCore> FCore;
};

} // namespace vq::platform
