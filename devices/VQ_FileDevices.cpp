/*
 * Replays a data file as a device. The file is opened read-only with an exclusive non-blocking
 * flock, and its bytes are copied into the base device's receive buffer as far as free space
 * allows. Binary files are read and peeked through the base device. The text report file is handed
 * out line by line, split at CR LF. A replay wait set by SetWaitMs holds reads back until it runs
 * out; in blocking mode the read waits for it instead. At end of file the port closes unless
 * looping is on, which rewinds; writes are accepted and discarded.
 */
#include "devices/VQ_FileDevices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"

namespace vq {

namespace {

// Serial numbers of file devices; process-wide, never reset.
std::atomic<int32_t> GFileDeviceSerial{0x11000000};

// Each ReadRawLine call moves at most this many bytes into the line buffer, so a line without CR
// LF comes out in pieces.
constexpr size_t CMaxLinePiece = 700;

// Logs the file name before the base constructor runs and passes logIndex through unchanged, so it
// can sit in the initializer list.
int32_t LogCreate(int32_t logIndex, const std::string& fileName) {
    LogWriteLn(logIndex, "TVQ_FileDeviceItem.Create filename=" + fileName);
    return logIndex;
}

// The names are matched anywhere in the path; any other name is a binary file.
TVQ_DeviceType TypeByName(const std::string& fileName) {
    if (fileName.find("VQ_ReportData.txt") != std::string::npos) return VQ_TxtFile;
    if (fileName.find("VQ_RawData.bin") != std::string::npos) return VQ_RawFile;
    return VQ_BinFile;
}

std::string OpenErrorText(const std::string& fileName, int err) {
    return "Cannot open file \"" + fileName + "\". " + std::generic_category().message(err);
}

// Opens a regular file for reading, shutting out other openers. -1 with errorText on
// failure. Opened non-blocking so that a FIFO or device path can never hang the caller.
int OpenShutOut(const std::string& fileName, std::string& errorText) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errorText = OpenErrorText(fileName, errno);
        return -1;
    }
    struct stat st {};
    int err = 0;
    // The first failing check wins and the descriptor is closed: a directory gives EISDIR, any
    // other non-regular file ENODEV, and a lock already held elsewhere fails at once instead of
    // waiting.
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = ENODEV;
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        errorText = OpenErrorText(fileName, err);
        return -1;
    }
    return fd;
}

} // namespace

// A failed open does not throw: VQ_DeviceNotFound is recorded for OpenPort to report.
TVQ_FileDeviceItem::TVQ_FileDeviceItem(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                       bool resetEventWhenEmpty, const std::string& fileName)
    : TVQ_BaseDevice(LogCreate(logIndex, fileName), index, receiveEvent, resetEventWhenEmpty), FFileName(fileName) {
    SetDirectWrite(true);
    SetDeviceType(TypeByName(fileName));
    std::string errorText;
    FFd = OpenShutOut(fileName, errorText);
    if (FFd < 0) {
        SetDeviceError(VQ_DeviceNotFound, errorText);
        LogError(LogIndex, "FileDeviceItem: " + errorText);
    }
    // fetch_add returns the value before the add, so the first file device gets 0x11000001.
    Identity().StoreSerialNumber(GFileDeviceSerial.fetch_add(1) + 1, false);
    LogWriteLn(LogIndex,
               "TVQ_FileDeviceItem.Create SerialNumberValue=" + IntToHex(uint32_t(GetSerialNumberValue()), 8));
}

TVQ_FileDeviceItem::~TVQ_FileDeviceItem() { CloseFile(); }

// Cancel runs before the file is closed, and the port is marked closed before the base release.
void TVQ_FileDeviceItem::ReleaseForUnload() {
    Cancel();
    CloseFile();
    SetPortIsOpened(false);
    TVQ_BaseDevice::ReleaseForUnload();
}

void TVQ_FileDeviceItem::CloseFile() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

// Returns 0 when no file is open or fstat fails, so ReadFileIntoBuffer then sees nothing left to
// read.
int64_t TVQ_FileDeviceItem::FileSize() const {
    struct stat st {};
    if (FFd < 0 || ::fstat(FFd, &st) != 0) return 0;
    return int64_t(st.st_size);
}

int64_t TVQ_FileDeviceItem::FilePosition() const {
    if (FFd < 0) return 0;
    const off_t p = ::lseek(FFd, 0, SEEK_CUR);
    return p < 0 ? 0 : int64_t(p);
}

void TVQ_FileDeviceItem::Rewind() {
    if (FFd >= 0) ::lseek(FFd, 0, SEEK_SET);
}

std::string TVQ_FileDeviceItem::ToString() { return "VQ_File: Filename=" + FFileName; }

// Returns true also when nothing was copied because the buffer is full or read returned nothing;
// interrupted reads are retried, and a read error counts as zero bytes and ends the copy.
bool TVQ_FileDeviceItem::ReadFileIntoBuffer() {
    if (!HasFile()) return false;
    const int64_t size = FileSize();
    int64_t remaining = size - FilePosition();
    if (remaining <= 0) {
        // An empty file ends even in a loop: looping over nothing would never end.
        if (LoopForEver() && size > 0) {
            Rewind();
            remaining = size;
        } else {
            SetDeviceError(VQ_Err_EndOfFile, "File " + FFileName + " EOF reached");
            LogWriteLn(LogIndex, "FileDeviceItem.SetEOF " + GetLastError() +
                                     ", Bytes left=" + IntStr(ReceiveBuffer().GetCount()));
            LogWriteLn(LogIndex, "FileDevice.ReadFileIntoBuffer: EOF");
            return false;
        }
    }
    // Bounded by free space: with 5000 bytes left and 4096 free, 4096 are copied now and the rest
    // on a later call.
    int64_t n = std::min<int64_t>(remaining, ReceiveBuffer().GetFreeSpace());
    LogWriteLn(LogIndex, "FileDevice.ReadFileIntoBuffer: " + IntStr(n) + " Bytes aus Datei lesen");
    while (n > 0) {
        const size_t asked = size_t(std::min<int64_t>(n, int64_t(FChunk.size())));
        ssize_t got;
        do {
            got = ::read(FFd, FChunk.data(), asked);
        } while (got < 0 && errno == EINTR);
        if (got < 0) got = 0;
        if (size_t(got) < asked)
            LogError(LogIndex,
                     "FileDevice.ReadFileIntoBuffer.Read: soll=" + IntStr(int64_t(asked)) + ", ist=" + IntStr(got));
        if (got == 0) break;
        // Free space is taken before Write so the error text shows what was available.
        const uint32_t free = ReceiveBuffer().GetFreeSpace();
        if (!ReceiveBuffer().Write(FChunk.data(), size_t(got))) {
            SetDeviceError(VQ_Err_ReceiveBufferOverflow, "FileDevice.ReadFileIntoBuffer.Write failed: anz=" +
                                                             IntStr(got) + ", Available=" + IntStr(free));
            LogError(LogIndex, GetLastError());
            return false;
        }
        n -= got;
    }
    return true;
}

// Returns whether the replay counts as ended; when looping, it rewinds and counts as ended only
// once the buffer has drained.
bool TVQ_FileDeviceItem::SetEOF() {
    if (!HasFile()) {
        SetDeviceError(VQ_Err_EndOfFile, "File " + FFileName + " already closed");
        LogError(LogIndex, "FileDeviceItem.SetEOF " + GetLastError());
        return true;
    }
    if (LoopForEver()) {
        Rewind();
        return ReceiveBuffer().GetCount() == 0;
    }
    SetDeviceError(VQ_Err_EndOfFile, "File " + FFileName + " EOF reached");
    LogWriteLn(LogIndex,
               "FileDeviceItem.SetEOF " + GetLastError() + ", Bytes left=" + IntStr(ReceiveBuffer().GetCount()));
    return true;
}

bool TVQ_FileDeviceItem::OpenPort(std::string& errorText) {
    errorText.clear();
    FLineBuffer.clear();
    if (PortIsOpened()) return true;
    // VQ_DeviceNotFound, set by the constructor or by a failed reopen below, is reported as it
    // stands without another attempt to open the file.
    if (GetDeviceError() == VQ_DeviceNotFound) {
        errorText = GetLastError();
        return false;
    }
    LogWriteLn(LogIndex, "### Open FileDevice " + FFileName + " ###");
    if (!HasFile()) {
        // Closed before (ClosePort frees the file): open it again from its start.
        std::string openError;
        FFd = OpenShutOut(FFileName, openError);
        if (FFd < 0) SetDeviceError(VQ_DeviceNotFound, openError);
    }
    // After a failed reopen HasFile is false, so this returns false and errorText becomes the open
    // error.
    const bool ok = ReadFileIntoBuffer();
    SetPortIsOpened(ok);
    if (ok) {
        ClearDeviceError();
        LogWriteLn(LogIndex, "### Opened FileDevice " + FFileName + " ###");
        return true;
    }
    LogError(LogIndex, "### Failed Open FileDevice " + FFileName + " ###");
    errorText = GetLastError();
    // Closing on failure means the next successful OpenPort starts from the beginning of the file.
    CloseFile();
    return false;
}

bool TVQ_FileDeviceItem::ClosePort() {
    if (!PortIsOpened()) {
        LogWriteLn(LogIndex, "FileDevice.ClosePort already closed");
        return true;
    }
    LogWriteLn(LogIndex, "### Close FileDevice " + FFileName + " ###");
    CloseFile();
    SetPortIsOpened(false);
    return true;
}

// A text file closes only once end of file has been recorded; a binary file closes when no more
// can be copied into the buffer.
bool TVQ_FileDeviceItem::CheckDeviceClosed() {
    LogWriteLn(LogIndex, "FileDevice.CheckDeviceClosed");
    if (IsTextFile()) {
        if (GetDeviceError() != VQ_Err_EndOfFile) return false;
        ClosePort();
        return true;
    }
    if (ReadFileIntoBuffer()) return false;
    ClosePort();
    return true;
}

void TVQ_FileDeviceItem::ResetDevice() {
    if (!HasFile()) return;
    LogWriteLn(LogIndex, "TVQ_FileDeviceItem.ResetDevice");
    // What is still buffered came from the part of the file that is read again; skipped
    // rather than cleared, so no buffer-cleared report is raised.
    ReceiveBuffer().Skip(ReceiveBuffer().GetCount());
    // Rewinding and marking the port closed make the OpenPort below copy again from the file's
    // start; its error text is discarded.
    Rewind();
    SetPortIsOpened(false);
    std::string dropped;
    OpenPort(dropped);
}

void TVQ_FileDeviceItem::SetWaitMs(int32_t ms) {
    FWaitMs = ms;
    FLastTick = GetTickMs();
    LogWriteLn(LogIndex, "FileDevice.SetWaitMs " + IntStr(ms) + ", LastTick=" + IntStr(int64_t(FLastTick)));
}

int32_t TVQ_FileDeviceItem::RemainingWaitMs() {
    if (FWaitMs <= 0) {
        FWaitMs = 0;
        return 0;
    }
    // Clamped to FWaitMs in case the tick is below FLastTick; e.g. a 200 ms wait set at tick 1000
    // and checked at 1150 leaves 50.
    const int64_t rest = int64_t(FLastTick) + FWaitMs - int64_t(GetTickMs());
    if (rest > 0) return int32_t(std::min<int64_t>(rest, FWaitMs));
    FWaitMs = 0;
    return 0;
}

// True when the read may go on. In blocking mode it waits on FCancelWait for the remaining time
// and then clears the wait whatever the outcome; otherwise it returns false so the caller gets no
// data yet.
bool TVQ_FileDeviceItem::ReplayWait(const char* operation) {
    const int32_t rest = RemainingWaitMs();
    if (rest == 0) return true;
    if (BlockingIO()) {
        LogWriteLn(LogIndex, std::string("FileDevice.") + operation + " BlockingIO wait [ms] " + IntStr(rest));
        (void)FCancelWait.WaitFor(rest);
        FWaitMs = 0;
        return true;
    }
    if (std::string_view(operation) == "DeviceRead")
        LogWriteLn(LogIndex, "FileDevice.DeviceRead remaining wait [ms] " + IntStr(rest));
    return false;
}

void TVQ_FileDeviceItem::ReadRawLine(std::string& line) {
    line.clear();
    // A CR LF already buffered is returned without touching the receive buffer; the returned line
    // never holds the CR LF.
    size_t p = FLineBuffer.find("\r\n");
    if (p == std::string::npos) {
        uint32_t amount = ReceiveBuffer().GetCount();
        if (amount == 0) {
            LogError(LogIndex, "FileDeviceItem.ReadRawLine GetBufferAmount=0");
            if (!ReadFileIntoBuffer()) LogError(LogIndex, "FileDeviceItem.ReadRawLine failed: EOF");
            amount = ReceiveBuffer().GetCount();
        }
        const size_t take = std::min<size_t>(amount, CMaxLinePiece);
        if (take > 0) {
            const size_t old = FLineBuffer.size();
            FLineBuffer.resize(old + take);
            if (!ReceiveBuffer().Read(reinterpret_cast<uint8_t*>(FLineBuffer.data() + old), take))
                FLineBuffer.resize(old);
        }
        // A CR LF cut apart by the piece limit still ends the line here, so the CR does
        // not stay on this piece and the LF does not start the next line.
        uint8_t next = 0;
        if (!FLineBuffer.empty() && FLineBuffer.back() == '\r' && ReceiveBuffer().PeekChar(next) && next == '\n' &&
            ReceiveBuffer().Skip(1))
            FLineBuffer.push_back('\n');
        p = FLineBuffer.find("\r\n");
    }
    if (p != std::string::npos) {
        line.assign(FLineBuffer, 0, p);
        FLineBuffer.erase(0, p + 2);
    } else {
        // With no CR LF at all, such as a last line without one or a full piece, everything
        // buffered is returned as the line.
        line.swap(FLineBuffer);
        FLineBuffer.clear();
    }
}

bool TVQ_FileDeviceItem::DeviceRead(int32_t count, std::string& data) {
    data.clear();
    if (!ReplayWait("DeviceRead")) return false;
    if (!IsTextFile()) return TVQ_BaseDevice::DeviceRead(count, data);
    ReadRawLine(data);
    // An empty line, including one between two CR LFs, goes to CheckDeviceClosed, which closes
    // only once end of file is recorded; false is returned either way.
    if (!data.empty()) return true;
    CheckDeviceClosed();
    return false;
}

bool TVQ_FileDeviceItem::DeviceWrite(std::string_view) { return true; }

// Text files are read through lines, so peeked data is never confirmed for them.
bool TVQ_FileDeviceItem::ConfirmPeekedData(int32_t count) {
    if (IsTextFile()) return false;
    return TVQ_BaseDevice::ConfirmPeekedData(count);
}

bool TVQ_FileDeviceItem::PeekChar(uint8_t& c) {
    if (!ReplayWait("PeekChar") || IsTextFile()) return false;
    return TVQ_BaseDevice::PeekChar(c);
}

bool TVQ_FileDeviceItem::PeekData(int32_t count, std::string& data) {
    data.clear();
    if (!ReplayWait("PeekData") || IsTextFile()) return false;
    return TVQ_BaseDevice::PeekData(count, data);
}

} // namespace vq
