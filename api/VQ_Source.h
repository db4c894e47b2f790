// TSourceItem: the object behind one Source-ID. It owns the open connection (the
// report reader and through it the device), names its three logs, keeps the source's
// settings and recordings, reads and checks reports for the host and answers every
// per-source export.
//
// Threads: every method runs on a host thread under the export lock, except the
// report read (ExecuteGetReportItem and what it calls: GetReport, ProcessString, the
// report decoders' call-backs through IDecodeSink, WriteReportData, ArchiveReport),
// which runs on the reading host thread without it, and TcpReceiverReceived (a
// receiver thread).
//
// The read and the connection: the read holds FReadLock for its whole duration and
// works on its own reference to the reader. Opening and closing take FReadLock too
// (after the export lock; the read never takes the export lock), so they wait for a
// read in progress and never change the decoder state or free what the read uses.
// A fatal device result found by the read is not closed there: the read marks it and
// the export closes the connection under the export lock when it collects the order
// (FinishRead).
//
// Settings that the read consults while host exports may change them are atomics.
//
// The report-data recording (written by the read, started and stopped by host exports)
// and the TCP log ring (filled by a receiver thread, drained by host exports) are
// members with a lock each; both are taken after the export lock and FReadLock and
// before the log locks, and neither is held while the other is taken. The device
// choice (VQ_DeviceChoice) makes the devices; the source never names a device class.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "api/VQ_ReportRecording.h"
#include "api/VQ_TcpLogRing.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_CommandAdmission.h"
#include "devices/VQ_DecodeContext.h"
#include "devices/VQ_StoredForm.h"
#include "network/VQ_TcpReceiver.h"
#include "network/VQ_TcpServer.h"
#include "platform/Lock.h"

namespace vq {

class TGetReportItem;
class TVQ_ReportDevice;
class TVQ_BaseDevice;
class TVQ_DeviceInfo;
struct TVQ_DeviceKind;

// The device command that logs a user into a network device: 0x85 0x12 and eight bytes
// carrying the user id (combined with the login mask) and a random number, in the
// login byte order. Mask and order are settings (see LoadLoginSettings).
std::string BuildLoginCommand(int32_t userID, uint32_t random);
// Reads the login settings from the environment (VQ_LOGIN_MASK: hexadecimal 32-bit
// mask; VQ_LOGIN_ORDER: eight digits, a permutation of 0..7, where 0..3 are the
// masked user id bytes and 4..7 the random bytes, most significant first). Invalid
// values keep the built-in defaults. Called at load.
void LoadLoginSettings();

class TSourceItem final : public IDecodeSink {
public:
    TSourceItem(int32_t index, TVQ_Event* receiveEvent, bool resetEventFlag);
    ~TSourceItem();
    TSourceItem(const TSourceItem&) = delete;
    TSourceItem& operator=(const TSourceItem&) = delete;

    int32_t Index() const { return FIndex; }
    int32_t LogIndex() const override { return FLogIndex; }
    int32_t StreamLogIndex() const { return FLogIndex + 1; }
    int32_t StreamDbgLogIndex() const { return FLogIndex + 2; }
    const std::string& LogPrefix() const override { return FLogPrefix; }

    // ---- Connection (export lock) ----------------------------------------------------

    TVQ_Result SplitConnectionString(const std::string& conn, uint8_t& userID, std::string& port, std::string& baud);
    TVQ_Result OpenConnection(uint8_t userID, const std::string& port, const std::string& baud, bool blockingIO,
                              bool contextTool);
    void CloseConnection();
    // Ends the pause of a paced replay inside a read in progress, so that the read returns
    // at once (export lock).
    void CancelRead();
    const std::string& LastOpenError() const { return FLastOpenError; }
    bool HasConnection() const { return FActualDevice != nullptr; }
    // The open connection's reader (nullptr when closed).
    const std::shared_ptr<TVQ_ReportDevice>& ActualDevice() const { return FActualDevice; }
    // The reader as an opaque reference for the host.
    void* ActualDeviceHandle() const { return FActualDevice.get(); }
    // Makes an already opened device this source's connection, as a successful opening
    // does (for hosts of the library's units that bring their own device, and tests).
    void AttachDevice(std::shared_ptr<TVQ_BaseDevice> device);
    // A new description of the open device, or nullptr (logged).
    std::unique_ptr<TVQ_DeviceInfo> GetDeviceInfo();
    TVQ_Result RemoteLogin(int32_t userID, std::string& text);
    // The flags of the connection last opened.
    bool HasZUB2Prefix() const { return FFlags.HasZUB2Prefix; }
    bool HasHostPrefix() const { return FFlags.HasHostPrefix; }
    bool LoopForEver() const override { return FFlags.LoopForEver; }
    bool WaitInterval() const { return FFlags.WaitInterval; }

    // ---- Report read (reading thread, without the export lock) -----------------------

    // Runs one report order: state 1, the read, the result, state 2.
    void ExecuteGetReportItem(TGetReportItem& order);
    // Under the export lock, after the order was collected: closes the connection when
    // the read found a fatal device result.
    void FinishRead();
    TVQ_Result GetReport(std::string& line, int64_t& deviceMs) VQ_REQUIRES(FReadLock);
    TVQ_Result ProcessString(std::string& line);

    // ---- The report decoders' state and call-backs (reading thread) ------------------

    // The reader of the read in progress (or of the opening's user check).
    TVQ_ReportDevice* Reader() const { return FReadingReader; }
    // The decoders' state; the reading thread's (and the opening's, which excludes it).
    TDecodeState& DecodeState() { return FDecodeState; }
    // The decoders' state starts over (logged).
    void ResetPhaseData();
    void ReSync() override;
    void SetReferenceClockError(bool flag) override;
    void SetIsQORonly(bool flag) override;
    bool IsQORonly() const { return FIsQORonly; }
    char GetDecimalSeparator() const override { return FDecimalSeparator.load(std::memory_order_relaxed); }
    TFormatSettings GetFormatSettings() const override;
    int32_t GetQORMode() const override { return QORMode.load(std::memory_order_relaxed); }
    bool GetSend7016() const override { return Send7016.load(std::memory_order_relaxed); }
    bool GetRawMode() const override { return RawMode.load(std::memory_order_relaxed); }
    bool GetReportLog() const override { return ReportLog.load(std::memory_order_relaxed); }
    // Appends a decoded line to the report-data recording when one runs.
    void WriteReportData(std::string_view line) override;
    // Store a delivered report in the TCP server's archive when archiving is on: a
    // binary report, in the form the reader decodes it (TStoredForm) ...
    void ArchiveReport(std::string_view raw, TStoredForm form);
    // ... or a report line of a source whose lines arrive as text.
    void ArchiveTextLine(std::string_view line);
    // Hands a delivered line to the TCP server.
    void TcpTakeDllData(std::string_view line);

    // ---- Reports and commands (export lock) --------------------------------------------

    TVQ_Result GetToolsData(std::string& text);
    TVQ_Result SendCommand(std::string& cmd);
    uint32_t GetPendingCmdsCount();
    void SetCommandLimit(uint32_t limit) { FCommandLimit = limit; }
    void SetDecimalSeparator(char c);
    void SetQOR(int32_t mode);
    void SetSend7016(bool on) { Send7016 = on; }
    void SetOpt7019(bool flag);
    void SetRawMode(bool flag) { RawMode = flag; }

    // ---- Device information (export lock) --------------------------------------------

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

    // ---- Settings (export lock) ------------------------------------------------------

    int32_t GetCalibFactorFloatToInt() const override { return CalibFactorFloatToInt.load(std::memory_order_relaxed); }
    void SetCalibFactorFloatToInt(int32_t value);
    // Capability-checked device settings: the export's integer result (1, 0, 10, 12).
    int32_t SetQORCalibrationData(const std::string& text);
    int32_t ReadFHRData();
    int32_t SetFHRData(const std::string& text);
    TVQ_Result ConfigSimulatorChannel(int32_t channel, double base, double stdDev);

    // ---- Logs and output path (export lock) --------------------------------------------

    std::string SetDebug(bool on, const std::string& name);
    std::string SetDebugStream(bool on, const std::string& name);
    std::string GetDebugFilename();
    void SetReportLog(bool flag);
    void SetLowLevelLog(bool flag);
    void SetDebugDeleteNoError(bool flag);
    void SetDebugLogLimit(uint8_t type, int32_t size);
    std::string GetOutputPath() const { return FOutputPath; }
    std::string SetOutputPath(const std::string& path);

    // ---- Recording and archive (export lock) -----------------------------------------

    bool StartSaveBinaryData(const std::string& name);
    bool StopSaveBinaryData();
    bool StartSaveReportData(const std::string& name);
    bool StopSaveReportData();
    void EnableArchive(bool flag);
    void SetupArchive(const std::string& path, std::string& answer);

    // ---- TCP server and TCP log (export lock; TcpReceiverReceived: receiver thread) ---

    bool StartTcpServer(uint16_t& port);
    // 0 when there is no server or it stopped, 1 when stopping failed.
    int32_t StopTcpServer();
    std::string GetTcpServerError();
    void TcpReportLog(const std::string& text, int32_t logType);
    void TcpClearLogData(int32_t logType, int32_t code, int32_t subCode);
    void TcpSaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode);
    TVQ_Result SetTcpAppDataCallback(const TVQ_OnAppData& callback);
    TVQ_Result OpenTcpLog(std::string& ipPort, const std::string& mode, bool withTime, const std::string& time);
    void CloseTcpLog();
    TVQ_Result GetTcpLog(std::string& line);
    void TcpReceiverReceived(const std::string& line);
    TVQ_Result TcpAppData(std::string& data);

    // ---- Settings the report decoders read, and the read's own state ------------------
    // The atomics are settings that host exports change during a read; the rest belongs
    // to the reading thread (and to the opening, which excludes the read).

    std::atomic<bool> Send7016{false};
    std::atomic<int32_t> QORMode{0};
    std::atomic<int32_t> CalibFactorFloatToInt{1000};
    std::atomic<bool> RawMode{false};
    std::atomic<bool> ReportLog{false};
    std::atomic<bool> Opt7019{false};
    std::string DeviceVersion = "Device Version not received yet";
    std::string KeptReport;
    std::string KeptMessage;
    std::string LastErrorReport;
    TGetReportItem* CurrentOrder = nullptr;

private:
    TVQ_Result OpenDevice(uint8_t userID, const std::string& port, const std::string& baud, bool blockingIO,
                          bool contextTool, bool& endAtOnce) VQ_REQUIRES(FReadLock);
    void CloseConnectionLocked() VQ_REQUIRES(FReadLock);
    void SetActualDevice(std::shared_ptr<TVQ_BaseDevice> device, bool freeOld) VQ_REQUIRES(FReadLock);
    TVQ_Result CheckTooManyUsers(std::string& text) VQ_REQUIRES(FReadLock);
    std::string GetStreamLogHeader() const;
    TCommandContext CommandContext() const;
    int32_t CheckCapability(bool calibration);
    void SetHeaderVersionLine(const std::string& line);
    // The steps of GetReport.
    bool TakeAppData(std::string& line);
    TVQ_Result PendingDeviceError(TVQ_ReportDevice& reader, std::string& line);
    TVQ_Result ReadLine(TVQ_ReportDevice& reader, std::string& line);
    TVQ_Result ReadText();
    void BinaryLine(TVQ_Result result, const TVQ_DeviceKind& kind, const TDecodeContext& decode, std::string& line);
    void PaceReplay(TVQ_BaseDevice& device, uint8_t type, TVQ_Result result);
    void NoteDeliveredLine(const std::string& line, TVQ_BaseDevice& device);
    void KeepDataRateMessage(TVQ_BaseDevice& device);
    TDecodeContext DecodeContext(TVQ_ReportDevice& reader) { return TDecodeContext{FDecodeState, reader, *this}; }

    const int32_t FIndex;
    TVQ_Event* const FReceiveEvent;
    const bool FResetEventFlag;
    std::string FOutputPath;
    const int32_t FLogIndex; // the library log; the stream logs follow it
    const std::string FLogPrefix;
    bool FDeleteNoError = false;
    bool FLowLevelLog = false;
    std::string FLastOpenError;
    TDecodeState FDecodeState; // the report decoders' (reading thread)
    bool FIsQORonly = false; // reading thread
    std::atomic<char> FDecimalSeparator{'.'};
    std::atomic<uint32_t> FCommandLimit{0};
    std::atomic<bool> FArchiveEnabled{false}; // read by the reading thread
    std::string FArchivePath;
    // The flags of a connection string: those SplitConnectionString found (export lock)
    // become the connection's when OpenConnection holds FReadLock, so a running read
    // never sees them change under it.
    struct TConnectionFlags {
        bool HasZUB2Prefix = false;
        bool HasHostPrefix = false;
        bool LoopForEver = false;
        bool WaitInterval = false;
    };
    TConnectionFlags FSplitFlags; // export lock
    TConnectionFlags FFlags; // written under the export lock and FReadLock

    // The open connection. Changed only under the export lock with FReadLock held.
    // FFlags and FActualDevice are not annotated: written under both locks, they are read
    // under either (host exports under the export lock, the read under FReadLock), which
    // a single VQ_GUARDED_BY cannot say; the functions that change them require FReadLock.
    std::shared_ptr<TVQ_ReportDevice> FActualDevice;
    vq::platform::TMutex FReadLock;
    // Set by the read and by the opening's user check, both under FReadLock; not
    // annotated, because the decoders' call-backs read it through IDecodeSink, where the
    // analysis cannot see the read's lock.
    TVQ_ReportDevice* FReadingReader = nullptr;
    // Set by the read when a fatal device result asks for the connection to be closed.
    std::atomic<bool> FCloseRequested{false};

    // Report-data recording, written by the read and started and stopped by host
    // exports; it has its own lock.
    TVQ_ReportRecording FReportRecording{FLogIndex, FLogPrefix};

    // Working text of the read, kept to reuse its capacity (reading thread).
    std::string FReadText;

    // The TCP log ring of at most 10000 lines, filled by a receiver thread; it has its
    // own lock.
    TVQ_TcpLogRing FTcpLog;
    // The TCP log's receiver, from a successful OpenTcpLog to CloseTcpLog (export lock);
    // its callback fills FTcpLog, so it goes before the ring.
    std::unique_ptr<TVQ_TcpReceiver> FTcpReceiver;

    // The TCP server: created by the first StartTcpServer (export lock) and kept until
    // the source goes; the reading thread reaches it through FTcpServerRead, which is
    // set once. Declared last, so it stops (and joins its threads) first.
    std::unique_ptr<TVQ_TcpServer> FTcpServer;
    std::atomic<TVQ_TcpServer*> FTcpServerRead{nullptr};
};

// One report order of the report exports: placed under the export lock, executed by
// the placing thread without it, collected under it again. State is atomic; the other
// fields are written by the placing thread only while it owns the order.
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

} // namespace vq
