// The files of the measurement-data store: the record layout, reading records back (the
// loader a whole file at once, the record reader one record at a time), the file helpers
// the store's units write with, and the store's folders and file names (TStoreContext).
//
// Record (little-endian): Start (binary64 date-time), End (binary64), length n
// (32 bits), n data bytes. Start is when the record was begun, End when it was written,
// or its Start when the clock went back before it meanwhile.
//
// Locks: none of its own. A loader or record reader belongs to its caller (the archive
// requests make one reader each and never share it); a TStoreContext belongs to its store,
// whose owner serialises every call (`TVQ_TcpServer::FStoreLock`).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vq {

struct TStoreDataRecord {
    double Start = 0; // date-time, local, whole seconds
    double End = 0;
    std::string Data; // stored lines back to back
};

// The store's clock: local date-time in whole seconds. Tests hand in their own.
using TStoreClock = std::function<double()>;

// Whether a record's data splits exactly into stored lines: the last line ends where the
// data ends. False when the last line's length byte claims more bytes than the data
// holds; missing (when given) then gets how many. A receiver that frames such data reads
// the next record's bytes as the rest of that line and every later line wrongly.
bool StoredLinesAddUp(std::string_view data, size_t* missing = nullptr);

class TStoreDataLoader {
public:
    explicit TStoreDataLoader(int32_t logIndex);
    // The whole file as bytes; false with an error line when it cannot be read.
    bool LoadFile(const std::string& fileName, std::string& text) const;
    // Number of records in the file; false with an error line on failure or damage.
    bool CountRecords(const std::string& fileName, int32_t& count) const;
    // Records from the file's start, at most maxIndex + 1; false with an error line.
    bool LoadRecords(const std::string& fileName, std::vector<TStoreDataRecord>& records, int32_t maxIndex) const;

private:
    int32_t FLogIndex;
};

// Reads the records of one file one after another, so a reader of a large file holds one
// record at a time. Each reader has its own position: readers never disturb each other.
class TStoreRecordReader {
public:
    enum class TNext { Record, End, Failed };
    explicit TStoreRecordReader(int32_t logIndex);
    ~TStoreRecordReader();
    TStoreRecordReader(const TStoreRecordReader&) = delete;
    TStoreRecordReader& operator=(const TStoreRecordReader&) = delete;
    // False with an error line when the file cannot be opened.
    bool Open(const std::string& fileName);
    // The next record; End after the last; Failed (error line) for a read error or a
    // damaged record.
    TNext Next(TStoreDataRecord& record);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// What the store's units share: the names of its folders and files, its clocks, its log
// and how it writes a file. The units below use these; callers of the store do not.
namespace store {

constexpr size_t CHeaderSize = 20;
// A minute file or an hour's archive that could not be written (a full disk) is tried
// again after this long: the reading thread that hands in the reports pays one attempt a
// second at most, never one per report.
constexpr uint64_t CRetryMs = 1000;

using TFileWrite = std::function<ssize_t(int fd, const char* data, size_t size)>;
using TFreeSpace = std::function<int64_t(const std::string& folder)>;

// ---- Times in whole seconds (date-times compared as doubles would differ in the last bits)
int64_t Secs(double dateTime);
double MinuteOf(double dateTime);
double HourOf(double dateTime);
// A record's End: when it is written, but never before its Start (the clock went back
// since), so that a request for the times between keeps finding the record's lines.
double RecordEnd(double start, double written);

// ---- Records
std::string RecordHeader(double start, double end, size_t length);
void ParseHeader(const char* p, TStoreDataRecord& record, uint32_t& length);
// Walks the records of bytes that hold a whole file. Keeps at most maxCount records in
// records (when given); count gets the number of records seen; whole (when given) where
// the last whole record ends. False with error set for a damaged record.
bool ParseRecords(std::string_view bytes, std::vector<TStoreDataRecord>* records, int64_t maxCount, int32_t& count,
                  std::string& error, size_t* whole = nullptr);
// Splits record data into stored lines: a length byte n takes itself and the next n
// bytes; a last line cut short (data that does not add up) keeps the bytes there are.
std::vector<std::string> SplitStoredLines(std::string_view data);
std::string JoinLines(const std::vector<std::string>& lines);
// The loader's error line for fileName.
void LoaderLog(int32_t logIndex, const std::string& fileName, const std::string& message);

// ---- Files
// Opens an existing regular file for reading: never through a symbolic link, never
// waiting on a pipe, never inherited by a started program. -1 with error set.
int OpenForReading(const std::string& name, std::string& error, uint64_t& size);
// Reads up to want bytes at offset; false with error set for a read error. got < want
// only at the end of the file.
bool ReadAt(int fd, char* buf, size_t want, uint64_t offset, size_t& got, std::string& error);
bool WriteAll(int fd, std::string_view data, std::string& error, const TFileWrite& write = {});
bool Exists(const std::string& name);
bool IsFolder(const std::string& name);
// Whether name is a regular file (not followed when it is a link).
bool IsRegularFile(const std::string& name);
// Creates path with its missing parents. False with error set.
bool MakeFolders(const std::string& path, std::string& error);

// A file written under a temporary name in the target's folder and renamed onto the
// target when complete, so the target is always either the old or the new file.
class TReplacingFile {
public:
    TReplacingFile(std::string target, const TFileWrite& write) : FTarget(std::move(target)), FWrite(write) {}
    ~TReplacingFile() { Discard(); }
    TReplacingFile(const TReplacingFile&) = delete;
    TReplacingFile& operator=(const TReplacingFile&) = delete;

    bool Open(std::string& error);
    bool Write(std::string_view data, std::string& error) { return WriteAll(FFd, data, error, FWrite); }
    // Flushes, closes and renames onto the target.
    bool Commit(std::string& error);

private:
    void Discard();

    std::string FTarget;
    const TFileWrite& FWrite;
    std::string FTemp;
    int FFd = -1;
};

// The store's folders, clocks and log, set up by the store at its creation and read by its
// units (the minutes, the hours, the state file) for as long as it lives.
struct TStoreContext {
    int32_t LogIndex = -1;
    std::string RootPath;
    std::string ArchivePath;
    std::string CurrentPath;
    TStoreDataLoader Loader{-1};
    TStoreClock Clock;
    TFileWrite Write; // empty: write(2)
    std::function<uint64_t()> RetryClock; // empty: the monotonic clock
    TFreeSpace FreeSpace; // empty: statvfs(3)

    double Now() const;
    uint64_t NowMs() const;
    // An error line: "### Store" followed by text.
    void Log(std::string_view text) const;
    std::string CurrentFileNameOf(double time) const;
    std::string ArchiveFileNameOf(double time) const;
    // Whether name is a file this store writes: folder + "YYYYMMDD_HHmmss.dat", for an
    // archive the start of an hour; time gets its stamp.
    bool IsStoreName(const std::string& name, bool archive, double& time) const;
    // Bytes free for an unprivileged writer in folder; -1 when the file system does not say.
    int64_t FreeBytes(const std::string& folder) const;
};

} // namespace store
} // namespace vq
