// Report orders: reads of one source never overlap, reads of several sources run side by
// side, and a read never uses a connection that another host thread closes or replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

std::string WriteRecording(const TempDir& dir, const std::string& name, size_t frames) {
    // Version reports framed as a USB stream: escape count, length, ID, payload, checksum, end byte.
    std::string bytes;
    for (size_t i = 0; i < frames; ++i) bytes += std::string("\x00\x04\x70\x01\x00\x8F\xBF", 7);
    return vqtest::WriteFile(dir, name, bytes);
}

int32_t Open(HostLib& lib, int32_t id, const std::string& conn) { return vqtest::OpenConnection(lib, id, conn); }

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

// ---- Orders as a host sees them: refusals while a read runs, a full table, both report
// exports and long lines.

namespace {

std::string BE32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string Frame(uint16_t id, std::string_view payload = {}) {
    return vqtest::EncodeUsbReportFrame({.Id = id, .Payload = std::string(payload)});
}

// Measurement reports with one value each; the gate index (bits 8-11 of id) sets the
// pause that a " WAIT_INTERVAL" replay makes after each of them.
std::string Measurements(uint16_t id, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += Frame(id, std::string("\x10\x00\x00\x00\x00\x00", 6) + char(i + 1));
    return s;
}

std::string WriteBytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    return vqtest::WriteFile(dir, name, bytes);
}

int32_t OpenBlocking(HostLib& lib, int32_t id, const std::string& conn) {
    return vqtest::OpenConnection(lib, id, conn, true);
}

struct Read {
    int32_t result;
    std::string line;
};

Read ReadEx(HostLib& lib, int32_t id) {
    char line[1024];
    std::memset(line, '#', sizeof line);
    int64_t ms = 0;
    const int32_t r = lib.Multi_GetReportEx(id, line, &ms);
    return {r, std::string(line, strnlen(line, sizeof line))};
}

Read ReadPlain(HostLib& lib, int32_t id) {
    char line[1024];
    std::memset(line, '#', sizeof line);
    const int32_t r = lib.Multi_GetReport(id, line);
    return {r, std::string(line, strnlen(line, sizeof line))};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// While one thread's read waits on the device, a second read of the same source returns
// at once with 1 and an empty line and takes no report away from the first.
TEST(ReportOrders, SecondReadOfABusySourceReturnsAtOnce) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(1, 1, "busy"), nullptr);
    // Gate index 9: the replay pauses 1 s after each measurement.
    const std::string path = WriteBytes(dir, "busy.bin", Measurements(0x2900, 3));
    ASSERT_EQ(OpenBlocking(lib, 1, path + " WAIT_INTERVAL"), 1);
    const Read first = ReadEx(lib, 1);
    ASSERT_EQ(first.result, 1);
    ASSERT_EQ(first.line.rfind("2900;", 0), 0u) << first.line;

    std::atomic<bool> done{false};
    Read blocked{};
    std::thread reader([&] {
        blocked = ReadEx(lib, 1);
        done = true;
    });
    auto log = [&] { return ReadFile(dir.Path() / "VQ_DLL_LOG_busy.txt"); };
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Contains(log(), "BlockingIO wait [ms]"); }))
        << "the first read never started to wait";
    const Read refused = ReadEx(lib, 1);
    const bool stillWaiting = !done.load();
    reader.join();
    EXPECT_TRUE(stillWaiting) << "the second call waited for the first";
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(refused.line, "");
    EXPECT_TRUE(Contains(log(), "ERROR: GetReportEx is running yet")) << log();
    // The waiting read got the next report, and the one after it is still there.
    EXPECT_EQ(blocked.result, 1);
    EXPECT_EQ(blocked.line.rfind("2900;", 0), 0u) << blocked.line;
    EXPECT_NE(blocked.line, first.line);
    const Read third = ReadEx(lib, 1);
    EXPECT_EQ(third.result, 1);
    EXPECT_EQ(third.line.rfind("2900;", 0), 0u) << third.line;
    EXPECT_NE(third.line, blocked.line);
    lib.Multi_CloseConnection(1);
}

// 100 reads of 100 sources that wait at the same time fill the order table; a call for
// any further source is refused with 1 and an empty line, logged in that source's log.
TEST(ReportOrders, FullOrderTableRefusesTheNextCall) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    constexpr int kBusy = 100;
    // Source 101 has plenty of reports and no pacing: any call that gets an order reads one.
    std::vector<int32_t> ids;
    for (int i = 0; i <= kBusy; ++i) ids.push_back(lib.CreateMultiSource());
    const int32_t probe = ids.back();
    ASSERT_EQ(lib.Multi_SetOutputPath(probe, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(probe, 1, "probe"), nullptr);
    ASSERT_EQ(OpenBlocking(lib, probe, WriteBytes(dir, "probe.bin", Measurements(0x2900, 200))), 1);

    // Gate index 13: each busy source pauses 20 s after its first report. All sources are
    // opened first (the slow part); then each thread reads its first report and at once
    // its second, which waits, so the 100 waits overlap.
    const std::string busyStream = Measurements(0x2D00, 2);
    for (int i = 0; i < kBusy; ++i) {
        const std::string path = WriteBytes(dir, "busy" + std::to_string(i) + ".bin", busyStream);
        ASSERT_EQ(OpenBlocking(lib, ids[size_t(i)], path + " WAIT_INTERVAL"), 1);
    }
    std::vector<std::thread> threads;
    std::vector<Read> firsts(kBusy), results(kBusy);
    std::atomic<int> started{0};
    for (int i = 0; i < kBusy; ++i) {
        const int32_t id = ids[size_t(i)];
        threads.emplace_back([&lib, &firsts, &results, &started, i, id] {
            firsts[size_t(i)] = ReadEx(lib, id);
            ++started;
            results[size_t(i)] = ReadEx(lib, id);
        });
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return started.load() == kBusy; }, 60000));
    auto probeLog = [&] { return ReadFile(dir.Path() / "VQ_DLL_LOG_probe.txt"); };
    const std::string fullLine = "ERROR: GetReportEx OrderCount = CmaxOrder 100";
    Read refused{};
    int probeReads = 0;
    const bool full = vqtest::WaitUntil(
        [&] {
            refused = ReadEx(lib, probe);
            if (!refused.line.empty()) ++probeReads;
            return Contains(probeLog(), fullLine);
        },
        15000);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(full) << "the table never held 100 orders";
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(refused.line, "") << "the refused call read a report";
    for (int i = 0; i < kBusy; ++i) {
        EXPECT_EQ(firsts[size_t(i)].result, 1) << i;
        EXPECT_EQ(firsts[size_t(i)].line.rfind("2D00;", 0), 0u) << i << ": " << firsts[size_t(i)].line;
        EXPECT_EQ(results[size_t(i)].result, 1) << i;
        EXPECT_EQ(results[size_t(i)].line.rfind("2D00;", 0), 0u) << i << ": " << results[size_t(i)].line;
    }
    // With the table free again the probe reads its next report.
    const Read after = ReadEx(lib, probe);
    EXPECT_EQ(after.result, 1);
    EXPECT_EQ(after.line.rfind("2900;", 0), 0u) << after.line;
    EXPECT_LT(probeReads, 199);
    for (int32_t id : ids) lib.Multi_CloseConnection(id);
}

// Both report exports give the same result and line for the same recording, read by
// read, up to and past its end.
TEST(ReportOrders, GetReportAndGetReportExAgree) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    std::string bad = Frame(0x7EFF, "bad");
    bad[bad.size() - 2] = char(uint8_t(bad[bad.size() - 2]) ^ 0x01);
    const std::string binary = WriteBytes(dir, "agree.bin",
                                          Frame(0x7001, "VERSION ZUB: 123US CF 2024-01-01") + Measurements(0x2900, 2) +
                                              Frame(0x7016, BE32(36000)) + Measurements(0x2900, 2) +
                                              Frame(0x7EFF, "ab\r\ncd") + bad + Frame(0x7ADC, std::string(255, 'z')));
    const std::string text =
        WriteBytes(dir, "agree_VQ_ReportData.txt", "7000;\r\n7EFF: " + std::string(1100, 'q') + "\r\n7015; 3\r\n");
    for (const std::string& path : {binary, text}) {
        SCOPED_TRACE(path);
        std::vector<Read> plain, ex;
        for (auto* reads : {&plain, &ex}) {
            char buf[1024];
            std::snprintf(buf, sizeof buf, "%s", path.c_str());
            ASSERT_EQ(lib.Multi_OpenConnection(1, buf, 0), 1);
            for (int i = 0; i < 14; ++i) reads->push_back(reads == &plain ? ReadPlain(lib, 1) : ReadEx(lib, 1));
            lib.Multi_CloseConnection(1);
        }
        int ended = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i].result, ex[i].result) << i;
            EXPECT_EQ(plain[i].line, ex[i].line) << i;
            if (ex[i].result == 7) ++ended;
        }
        EXPECT_EQ(ended, 1) << "the recording ends within the reads";
    }
}

// A report line of 1023 bytes arrives whole; one of 1024 bytes or more arrives cut to
// 1023 bytes and a NUL with 6, and nothing is written behind the 1024-byte buffer.
// Report-line recordings deliver such lines: the replay takes a line in pieces of up to
// 700 bytes but joins a piece to the rest of a line already started.
TEST(ReportOrders, LongLinesAreCutToTheHostBuffer) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    struct Case {
        size_t length;
        int32_t result;
    };
    for (const Case c : {Case{1022, 1}, Case{1023, 1}, Case{1024, 6}, Case{1025, 6}, Case{1390, 6}}) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::string longLine = "7EFF: ";
        for (size_t i = longLine.size(); i < c.length; ++i) longLine.push_back(char('a' + i % 26));
        const std::string path = WriteBytes(dir, "long" + std::to_string(c.length) + "_VQ_ReportData.txt",
                                            "7000;\r\n" + longLine + "\r\n7000;\r\n");
        char conn[1024];
        std::snprintf(conn, sizeof conn, "%s", path.c_str());
        ASSERT_EQ(lib.Multi_OpenConnection(1, conn, 0), 1);
        std::vector<char> buf(1024 + 64, '#');
        int64_t ms = 0;
        ASSERT_EQ(lib.Multi_GetReportEx(1, buf.data(), &ms), 1);
        EXPECT_STREQ(buf.data(), "7000;");
        std::fill(buf.begin(), buf.end(), '#');
        EXPECT_EQ(lib.Multi_GetReportEx(1, buf.data(), &ms), c.result);
        const size_t delivered = std::min<size_t>(c.length, 1023);
        EXPECT_EQ(std::string(buf.data(), delivered), longLine.substr(0, delivered));
        EXPECT_EQ(buf[delivered], '\0');
        for (size_t i = 1024; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written behind the buffer at " << i;
        // The line after it is whole.
        std::fill(buf.begin(), buf.end(), '#');
        EXPECT_EQ(lib.Multi_GetReport(1, buf.data()), 1);
        EXPECT_STREQ(buf.data(), "7000;");
        lib.Multi_CloseConnection(1);
    }
}

// Closing a source whose read pauses for a paced replay ends the pause: the close does
// not wait for the whole measurement interval (20 s here).
TEST(ReportOrders, CloseEndsAPacedReadAtOnce) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(id, 1, "paced"), nullptr);
    const std::string path = WriteBytes(dir, "paced.bin", Measurements(0x2D00, 3));
    ASSERT_EQ(OpenBlocking(lib, id, path + " WAIT_INTERVAL"), 1);
    ASSERT_EQ(ReadEx(lib, id).line.rfind("2D00;", 0), 0u);
    std::thread reader([&] { ReadEx(lib, id); }); // pauses 20 s before its report
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return Contains(ReadFile(dir.Path() / "VQ_DLL_LOG_paced.txt"), "BlockingIO wait [ms]"); }));
    const auto start = std::chrono::steady_clock::now();
    lib.Multi_CloseConnection(id);
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(lib.Multi_GetActualDevice(id), nullptr);
}

// One thread reads a recording with time stamps while another opens the same source
// again, with and without looping: the opening never changes what the running read uses.
TEST(ReportOrders, ReopenWhileAnotherThreadReads) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    std::string stream = Frame(0x7001, "VERSION ZUB: 123US CF 2024-01-01");
    for (uint32_t t = 0; t < 50; ++t) stream += Frame(0x7015, BE32(3600 + t)) + Measurements(0x0900, 4);
    const std::string path = WriteBytes(dir, "loop_VQ_BinaryData.bin", stream);
    ASSERT_EQ(Open(lib, id, path + " LOOP_FOR_EVER"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            Read r = ReadEx(lib, id);
            EXPECT_NE(r.result, 10);
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) {
        const int before = reads.load();
        EXPECT_EQ(Open(lib, id, path + (i % 2 ? "" : " LOOP_FOR_EVER")), 1);
        ASSERT_TRUE(vqtest::WaitUntil([&] { return reads.load() > before + 2; }));
    }
    stop = true;
    reader.join();
    lib.Multi_CloseConnection(id);
}
