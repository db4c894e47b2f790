// The ring of live lines meets a failed allocation while it grows: the ring stays as it
// was, every line it held reaches its reader unchanged, and only the line being added is
// lost (its Append throws).
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "network/VQ_TcpLiveRing.h"

using namespace vq;

namespace {

std::string LineText(int i) { return "line " + std::to_string(i); }

// The reader's lines from its position on, each without CR LF.
std::vector<std::string> CopyAll(TLiveRing& ring, TLiveReader& reader) {
    std::string out;
    ring.Copy(reader, UINT64_MAX, SIZE_MAX, out);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find("\r\n", pos);
        lines.push_back(out.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

} // namespace

TEST(TcpLiveRingOutOfMemory, AFailedGrowthKeepsEveryHeldLine) {
    // The ring's first 64 slots are full of a reader's unwritten lines, so the next line
    // grows it (the new array and 64 new slots). The growth fails at each of its
    // allocations in turn; afterwards the reader takes its lines first, or the next line
    // grows the ring first.
    struct TCase {
        long passing; // allocations of the growth that succeed before the failing one
        bool appendFirst;
    };
    const auto fill = [](TLiveRing& ring, TLiveReader& reader) {
        ring.Add(reader, SIZE_MAX);
        for (int i = 0; i < 64; ++i) ring.Append(LineText(i));
    };
    long growth = 0;
    {
        TLiveRing ring;
        TLiveReader reader;
        fill(ring, reader);
        vqtest::AllocCount count;
        ring.Append("grows");
        growth = count.Stop();
        ring.Remove(reader);
    }
    ASSERT_GT(growth, 64);
    std::vector<TCase> cases;
    for (const bool appendFirst : {false, true})
        for (long passing = 0; passing < growth; ++passing) cases.push_back({passing, appendFirst});
    for (const TCase& c : cases) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(c.passing) +
                     (c.appendFirst ? ", next line first" : ", reader first"));
        TLiveRing ring;
        TLiveReader reader;
        fill(ring, reader);
        std::vector<std::string> expected;
        for (int i = 0; i < 64; ++i) expected.push_back(LineText(i));
        ASSERT_EQ(ring.Slots(), 64u);

        vqtest::gOthersToPass.store(c.passing);
        vqtest::gOthersToFail.store(1);
        bool threw = false;
        try {
            ring.Append("lost");
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const long unused = vqtest::gOthersToFail.exchange(0);
        vqtest::gOthersToPass.store(0);
        ASSERT_EQ(unused, 0) << "no allocation failed";
        EXPECT_TRUE(threw);
        EXPECT_EQ(ring.Slots(), 64u) << "the ring as it was";
        EXPECT_EQ(ring.Size(), 64u);

        if (c.appendFirst) {
            ring.Append("after");
            expected.push_back("after");
            EXPECT_EQ(ring.Slots(), 128u);
            EXPECT_EQ(CopyAll(ring, reader), expected);
        } else {
            EXPECT_EQ(CopyAll(ring, reader), expected);
            ring.Done(reader);
            ring.Append("after");
            EXPECT_EQ(CopyAll(ring, reader), std::vector<std::string>{"after"});
        }
        ring.Remove(reader);
    }
}
