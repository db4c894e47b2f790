// Unloading the library while the host still has connections and a recording open: the
// connections are not closed (no closing lines), but no thread of the library runs on
// and no file stays open or locked once it is gone, and a new load opens the same again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// The ids of this process's threads.
std::set<std::string> Tasks() {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
    return ids;
}

// The files in dir that someone holds locked: an exclusive lock of our own is refused.
std::vector<std::string> LockedFilesIn(const fs::path& dir) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) r.push_back(e.path().filename().string());
        ::close(fd);
    }
    return r;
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
    const std::set<std::string> tasksBefore = Tasks();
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
            ASSERT_GT(Tasks().size(), tasksBefore.size()); // the simulator's thread
            // The replayed file, the recording and the log are open and held by the library.
            ASSERT_EQ(OpenFilesBelow(dir.Path()).size(), 3u);
            ASSERT_EQ(LockedFilesIn(dir.Path()).size(), 3u);
        } // unloaded here, with both connections and the recording open
        EXPECT_EQ(Tasks(), tasksBefore) << "a thread of the library runs on";
        EXPECT_EQ(OpenFilesBelow(dir.Path()), std::vector<std::string>{});
        EXPECT_EQ(LockedFilesIn(dir.Path()), std::vector<std::string>{});
        // The connections were not closed: the log has no closing line of the simulator.
        const std::string log = ReadFile(dir.Path() / "VQ_DLL_LOG_unload.txt");
        EXPECT_NE(log.find("TVQ_SimulDevice.OpenPort"), std::string::npos);
        EXPECT_EQ(log.find("TVQ_SimulDevice.ClosePort"), std::string::npos);
    }
}
