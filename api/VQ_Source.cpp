/*
 * Implements one data source of the library: it splits a connection string, chooses and opens a
 * device, turns the device's reports into host lines, and sends commands, and it also manages the
 * source's logs, recordings, archive, TCP server and TCP log receiver. SplitConnectionString fills
 * FSplitFlags, and OpenConnection copies them into FFlags, so a split must come before the open it
 * configures. A read runs GetReport, then either TakeAppData or ReadLine, then ReadText, then
 * ProcessString, and finally the reader's GetReport. Delivered lines are then noted, archived and
 * handed to the TCP server. Reads, opens and closes serialise on FReadLock, and FReadingReader is
 * set only while a read or the user-slot check runs.
 */
#include "api/VQ_Source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "api/VQ_DeviceChoice.h"
#include "core/App_Files.h"
#include "core/App_Helpers.h"
#include "core/VQ_DeviceInfoList.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_Header.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_ReportProcessing.h"

namespace vq {

namespace {

// Lowers only ASCII 'A' to 'Z' and leaves every other byte as it is. The result is used for a
// case-blind search for the refusal text in CheckTooManyUsers.
std::string LowerCase(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return u;
}

// Builds the first header line of the library logs, with each flag rendered by BoolToStr. The
// constructor passes false for both flags.
std::string LibraryLogHeaderLine(bool reportLog, bool lowLevelLog) {
    std::string s = "VQ-DLL Version: ";
    s += CVQ_DllVersion;
    s += ", ReportLog=";
    s += BoolToStr(reportLog);
    s += ", LowLevelLog=";
    s += BoolToStr(lowLevelLog);
    return s;
}

// Creates and removes a uniquely named file in dir; true when both worked. Never
// touches a file of the user's: the name is new and created exclusively.
bool ProbeWritable(const std::string& dir) {
    // The process id and a random number together make the probe name, so two processes probing
    // the same folder pick different names.
    std::random_device rd;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // dir must already end with a separator, because the name is appended directly;
        // SetOutputPath appends '/' before it calls this.
        std::string probe = dir + ".vq_probe_" + std::to_string(getpid()) + "_" + std::to_string(rd());
        // Because of O_EXCL, the open fails with EEXIST when the name exists in any form, so an
        // existing file is never opened or truncated.
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A name clash draws a new random name, up to 8 attempts in all. Any other error means
            // the folder cannot be written.
            if (errno == EEXIST) continue;
            return false;
        }
        ::close(fd);
        // The folder counts as writable only if the probe can also be removed again.
        return ::unlink(probe.c_str()) == 0;
    }
    // All 8 drawn names already existed, which is reported as not writable.
    return false;
}

// Login settings: a mask for the user id and the byte order of the eight login bytes.
constexpr uint32_t CDefaultLoginMask = 0x5A17C3E9u;
// Atomic, so LoadLoginSettings can replace it while BuildLoginCommand reads it; the default holds
// until then.
std::atomic<uint32_t> GLoginMask{CDefaultLoginMask};
// Entry i is the index of the login byte placed at command position i. Indices 0 to 3 are the
// masked user id bytes and 4 to 7 the random bytes, so the default interleaves the two groups.
std::array<std::atomic<uint8_t>, 8> GLoginOrder = {0, 4, 1, 5, 2, 6, 3, 7};

// Returns a uniform value in 0 to 2147483646 from getrandom. A short read or EINTR draws again.
uint32_t RandomLoginNumber() {
    uint32_t r = 0;
    for (;;) {
        if (getrandom(&r, sizeof r, 0) == ssize_t(sizeof r)) {
            // Clearing the top bit gives 0 to 2147483647. The single value 2147483647 is redrawn,
            // so exactly 2147483647 equally likely values remain.
            r &= 0x7FFFFFFFu;
            if (r < 2147483647u) return r; // 0 .. 2147483646
        } else if (errno != EINTR) {
            // If getrandom fails with any error other than EINTR, std::random_device takes over,
            // and the modulo keeps the result inside the same range.
            std::random_device rd;
            return uint32_t(rd()) % 2147483647u;
        }
    }
}

} // namespace

// ---- login ------------------------------------------------------------------------------

void LoadLoginSettings() {
    // VQ_LOGIN_MASK holds a hexadecimal mask. If it is absent or empty, the mask stays as it is.
    if (const char* m = std::getenv("VQ_LOGIN_MASK"); m && *m) {
        char* end = nullptr;
        errno = 0;
        // strtoul with base 16 also accepts an optional "0x" prefix.
        unsigned long v = std::strtoul(m, &end, 16);
        // The value is taken only when the whole string parsed without a range error and fits 32
        // bits, since unsigned long may be wider. For example, "1F" gives 0x1F, while "1G" is
        // rejected because end stops at 'G'.
        if (errno == 0 && end && *end == '\0' && v <= 0xFFFFFFFFul) GLoginMask = uint32_t(v);
    }
    // VQ_LOGIN_ORDER must be exactly eight characters; any other length leaves the order
    // unchanged.
    if (const char* o = std::getenv("VQ_LOGIN_ORDER"); o && std::strlen(o) == 8) {
        std::array<uint8_t, 8> order{};
        unsigned seen = 0;
        bool ok = true;
        for (size_t i = 0; i < 8; ++i) {
            if (o[i] < '0' || o[i] > '7') ok = false;
            else {
                order[i] = uint8_t(o[i] - '0');
                // seen gets one bit per digit used, and it reaches 0xFF only when each of 0 to 7
                // appears exactly once. For example, "01234567" is accepted, but "00234567" lacks
                // bit 1, so the old order stays.
                seen |= 1u << order[i];
            }
        }
        if (ok && seen == 0xFF)
            for (size_t i = 0; i < 8; ++i) GLoginOrder[i] = order[i];
    }
}

// Builds a 10-byte login command: a fixed two-byte prefix, then the masked user id and the random
// number, each big-endian, permuted by GLoginOrder. For example, masked value 0x00000001 and
// random 0x01020304 give the bytes 00 00 00 01 01 02 03 04, which the default order emits as 00 01
// 00 02 00 03 01 04.
std::string BuildLoginCommand(int32_t userID, uint32_t random) {
    // A negative userID is converted to its unsigned two's-complement bit pattern before the XOR.
    const uint32_t masked = uint32_t(userID) ^ GLoginMask.load();
    const uint8_t bytes[8] = {uint8_t(masked >> 24), uint8_t(masked >> 16), uint8_t(masked >> 8), uint8_t(masked),
                              uint8_t(random >> 24), uint8_t(random >> 16), uint8_t(random >> 8), uint8_t(random)};
    std::string cmd = {char(0x85), char(0x12)};
    for (size_t i = 0; i < 8; ++i) cmd.push_back(char(bytes[GLoginOrder[i].load()]));
    return cmd;
}

// ---- creation -----------------------------------------------------------------------------

TSourceItem::TSourceItem(int32_t index, TVQ_Event* receiveEvent, bool resetEventFlag)
    : FIndex(index), FReceiveEvent(receiveEvent), FResetEventFlag(resetEventFlag), FLogIndex(CreateLogger()),
      FLogPrefix("TSourceItem[" + std::to_string(index) + "]") {
    // The three CreateLogger calls, counting the one in the initialiser list, must stay in this
    // order, because StreamLogIndex and StreamDbgLogIndex count on consecutive indices.
    CreateLogger(); // the stream log, FLogIndex + 1
    CreateLogger(); // the stream debug log, FLogIndex + 2
    // Both stream logs get the logCreateNew limit with a size of 0.
    LogSetLimit(StreamLogIndex(), logCreateNew, 0);
    LogSetLimit(StreamDbgLogIndex(), logCreateNew, 0);
    LogSetHeader(FLogIndex, {LibraryLogHeaderLine(false, false), std::string()});
    LogSetHeader(StreamLogIndex(), {LibraryLogHeaderLine(false, false), std::string(), std::string()});
    // The separator is seeded from the default format settings. Later, SetDecimalSeparator accepts
    // only '.' or ','.
    FDecimalSeparator = DefaultFormatSettings().DecimalSeparator;
    FOutputPath = DefaultOutputPath();
    // The ring and the output path are set on the main log only; the stream logs take FOutputPath
    // when SetDebugStream opens them.
    LogSetRingEnabled(FLogIndex, true);
    LogSetPath(FLogIndex, FOutputPath);
}

TSourceItem::~TSourceItem() {
    // A running report recording is closed first. If none runs, Stop returns false, which is
    // ignored here.
    StopSaveReportData();
    // An open connection is the host's to close before unloading: it is not closed here
    // (no device command, no closing line), but the device's threads end and its files
    // are released before the library's code goes away; then it is freed.
    if (FActualDevice) {
        try {
            // Any exception from ReleaseForUnload is swallowed, and the reader is then freed with
            // the source.
            FActualDevice->Device().ReleaseForUnload();
        } catch (...) {
            // Nothing may leave a destructor.
        }
    }
}

// Builds the format settings handed to a device. The thousands separator is the other of the two
// characters: ',' as the decimal separator gives '.', and anything else gives ','.
TFormatSettings TSourceItem::GetFormatSettings() const {
    TFormatSettings fs;
    fs.DecimalSeparator = FDecimalSeparator.load(std::memory_order_relaxed);
    fs.ThousandSeparator = fs.DecimalSeparator == ',' ? '.' : ',';
    return fs;
}

// ---- connection string ----------------------------------------------------------------------

TVQ_Result TSourceItem::SplitConnectionString(const std::string& conn, uint8_t& userID, std::string& port,
                                              std::string& baud) {
    // After trimming, the optional prefixes are stripped in a fixed order, "ZUB2:/" first and then
    // "HOST:/". So "HOST:/ZUB2:/COM1" sets only HasHostPrefix and leaves "ZUB2:/COM1".
    std::string text(Trim(conn));
    port.clear();
    baud.clear();
    // The results go into FSplitFlags, which are reset on every call; OpenConnection later copies
    // them into FFlags.
    TConnectionFlags& flags = FSplitFlags;
    flags = TConnectionFlags{};
    // rfind with position 0 is a case-sensitive prefix test, unlike the case-blind search for the
    // USERID key.
    flags.HasZUB2Prefix = text.rfind("ZUB2:/", 0) == 0;
    if (flags.HasZUB2Prefix) text.erase(0, 6);
    flags.HasHostPrefix = text.rfind("HOST:/", 0) == 0;
    if (flags.HasHostPrefix) text.erase(0, 6);

    // 255 stands for "no user id". It is kept when the key is absent, has no digits or is out of
    // range.
    userID = 255;
    // The key is found case-blind in an upper-cased copy, and that offset is then used to erase it
    // from text.
    if (size_t at = UpperCase(text).find("USERID="); at != std::string::npos) {
        text.erase(at, 7);
        size_t end = at;
        unsigned value = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            // For example, "USERID=258" builds 2, 25 and then 258 % 256 = 2, so it is accepted as
            // user 2.
            value = (value * 10 + unsigned(text[end] - '0')) % 256; // modulo 256 while parsing: never overflows
            ++end;
        }
        // If no digits follow the key, the exception is logged and userID stays 255. The key
        // itself has already been erased.
        if (end == at) {
            LogException(FLogIndex, FLogPrefix + ".SplitConnectionString extract UserID failed", "EConvertError",
                         "'' is not a valid integer value");
        } else {
            text.erase(at, end - at);
            // Only 1 to 4 are accepted. For example, "USERID=7" logs an error and yields 255,
            // while its digits are still removed from the text.
            if (value < 1 || value > 4) {
                LogError(FLogIndex, FLogPrefix + ".SplitConnectionString: invalid UserID " + std::to_string(value));
                value = 255;
            }
            userID = uint8_t(value);
        }
        text = std::string(Trim(text));
    }

    // takeFlag removes the first case-blind match and reports whether one was found. Each flag
    // starts with a blank, so for example "COM1:9600 LOOP_FOR_EVER" sets LoopForEver and leaves
    // "COM1:9600".
    auto takeFlag = [&](std::string_view flag) {
        size_t at = UpperCase(text).find(flag);
        if (at == std::string::npos) return false;
        text.erase(at, flag.size());
        return true;
    };
    flags.LoopForEver = takeFlag(" LOOP_FOR_EVER");
    if (flags.LoopForEver) LogWriteLn(FLogIndex, FLogPrefix + ".SplitConnectionString: LOOP FOR EVER");
    flags.WaitInterval = takeFlag(" WAIT_INTERVAL");
    if (flags.WaitInterval) LogWriteLn(FLogIndex, FLogPrefix + ".SplitConnectionString: WAIT INTERVALL");
    text = std::string(Trim(text));

    // The last colon separates port from baud rate, so "COM1:9600" gives port "COM1" and baud
    // "9600". With no colon, the whole text is the port and baud stays empty. A leading colon is a
    // format error. A colon at index 1 in the name of an existing file keeps the whole text as the
    // port.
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

// ---- opening and closing -------------------------------------------------------------------

TVQ_Result TSourceItem::OpenConnection(uint8_t userID, const std::string& port, const std::string& baud,
                                       bool blockingIO, bool contextTool) {
    // FReadLock is held through the whole open, so no read runs against half-set flags or decode
    // state.
    vq::platform::TLockGuard read(FReadLock);
    // The flags from the latest SplitConnectionString call apply to this connection.
    FFlags = FSplitFlags;
    FDecodeState.ignoreDataPerSecondCounter = 0;
    FDecodeState.dataCounter = 0;
    FDecodeState.First7900Received = false;
    FLastOpenError.clear();
    bool endAtOnce = false;
    TVQ_Result result = OpenDevice(userID, port, baud, blockingIO, contextTool, endAtOnce);
    // endAtOnce skips ResetPhaseData and the END log line; every other outcome, successful or not,
    // resets the phase data.
    if (endAtOnce) return result; // a connection string that failed its checks
    ResetPhaseData();
    LogWriteLn(FLogIndex, FLogPrefix + ".OpenConnection END");
    return result;
}

TVQ_Result TSourceItem::OpenDevice(uint8_t userID, const std::string& port, const std::string& baud, bool blockingIO,
                                   bool contextTool, bool& endAtOnce) {
    // Collects the source's identity, event and flags into a request, and ChooseDevice picks the
    // device kind from it.
    TDeviceRequest request;
    request.LogIndex = FLogIndex;
    request.Index = FIndex;
    request.ReceiveEvent = FReceiveEvent;
    request.ResetEventFlag = FResetEventFlag;
    request.LogPrefix = FLogPrefix;
    request.Port = port;
    request.Baud = baud;
    request.HasHostPrefix = FFlags.HasHostPrefix;
    request.LoopForEver = FFlags.LoopForEver;
    TDeviceChoice choice = ChooseDevice(request);
    // If no device was chosen, the choice's error text, result and endAtOnce flag are passed on
    // unchanged.
    if (!choice.Device) {
        FLastOpenError = std::move(choice.ErrorText);
        endAtOnce = choice.EndAtOnce;
        return choice.Result;
    }
    std::shared_ptr<TVQ_BaseDevice> device = std::move(choice.Device);

    // Open the chosen device.
    device->SetLowLevelLog(FLowLevelLog);
    const TVQ_DeviceKind& kind = DeviceKind(device->DeviceType());
    // Blocking IO and the context tool apply only to kinds that take host IO, and the user id only
    // to kinds that take one.
    if (kind.TakesHostIO) {
        device->SetBlockingIO(blockingIO);
        if (contextTool) device->SetContextTool(true);
    }
    if (kind.TakesUserID) device->SetUserID(userID);
    std::string errorText;
    bool opened = false;
    // An exception from OpenPort is treated as a failed open, and its message becomes the error
    // text.
    try {
        opened = device->OpenPort(errorText);
    } catch (const std::exception& e) {
        LogException(FLogIndex, FLogPrefix + ".OpenConnection OpenPort failed", e);
        errorText = e.what();
    }
    if (!opened) {
        TVQ_Result r = device->GetDeviceError();
        // A failed opening is never reported as success.
        if (r == VQ_No_Err || r == VQ_No_Err_ASCII || r == VQ_No_Err_Recovered) r = VQ_DeviceNotConnected;
        // Text from OpenPort or from the exception takes precedence over the device's own last
        // error.
        FLastOpenError = errorText.empty() ? device->GetLastError() : errorText;
        return r;
    }
    // The device is installed before the user-slot check, because CheckTooManyUsers reads through
    // FActualDevice. If the check refuses, the device is dropped and freed.
    SetActualDevice(device, false);
    if (kind.ChecksUserSlots) {
        TVQ_Result r = CheckTooManyUsers(FLastOpenError);
        if (r != VQ_No_Err) {
            LogError(FLogIndex, FLogPrefix + ".OpenConnection failed " + std::string(ResultToStr(r)));
            SetActualDevice(nullptr, true);
            return r;
        }
    }
    return VQ_No_Err;
}

// Installs a device that was opened elsewhere, after closing any current connection. It neither
// calls OpenPort nor runs the user-slot check.
void TSourceItem::AttachDevice(std::shared_ptr<TVQ_BaseDevice> device) {
    vq::platform::TLockGuard read(FReadLock);
    CloseConnectionLocked();
    SetActualDevice(std::move(device), false);
    ResetPhaseData();
}

// Cancel is reached without FReadLock, so a close can interrupt a read that holds that lock.
void TSourceItem::CancelRead() {
    // FActualDevice changes only under the export lock, which the caller holds.
    if (FActualDevice) FActualDevice->Device().Cancel();
}

// Cancel must come before the lock is taken; otherwise the close would wait for the paced read to
// finish.
void TSourceItem::CloseConnection() {
    // A paced replay may be pausing inside a read: end the pause, so that the read
    // finishes at once and the close does not wait for it.
    CancelRead();
    vq::platform::TLockGuard read(FReadLock);
    CloseConnectionLocked();
}

void TSourceItem::CloseConnectionLocked() {
    // With no device there is nothing to close, and nothing is logged.
    if (!FActualDevice) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".CloseConnection");
    try {
        // An exception from ClosePort is only logged; the device is still dropped and freed below.
        FActualDevice->Device().ClosePort();
    } catch (const std::exception& e) {
        LogException(FLogIndex, FLogPrefix + ".CloseConnection FActualDevice.Device.ClosePort failed", e);
    }
    SetActualDevice(nullptr, true);
}

// Replaces the current reader; freeOld decides whether the old device is passed to ReleaseDevice.
// A new reader gets the source's current settings (low-level log, report log, format, calibration
// factor, Opt7019 and stream log header), so settings made while no device is open still reach the
// next one.
void TSourceItem::SetActualDevice(std::shared_ptr<TVQ_BaseDevice> device, bool freeOld) {
    // With no old and no new device, there is nothing to do and nothing to log.
    if (!device && !FActualDevice) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetActualDevice " + (device ? device->ToString() : std::string("nil")));
    if (FActualDevice) {
        // The old device's shared pointer is taken before the reader is reset, which keeps the
        // device alive until ReleaseDevice.
        std::shared_ptr<TVQ_BaseDevice> old = FActualDevice->DevicePtr();
        FActualDevice.reset();
        if (freeOld && old) {
            LogWriteLn(FLogIndex, FLogPrefix + ".SetActualDevice free old device=" + old->ToString());
            ReleaseDevice(old.get());
        }
    }
    if (!device) return;
    device->SetLowLevelLog(FLowLevelLog);
    FActualDevice = TVQ_ReportDevice::Create(device);
    FActualDevice->ReportLog = ReportLog.load();
    device->SetFormatSettings(GetFormatSettings());
    device->SetCalibFactorFloatToInt(CalibFactorFloatToInt.load());
    device->SetOpt7019(Opt7019.load());
    LogSetHeaderLine(StreamLogIndex(), 2, GetStreamLogHeader());
}

// The column header of the stream log depends on the peer type; any other peer, or no device,
// gives an empty line.
std::string TSourceItem::GetStreamLogHeader() const {
    if (!FActualDevice) return std::string();
    switch (FActualDevice->Device().PeerType()) {
        case ptColdfire: return "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
        case ptESP: return "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
        default: return std::string();
    }
}

// Reads the first reports after an open and looks for a "too many users" refusal. It tries 3 times
// with blocking IO and 100 times otherwise, waiting up to 100 ms on the receive event, or 1 ms,
// between empty reads. The first ordinary line is kept in KeptReport, so the host's next read gets
// it first.
TVQ_Result TSourceItem::CheckTooManyUsers(std::string& text) {
    KeptReport.clear();
    text.clear();
    if (!FActualDevice) return VQ_No_Err;
    TVQ_ReportDevice& reader = *FActualDevice;
    TVQ_BaseDevice& device = reader.Device();
    // ProcessString reads through FReadingReader, so it is set for the loop, and TReset clears it
    // on every return path.
    FReadingReader = &reader;
    struct TReset {
        TVQ_ReportDevice*& p;
        ~TReset() { p = nullptr; }
    } reset{FReadingReader};
    const int tries = device.BlockingIO() ? 3 : 100;
    std::string line;
    for (int attempt = 0;;) {
        LogWriteLn(FLogIndex, FLogPrefix + ".CheckTooManyUsers: CallCounter=" + std::to_string(attempt));
        TVQ_Result r = ProcessString(line);
        // A cleared or overflowed buffer is not an error here. In the cleared case the received
        // line already sits in KeptReport, so the check below keeps that line and not the two-byte
        // synthetic one.
        if (r == VQ_Err_ReceiveBufferCleared || r == VQ_Err_ReceiveBufferOverflow) {
            r = VQ_No_Err;
        } else if (r != VQ_No_Err && line.find("unexpected end character received") != std::string::npos) {
            LogError(FLogIndex, FLogPrefix + ".CheckTooManyUsers: Formatfehler ignorieren");
            r = VQ_No_Err;
            line.clear();
        } else if (r != VQ_No_Err) {
            text = line;
            LogError(FLogIndex, FLogPrefix + ".CheckTooManyUsers - Fehler aufgetreten: " + text);
            return r;
        }
        if (!line.empty()) {
            if (LowerCase(line).find("too many users") != std::string::npos) {
                // The first two bytes form the code shown as four hexadecimal digits; for example,
                // bytes 0x12 0x34 give "1234: ".
                const uint32_t id = line.size() >= 2 ? (uint32_t(uint8_t(line[0])) << 8 | uint8_t(line[1])) : 0;
                text = IntToHex(id, 4) + ": ";
                // With no user id (255), the device's own text after the code is used; otherwise
                // the text names the user id as taken.
                if (device.UserID() == 255) text += line.size() > 2 ? line.substr(2) : std::string();
                else text += "UserID " + std::to_string(device.UserID()) + " already in use";
                LogError(FLogIndex, FLogPrefix + ".CheckTooManyUsers - Fehlermeldung eingetroffen: " + text);
                if (const std::string users = device.GetConnectedUsers(); !users.empty()) {
                    text += " " + users;
                    LogError(FLogIndex, FLogPrefix + ".CheckTooManyUsers - inkl. connected: " + text);
                }
                return VQ_TooManyUser;
            }
            // A line kept earlier, such as the report behind a cleared buffer, takes precedence
            // over this one.
            if (KeptReport.empty()) KeptReport = line;
            LogWriteLn(FLogIndex,
                       FLogPrefix + ".CheckTooManyUsers - Empfangsstring aufbewahren: " + StrToHex(KeptReport));
            return VQ_No_Err;
        }
        // An empty read while a report is already kept ends the wait with success.
        if (!KeptReport.empty()) return VQ_No_Err;
        LogWriteLn(FLogIndex, FLogPrefix + ".CheckTooManyUsers - nichts empfangen");
        if (FReceiveEvent) FReceiveEvent->WaitFor(100);
        else usleep(1000);
        // If every try reads nothing, no refusal came, and the open stands.
        if (++attempt >= tries) return VQ_No_Err;
    }
}

// Returns nullptr when there is no device or the device creates no information; both cases are
// logged.
std::unique_ptr<TVQ_DeviceInfo> TSourceItem::GetDeviceInfo() {
    std::unique_ptr<TVQ_DeviceInfo> info;
    if (FActualDevice) info = FActualDevice->Device().CreateDeviceInfo();
    if (!info) LogWriteLn(FLogIndex, FLogPrefix + ".GetDeviceInfo=nil");
    return info;
}

// ---- report read ----------------------------------------------------------------------------

void TSourceItem::ExecuteGetReportItem(TGetReportItem& order) {
    // Runs one read order under FReadLock. State is 1 while the read runs and becomes 2 only after
    // Result, Text and DeviceMs are filled.
    vq::platform::TLockGuard read(FReadLock);
    CurrentOrder = &order;
    order.State.store(1);
    order.Text.clear();
    // A DeviceMs of -1 means the device gave no time.
    int64_t deviceMs = -1;
    order.Result = GetReport(order.Text, deviceMs);
    order.DeviceMs = deviceMs;
    order.State.store(2);
}

void TSourceItem::FinishRead() {
    // Closes the connection that BinaryLine asked to close, once per request, since exchange
    // clears the flag. It takes FReadLock itself, so it must run after ExecuteGetReportItem has
    // released the lock.
    if (!FCloseRequested.exchange(false)) return;
    vq::platform::TLockGuard read(FReadLock);
    CloseConnectionLocked();
}

// The sources are tried in order: application data from the TCP server, then no device (an empty
// success), then a disconnected device (its pending error, once), then packed reports still left
// in the decode state, and finally a new read.
TVQ_Result TSourceItem::GetReport(std::string& line, int64_t& deviceMs) {
    line.clear();
    deviceMs = -1;
    if (TakeAppData(line)) return VQ_No_Err;
    // The copy keeps the reader alive for the whole read, even if FActualDevice is reset
    // meanwhile.
    std::shared_ptr<TVQ_ReportDevice> reader = FActualDevice; // stable: FReadLock is held
    if (!reader) return VQ_No_Err;
    if (!reader->Device().IsConnected()) return PendingDeviceError(*reader, line);
    FReadingReader = reader.get();
    struct TReset {
        TVQ_ReportDevice*& p;
        ~TReset() { p = nullptr; }
    } reset{FReadingReader};

    TVQ_Result result = VQ_No_Err;
    FReadText.clear();
    // A report that carried several packed reports is drained one per call without reading the
    // device, and the result stays VQ_No_Err.
    if (FDecodeState.PackedCount != 0) ProcessPackedReport(DecodeContext(*reader), line);
    else result = ReadLine(*reader, line);
    deviceMs = reader->DeviceMs();
    NoteDeliveredLine(line, reader->Device());
    return result;
}

// Application data queued by the TCP server comes before any report.
bool TSourceItem::TakeAppData(std::string& line) {
    // This acquire load pairs with the release store in StartTcpServer, so the server's settings
    // are visible before it is used.
    TVQ_TcpServer* server = FTcpServerRead.load(std::memory_order_acquire);
    if (!server) return false;
    std::string text = server->GetAppData();
    if (text.empty()) return false;
    // For example, application text "abc" is delivered as "7F40; abc".
    line = "7F40; " + text;
    LogWriteLn(FLogIndex, FLogPrefix + ".GetReport AppData " + line);
    return true;
}

// A device that closed itself on an error (a recording at its end) still has the error to
// hand on, once.
TVQ_Result TSourceItem::PendingDeviceError(TVQ_ReportDevice& reader, std::string& line) {
    // A cleared or overflowed buffer counts as no error here, and the line is cleared.
    TVQ_Result pending = reader.CheckDeviceError(line);
    if (pending == VQ_Err_ReceiveBufferCleared || pending == VQ_Err_ReceiveBufferOverflow) pending = VQ_No_Err;
    if (pending == VQ_No_Err) line.clear();
    else
        LogError(FLogIndex,
                 FLogPrefix + ".GetReport.DeviceError(" + std::string(ResultToStr(uint8_t(pending))) + ")=" + line);
    return pending;
}

// One report framed and made the host's line: by the read's result and the kind of line
// the device gives; then the pace of a replayed recording.
TVQ_Result TSourceItem::ReadLine(TVQ_ReportDevice& reader, std::string& line) {
    TVQ_BaseDevice& device = reader.Device();
    const uint8_t type = device.DeviceType();
    const TVQ_DeviceKind& kind = DeviceKind(type);
    const TDecodeContext decode = DecodeContext(reader);
    const std::string& text = FReadText;
    // The read's result and the kind's line form together decide how the text becomes the line.
    TVQ_Result result = ReadText();
    // An ASCII result, such as a kept data-rate message, is handed on verbatim as success, without
    // decoding or archiving.
    if (result == VQ_No_Err_ASCII) {
        line = text;
        TcpTakeDllData(line);
        result = VQ_No_Err;
    } else if (kind.LineForm == rlStored ? result == VQ_No_Err && reader.StoredForm() == sfText
                                         : kind.LineForm != rlBinary) {
        // Lines of rlTcpText kinds get the source's decimal separator.
        line = kind.LineForm == rlTcpText ? ReplaceDecimalSeparator(text, GetDecimalSeparator()) : text;
        TcpTakeDllData(line);
        if (result == VQ_No_Err) {
            ProcessTxtReport(decode, line);
            ArchiveTextLine(line);
        }
    } else {
        BinaryLine(result, kind, decode, line);
    }
    // Pacing is checked after every read, whatever the line became.
    PaceReplay(device, type, result);
    return result;
}

// ProcessString into FReadText. A cleared or overflowed receive buffer is no error: its
// synthetic report stands.
TVQ_Result TSourceItem::ReadText() {
    // An exception is logged and rethrown to the caller unchanged.
    TVQ_Result result = VQ_No_Err;
    try {
        result = ProcessString(FReadText);
    } catch (const std::exception& e) {
        LogException(FLogIndex, FLogPrefix + ".GetReport ProcessString failed", e);
        throw;
    }
    if (result == VQ_Err_ReceiveBufferCleared || result == VQ_Err_ReceiveBufferOverflow) result = VQ_No_Err;
    return result;
}

// The line of a binary report read by its result: a report is decoded, a fatal result
// closes the connection, a reconnection restarts the checks, any other hands on its text.
void TSourceItem::BinaryLine(TVQ_Result result, const TVQ_DeviceKind& kind, const TDecodeContext& decode,
                             std::string& line) {
    const std::string& text = FReadText;
    // A fatal result sets a fixed host line, logs why, and asks FinishRead to close the connection
    // after the read.
    auto fatal = [&](const char* lineText, const char* logText) {
        line = lineText;
        LogError(FLogIndex, FLogPrefix + logText);
        FCloseRequested = true;
    };
    switch (result) {
        case VQ_Err_ServerDown:
            fatal("No connection to server. Please check if server is running",
                  ".GetReport: PortClosed because of ServerDownError");
            break;
        case VQ_WriteError:
            fatal("No connection to device. Port closed", ".GetReport: Port closed because of WriteError");
            break;
        // A hardware fault keeps the device's text and appends a suffix, and it also requests the
        // close.
        case VQ_HardwareFault:
            line = text + " Connection closed";
            LogError(FLogIndex, FLogPrefix + ".GetReport: Port closed because of HardwareFault");
            FCloseRequested = true;
            break;
        case VQ_DeviceNotConnected:
            // Kinds that retry keep the connection open and only report the missing device.
            if (kind.RetriesWhenNotConnected) {
                line = "No connection to USB device. Please check connector";
                LogError(FLogIndex, FLogPrefix + ".GetReport: USB DeviceNotConnectedError -> try again");
            } else {
                fatal("No connection to device. Port closed",
                      ".GetReport: Port closed because of DeviceNotConnectedError");
            }
            break;
        case VQ_Err_Reconnected:
            line = text;
            // After a reconnection the QOR sync flag is cleared and the data and timestamp checks
            // are reset, so the new stream is not judged against the old one.
            FDecodeState.First7900Received = false;
            FDecodeState.ResetDataTimestampChecks();
            LogError(FLogIndex, FLogPrefix + ".GetReport: Reconnected" +
                                    " -> clear QORData received, reset data/timestamp checks");
            break;
        case VQ_Err_Disconnected:
            fatal("No connection to device. Port closed", ".GetReport: Port closed because of DisconnectedError");
            break;
        case VQ_No_Err:
            if (!text.empty()) {
                // The simulator stored form selects the demo decoder. Otherwise the kind's own
                // decoder is used, and ProcessBinReport when the kind has none.
                const TVQ_DeviceKind::TDecoder decoder = decode.Reader.StoredForm() == sfSimulator ? &ProcessDemoReport
                                                         : kind.Decoder                            ? kind.Decoder
                                                                                                   : &ProcessBinReport;
                decoder(decode, text, line);
                TcpTakeDllData(line);
            }
            break;
        // Any other result hands on the raw text as the line.
        default: line = text; break;
    }
}

// Replay of a recording at the pace of its measurements.
void TSourceItem::PaceReplay(TVQ_BaseDevice& device, uint8_t type, TVQ_Result result) {
    // Pacing applies only to file devices opened with WAIT_INTERVAL, after a successful data
    // report with a header. The next wait becomes the measurement interval, and a non-positive
    // interval leaves the wait unchanged.
    TDecodeState& state = FDecodeState;
    if (!FReadText.empty() && result == VQ_No_Err && state.IsDataReport && FFlags.WaitInterval &&
        state.HeaderID != CNoDataID && IsFileType(type)) {
        const int32_t interval = state.GetMeasIntervalMs();
        if (interval > 0) device.SetWaitMs(interval);
    }
}

// What a delivered line tells the source: a new version report heads the logs, a whole
// second has the data-rate check's message kept for the next read, a QOR sync line was
// delivered.
void TSourceItem::NoteDeliveredLine(const std::string& line, TVQ_BaseDevice& device) {
    // The headers are rewritten only when the version report changes, not for repeats of the same
    // report.
    if (line.rfind("7001", 0) == 0 && line != DeviceVersion) {
        SetHeaderVersionLine(line);
        DeviceVersion = line;
    }
    // A "7015;" line runs the data-rate check. Its message is kept in KeptMessage, and the next
    // ProcessString delivers it as an ASCII line.
    if (line.rfind("7015;", 0) == 0) KeepDataRateMessage(device);
    // This flag is cleared on open and on reconnection.
    if (line.rfind("7900;", 0) == 0) FDecodeState.First7900Received = true;
}

void TSourceItem::KeepDataRateMessage(TVQ_BaseDevice& device) {
    std::string message;
    // The loop flag is true only for file devices opened with LOOP_FOR_EVER.
    CheckDataPerSecondCounter(FDecodeState, FLogIndex, FLogPrefix,
                              IsFileType(device.DeviceType()) && FFlags.LoopForEver, message);
    // An empty result also replaces an older kept message, so at most the newest message waits.
    KeptMessage = message;
    if (!message.empty()) LogWriteLn(FLogIndex, FLogPrefix + ".GetReport - Fehlermeldung aufbewahren: " + message);
}

void TSourceItem::SetHeaderVersionLine(const std::string& line) {
    LogSetHeaderLine(FLogIndex, 0, line);
    LogSetHeaderLine(StreamLogIndex(), 0, line);
}

// Delivers, in order of priority, a kept report, then a kept message as ASCII, and only then a new
// report from the reader. Each kept string is delivered once.
TVQ_Result TSourceItem::ProcessString(std::string& line) {
    line.clear();
    if (!KeptReport.empty()) {
        line.swap(KeptReport);
        KeptReport.clear();
        LogWriteLn(FLogIndex, FLogPrefix + ".ProcessString: deliver ProcessStringReceived=" + StrToHex(line));
        return VQ_No_Err;
    }
    if (!KeptMessage.empty()) {
        line.swap(KeptMessage);
        KeptMessage.clear();
        LogWriteLn(FLogIndex, FLogPrefix + ".ProcessString: deliver ProcessStringReceived_ASCII=" + line);
        return VQ_No_Err_ASCII;
    }
    // Outside a read or the user-slot check, FReadingReader is null, and the call gives an empty
    // success.
    TVQ_ReportDevice* reader = FReadingReader;
    if (!reader) return VQ_No_Err;
    TVQ_Result result = reader->GetReport(line);
    if (result == VQ_No_Err) {
        LastErrorReport.clear();
        // CheckBufferCleared runs before the || so that both the device flag and the command flag
        // are taken on every call; with the order reversed, a true TakeCmdBufferCleared would skip
        // it.
        const bool cleared = reader->Device().CheckBufferCleared();
        if (reader->TakeCmdBufferCleared() || cleared) {
            LogWrite(FLogIndex, FLogPrefix + ".ProcessString Reset nach BufferCleared ###");
            // The count so far becomes the rate, and the counters restart after the cleared
            // buffer.
            FDecodeState.DataPerSecond = FDecodeState.dataCounter;
            FDecodeState.dataCounter = 0;
            FDecodeState.ignoreDataPerSecondCounter = 0;
            result = VQ_Err_ReceiveBufferCleared;
        }
    } else {
        // An error report equal to the previous one is suppressed as an empty success, until a
        // successful read clears LastErrorReport.
        if (line == LastErrorReport) {
            line.clear();
            return VQ_No_Err;
        }
        LastErrorReport = line;
    }
    if (result == VQ_Err_ReceiveBufferOverflow) {
        // On overflow the received line is replaced by a two-byte synthetic report.
        line.assign("\x7F\x23", 2);
        LogWriteLn(FLogIndex, "               7F23 BufferCleared erzeugt");
    } else if (result == VQ_Err_ReceiveBufferCleared) {
        // On a cleared buffer the received line is kept, and the next call delivers it after the
        // synthetic two-byte report.
        if (!line.empty()) {
            KeptReport = line;
            LogWriteLn(FLogIndex,
                       FLogPrefix + "ProcessString: BufferCleared - Empfangsstring aufbewahren: " + StrToHex(line));
        }
        line.assign("\x70\x22", 2);
        LogWriteLn(FLogIndex, "               7022 BufferCleared erzeugt");
    }
    // Report lines are stored as the source delivers them (ReadLine).
    if (!line.empty() && result == VQ_No_Err) {
        const TStoredForm form = reader->StoredForm();
        if (form != sfText) ArchiveReport(line, form);
    }
    return result;
}

// ---- call-backs of the report decoders ----------------------------------------------------

void TSourceItem::ResetPhaseData() {
    // Resets the decode state's phase data and logs that the data and timestamp checks were reset.
    FDecodeState.ResetPhaseData();
    LogWriteLn(FLogIndex, FLogPrefix + ".ResetPhaseData -> reset data/timestamp checks");
}

// The resync reaches a reader only while a read runs.
void TSourceItem::ReSync() {
    LogWriteLn(FLogIndex, "TSourceItem.ReSync");
    if (FReadingReader) FReadingReader->ReSync();
}

// Clearing the flag resets the phase checks even when no read runs.
void TSourceItem::SetReferenceClockError(bool flag) {
    if (FReadingReader) FReadingReader->Device().SetReferenceClockError(flag);
    if (!flag) ResetPhaseData();
}

void TSourceItem::SetIsQORonly(bool flag) {
    // An unchanged value is not logged and has no effect.
    if (flag == FIsQORonly) return;
    FIsQORonly = flag;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetIsQORonly " + BoolToStr(flag));
    // The 1200 ms timeout is set only when the flag turns on during a read; turning it off leaves
    // the timeout unchanged.
    if (flag && FReadingReader) FReadingReader->Device().SetReadTimeoutMs(1200);
}

// Runs on the reading thread; the recording does nothing when no recording runs.
void TSourceItem::WriteReportData(std::string_view line) { FReportRecording.Write(line); }

void TSourceItem::ArchiveReport(std::string_view raw, TStoredForm form) {
    // Raw reports are dropped when the archive is off or no TCP server exists.
    if (raw.empty() || !FArchiveEnabled.load(std::memory_order_relaxed)) return;
    TVQ_TcpServer* server = FTcpServerRead.load(std::memory_order_acquire);
    if (!server) return;
    std::string stored;
    // MakeArchiveLine decides whether to store, skip or refuse the report. A report that is too
    // long is logged with its first two bytes in hexadecimal.
    switch (MakeArchiveLine(raw, stored)) {
        case TArchiveLine::Store: server->AddArchiveData(stored, form); break;
        case TArchiveLine::TooLong:
            LogError(FLogIndex, FLogPrefix + ".ArchiveReport: report of " + std::to_string(raw.size()) +
                                    " bytes too long for the archive, skipped: " + StrToHex(raw.substr(0, 2)));
            break;
        case TArchiveLine::Skip: break;
    }
}

void TSourceItem::ArchiveTextLine(std::string_view line) {
    if (line.empty() || !FArchiveEnabled.load(std::memory_order_relaxed)) return;
    TVQ_TcpServer* server = FTcpServerRead.load(std::memory_order_acquire);
    if (!server) return;
    // If StoredTextLines gives an empty result, nothing is added to the archive.
    const std::string stored = StoredTextLines(line);
    if (!stored.empty()) server->AddArchiveData(stored, sfText);
}

void TSourceItem::TcpTakeDllData(std::string_view line) {
    // Hands each delivered line to the TCP server, if one has been published.
    if (TVQ_TcpServer* server = FTcpServerRead.load(std::memory_order_acquire)) server->TakeDllData(line);
}

// ---- commands -------------------------------------------------------------------------------

TCommandContext TSourceItem::CommandContext() const {
    // Without a device, only RawMode is set, and the other fields keep their defaults.
    TCommandContext ctx;
    if (FActualDevice) {
        TVQ_BaseDevice& d = FActualDevice->Device();
        ctx.DeviceType = d.DeviceType();
        ctx.PeerType = d.PeerType();
        ctx.HardFeature = d.HardFeature();
        ctx.FirmwareVersion = FActualDevice->Identity().FirmwareVersion;
    }
    ctx.RawMode = RawMode.load();
    return ctx;
}

// A command is checked in order for a connection, the FIFO limit and the device rules. A refusal
// rewrites cmd as the reason plus hexadecimal digits for the caller, while the log uses
// CommandLogHex.
TVQ_Result TSourceItem::SendCommand(std::string& cmd) {
    try {
        auto refuse = [&](const std::string& reason, bool logIt) {
            const std::string logged = reason + ": " + CommandLogHex(cmd);
            cmd = reason + ": " + StrToHex(cmd);
            if (logIt) LogError(FLogIndex, FLogPrefix + ".SendCommand " + logged);
            return VQ_CmdIgnored;
        };
        if (!FActualDevice || !FActualDevice->Device().IsConnected())
            return refuse("No connection, Command ignored", true);
        const uint32_t limit = FCommandLimit.load();
        // A limit of 0 means no limit. Otherwise the command is refused only when the pending
        // count exceeds the limit: with a limit of 5, five pending commands pass and six are
        // refused.
        if (limit != 0 && uint32_t(FActualDevice->GetPendingCmdsCount()) > limit)
            return refuse("Command FiFo full, Command ignored", true);
        std::string reason, logLine;
        if (!CheckDeviceCommand(cmd, CommandContext(), reason, logLine)) {
            if (!logLine.empty()) LogError(FLogIndex, FLogPrefix + logLine);
            // This refusal is not logged again, because CheckDeviceCommand supplies its own log
            // line.
            return refuse(reason, false);
        }
        return FActualDevice->SendCommand(cmd);
    } catch (const std::exception& e) {
        // The exception is logged and rethrown to the caller.
        LogException(FLogIndex, FLogPrefix + ".SendCommand failed", e);
        throw;
    }
}

TVQ_Result TSourceItem::RemoteLogin(int32_t userID, std::string& text) {
    text.clear();
    // A device that is not a network kind skips the login with success. With no device the login
    // goes on, and SendCommand refuses it.
    if (FActualDevice && !DeviceKind(FActualDevice->Device().DeviceType()).IsNetwork) {
        LogWriteLn(FLogIndex, FLogPrefix + ".RemoteLogin ignored, no network connection");
        return VQ_No_Err;
    }
    std::string cmd = BuildLoginCommand(userID, RandomLoginNumber());
    TVQ_Result r = SendCommand(cmd);
    // On failure, cmd already holds the refusal text from SendCommand.
    if (r != VQ_No_Err) text = cmd;
    return r;
}

uint32_t TSourceItem::GetPendingCmdsCount() {
    return FActualDevice ? uint32_t(FActualDevice->GetPendingCmdsCount()) : 0;
}

TVQ_Result TSourceItem::GetToolsData(std::string& text) {
    text.clear();
    if (!FActualDevice || !FActualDevice->Device().IsConnected()) {
        text = "No connection";
        return VQ_DeviceNotConnected;
    }
    // Only what one export can deliver (511 bytes as 1022 hexadecimal digits); the rest
    // stays in the tools buffer for the next call.
    TVQ_BaseDevice& device = FActualDevice->Device();
    std::string bytes, piece;
    // Reads in pieces of at most 255 bytes up to 511 in all. For example, 600 available bytes are
    // read as 255, 255 and 1, and 89 stay buffered.
    while (bytes.size() < 511) {
        const size_t available = device.ToolsBuffer().GetCount();
        const size_t want = std::min<size_t>({255, 511 - bytes.size(), available});
        // The loop stops when nothing is available, a read fails or a piece comes back empty.
        if (want == 0 || !device.ToolsRead(int32_t(want), piece) || piece.empty()) break;
        bytes += piece;
    }
    text = StrToHex(bytes);
    return VQ_No_Err;
}

void TSourceItem::SetDecimalSeparator(char c) {
    // Characters other than '.' and ',' are ignored without a log line.
    if (c != '.' && c != ',') return;
    if (FDecimalSeparator.load() == c) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetDecimalSeparator " + std::string(1, c));
    FDecimalSeparator = c;
    if (FActualDevice) FActualDevice->Device().SetFormatSettings(GetFormatSettings());
}

void TSourceItem::SetQOR(int32_t mode) {
    // Modes outside 0 to 2 are ignored.
    if (mode >= 0 && mode <= 2) QORMode = mode;
}

void TSourceItem::SetOpt7019(bool flag) {
    LogWriteLn(FLogIndex, FLogPrefix + ".SetOpt7019=" + BoolToStr(flag));
    Opt7019 = flag;
    if (FActualDevice) FActualDevice->Device().SetOpt7019(flag);
}

// ---- device information ------------------------------------------------------------------------

uint8_t TSourceItem::GetUserID() { return FActualDevice ? FActualDevice->Device().GetCFUserID() : 255; }

// These getters return fixed values when there is no device: -1 for serial and firmware, 0 for
// counts and features, and 255 for the user id and type.
int32_t TSourceItem::GetSerialNumber() { return FActualDevice ? FActualDevice->Device().GetSerialNumberValue() : -1; }

int32_t TSourceItem::GetFirmwareVersion() { return FActualDevice ? FActualDevice->Identity().FirmwareVersion : -1; }

uint16_t TSourceItem::GetHardFeature() { return FActualDevice ? FActualDevice->Device().HardFeature() : 0; }

int32_t TSourceItem::GetDeviceStartState() {
    return FActualDevice ? int32_t(FActualDevice->Device().GetDeviceStartState()) : 0;
}

uint8_t TSourceItem::GetDeviceType() { return FActualDevice ? uint8_t(FActualDevice->Device().DeviceType()) : 255; }

// With no device, the type 255 is what IsFileType checks.
bool TSourceItem::IsFileDevice() { return IsFileType(GetDeviceType()); }

int32_t TSourceItem::GetBufferAmount() { return FActualDevice ? FActualDevice->Device().GetBufferAmount() : 0; }

void TSourceItem::GetBufferAmounts(int32_t& count, int32_t& peak) {
    count = 0;
    peak = 0;
    if (FActualDevice) FActualDevice->Device().GetBufferAmounts(count, peak);
}

int32_t TSourceItem::GetTransmitBufferAmount() {
    return FActualDevice ? FActualDevice->Device().TransmitBufferAmount() : 0;
}

// ---- settings ----------------------------------------------------------------------------------

void TSourceItem::SetCalibFactorFloatToInt(int32_t value) {
    // Values below 1 are logged and ignored. A valid value is also stored for devices installed
    // later by SetActualDevice.
    if (value < 1) {
        LogError(FLogIndex, FLogPrefix + ".SetCalibFactorFloatToInt invalid " + std::to_string(value));
        return;
    }
    const int32_t old = CalibFactorFloatToInt;
    if (old == value) return;
    LogWriteLn(FLogIndex,
               FLogPrefix + ".SetCalibFactorFloatToInt old=" + std::to_string(old) + ", new=" + std::to_string(value));
    CalibFactorFloatToInt = value;
    if (FActualDevice) FActualDevice->Device().SetCalibFactorFloatToInt(value);
}

// Returns InvalidSource without a device and NotSupported when the kind cannot write settings or
// the firmware is too old. A Coldfire peer needs firmware 62 for calibration and 67 otherwise, and
// an ESP peer needs 109; calibration also needs WritesCalibration. For example, Coldfire firmware
// 65 allows calibration but not FHR data.
int32_t TSourceItem::CheckCapability(bool calibration) {
    if (!FActualDevice) return ApiCode::InvalidSource;
    TVQ_BaseDevice& d = FActualDevice->Device();
    const int32_t fw = FActualDevice->Identity().FirmwareVersion;
    const TVQ_DeviceKind& kind = DeviceKind(d.DeviceType());
    if (!kind.WritesSettings) return ApiCode::NotSupported;
    if (d.PeerType() == ptColdfire && fw < (calibration ? 62 : 67)) return ApiCode::NotSupported;
    if (d.PeerType() == ptESP && fw < 109) return ApiCode::NotSupported;
    if (calibration && !kind.WritesCalibration) return ApiCode::NotSupported;
    return ApiCode::Ok;
}

int32_t TSourceItem::SetQORCalibrationData(const std::string& text) {
    int32_t r = CheckCapability(true);
    if (r != ApiCode::Ok) return r;
    return FActualDevice->Device().SetCalibrationDataString(text) ? ApiCode::Ok : ApiCode::Failure;
}

int32_t TSourceItem::ReadFHRData() {
    int32_t r = CheckCapability(false);
    if (r != ApiCode::Ok) return r;
    return FActualDevice->Device().ReadFHRData(FActualDevice.get()) ? ApiCode::Ok : ApiCode::Failure;
}

int32_t TSourceItem::SetFHRData(const std::string& text) {
    int32_t r = CheckCapability(false);
    if (r != ApiCode::Ok) return r;
    return FActualDevice->Device().SetFHRDataString(text) ? ApiCode::Ok : ApiCode::Failure;
}

TVQ_Result TSourceItem::ConfigSimulatorChannel(int32_t channel, double base, double stdDev) {
    // Only devices that provide a channel configuration can be set here.
    TVQ_ChannelConfig* simul = FActualDevice ? FActualDevice->Device().ChannelConfig() : nullptr;
    if (!simul) {
        LogError(FLogIndex, "TSourceItem.ConfigSimulatorChannel: no simul device");
        return VQ_DeviceNotFound;
    }
    simul->ConfigChannel(channel, base, stdDev);
    return VQ_No_Err;
}

// ---- logs and output path ----------------------------------------------------------------------

std::string TSourceItem::SetDebug(bool on, const std::string& name) {
    // An empty file name turns the log off; when on, the file is the output path plus
    // "VQ_DLL_LOG_", the name and ".txt".
    LogOpen(FLogIndex, on ? FOutputPath + "VQ_DLL_LOG_" + name + ".txt" : std::string());
    return LogGetLastError(FLogIndex);
}

std::string TSourceItem::SetDebugStream(bool on, const std::string& name) {
    if (on) {
        LogOpen(StreamLogIndex(), FOutputPath + "VQ_Stream_LOG_" + name + ".txt");
        LogSetHeaderLine(StreamLogIndex(), 2, GetStreamLogHeader());
        LogOpen(StreamDbgLogIndex(), FOutputPath + "VQ_StreamDbg_LOG_" + name + ".txt");
    } else {
        LogOpen(StreamLogIndex(), std::string());
        LogOpen(StreamDbgLogIndex(), std::string());
    }
    return LogGetLastError(StreamLogIndex());
}

std::string TSourceItem::GetDebugFilename() { return LogGetFileName(FLogIndex); }

void TSourceItem::SetReportLog(bool flag) {
    // The flag is also passed to the current reader.
    if (flag == ReportLog) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetReportLog=" + BoolToStr(flag));
    ReportLog = flag;
    if (FActualDevice) FActualDevice->ReportLog = flag;
}

void TSourceItem::SetLowLevelLog(bool flag) {
    if (flag == FLowLevelLog) return;
    LogWriteLn(FLogIndex, FLogPrefix + ".SetLowLevelLog=" + BoolToStr(flag));
    FLowLevelLog = flag;
    if (FActualDevice) FActualDevice->Device().SetLowLevelLog(flag);
    // The low-level flag also reaches the TCP server; a receiver gets it when OpenTcpLog creates
    // one.
    if (FTcpServer) FTcpServer->SetLowLevelLog(flag);
}

void TSourceItem::SetDebugDeleteNoError(bool flag) {
    FDeleteNoError = flag;
    LogSetDeleteNoError(FLogIndex, flag);
}

void TSourceItem::SetDebugLogLimit(uint8_t type, int32_t size) {
    // The type is cast to TLogLimitType and the size to uint32_t as they are.
    LogSetLimit(FLogIndex, TLogLimitType(type), uint32_t(size));
}

// One trailing separator is removed, then '/' is appended. So "/tmp/out\" becomes "/tmp/out/",
// while "/" becomes empty and is refused. Only a folder that passes the probe is stored and set as
// the main log's path.
std::string TSourceItem::SetOutputPath(const std::string& path) {
    std::string dir = path;
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    if (dir.empty()) {
        // Neither "" nor the root folder are taken as an output path.
        LogError(FLogIndex, FLogPrefix + ".SetOutputPath: path invalid " + path);
        return "Invalid path: " + path;
    }
    dir += '/';
    try {
        std::error_code ec;
        // The error_code form does not throw, so a failed creation shows up only in the probe.
        std::filesystem::create_directories(dir, ec);
        if (!ProbeWritable(dir)) {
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

// ---- recording and archive -----------------------------------------------------------------------

bool TSourceItem::StartSaveBinaryData(const std::string& name) {
    // The file is named from the output path, an archive timestamp, "_", the name and
    // "_VQ_BinaryData.bin"; with no device the call returns false.
    if (!FActualDevice) return false;
    return FActualDevice->Device().SaveBinaryData(FOutputPath + DateTimeToArchiveTimeStr(NowLocalTime()) + "_" + name +
                                                  "_VQ_BinaryData.bin");
}

bool TSourceItem::StopSaveBinaryData() {
    if (!FActualDevice) return false;
    return FActualDevice->Device().StopSaveBinaryData();
}

bool TSourceItem::StartSaveReportData(const std::string& name) {
    // Start closes a running report recording before it opens the new file.
    return FReportRecording.Start(FOutputPath + DateTimeToArchiveTimeStr(NowLocalTime()) + "_" + name +
                                  "_VQ_ReportData.txt");
}

bool TSourceItem::StopSaveReportData() { return FReportRecording.Stop(); }

void TSourceItem::EnableArchive(bool flag) {
    // The flag is stored even without a server, and StartTcpServer applies it later.
    FArchiveEnabled = flag;
    if (FTcpServer) FTcpServer->SetStorageEnabled(flag);
}

void TSourceItem::SetupArchive(const std::string& path, std::string& answer) {
    // The path is stored for a later server; the answer is empty when no server exists.
    FArchivePath = path;
    answer = FTcpServer ? FTcpServer->SetArchivePath(path) : std::string();
}

// ---- TCP server and TCP log ------------------------------------------------------------------------

bool TSourceItem::StartTcpServer(uint16_t& port) {
    // The server is created once and kept. Its settings are applied before the release store
    // publishes it to the reading thread.
    if (!FTcpServer) {
        FTcpServer = std::make_unique<TVQ_TcpServer>(FLogIndex);
        FTcpServer->SetLowLevelLog(FLowLevelLog);
        FTcpServer->SetStorageEnabled(FArchiveEnabled.load());
        if (!FArchivePath.empty()) FTcpServer->SetArchivePath(FArchivePath);
        FTcpServerRead.store(FTcpServer.get(), std::memory_order_release);
    }
    if (!FTcpServer->StartServer(port)) return false;
    // port receives the server's Port() after a successful start.
    port = FTcpServer->Port();
    return true;
}

int32_t TSourceItem::StopTcpServer() {
    if (!FTcpServer) return 0;
    // Returns 0 on success or when there is no server, and 1 when stopping fails.
    return FTcpServer->StopServer() ? 0 : 1;
}

std::string TSourceItem::GetTcpServerError() { return FTcpServer ? FTcpServer->LastError() : std::string(); }

void TSourceItem::TcpReportLog(const std::string& text, int32_t logType) {
    if (FTcpServer && !text.empty()) FTcpServer->TakeLogData(text, logType);
}

void TSourceItem::TcpClearLogData(int32_t logType, int32_t code, int32_t subCode) {
    if (FTcpServer) FTcpServer->ClearLogData(logType, code, subCode);
}

void TSourceItem::TcpSaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode) {
    if (FTcpServer && !text.empty()) FTcpServer->SaveLogData(text, logType, code, subCode);
}

TVQ_Result TSourceItem::SetTcpAppDataCallback(const TVQ_OnAppData& callback) {
    // The callback can be set only after StartTcpServer has created the server.
    if (!FTcpServer) return VQ_Err_ServerDown;
    FTcpServer->SetOnAppData(callback);
    return VQ_No_Err;
}

TVQ_Result TSourceItem::OpenTcpLog(std::string& ipPort, const std::string& mode, bool withTime,
                                   const std::string& time) {
    auto fail = [&](const std::string& text, TVQ_Result r) {
        ipPort = text;
        LogError(FLogIndex, "TSourceItem.OpenTcpLog: " + ipPort);
        return r;
    };
    const size_t colon = ipPort.find(':');
    if (colon == std::string::npos || colon < 7) return fail("Invalid <IP>:<Port>=" + ipPort, VQ_Err_BadFormat);
    const std::string host = ipPort.substr(0, colon);
    const std::string portText = ipPort.substr(colon + 1);
    if (!IsValidIPv4Str(host)) return fail("Invalid IP address=" + ipPort, VQ_Err_BadFormat);
    if (!IsValidPortStr(portText)) return fail("Invalid port number=" + ipPort, VQ_Err_BadFormat);
    if (withTime) {
        // The pattern goes to the server, which formats it with the library's pattern
        // letters (FormatDateTimePattern); it is never a printf or strftime format. A
        // pattern the server would refuse, or one with control characters, is refused here.
        bool ok = time.size() <= CMaxTimePatternLength;
        // Bytes below 0x20 are refused; since the test uses uint8_t, bytes from 0x80 upwards pass.
        for (char c : time) ok = ok && uint8_t(c) >= 0x20;
        if (ok) (void)FormatDateTimePattern(time, NowLocalTime());
        if (!ok) return fail("Invalid time format string=" + time, VQ_Err_BadFormat);
    }
    // Any old receiver and its queued lines are dropped before the new one opens.
    CloseTcpLog();
    uint32_t port = 0;
    // The port text was already validated, so the result of this conversion is not checked again.
    TryDecimalToUInt32(portText, port);
    FTcpReceiver = std::make_unique<TVQ_TcpReceiver>(FLogIndex, host, uint16_t(port),
                                                     [this](const std::string& line) { TcpReceiverReceived(line); });
    FTcpReceiver->SetLowLevelLog(FLowLevelLog);
    if (!FTcpReceiver->OpenPort("MODE=" + mode, withTime, time)) {
        const TVQ_Result result = FTcpReceiver->LastResult();
        const std::string text = FTcpReceiver->LastError();
        // The result and text are copied before the failed receiver is freed.
        FTcpReceiver.reset();
        return fail(text, result);
    }
    return VQ_No_Err;
}

void TSourceItem::CloseTcpLog() {
    if (FTcpReceiver) {
        LogWriteLn(FLogIndex, "TSourceItem.CloseTcpLog");
        FTcpReceiver.reset();
    }
    // The line queue is cleared even when no receiver existed.
    FTcpLog.Clear();
}

void TSourceItem::TcpReceiverReceived(const std::string& line) {
    if (FLowLevelLog) LogWriteLn(FLogIndex, "TcpReceiver.received " + line);
    // When the queue is full, the line is dropped with an error line.
    if (!FTcpLog.Push(line)) LogError(FLogIndex, "TcpReceiver.Overflow ignore data");
}

// Queued lines are delivered first. With an empty queue and no receiver the result is an empty
// success, and a receiver's error is returned once and then cleared.
TVQ_Result TSourceItem::GetTcpLog(std::string& line) {
    line.clear();
    if (FTcpLog.Count() == 0) {
        if (!FTcpReceiver) {
            CloseTcpLog();
            return VQ_No_Err;
        }
        const TVQ_Result result = FTcpReceiver->LastResult();
        if (result == VQ_No_Err) return VQ_No_Err;
        line = FTcpReceiver->LastError();
        LogError(FLogIndex,
                 "TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(" + std::string(ResultToStr(result)) + "): " + line);
        FTcpReceiver->ClearError();
        return result;
    }
    return FTcpLog.Take(line);
}

TVQ_Result TSourceItem::TcpAppData(std::string& data) {
    // An open TCP log receiver takes the data first, then a device of a live TCP client kind.
    // Otherwise data is overwritten with the error text.
    if (FTcpReceiver) {
        LogWriteLn(FLogIndex, "TSourceItem.TcpAppData LOG Level: " + data);
        return FTcpReceiver->SendAppData(data);
    }
    if (FActualDevice && DeviceKind(FActualDevice->Device().DeviceType()).LiveTcpClient) {
        LogWriteLn(FLogIndex, "TSourceItem.TcpAppData Library Level: " + data);
        TVQ_Result result = VQ_No_Err;
        if (SendDeviceAppData(FActualDevice->Device(), data, result)) return result;
    }
    data = "No TCP-Server connection";
    return VQ_Err_ServerDown;
}

} // namespace vq
