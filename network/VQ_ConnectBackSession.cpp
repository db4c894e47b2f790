/*
 * Holds the connect-back state shared by both clients: a data server built lazily from the
 * constructor's handlers and limits, a single shared data connection, and the TRY-Request record
 * from which NextRecoverStep picks the recovery step. Server calls run outside FLock. Each
 * accessor of the data connection or of FTry holds FLock only for a copy, swap or compare, so
 * handlers on connection threads and workers never see a half-changed pointer or record.
 * StopServer stops the server before it forgets the data connection, and FreeServer stops it
 * before destroying it.
 */
#include "network/VQ_ConnectBackSession.h"

#include "network/VQ_TcpBind.h"
#include "platform/TcpServer.h"

namespace vq {

TVQ_ConnectBackSession::TVQ_ConnectBackSession(size_t maxConnections, THandler onConnect, THandler onDisconnect,
                                               THandler onExecute)
    : FMaxConnections(maxConnections), FOnConnect(std::move(onConnect)), FOnDisconnect(std::move(onDisconnect)),
      FOnExecute(std::move(onExecute)) {}

TVQ_ConnectBackSession::~TVQ_ConnectBackSession() { FreeServer(); }

bool TVQ_ConnectBackSession::ServerActive() const { return FServer && FServer->Active(); }

uint16_t TVQ_ConnectBackSession::ServerPort() const { return FServer ? FServer->Port() : 0; }

size_t TVQ_ConnectBackSession::ConnectionCount() const { return FServer ? FServer->ConnectionCount() : 0; }

// The server is configured only when it is created, so later starts reuse its handlers, connection
// limit and bind address. The port is set on every start, so a restart after a stop can listen on
// another port.
bool TVQ_ConnectBackSession::StartServer(uint16_t port, std::string& errorText) {
    errorText.clear();
    if (!FServer) {
        auto server = std::make_unique<platform::TTcpServer>();
        server->SetOnConnect(FOnConnect);
        server->SetOnDisconnect(FOnDisconnect);
        server->SetOnExecute(FOnExecute);
        server->SetMaxConnections(FMaxConnections);
        server->SetBindAddress(TcpBindAddress());
        FServer = std::move(server);
    }
    // A running server keeps its current port even when another one is asked for.
    if (FServer->Active()) return true;
    FServer->SetPort(port);
    const platform::TSocketResult r = FServer->Start();
    if (r.Ok()) return true;
    // The error text is the bind-address reason (when there is one), a space, then the socket's
    // message; the server object is not freed here.
    errorText = TcpBindNotLocalText(r.Code);
    if (!errorText.empty()) errorText += ' ';
    errorText += r.Message();
    return false;
}

// The server is stopped without FLock held, which keeps FLock a leaf; the data connection is
// dropped only afterwards.
void TVQ_ConnectBackSession::StopServer() {
    if (FServer) FServer->Stop();
    platform::TLockGuard g(FLock);
    FDataConnection.reset();
}

void TVQ_ConnectBackSession::FreeServer() {
    StopServer();
    FServer.reset();
}

bool TVQ_ConnectBackSession::HasDataConnection() const {
    platform::TLockGuard g(FLock);
    return FDataConnection != nullptr;
}

bool TVQ_ConnectBackSession::DataConnected() const {
    platform::TLockGuard g(FLock);
    return FDataConnection && FDataConnection->Connected();
}

bool TVQ_ConnectBackSession::IsDataConnection(const platform::TTcpConnection& c) const {
    platform::TLockGuard g(FLock);
    return FDataConnection.get() == &c;
}

bool TVQ_ConnectBackSession::SetDataConnection(platform::TTcpConnection& c) {
    platform::TLockGuard g(FLock);
    const bool another = FDataConnection && FDataConnection.get() != &c;
    // shared_from_this needs c to be owned by a shared_ptr. Setting the same connection again
    // returns true.
    FDataConnection = c.shared_from_this();
    return !another;
}

bool TVQ_ConnectBackSession::ClaimAwaited(platform::TTcpConnection& c) {
    platform::TLockGuard g(FLock);
    // exchange clears the flag in the same step that reads it, so of two connections that arrive
    // together only the first is claimed.
    if (!FAwaited.exchange(false)) return false;
    FDataConnection = c.shared_from_this();
    return true;
}

bool TVQ_ConnectBackSession::ReleaseDataConnection(const platform::TTcpConnection& c) {
    platform::TLockGuard g(FLock);
    if (FDataConnection.get() != &c) return false;
    FDataConnection.reset();
    return true;
}

std::shared_ptr<platform::TTcpConnection> TVQ_ConnectBackSession::DataConnection() const {
    platform::TLockGuard g(FLock);
    return FDataConnection;
}

std::shared_ptr<platform::TTcpConnection> TVQ_ConnectBackSession::TakeDataConnection() {
    platform::TLockGuard g(FLock);
    // Leaves FDataConnection null; the caller now holds the only reference the session had.
    return std::move(FDataConnection);
}

bool TVQ_ConnectBackSession::UnclaimedFor(const platform::TTcpConnection& c, uint64_t nowMs, uint64_t limitMs) const {
    if (!c.Connected() || IsDataConnection(c)) return false;
    const uint64_t accepted = c.AcceptedMs();
    // The first comparison keeps a clock that is behind the accept time from wrapping. Example:
    // accepted 1000, now 4000, limit 3000 gives true; now 3999 gives false.
    return nowMs >= accepted && nowMs - accepted >= limitMs;
}

bool TVQ_ConnectBackSession::PeerIs(const platform::TTcpConnection& c, const std::string& address, bool loopbackPair) {
    const std::string peer = c.PeerEndpoint().Address;
    if (peer == address) return true;
    return loopbackPair && peer == "127.0.0.1" && peer == c.LocalEndpoint().Address;
}

bool TVQ_ConnectBackSession::SilentFor(uint64_t lastMs, uint64_t nowMs, uint64_t timeoutMs) {
    // lastMs 0 means no data yet, so there is no watch. The limit is strict: last 1000, timeout
    // 5000 is silent at now 6001 but not at 6000.
    return lastMs != 0 && nowMs >= lastMs && nowMs - lastMs > timeoutMs;
}

TRequestResults TVQ_ConnectBackSession::TryResult() const {
    platform::TLockGuard g(FLock);
    return FTry;
}

TRequestState TVQ_ConnectBackSession::TryState() const {
    platform::TLockGuard g(FLock);
    return FTry.State;
}

void TVQ_ConnectBackSession::SetTryState(TRequestState state) {
    platform::TLockGuard g(FLock);
    FTry.State = state;
}

void TVQ_ConnectBackSession::FinishTry(bool ok, TVQ_Result code, const std::string& text) {
    platform::TLockGuard g(FLock);
    FTry.Ok = ok;
    FTry.Code = code;
    FTry.Text = text;
    FTry.State = reqFinished;
}

TRecoverStep TVQ_ConnectBackSession::NextRecoverStep(const std::function<bool()>& stillSilent) const {
    // Works on one copy of the record, so the state and the outcome come from the same moment.
    // State is checked before Ok because Ok is meaningful only after reqFinished.
    const TRequestResults tr = TryResult();
    if (tr.State == reqCleared) return TRecoverStep::StartTry;
    if (tr.State == reqRunning) return TRecoverStep::TryRunning;
    if (tr.Ok) return TRecoverStep::PeerKnowsUs;
    // The request did not get through (or not in time): the peer may still know us.
    const bool inPassing = tr.Code == VQ_Err_ConnectFailed || tr.Code == VQ_Err_RequestTimeout ||
                           tr.Code == VQ_Err_RequestFailed || tr.Code == VQ_Err_RepeatRequest ||
                           tr.Code == VQ_Err_PingFailed;
    // Any code outside the list means the peer refused, e.g. VQ_Err_RequestDenied from a TRYBABY,
    // which leads to Reopen.
    if (!inPassing) return TRecoverStep::Reopen;
    return stillSilent() ? TRecoverStep::StillSilent : TRecoverStep::DataResumed;
}

} // namespace vq
