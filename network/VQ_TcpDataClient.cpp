/*
 * Drives one outgoing data connection and its queue. The helper functions format mode names,
 * date-times and archive records. StartData connects, creates the TClientQueue, registers it with
 * the shared sender and queues the authentication line. SendData and SendArchiv hand lines and
 * records to the queue, and Counted turns each result into the sent count or the failed flag.
 * Release stops the queue, removes it from the sender, leaves the ring and closes the socket,
 * doing so only once. A ring-reading client's live lines are counted through the ring, up to
 * FRingStop.
 */
#include "network/VQ_TcpDataClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpBind.h"
#include "platform/Clock.h"

namespace vq {

namespace {

const char* const CSenderStoppedText = "the data sender stopped after a failure";

void PutLE(std::string& out, uint64_t v, int bytes) {
    // Least significant byte first: v 0x0102 with bytes 4 appends 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void AppendNumber(std::string& out, int value, size_t digits) {
    std::string s = std::to_string(value);
    // Pads with zeros but never truncates. The value 5 with 2 digits gives "05", and 123 with 2
    // digits stays "123".
    if (s.size() < digits) out.append(digits - s.size(), '0');
    out += s;
}

} // namespace

std::string DataModeText(uint8_t mode) {
    switch (mode) {
        case 0: return "PHASE";
        case 2: return "FREQ";
        case 4: return "PHASEDIFF";
        case 7: return "all Reports";
        case 16: return "PHASELOG";
        case 17: return "FREQLOG";
        case 18: return "PHASEDIFFLOG";
        case 19: return "QORLOG";
        case 20: return "QORDIFFLOG";
        case 21: return "PHASEPREDECESSORLOG";
        case 22: return "USERLOG1";
        case 23: return "USERLOG2";
        // Modes not listed above fall back to their value in two hexadecimal digits.
        default: return IntToHex(mode, 2);
    }
}

std::string FormatDateTimePattern(std::string_view pattern, double dateTime) {
    const platform::TLocalTime t = DecodeDateTime(dateTime);
    std::string out;
    bool afterHour = false;
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        // A quote starts literal text that is copied up to the matching quote. An unmatched quote
        // copies the rest of the pattern, so "hh'h'" gives the hour followed by the letter h.
        if (c == '\'' || c == '"') {
            const size_t end = pattern.find(c, i + 1);
            const size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out.append(pattern.substr(i + 1, stop - i - 1));
            // Moves past the closing quote, or stops at the end when there is none.
            i = stop == pattern.size() ? stop : stop + 1;
            continue;
        }
        // Pattern letters are case-insensitive: an upper-case ASCII letter is folded to lower case
        // by adding 32.
        const char lower = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // A run gathers repeated letters of either case, while a non-letter always forms a run of
        // 1. For example, "yyyy" is one run of 4 and "--" is two runs of 1.
        size_t run = 1;
        while (i + run < pattern.size() && (pattern[i + run] | 0x20) == lower && lower >= 'a' && lower <= 'z') ++run;
        switch (lower) {
            case 'y':
                // Three or more y give the four-digit year. One or two give the year modulo 100,
                // padded to two digits.
                if (run >= 3) AppendNumber(out, t.Year, 4);
                else AppendNumber(out, t.Year % 100, 2);
                break;
            // An 'm' after an hour with only non-letters between means minutes: "hh:mm" gives
            // minutes, while "dd.mm" gives the month.
            case 'm': AppendNumber(out, afterHour ? t.Minute : t.Month, run >= 2 ? 2 : 1); break;
            case 'd': AppendNumber(out, t.Day, run >= 2 ? 2 : 1); break;
            case 'h': AppendNumber(out, t.Hour, run >= 2 ? 2 : 1); break;
            case 'n': AppendNumber(out, t.Minute, run >= 2 ? 2 : 1); break;
            case 's': AppendNumber(out, t.Second, run >= 2 ? 2 : 1); break;
            // Three or more z give three padded digits. Fewer give the unpadded value.
            case 'z': AppendNumber(out, t.Millisecond, run >= 3 ? 3 : 1); break;
            // Any other character, including an unused letter, is copied as it stands, the whole
            // run at once.
            default: out.append(pattern.substr(i, run)); break;
        }
        if (lower == 'h') afterHour = true;
        else if (lower >= 'a' && lower <= 'z') afterHour = false;
        i += run;
    }
    return out;
}

// The result has zero-padded fields in the order year, month, day, hour, minute, second.
std::string DateTimeToText(double dateTime) { return FormatDateTimePattern("yyyy-mm-dd hh:nn:ss", dateTime); }

std::string ArchiveRecordBytes(const TStoreDataRecord& record) {
    std::string out;
    // The header takes 20 bytes: 8 for the start, 8 for the end and 4 for the length.
    out.reserve(20 + record.Data.size());
    uint64_t bits = 0;
    // The doubles' bit patterns are copied with memcpy and written byte by byte, so the wire order
    // does not depend on the host's byte order.
    std::memcpy(&bits, &record.Start, 8);
    PutLE(out, bits, 8);
    std::memcpy(&bits, &record.End, 8);
    PutLE(out, bits, 8);
    // The data length is written as 32 bits, ahead of the data itself.
    PutLE(out, uint32_t(record.Data.size()), 4);
    out += record.Data;
    return out;
}

// ---- TTcpDataClient -----------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int32_t logIndex, std::string host, uint16_t port, uint8_t mode, bool withTime,
                               std::string timePattern, size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring,
                               std::shared_ptr<TTcpSender> sender, int archiveSendTimeoutMs)
    : FLogIndex(logIndex), FHost(std::move(host)), FPort(port), FMode(mode), FWithTime(withTime),
      FTimePattern(std::move(timePattern)), FMaxQueuedBytes(maxQueuedBytes),
      FArchiveSendTimeoutMs(archiveSendTimeoutMs), FRing(mode == CModeLive && !withTime ? std::move(ring) : nullptr),
      FClient(std::make_shared<platform::TTcpClient>(FHost, FPort, TcpBindAddress())),
      FSender(sender ? std::move(sender) : std::make_shared<TTcpSender>(logIndex)) {}

// A client dropped without StopData still leaves the sender and closes its socket.
TTcpDataClient::~TTcpDataClient() { Release(); }

std::string TTcpDataClient::ToString() const {
    return "TcpDataClient: Peer=" + FHost + ":" + std::to_string(FPort) + ", Mode=" + DataModeText(FMode);
}

std::string TTcpDataClient::ErrorText() const {
    platform::TLockGuard g(FErrorLock);
    return FErrorText;
}

void TTcpDataClient::SetError(const std::string& text) {
    platform::TLockGuard g(FErrorLock);
    FErrorText = text;
}

TVQ_Result TTcpDataClient::StartData(std::string& reply, int connectTimeoutMs) {
    reply.clear();
    // Every connect failure sets the error text, logs it, builds the ERR reply and returns
    // VQ_Err_ConnectFailed.
    const auto connectFailed = [&](const std::string& text) {
        SetError(text);
        LogError(FLogIndex, "TcpDataClient.StartData.Connect failed: " + text);
        reply = "ERR Connect to data server failed: " + text;
        LogWriteLn(FLogIndex, "TcpDataClient.StartData response=" + reply);
        return VQ_Err_ConnectFailed;
    };
    // Once the sender has stopped after a failure, no connection is even attempted.
    if (FSender->Failed()) return connectFailed(CSenderStoppedText);
    const platform::TSocketResult r = FClient->Connect(connectTimeoutMs);
    if (!r.Ok()) return connectFailed(SocketErrorText(FLogIndex, SocketCode(r), r.Message()));
    reply = "OK";
    // The socket's send time-out is always the live value. An archive connection's longer stall
    // limit is given to the queue instead.
    FClient->SetSendTimeout(CDataSendTimeoutMs);
    // The queue shares FClient with the sender and gets FRing, which is null for clients that are
    // not live and for time-prefixed ones.
    FQueue =
        std::make_unique<TClientQueue>(FLogIndex, FClient, FHost + ":" + std::to_string(FPort), FMaxQueuedBytes, FRing,
                                       FSender, FMode == CModeArchive ? FArchiveSendTimeoutMs : CDataSendTimeoutMs);
    // When registration fails, the reason depends on whether the sender has failed. The queue is
    // then dropped and the socket closed, so nothing keeps the half-started connection.
    if (!FSender->Add(*FQueue)) {
        const std::string text = FSender->Failed() ? CSenderStoppedText : "the sender thread could not be started";
        SetError(text);
        LogError(FLogIndex, "TcpDataClient.StartData.Connect failed (EThread): " + text);
        reply = "ERR Connect to data server failed: " + text;
        FQueue.reset();
        FClient->Close();
        return VQ_Err_ConnectFailed;
    }
    LogWriteLn(FLogIndex, "TcpDataClient.StartData AUTH-String senden");
    // The authentication line is queued first, so it goes ahead of every other item. Its result,
    // for example VQ_WriteError when it does not fit, is what StartData returns even though the
    // reply is already "OK".
    const TVQ_Result result = Queue(TcpAuthLine(), false);
    LogWriteLn(FLogIndex, "TcpDataClient.StartData response=" + reply);
    return result;
}

TVQ_Result TTcpDataClient::StopData(std::string& reply) {
    LogWriteLn(FLogIndex, "TcpDataClient.StopData: stop thread");
    Release();
    reply = "OK";
    return VQ_No_Err;
}

void TTcpDataClient::Release() {
    // A second call does nothing. This is a plain bool, which is why start and stop run from one
    // thread at a time.
    if (FReleased) return;
    FReleased = true;
    if (FQueue) {
        // Stopping first ends any waiting SendRecord and blocks new items. The queue then leaves
        // the sender before it leaves the ring, because LeaveRing requires that the sender no
        // longer serves it.
        FQueue->Stop();
        FSender->Remove(*FQueue);
        FQueue->LeaveRing();
    }
    // The socket is closed even when StartData never created a queue.
    FClient->Close();
}

TVQ_Result TTcpDataClient::Queue(std::string line, bool withTime) {
    // With no queue, before StartData or after a failed start, nothing is queued.
    if (!FQueue) return VQ_WriteError;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    // The prefix is the local time in FTimePattern followed by a blank, added after cleaning.
    if (withTime) line = FormatDateTimePattern(FTimePattern, NowLocalTime()) + " " + line;
    return Counted(FQueue->Send(std::move(line)));
}

TVQ_Result TTcpDataClient::Counted(TVQ_Result result) {
    // VQ_WriteError marks the client failed and copies the queue's error text. Any other code
    // neither counts the line nor marks a failure.
    if (result == VQ_WriteError) {
        FFailed.store(true, std::memory_order_release);
        SetError(FQueue->ErrorText());
    } else if (result == VQ_No_Err) {
        FSentCount.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

void TTcpDataClient::JoinLive() {
    if (FQueue && FRing) FQueue->JoinRing();
}

TVQ_Result TTcpDataClient::CheckLive(const std::string& content) {
    // A client without a queue or without a ring has nothing to check here.
    if (!FQueue || !FRing) return VQ_No_Err;
    const TVQ_Result result = FQueue->CheckCap(content);
    if (result == VQ_No_Err) return result;
    // The line just appended is the first one this client did not take.
    uint64_t none = UINT64_MAX;
    // Only the first failure sets the stop, because later calls find the value already replaced.
    // For example, a ring end of 120 sets the stop to 119.
    FRingStop.compare_exchange_strong(none, FRing->End() - 1);
    return Counted(result);
}

int32_t TTcpDataClient::SentCount() const {
    const int32_t own = FSentCount.load(std::memory_order_relaxed);
    if (!FQueue || !FRing) return own;
    // FRingStop stays UINT64_MAX while the client is healthy, so every ring line it has taken so
    // far counts.
    return own + int32_t(FQueue->RingLines(FRingStop.load(std::memory_order_acquire)));
}

TVQ_Result TTcpDataClient::SendData(std::string_view line) { return Queue(std::string(line), FWithTime); }

// A client without a time prefix queues the shared line itself. A time-prefixed one builds its own
// copy, because the prefix is added per client.
TVQ_Result TTcpDataClient::SendData(const std::shared_ptr<const std::string>& cleanLine) {
    if (!FQueue) return VQ_WriteError;
    if (FWithTime) return Queue(*cleanLine, true);
    return Counted(FQueue->Send(cleanLine));
}

std::shared_ptr<const std::string> CleanLine(std::string_view line) {
    auto clean = std::make_shared<std::string>();
    TLiveRing::AssignClean(*clean, line);
    return clean;
}

TVQ_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& record) {
    if (!FQueue) return VQ_WriteError;
    // The start time's text serves only to name the record in the log line for a stopped queue.
    const TVQ_Result result = FQueue->SendRecord(ArchiveRecordBytes(record), DateTimeToText(record.Start));
    if (result == VQ_WriteError) {
        FFailed.store(true, std::memory_order_release);
        SetError(FQueue->ErrorText());
    } else if (result != VQ_No_Err) {
        SetError("the data connection was stopped");
    }
    return result;
}

bool TTcpDataClient::IsDelivered(const TSaveLogItem* item) const {
    // The search compares pointers, not contents.
    for (const TSaveLogItem* d : FDelivered)
        if (d == item) return true;
    return false;
}

// Removes every entry equal to the pointer.
void TTcpDataClient::RemoveDelivered(const TSaveLogItem* item) { std::erase(FDelivered, item); }

} // namespace vq
