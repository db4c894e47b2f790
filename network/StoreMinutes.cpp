#include "network/StoreMinutes.h"

#include <algorithm>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq::store {

namespace {

// Bytes of finished minutes held in memory while their files cannot be written; past it
// the oldest minute is dropped. At the fastest gate (1 ms, about 3.7 MB a minute) this
// keeps the last 8 or 9 minutes, at a 100 ms gate about 15 hours, and it leaves most of
// a small 32-bit board's memory to the rest of the host.
constexpr size_t CHeldLimit = size_t(32) << 20;
// Counted for every held minute beside its data (its name and entry), so that a disk full
// for months also holds a bounded number of small minutes.
constexpr size_t CMinuteOverhead = 256;

} // namespace

TStoreMinutes::TStoreMinutes(const TStoreContext& context, size_t heldLimit)
    : FContext(context), FHeldLimit(heldLimit > 0 ? heldLimit : CHeldLimit) {}

void TStoreMinutes::NameFile(double now, const std::vector<std::string>& listed) {
    std::string name = FContext.CurrentFileNameOf(FMinuteStart);
    const auto held = [this](const std::string& n) {
        return std::any_of(FClosed.begin(), FClosed.end(), [&n](const TClosedMinute& m) { return m.FileName == n; });
    };
    for (int second = 1; second < 60; ++second) {
        if (std::find(listed.begin(), listed.end(), name) == listed.end() && !held(name) && !Exists(name)) break;
        name = FContext.CurrentFileNameOf(ReplaceSecond(FMinuteStart, second));
    }
    FFileName = name;
    FRecordStart = now;
}

// A record begins in the Coldfire form; a line of another form than the last one
// is preceded by the marker of its form.
void TStoreMinutes::MarkForm() {
    if (FLines.empty()) FLinesForm = sfColdfire;
    if (FLinesForm < 0) {
        TStoredForm last = sfColdfire;
        for (const std::string& l : FLines)
            if (TStoredForm f; !l.empty() && IsStoredFormMarker(std::string_view(l).substr(1), f)) last = f;
        FLinesForm = last;
    }
    if (FLinesForm == FForm) return;
    FLines.push_back(StoredFormLine(FForm));
    FLinesForm = FForm;
}

void TStoreMinutes::Append(const std::string& line) {
    MarkForm();
    FLines.push_back(line);
}

bool TStoreMinutes::Over(double now) const {
    return Secs(FMinuteStart) + 60 <= Secs(now) || Secs(now) < Secs(FMinuteStart);
}

void TStoreMinutes::Close(double now, uint64_t hour) {
    TClosedMinute m{FFileName, FRecordStart, RecordEnd(FRecordStart, now), JoinLines(FLines), hour};
    FLines.clear();
    FMinuteStart = MinuteOf(now);
    FClosedBytes += m.Data.size() + CMinuteOverhead;
    FClosed.push_back(std::move(m));
}

bool TStoreMinutes::Write(const TClosedMinute& m, std::string& error) const {
    TReplacingFile file(m.FileName, FContext.Write);
    if (!file.Open(error) || !file.Write(RecordHeader(m.Start, m.End, m.Data.size()), error) ||
        !file.Write(m.Data, error) || !file.Commit(error))
        return false;
    LogWriteLn(FContext.LogIndex, "### Store.SaveToFile: " + m.FileName);
    return true;
}

void TStoreMinutes::KeepRestoredFile(const TClosedMinute& m, const TListFile& list) {
    if (IsRegularFile(m.FileName)) list(m.Hour, m.FileName);
}

void TStoreMinutes::DropOverLimit(const TListFile& list) {
    while (FClosedBytes > FHeldLimit && FClosed.size() > 1) {
        const TClosedMinute& m = FClosed.front();
        FContext.Log(".SaveToFile: more than " + IntStr(int64_t(FHeldLimit)) +
                     " bytes wait for the disk, the oldest minute is dropped: " + m.FileName + " (" +
                     IntStr(int64_t(m.Data.size())) + " bytes)");
        FClosedBytes -= m.Data.size() + CMinuteOverhead;
        KeepRestoredFile(m, list);
        FClosed.pop_front();
    }
}

uint64_t TStoreMinutes::OldestHour() const { return FClosed.empty() ? UINT64_MAX : FClosed.front().Hour; }

bool TStoreMinutes::Due(uint64_t ms) const { return !FClosed.empty() && (!FFailing || ms >= FNextTryMs); }

bool TStoreMinutes::WriteOldest(const TListFile& list) {
    TClosedMinute& m = FClosed.front();
    std::string error;
    if (!Write(m, error)) {
        if (!FTold) FContext.Log(" Error on saving current file: " + m.FileName + "\r\n" + error);
        FTold = FFailing = true;
        FNextTryMs = FContext.NowMs() + CRetryMs;
        return false;
    }
    if (FTold) ++FWrittenLate;
    FFailing = false;
    list(m.Hour, m.FileName);
    FClosedBytes -= m.Data.size() + CMinuteOverhead;
    FClosed.pop_front();
    return true;
}

void TStoreMinutes::Recovered() {
    FFailing = FTold = false;
    FWrittenLate = 0;
}

int64_t TStoreMinutes::WriteAtStop(uint64_t hour, const TListFile& list, std::string& first) {
    int64_t lost = 0;
    const auto lose = [&](const TClosedMinute& m, const std::string& error) {
        if (lost++ == 0) first = m.FileName + (error.empty() ? "" : "\r\n" + error);
        KeepRestoredFile(m, list);
    };
    for (const TClosedMinute& m : FClosed) {
        std::string error;
        if (Write(m, error)) {
            list(m.Hour, m.FileName);
            ++FWrittenLate;
        } else {
            lose(m, error);
        }
    }
    FClosed.clear();
    FClosedBytes = 0;
    if (!FLines.empty()) {
        const TClosedMinute m{FFileName, FRecordStart, RecordEnd(FRecordStart, FContext.Now()), JoinLines(FLines),
                              hour};
        std::string error;
        if (Write(m, error)) list(hour, FFileName);
        else lose(m, error);
        FLines.clear();
    }
    return lost;
}

bool TStoreMinutes::Restore(const std::string& file, double restoredStart) {
    TStoreRecordReader reader(FContext.LogIndex);
    TStoreDataRecord record, more;
    if (!reader.Open(file) || reader.Next(record) != TStoreRecordReader::TNext::Record) return false;
    if (reader.Next(more) != TStoreRecordReader::TNext::End) {
        FContext.Log(".LoadState: not restored, more than one record in " + file);
        return false;
    }
    if (!StoredLinesAddUp(record.Data)) {
        // Its lines would go into the minute's new record and spoil it too.
        FContext.Log(".LoadState: not restored, the stored lines of " + file + " do not add up");
        return false;
    }
    FFileName = file;
    FRecordStart = record.Start;
    FMinuteStart = MinuteOf(restoredStart);
    FLines = SplitStoredLines(record.Data);
    return true;
}

void TStoreMinutes::Forget() {
    FFileName.clear();
    FLines.clear();
    FMinuteStart = 0;
}

} // namespace vq::store
