// TVQ_NetworkDevice: a counter reached over IPv4 (device kind VQ_Remote). The library
// sends short requests to the counter's management port, one request per TCP connection
// ("CONNECT", "DISCONN", "TRYBABY" with the user character and the data server's address,
// or "CMD.... " with a device command), reads a two-letter answer, and runs a data server
// of its own to which the counter connects back with its data stream. The stream is
// decoded by TVQ_NetworkStream into the receive and tools rings.
// The data server, the data connection, the peer check and the TRY-Request's state live
// in the connect-back session (TVQ_ConnectBackSession) it shares with the TCP receiver.
//
// Addresses are kept in dotted decimal and used that way for ping, connect and log lines;
// no host text ever reaches a shell. Only a peer whose address is the device's is taken
// as the data connection; any other is closed at once with a log line.
//
// Recovery: when no data came for 10 s the host's read starts a TRY-Request on a worker
// thread, reports the interruption in the device error, and closes and reopens the
// device when the counter has lost the connection; an open device is also closed and
// reopened once a day. Every time-out uses the monotonic clock.
//
// Threads:
// - Host threads open, close, read, peek and write (the report read without the export
//   lock; it also runs the recovery and the daily reconnect).
// - The data server's connection threads run the connect, execute and disconnect
//   handlers; the execute handler feeds the decoder. An unexpected end of the data
//   connection sends the DISCONN and closes the device from there, but the data server
//   is stopped and freed only by a host thread (close, reopen, destructor).
// - One-shot workers (TTCPThread) run the TRY-Request and the hardware-feature request,
//   each on its own client; they are joined before the device goes.
// - The shared management client serves one request at a time (FRequestLock): a CMD that
//   finds it busy fails with VQ_Err_RepeatRequest, a CONNECT (an open, or the reopen of
//   the recovery on the reading thread) waits for the running request to end, a DISCONN
//   uses a temporary client. The TRY-Request and the hardware-feature request never
//   touch it: each has a connection of its own.
// Lock order: FRequestLock, then FLock (leaf but for the log locks and the process-wide
// missing-disconnect lock below it), then the rings'. The session's lock is a leaf, never
// held together with FLock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "network/TCPThread.h"
#include "network/VQ_ConnectBackSession.h"
#include "network/VQ_NetworkStream.h"
#include "platform/Lock.h"

namespace vq {

namespace platform {
class TTcpConnection;
class TTcpClient;
} // namespace platform

class TVQ_NetworkDevice final : public TVQ_BaseDevice {
public:
    static constexpr uint64_t CReceiveTimeoutMs = 10000;
    static constexpr uint64_t CReconnectIntervalMs = 86400000;
    static constexpr int CConnectTimeoutMs = 5000;
    static constexpr int CAnswerTimeoutMs = 10000;
    static constexpr int CConnectAnswerMs = 100;
    static constexpr size_t CMaxAnswer = 256;
    static constexpr size_t CMaxDataConnections = 4;

    TVQ_NetworkDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                      std::string deviceIP, std::string hostName);
    ~TVQ_NetworkDevice() override;

    std::string ToString() override;
    int32_t GetSerialNumberValue() override;
    bool CheckDeviceClosed() override { return false; }
    bool ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    void ReleaseForUnload() override;
    bool DeviceRead(int32_t count, std::string& data) override;
    bool DeviceWrite(std::string_view data) override;
    bool ToolsRead(int32_t count, std::string& data) override;
    bool ConfirmPeekedData(int32_t count) override;
    bool PeekAnsi(int32_t count, std::string& data) override;
    bool PeekChar(uint8_t& c) override;
    bool PeekData(int32_t count, std::string& data) override;

    // Port of the data server; a second, different port is refused (error line).
    void SetServerPort(uint16_t port);
    uint16_t ServerPort() const { return FServerPort.load(); }
    // The local address through which the device is reached.
    void ServerIP(const std::string& ip);

    // ---- Management requests (calling thread).
    bool StartData();
    bool StopData();
    bool TestDataConnected();
    bool SendServerCmd(std::string_view command);
    bool ReadHardFeature();
    // Request bytes and their log text.
    void BuildRequest(std::string_view request, std::string& bytes, std::string& logText);
    void BuildServerCmd(std::string_view command, std::string& bytes, std::string& logText);

    // ---- Recovery (host thread).
    bool ReceiveTimeExceeded();
    bool RecoverFromTCPError();
    void CheckReconnect();

    // ---- State for callers and tests.
    const std::string& DeviceIP() const { return FDeviceIP; }
    TVQ_NetworkStream& Stream() { return FStream; }
    bool DataConnected() const;
    int32_t InterruptCount() const { return FSession.Interruptions(); }
    TRequestState TryState() const { return FSession.TryState(); }
    uint16_t ManagementPort() const { return FManagementPort; }

    // The process-wide list of user slots left without a DISCONN ("UserID=u" "Port=XXXX").
    static std::vector<std::string> MissingDisconnects();
    static void ClearMissingDisconnects();

private:
    struct TAnswer;
    bool Request(const char* method, platform::TTcpClient& client, std::string_view bytes, std::string_view logText,
                 bool connectAnswer, TAnswer& answer);
    bool StartServer();
    bool StopServer();
    void ServerConnect(platform::TTcpConnection& c);
    void ServerDisconnect(platform::TTcpConnection& c);
    void ServerExecute(platform::TTcpConnection& c);
    bool CheckIP();
    void SetNoConnectionError();
    void AddMissingDisconnect();
    void DisconnectDataConnection();
    bool AfterEmptyRead(const char* what);
    void ResetInterruption();
    std::string ServerAddress() const;
    std::string UserChar(uint8_t slot) const;
    void SetError(TVQ_Result code, const std::string& text) { SetDeviceError(code, text); }
    uint64_t Now() const;

    const std::string FLogName = "TVQ_NetworkDevice";
    const std::string FHostName;
    const std::string FDeviceIP;
    const uint16_t FManagementPort;
    const std::string FDeviceName;

    mutable platform::TMutex FLock;
    std::string FServerIP VQ_GUARDED_BY(FLock);
    std::string FServerIPBytes VQ_GUARDED_BY(FLock);
    std::string FMissingDisconnect VQ_GUARDED_BY(FLock);
    std::string FPingText VQ_GUARDED_BY(FLock);

    // The shared management client is in use. A plain std::timed_mutex, not known to the
    // thread-safety analysis: it guards no field, and is taken by try_lock in steps (CONNECT)
    // or not at all (a DISCONN then uses a temporary client), which a scoped guard cannot say.
    std::timed_mutex FRequestLock;
    std::atomic<uint16_t> FServerPort{0};
    std::atomic<bool> FDeviceDisconnectNeccessary{false};
    std::atomic<bool> FDisconnectExpected{false};
    std::atomic<bool> FPingNeeded{false};
    std::atomic<uint8_t> FConnectUserID{255};
    std::atomic<uint64_t> FOpenTick{0};

    TVQ_NetworkStream FStream;
    // The data server (host threads start and stop it), the data connection and the
    // TRY-Request's record; its server is stopped before the stream goes.
    TVQ_ConnectBackSession FSession;
    // Last: its workers end before anything else of the device goes.
    TTCPThreadOwner FWorkers;
};

} // namespace vq
