#include "network/StoreData.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "core/App_Files.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/StoreDataTesting.h"
#include "network/StoreHours.h"
#include "network/StoreMinutes.h"
#include "network/StoreState.h"
#include "platform/Lock.h"

namespace vq {

namespace {

using store::TFileWrite;
using store::TFreeSpace;

constexpr std::string_view CArchiveDir = "MeasuringData_Archive";
constexpr std::string_view CCurrentDir = "MeasuringData_Current";
constexpr std::string_view CLockName = "Measuring Data Write Access is exclusive";
// A lock file holds one program path; more than this is not read.
constexpr size_t CMaxLockText = 65536;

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

// The held limit tests set, 0 for the store's own; copied with the other settings.
size_t TakeSettings(store::TStoreContext& context) {
    TStoreSettings& s = StoreSettings();
    platform::TLockGuard g(s.Lock);
    context.Write = s.Write;
    context.RetryClock = s.Clock;
    context.FreeSpace = s.FreeSpace;
    return s.HeldLimit;
}

} // namespace

std::string DefaultBasePath() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "VQ";
}

struct TStoreDataClass::TImpl {
    // The test settings go into the context before any unit uses it (the minutes take the
    // bound of what waits).
    TImpl(int32_t logIndex, const std::string& root, TStoreClock clock)
        : Context(MakeContext(logIndex, root, std::move(clock))), Minutes(Context, TakeSettings(Context)),
          Hours(Context), State(Context) {}

    static store::TStoreContext MakeContext(int32_t logIndex, const std::string& root, TStoreClock clock) {
        store::TStoreContext c;
        c.LogIndex = logIndex;
        c.Loader = TStoreDataLoader(logIndex);
        c.Clock = std::move(clock);
        c.RootPath = root;
        if (c.RootPath.empty() || (c.RootPath.back() != '/' && c.RootPath.back() != '\\')) c.RootPath += '/';
        c.ArchivePath = c.RootPath + std::string(CArchiveDir) + "/";
        c.CurrentPath = c.RootPath + std::string(CCurrentDir) + "/";
        return c;
    }

    store::TStoreContext Context;
    store::TStoreMinutes Minutes;
    store::TStoreHours Hours;
    store::TStoreState State;
    bool RecheckLock = false;
    bool Enabled = false;
    bool Locked = false;
    bool WriteFailing = false; // a minute file or an hour's archive failed and something still waits

    void Log(std::string_view text) const { Context.Log(text); }
    std::string LockFileName() const { return Context.RootPath + std::string(CLockName); }
    // A written minute goes into the list of its hour.
    store::TStoreMinutes::TListFile Lister() {
        return [this](uint64_t hour, const std::string& file) { Hours.ListFile(hour, file); };
    }

    void MakeStoreFolders() {
        for (const auto& [path, text] : {std::pair{Context.ArchivePath, "### Store.Archivepath created: "},
                                         std::pair{Context.CurrentPath, "### Store.Currentpath created: "}}) {
            if (store::IsFolder(path)) continue;
            std::string error;
            if (store::MakeFolders(path, error)) LogWriteLn(Context.LogIndex, text + path);
            else Log(".MakeFolders: can't create " + path + "\r\n" + error);
        }
    }

    std::string CheckExclusive() {
        const std::string lockName = LockFileName();
        if (!store::Exists(lockName)) return {};
        std::string owner, error;
        uint64_t size = 0;
        const int fd = store::OpenForReading(lockName, error, size);
        if (fd >= 0) {
            owner.resize(size_t(std::min<uint64_t>(size, CMaxLockText)));
            size_t got = 0;
            if (!store::ReadAt(fd, owner.data(), owner.size(), 0, got, error)) got = 0;
            owner.resize(got);
            ::close(fd);
        } else {
            Log(".CheckExclusive: can't read " + lockName + "\r\n" + error);
        }
        const std::string self = GetProgramPath();
        if (fd >= 0 && !self.empty() && owner == self) {
            LogWriteLn(Context.LogIndex, "### Store.CheckExclusive: Delete own old exclusive file " + owner);
            ::unlink(lockName.c_str());
            return {};
        }
        std::string text = "Storage Root Directory " + Context.RootPath + " is already used by " + owner;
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
        LogWriteLn(Context.LogIndex, "### Store.LockExclusive File created: " + lockName);
        const bool written = store::WriteAll(fd, GetProgramPath(), error);
        ::close(fd);
        if (!written) Log(".LockExclusive: can't write " + lockName + "\r\n" + error);
        Locked = true;
    }

    void UnLockExclusive() {
        if (Locked) {
            const std::string lockName = LockFileName();
            ::unlink(lockName.c_str());
            LogWriteLn(Context.LogIndex, "### Store.UnLockExclusive File deleted: " + lockName);
        }
        Locked = false;
    }

    // Ends the minute at now: its lines wait for their file, and the minute of now begins.
    // A new minute 0 ends the hour, and so does a minute of another hour (no line came in
    // that hour's minute 0, or the clock went back across an hour's end): it waits for its
    // minutes and its archive, and the next hour begins with a list of its own. Each line
    // thus goes into the archive of its own hour.
    void CloseMinute(double now) {
        Minutes.Close(now, Hours.Hour());
        const double minuteStart = Minutes.MinuteStart();
        if (DecodeDateTime(minuteStart).Minute == 0 || Hours.InAnotherHour(minuteStart))
            Hours.EndHour(Context.ArchiveFileNameOf(minuteStart));
        Minutes.NameFile(now, Hours.List());
        Minutes.DropOverLimit(Lister());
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
        if (!Minutes.Waiting() && Hours.Ended().empty()) return;
        const bool one = WriteFailing;
        bool wrote = false;
        for (;;) {
            const uint64_t minuteHour = Minutes.OldestHour();
            // An ended hour with no files of its own: nothing to write.
            Hours.DropEmptyEnded(minuteHour);
            const uint64_t ms = Context.NowMs();
            const bool minuteDue = Minutes.Due(ms);
            const bool hourDue = Hours.Due(ms, minuteHour);
            if (!minuteDue && !hourDue) break;
            if (wrote && one) return;
            wrote = true;
            // An archive goes in its place the first time; once it failed, the minutes
            // that can be written go first.
            const bool written = hourDue && !(minuteDue && Hours.Failing()) ? Hours.WriteOldest(WriteFailing)
                                                                            : Minutes.WriteOldest(Lister());
            if (!written) {
                WriteFailing = true;
                return;
            }
        }
        if (!Minutes.Waiting() && Hours.Ended().empty()) WrittenAgain();
    }

    // Nothing waits any more: one line when it waited for a failing write.
    void WrittenAgain() {
        if (WriteFailing)
            LogWriteLn(Context.LogIndex, "### Store.SaveToFile: current files are written again, " +
                                             IntStr(Minutes.WrittenLate()) + " minutes written late" +
                                             (Hours.ArchivedLate() > 0
                                                  ? ", " + IntStr(Hours.ArchivedLate()) + " hour archives written late"
                                                  : ""));
        WriteFailing = false;
        Minutes.Recovered();
        Hours.Recovered();
    }

    // The stop writes what waits at once, each minute (the one in memory last), listed for
    // its hour, and then each ended hour's archive, each tried once; a minute that cannot
    // be written is lost. An ended hour whose archive cannot be written keeps its files
    // listed for the restart, which archives them into their own hour. What is lost is
    // logged once; the ended hours left are returned, for the caller to tell in one line
    // with where their files stay.
    struct TLeftAtStop {
        size_t Files = 0;
        size_t Hours = 0;
        std::string Failure;
    };
    TLeftAtStop WriteAtStop() {
        std::string first, failure;
        const int64_t lost = Minutes.WriteAtStop(Hours.Hour(), Lister(), first);
        const size_t leftFiles = Hours.WriteAtStop(failure);
        const size_t leftHours = Hours.Ended().size();
        if (lost > 0 || leftHours > 0) WriteFailing = false; // told below instead
        WrittenAgain();
        if (lost > 0)
            Log(".SaveState: " + IntStr(lost) + " minutes could not be written and are lost, the first: " + first);
        return {leftFiles, leftHours, failure.substr(std::min(failure.size(), failure.find_first_not_of(" .")))};
    }

    void SaveState() {
        const size_t inMemory = Minutes.LineCount();
        const TLeftAtStop left = WriteAtStop();
        const bool saved = State.Save(Minutes.MinuteStart(), inMemory, Hours);
        // Without a state naming them, the restart finds them in the current folder.
        if (left.Hours > 0)
            Log(".SaveState: " + IntStr(int64_t(left.Files)) + " files of " +
                (left.Hours == 1 ? std::string("an ended hour") : IntStr(int64_t(left.Hours)) + " ended hours") +
                " stay " + (saved ? "listed" : "in the current folder") +
                " for the restart to archive: " + left.Failure);
    }

    void LoadState() {
        State.Load(Minutes, Hours);
        // Only an ended hour's archive can have failed at the start.
        WriteFailing = Hours.Failing();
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
        const double now = Context.Now();
        if (!Minutes.Open()) {
            Minutes.Begin(now);
            // The first minute after a restart ends the restored hour when it lies in another.
            if (Hours.InAnotherHour(Minutes.MinuteStart()))
                Hours.EndHour(Context.ArchiveFileNameOf(Minutes.MinuteStart()));
            Minutes.NameFile(now, Hours.List());
        }
        Hours.BeginIfNone(Minutes.MinuteStart());
        Minutes.Append(line);
        if (Minutes.Over(now)) CloseMinute(now);
        WriteClosed();
    }
};

TStoreDataClass::TStoreDataClass(int32_t logIndex, const std::string& root, TStoreClock clock)
    : F(std::make_unique<TImpl>(logIndex, root, std::move(clock))) {
    LogWriteLn(logIndex, "### Store.RootPath=" + F->Context.RootPath);
    const std::string text = F->CheckExclusive();
    if (!text.empty()) throw std::runtime_error(text);
    F->LoadState();
}

TStoreDataClass::~TStoreDataClass() {
    try {
        if (F->Locked) F->SaveState();
    } catch (const std::exception& e) {
        LogException(F->Context.LogIndex, "### Store.Destroy: SaveState failed", e);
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
void TStoreDataClass::SetForm(TStoredForm form) { F->Minutes.SetForm(form); }
void TStoreDataClass::Add(const std::string& line) { F->Add(line); }
bool TStoreDataClass::ArchiveExists(double time) const { return store::Exists(F->Context.ArchiveFileNameOf(time)); }
std::string TStoreDataClass::ArchiveFileNameOf(double time) const { return F->Context.ArchiveFileNameOf(time); }
std::string TStoreDataClass::CurrentFileNameOf(double time) const { return F->Context.CurrentFileNameOf(time); }
const std::string& TStoreDataClass::RootPath() const { return F->Context.RootPath; }
const TStoreDataLoader& TStoreDataClass::Loader() const { return F->Context.Loader; }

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
