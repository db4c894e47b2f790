// The store's minute files: the lines of the minute being collected, in memory, and the
// finished minutes whose files are still to be written.
//
// A minute ends at the first line of a later minute, or of an earlier one when the local
// clock went back (the end of summer time). A finished minute is written once as one
// record into a "current" file named after its start. A minute whose file cannot be
// written (a full disk) waits in memory with its own lines; it is tried again at most
// once a second, and then what waits is written oldest first, one file per line handed
// in. What waits is bounded: past the bound the oldest minute is dropped with an error
// line. A written minute is handed to its hour's list (TListFile); which hour a minute
// belongs to is the caller's (TStoreHours).
//
// Lines of a form other than Coldfire reports (TStoredForm) are marked: a record whose
// lines are of such a form begins with the form's marker line, and a marker line
// stands wherever the form changes within a record.
//
// Locks: none of its own. It belongs to one TStoreDataClass, whose owner serialises every
// call (`TVQ_TcpServer::FStoreLock`).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "devices/VQ_StoredForm.h"
#include "network/StoreFiles.h"

namespace vq::store {

class TStoreMinutes {
public:
    // Lists a written file (or one kept from the start) for the hour numbered hour.
    using TListFile = std::function<void(uint64_t hour, const std::string& file)>;
    // No minute waits past a limit of bytes, 0 for the store's own (32 MiB).
    TStoreMinutes(const TStoreContext& context, size_t heldLimit);

    // The form of the lines that the next Append calls store.
    void SetForm(TStoredForm form) { FForm = form; }
    // Whether a minute is being collected (it has its file's name).
    bool Open() const { return !FFileName.empty(); }
    // The start of the minute being collected; 0 before the first.
    double MinuteStart() const { return FMinuteStart; }
    // Lines of the minute being collected.
    size_t LineCount() const { return FLines.size(); }

    // A minute begins at now: the minute of now, named by NameFile once its hour is known.
    void Begin(double now) { FMinuteStart = MinuteOf(now); }
    // Names the file of the minute begun at now: after the minute's start, or, when that
    // name is listed (listed: the hour's list), waits or is on disk already (a restart, a
    // clock set back), after the first free second of the minute.
    void NameFile(double now, const std::vector<std::string>& listed);
    // Takes a line, after its form's marker where the form changes.
    void Append(const std::string& line);
    // Whether the minute ends at now: it is over, or the clock went back before its start
    // (the end of summer time, a clock set back), which would hold it for as long.
    bool Over(double now) const;
    // Ends the minute of the lines at now: it waits for its file, belonging to the hour
    // numbered hour, and the minute of now begins (NameFile follows).
    void Close(double now, uint64_t hour);
    // Past the bound the oldest minutes are dropped, never the one just finished.
    void DropOverLimit(const TListFile& list);

    // Whether finished minutes wait for their files.
    bool Waiting() const { return !FClosed.empty(); }
    // The hour of the oldest waiting minute; UINT64_MAX when none waits.
    uint64_t OldestHour() const;
    // Whether the oldest waiting minute is to be written at ms (not waiting for a retry).
    bool Due(uint64_t ms) const;
    // Writes the oldest waiting minute into its file and lists it for its hour. False
    // when it cannot be written: it waits, and is tried again after CRetryMs.
    bool WriteOldest(const TListFile& list);
    // Minutes written since a minute failed.
    int64_t WrittenLate() const { return FWrittenLate; }
    // Everything waiting was written: the failure is over.
    void Recovered();

    // The stop writes every waiting minute and then the minute in memory (of the hour
    // numbered hour), each listed for its hour; a minute that cannot be written is lost.
    // Returns how many were lost; first gets the first of them with its error.
    int64_t WriteAtStop(uint64_t hour, const TListFile& list, std::string& first);

    // Takes the lines of a saved minute's file (one record) back into memory, as the
    // minute begun at restoredStart; the file stays until the minute is written again.
    // False (logged) when the file does not hold exactly one whole record.
    bool Restore(const std::string& file, double restoredStart);
    // Forgets the minute being collected (its hour was archived at the start).
    void Forget();

private:
    // A finished minute whose file is still to be written, and the hour it belongs to.
    struct TClosedMinute {
        std::string FileName;
        double Start = 0;
        double End = 0;
        std::string Data;
        uint64_t Hour = 0;
    };
    // Writes one minute's record. The success line is logged only when the file is in
    // place, so retries against a full disk log nothing.
    bool Write(const TClosedMinute& m, std::string& error) const;
    // A minute that is lost or dropped: when it was restored at the start, its file still
    // holds the lines it had then (a file is replaced only whole) and stays listed for its
    // hour. No other minute has a file before it is written.
    static void KeepRestoredFile(const TClosedMinute& m, const TListFile& list);
    void MarkForm();

    const TStoreContext& FContext;
    std::vector<std::string> FLines;
    std::string FFileName; // the file of the minute being collected
    double FMinuteStart = 0;
    double FRecordStart = 0;
    // The form of the lines that Append stores, and that of the last line in FLines (-1:
    // to be read from FLines, which a restart restored).
    TStoredForm FForm = sfColdfire;
    int FLinesForm = -1;
    std::deque<TClosedMinute> FClosed; // oldest first
    size_t FClosedBytes = 0; // data and CMinuteOverhead of every entry of FClosed
    size_t FHeldLimit;
    bool FFailing = false; // the oldest waiting minute failed: retried after FNextTryMs
    bool FTold = false; // a minute failed since everything was last written: its line is logged
    int64_t FWrittenLate = 0;
    uint64_t FNextTryMs = 0;
};

} // namespace vq::store
