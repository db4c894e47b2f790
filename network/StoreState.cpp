#include "network/StoreState.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <sys/stat.h>

#include "core/App_Tools.h"
#include "network/App_Settings.h"

namespace vq::store {

namespace {

constexpr std::string_view CStateName = "StoreData.ini";

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace

void TStoreState::Damaged(const std::string& text) {
    if (FDamage.empty()) FDamage = text;
}

// A count of the state file; a value that is no number, or a negative one, takes the
// default and marks the state damaged.
int32_t TStoreState::StateCount(TAppSettings& s, std::string_view name) {
    int32_t value = 0;
    if (!s.TryGetInt(name, 0, value) || value < 0) {
        const std::string text = std::string(name) + " is no number: '" + s.GetString(name, "") + "'";
        FContext.Log(".LoadState: " + text + ", 0 taken");
        Damaged(text);
        value = 0;
    }
    return value;
}

// A count of the ended hours' keys: missing 0, no number (or negative) 0 with an error
// line and the state marked damaged, with clamp never more than the state file has lines.
int64_t TStoreState::EndedCount(const TStateValues& values, const std::string& key, bool clamp) {
    const auto it = values.find(AsciiLower(key));
    if (it == values.end()) return 0;
    int64_t value = 0;
    const char* end = it->second.data() + it->second.size();
    const auto [p, ec] = std::from_chars(it->second.data(), end, value);
    if (ec != std::errc() || p != end || value < 0) {
        FContext.Log(".LoadState: " + key + " is no number: '" + it->second + "', 0 taken");
        Damaged(key + " is no number: '" + it->second + "'");
        return 0;
    }
    return clamp ? std::min<int64_t>(value, int64_t(values.size())) : value;
}

// The files listed under prefix + "CurrentFile" + 1 … count, appended to files; names
// outside the store or listed before (seen) are dropped with an error line.
// A list that holds fewer names than its count (stated) or goes on past it marks the
// state damaged.
void TStoreState::ReadListedFiles(const TStateValues& values, const std::string& prefix, int64_t stated, int64_t count,
                                  std::vector<std::string>& seen, std::vector<std::string>& files) {
    const size_t before = files.size();
    if (values.count(AsciiLower(prefix + "CurrentFile" + IntStr(stated + 1))) > 0)
        Damaged(prefix + "CurrentFile" + IntStr(stated + 1) + " follows " + prefix +
                "ArchivListCount=" + IntStr(stated));
    for (int64_t i = 1; i <= count; ++i) {
        const std::string key = prefix + "CurrentFile" + IntStr(i);
        const auto it = values.find(AsciiLower(key));
        const std::string name = it == values.end() ? std::string() : it->second;
        double time = 0;
        if (!FContext.IsStoreName(name, false, time)) {
            FContext.Log(".LoadState: " + key + " dropped, not a current file of this store: " + name);
            continue;
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            FContext.Log(".LoadState: " + key + " dropped, listed twice: " + name);
            continue;
        }
        seen.push_back(name);
        files.push_back(name);
    }
    if (int64_t(files.size() - before) < stated)
        Damaged(prefix + "ArchivListCount=" + IntStr(stated) + " names " + IntStr(int64_t(files.size() - before)) +
                " files");
}

// The ended hours whose archives were still to be written at the stop, into ended;
// returns how many the state names.
size_t TStoreState::ReadEndedHours(const TStateValues& values, std::vector<std::string>& seen,
                                   std::deque<TEndedHour>& ended) {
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
        if (!FContext.IsStoreName(h.ArchiveFile, true, time)) {
            FContext.Log(".LoadState: " + key + " dropped, not an archive file of this store: " + h.ArchiveFile);
            Damaged(key + "ArchivFileName names no archive of this store");
            continue;
        }
        const int64_t stated = EndedCount(values, key + "ArchivListCount", false);
        const int64_t listed = std::min(stated, names);
        names -= listed;
        ReadListedFiles(values, key, stated, listed, seen, h.Files);
        // An hour after one of the same name (the clock went back) keeps what that one
        // writes, also while that one still waits.
        h.Keep = (EndedCount(values, key + "ArchivKeep") != 0 && Exists(h.ArchiveFile)) ||
                 std::any_of(ended.begin(), ended.end(),
                             [&h](const TEndedHour& e) { return e.ArchiveFile == h.ArchiveFile; });
        h.Hour = 0; // before every hour that begins from now on
        if (!h.Files.empty()) ended.push_back(std::move(h));
    }
    return size_t(count);
}

// The store's minute files in the current folder that no list names (a stop that could
// not save the state, a damaged state), oldest name first.
std::vector<std::string> TStoreState::UnlistedFiles(const TStoreHours& hours) const {
    std::vector<std::string> out;
    DIR* dir = ::opendir(FContext.CurrentPath.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = FContext.CurrentPath + e->d_name;
        double time = 0;
        struct stat st {};
        if (!FContext.IsStoreName(name, false, time) || ::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!hours.Lists(name)) out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Lists the unlisted files for the archives of their hours (a name gives its minute).
void TStoreState::TakeUnlistedFiles(TStoreHours& hours) {
    const std::vector<std::string> files = UnlistedFiles(hours);
    if (files.empty()) return;
    FContext.Log(".LoadState: " + IntStr(int64_t(files.size())) +
                 " current files no state names are archived into their hours, the first: " + files.front());
    for (const std::string& name : files) {
        double time = 0;
        FContext.IsStoreName(name, false, time);
        hours.TakeUnlisted(name, FContext.ArchiveFileNameOf(time));
    }
}

// The ended hours whose archives wait, in keys of their own beside those of the hour
// being collected: a reader that does not know them leaves their files as they are.
void TStoreState::PutEndedHours(TAppSettings& s, const std::deque<TEndedHour>& ended) {
    s.SetInt("EndedHourCount", int32_t(ended.size()));
    for (size_t j = 0; j < ended.size(); ++j) {
        const TEndedHour& h = ended[j];
        const std::string key = "EndedHour" + IntStr(int64_t(j + 1));
        s.SetString(key + "ArchivFileName", h.ArchiveFile);
        s.SetInt(key + "ArchivKeep", h.Keep ? 1 : 0);
        s.SetInt(key + "ArchivListCount", int32_t(h.Files.size()));
        for (size_t i = 0; i < h.Files.size(); ++i)
            s.SetString(key + "CurrentFile" + IntStr(int64_t(i + 1)), h.Files[i]);
    }
}

void TStoreState::Load(TStoreMinutes& minutes, TStoreHours& hours) {
    if (!IsFolder(FContext.CurrentPath)) return;
    TAppSettings s;
    const std::string stateName = FContext.CurrentPath + std::string(CStateName);
    if (!s.LoadFromFile(stateName)) {
        FContext.Log(".LoadState: can't load " + stateName + "\r\n" + s.LastError());
        return;
    }
    // An empty state restores nothing; the store's files it does not name are archived.
    if (!s.Loaded() && UnlistedFiles(hours).empty()) return;
    FDamage.clear();
    // The first value of every name, for the numbered file names.
    TStateValues values;
    for (const std::string& line : s.Lines()) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values.emplace(AsciiLower(line.substr(0, eq)), line.substr(eq + 1));
    }

    double restoredStart = 0;
    const std::string startText = s.GetString("CurrentStartTime", "");
    if (!startText.empty() && !TryArchiveTimeStrToDateTime(startText, restoredStart)) {
        restoredStart = 0;
        FContext.Log(".LoadState: CurrentStartTime is no time: '" + startText + "'");
    }
    const int32_t dataCount = StateCount(s, "DataListCount");
    std::string archiveFile = s.GetString("ArchivFileName", "");
    double archiveHour = 0;
    if (!archiveFile.empty() && !FContext.IsStoreName(archiveFile, true, archiveHour)) {
        FContext.Log(".LoadState: ArchivFileName dropped, not an archive file of this store: " + archiveFile);
        archiveFile.clear();
    }
    const int32_t listCount = StateCount(s, "ArchivListCount");
    // A count beyond the file's lines names files that are not there.
    const int64_t listed = std::min<int64_t>(listCount, int64_t(s.Lines().size()));
    const bool keepSaid = EndedCount(values, "ArchivKeep") != 0;
    std::vector<std::string> seen, list;
    ReadListedFiles(values, "", listCount, listed, seen, list);
    const std::string lastListed = list.empty() ? std::string() : list.back();
    std::deque<TEndedHour> ended;
    const size_t endedCount = ReadEndedHours(values, seen, ended);
    hours.Restore(archiveFile, std::move(list), std::move(ended));
    // Every state this store saves ends with the version line.
    if (s.Loaded() && values.count("ini_version") == 0) Damaged("it ends early, INI_Version is missing");
    if (!FDamage.empty()) {
        FContext.Log(".LoadState: the state file is damaged (" + FDamage +
                     "): the archives keep what they hold, the current folder's files are archived");
        hours.KeepEnded();
    }
    // The current files no state names go into their hours' archives too.
    TakeUnlistedFiles(hours);

    // The ended hours first: each into its own archive. One that cannot be written
    // waits as while running.
    hours.WriteEndedAtLoad();

    const double now = FContext.Now();
    // The restart falls in the saved minute: that minute goes on with its lines.
    double lastTime = 0;
    // A damaged state restores no minute: its file is archived as it is.
    const bool sameMinute = FDamage.empty() && restoredStart > 0 && Secs(restoredStart) > Secs(MinuteOf(now)) - 60 &&
                            dataCount >= 1 && FContext.IsStoreName(lastListed, false, lastTime) &&
                            Secs(MinuteOf(lastTime)) == Secs(MinuteOf(restoredStart));
    if (sameMinute && minutes.Restore(lastListed, restoredStart)) hours.Unlist(lastListed);

    // An archive of the state's hour while no file is listed, or one the state says to
    // keep, holds records of before the clock went back into the hour (Save): they are
    // kept when the listed files join it.
    // So does an ended hour of the same name that still waits (it is archived first).
    hours.SetKeep(!archiveFile.empty() && (((listed == 0 || keepSaid || !FDamage.empty()) && Exists(archiveFile)) ||
                                           hours.EndedWaitsFor(archiveFile)));
    // The hour the state belongs to: that of its minute, else that of its archive.
    const double savedHour = restoredStart > 0 ? HourOf(restoredStart) : archiveHour;
    if (Secs(savedHour) <= Secs(HourOf(now)) - 3600) {
        hours.ArchiveSavedHour();
        minutes.Forget();
        // The state file no longer names the files just archived.
        TAppSettings done;
        done.SetInt("DataListCount", 0);
        done.SetInt("ArchivListCount", 0);
        if (!hours.Ended().empty()) PutEndedHours(done, hours.Ended());
        if (!done.SaveAs(stateName)) FContext.Log(".LoadState: can't save " + stateName + "\r\n" + done.LastError());
    }
    // Otherwise the saved hour goes on: the list stays complete until the hour's end
    // writes its archive from it. The state no longer names the ended hours archived.
    else if (hours.Ended().size() != endedCount) {
        // Without the keys of the ended hours named before: a shorter list of them would
        // leave some behind, which the next start would take for a damaged state.
        TAppSettings again;
        for (const std::string& line : s.Lines()) {
            const size_t eq = line.find('=');
            const std::string name = AsciiLower(line.substr(0, std::min(eq, line.size())));
            if (eq != std::string::npos && name.rfind("endedhour", 0) != 0 && name != "ini_version")
                again.SetString(line.substr(0, eq), line.substr(eq + 1));
        }
        PutEndedHours(again, hours.Ended());
        if (!again.SaveAs(stateName)) FContext.Log(".LoadState: can't save " + stateName + "\r\n" + again.LastError());
    }
}

bool TStoreState::Save(double minuteStart, size_t linesInMemory, TStoreHours& hours) {
    TAppSettings s;
    if (minuteStart > 0) s.SetString("CurrentStartTime", DateTimeToArchiveTimeStr(minuteStart));
    s.SetInt("DataListCount", int32_t(linesInMemory));
    // An hour the clock went back into has earlier records that only its archive holds,
    // and a restart writes the hour's archive anew from the listed files.
    hours.ArchiveKeptHourAtStop();
    const std::vector<std::string>& list = hours.List();
    s.SetString("ArchivFileName", hours.ArchiveFile());
    if (hours.Keep() && !list.empty()) s.SetInt("ArchivKeep", 1);
    s.SetInt("ArchivListCount", int32_t(list.size()));
    for (size_t i = 0; i < list.size(); ++i) s.SetString("CurrentFile" + IntStr(int64_t(i + 1)), list[i]);
    if (!hours.Ended().empty()) PutEndedHours(s, hours.Ended());
    hours.ArchiveHourSoFar();
    if (!IsFolder(FContext.CurrentPath)) return false;
    const std::string name = FContext.CurrentPath + std::string(CStateName);
    if (s.SaveAs(name)) return true;
    FContext.Log(".SaveState: can't save " + name + "\r\n" + s.LastError());
    return false;
}

} // namespace vq::store
