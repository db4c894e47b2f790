// The TCP log ring: order, the 10000-line limit and its overflow report, and a
// receiver thread filling it while the host drains it.
#include "api/VQ_TcpLogRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace vq;

TEST(TcpLogRing, FullRingDropsAndTheNextTakeSaysSo) {
    TVQ_TcpLogRing ring;
    std::string line = "old";
    EXPECT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "");
    for (size_t i = 0; i < TVQ_TcpLogRing::CCapacity; ++i) ASSERT_TRUE(ring.Push("L" + std::to_string(i)));
    EXPECT_FALSE(ring.Push("dropped"));
    EXPECT_EQ(ring.Take(line), VQ_Err_ReceiveBufferOverflow);
    EXPECT_EQ(line, "L0");
    EXPECT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "L1");
    EXPECT_TRUE(ring.Push("next"));
    // The drop is reported once; the kept lines come in order.
    for (size_t i = 2; i < TVQ_TcpLogRing::CCapacity; ++i) ASSERT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "L9999");
    EXPECT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "next");
}

TEST(TcpLogRing, EmptyRingAndClearForgetTheOverflow) {
    TVQ_TcpLogRing ring;
    for (size_t i = 0; i <= TVQ_TcpLogRing::CCapacity; ++i) ring.Push("x");
    ring.Clear();
    std::string line;
    EXPECT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "");
    ASSERT_TRUE(ring.Push("a"));
    EXPECT_EQ(ring.Take(line), VQ_No_Err);
    EXPECT_EQ(line, "a");
}

TEST(TcpLogRing, ReceiverAndHostAtOnce) {
    TVQ_TcpLogRing ring;
    constexpr int CLines = 20000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < CLines; ++i) ring.Push(std::to_string(i));
        done = true;
    });
    // Every line taken is newer than the one before; drops leave gaps only.
    int last = -1, taken = 0;
    std::string line;
    for (;;) {
        const bool finished = done.load();
        const TVQ_Result r = ring.Take(line);
        ASSERT_TRUE(r == VQ_No_Err || r == VQ_Err_ReceiveBufferOverflow);
        if (line.empty()) {
            if (finished) break; // the receiver is through and the ring is empty
            std::this_thread::yield();
            continue;
        }
        const int n = std::stoi(line);
        ASSERT_GT(n, last);
        last = n;
        ++taken;
    }
    receiver.join();
    EXPECT_GE(taken, int(TVQ_TcpLogRing::CCapacity));
}
