// One data connection of the TCP server: an outgoing connection to a receiver's data
// port and its queue (TClientQueue), which the server's data sender (TTcpSender) writes.
//
// Producers (the report-reading thread, host threads, management-connection threads)
// only queue; the sender alone writes. A text line goes out as its bytes and CR LF; an
// archive record as its 20-byte header (start, end: binary64; length: 32 bits;
// little-endian) and its data.
//
// Live lines: a live client without a time prefix given a ring (the server's TLiveRing)
// reads the live lines from there with its own position once the server joins it
// (JoinLive); everything else (the authentication line, kept lines, log data, archive
// records, lines of clients with a time prefix) goes through the client's own queue, in
// the order handed over (see TTcpSender).
//
// Bounds: at most CMaxQueuedBytes wait per client (see TClientQueue); a client whose
// socket takes nothing for CDataSendTimeoutMs (an archive connection: for
// CArchiveSendTimeoutMs) has failed its write, and its connection is closed.
//
// Threads: SendData, SendArchiv and the getters from any thread; StartData and
// StopData/Release from one thread at a time (the server's management or host thread);
// JoinLive and CheckLive under the server's lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VQ_DllCommon.h"
#include "network/StoreData.h"
#include "network/VQ_TcpLiveRing.h"
#include "network/VQ_TcpSender.h"
#include "platform/TcpClient.h"

namespace vq {

// Modes of a data client.
constexpr uint8_t CModeLive = 7;
constexpr uint8_t CModeLogFirst = 16; // log type 0; log type n is 16 + n
constexpr uint8_t CModeArchive = 255;

// Default bounds of a data connection.
constexpr size_t CMaxQueuedBytes = 1024u * 1024u;
constexpr int CDataConnectTimeoutMs = 3000;
// The longest time pattern a CONNECT may ask for.
constexpr size_t CMaxTimePatternLength = 64;

// The text of a client's mode in ToString: "all Reports", "FREQLOG", ... or two
// upper-case hexadecimal digits.
std::string DataModeText(uint8_t mode);
// A date-time formatted with the library's pattern letters: yy/yyyy year, m/mm month
// (minutes right after an hour), d/dd day, h/hh hour, n/nn minute, s/ss second, z/zzz
// milliseconds; text in single or double quotes is copied; any other character as is.
std::string FormatDateTimePattern(std::string_view pattern, double dateTime);
// "yyyy-mm-dd hh:nn:ss", the date-time text of log lines.
std::string DateTimeToText(double dateTime);
// An archive record as it goes on the wire.
std::string ArchiveRecordBytes(const TStoreDataRecord& record);

// A live line with CR and LF replaced by blanks, to be shared by the clients' queues.
std::shared_ptr<const std::string> CleanLine(std::string_view line);

// The newest log data of one log type, code and sub-code, kept for later clients.
struct TSaveLogItem {
    int32_t Mode = 0; // log type + 16
    int32_t Code = 0;
    int32_t SubCode = 0;
    std::string Data;
};

class TTcpDataClient {
public:
    // ring: the server's live lines, read by a live client without a time prefix;
    // sender: the server's data sender (none: the client gets one of its own);
    // archiveSendTimeoutMs: the stall limit of an archive connection.
    TTcpDataClient(int32_t logIndex, std::string host, uint16_t port, uint8_t mode, bool withTime,
                   std::string timePattern, size_t maxQueuedBytes = CMaxQueuedBytes,
                   std::shared_ptr<TLiveRing> ring = nullptr, std::shared_ptr<TTcpSender> sender = nullptr,
                   int archiveSendTimeoutMs = CArchiveSendTimeoutMs);
    // Release.
    ~TTcpDataClient();
    TTcpDataClient(const TTcpDataClient&) = delete;
    TTcpDataClient& operator=(const TTcpDataClient&) = delete;

    // Connects (at most connectTimeoutMs), hands the connection to the sender and queues
    // the authentication line. Reply "OK" or "ERR Connect to data server failed: " + reason.
    TVQ_Result StartData(std::string& reply, int connectTimeoutMs = CDataConnectTimeoutMs);
    // Takes the connection from the sender, then closes it. Reply "OK".
    TVQ_Result StopData(std::string& reply);
    // Ends a StartData that is still connecting (any thread).
    void CancelStart() { FClient->Cancel(); }
    // Takes the connection from the sender (which never waits in a write, so this ends
    // at once), then closes it. Safe to call twice.
    void Release();

    TVQ_Result SendData(std::string_view line);
    // A live line already cleaned of CR and LF (CleanLine), shared by the clients that
    // take it without a time prefix.
    TVQ_Result SendData(const std::shared_ptr<const std::string>& cleanLine);
    TVQ_Result SendArchiv(const TStoreDataRecord& record);

    // True when live lines reach this client through the ring.
    bool ReadsRing() const { return FRing != nullptr; }
    // From now on the client gets every line appended to the ring (after StartData).
    void JoinLive();
    // After a ring append: VQ_WriteError (and Failed set) once a write failed or more
    // than the cap waits; content names the line in the log.
    TVQ_Result CheckLive(const std::string& content);

    std::string ToString() const;
    const std::string& Host() const { return FHost; }
    uint16_t Port() const { return FPort; }
    uint8_t Mode() const { return FMode; }
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    std::string ErrorText() const;
    // Lines and records handed over without error, live lines of the ring included.
    int32_t SentCount() const;
    size_t QueuedBytes() const { return FQueue ? FQueue->QueuedBytes() : 0; }
    // True while the sender waits with nothing to write.
    bool SenderAsleep() const { return FSender->Asleep(); }
    // Wakes left to the sender's timer.
    uint64_t SenderSkippedWakes() const { return FSender->SkippedWakes(); }

    // Kept-line state and delivered saved items: used under the server's lock only (not
    // annotated: the client does not know its server).
    bool Sent7901 = false;
    bool Sent7902 = false;
    void AddDelivered(const TSaveLogItem* item) { FDelivered.push_back(item); }
    bool IsDelivered(const TSaveLogItem* item) const;
    void RemoveDelivered(const TSaveLogItem* item);

    // Serialises whole GETDATA answers on this client.
    platform::TMutex& ArchiveLock() VQ_RETURN_CAPABILITY(FArchiveLock) { return FArchiveLock; }

private:
    TVQ_Result Queue(std::string line, bool withTime);
    // Counts a queued line, or marks the client failed.
    TVQ_Result Counted(TVQ_Result result);
    void SetError(const std::string& text);

    const int32_t FLogIndex;
    const std::string FHost;
    const uint16_t FPort;
    const uint8_t FMode;
    const bool FWithTime;
    const std::string FTimePattern;
    const size_t FMaxQueuedBytes;
    const int FArchiveSendTimeoutMs;
    const std::shared_ptr<TLiveRing> FRing; // set only for a live client without a time prefix
    std::shared_ptr<platform::TTcpClient> FClient;
    const std::shared_ptr<TTcpSender> FSender;
    std::unique_ptr<TClientQueue> FQueue;
    std::atomic<bool> FFailed{false};
    std::atomic<int32_t> FSentCount{0};
    // Ring lines from here on were not handed over (the client failed).
    std::atomic<uint64_t> FRingStop{UINT64_MAX};
    mutable platform::TMutex FErrorLock;
    std::string FErrorText VQ_GUARDED_BY(FErrorLock);
    std::vector<const TSaveLogItem*> FDelivered;
    platform::TMutex FArchiveLock;
    bool FReleased = false;
};

} // namespace vq
