/*
 * File-level layer of the measurement store: a record is a little-endian header of start time, end
 * time and data length followed by that many data bytes, and a file is records laid end to end.
 * ParseRecords and TStoreRecordReader walk that layout, one over bytes already in memory (through
 * TStoreDataLoader::LoadFile) and one with pread straight from the file. The same header checks
 * and texts appear in both, so the two readers report a broken file alike. The open, read and
 * write helpers retry EINTR and return errno texts. TReplacingFile puts a new file in place
 * through a temporary file and rename, and TStoreContext derives the current and archive file
 * names and clocks from the store's root and settings.
 */
#include "network/StoreFiles.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/App_Files.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "platform/SystemError.h"

namespace vq {

namespace {

using platform::ErrnoText;

// Byte bytes-1 is the most significant: for {0x01, 0x02} and bytes 2 the loop gives 0x02, then
// 0x0201.
uint64_t GetLE(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(p[i]);
    return v;
}

// Record numbers in the text count from 1, so index 0 reads "record 1".
std::string CutHeaderText(int32_t index, uint64_t offset, uint64_t left) {
    return "record " + IntStr(index + 1) + " at offset " + IntStr(int64_t(offset)) + ": header cut short, " +
           IntStr(int64_t(left)) + " bytes left";
}

std::string PastEndText(int32_t index, uint64_t offset, uint32_t length, uint64_t left) {
    return "record " + IntStr(index + 1) + " at offset " + IntStr(int64_t(offset)) + ": length " +
           IntStr(int64_t(length)) + " goes past the end of the file, " + IntStr(int64_t(left)) + " bytes left";
}

} // namespace

namespace store {

constexpr std::string_view CFileExt = ".dat";

// Date-times count days, so 0.5 becomes 43200 seconds; rounding keeps a value just below a whole
// second on that second.
int64_t Secs(double dateTime) { return std::llround(dateTime * 86400.0); }
double MinuteOf(double dateTime) { return ReplaceSecond(dateTime, 0); }
double HourOf(double dateTime) { return ReplaceMinute(dateTime, 0); }
// An end whose whole second lies before the start (the clock went back) is replaced by the start,
// so a record's end is not earlier than its start.
double RecordEnd(double start, double written) { return Secs(written) < Secs(start) ? start : written; }

// Layout: 8 bytes of start, then 8 of end (the raw bits of each double), then 4 bytes of length,
// all little-endian; ParseHeader reads the same offsets 0, 8 and 16.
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

// Without records, every record is counted and maxCount is not used; with records, at most
// maxCount are kept. whole gets the offset just past the last complete record, even when a later
// one is broken.
bool ParseRecords(std::string_view bytes, std::vector<TStoreDataRecord>* records, int64_t maxCount, int32_t& count,
                  std::string& error, size_t* whole) {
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
        // Compared against the bytes left after the header, so the sum pos + CHeaderSize + length
        // cannot overflow.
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

// Splits record data into stored lines: a length byte n takes itself and the next n
// bytes; a last line cut short (data that does not add up) keeps the bytes there are.
std::vector<std::string> SplitStoredLines(std::string_view data) {
    // Example: bytes 2,'a','b',5,'x' give a 3-byte line, then a 2-byte line holding what remains
    // of the line that claims 6 bytes.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t take = std::min<size_t>(size_t(uint8_t(data[pos])) + 1, data.size() - pos);
        lines.emplace_back(data.substr(pos, take));
        pos += take;
    }
    return lines;
}

// Inverse of SplitStoredLines for lines that add up; the size is counted first so the result is
// allocated once.
std::string JoinLines(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.size();
    std::string data;
    data.reserve(n);
    for (const std::string& l : lines) data += l;
    return data;
}

void LoaderLog(int32_t logIndex, const std::string& fileName, const std::string& message) {
    LogError(logIndex, "### StoreDataLoader Error on reading file: " + fileName + "\r\n" + message);
}

// Opens an existing regular file for reading: never through a symbolic link, never
// waiting on a pipe, never inherited by a started program. -1 with error set.
int OpenForReading(const std::string& name, std::string& error, uint64_t& size) {
    // O_NONBLOCK keeps open from waiting on a FIFO; the fstat on the open descriptor checks the
    // very file that was opened, not whatever the name points to later.
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means the last part of the name is a symbolic link.
        error = errno == ELOOP ? "a symbolic link is in place of the file" : ErrnoText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return -1;
    }
    // The size at open time; readers that take it do not see bytes appended later.
    size = uint64_t(st.st_size);
    return fd;
}

// Reads up to want bytes at offset; false with error set for a read error. got < want
// only at the end of the file.
bool ReadAt(int fd, char* buf, size_t want, uint64_t offset, size_t& got, std::string& error) {
    got = 0;
    while (got < want) {
        // pread leaves the file offset alone, so the loop picks up a short read at offset + got; a
        // 0 return is the end of the file.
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

// An empty write function means write(2); tests put theirs in through StoreDataTesting.h.
bool WriteAll(int fd, std::string_view data, std::string& error, const TFileWrite& write) {
    while (!data.empty()) {
        ssize_t n = write ? write(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 is a failure too, or the loop would spin without progress.
        if (n <= 0) {
            error = n < 0 ? ErrnoText(errno) : "nothing written";
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

// lstat: a symbolic link, even one pointing nowhere, counts as existing.
bool Exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

// stat follows links, so a link to a folder counts as a folder, unlike IsRegularFile and Exists.
bool IsFolder(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates path with its missing parents. False with error set.
bool MakeFolders(const std::string& path, std::string& error) {
    // Each prefix ending before a '/' or at the end is made in turn: "/a/b/" tries "/a", "/a/b",
    // then "/a/b/"; the empty prefix before a leading '/' is skipped.
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        part = path.substr(0, i);
        if (part.empty() || IsFolder(part)) continue;
        // EEXIST is accepted because another process may make the same folder between IsFolder and
        // mkdir.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = part + ": " + ErrnoText(errno);
            return false;
        }
    }
    // Catches a prefix that exists but is a file, where mkdir fails with EEXIST.
    if (!IsFolder(path)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

// The temporary file lives in the target's folder so that Commit's rename stays on one file
// system; process id plus a process-wide counter keep names apart across processes and calls.
bool TReplacingFile::Open(std::string& error) {
    static std::atomic<uint32_t> counter{0};
    const size_t slash = FTarget.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : FTarget.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? FTarget : FTarget.substr(slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        FTemp = folder + "." + base + "." + IntStr(::getpid()) + "." + IntStr(++counter) + ".tmp";
        FFd = OpenExclusiveWrite(FTemp, TFileCreation::MustBeNew, error);
        if (FFd >= 0) return true;
        // Only a name clash (the temporary name exists) is worth another of the 8 tries; any other
        // open failure ends at once with error set.
        if (Exists(FTemp) == false) break; // not a name clash: give up
    }
    FTemp.clear();
    return false;
}

// Data reaches the disk before the rename, so the target name never points at a file whose
// contents are not yet written; EINVAL and EROFS mean the file system does not sync and are passed
// over.
bool TReplacingFile::Commit(std::string& error) {
    if (::fdatasync(FFd) != 0 && errno != EINVAL && errno != EROFS) {
        error = ErrnoText(errno);
        return false;
    }
    const int fd = FFd;
    // FFd is cleared before close, so a failing close is not followed by a second close in
    // Discard.
    FFd = -1;
    if (::close(fd) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    // On failure FTemp stays set, so Discard can still delete the temporary file.
    if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    FTemp.clear();
    return true;
}

// Safe to call after Commit: both fields are then empty and nothing is touched.
void TReplacingFile::Discard() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
    FTemp.clear();
}

// ---- The store's context

double TStoreContext::Now() const { return Clock ? Clock() : NowWholeSeconds(); }
// Millisecond clock for retry spacing only; Now gives the date-times written into records.
uint64_t TStoreContext::NowMs() const { return RetryClock ? RetryClock() : platform::MonotonicMs(); }
// Callers pass text starting with '.', giving "### Store.Name: ...".
void TStoreContext::Log(std::string_view text) const { LogError(LogIndex, "### Store" + std::string(text)); }

std::string TStoreContext::CurrentFileNameOf(double time) const {
    return CurrentPath + DateTimeToArchiveTimeStr(time) + std::string(CFileExt);
}

// Any time within an hour maps to the same archive name, because HourOf sets the minutes to zero.
std::string TStoreContext::ArchiveFileNameOf(double time) const {
    return ArchivePath + DateTimeToArchiveTimeStr(HourOf(time)) + std::string(CFileExt);
}

// Accepts only names this context would build: the 15 characters after the folder must parse as a
// time, and rebuilding from that time must give the same name back, so an archive name must carry
// an hour start.
bool TStoreContext::IsStoreName(const std::string& name, bool archive, double& time) const {
    const std::string& folder = archive ? ArchivePath : CurrentPath;
    if (name.size() != folder.size() + 15 + CFileExt.size() || name.compare(0, folder.size(), folder) != 0)
        return false;
    if (!TryArchiveTimeStrToDateTime(std::string_view(name).substr(folder.size(), 15), time)) return false;
    return name == (archive ? ArchiveFileNameOf(time) : CurrentFileNameOf(time));
}

// -1 means unknown: statvfs failed, or it reports no blocks. f_bavail counts the blocks open to
// unprivileged users.
int64_t TStoreContext::FreeBytes(const std::string& folder) const {
    if (FreeSpace) return FreeSpace(folder);
    struct statvfs v {};
    if (::statvfs(folder.c_str(), &v) != 0 || v.f_blocks == 0) return -1;
    return int64_t(v.f_bavail) * int64_t(v.f_frsize);
}

} // namespace store

// Sums the lines' lengths; for bytes 2,'a' the end is 3 and missing is 1, while data that adds up
// gives missing 0.
bool StoredLinesAddUp(std::string_view data, size_t* missing) {
    size_t end = 0;
    while (end < data.size()) end += size_t(uint8_t(data[end])) + 1;
    if (missing) *missing = end - data.size();
    return end == data.size();
}

// ---- Loader

TStoreDataLoader::TStoreDataLoader(int32_t logIndex) : FLogIndex(logIndex) {}

// Reads in 64 KiB chunks up to the end of the file, not up to the size from open; a chunk shorter
// than the buffer ends the loop. On failure text is left empty.
bool TStoreDataLoader::LoadFile(const std::string& fileName, std::string& text) const {
    text.clear();
    std::string error;
    uint64_t size = 0;
    const int fd = store::OpenForReading(fileName, error, size);
    if (fd < 0) {
        store::LoaderLog(FLogIndex, fileName, error);
        return false;
    }
    char buf[65536];
    uint64_t offset = 0;
    for (;;) {
        size_t got = 0;
        if (!store::ReadAt(fd, buf, sizeof buf, offset, got, error)) {
            ::close(fd);
            text.clear();
            store::LoaderLog(FLogIndex, fileName, error);
            return false;
        }
        text.append(buf, got);
        offset += got;
        if (got < sizeof buf) break;
    }
    ::close(fd);
    return true;
}

// No record list, so ParseRecords counts every record in the file.
bool TStoreDataLoader::CountRecords(const std::string& fileName, int32_t& count) const {
    count = 0;
    std::string bytes;
    if (!LoadFile(fileName, bytes)) return false;
    std::string error;
    if (!store::ParseRecords(bytes, nullptr, 0, count, error)) {
        count = 0;
        store::LoaderLog(FLogIndex, fileName, error);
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
    // Widened to 64 bits so a maxIndex of INT32_MAX does not overflow; a negative maxIndex loads
    // no record.
    if (!store::ParseRecords(bytes, &records, int64_t(maxIndex) + 1, count, error)) {
        records.clear();
        store::LoaderLog(FLogIndex, fileName, error);
        return false;
    }
    return true;
}

// ---- Record reader

struct TStoreRecordReader::TImpl {
    // Failed stays set after the first error, so every later Next returns Failed until Open resets
    // it.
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
        store::LoaderLog(LogIndex, FileName, message);
        return TNext::Failed;
    }
};

// LogIndex is set before any Open, so a failing Open logs to the right log.
TStoreRecordReader::TStoreRecordReader(int32_t logIndex) : F(std::make_unique<TImpl>()) { F->LogIndex = logIndex; }

TStoreRecordReader::~TStoreRecordReader() { F->Close(); }

// Clears the position, index and failure of the previous file first, so one reader can walk
// several files in turn.
bool TStoreRecordReader::Open(const std::string& fileName) {
    F->Close();
    F->FileName = fileName;
    F->Size = F->Pos = 0;
    F->Index = 0;
    F->Failed = false;
    std::string error;
    F->Fd = store::OpenForReading(fileName, error, F->Size);
    if (F->Fd < 0) {
        F->Fail(error);
        return false;
    }
    return true;
}

// record is reset first, so on End or Failed it holds no data from an earlier record.
TStoreRecordReader::TNext TStoreRecordReader::Next(TStoreDataRecord& record) {
    record = TStoreDataRecord{};
    if (F->Failed) return TNext::Failed;
    if (F->Fd < 0) return F->Fail("no file open");
    // Size is the size at Open, so bytes appended to the file later are not read.
    if (F->Pos >= F->Size) return TNext::End;
    const uint64_t left = F->Size - F->Pos;
    if (left < store::CHeaderSize) return F->Fail(CutHeaderText(F->Index, F->Pos, left));
    char header[store::CHeaderSize];
    size_t got = 0;
    std::string error;
    if (!store::ReadAt(F->Fd, header, store::CHeaderSize, F->Pos, got, error)) return F->Fail(error);
    // Checked apart from left because the file can shrink after Open; got is then the bytes
    // actually there.
    if (got < store::CHeaderSize) return F->Fail(CutHeaderText(F->Index, F->Pos, got));
    uint32_t length = 0;
    store::ParseHeader(header, record, length);
    if (length > left - store::CHeaderSize) {
        record = TStoreDataRecord{};
        return F->Fail(PastEndText(F->Index, F->Pos, length, left - store::CHeaderSize));
    }
    record.Data.resize(length);
    // A read error or a short read empties the record; Pos moves only after a whole record is
    // read.
    if (!store::ReadAt(F->Fd, record.Data.data(), length, F->Pos + store::CHeaderSize, got, error) || got < length) {
        record = TStoreDataRecord{};
        return F->Fail(error.empty() ? "the file ended early" : error);
    }
    F->Pos += store::CHeaderSize + length;
    ++F->Index;
    return TNext::Record;
}

} // namespace vq
