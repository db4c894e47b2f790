// The store's hour archives: the list of the written minute files of the hour being
// collected, the ended hours whose archives are still to be written, and the writing of
// an archive (the hour's files joined into one file, the files deleted once it is in
// place).
//
// An hour ends at the first minute of another hour: its minute 0, a later minute when no
// line came in minute 0, or an earlier hour the clock went back into (whose archive keeps
// its records in front). An hour's end whose archive cannot be written waits with a list
// of its own: the names of its hour's files. It is tried again at most once a second, and
// only when the archive folder has room for it (an attempt copies up to an hour of data);
// the minutes behind it are written into their files as they fit (before it is tried
// again) and listed for their own hour, so that each hour's archive takes exactly its own
// hour. Hours are numbered as they begin; ended hours a restart took from the state are 0.
//
// Locks: none of its own. It belongs to one TStoreDataClass, whose owner serialises every
// call (`TVQ_TcpServer::FStoreLock`).
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "network/StoreFiles.h"

namespace vq::store {

// An ended hour whose archive is still to be written, with the names of its hour's
// written files.
struct TEndedHour {
    uint64_t Hour = 0;
    std::string ArchiveFile;
    std::vector<std::string> Files;
    bool Keep = false; // the records of its archive there already stay in front
};

class TStoreHours {
public:
    explicit TStoreHours(const TStoreContext& context) : FContext(context) {}

    // The hour being collected: its number, its archive file (empty before the first line
    // or after a restart in a later hour), its written files and whether its archive's
    // records stay in front of them (the clock went back into an hour archived already).
    uint64_t Hour() const { return FHour; }
    const std::string& ArchiveFile() const { return FArchiveFile; }
    const std::vector<std::string>& List() const { return FList; }
    bool Keep() const { return FKeep; }
    const std::deque<TEndedHour>& Ended() const { return FEnded; }

    // Whether the minute beginning at minuteStart lies outside the hour being collected.
    bool InAnotherHour(double minuteStart) const;
    // The hour being collected ends: it waits for its minutes and its archive, and the
    // hour of the archive next begins with a list of its own.
    void EndHour(const std::string& next);
    // The first line of an hour with no archive named yet names that of minuteStart.
    void BeginIfNone(double minuteStart);
    // Whether an ended hour whose archive is archiveFile still waits: an hour of that name
    // after it (the clock went back) is archived after it and keeps its records.
    bool EndedWaitsFor(const std::string& archiveFile) const;
    // Lists a written minute file for the hour numbered hour.
    void ListFile(uint64_t hour, const std::string& file);

    // Ended hours at the front without files of their own (and with no minute of theirs
    // waiting: minuteHour is the hour of the oldest waiting minute) are done.
    void DropEmptyEnded(uint64_t minuteHour);
    // Whether the oldest ended hour's archive is to be written at ms: none of its minutes
    // waits any more and it does not wait for a retry.
    bool Due(uint64_t ms, uint64_t minuteHour) const;
    // Whether the oldest ended hour's archive failed (and is retried only with room).
    bool Failing() const { return FFailing; }
    // Writes the archive of the oldest ended hour from its own list; late: something
    // failed before, so it counts as written late. False when it cannot be written: it
    // waits, and is tried again after CRetryMs (once it failed, only when the archive
    // folder has room for it).
    bool WriteOldest(bool late);
    // Hour archives written late since a write failed.
    int64_t ArchivedLate() const { return FArchivedLate; }
    // Everything waiting was written: the failure is over.
    void Recovered();

    // The stop tries each ended hour's archive once; those left stay for the restart.
    // failure gets the first failure's line; returns how many files are left listed.
    size_t WriteAtStop(std::string& failure);
    // At the stop, an hour the clock went back into takes its files into its archive
    // now (its earlier records are only there), unless an ended hour of its name waits.
    void ArchiveKeptHourAtStop();
    // At the stop, after the state was put together, the hour's files so far go into its
    // archive (they stay, listed in the state).
    void ArchiveHourSoFar();

    // ---- The start (TStoreState)
    // The hour the state file names, with its files, and the ended hours it names.
    void Restore(std::string archiveFile, std::vector<std::string> list, std::deque<TEndedHour> ended);
    // Whether a file is listed for any hour.
    bool Lists(const std::string& file) const;
    // Lists a file no state named for the archive of its hour: after the files of the
    // hour being collected or of an ended hour of that archive, else as an ended hour of
    // its own that keeps what its archive already holds.
    void TakeUnlisted(const std::string& file, const std::string& archive);
    // A damaged state: every ended hour keeps what its archive holds.
    void KeepEnded();
    // The file of the restored minute leaves the list until the minute is written again.
    void Unlist(const std::string& file);
    void SetKeep(bool keep) { FKeep = keep; }
    // Writes the archives of the ended hours the state named, each tried once; one that
    // cannot be written waits and is tried again as while running.
    void WriteEndedAtLoad();
    // The state's hour lies before the hour of now: its archive is written (or waits as an
    // ended hour) and no hour is being collected.
    void ArchiveSavedHour();

private:
    // Tries the archive of each ended hour with files once, in order; one of the name of
    // one left behind goes after it. The number written.
    int64_t WriteEachOnce(std::string& failure);
    // Whether the archive of h may fit in the archive folder.
    bool RoomFor(const TEndedHour& h) const;
    // Reads a file of the store whole; false (logged) when it cannot be read or does not
    // hold whole records.
    bool LoadWholeRecords(const std::string& name, std::string& bytes) const;
    bool SaveArchive(const std::vector<std::string>& files, const std::string& archiveFile, bool deleteFiles, bool keep,
                     std::string* failure = nullptr);

    const TStoreContext& FContext;
    std::vector<std::string> FList;
    std::string FArchiveFile;
    bool FKeep = false;
    std::deque<TEndedHour> FEnded; // oldest first
    uint64_t FHour = 1; // the hour being collected; ended hours restored from the state are 0
    bool FFailing = false; // the oldest ended hour's archive failed: its failure is logged
    int64_t FArchivedLate = 0;
    uint64_t FNextTryMs = 0; // while FFailing: no archive attempt before this
    // The files the start found (named by the state or taken from the folder): a stop may
    // have written them into an archive that keeps its records. A file written since never
    // is in one, also when its record repeats one there byte for byte.
    std::unordered_set<std::string> FFound;
};

} // namespace vq::store
