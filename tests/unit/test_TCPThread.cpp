// The one-shot worker: its four log lines and their threads, the owner that joins it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "network/TCPThread.h"
#include "platform/Event.h"
#include "platform/Thread.h"

using namespace vq;
using vq::platform::CurrentThreadId;
using vq::platform::TEvent;
using vq::platform::TWaitResult;
using vqtest::LogCapture;

namespace {

struct LogLine {
    std::string Thread; // columns 13 to 20: the writer's id, blank when it wrote the line before
    std::string Message;
};

// The lines written since mark, split into their thread column and message.
std::vector<LogLine> LinesSince(const LogCapture& log, size_t mark) {
    // Windows line endings are trimmed before the length check, and lines shorter than 22
    // characters are skipped so the substr calls below stay in range.
    std::vector<LogLine> lines;
    std::istringstream in(log.Since(mark));
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.size() < 22) continue;
        lines.push_back({l.substr(13, 8), l.substr(22)});
    }
    return lines;
}

// Formats an id the way the log's thread column shows it, as eight zero-padded uppercase hex
// digits; for example 0x1A2B becomes "00001A2B". The buffer holds those eight digits plus the
// terminator.
std::string Hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

} // namespace

TEST(TCPThread, LogsItsStartAndOutcomeFromTheRightThreads) {
    struct Case {
        const char* suffix;
        bool result;
        const char* outcome;
    } cases[] = {
        {"", true, ".Execute -> ok"},
        {"", false, "ERROR: TTCPThread.Execute failed"},
        {"(ReadHardFeature)", true, ".Execute -> ok"},
        {"(ReadHardFeature)", false, "ERROR: TTCPThread(ReadHardFeature).Execute failed"},
    };
    LogCapture log;
    for (const Case& k : cases) {
        const std::string name = std::string("TTCPThread") + k.suffix;
        // One capture is shared by all four cases, so each case reads only the lines written after
        // its own mark.
        const size_t mark = log.Mark();
        // Written on the worker thread and read here after the join, so it is atomic.
        std::atomic<uint32_t> worker{0};
        {
            // The owner lives only inside this block so that its destruction ends the worker
            // before the lines are read; reading earlier could find fewer than four lines.
            TTCPThreadOwner owner;
            ASSERT_TRUE(owner.Run(
                log.Index(),
                [&] {
                    worker = CurrentThreadId();
                    return k.result;
                },
                k.suffix));
        } // the owner joins the worker
        const std::vector<LogLine> lines = LinesSince(log, mark);
        ASSERT_EQ(lines.size(), 4u) << name;
        // Outcomes starting with '.' get the thread name in front. For example, suffix
        // "(ReadHardFeature)" with ".Execute -> ok" gives "TTCPThread(ReadHardFeature).Execute ->
        // ok". Error outcomes are already complete.
        const std::string outcome = k.outcome[0] == '.' ? name + k.outcome : k.outcome;
        EXPECT_EQ(lines[0].Message, name + ".Created");
        EXPECT_EQ(lines[1].Message, name + ".Execute");
        EXPECT_EQ(lines[2].Message, outcome);
        EXPECT_EQ(lines[3].Message, name + ".Execute END");
        // The first line comes from the creating thread, the other three from the worker.
        EXPECT_NE(lines[0].Thread, Hex8(worker.load()));
        // This proves the method ran on a separate thread, which is what gives the comparison
        // above its meaning.
        EXPECT_NE(worker.load(), CurrentThreadId());
        EXPECT_EQ(lines[1].Thread, Hex8(worker.load()));
        // A blank thread column is expected because the worker already wrote the previous line.
        EXPECT_EQ(lines[2].Thread, "        ");
        EXPECT_EQ(lines[3].Thread, "        ");
    }
}

TEST(TCPThread, AnExceptionFromTheMethodEndsTheWorkerWithoutItsLastLines) {
    LogCapture log;
    const size_t mark = log.Mark();
    TTCPThreadOwner owner;
    ASSERT_TRUE(owner.Run(log.Index(), []() -> bool { throw std::runtime_error("method failed"); }));
    // Waiting first ensures the thrown exception has finished the worker before the count and the
    // log are checked.
    owner.WaitAll();
    EXPECT_EQ(owner.Running(), 0u);
    const std::vector<LogLine> lines = LinesSince(log, mark);
    // Neither an outcome line nor an END line is written when the method throws.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Message, "TTCPThread.Created");
    EXPECT_EQ(lines[1].Message, "TTCPThread.Execute");
    // The owner still takes new work afterwards.
    ASSERT_TRUE(owner.Run(log.Index(), [] { return true; }));
    owner.WaitAll();
    // Only the second run can have written END, because the throwing run wrote none.
    EXPECT_EQ(log.CountOf("TTCPThread.Execute END"), 1u);
}

TEST(TCPThreadOwner, RefusesAWorkerWithoutMethod) {
    LogCapture log;
    const size_t mark = log.Mark();
    TTCPThreadOwner owner;
    // A null method is refused before any thread is created, so nothing is logged.
    EXPECT_FALSE(owner.Run(log.Index(), nullptr));
    EXPECT_EQ(log.Since(mark), "");
}

TEST(TCPThreadOwner, DestructionWaitsForRunningMethods) {
    // The methods work on an object that is freed right after the owner: the owner's
    // destruction must come after every method has returned.
    struct Worked {
        std::atomic<int> Done{0};
    };
    LogCapture log;
    auto worked = std::make_unique<Worked>();
    auto owner = std::make_unique<TTCPThreadOwner>();
    TEvent gate(true);
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(owner->Run(log.Index(), [&, w = worked.get()] {
            ++started;
            // Each method blocks here until the test sets the gate, which keeps all three running
            // while the owner is destroyed.
            gate.WaitFor(60000);
            ++w->Done;
            return true;
        }));
    }
    // All three must be inside their methods before Running is checked and before destruction
    // begins.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return started.load() == 3; }));
    EXPECT_EQ(owner->Running(), 3u);
    std::atomic<int> doneAtDestruction{-1};
    // The reset runs on another thread because destruction blocks until the methods return, and
    // those methods can only return after this thread sets the gate.
    vq::platform::TFunctionThread destroyer([&](vq::platform::TThread&) {
        owner.reset();
        // This is read only after reset returns, so the value 3 shows that every method finished
        // before the owner's destruction completed.
        doneAtDestruction = worked->Done.load();
    });
    ASSERT_TRUE(destroyer.Start());
    gate.Set();
    destroyer.WaitFor();
    EXPECT_EQ(doneAtDestruction.load(), 3);
    // Freed only after the owner, which is the order the methods rely on.
    worked.reset();
    EXPECT_EQ(log.CountOf(".Execute END"), 3u);
}

TEST(TCPThreadOwner, JoinsFinishedWorkersAndLetsAWorkerStartAnother) {
    LogCapture log;
    TTCPThreadOwner owner;
    std::atomic<int> runs{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(owner.Run(log.Index(), [&] {
            ++runs;
            return true;
        }));
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return runs.load() == 20; }));
    // Running drops to 0 without any call to WaitAll, which shows that finished workers are
    // collected by the owner itself.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return owner.Running() == 0; }));
    // A worker that chains a second one and waits for the others does not wait for itself.
    std::atomic<bool> chained{false};
    ASSERT_TRUE(owner.Run(
        log.Index(),
        [&] {
            const bool ok = owner.Run(
                log.Index(),
                [&] {
                    chained = true;
                    return true;
                },
                "(Second)");
            // This waits for "(Second)"; it must not wait on the worker it is called from, or it
            // would deadlock.
            owner.WaitAll();
            // "(First)" logs "-> ok" only if the nested Run was accepted.
            return ok;
        },
        "(First)"));
    owner.WaitAll();
    EXPECT_TRUE(chained.load());
    EXPECT_TRUE(log.Contains("TTCPThread(First).Execute -> ok"));
    EXPECT_TRUE(log.Contains("TTCPThread(Second).Execute -> ok"));
}
