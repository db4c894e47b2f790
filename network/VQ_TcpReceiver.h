// TVQ_TcpReceiver: the client side of another instance's TCP server (TVQ_TcpServer).
//
// For each management request (CONNECT or ARCHIVE, DISCONN, TRYBABY, GETDATA, APPDATA) it
// connects to the server's port, writes one line, reads one reply line and disconnects;
// connecting and waiting for the reply are bounded by time-outs. It also runs a local data
// server to which the server connects back, sends the authentication line (VQ_TcpAuth)
// and then the data: live report lines, log lines, or archive records.
// The data server, the data connection, the peer check and the TRY-Request's state live in
// the connect-back session (TVQ_ConnectBackSession) it shares with the network device.
//
// Every accepted data line and every chunk of archive bytes goes to the owner's callback;
// an empty text tells the owner that the server closed or that reception failed, with the
// reason in LastResult and LastError (LastOutcome: both, with the result's number).
//
// Safety rules:
// - The data connection is the one connection whose peer passes CheckPeer (the server's
//   address, or 127.0.0.1 on both ends) and that sent the authentication line while one
//   was awaited. Connects, disconnects and bytes of any other connection are ignored with
//   a log line; they can neither inject data nor end the reception. The data server takes
//   at most CMaxDataConnections connections at a time, and closes one that has not become
//   the data connection within AuthTimeoutMs of being accepted.
// - Archive chunks wait (in steps) while the target ring has no room for them, and the
//   wait ends when the receiver closes: no archive data is thrown away.
// - The archive is walked hour by hour, also past hours the server has no data for, up to
//   the end time or the present hour, whichever comes first (later hours hold nothing); the
//   end of the archive is reported once the last requested hour was served and nothing
//   more arrived for ArchiveQuietMs (or a record started after the end time).
// - A socket error closes its connection; a reset is reported as such.
// - Lines that look like FPGA reports but are no hexadecimal text pass unchanged.
//
// Threads:
// - The owner's thread opens, closes, sends application data and runs
//   CheckDataTransferInterrupted (for the TCP device: the host thread in the report read).
// - The data server's connection threads run the handlers and the callback.
// - One-shot workers (TTCPThread) run TRYBABY and GETDATA; the receiver joins them before
//   it is freed (FWorkers is its last member).
// Lock order: FRequestLock (one request on the management port at a time; DISCONN does not
// take it), then FLock (texts, the GETDATA record; only log locks below it) or the
// session's lock (a leaf; the two are never held together). The callback and the
// platform server are never called with FLock held.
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

#include "core/CircularBuffer.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DllCommon.h"
#include "network/TCPThread.h"
#include "network/VQ_ConnectBackSession.h"
#include "platform/Lock.h"

namespace vq {

namespace platform {
class TTcpConnection;
class TTcpClient;
} // namespace platform

// The receiver's data callback: one data line, one chunk of archive bytes, or empty when
// the data connection closed or reception failed.
using TVQ_TcpReceivedObject = std::function<void(const std::string&)>;

// The 20-byte header of an archive record on the data connection: start and end
// (binary64 date-times) and the length of the data (32 bits), little-endian.
struct TArchiveRecordHeader {
    double Start = 0;
    double End = 0;
    uint32_t Length = 0;
};
constexpr size_t CArchiveHeaderSize = 20;
// False (header unchanged) for fewer than 20 bytes; reads the first 20 otherwise.
bool ParseArchiveRecordHeader(std::string_view bytes, TArchiveRecordHeader& header);

// A live data line as the receiver hands it on. With fpgaText (a CONNECT without mode) a
// line of at least four characters whose fourth is '1' and that does not begin with
// "7901" is the hexadecimal text of an FPGA report and becomes its report text; a line
// that is no hexadecimal text of at least two bytes is passed on unchanged.
std::string TcpDataLineText(const std::string& line, bool fpgaText, const TFormatSettings& fs);

// The receiver's last result as one whole: its code, its text, and its number. Every result
// the receiver records gets the next number (from 1), so an owner that has passed one on
// can tell it from a later result, even one with the same code and text.
struct TTcpReceiverResult {
    TVQ_Result Code = VQ_No_Err;
    std::string Text;
    uint64_t Number = 0;
};

// Time-outs and bounds of one receiver (tests make them short).
struct TTcpReceiverTimes {
    int ConnectTimeoutMs = 5000; // connecting to the management port
    int ReplyTimeoutMs = 10000; // waiting for the reply line
    uint64_t ReceiveTimeoutMs = 10000; // no data for this long starts the recovery
    uint64_t ArchiveQuietMs = 3000; // after the last hour: no data for this long ends it
    int RoomStepMs = 20; // an archive chunk waits for room in steps of this
    uint64_t AuthTimeoutMs = 5000; // a data-port connection without the authentication line is closed
};

class TVQ_TcpReceiver {
public:
    static constexpr size_t CMaxDataConnections = 4;
    static constexpr size_t CMaxLineLength = 64 * 1024;
    static constexpr size_t CMaxReplyLength = 16 * 1024;
    static constexpr size_t CMaxArchiveChunk = 10240;
    static constexpr int CReadStepMs = 250;

    TVQ_TcpReceiver(int32_t logIndex, std::string host, uint16_t port, TVQ_TcpReceivedObject onReceived);
    // Stops the data server (DISCONN while data is requested), ends running requests and
    // joins the workers.
    ~TVQ_TcpReceiver();
    TVQ_TcpReceiver(const TVQ_TcpReceiver&) = delete;
    TVQ_TcpReceiver& operator=(const TVQ_TcpReceiver&) = delete;

    // Live reception: mode empty for all report lines, or "MODE=" + a log type.
    bool OpenPort(const std::string& mode, bool withTime, const std::string& timeFormat);
    // Archive reception from `from` to `to` (0: no end) into ring.
    bool OpenArchive(TCircularBuffer* ring, double from, double to);
    bool ClosePort();
    // True when the owner is to treat the link as lost or finished.
    bool CheckDataTransferInterrupted();
    // Sends application data; the reply (or the failure text) comes back in data.
    TVQ_Result SendAppData(std::string& data);
    void ClearError();
    // Refused while open (error line).
    void SetDataPort(uint16_t port);
    uint16_t DataPort() const { return FDataPort.load(); }
    std::string ToString() const;

    TVQ_Result LastResult() const { return FLastResult.load(); }
    std::string LastError() const;
    TTcpReceiverResult LastOutcome() const;
    void SetLowLevelLog(bool value) { FLowLevelLog.store(value); }
    void SetTimes(const TTcpReceiverTimes& times) { FTimes = times; }
    // For tests: runs on the connection's thread when the data connection was lost, before
    // the loss is recorded. Set before the opening.
    void SetOnDataLostForTests(std::function<void()> f) { FOnDataLost = std::move(f); }

    const std::string& Host() const { return FHost; }
    uint16_t Port() const { return FPort; }
    bool Opened() const { return FOpened.load(); }
    bool DataRequested() const { return FDataRequested.load(); }
    bool HasDataConnection() const;
    TRequestResults TryResult() const;
    TRequestResults GetResult() const;
    std::string ArchiveTimeStr() const;

private:
    struct TOutcome;
    // One request on a new management connection; buildLine runs after connecting (the
    // data address needs the local address). An empty timeoutText: "Request <line> timed out".
    bool Request(const char* op, const std::function<std::string()>& buildLine, const std::string& timeoutText,
                 const std::string& closedText, bool anyReplyOk, bool takeLocalIP, TOutcome& out);
    bool StartServer();
    bool StopServer();
    bool StartData();
    bool StopData();
    bool TestDataConnected();
    bool GetArchiveData();
    bool RecoverFromTCPError();
    bool ReceiveTimeExceeded();
    bool ArchiveDone();
    std::string SocketError(int code, const std::string& message);
    bool CheckPeer(platform::TTcpConnection& c);
    std::string GetFromFpgaString(const std::string& line);
    void ServerConnect(platform::TTcpConnection& c);
    void ServerDisconnect(platform::TTcpConnection& c);
    void ServerExecute(platform::TTcpConnection& c);
    void ServerExecuteLine(platform::TTcpConnection& c, bool isData);
    void ServerExecuteArchive(platform::TTcpConnection& c);
    void ReceiveFailed(platform::TTcpConnection& c, const std::string& name, const std::string& message, bool reset);
    bool WaitForRoom(platform::TTcpConnection& c, size_t count);
    void SetError(TVQ_Result code, const std::string& text);
    // The data connection was lost: its result, then no data requested (whoever finds no
    // data requested finds the reason, and a request that ends meanwhile leaves it).
    void DataLost(TVQ_Result code, const std::string& text);
    std::string DataAddress() const;
    void Received(const std::string& data);
    uint64_t Now() const;

    const int32_t FLogIndex;
    const std::string FHost;
    const uint16_t FPort;
    const TVQ_TcpReceivedObject FOnReceived;
    const TFormatSettings FFormatSettings;
    TTcpReceiverTimes FTimes;
    std::function<void()> FOnDataLost; // for tests

    mutable platform::TMutex FLock;
    std::string FLastError VQ_GUARDED_BY(FLock);
    uint64_t FResultNumber VQ_GUARDED_BY(FLock) = 0;
    std::string FLocalIP VQ_GUARDED_BY(FLock);
    std::string FArchiveTimeStr VQ_GUARDED_BY(FLock);
    double FArchiveNext VQ_GUARDED_BY(FLock) = 0;
    double FArchiveEnd VQ_GUARDED_BY(FLock) = 0;
    TRequestResults FGetResult VQ_GUARDED_BY(FLock);
    std::vector<platform::TTcpClient*> FActiveClients VQ_GUARDED_BY(FLock); // cancelled by the destructor

    platform::TMutex FRequestLock;
    TCircularBuffer* FArchiveRing = nullptr; // set before the data server starts
    std::string FMode; // owner's thread; read by handlers while the server runs
    bool FWithTime = false;
    std::string FTimeFormat;

    std::atomic<TVQ_Result> FLastResult{VQ_No_Err};
    std::atomic<bool> FLowLevelLog{false};
    std::atomic<bool> FOpened{false};
    std::atomic<bool> FClosing{false};
    std::atomic<bool> FShutdown{false};
    std::atomic<bool> FDataRequested{false};
    std::atomic<bool> FArchive{false};
    std::atomic<bool> FGetPending{false};
    std::atomic<bool> FArchiveLastServed{false};
    std::atomic<bool> FArchiveBusy{false};
    std::atomic<uint16_t> FDataPort{0};
    std::atomic<uint64_t> FLastReceiveMs{0}; // monotonic; 0 = none yet
    std::atomic<uint64_t> FGetFinishedMs{0};

    // The data server, the data connection and the TRY-Request's record; its server is
    // stopped before the fields its handlers use go.
    TVQ_ConnectBackSession FSession;
    // Last: its workers end before anything else of the receiver goes.
    TTCPThreadOwner FWorkers;
};

} // namespace vq
