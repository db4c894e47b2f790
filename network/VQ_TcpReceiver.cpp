/*
 * Asks a remote TCP server, over short one-line requests on their own connections, to connect back
 * to a local data server, and passes what arrives on that connect-back connection to the owner's
 * callback. The connect-back counts as the data connection only once it comes from the configured
 * host and sends an authentication line; it then yields text lines, or, in archive mode, binary
 * records. Archive records are split to fit the host's ring buffer. Requests are serialized by
 * FRequestLock, while results, the local IP and the archive walk are shared under FLock. A
 * periodic CheckDataTransferInterrupted starts each hour's GETDATA on a worker, detects the
 * archive's end and recovers from silence.
 */
#include "network/VQ_TcpReceiver.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_ReportProcessing.h"
#include "devices/VQ_StoredForm.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpBind.h"
#include "network/VQ_TcpDataClient.h"
#include "platform/Clock.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace vq {

namespace {

using platform::TSocketResult;
using platform::TSocketStatus;
using platform::TTcpConnection;

// One hour as a fraction of a day, since date-times count whole days as 1.0; 1/24 is about
// 0.0416667.
constexpr double COneHour = 1.0 / 24.0;

// "Peer=a:p, IP=l:q", empty for a connection without a socket.
std::string ConnectionText(const TTcpConnection& c) {
    // Empty only when both the peer and the local address are empty; a missing port alone does not
    // empty it.
    const platform::TSocketEndpoint peer = c.PeerEndpoint();
    const platform::TSocketEndpoint local = c.LocalEndpoint();
    if (peer.Address.empty() && local.Address.empty()) return std::string();
    return "Peer=" + peer.Address + ":" + std::to_string(peer.Port) + ", IP=" + local.Address + ":" +
           std::to_string(local.Port);
}

// Unlike ConnectionText this always formats both endpoints, even when their addresses are empty.
std::string EndpointsText(const TTcpConnection& c) {
    const platform::TSocketEndpoint peer = c.PeerEndpoint();
    const platform::TSocketEndpoint local = c.LocalEndpoint();
    return "Peer=" + peer.Address + ":" + std::to_string(peer.Port) + ", Local=" + local.Address + ":" +
           std::to_string(local.Port);
}

// Reads the 8 bytes from at to at+7 as a little-endian 64-bit pattern and reinterprets it as a
// double; the caller must ensure that at+8 does not exceed the size. The loop starts at the
// highest index, so byte at+7 ends up in the top 8 bits: bytes 00 00 00 00 00 00 F0 3F give
// 0x3FF0000000000000, which is 1.0.
double LoadDouble(std::string_view bytes, size_t at) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | uint8_t(bytes[at + size_t(i)]);
    double d = 0;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Start of the hour of a date-time (whole seconds are enough for the archive's hours).
double HourStart(double dateTime) {
    // Zeroing the minute, second and millisecond fields truncates to the hour: 10:37:12.5 becomes
    // 10:00:00.
    platform::TLocalTime t = DecodeDateTime(dateTime);
    t.Minute = 0;
    t.Second = 0;
    t.Millisecond = 0;
    return EncodeDateTime(t);
}

// The present moment in the archive's time (UTC, days since 1899-12-30).
double UtcNowDateTime() { return double(platform::WallClockUs()) / 86400e6 + 25569.0; }

} // namespace

// Header layout: the start date-time in bytes 0..7, the end in 8..15 and the record length in
// 16..19, all little-endian. When there are fewer than CArchiveHeaderSize bytes it returns false
// and leaves header as it was.
bool ParseArchiveRecordHeader(std::string_view bytes, TArchiveRecordHeader& header) {
    if (bytes.size() < CArchiveHeaderSize) return false;
    header.Start = LoadDouble(bytes, 0);
    header.End = LoadDouble(bytes, 8);
    uint32_t n = 0;
    // Same byte order as LoadDouble: bytes 10 27 00 00 give 0x2710, a length of 10000.
    for (int i = 3; i >= 0; --i) n = (n << 8) | uint8_t(bytes[16 + size_t(i)]);
    header.Length = n;
    return true;
}

// Only an FPGA line is rewritten, meaning one whose fourth character is '1' and which does not
// start with "7901". Every other line, or any line when fpgaText is false, is returned unchanged.
std::string TcpDataLineText(const std::string& line, bool fpgaText, const TFormatSettings& fs) {
    if (!fpgaText || line.size() < 4 || line[3] != '1' || line.compare(0, 4, "7901") == 0) return line;
    const std::string bytes = HexToStr(line);
    // Not hexadecimal (a version line in text, for instance): passed on as it came.
    if (bytes.size() < 2) return line;
    // The report id is the first two decoded bytes read big-endian, with the lowest bit cleared. A
    // line starting "0A11" gives 0x0A11 & 0xFFFE = 0x0A10, so ids that differ only in bit 0 are
    // formatted alike.
    const uint16_t id = uint16_t(((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1])) & 0xFFFE);
    return FpgaReportToText(id, bytes, fs);
}

// Filled in by Request. Its flags let each caller choose a log line for the kind of failure:
// refused or failed connect, socket error during the exchange, or a denied or missing reply.
struct TVQ_TcpReceiver::TOutcome {
    bool Ok = false;
    TVQ_Result Code = VQ_No_Err;
    std::string Text; // the failure text
    std::string Reply;
    bool ConnectFailed = false;
    bool SocketError = false; // the connect failed with a system error number
    bool Exception = false;
};

// The session's three callbacks capture this, so the server's connection threads call into this
// object once the server runs; the destructor stops the server before the members go away.
TVQ_TcpReceiver::TVQ_TcpReceiver(int32_t logIndex, std::string host, uint16_t port, TVQ_TcpReceivedObject onReceived)
    : FLogIndex(logIndex), FHost(std::move(host)), FPort(port), FOnReceived(std::move(onReceived)),
      FFormatSettings(DefaultFormatSettings()),
      FSession(
          CMaxDataConnections, [this](TTcpConnection& c) { ServerConnect(c); },
          [this](TTcpConnection& c) { ServerDisconnect(c); }, [this](TTcpConnection& c) { ServerExecute(c); }) {
    LogWriteLn(FLogIndex, "TcpReceiver.CreateManagementClient, Peer=" + FHost + ":" + std::to_string(FPort));
    LogWriteLn(FLogIndex, "Created TcpReceiver: " + ToString());
}

// Setting FClosing first makes ServerDisconnect only clear FDataRequested, with no DataLost, while
// the data connection closes below.
TVQ_TcpReceiver::~TVQ_TcpReceiver() {
    // A receiver going away reports no failure: its owner may be half gone already.
    FClosing.store(true);
    // Requests of workers end at once; then the DISCONN goes out on a client of its own.
    {
        platform::TLockGuard g(FLock);
        for (platform::TTcpClient* c : FActiveClients) c->Cancel();
    }
    try {
        StopServer();
    } catch (const std::exception& e) {
        LogException(FLogIndex, "TcpReceiver.Destroy", e);
    }
    // FShutdown is set only after StopServer, because Request refuses to start once it is set and
    // StopServer may still need to send DISCONN through StopData.
    FShutdown.store(true);
    {
        // A request that registered between the first cancel and FShutdown is cancelled here; any
        // later request sees FShutdown and never connects.
        platform::TLockGuard g(FLock);
        for (platform::TTcpClient* c : FActiveClients) c->Cancel();
    }
    // Workers run GetArchiveData and TestDataConnected, which use this object's members and the
    // session, so they must end before the server is freed.
    FWorkers.WaitAll();
    FSession.FreeServer();
}

// A monotonic clock, so that wall-clock changes do not shorten or stretch the receive and quiet
// timeouts measured with it.
uint64_t TVQ_TcpReceiver::Now() const { return platform::MonotonicMs(); }

std::string TVQ_TcpReceiver::LastError() const {
    platform::TLockGuard g(FLock);
    return FLastError;
}

// Code, text and counter are read under one lock, so the three always belong to the same SetError
// or DataLost.
TTcpReceiverResult TVQ_TcpReceiver::LastOutcome() const {
    platform::TLockGuard g(FLock);
    return TTcpReceiverResult{FLastResult.load(), FLastError, FResultNumber};
}

// FResultNumber grows on every call, including ClearError and repeats of the same code, so a
// reader can tell a fresh result from one it already saw.
void TVQ_TcpReceiver::SetError(TVQ_Result code, const std::string& text) {
    platform::TLockGuard g(FLock);
    FLastError = text;
    FLastResult.store(code);
    ++FResultNumber;
}

// FOnDataLost runs before the lock is taken, so it may call back into the getters without
// deadlocking. Clearing FDataRequested means StopData sends no DISCONN and
// CheckDataTransferInterrupted treats the transfer as ended.
void TVQ_TcpReceiver::DataLost(TVQ_Result code, const std::string& text) {
    if (FOnDataLost) FOnDataLost();
    // Under the lock: GetArchiveData's success clears the result only while data is requested.
    platform::TLockGuard g(FLock);
    FLastError = text;
    FLastResult.store(code);
    ++FResultNumber;
    FDataRequested.store(false);
}

void TVQ_TcpReceiver::ClearError() { SetError(VQ_No_Err, std::string()); }

bool TVQ_TcpReceiver::HasDataConnection() const { return FSession.HasDataConnection(); }

TRequestResults TVQ_TcpReceiver::TryResult() const { return FSession.TryResult(); }

TRequestResults TVQ_TcpReceiver::GetResult() const {
    platform::TLockGuard g(FLock);
    return FGetResult;
}

std::string TVQ_TcpReceiver::ArchiveTimeStr() const {
    platform::TLockGuard g(FLock);
    return FArchiveTimeStr;
}

std::string TVQ_TcpReceiver::DataAddress() const {
    std::string ip;
    {
        platform::TLockGuard g(FLock);
        ip = FLocalIP;
    }
    return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(FDataPort.load());
}

// The data server part appears only once the session holds a server, and the archive time only in
// archive mode.
std::string TVQ_TcpReceiver::ToString() const {
    std::string s = "VQ_TcpReceiver: Peer=" + FHost + ":" + std::to_string(FPort);
    if (FSession.HasServer())
        s += ", DataServer=" + DataAddress() + ", active=" + (FSession.ServerActive() ? "True" : "False");
    if (FArchive.load()) s += ", ARCHIVE " + ArchiveTimeStr();
    return s;
}

// While the receiver is open the port stays as it is, because the server was already told this
// address. StartServer calls this before OpenPort sets FOpened, so a port picked at start-up is
// still taken.
void TVQ_TcpReceiver::SetDataPort(uint16_t port) {
    LogWriteLn(FLogIndex,
               "TcpReceiver.SetDataPort: old=" + std::to_string(FDataPort.load()) + ", new=" + std::to_string(port));
    if (FOpened.load()) {
        LogError(FLogIndex, "TcpReceiver: DataPort kann im laufenden Betrieb nicht ge\xE4ndert werden");
        return;
    }
    FDataPort.store(port);
}

// ENETUNREACH and EHOSTUNREACH get fixed texts; any other code keeps its number and the message,
// flattened to one line. Every call logs the mapping.
std::string TVQ_TcpReceiver::SocketError(int code, const std::string& message) {
    std::string text;
    if (code == ENETUNREACH) text = "No connection to network";
    else if (code == EHOSTUNREACH) text = "No connection to TCP-Server";
    else text = "TcpReceiver.SocketError(" + std::to_string(code) + "): " + ReplaceCRLF(message);
    LogError(FLogIndex, "TcpReceiver.SocketError=" + std::to_string(code) + " -> " + text);
    return text;
}

// ---- management requests --------------------------------------------------------------

bool TVQ_TcpReceiver::Request(const char* op, const std::function<std::string()>& buildLine,
                              const std::string& timeoutText, const std::string& closedText, bool anyReplyOk,
                              bool takeLocalIP, TOutcome& out) {
    // Each request uses a fresh connection: connect, optionally record the local IP, write one
    // line, read one reply line, close. The reply "OK" succeeds, and so does any non-empty reply
    // when anyReplyOk is set. An empty reply or a read timeout gives VQ_Err_RequestTimeout,
    // another reply VQ_Err_RequestDenied, and other socket failures VQ_Err_RequestFailed, using
    // closedText when the peer closed or reset.
    const std::string name = std::string("TcpReceiver.") + op;
    LogWriteLn(FLogIndex, name + ": Peer=" + FHost + ":" + std::to_string(FPort));
    // The client lives on this stack frame. unlist is declared after it, so it is destroyed first
    // and takes the pointer out of FActiveClients on every return path before the client is gone.
    platform::TTcpClient client(FHost, FPort, TcpBindAddress());
    {
        platform::TLockGuard g(FLock);
        // The check and the push_back sit under the same lock the destructor takes to cancel, so
        // no client can register unseen after FShutdown.
        if (FShutdown.load()) {
            out.Code = VQ_Err_RequestFailed;
            out.Text = name + " failed: receiver closing";
            return false;
        }
        FActiveClients.push_back(&client);
    }
    struct TUnlist {
        TVQ_TcpReceiver* R;
        platform::TTcpClient* C;
        ~TUnlist() {
            platform::TLockGuard g(R->FLock);
            std::erase(R->FActiveClients, C);
        }
    } unlist{this, &client};

    const TSocketResult connected = client.Connect(FTimes.ConnectTimeoutMs);
    if (!connected.Ok()) {
        out.ConnectFailed = true;
        out.Code = VQ_Err_ConnectFailed;
        int code = connected.Code;
        // Refused and timed-out connects that carry no system code are given ECONNREFUSED or
        // ETIMEDOUT, so SocketError formats them like other system errors.
        if (code == 0 && connected.Status == TSocketStatus::Refused) code = ECONNREFUSED;
        if (code == 0 && connected.Status == TSocketStatus::Timeout) code = ETIMEDOUT;
        out.SocketError = code != 0;
        out.Text = code != 0 ? SocketError(code, connected.Message()) : ReplaceCRLF(connected.Message());
        return false;
    }
    if (takeLocalIP) {
        const std::string local = client.LocalEndpoint().Address;
        bool take = false;
        {
            platform::TLockGuard g(FLock);
            // The first request's local address is kept, and each StartData replaces it. This is
            // the address DataAddress hands to the server for connecting back.
            take = FLocalIP.empty() || std::string_view(op) == "StartData";
            if (take) FLocalIP = local;
        }
        if (take) LogWriteLn(FLogIndex, name + ": LocalIP=" + local);
    }
    // The line is built only after the connect and the IP update, so a DataAddress inside it
    // already carries the fresh local IP.
    const std::string line = buildLine();
    TSocketResult r = client.WriteLine(line);
    LogWriteLn(FLogIndex, ReplaceCRLF(line) + "  -> Warte auf Antwort");
    std::string reply;
    // The reply is read only after a successful write and is limited to CMaxReplyLength
    // characters.
    if (r.Ok()) r = client.ReadLine(reply, FTimes.ReplyTimeoutMs, CMaxReplyLength);
    client.Close();
    // A read timeout counts as an answer. Clearing any partial text makes it an empty reply, which
    // leads to the timeout result below.
    if (r.Ok() || r.Status == TSocketStatus::Timeout) {
        if (r.Status == TSocketStatus::Timeout) reply.clear();
        LogWriteLn(FLogIndex, "Antwort=" + ReplaceCRLF(reply));
        out.Reply = reply;
        if (reply == "OK" || (anyReplyOk && !reply.empty())) {
            out.Ok = true;
            return true;
        }
        if (reply.empty()) {
            out.Code = VQ_Err_RequestTimeout;
            out.Text = timeoutText.empty() ? "Request " + ReplaceCRLF(line) + " timed out" : timeoutText;
        } else {
            out.Code = VQ_Err_RequestDenied;
            out.Text = "Request " + ReplaceCRLF(line) + " failed: " + PrintableExcerpt(reply);
        }
        return false;
    }
    out.Exception = true;
    out.Code = VQ_Err_RequestFailed;
    // Closed and reset connections get the caller's fixed text; other failures give the socket
    // message.
    out.Text = r.IsClosed() || r.Status == TSocketStatus::Reset ? closedText : ReplaceCRLF(r.Message());
    return false;
}

// AwaitConnectBack is switched on before the request is sent, so the server's connect-back is
// accepted even if it arrives before the "OK". In archive mode without a mode or time option the
// line reads "ARCHIVE <ip>:<port> <hour>".
bool TVQ_TcpReceiver::StartData() {
    platform::TLockGuard serial(FRequestLock);
    const bool archive = FArchive.load();
    FSession.AwaitConnectBack(true);
    auto build = [&] {
        std::string line = (archive ? "ARCHIVE " : "CONNECT ") + DataAddress();
        if (archive) line += " " + ArchiveTimeStr();
        if (!FMode.empty()) line += " " + FMode;
        if (FWithTime) line += " UTC-Time=" + FTimeFormat;
        return line;
    };
    TOutcome out;
    const bool ok = Request("StartData", build, archive ? "ARCHIVE-Request timed out" : "CONNECT-Request timed out",
                            "Start Data failed: TCP-Server closed connection", false, true, out);
    if (ok) {
        LogWriteLn(FLogIndex, "TcpReceiver.StartData successful");
        // Resetting the receive time starts the silence timeout from now, not from before the
        // request.
        FDataRequested.store(true);
        FLastReceiveMs.store(Now());
        return true;
    }
    SetError(out.Code, out.Text);
    // The log line names the failure kind: a connect with a system code, another connect failure,
    // a socket error during the exchange, or a refused or missing reply.
    if (out.ConnectFailed && out.SocketError) LogError(FLogIndex, "TcpReceiver.StartData.Connect failed: " + out.Text);
    else if (out.ConnectFailed) LogError(FLogIndex, "TcpReceiver.StartData.Connect failed (ESocket): " + out.Text);
    else if (out.Exception) LogError(FLogIndex, "TcpReceiver.StartData failed (ESocket): " + out.Text);
    else LogError(FLogIndex, "TcpReceiver.StartData " + out.Text);
    return false;
}

// Without a granted data stream this returns true and sends nothing. FDataRequested is cleared
// whether or not the DISCONN succeeds.
bool TVQ_TcpReceiver::StopData() {
    if (!FDataRequested.load()) return true;
    TOutcome out;
    const bool ok = Request(
        "StopData", [this] { return "DISCONN " + DataAddress(); }, std::string(),
        "Stop Data failed: TCP-Server closed connection", false, false, out);
    if (ok) {
        LogWriteLn(FLogIndex, "TcpReceiver.StopData successful");
    } else {
        SetError(out.Code, out.Text);
        if (out.ConnectFailed || out.Exception)
            LogException(FLogIndex,
                         "TcpReceiver.StopData" + std::string(out.ConnectFailed ? ".Connect" : "") + " failed",
                         "ESocket", out.Text);
        else LogError(FLogIndex, "TcpReceiver.StopData " + out.Text);
    }
    FDataRequested.store(false);
    LogWriteLn(FLogIndex, "TcpReceiver.StopData connection closed");
    return ok;
}

// The try is marked running before waiting for FRequestLock, so RecoverFromTCPError sees it as
// running even while it queues behind another request. Its result goes only to the session through
// FinishTry, not to SetError.
bool TVQ_TcpReceiver::TestDataConnected() {
    FSession.SetTryState(reqRunning);
    platform::TLockGuard serial(FRequestLock);
    TOutcome out;
    const bool ok = Request(
        "TestDataConnected", [this] { return "TRYBABY " + DataAddress(); }, std::string(),
        "Test Data Connected failed: TCP-Server closed connection", false, true, out);
    if (ok) {
        LogWriteLn(FLogIndex, "TcpReceiver.TestDataConnected successful");
    } else {
        if (out.ConnectFailed) LogError(FLogIndex, "TcpReceiver.TestDataConnected.Connect failed: " + out.Text);
        else if (out.Exception) LogError(FLogIndex, "TcpReceiver.TestDataConnected failed (ESocket): " + out.Text);
        else LogError(FLogIndex, "TcpReceiver.TestDataConnected " + out.Text);
    }
    LogWriteLn(FLogIndex, "TcpReceiver.TestDataConnected Disconnected");
    FSession.FinishTry(ok, out.Code, out.Text);
    return ok;
}

// Asks for the hour in FArchiveTimeStr, then records the outcome in FGetResult and moves the walk
// to the next hour or marks the last hour served.
bool TVQ_TcpReceiver::GetArchiveData() {
    {
        platform::TLockGuard g(FLock);
        FGetResult.State = reqRunning;
    }
    bool ok = false;
    TOutcome out;
    {
        platform::TLockGuard serial(FRequestLock);
        ok = Request(
            "GetArchiveData", [this] { return "GETDATA " + DataAddress() + " " + ArchiveTimeStr(); },
            "GET-Request timed out", "GetArchiveData failed: TCP-Server closed connection", false, false, out);
    }
    if (ok) {
        LogWriteLn(FLogIndex, "TcpReceiver.GetArchiveData successful");
        // A request that ends after the end of the archive was found leaves that result, and
        // so does one that ends after the data connection was lost.
        platform::TLockGuard g(FLock);
        if (FLastResult.load() != VQ_Err_EndOfFile && FDataRequested.load()) {
            FLastResult.store(VQ_No_Err);
            FLastError.clear();
            ++FResultNumber;
        }
    } else if (out.ConnectFailed && out.SocketError) {
        LogError(FLogIndex, "TcpReceiver.GetArchiveData.Connect failed: " + out.Text);
    } else if (out.ConnectFailed || out.Exception) {
        LogException(FLogIndex,
                     "TcpReceiver.GetArchiveData" + std::string(out.ConnectFailed ? ".Connect" : "") + " failed",
                     "ESocket", out.Text);
    } else {
        LogError(FLogIndex, "TcpReceiver.GetArchiveData " + out.Text);
    }
    // The hour was served, or the server has nothing for it: either way the walk goes on.
    const bool served = ok || out.Code == VQ_Err_RequestDenied;
    std::string next;
    bool last = false;
    {
        platform::TLockGuard g(FLock);
        if (!ok) {
            FGetResult.Code = out.Code;
            FGetResult.Text = out.Text;
        }
        FGetResult.Ok = ok;
        // FArchiveNext 0 means a record past the end was already seen; then neither a next hour
        // nor the last-served mark is set here.
        if (served && FArchiveNext != 0) {
            if (FArchiveEnd != 0) {
                // Hours after the present one cannot hold data yet: the walk ends there.
                const double n = HourStart(FArchiveNext) + COneHour;
                if (n < FArchiveEnd && n <= UtcNowDateTime()) {
                    FArchiveNext = n;
                    FArchiveTimeStr = DateTimeToArchiveTimeStr(n);
                    next = FArchiveTimeStr;
                } else {
                    last = true;
                }
            } else {
                last = true;
            }
        }
        // ArchiveDone measures its quiet time from the later of this stamp and the last receive.
        FGetFinishedMs.store(Now());
        FGetResult.State = reqFinished;
    }
    if (!next.empty()) {
        LogWriteLn(FLogIndex, "TcpReceiver.GetArchiveData next time stamp=" + next);
        // CheckDataTransferInterrupted picks this flag up and runs the next hour's GETDATA on a
        // worker.
        FGetPending.store(true);
    }
    if (last) FArchiveLastServed.store(true);
    return ok;
}

// data is in and out: the CRLF-flattened payload is sent, and data is replaced by the server's
// reply on success (any non-empty reply counts) or by the failure text otherwise.
TVQ_Result TVQ_TcpReceiver::SendAppData(std::string& data) {
    platform::TLockGuard serial(FRequestLock);
    const std::string text = ReplaceCRLF(data);
    TOutcome out;
    if (Request(
            "SendAppData", [&] { return "APPDATA " + DataAddress() + " " + text; }, "APPDATA-Request timed out",
            "SendAppData failed: TCP-Server closed connection", true, false, out)) {
        data = out.Reply;
        LogWriteLn(FLogIndex, "TcpReceiver.SendAppData successful, TcpData=: " + ReplaceCRLF(out.Reply));
        return VQ_No_Err;
    }
    if (out.ConnectFailed && !out.SocketError)
        LogException(FLogIndex, "TcpReceiver.SendAppData.Connect failed", "ESocket", out.Text);
    else if (out.ConnectFailed) LogError(FLogIndex, "TcpReceiver.SendAppData.Connect failed: " + out.Text);
    else if (out.Exception) LogException(FLogIndex, "TcpReceiver.SendAppData failed", "ESocket", out.Text);
    else LogError(FLogIndex, "TcpReceiver.SendAppData " + out.Text);
    data = out.Text;
    return out.Code;
}

// ---- data server --------------------------------------------------------------------------

bool TVQ_TcpReceiver::StartServer() {
    try {
        // A running server on another port than a nonzero requested one is stopped, which also
        // sends DISCONN, and freed so it restarts on the requested port.
        if (FSession.ServerActive() && FDataPort.load() != 0 && FSession.ServerPort() != FDataPort.load()) {
            StopServer();
            FSession.FreeServer();
        }
        if (!FSession.HasServer()) LogWriteLn(FLogIndex, "TcpReceiver.CreateServer");
        if (!FSession.ServerActive()) {
            LogWriteLn(FLogIndex, "TcpReceiver.StartServer");
            std::string message;
            if (!FSession.StartServer(FDataPort.load(), message)) {
                SetError(VQ_Err_StartServerFailed, ReplaceCRLF(message));
                LogError(FLogIndex, "TcpReceiver.StartServer failed (ESocket): " + LastError());
                return false;
            }
            // Whatever port the server reports is stored, so DataAddress names the port actually
            // listened on.
            if (FSession.ServerPort() != FDataPort.load()) SetDataPort(FSession.ServerPort());
            // The port is also logged in four hex digits: 5000 is written "0x1388".
            LogWriteLn(FLogIndex, "TcpReceiver.Server started on port: " + std::to_string(FDataPort.load()) + " = 0x" +
                                      IntToHex(FDataPort.load(), 4));
        }
        return true;
    } catch (const std::exception& e) {
        SetError(VQ_Err_StartServerFailed, ReplaceCRLF(e.what()));
        LogError(FLogIndex, "TcpReceiver.StartServer failed (Exception): " + LastError());
        return false;
    }
}

// StopData runs before the server stops, so the DISCONN goes out while the data connection still
// exists.
bool TVQ_TcpReceiver::StopServer() {
    if (!FSession.ServerActive()) return true;
    LogWriteLn(FLogIndex, "TcpReceiver.StopServer");
    StopData();
    FSession.StopServer();
    LogWriteLn(FLogIndex, "TcpReceiver.StopServer: Server stopped: " + DataAddress());
    return true;
}

void TVQ_TcpReceiver::ServerConnect(TTcpConnection& c) {
    // A connection becomes the data connection only by its authentication line.
    LogWriteLn(FLogIndex, "TcpReceiver.ServerConnect: " + EndpointsText(c));
}

// Runs for every closing connection. ReleaseDataConnection is true only for the data connection,
// so other closes just log.
void TVQ_TcpReceiver::ServerDisconnect(TTcpConnection& c) {
    LogWriteLn(FLogIndex, "TcpReceiver.ServerDisconnect: " + EndpointsText(c));
    if (!FSession.ReleaseDataConnection(c)) {
        LogWriteLn(FLogIndex, "TcpReceiver.ServerDisconnect: NOT DataConnection");
        return;
    }
    if (c.Connected()) {
        LogWriteLn(FLogIndex, "TcpReceiver.ServerDisconnect: Disconnect DataConnection");
        c.Close();
        LogWriteLn(FLogIndex, "TcpReceiver.ServerDisconnect: DataConnection.Disconnect ok");
    }
    // While closing or shutting down, the data connection's end is expected, so no error is set.
    if (FClosing.load() || FShutdown.load()) {
        FDataRequested.store(false);
        return;
    }
    DataLost(VQ_Err_ServerDown, "TCP-Server has closed");
    LogError(FLogIndex, "TcpReceiver.ServerDisconnect TCP-Server has closed");
    // As in ReceiveFailed, an empty delivery follows every data connection lost outside a close.
    Received(std::string());
}

void TVQ_TcpReceiver::Received(const std::string& data) {
    if (FOnReceived) FOnReceived(data);
}

// Each call reads at most one line or one archive record. Archive framing applies only to the
// claimed data connection; every other connection is read line by line.
void TVQ_TcpReceiver::ServerExecute(TTcpConnection& c) {
    const bool isData = FSession.IsDataConnection(c);
    if (isData && FArchive.load()) ServerExecuteArchive(c);
    else ServerExecuteLine(c, isData);
    // Checked after a read, so that a line that came in time is always taken first, however
    // late this thread ran: a stranger, or a server that never authenticated, gives its
    // slot to others.
    if (!isData && FSession.UnclaimedFor(c, Now(), FTimes.AuthTimeoutMs)) {
        LogError(FLogIndex, "TcpReceiver.ServerExecute: no AUTH-String within " + std::to_string(FTimes.AuthTimeoutMs) +
                                " ms, closed: " + ConnectionText(c));
        c.Close();
    }
}

// Only a connection whose peer is FHost may claim the data connection.
bool TVQ_TcpReceiver::CheckPeer(TTcpConnection& c) {
    if (TVQ_ConnectBackSession::PeerIs(c, FHost, true)) return true;
    LogError(FLogIndex, "TcpReceiver.CheckPeer FALSE, socket=" + ConnectionText(c) + ", TCP-Server-IP=" + FHost);
    return false;
}

// The connection is closed either way; only the loss of the data connection sets a result and
// reaches the owner.
void TVQ_TcpReceiver::ReceiveFailed(TTcpConnection& c, const std::string& name, const std::string& message,
                                    bool reset) {
    const bool isData = FSession.ReleaseDataConnection(c);
    c.Close();
    if (!isData) {
        LogWriteLn(FLogIndex, name + " socket error on other connection, closed: " + ReplaceCRLF(message) + ", " +
                                  ConnectionText(c));
        return;
    }
    const std::string text =
        name + ".SocketException: " + (reset ? std::string("Connection reset by peer") : ReplaceCRLF(message));
    DataLost(VQ_Err_ReceiveServerFailed, text);
    LogError(FLogIndex, text);
    Received(std::string());
}

std::string TVQ_TcpReceiver::GetFromFpgaString(const std::string& line) {
    if (FLowLevelLog.load()) LogWriteLn(FLogIndex, "TcpReceiver.GetFromFpgaString Received: " + line);
    return TcpDataLineText(line, true, FFormatSettings);
}

// Timeouts, closes and cancels return quietly. A line that is too long is dropped but its
// connection stays open.
void TVQ_TcpReceiver::ServerExecuteLine(TTcpConnection& c, bool isData) {
    static const std::string name = "TcpReceiver.ServerExecuteLine";
    std::string line;
    const TSocketResult r = c.ReadLine(line, CReadStepMs, CMaxLineLength);
    if (r.Status == TSocketStatus::Timeout || r.IsClosed() || r.Status == TSocketStatus::Cancelled) return;
    if (r.Status == TSocketStatus::LineTooLong) {
        LogError(FLogIndex, name + ": line too long, dropped, " + ConnectionText(c));
        return;
    }
    if (!r.Ok()) {
        ReceiveFailed(c, name, r.Message(), r.Status == TSocketStatus::Reset);
        return;
    }
    if (line.empty()) {
        LogError(FLogIndex, name + ": empty data, Timeout=False");
        return;
    }
    // A non-data connection can only claim: while a connect-back is awaited, from FHost, and with
    // an authentication line. If ClaimAwaited refuses, the connection stays unclaimed and
    // ServerExecute closes it after AuthTimeoutMs.
    if (!isData) {
        if (FSession.ConnectBackAwaited()) {
            if (!CheckPeer(c)) return;
            LogWriteLn(FLogIndex, name + ": is TCP-Server " + ConnectionText(c));
            if (StartsWithTcpAuthLine(line)) {
                if (!FSession.ClaimAwaited(c)) return;
                FLastReceiveMs.store(Now());
                // In archive mode, authentication makes the first GETDATA due;
                // CheckDataTransferInterrupted starts it.
                FGetPending.store(FArchive.load());
                // Logged once the archive's first request is due.
                LogWriteLn(FLogIndex, name + ": AUTH-String received");
            } else {
                LogError(FLogIndex, name + ": not an AUTH-String=" + ReplaceCRLF(line.substr(0, 200)));
            }
            return;
        }
        LogError(FLogIndex, name + ": ignore data, NOT from TCP-Server, Connection=" + ConnectionText(c) +
                                ", data=" + ReplaceCRLF(line.substr(0, 200)));
        return;
    }
    // The same FPGA test as in TcpDataLineText, applied only when no mode was requested.
    if (FMode.empty() && line.size() >= 4 && line[3] == '1' && line.compare(0, 4, "7901") != 0)
        line = GetFromFpgaString(line);
    if (FLowLevelLog.load()) LogWriteLn(FLogIndex, name + " Received: " + line);
    FLastReceiveMs.store(Now());
    Received(line);
}

// Without a ring it returns true at once. Otherwise it polls every RoomStepMs until count bytes
// are free, and returns false on closing, shutdown or a lost connection.
bool TVQ_TcpReceiver::WaitForRoom(TTcpConnection& c, size_t count) {
    bool logged = false;
    while (FArchiveRing && FArchiveRing->GetFreeSpace() < count) {
        if (FClosing.load() || FShutdown.load() || !c.Connected()) return false;
        if (!logged) {
            LogWriteLn(FLogIndex, "TVQ_TcpReceiver.ServerExecuteArchive wait for room, freeSpace=" +
                                      std::to_string(FArchiveRing->GetFreeSpace()) + ", len=" + std::to_string(count));
            logged = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(FTimes.RoomStepMs));
        // Waiting for the host is no silence of the server.
        FLastReceiveMs.store(Now());
    }
    return true;
}

// A record is a 20-byte header and then Length bytes. Those bytes are read in chunks sized to the
// ring's free space and handed on through Received. A record that starts after FArchiveEnd is read
// and dropped, and zeroing FArchiveNext then ends the walk.
void TVQ_TcpReceiver::ServerExecuteArchive(TTcpConnection& c) {
    static const std::string name = "TcpReceiver.ServerExecuteArchive";
    std::string header;
    TSocketResult r = c.ReadBytes(header, 20, CReadStepMs);
    if (r.Status == TSocketStatus::Timeout || r.IsClosed() || r.Status == TSocketStatus::Cancelled) return;
    if (!r.Ok()) {
        ReceiveFailed(c, name, r.Message(), r.Status == TSocketStatus::Reset);
        return;
    }
    LogWriteLn(FLogIndex, name);
    TArchiveRecordHeader h;
    ParseArchiveRecordHeader(header, h);
    const double start = h.Start;
    const double end = h.End;
    uint64_t left = h.Length;
    LogWriteLn(FLogIndex, "TVQ_TcpReceiver.ServerExecuteArchive startTime=" + DateTimeToText(start) +
                              ", endTime=" + DateTimeToText(end) + ", dataLen=" + std::to_string(left));
    // ArchiveDone does not end the archive while a record is in progress; TBusy clears the flag on
    // every return.
    FArchiveBusy.store(true);
    struct TBusy {
        std::atomic<bool>& B;
        ~TBusy() { B.store(false); }
    } busy{FArchiveBusy};
    uint64_t freeSpace = FArchiveRing ? FArchiveRing->GetFreeSpace() : CCircularBufferSize;
    double archiveEnd;
    {
        platform::TLockGuard g(FLock);
        archiveEnd = FArchiveEnd;
    }
    // Every record begins in the Coldfire form (a record without a form marker is read
    // as Coldfire reports, whatever the record before it held): the reader is told so
    // ahead of the record's first bytes.
    bool recordStart = true;
    // A remainder below the free space is read whole; otherwise the chunk is capped at
    // CMaxArchiveChunk and then at a nonzero free space. With left 5000 and freeSpace 2000, 2000
    // bytes are read, unless CMaxArchiveChunk is smaller.
    while (left > 0) {
        uint64_t chunk;
        if (left < freeSpace) chunk = left;
        else chunk = left <= CMaxArchiveChunk ? left : CMaxArchiveChunk;
        if (freeSpace > 0 && freeSpace < chunk) chunk = freeSpace;
        if (chunk > CCircularBufferSize) chunk = CMaxArchiveChunk;
        left -= chunk;
        LogWriteLn(FLogIndex, "TVQ_TcpReceiver.ServerExecuteArchive len=" + std::to_string(chunk) +
                                  ", dataLen=" + std::to_string(left) + ", freeSpace=" + std::to_string(freeSpace));
        std::string data;
        // Timeouts are retried until the chunk arrives; only FShutdown ends this wait.
        for (;;) {
            r = c.ReadBytes(data, size_t(chunk), CReadStepMs);
            if (r.Status != TSocketStatus::Timeout) break;
            if (FShutdown.load()) return;
        }
        if (r.IsClosed() || r.Status == TSocketStatus::Cancelled) {
            LogWriteLn(FLogIndex, "TVQ_TcpReceiver.ServerExecuteArchive buffer=nil");
            return;
        }
        if (!r.Ok()) {
            ReceiveFailed(c, name, r.Message(), r.Status == TSocketStatus::Reset);
            return;
        }
        if (FLowLevelLog.load() && chunk < 3000)
            LogWriteLn(FLogIndex, "TcpReceiver Received(" + std::to_string(chunk) + ") " + StrToHex(data));
        else LogWriteLn(FLogIndex, "TcpReceiver Received(" + std::to_string(chunk) + ")");
        FLastReceiveMs.store(Now());
        // A record is kept when no end is set or when it starts no later than the end; only its
        // first kept chunk gets the form marker.
        if (archiveEnd == 0 || start <= archiveEnd) {
            if (recordStart) data.insert(0, StoredFormLine(sfColdfire));
            recordStart = false;
            if (!WaitForRoom(c, data.size())) {
                LogWriteLn(FLogIndex, "TVQ_TcpReceiver.ServerExecuteArchive closing, chunk not delivered");
                return;
            }
            Received(data);
            // The free space is read again after each delivery, so the next chunk matches what the
            // host has left.
            freeSpace = FArchiveRing ? FArchiveRing->GetFreeSpace() : CCircularBufferSize;
        } else {
            // Logged once the end is recorded, so that whoever reads the line finds it so.
            {
                platform::TLockGuard g(FLock);
                FArchiveNext = 0;
            }
            LogWriteLn(FLogIndex, "TcpReceiver ignore received data; end time stamp reached");
            // Setting freeSpace to the remainder lets the rest of the dropped record be read
            // without waiting on the ring.
            freeSpace = left;
        }
    }
}

// ---- opening and closing ------------------------------------------------------------------

bool TVQ_TcpReceiver::OpenPort(const std::string& mode, bool withTime, const std::string& timeFormat) {
    // When already open it returns true and ignores the new arguments. Mode and time settings are
    // stored before StartData puts them into its line.
    if (FOpened.load()) return true;
    FMode = mode;
    FWithTime = withTime;
    FTimeFormat = timeFormat;
    LogWriteLn(FLogIndex, "### Open TcpReceiver " + ToString() + " ###");
    FLastReceiveMs.store(0);
    FArchiveLastServed.store(false);
    // StartData runs only once the server listens; after any failure the server is stopped again.
    const bool ok = StartServer() && StartData();
    if (!ok) StopServer();
    FOpened.store(ok);
    if (!ok) {
        LogError(FLogIndex, "### Failed Open TcpReceiver " + ToString() + " ###");
        return false;
    }
    ClearError();
    LogWriteLn(FLogIndex, "### Opened TcpReceiver " + ToString() + " ###");
    return true;
}

// The ring and range are set before OpenPort, so StartData sends ARCHIVE with the from hour. The
// mode and time settings from the last OpenPort are reused.
bool TVQ_TcpReceiver::OpenArchive(TCircularBuffer* ring, double from, double to) {
    if (FOpened.load()) return true;
    FArchiveRing = ring;
    FArchive.store(true);
    {
        platform::TLockGuard g(FLock);
        FArchiveNext = from;
        FArchiveEnd = to;
        FArchiveTimeStr = DateTimeToArchiveTimeStr(from);
    }
    return OpenPort(FMode, FWithTime, FTimeFormat);
}

bool TVQ_TcpReceiver::ClosePort() {
    if (!FOpened.load()) return true;
    LogWriteLn(FLogIndex, "### Close TcpReceiver " + ToString() + " ###");
    // FClosing makes the server's disconnect of the data connection during this close clear the
    // request flag without reporting a loss.
    FClosing.store(true);
    if (StopData()) {
        // After a DISCONN it waits up to 20 × 10 ms = 200 ms for the server to drop the data
        // connection; the server is stopped either way.
        for (int n = 1; n <= 20 && HasDataConnection(); ++n) {
            LogWriteLn(FLogIndex, "### TcpReceiver.ClosePort: " + std::to_string(n) + ". Sleep 10 ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!HasDataConnection())
            LogWriteLn(FLogIndex, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
    }
    const bool result = StopServer();
    FOpened.store(false);
    FClosing.store(false);
    return result;
}

// ---- link check and recovery ---------------------------------------------------------------

bool TVQ_TcpReceiver::ReceiveTimeExceeded() {
    if (!TVQ_ConnectBackSession::SilentFor(FLastReceiveMs.load(), Now(), FTimes.ReceiveTimeoutMs)) return false;
    LogWriteLn(FLogIndex, "### TcpReceiver: ReceiveTimeExceeded ###");
    return true;
}

// Every condition must hold: the last hour was served, no record is being read, no GETDATA is
// pending or running, and the ring is empty. The stream must also have been quiet longer than
// ArchiveQuietMs; with a last receive at 1000 ms, a GET finished at 1500 and a quiet time of 2000,
// it is done once Now passes 3500.
bool TVQ_TcpReceiver::ArchiveDone() {
    if (!FArchiveLastServed.load() || FArchiveBusy.load() || FGetPending.load()) return false;
    {
        platform::TLockGuard g(FLock);
        if (FGetResult.State == reqRunning) return false;
    }
    if (FArchiveRing && FArchiveRing->GetCount() > 0) return false;
    const uint64_t quietSince = std::max(FLastReceiveMs.load(), FGetFinishedMs.load());
    return Now() - quietSince > FTimes.ArchiveQuietMs;
}

// True means the transfer is over: the archive ended, the data connection was lost with the ring
// empty, the stream went silent with no data requested, or recovery failed. A due GETDATA is
// handled first and ends this round.
bool TVQ_TcpReceiver::CheckDataTransferInterrupted() {
    LogWriteLn(FLogIndex, "TVQ_TcpReceiver.CheckDataTransferInterrupted");
    if (FGetPending.exchange(false)) {
        // exchange clears the flag, so each due hour starts exactly one worker.
        FWorkers.Run(FLogIndex, [this] { return GetArchiveData(); });
        return false;
    }
    if (FArchive.load()) {
        double next;
        {
            platform::TLockGuard g(FLock);
            next = FArchiveNext;
        }
        // The end is reached only once the host has read what came before it: the read that
        // found the ring empty may have looked before the last chunk was written.
        const bool ringEmpty = !FArchiveRing || FArchiveRing->GetCount() == 0;
        // The server closes the data connection only when it gave it up (a record could not
        // be sent whole): the archive ends with the lost connection's result, once the host
        // has read what came before, never as its end.
        if (!FDataRequested.load()) return ringEmpty;
        if ((next == 0 && ringEmpty) || ArchiveDone()) {
            LogWriteLn(FLogIndex, "TcpReceiver all archive data received");
            SetError(VQ_Err_EndOfFile, "End of archive data");
            return true;
        }
    }
    if (!ReceiveTimeExceeded()) return false;
    // Silence without a requested stream needs no recovery; the transfer is simply over.
    if (!FDataRequested.load()) return true;
    return !RecoverFromTCPError();
}

// The session chooses the step from the try state and the silence check. Only StillSilent and a
// failed reopen return false.
bool TVQ_TcpReceiver::RecoverFromTCPError() {
    LogWriteLn(FLogIndex, "##### RecoverFromTCPError #####");
    switch (FSession.NextRecoverStep([this] { return ReceiveTimeExceeded(); })) {
        case TRecoverStep::StartTry:
            if (FSession.Interruptions() == 0) {
                SetError(VQ_Err_DataTransferInterrupted, "TcpReceiver data transfer interrupted. Please wait...");
                LogWriteLn(FLogIndex, "### TCP-Server antwortet nicht -> 1. TRY-Request ausf\xFChren");
            }
            FSession.SetTryState(reqRunning);
            // If no worker could start, the try state is cleared so the next call starts a try
            // again.
            if (!FWorkers.Run(FLogIndex, [this] { return TestDataConnected(); })) FSession.SetTryState(reqCleared);
            FLastReceiveMs.store(Now());
            return true;
        case TRecoverStep::TryRunning:
            FLastReceiveMs.store(Now());
            LogWriteLn(FLogIndex, "##### RecoverFromTCPError END, TryIsRunning #####");
            return true;
        case TRecoverStep::PeerKnowsUs:
            FSession.ClearInterruptions();
            FLastReceiveMs.store(Now());
            ClearError();
            LogWriteLn(FLogIndex, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
            FSession.SetTryState(reqCleared);
            return true;
        case TRecoverStep::DataResumed:
            FSession.ClearInterruptions();
            ClearError();
            LogWriteLn(FLogIndex, "##### RecoverFromTCPError END, Messdaten empfangen #####");
            FSession.SetTryState(reqCleared);
            return true;
        case TRecoverStep::StillSilent: {
            const TVQ_Result code = FSession.TryResult().Code;
            // The text changes with the count: interruptions 1 to 3 say "Please wait...", from 4
            // on it asks to check the device and network.
            const int32_t count = FSession.AddInterruption();
            const std::string text = "TcpReceiver data transfer interrupted (" + std::to_string(count) + "). " +
                                     (count < 4 ? "Please wait..." : "Please check device and network.");
            SetError(code, text);
            LogWriteLn(FLogIndex,
                       "### TCP-Server antwortet nicht (" + std::to_string(count) + ") -> weiter warten ###");
            LogError(FLogIndex, "(" + std::string(ResultToStr(uint8_t(code))) + ") " + text);
            LogWriteLn(FLogIndex, "##### RecoverFromTCPError END #####");
            FSession.SetTryState(reqCleared);
            return false;
        }
        case TRecoverStep::Reopen: break;
    }
    // The server answered but does not know this receiver: open again.
    FSession.SetTryState(reqCleared);
    // FDataRequested is cleared before ClosePort, so its StopData sends no DISCONN to a server
    // that does not know this receiver.
    FDataRequested.store(false);
    // The data connection is taken out of the session and closed here, so ClosePort's wait for the
    // server to drop it finds none.
    const std::shared_ptr<TTcpConnection> data = FSession.TakeDataConnection();
    if (data && data->Connected()) {
        LogWriteLn(FLogIndex, "#### RecoverFromTCPError: Disconnect DeviceDataConnection ####");
        data->Close();
    }
    LogWriteLn(FLogIndex, "### Close Device ");
    ClosePort();
    FSession.ClearInterruptions();
    const bool ok = OpenPort(FMode, FWithTime, FTimeFormat);
    if (!ok) {
        // The code OpenPort's failure left is kept and only the text is replaced.
        SetError(LastResult(), "TCP-Server lost, connection closed!");
    } else {
        LogWriteLn(FLogIndex, "##### RecoverFromTCPError: reopened  #####################");
        LogWriteLn(FLogIndex, "### Open Device ");
        ClearError();
    }
    LogWriteLn(FLogIndex, "(" + std::string(ResultToStr(uint8_t(LastResult()))) + ") " + LastError());
    LogWriteLn(FLogIndex, "##### RecoverFromTCPError END #####");
    return ok;
}

} // namespace vq
