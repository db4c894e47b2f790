// The report-data recording: one line per report ended by CR LF, a new start empties
// the file, a failed write stops the recording with an error line.
#include "api/VQ_ReportRecording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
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

// The reading thread writes numbered lines without pause while the host starts the
// recording again and again; each start waits until lines were written into the file it
// started. The file then holds exactly the lines written after the last start: whole,
// in order, none left out, the last one written included.
TEST(ReportRecording, ReadingThreadWritesWhileTheHostRestarts) {
    LogCapture log;
    TempDir dir;
    TVQ_ReportRecording rec(log.Index(), "TSourceItem[2]");
    const std::string file = (dir.Path() / "b_VQ_ReportData.txt").string();
    ASSERT_TRUE(rec.Start(file));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}; // lines 0 .. written - 1 were handed to the recording
    std::thread reader([&] {
        for (int i = 0; !stop.load(); ++i) {
            rec.Write("0000;" + std::to_string(i));
            written.store(i + 1);
        }
    });
    int lastStartFrom = 0, lastStartTo = 0;
    for (int start = 0; start < 20; ++start) {
        lastStartFrom = written.load();
        ASSERT_TRUE(rec.Start(file));
        lastStartTo = written.load();
        ASSERT_TRUE(vqtest::WaitUntil([&] { return written.load() > lastStartTo + 10; }));
    }
    stop.store(true);
    reader.join();
    const int last = written.load() - 1;
    EXPECT_TRUE(rec.Stop());

    const std::string text = ReadFile(file);
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // The first line kept is one the thread wrote while the last start ran, or the next
    // (the thread counts a line only after writing it).
    const int first = std::atoi(lines.front().c_str() + 5);
    EXPECT_GE(first, lastStartFrom);
    EXPECT_LE(first, lastStartTo + 1);
    ASSERT_EQ(int(lines.size()), last - first + 1);
    for (size_t k = 0; k < lines.size(); ++k) ASSERT_EQ(lines[k], "0000;" + std::to_string(first + int(k))) << k;
}
