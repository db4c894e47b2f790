// TVQ_ConnectBackSession: what the client of a network counter (TVQ_NetworkDevice) and the
// client of another instance's TCP server (TVQ_TcpReceiver) have in common. The client
// asks the peer's management port for data, and the peer connects back to a data server
// of the client's own. The session owns that data server, the one connection taken as the
// data connection, the peer check, and the state of the link check (the TRY-Request) that
// runs after a silence, from which it decides the next step of the recovery.
//
// What differs between the two owners stays with them: the requests on the management
// port and their wire forms, how a connection becomes the data connection (the counter's
// address at once, or the authentication line), what the data are, and every log line
// and error text.
//
// Threads:
// - The data server is started, stopped and freed by the owner's threads only (never from
//   one of its handlers); its state may be read from any thread.
// - The data connection, the awaited connect-back and the TRY-Request's record may be
//   read and changed from any thread (handlers, workers, host threads).
// Lock order: FLock is a leaf: nothing else is taken, no handler, server call or log line
// runs while it is held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/VQ_DllCommon.h"
#include "platform/Lock.h"

namespace vq {

namespace platform {
class TTcpServer;
class TTcpConnection;
} // namespace platform

// The state of a request run by a worker (the TRY-Request, the receiver's GETDATA).
enum TRequestState : uint8_t { reqCleared = 0, reqRunning = 1, reqFinished = 2 };

struct TRequestResults {
    std::string Text;
    TVQ_Result Code = VQ_No_Err;
    bool Ok = false;
    TRequestState State = reqCleared;
};

// The next step of the recovery after a silence on the data connection.
enum class TRecoverStep : uint8_t {
    StartTry, // no TRY-Request yet: start one
    TryRunning, // the TRY-Request runs: wait on
    PeerKnowsUs, // the TRY-Request was answered ok
    DataResumed, // it failed in passing, but data came meanwhile
    StillSilent, // it failed in passing and no data came: report, wait on
    Reopen, // the peer no longer knows this client: close and open again
};

class TVQ_ConnectBackSession {
public:
    using THandler = std::function<void(platform::TTcpConnection&)>;

    // The handlers run on the data server's connection threads; a connection that is not
    // the data connection is theirs to ignore or close.
    TVQ_ConnectBackSession(size_t maxConnections, THandler onConnect, THandler onDisconnect, THandler onExecute);
    // Stops the data server.
    ~TVQ_ConnectBackSession();
    TVQ_ConnectBackSession(const TVQ_ConnectBackSession&) = delete;
    TVQ_ConnectBackSession& operator=(const TVQ_ConnectBackSession&) = delete;

    // ---- The data server (owner's threads).
    bool HasServer() const { return FServer != nullptr; }
    bool ServerActive() const;
    uint16_t ServerPort() const;
    size_t ConnectionCount() const;
    // Creates the server when there is none, and starts it on port (0: any) unless it
    // runs. False with the socket's message when it cannot listen, led by the reason when
    // that is the chosen address (TcpBindNotLocalText); the server stays.
    bool StartServer(uint16_t port, std::string& errorText);
    // Stops the server and forgets the data connection; the server object stays for the
    // next start.
    void StopServer();
    // Stops and frees the server.
    void FreeServer();

    // ---- The data connection (any thread).
    bool HasDataConnection() const;
    bool DataConnected() const;
    bool IsDataConnection(const platform::TTcpConnection& c) const;
    // Makes c the data connection; false when it replaced another one.
    bool SetDataConnection(platform::TTcpConnection& c);
    // Makes c the data connection if a connect-back is awaited, and awaits none after it.
    bool ClaimAwaited(platform::TTcpConnection& c);
    void AwaitConnectBack(bool value) { FAwaited.store(value); }
    bool ConnectBackAwaited() const { return FAwaited.load(); }
    // Forgets c when it is the data connection; true when it was.
    bool ReleaseDataConnection(const platform::TTcpConnection& c);
    std::shared_ptr<platform::TTcpConnection> DataConnection() const;
    std::shared_ptr<platform::TTcpConnection> TakeDataConnection();
    // True when c is up, is not the data connection, and was accepted limitMs or more ago:
    // a stranger, or a peer that never proved itself, that is to give its slot to others.
    bool UnclaimedFor(const platform::TTcpConnection& c, uint64_t nowMs, uint64_t limitMs) const;

    // The peer check: the connection comes from address, or (with loopbackPair) both of
    // its ends are 127.0.0.1.
    static bool PeerIs(const platform::TTcpConnection& c, const std::string& address, bool loopbackPair);

    // ---- The link check and the recovery (any thread).
    // True when data came once (last != 0) and none for more than timeoutMs since.
    static bool SilentFor(uint64_t lastMs, uint64_t nowMs, uint64_t timeoutMs);
    TRequestResults TryResult() const;
    TRequestState TryState() const;
    void SetTryState(TRequestState state);
    // The TRY-Request's end: its outcome, and the state reqFinished.
    void FinishTry(bool ok, TVQ_Result code, const std::string& text);
    // The next step from the TRY-Request's state and outcome; stillSilent is asked only
    // after a failure in passing. Changes nothing.
    TRecoverStep NextRecoverStep(const std::function<bool()>& stillSilent) const;
    // Interruptions reported in a row.
    int32_t Interruptions() const { return FInterruptions.load(); }
    int32_t AddInterruption() { return FInterruptions.fetch_add(1) + 1; }
    void ClearInterruptions() { FInterruptions.store(0); }

private:
    const size_t FMaxConnections;
    const THandler FOnConnect;
    const THandler FOnDisconnect;
    const THandler FOnExecute;

    std::unique_ptr<platform::TTcpServer> FServer; // owner's threads only

    mutable platform::TMutex FLock;
    std::shared_ptr<platform::TTcpConnection> FDataConnection VQ_GUARDED_BY(FLock);
    TRequestResults FTry VQ_GUARDED_BY(FLock);
    std::atomic<bool> FAwaited{false};
    std::atomic<int32_t> FInterruptions{0};
};

} // namespace vq
