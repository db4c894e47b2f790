// Report orders: reads of one source never overlap, reads of several sources run side by
// side, and a read never uses a connection that another host thread closes or replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::TempDir;

namespace {

std::string WriteRecording(const TempDir& dir, const std::string& name, size_t frames) {
    // Version reports framed as a USB stream: escape count, length, ID, payload, checksum, end byte.
    std::string bytes;
    for (size_t i = 0; i < frames; ++i) bytes += std::string("\x00\x04\x70\x01\x00\x8F\xBF", 7);
    const std::string path = dir.Str() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

int32_t Open(HostLib& lib, int32_t id, const std::string& conn) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", conn.c_str());
    return lib.Multi_OpenConnection(id, buf, 0);
}

} // namespace

// One thread reads while another opens and closes the same source again and again.
TEST(ReportOrders, ReadWhileAnotherThreadOpensAndCloses) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    const std::string path = WriteRecording(dir, "r_VQ_BinaryData.bin", 2000);
    ASSERT_EQ(Open(lib, id, path), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            char line[1024];
            int64_t ms = 0;
            const int32_t r = lib.Multi_GetReportEx(id, line, &ms);
            EXPECT_NE(r, 10);
            ++reads;
        }
    });
    for (int i = 0; i < 150; ++i) {
        if (i % 2 == 0) lib.Multi_CloseConnection(id);
        else EXPECT_EQ(Open(lib, id, path + " LOOP_FOR_EVER"), 1);
        char line[1024];
        lib.Multi_GetPendingCmdsCount(id);
        lib.Multi_GetBufferAmount(id);
        lib.Multi_GetReport(id, line); // a second reader now and then
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return reads.load() > 100; }));
    stop = true;
    reader.join();
    lib.Multi_CloseConnection(id);
}

// Reads of different sources from different threads never block each other and never
// answer "running yet".
TEST(ReportOrders, SeveralSourcesReadFromSeveralThreads) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    constexpr int kSources = 6;
    std::vector<int32_t> ids;
    for (int i = 0; i < kSources; ++i) {
        ids.push_back(lib.CreateMultiSource());
        ASSERT_EQ(Open(lib, ids.back(), WriteRecording(dir, "s" + std::to_string(i) + "_VQ_BinaryData.bin", 50)), 1);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kSources; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                char line[1024];
                int64_t ms = 0;
                if (lib.Multi_GetReportEx(ids[size_t(i)], line, &ms) == 10) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int32_t id : ids) lib.Multi_CloseConnection(id);
}
