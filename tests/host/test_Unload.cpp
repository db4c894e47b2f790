// Unloading the library while the host still has connections and a recording open: the
// connections are not closed (no closing lines), but no thread of the library runs on
// and no file stays open once it is gone, and a new load opens the same again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

int TaskCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The files below dir that this process has open.
std::vector<std::string> OpenFilesBelow(const fs::path& dir) {
    std::vector<std::string> r;
    const std::string prefix = fs::canonical(dir).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) r.push_back(target.string());
    }
    return r;
}

} // namespace

TEST(Unload, OpenConnectionsLeaveNoThreadAndNoFileBehind) {
    // A sanitizer runtime starts a helper thread of its own with the process's first
    // thread; let that happen before counting.
    std::thread([] {}).join();
    TempDir dir;
    const std::string replay = vqtest::WriteFile(dir, "replay.bin", std::string(64, '\x55'));
    const int tasksBefore = TaskCount();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        {
            HostLib lib;
            ASSERT_TRUE(lib.Loaded()) << lib.Error();
            ASSERT_EQ(lib.CreateMultiSource(), 1);
            ASSERT_EQ(lib.CreateMultiSource(), 2);
            ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
            ASSERT_EQ(lib.Multi_Debug(1, 1, "unload"), nullptr);
            ASSERT_EQ(vqtest::OpenConnection(lib, 1, "DemoData"), 1);
            ASSERT_EQ(lib.Multi_StartSaveReportData(1, "unload"), 1);
            ASSERT_EQ(vqtest::OpenConnection(lib, 2, replay), 1);
            EXPECT_GT(TaskCount(), tasksBefore); // the simulator's thread
            EXPECT_FALSE(OpenFilesBelow(dir.Path()).empty());
        } // unloaded here, with both connections and the recording open
        EXPECT_EQ(TaskCount(), tasksBefore);
        const std::vector<std::string> open = OpenFilesBelow(dir.Path());
        EXPECT_TRUE(open.empty()) << open.front();
        // The connections were not closed: the log has no closing line of the simulator.
        const std::string log = ReadFile(dir.Path() / "VQ_DLL_LOG_unload.txt");
        EXPECT_NE(log.find("TVQ_SimulDevice.OpenPort"), std::string::npos);
        EXPECT_EQ(log.find("TVQ_SimulDevice.ClosePort"), std::string::npos);
    }
}
