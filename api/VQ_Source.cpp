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

// ---- command admission ---------------------------------------------------------------------

namespace {

constexpr uint8_t CPeerColdfire = 1;
constexpr uint8_t CPeerESP = 2;
constexpr uint8_t CTypeSerial = 0;
constexpr uint8_t CTypeBinFile = 4;
constexpr uint8_t CTypeTxtFile = 5;

bool InMemoryRange(uint32_t a) {
    return a <= 0x0007FFFFu || (a >= 0x20000000u && a <= 0x2000FFFFu) || (a >= 0x30000000u && a <= 0x3007FFFFu);
}

// Byte n (1-based) of the command; callers test the length first.
uint8_t B(std::string_view c, size_t n) { return uint8_t(c[n - 1]); }

// Bytes 3 to 6 as a big-endian number; callers test for length >= 6 first.
uint32_t Address(std::string_view c) {
    return uint32_t(B(c, 3)) << 24 | uint32_t(B(c, 4)) << 16 | uint32_t(B(c, 5)) << 8 | uint32_t(B(c, 6));
}

// Commands beginning with 0x85 (device tools). Sets minFirmware; returns acceptance.
bool Check85(std::string_view c, int32_t& minFirmware) {
    const size_t len = c.size();
    if (len < 2) return false;
    const uint8_t op = B(c, 2);
    auto between = [&](size_t lo, size_t hi) { return len >= lo && len <= hi; };
    switch (op) {
    case 0x10: case 0x11: case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x30: case 0x32: case 0x38: case 0x50: case 0x51: case 0x52: case 0x60:
        return len == 2;
    case 0x12: return len == 10;
    case 0x20: return between(7, 127) && InMemoryRange(Address(c));
    case 0x21: minFirmware = 19; return len == 14;
    case 0x22: minFirmware = 19; return between(3, 127);
    case 0x23:
        if (!between(7, 127)) return false;
        minFirmware = 62;
        return Address(c) <= 0x7FF || Address(c) == 0x7E000;
    case 0x39: return len == 6;
    case 0x3A: case 0x3B: case 0x3C: case 0x3D: return len == 10;
    case 0x3E: return between(10, 127);
    case 0x40: return len == 7 && B(c, 7) <= 0x80 && InMemoryRange(Address(c));
    case 0x41: minFirmware = 19; return len == 2;
    case 0x42: minFirmware = 45; return len == 3 && B(c, 3) == 1;
    case 0x43:
        if (len != 7) return false;
        minFirmware = 62;
        return B(c, 7) == 0x80 && Address(c) <= 0x7FF;
    case 0x44: minFirmware = 73; return len == 3;
    case 0x45: return len == 4;
    case 0x48: return len == 11 && B(c, 3) >= 1 && B(c, 3) <= 10;
    case 0x49: return len == 3 && B(c, 3) >= 1 && B(c, 3) <= 10;
    case 0x72: return len == 3;
    case 0x73: return len == 6 && Address(c) >= 0x30000000u && Address(c) <= 0x3007FFFFu;
    case 0x80: return len == 3;
    default: return false;
    }
}

} // namespace

bool CheckDeviceCommand(std::string_view c, const TCommandContext& ctx, std::string& reason, std::string& logLine) {
    reason = "Ignore unknown command";
    logLine.clear();
    int32_t minFirmware = 0;
    bool accepted = false;
    const size_t len = c.size();
    const bool esp = ctx.PeerType == CPeerESP;
    const bool bits0and13 = (ctx.HardFeature & 0x2001) == 0x2001;
    const bool bit2 = (ctx.HardFeature & 0x0004) != 0;
    if (len == 0) return false;

    if (B(c, 1) == 0x85) {
        if (ctx.DeviceType == CTypeSerial && ctx.PeerType == CPeerColdfire) {
            reason = "Serial connection: Command not supported";
            return false;
        }
        reason = "Ignore invalid command";
        accepted = Check85(c, minFirmware);
    } else {
        const uint8_t op = B(c, 1) & 0x7F;
        // Refusal for a failed length or byte test; peer, feature and mode failures keep "unknown".
        auto lengthTest = [&](bool ok) {
            if (!ok) reason = "Ignore invalid command";
            return ok;
        };
        auto espRefusal = [&] {
            reason = "ZUB2: Command not supported";
            logLine = ".SendCommand ZUB2: Command not supported";
            return false;
        };
        if (op <= 0x01 || op == 0x0A || op == 0x0F) {
            accepted = lengthTest(len == 1);
        } else if (op == 0x02 || op == 0x05) {
            accepted = esp ? espRefusal() : lengthTest(len == 1);
        } else if (op == 0x03) {
            accepted = esp ? espRefusal() : lengthTest(len == 2 && B(c, 2) >= 1 && B(c, 2) <= 4);
        } else if (op == 0x08 || op == 0x09 || (op >= 0x0B && op <= 0x0D) || (op >= 0x15 && op <= 0x1F) ||
                   op == 0x47) {
            accepted = bits0and13 && lengthTest(len == 1);
        } else if (op == 0x0E) {
            accepted = (bits0and13 || esp) && lengthTest(len == 1);
        } else if (op == 0x10) {
            size_t n = 0;
            if (ctx.HardFeature == 0 && (ctx.DeviceType == CTypeBinFile || ctx.DeviceType == CTypeTxtFile)) n = 4;
            else if (bit2) n = 4;
            else if (bits0and13) n = 1;
            accepted = n != 0 && lengthTest(len == n);
        } else if (op >= 0x11 && op <= 0x14) {
            accepted = (bit2 || bits0and13) && lengthTest(len == 1);
        } else if ((op >= 0x20 && op <= 0x2D) || (op >= 0x30 && op <= 0x3B) || (op >= 0x40 && op <= 0x45) ||
                   (op >= 0x50 && op <= 0x5F)) {
            accepted = lengthTest(len == 1);
        } else if (op == 0x3F) {
            accepted = lengthTest(len == 2 && B(c, 2) >= 0x0C && B(c, 2) <= 0x17);
        } else if (op == 0x46) {
            if (!ctx.RawMode) {
                reason = "Mode raw data not supported";
                logLine = ".SendCommand: Mode raw data not supported";
                accepted = false;
            } else {
                accepted = lengthTest(len == 1);
            }
        } else if (op == 0x60) {
            minFirmware = 114;
            accepted = esp && lengthTest(len == 5);
        }
    }
    if (minFirmware != 0 && ctx.FirmwareVersion != 0 && ctx.FirmwareVersion < minFirmware) {
        reason = "Command not supported, Firmware < " + std::to_string(minFirmware);
        return false;
    }
    return accepted;
}
