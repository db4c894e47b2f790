// The report-data recording: one line per report ended by CR LF, a new start empties
// the file, a failed write stops the recording with an error line.
#include "api/VQ_ReportRecording.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "HostLib.h"
#include "LogCapture.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;

TEST(ReportRecording, LinesEndWithCrLfAndKeepTheirOwnLineBreaksOut) {
    LogCapture log;
    TempDir dir;
    TVQ_ReportRecording rec(log.Index(), "TSourceItem[2]");
    const std::string file = (dir.Path() / "a_VQ_ReportData.txt").string();
    rec.Write("before"); // nothing runs yet
    EXPECT_FALSE(rec.Stop());
    ASSERT_TRUE(rec.Start(file));
    EXPECT_TRUE(rec.IsRecording());
    rec.Write("7001;VERSION");
    rec.Write("0000;1\r\n2");
    rec.Write("");
    EXPECT_TRUE(rec.Stop());
    EXPECT_FALSE(rec.IsRecording());
    rec.Write("after");
    EXPECT_EQ(ReadFile(file), "7001;VERSION\r\n0000;1  2\r\n\r\n");
    EXPECT_TRUE(log.Contains("SaveReportData to " + file));
    EXPECT_EQ(log.CountOf("StopSaveReportData"), 1u);

    // A new start empties the file.
    ASSERT_TRUE(rec.Start(file));
    rec.Write("x");
    ASSERT_TRUE(rec.Start(file));
    EXPECT_EQ(ReadFile(file), "");
}

TEST(ReportRecording, FailuresAreLoggedAndEndTheRecording) {
    LogCapture log;
    TVQ_ReportRecording rec(log.Index(), "TSourceItem[2]");
    EXPECT_FALSE(rec.Start("/nonexistent-dir/x_VQ_ReportData.txt"));
    EXPECT_TRUE(log.Contains("ERROR: SaveReportData to /nonexistent-dir/x_VQ_ReportData.txt failed: "));
    // Only a regular file is recorded into.
    EXPECT_FALSE(rec.Start("/dev/full"));
    EXPECT_TRUE(log.Contains("ERROR: SaveReportData to /dev/full failed: not a regular file"));
    // A write that fails (here: beyond a file size limit that only the recording has
    // reached) stops the recording.
    TempDir dir;
    const std::string file = (dir.Path() / "full_VQ_ReportData.txt").string();
    ASSERT_TRUE(rec.Start(file));
    rec.Write(std::string(65536, '0'));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 32768;
    const sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    rec.Write("7001;VERSION");
    const bool stillRecording = rec.IsRecording();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(stillRecording);
    EXPECT_TRUE(log.Contains("ERROR: TSourceItem[2].WriteReportData failed, recording stopped: " + file + ": "));
    EXPECT_FALSE(rec.Stop());
}

TEST(ReportRecording, ReadingThreadWritesWhileTheHostRestarts) {
    LogCapture log;
    TempDir dir;
    TVQ_ReportRecording rec(log.Index(), "TSourceItem[2]");
    const std::string file = (dir.Path() / "b_VQ_ReportData.txt").string();
    ASSERT_TRUE(rec.Start(file));
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) rec.Write("0000;" + std::to_string(i));
    });
    for (int i = 0; i < 20; ++i) rec.Start(file);
    reader.join();
    rec.Stop();
    // Whatever the last start kept holds whole lines only.
    const std::string text = ReadFile(file);
    EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n");
    EXPECT_EQ(text.find("0000;0000;"), std::string::npos);
}
