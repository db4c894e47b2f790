#include "api/VQ_Source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

const char* BoolText(bool b) { return b ? "True" : "False"; }

std::string UpperCase(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string LibraryLogHeaderLine(bool reportLog, bool lowLevelLog) {
    std::string s = "VQ-DLL Version: ";
    s += CVQ_DllVersion;
    s += ", ReportLog=";
    s += BoolText(reportLog);
    s += ", LowLevelLog=";
    s += BoolText(lowLevelLog);
    return s;
}

// Creates and removes a uniquely named file in dir; true when both worked.
bool ProbeWritable(const std::string& dir, std::string& error) {
    std::random_device rd;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string probe = dir + ".vq_probe_" + std::to_string(getpid()) + "_" + std::to_string(rd());
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return false;
        }
        ::close(fd);
        if (::unlink(probe.c_str()) != 0) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    error = "no unique probe name";
    return false;
}

} // namespace

TSourceItem::TSourceItem(int32_t index, TVQ_Event* receiveEvent, bool resetEventFlag)
    : FIndex(index), FReceiveEvent(receiveEvent), FResetEventFlag(resetEventFlag) {
    FDeviceVersion = "Device Version not received yet";
    FLogIndex = CreateLogger();
    CreateLogger();
    CreateLogger();
    LogSetLimit(StreamLogIndex(), logCreateNew, 0);
    LogSetLimit(StreamDbgLogIndex(), logCreateNew, 0);
    FLogPrefix = "TSourceItem[" + std::to_string(index) + "]";
    LogSetHeader(FLogIndex, {LibraryLogHeaderLine(false, false), std::string()});
    LogSetHeader(StreamLogIndex(), {LibraryLogHeaderLine(false, false), std::string(), std::string()});
    FFormatSettings = DefaultFormatSettings();
    FOutputPath = DefaultOutputPath();
    LogSetRingEnabled(FLogIndex, true);
    LogSetPath(FLogIndex, FOutputPath);
}

TSourceItem::~TSourceItem() { StopSaveReportData(); }

// ---- connection (device layer pending) ---------------------------------------------

TVQ_Result TSourceItem::SplitConnectionString(const std::string& conn, uint8_t& userID, std::string& port,
                                              std::string& baud) {
    std::string text(Trim(conn));
    port.clear();
    baud.clear();
    FHasZUB2Prefix = text.rfind("ZUB2:/", 0) == 0;
    if (FHasZUB2Prefix) text.erase(0, 6);
    FHasHostPrefix = text.rfind("HOST:/", 0) == 0;
    if (FHasHostPrefix) text.erase(0, 6);

    userID = 255;
    if (size_t at = UpperCase(text).find("USERID="); at != std::string::npos) {
        text.erase(at, 7);
        size_t end = at;
        unsigned value = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            value = (value * 10 + unsigned(text[end] - '0')) % 256; // modulo 256 while parsing: never overflows
            ++end;
        }
        if (end == at) {
            LogException(FLogIndex, FLogPrefix + ".SplitConnectionString extract UserID failed", "EConvertError",
                         "'' is not a valid integer value");
        } else {
            text.erase(at, end - at);
            if (value < 1 || value > 4) {
                LogError(FLogIndex, FLogPrefix + ".SplitConnectionString: invalid UserID " + std::to_string(value));
                value = 255;
            }
            userID = uint8_t(value);
        }
        text = std::string(Trim(text));
    }

    auto takeFlag = [&](std::string_view flag) {
        size_t at = UpperCase(text).find(flag);
        if (at == std::string::npos) return false;
        text.erase(at, flag.size());
        return true;
    };
    FLoopForEver = takeFlag(" LOOP_FOR_EVER");
    if (FLoopForEver) LogWriteLn(FLogIndex, FLogPrefix + ".SplitConnectionString: LOOP FOR EVER");
    FWaitInterval = takeFlag(" WAIT_INTERVAL");
    if (FWaitInterval) LogWriteLn(FLogIndex, FLogPrefix + ".SplitConnectionString: WAIT INTERVALL");
    text = std::string(Trim(text));

    const size_t colon = text.rfind(':');
    if (colon == 1 && FileExists(text)) {
        port = text;
        LogWriteLn(FLogIndex, FLogPrefix + ".SplitConnectionString: FileExists " + text);
    } else if (colon == std::string::npos) {
        port = text;
    } else if (colon == 0) {
        return VQ_Err_BadFormat;
    } else {
        port = text.substr(0, colon);
        baud = text.substr(colon + 1);
    }
    return VQ_No_Err;
}

TVQ_Result TSourceItem::OpenConnection(uint8_t, const std::string& port, const std::string&, bool, bool) {
    FLastOpenError = "VQ Device " + port + " not found";
    return VQ_DeviceNotFound;
}

void TSourceItem::CloseConnection() {}

TVQ_Result TSourceItem::RemoteLogin(int32_t, std::string& text) {
    text = "No connection, Command ignored";
    return VQ_CmdIgnored;
}

// ---- reports and commands -----------------------------------------------------------

void TSourceItem::ExecuteGetReportItem(TGetReportItem& order) {
    order.State.store(1);
    order.Text.clear();
    order.Result = VQ_DeviceNotConnected;
    order.Text = "No connection";
    order.State.store(2);
}

TVQ_Result TSourceItem::GetToolsData(std::string& text) {
    text = "No connection";
    return VQ_DeviceNotConnected;
}

TVQ_Result TSourceItem::SendCommand(std::string& cmd) {
    cmd = "No connection, Command ignored: " + StrToHex(cmd);
    LogError(FLogIndex, FLogPrefix + ".SendCommand " + cmd);
    return VQ_CmdIgnored;
}

uint32_t TSourceItem::GetPendingCmdsCount() { return 0; }

void TSourceItem::SetDecimalSeparator(char c) {
    if (c != '.' && c != ',') return;
    if (FFormatSettings.DecimalSeparator == c) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetDecimalSeparator " + std::string(1, c));
    FFormatSettings.DecimalSeparator = c;
    FFormatSettings.ThousandSeparator = c == '.' ? ',' : '.';
}

void TSourceItem::SetQOR(int32_t mode) {
    if (mode >= 0 && mode <= 2) FQORMode = mode;
}

void TSourceItem::SetOpt7019(bool flag) {
    LogWriteLn(FLogIndex, FLogPrefix + ".SetOpt7019=" + BoolText(flag));
    FOpt7019 = flag;
}

// ---- device information ---------------------------------------------------------------

uint8_t TSourceItem::GetUserID() { return 255; }
int32_t TSourceItem::GetSerialNumber() { return -1; }
int32_t TSourceItem::GetFirmwareVersion() { return -1; }
uint16_t TSourceItem::GetHardFeature() { return 0; }
int32_t TSourceItem::GetDeviceStartState() { return 0; }
bool TSourceItem::IsFileDevice() { return false; }
uint8_t TSourceItem::GetDeviceType() { return 255; }
int32_t TSourceItem::GetBufferAmount() { return 0; }
void TSourceItem::GetBufferAmounts(int32_t& count, int32_t& peak) {
    count = 0;
    peak = 0;
}
int32_t TSourceItem::GetTransmitBufferAmount() { return 0; }

// ---- settings ---------------------------------------------------------------------------

void TSourceItem::SetCalibFactorFloatToInt(int32_t value) {
    if (value < 1) {
        LogError(FLogIndex, FLogPrefix + ".SetCalibFactorFloatToInt invalid " + std::to_string(value));
        return;
    }
    int32_t old = FCalibFactorFloatToInt;
    if (old == value) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetCalibFactorFloatToInt old=" + std::to_string(old) +
                              ", new=" + std::to_string(value));
    FCalibFactorFloatToInt = value;
}

int32_t TSourceItem::SetQORCalibrationData(const std::string&) { return ApiCode::InvalidSource; }
int32_t TSourceItem::ReadFHRData() { return ApiCode::InvalidSource; }
int32_t TSourceItem::SetFHRData(const std::string&) { return ApiCode::InvalidSource; }

TVQ_Result TSourceItem::ConfigSimulatorChannel(int32_t, double, double) {
    LogError(FLogIndex, "TSourceItem.ConfigSimulatorChannel: no simul device");
    return VQ_DeviceNotFound;
}

// ---- logs and output path ----------------------------------------------------------------

std::string TSourceItem::SetDebug(bool on, const std::string& name) {
    LogOpen(FLogIndex, on ? FOutputPath + "VQ_DLL_LOG_" + name + ".txt" : std::string());
    return LogGetLastError(FLogIndex);
}

std::string TSourceItem::SetDebugStream(bool on, const std::string& name) {
    if (on) {
        LogOpen(StreamLogIndex(), FOutputPath + "VQ_Stream_LOG_" + name + ".txt");
        LogSetHeaderLine(StreamLogIndex(), 2, std::string());
        LogOpen(StreamDbgLogIndex(), FOutputPath + "VQ_StreamDbg_LOG_" + name + ".txt");
    } else {
        LogOpen(StreamLogIndex(), std::string());
        LogOpen(StreamDbgLogIndex(), std::string());
    }
    return LogGetLastError(StreamLogIndex());
}

std::string TSourceItem::GetDebugFilename() { return LogGetFileName(FLogIndex); }

void TSourceItem::SetReportLog(bool flag) {
    if (flag == FReportLog) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetReportLog=" + BoolText(flag));
    FReportLog = flag;
}

void TSourceItem::SetLowLevelLog(bool flag) {
    if (flag == FLowLevelLog) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetLowLevelLog=" + BoolText(flag));
    FLowLevelLog = flag;
}

void TSourceItem::SetDebugDeleteNoError(bool flag) {
    FDeleteNoError = flag;
    LogSetDeleteNoError(FLogIndex, flag);
}

void TSourceItem::SetDebugLogLimit(uint8_t type, int32_t size) {
    LogSetLimit(FLogIndex, TLogLimitType(type), uint32_t(size));
}

std::string TSourceItem::SetOutputPath(const std::string& path) {
    std::string dir = path;
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    if (dir.empty()) {
        LogError(FLogIndex, FLogPrefix + ".SetOutputPath: path invalid " + path);
        return "Invalid path: " + path;
    }
    dir += '/';
    try {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string error;
        if (!ProbeWritable(dir, error)) {
            LogError(FLogIndex, FLogPrefix + ".SetOutputPath: path invalid " + dir);
            return "Invalid path: " + dir;
        }
        FOutputPath = dir;
        LogSetPath(FLogIndex, dir);
        return std::string();
    } catch (const std::exception& e) {
        LogException(FLogIndex, FLogPrefix + ".SetOutputPath(" + dir + ") failed", e);
        return "Invalid path(" + dir + "): " + e.what();
    }
}

// ---- recording and archive -----------------------------------------------------------------

bool TSourceItem::StartSaveBinaryData(const std::string&) { return false; }
bool TSourceItem::StopSaveBinaryData() { return false; }
bool TSourceItem::StartSaveReportData(const std::string&) { return false; }
bool TSourceItem::StopSaveReportData() { return false; }

void TSourceItem::EnableArchive(bool flag) { FArchiveEnabled = flag; }

void TSourceItem::SetupArchive(const std::string& path, std::string& answer) {
    FArchivePath = path;
    answer.clear();
}

// ---- TCP server and TCP log ------------------------------------------------------------------

bool TSourceItem::StartTcpServer(uint16_t&) { return false; }
int32_t TSourceItem::StopTcpServer() { return 0; }
std::string TSourceItem::GetTcpServerError() { return std::string(); }
void TSourceItem::TcpReportLog(const std::string&, int32_t) {}
void TSourceItem::TcpClearLogData(int32_t, int32_t, int32_t) {}
void TSourceItem::TcpSaveLogData(const std::string&, int32_t, int32_t, int32_t) {}
TVQ_Result TSourceItem::SetTcpAppDataCallback(const TVQ_OnAppData&) { return VQ_Err_ServerDown; }

TVQ_Result TSourceItem::OpenTcpLog(std::string& ipPort, const std::string&, bool, const std::string&) {
    ipPort = "No TCP receiver available";
    return VQ_Err_ServerDown;
}

void TSourceItem::CloseTcpLog() {}

TVQ_Result TSourceItem::GetTcpLog(std::string& line) {
    line.clear();
    return VQ_No_Err;
}

TVQ_Result TSourceItem::TcpAppData(std::string& data) {
    data = "No TCP-Server connection";
    return VQ_Err_ServerDown;
}
