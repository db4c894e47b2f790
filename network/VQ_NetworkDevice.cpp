/*
 * Drives a network counter through its management port and a connect-back data server. Each
 * management request (CONNECT, DISCONN, TRYBABY, CMD) opens a fresh TCP client, writes one
 * request, reads one answer and closes, while the counter sends measurement data to the session's
 * server, whose handlers feed FStream. OpenPort pings, starts the server, sends CONNECT and waits
 * on a process-wide condition until ServerConnect has taken the data connection; ClosePort sends
 * DISCONN and frees the server. Reads that find nothing test for silence and run
 * RecoverFromTCPError, which starts TestDataConnected on a worker and acts on its outcome on later
 * calls, up to closing and reopening. FRequestLock keeps management requests from overlapping, and
 * a process-wide list remembers user slots whose DISCONN never arrived, so a later CONNECT
 * answered "ab" can repeat it.
 */
#include "network/VQ_NetworkDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/App_Ping.h"
#include "network/VQ_NetworkDeviceTesting.h"
#include "network/VQ_TcpBind.h"
#include "platform/Clock.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"

namespace vq {

namespace {

constexpr uint16_t CDefaultManagementPort = 1024;
constexpr uint32_t CPingTimeoutMs = 1500;

// Process-wide overrides set through the testing functions; 0 or an empty function means unset.
struct TSettings {
    platform::TMutex Lock;
    uint16_t Port VQ_GUARDED_BY(Lock) = 0;
    std::function<uint64_t()> Clock VQ_GUARDED_BY(Lock);
    int ConnectAnswerMs VQ_GUARDED_BY(Lock) = 0;
};

TSettings& Settings() {
    static TSettings s;
    return s;
}

// Precedence: the test setting, then VQ_NETWORK_MANAGEMENT_PORT when it is decimal and in
// 1..65535, then 1024. Example: "70000" or "0" falls through to 1024. The constructor reads it
// once, so later changes only reach devices created afterwards.
uint16_t ManagementPortSetting() {
    {
        TSettings& s = Settings();
        platform::TLockGuard g(s.Lock);
        if (s.Port != 0) return s.Port;
    }
    if (const char* env = std::getenv("VQ_NETWORK_MANAGEMENT_PORT")) {
        uint32_t v = 0;
        if (TryDecimalToUInt32(env, v) && v > 0 && v <= 65535) return uint16_t(v);
    }
    return CDefaultManagementPort;
}

// Precedence: the test setting, then a positive value from FlavourConnectAnswerMs, then
// CConnectAnswerMs.
int ConnectAnswerMs() {
    {
        TSettings& s = Settings();
        platform::TLockGuard g(s.Lock);
        if (s.ConnectAnswerMs != 0) return s.ConnectAnswerMs;
    }
    const int flavour = testing::FlavourConnectAnswerMs();
    return flavour > 0 ? flavour : TVQ_NetworkDevice::CConnectAnswerMs;
}

// How long an opening waits for the counter's data connection back after an accepted
// CONNECT: a second, or the CONNECT answer time where a test has made that longer.
int DataConnectWaitMs() { return std::max(1000, ConnectAnswerMs()); }

// The clock function is copied under the lock and called after it is released, so the settings
// lock is held only for the copy.
uint64_t ClockNow() {
    std::function<uint64_t()> f;
    {
        TSettings& s = Settings();
        platform::TLockGuard g(s.Lock);
        f = s.Clock;
    }
    return f ? f() : platform::MonotonicMs();
}

// The process-wide list of user slots left without a DISCONN.
struct TMissing {
    platform::TMutex Lock;
    std::vector<std::string> Entries VQ_GUARDED_BY(Lock);
};

// One list for all devices, created on first use; its entries have the form
// "UserID=<slot>Port=<port as four hex digits>".
TMissing& Missing() {
    static TMissing m;
    return m;
}

// Keeps a multi-line text to one log line and one error text.
std::string OneLine(std::string_view s) { return ReplaceCRLF(s, ' '); }

// Connects to the device's signal of a host or network it cannot reach.
std::string SocketErrorText(const platform::TSocketResult& r) {
    std::string text;
    if (r.Code == 101) text = "No connection to network";
    else if (r.Code == 113) text = "No connection to network device";
    else text = "NetworkDevice.SocketError(" + IntStr(r.Code) + "): " + r.Message();
    return text;
}

// A condition shared by the data handlers and the host threads that wait for them. Its lock
// guards no field (a waiter's condition reads the device under the device's own locks), so
// it stays a plain std::mutex.
std::mutex& WaitLock() {
    static std::mutex m;
    return m;
}
std::condition_variable& WaitCond() {
    static std::condition_variable c;
    return c;
}

// The predicate is tested before any sleep and again on each wakeup, spurious ones included; the
// result is its value when the wait ends, so a timeout with a true predicate still counts as
// success.
template <class Pred> bool WaitFor(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(WaitLock());
    return WaitCond().wait_for(lk, std::chrono::milliseconds(ms), pred);
}

void Notify() {
    { std::lock_guard<std::mutex> g(WaitLock()); }
    WaitCond().notify_all();
}

} // namespace

namespace testing {
void SetNetworkManagementPort(uint16_t port) {
    TSettings& s = Settings();
    platform::TLockGuard g(s.Lock);
    s.Port = port;
}
void SetNetworkClock(std::function<uint64_t()> clockMs) {
    TSettings& s = Settings();
    platform::TLockGuard g(s.Lock);
    s.Clock = std::move(clockMs);
}
// A weak default of 0 lets ConnectAnswerMs fall through to the class constant; a strong definition
// linked elsewhere replaces it.
__attribute__((weak)) int FlavourConnectAnswerMs() { return 0; }
void SetNetworkConnectAnswerMs(int ms) {
    TSettings& s = Settings();
    platform::TLockGuard g(s.Lock);
    s.ConnectAnswerMs = ms;
}
} // namespace testing

// Filled by Request: on success only Text (and Raw for CONNECT); on failure exactly one of
// PeerClosed and Failed is set, with Error.
struct TVQ_NetworkDevice::TAnswer {
    std::string Text; // the answer word(s), CR/LF free
    std::string Raw; // what arrived (CONNECT)
    bool ConnectFailed = false;
    bool PeerClosed = false;
    bool Failed = false; // any other failure of the exchange
    std::string Error; // the failure's text
};

uint64_t TVQ_NetworkDevice::Now() const { return ClockNow(); }

// The management port is read once here and fixed in FDeviceName. The session's handlers call back
// into this object on the data server's threads.
TVQ_NetworkDevice::TVQ_NetworkDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                                     std::string deviceIP, std::string hostName)
    : TVQ_BaseDevice(logIndex, index, receiveEvent, resetEventWhenEmpty), FHostName(std::move(hostName)),
      FDeviceIP(std::move(deviceIP)), FManagementPort(ManagementPortSetting()),
      FDeviceName(FDeviceIP + ":" + IntStr(FManagementPort)),
      FStream(*this, "TVQ_NetworkDevice", [] { return ClockNow(); }),
      FSession(
          CMaxDataConnections, [this](platform::TTcpConnection& c) { ServerConnect(c); },
          [this](platform::TTcpConnection& c) { ServerDisconnect(c); },
          [this](platform::TTcpConnection& c) { ServerExecute(c); }) {
    SetDeviceType(VQ_Remote);
    SetDirectWrite(true);
    SetPortPath(FDeviceIP);
    // When FStream reports an ESP peer, ReadHardFeature runs on a worker of FWorkers, so the
    // reporting thread does not wait for a management request.
    FStream.SetOnEspPeer([this] {
        FWorkers.Run(
            LogIndex, [this] { return ReadHardFeature(); }, "(ReadHardFeature)");
    });
    LogWriteLn(LogIndex, FLogName + ".Created: " + ToString() + ", Self=" + IntStr(int64_t(uintptr_t(this))));
}

TVQ_NetworkDevice::~TVQ_NetworkDevice() {
    LogWriteLn(LogIndex, FLogName + ".Destroy: " + ToString() + ", Self=" + IntStr(int64_t(uintptr_t(this))));
    // An exception from ClosePort is logged and swallowed, so the destructor still joins the
    // workers and frees the server.
    try {
        ClosePort();
    } catch (const std::exception& e) {
        LogException(LogIndex, FLogName + ".Destroy: ClosePort failed", e);
    }
    // Workers are joined before the server is freed because TestDataConnected and ReadHardFeature
    // use FSession and this object.
    FWorkers.WaitAll();
    FSession.FreeServer();
    LogWriteLn(LogIndex, FLogName + " Destroyed");
}

// Sends no DISCONN: it only joins the workers, frees the server and marks the port closed before
// the base class releases its part.
void TVQ_NetworkDevice::ReleaseForUnload() {
    FWorkers.WaitAll();
    FSession.FreeServer();
    SetPortIsOpened(false);
    TVQ_BaseDevice::ReleaseForUnload();
}

std::string TVQ_NetworkDevice::ServerAddress() const {
    platform::TLockGuard g(FLock);
    return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + IntStr(FServerPort.load());
}

std::string TVQ_NetworkDevice::ToString() {
    std::string s = "VQ_Network: Device=" + FDeviceName;
    if (FSession.HasServer())
        s += ", Server=" + ServerAddress() + ", active=" + (FSession.ServerActive() ? "True" : "False");
    const TVQ_PeerType peer = PeerType();
    s += std::string(", PeerType=") + (peer == ptColdfire ? "Coldfire" : peer == ptESP ? "ESP" : "unknown");
    if (peer == ptESP && !FHostName.empty()) s += ", Host=" + FHostName;
    return s;
}

// The port can be set only while it is still 0. The same port again is accepted silently; another
// one is logged as an error and ignored. Example: old 5000, new 6000 leaves 5000.
void TVQ_NetworkDevice::SetServerPort(uint16_t port) {
    const uint16_t old = FServerPort.load();
    LogWriteLn(LogIndex, FLogName + ".SetServerPort: old=" + IntStr(old) + ", new=" + IntStr(port));
    if (old == 0) FServerPort.store(port);
    else if (old != port) LogError(LogIndex, FLogName + ".SetServerPort failed, already running");
}

void TVQ_NetworkDevice::ServerIP(const std::string& ip) {
    std::string bytes;
    // When the text does not convert, the byte form stays empty, and BuildRequest and
    // BuildServerCmd then send no address.
    if (!TryIPStrToBytes(ip, bytes)) bytes.clear();
    {
        platform::TLockGuard g(FLock);
        FServerIP = ip;
        FServerIPBytes = bytes;
    }
    LogWriteLn(LogIndex, FLogName + ".ServerIP: " + ip + " = 0x" + StrToHex(bytes));
}

bool TVQ_NetworkDevice::DataConnected() const { return FSession.DataConnected(); }

bool TVQ_NetworkDevice::CheckIP() {
    std::string out;
    const uint64_t start = platform::MonotonicMs();
    bool ok = false;
    try {
        // PingHost waits up to CPingTimeoutMs; an exception counts as a failed ping and its text
        // replaces the output.
        ok = PingHost(FDeviceIP, CPingTimeoutMs, out);
    } catch (const std::exception& e) {
        out = e.what();
        LogException(LogIndex, FLogName + ".CheckIP failed", e);
    }
    // At most 512 characters, on one line, are kept in FPingText for SetNoConnectionError.
    out = OneLine(out.substr(0, 512));
    {
        platform::TLockGuard g(FLock);
        FPingText = out;
    }
    if (!ok)
        LogError(LogIndex, FLogName + ".CheckIP(" + FDeviceIP + "): Ping failed (" + out +
                               ") after ticks=" + IntStr(int64_t(platform::MonotonicMs() - start)));
    return ok;
}

// The error of a failed ping, with what ping said.
void TVQ_NetworkDevice::SetNoConnectionError() {
    std::string ping;
    {
        platform::TLockGuard g(FLock);
        ping = FPingText;
    }
    SetError(VQ_Err_ConnectFailed, "No connection to network device " + FDeviceIP + (ping.empty() ? "" : ": " + ping));
}

std::string TVQ_NetworkDevice::UserChar(uint8_t slot) const {
    // Slots 1..4 map to '0'..'3'; any other value, e.g. 255 for no slot, is sent as a space.
    // Example: slot 2 gives '1'.
    if (slot >= 1 && slot <= 4) return std::string(1, char('0' + slot - 1));
    return " ";
}

void TVQ_NetworkDevice::BuildRequest(std::string_view request, std::string& bytes, std::string& logText) {
    uint8_t slot;
    if (request == "CONNECT") {
        // FConnectUserID, when it is not 255, is the slot RecoverFromTCPError kept before closing,
        // so a reopen asks for the same slot again.
        slot = FConnectUserID.load() != 255 ? FConnectUserID.load() : UserID();
    } else {
        slot = GetCFUserID();
    }
    uint16_t port = FServerPort.load();
    std::string ipBytes;
    {
        platform::TLockGuard g(FLock);
        ipBytes = FServerIPBytes;
        // A DISCONN repeating a missing disconnect takes its port from the entry's last four hex
        // digits and uses the entry only once. Example: "UserID=2Port=1F90" gives 0x1F90 = 8080;
        // clearing bit 0x20 lets lower-case letters decode like upper-case ones.
        if (request == "DISCONN" && !FMissingDisconnect.empty()) {
            uint32_t v = 0;
            const std::string hex = FMissingDisconnect.substr(FMissingDisconnect.size() - 4);
            for (char c : hex) v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
            port = uint16_t(v);
            FMissingDisconnect.clear();
        }
    }
    std::string address;
    // The address (server address bytes, ':', then the port as two big-endian bytes) is appended
    // only when the server address is known.
    if (!ipBytes.empty()) address = ipBytes + ":" + WordToBytesBE(port);
    bytes = std::string(request) + UserChar(slot) + address + "\r\n";
    logText = std::string(request) + UserChar(slot) + StrToHex(address);
}

void TVQ_NetworkDevice::BuildServerCmd(std::string_view command, std::string& bytes, std::string& logText) {
    std::string ipBytes;
    {
        platform::TLockGuard g(FLock);
        ipBytes = FServerIPBytes;
    }
    std::string address;
    if (!ipBytes.empty()) address = ipBytes + ":" + WordToBytesBE(FServerPort.load());
    // The length travels in one byte, which is why SendServerCmd rejects commands longer than 255
    // bytes.
    const std::string lenAndCmd = std::string(1, char(uint8_t(command.size()))) + std::string(command);
    // Wire form: "CMD.... ", the optional address, a space, the length byte, then the command
    // itself; unlike BuildRequest there is no CR/LF.
    bytes = "CMD.... " + address + " " + lenAndCmd;
    logText = "CMD.... " + StrToHex(address) + " " + CommandLogHex(lenAndCmd.substr(0, 1)) + CommandLogHex(command);
}

// Connect (when connect is set), write, read the answer, close. Never throws.
bool TVQ_NetworkDevice::Request(const char* method, platform::TTcpClient& client, std::string_view bytes,
                                std::string_view logText, bool connectAnswer, TAnswer& answer) {
    const std::string m = FLogName + "." + method;
    platform::TSocketResult r = client.Write(bytes);
    LogWriteLn(LogIndex, m + " " + std::string(logText) + " -> Warte auf Antwort");
    if (r.Ok()) {
        if (connectAnswer) {
            std::string raw;
            // The CONNECT answer is read in one block within ConnectAnswerMs; a timeout counts as
            // success with whatever arrived, and the whole block is kept in Raw for the "ab" case.
            r = client.ReadAvailable(raw, CMaxAnswer, ConnectAnswerMs());
            if (r.Status == platform::TSocketStatus::Timeout) r = {};
            answer.Raw = raw;
            const size_t crlf = raw.find("\r\n");
            // Without a CR/LF the text stays empty, which the callers read as a timed-out request.
            answer.Text = crlf == std::string::npos ? std::string() : raw.substr(0, crlf);
        } else {
            std::string line;
            r = client.ReadLine(line, CAnswerTimeoutMs, CMaxAnswer);
            // For other requests a timeout also counts as success with an empty line, and an
            // over-long line turns into a placeholder word rather than a failure.
            if (r.Status == platform::TSocketStatus::Timeout) r = {};
            else if (r.Status == platform::TSocketStatus::LineTooLong) {
                r = {};
                line = "(answer too long)";
            }
            answer.Text = line;
        }
        // Answers are short words; anything else reaches log and host only as an excerpt.
        answer.Text = PrintableExcerpt(answer.Text);
    }
    if (!r.Ok()) {
        // A closed or reset connection counts as PeerClosed; every other socket failure counts as
        // Failed.
        answer.PeerClosed = r.IsClosed() || r.Status == platform::TSocketStatus::Reset;
        answer.Failed = !answer.PeerClosed;
        answer.Error = OneLine(r.Message());
    } else {
        LogWriteLn(LogIndex, m + " Antwort=" + answer.Text);
    }
    // The client is closed on every path, so each request uses its own TCP connection.
    client.Close();
    return r.Ok();
}

bool TVQ_NetworkDevice::StartData() {
    // A CONNECT waits for a request that holds the management client (a host's command
    // while the reading thread reopens the device), as long as that request can last.
    // Short steps of try_lock rather than a timed lock: such a wait comes only while two
    // requests meet, and every thread checker follows try_lock.
    std::unique_lock<std::timed_mutex> busy(FRequestLock, std::defer_lock);
    // Waits at most for the longest time one request can hold the lock (connect plus answer
    // timeout) and one second more, polling every 10 ms.
    const uint64_t until = platform::MonotonicMs() + CConnectTimeoutMs + CAnswerTimeoutMs + 1000;
    while (!busy.try_lock() && platform::MonotonicMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!busy.owns_lock()) {
        SetError(VQ_Err_RepeatRequest, "Previous Request is running");
        LogError(LogIndex, FLogName + ".StartData Previous Request is running");
        return false;
    }
    platform::TTcpClient client(FDeviceIP, FManagementPort, TcpBindAddress());
    LogWriteLn(LogIndex, FLogName + ".StartData: Peer=" + FDeviceName);
    const platform::TSocketResult c = client.Connect(CConnectTimeoutMs);
    if (!c.Ok()) {
        const std::string text = SocketErrorText(c);
        SetError(VQ_Err_ConnectFailed, text);
        LogError(LogIndex, FLogName + ".StartData.Connect failed: " + text);
        return false;
    }
    // The local address of the management connection is the address the counter can reach this
    // host at, and CONNECT sends it.
    ServerIP(client.LocalEndpoint().Address);
    std::string bytes, logText;
    BuildRequest("CONNECT", bytes, logText);
    TAnswer a;
    if (!Request("StartData", client, bytes, logText, true, a)) {
        const std::string text = a.PeerClosed ? "CONNECT-Request failed: TCP-connection closed" : a.Error;
        SetError(VQ_Err_RequestFailed, text);
        LogError(LogIndex, FLogName + (a.PeerClosed ? ".StartData failed: " : ".CONNECT-Request failed: ") + text);
        return false;
    }
    const std::string& ans = a.Text;
    if (ans == "ok") {
        LogWriteLn(LogIndex, FLogName + ".StartData successful");
        // Setting the last-data time starts the silence watch from the open; with 0, SilentFor
        // would never report silence.
        FStream.SetLastDataMs(Now());
        return true;
    }
    if (ans == "sv") {
        LogError(LogIndex, FLogName + ".StartData failed: already connected");
        // Marks a DISCONN as owed, so OpenPort sends one before its next attempt.
        FDeviceDisconnectNeccessary.store(true);
        // An "sv" never passes for success: the open fails with this code unless a
        // repeated CONNECT gets "ok".
        SetError(VQ_Err_RequestDenied, "CONNECT-Request to " + FDeviceName + " failed: already connected");
        return false;
    }
    // Answer classes: empty means timeout, "fe..." or "ta" means repeat (OpenPort retries), "ab"
    // means no free user slot, and any other word means denial.
    if (ans.empty()) {
        SetError(VQ_Err_RequestTimeout, "CONNECT-Request timed out");
    } else if (ans.rfind("fe", 0) == 0 || ans == "ta") {
        SetError(VQ_Err_RepeatRequest, "Please repeat CONNECT-Request(" + ans + ")");
    } else if (ans == "ab") {
        std::string found;
        // Index 7 is the user character, since it follows the seven letters of "CONNECT".
        const uint8_t userChar = uint8_t(bytes[7]);
        if (userChar >= '0' && userChar <= '3') {
            // Entries are keyed by slot number, which is the user character plus one: '0' searches
            // "UserID=1Port=". Every matching entry is removed, and the last one found is kept.
            const std::string key = "UserID=" + std::string(1, char(userChar + 1)) + "Port=";
            TMissing& m = Missing();
            platform::TLockGuard g(m.Lock);
            auto& list = m.Entries;
            for (size_t i = 0; i < list.size();) {
                if (list[i].rfind(key, 0) == 0) {
                    LogWriteLn(LogIndex, FLogName + ".StartData found misssing disconnect " + list[i]);
                    found = list[i];
                    list.erase(list.begin() + std::ptrdiff_t(i));
                } else {
                    LogWriteLn(LogIndex,
                               FLogName + ".StartData missing " + IntStr(int64_t(i)) + " passt nicht: " + list[i]);
                    ++i;
                }
            }
        }
        const std::string text = UserID() == 255 ? "Too many users" : "UserID " + IntStr(UserID()) + " already in use";
        LogWriteLn(LogIndex, FLogName + ".StartData response ab -> " + text);
        std::string last = "CONNECT-Request to " + FDeviceName + " failed: " + text;
        // A 20-byte answer holds, from offset 4, four bytes per user slot. When the bytes of this
        // slot equal this host's address, the counter still counts this client as connected, so
        // the found entry is kept for the next DISCONN. Example: user character '1' compares bytes
        // 8..11.
        if (a.Raw.size() == 20) {
            SetUserConnected(std::string_view(a.Raw).substr(4, 16));
            last += ". " + GetConnectedUsers();
            if (!found.empty()) {
                const uint8_t u = uint8_t(userChar - '0');
                std::string ipBytes;
                {
                    platform::TLockGuard g(FLock);
                    ipBytes = FServerIPBytes;
                }
                if (a.Raw.substr(4 + 4 * u, 4) == ipBytes) {
                    FDeviceDisconnectNeccessary.store(true);
                    {
                        platform::TLockGuard g(FLock);
                        FMissingDisconnect = found;
                    }
                    LogWriteLn(LogIndex,
                               FLogName + ".StartData Abmeldung zu missingDisconnect=" + found + " wiederholen");
                }
            }
        }
        // Every "ab" answer ends as VQ_TooManyUser; OpenPort turns that into a repeat after the
        // owed DISCONN.
        SetError(VQ_TooManyUser, last);
    } else {
        SetError(VQ_Err_RequestDenied, "CONNECT-Request to " + FDeviceName + " failed: " + ans);
    }
    LogError(LogIndex, FLogName + ".StartData " + GetLastError());
    return false;
}

bool TVQ_NetworkDevice::StopData() {
    // There is nothing to stop without an owed DISCONN or a live data connection.
    if (!FDeviceDisconnectNeccessary.load() && !DataConnected()) return true;
    std::unique_lock<std::timed_mutex> busy(FRequestLock, std::try_to_lock);
    // When another request holds the lock, the DISCONN is sent anyway on its own client instead of
    // waiting.
    const bool temporary = !busy.owns_lock();
    if (temporary) LogWriteLn(LogIndex, FLogName + ".StopData temporären Client erzeugt");
    platform::TTcpClient client(FDeviceIP, FManagementPort, TcpBindAddress());
    LogWriteLn(LogIndex, FLogName + ".StopData: Peer=" + FDeviceName);
    bool result = false;
    const platform::TSocketResult c = client.Connect(CConnectTimeoutMs);
    if (!c.Ok()) {
        const std::string text = SocketErrorText(c);
        SetError(VQ_Err_ConnectFailed, text);
        LogError(LogIndex, FLogName + ".StopData.Connect failed: " + text);
    } else {
        std::string bytes, logText;
        BuildRequest("DISCONN", bytes, logText);
        // Set before sending, so that ServerDisconnect, which runs when the counter closes the
        // data connection in answer, treats the close as expected. It is reset on a failed
        // exchange, a timeout or a denial.
        FDisconnectExpected.store(true);
        TAnswer a;
        if (!Request("StopData", client, bytes, logText, false, a)) {
            const std::string text = a.PeerClosed ? "DISCONN-Request failed: TCP connection closed" : a.Error;
            SetError(VQ_Err_RequestFailed, text);
            LogError(LogIndex, FLogName + ".StopData failed: " + text);
            FDisconnectExpected.store(false);
        } else if (a.Text == "ok") {
            LogWriteLn(LogIndex, FLogName + ".StopData successful");
            result = true;
        } else {
            if (a.Text.empty()) {
                SetError(VQ_Err_RequestTimeout, "Request " + logText + " timed out");
                FDisconnectExpected.store(false);
            } else if (a.Text.rfind("fe", 0) == 0) {
                SetError(VQ_Err_RepeatRequest, "repeat DISCONN-Request(" + a.Text + ")");
            } else {
                SetError(VQ_Err_RequestDenied, "Request " + logText + " failed: " + a.Text);
                FDisconnectExpected.store(false);
            }
            LogError(LogIndex, FLogName + ".StopData " + GetLastError());
        }
        // The owed DISCONN stays owed only when the answer asked for a repeat and nothing
        // succeeded.
        if (GetDeviceError() != VQ_Err_RepeatRequest || result) FDeviceDisconnectNeccessary.store(false);
    }
    if (temporary) LogWriteLn(LogIndex, FLogName + ".StopData temporären Client freigeben");
    return result;
}

bool TVQ_NetworkDevice::TestDataConnected() {
    // Runs on a worker started by RecoverFromTCPError. Every return goes through done, which
    // records the outcome and sets reqFinished for NextRecoverStep. The codes here are ping,
    // connect, failed request, timeout and repeat, all of which NextRecoverStep treats as in
    // passing, and denial, which leads to Reopen.
    FSession.SetTryState(reqRunning);
    auto done = [&](bool ok, TVQ_Result code, const std::string& text) {
        FSession.FinishTry(ok, code, text);
        return ok;
    };
    LogWriteLn(LogIndex, FLogName + ".TestDataConnected: Peer=" + FDeviceName);
    LogWriteLn(LogIndex, FLogName + ".TestDataConnected check IP via ping");
    if (!CheckIP()) {
        LogError(LogIndex, FLogName + ".TestDataConnected ping " + FDeviceName + " failed -> do not send request");
        return done(false, VQ_Err_PingFailed, "No connection to " + FDeviceName);
    }
    platform::TTcpClient client(FDeviceIP, FManagementPort, TcpBindAddress());
    const platform::TSocketResult c = client.Connect(CConnectTimeoutMs);
    if (!c.Ok()) {
        const std::string text = SocketErrorText(c);
        LogError(LogIndex, FLogName + ".TestDataConnected.Connect failed: " + text);
        return done(false, VQ_Err_ConnectFailed, text);
    }
    bool emptyIP;
    {
        platform::TLockGuard g(FLock);
        emptyIP = FServerIP.empty();
    }
    // The address learnt at CONNECT is kept; a new one is taken only when none is known.
    if (emptyIP) ServerIP(client.LocalEndpoint().Address);
    std::string bytes, logText;
    BuildRequest("TRYBABY", bytes, logText);
    TAnswer a;
    const bool ran = Request("TestDataConnected", client, bytes, logText, false, a);
    LogWriteLn(LogIndex, FLogName + ".TestDataConnected disconnected");
    if (!ran) {
        const std::string text = a.PeerClosed ? "Test Data Connected failed: TCP connection closed" : a.Error;
        LogError(LogIndex, FLogName + (a.PeerClosed ? "" : ".TestDataConnected failed: ") + text);
        return done(false, VQ_Err_RequestFailed, text);
    }
    if (a.Text == "ok") {
        LogWriteLn(LogIndex, FLogName + ".TestDataConnected successful");
        return done(true, VQ_No_Err, "");
    }
    std::string text;
    TVQ_Result code;
    if (a.Text.empty()) {
        code = VQ_Err_RequestTimeout;
        text = "Request " + logText + " timed out";
    } else if (a.Text.rfind("fe", 0) == 0) {
        code = VQ_Err_RepeatRequest;
        text = "repeat TRYBABY-Request(" + a.Text + ")";
    } else {
        code = VQ_Err_RequestDenied;
        text = "Request " + logText + " failed: " + a.Text;
        // A denial means the counter no longer knows this client, so no DISCONN is owed.
        FDeviceDisconnectNeccessary.store(false);
    }
    LogError(LogIndex, FLogName + ".TestDataConnected " + text);
    return done(false, code, text);
}

bool TVQ_NetworkDevice::SendServerCmd(std::string_view command) {
    const std::string m = FLogName + ".SendServerCmd";
    if (command.size() > 255) {
        SetError(VQ_Err_BadFormat, "CMD too long (" + IntStr(int64_t(command.size())) + ")");
        LogError(LogIndex, m + " failed: " + GetLastError());
        return false;
    }
    // After a failed connect or a timed-out command, the next command pings first; the flag is
    // cleared only after a successful ping.
    if (FPingNeeded.load()) {
        if (!CheckIP()) {
            SetNoConnectionError();
            LogError(LogIndex, m + " failed " + FDeviceName);
            return false;
        }
        FPingNeeded.store(false);
    }
    const int32_t delay = GetDelayNextCmdMs();
    // Delays come from the FRAM and NVS cases below; for an ESP peer a delay of exactly 1 ms is
    // dropped instead of waited.
    if (PeerType() == ptESP && delay == 1) {
        SetDelayNextCmdMs(0);
    } else if (delay > 0) {
        LogWriteLn(LogIndex, FLogName + ".SendServerCommand: delay cmd [ms] " + IntStr(delay));
        WaitSleep(uint32_t(delay));
    }
    // Commands never wait for another request: they fail with VQ_Err_RepeatRequest, which
    // DeviceWrite retries up to four times.
    std::unique_lock<std::timed_mutex> busy(FRequestLock, std::try_to_lock);
    if (!busy.owns_lock()) {
        SetError(VQ_Err_RepeatRequest, "Previous Request is running");
        return false;
    }
    const std::string cmdHex =
        command.size() > 10 ? CommandLogHex(command.substr(0, 10)) + "..." : CommandLogHex(command);
    platform::TTcpClient client(FDeviceIP, FManagementPort, TcpBindAddress());
    const platform::TSocketResult c = client.Connect(CConnectTimeoutMs);
    std::string bytes, logText;
    // Built before the connect check so that the failure log can show logText's last field, the
    // part after its last space.
    BuildServerCmd(command, bytes, logText);
    if (!c.Ok()) {
        SetError(VQ_Err_ConnectFailed, "Command (" + cmdHex + ") failed: " + SocketErrorText(c));
        LogError(LogIndex, m + ".Connect (" + logText.substr(logText.rfind(' ') + 1) + ") failed: " + GetLastError());
        FPingNeeded.store(true);
        return false;
    }
    TAnswer a;
    if (!Request("SendServerCmd", client, bytes, logText, false, a)) {
        SetError(VQ_Err_RequestFailed,
                 "Command (" + cmdHex + ") failed: " + (a.PeerClosed ? std::string("TCP connection closed") : a.Error));
        LogError(LogIndex, m + " failed: " + GetLastError());
        return false;
    }
    const std::string shortLog = logText.substr(0, 40);
    if (a.Text == "ok") {
        ClearDeviceError();
        const uint8_t b0 = command.empty() ? 0 : uint8_t(command[0]);
        const uint8_t b1 = command.size() > 1 ? uint8_t(command[1]) : 0;
        // The first one or two command bytes choose the pause before the next command: 20 ms for
        // commands logged as FRAM access, 30 ms for those logged as NVS access.
        if ((b0 == 0x85 && (b1 == '#' || b1 == 'C')) || b0 == 0x02 || b0 == 0x03) {
            LogWriteLn(LogIndex, m + ": FRAM access -> delay next command");
            SetDelayNextCmdMs(20);
        } else if (b0 == 0x85 && b1 == '%') {
            LogWriteLn(LogIndex, m + ": NVS access -> delay next command");
            SetDelayNextCmdMs(30);
        }
        return true;
    }
    if (a.Text.empty()) {
        SetError(VQ_Err_RequestTimeout, "Request " + shortLog + " timed out -> PingNeeded");
        FPingNeeded.store(true);
    } else if (a.Text.rfind("fe", 0) == 0 || a.Text == "bu") {
        SetError(VQ_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD");
    } else {
        SetError(VQ_Err_RequestDenied, "Request " + shortLog + " failed: " + a.Text);
    }
    LogError(LogIndex, m + " " + GetLastError());
    return false;
}

bool TVQ_NetworkDevice::ReadHardFeature() {
    // Runs on a worker; it takes no request lock and sets no device error, so its outcome appears
    // only in the log.
    static constexpr std::string_view CCmd = "\x85\x45\x69\x05";
    LogWriteLn(LogIndex, FLogName + ".ReadHardFeature: Peer=" + FDeviceName);
    platform::TTcpClient client(FDeviceIP, FManagementPort, TcpBindAddress());
    const platform::TSocketResult c = client.Connect(CConnectTimeoutMs);
    if (!c.Ok()) {
        LogError(LogIndex, FLogName + ".ReadHardFeature.Connect failed: " + SocketErrorText(c));
        return false;
    }
    std::string bytes, logText;
    BuildServerCmd(CCmd, bytes, logText);
    TAnswer a;
    if (!Request("ReadHardFeature", client, bytes, logText, false, a)) {
        LogError(LogIndex,
                 FLogName + (a.PeerClosed ? std::string("ReadHardFeature Connected failed: TCP connection closed")
                                          : ".ReadHardFeature failed: " + a.Error));
        return false;
    }
    if (a.Text == "ok") {
        LogWriteLn(LogIndex, FLogName + ".ReadHardFeature successful");
        LogWriteLn(LogIndex, "{" + StrToHex(CCmd) + "}");
        // The command is logged to LogIndex and LogIndex + 1, as DeviceWrite does for sent
        // commands.
        LogWriteLn(LogIndex + 1, "{" + StrToHex(CCmd) + "}");
        return true;
    }
    std::string text;
    if (a.Text.empty()) text = "Request " + logText + " timed out";
    else if (a.Text.rfind("fe", 0) == 0) text = "repeat CMD-Request(" + a.Text + ")";
    else text = "Request " + logText + " failed: " + a.Text;
    LogError(LogIndex, FLogName + ".ReadHardFeature " + text);
    return false;
}

// ---- Data server

bool TVQ_NetworkDevice::StartServer() {
    // An existing server is kept as it is, port included.
    if (FSession.HasServer()) return true;
    LogWriteLn(LogIndex, FLogName + ".StartServer");
    LogWriteLn(LogIndex, FLogName + ".StartServer.activate");
    std::string message;
    // The port asked for is FServerPort, 0 meaning any; after the first start the chosen port is
    // stored, so later starts and every request keep it.
    if (!FSession.StartServer(FServerPort.load(), message)) {
        // A server that could not listen is freed, so the next open creates a new one.
        FSession.FreeServer();
        SetError(VQ_Err_StartServerFailed, OneLine(message));
        LogError(LogIndex, FLogName + ".StartServer.activate failed: " + GetLastError());
        return false;
    }
    const uint16_t port = FSession.ServerPort();
    if (FServerPort.load() == 0) FServerPort.store(port);
    LogWriteLn(LogIndex, FLogName + " Server started on port: " + IntStr(port) + " = 0x" + IntToHex(port, 4));
    return true;
}

bool TVQ_NetworkDevice::StopServer() {
    if (!FSession.HasServer()) return true;
    LogWriteLn(LogIndex, FLogName + ".StopServer");
    // A DISCONN is sent first; only if the counter was connected does the server wait up to 200 ms
    // for it to close its connections.
    const bool wasUp = FDeviceDisconnectNeccessary.load() || DataConnected();
    StopData();
    if (wasUp && !WaitFor([this] { return FSession.ConnectionCount() == 0; }, 200)) {
        LogError(LogIndex, FLogName + ".StopServer: Server has still connections(" +
                               IntStr(int64_t(FSession.ConnectionCount())) + ") -> clear it");
    }
    const std::string address = ServerAddress();
    // Whatever connection is still up is closed by this side now.
    FDisconnectExpected.store(true);
    FSession.FreeServer();
    FDisconnectExpected.store(false);
    LogWriteLn(LogIndex, FLogName + ".StopServer: Server stopped: " + address);
    return true;
}

void TVQ_NetworkDevice::ServerConnect(platform::TTcpConnection& c) {
    const platform::TSocketEndpoint peer = c.PeerEndpoint();
    const platform::TSocketEndpoint me = c.LocalEndpoint();
    LogWriteLn(LogIndex, FLogName + ".ServerConnect: Peer=" + peer.ToString() + ", Me=" + me.ToString());
    // Only connections from the device's own address are accepted, with no loopback exception; any
    // other connection is closed at once.
    if (!TVQ_ConnectBackSession::PeerIs(c, FDeviceIP, false)) {
        LogError(LogIndex, FLogName + ".ServerConnect: Peer " + peer.Address + " is not the device " + FDeviceIP +
                               " -> connection closed");
        c.Close();
        return;
    }
    // Data left from an earlier connection must not be joined to the new stream.
    FStream.ClearRemainder();
    if (!FSession.SetDataConnection(c)) LogError(LogIndex, FLogName + ".ServerConnect: another DeviceDataConnection");
    LogWriteLn(LogIndex, FLogName + ".ServerConnect: set ReadTimeout 1000ms");
    // Wakes OpenPort's wait for DataConnected.
    Notify();
}

void TVQ_NetworkDevice::ServerDisconnect(platform::TTcpConnection& c) {
    if (!FSession.IsDataConnection(c)) {
        // Only a closed connection from the device that is not the data connection gets an error
        // line.
        if (TVQ_ConnectBackSession::PeerIs(c, FDeviceIP, false))
            LogError(LogIndex, FLogName + ".ServerDisconnect: not DeviceDataConnection!");
        return;
    }
    LogWriteLn(LogIndex, FLogName + ".ServerDisconnect: DeviceDataConnection");
    // An unexpected close still owes the counter a DISCONN: setting the flag makes StopData send
    // it even though the data connection is already down.
    if (!FDisconnectExpected.load()) {
        LogError(LogIndex, FLogName + ".ServerDisconnect: unexpected -> StopData");
        FDeviceDisconnectNeccessary.store(true);
        StopData();
        FDeviceDisconnectNeccessary.store(false);
        // The data server itself is stopped by the next close or open on a host thread.
        SetPortIsOpened(false);
        SetError(VQ_Err_Disconnected, "Network device closed the data connection");
        LogError(LogIndex, FLogName + ".ServerDisconnect -> VQ_Err_Disconnected");
        // The slot is recorded as a missing disconnect, so a later CONNECT answered "ab" can
        // repeat the DISCONN.
        AddMissingDisconnect();
    }
    FSession.ReleaseDataConnection(c);
    FDisconnectExpected.store(false);
    // Wakes ClosePort's wait for !DataConnected and StopServer's wait for no connections.
    Notify();
}

void TVQ_NetworkDevice::ServerExecute(platform::TTcpConnection& c) {
    // A connection that is not the data connection is closed on its first execute call.
    if (!FSession.IsDataConnection(c)) {
        c.Close();
        return;
    }
    std::string bytes;
    // Reads at most 65536 bytes within one second; a timeout is passed over silently and the next
    // execute call reads again.
    const platform::TSocketResult r = c.ReadAvailable(bytes, 65536, 1000);
    if (!r.Ok()) {
        if (r.Status != platform::TSocketStatus::Timeout)
            LogWriteLn(LogIndex, FLogName + ".ServerExecute ignore Exception in ReadBytes: " + r.Message());
        return;
    }
    LogWriteLn(LogIndex, FLogName + ".ServerExecute: received len=" + IntStr(int64_t(bytes.size())));
    try {
        FStream.Feed(bytes);
    } catch (const std::exception& e) {
        // An exception from FStream becomes the device error instead of reaching the server's
        // thread.
        SetError(VQ_Err_ReceiveServerFailed,
                 "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) + "): " + OneLine(e.what()));
        LogError(LogIndex, GetLastError());
    }
}

void TVQ_NetworkDevice::AddMissingDisconnect() {
    // Example: slot 2 and port 8080 give "UserID=2Port=1F90"; the same entry is not added twice.
    const std::string entry = "UserID=" + IntStr(GetCFUserID()) + "Port=" + IntToHex(FServerPort.load(), 4);
    TMissing& m = Missing();
    platform::TLockGuard g(m.Lock);
    auto& list = m.Entries;
    if (std::find(list.begin(), list.end(), entry) != list.end()) return;
    list.push_back(entry);
    LogError(LogIndex, "TVQ_NetworkDevice added missing disconnect " + entry);
}

std::vector<std::string> TVQ_NetworkDevice::MissingDisconnects() {
    TMissing& m = Missing();
    platform::TLockGuard g(m.Lock);
    return m.Entries;
}

void TVQ_NetworkDevice::ClearMissingDisconnects() {
    TMissing& m = Missing();
    platform::TLockGuard g(m.Lock);
    m.Entries.clear();
}

void TVQ_NetworkDevice::DisconnectDataConnection() {
    const std::shared_ptr<platform::TTcpConnection> c = FSession.DataConnection();
    if (c) {
        // Marking the close as expected keeps ServerDisconnect from sending a DISCONN; the shared
        // copy keeps the connection alive during Close.
        FDisconnectExpected.store(true);
        c->Close();
    }
}

// ---- Open and close

bool TVQ_NetworkDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    if (PortIsOpened()) return true;
    FOpenTick.store(0);
    LogWriteLn(LogIndex, FLogName + ".OpenPort " + FDeviceName + (BlockingIO() ? " (BlockingIO)" : ""));
    // Nothing is sent when the device does not answer a ping; the ping output goes into the error
    // text.
    if (!CheckIP()) {
        SetNoConnectionError();
        LogError(LogIndex, FLogName + ".OpenPort failed " + FDeviceName);
        errorText = GetLastError();
        return false;
    }
    // 255 means no slot yet: UserChar sends it as a space, and an "ab" answer with it reads "Too
    // many users".
    SetCFUserID(255);
    SetTransmitBufferAmount(0);
    FStream.SetLastDataMs(0);
    // A server left by an unexpected end of the data connection is replaced.
    if (FSession.HasServer() && !DataConnected()) StopServer();
    bool ok = StartServer();
    // Up to four attempts, 100 ms apart. Each one sends CONNECT and then waits DataConnectWaitMs
    // for the counter's data connection. Only VQ_Err_RepeatRequest leads to another attempt, and
    // the fourth attempt never retries.
    for (int attempt = 0; ok && attempt < 4; ++attempt) {
        if (attempt > 0) WaitSleep(100);
        bool tryOk = StartData();
        if (tryOk) {
            FStream.SetSkipFirstVersionCmd(PeerType() != ptColdfire);
            if (WaitFor([this] { return DataConnected(); }, DataConnectWaitMs())) {
                LogWriteLn(LogIndex, FLogName + ".OpenPort DataConnection connected");
            } else {
                tryOk = false;
                SetError(VQ_Err_RequestFailed,
                         "No Data connection to " + FDeviceIP + ". Please check firewall settings");
                LogError(LogIndex, FLogName + ".OpenPort: " + GetLastError());
            }
        }
        if (tryOk) break;
        // An owed DISCONN is sent between attempts. VQ_TooManyUser becomes a repeat so the loop
        // tries again, and the earlier error is restored when the DISCONN left none. Example: "ab"
        // with this host still registered sets the flag, DISCONN frees the slot, and attempt two
        // follows.
        if (FDeviceDisconnectNeccessary.load()) {
            if (GetDeviceError() == VQ_TooManyUser)
                LogWriteLn(LogIndex, FLogName + ".OpenPort fehlende Abmeldung wiederholen");
            const TVQ_Result before = GetDeviceError();
            const std::string beforeText = GetLastError();
            StopData();
            if (before == VQ_TooManyUser) {
                LogWriteLn(LogIndex, FLogName + ".OpenPort Too many user -> retry");
                SetError(VQ_Err_RepeatRequest, beforeText);
            } else if (GetDeviceError() == VQ_No_Err) {
                SetError(before, beforeText);
            }
            // In tools mode, an attempt that owed a DISCONN ends the open.
            if (ContextTool()) {
                ok = false;
                break;
            }
        }
        if (GetDeviceError() != VQ_Err_RepeatRequest || attempt == 3) {
            ok = false;
            break;
        }
    }
    // In tools mode a Coldfire peer first gets one command; the second command goes to every peer,
    // and a failure of either fails the open.
    if (ok && ContextTool()) {
        if (PeerType() == ptColdfire) {
            LogWriteLn(LogIndex, FLogName + ".OpenPort ToolsMode -> send ClearBuffer cmd");
            ok = DeviceWrite(std::string_view("\x80", 1));
        }
        if (ok) ok = DeviceWrite(std::string_view("\x85\x10", 2));
    }
    // A failed open frees the server, so the next open starts a new one.
    if (!ok) StopServer();
    SetPortIsOpened(ok);
    if (ok) {
        ClearDeviceError();
        LogWriteLn(LogIndex, FLogName + ".OpenPort ok " + FDeviceName);
        // The open time is the base for CheckReconnect's interval.
        FOpenTick.store(Now());
        return true;
    }
    LogError(LogIndex, FLogName + ".OpenPort failed " + FDeviceName);
    // A repeat that lasted past the last attempt is reported as a denied command; a failure
    // without any error becomes VQ_Err_ConnectFailed.
    if (GetDeviceError() == VQ_Err_RepeatRequest)
        SetError(VQ_Err_RepeatRequest, "Connect to " + FDeviceName + " failed - command execution denied");
    if (GetDeviceError() == VQ_No_Err) SetError(VQ_Err_ConnectFailed, "Connect to " + FDeviceName + " failed");
    errorText = GetLastError();
    return false;
}

bool TVQ_NetworkDevice::ClosePort() {
    if (!PortIsOpened()) {
        // A server left by an unexpected end of the data connection goes now.
        if (FSession.HasServer() && !DataConnected()) StopServer();
        return true;
    }
    LogWriteLn(LogIndex, "### Close NetworkDevice " + FDeviceName + " ###");
    // Without a ping answer no DISCONN is sent; the slot is recorded as missing, the data
    // connection is closed from this side, and the result is false.
    if (!CheckIP()) {
        LogError(LogIndex, "TVQ_NetworkDevice.ClosePort " + FDeviceName + ": no connection -> do not send DISCONNECT");
        AddMissingDisconnect();
        SetPortIsOpened(false);
        if (DataConnected()) {
            LogError(LogIndex, "TVQ_NetworkDevice.ClosePort disconnect DeviceDataConnection");
            DisconnectDataConnection();
        }
        return false;
    }
    if (ContextTool()) DeviceWrite(std::string_view("\x85\x11", 2));
    // After a forced close a DISCONN is owed even when the data connection is already gone.
    if (Reconnect()) {
        LogError(LogIndex, "TVQ_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
        FDeviceDisconnectNeccessary.store(true);
    }
    SetReconnect(false);
    bool stopped = false;
    // DISCONN is sent up to four times, but only while the answer asks for a repeat.
    for (int i = 0; i < 4 && !stopped; ++i) {
        stopped = StopData();
        if (!stopped && GetDeviceError() != VQ_Err_RepeatRequest) break;
    }
    if (stopped) {
        // After an accepted DISCONN the counter closes the data connection; after 200 ms without
        // that close, this side closes it.
        if (WaitFor([this] { return !DataConnected(); }, 200)) {
            LogWriteLn(LogIndex, "### NetworkDevice.ClosePort: DeviceDataConnection closed");
        } else {
            LogError(LogIndex, "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
            DisconnectDataConnection();
        }
    }
    // StopServer returns true on every path, so the result reports only the successful path.
    const bool result = StopServer();
    SetPortIsOpened(false);
    FOpenTick.store(0);
    return result;
}

// ---- Reading

void TVQ_NetworkDevice::ResetInterruption() {
    // Only after an interruption was counted does incoming data clear the count and the device
    // error.
    if (FSession.Interruptions() == 0) return;
    LogWriteLn(LogIndex, "### NetworkDevice: Fehler Empfangsunterbrechung zur\xFC"
                         "cksetzen ###");
    FSession.ClearInterruptions();
    ClearDeviceError();
}

// After a read or peek found nothing: the watch, or one more wait. True: ask again.
bool TVQ_NetworkDevice::AfterEmptyRead(const char* what) {
    // Tools mode never waits and never recovers after an empty read.
    if (ContextTool()) {
        LogWriteLn(LogIndex, std::string("NetworkDevice.") + what + ": ToolsModus nichts gelesen");
        return false;
    }
    if (ReceiveTimeExceeded()) {
        // No data at all since the open counts as a hardware fault without any recovery; data that
        // stopped leads to RecoverFromTCPError.
        if (ReceivedSec() == 0) {
            SetError(VQ_HardwareFault,
                     "NetworkDevice does not send measurement data: Please check measurement hardware!");
            LogError(LogIndex, GetLastError() + " -> no recover");
        } else {
            RecoverFromTCPError();
        }
        return false;
    }
    // Only in blocking mode, and only when the receive event comes, is the caller asked to read
    // once more.
    return BlockingIO() && WaitReceiveEvent();
}

bool TVQ_NetworkDevice::DeviceRead(int32_t count, std::string& data) {
    bool ok = TVQ_BaseDevice::DeviceRead(count, data);
    // Tools mode gets no second read.
    if (!ok) {
        if (ContextTool()) {
            AfterEmptyRead("DeviceRead");
            return false;
        }
        if (AfterEmptyRead("DeviceRead")) ok = TVQ_BaseDevice::DeviceRead(count, data);
    }
    if (ok && !data.empty()) ResetInterruption();
    // Runs after every read, so a read is where the periodic reconnect happens.
    CheckReconnect();
    return ok;
}

bool TVQ_NetworkDevice::ConfirmPeekedData(int32_t count) {
    const bool ok = TVQ_BaseDevice::ConfirmPeekedData(count);
    if (ok && count > 0) ResetInterruption();
    return ok;
}

bool TVQ_NetworkDevice::PeekAnsi(int32_t count, std::string& data) {
    if (TVQ_BaseDevice::PeekAnsi(count, data)) return true;
    return AfterEmptyRead("PeekAnsi") && TVQ_BaseDevice::PeekAnsi(count, data);
}

bool TVQ_NetworkDevice::PeekData(int32_t count, std::string& data) {
    if (TVQ_BaseDevice::PeekData(count, data)) return true;
    return AfterEmptyRead("PeekData") && TVQ_BaseDevice::PeekData(count, data);
}

bool TVQ_NetworkDevice::PeekChar(uint8_t& c) {
    if (TVQ_BaseDevice::PeekChar(c)) return true;
    return AfterEmptyRead("PeekChar") && ReceiveBuffer().PeekChar(c);
}

int32_t TVQ_NetworkDevice::GetSerialNumberValue() {
    if (!SerialNumberSet() && TVQ_BaseDevice::GetSerialNumberValue() == -1) {
        if (PeerType() == ptColdfire) {
            LogWriteLn(LogIndex, "NetworkDevice.GetSerialNumberValue -> ReadFlash");
            ReadFlash();
        } else if (PeerType() == ptESP) {
            LogWriteLn(LogIndex, "NetworkDevice.GetSerialNumberValue -> TODO ESP");
        }
    }
    return TVQ_BaseDevice::GetSerialNumberValue();
}

bool TVQ_NetworkDevice::ToolsRead(int32_t count, std::string& data) {
    const int32_t status = FlashReader().Status();
    if (status == 1 || status == 2) {
        LogWriteLn(LogIndex, "NetworkDevice.ToolsRead -> ReadFlash");
        ReadFlash();
    }
    return TVQ_BaseDevice::ToolsRead(count, data);
}

// ---- Writing

bool TVQ_NetworkDevice::DeviceWrite(std::string_view command) {
    if (command.empty()) return false;
    const std::string hex = CommandLogHex(command);
    const uint8_t b0 = uint8_t(command[0]);
    // Once per open, an ESP peer's first version command is swallowed and reported as sent;
    // OpenPort sets the flag for any peer that is not a Coldfire.
    if ((b0 == 0x01 || b0 == 0x80 || b0 == 0x81) && FStream.SkipFirstVersionCmd() && PeerType() == ptESP) {
        LogWriteLn(LogIndex, FLogName + ".DeviceWrite(" + hex + "): ignore first version command");
        FStream.SetSkipFirstVersionCmd(false);
        return true;
    }
    // A stream start is any first byte of 0x80 or more except 0x85 and 0xBC..0xBF. Example: 0x90
    // is one, 0x85 and 0xBD are not. Data is ignored until the stream is interrupted.
    const bool streamStart = b0 >= 0x80 && b0 != 0x85 && !(b0 >= 0xBC && b0 <= 0xBF);
    bool oldIgnore = false;
    if (streamStart) {
        oldIgnore = FStream.IgnoreData();
        FStream.SetIgnoreData(true);
        LogWriteLn(LogIndex, FLogName + ".DeviceWrite(" + hex + "): IgnoreDataUntilStreamInterrupted ###");
    }
    bool ok = false;
    // Up to four sends, repeated only on VQ_Err_RepeatRequest.
    for (int i = 0; i < 4; ++i) {
        ok = SendServerCmd(command);
        if (ok || GetDeviceError() != VQ_Err_RepeatRequest) break;
        LogWriteLn(LogIndex, FLogName + ".DeviceWrite: Repeat");
    }
    if (ok) {
        LogWriteLn(LogIndex, "{" + hex + "}");
        LogWriteLn(LogIndex + 1, "{" + hex + "}");
    } else if (command.size() >= 2 && b0 == 0x85 && uint8_t(command[1]) == 0x12 &&
               GetDeviceError() == VQ_Err_RequestDenied) {
        LogWriteLn(LogIndex, FLogName + ".DeviceWrite(" + hex + "): change error message ###");
        SetError(VQ_Err_RequestDenied, "Login failed: invalid password");
    }
    // A failed stream start restores the earlier ignore flag; a successful one drops whatever was
    // buffered before it.
    if (streamStart) {
        if (!ok) {
            LogError(LogIndex, FLogName + ".DeviceWrite(" + hex +
                                   ") failed -> restore IgnoreDataUntilStreamInterrupted " + (oldIgnore ? "-1" : "0"));
            FStream.SetIgnoreData(oldIgnore);
        } else {
            ReceiveBuffer().Clear();
        }
    }
    return ok;
}

// ---- Recovery

bool TVQ_NetworkDevice::ReceiveTimeExceeded() {
    if (!TVQ_ConnectBackSession::SilentFor(FStream.LastDataMs(), Now(), CReceiveTimeoutMs)) return false;
    LogError(LogIndex, "NetworkDevice: ReceiveTimeExceeded");
    return true;
}

bool TVQ_NetworkDevice::RecoverFromTCPError() {
    // Runs on every empty read after a silence longer than CReceiveTimeoutMs. Bit 2 of the error
    // flags marks a recovery. Bit 4 is set once a TRY-Request answered ok; a second ok while still
    // silent closes the port.
    if (ContextTool()) return true;
    FStream.SetErrorFlags(FStream.ErrorFlags() | 2);
    LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError FErrorFlags=" + IntToHex(FStream.ErrorFlags(), 2) + " #####");
    if (!DataConnected()) {
        LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError connection for measurement data already closed");
    } else {
        switch (FSession.NextRecoverStep([this] { return ReceiveTimeExceeded(); })) {
            case TRecoverStep::StartTry:
                // The host gets the interruption error only before the first counted interruption.
                if (FSession.Interruptions() == 0) {
                    SetError(VQ_Err_DataTransferInterrupted,
                             "Network device: Data transfer interrupted. Please wait...");
                    LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError Coldfire antwortet nicht"
                                                    " (VQ_Err_DataTransferInterrupted) -> 1. TRY-Request ausf\xFChren");
                }
                // Marked running before the worker starts, so the next call sees TryRunning; if
                // the worker cannot start, the next call starts a TRY-Request again.
                FSession.SetTryState(reqRunning);
                if (!FWorkers.Run(LogIndex, [this] { return TestDataConnected(); })) FSession.SetTryState(reqCleared);
                // Restarting the last-data time holds off the next recovery call for one receive
                // timeout.
                FStream.SetLastDataMs(Now());
                LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError END #####");
                return true;
            case TRecoverStep::TryRunning:
                FStream.SetLastDataMs(Now());
                LogWriteLn(LogIndex, "##### RecoverFromTCPError END, TryIsRunning #####");
                return true;
            case TRecoverStep::PeerKnowsUs:
                if ((FStream.ErrorFlags() & 4) == 0) {
                    FStream.SetErrorFlags(FStream.ErrorFlags() | 4);
                    FSession.ClearInterruptions();
                    FStream.SetLastDataMs(Now());
                    ClearDeviceError();
                    LogWriteLn(LogIndex, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
                    FSession.SetTryState(reqCleared);
                    return true;
                }
                LogWriteLn(LogIndex, FLogName +
                                         ".RecoverFromTCPError FErrorFlags=" + IntToHex(FStream.ErrorFlags(), 2) +
                                         " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
                // After ClosePort the switch falls through to the reopen path below.
                ClosePort();
                break;
            case TRecoverStep::DataResumed:
                FStream.SetErrorFlags(FStream.ErrorFlags() & ~4);
                FSession.ClearInterruptions();
                ClearDeviceError();
                LogWriteLn(LogIndex, "##### RecoverFromTCPError END, Messdaten empfangen #####");
                FSession.SetTryState(reqCleared);
                return true;
            case TRecoverStep::StillSilent: {
                FStream.SetErrorFlags(FStream.ErrorFlags() & ~4);
                const TVQ_Result code = FSession.TryResult().Code;
                const int32_t n = FSession.AddInterruption();
                const std::string name(ResultToStr(code));
                // From the fourth interruption on, the text asks to check the device and network
                // instead of waiting.
                SetError(code, "Network device: Data transfer interrupted (" + IntStr(n) + "). " +
                                   (n < 4 ? "Please wait..." : "Please check device and network."));
                LogWriteLn(LogIndex, "### Coldfire antwortet nicht (" + IntStr(n) +
                                         ") -> weiter warten, ErrorCode=" + name + " ###");
                FStream.SetLastDataMs(Now());
                LogError(LogIndex, "(" + name + ") " + GetLastError());
                LogWriteLn(LogIndex, "##### RecoverFromTCPError END #####");
                // Each outcome that was handled clears the record, so the next silence starts a
                // new TRY-Request.
                FSession.SetTryState(reqCleared);
                return true;
            }
            case TRecoverStep::Reopen:
                LogWriteLn(LogIndex, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
                FStream.SetErrorFlags(FStream.ErrorFlags() & ~4);
                break;
        }
    }
    FSession.SetTryState(reqCleared);
    if (DataConnected()) {
        LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError: Disconnect DeviceDataConnection ####");
        DisconnectDataConnection();
        LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError.DeviceDataConnection disconnected");
    }
    LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError: Close Device ");
    ClosePort();
    FSession.ClearInterruptions();
    // The current slot is kept so that the reopening CONNECT asks for the same one.
    FConnectUserID.store(GetCFUserID());
    bool ok = false;
    // Up to four opens, repeated only while the error asks for a repeat; any other failure becomes
    // "Network device lost".
    for (int i = 0; i < 4; ++i) {
        LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError -> OpenPort");
        std::string text;
        ok = OpenPort(text);
        if (ok) {
            LogWriteLn(LogIndex, "##### RecoverFromTCPError: reopened  #####################");
            LogWriteLn(LogIndex, "### Open Device ");
            ClearDeviceError();
            FStream.SetReconnected(true);
            break;
        }
        if (GetDeviceError() == VQ_Err_RepeatRequest) {
            LogWriteLn(LogIndex, "#### RecoverFromTCPError: retry reopen");
            continue;
        }
        SetError(GetDeviceError(), "Network device lost, connection closed!");
        break;
    }
    LogWriteLn(LogIndex, "(" + std::string(ResultToStr(GetDeviceError())) + ") " + GetLastError());
    LogWriteLn(LogIndex, FLogName + ".RecoverFromTCPError END #####");
    return ok;
}

void TVQ_NetworkDevice::CheckReconnect() {
    const uint64_t opened = FOpenTick.load();
    const uint64_t now = Now();
    // 0 means not open, and a clock behind the open time does nothing. Only after
    // CReconnectIntervalMs has passed is the port closed and opened again.
    if (opened == 0 || now < opened || now - opened <= CReconnectIntervalMs) return;
    LogWriteLn(LogIndex, FLogName + "CheckReconnect: more than one day elapsed");
    if (!ClosePort()) {
        LogError(LogIndex, FLogName + "CheckReconnect: close failed");
        return;
    }
    // The requested-reconnect mark is set before the open and removed again when the open fails.
    FStream.SetRequestedReconnect(true);
    std::string text;
    if (!OpenPort(text)) {
        LogError(LogIndex, FLogName + "CheckReconnect: open failed " + text);
        FStream.SetRequestedReconnect(false);
    }
}

} // namespace vq
