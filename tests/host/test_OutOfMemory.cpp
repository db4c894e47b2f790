// Allocation failures inside the exports: none escapes to the host, and a command that
// fails halfway changes nothing. This executable replaces the global allocation
// operators so that a test can make the calling thread's allocations fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "ScriptedReceiver.h"

using vqtest::HostLib;
using vqtest::TempDir;

namespace {

// Allocations of this thread still granted before one fails; -1: none fails.
thread_local long tGrantsLeft = -1;
// After the first failure: fail every further allocation too (until disarmed).
thread_local bool tFailAfter = false;
thread_local bool tFailed = false;

// Allocations of the other threads that are still to fail (this thread's are exempt).
std::atomic<long> gOthersToFail{0};
thread_local bool tExempt = false;

bool OtherThreadFails() noexcept {
    if (tExempt) return false;
    long n = gOthersToFail.load();
    while (n > 0 && !gOthersToFail.compare_exchange_weak(n, n - 1)) {}
    return n > 0;
}

void* Allocate(std::size_t n) noexcept {
    if (gOthersToFail.load(std::memory_order_relaxed) > 0 && OtherThreadFails()) return nullptr;
    if (tGrantsLeft >= 0) {
        if (tFailed && tFailAfter) return nullptr;
        if (tGrantsLeft == 0) {
            tFailed = true;
            tGrantsLeft = tFailAfter ? 0 : -1;
            return nullptr;
        }
        --tGrantsLeft;
    }
    return std::malloc(n ? n : 1);
}

void* AllocateOrThrow(std::size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}

// Makes the allocation after `grants` more fail (and, with all, every one after it) for
// the calling thread, until the scope ends.
class FailingAllocations {
public:
    FailingAllocations(long grants, bool all) {
        tFailed = false;
        tFailAfter = all;
        tGrantsLeft = grants;
    }
    ~FailingAllocations() { tGrantsLeft = -1; }
    bool Failed() const { return tFailed; }
};

} // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Each export with a text argument, called while the allocations fail from some point on:
// every call returns (a failure that escaped would end this process), and the library
// works normally afterwards.
TEST(OutOfMemory, NoExportLetsAFailedAllocationOut) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    TempDir dir;
    ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    const std::string outputPath = lib.Multi_GetOutputPath(1);
    const std::string text(200, 'x'); // longer than any text kept without an allocation
    const std::string path = dir.Str() + "/" + text;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"Multi_SetQORCalibrationData", [&] { lib.Multi_SetQORCalibrationData(1, text.c_str()); }},
        {"Multi_SetFHRData", [&] { lib.Multi_SetFHRData(1, text.c_str()); }},
        {"Multi_Debug", [&] { lib.Multi_Debug(1, 0, text.c_str()); }},
        {"Multi_DebugStream", [&] { lib.Multi_DebugStream(1, 0, text.c_str()); }},
        {"Multi_DebugDefault", [&] { lib.Multi_DebugDefault(text.c_str()); }},
        {"Multi_SetOutputPath", [&] { lib.Multi_SetOutputPath(1, path.c_str()); }},
        {"Multi_StartSaveBinaryData", [&] { lib.Multi_StartSaveBinaryData(1, text.c_str()); }},
        {"Multi_StartSaveReportData", [&] { lib.Multi_StartSaveReportData(1, text.c_str()); }},
        {"Multi_TcpReportLog", [&] { lib.Multi_TcpReportLog(1, text.c_str(), 0); }},
        {"Multi_TcpSaveLogData", [&] { lib.Multi_TcpSaveLogData(1, text.c_str(), 0, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (long grants = 0; grants < 6; ++grants) {
            FailingAllocations failing(grants, true);
            c.call();
        }
        lib.Multi_StopSaveReportData(1);
    }
    EXPECT_EQ(lib.Multi_Debug(1, 1, "after"), nullptr);
    EXPECT_EQ(std::string(lib.Multi_GetOutputPath(1)).substr(0, outputPath.size()), outputPath);
    EXPECT_EQ(lib.Multi_Debug(1, 0, "after"), nullptr);
}

namespace {

// The values of a simulator measurement line ("0900;" + fields), or none for other lines.
std::vector<double> DataValues(const std::string& line) {
    std::vector<double> values;
    if (line.size() < 5 || line[4] != ';' || line.rfind("7", 0) == 0) return values;
    size_t p = 4;
    while (p != std::string::npos) {
        const size_t q = line.find(';', p + 1);
        std::string field = line.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        for (char& c : field)
            if (c == ',') c = '.';
        char* end = nullptr;
        const double v = std::strtod(field.c_str(), &end);
        values.push_back(end && *end == '\0' ? v : NAN);
        p = q;
    }
    return values;
}

} // namespace

// The channel-count command of the simulator while an allocation fails at each point in
// turn: the simulator either takes the new count whole or keeps the old one, and every
// data report matches its count. Each point gets a simulator of its own, so that every
// command has to build its report templates anew.
TEST(OutOfMemory, SimulatorChannelCountIsAllOrNothing) {
    constexpr int32_t kPoints = 60;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    TempDir dir; // the failed allocations' exception dumps
    for (int32_t id = 1; id <= kPoints; ++id) {
        ASSERT_EQ(lib.CreateMultiSource(), id);
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(vqtest::OpenConnection(lib, id, "DemoData"), 1);
    }
    auto send = [&](int32_t id, int command) {
        char cmd[1024] = {char(command)};
        return lib.Multi_SendCommand(id, cmd, 1);
    };
    char line[1024];
    // Reads source id until a measurement line arrives; its values, or none when none came.
    auto nextData = [&](int32_t id) {
        std::vector<double> v;
        vqtest::WaitUntil([&] {
            lib.Multi_GetReport(id, line);
            v = DataValues(line);
            return !v.empty();
        });
        return v;
    };

    // All simulators at a 10 ms period before the first point.
    for (int32_t id = 1; id <= kPoints; ++id) ASSERT_EQ(send(id, 0x23), 1);
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        int32_t pending = 0;
        for (int32_t id = 1; id <= kPoints; ++id) {
            lib.Multi_GetReport(id, line);
            pending += lib.Multi_GetPendingCmdsCount(id);
        }
        return pending == 0;
    }));

    int taken = 0;
    for (int32_t id = 1; id <= kPoints; ++id) {
        const long grants = id - 1;
        SCOPED_TRACE("allocations granted before the failure: " + std::to_string(grants));
        ASSERT_EQ(nextData(id).size(), 4u);
        ASSERT_EQ(send(id, 0x3B), 1); // 11 channels, queued for the next read
        {
            FailingAllocations failing(grants, false);
            vqtest::WaitUntil([&] {
                lib.Multi_GetReport(id, line);
                return lib.Multi_GetPendingCmdsCount(id) == 0;
            });
        }
        ASSERT_EQ(lib.Multi_GetPendingCmdsCount(id), 0);
        // A version request marks the end of the lines made before the command: the data
        // report after its answer shows what the command left.
        ASSERT_EQ(send(id, 0x01), 1);
        bool versionSeen = false;
        // The lines made while the other sources were served come first: on a slow machine
        // that is thousands, so the bound is time, not a count.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < giveUp) {
            ASSERT_TRUE(vqtest::WaitUntil([&] {
                lib.Multi_GetReport(id, line);
                return line[0] != '\0';
            }));
            if (std::strncmp(line, "7001", 4) == 0) versionSeen = true;
            const std::vector<double> v = DataValues(line);
            if (v.empty()) continue;
            ASSERT_TRUE(v.size() == 4 || v.size() == 11) << v.size() << " values: " << line;
            for (double x : v) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 1e15) << line;
            if (versionSeen) {
                if (v.size() == 11) ++taken;
                break;
            }
        }
        EXPECT_TRUE(versionSeen);
        lib.Multi_CloseConnection(id);
    }
    // The failure came too late for the command in some of the runs.
    EXPECT_GT(taken, 0);
}

namespace {

// The management listener of a TCP server meets a failed allocation while it takes on a
// connection: that connection is dropped, the host and the log are told, and the server
// answers the next one.
// A report read that fails inside (an allocation of the reading thread fails) while
// another thread reads another source, placing and freeing orders meanwhile: the call
// returns to the host, and the failure's log line names the slot and the order count,
// which the export lock guards (read under it: ThreadSanitizer sees the reads).
TEST(OutOfMemory, AFailedReadIsLoggedWithItsSlotAndTheOrderCount) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    ASSERT_EQ(lib.CreateMultiSource(), 2);
    for (int32_t id : {1, 2}) {
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(vqtest::OpenConnection(lib, id, "DemoData"), 1);
    }
    ASSERT_EQ(lib.Multi_Debug(1, 1, "one"), nullptr);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        char line[1024];
        int64_t ms = 0;
        while (!stop.load()) lib.Multi_GetReportEx(2, line, &ms);
    });
    const std::string mark = "Multi_GetReportEx Exception bei GetReport: i=";
    bool logged = false;
    for (long grants = 0; grants < 20 && !logged; ++grants) {
        // Reads until the allocation after `grants` more has failed (most reads find nothing
        // and allocate nothing).
        {
            FailingAllocations failing(grants, false);
            ASSERT_TRUE(vqtest::WaitUntil([&] {
                char line[1024];
                int64_t ms = 0;
                lib.Multi_GetReportEx(1, line, &ms);
                return failing.Failed();
            }));
        }
        logged = vqtest::ReadFile(dir.Path() / "VQ_DLL_LOG_one.txt").find(mark) != std::string::npos;
    }
    stop.store(true);
    other.join();
    ASSERT_TRUE(logged) << "no read failed";
    const std::string log = vqtest::ReadFile(dir.Path() / "VQ_DLL_LOG_one.txt");
    const size_t at = log.find(mark);
    const std::string rest = log.substr(at + mark.size(), 40);
    EXPECT_TRUE(rest.rfind("1, count=1", 0) == 0 || rest.rfind("1, count=2", 0) == 0 ||
                rest.rfind("2, count=2", 0) == 0)
        << rest;
    // The library reads on normally.
    char line[1024];
    int64_t ms = 0;
    EXPECT_TRUE(vqtest::WaitUntil([&] {
        lib.Multi_GetReportEx(1, line, &ms);
        return std::string(line).rfind("7015", 0) == 0 || std::string(line).rfind("0900", 0) == 0;
    }));
    lib.Multi_CloseConnection(1);
    lib.Multi_CloseConnection(2);
}

TEST(OutOfMemory, TcpServerListenerSurvivesAFailedAllocation) {
    TempDir dir;
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    const int32_t id = lib.CreateMultiSource();
    ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(id, 1, "tcp"), nullptr);
    char archive[1024];
    std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
    ASSERT_EQ(lib.Multi_SetupArchive(id, archive), 1);
    uint16_t port = 0;
    ASSERT_EQ(lib.Multi_StartTcpServer(id, &port), 1);
    {
        // The listener is the library's only other thread now: the next allocation it makes
        // (for the connection it accepts) fails.
        tExempt = true;
        gOthersToFail.store(1);
        vqtest::MgmtConnection first("127.0.0.1", port);
        ASSERT_TRUE(first.Connected());
        EXPECT_TRUE(vqtest::WaitUntil([] { return gOthersToFail.load() == 0; }, 30000));
        gOthersToFail.store(0);
        tExempt = false;
        EXPECT_TRUE(first.WaitClosed(30000)) << "the connection that met the failure is left open";
    }
    const char* error = lib.Multi_GetTcpServerError(id);
    EXPECT_NE(std::string(error ? error : "").find("TCP-Server.Accept: connection dropped: out of memory"),
              std::string::npos);
    EXPECT_NE(vqtest::ReadFile(dir.Path() / "VQ_DLL_LOG_tcp.txt").find("TCP-Server.Accept: connection dropped"),
              std::string::npos);
    EXPECT_EQ(vqtest::Request("127.0.0.1", port, "TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
    EXPECT_EQ(lib.Multi_StopTcpServer(id), 1);
}

} // namespace
