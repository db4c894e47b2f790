#include "core/LogUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <typeinfo>
#include <unistd.h>

#include "core/App_Files.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"

namespace vq {

// The unit keeps no global object with a constructor or destructor: the logger list
// and its lock live behind one pointer that LogUnitInitialize creates and
// LogUnitFinalize frees, so the export layer decides the order at load and unload.

namespace {

using vq::platform::TLockGuard;
using vq::platform::TRecursiveLock;

constexpr int CRingSize = 1000;
// Time (12) + blank + thread id (8) + blank in front of every message.
constexpr size_t CColumns = 22;
constexpr size_t CTimeColumn = 0;
constexpr size_t CThreadColumn = 13;
// LastTime before any line and after a reset: equal to no real time of day, so the
// next line always shows its time.
constexpr int32_t CNoTime = -1;
// Header lines beyond this index are refused: a wild index must not allocate without bound.
constexpr size_t CMaxHeaderLines = 1024;
// A line buffer that grew for one huge message is given back afterwards.
constexpr size_t CLineBufKeep = 64 * 1024;
constexpr size_t CLineBufInitial = 512;
// Banner line of a closed overwrite log: 57 asterisks.
constexpr std::string_view CStars = "*********************************************************";
static_assert(CStars.size() == 57);

// Date-time form of the " Log file opened: ", "Log file closed, ", "LogSizeLimit (" and
// "Log file overwritten: " lines. Fixed instead of taken from the process locale so
// that logs read the same on every host.
constexpr std::string_view CLogDateTimeForm = "DD.MM.YYYY hh:nn:ss";

// ---------------------------------------------------------------------------------
// Digits

// Writes v as exactly `width` decimal digits (zero-padded); v must fit.
char* PutDec(char* p, uint32_t v, int width) {
    char tmp[10];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    int n = int(r.ptr - tmp);
    for (int i = n; i < width; ++i) *p++ = '0';
    std::memcpy(p, tmp, size_t(n));
    return p + n;
}

// Writes v as 8 upper-case hexadecimal digits.
char* PutHex8(char* p, uint32_t v) {
    char tmp[8];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
    int n = int(r.ptr - tmp);
    for (int i = n; i < 8; ++i) *p++ = '0';
    for (int i = 0; i < n; ++i) {
        char c = tmp[i];
        *p++ = (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c;
    }
    return p;
}

void AppendDec(std::string& s, int64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    s.append(tmp, r.ptr);
}

// ---------------------------------------------------------------------------------
// Local time

// Broken-down time of the last second asked for. Every line needs its time of day, and
// the local time (the C library's localtime_r inside) per line costs more than the rest
// of the line; the seconds change far less often than lines are written. Touched only under the list lock (not annotated:
// that lock lives in the state object made at first use, which a global cannot name).
int64_t GClockSec = INT64_MIN;
int32_t GClockHour = 0, GClockMinute = 0, GClockSecond = 0;

struct TTimeOfDay {
    int32_t MsOfDay; // compared with LastTime
    int32_t Hour, Minute, Second, Millisecond;
};

TTimeOfDay TimeOfDayNow() {
    int64_t us = vq::platform::WallClockUs();
    int64_t sec = us / 1000000;
    int64_t rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --sec;
    }
    if (sec != GClockSec) {
        const vq::platform::TLocalTime t = vq::platform::LocalTimeFromWallUs(sec * 1000000);
        GClockHour = t.Hour;
        GClockMinute = t.Minute;
        GClockSecond = t.Second;
        GClockSec = sec;
    }
    TTimeOfDay r;
    r.Hour = GClockHour;
    r.Minute = GClockMinute;
    r.Second = GClockSecond;
    r.Millisecond = int32_t(rest / 1000);
    r.MsOfDay = ((r.Hour * 60 + r.Minute) * 60 + r.Second) * 1000 + r.Millisecond;
    return r;
}

// "DD.MM.YYYY hh:nn:ss" (CLogDateTimeForm).
std::string DateTimeText() {
    vq::platform::TLocalTime t = vq::platform::LocalNow();
    char b[CLogDateTimeForm.size()];
    char* p = b;
    p = PutDec(p, uint32_t(t.Day), 2);
    *p++ = '.';
    p = PutDec(p, uint32_t(t.Month), 2);
    *p++ = '.';
    p = PutDec(p, uint32_t(t.Year), 4);
    *p++ = ' ';
    p = PutDec(p, uint32_t(t.Hour), 2);
    *p++ = ':';
    p = PutDec(p, uint32_t(t.Minute), 2);
    *p++ = ':';
    p = PutDec(p, uint32_t(t.Second), 2);
    return std::string(b, size_t(p - b));
}

// "YYYYMMDD_hhnnss", with ".zzz" when withMs.
std::string FileStamp(bool withMs) {
    vq::platform::TLocalTime t = vq::platform::LocalNow();
    char b[24];
    char* p = b;
    p = PutDec(p, uint32_t(t.Year), 4);
    p = PutDec(p, uint32_t(t.Month), 2);
    p = PutDec(p, uint32_t(t.Day), 2);
    *p++ = '_';
    p = PutDec(p, uint32_t(t.Hour), 2);
    p = PutDec(p, uint32_t(t.Minute), 2);
    p = PutDec(p, uint32_t(t.Second), 2);
    if (withMs) {
        *p++ = '.';
        p = PutDec(p, uint32_t(t.Millisecond), 3);
    }
    return std::string(b, size_t(p - b));
}

std::string LimitTypeName(TLogLimitType type) {
    switch (uint8_t(type)) {
        case logUnlimited: return "logUnlimited";
        case logOverwrite: return "logOverwrite";
        case logCreateNew: return "logCreateNew";
        default: {
            std::string s;
            AppendDec(s, uint8_t(type));
            return s;
        }
    }
}

// True when anything has the name, a symbolic link (also a dangling one) included.
bool NameTaken(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

// Writes all of data to fd; false on any failure.
bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// ---------------------------------------------------------------------------------
// TLogger

class TLogger {
public:
    explicit TLogger(int32_t id) : ID(id) { Buf.resize(CLineBufInitial); }
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    // These take Lock themselves. It is recursive because the size check, which runs under
    // it, writes its own lines through WriteLine; so they do not say VQ_EXCLUDES(Lock).
    // One complete line: prefix + msg. markError: an "ERROR: " line.
    void WriteLine(std::string_view prefix, std::string_view msg, bool markError = false);
    void Write(std::string_view msg);
    void NewLine();
    void Open(const std::string& name);
    void SetLimit(TLogLimitType type, uint32_t size);
    void DumpRing();

    const int32_t ID;
    TRecursiveLock Lock;
    std::string FileName VQ_GUARDED_BY(Lock);
    std::string CurrentFileName VQ_GUARDED_BY(Lock);
    std::string LastError VQ_GUARDED_BY(Lock);
    std::vector<std::string> HeaderLines VQ_GUARDED_BY(Lock);
    std::string DumpPath VQ_GUARDED_BY(Lock);
    bool DeleteNoError VQ_GUARDED_BY(Lock) = false;
    bool RingEnabled VQ_GUARDED_BY(Lock) = false;
    uint32_t DumpIntervalMs VQ_GUARDED_BY(Lock) = CDefaultDumpIntervalMs;
    bool IsOpen() const VQ_REQUIRES(Lock) { return Fd >= 0; }

private:
    size_t FormatLine(std::string_view prefix, std::string_view msg, bool endLine, bool leadingCrLf) VQ_REQUIRES(Lock);
    bool RawWrite(const char* data, size_t n) VQ_REQUIRES(Lock);
    bool WriteFormatted(std::string_view text) VQ_REQUIRES(Lock);
    void CheckSizeLimit() VQ_REQUIRES(Lock);
    void Closing() VQ_REQUIRES(Lock);
    bool OpenFile(const std::string* name) VQ_REQUIRES(Lock);
    std::string NewFileName() const VQ_REQUIRES(Lock);
    void PutRing(size_t n) VQ_REQUIRES(Lock);
    void CloseSilently() VQ_REQUIRES(Lock);
    void TrimBuf() VQ_REQUIRES(Lock);

    bool LineEnded VQ_GUARDED_BY(Lock) = false;
    bool InSizeCheck VQ_GUARDED_BY(Lock) = false;
    int Fd VQ_GUARDED_BY(Lock) = -1;
    uint64_t WritePos VQ_GUARDED_BY(Lock) = 0; // the file's write position, kept here instead of asked for
    uint32_t LastThreadId VQ_GUARDED_BY(Lock) = 0;
    int32_t LastTime VQ_GUARDED_BY(Lock) = CNoTime; // ms of the day
    bool AtLineStart VQ_GUARDED_BY(Lock) = false;
    bool ErrorWritten VQ_GUARDED_BY(Lock) = false;
    uint32_t SizeLimit VQ_GUARDED_BY(Lock) = 0;
    TLogLimitType LimitType VQ_GUARDED_BY(Lock) = logUnlimited;
    bool SettingsChanged VQ_GUARDED_BY(Lock) = false;
    std::vector<std::string> Ring VQ_GUARDED_BY(Lock); // CRingSize slots once the first line goes in
    int32_t RingPos VQ_GUARDED_BY(Lock) = 0;
    bool RingWrapped VQ_GUARDED_BY(Lock) = false;
    // Exception dumps: when the last one was started, and how many were left out since.
    bool Dumped VQ_GUARDED_BY(Lock) = false;
    uint64_t LastDumpMs VQ_GUARDED_BY(Lock) = 0;
    uint32_t DumpsLeftOut VQ_GUARDED_BY(Lock) = 0;
    // Every line is built here; reused so that a line costs no allocation.
    std::vector<char> Buf VQ_GUARDED_BY(Lock);
};

TLogger::~TLogger() {
    try {
        std::string t = "TLogger.Destroy(";
        AppendDec(t, ID);
        t += ')';
        WriteLine({}, t);
        Closing();
    } catch (...) {
        // Nothing may leave a destructor; the file is closed below all the same.
    }
    CloseSilently();
}

size_t TLogger::FormatLine(std::string_view prefix, std::string_view msg, bool endLine, bool leadingCrLf) {
    size_t lead = leadingCrLf ? 2 : 0;
    size_t n = lead + CColumns + prefix.size() + msg.size() + (endLine ? 2 : 0);
    if (Buf.size() < n) Buf.resize(std::max(n, Buf.size() * 2));
    char* p = Buf.data();
    if (leadingCrLf) {
        *p++ = '\r';
        *p++ = '\n';
    }
    std::memset(p, ' ', CColumns);

    TTimeOfDay now = TimeOfDayNow();
    if (now.MsOfDay != LastTime) {
        char* t = p + CTimeColumn;
        t = PutDec(t, uint32_t(now.Hour), 2);
        *t++ = ':';
        t = PutDec(t, uint32_t(now.Minute), 2);
        *t++ = ':';
        t = PutDec(t, uint32_t(now.Second), 2);
        *t++ = '.';
        PutDec(t, uint32_t(now.Millisecond), 3);
        LastTime = now.MsOfDay;
    }
    uint32_t tid = vq::platform::CurrentThreadId();
    if (tid != LastThreadId) {
        PutHex8(p + CThreadColumn, tid);
        LastThreadId = tid;
    }
    p += CColumns;
    if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    if (!msg.empty()) std::memcpy(p, msg.data(), msg.size());
    p += msg.size();
    if (endLine) {
        *p++ = '\r';
        *p++ = '\n';
    }
    LineEnded = endLine;
    return n;
}

void TLogger::CloseSilently() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

bool TLogger::RawWrite(const char* data, size_t n) {
    if (Fd < 0) return false;
    if (!WriteAll(Fd, data, n)) {
        // A log that cannot be written any more is given up without a word: there is
        // nowhere to report it, and the caller's work must go on.
        CloseSilently();
        return false;
    }
    WritePos += n;
    if (LineEnded) CheckSizeLimit();
    return true;
}

bool TLogger::WriteFormatted(std::string_view text) {
    size_t n = FormatLine({}, text, true, false);
    return RawWrite(Buf.data(), n);
}

void TLogger::PutRing(size_t n) {
    if (Ring.empty()) Ring.resize(CRingSize);
    Ring[size_t(RingPos)].assign(Buf.data(), n);
    if (++RingPos == CRingSize) {
        RingPos = 0;
        RingWrapped = true;
    }
}

void TLogger::WriteLine(std::string_view prefix, std::string_view msg, bool markError) {
    TLockGuard g(Lock);
    if (Fd < 0) {
        // Without a file only the ring keeps lines; nothing is formatted for nobody.
        if (RingEnabled) {
            PutRing(FormatLine(prefix, msg, false, false));
            TrimBuf();
        }
        return;
    }
    if (markError) ErrorWritten = true;
    // A line left open by Write is ended first; so is the header block before the
    // logger's first complete line. Both go out in the same write as the line.
    size_t n = FormatLine(prefix, msg, true, !AtLineStart);
    // Set before the write: lines that the size check adds must not start another line.
    AtLineStart = true;
    RawWrite(Buf.data(), n);
    TrimBuf();
}

void TLogger::TrimBuf() {
    if (Buf.size() <= CLineBufKeep) return;
    Buf.resize(CLineBufInitial);
    Buf.shrink_to_fit();
}

void TLogger::Write(std::string_view msg) {
    TLockGuard g(Lock);
    if (Fd < 0) return;
    if (AtLineStart) {
        AtLineStart = false;
        RawWrite(Buf.data(), FormatLine({}, msg, false, false));
        TrimBuf();
    } else {
        AtLineStart = false;
        RawWrite(msg.data(), msg.size());
    }
}

void TLogger::NewLine() {
    TLockGuard g(Lock);
    if (Fd < 0 || AtLineStart) return;
    AtLineStart = true;
    RawWrite("\r\n", 2);
}

void TLogger::SetLimit(TLogLimitType type, uint32_t size) {
    TLockGuard g(Lock);
    if (type == logUnlimited) size = 0;
    else if (size == 0) size = CDefaultLogSizeLimit;
    if (type != LimitType || size != SizeLimit) SettingsChanged = true;
    LimitType = type;
    SizeLimit = size;
}

// The time-stamped name of the next file under logCreateNew. Two files started within
// one second would get the same stamp and the second would cut the first to nothing,
// so a name that is taken (or is the file just finished) gets "_1", "_2"... in front of
// its extension.
std::string TLogger::NewFileName() const {
    size_t slash = FileName.rfind('/');
    size_t dot = FileName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = FileName.size();
    std::string stem = FileName.substr(0, dot);
    std::string ext = FileName.substr(dot);
    stem += '_';
    stem += FileStamp(false);
    std::string name = stem + ext;
    for (int k = 1; (name == CurrentFileName || NameTaken(name)) && k < 100000; ++k) {
        name = stem;
        name += '_';
        AppendDec(name, k);
        name += ext;
    }
    return name;
}

void TLogger::Closing() {
    if (Fd < 0) return;
    // The closing lines must not start a rollover of the file being closed.
    bool saved = InSizeCheck;
    InSizeCheck = true;
    std::string banner;
    if (LimitType == logOverwrite) {
        // Marks the end of the newest lines: older ones may follow behind it.
        banner.reserve(2 * (CStars.size() + 2));
        banner += CStars;
        banner += "\r\n";
        banner += CStars;
        banner += "\r\n";
        std::string head = "\r\n" + banner;
        RawWrite(head.data(), head.size());
    }
    WriteFormatted("Log file closed, " + DateTimeText());
    if (!banner.empty()) RawWrite(banner.data(), banner.size());
    CloseSilently();
    InSizeCheck = saved;
}

bool TLogger::OpenFile(const std::string* name) {
    LastError.clear();
    if (FileName.empty()) return true;
    if (name) CurrentFileName = *name;
    else if (LimitType == logCreateNew) CurrentFileName = NewFileName();
    else CurrentFileName = FileName;

    // Started empty, also when the name existed, unless another writer holds the file:
    // then it stays as it is and the open fails. A time-stamped name is new by design.
    std::string why;
    const int fd = OpenExclusiveWrite(
        CurrentFileName, LimitType == logCreateNew ? TFileCreation::MustBeNew : TFileCreation::MayExist, why);
    bool ok = fd >= 0;
    if (ok) {
        CloseSilently();
        Fd = fd;
        WritePos = 0;
        ErrorWritten = false;
        // Every file shows the time and thread of its first line: the lines before it
        // went to another file or to the ring.
        LastThreadId = 0;
        LastTime = CNoTime;
        // The opening lines never start a rollover: a limit smaller than the header
        // would otherwise roll over inside the opening.
        bool saved = InSizeCheck;
        InSizeCheck = true;
        std::string second = "ID=";
        AppendDec(second, ID);
        second += ", SizeLimit=";
        AppendDec(second, SizeLimit);
        second += ", Type=";
        second += LimitTypeName(LimitType);
        ok = WriteFormatted(DateTimeText() + " Log file opened: " + CurrentFileName) && WriteFormatted(second);
        for (size_t i = 0; ok && i < HeaderLines.size(); ++i) ok = WriteFormatted(HeaderLines[i]);
        InSizeCheck = saved;
    }
    if (!ok) {
        LastError = "Logfile not created: " + CurrentFileName;
        CloseSilently();
        CurrentFileName.clear();
        FileName.clear();
        return false;
    }
    return true;
}

void TLogger::Open(const std::string& name) {
    TLockGuard g(Lock);
    if (name == FileName && !SettingsChanged) return;
    Closing();
    FileName = name;
    if (OpenFile(nullptr)) SettingsChanged = false;
}

void TLogger::CheckSizeLimit() {
    if (InSizeCheck || LimitType == logUnlimited || Fd < 0 || WritePos < SizeLimit) return;
    InSizeCheck = true;
    std::string line = "LogSizeLimit (";
    AppendDec(line, SizeLimit);
    line += ") reached ";
    line += DateTimeText();
    WriteLine({}, line);
    if (Fd < 0) {
        InSizeCheck = false;
        return;
    }
    if (LimitType == logOverwrite) {
        // Lines behind the new ones stay until they are overwritten; what lies beyond
        // this point belongs to an even older round and goes now.
        bool ok = ::ftruncate(Fd, off_t(WritePos)) == 0 && ::lseek(Fd, 0, SEEK_SET) == 0;
        if (!ok) {
            CloseSilently();
        } else {
            WritePos = 0;
            LastThreadId = 0;
            LastTime = CNoTime;
            WriteLine({}, "Log file overwritten: " + CurrentFileName + ", " + DateTimeText());
        }
    } else {
        // The name is formed once, so the line below names the file actually opened.
        std::string next = LimitType == logCreateNew ? NewFileName() : FileName;
        WriteLine({}, "Continue in next Log file: " + next);
        std::string finished = CurrentFileName;
        std::string wanted = FileName;
        Closing();
        LastThreadId = 0;
        LastTime = CNoTime;
        bool deleted = DeleteNoError && !ErrorWritten && ::unlink(finished.c_str()) == 0;
        FileName = wanted;
        if (OpenFile(&next)) SettingsChanged = false;
        if (deleted && Fd >= 0) WriteLine({}, "Previous logfile deleted: " + finished);
    }
    InSizeCheck = false;
}

void TLogger::DumpRing() {
    TLockGuard g(Lock);
    if (Fd >= 0 || !RingEnabled || Ring.empty()) return;
    // A host that repeats a failing call must not fill the disk: one dump per interval,
    // and the next one tells how many were left out.
    const uint64_t now = vq::platform::MonotonicMs();
    if (Dumped && now - LastDumpMs < DumpIntervalMs) {
        ++DumpsLeftOut;
        return;
    }
    Dumped = true;
    LastDumpMs = now;
    std::string text;
    size_t total = 64;
    for (const std::string& s : Ring) total += s.size() + 1;
    text.reserve(total);
    if (DumpsLeftOut > 0) {
        AppendDec(text, DumpsLeftOut);
        text += " exception dumps left out since the previous one\n";
        DumpsLeftOut = 0;
    }
    // Oldest first: from RingPos to the end when the ring has wrapped, then from the start.
    const int first = RingWrapped ? RingPos : 0;
    const int count = RingWrapped ? CRingSize : RingPos;
    for (int k = 0; k < count; ++k) {
        text += Ring[size_t((first + k) % CRingSize)];
        text += '\n';
    }

    std::string stem = DumpPath + "ExceptionLog_";
    AppendDec(stem, ID);
    stem += '_';
    stem += FileStamp(true);
    // The name is new by design; one that is taken (a dump of the same millisecond, or
    // anything planted there) gets "_1", "_2"... in front of its extension.
    std::string why;
    int fd = -1;
    for (int k = 0; fd < 0 && k < 10; ++k) {
        std::string name = stem;
        if (k > 0) {
            name += '_';
            AppendDec(name, k);
        }
        name += ".txt";
        fd = OpenExclusiveWrite(name, TFileCreation::MustBeNew, why);
    }
    // A dump that cannot be written is lost quietly: it is written while an error is
    // being handled already.
    if (fd < 0) return;
    WriteAll(fd, text.data(), text.size());
    ::close(fd);
}

// ---------------------------------------------------------------------------------
// Module state

struct TLogState {
    TRecursiveLock Lock;
    std::vector<std::unique_ptr<TLogger>> Loggers VQ_GUARDED_BY(Lock);
};

std::atomic<TLogState*> GState{nullptr};

TLogState* State(bool create) {
    TLogState* s = GState.load(std::memory_order_acquire);
    if (s || !create) return s;
    auto* fresh = new (std::nothrow) TLogState;
    if (!fresh) return nullptr;
    if (GState.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh; // another thread was first
    return s;
}

// Runs f on logger idx under the list lock; false (and f not run) for an invalid index.
template <class F> bool WithLogger(int32_t idx, F&& f) noexcept {
    TLogState* s = State(false);
    if (!s) return false;
    try {
        // Held for one line's formatting (and write): lines of threads that wake together
        // (silent serial lines) spin on it briefly instead of sleeping in turn.
        vq::platform::TSpinLockGuard g(s->Lock);
        if (idx < 0 || size_t(idx) >= s->Loggers.size()) return false;
        f(*s->Loggers[size_t(idx)]);
        return true;
    } catch (...) {
        // Logging never raises into its caller (only allocation failures get here).
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------
// Calls

namespace {

// A library thread ended by an exception: the library log (index 0) says so.
void ReportThreadFailure(uint32_t threadId, const char* what) noexcept {
    try {
        LogError(0, "Thread " + std::to_string(threadId) + " ended by an exception: " + std::string(what));
    } catch (...) {}
}

} // namespace

void LogUnitInitialize() {
    State(true);
    platform::SetThreadFailureReporter(&ReportThreadFailure);
}

void LogUnitFinalize() {
    platform::SetThreadFailureReporter(nullptr);
    TLogState* s = GState.load(std::memory_order_acquire);
    if (!s) return;
    {
        TLockGuard g(s->Lock);
        try {
            if (!s->Loggers.empty()) s->Loggers[0]->WriteLine({}, "LogUnit.finalization");
        } catch (...) {}
        // In index order, each writing its own closing lines.
        for (auto& l : s->Loggers) l.reset();
        s->Loggers.clear();
        GState.store(nullptr, std::memory_order_release);
    }
    delete s;
}

int32_t CreateLogger() {
    TLogState* s = State(true);
    if (!s) return -1;
    try {
        TLockGuard g(s->Lock);
        if (s->Loggers.size() >= size_t(INT32_MAX)) return -1;
        int32_t id = int32_t(s->Loggers.size());
        s->Loggers.push_back(std::make_unique<TLogger>(id));
        return id;
    } catch (...) {
        return -1;
    }
}

int32_t LogCount() {
    TLogState* s = State(false);
    if (!s) return 0;
    TLockGuard g(s->Lock);
    return int32_t(s->Loggers.size());
}

void LogWriteLn(int32_t idx, std::string_view msg) {
    WithLogger(idx, [&](TLogger& l) { l.WriteLine({}, msg); });
}

void LogWarning(int32_t idx, std::string_view msg) {
    WithLogger(idx, [&](TLogger& l) { l.WriteLine("WARN:  ", msg); });
}

void LogError(int32_t idx, std::string_view msg) {
    WithLogger(idx, [&](TLogger& l) { l.WriteLine("ERROR: ", msg, true); });
}

void LogException(int32_t idx, std::string_view msg, std::string_view className, std::string_view message) {
    WithLogger(idx, [&](TLogger& l) {
        l.WriteLine("ERROR: ", msg, true);
        std::string t;
        t.reserve(className.size() + 1 + message.size());
        t += className;
        t += ' ';
        t += message;
        l.WriteLine("EXCEP: ", t);
        l.DumpRing();
    });
}

void LogException(int32_t idx, std::string_view msg, const std::exception& e) {
    if (!State(false)) return;
    const char* what = nullptr;
    try {
        what = e.what();
    } catch (...) {}
    LogException(idx, msg, ExceptionClassName(e), what ? std::string_view(what) : std::string_view());
}

void LogWrite(int32_t idx, std::string_view msg) {
    WithLogger(idx, [&](TLogger& l) { l.Write(msg); });
}

void LogNewLine(int32_t idx) {
    WithLogger(idx, [&](TLogger& l) { l.NewLine(); });
}

bool LogIsOpen(int32_t idx) {
    bool open = false;
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        open = l.IsOpen();
    });
    return open;
}

std::string LogGetFileName(int32_t idx) {
    std::string r;
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        r = l.CurrentFileName;
    });
    return r;
}

void LogOpen(int32_t idx, const std::string& fileName) {
    WithLogger(idx, [&](TLogger& l) { l.Open(fileName); });
}

std::string LogGetLastError(int32_t idx) {
    std::string r;
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        r = l.LastError;
    });
    return r;
}

std::vector<std::string> LogGetHeader(int32_t idx) {
    std::vector<std::string> r;
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        r = l.HeaderLines;
    });
    return r;
}

void LogSetHeader(int32_t idx, std::vector<std::string> lines) {
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        l.HeaderLines = std::move(lines);
    });
}

void LogSetHeaderLine(int32_t idx, size_t line, std::string_view text) {
    if (line >= CMaxHeaderLines) return;
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        if (l.HeaderLines.size() <= line) l.HeaderLines.resize(line + 1);
        l.HeaderLines[line].assign(text);
    });
}

void LogSetLimit(int32_t idx, TLogLimitType type, uint32_t size) {
    WithLogger(idx, [&](TLogger& l) { l.SetLimit(type, size); });
}

void LogSetDeleteNoError(int32_t idx, bool flag) {
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        l.DeleteNoError = flag;
    });
}

void LogSetDumpInterval(int32_t idx, uint32_t ms) {
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        l.DumpIntervalMs = ms;
    });
}

void LogSetRingEnabled(int32_t idx, bool flag) {
    WithLogger(idx, [&](TLogger& l) {
        TLockGuard g(l.Lock);
        l.RingEnabled = flag;
    });
}

bool LogSetPath(int32_t idx, const std::string& path) {
    bool stored = false;
    WithLogger(idx, [&](TLogger& l) {
        std::string p = path;
        while (!p.empty() && p.back() == '/') p.pop_back();
        if (p.empty()) return;
        // A folder that cannot be made is not reported: the dump will fail quietly.
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        TLockGuard g(l.Lock);
        l.DumpPath = p + '/';
        stored = true;
    });
    return stored;
}

std::string ExceptionClassName(const std::exception& e) {
    try {
        const char* mangled = typeid(e).name();
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
        return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
    } catch (...) {
        return {};
    }
}

} // namespace vq
