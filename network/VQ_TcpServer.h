// TVQ_TcpServer: the TCP server one source runs to share its data with receivers.
//
// Management connections (one thread each, from the platform server) carry request lines
// "REQUEST IP:Port [data]" and get one reply line each. CONNECT and ARCHIVE open a data
// connection back to IP:Port (TTcpDataClient); live lines, log data and archive records
// go out there. APPDATA hands a receiver's text to the host (handler or queue).
//
// Safety rules of this server:
// - A request must name the requesting connection's own peer address; any other address
//   is answered "ERR address not allowed: " + address and nothing is done.
// - Bounds: CMaxManagementConnections management connections, at most
//   CMaxManagementConnectionsPerPeer of them from one address, counting only those whose
//   peer is still there; a full server gives a newcomer from an address holding fewer
//   than the most the place of the longest-held connection of the address holding the
//   most (so no few peers lock out another), request lines of at most CMaxRequestLength bytes, a management connection
//   that has sent no whole line within CReadTimeoutMs (after its start or its last reply)
//   is closed, at most CMaxDataClients data clients in all and CMaxDataClientsPerPeer per
//   address, a bounded queue per data client (see TTcpDataClient), time patterns of at
//   most CMaxTimePatternLength characters. The data-client caps are fair: a new CONNECT
//   or ARCHIVE for an address and port already served replaces that client, a full
//   address gives up its own oldest client and a full server a client of the address
//   holding the most when that address holds more than the newcomer's would after joining
//   (else the newcomer is refused), so no address keeps another one out and a served
//   receiver keeps its stream. Clients still connecting count against their address's
//   share and give way first: their connect is cut short. A request's data connect is
//   work of its management connection: it counts against that address's share of the
//   management port whatever the peer did with the socket, and is cut short when the
//   connection gives way to a newcomer.
// - Live lines go once into the server's ring (TLiveRing), which the data sender
//   (TTcpSender, one thread for all data clients) writes to each live client without a
//   time prefix from its own position: the report-reading thread does no work per client
//   for a line, except for clients with a time prefix, kept lines a new client still
//   lacks, and a client that fell behind its cap or failed a write.
// - FLock guards only the lists and the shared state (clients, saved log items, kept
//   lines, log-type mask, last error, handler). Clients are shared_ptr: connecting,
//   stopping (taking it from the sender), reading archive files and calling the application-data
//   handler happen outside it, so the report-reading thread only ever queues.
// - Text that crosses the protocol (application data, handler replies, lines) and
//   network text written to logs has CR and LF replaced by blanks.
//
// Threads: StartServer, StopServer and the setters on host threads under the export
// lock; TakeDllData and AddArchiveData on the report-reading thread; the request
// handlers on management-connection threads. StopServer waits for those threads while
// the caller holds the export lock: an application-data handler must not call an
// export (it would wait for that lock for ever).
//
// Lock order: FLock, then a client's queue lock, then the ring's lock (leaf); the sender's
// lock is never taken under FLock; a client's archive lock (GETDATA) then its queue lock;
// FStoreLock and FAppDataLock are leaves (log locks excepted), never taken under a
// client's lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VQ_CommonTypes.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_StoredForm.h"
#include "network/StoreData.h"
#include "network/VQ_TcpDataClient.h"
#include "platform/Lock.h"
#include "platform/TcpServer.h"

namespace vq {

constexpr size_t CMaxManagementConnections = 32;
constexpr size_t CMaxManagementConnectionsPerPeer = 8;
constexpr size_t CMaxRequestLength = 16 * 1024;
constexpr int CReadTimeoutMs = 5000;
constexpr size_t CMaxDataClients = 64;
constexpr size_t CMaxDataClientsPerPeer = 8;
// The application-data queue holds at most this many texts.
constexpr size_t CMaxAppDataTexts = 101;

// One parsed request line.
struct TTcpRequest {
    std::string Req; // the seven-letter word
    std::string IP;
    uint16_t Port = 0;
    std::string Data;
};

// Splits a request line. False with the reply for a line of the wrong form:
// "ERR unknown request: " + line or "ERR bad format (IP:Port): " + rest. Logs each step
// when logIndex is not negative.
bool ParseTcpRequest(std::string_view line, TTcpRequest& request, std::string& reply, int32_t logIndex = -1);

// The live kind of a report line by its first character: 1, 2, 4 or 7.
uint8_t LiveKindOf(std::string_view line);

// The stored archive line of a delivered binary report (length byte, report): a 0x7016
// time stamp whose count is a multiple of 10 becomes a 0x7015 one of count / 10.
enum class TArchiveLine : uint8_t { Store, Skip, TooLong };
TArchiveLine MakeArchiveLine(std::string_view raw, std::string& line);

// Where ARCHIVE and GETDATA find archive files and read their records. The server
// uses the store and a TStoreRecordReader per request; tests may hand in their own.
struct TArchiveAccess {
    using TNextRecord = std::function<TStoreRecordReader::TNext(TStoreDataRecord&)>;
    std::function<bool(double)> Exists;
    std::function<std::string(double)> FileNameOf;
    // A function giving the file's records one at a time; empty when it cannot be opened.
    std::function<TNextRecord(const std::string&)> Open;
};

// Bounds of one server, for the next StartServer (tests make them small).
struct TTcpServerLimits {
    size_t MaxManagementConnections = CMaxManagementConnections;
    size_t MaxManagementConnectionsPerPeer = CMaxManagementConnectionsPerPeer;
    size_t MaxRequestLength = CMaxRequestLength;
    int ReadTimeoutMs = CReadTimeoutMs;
    size_t MaxDataClients = CMaxDataClients;
    size_t MaxDataClientsPerPeer = CMaxDataClientsPerPeer;
    size_t MaxQueuedBytes = CMaxQueuedBytes;
    int ConnectTimeoutMs = CDataConnectTimeoutMs;
    int ArchiveSendTimeoutMs = CArchiveSendTimeoutMs;
};

class TVQ_TcpServer {
public:
    explicit TVQ_TcpServer(int32_t logIndex);
    ~TVQ_TcpServer();
    TVQ_TcpServer(const TVQ_TcpServer&) = delete;
    TVQ_TcpServer& operator=(const TVQ_TcpServer&) = delete;

    // Binds (port 0: the system's choice) and starts; an active server stays as it is.
    // A start with another non-zero port stops and recreates the server.
    bool StartServer(uint16_t port);
    // Stops every data client, the management connections and the store.
    bool StopServer();
    bool Active() const;
    uint16_t Port() const { return FPort.load(std::memory_order_acquire); }

    void SetStorageEnabled(bool value);
    // Empty, or "Can't change archiv path. Archiv path in use: " + the path in use.
    std::string SetArchivePath(const std::string& path);
    const std::string& ArchiveRootPath() const { return FArchiveRootPath; }
    // Stores one stored line (or several back to back) of a report in the given form;
    // the store marks where the form changes.
    void AddArchiveData(const std::string& line, TStoredForm form = sfColdfire);

    void TakeDllData(std::string_view line);
    void TakeLogData(std::string_view line, int32_t logType);
    void SaveLogData(const std::string& data, int32_t logType, int32_t code, int32_t subCode);
    void ClearLogData(int32_t logType, int32_t code, int32_t subCode);

    // Not assigned: the server's own queue.
    void SetOnAppData(const TVQ_OnAppData& handler);
    // The oldest queued application text, or empty.
    std::string GetAppData();
    size_t AppDataCount() const;

    std::string LastError() const;
    TVQ_Result LastResult() const;
    void SetLowLevelLog(bool value) { FLowLevelLog.store(value, std::memory_order_relaxed); }
    void SetLimits(const TTcpServerLimits& limits);
    void SetArchiveAccess(TArchiveAccess access);

    // Answers one request line from a management connection whose peer is peerIP; from:
    // that connection, whose giving way to a newcomer cuts a data connect short (none:
    // nothing cuts it short but the stop).
    std::string DoRequest(std::string_view line, const std::string& peerIP, platform::TTcpConnection* from = nullptr);

    size_t ClientCount() const;
    // Bytes waiting in all data clients' queues (live lines they have not written included).
    size_t QueuedBytes() const;
    // Live lines held for the clients that read them from the ring.
    size_t RingLines() const { return FRing->Size(); }

private:
    using TClientPtr = std::shared_ptr<TTcpDataClient>;

    bool CreateServer();
    void ServerConnect(platform::TTcpConnection& c);
    void ServerDisconnect(platform::TTcpConnection& c);
    void ServerExecute(platform::TTcpConnection& c);
    void ServerError(const std::string& text);
    void SetLastError(const std::string& text, TVQ_Result result);

    std::string DoConnect(const TTcpRequest& r, platform::TTcpConnection* from);
    std::string DoDisconnect(const TTcpRequest& r);
    std::string DoTryBaby(const TTcpRequest& r);
    std::string DoArchive(const TTcpRequest& r, platform::TTcpConnection* from);
    std::string DoGet(const TTcpRequest& r);
    bool ArchiveRequestTime(const std::string& where, const TTcpRequest& r, const TArchiveAccess& archive, double& time,
                            std::string& reply);
    std::string DoAppData(const TTcpRequest& r);
    bool DefaultAppData(const std::string& command, std::string& response);

    // Creates, starts and lists a client; the reply of StartData. Its connect is work of
    // the management connection from (see TTcpConnection::BeginWork).
    std::string StartClient(const TTcpRequest& r, uint8_t mode, bool withTime, const std::string& pattern,
                            platform::TTcpConnection* from);
    std::string StopClient(const TClientPtr& client);
    // Room for a new client of r: a client for the same address and port is replaced, a
    // full address gives up its oldest client, a full server one of the address with the
    // most when it holds more than r's address would after joining: a connect in progress
    // is cut short (taken out of FStarting, so it counts no more), else a served client
    // is taken out of the list into dropped, to be stopped outside FLock. False when
    // there is no room all the same (no such address).
    bool MakeRoomLocked(const TTcpRequest& r, std::vector<TClientPtr>& dropped) VQ_REQUIRES(FLock);
    void StopAllClients();
    TVQ_Result SendArchive(const TClientPtr& client, double time);
    TClientPtr FindLocked(const std::string& ip, uint16_t port) const VQ_REQUIRES(FLock);
    // Queues a line to a client (FLock held); logs a failure.
    TVQ_Result SendLocked(TTcpDataClient& client, std::string_view line) VQ_REQUIRES(FLock);
    TVQ_Result SendLocked(TTcpDataClient& client, const std::shared_ptr<const std::string>& cleanLine)
        VQ_REQUIRES(FLock);
    TVQ_Result SentLocked(TTcpDataClient& client, TVQ_Result result) VQ_REQUIRES(FLock);
    void CheckSavedDataLocked() VQ_REQUIRES(FLock);
    // After a ring append: marks the ring's clients that failed or fell behind their cap.
    bool CheckLiveLocked(const std::string& content) VQ_REQUIRES(FLock);
    // Takes the failed clients out of the list (FLock held).
    std::vector<TClientPtr> TakeFailedLocked(const char* who) VQ_REQUIRES(FLock);
    TArchiveAccess ArchiveAccess();

    const int32_t FLogIndex;
    std::atomic<bool> FLowLevelLog{false};
    TTcpServerLimits FLimits;
    std::unique_ptr<platform::TTcpServer> FServer;
    uint16_t FDefaultPort = 0;
    std::atomic<uint16_t> FPort{0};

    mutable platform::TMutex FLock;
    std::vector<TClientPtr> FClients VQ_GUARDED_BY(FLock);
    const std::shared_ptr<TLiveRing> FRing = std::make_shared<TLiveRing>();
    // Writes every data client's bytes (one thread, started with the first client).
    const std::shared_ptr<TTcpSender> FSender;
    // The next live line must visit every live client: one has a time prefix, or may lack
    // a kept line.
    bool FLiveEach VQ_GUARDED_BY(FLock) = false;
    // Connecting now, in the order of arrival; cancelled by StopServer, one cut short for
    // a newcomer is taken out.
    std::vector<TClientPtr> FStarting VQ_GUARDED_BY(FLock);
    bool FStopping VQ_GUARDED_BY(FLock) = false;
    std::string FLastError VQ_GUARDED_BY(FLock);
    TVQ_Result FLastResult VQ_GUARDED_BY(FLock) = VQ_No_Err;
    uint8_t FLastLiveKind VQ_GUARDED_BY(FLock) = 0;
    uint8_t FLogTypeMask VQ_GUARDED_BY(FLock) = 0;
    std::string FKept7901 VQ_GUARDED_BY(FLock);
    std::string FKept7902 VQ_GUARDED_BY(FLock);
    std::vector<std::unique_ptr<TSaveLogItem>> FSavedLogItems VQ_GUARDED_BY(FLock);
    TVQ_OnAppData FOnAppData VQ_GUARDED_BY(FLock);

    mutable platform::TMutex FAppDataLock;
    std::vector<std::string> FAppDataQueue VQ_GUARDED_BY(FAppDataLock);

    mutable platform::TMutex FStoreLock;
    std::unique_ptr<TStoreDataClass> FStore VQ_GUARDED_BY(FStoreLock);
    TArchiveAccess FTestArchive VQ_GUARDED_BY(FStoreLock);
    bool FStorageEnabled VQ_GUARDED_BY(FStoreLock) = false;
    std::string FArchiveBasePath VQ_GUARDED_BY(FStoreLock);
    std::string FArchiveRootPath VQ_GUARDED_BY(FStoreLock);
};

} // namespace vq
