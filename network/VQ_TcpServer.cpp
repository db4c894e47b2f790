/*
 * Serves the data service's management side: a listener whose connections each bring one request
 * line (CONNECT, DISCONN, TRYBABY, ARCHIVE, GETDATA, APPDATA), which is parsed, checked against
 * the peer's own address and answered with one reply line. CONNECT and ARCHIVE create data clients
 * that connect back to the requester and join FClients. The host then feeds report lines
 * (TakeDllData), log lines (TakeLogData, SaveLogData) and archive records, which are handed to the
 * clients under FLock. Live clients either get each line queued or read the one shared ring. FLock
 * guards the client lists, limits, masks and last error, and FStoreLock guards the archive store.
 * Clients dropped or failed under FLock are stopped or released only after it is left.
 */
#include "network/VQ_TcpServer.h"

#include <algorithm>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpBind.h"
#include "network/VQ_TcpServerTesting.h"

namespace vq {

namespace {

// Indexed by log type 0 to 7. A CONNECT whose MODE= text sits at index i asks for mode
// CModeLogFirst + i, and it is granted only while bit i of FLogTypeMask is set.
constexpr const char* CModeTexts[8] = {"MODE=PHASELOG", "MODE=FREQLOG",    "MODE=PHASEDIFFLOG",
                                       "MODE=QORLOG",   "MODE=QORDIFFLOG", "MODE=PHASEPREDECESSORLOG",
                                       "MODE=USERLOG1", "MODE=USERLOG2"};

// Every text that goes into a log line or a reply passes through here, so a CR or LF from a peer
// or an exception cannot split that line.
std::string Clean(std::string_view s) { return ReplaceCRLF(s, ' '); }

// Gives an empty text when neither end has an address; ServerDisconnect then logs Socket=nil
// instead.
std::string BindingToText(const platform::TTcpConnection& c) {
    const platform::TSocketEndpoint peer = c.PeerEndpoint();
    const platform::TSocketEndpoint local = c.LocalEndpoint();
    if (peer.Address.empty() && local.Address.empty()) return std::string();
    return "Peer=" + peer.Address + ":" + std::to_string(peer.Port) + ", Local=" + local.Address + ":" +
           std::to_string(local.Port);
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

bool TryTime(std::string_view text, double& time) { return TryArchiveTimeStrToDateTime(text, time); }

} // namespace

namespace testing {
// Declared weak, so a strong definition linked into the program replaces it. The constructor uses
// its result only when it is positive, to override the archive send time-out.
__attribute__((weak)) int FlavourArchiveSendTimeoutMs() { return 0; }
} // namespace testing

// ---- unit functions -----------------------------------------------------------------------

bool ParseTcpRequest(std::string_view line, TTcpRequest& request, std::string& reply, int32_t logIndex) {
    auto log = [&](const std::string& text) {
        if (logIndex >= 0) LogWriteLn(logIndex, Clean(text));
    };
    // The reply is set before each stage, so a false return carries the error of the stage that
    // failed; it is cleared only when the whole request parsed.
    reply = "ERR unknown request: " + std::string(line);
    // The request word must be exactly seven characters followed by the first blank, at index 7. A
    // first blank anywhere else, or none at all, is refused. The address part starts at index 8.
    if (line.find(' ') != 7) return false;
    request.Req.assign(line.substr(0, 7));
    std::string_view rest = line.substr(8);
    log("TCP-Server.DoRequest: req=" + request.Req);
    reply = "ERR bad format (IP:Port): " + std::string(rest);
    const size_t colon = rest.find(':');
    // An IPv4 text has at least seven characters (four digits and three dots), so a colon before
    // index 7 cannot end a valid address.
    if (colon == std::string_view::npos || colon < 7) return false;
    request.IP.assign(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
    log("TCP-Server.DoRequest: ip=" + request.IP);
    if (!IsValidIPv4Str(request.IP)) return false;
    // After the colon come the port, then optionally a blank and the data. Without a blank, or
    // with a blank right after the colon, the whole rest is taken as the port text and the data
    // stays empty.
    const size_t blank = rest.find(' ');
    std::string_view portText = rest;
    request.Data.clear();
    if (blank != std::string_view::npos && blank >= 1) {
        portText = rest.substr(0, blank);
        request.Data.assign(rest.substr(blank + 1));
    }
    log("TCP-Server.DoRequest: port=" + std::string(portText));
    if (!IsValidPortStr(portText)) return false;
    uint32_t port = 0;
    // The port is also converted and range checked, so a value of 65536 or above is refused even
    // when the text check passed.
    if (!TryDecimalToUInt32(portText, port) || port > 65535) return false;
    request.Port = uint16_t(port);
    log("TCP-Server.DoRequest: data=" + request.Data);
    reply.clear();
    return true;
}

// Sorts a report line by its first character into kind 1, 2 or 4, and into 7 for an empty line or
// any other character; for example, a line starting with 'A' is kind 2. TakeDllData compares the
// kinds of consecutive lines.
uint8_t LiveKindOf(std::string_view line) {
    if (line.empty()) return 7;
    switch (line[0]) {
        case '0':
        case '1':
        case '8':
        case '9': return 1;
        case '2':
        case '3':
        case 'A':
        case 'B': return 2;
        case '4':
        case '5':
        case 'C':
        case 'D': return 4;
        default: return 7;
    }
}

// Turns a raw report into a length-prefixed archive line: one byte holding the report's length,
// then the report itself. Reports shorter than two bytes, or whose big-endian two-byte id is not
// archived, are skipped.
TArchiveLine MakeArchiveLine(std::string_view raw, std::string& line) {
    line.clear();
    if (raw.size() < 2) return TArchiveLine::Skip;
    std::string report(raw);
    uint16_t id = uint16_t((uint8_t(report[0]) << 8) | uint8_t(report[1]));
    // A 0x7016 report of at least six bytes, whose big-endian count in bytes 2 to 5 is a multiple
    // of ten, is stored as 0x7015 with the count divided by ten: a count of 250 becomes 25. Other
    // counts keep 0x7016. The rewrite works on a copy, so raw is unchanged.
    if (id == 0x7016 && report.size() >= 6) {
        const uint32_t count = (uint32_t(uint8_t(report[2])) << 24) | (uint32_t(uint8_t(report[3])) << 16) |
                               (uint32_t(uint8_t(report[4])) << 8) | uint32_t(uint8_t(report[5]));
        if (count % 10 == 0) {
            report[1] = char(0x15);
            const uint32_t c = count / 10;
            report[2] = char(c >> 24);
            report[3] = char(c >> 16);
            report[4] = char(c >> 8);
            report[5] = char(c);
            id = 0x7015;
        }
    }
    if (!IsArchivedID(id)) return TArchiveLine::Skip;
    // Checked after the id, so a long report with an unarchived id yields Skip, not TooLong. The
    // limit is 255 because the length must fit the single prefix byte.
    if (report.size() > 255) return TArchiveLine::TooLong;
    line.reserve(report.size() + 1);
    line.push_back(char(report.size()));
    line += report;
    return TArchiveLine::Store;
}

// ---- life cycle ---------------------------------------------------------------------------

TVQ_TcpServer::TVQ_TcpServer(int32_t logIndex) : FLogIndex(logIndex), FSender(std::make_shared<TTcpSender>(logIndex)) {
    LogWriteLn(FLogIndex, "TVQ_TcpServer.Create");
    // A test build can shorten the archive send time-out this way; a result of 0 or less keeps the
    // value already in FLimits.
    if (const int ms = testing::FlavourArchiveSendTimeoutMs(); ms > 0) FLimits.ArchiveSendTimeoutMs = ms;
    // The sender has logged it; the host reads it here. Told on the sender's thread, which
    // the stop joins before this server goes.
    FSender->SetOnFailure([this](const std::string& text) { SetLastError(text, VQ_DLL_internalError); });
}

// Tears down in order: the listener stops first, so no request can start further clients, then the
// clients are stopped and the sender is joined. A std::exception is logged instead of leaving the
// destructor.
TVQ_TcpServer::~TVQ_TcpServer() {
    LogWriteLn(FLogIndex, "TVQ_TcpServer.Destroy");
    try {
        StopServer();
        FServer.reset();
        StopAllClients();
        FSender->Stop();
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TVQ_TcpServer.Destroy", e);
    }
}

void TVQ_TcpServer::SetLastError(const std::string& text, TVQ_Result result) {
    platform::TLockGuard g(FLock);
    FLastError = text;
    FLastResult = result;
}

std::string TVQ_TcpServer::LastError() const {
    platform::TLockGuard g(FLock);
    return FLastError;
}

TVQ_Result TVQ_TcpServer::LastResult() const {
    platform::TLockGuard g(FLock);
    return FLastResult;
}

// Connects and requests read the limits when they begin. A listener or client already created
// keeps the values it was made with.
void TVQ_TcpServer::SetLimits(const TTcpServerLimits& limits) {
    platform::TLockGuard g(FLock);
    FLimits = limits;
}

void TVQ_TcpServer::SetArchiveAccess(TArchiveAccess access) {
    platform::TLockGuard g(FStoreLock);
    FTestArchive = std::move(access);
}

bool TVQ_TcpServer::Active() const { return FServer && FServer->Active(); }

size_t TVQ_TcpServer::ClientCount() const {
    platform::TLockGuard g(FLock);
    return FClients.size();
}

// Sums the queued bytes of every served client, read under FLock. Clients still connecting
// (FStarting) are not counted.
size_t TVQ_TcpServer::QueuedBytes() const {
    platform::TLockGuard g(FLock);
    size_t n = 0;
    for (const TClientPtr& c : FClients) n += c->QueuedBytes();
    return n;
}

// Creates the listener without starting it. Its callbacks call back into this object; the
// destructor resets FServer before the object goes. On an exception the error is recorded and
// FServer is left empty.
bool TVQ_TcpServer::CreateServer() {
    LogWriteLn(FLogIndex, "TVQ_TcpServer.CreateServer");
    try {
        auto server = std::make_unique<platform::TTcpServer>();
        server->SetOnExecute([this](platform::TTcpConnection& c) { ServerExecute(c); });
        server->SetOnConnect([this](platform::TTcpConnection& c) { ServerConnect(c); });
        server->SetOnDisconnect([this](platform::TTcpConnection& c) { ServerDisconnect(c); });
        server->SetOnError([this](const std::string& text) { ServerError(text); });
        server->SetBindAddress(TcpBindAddress());
        {
            platform::TLockGuard g(FLock);
            server->SetMaxConnections(FLimits.MaxManagementConnections);
            server->SetMaxConnectionsPerAddress(FLimits.MaxManagementConnectionsPerPeer);
            server->SetShareWhenFull(true);
        }
        FServer = std::move(server);
        return true;
    } catch (const std::exception& e) {
        const std::string text = Clean(e.what());
        SetLastError(text, VQ_Err_CreateServerFailed);
        LogError(FLogIndex, "TVQ_TcpServer.CreateServer failed (" + ExceptionClassName(e) + "): " + text);
        FServer.reset();
        return false;
    }
}

// Port 0 keeps the current default port, while a different nonzero port replaces the listener. A
// listener already active returns true at once, without touching the port or the store.
bool TVQ_TcpServer::StartServer(uint16_t port) {
    bool ok = true;
    if (!FServer) {
        ok = CreateServer();
    } else if (port != 0 && port != FDefaultPort) {
        StopServer();
        ok = CreateServer();
    }
    if (!ok || FServer->Active()) return ok;
    if (port != 0) FDefaultPort = port;
    LogWriteLn(FLogIndex, "TVQ_TcpServer.StartServer aPort=" + std::to_string(port));
    FServer->SetPort(FDefaultPort);
    const platform::TSocketResult r = FServer->Start();
    if (!r.Ok()) {
        // TcpBindNotLocalText gives a reason for the error code when it has one; otherwise the
        // failure is reported as the address and port being in use.
        std::string why = TcpBindNotLocalText(r.Code);
        if (why.empty()) why = "Address and port are already in use.";
        const std::string text =
            Clean("Could not bind socket. " + why + " (" + std::to_string(FDefaultPort) + "): " + r.Message());
        SetLastError(text, VQ_Err_StartServerFailed);
        LogError(FLogIndex, "TVQ_TcpServer.StartServer failed (ESocketError): " + text);
        return false;
    }
    // The listener's actual port is read back after the start and published in FPort, an atomic
    // that needs no lock to read.
    FDefaultPort = FServer->Port();
    FPort.store(FDefaultPort, std::memory_order_release);
    {
        platform::TLockGuard g(FLock);
        // A stop sets FStopping; clearing it here lets StartClient accept connects again.
        FStopping = false;
    }
    LogWriteLn(FLogIndex, "TCP-Server started on port: " + std::to_string(FDefaultPort));
    platform::TLockGuard g(FStoreLock);
    if (FArchiveBasePath.empty()) FArchiveBasePath = DefaultBasePath();
    if (FArchiveBasePath.back() != '/' && FArchiveBasePath.back() != '\\') FArchiveBasePath += '/';
    // Each port gets its own archive directory under the base path: base /data/ and port 5000 give
    // /data/5000/.
    FArchiveRootPath = FArchiveBasePath + std::to_string(FDefaultPort) + "/";
    // A store that cannot be created is only logged. The server still counts as started, and with
    // no store ARCHIVE and GETDATA answer ERR no archive.
    try {
        FStore = std::make_unique<TStoreDataClass>(FLogIndex, FArchiveRootPath);
        FStore->SetEnabled(FStorageEnabled);
    } catch (const std::exception& e) {
        FStore.reset();
        LogException(FLogIndex, "TCP-Server-Archiv failed on path " + FArchiveRootPath, e);
    }
    return true;
}

bool TVQ_TcpServer::StopServer() {
    if (!FServer || !FServer->Active()) {
        // A server whose start failed gives back its descriptors too; it keeps its port.
        FServer.reset();
        FSender->Stop();
        return true;
    }
    LogWriteLn(FLogIndex, "TVQ_TcpServer.StopServer");
    bool result = true;
    // Stops in order: mark stopping and cancel connects in progress under FLock, so no new client
    // joins. Then stop the served clients, stop the listener, and stop clients once more for any
    // that joined meanwhile.
    try {
        {
            platform::TLockGuard g(FLock);
            FStopping = true;
            for (const TClientPtr& c : FStarting) c->CancelStart();
        }
        StopAllClients();
        FServer->Stop();
        StopAllClients(); // any a request finished while the server went down
        FSender->Stop(); // its thread and descriptors; the next client starts it anew
        LogWriteLn(FLogIndex, "TVQ_TcpServer.StopServer: Server stopped on port: " + std::to_string(FDefaultPort));
        platform::TLockGuard g(FStoreLock);
        FStore.reset();
    } catch (const std::exception& e) {
        const std::string text = Clean(e.what());
        SetLastError(text, VQ_Err_StopServerFailed);
        LogError(FLogIndex, "TVQ_TcpServer.StopServer failed (" + ExceptionClassName(e) + "): " + text);
        result = false;
    }
    // Reached after an exception too, so the listener object and the port are dropped either way.
    FServer.reset();
    FDefaultPort = 0; // a new server object starts without a port of its own
    FPort.store(0, std::memory_order_release);
    return result;
}

// Takes the whole list under FLock and stops the clients outside it, newest first. StopClient
// takes FLock itself, so it is never called with the lock held.
void TVQ_TcpServer::StopAllClients() {
    std::vector<TClientPtr> clients;
    {
        platform::TLockGuard g(FLock);
        clients.swap(FClients);
    }
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) StopClient(*it);
}

// ---- settings and archive -----------------------------------------------------------------

void TVQ_TcpServer::SetStorageEnabled(bool value) {
    // FStorageEnabled is kept, so a store created by a later StartServer starts with the same
    // setting.
    platform::TLockGuard g(FStoreLock);
    if (value == FStorageEnabled) return;
    LogWriteLn(FLogIndex, std::string("TVQ_TcpServer.SetStorageEnabled ") + BoolText(value));
    FStorageEnabled = value;
    if (FStore) FStore->SetEnabled(value);
}

// The base path changes only while no store exists. An empty answer means the path was accepted or
// is unchanged; otherwise the refusal text is logged and returned.
std::string TVQ_TcpServer::SetArchivePath(const std::string& path) {
    platform::TLockGuard g(FStoreLock);
    if (path == FArchiveBasePath) return std::string();
    if (!FStore) {
        FArchiveBasePath = path;
        return std::string();
    }
    const std::string answer = "Can't change archiv path. Archiv path in use: " + FArchiveBasePath;
    LogError(FLogIndex, answer);
    return answer;
}

// Without a store (server stopped, or store creation failed) the line is dropped. Store errors are
// logged, not passed on.
void TVQ_TcpServer::AddArchiveData(const std::string& line, TStoredForm form) {
    platform::TLockGuard g(FStoreLock);
    if (!FStore) return;
    try {
        FStore->SetForm(form);
        FStore->Add(line);
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TVQ_TcpServer.AddArchiveData", e);
    }
}

// Returns an empty access when there is no store. A test access set through SetArchiveAccess is
// used only while a store exists.
TArchiveAccess TVQ_TcpServer::ArchiveAccess() {
    platform::TLockGuard g(FStoreLock);
    if (!FStore) return {};
    if (FTestArchive.Open) return FTestArchive;
    TArchiveAccess a;
    // The store is only used under FStoreLock; the file is read with a reader of its own.
    a.Exists = [this](double t) {
        platform::TLockGuard s(FStoreLock);
        return FStore && FStore->ArchiveExists(t);
    };
    a.FileNameOf = [this](double t) {
        platform::TLockGuard s(FStoreLock);
        return FStore ? FStore->ArchiveFileNameOf(t) : std::string();
    };
    // Open captures the log index, not this, so it needs no access to the server.
    const int32_t logIndex = FLogIndex;
    // Each Open makes its own reader, held by the returned function so it lives as long as that
    // function. A file that cannot be opened gives an empty function, which DoGet reports as
    // unreadable.
    a.Open = [logIndex](const std::string& fileName) -> TArchiveAccess::TNextRecord {
        auto reader = std::make_shared<TStoreRecordReader>(logIndex);
        if (!reader->Open(fileName)) return {};
        return [reader](TStoreDataRecord& record) { return reader->Next(record); };
    };
    return a;
}

// ---- management connections ---------------------------------------------------------------

void TVQ_TcpServer::ServerConnect(platform::TTcpConnection& c) {
    LogWriteLn(FLogIndex, "TCP-Server.ServerConnect: " + BindingToText(c));
}

void TVQ_TcpServer::ServerDisconnect(platform::TTcpConnection& c) {
    const std::string binding = BindingToText(c);
    if (binding.empty()) LogWriteLn(FLogIndex, "TCP-Server.ServerDisconnect, Socket=nil");
    else LogWriteLn(FLogIndex, "TCP-Server.ServerDisconnect: " + binding);
    LogWriteLn(FLogIndex, "TCP-Server.ServerDisconnect: Disconnect Client-Connection");
    c.Close();
    LogWriteLn(FLogIndex, "TCP-Server.ServerDisconnect: Disconnect Client-Connection ok");
}

// A failure the listener survived (a connection it could not take on): the host learns
// it through LastError, the log through an error line.
void TVQ_TcpServer::ServerError(const std::string& text) {
    const std::string line = "TCP-Server.Accept: " + Clean(text);
    SetLastError(line, VQ_Err_ReceiveServerFailed);
    LogError(FLogIndex, line);
}

// Serves one request per call: reads one line within the read time-out and length limit, then
// writes one reply line. Empty lines and time-outs are only logged, and a time-out also closes the
// connection. A too-long line records an error but leaves the connection open. Any other failure,
// including a failed reply write, falls through to the close at the end.
void TVQ_TcpServer::ServerExecute(platform::TTcpConnection& c) {
    size_t maxLength;
    int timeoutMs;
    {
        // The limits are copied under FLock, so the blocking read below holds no lock.
        platform::TLockGuard g(FLock);
        maxLength = FLimits.MaxRequestLength;
        timeoutMs = FLimits.ReadTimeoutMs;
    }
    std::string line;
    platform::TSocketResult r = c.ReadLine(line, timeoutMs, maxLength);
    if (r.Ok() && !line.empty()) {
        LogWriteLn(FLogIndex, "TCP-Server.ServerExecute: request=" + Clean(line));
        // The peer address passed on is the connection's own; DoRequest refuses any request that
        // names another address.
        const std::string reply = Clean(DoRequest(line, c.PeerEndpoint().Address, &c));
        LogWriteLn(FLogIndex, "TCP-Server.ServerExecute: response=" + reply);
        r = c.WriteLine(reply);
        if (r.Ok()) return;
    } else if (r.Ok() || r.Status == platform::TSocketStatus::Timeout) {
        const bool timedOut = !r.Ok();
        LogError(FLogIndex, std::string("TCP-Server.ServerExecute: empty request, Timeout=") + BoolText(timedOut));
        if (timedOut) {
            LogError(FLogIndex, "TCP-Server.ServerExecute: close connection");
            c.Close();
            LogWriteLn(FLogIndex, "TCP-Server.ServerExecute: close connection ok");
        }
        return;
    } else if (r.Status == platform::TSocketStatus::LineTooLong) {
        std::string text = "TCP-Server.ServerExecute.Exception(ELineTooLong): request longer than " +
                           std::to_string(maxLength) + " bytes";
        const std::string binding = BindingToText(c);
        if (!binding.empty()) text += ", Socket=" + binding;
        SetLastError(text, VQ_Err_ReceiveServerFailed);
        LogError(FLogIndex, text);
        return;
    }
    // The end of the connection or a socket error: this connection is done.
    if (r.IsClosed() || r.Status == platform::TSocketStatus::Cancelled) {
        LogWriteLn(FLogIndex, "TCP-Server.ServerExecute ignore Exception " + r.Message());
    } else {
        const std::string text = Clean("TCP-Server.ServerExecute.SocketException: " + r.Message());
        SetLastError(text, VQ_Err_ReceiveServerFailed);
        LogError(FLogIndex, text);
    }
    c.Close();
}

std::string TVQ_TcpServer::DoRequest(std::string_view line, const std::string& peerIP, platform::TTcpConnection* from) {
    TTcpRequest r;
    std::string reply;
    if (!ParseTcpRequest(line, r, reply, FLogIndex)) return reply;
    // A request may only name the address it arrives from, so a receiver can start, stop or query
    // only its own data connections.
    if (r.IP != peerIP) {
        reply = "ERR address not allowed: " + r.IP;
        LogError(FLogIndex, "TCP-Server.DoRequest: " + r.Req + " for " + r.IP + " from " + Clean(peerIP) + " refused");
        return reply;
    }
    if (r.Req == "CONNECT") return DoConnect(r, from);
    if (r.Req == "DISCONN") return DoDisconnect(r);
    if (r.Req == "TRYBABY") return DoTryBaby(r);
    if (r.Req == "ARCHIVE") return DoArchive(r, from);
    if (r.Req == "GETDATA") return DoGet(r);
    if (r.Req == "APPDATA") return DoAppData(r);
    return "ERR request not supported: " + r.Req;
}

// Returns the first served client with that address and data port. Clients still connecting are
// not searched.
TVQ_TcpServer::TClientPtr TVQ_TcpServer::FindLocked(const std::string& ip, uint16_t port) const {
    for (const TClientPtr& c : FClients)
        if (c->Host() == ip && c->Port() == port) return c;
    return nullptr;
}

// Works in three steps. Under FLock it makes room and registers the client as starting. Outside
// the lock it stops the clients dropped for it and runs the connect. Under FLock again it decides
// whether the client joins. A client that does not join is released after the lock is left.
std::string TVQ_TcpServer::StartClient(const TTcpRequest& r, uint8_t mode, bool withTime, const std::string& pattern,
                                       platform::TTcpConnection* from) {
    TClientPtr client;
    int connectTimeoutMs;
    std::vector<TClientPtr> dropped;
    const char* const tooMany = "too many data connections";
    {
        platform::TLockGuard g(FLock);
        if (FStopping || !MakeRoomLocked(r, dropped)) {
            FLastError = FStopping ? "server stopping" : tooMany;
            FLastResult = VQ_Err_ConnectFailed;
            LogError(FLogIndex, "TcpDataClient.StartData.Connect failed: " + FLastError + " (" + r.IP + ")");
            return "ERR Connect to data server failed: " + FLastError;
        }
        client = std::make_shared<TTcpDataClient>(FLogIndex, r.IP, r.Port, mode, withTime, pattern,
                                                  FLimits.MaxQueuedBytes, FRing, FSender, FLimits.ArchiveSendTimeoutMs);
        connectTimeoutMs = FLimits.ConnectTimeoutMs;
        FStarting.push_back(client);
    }
    // The clients dropped to make room are stopped outside FLock, before this connect begins.
    for (const TClientPtr& c : dropped) StopClient(c);
    LogWriteLn(FLogIndex, "TCP-Server.StartData: Client created" + client->ToString());
    std::string reply;
    // The connect counts against the management connection's address until it ends; a
    // connection giving way to a newcomer cuts it short.
    if (from) from->BeginWork([client] { client->CancelStart(); });
    // The connect runs without FLock, so other requests and the data feed go on. Meanwhile the
    // client is only in FStarting, where a stop or a newcomer can cancel it.
    TVQ_Result result = client->StartData(reply, connectTimeoutMs);
    const bool gaveWay = from && from->EndWork();
    bool keep = false;
    {
        platform::TLockGuard g(FLock);
        // A connect cut short for another receiver was taken out of the list already.
        const bool cutShort = std::find(FStarting.begin(), FStarting.end(), client) == FStarting.end();
        std::erase(FStarting, client);
        // A stop during the connect wins, even over a connect that succeeded.
        if (FStopping) {
            if (result == VQ_No_Err) {
                result = VQ_Err_ConnectFailed;
                reply = "ERR Connect to data server failed: server stopping";
            }
        } else if (cutShort || gaveWay) {
            // Also when the connect was made just before: nobody waits for this client.
            const std::string why = cutShort ? tooMany : "its request connection gave way";
            result = VQ_Err_ConnectFailed;
            reply = "ERR Connect to data server failed: " + why;
            LogError(FLogIndex, "TcpDataClient.StartData.Connect failed: " + why + " (" + r.IP + ")");
        }
        FLastResult = result;
        if (result == VQ_No_Err) {
            FClients.push_back(client);
            // Live lines from the next one on; kept lines before it.
            client->JoinLive();
            // A new live client forces TakeDllData's per-client pass at least once; that pass then
            // recomputes FLiveEach from the clients it finds.
            if (client->Mode() == CModeLive) FLiveEach = true;
            keep = true;
        } else {
            // The client's own error text is kept, unless it is empty or the failure came from
            // being cut short or giving way, where the reply says more.
            FLastError = client->ErrorText().empty() || cutShort || gaveWay ? reply : client->ErrorText();
        }
    }
    if (!keep) client->Release();
    return reply;
}

// Makes room under FLock. Clients to stop are taken out of FClients into dropped, for the caller
// to stop outside the lock. Connects in progress are cancelled here at once. Returns true only
// when, afterwards, both the server total and the address's count are below their limits.
bool TVQ_TcpServer::MakeRoomLocked(const TTcpRequest& r, std::vector<TClientPtr>& dropped) {
    const auto drop = [&](TClientPtr c, const char* why) VQ_REQUIRES(FLock) { // a copy: c may be an element of FClients
        LogWriteLn(FLogIndex, std::string("TCP-Server.StartData: ") + why + ", stop " + c->ToString());
        std::erase(FClients, c);
        dropped.push_back(c);
    };
    // A connect in progress gives way by being cut short; it counts no more from here.
    const auto cut = [&](TClientPtr c, const char* why) VQ_REQUIRES(FLock) {
        LogWriteLn(FLogIndex, std::string("TCP-Server.StartData: ") + why + ", cut short " + c->ToString());
        std::erase(FStarting, c);
        c->CancelStart();
    };
    // The address's connect in progress that gives way first, else its oldest served client
    // (both lists keep the order of arrival); false when it holds none.
    const auto giveWay = [&](const std::string& ip, const char* why) VQ_REQUIRES(FLock) {
        const auto same = [&](const TClientPtr& c) { return c->Host() == ip; };
        const auto starting = std::find_if(FStarting.begin(), FStarting.end(), same);
        if (starting != FStarting.end()) {
            cut(*starting, why);
            return true;
        }
        const auto served = std::find_if(FClients.begin(), FClients.end(), same);
        if (served == FClients.end()) return false;
        drop(*served, why);
        return true;
    };
    // A receiver asking again for its own data port gets a new connection in place of the old.
    if (const TClientPtr same = FindLocked(r.IP, r.Port)) drop(same, "same data port again");
    const auto countOf = [&](const std::string& ip) VQ_REQUIRES(FLock) {
        const auto same = [&](const TClientPtr& c) { return c->Host() == ip; };
        return size_t(std::count_if(FClients.begin(), FClients.end(), same) +
                      std::count_if(FStarting.begin(), FStarting.end(), same));
    };
    // A full address gives up a client of its own.
    if (countOf(r.IP) >= FLimits.MaxDataClientsPerPeer && !giveWay(r.IP, "too many data connections from its address"))
        return false;
    // A full server takes one of the address holding the most, so no address can keep
    // another one out; only when that address holds more than the newcomer's would after
    // joining, so a served receiver never gives way to one that would merely take its turn.
    if (FClients.size() + FStarting.size() >= FLimits.MaxDataClients) {
        // Example: the limit is 4 and the total is full. A holds 3, B holds 1, and B asks: most
        // starts at 1 + 1 = 2, A's 3 exceeds it, so A gives way. If instead A and B hold 2 each
        // and A asks, most starts at 3, nobody exceeds it, and the request is refused.
        std::string victim;
        size_t most = countOf(r.IP) + 1;
        for (const auto* list : {&FClients, &FStarting})
            for (const TClientPtr& c : *list) {
                const size_t n = countOf(c->Host());
                if (n > most) {
                    most = n;
                    victim = c->Host();
                }
            }
        if (victim.empty() || !giveWay(victim, "too many data connections")) return false;
    }
    // This check runs whether or not something gave way. A cut connect or dropped client has
    // already left its list, so the counts here reflect the room made.
    return FClients.size() + FStarting.size() < FLimits.MaxDataClients && countOf(r.IP) < FLimits.MaxDataClientsPerPeer;
}

// Records the stop's result as the last one, with the client's error text on failure. It takes
// FLock only after the stop, so callers must not hold it.
std::string TVQ_TcpServer::StopClient(const TClientPtr& client) {
    LogWriteLn(FLogIndex, "TCP-Server.StopData: " + client->ToString());
    std::string reply;
    const TVQ_Result result = client->StopData(reply);
    platform::TLockGuard g(FLock);
    FLastResult = result;
    if (result != VQ_No_Err) FLastError = client->ErrorText();
    return reply;
}

std::string TVQ_TcpServer::DoConnect(const TTcpRequest& r, platform::TTcpConnection* from) {
    std::string data = r.Data;
    std::string pattern;
    bool withTime = false;
    // An optional " UTC-Time=" suffix (ten characters) asks for time-prefixed lines, with the
    // pattern after it. What remains must be empty, for live mode, or exactly one of the MODE=
    // texts.
    const size_t at = data.find(" UTC-Time=");
    if (at != std::string::npos) {
        pattern = data.substr(at + 10);
        data.resize(at);
        withTime = true;
    }
    if (pattern.size() > CMaxTimePatternLength) return "ERR bad format (MODE=): " + r.Data;
    uint8_t mode = CModeLive;
    if (!data.empty()) {
        int found = -1;
        for (int i = 0; i < 8; ++i)
            if (data == CModeTexts[i]) found = i;
        if (found < 0) return "ERR bad format (MODE=): " + data;
        mode = uint8_t(CModeLogFirst + found);
        platform::TLockGuard g(FLock);
        // Example: MODE=QORLOG is index 3, giving mode CModeLogFirst + 3. It needs bit 0x08 of
        // FLogTypeMask, which TakeLogData sets for log type 3.
        if ((FLogTypeMask & (1u << found)) == 0) return "ERR mode not available: " + data;
    }
    return StartClient(r, mode, withTime, pattern, from);
}

// An unknown client gets an empty reply. A found client leaves the list under FLock before it is
// stopped outside the lock, so no later feed call reaches it.
std::string TVQ_TcpServer::DoDisconnect(const TTcpRequest& r) {
    TClientPtr client;
    {
        platform::TLockGuard g(FLock);
        client = FindLocked(r.IP, r.Port);
        if (client) std::erase(FClients, client);
    }
    if (!client) return std::string();
    return StopClient(client);
}

// Only served clients answer OK; one still connecting is reported unknown.
std::string TVQ_TcpServer::DoTryBaby(const TTcpRequest& r) {
    platform::TLockGuard g(FLock);
    if (FindLocked(r.IP, r.Port)) return "OK";
    return "Unknown client: " + r.IP + ":" + std::to_string(r.Port);
}

// The checks ARCHIVE and GETDATA share: an archive to read, and the request's time. False
// with the reply (and its log line) when either fails.
bool TVQ_TcpServer::ArchiveRequestTime(const std::string& where, const TTcpRequest& r, const TArchiveAccess& archive,
                                       double& time, std::string& reply) {
    if (!archive.Open) {
        reply = "ERR no archive";
        LogError(FLogIndex, where + reply);
        return false;
    }
    if (!TryTime(r.Data, time)) {
        reply = "ERR bad format (StartTime): " + r.Data;
        LogException(FLogIndex, where + Clean(reply), "EConvertError",
                     "Invalid archiv data time string: " + Clean(r.Data));
        return false;
    }
    return true;
}

// The start time is only checked and logged here before an archive client is started. The records
// go out on a later GETDATA, which names its own time, to the served client with the same address
// and port.
std::string TVQ_TcpServer::DoArchive(const TTcpRequest& r, platform::TTcpConnection* from) {
    const TArchiveAccess archive = ArchiveAccess();
    std::string reply;
    double start = 0;
    if (!ArchiveRequestTime("TVQ_TcpServer.DoArchive: ", r, archive, start, reply)) return reply;
    if (!archive.Exists(start)) {
        reply = "ERR no archive data";
        LogError(FLogIndex, "TVQ_TcpServer.DoArchive: " + reply);
        return reply;
    }
    LogWriteLn(FLogIndex, "TVQ_TcpServer.DoArchive: start=" + DateTimeToText(start));
    return StartClient(r, CModeArchive, false, std::string(), from);
}

std::string TVQ_TcpServer::DoGet(const TTcpRequest& r) {
    const TArchiveAccess archive = ArchiveAccess();
    std::string reply;
    double time = 0;
    if (!ArchiveRequestTime("TVQ_TcpServer.DoGet: ", r, archive, time, reply)) return reply;
    if (!archive.Exists(time)) {
        reply = "ERR no archive data";
        LogError(FLogIndex, "TVQ_TcpServer.DoGet: " + reply + ", UTC=" + DateTimeToText(time));
        return reply;
    }
    TClientPtr client;
    {
        platform::TLockGuard g(FLock);
        client = FindLocked(r.IP, r.Port);
    }
    if (!client) {
        reply = "ERR unknown client: " + r.IP + ":" + std::to_string(r.Port);
        LogError(FLogIndex, "TVQ_TcpServer.DoGet: " + reply);
        return reply;
    }
    reply = "OK";
    // The store is asked before the client's archive lock is taken: the store lock is
    // never taken under a client's lock.
    const std::string fileName = archive.FileNameOf(time);
    TArchiveAccess::TNextRecord next = archive.Open(fileName);
    // Holding the client's archive lock keeps two GETDATA requests for one client from
    // interleaving their records.
    platform::TLockGuard serial(client->ArchiveLock());
    TVQ_Result result = VQ_No_Err;
    if (!next) {
        result = VQ_DLL_internalError;
        LogError(FLogIndex, "TVQ_TcpServer.SendArchive: cannot read " + fileName);
    } else {
        TStoreDataRecord record;
        for (;;) {
            const TStoreRecordReader::TNext n = next(record);
            if (n == TStoreRecordReader::TNext::End) break;
            if (n == TStoreRecordReader::TNext::Failed) {
                result = VQ_DLL_internalError;
                LogError(FLogIndex, "TVQ_TcpServer.SendArchive: damaged record in " + fileName);
                break;
            }
            // Records that end before the requested time are skipped. For a request at 10:00, a
            // record from 09:00 to 09:59 is ignored, and one from 09:30 to 10:30 is sent.
            if (record.End >= time) {
                size_t missing = 0;
                if (!StoredLinesAddUp(record.Data, &missing)) {
                    // Sent, it would make the receiver frame every later line wrongly.
                    LogError(FLogIndex, "TVQ_TcpServer.SendArchive: record " + DateTimeToText(record.Start) + "-" +
                                            DateTimeToText(record.End) + " in " + fileName +
                                            " dropped, its last stored line lacks " + std::to_string(missing) +
                                            " bytes");
                    continue;
                }
                result = client->SendArchiv(record);
                // A failed send ends the loop, and the reply then takes the client's error text.
                if (result != VQ_No_Err) {
                    LogError(FLogIndex, "TVQ_TcpServer.SendArchive break after error");
                    break;
                }
            } else {
                LogWriteLn(FLogIndex, "TVQ_TcpServer.SendArchive ignore record " + DateTimeToText(record.Start) + "-" +
                                          DateTimeToText(record.End));
            }
        }
    }
    if (result != VQ_No_Err) {
        // An empty client error text means the failure was in reading the file.
        const std::string reason = client->ErrorText().empty() ? "cannot read archive file" : client->ErrorText();
        reply = "ERR sending archive data failed: " + reason;
        LogError(FLogIndex, "TVQ_TcpServer.DoGet: " + reply);
    }
    return reply;
}

// Data for an unknown address and port reach no handler. A handler that declines falls back to the
// default queue. An empty reply, whether from an unknown client or from a handler, is answered as
// an unknown client.
std::string TVQ_TcpServer::DoAppData(const TTcpRequest& r) {
    std::string reply;
    TVQ_OnAppData handler;
    bool found;
    {
        platform::TLockGuard g(FLock);
        found = FindLocked(r.IP, r.Port) != nullptr;
        handler = FOnAppData;
    }
    const std::string command = Clean(r.Data);
    if (found) {
        bool handled = false;
        if (handler.Assigned()) handled = handler.Invoke(command, reply);
        if (!handled) DefaultAppData(command, reply);
        reply = Clean(reply);
    }
    if (reply.empty()) {
        reply = "ERR: Unknown client: " + r.IP + ":" + std::to_string(r.Port);
        LogError(FLogIndex, "TVQ_TcpServer.DoAppData: " + reply);
    }
    return reply;
}

// ---- application data ---------------------------------------------------------------------

void TVQ_TcpServer::SetOnAppData(const TVQ_OnAppData& handler) {
    platform::TLockGuard g(FLock);
    FOnAppData = handler;
    if (handler.Assigned()) LogWriteLn(FLogIndex, "TVQ_TcpServer.SetOnAppData user defined handling");
    else LogWriteLn(FLogIndex, "TVQ_TcpServer.SetOnAppData default handling");
}

// Queues at most CMaxAppDataTexts commands for the host to fetch with GetAppData. It always
// reports the command as handled; the response tells whether it was queued.
bool TVQ_TcpServer::DefaultAppData(const std::string& command, std::string& response) {
    LogWriteLn(FLogIndex, "TVQ_TcpServer.DefaultAppData " + command);
    {
        platform::TLockGuard g(FAppDataLock);
        if (FAppDataQueue.size() < CMaxAppDataTexts) {
            LogWriteLn(FLogIndex, "TVQ_TcpServer.AddAppData " + command);
            FAppDataQueue.push_back(command);
            response = "OK";
        } else {
            response = "ERR: Too many strings";
        }
    }
    LogError(FLogIndex, "TVQ_TcpServer.DefaultAppData: " + response);
    return true;
}

// Hands out the oldest command first, or an empty string when nothing is queued.
std::string TVQ_TcpServer::GetAppData() {
    platform::TLockGuard g(FAppDataLock);
    if (FAppDataQueue.empty()) return std::string();
    std::string text = std::move(FAppDataQueue.front());
    FAppDataQueue.erase(FAppDataQueue.begin());
    LogWriteLn(FLogIndex, "TVQ_TcpServer.GetAppData " + text);
    return text;
}

size_t TVQ_TcpServer::AppDataCount() const {
    platform::TLockGuard g(FAppDataLock);
    return FAppDataQueue.size();
}

// ---- distribution -------------------------------------------------------------------------

TVQ_Result TVQ_TcpServer::SendLocked(TTcpDataClient& client, std::string_view line) {
    if (FLowLevelLog.load(std::memory_order_relaxed))
        LogWriteLn(FLogIndex, "TcpServer.SendData=" + Clean(line) + " to client=" + client.ToString());
    return SentLocked(client, client.SendData(line));
}

TVQ_Result TVQ_TcpServer::SendLocked(TTcpDataClient& client, const std::shared_ptr<const std::string>& cleanLine) {
    if (FLowLevelLog.load(std::memory_order_relaxed))
        LogWriteLn(FLogIndex, "TcpServer.SendData=" + *cleanLine + " to client=" + client.ToString());
    return SentLocked(client, client.SendData(cleanLine));
}

// Only a failure changes FLastError; a success leaves the earlier error text in place.
TVQ_Result TVQ_TcpServer::SentLocked(TTcpDataClient& client, TVQ_Result result) {
    if (result != VQ_No_Err) {
        FLastError = client.ErrorText();
        LogError(FLogIndex, "TcpServer.SendData meldet " + FLastError);
    }
    return result;
}

// Sends each saved log item to every client of its mode that has not had it. An item is marked
// delivered only after a successful send, so a failed send is tried again on the next call.
void TVQ_TcpServer::CheckSavedDataLocked() {
    if (FSavedLogItems.empty()) return;
    for (const TClientPtr& c : FClients) {
        for (const auto& item : FSavedLogItems) {
            if (item->Mode != c->Mode() || c->IsDelivered(item.get())) continue;
            LogWriteLn(FLogIndex, "TcpServer.CheckSavedData: send to client " + c->ToString() + ", data=" + item->Data);
            if (SendLocked(*c, item->Data) == VQ_No_Err) c->AddDelivered(item.get());
        }
    }
}

// Asks every ring-reading client to check itself against the cleaned line; returns true when any
// of them answers with an error.
bool TVQ_TcpServer::CheckLiveLocked(const std::string& content) {
    bool anyFailed = false;
    for (const TClientPtr& c : FClients)
        if (c->ReadsRing() && SentLocked(*c, c->CheckLive(content)) != VQ_No_Err) anyFailed = true;
    return anyFailed;
}

// Collects the failed clients newest first and removes all of them from FClients; the caller
// releases them after leaving FLock.
std::vector<TVQ_TcpServer::TClientPtr> TVQ_TcpServer::TakeFailedLocked(const char* who) {
    std::vector<TClientPtr> failed;
    for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) {
        if (!(*it)->Failed()) continue;
        LogError(FLogIndex, std::string(who) + "l\xF6sche Client " + (*it)->ToString());
        failed.push_back(*it);
    }
    std::erase_if(FClients, [](const TClientPtr& c) { return c->Failed(); });
    return failed;
}

// Takes one report line from the host. An empty line only delivers saved log items and removes
// failed clients. Each live client gets the latest kept 7901 and 7902 lines once, ahead of the
// first other line it is sent.
void TVQ_TcpServer::TakeDllData(std::string_view line) {
    std::vector<TClientPtr> failed;
    {
        platform::TLockGuard g(FLock);
        // Nothing is done when no client is served, nothing is saved and the line is empty.
        if (FClients.empty() && FSavedLogItems.empty() && line.empty()) return;
        CheckSavedDataLocked();
        if (line.empty()) {
            failed = TakeFailedLocked("TcpServer.TakeDllData: ");
        } else {
            // The latest 7901 and 7902 lines are kept, so a live client that joins later still
            // gets them before its other lines.
            if (line.substr(0, 4) == "7901") {
                FKept7901.assign(line);
                LogWriteLn(FLogIndex, "TcpServer.TakeDllData: bewahre 7901-Report " + Clean(FKept7901));
            } else if (line.substr(0, 4) == "7902") {
                FKept7902.assign(line);
                LogWriteLn(FLogIndex, "TcpServer.TakeDllData: bewahre 7902-Report " + Clean(FKept7902));
            }
            const uint8_t kind = LiveKindOf(line);
            // When the kind changes between lines (kinds 1, 2 and 4), bits 0 to 2 of FLogTypeMask
            // are cleared. CONNECT then refuses the first three log modes until TakeLogData sets
            // their bits again. Kind 7 lines change nothing.
            if (kind != 7 && kind != FLastLiveKind) FLogTypeMask &= uint8_t(~0x07u);
            if (kind != 7) FLastLiveKind = kind;
            bool anyFailed = false;
            // The line is cleaned and copied once for all live clients.
            std::shared_ptr<const std::string> clean;
            const bool lowLevel = FLowLevelLog.load(std::memory_order_relaxed);
            const bool kept = line == FKept7901 || line == FKept7902;
            // The per-client pass is needed only when a live client does not read the ring, a kept
            // line must be marked, or every line is logged; otherwise the ring alone carries the
            // line.
            if (FLiveEach || kept || lowLevel) {
                bool each = false;
                for (const TClientPtr& c : FClients) {
                    if (c->Mode() != CModeLive) continue;
                    if (!clean) clean = CleanLine(line);
                    // Queued before the line is appended to the ring: they go out before it.
                    if (!FKept7901.empty() && line != FKept7901 && !c->Sent7901) {
                        LogWriteLn(FLogIndex, "TcpServer.TakeDllData: send 7901 to client " + c->ToString());
                        if (SendLocked(*c, FKept7901) == VQ_No_Err) c->Sent7901 = true;
                        else anyFailed = true;
                    }
                    if (!FKept7902.empty() && line != FKept7902 && !c->Sent7902) {
                        LogWriteLn(FLogIndex, "TcpServer.TakeDllData: send 7902 to client " + c->ToString());
                        if (SendLocked(*c, FKept7902) == VQ_No_Err) c->Sent7902 = true;
                        else anyFailed = true;
                    }
                    TVQ_Result result = VQ_No_Err;
                    if (c->ReadsRing()) {
                        // The line reaches it through the ring (appended below).
                        if (lowLevel)
                            LogWriteLn(FLogIndex, "TcpServer.SendData=" + *clean + " to client=" + c->ToString());
                        // A ring client's earlier write failure counts as a failed send here, so
                        // the client is removed below.
                        if (c->Failed()) result = VQ_WriteError;
                    } else {
                        each = true;
                        result = SendLocked(*c, clean);
                    }
                    if (result == VQ_No_Err) {
                        // When the current line is itself a kept one, it is marked delivered, so
                        // the kept copy is not sent again before the next line.
                        if (line == FKept7901) c->Sent7901 = true;
                        else if (line == FKept7902) c->Sent7902 = true;
                    } else {
                        anyFailed = true;
                    }
                }
                // Whether any live client without the ring remains decides if the next plain line
                // needs this pass.
                FLiveEach = each;
            }
            // The line is appended only while some client reads the ring. The bitwise or evaluates
            // TakeFailure even when Append already reported a reader behind, and the ring clients
            // are checked only when either side reports trouble.
            if (FRing->HasReaders()) {
                const bool behind = FRing->Append(line);
                if (behind | FRing->TakeFailure()) {
                    if (!clean) clean = CleanLine(line);
                    anyFailed |= CheckLiveLocked(*clean);
                }
            }
            if (anyFailed) failed = TakeFailedLocked("TcpServer.TakeDllData: ");
        }
    }
    // Joining the senders of dropped clients happens outside the lock; their writes
    // have failed already, so they end at once.
    for (const TClientPtr& c : failed) c->Release();
}

// Sends a log line of type 0 to 7 to the clients of that mode. The type's bit in FLogTypeMask is
// set even when no client wants it, which lets later CONNECTs ask for that mode. Saved items are
// delivered first, even on an empty line.
void TVQ_TcpServer::TakeLogData(std::string_view line, int32_t logType) {
    std::vector<TClientPtr> failed;
    {
        platform::TLockGuard g(FLock);
        CheckSavedDataLocked();
        if (line.empty()) return;
        if (logType < 0 || logType > 7) {
            LogError(FLogIndex, "TVQ_TcpServer.TakeLogData logType(" + std::to_string(logType) + ") abgewiesen");
            return;
        }
        if (FLowLevelLog.load(std::memory_order_relaxed))
            LogWriteLn(FLogIndex, "TVQ_TcpServer.TakeLogData(" + std::to_string(logType) + "): " + std::string(line));
        FLogTypeMask |= uint8_t(1u << logType);
        bool anyFailed = false;
        for (const TClientPtr& c : FClients)
            if (c->Mode() == CModeLogFirst + logType && SendLocked(*c, line) != VQ_No_Err) anyFailed = true;
        if (anyFailed) failed = TakeFailedLocked("TVQ_TcpServer.TakeLogData: ");
    }
    for (const TClientPtr& c : failed) c->Release();
}

// Keeps one item per mode, code and subCode, and a repeated call replaces its data. Clients
// already served in that mode are marked as having it, so CheckSavedDataLocked sends it only to
// clients not yet marked, such as those that join later.
void TVQ_TcpServer::SaveLogData(const std::string& data, int32_t logType, int32_t code, int32_t subCode) {
    if (logType < 0 || logType > 7) {
        LogError(FLogIndex, "TVQ_TcpServer.SaveLogData logType(" + std::to_string(logType) + ") abgewiesen");
        return;
    }
    if (FLowLevelLog.load(std::memory_order_relaxed))
        LogWriteLn(FLogIndex, "TVQ_TcpServer.SaveLogData(" + std::to_string(logType) + "): " + data +
                                  ", code=" + std::to_string(code) + "=$" + IntToHex(uint32_t(code) & 0xFFFF, 4) +
                                  ", subCode=" + std::to_string(subCode));
    const int32_t mode = logType + CModeLogFirst;
    platform::TLockGuard g(FLock);
    TSaveLogItem* item = nullptr;
    for (const auto& i : FSavedLogItems)
        if (i->Mode == mode && i->Code == code && i->SubCode == subCode) item = i.get();
    if (!item) {
        FSavedLogItems.push_back(std::make_unique<TSaveLogItem>(TSaveLogItem{mode, code, subCode, data}));
        item = FSavedLogItems.back().get();
    } else {
        item->Data = data;
    }
    for (const TClientPtr& c : FClients)
        if (c->Mode() == mode && !c->IsDelivered(item)) c->AddDelivered(item);
}

// The clients' delivered marks refer to the item itself, so they are removed before the item is
// erased.
void TVQ_TcpServer::ClearLogData(int32_t logType, int32_t code, int32_t subCode) {
    const int32_t mode = logType + CModeLogFirst;
    platform::TLockGuard g(FLock);
    auto it = std::find_if(FSavedLogItems.begin(), FSavedLogItems.end(),
                           [&](const auto& i) { return i->Mode == mode && i->Code == code && i->SubCode == subCode; });
    if (it == FSavedLogItems.end()) return;
    for (const TClientPtr& c : FClients)
        if (c->Mode() == mode) c->RemoveDelivered(it->get());
    FSavedLogItems.erase(it);
}

} // namespace vq
