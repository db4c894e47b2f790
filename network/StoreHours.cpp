#include "network/StoreHours.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq::store {

bool TStoreHours::InAnotherHour(double minuteStart) const {
    return !FArchiveFile.empty() && FContext.ArchiveFileNameOf(minuteStart) != FArchiveFile;
}

void TStoreHours::EndHour(const std::string& next) {
    FEnded.push_back(TEndedHour{FHour, FArchiveFile, std::move(FList), FKeep});
    FList.clear();
    ++FHour;
    FArchiveFile = next;
    // An ended hour of the same name is archived first: its records are kept too.
    FKeep = Exists(next) || EndedWaitsFor(next);
}

void TStoreHours::BeginIfNone(double minuteStart) {
    if (!FArchiveFile.empty()) return;
    FArchiveFile = FContext.ArchiveFileNameOf(minuteStart);
    // An archive of the hour there already (the clock went back before a restart) or
    // still to be written keeps its records, as at an hour's end.
    FKeep = Exists(FArchiveFile) || EndedWaitsFor(FArchiveFile);
}

bool TStoreHours::EndedWaitsFor(const std::string& archiveFile) const {
    return std::any_of(FEnded.begin(), FEnded.end(),
                       [&archiveFile](const TEndedHour& h) { return h.ArchiveFile == archiveFile; });
}

void TStoreHours::ListFile(uint64_t hour, const std::string& file) {
    for (TEndedHour& h : FEnded)
        if (h.Hour == hour) return h.Files.push_back(file);
    FList.push_back(file);
}

void TStoreHours::DropEmptyEnded(uint64_t minuteHour) {
    while (!FEnded.empty() && FEnded.front().Files.empty() && minuteHour > FEnded.front().Hour) {
        FEnded.pop_front();
        FFailing = false;
    }
}

bool TStoreHours::Due(uint64_t ms, uint64_t minuteHour) const {
    return !FEnded.empty() && minuteHour > FEnded.front().Hour && (!FFailing || ms >= FNextTryMs);
}

// An archive is about an hour of data again, and each attempt against a disk without room
// for it would copy up to that much on the reading thread before it fails. Asked only once
// an attempt has failed; a file system that does not say how much is free is tried.
bool TStoreHours::RoomFor(const TEndedHour& h) const {
    const int64_t free = FContext.FreeBytes(FContext.ArchivePath);
    if (free < 0) return true;
    int64_t need = 0;
    struct stat st {};
    for (const std::string& name : h.Files)
        if (::stat(name.c_str(), &st) == 0) need += int64_t(st.st_size);
    if (h.Keep && ::stat(h.ArchiveFile.c_str(), &st) == 0) need += int64_t(st.st_size);
    return free >= need;
}

// Ended keeps those left; failure gets the line of the first that failed (when it had
// none).
int64_t TStoreHours::WriteEachOnce(std::string& failure) {
    std::deque<TEndedHour> left;
    int64_t written = 0;
    for (TEndedHour& h : FEnded) {
        if (h.Files.empty()) continue;
        std::string error;
        const bool behind =
            std::any_of(left.begin(), left.end(), [&h](const TEndedHour& l) { return l.ArchiveFile == h.ArchiveFile; });
        if (!behind && SaveArchive(h.Files, h.ArchiveFile, true, h.Keep, &error)) {
            ++written;
            continue;
        }
        if (failure.empty() && !behind) failure = error;
        left.push_back(std::move(h));
    }
    FEnded = std::move(left);
    return written;
}

bool TStoreHours::WriteOldest(bool late) {
    TEndedHour& h = FEnded.front();
    if (FFailing && !RoomFor(h)) {
        FNextTryMs = FContext.NowMs() + CRetryMs;
        return false;
    }
    std::string failure;
    if (!SaveArchive(h.Files, h.ArchiveFile, true, h.Keep, &failure)) {
        if (!FFailing) FContext.Log(failure);
        FFailing = true;
        FNextTryMs = FContext.NowMs() + CRetryMs;
        return false;
    }
    if (late) ++FArchivedLate;
    FFailing = false;
    FEnded.pop_front();
    return true;
}

void TStoreHours::Recovered() {
    FFailing = false;
    FArchivedLate = 0;
}

bool TStoreHours::LoadWholeRecords(const std::string& name, std::string& bytes) const {
    std::string damage;
    int32_t count = 0;
    bool ok = FContext.Loader.LoadFile(name, bytes);
    if (ok && !ParseRecords(bytes, nullptr, 0, count, damage)) {
        LoaderLog(FContext.LogIndex, name, damage);
        ok = false;
    }
    if (!ok) FContext.Log(".SaveArchive: Can't read file: " + name);
    return ok;
}

// Joins the files into archiveFile (written anew, the list's order). A file that cannot
// be read or does not hold whole records is left out and kept. With keep, the records
// of an archive already there stay in front. The files taken are deleted only after
// the archive is in place. A failure is logged, or, with failure given, its line is put
// there for the caller to log (an hour end that waits logs only its first failure).
// The line naming the archive is logged once it is in place, so retries against a full
// disk log nothing.
bool TStoreHours::SaveArchive(const std::vector<std::string>& files, const std::string& archiveFile, bool deleteFiles,
                              bool keep, std::string* failure) {
    std::string error;
    const auto fail = [&](const std::string& text) {
        if (failure) *failure = text;
        else FContext.Log(text);
        return false;
    };
    const auto failWrite = [&] { return fail(" Error on saving archive file: " + archiveFile + "\r\n" + error); };
    TReplacingFile archive(archiveFile, FContext.Write);
    if (!archive.Open(error)) return failWrite();
    // The records the kept archive holds: a file the start found that is one of them (a
    // stop wrote the archive from files that a damaged or lost state no longer names)
    // goes in once.
    std::string kept;
    std::unordered_set<std::string_view> keptRecords;
    if (keep && Exists(archiveFile)) {
        // The hour was archived before the clock went back into it: its records stay. A
        // damaged end, where no reader of the archive gets past, is left out; an archive
        // that cannot be read stays as it is.
        std::string damage;
        int32_t count = 0;
        size_t whole = 0;
        if (!FContext.Loader.LoadFile(archiveFile, kept)) return fail(".SaveArchive: Can't read file: " + archiveFile);
        if (!ParseRecords(kept, nullptr, 0, count, damage, &whole)) {
            LoaderLog(FContext.LogIndex, archiveFile, damage);
            FContext.Log(".SaveArchive: the damaged end of " + archiveFile + " is left out (" +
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
        if (keptRecords.count(bytes) > 0 && FFound.count(name) > 0) {
            LogWriteLn(FContext.LogIndex, "### Store.SaveArchive: " + archiveFile + " holds " + name + " already");
            taken.push_back(&name);
            continue;
        }
        if (!archive.Write(bytes, error)) return failWrite();
        taken.push_back(&name);
    }
    if (!taken.empty() && !archive.Commit(error)) return failWrite();
    // Nothing taken: nothing to write, an existing archive stays as it is.
    LogWriteLn(FContext.LogIndex, "### Store.SaveArchive: " + archiveFile);
    if (deleteFiles) {
        for (const std::string* name : taken) {
            ::unlink(name->c_str());
            FFound.erase(*name);
            LogWriteLn(FContext.LogIndex, "### SaveArchive: File deleted: " + *name);
        }
    }
    return true;
}

size_t TStoreHours::WriteAtStop(std::string& failure) {
    FArchivedLate += WriteEachOnce(failure);
    size_t leftFiles = 0;
    for (const TEndedHour& h : FEnded) leftFiles += h.Files.size();
    return leftFiles;
}

// A restart writes the hour's archive anew from the listed files, so the archive takes
// the files now, and a state without files tells the restart to keep it. When the archive
// cannot take them (a full disk), the state says to keep it, and the archive stays as it
// is until the hour's end. An ended hour of the same name that still waits goes first:
// the files stay listed.
void TStoreHours::ArchiveKeptHourAtStop() {
    if (FKeep && !FArchiveFile.empty() && !FList.empty() && !EndedWaitsFor(FArchiveFile) &&
        SaveArchive(FList, FArchiveFile, true, true))
        FList.clear();
}

void TStoreHours::ArchiveHourSoFar() {
    if (!FKeep && !FArchiveFile.empty() && !FList.empty() && SaveArchive(FList, FArchiveFile, false, false))
        FList.clear();
}

void TStoreHours::Restore(std::string archiveFile, std::vector<std::string> list, std::deque<TEndedHour> ended) {
    FArchiveFile = std::move(archiveFile);
    FList = std::move(list);
    FEnded = std::move(ended);
    FFound.insert(FList.begin(), FList.end());
    for (const TEndedHour& h : FEnded) FFound.insert(h.Files.begin(), h.Files.end());
}

bool TStoreHours::Lists(const std::string& file) const {
    const auto listed = [&file](const std::vector<std::string>& l) {
        return std::find(l.begin(), l.end(), file) != l.end();
    };
    return listed(FList) ||
           std::any_of(FEnded.begin(), FEnded.end(), [&](const TEndedHour& h) { return listed(h.Files); });
}

void TStoreHours::TakeUnlisted(const std::string& file, const std::string& archive) {
    FFound.insert(file);
    if (archive == FArchiveFile) {
        FList.push_back(file);
        return;
    }
    const auto same = std::find_if(FEnded.rbegin(), FEnded.rend(),
                                   [&archive](const TEndedHour& h) { return h.ArchiveFile == archive; });
    if (same != FEnded.rend()) same->Files.push_back(file);
    else FEnded.push_back(TEndedHour{0, archive, {file}, true});
}

void TStoreHours::KeepEnded() {
    for (TEndedHour& h : FEnded) h.Keep = true;
}

void TStoreHours::Unlist(const std::string& file) {
    FList.erase(std::remove(FList.begin(), FList.end(), file), FList.end());
}

void TStoreHours::WriteEndedAtLoad() {
    std::string failure;
    WriteEachOnce(failure);
    if (FEnded.empty()) return;
    if (!FFailing) FContext.Log(failure);
    FFailing = true;
    FNextTryMs = FContext.NowMs() + CRetryMs;
}

void TStoreHours::ArchiveSavedHour() {
    if (!FList.empty()) {
        if (FArchiveFile.empty()) {
            FContext.Log(".LoadState: no archive file named; the listed files are kept as they are");
        } else if (EndedWaitsFor(FArchiveFile) || !SaveArchive(FList, FArchiveFile, true, FKeep)) {
            // It waits as an ended hour (behind one of its name), listed in the state.
            FEnded.push_back(TEndedHour{0, FArchiveFile, std::move(FList), FKeep});
            if (!FFailing) FNextTryMs = FContext.NowMs() + CRetryMs;
            FFailing = true;
        }
    }
    FKeep = false;
    FList.clear();
    FArchiveFile.clear();
}

} // namespace vq::store
