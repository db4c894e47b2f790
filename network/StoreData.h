// On-disk store of a source's binary reports, for receivers that ask for past data.
//
// Stored lines (one length byte n, then n report bytes) are collected per minute in
// memory, written once a minute as one record into a "current" file, and once an hour
// the hour's current files are joined into one archive file. A lock file in the root
// keeps a second program out of the same folder; a state file lets a restarted store go
// on with the minute and the hour it was working on.
//
// An hour ends at the first minute of another hour: its minute 0, a later minute when no
// line came in minute 0, or an earlier hour the clock went back into (whose archive keeps
// its records in front).
//
// A minute ends at the first line of a later minute, or of an earlier one when the local
// clock went back (the end of summer time). A minute whose file cannot be written (a full
// disk) waits in memory with its own lines; the store tries again at most once a second
// and then writes what waits oldest first, one file per line handed in. An hour's end
// whose archive cannot be written waits with a list of its own: the names of its hour's
// files. It is tried again at most once a second, and only when the archive folder has
// room for it (an attempt copies up to an hour of data); the minutes behind it are
// written into their files as they fit (before it is tried again) and listed for their
// own hour, so that each hour's archive takes exactly its own hour and only what the disk
// refuses stays in memory. What waits in memory is bounded: past the bound the oldest minute is
// dropped with an error line. The stop writes what waits at once; what it cannot write
// is logged once, and an hour's end it cannot write leaves its files listed in the state
// file, apart from those of the hour being collected, for the restart to archive.
//
// Record (little-endian): Start (binary64 date-time), End (binary64), length n
// (32 bits), n data bytes. Start is when the record was begun, End when it was written,
// or its Start when the clock went back before it meanwhile.
//
// Lines of a form other than Coldfire reports (TStoredForm) are marked: a record whose
// lines are of such a form begins with the form's marker line, and a marker line
// stands wherever the form changes within a record.
//
// The store has no lock of its own: its owner serialises every call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_StoredForm.h"

namespace vq {

struct TStoreDataRecord {
    double Start = 0; // date-time, local, whole seconds
    double End = 0;
    std::string Data; // stored lines back to back
};

// The store's clock: local date-time in whole seconds. Tests hand in their own.
using TStoreClock = std::function<double()>;

// HOME immediately followed by "VQ" (no separator); "VQ" when HOME is unset.
std::string DefaultBasePath();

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

class TStoreDataClass {
public:
    // Checks the lock and loads the state file below root ("/" is appended when missing).
    // Throws std::runtime_error with the lock text when another program holds the folder.
    TStoreDataClass(int32_t logIndex, const std::string& root, TStoreClock clock = {});
    // Saves the state and deletes the lock file this store wrote.
    ~TStoreDataClass();
    TStoreDataClass(const TStoreDataClass&) = delete;
    TStoreDataClass& operator=(const TStoreDataClass&) = delete;

    void SetEnabled(bool value);
    bool Enabled() const;
    // The form of the lines that the next Add calls store.
    void SetForm(TStoredForm form);
    // Stores one line; nothing while disabled or for an empty line. Throws
    // std::runtime_error when recording was switched back on and another program now
    // holds the folder.
    void Add(const std::string& line);

    bool ArchiveExists(double time) const;
    std::string ArchiveFileNameOf(double time) const;
    std::string CurrentFileNameOf(double time) const;
    const std::string& RootPath() const;
    const TStoreDataLoader& Loader() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

} // namespace vq
