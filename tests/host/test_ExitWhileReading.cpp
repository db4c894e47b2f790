// A host that ends its process while its threads are still inside Multi_GetReport: the
// library's unload at the process exit must not free a source that a read in progress
// uses, so the process ends with the host's exit status, every time.
//
// Each run is a child process (a GoogleTest death test forks it): it loads the library,
// reads the simulator at its fastest gate and paced report-line recordings on threads of
// its own, and calls exit(0) while they read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"

#if defined(__SANITIZE_ADDRESS__)
#define VQ_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_TEST_LSAN 1
#endif
#endif
#ifdef VQ_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using vqtest::HostLib;
using vqtest::TempDir;

namespace {

constexpr int CRuns = 30;
constexpr int CReadersPerKind = 2;

// A report-line recording of one-second time stamps and 1 ms measurements: replayed with
// " WAIT_INTERVAL" it pauses after each measurement.
// A replayed file is held by one source alone: one recording per reading thread.
std::vector<std::string> WriteReportLines(const TempDir& dir) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "7015; " + std::to_string(i) + "\r\n2000; 1." + std::to_string(i) + "\r\n";
    std::vector<std::string> paths;
    for (int i = 0; i < CReadersPerKind; ++i)
        paths.push_back(vqtest::WriteFile(dir, "paced" + std::to_string(i) + "_VQ_ReportData.txt", text));
    return paths;
}

// What the reading threads share with the host's main thread. Never freed: the threads
// read on while the process ends.
struct TReaders {
    std::atomic<int> Reading{0}; // threads that have read at least a few times
};

// The child process: never returns.
[[noreturn]] void HostThatExitsWhileReading(const std::vector<std::string>& recordings) {
    auto* lib = new HostLib; // stays loaded: the process exit unloads it
    if (!lib->Loaded()) std::_Exit(2);
    auto* readers = new TReaders;
    std::vector<int32_t> ids;
    for (int i = 0; i < CReadersPerKind; ++i) {
        const int32_t demo = lib->CreateMultiSource();
        if (vqtest::OpenConnection(*lib, demo, "DemoData", true) != 1) std::_Exit(3);
        char gate[] = "\x20"; // gate index 0: 1 ms
        if (lib->Multi_SendCommand(demo, gate, 1) != 1) std::_Exit(4);
        ids.push_back(demo);
        const int32_t paced = lib->CreateMultiSource();
        if (vqtest::OpenConnection(*lib, paced, recordings[size_t(i)] + " WAIT_INTERVAL LOOP_FOR_EVER", true) != 1)
            std::_Exit(5);
        ids.push_back(paced);
    }
#ifdef VQ_TEST_LSAN
    // The leak check runs now instead of at the exit: the sanitizer stops every thread for
    // it, which is not reliable while threads busily call into the library.
    __lsan_do_leak_check();
#endif
    for (const int32_t id : ids) {
        std::thread([lib, readers, id] {
            char line[1024];
            for (int n = 0;; ++n) {
                lib->Multi_GetReport(id, line);
                if (n == 5) ++readers->Reading;
            }
        }).detach();
    }
    if (!vqtest::WaitUntil([&] { return readers->Reading.load() == int(ids.size()); }, 60000)) std::_Exit(6);
    std::exit(0);
}

} // namespace

TEST(ExitWhileReading, TheProcessEndsWithTheHostsExitStatus) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const std::vector<std::string> recordings = WriteReportLines(dir);
    for (int run = 0; run < CRuns; ++run) {
        EXPECT_EXIT(HostThatExitsWhileReading(recordings), ::testing::ExitedWithCode(0), "") << "run " << run + 1;
    }
}
