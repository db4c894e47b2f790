#include "network/VQ_TcpDataClient.h"

#include <cerrno>
#include <cstring>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/VQ_TcpAuth.h"
#include "platform/Clock.h"

namespace vq {

namespace {

// The error number a socket result stands for (a time-out without one is ETIMEDOUT).
int SocketCode(const platform::TSocketResult& r) {
    if (r.Code != 0) return r.Code;
    switch (r.Status) {
        case platform::TSocketStatus::Timeout: return ETIMEDOUT;
        case platform::TSocketStatus::Refused: return ECONNREFUSED;
        case platform::TSocketStatus::Reset: return ECONNRESET;
        case platform::TSocketStatus::PeerClosed:
        case platform::TSocketStatus::Closed: return ENOTCONN;
        case platform::TSocketStatus::Cancelled: return ECANCELED;
        default: return EIO;
    }
}

void PutLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void AppendNumber(std::string& out, int value, size_t digits) {
    std::string s = std::to_string(value);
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
        if (c == '\'' || c == '"') {
            const size_t end = pattern.find(c, i + 1);
            const size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out.append(pattern.substr(i + 1, stop - i - 1));
            i = stop == pattern.size() ? stop : stop + 1;
            continue;
        }
        const char lower = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        size_t run = 1;
        while (i + run < pattern.size() && (pattern[i + run] | 0x20) == lower && lower >= 'a' && lower <= 'z') ++run;
        switch (lower) {
            case 'y':
                if (run >= 3) AppendNumber(out, t.Year, 4);
                else AppendNumber(out, t.Year % 100, 2);
                break;
            case 'm': AppendNumber(out, afterHour ? t.Minute : t.Month, run >= 2 ? 2 : 1); break;
            case 'd': AppendNumber(out, t.Day, run >= 2 ? 2 : 1); break;
            case 'h': AppendNumber(out, t.Hour, run >= 2 ? 2 : 1); break;
            case 'n': AppendNumber(out, t.Minute, run >= 2 ? 2 : 1); break;
            case 's': AppendNumber(out, t.Second, run >= 2 ? 2 : 1); break;
            case 'z': AppendNumber(out, t.Millisecond, run >= 3 ? 3 : 1); break;
            default: out.append(pattern.substr(i, run)); break;
        }
        if (lower == 'h') afterHour = true;
        else if (lower >= 'a' && lower <= 'z') afterHour = false;
        i += run;
    }
    return out;
}

std::string DateTimeToText(double dateTime) { return FormatDateTimePattern("yyyy-mm-dd hh:nn:ss", dateTime); }

std::string ArchiveRecordBytes(const TStoreDataRecord& record) {
    std::string out;
    out.reserve(20 + record.Data.size());
    uint64_t bits = 0;
    std::memcpy(&bits, &record.Start, 8);
    PutLE(out, bits, 8);
    std::memcpy(&bits, &record.End, 8);
    PutLE(out, bits, 8);
    PutLE(out, uint32_t(record.Data.size()), 4);
    out += record.Data;
    return out;
}

std::string SocketErrorText(int32_t logIndex, int code, const std::string& message) {
    std::string text;
    if (code == 101) text = "No connection to network";
    else if (code == 110 || code == 113) text = "No connection to data server";
    else text = "SocketError(" + std::to_string(code) + "): " + message;
    LogError(logIndex, "SocketError=" + std::to_string(code) + " -> " + text);
    return text;
}

// ---- TClientThread ------------------------------------------------------------------------

TClientThread::TClientThread(int32_t logIndex, std::shared_ptr<platform::TTcpClient> client, std::string name,
                             size_t maxQueuedBytes)
    : FLogIndex(logIndex), FClient(std::move(client)), FName(std::move(name)), FMaxQueuedBytes(maxQueuedBytes) {}

TClientThread::~TClientThread() {
    StopThread();
    WaitFor();
}

std::string TClientThread::ErrorText() const {
    std::lock_guard<std::mutex> g(FLock);
    return FErrorText;
}

size_t TClientThread::QueuedBytes() const {
    std::lock_guard<std::mutex> g(FLock);
    return FQueued;
}

void TClientThread::Fail(const std::string& text, const std::string& content) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FErrorText = text;
        FErrorCode.store(VQ_WriteError, std::memory_order_release);
    }
    FRoom.notify_all();
    LogError(FLogIndex, "TcpClientThread(" + FName + ").WriteLn failed: " + text + ", content=" + content);
}

TVQ_Result TClientThread::Send(std::shared_ptr<const std::string> line) {
    if (Terminated()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore data=" + *line);
        return ErrorCode();
    }
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    {
        std::unique_lock<std::mutex> g(FLock);
        const size_t size = line->size() + 2;
        if (FQueued + size > FMaxQueuedBytes) {
            g.unlock();
            Fail("send queue full (" + std::to_string(FMaxQueuedBytes) + " bytes), the receiver does not read", *line);
            return VQ_WriteError;
        }
        FQueued += size;
        FPending.push_back(TItem{std::move(line), false});
        // The thread takes everything pending once woken: only the first item of a
        // burst needs to wake it, and none while it looks by itself (see Execute),
        // unless much is waiting.
        if (FPending.size() > 1 && FQueued < CWakeBytes) return ErrorCode();
    }
    if (FPolling.load() && FQueued.load() < CWakeBytes) return ErrorCode();
    FWriteEvent.Set();
    return ErrorCode();
}

TVQ_Result TClientThread::SendRecord(std::string bytes, const std::string& startText) {
    if (Terminated()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore rec=" + startText);
        return ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_Err_Disconnected;
    }
    {
        std::unique_lock<std::mutex> g(FLock);
        // A record larger than the whole queue goes alone.
        FRoom.wait(g, [&] {
            return ErrorCode() != VQ_No_Err || Terminated() || FQueued == 0 ||
                   FQueued + bytes.size() <= FMaxQueuedBytes;
        });
        if (ErrorCode() != VQ_No_Err) return ErrorCode();
        if (Terminated()) return VQ_Err_Disconnected;
        FQueued += bytes.size();
        FPending.push_back(TItem{std::make_shared<const std::string>(std::move(bytes)), true});
        if (FPending.size() > 1 && FQueued < CWakeBytes) return ErrorCode();
    }
    FWriteEvent.Set();
    return ErrorCode();
}

void TClientThread::StopThread() {
    if (Terminated()) return;
    Terminate();
    FWriteEvent.Set();
    std::lock_guard<std::mutex> g(FLock); // a waiting SendRecord sees the flag
    FRoom.notify_all();
}

bool TClientThread::WriteBytes(const std::string& bytes, const std::string& content) {
    const platform::TSocketResult r = FClient->Write(bytes);
    if (r.Ok()) return true;
    Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), content);
    return false;
}

void TClientThread::WriteRound(const std::deque<TItem>& items) {
    // Consecutive lines go out together in one write (each with its CR LF), so a burst
    // costs one system call; a record goes out on its own.
    std::string batch;
    const std::string* first = nullptr;
    auto flush = [&] {
        if (!batch.empty() && ErrorCode() == VQ_No_Err) WriteBytes(batch, *first);
        batch.clear();
        first = nullptr;
    };
    for (const TItem& item : items) {
        // Nothing more goes out after a failed or short write; the items only leave.
        const std::string& bytes = *item.Bytes;
        if (item.IsRecord) {
            flush();
            if (ErrorCode() == VQ_No_Err)
                WriteBytes(bytes, "archive record of " + std::to_string(bytes.size()) + " bytes");
            std::lock_guard<std::mutex> g(FLock);
            FQueued -= bytes.size();
            FRoom.notify_all();
            continue;
        }
        if (bytes.empty()) {
            if (LogIsOpen(FLogIndex)) LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): no content");
            continue;
        }
        if (ErrorCode() != VQ_No_Err) continue;
        if (!first) first = &bytes;
        batch += bytes;
        batch += "\r\n";
        if (batch.size() >= CBatchBytes) flush();
    }
    flush();
}

void TClientThread::Execute() {
    LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): Execute START");
    std::deque<TItem> sending;
    uint64_t lastItemsUs = 0;
    while (!Terminated()) {
        // While lines keep coming the thread looks for them every CPollMs by itself,
        // so a producer need not wake it for each line; after CIdleMs without any it
        // waits for the write event again (at most 1000 ms).
        const bool polling = FPolling.load();
        const platform::TWaitResult w = FWriteEvent.WaitFor(polling ? CPollMs : 1000);
        if (w != platform::TWaitResult::Signaled && !polling) continue;
        FWriteEvent.Reset();
        {
            std::lock_guard<std::mutex> g(FLock);
            while (!FPending.empty()) {
                sending.push_back(std::move(FPending.front()));
                FPending.pop_front();
            }
        }
        const uint64_t nowUs = platform::MonotonicUs();
        if (sending.empty()) {
            if (polling && nowUs - lastItemsUs > uint64_t(CIdleMs) * 1000) {
                FPolling.store(false);
                // A line queued while the flag was still set found no reason to wake us.
                std::lock_guard<std::mutex> g(FLock);
                if (!FPending.empty()) FWriteEvent.Set();
            }
            continue;
        }
        lastItemsUs = nowUs;
        FPolling.store(true);
        WriteRound(sending);
        // Written (or dropped) lines leave the byte count once per round; records did
        // so one by one.
        size_t linesDone = 0;
        for (const TItem& item : sending)
            if (!item.IsRecord) linesDone += item.Bytes->size() + 2;
        {
            std::lock_guard<std::mutex> g(FLock);
            FQueued -= linesDone;
        }
        FRoom.notify_all();
        sending.clear();
    }
    LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): Execute END");
}

// ---- TTcpDataClient -----------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int32_t logIndex, std::string host, uint16_t port, uint8_t mode, bool withTime,
                               std::string timePattern, size_t maxQueuedBytes)
    : FLogIndex(logIndex), FHost(std::move(host)), FPort(port), FMode(mode), FWithTime(withTime),
      FTimePattern(std::move(timePattern)), FMaxQueuedBytes(maxQueuedBytes),
      FClient(std::make_shared<platform::TTcpClient>(FHost, FPort)) {}

TTcpDataClient::~TTcpDataClient() { Release(); }

std::string TTcpDataClient::ToString() const {
    return "TcpDataClient: Peer=" + FHost + ":" + std::to_string(FPort) + ", Mode=" + DataModeText(FMode);
}

std::string TTcpDataClient::ErrorText() const {
    std::lock_guard<std::mutex> g(FErrorLock);
    return FErrorText;
}

void TTcpDataClient::SetError(const std::string& text) {
    std::lock_guard<std::mutex> g(FErrorLock);
    FErrorText = text;
}

TVQ_Result TTcpDataClient::StartData(std::string& reply, int connectTimeoutMs) {
    reply.clear();
    const platform::TSocketResult r = FClient->Connect(connectTimeoutMs);
    if (!r.Ok()) {
        const std::string text = SocketErrorText(FLogIndex, SocketCode(r), r.Message());
        SetError(text);
        LogError(FLogIndex, "TcpDataClient.StartData.Connect failed: " + text);
        reply = "ERR Connect to data server failed: " + text;
        LogWriteLn(FLogIndex, "TcpDataClient.StartData response=" + reply);
        return VQ_Err_ConnectFailed;
    }
    reply = "OK";
    FClient->SetSendTimeout(CDataSendTimeoutMs);
    FThread = std::make_unique<TClientThread>(FLogIndex, FClient, FHost + ":" + std::to_string(FPort), FMaxQueuedBytes);
    if (!FThread->Start()) {
        const std::string text = "the sender thread could not be started";
        SetError(text);
        LogError(FLogIndex, "TcpDataClient.StartData.Connect failed (EThread): " + text);
        reply = "ERR Connect to data server failed: " + text;
        FThread.reset();
        FClient->Close();
        return VQ_Err_ConnectFailed;
    }
    LogWriteLn(FLogIndex, "TcpDataClient.StartData AUTH-String senden");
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
    if (FReleased) return;
    FReleased = true;
    if (FThread) {
        FThread->StopThread();
        // Nothing more is written after a failure: a write still waiting may end now
        // (cancelled, not closed: the connection stays until the sender is joined).
        if (FThread->ErrorCode() != VQ_No_Err) FClient->Cancel();
        FThread->WaitFor();
    }
    FClient->Close();
}

TVQ_Result TTcpDataClient::Queue(std::string line, bool withTime) {
    if (!FThread) return VQ_WriteError;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    if (withTime) line = FormatDateTimePattern(FTimePattern, NowLocalTime()) + " " + line;
    return Counted(FThread->Send(std::move(line)));
}

TVQ_Result TTcpDataClient::Counted(TVQ_Result result) {
    if (result == VQ_WriteError) {
        FFailed.store(true, std::memory_order_release);
        SetError(FThread->ErrorText());
    } else if (result == VQ_No_Err) {
        FSentCount.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

TVQ_Result TTcpDataClient::SendData(std::string_view line) { return Queue(std::string(line), FWithTime); }

TVQ_Result TTcpDataClient::SendData(const std::shared_ptr<const std::string>& cleanLine) {
    if (!FThread) return VQ_WriteError;
    if (FWithTime) return Queue(*cleanLine, true);
    return Counted(FThread->Send(cleanLine));
}

std::shared_ptr<const std::string> CleanLine(std::string_view line) {
    std::string clean(line);
    for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
    return std::make_shared<const std::string>(std::move(clean));
}

TVQ_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& record) {
    if (!FThread) return VQ_WriteError;
    const TVQ_Result result = FThread->SendRecord(ArchiveRecordBytes(record), DateTimeToText(record.Start));
    if (result == VQ_WriteError) {
        FFailed.store(true, std::memory_order_release);
        SetError(FThread->ErrorText());
    } else if (result != VQ_No_Err) {
        SetError("the data connection was stopped");
    }
    return result;
}

bool TTcpDataClient::IsDelivered(const TSaveLogItem* item) const {
    for (const TSaveLogItem* d : FDelivered)
        if (d == item) return true;
    return false;
}

void TTcpDataClient::RemoveDelivered(const TSaveLogItem* item) { std::erase(FDelivered, item); }

} // namespace vq
