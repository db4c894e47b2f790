// One data connection of the TCP server: an outgoing connection to a receiver's data
// port, and the sender thread that writes what is queued for it.
//
// Producers (the report-reading thread, host threads, management-connection threads)
// only queue; the sender thread alone writes. A text line goes out as its bytes and
// CR LF (CR and LF inside the line become blanks, so a line can never split on the
// wire); an archive record as its 20-byte header (start, end: binary64; length: 32 bits;
// little-endian) and its data.
//
// Live lines: a live client without a time prefix given a ring (the server's TLiveRing)
// reads the live lines from there with its own position once the server joins it
// (JoinLive); everything else (the authentication line, kept lines, log data, archive
// records, lines of clients with a time prefix) goes through the client's own queue. Each
// queued item carries the ring's end at queueing time and is written before the live
// lines appended after it, so every client sees items and live lines in the order they
// were handed over.
//
// Bounds: at most CMaxQueuedBytes wait per client (its own queue and the live lines it
// has not written). A line that does not fit counts as a failed write (a receiver that
// does not read is treated like one whose connection broke): for a live line the server
// finds it after the append (CheckLive); an archive record waits for room instead
// (SendArchiv), as long as the connection is healthy. After the first failed or short
// write the thread writes nothing more on that connection and every later send answers
// VQ_WriteError.
//
// Wake-ups: the producer makes no system call per line while senders are busy. A sender
// reading a ring looks for lines by itself while they keep coming, every 2 ms, longer with
// many readers (see CRingPollMinMs), and the ring sets its event only when it falls half
// its cap behind; after 200 ms without lines it waits on the ring's signal word, and the next
// append or an item of its own wakes it. Other senders: a producer sets the write event for
// the first item of a burst only; while items keep coming the sender looks for them every
// 2 ms by itself and is woken only when 32 KiB are waiting; after 200 ms without items it
// waits for the event again. The lines of one round go out in one write (up to 64 KiB
// each); a failed write names its first line.
//
// Threads: SendData, SendArchiv and the getters from any thread; StartData and
// StopData/Release from one thread at a time (the server's management or host thread);
// JoinLive and CheckLive under the server's lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VQ_DllCommon.h"
#include "network/StoreData.h"
#include "network/VQ_TcpLiveRing.h"
#include "platform/Event.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

namespace vq {

// Modes of a data client.
constexpr uint8_t CModeLive = 7;
constexpr uint8_t CModeLogFirst = 16; // log type 0; log type n is 16 + n
constexpr uint8_t CModeArchive = 255;

// Default bounds of a data connection.
constexpr size_t CMaxQueuedBytes = 1024u * 1024u;
constexpr int CDataConnectTimeoutMs = 3000;
constexpr int CDataSendTimeoutMs = 500;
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
// The socket error texts of replies and log lines: 101 "No connection to network",
// 110 and 113 "No connection to data server", else "SocketError(" code "): " message.
// Writes "SocketError=" code " -> " text as an error line.
std::string SocketErrorText(int32_t logIndex, int code, const std::string& message);

// The newest log data of one log type, code and sub-code, kept for later clients.
struct TSaveLogItem {
    int32_t Mode = 0; // log type + 16
    int32_t Code = 0;
    int32_t SubCode = 0;
    std::string Data;
};

class TClientThread final : public platform::TThread {
public:
    // ring: the live lines to read once joined (JoinRing), or none.
    TClientThread(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                  size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring = nullptr);
    ~TClientThread() override;

    // Queues a text line; VQ_WriteError (nothing queued) once a write failed or when
    // the line does not fit the queue (which then counts as a failed write).
    TVQ_Result Send(std::string line) { return Send(std::make_shared<const std::string>(std::move(line))); }
    // A line shared with other clients' queues (never changed once queued).
    TVQ_Result Send(std::shared_ptr<const std::string> line);
    // Queues raw record bytes, waiting while the queue is full; VQ_WriteError once a
    // write failed, VQ_Err_Disconnected when the thread was stopped meanwhile.
    TVQ_Result SendRecord(std::string bytes, const std::string& startText);
    // Ends the thread after its current round.
    void StopThread();
    // Starts reading the ring at its next line.
    void JoinRing();
    // Leaves the ring; only once the thread has ended.
    void LeaveRing();
    // Counts a failed write when more than the cap waits (content: the line that did not
    // fit). The thread's error code.
    TVQ_Result CheckCap(const std::string& content);
    // Live lines appended for this thread before stop (exclusive).
    uint64_t RingLines(uint64_t stop) const;
    TVQ_Result ErrorCode() const { return FErrorCode.load(std::memory_order_acquire); }
    std::string ErrorText() const;
    // Bytes waiting: its own queue and the unwritten live lines.
    size_t QueuedBytes() const;
    // True while the thread looks for items by itself.
    bool Polling() const { return FPolling.load(); }

protected:
    void Execute() override;

private:
    struct TItem {
        std::shared_ptr<const std::string> Bytes; // a line without CR LF, or a record's bytes
        bool IsRecord = false;
        uint64_t Before = 0; // goes before the ring's lines from this one on
    };
    void Fail(const std::string& text, const std::string& content);
    bool WriteBytes(const std::string& bytes, const std::string& content);
    void WriteRound(const std::deque<TItem>& items, const std::vector<const std::string*>& lines, uint64_t first);
    // Takes the round's own items out of the byte count.
    void FinishRound(std::deque<TItem>& sending);
    // Wakes the thread for an item of its own.
    void Wake(bool needed);
    // Waits on the ring until there is something to do.
    void WaitRing(uint64_t lastItemsUs);
    size_t RingLag() const { return FRing ? FRing->LagBytes(FReader) : 0; }

    const int32_t FLogIndex;
    std::shared_ptr<platform::TTcpClient> FClient;
    const std::string FName;
    const size_t FMaxQueuedBytes;
    const std::shared_ptr<TLiveRing> FRing;
    TLiveReader FReader;
    std::atomic<TVQ_Result> FErrorCode{VQ_No_Err};
    mutable std::mutex FLock; // FPending, FQueued, FErrorText
    std::condition_variable FRoom;
    std::deque<TItem> FPending;
    // Bytes in FPending and in the round being written (not the ring's lines); changed under FLock.
    std::atomic<size_t> FQueued{0};
    // The thread looks for items by itself every CPollMs (lines came recently).
    std::atomic<bool> FPolling{false};
    static constexpr int CPollMs = 2;
    // A ring reader looks for lines every 2 ms, longer with many readers, so the senders of
    // one server together wake about once per 0.25 ms at most: 2 ms up to 8 readers, 8 ms
    // from 32 readers on.
    static constexpr int CRingPollMinMs = 2;
    static constexpr int CRingPollMaxMs = 8;
    static constexpr size_t CRingReadersPerMs = 4;
    static constexpr int CIdleMs = 200;
    // More than this waiting wakes the thread at once.
    static constexpr size_t CWakeBytes = 32 * 1024;
    // Lines of one round are written together up to about this many bytes.
    static constexpr size_t CBatchBytes = 64 * 1024;
    std::string FErrorText;
    platform::TEvent FWriteEvent{true, false};
};

class TTcpDataClient {
public:
    // ring: the server's live lines, read by a live client without a time prefix.
    TTcpDataClient(int32_t logIndex, std::string host, uint16_t port, uint8_t mode, bool withTime,
                   std::string timePattern, size_t maxQueuedBytes = CMaxQueuedBytes,
                   std::shared_ptr<TLiveRing> ring = nullptr);
    // Release.
    ~TTcpDataClient();
    TTcpDataClient(const TTcpDataClient&) = delete;
    TTcpDataClient& operator=(const TTcpDataClient&) = delete;

    // Connects (at most connectTimeoutMs), starts the sender and queues the
    // authentication line. Reply "OK" or "ERR Connect to data server failed: " + reason.
    TVQ_Result StartData(std::string& reply, int connectTimeoutMs = CDataConnectTimeoutMs);
    // Stops and joins the sender, then closes the connection. Reply "OK".
    TVQ_Result StopData(std::string& reply);
    // Ends a StartData that is still connecting (any thread).
    void CancelStart() { FClient->Cancel(); }
    // Stops and joins the sender, then closes the connection; for a client whose writes
    // failed a write that still waits is cancelled first, so the join ends at once. Safe
    // to call twice.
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
    size_t QueuedBytes() const { return FThread ? FThread->QueuedBytes() : 0; }
    bool SenderPolling() const { return FThread && FThread->Polling(); }

    // Kept-line state and delivered saved items: used under the server's lock only.
    bool Sent7901 = false;
    bool Sent7902 = false;
    void AddDelivered(const TSaveLogItem* item) { FDelivered.push_back(item); }
    bool IsDelivered(const TSaveLogItem* item) const;
    void RemoveDelivered(const TSaveLogItem* item);

    // Serialises whole GETDATA answers on this client.
    std::mutex& ArchiveLock() { return FArchiveLock; }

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
    const std::shared_ptr<TLiveRing> FRing; // set only for a live client without a time prefix
    std::shared_ptr<platform::TTcpClient> FClient;
    std::unique_ptr<TClientThread> FThread;
    std::atomic<bool> FFailed{false};
    std::atomic<int32_t> FSentCount{0};
    // Ring lines from here on were not handed over (the client failed).
    std::atomic<uint64_t> FRingStop{UINT64_MAX};
    mutable std::mutex FErrorLock;
    std::string FErrorText;
    std::vector<const TSaveLogItem*> FDelivered;
    std::mutex FArchiveLock;
    bool FReleased = false;
};

} // namespace vq
