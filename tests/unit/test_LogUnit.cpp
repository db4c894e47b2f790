// White-box tests of the log layer: the bytes of the log files, rollover, the ring with
// its exception dump, failures and concurrent writers.
#include "core/LogUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

using namespace vq;

namespace fs = std::filesystem;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace vqlogtest {
// Exception type in a test namespace; the tests expect its demangled name, namespace included, in
// the EXCEP line ("vqlogtest::TDeviceFault device gone") and from ExceptionClassName.
struct TDeviceFault : std::runtime_error {
    TDeviceFault() : std::runtime_error("device gone") {}
};
} // namespace vqlogtest

namespace {

// Shapes of shown texts: '#' a decimal digit, 'H' an upper-case hex digit, others literal.
constexpr std::string_view CTimeShape = "##:##:##.###";
// Thread column: eight upper-case hex digits with leading zeros, the form Hex8 produces.
constexpr std::string_view CTidShape = "HHHHHHHH";
// Date and time in the opened, closed and overwritten lines: two digits, dot, two digits, dot,
// four digits, a space, then the time to the second.
constexpr std::string_view CDateTimeShape = "##.##.#### ##:##:##";
// Stamp in rolled-over file names: eight digits, underscore, six digits, the same layout the
// strftime pattern "%Y%m%d_%H%M%S" yields in CreateNewNeverReusesAnExistingStampedName.
constexpr std::string_view CStampShape = "########_######";

// The lengths must match before any character is compared, so HasShape("12:5:09.007", CTimeShape)
// fails on length alone while "12:05:09.007" passes character by character.
bool HasShape(std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = shape[i] == '#'   ? (c >= '0' && c <= '9')
                  : shape[i] == 'H' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                                    : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

// text == head + <a text of shape> + tail
bool Framed(std::string_view text, std::string_view head, std::string_view shape, std::string_view tail = {}) {
    // The total length must equal the three parts, so exactly shape.size() characters sit between
    // head and tail; with the default empty tail, nothing may follow the shaped part.
    return text.size() == head.size() + shape.size() + tail.size() && text.substr(0, head.size()) == head &&
           HasShape(text.substr(head.size(), shape.size()), shape) && text.substr(head.size() + shape.size()) == tail;
}

// A time-stamped log name: stem + "_" + stamp, optionally "_" + number, + ext.
bool IsStampedName(const std::string& name, const std::string& stem, const std::string& ext) {
    // Too short to hold stem, underscore, the 15-character stamp and the extension; e.g. stem
    // "/d/x" and ".txt" need at least 4+1+15+4 = 24 characters.
    if (name.size() < stem.size() + 1 + CStampShape.size() + ext.size()) return false;
    if (name.compare(0, stem.size() + 1, stem + "_") != 0) return false;
    if (!HasShape(std::string_view(name).substr(stem.size() + 1, CStampShape.size()), CStampShape)) return false;
    std::string rest = name.substr(stem.size() + 1 + CStampShape.size());
    if (rest.size() < ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return false;
    rest.resize(rest.size() - ext.size());
    // What remains between stamp and extension is either nothing or "_" followed by at least one
    // digit: "_1" and "_12" pass, a lone "_" or "_a" fails.
    if (rest.empty()) return true;
    return rest.size() >= 2 && rest[0] == '_' && rest.find_first_not_of("0123456789", 1) == std::string::npos;
}

// "%08X" pads to eight upper-case hex digits, so 0x1A2B becomes "00001A2B", comparable with the
// thread column as text.
std::string Hex8(uint32_t v) {
    char b[9];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The lines of a log file, split at CR LF; a file always ends with a line end.
std::vector<std::string> Lines(const std::string& content) {
    // Empty content gives no lines; a bare LF stays inside a line, and only CR LF splits.
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t e = content.find("\r\n", pos);
        if (e == std::string::npos) {
            // A trailing fragment without CR LF is reported as a failure but still returned, so
            // later checks see the text instead of losing it.
            ADD_FAILURE() << "unterminated last line: " << content.substr(pos);
            r.push_back(content.substr(pos));
            break;
        }
        r.push_back(content.substr(pos, e - pos));
        pos = e + 2;
    }
    return r;
}

std::vector<std::string> FileLines(const fs::path& p) { return Lines(ReadFile(p)); }

// Line layout: columns 0-11 time, 12 a space, 13-20 thread id, 21 a space, message from 22 on;
// lines shorter than 22 give "<short>" so comparisons fail visibly.
std::string Msg(const std::string& line) { return line.size() >= 22 ? line.substr(22) : std::string("<short>"); }
std::string TimeCol(const std::string& line) { return line.substr(0, 12); }
std::string TidCol(const std::string& line) { return line.substr(13, 8); }
// An empty string counts as blank too, since it has no non-space character.
bool Blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Checks the columns of formatted lines (empty lines are the line ends of the
// header block and are skipped) and the blanking rule: a column is shown exactly
// when it differs from the value in effect for the previous line. Returns the
// effective thread id of each line (0 for empty lines).
std::vector<uint32_t> CheckColumns(const std::vector<std::string>& lines, bool firstShowsBoth = true) {
    std::vector<uint32_t> tids;
    // Hold the time and thread values in effect: a blank column inherits the last one shown, and a
    // shown column must differ from it.
    std::string lastTime, lastTid;
    bool first = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty()) {
            tids.push_back(0);
            continue;
        }
        // A non-empty line shorter than the two columns fails here and is given thread 0 so the
        // result stays aligned with the input.
        EXPECT_GE(l.size(), 22u) << "line " << i << ": " << l;
        if (l.size() < 22) {
            tids.push_back(0);
            continue;
        }
        EXPECT_EQ(l[12], ' ') << "line " << i;
        EXPECT_EQ(l[21], ' ') << "line " << i;
        std::string t = TimeCol(l), id = TidCol(l);
        if (!Blank(t)) {
            EXPECT_TRUE(HasShape(t, CTimeShape)) << "line " << i << ": " << l;
            EXPECT_NE(t, lastTime) << "time shown although unchanged, line " << i;
            lastTime = t;
        } else {
            // Ring dumps can start with an entry that inherited its columns from a line no longer
            // kept, so callers pass firstShowsBoth = false there.
            EXPECT_FALSE(first && firstShowsBoth) << "first line without time";
        }
        if (!Blank(id)) {
            EXPECT_TRUE(HasShape(id, CTidShape)) << "line " << i << ": " << l;
            EXPECT_NE(id, lastTid) << "thread shown although unchanged, line " << i;
            lastTid = id;
        } else {
            EXPECT_FALSE(first && firstShowsBoth) << "first line without thread";
        }
        first = false;
        // The inherited thread id is parsed as hex; before any thread was shown the value is 0.
        tids.push_back(uint32_t(std::stoul(lastTid.empty() ? "0" : lastTid, nullptr, 16)));
    }
    return tids;
}

// Formats the calling thread's id the way the thread column shows it.
std::string ThisTid() { return Hex8(vq::platform::CurrentThreadId()); }

int MsOfDayNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t s = ts.tv_sec;
    tm parts{};
    localtime_r(&s, &parts);
    return ((parts.tm_hour * 60 + parts.tm_min) * 60 + parts.tm_sec) * 1000 + int(ts.tv_nsec / 1000000);
}

// Parses "HH:MM:SS.mmm" at the fixed offsets 0, 3, 6 and 9, giving the same measure as MsOfDayNow
// so a shown time can be bracketed.
int MsOfDay(const std::string& hhnnsszzz) {
    return ((std::stoi(hhnnsszzz.substr(0, 2)) * 60 + std::stoi(hhnnsszzz.substr(3, 2))) * 60 +
            std::stoi(hhnnsszzz.substr(6, 2))) *
               1000 +
           std::stoi(hhnnsszzz.substr(9, 3));
}

// Only regular files are listed, so the dump subfolder of LogRingTest is not counted; sorting
// gives a stable order.
std::vector<fs::path> FilesIn(const fs::path& dir) {
    std::vector<fs::path> r;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
}

// A line of the given message length, numbered.
std::string Numbered(int i, size_t width = 40) {
    std::string s = "line " + std::to_string(i);
    s.resize(width, '.');
    return s;
}

// Each test gets a fresh logger index and its own temporary folder; the logger starts with no file
// open.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loggers are only created, never removed per test, so indices grow across tests; a
        // negative result means creation failed.
        Idx = CreateLogger();
        ASSERT_GE(Idx, 0);
    }
    // Opening with an empty name closes the log file, writing its closed line before the temporary
    // folder goes away.
    void TearDown() override { LogOpen(Idx, ""); }
    std::string P(const std::string& name) const { return (Dir.Path() / name).string(); }

    TempDir Dir;
    int32_t Idx = -1;
};

// ---------------------------------------------------------------------------------
// Line format

TEST_F(LogTest, FileStartsWithOpeningLinesThenEmptyLineThenMessages) {
    const std::string name = P("a.txt");
    // The open is bracketed by two clock readings so the time shown on the first line must fall
    // between them.
    int before = MsOfDayNow();
    LogOpen(Idx, name);
    int after = MsOfDayNow();
    ASSERT_TRUE(LogIsOpen(Idx));
    EXPECT_EQ(LogGetLastError(Idx), "");
    EXPECT_EQ(LogGetFileName(Idx), name);
    LogWriteLn(Idx, "one");
    LogWriteLn(Idx, "two");

    std::string content = ReadFile(name);
    std::vector<std::string> lines = Lines(content);
    // Opened line, ID line, the empty line and the two messages.
    ASSERT_EQ(lines.size(), 5u) << content;
    CheckColumns(lines);
    // A new logger shows both columns on its first line.
    EXPECT_EQ(TidCol(lines[0]), ThisTid());
    if (before <= after) { // not across midnight
        int shown = MsOfDay(TimeCol(lines[0]));
        EXPECT_GE(shown, before);
        EXPECT_LE(shown, after);
    }
    EXPECT_TRUE(Framed(Msg(lines[0]), "", CDateTimeShape, " Log file opened: " + name)) << lines[0];
    // Without LogSetLimit a logger reports size limit 0 and type logUnlimited.
    EXPECT_EQ(Msg(lines[1]), "ID=" + std::to_string(Idx) + ", SizeLimit=0, Type=logUnlimited");
    EXPECT_EQ(lines[2], "") << "an empty line precedes the first complete line";
    // Time shown, thread blank: 22 spaces whose first 12 are replaced by the time column, then the
    // message.
    EXPECT_EQ(lines[3], std::string(22, ' ').replace(0, 12, TimeCol(lines[3])) + "one");
    EXPECT_EQ(Msg(lines[3]), "one");
    EXPECT_EQ(Msg(lines[4]), "two");
    EXPECT_TRUE(Blank(TidCol(lines[3]))) << "same writer as the opening lines";
    // No bare LF anywhere.
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            EXPECT_TRUE(i > 0 && content[i - 1] == '\r') << "byte " << i;
        }
    }
}

TEST_F(LogTest, SameThreadSameMillisecondLeavesColumnsZeroToTwentyBlank) {
    const std::string name = P("b.txt");
    LogOpen(Idx, name);
    // Lines are written until one falls into the millisecond of its predecessor; the
    // rule is then checked on every line, however the milliseconds fell.
    bool sawBlankTime = false;
    // Up to 50 rounds of 200 lines each, stopping as soon as one line shares its predecessor's
    // millisecond.
    for (int round = 0; round < 50 && !sawBlankTime; ++round) {
        for (int i = 0; i < 200; ++i) LogWriteLn(Idx, "x" + std::to_string(i));
        std::vector<std::string> lines = FileLines(name);
        // Index 3 skips the two opening lines and the empty line.
        for (size_t i = 3; i < lines.size(); ++i)
            if (Blank(TimeCol(lines[i]))) {
                sawBlankTime = true;
                // With both time and thread unchanged, all 22 column bytes are spaces and the
                // message starts at byte 22.
                EXPECT_EQ(lines[i].substr(0, 22), std::string(22, ' '));
                EXPECT_EQ(lines[i][22], 'x');
            }
    }
    EXPECT_TRUE(sawBlankTime);
    std::vector<std::string> lines = FileLines(name);
    CheckColumns(lines);
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_TRUE(Blank(TidCol(lines[i]))) << "one writer only, line " << i;
}

TEST_F(LogTest, OtherThreadInSameMillisecondShowsOnlyItsId) {
    const std::string name = P("c.txt");
    LogOpen(Idx, name);
    // A waiting helper thread answers each line of the main thread at once, so that
    // both usually share a millisecond; rounds repeat until one did.
    std::atomic<int> go{0}, done{0};
    std::atomic<uint32_t> otherTid{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        otherTid = vq::platform::CurrentThreadId();
        int seen = 0;
        while (!stop) {
            int g = go.load();
            if (g == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = g;
            LogWriteLn(Idx, "other");
            done = g;
        }
    });
    bool found = false;
    // The file is read only every 50 rounds, or in the last one, to keep the test from spending
    // its time on rereading.
    for (int round = 1; round <= 5000 && !found; ++round) {
        LogWriteLn(Idx, "main");
        go = round;
        while (done.load() != round) std::this_thread::yield();
        if (round % 50 == 0 || round == 5000) {
            std::vector<std::string> lines = FileLines(name);
            for (size_t i = 4; i < lines.size(); ++i)
                if (Msg(lines[i]) == "other" && Blank(TimeCol(lines[i])) && !Blank(TidCol(lines[i]))) found = true;
        }
    }
    stop = true;
    other.join();
    ASSERT_TRUE(found);
    std::vector<std::string> lines = FileLines(name);
    std::vector<uint32_t> tids = CheckColumns(lines);
    for (size_t i = 3; i < lines.size(); ++i) {
        ASSERT_TRUE(Msg(lines[i]) == "main" || Msg(lines[i]) == "other") << lines[i];
        // The effective thread id computed by CheckColumns must be the id of whichever thread
        // wrote the message.
        EXPECT_EQ(tids[i], Msg(lines[i]) == "main" ? vq::platform::CurrentThreadId() : otherTid.load());
        // Writers alternate after the opening lines, so every later line shows its thread.
        if (i > 3) {
            EXPECT_FALSE(Blank(TidCol(lines[i]))) << "line " << i;
        }
    }
}

TEST_F(LogTest, WriteAndNewLineContinueOneLine) {
    const std::string name = P("d.txt");
    LogOpen(Idx, name);
    // LogWrite leaves the line open, LogWriteLn appends and ends it, LogNewLine ends a pending
    // line; the expected count is 2 opening lines, the empty line and 5 messages.
    LogWriteLn(Idx, "x");
    LogWrite(Idx, "a");
    LogWrite(Idx, "b");
    LogWriteLn(Idx, "c");
    LogWrite(Idx, "d");
    LogNewLine(Idx);
    LogNewLine(Idx); // nothing left to end
    LogWriteLn(Idx, "e");

    std::vector<std::string> lines = FileLines(name);
    ASSERT_EQ(lines.size(), 8u);
    CheckColumns(lines);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(Msg(lines[3]), "x");
    EXPECT_EQ(Msg(lines[4]), "ab");
    EXPECT_EQ(Msg(lines[5]), "c");
    EXPECT_EQ(Msg(lines[6]), "d");
    EXPECT_EQ(Msg(lines[7]), "e");
}

TEST_F(LogTest, Latin1BytesPassUnchanged) {
    const std::string name = P("e.txt");
    LogOpen(Idx, name);
    // Bytes at 0x80 and above must reach the file unchanged, both plain and behind a prefix.
    const std::string msg = "l\xF6sche \xFC"
                            "berlesen \x80\xA0\xFF";
    LogWriteLn(Idx, msg);
    LogWarning(Idx, msg);
    std::vector<std::string> lines = FileLines(name);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Msg(lines[3]), msg);
    // The prefixes are seven characters wide ("WARN:  " with two spaces, "ERROR: ", "EXCEP: "), so
    // messages align.
    EXPECT_EQ(Msg(lines[4]), "WARN:  " + msg);
}

TEST_F(LogTest, PrefixesOfWarningErrorAndException) {
    const std::string name = P("f.txt");
    LogOpen(Idx, name);
    LogWarning(Idx, "w");
    LogError(Idx, "e");
    // Each LogException writes two lines: an ERROR line with the text, then an EXCEP line with the
    // class name and message; the string overload takes both names explicitly. 3 + 2 + 6 = 11
    // lines.
    LogException(Idx, "x", std::runtime_error("bad thing"));
    LogException(Idx, "y", vqlogtest::TDeviceFault());
    LogException(Idx, "z", "EMyClass", "text");
    std::vector<std::string> lines = FileLines(name);
    ASSERT_EQ(lines.size(), 11u);
    std::vector<std::string> msgs;
    for (size_t i = 3; i < lines.size(); ++i) msgs.push_back(Msg(lines[i]));
    EXPECT_THAT(msgs, ::testing::ElementsAre("WARN:  w", "ERROR: e", "ERROR: x", "EXCEP: std::runtime_error bad thing",
                                             "ERROR: y", "EXCEP: vqlogtest::TDeviceFault device gone", "ERROR: z",
                                             "EXCEP: EMyClass text"));
}

TEST(LogUnitExceptionName, IsTheDemangledDynamicType) {
    // Seen through a std::exception reference, the name must still be the dynamic type,
    // std::out_of_range.
    std::out_of_range oor("r");
    const std::exception& base = oor;
    EXPECT_EQ(ExceptionClassName(base), "std::out_of_range");
    EXPECT_EQ(ExceptionClassName(vqlogtest::TDeviceFault()), "vqlogtest::TDeviceFault");
}

// ---------------------------------------------------------------------------------
// Opening, closing, settings

TEST_F(LogTest, OpenWithSameNameAndSettingsDoesNothing) {
    const std::string name = P("g.txt");
    LogOpen(Idx, name);
    LogWriteLn(Idx, "kept");
    std::string before = ReadFile(name);
    // Same name and unchanged settings: the file is neither cut nor given new opening lines, and
    // writing continues at its end.
    LogOpen(Idx, name);
    EXPECT_EQ(ReadFile(name), before);
    LogWriteLn(Idx, "more");
    std::string after = ReadFile(name);
    EXPECT_EQ(after.substr(0, before.size()), before) << "the file was not cut";
    EXPECT_EQ(Msg(Lines(after).back()), "more");
}

TEST_F(LogTest, OpenCutsExistingFileAndCloseWritesClosedLine) {
    const std::string name = P("h.txt");
    { std::ofstream(name) << "old content that must go\r\n"; }
    LogOpen(Idx, name);
    LogWriteLn(Idx, "new");
    LogOpen(Idx, "");
    EXPECT_FALSE(LogIsOpen(Idx));
    std::vector<std::string> lines = FileLines(name);
    // Opened, ID, empty line, "new", closed line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(Msg(lines[0]), ::testing::HasSubstr(" Log file opened: "));
    EXPECT_TRUE(Framed(Msg(lines[4]), "Log file closed, ", CDateTimeShape)) << lines[4];
    // Writing while closed goes nowhere (the ring is off).
    LogWriteLn(Idx, "lost");
    EXPECT_EQ(FileLines(name).size(), 5u);
    // Reopening starts a new file: no empty line this time, the last line ended.
    LogOpen(Idx, name);
    LogWriteLn(Idx, "again");
    lines = FileLines(name);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Msg(lines[2]), "again");
}

TEST_F(LogTest, UnwritablePathLeavesLoggerClosedWithLastError) {
    std::ofstream(P("plainfile")) << "x";
    // A path under missing folders, a path through a regular file, and the temporary folder
    // itself; none can be opened as a log file.
    std::vector<std::string> names = {P("missing/dir/x.txt"), P("plainfile/x.txt"), Dir.Str()};
    if (fs::exists("/dev/full")) names.push_back("/dev/full"); // a device, not a log file
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        LogOpen(Idx, name);
        EXPECT_FALSE(LogIsOpen(Idx));
        // The failed name appears in the error and the logger's file name is reset to empty;
        // writes afterwards must not throw.
        EXPECT_EQ(LogGetLastError(Idx), "Logfile not created: " + name);
        EXPECT_EQ(LogGetFileName(Idx), "");
        LogWriteLn(Idx, "nowhere");
    }
    // The failed name was forgotten: the same name is tried again, and a good one works.
    LogOpen(Idx, names[0]);
    EXPECT_EQ(LogGetLastError(Idx), "Logfile not created: " + names[0]);
    LogOpen(Idx, P("ok.txt"));
    EXPECT_TRUE(LogIsOpen(Idx));
    EXPECT_EQ(LogGetLastError(Idx), "");
}

TEST_F(LogTest, WriteFailureClosesTheFileSilently) {
    const std::string name = P("full.txt");
    // File size limit in a child process: writes beyond it fail with EFBIG.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &lim);
        LogOpen(Idx, name);
        bool ok = LogIsOpen(Idx);
        // 200 lines of 64 bytes are 12,800 bytes, far past the 4096-byte limit.
        for (int i = 0; i < 200; ++i) LogWriteLn(Idx, Numbered(i));
        // After the failing write the logger is closed but keeps its file name and reports no
        // error text.
        ok = ok && !LogIsOpen(Idx) && LogGetFileName(Idx) == name && LogGetLastError(Idx).empty();
        // Same name, same settings: still nothing happens.
        LogOpen(Idx, name);
        ok = ok && !LogIsOpen(Idx);
        // _exit skips the child's atexit handlers and stream flushing; the exit status carries the
        // result to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LogTest, HeaderLinesFollowTheOpeningLines) {
    LogSetHeader(Idx, {"h0"});
    LogSetHeaderLine(Idx, 2, "h2");
    LogSetHeaderLine(Idx, 5000, "refused");
    std::vector<std::string> header = LogGetHeader(Idx);
    EXPECT_THAT(header, ::testing::ElementsAre("h0", "", "h2"));
    // LogGetHeader hands out a copy: changing it does not change the logger's header.
    header[0] = "changed copy";
    EXPECT_EQ(LogGetHeader(Idx)[0], "h0");

    const std::string name = P("hdr.txt");
    LogOpen(Idx, name);
    LogWriteLn(Idx, "first");
    std::vector<std::string> lines = FileLines(name);
    // Opened, ID, h0, empty header line, h2, the empty line, "first".
    ASSERT_EQ(lines.size(), 7u);
    CheckColumns(lines);
    EXPECT_EQ(Msg(lines[2]), "h0");
    // An empty header line still carries its 22 column bytes, unlike the empty separator line.
    EXPECT_EQ(lines[3].size(), 22u) << "an empty header line keeps its columns";
    EXPECT_EQ(Msg(lines[4]), "h2");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(Msg(lines[6]), "first");
}

TEST_F(LogTest, CreateNewWithSizeZeroTakesDefaultLimitAndStampedName) {
    const std::string name = P("VQ_DLL_LOG_3.txt");
    LogOpen(Idx, name);
    // Changing the limit type counts as a change of settings, so the next open with the same name
    // reopens.
    LogSetLimit(Idx, logCreateNew, 0);
    LogOpen(Idx, name);
    std::string current = LogGetFileName(Idx);
    EXPECT_TRUE(IsStampedName(current, P("VQ_DLL_LOG_3"), ".txt")) << current;
    std::vector<std::string> plain = FileLines(name);
    EXPECT_THAT(Msg(plain.back()), ::testing::StartsWith("Log file closed, "));
    std::vector<std::string> lines = FileLines(current);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(Msg(lines[0]), ::testing::EndsWith(" Log file opened: " + current));
    // Size 0 with logCreateNew becomes 20,971,520 bytes, that is 20*1024*1024.
    EXPECT_EQ(Msg(lines[1]), "ID=" + std::to_string(Idx) + ", SizeLimit=20971520, Type=logCreateNew");
    // Settings are in effect now: the same name again does nothing.
    LogOpen(Idx, name);
    EXPECT_EQ(LogGetFileName(Idx), current);
    // The plain-named file from the first open and the stamped file.
    EXPECT_EQ(FilesIn(Dir.Path()).size(), 2u);
}

TEST_F(LogTest, SettingsNotChangedBySameValues) {
    const std::string name = P("s.txt");
    LogSetLimit(Idx, logOverwrite, 5000);
    LogOpen(Idx, name);
    LogWriteLn(Idx, "x");
    std::string before = ReadFile(name);
    // Same type and size as before: not a change.
    LogSetLimit(Idx, logOverwrite, 5000);
    // logUnlimited forces the size to 0, which differs from 5000 and marks the settings changed;
    // going back afterwards does not clear that mark.
    LogSetLimit(Idx, logUnlimited, 123); // size forced to 0: a change
    LogSetLimit(Idx, logOverwrite, 5000); // and back: still changed since the open
    LogOpen(Idx, name);
    // The reopen cut the file and wrote new opening lines with a new time, so the content differs.
    EXPECT_NE(ReadFile(name), before) << "reopened";
    before = ReadFile(name);
    LogSetLimit(Idx, logOverwrite, 5000);
    LogOpen(Idx, name);
    EXPECT_EQ(ReadFile(name), before);
}

// ---------------------------------------------------------------------------------
// Rollover

TEST_F(LogTest, UnlimitedNeverRollsOver) {
    const std::string name = P("u.txt");
    LogSetLimit(Idx, logUnlimited, 2000);
    LogOpen(Idx, name);
    for (int i = 0; i < 300; ++i) LogWriteLn(Idx, Numbered(i));
    std::string content = ReadFile(name);
    // 300 lines of 64 bytes are 19,200 bytes, well past the ignored limit of 2000.
    EXPECT_GT(content.size(), 15000u);
    EXPECT_EQ(content.find("LogSizeLimit"), std::string::npos);
    EXPECT_EQ(Msg(Lines(content)[1]), "ID=" + std::to_string(Idx) + ", SizeLimit=0, Type=logUnlimited");
    EXPECT_EQ(FilesIn(Dir.Path()).size(), 1u);
}

TEST_F(LogTest, OverwriteRestartsAtTheBeginningOfTheSameFile) {
    const std::string name = P("o.txt");
    const uint32_t limit = 2000;
    LogSetLimit(Idx, logOverwrite, limit);
    LogOpen(Idx, name);
    size_t maxSize = 0;
    for (int i = 0; i < 300; ++i) {
        LogWriteLn(Idx, Numbered(i));
        maxSize = std::max<size_t>(maxSize, fs::file_size(name));
    }
    // Limit + the line that crossed it + the size-limit line; the overwrite line lands at 0.
    EXPECT_LE(maxSize, limit + 2 * (22 + 40 + 2) + 100);
    std::string content = ReadFile(name);
    std::vector<std::string> lines = Lines(content);
    // The newest round starts at byte 0, both columns shown after the reset.
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(Blank(TimeCol(lines[0])));
    EXPECT_EQ(TidCol(lines[0]), ThisTid());
    EXPECT_TRUE(Framed(Msg(lines[0]), "Log file overwritten: " + name + ", ", CDateTimeShape)) << lines[0];
    EXPECT_NE(content.find("LogSizeLimit (2000) reached "), std::string::npos);
    // The newest numbered line must still be in the file.
    EXPECT_NE(content.find(Numbered(299) + "\r\n"), std::string::npos);
    EXPECT_EQ(FilesIn(Dir.Path()).size(), 1u);
    EXPECT_EQ(LogGetFileName(Idx), name);

    // Closing an overwrite log marks the end of the newest lines with a banner.
    LogOpen(Idx, "");
    // The closing banner uses lines of 57 stars, two above and two below the closed line.
    const std::string stars(57, '*');
    content = ReadFile(name);
    const std::string head = "\r\n" + stars + "\r\n" + stars + "\r\n";
    const std::string tail = "\r\n" + stars + "\r\n" + stars + "\r\n";
    size_t at = content.find(head);
    ASSERT_NE(at, std::string::npos) << content;
    // Text right after the two star lines: the closed line, still with its 22 column bytes in
    // front.
    std::string closed = content.substr(at + head.size());
    // Lines of the older round may follow the banner: the file is not cut at closing.
    const size_t closedLen = std::string_view("Log file closed, ").size() + CDateTimeShape.size() + tail.size();
    ASSERT_GT(closed.size(), 22 + closedLen);
    EXPECT_TRUE(Framed(closed.substr(22, closedLen), "Log file closed, ", CDateTimeShape, tail)) << closed;
    // Older lines after the banner prove the file kept its length when closed.
    EXPECT_THAT(closed.substr(22 + closedLen), ::testing::HasSubstr("line "));
}

// Follows the chain of "Continue in next Log file: " lines from the first file and
// returns the files in order, checking each one's opening and closing lines.
std::vector<std::string> FollowChain(const std::string& first, const std::string& last, uint32_t limit) {
    std::vector<std::string> chain;
    std::string cur = first;
    // The guard caps the walk at 10000 files so a broken chain cannot loop for ever.
    for (int guard = 0; guard < 10000; ++guard) {
        chain.push_back(cur);
        std::vector<std::string> lines = FileLines(cur);
        EXPECT_GE(lines.size(), 2u) << cur;
        if (lines.size() < 2) break;
        EXPECT_THAT(Msg(lines[0]), ::testing::EndsWith(" Log file opened: " + cur));
        // Every file of the chain reports the same limit and type logCreateNew.
        EXPECT_THAT(Msg(lines[1]), ::testing::EndsWith(", SizeLimit=" + std::to_string(limit) + ", Type=logCreateNew"));
        if (cur == last) break;
        // ... "LogSizeLimit (n) reached", "Continue in next Log file: next", "Log file closed, "
        EXPECT_GE(lines.size(), 5u) << cur;
        if (lines.size() < 5) break;
        EXPECT_THAT(Msg(lines[lines.size() - 3]),
                    ::testing::StartsWith("LogSizeLimit (" + std::to_string(limit) + ") reached "));
        std::string cont = Msg(lines[lines.size() - 2]);
        EXPECT_THAT(Msg(lines.back()), ::testing::StartsWith("Log file closed, "));
        const std::string tag = "Continue in next Log file: ";
        EXPECT_THAT(cont, ::testing::StartsWith(tag));
        // std::min keeps substr from throwing when the line is shorter than the tag.
        std::string next = cont.substr(std::min(tag.size(), cont.size()));
        EXPECT_NE(next, cur);
        EXPECT_TRUE(fs::exists(next)) << next;
        // A self-reference or a missing next file ends the walk, since continuing would loop or
        // fail to read.
        if (next == cur || !fs::exists(next)) break;
        cur = next;
    }
    return chain;
}

TEST_F(LogTest, CreateNewContinuesInNewFilesWithoutLosingAny) {
    const std::string name = P("c.txt");
    const uint32_t limit = 1500;
    // 1500-byte files and 300 lines of 64 bytes (19,200 bytes) give at least 10 files.
    LogSetLimit(Idx, logCreateNew, limit);
    LogOpen(Idx, name);
    const std::string first = LogGetFileName(Idx);
    // Many rollovers within the same second: none may cut a file just finished.
    for (int i = 0; i < 300; ++i) LogWriteLn(Idx, Numbered(i));
    const std::string last = LogGetFileName(Idx);
    std::vector<std::string> chain = FollowChain(first, last, limit);
    EXPECT_EQ(chain.back(), last);
    EXPECT_GE(chain.size(), 10u);
    // Every file in the folder belongs to the chain: no orphaned or extra file was made.
    EXPECT_EQ(chain.size(), FilesIn(Dir.Path()).size());
    EXPECT_FALSE(fs::exists(name)) << "only time-stamped names are used";

    std::vector<std::string> msgs;
    for (const std::string& f : chain) {
        std::vector<std::string> lines = FileLines(f);
        CheckColumns(lines);
        for (const std::string& l : lines)
            if (Msg(l).rfind("line ", 0) == 0) msgs.push_back(Msg(l));
    }
    ASSERT_EQ(msgs.size(), 300u);
    // All 300 lines, in order, across every file.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(msgs[size_t(i)], Numbered(i));
}

TEST_F(LogTest, CreateNewNeverReusesAnExistingStampedName) {
    // Files with the stamps of the next seconds exist already: the log must take a
    // name of its own instead of cutting one of them.
    const std::string stem = P("n_");
    std::set<std::string> planted;
    time_t now = time(nullptr);
    // Stamps for one second before to five seconds after now, each built the way the log forms its
    // names: stem, underscore, stamp, extension.
    for (int k = -1; k <= 5; ++k) {
        time_t t = now + k;
        tm parts{};
        localtime_r(&t, &parts);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &parts);
        std::string f = stem + stamp + ".txt";
        std::ofstream(f) << "keep";
        planted.insert(f);
    }
    LogSetLimit(Idx, logCreateNew, 0);
    LogOpen(Idx, P("n.txt"));
    std::string current = LogGetFileName(Idx);
    EXPECT_EQ(planted.count(current), 0u);
    // With the plain stamped name taken, the test expects a name ending in "_1.txt".
    EXPECT_THAT(current, ::testing::EndsWith("_1.txt"));
    EXPECT_TRUE(LogIsOpen(Idx));
    // None of the planted files may have been cut or overwritten.
    for (const std::string& f : planted) EXPECT_EQ(ReadFile(f), "keep") << f;
}

TEST_F(LogTest, CreateNewDeletesFinishedFileOnlyWithoutErrorLine) {
    struct Case {
        bool deleteNoError;
        bool errorLine;
        bool deleted;
    };
    // deleteNoError on without an error line deletes the finished file; an error line or
    // deleteNoError off keeps it.
    for (Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "deleteNoError=" << c.deleteNoError << " errorLine=" << c.errorLine);
        TempDir dir;
        int32_t idx = CreateLogger();
        LogSetLimit(idx, logCreateNew, 1500);
        LogSetDeleteNoError(idx, c.deleteNoError);
        LogOpen(idx, (dir.Path() / "del.txt").string());
        const std::string first = LogGetFileName(idx);
        if (c.errorLine) LogError(idx, "broken");
        // Write until the first rollover changes the file name; 1000 lines bound the loop.
        for (int i = 0; i < 1000 && LogGetFileName(idx) == first; ++i) LogWriteLn(idx, Numbered(i));
        const std::string second = LogGetFileName(idx);
        ASSERT_NE(second, first);
        EXPECT_EQ(fs::exists(first), !c.deleted);
        std::vector<std::string> lines = FileLines(second);
        std::string notice = "Previous logfile deleted: " + first;
        bool found = false;
        for (const std::string& l : lines) found = found || Msg(l) == notice;
        EXPECT_EQ(found, c.deleted);
        if (c.deleted) {
            // Right behind the opening lines of the new file.
            ASSERT_GE(lines.size(), 3u);
            // The deletion notice comes right after the two opening lines of the new file.
            EXPECT_EQ(Msg(lines[2]), notice);
        }
        LogOpen(idx, "");
    }
}

TEST_F(LogTest, UnknownLimitTypeShowsNumberAndReopensSameName) {
    const std::string name = P("t3.txt");
    // 3 is none of the named limit types; the ID line shows its number.
    LogSetLimit(Idx, TLogLimitType(3), 1500);
    LogOpen(Idx, name);
    EXPECT_EQ(Msg(FileLines(name)[1]), "ID=" + std::to_string(Idx) + ", SizeLimit=1500, Type=3");
    size_t maxSize = 0;
    bool restarted = false;
    for (int i = 0; i < 200; ++i) {
        LogWriteLn(Idx, Numbered(i));
        size_t size = fs::file_size(name);
        // A file size smaller than the largest seen so far shows the file was started again.
        restarted = restarted || size < maxSize;
        maxSize = std::max(maxSize, size);
    }
    EXPECT_TRUE(restarted);
    EXPECT_LE(maxSize, 1500u + 2 * (22 + 40 + 2) + 100);
    EXPECT_EQ(LogGetFileName(Idx), name);
    EXPECT_EQ(FilesIn(Dir.Path()).size(), 1u);
    std::vector<std::string> lines = FileLines(name);
    EXPECT_THAT(Msg(lines[0]), ::testing::EndsWith(" Log file opened: " + name));
    // After the restart the newest line is the last one, with no older round behind it.
    EXPECT_EQ(Msg(lines.back()), Numbered(199));
}

// ---------------------------------------------------------------------------------
// Ring and exception dump

class LogRingTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        // Two folder levels that do not exist yet; LogSetPath must create them, as the next
        // assertion checks.
        DumpDir = Dir.Path() / "dumps" / "deep";
        ASSERT_TRUE(LogSetPath(Idx, DumpDir.string() + "/"));
        ASSERT_TRUE(fs::is_directory(DumpDir));
        // The ring is on and no log file is open, the state in which exceptions write a dump.
        LogSetRingEnabled(Idx, true);
    }
    // The entries of the one dump file in DumpDir.
    std::vector<std::string> Dump() {
        std::vector<fs::path> files = FilesIn(DumpDir);
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        EXPECT_TRUE(Framed(files[0].filename().string(), "ExceptionLog_" + std::to_string(Idx) + "_",
                           "########_######.###", ".txt"))
            << files[0];
        std::string content = ReadFile(files[0]);
        // Dump entries end with LF alone, so they are split at LF here rather than by Lines.
        EXPECT_EQ(content.find('\r'), std::string::npos);
        std::vector<std::string> r;
        size_t pos = 0;
        while (pos < content.size()) {
            size_t e = content.find('\n', pos);
            if (e == std::string::npos) e = content.size();
            r.push_back(content.substr(pos, e - pos));
            pos = e + 1;
        }
        return r;
    }
    fs::path DumpDir;
};

TEST_F(LogRingTest, DumpHoldsNewest1000LinesOldestFirst) {
    // 1500 lines into a ring of 1000: after the two exception lines take their places, 998 R lines
    // remain, R502 to R1499.
    for (int i = 0; i < 1500; ++i) LogWriteLn(Idx, "R" + std::to_string(i));
    // A line built with LogWrite and ended by LogNewLine is expected not to appear in the dump.
    LogWrite(Idx, "not kept");
    LogNewLine(Idx);
    LogException(Idx, "boom", std::runtime_error("bad"));
    std::vector<std::string> entries = Dump();
    ASSERT_EQ(entries.size(), 1000u);
    // The oldest kept entry may have inherited its columns from a dropped line.
    CheckColumns(entries, false);
    EXPECT_EQ(Msg(entries[0]), "R502");
    EXPECT_EQ(Msg(entries[997]), "R1499");
    EXPECT_EQ(Msg(entries[998]), "ERROR: boom");
    EXPECT_EQ(Msg(entries[999]), "EXCEP: std::runtime_error bad");
}

TEST_F(LogRingTest, DumpOfAPartlyFilledRingAndRingNotCleared) {
    LogWarning(Idx, "w");
    LogError(Idx, "e");
    LogException(Idx, "x", "EFoo", "m");
    std::vector<std::string> entries = Dump();
    // Warning, error, and the two lines of the exception.
    ASSERT_EQ(entries.size(), 4u);
    CheckColumns(entries);
    EXPECT_EQ(Msg(entries[0]), "WARN:  w");
    EXPECT_EQ(Msg(entries[1]), "ERROR: e");
    EXPECT_EQ(Msg(entries[3]), "EXCEP: EFoo m");
    // A later dump repeats the older lines (it may reuse the name within one millisecond).
    // Dumps are spaced out by default (see below); here the next one may follow at once.
    LogSetDumpInterval(Idx, 0);
    // Old dumps are removed so Dump sees only the new one.
    for (auto& f : FilesIn(DumpDir)) fs::remove(f);
    LogException(Idx, "y", "EFoo", "n");
    entries = Dump();
    // The four earlier entries plus two new ones: a dump does not empty the ring.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(Msg(entries[0]), "WARN:  w");
}

TEST_F(LogRingTest, NoDumpWhileFileOpenOrRingDisabled) {
    LogOpen(Idx, P("open.txt"));
    LogException(Idx, "x", "EFoo", "m");
    // With a log file open, an exception writes no dump.
    EXPECT_TRUE(FilesIn(DumpDir).empty());
    LogOpen(Idx, "");
    LogSetRingEnabled(Idx, false);
    LogWriteLn(Idx, "dropped");
    LogException(Idx, "x", "EFoo", "m");
    // With the ring off, neither the line nor the exception reaches a dump.
    EXPECT_TRUE(FilesIn(DumpDir).empty());
    // Lines written while the ring was off are not in a later dump.
    LogSetRingEnabled(Idx, true);
    LogException(Idx, "z", "EFoo", "m");
    // Lines written while the ring was off were never stored.
    for (const std::string& e : Dump()) EXPECT_NE(Msg(e), "dropped");
}

// One dump per interval: the exceptions in between write none, and the next dump after
// the interval starts with their count.
TEST_F(LogRingTest, DumpsWithinTheIntervalAreLeftOutAndCounted) {
    constexpr uint64_t kIntervalMs = 1000;
    LogSetDumpInterval(Idx, uint32_t(kIntervalMs));
    const uint64_t start = vq::platform::MonotonicMs();
    LogWriteLn(Idx, "first");
    LogException(Idx, "x1", "EFoo", "m");
    // The interval counts from the first dump, which was written before this point.
    const uint64_t afterFirst = vq::platform::MonotonicMs();
    // The first exception dumps at once.
    ASSERT_EQ(FilesIn(DumpDir).size(), 1u);
    const fs::path firstDump = FilesIn(DumpDir)[0];
    LogException(Idx, "x2", "EFoo", "m");
    LogException(Idx, "x3", "EFoo", "m");
    // Everything so far must fit in the interval, or the left-out count below would not hold.
    ASSERT_LT(vq::platform::MonotonicMs() - start, kIntervalMs) << "too slow a machine for this interval";
    EXPECT_EQ(FilesIn(DumpDir).size(), 1u);
    fs::remove(firstDump);

    // The interval runs on the clock; wait for the clock, not for a thread.
    while (vq::platform::MonotonicMs() - afterFirst <= kIntervalMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LogException(Idx, "x4", "EFoo", "m");
    std::vector<std::string> entries = Dump();
    ASSERT_FALSE(entries.empty());
    // x2 and x3 were left out; the count line has no columns.
    EXPECT_EQ(entries[0], "2 exception dumps left out since the previous one");
    EXPECT_EQ(Msg(entries.back()), "EXCEP: EFoo m");
    EXPECT_EQ(Msg(entries[entries.size() - 2]), "ERROR: x4");
}

TEST_F(LogRingTest, FailedOpenLeavesLinesInTheRing) {
    LogOpen(Idx, P("no/such/dir/x.txt"));
    EXPECT_FALSE(LogIsOpen(Idx));
    LogWriteLn(Idx, "kept");
    LogException(Idx, "x", "EFoo", "m");
    std::vector<std::string> entries = Dump();
    // The failed open keeps the ring working: "kept", the ERROR line and the EXCEP line.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(Msg(entries[0]), "kept");
}

TEST_F(LogTest, DumpPathRulesAndUnwritableDumpFolder) {
    // An empty path and paths of only slashes are refused.
    for (const char* bad : {"", "/", "//"}) EXPECT_FALSE(LogSetPath(Idx, bad)) << '"' << bad << '"';
    // A folder that cannot be made is stored anyway; the dump then fails quietly.
    std::ofstream(P("file")) << "x";
    // "file" is a regular file, so "file/sub" cannot be created, yet the path is accepted.
    EXPECT_TRUE(LogSetPath(Idx, P("file/sub")));
    LogSetRingEnabled(Idx, true);
    LogWriteLn(Idx, "a");
    LogException(Idx, "x", std::runtime_error("y"));
    // Only "file" is present: no dump and no log file appeared.
    EXPECT_EQ(FilesIn(Dir.Path()).size(), 1u);
}

// ---------------------------------------------------------------------------------
// Invalid indices, life cycle, threads

TEST(LogUnitIndex, InvalidIndexDoesNothing) {
    TempDir dir;
    int32_t own = CreateLogger();
    ASSERT_GE(own, 0);
    const std::string name = (dir.Path() / "x.txt").string();
    // Below zero, one past the last logger, and both extremes of int32_t; LogCount() is not a
    // valid index.
    for (int32_t idx : {-1, LogCount(), INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(idx);
        int32_t count = LogCount();
        LogSetRingEnabled(idx, true);
        LogSetLimit(idx, logOverwrite, 10);
        LogSetDeleteNoError(idx, true);
        LogSetHeader(idx, {"h"});
        LogSetHeaderLine(idx, 0, "h");
        EXPECT_FALSE(LogSetPath(idx, dir.Str()));
        LogOpen(idx, name);
        LogWriteLn(idx, "a");
        LogWarning(idx, "a");
        LogError(idx, "a");
        LogWrite(idx, "a");
        LogNewLine(idx);
        LogException(idx, "a", std::runtime_error("b"));
        LogException(idx, "a", "C", "d");
        EXPECT_FALSE(LogIsOpen(idx));
        EXPECT_EQ(LogGetFileName(idx), "");
        EXPECT_EQ(LogGetLastError(idx), "");
        EXPECT_TRUE(LogGetHeader(idx).empty());
        // No call with a bad index creates a logger.
        EXPECT_EQ(LogCount(), count);
        EXPECT_FALSE(fs::exists(name));
        EXPECT_TRUE(FilesIn(dir.Path()).empty());
    }
    // The logger made for this test is untouched by the calls with bad indices.
    EXPECT_FALSE(LogIsOpen(own));
    EXPECT_TRUE(LogGetHeader(own).empty());
}

TEST(LogUnitThreads, ConcurrentWritersProduceWholeLinesAcrossRollovers) {
    TempDir dir;
    int32_t idx = CreateLogger();
    const uint32_t limit = 20000;
    // 20,000-byte files with 1600 lines of 30 to 53 bytes of message give at least three files.
    LogSetLimit(idx, logCreateNew, limit);
    LogOpen(idx, (dir.Path() / "mt.txt").string());
    const std::string first = LogGetFileName(idx);
    constexpr int CThreads = 4, CLines = 400;
    std::vector<uint32_t> tids(CThreads);
    // A start barrier: each thread counts itself in and spins until all four are ready, so their
    // writes overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < CThreads; ++k)
        threads.emplace_back([&, k] {
            tids[size_t(k)] = vq::platform::CurrentThreadId();
            ++ready;
            while (ready.load() < CThreads) std::this_thread::yield();
            for (int i = 0; i < CLines; ++i) {
                std::string m = "T" + std::to_string(k) + " " + std::to_string(i) + " ";
                // Lengths 30 to 46, padded with the writer's letter so a line mixed from two
                // writers is detectable.
                m.resize(30 + size_t(i % 17), char('a' + k)); // varying lengths
                if (i % 50 == 7) LogWarning(idx, m);
                else LogWriteLn(idx, m);
                if (i % 100 == 3) (void)LogIsOpen(idx);
            }
        });
    for (auto& t : threads) t.join();
    const std::string last = LogGetFileName(idx);
    LogOpen(idx, "");
    std::vector<std::string> chain = FollowChain(first, last, limit);
    ASSERT_EQ(chain.back(), last);
    EXPECT_EQ(chain.size(), FilesIn(dir.Path()).size());
    EXPECT_GE(chain.size(), 3u);

    // The next line number expected from each writer.
    std::map<int, int> nextOf;
    for (const std::string& f : chain) {
        std::vector<std::string> lines = FileLines(f);
        std::vector<uint32_t> eff = CheckColumns(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty()) continue;
            std::string m = Msg(lines[i]);
            // "T<k> <n> " padded with letter k, optionally behind the warning prefix.
            std::string body = m.rfind("WARN:  ", 0) == 0 ? m.substr(7) : m;
            if (body.size() < 3 || body[0] != 'T' || body[2] != ' ') continue;
            // One digit suffices for the writer number while CThreads stays below 10.
            int k = body[1] - '0';
            ASSERT_TRUE(k >= 0 && k < CThreads) << lines[i];
            size_t sp = body.find(' ', 3);
            ASSERT_NE(sp, std::string::npos) << lines[i];
            int n = std::stoi(body.substr(3, sp - 3));
            EXPECT_EQ(body.find_first_not_of(char('a' + k), sp + 1), std::string::npos) << lines[i];
            EXPECT_EQ(n, nextOf[k]) << "lines of one writer in order, none lost";
            nextOf[k] = n + 1;
            EXPECT_EQ(eff[i], tids[size_t(k)]) << "thread column of " << lines[i];
            // Message length: 7 for the warning prefix when n%50 == 7, plus 30 + n%17; n = 57
            // gives 7+30+6 = 43.
            EXPECT_EQ(m.size(), (n % 50 == 7 ? 7u : 0u) + 30 + size_t(n % 17));
        }
    }
    // Every writer's 400 lines were found, none lost across rollovers.
    for (int k = 0; k < CThreads; ++k) EXPECT_EQ(nextOf[k], CLines) << "writer " << k;
}

TEST(LogUnitLifecycle, FinalizeWritesClosingLinesAndLazyInitWorksAgain) {
    // Finalize removes all loggers; calls on index 0 afterwards do nothing.
    LogUnitFinalize();
    EXPECT_EQ(LogCount(), 0);
    LogWriteLn(0, "no list"); // nothing to write to
    LogUnitFinalize(); // twice is harmless
    LogUnitInitialize();
    LogUnitInitialize(); // idempotent
    TempDir dir;
    // After initializing again, indices start from 0.
    ASSERT_EQ(CreateLogger(), 0);
    ASSERT_EQ(CreateLogger(), 1);
    ASSERT_EQ(CreateLogger(), 2);
    const std::string f0 = (dir.Path() / "l0.txt").string(), f1 = (dir.Path() / "l1.txt").string();
    LogOpen(0, f0);
    LogOpen(1, f1);
    LogSetRingEnabled(2, true);
    LogSetPath(2, dir.Str());
    LogUnitInitialize(); // loggers survive
    EXPECT_EQ(LogCount(), 3);
    LogUnitFinalize();
    EXPECT_EQ(LogCount(), 0);

    std::vector<std::string> l0 = FileLines(f0), l1 = FileLines(f1);
    ASSERT_GE(l0.size(), 5u);
    // Logger 0's file ends with the finalization line, its destroy line and the closed line.
    EXPECT_EQ(Msg(l0[l0.size() - 3]), "LogUnit.finalization");
    EXPECT_EQ(Msg(l0[l0.size() - 2]), "TLogger.Destroy(0)");
    EXPECT_THAT(Msg(l0.back()), ::testing::StartsWith("Log file closed, "));
    ASSERT_GE(l1.size(), 4u);
    // For logger 1 only the destroy and closed lines are checked.
    EXPECT_EQ(Msg(l1[l1.size() - 2]), "TLogger.Destroy(1)");
    EXPECT_THAT(Msg(l1.back()), ::testing::StartsWith("Log file closed, "));

    // Without LogUnitInitialize the list is made on first use.
    LogUnitFinalize();
    // After finalizing, the first CreateLogger makes the list again and returns 0.
    EXPECT_EQ(CreateLogger(), 0);
    EXPECT_EQ(LogCount(), 1);
}

} // namespace
