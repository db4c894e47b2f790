// The files the log layer writes, as a host sees them: one writer per file, no file opened
// through a symbolic link, every file starting with its time and thread, and a bounded
// number of exception dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Log indices of a source: three per source, Source 0 first.
int32_t LibraryLogIndex(int32_t id) { return 3 * id; }

// "YYYYMMDD_hhnnss" of the local time t, with ".zzz" when ms >= 0.
std::string Stamp(std::time_t t, int ms = -1) {
    std::tm parts{};
    localtime_r(&t, &parts);
    char b[32];
    std::strftime(b, sizeof b, "%Y%m%d_%H%M%S", &parts);
    std::string s = b;
    if (ms >= 0) {
        char z[16];
        std::snprintf(z, sizeof z, ".%03d", ms);
        s += z;
    }
    return s;
}

std::vector<std::string> NamesIn(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0 && !fs::is_symlink(e.symlink_status())) r.push_back(n);
    }
    return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// The first line of a log file shows its time ("hh:nn:ss.zzz") and its thread (8 hex
// digits in columns 13-20).
::testing::AssertionResult FirstLineShowsTimeAndThread(const std::string& text) {
    const std::string line = text.substr(0, text.find("\r\n"));
    if (line.size() < 22) return ::testing::AssertionFailure() << "short line: " << line;
    const std::string shape = "##:##:##.###";
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '#' ? !IsDigit(line[i]) : line[i] != shape[i])
            return ::testing::AssertionFailure() << "no time: '" << line << "'";
    for (size_t i = 13; i < 21; ++i)
        if (!IsHexDigit(line[i])) return ::testing::AssertionFailure() << "no thread: '" << line << "'";
    return ::testing::AssertionSuccess();
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        for (int32_t id = 1; id <= 2; ++id) {
            ASSERT_EQ(lib.CreateMultiSource(), id);
            ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        }
    }
    std::string Path(const std::string& name) const { return (dir.Path() / name).string(); }
    // A line into source id's library log.
    void Line(int32_t id) { ASSERT_EQ(lib.Multi_DebugFlags(id, 0, 0), 1); }
    static std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

    TempDir dir;
    HostLib lib;
};

} // namespace

// Two sources asking for one log name: the second is refused and the first one's file stays
// whole; once the first has closed it, the second gets it, started empty.
TEST_F(LogFiles, ALogFileHasOneWriter) {
    const std::string name = Path("VQ_DLL_LOG_shared.txt");
    ASSERT_EQ(lib.Multi_Debug(1, 1, "shared"), nullptr);
    Line(1);
    const std::string before = ReadFile(name);
    ASSERT_NE(before.find("Multi_DebugFlags(1)"), std::string::npos) << before;

    EXPECT_EQ(Text(lib.Multi_Debug(2, 1, "shared")), "Logfile not created: " + name);
    Line(1);
    const std::string after = ReadFile(name);
    EXPECT_EQ(after.rfind(before, 0), 0u) << after;
    EXPECT_EQ(after.find('\0'), std::string::npos);
    EXPECT_GT(after.size(), before.size());

    ASSERT_EQ(lib.Multi_Debug(1, 0, "shared"), nullptr);
    EXPECT_EQ(lib.Multi_Debug(2, 1, "shared"), nullptr);
    Line(2);
    const std::string second = ReadFile(name);
    EXPECT_EQ(second.find("Multi_DebugFlags(1)"), std::string::npos) << second;
    EXPECT_NE(second.find("Multi_DebugFlags(2)"), std::string::npos) << second;
    EXPECT_EQ(lib.Multi_Debug(2, 0, "shared"), nullptr);
}

// A symbolic link planted under a name the library writes is never followed: the file
// behind it keeps its content, a missing one is not created.
TEST_F(LogFiles, LinksInPlaceOfLogFilesAreNeverFollowed) {
    const fs::path victim = dir.Path() / "victim.txt";
    const fs::path missing = dir.Path() / "missing.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> act;
    };
    const std::time_t now = std::time(nullptr);
    const std::vector<Case> cases = {
        {"library log linked to a file", [&] { fs::create_symlink(victim, Path("VQ_DLL_LOG_a.txt")); },
         [&] { EXPECT_EQ(Text(lib.Multi_Debug(1, 1, "a")), "Logfile not created: " + Path("VQ_DLL_LOG_a.txt")); }},
        {"library log linked to a missing file", [&] { fs::create_symlink(missing, Path("VQ_DLL_LOG_b.txt")); },
         [&] { EXPECT_EQ(Text(lib.Multi_Debug(1, 1, "b")), "Logfile not created: " + Path("VQ_DLL_LOG_b.txt")); }},
        {"stream logs of the next seconds linked to a missing file",
         [&] {
             for (std::time_t t = now - 1; t <= now + 5; ++t) {
                 fs::create_symlink(missing, Path("VQ_Stream_LOG_c_" + Stamp(t) + ".txt"));
                 fs::create_symlink(missing, Path("VQ_StreamDbg_LOG_c_" + Stamp(t) + ".txt"));
             }
         },
         [&] {
             // The stream logs go to names of their own.
             EXPECT_EQ(lib.Multi_DebugStream(1, 1, "c"), nullptr);
             EXPECT_EQ(NamesIn(dir.Path(), "VQ_Stream_LOG_c_").size(), 1u);
             EXPECT_EQ(NamesIn(dir.Path(), "VQ_StreamDbg_LOG_c_").size(), 1u);
             EXPECT_EQ(lib.Multi_DebugStream(1, 0, "c"), nullptr);
         }},
        {"exception dumps of the next seconds linked to a file",
         [&] {
             for (std::time_t t = now; t <= now + 3; ++t)
                 for (int ms = 0; ms < 1000; ++ms)
                     fs::create_symlink(victim, Path("ExceptionLog_" + std::to_string(LibraryLogIndex(2)) + "_" +
                                                     Stamp(t, ms) + ".txt"));
         },
         [&] {
             // A user id without digits is an exception of source 2, whose log has no file.
             EXPECT_EQ(vqtest::OpenConnection(lib, 2, "USERID=x nothing"), 0);
             EXPECT_EQ(NamesIn(dir.Path(), "ExceptionLog_").size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(victim, std::ios::binary) << "keep"; }
        c.plant();
        c.act();
        EXPECT_EQ(ReadFile(victim), "keep");
        EXPECT_FALSE(fs::exists(missing));
    }
}

// The first line of every log file shows the time and the thread, however recently the
// logger wrote its previous line (into the ring or into the file before).
TEST_F(LogFiles, EveryLogFileStartsWithTimeAndThread) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
        Line(1); // into the ring: the log has no file
        ASSERT_EQ(lib.Multi_Debug(1, 1, a.c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, b.c_str()), nullptr); // closes a, opens b
        ASSERT_EQ(lib.Multi_Debug(1, 0, b.c_str()), nullptr);
        EXPECT_TRUE(FirstLineShowsTimeAndThread(ReadFile(Path("VQ_DLL_LOG_" + a + ".txt"))));
        EXPECT_TRUE(FirstLineShowsTimeAndThread(ReadFile(Path("VQ_DLL_LOG_" + b + ".txt"))));
    }
}

// A host that repeats a failing call writes one exception dump, not one per call.
TEST_F(LogFiles, RepeatedExceptionsWriteOneDump) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(vqtest::OpenConnection(lib, 1, "USERID=x nothing"), 0);
    const std::vector<std::string> dumps = NamesIn(dir.Path(), "ExceptionLog_" + std::to_string(LibraryLogIndex(1)));
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFile(dir.Path() / dumps[0]);
    EXPECT_NE(dump.find("extract UserID failed"), std::string::npos);
}
