// The log switches of a source as a host uses them: file names, stream logs, limits,
// delete-without-error, flags and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "HostLib.h"
#include "vq_version.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Each test gets a library with source 1, whose logs go to a temporary folder of its own.
class LoggingExports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    }
    // Joins with "/" the way the library builds its log paths, because the tests compare the
    // library's names and messages with these strings exactly.
    std::string P(const std::string& name) const { return dir.Str() + "/" + name; }

    TempDir dir;
    HostLib lib;
};

} // namespace

TEST_F(LoggingExports, LibraryLogOpensWritesHeaderAndCloses) {
    EXPECT_EQ(lib.Multi_Debug(1, 1, "lib"), nullptr);
    const char* name = lib.Multi_DebugGetFilename(1);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), P("VQ_DLL_LOG_lib.txt"));
    // ReportLog on and LowLevelLog off, returning 1; the log then gets both this call's line and
    // the source's SetReportLog line checked below.
    EXPECT_EQ(lib.Multi_DebugFlags(1, 1, 0), 1);
    EXPECT_EQ(lib.Multi_Debug(1, 0, "lib"), nullptr);
    // Switched off, it still names the file it wrote.
    const char* after = lib.Multi_DebugGetFilename(1);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(after), P("VQ_DLL_LOG_lib.txt"));
    const std::string text = ReadFile(P("VQ_DLL_LOG_lib.txt"));
    EXPECT_NE(text.find(" Log file opened: " + P("VQ_DLL_LOG_lib.txt") + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("ID="), std::string::npos);
    EXPECT_NE(text.find("Type=logUnlimited"), std::string::npos);
    // The header shows the flags as they stood when the file opened, before the DebugFlags call,
    // so both read False.
    EXPECT_NE(text.find("VQ-DLL Version: " VQ_VERSION_TEXT ", ReportLog=False, LowLevelLog=False\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Multi_DebugFlags(1): ReportLog=True, LowLevelLog=False\r\n"), std::string::npos);
    EXPECT_NE(text.find("TSourceItem[1].SetReportLog=True\r\n"), std::string::npos);
    EXPECT_NE(text.find("Log file closed, "), std::string::npos);
    // The message starts at column 22 of its line.
    const size_t at = text.find("Multi_DebugFlags(1)");
    ASSERT_NE(at, std::string::npos);
    const size_t lineStart = text.rfind("\r\n", at) + 2;
    // 22 = 12 for "hh:nn:ss.zzz", a space, 8 hex digits of the thread, and another space.
    EXPECT_EQ(at - lineStart, 22u);
}

TEST_F(LoggingExports, StreamLogsGetTheirOwnFiles) {
    EXPECT_EQ(lib.Multi_DebugStream(1, 1, "x"), nullptr);
    EXPECT_EQ(lib.Multi_DebugStream(1, 0, "x"), nullptr);
    // Stream logs continue in new files at their size limit: their names carry the time
    // stamp "_YYYYMMDD_hhnnss" from the start.
    const std::regex stamped("VQ_Stream(Dbg)?_LOG_x_[0-9]{8}_[0-9]{6}\\.txt");
    int stream = 0, dbg = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        const std::string n = e.path().filename().string();
        // The folder holds only this test's files, so every entry must carry the time stamp.
        EXPECT_TRUE(std::regex_match(n, stamped)) << n;
        if (n.rfind("VQ_Stream_LOG_x_", 0) == 0) ++stream;
        if (n.rfind("VQ_StreamDbg_LOG_x_", 0) == 0) ++dbg;
    }
    EXPECT_EQ(stream, 1);
    EXPECT_EQ(dbg, 1);
}

TEST_F(LoggingExports, UnwritableFolderGivesTheLogError) {
    // The folder exists when it is set, so the call succeeds; removing it afterwards makes only
    // the log's opening fail.
    ASSERT_EQ(lib.Multi_SetOutputPath(1, (dir.Str() + "/sub").c_str()), nullptr);
    fs::remove_all(dir.Path() / "sub");
    const char* r = lib.Multi_Debug(1, 1, "gone");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), "Logfile not created: " + dir.Str() + "/sub/VQ_DLL_LOG_gone.txt");
    // After a failed opening the source names no file at all.
    EXPECT_EQ(lib.Multi_DebugGetFilename(1), nullptr);
}

TEST_F(LoggingExports, SizeLimitStartsNewFilesAndDeletesThoseWithoutErrors) {
    EXPECT_EQ(lib.Multi_DebugLogLimit(1, 2 /* logCreateNew */, 2000), 1);
    // With delete-without-error, a full file in which no error was logged is removed, and its
    // successor says so in a "Previous logfile deleted: " line.
    EXPECT_EQ(lib.Multi_DebugDeleteNoError(1, 1), 1);
    EXPECT_EQ(lib.Multi_Debug(1, 1, "roll"), nullptr);
    for (int i = 0; i < 60; ++i) lib.Multi_SetDecimalSeparator(1, i % 2 ? ',' : '.'); // one log line each
    lib.Multi_Debug(1, 0, "roll");
    int files = 0;
    std::string all;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        const std::string n = e.path().filename().string();
        // Files that were deleted are no longer listed, so only at least one file is certain.
        if (n.rfind("VQ_DLL_LOG_roll_", 0) == 0) {
            ++files;
            all += ReadFile(e.path());
        }
    }
    EXPECT_GE(files, 1);
    EXPECT_NE(all.find("Previous logfile deleted: "), std::string::npos);
    EXPECT_NE(all.find("Type=logCreateNew"), std::string::npos);
}

TEST_F(LoggingExports, InvalidLimitTypeIsShownAsItsNumber) {
    // Type 3 is still accepted with 1; the header then shows the bare number.
    EXPECT_EQ(lib.Multi_DebugLogLimit(1, 3, 0), 1);
    EXPECT_EQ(lib.Multi_Debug(1, 1, "t3"), nullptr);
    lib.Multi_Debug(1, 0, "t3");
    EXPECT_NE(ReadFile(P("VQ_DLL_LOG_t3.txt")).find("Type=3"), std::string::npos);
}
