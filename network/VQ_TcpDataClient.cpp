#include "network/VQ_TcpDataClient.h"

#include <algorithm>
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
                             size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring)
    : FLogIndex(logIndex), FClient(std::move(client)), FName(std::move(name)), FMaxQueuedBytes(maxQueuedBytes),
      FRing(std::move(ring)) {}

TClientThread::~TClientThread() {
    StopThread();
    WaitFor();
    LeaveRing();
}

void TClientThread::JoinRing() {
    if (FRing) FRing->Add(FReader, FMaxQueuedBytes, &FWriteEvent);
}

void TClientThread::LeaveRing() {
    if (FRing) FRing->Remove(FReader);
}

uint64_t TClientThread::RingLines(uint64_t stop) const { return FRing ? FRing->LinesSince(FReader, stop) : 0; }

TVQ_Result TClientThread::CheckCap(const std::string& content) {
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    if (FQueued.load() + RingLag() <= FMaxQueuedBytes) return VQ_No_Err;
    Fail("send queue full (" + std::to_string(FMaxQueuedBytes) + " bytes), the receiver does not read", content);
    return VQ_WriteError;
}

void TClientThread::Wake(bool needed) {
    if (FRing) FRing->Kick();
    else if (needed) FWriteEvent.Set();
}

void TClientThread::WaitRing(uint64_t lastItemsUs) {
    while (!Terminated()) {
        if (FPolling.load()) {
            // Lines came recently: look every few milliseconds (longer with many readers)
            // without asking the producer to wake us; after CIdleMs without any, wait on
            // the ring.
            if (FQueued.load() > 0 || FRing->HasNew(FReader)) return;
            if (platform::MonotonicUs() - lastItemsUs > uint64_t(CIdleMs) * 1000) {
                FPolling.store(false);
                continue;
            }
            const int pollMs = std::clamp(int(FRing->Readers() / CRingReadersPerMs), CRingPollMinMs, CRingPollMaxMs);
            if (FWriteEvent.WaitFor(pollMs) == platform::TWaitResult::Signaled) FWriteEvent.Reset();
            continue;
        }
        const uint32_t seen = FRing->Signal();
        if (FQueued.load() > 0 || FRing->HasNew(FReader) || Terminated()) return;
        FRing->Wait(seen);
    }
}

std::string TClientThread::ErrorText() const {
    std::lock_guard<std::mutex> g(FLock);
    return FErrorText;
}

size_t TClientThread::QueuedBytes() const {
    size_t own;
    {
        std::lock_guard<std::mutex> g(FLock);
        own = FQueued;
    }
    return own + RingLag();
}

void TClientThread::Fail(const std::string& text, const std::string& content) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FErrorText = text;
        FErrorCode.store(VQ_WriteError, std::memory_order_release);
    }
    FRoom.notify_all();
    if (FRing) FRing->ReportFailure();
    LogError(FLogIndex, "TcpClientThread(" + FName + ").WriteLn failed: " + text + ", content=" + content);
}

TVQ_Result TClientThread::Send(std::shared_ptr<const std::string> line) {
    if (Terminated()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore data=" + *line);
        return ErrorCode();
    }
    if (ErrorCode() != VQ_No_Err) return ErrorCode();
    const size_t lag = RingLag();
    bool wake = true;
    {
        std::unique_lock<std::mutex> g(FLock);
        const size_t size = line->size() + 2;
        if (FQueued + lag + size > FMaxQueuedBytes) {
            g.unlock();
            Fail("send queue full (" + std::to_string(FMaxQueuedBytes) + " bytes), the receiver does not read", *line);
            return VQ_WriteError;
        }
        FQueued += size;
        FPending.push_back(TItem{std::move(line), false, FRing ? FRing->End() : 0});
        // The thread takes everything pending once woken: only the first item of a
        // burst needs to wake it, and none while it looks by itself (see Execute),
        // unless much is waiting.
        if (FPending.size() > 1 && FQueued < CWakeBytes) wake = false;
    }
    if (FPolling.load() && FQueued.load() < CWakeBytes) wake = false;
    Wake(wake);
    return ErrorCode();
}

TVQ_Result TClientThread::SendRecord(std::string bytes, const std::string& startText) {
    if (Terminated()) {
        LogWriteLn(FLogIndex, "TcpClientThread(" + FName + ").Send already terminated, ignore rec=" + startText);
        return ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_Err_Disconnected;
    }
    bool wake = true;
    {
        std::unique_lock<std::mutex> g(FLock);
        // A record larger than the whole queue goes alone.
        FRoom.wait(g, [&] {
            return ErrorCode() != VQ_No_Err || Terminated() || FQueued == 0 ||
                   FQueued + RingLag() + bytes.size() <= FMaxQueuedBytes;
        });
        if (ErrorCode() != VQ_No_Err) return ErrorCode();
        if (Terminated()) return VQ_Err_Disconnected;
        FQueued += bytes.size();
        FPending.push_back(
            TItem{std::make_shared<const std::string>(std::move(bytes)), true, FRing ? FRing->End() : 0});
        if (FPending.size() > 1 && FQueued < CWakeBytes) wake = false;
    }
    Wake(wake);
    return ErrorCode();
}

void TClientThread::StopThread() {
    if (Terminated()) return;
    Terminate();
    FWriteEvent.Set();
    if (FRing) FRing->Kick();
    std::lock_guard<std::mutex> g(FLock); // a waiting SendRecord sees the flag
    FRoom.notify_all();
}

bool TClientThread::WriteBytes(const std::string& bytes, const std::string& content) {
    const platform::TSocketResult r = FClient->Write(bytes);
    if (r.Ok()) return true;
    Fail(SocketErrorText(FLogIndex, SocketCode(r), r.Message()), content);
    return false;
}

void TClientThread::WriteRound(const std::deque<TItem>& items, const std::vector<const std::string*>& lines,
                               uint64_t first) {
    // Consecutive lines go out together in one write (each with its CR LF), so a burst
    // costs one system call; a record goes out on its own.
    std::string batch;
    const std::string* firstLine = nullptr;
    auto flush = [&] {
        if (!batch.empty() && ErrorCode() == VQ_No_Err) WriteBytes(batch, *firstLine);
        batch.clear();
        firstLine = nullptr;
    };
    auto addLine = [&](const std::string& bytes) {
        if (bytes.empty()) {
            if (LogIsOpen(FLogIndex)) LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): no content");
            return;
        }
        // Nothing more goes out after a failed or short write; the items only leave.
        if (ErrorCode() != VQ_No_Err) return;
        if (!firstLine) firstLine = &bytes;
        batch += bytes;
        batch += "\r\n";
        if (batch.size() >= CBatchBytes) flush();
    };
    // The ring's lines before sequence number `before`.
    size_t next = 0;
    auto linesBefore = [&](uint64_t before) {
        while (next < lines.size() && first + next < before) addLine(*lines[next++]);
    };
    for (const TItem& item : items) {
        linesBefore(item.Before);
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
        addLine(bytes);
    }
    linesBefore(UINT64_MAX);
    flush();
}

void TClientThread::FinishRound(std::deque<TItem>& sending) {
    // Written (or dropped) lines leave the byte count once per round; records did so one
    // by one.
    size_t linesDone = 0;
    for (const TItem& item : sending)
        if (!item.IsRecord) linesDone += item.Bytes->size() + 2;
    {
        std::lock_guard<std::mutex> g(FLock);
        FQueued -= linesDone;
    }
    sending.clear();
}

void TClientThread::Execute() {
    LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): Execute START");
    std::deque<TItem> sending;
    std::vector<const std::string*> lines; // the ring's, for this round
    uint64_t first = 0;
    uint64_t lastItemsUs = 0;
    while (!Terminated()) {
        if (FRing) {
            // Lines from the ring and items of its own: waits on the ring until there are any.
            WaitRing(lastItemsUs);
            if (Terminated()) break;
            {
                std::lock_guard<std::mutex> g(FLock);
                while (!FPending.empty()) {
                    sending.push_back(std::move(FPending.front()));
                    FPending.pop_front();
                }
            }
            // Taken after the own items: each of them goes before a line up to this end.
            FRing->Take(FReader, lines, first);
            if (sending.empty() && lines.empty()) continue;
            lastItemsUs = platform::MonotonicUs();
            FPolling.store(true);
            WriteRound(sending, lines, first);
            FinishRound(sending);
            FRing->Done(FReader);
            FRoom.notify_all();
            continue;
        }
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
        WriteRound(sending, lines, first);
        FinishRound(sending);
        FRoom.notify_all();
    }
    LogWriteLn(FLogIndex, "TcpClientThread(" + FName + "): Execute END");
}

// ---- TTcpDataClient -----------------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int32_t logIndex, std::string host, uint16_t port, uint8_t mode, bool withTime,
                               std::string timePattern, size_t maxQueuedBytes, std::shared_ptr<TLiveRing> ring)
    : FLogIndex(logIndex), FHost(std::move(host)), FPort(port), FMode(mode), FWithTime(withTime),
      FTimePattern(std::move(timePattern)), FMaxQueuedBytes(maxQueuedBytes),
      FRing(mode == CModeLive && !withTime ? std::move(ring) : nullptr),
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
    FThread = std::make_unique<TClientThread>(FLogIndex, FClient, FHost + ":" + std::to_string(FPort), FMaxQueuedBytes,
                                              FRing);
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
        FThread->LeaveRing();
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

void TTcpDataClient::JoinLive() {
    if (FThread && FRing) FThread->JoinRing();
}

TVQ_Result TTcpDataClient::CheckLive(const std::string& content) {
    if (!FThread || !FRing) return VQ_No_Err;
    const TVQ_Result result = FThread->CheckCap(content);
    if (result == VQ_No_Err) return result;
    // The line just appended is the first one this client did not take.
    uint64_t none = UINT64_MAX;
    FRingStop.compare_exchange_strong(none, FRing->End() - 1);
    return Counted(result);
}

int32_t TTcpDataClient::SentCount() const {
    const int32_t own = FSentCount.load(std::memory_order_relaxed);
    if (!FThread || !FRing) return own;
    return own + int32_t(FThread->RingLines(FRingStop.load(std::memory_order_acquire)));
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
