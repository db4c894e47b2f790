// TSourceItem: the object behind one Source-ID. It owns the open connection (the
// report reader and through it the device), names its three logs, keeps the source's
// settings and recordings, and answers every per-source export.
//
// Threads: every method runs on a host thread under the export lock, except the
// report read (ExecuteGetReportItem), which runs without it; the members that read
// touches are documented where they are declared.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "api/App_Tools.h"
#include "api/LogUnit.h"
#include "api/VQ_CommonTypes.h"
#include "api/VQ_DllCommon.h"

class TGetReportItem;

// What the command admission check needs to know of the open device.
struct TCommandContext {
    uint8_t DeviceType = 0;  // TVQ_DeviceType
    uint8_t PeerType = 0;    // TVQ_PeerType
    uint16_t HardFeature = 0;
    int32_t FirmwareVersion = -1; // the report reader's; -1 unknown, 0 never refuses
    bool RawMode = false;
};

// Decides whether a device command may be sent. Returns true when accepted; else
// reason holds the refusal text (without the command dump). logLine is set when the
// refusal has a log line of its own.
bool CheckDeviceCommand(std::string_view cmd, const TCommandContext& ctx, std::string& reason,
                        std::string& logLine);

class TSourceItem {
public:
    TSourceItem(int32_t index, TVQ_Event* receiveEvent, bool resetEventFlag);
    ~TSourceItem();
    TSourceItem(const TSourceItem&) = delete;
    TSourceItem& operator=(const TSourceItem&) = delete;

    int32_t Index() const { return FIndex; }
    int32_t LogIndex() const { return FLogIndex; }
    int32_t StreamLogIndex() const { return FLogIndex + 1; }
    int32_t StreamDbgLogIndex() const { return FLogIndex + 2; }
    const std::string& LogPrefix() const { return FLogPrefix; }

    // Connection
    TVQ_Result SplitConnectionString(const std::string& conn, uint8_t& userID, std::string& port,
                                     std::string& baud);
    TVQ_Result OpenConnection(uint8_t userID, const std::string& port, const std::string& baud, bool blockingIO,
                              bool contextTool);
    void CloseConnection();
    const std::string& LastOpenError() const { return FLastOpenError; }
    bool HasZUB2Prefix() const { return FHasZUB2Prefix; }
    bool HasHostPrefix() const { return FHasHostPrefix; }
    bool LoopForEver() const { return FLoopForEver; }
    bool WaitInterval() const { return FWaitInterval; }
    bool HasConnection() const { return false; }
    void* ActualDeviceHandle() const { return nullptr; }
    TVQ_Result RemoteLogin(int32_t userID, std::string& text);

    // Reports and commands
    void ExecuteGetReportItem(TGetReportItem& order);
    TVQ_Result GetToolsData(std::string& text);
    TVQ_Result SendCommand(std::string& cmd);
    uint32_t GetPendingCmdsCount();
    void SetCommandLimit(uint32_t limit) { FCommandLimit = limit; }
    void SetDecimalSeparator(char c);
    void SetQOR(int32_t mode);
    void SetSend7016(bool on) { FSend7016 = on; }
    void SetOpt7019(bool flag);
    void SetRawMode(bool flag) { FRawMode = flag; }
    bool RawMode() const { return FRawMode; }
    bool Opt7019() const { return FOpt7019; }

    // Device information
    uint8_t GetUserID();
    int32_t GetSerialNumber();
    int32_t GetFirmwareVersion();
    uint16_t GetHardFeature();
    int32_t GetDeviceStartState();
    bool IsFileDevice();
    uint8_t GetDeviceType();
    int32_t GetBufferAmount();
    void GetBufferAmounts(int32_t& count, int32_t& peak);
    int32_t GetTransmitBufferAmount();

    // Settings
    int32_t CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }
    void SetCalibFactorFloatToInt(int32_t value);
    // Capability-checked device settings: the export's integer result.
    int32_t SetQORCalibrationData(const std::string& text);
    int32_t ReadFHRData();
    int32_t SetFHRData(const std::string& text);
    TVQ_Result ConfigSimulatorChannel(int32_t channel, double base, double stdDev);

    // Logs and output path
    std::string SetDebug(bool on, const std::string& name);
    std::string SetDebugStream(bool on, const std::string& name);
    std::string GetDebugFilename();
    void SetReportLog(bool flag);
    void SetLowLevelLog(bool flag);
    void SetDebugDeleteNoError(bool flag);
    void SetDebugLogLimit(uint8_t type, int32_t size);
    const std::string& GetOutputPath() const { return FOutputPath; }
    std::string SetOutputPath(const std::string& path);

    // Recording and archive
    bool StartSaveBinaryData(const std::string& name);
    bool StopSaveBinaryData();
    bool StartSaveReportData(const std::string& name);
    bool StopSaveReportData();
    void EnableArchive(bool flag);
    void SetupArchive(const std::string& path, std::string& answer);

    // TCP server and TCP log
    bool StartTcpServer(uint16_t& port);
    int32_t StopTcpServer();
    std::string GetTcpServerError();
    void TcpReportLog(const std::string& text, int32_t logType);
    void TcpClearLogData(int32_t logType, int32_t code, int32_t subCode);
    void TcpSaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode);
    TVQ_Result SetTcpAppDataCallback(const TVQ_OnAppData& callback);
    TVQ_Result OpenTcpLog(std::string& ipPort, const std::string& mode, bool withTime, const std::string& time);
    void CloseTcpLog();
    TVQ_Result GetTcpLog(std::string& line);
    TVQ_Result TcpAppData(std::string& data);

private:
    const int32_t FIndex;
    TVQ_Event* const FReceiveEvent;
    const bool FResetEventFlag;
    std::atomic<bool> FRawMode{false};
    std::atomic<bool> FOpt7019{false};
    std::string FOutputPath;
    int32_t FLogIndex = -1;
    std::string FLogPrefix;
    int32_t FQORMode = 0;
    std::string FDeviceVersion;
    bool FDeleteNoError = false;
    bool FLowLevelLog = false;
    bool FReportLog = false;
    std::string FLastOpenError;
    TFormatSettings FFormatSettings;
    std::atomic<int32_t> FCalibFactorFloatToInt{1000};
    std::atomic<uint32_t> FCommandLimit{0};
    std::atomic<bool> FSend7016{false};
    bool FArchiveEnabled = false;
    bool FHasZUB2Prefix = false;
    bool FHasHostPrefix = false;
    bool FLoopForEver = false;
    bool FWaitInterval = false;
    std::string FArchivePath;
};

// One report order of the report exports: placed under the export lock, executed by
// the placing thread without it, collected under it again.
class TGetReportItem {
public:
    uint32_t ThreadID = 0;
    TSourceItem* Source = nullptr;
    int32_t SourceID = 0;
    std::atomic<int32_t> State{0}; // 0 new, 1 running, 2 done, 3 collected
    std::string Text;
    int64_t DeviceMs = 0;
    TVQ_Result Result = VQ_No_Err;
};
