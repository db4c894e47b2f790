// Our thin platform layer: threads, the recursive lock, the event's timed wait, clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HostLib.h"
#include "platform/Clock.h"
#include "platform/DirectoryWatch.h"
#include "platform/Event.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"

using namespace vq::platform;

TEST(PlatformThread, RunsWithA4MiBStackAndJoins) {
    std::atomic<size_t> stackSize{0};
    std::atomic<uint32_t> tid{0};
    TFunctionThread t([&](TThread&) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        stackSize = size;
        tid = CurrentThreadId();
    });
    ASSERT_TRUE(t.Start());
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_GE(stackSize.load(), CThreadStackSize);
    EXPECT_NE(tid.load(), 0u);
    EXPECT_NE(tid.load(), CurrentThreadId());
    EXPECT_EQ(t.ThreadId(), tid.load());
}

TEST(PlatformThread, TerminateFlagStopsALoopingThread) {
    std::atomic<int> loops{0};
    TFunctionThread t([&](TThread& self) {
        while (!self.Terminated()) ++loops;
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(vqtest::WaitUntil([&] { return loops.load() > 10; }));
    t.StopAndWait();
    EXPECT_TRUE(t.Finished());
    t.WaitFor(); // a second join does nothing
}

TEST(PlatformThread, AnExceptionInTheBodyEndsOnlyTheThread) {
    TFunctionThread t([](TThread&) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t.Start());
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
}

namespace {
std::mutex GReportLock;
std::vector<std::pair<uint32_t, std::string>> GReports;
void Collect(uint32_t id, const char* what) noexcept {
    std::lock_guard<std::mutex> g(GReportLock);
    GReports.emplace_back(id, what);
}
} // namespace

TEST(PlatformThread, AThreadEndedByAnExceptionIsReported) {
    SetThreadFailureReporter(&Collect);
    std::atomic<uint32_t> id{0};
    TFunctionThread boom([&](TThread&) {
        id.store(CurrentThreadId());
        throw std::runtime_error("boom");
    });
    TFunctionThread fine([](TThread&) {});
    ASSERT_TRUE(boom.Start());
    ASSERT_TRUE(fine.Start());
    boom.WaitFor();
    fine.WaitFor();
    SetThreadFailureReporter(nullptr);
    std::lock_guard<std::mutex> g(GReportLock);
    ASSERT_EQ(GReports.size(), 1u) << "only the thread that ended by an exception is reported";
    EXPECT_EQ(GReports[0].first, id.load());
    EXPECT_EQ(GReports[0].second, "boom");
}

TEST(PlatformLock, IsRecursiveAndExcludesOtherThreads) {
    TRecursiveLock lock;
    lock.Enter();
    lock.Enter();
    std::atomic<bool> otherGotIt{false};
    TFunctionThread t([&](TThread&) {
        otherGotIt = lock.TryEnter();
        if (otherGotIt) lock.Leave();
    });
    t.Start();
    t.WaitFor();
    EXPECT_FALSE(otherGotIt.load());
    lock.Leave();
    lock.Leave();
    TFunctionThread t2([&](TThread&) {
        otherGotIt = lock.TryEnter();
        if (otherGotIt) lock.Leave();
    });
    t2.Start();
    t2.WaitFor();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(PlatformEvent, TimedWaitAnswersTimeoutAfterItsTime) {
    TEvent e;
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(e.WaitFor(200), vq::platform::TWaitResult::Timeout);
    const uint64_t elapsed = MonotonicMs() - start;
    EXPECT_GE(elapsed, 199u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformEvent, SetBeforeTheWaitIsConsumedByOneWait) {
    TEvent e;
    e.Set();
    EXPECT_EQ(e.WaitFor(0), vq::platform::TWaitResult::Signaled);
    EXPECT_EQ(e.WaitFor(20), vq::platform::TWaitResult::Timeout);
    e.Set();
    e.Reset();
    EXPECT_EQ(e.WaitFor(0), vq::platform::TWaitResult::Timeout);
}

TEST(PlatformEvent, ManualResetStaysSet) {
    TEvent e(true);
    e.Set();
    EXPECT_EQ(e.WaitFor(0), vq::platform::TWaitResult::Signaled);
    EXPECT_EQ(e.WaitFor(0), vq::platform::TWaitResult::Signaled);
    e.Reset();
    EXPECT_EQ(e.WaitFor(10), vq::platform::TWaitResult::Timeout);
}

TEST(PlatformEvent, ASetWakesEveryWaiter) {
    TEvent e;
    std::atomic<int> waiting{0}, woken{0};
    std::vector<std::unique_ptr<TFunctionThread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<TFunctionThread>([&](TThread&) {
            ++waiting;
            if (e.WaitFor(30000) == vq::platform::TWaitResult::Signaled) ++woken;
        }));
        threads.back()->Start();
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return waiting.load() == 3; }));
    // The waiters may not sleep yet; keep setting until all of them woke.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        e.Set();
        return woken.load() == 3;
    }));
    for (auto& t : threads) t->WaitFor();
}

TEST(PlatformClock, MonotonicAdvancesAndLocalTimeIsPlausible) {
    const uint64_t a = MonotonicUs();
    const uint64_t b = MonotonicUs();
    EXPECT_GE(b, a);
    TLocalTime t = LocalNow();
    EXPECT_GE(t.Year, 2020);
    EXPECT_GE(t.Month, 1);
    EXPECT_LE(t.Month, 12);
    EXPECT_LT(t.Millisecond, 1000);
    // 1970-01-01 is day 25569 of the date-time form.
    EXPECT_GT(LocalNowDateTime(), 25569.0 + 50 * 365);
}

// The library's own date conversion against the C library's gmtime_r, day by day: every
// day that a 32-bit time_t reaches (1901-12-14 to 2038-01-18), and where time_t has 64
// bits every day from 1600 to 2500 (four centuries of each kind of leap year rule, and
// both ends of a 400-year era) and a day in every 97 out to 100000 years either way.
TEST(PlatformClock, CivilDaysMatchTheCLibraryDayByDay) {
    struct Span {
        int64_t from, to, step;
    };
    std::vector<Span> spans = {{-24855, 24854, 1}};
    if (sizeof(std::time_t) >= 8) spans.insert(spans.end(), {{-135140, 194650, 1}, {-36524250, 36524250, 97}});
    size_t checked = 0;
    for (const Span& s : spans) {
        for (int64_t days = s.from; days <= s.to; days += s.step) {
            const std::time_t noon = std::time_t(days * 86400 + 43200);
            std::tm tm{};
            ASSERT_NE(::gmtime_r(&noon, &tm), nullptr) << days;
            int year = 0, month = 0, day = 0;
            CivilFromDays(days, year, month, day);
            const int64_t wantYear = int64_t(tm.tm_year) + 1900;
            if (year != wantYear || month != tm.tm_mon + 1 || day != tm.tm_mday) {
                FAIL() << "day " << days << ": " << year << "-" << month << "-" << day << ", the C library says "
                       << wantYear << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
            }
            ASSERT_EQ(DaysFromCivil(wantYear, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday)), days);
            ++checked;
        }
    }
    EXPECT_GT(checked, 49000u);
}

// The watch on a chain of folders: every entry that comes or goes in a watched folder, a
// missing folder that appears and a watched one that goes are changes, each seen once.
TEST(PlatformDirectoryWatch, SeesEntriesComeAndGoAlongTheChain) {
    namespace fs = std::filesystem;
    vqtest::TempDir root;
    const fs::path dev = root.Path() / "dev", serial = dev / "serial", byPath = serial / "by-path";
    fs::create_directories(serial);
    const std::vector<std::string> chain = {dev.string(), serial.string(), byPath.string()};
    TDirectoryWatch watch;
    ASSERT_TRUE(watch.Start(chain)); // by-path is missing: its parent's events cover it
    EXPECT_TRUE(watch.Covered());
    EXPECT_FALSE(watch.Changed());
    const struct {
        const char* Name;
        bool Restart; // start the watch afresh first (a folder of the chain appeared)
        std::function<void()> Act;
    } steps[] = {
        {"missing folder appears", false, [&] { fs::create_directory(byPath); }},
        {"link added", true, [&] { fs::create_symlink("/dev/ttyUSB0", byPath / "a"); }},
        {"link renamed", false, [&] { fs::rename(byPath / "a", byPath / "b"); }},
        {"link removed", false, [&] { fs::remove(byPath / "b"); }},
        {"port node in the first folder", false, [&] { std::ofstream(dev / "ttyS0") << "x"; }},
        {"watched folder removed", false, [&] { fs::remove(byPath); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Name);
        if (s.Restart) {
            ASSERT_TRUE(watch.Start(chain));
            EXPECT_FALSE(watch.Changed());
        }
        s.Act();
        EXPECT_TRUE(watch.Changed());
        EXPECT_FALSE(watch.Changed()); // seen once
    }
    // A file inside a watched folder that is only written is no change of the listing.
    std::ofstream(dev / "ttyS0") << "more";
    EXPECT_FALSE(watch.Changed());
    watch.Stop();
    EXPECT_FALSE(watch.Covered());
    EXPECT_TRUE(watch.Changed()); // no watch: it cannot say, so it says changed
}

// A chain that cannot be covered leaves no watch: a missing first folder, or a member
// that is a plain file while the one before it is no watched folder.
TEST(PlatformDirectoryWatch, UncoveredChainLeavesNoWatch) {
    namespace fs = std::filesystem;
    vqtest::TempDir root;
    TDirectoryWatch watch;
    EXPECT_FALSE(watch.Start({(root.Path() / "dev").string(), (root.Path() / "dev/serial").string()}));
    EXPECT_FALSE(watch.Covered());
    EXPECT_TRUE(watch.Changed());
    EXPECT_FALSE(watch.Start({}));
    std::ofstream(root.Path() / "dev") << "x"; // no folder
    EXPECT_FALSE(watch.Start({(root.Path() / "dev").string()}));
    // Inside a watched folder a plain file where a folder is expected counts as missing.
    fs::create_directories(root.Path() / "d");
    std::ofstream(root.Path() / "d/serial") << "x";
    EXPECT_TRUE(watch.Start({(root.Path() / "d").string(), (root.Path() / "d/serial").string()}));
    EXPECT_FALSE(watch.Changed());
    fs::remove(root.Path() / "d/serial");
    EXPECT_TRUE(watch.Changed());
}
