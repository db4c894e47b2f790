#include "network/StoreData.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>

#include "core/App_Files.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/App_Settings.h"
#include "network/StoreDataTesting.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/SystemError.h"

namespace vq {

namespace {

constexpr std::string_view CArchiveDir = "MeasuringData_Archive";
constexpr std::string_view CCurrentDir = "MeasuringData_Current";
constexpr std::string_view CLockName = "Measuring Data Write Access is exclusive";
constexpr std::string_view CStateName = "StoreData.ini";
constexpr std::string_view CFileExt = ".dat";
constexpr size_t CHeaderSize = 20;
// A lock file holds one program path; more than this is not read.
constexpr size_t CMaxLockText = 65536;
// A minute file that could not be written (a full disk) is tried again after this long:
// the reading thread that hands in the reports pays one attempt a second at most, never
// one per report.
constexpr uint64_t CRetryMs = 1000;
// Bytes of finished minutes held in memory while their files cannot be written; past it
// the oldest minute is dropped. At the fastest gate (1 ms, about 3.7 MB a minute) this
// keeps the last 8 or 9 minutes, at a 100 ms gate about 15 hours, and it leaves most of
// a small 32-bit board's memory to the rest of the host.
constexpr size_t CHeldLimit = size_t(32) << 20;
// Counted for every held minute beside its data (its name and entry), so that a disk full
// for months also holds a bounded number of small minutes.
constexpr size_t CMinuteOverhead = 256;

using TFileWrite = std::function<ssize_t(int fd, const char* data, size_t size)>;
using TFreeSpace = std::function<int64_t(const std::string& folder)>;

// The settings tests may replace (StoreDataTesting.h).
struct TStoreSettings {
    platform::TMutex Lock;
    TFileWrite Write VQ_GUARDED_BY(Lock);
    std::function<uint64_t()> Clock VQ_GUARDED_BY(Lock);
    size_t HeldLimit VQ_GUARDED_BY(Lock) = 0;
    TFreeSpace FreeSpace VQ_GUARDED_BY(Lock);
};

TStoreSettings& StoreSettings() {
    static TStoreSettings s;
    return s;
}

// ---- Times in whole seconds (date-times compared as doubles would differ in the last bits)

int64_t Secs(double dateTime) { return std::llround(dateTime * 86400.0); }
double MinuteOf(double dateTime) { return ReplaceSecond(dateTime, 0); }
double HourOf(double dateTime) { return ReplaceMinute(dateTime, 0); }
// A record's End: when it is written, but never before its Start (the clock went back
// since), so that a request for the times between keeps finding the record's lines.
double RecordEnd(double start, double written) { return Secs(written) < Secs(start) ? start : written; }

using platform::ErrnoText;

// ---- Record layout

uint64_t GetLE(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(p[i]);
    return v;
}

std::string RecordHeader(double start, double end, size_t length) {
    std::string h;
    h.reserve(CHeaderSize);
    AppendLE(h, std::bit_cast<uint64_t>(start), 8);
    AppendLE(h, std::bit_cast<uint64_t>(end), 8);
    AppendLE(h, uint32_t(length), 4);
    return h;
}

void ParseHeader(const char* p, TStoreDataRecord& record, uint32_t& length) {
    record.Start = std::bit_cast<double>(GetLE(p, 8));
    record.End = std::bit_cast<double>(GetLE(p + 8, 8));
    length = uint32_t(GetLE(p + 16, 4));
}

std::string CutHeaderText(int32_t index, uint64_t offset, uint64_t left) {
    return "record " + IntStr(index + 1) + " at offset " + IntStr(int64_t(offset)) + ": header cut short, " +
           IntStr(int64_t(left)) + " bytes left";
}

std::string PastEndText(int32_t index, uint64_t offset, uint32_t length, uint64_t left) {
    return "record " + IntStr(index + 1) + " at offset " + IntStr(int64_t(offset)) + ": length " +
           IntStr(int64_t(length)) + " goes past the end of the file, " + IntStr(int64_t(left)) + " bytes left";
}

// Walks the records of bytes that hold a whole file. Keeps at most maxCount records in
// records (when given); count gets the number of records seen. False with error set
// for a damaged record.
bool ParseRecords(std::string_view bytes, std::vector<TStoreDataRecord>* records, int64_t maxCount, int32_t& count,
                  std::string& error, size_t* whole = nullptr) {
    count = 0;
    size_t pos = 0;
    if (whole) *whole = 0;
    while (pos < bytes.size() && (records == nullptr || count < maxCount)) {
        const size_t left = bytes.size() - pos;
        if (left < CHeaderSize) {
            error = CutHeaderText(count, pos, left);
            return false;
        }
        TStoreDataRecord record;
        uint32_t length = 0;
        ParseHeader(bytes.data() + pos, record, length);
        if (length > left - CHeaderSize) {
            error = PastEndText(count, pos, length, left - CHeaderSize);
            return false;
        }
        if (records) {
            record.Data.assign(bytes.substr(pos + CHeaderSize, length));
            records->push_back(std::move(record));
        }
        pos += CHeaderSize + length;
        if (whole) *whole = pos;
        ++count;
    }
    return true;
}

// ---- Files

// Opens an existing regular file for reading: never through a symbolic link, never
// waiting on a pipe, never inherited by a started program. -1 with error set.
int OpenForReading(const std::string& name, std::string& error, uint64_t& size) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno == ELOOP ? "a symbolic link is in place of the file" : ErrnoText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return -1;
    }
    size = uint64_t(st.st_size);
    return fd;
}

// Reads up to want bytes at offset; false with error set for a read error. got < want
// only at the end of the file.
bool ReadAt(int fd, char* buf, size_t want, uint64_t offset, size_t& got, std::string& error) {
    got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, buf + got, want - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ErrnoText(errno);
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return true;
}

bool WriteAll(int fd, std::string_view data, std::string& error, const TFileWrite& write = {}) {
    while (!data.empty()) {
        ssize_t n = write ? write(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? ErrnoText(errno) : "nothing written";
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

bool Exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

bool IsFolder(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path with its missing parents. False with error set.
bool MakeFolders(const std::string& path, std::string& error) {
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        part = path.substr(0, i);
        if (part.empty() || IsFolder(part)) continue;
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = part + ": " + ErrnoText(errno);
            return false;
        }
    }
    if (!IsFolder(path)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

// A file written under a temporary name in the target's folder and renamed onto the
// target when complete, so the target is always either the old or the new file.
class TReplacingFile {
public:
    TReplacingFile(std::string target, const TFileWrite& write) : FTarget(std::move(target)), FWrite(write) {}
    ~TReplacingFile() { Discard(); }
    TReplacingFile(const TReplacingFile&) = delete;
    TReplacingFile& operator=(const TReplacingFile&) = delete;

    bool Open(std::string& error) {
        static std::atomic<uint32_t> counter{0};
        const size_t slash = FTarget.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : FTarget.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? FTarget : FTarget.substr(slash + 1);
        for (int attempt = 0; attempt < 8; ++attempt) {
            FTemp = folder + "." + base + "." + IntStr(::getpid()) + "." + IntStr(++counter) + ".tmp";
            FFd = OpenExclusiveWrite(FTemp, TFileCreation::MustBeNew, error);
            if (FFd >= 0) return true;
            if (Exists(FTemp) == false) break; // not a name clash: give up
        }
        FTemp.clear();
        return false;
    }
    bool Write(std::string_view data, std::string& error) { return WriteAll(FFd, data, error, FWrite); }
    // Flushes, closes and renames onto the target.
    bool Commit(std::string& error) {
        if (::fdatasync(FFd) != 0 && errno != EINVAL && errno != EROFS) {
            error = ErrnoText(errno);
            return false;
        }
        const int fd = FFd;
        FFd = -1;
        if (::close(fd) != 0) {
            error = ErrnoText(errno);
            return false;
        }
        if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
            error = ErrnoText(errno);
            return false;
        }
        FTemp.clear();
        return true;
    }

private:
    void Discard() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
        if (!FTemp.empty()) ::unlink(FTemp.c_str());
        FTemp.clear();
    }

    std::string FTarget;
    const TFileWrite& FWrite;
    std::string FTemp;
    int FFd = -1;
};

void LoaderLog(int32_t logIndex, const std::string& fileName, const std::string& message) {
    LogError(logIndex, "### StoreDataLoader Error on reading file: " + fileName + "\r\n" + message);
}

// Splits record data into stored lines: a length byte n takes itself and the next n
// bytes; a last line cut short (data that does not add up) keeps the bytes there are.
std::vector<std::string> SplitStoredLines(std::string_view data) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t take = std::min<size_t>(size_t(uint8_t(data[pos])) + 1, data.size() - pos);
        lines.emplace_back(data.substr(pos, take));
        pos += take;
    }
    return lines;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace

bool StoredLinesAddUp(std::string_view data, size_t* missing) {
    size_t end = 0;
    while (end < data.size()) end += size_t(uint8_t(data[end])) + 1;
    if (missing) *missing = end - data.size();
    return end == data.size();
}

std::string DefaultBasePath() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "VQ";
}

// ---- Loader

TStoreDataLoader::TStoreDataLoader(int32_t logIndex) : FLogIndex(logIndex) {}

bool TStoreDataLoader::LoadFile(const std::string& fileName, std::string& text) const {
    text.clear();
    std::string error;
    uint64_t size = 0;
    const int fd = OpenForReading(fileName, error, size);
    if (fd < 0) {
        LoaderLog(FLogIndex, fileName, error);
        return false;
    }
    char buf[65536];
    uint64_t offset = 0;
    for (;;) {
        size_t got = 0;
        if (!ReadAt(fd, buf, sizeof buf, offset, got, error)) {
            ::close(fd);
            text.clear();
            LoaderLog(FLogIndex, fileName, error);
            return false;
        }
        text.append(buf, got);
        offset += got;
        if (got < sizeof buf) break;
    }
    ::close(fd);
    return true;
}

bool TStoreDataLoader::CountRecords(const std::string& fileName, int32_t& count) const {
    count = 0;
    std::string bytes;
    if (!LoadFile(fileName, bytes)) return false;
    std::string error;
    if (!ParseRecords(bytes, nullptr, 0, count, error)) {
        count = 0;
        LoaderLog(FLogIndex, fileName, error);
        return false;
    }
    return true;
}

bool TStoreDataLoader::LoadRecords(const std::string& fileName, std::vector<TStoreDataRecord>& records,
                                   int32_t maxIndex) const {
    records.clear();
    std::string bytes;
    if (!LoadFile(fileName, bytes)) return false;
    std::string error;
    int32_t count = 0;
    if (!ParseRecords(bytes, &records, int64_t(maxIndex) + 1, count, error)) {
        records.clear();
        LoaderLog(FLogIndex, fileName, error);
        return false;
    }
    return true;
}

// ---- Record reader

struct TStoreRecordReader::TImpl {
    int32_t LogIndex = -1;
    std::string FileName;
    int Fd = -1;
    uint64_t Size = 0;
    uint64_t Pos = 0;
    int32_t Index = 0;
    bool Failed = false;

    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
    TNext Fail(const std::string& message) {
        Failed = true;
        Close();
        LoaderLog(LogIndex, FileName, message);
        return TNext::Failed;
    }
};

TStoreRecordReader::TStoreRecordReader(int32_t logIndex) : F(std::make_unique<TImpl>()) { F->LogIndex = logIndex; }

TStoreRecordReader::~TStoreRecordReader() { F->Close(); }

bool TStoreRecordReader::Open(const std::string& fileName) {
    F->Close();
    F->FileName = fileName;
    F->Size = F->Pos = 0;
    F->Index = 0;
    F->Failed = false;
    std::string error;
    F->Fd = OpenForReading(fileName, error, F->Size);
    if (F->Fd < 0) {
        F->Fail(error);
        return false;
    }
    return true;
}

TStoreRecordReader::TNext TStoreRecordReader::Next(TStoreDataRecord& record) {
    record = TStoreDataRecord{};
    if (F->Failed) return TNext::Failed;
    if (F->Fd < 0) return F->Fail("no file open");
    if (F->Pos >= F->Size) return TNext::End;
    const uint64_t left = F->Size - F->Pos;
    if (left < CHeaderSize) return F->Fail(CutHeaderText(F->Index, F->Pos, left));
    char header[CHeaderSize];
    size_t got = 0;
    std::string error;
    if (!ReadAt(F->Fd, header, CHeaderSize, F->Pos, got, error)) return F->Fail(error);
    if (got < CHeaderSize) return F->Fail(CutHeaderText(F->Index, F->Pos, got));
    uint32_t length = 0;
    ParseHeader(header, record, length);
    if (length > left - CHeaderSize) {
        record = TStoreDataRecord{};
        return F->Fail(PastEndText(F->Index, F->Pos, length, left - CHeaderSize));
    }
    record.Data.resize(length);
    if (!ReadAt(F->Fd, record.Data.data(), length, F->Pos + CHeaderSize, got, error) || got < length) {
        record = TStoreDataRecord{};
        return F->Fail(error.empty() ? "the file ended early" : error);
    }
    F->Pos += CHeaderSize + length;
    ++F->Index;
    return TNext::Record;
}

// ---- Store

struct TStoreDataClass::TImpl {
    int32_t LogIndex = -1;
    std::vector<std::string> ArchiveList;
    std::vector<std::string> Lines;
    std::string ArchiveFileName;
    std::string ArchivePath;
    std::string CurrentFileName;
    std::string CurrentPath;
    std::string RootPath;
    bool RecheckLock = false;
    bool Enabled = false;
    double MinuteStart = 0;
    double RestoredStart = 0;
    double RecordStart = 0;
    TStoreDataLoader Loader{-1};
    bool Locked = false;
    TStoreClock Clock;
    // The form of the lines that Add stores, and that of the last line in Lines (-1:
    // to be read from Lines, which a restart restored).
    TStoredForm Form = sfColdfire;
    int LinesForm = -1;

    // A finished minute whose file is still to be written, oldest first, and the hour it
    // belongs to (Hour of the hour being collected, or of an ended hour in Ended).
    struct TClosedMinute {
        std::string FileName;
        double Start = 0;
        double End = 0;
        std::string Data;
        uint64_t Hour = 0;
    };
    std::deque<TClosedMinute> Closed;
    size_t ClosedBytes = 0; // data and CMinuteOverhead of every entry of Closed
    // An ended hour whose archive is still to be written, oldest first, with a list of its
    // own: the names of its hour's written files. The minutes behind it are written into
    // their files as they fit and listed for their own hour, so each archive takes exactly
    // its hour. Its archive is written once none of its minutes waits in Closed any more.
    struct TEndedHour {
        uint64_t Hour = 0;
        std::string ArchiveFile;
        std::vector<std::string> Files;
        bool Keep = false; // as ArchiveKeep, for this hour
    };
    std::deque<TEndedHour> Ended;
    uint64_t Hour = 1; // the hour being collected; ended hours restored from the state are 0
    bool WriteFailing = false; // a minute file or an hour's archive failed and something still waits
    bool MinuteFailing = false; // the oldest waiting minute failed: retried after NextTryMs
    bool MinuteTold = false; // a minute failed since everything was last written: its line is logged
    bool ArchiveFailing = false; // the oldest ended hour's archive failed: its failure is logged
    int64_t WrittenLate = 0; // minutes written since a minute failed
    int64_t ArchivedLate = 0; // hour ends written since WriteFailing was set
    uint64_t NextTryMs = 0; // while MinuteFailing: no minute attempt before this
    uint64_t NextArchiveTryMs = 0; // while ArchiveFailing: no archive attempt before this
    // The archive file existed when the hour was begun (the clock went back into an hour
    // that was archived already): its records are kept in front of the hour's files.
    bool ArchiveKeep = false;
    TFileWrite Write; // empty: write(2)
    std::function<uint64_t()> RetryClock; // empty: the monotonic clock
    size_t HeldLimit = CHeldLimit;
    TFreeSpace FreeSpace; // empty: statvfs(3)

    double Now() const { return Clock ? Clock() : NowWholeSeconds(); }
    uint64_t NowMs() const { return RetryClock ? RetryClock() : platform::MonotonicMs(); }
    void Log(std::string_view text) const { LogError(LogIndex, "### Store" + std::string(text)); }
    std::string LockFileName() const { return RootPath + std::string(CLockName); }
    std::string StoreFileName(const std::string& folder, double time) const {
        return folder + DateTimeToArchiveTimeStr(time) + std::string(CFileExt);
    }
    std::string CurrentFileNameOf(double time) const { return StoreFileName(CurrentPath, time); }
    std::string ArchiveFileNameOf(double time) const { return StoreFileName(ArchivePath, HourOf(time)); }

    // Whether name is a file this store writes: folder + "YYYYMMDD_HHmmss.dat", for an
    // archive the start of an hour; time gets its stamp.
    bool IsStoreName(const std::string& name, bool archive, double& time) const {
        const std::string& folder = archive ? ArchivePath : CurrentPath;
        if (name.size() != folder.size() + 15 + CFileExt.size() || name.compare(0, folder.size(), folder) != 0)
            return false;
        if (!TryArchiveTimeStrToDateTime(std::string_view(name).substr(folder.size(), 15), time)) return false;
        return name == (archive ? ArchiveFileNameOf(time) : CurrentFileNameOf(time));
    }

    // The file for a new minute: named after the minute's start, or, when a file of that
    // name is listed or on disk already (a restart, a clock set back), after the first
    // free second of the minute, so no file is overwritten or listed twice.
    std::string NewCurrentFileName(double minuteStart) const {
        std::string name = CurrentFileNameOf(minuteStart);
        const auto held = [this](const std::string& n) {
            return std::any_of(Closed.begin(), Closed.end(), [&n](const TClosedMinute& m) { return m.FileName == n; });
        };
        for (int second = 1; second < 60; ++second) {
            if (std::find(ArchiveList.begin(), ArchiveList.end(), name) == ArchiveList.end() && !held(name) &&
                !Exists(name))
                break;
            name = CurrentFileNameOf(ReplaceSecond(minuteStart, second));
        }
        return name;
    }

    void MakeStoreFolders() {
        for (const auto& [path, text] : {std::pair{ArchivePath, "### Store.Archivepath created: "},
                                         std::pair{CurrentPath, "### Store.Currentpath created: "}}) {
            if (IsFolder(path)) continue;
            std::string error;
            if (MakeFolders(path, error)) LogWriteLn(LogIndex, text + path);
            else Log(".MakeFolders: can't create " + path + "\r\n" + error);
        }
    }

    std::string CheckExclusive() {
        const std::string lockName = LockFileName();
        if (!Exists(lockName)) return {};
        std::string owner, error;
        uint64_t size = 0;
        const int fd = OpenForReading(lockName, error, size);
        if (fd >= 0) {
            owner.resize(size_t(std::min<uint64_t>(size, CMaxLockText)));
            size_t got = 0;
            if (!ReadAt(fd, owner.data(), owner.size(), 0, got, error)) got = 0;
            owner.resize(got);
            ::close(fd);
        } else {
            Log(".CheckExclusive: can't read " + lockName + "\r\n" + error);
        }
        const std::string self = GetProgramPath();
        if (fd >= 0 && !self.empty() && owner == self) {
            LogWriteLn(LogIndex, "### Store.CheckExclusive: Delete own old exclusive file " + owner);
            ::unlink(lockName.c_str());
            return {};
        }
        std::string text = "Storage Root Directory " + RootPath + " is already used by " + owner;
        Log("." + text);
        return text;
    }

    void LockExclusive() {
        const std::string lockName = LockFileName();
        std::string error;
        const int fd = OpenExclusiveWrite(lockName, TFileCreation::MayExist, error);
        if (fd < 0) {
            Log(".LockExclusive: can't create " + lockName + "\r\n" + error);
            return;
        }
        LogWriteLn(LogIndex, "### Store.LockExclusive File created: " + lockName);
        const bool written = WriteAll(fd, GetProgramPath(), error);
        ::close(fd);
        if (!written) Log(".LockExclusive: can't write " + lockName + "\r\n" + error);
        Locked = true;
    }

    void UnLockExclusive() {
        if (Locked) {
            const std::string lockName = LockFileName();
            ::unlink(lockName.c_str());
            LogWriteLn(LogIndex, "### Store.UnLockExclusive File deleted: " + lockName);
        }
        Locked = false;
    }

    // Writes one minute's record. The success line is logged only when the file is in
    // place, so retries against a full disk log nothing.
    bool WriteMinute(const TClosedMinute& m, std::string& error) {
        TReplacingFile file(m.FileName, Write);
        if (!file.Open(error) || !file.Write(RecordHeader(m.Start, m.End, m.Data.size()), error) ||
            !file.Write(m.Data, error) || !file.Commit(error))
            return false;
        LogWriteLn(LogIndex, "### Store.SaveToFile: " + m.FileName);
        return true;
    }

    static std::string JoinLines(const std::vector<std::string>& lines) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.size();
        std::string data;
        data.reserve(n);
        for (const std::string& l : lines) data += l;
        return data;
    }

    // Ends the minute of Lines at now: its lines wait in Closed for their file, and the
    // minute of now begins. A new minute 0 ends the hour, and so does a minute of another
    // hour (no line came in that hour's minute 0, or the clock went back across an hour's
    // end): it waits in Ended for its minutes and its archive, and the next hour begins
    // with a list of its own. Each line thus goes into the archive of its own hour.
    void CloseMinute(double now) {
        TClosedMinute m{CurrentFileName, RecordStart, RecordEnd(RecordStart, now), JoinLines(Lines), Hour};
        Lines.clear();
        MinuteStart = MinuteOf(now);
        ClosedBytes += m.Data.size() + CMinuteOverhead;
        Closed.push_back(std::move(m));
        if (DecodeDateTime(MinuteStart).Minute == 0 || InAnotherHour()) EndHour(ArchiveFileNameOf(MinuteStart));
        CurrentFileName = NewCurrentFileName(MinuteStart);
        RecordStart = now;
        DropOverLimit();
    }

    // Whether MinuteStart lies outside the hour being collected.
    bool InAnotherHour() const { return !ArchiveFileName.empty() && ArchiveFileNameOf(MinuteStart) != ArchiveFileName; }

    void EndHour(const std::string& next) {
        Ended.push_back(TEndedHour{Hour, ArchiveFileName, std::move(ArchiveList), ArchiveKeep});
        ArchiveList.clear();
        ++Hour;
        ArchiveFileName = next;
        // An ended hour of the same name is archived first: its records are kept too.
        ArchiveKeep = Exists(next) || std::any_of(Ended.begin(), Ended.end(),
                                                  [&next](const TEndedHour& h) { return h.ArchiveFile == next; });
    }

    // Whether an ended hour whose archive is archiveFile still waits: an hour of that name
    // after it (the clock went back) is archived after it and keeps its records.
    bool EndedWaitsFor(const std::string& archiveFile) const {
        return std::any_of(Ended.begin(), Ended.end(),
                           [&archiveFile](const TEndedHour& h) { return h.ArchiveFile == archiveFile; });
    }

    // The list of written files of the hour numbered hour.
    std::vector<std::string>& FilesOf(uint64_t hour) {
        for (TEndedHour& h : Ended)
            if (h.Hour == hour) return h.Files;
        return ArchiveList;
    }

    // A minute that is lost or dropped: when it was restored at the start, its file still
    // holds the lines it had then (a file is replaced only whole) and stays listed for its
    // hour. No other minute has a file before it is written.
    void KeepRestoredFile(const TClosedMinute& m) {
        struct stat st {};
        if (::lstat(m.FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) FilesOf(m.Hour).push_back(m.FileName);
    }

    // Past the bound the oldest minutes are dropped, never the one just finished.
    void DropOverLimit() {
        while (ClosedBytes > HeldLimit && Closed.size() > 1) {
            const TClosedMinute& m = Closed.front();
            Log(".SaveToFile: more than " + IntStr(int64_t(HeldLimit)) +
                " bytes wait for the disk, the oldest minute is dropped: " + m.FileName + " (" +
                IntStr(int64_t(m.Data.size())) + " bytes)");
            ClosedBytes -= m.Data.size() + CMinuteOverhead;
            KeepRestoredFile(m);
            Closed.pop_front();
        }
    }

    // Writes the oldest waiting minute into its file and lists it for its hour. False
    // when it cannot be written: it waits, and is tried again after CRetryMs.
    bool WriteOldestMinute() {
        TClosedMinute& m = Closed.front();
        std::string error;
        if (!WriteMinute(m, error)) {
            if (!MinuteTold) Log(" Error on saving current file: " + m.FileName + "\r\n" + error);
            MinuteTold = MinuteFailing = WriteFailing = true;
            NextTryMs = NowMs() + CRetryMs;
            return false;
        }
        if (MinuteTold) ++WrittenLate;
        MinuteFailing = false;
        FilesOf(m.Hour).push_back(m.FileName);
        ClosedBytes -= m.Data.size() + CMinuteOverhead;
        Closed.pop_front();
        return true;
    }

    // Bytes free for an unprivileged writer in folder; -1 when the file system does not say.
    int64_t FreeBytes(const std::string& folder) const {
        if (FreeSpace) return FreeSpace(folder);
        struct statvfs v {};
        if (::statvfs(folder.c_str(), &v) != 0 || v.f_blocks == 0) return -1;
        return int64_t(v.f_bavail) * int64_t(v.f_frsize);
    }

    // Whether the archive of h may fit: an archive is about an hour of data again, and each
    // attempt against a disk without room for it would copy up to that much on the reading
    // thread before it fails. Asked only once an attempt has failed; a file system that
    // does not say how much is free is tried.
    bool RoomForArchive(const TEndedHour& h) const {
        const int64_t free = FreeBytes(ArchivePath);
        if (free < 0) return true;
        int64_t need = 0;
        struct stat st {};
        for (const std::string& name : h.Files)
            if (::stat(name.c_str(), &st) == 0) need += int64_t(st.st_size);
        if (h.Keep && ::stat(h.ArchiveFile.c_str(), &st) == 0) need += int64_t(st.st_size);
        return free >= need;
    }

    // Tries the archive of each ended hour with files once, in order; an hour of the name of
    // one left behind goes after it, never in front of it. Ended keeps those left; failure
    // gets the line of the first that failed (when it had none). The number written.
    int64_t WriteEachEndedOnce(std::string& failure) {
        std::deque<TEndedHour> left;
        int64_t written = 0;
        for (TEndedHour& h : Ended) {
            if (h.Files.empty()) continue;
            std::string error;
            const bool behind = std::any_of(left.begin(), left.end(),
                                            [&h](const TEndedHour& l) { return l.ArchiveFile == h.ArchiveFile; });
            if (!behind && SaveArchive(h.Files, h.ArchiveFile, true, h.Keep, &error)) {
                ++written;
                continue;
            }
            if (failure.empty() && !behind) failure = error;
            left.push_back(std::move(h));
        }
        Ended = std::move(left);
        return written;
    }

    // Writes the archive of the oldest ended hour from its own list. False when it cannot
    // be written: it waits, and is tried again after CRetryMs (once it failed, only when
    // the archive folder has room for it).
    bool WriteOldestHour() {
        TEndedHour& h = Ended.front();
        if (ArchiveFailing && !RoomForArchive(h)) {
            NextArchiveTryMs = NowMs() + CRetryMs;
            return false;
        }
        std::string failure;
        if (!SaveArchive(h.Files, h.ArchiveFile, true, h.Keep, &failure)) {
            if (!ArchiveFailing) Log(failure);
            ArchiveFailing = WriteFailing = true;
            NextArchiveTryMs = NowMs() + CRetryMs;
            return false;
        }
        if (WriteFailing) ++ArchivedLate;
        ArchiveFailing = false;
        Ended.pop_front();
        return true;
    }

    // Writes what waits, oldest first: each minute into its own file, listed for its hour,
    // and each ended hour's archive once its minutes are written, before the next hour's
    // minutes. Nothing failing, a finished minute and the end of its hour are written at
    // once; while writing fails, one write at most per call, so that what waits for the
    // disk costs each report at most one write, and a failed minute or archive is tried
    // again after CRetryMs. An archive that failed does not hold up the minutes behind it:
    // they are written as they fit, before it is tried again. One error line when minutes
    // begin to fail and one when an hour's archive begins to fail, one line when
    // everything waiting is written again.
    void WriteClosed() {
        if (Closed.empty() && Ended.empty()) return;
        const bool one = WriteFailing;
        bool wrote = false;
        for (;;) {
            // An ended hour with no files of its own: nothing to write.
            while (!Ended.empty() && Ended.front().Files.empty() &&
                   (Closed.empty() || Closed.front().Hour > Ended.front().Hour)) {
                Ended.pop_front();
                ArchiveFailing = false;
            }
            const uint64_t ms = NowMs();
            const bool minuteDue = !Closed.empty() && (!MinuteFailing || ms >= NextTryMs);
            const bool hourDue = !Ended.empty() && (Closed.empty() || Closed.front().Hour > Ended.front().Hour) &&
                                 (!ArchiveFailing || ms >= NextArchiveTryMs);
            if (!minuteDue && !hourDue) break;
            if (wrote && one) return;
            wrote = true;
            // An archive goes in its place the first time; once it failed, the minutes
            // that can be written go first.
            if (hourDue && !(minuteDue && ArchiveFailing)) {
                if (!WriteOldestHour()) return;
            } else if (!WriteOldestMinute()) {
                return;
            }
        }
        if (Closed.empty() && Ended.empty()) WrittenAgain();
    }

    // Nothing waits any more: one line when it waited for a failing write.
    void WrittenAgain() {
        if (WriteFailing)
            LogWriteLn(LogIndex,
                       "### Store.SaveToFile: current files are written again, " + IntStr(WrittenLate) +
                           " minutes written late" +
                           (ArchivedLate > 0 ? ", " + IntStr(ArchivedLate) + " hour archives written late" : ""));
        WriteFailing = MinuteFailing = MinuteTold = ArchiveFailing = false;
        WrittenLate = ArchivedLate = 0;
    }

    // Reads a file of the store whole; false (logged) when it cannot be read or does not
    // hold whole records.
    bool LoadWholeRecords(const std::string& name, std::string& bytes) const {
        std::string damage;
        int32_t count = 0;
        bool ok = Loader.LoadFile(name, bytes);
        if (ok && !ParseRecords(bytes, nullptr, 0, count, damage)) {
            LoaderLog(LogIndex, name, damage);
            ok = false;
        }
        if (!ok) Log(".SaveArchive: Can't read file: " + name);
        return ok;
    }

    // Joins the files into archiveFile (written anew, the list's order). A file that cannot
    // be read or does not hold whole records is left out and kept. With keep, the records
    // of an archive already there stay in front. The files taken are deleted only after
    // the archive is in place. A failure is logged, or, with failure given, its line is put
    // there for the caller to log (an hour end that waits logs only its first failure).
    // The line naming the archive is logged once it is in place, so retries against a full
    // disk log nothing.
    bool SaveArchive(const std::vector<std::string>& files, const std::string& archiveFile, bool deleteFiles, bool keep,
                     std::string* failure = nullptr) {
        std::string error;
        const auto fail = [&](const std::string& text) {
            if (failure) *failure = text;
            else Log(text);
            return false;
        };
        const auto failWrite = [&] { return fail(" Error on saving archive file: " + archiveFile + "\r\n" + error); };
        TReplacingFile archive(archiveFile, Write);
        if (!archive.Open(error)) return failWrite();
        // The records the kept archive holds: a file that is one of them (a stop wrote the
        // archive from files that a damaged or lost state no longer names) goes in once.
        std::string kept;
        std::unordered_set<std::string_view> keptRecords;
        if (keep && Exists(archiveFile)) {
            // The hour was archived before the clock went back into it: its records stay. A
            // damaged end, where no reader of the archive gets past, is left out; an archive
            // that cannot be read stays as it is.
            std::string damage;
            int32_t count = 0;
            size_t whole = 0;
            if (!Loader.LoadFile(archiveFile, kept)) return fail(".SaveArchive: Can't read file: " + archiveFile);
            if (!ParseRecords(kept, nullptr, 0, count, damage, &whole)) {
                LoaderLog(LogIndex, archiveFile, damage);
                Log(".SaveArchive: the damaged end of " + archiveFile + " is left out (" +
                    IntStr(int64_t(kept.size() - whole)) + " bytes)");
                kept.resize(whole);
            }
            if (!archive.Write(kept, error)) return failWrite();
            for (size_t pos = 0; pos < kept.size();) {
                TStoreDataRecord header;
                uint32_t length = 0;
                ParseHeader(kept.data() + pos, header, length);
                keptRecords.insert(std::string_view(kept).substr(pos, CHeaderSize + length));
                pos += CHeaderSize + length;
            }
        }
        std::vector<const std::string*> taken;
        for (const std::string& name : files) {
            std::string bytes;
            if (!LoadWholeRecords(name, bytes)) continue;
            if (keptRecords.count(bytes) > 0) {
                LogWriteLn(LogIndex, "### Store.SaveArchive: " + archiveFile + " holds " + name + " already");
                taken.push_back(&name);
                continue;
            }
            if (!archive.Write(bytes, error)) return failWrite();
            taken.push_back(&name);
        }
        if (!taken.empty() && !archive.Commit(error)) return failWrite();
        // Nothing taken: nothing to write, an existing archive stays as it is.
        LogWriteLn(LogIndex, "### Store.SaveArchive: " + archiveFile);
        if (deleteFiles) {
            for (const std::string* name : taken) {
                ::unlink(name->c_str());
                LogWriteLn(LogIndex, "### SaveArchive: File deleted: " + *name);
            }
        }
        return true;
    }

    // The stop writes what waits at once, each minute (the one in memory last), listed for
    // its hour, and then each ended hour's archive, each tried once; a minute that cannot
    // be written is lost. An ended hour whose archive cannot be written keeps its files
    // listed for the restart, which archives them into their own hour. What is lost is
    // logged once; the ended hours left are told in one line, returned for the caller to
    // complete with where they stay.
    std::string WriteAtStop() {
        int64_t lost = 0;
        std::string first, failure;
        const auto lose = [&](const TClosedMinute& m, const std::string& error) {
            if (lost++ == 0) first = m.FileName + (error.empty() ? "" : "\r\n" + error);
            KeepRestoredFile(m);
        };
        for (const TClosedMinute& m : Closed) {
            std::string error;
            if (WriteMinute(m, error)) {
                FilesOf(m.Hour).push_back(m.FileName);
                ++WrittenLate;
            } else {
                lose(m, error);
            }
        }
        Closed.clear();
        ClosedBytes = 0;
        if (!Lines.empty()) {
            const TClosedMinute m{CurrentFileName, RecordStart, RecordEnd(RecordStart, Now()), JoinLines(Lines), Hour};
            std::string error;
            if (WriteMinute(m, error)) ArchiveList.push_back(CurrentFileName);
            else lose(m, error);
            Lines.clear();
        }
        ArchivedLate += WriteEachEndedOnce(failure);
        size_t leftFiles = 0;
        for (const TEndedHour& h : Ended) leftFiles += h.Files.size();
        if (lost > 0 || !Ended.empty()) WriteFailing = false; // told below instead
        WrittenAgain();
        if (lost > 0)
            Log(".SaveState: " + IntStr(lost) + " minutes could not be written and are lost, the first: " + first);
        if (Ended.empty()) return {};
        return IntStr(int64_t(leftFiles)) + " files of " +
               (Ended.size() == 1 ? std::string("an ended hour") : IntStr(int64_t(Ended.size())) + " ended hours") +
               " stay {} for the restart to archive: " +
               failure.substr(std::min(failure.size(), failure.find_first_not_of(" .")));
    }

    // The ended hours whose archives wait, in keys of their own beside those of the hour
    // being collected: a reader that does not know them leaves their files as they are.
    void PutEndedHours(TAppSettings& s) const {
        s.SetInt("EndedHourCount", int32_t(Ended.size()));
        for (size_t j = 0; j < Ended.size(); ++j) {
            const TEndedHour& h = Ended[j];
            const std::string key = "EndedHour" + IntStr(int64_t(j + 1));
            s.SetString(key + "ArchivFileName", h.ArchiveFile);
            s.SetInt(key + "ArchivKeep", h.Keep ? 1 : 0);
            s.SetInt(key + "ArchivListCount", int32_t(h.Files.size()));
            for (size_t i = 0; i < h.Files.size(); ++i)
                s.SetString(key + "CurrentFile" + IntStr(int64_t(i + 1)), h.Files[i]);
        }
    }

    void SaveState() {
        const size_t inMemory = Lines.size();
        const std::string left = WriteAtStop();
        TAppSettings s;
        if (MinuteStart > 0) s.SetString("CurrentStartTime", DateTimeToArchiveTimeStr(MinuteStart));
        s.SetInt("DataListCount", int32_t(inMemory));
        // An hour the clock went back into has earlier records that only its archive holds,
        // and a restart writes the hour's archive anew from the listed files: the archive
        // takes the files now, and a state without files tells the restart to keep it.
        // When the archive cannot take them (a full disk), the state says to keep it, and
        // the archive stays as it is until the hour's end.
        // An ended hour of the same name that still waits goes first: the files stay listed.
        if (ArchiveKeep && !ArchiveFileName.empty() && !ArchiveList.empty() && !EndedWaitsFor(ArchiveFileName) &&
            SaveArchive(ArchiveList, ArchiveFileName, true, true))
            ArchiveList.clear();
        s.SetString("ArchivFileName", ArchiveFileName);
        if (ArchiveKeep && !ArchiveList.empty()) s.SetInt("ArchivKeep", 1);
        s.SetInt("ArchivListCount", int32_t(ArchiveList.size()));
        for (size_t i = 0; i < ArchiveList.size(); ++i)
            s.SetString("CurrentFile" + IntStr(int64_t(i + 1)), ArchiveList[i]);
        if (!Ended.empty()) PutEndedHours(s);
        if (!ArchiveKeep && !ArchiveFileName.empty() && !ArchiveList.empty() &&
            SaveArchive(ArchiveList, ArchiveFileName, false, false))
            ArchiveList.clear();
        bool saved = false;
        if (IsFolder(CurrentPath)) {
            const std::string name = CurrentPath + std::string(CStateName);
            saved = s.SaveAs(name);
            if (!saved) Log(".SaveState: can't save " + name + "\r\n" + s.LastError());
        }
        // Without a state naming them, the restart finds them in the current folder.
        if (!left.empty()) {
            const size_t at = left.find("{}");
            Log(".SaveState: " + left.substr(0, at) + (saved ? "listed" : "in the current folder") +
                left.substr(at + 2));
        }
    }

    // A count of the state file; a value that is no number, or a negative one, takes the
    // default and marks the state damaged.
    int32_t StateCount(TAppSettings& s, std::string_view name) {
        int32_t value = 0;
        if (!s.TryGetInt(name, 0, value) || value < 0) {
            const std::string text = std::string(name) + " is no number: '" + s.GetString(name, "") + "'";
            Log(".LoadState: " + text + ", 0 taken");
            StateDamaged(text);
            value = 0;
        }
        return value;
    }

    // The first sign that the state file is damaged (a count that is no count, a list
    // shorter or longer than its count, a file cut short); empty: none.
    std::string StateDamage;
    void StateDamaged(const std::string& text) {
        if (StateDamage.empty()) StateDamage = text;
    }

    // The store's minute files in the current folder that no list names (a stop that could
    // not save the state, a damaged state), oldest name first.
    std::vector<std::string> UnlistedFiles() const {
        std::vector<std::string> out;
        DIR* dir = ::opendir(CurrentPath.c_str());
        if (dir == nullptr) return out;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = CurrentPath + e->d_name;
            double time = 0;
            struct stat st {};
            if (!IsStoreName(name, false, time) || ::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto listed = [&name](const std::vector<std::string>& l) {
                return std::find(l.begin(), l.end(), name) != l.end();
            };
            if (listed(ArchiveList) ||
                std::any_of(Ended.begin(), Ended.end(), [&](const TEndedHour& h) { return listed(h.Files); }))
                continue;
            out.push_back(name);
        }
        ::closedir(dir);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Lists the unlisted files for the archives of their hours (a name gives its minute):
    // after the files of the state's hour or of an ended hour of the same archive, else as
    // an ended hour of their own that keeps what its archive already holds.
    void TakeUnlistedFiles() {
        const std::vector<std::string> files = UnlistedFiles();
        if (files.empty()) return;
        Log(".LoadState: " + IntStr(int64_t(files.size())) +
            " current files no state names are archived into their hours, the first: " + files.front());
        for (const std::string& name : files) {
            double time = 0;
            IsStoreName(name, false, time);
            const std::string archive = ArchiveFileNameOf(time);
            if (archive == ArchiveFileName) {
                ArchiveList.push_back(name);
                continue;
            }
            const auto same = std::find_if(Ended.rbegin(), Ended.rend(),
                                           [&archive](const TEndedHour& h) { return h.ArchiveFile == archive; });
            if (same != Ended.rend()) same->Files.push_back(name);
            else Ended.push_back(TEndedHour{0, archive, {name}, true});
        }
    }

    void LoadState() {
        if (!IsFolder(CurrentPath)) return;
        TAppSettings s;
        const std::string stateName = CurrentPath + std::string(CStateName);
        if (!s.LoadFromFile(stateName)) {
            Log(".LoadState: can't load " + stateName + "\r\n" + s.LastError());
            return;
        }
        // An empty state restores nothing; the store's files it does not name are archived.
        if (!s.Loaded() && UnlistedFiles().empty()) return;
        StateDamage.clear();
        // The first value of every name, for the numbered file names.
        std::map<std::string, std::string> values;
        for (const std::string& line : s.Lines()) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values.emplace(AsciiLower(line.substr(0, eq)), line.substr(eq + 1));
        }

        RestoredStart = 0;
        const std::string startText = s.GetString("CurrentStartTime", "");
        if (!startText.empty() && !TryArchiveTimeStrToDateTime(startText, RestoredStart)) {
            RestoredStart = 0;
            Log(".LoadState: CurrentStartTime is no time: '" + startText + "'");
        }
        const int32_t dataCount = StateCount(s, "DataListCount");
        ArchiveFileName = s.GetString("ArchivFileName", "");
        double archiveHour = 0;
        if (!ArchiveFileName.empty() && !IsStoreName(ArchiveFileName, true, archiveHour)) {
            Log(".LoadState: ArchivFileName dropped, not an archive file of this store: " + ArchiveFileName);
            ArchiveFileName.clear();
        }
        const int32_t listCount = StateCount(s, "ArchivListCount");
        // A count beyond the file's lines names files that are not there.
        const int64_t listed = std::min<int64_t>(listCount, int64_t(s.Lines().size()));
        const bool keepSaid = EndedCount(values, "ArchivKeep") != 0;
        CurrentFileName.clear();
        std::vector<std::string> seen;
        ReadListedFiles(values, "", listCount, listed, seen, ArchiveList);
        if (!ArchiveList.empty()) CurrentFileName = ArchiveList.back();
        const size_t endedCount = ReadEndedHours(values, seen);
        // Every state this store saves ends with the version line.
        if (s.Loaded() && values.count("ini_version") == 0) StateDamaged("it ends early, INI_Version is missing");
        if (!StateDamage.empty()) {
            Log(".LoadState: the state file is damaged (" + StateDamage +
                "): the archives keep what they hold, the current folder's files are archived");
            for (TEndedHour& h : Ended) h.Keep = true;
        }
        // The current files no state names go into their hours' archives too.
        TakeUnlistedFiles();

        // The ended hours first: each into its own archive. One that cannot be written
        // waits as while running.
        WriteEndedAtLoad();

        const double now = Now();
        // The restart falls in the saved minute: that minute goes on with its lines.
        double lastTime = 0;
        // A damaged state restores no minute: its file is archived as it is.
        const bool sameMinute = StateDamage.empty() && RestoredStart > 0 &&
                                Secs(RestoredStart) > Secs(MinuteOf(now)) - 60 && dataCount >= 1 &&
                                IsStoreName(CurrentFileName, false, lastTime) &&
                                Secs(MinuteOf(lastTime)) == Secs(MinuteOf(RestoredStart));
        if (!sameMinute || !RestoreMinute()) CurrentFileName.clear();

        // An archive of the state's hour while no file is listed, or one the state says to
        // keep, holds records of before the clock went back into the hour (SaveState): they
        // are kept when the listed files join it.
        // So does an ended hour of the same name that still waits (it is archived first).
        ArchiveKeep = !ArchiveFileName.empty() &&
                      (((listed == 0 || keepSaid || !StateDamage.empty()) && Exists(ArchiveFileName)) ||
                       EndedWaitsFor(ArchiveFileName));
        // The hour the state belongs to: that of its minute, else that of its archive.
        const double savedHour = RestoredStart > 0 ? HourOf(RestoredStart) : archiveHour;
        if (Secs(savedHour) <= Secs(HourOf(now)) - 3600) {
            if (!ArchiveList.empty()) {
                if (ArchiveFileName.empty()) {
                    Log(".LoadState: no archive file named; the listed files are kept as they are");
                } else if (EndedWaitsFor(ArchiveFileName) ||
                           !SaveArchive(ArchiveList, ArchiveFileName, true, ArchiveKeep)) {
                    // It waits as an ended hour (behind one of its name), listed in the state.
                    Ended.push_back(TEndedHour{0, ArchiveFileName, std::move(ArchiveList), ArchiveKeep});
                    if (!ArchiveFailing) NextArchiveTryMs = NowMs() + CRetryMs;
                    ArchiveFailing = WriteFailing = true;
                }
            }
            ArchiveKeep = false;
            ArchiveList.clear();
            ArchiveFileName.clear();
            CurrentFileName.clear();
            Lines.clear();
            MinuteStart = 0;
            // The state file no longer names the files just archived.
            TAppSettings done;
            done.SetInt("DataListCount", 0);
            done.SetInt("ArchivListCount", 0);
            if (!Ended.empty()) PutEndedHours(done);
            if (!done.SaveAs(stateName)) Log(".LoadState: can't save " + stateName + "\r\n" + done.LastError());
        }
        // Otherwise the saved hour goes on: the list stays complete until the hour's end
        // writes its archive from it. The state no longer names the ended hours archived.
        else if (Ended.size() != endedCount) {
            PutEndedHours(s);
            if (!s.SaveAs(stateName)) Log(".LoadState: can't save " + stateName + "\r\n" + s.LastError());
        }
    }

    using TStateValues = std::map<std::string, std::string>;

    // The files listed under prefix + "CurrentFile" + 1 … count, appended to files; names
    // outside the store or listed before (seen) are dropped with an error line.
    // A list that holds fewer names than its count (stated) or goes on past it marks the
    // state damaged.
    void ReadListedFiles(const TStateValues& values, const std::string& prefix, int64_t stated, int64_t count,
                         std::vector<std::string>& seen, std::vector<std::string>& files) {
        const size_t before = files.size();
        if (values.count(AsciiLower(prefix + "CurrentFile" + IntStr(stated + 1))) > 0)
            StateDamaged(prefix + "CurrentFile" + IntStr(stated + 1) + " follows " + prefix +
                         "ArchivListCount=" + IntStr(stated));
        for (int64_t i = 1; i <= count; ++i) {
            const std::string key = prefix + "CurrentFile" + IntStr(i);
            const auto it = values.find(AsciiLower(key));
            const std::string name = it == values.end() ? std::string() : it->second;
            double time = 0;
            if (!IsStoreName(name, false, time)) {
                Log(".LoadState: " + key + " dropped, not a current file of this store: " + name);
                continue;
            }
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
                Log(".LoadState: " + key + " dropped, listed twice: " + name);
                continue;
            }
            seen.push_back(name);
            files.push_back(name);
        }
        if (int64_t(files.size() - before) < stated)
            StateDamaged(prefix + "ArchivListCount=" + IntStr(stated) + " names " +
                         IntStr(int64_t(files.size() - before)) + " files");
    }

    // A count of the ended hours' keys: missing 0, no number (or negative) 0 with an error
    // line and the state marked damaged, with clamp never more than the state file has lines.
    int64_t EndedCount(const TStateValues& values, const std::string& key, bool clamp = true) {
        const auto it = values.find(AsciiLower(key));
        if (it == values.end()) return 0;
        int64_t value = 0;
        const char* end = it->second.data() + it->second.size();
        const auto [p, ec] = std::from_chars(it->second.data(), end, value);
        if (ec != std::errc() || p != end || value < 0) {
            Log(".LoadState: " + key + " is no number: '" + it->second + "', 0 taken");
            StateDamaged(key + " is no number: '" + it->second + "'");
            return 0;
        }
        return clamp ? std::min<int64_t>(value, int64_t(values.size())) : value;
    }

    // The ended hours whose archives were still to be written at the stop, into Ended;
    // returns how many the state names.
    size_t ReadEndedHours(const TStateValues& values, std::vector<std::string>& seen) {
        const int64_t count = EndedCount(values, "EndedHourCount");
        // The names read for all hours together stay within the state's lines, however
        // large the counts it claims.
        int64_t names = int64_t(values.size());
        for (int64_t j = 1; j <= count; ++j) {
            const std::string key = "EndedHour" + IntStr(j);
            TEndedHour h;
            const auto it = values.find(AsciiLower(key + "ArchivFileName"));
            if (it != values.end()) h.ArchiveFile = it->second;
            double time = 0;
            if (!IsStoreName(h.ArchiveFile, true, time)) {
                Log(".LoadState: " + key + " dropped, not an archive file of this store: " + h.ArchiveFile);
                StateDamaged(key + "ArchivFileName names no archive of this store");
                continue;
            }
            const int64_t stated = EndedCount(values, key + "ArchivListCount", false);
            const int64_t listed = std::min(stated, names);
            names -= listed;
            ReadListedFiles(values, key, stated, listed, seen, h.Files);
            // An hour after one of the same name (the clock went back) keeps what that one
            // writes, also while that one still waits.
            h.Keep =
                (EndedCount(values, key + "ArchivKeep") != 0 && Exists(h.ArchiveFile)) || EndedWaitsFor(h.ArchiveFile);
            h.Hour = 0; // before every hour that begins from now on
            if (!h.Files.empty()) Ended.push_back(std::move(h));
        }
        return size_t(count);
    }

    // Writes the archives of the ended hours the state named, each tried once; one that
    // cannot be written waits and is tried again as while running.
    void WriteEndedAtLoad() {
        std::string failure;
        WriteEachEndedOnce(failure);
        if (Ended.empty()) return;
        if (!ArchiveFailing) Log(failure);
        ArchiveFailing = WriteFailing = true;
        NextArchiveTryMs = NowMs() + CRetryMs;
    }

    // A record begins in the Coldfire form; a line of another form than the last one
    // is preceded by the marker of its form.
    void MarkForm() {
        if (Lines.empty()) LinesForm = sfColdfire;
        if (LinesForm < 0) {
            TStoredForm last = sfColdfire;
            for (const std::string& l : Lines)
                if (TStoredForm f; !l.empty() && IsStoredFormMarker(std::string_view(l).substr(1), f)) last = f;
            LinesForm = last;
        }
        if (LinesForm == Form) return;
        Lines.push_back(StoredFormLine(Form));
        LinesForm = Form;
    }

    // Takes the lines of the saved minute's file (one record) back into memory; the file
    // stays until the minute is written again.
    bool RestoreMinute() {
        TStoreRecordReader reader(LogIndex);
        TStoreDataRecord record, more;
        if (!reader.Open(CurrentFileName) || reader.Next(record) != TStoreRecordReader::TNext::Record) return false;
        if (reader.Next(more) != TStoreRecordReader::TNext::End) {
            Log(".LoadState: not restored, more than one record in " + CurrentFileName);
            return false;
        }
        if (!StoredLinesAddUp(record.Data)) {
            // Its lines would go into the minute's new record and spoil it too.
            Log(".LoadState: not restored, the stored lines of " + CurrentFileName + " do not add up");
            return false;
        }
        RecordStart = record.Start;
        MinuteStart = MinuteOf(RestoredStart);
        Lines = SplitStoredLines(record.Data);
        ArchiveList.erase(std::remove(ArchiveList.begin(), ArchiveList.end(), CurrentFileName), ArchiveList.end());
        return true;
    }

    void Add(const std::string& line) {
        if (!Enabled || line.empty()) return;
        if (RecheckLock) {
            MakeStoreFolders();
            const std::string text = CheckExclusive();
            if (!text.empty()) {
                Locked = false; // the lock file is no longer ours: never deleted, no state saved
                throw std::runtime_error(text);
            }
            LockExclusive();
            RecheckLock = false;
        }
        const double now = Now();
        RestoredStart = 0; // the restored minute and hour go on (LoadState set them up)
        if (CurrentFileName.empty()) {
            MinuteStart = MinuteOf(now);
            // The first minute after a restart ends the restored hour when it lies in another.
            if (InAnotherHour()) EndHour(ArchiveFileNameOf(MinuteStart));
            CurrentFileName = NewCurrentFileName(MinuteStart);
            RecordStart = now;
        }
        if (ArchiveFileName.empty()) {
            ArchiveFileName = ArchiveFileNameOf(MinuteStart);
            // An archive of the hour there already (the clock went back before a restart)
            // or still to be written keeps its records, as at an hour's end.
            ArchiveKeep = Exists(ArchiveFileName) || EndedWaitsFor(ArchiveFileName);
        }
        MarkForm();
        Lines.push_back(line);
        // The minute ends when it is over, and also when the clock went back before its
        // start (the end of summer time, a clock set back), which would hold it for as long.
        if (Secs(MinuteStart) + 60 <= Secs(now) || Secs(now) < Secs(MinuteStart)) CloseMinute(now);
        WriteClosed();
    }
};

TStoreDataClass::TStoreDataClass(int32_t logIndex, const std::string& root, TStoreClock clock)
    : F(std::make_unique<TImpl>()) {
    F->LogIndex = logIndex;
    F->Loader = TStoreDataLoader(logIndex);
    F->Clock = std::move(clock);
    {
        TStoreSettings& s = StoreSettings();
        platform::TLockGuard g(s.Lock);
        F->Write = s.Write;
        F->RetryClock = s.Clock;
        if (s.HeldLimit > 0) F->HeldLimit = s.HeldLimit;
        F->FreeSpace = s.FreeSpace;
    }
    F->RootPath = root;
    if (F->RootPath.empty() || (F->RootPath.back() != '/' && F->RootPath.back() != '\\')) F->RootPath += '/';
    LogWriteLn(logIndex, "### Store.RootPath=" + F->RootPath);
    const std::string text = F->CheckExclusive();
    if (!text.empty()) throw std::runtime_error(text);
    F->ArchivePath = F->RootPath + std::string(CArchiveDir) + "/";
    F->CurrentPath = F->RootPath + std::string(CCurrentDir) + "/";
    F->LoadState();
}

TStoreDataClass::~TStoreDataClass() {
    try {
        if (F->Locked) F->SaveState();
    } catch (const std::exception& e) {
        LogException(F->LogIndex, "### Store.Destroy: SaveState failed", e);
    } catch (...) {
        F->Log(".Destroy: SaveState failed");
    }
    try {
        F->UnLockExclusive();
    } catch (...) {
        F->Log(".Destroy: UnLockExclusive failed");
    }
}

void TStoreDataClass::SetEnabled(bool value) {
    if (value == F->Enabled) return;
    F->Enabled = value;
    if (!value) {
        F->RecheckLock = true;
        return;
    }
    F->MakeStoreFolders();
    // Switched back on: the next Add checks the lock first, since another program may
    // have taken the folder meanwhile.
    if (F->RecheckLock) return;
    F->LockExclusive();
}

bool TStoreDataClass::Enabled() const { return F->Enabled; }
void TStoreDataClass::SetForm(TStoredForm form) { F->Form = form; }
void TStoreDataClass::Add(const std::string& line) { F->Add(line); }
bool TStoreDataClass::ArchiveExists(double time) const { return Exists(F->ArchiveFileNameOf(time)); }
std::string TStoreDataClass::ArchiveFileNameOf(double time) const { return F->ArchiveFileNameOf(time); }
std::string TStoreDataClass::CurrentFileNameOf(double time) const { return F->CurrentFileNameOf(time); }
const std::string& TStoreDataClass::RootPath() const { return F->RootPath; }
const TStoreDataLoader& TStoreDataClass::Loader() const { return F->Loader; }

namespace testing {
void SetStoreFileWrite(std::function<ssize_t(int fd, const char* data, size_t size)> write) {
    TStoreSettings& s = StoreSettings();
    platform::TLockGuard g(s.Lock);
    s.Write = std::move(write);
}
void SetStoreRetryClock(std::function<uint64_t()> clockMs) {
    TStoreSettings& s = StoreSettings();
    platform::TLockGuard g(s.Lock);
    s.Clock = std::move(clockMs);
}
void SetStoreHeldLimit(size_t bytes) {
    TStoreSettings& s = StoreSettings();
    platform::TLockGuard g(s.Lock);
    s.HeldLimit = bytes;
}
void SetStoreFreeSpace(std::function<int64_t(const std::string& folder)> freeBytes) {
    TStoreSettings& s = StoreSettings();
    platform::TLockGuard g(s.Lock);
    s.FreeSpace = std::move(freeBytes);
}
} // namespace testing

} // namespace vq
