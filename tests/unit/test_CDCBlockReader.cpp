// The one reader of CDC blocks that the USB thread (transfers) and the network stream
// (a byte stream) feed: a block arrives whole whatever the split of its bytes, junk
// costs only itself, a header that is not one (wrong magic, payload outside its area,
// Size past the cap) is dropped with progress, a transfer that runs past its block or a
// body that never comes drops that block, and the headers it hands back tell a resumed
// stream from a repeated or lost one.
#include "devices/VQ_CDCBlockReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameEncoder.h"

using namespace vq;
using vqtest::CdcBlock;
using vqtest::EncodeCdcBlock;

namespace {

using R = TVQ_CDCBlockReader;

std::string Block(const std::string& payload, uint32_t readPtr = 0x100, uint32_t size = 64) {
    return EncodeCdcBlock({.Size = size, .WritePtr = 0x20000, .ReadPtr = readPtr, .Payload = payload});
}

// What the reader gave, step by step.
struct Result {
    std::vector<std::string> Blocks; // wire bytes
    std::vector<std::string> Payloads;
    std::vector<R::TJunk> Junk;
    size_t JunkBytes = 0;
};

void Drain(R& reader, Result& out) {
    R::TBlock b;
    for (R::TStep s; (s = reader.Next(b)) != R::cbNeedMore;) {
        if (s == R::cbBlock) {
            out.Blocks.emplace_back(b.Bytes);
            std::string_view p;
            EXPECT_TRUE(GetBlockPayload(b.Header, b.Body(), p));
            out.Payloads.emplace_back(p);
            EXPECT_EQ(b.HeaderBytes(), b.Bytes.substr(0, 32));
        } else {
            EXPECT_FALSE(b.Bytes.empty()) << "a junk step drops at least one byte";
            out.Junk.push_back(reader.LastJunk());
            out.JunkBytes += b.Bytes.size();
        }
    }
}

// Feeds the pieces (transfers, or chunks of a stream) one after the other.
Result Feed(R::TFraming framing, const std::vector<std::string>& pieces, uint32_t maxBody = 960) {
    R reader(framing, maxBody);
    Result out;
    for (const std::string& p : pieces) {
        reader.Append(p);
        Drain(reader, out);
    }
    return out;
}

} // namespace

TEST(CDCBlockReader, BlockSplitAtEveryByteAcrossTwoReads) {
    const std::string block = Block("abcdefgh", 0x100, 64);
    for (size_t cut = 0; cut <= block.size(); ++cut) {
        const std::vector<std::string> pieces = {block.substr(0, cut), block.substr(cut)};
        // A stream: every cut gives the block.
        const Result s = Feed(R::cfStream, pieces);
        EXPECT_EQ(s.Blocks, std::vector<std::string>{block}) << cut;
        EXPECT_EQ(s.JunkBytes, 0u) << cut;
        // Transfers: a first transfer shorter than a header is no block start; from a
        // whole header on, the second transfer completes the block.
        const Result p = Feed(R::cfPackets, pieces);
        if (cut == 0 || cut >= 32) {
            EXPECT_EQ(p.Payloads, std::vector<std::string>{"abcdefgh"}) << cut;
            EXPECT_EQ(p.JunkBytes, 0u) << cut;
        } else {
            EXPECT_TRUE(p.Blocks.empty()) << cut;
            EXPECT_EQ(p.JunkBytes, block.size()) << cut;
        }
    }
}

TEST(CDCBlockReader, JunkBeforeAHeaderCostsOnlyItselfInAStream) {
    for (size_t n = 0; n <= 40; ++n) {
        // Junk that ends like a magic's beginning tests the kept start too.
        std::string junk(n, '\x55');
        if (n >= 3) junk.replace(n - 3, 3, "\xBF\xBF\xBF");
        const std::string stream = Block("one", 0x100) + junk + Block("two", 0x103) + junk;
        for (size_t piece : {size_t(1), size_t(5), size_t(32), stream.size()}) {
            std::vector<std::string> pieces;
            for (size_t at = 0; at < stream.size(); at += piece) pieces.push_back(stream.substr(at, piece));
            const Result r = Feed(R::cfStream, pieces);
            EXPECT_EQ(r.Payloads, (std::vector<std::string>{"one", "two"})) << n << " " << piece;
            // The trailing junk's started magic is held, not yet dropped.
            EXPECT_EQ(r.JunkBytes, 2 * n - (n >= 3 ? 3 : 0)) << n << " " << piece;
        }
    }
}

TEST(CDCBlockReader, HeadersThatAreNoneAreDroppedWithTheirReason) {
    struct Case {
        const char* name;
        R::TFraming framing;
        std::vector<std::string> pieces;
        std::vector<R::TJunk> junk;
        size_t junkBytes;
    };
    const std::string good = Block("ok", 0x100, 32);
    const std::string wrongMagic = EncodeCdcBlock({.Magic = 0xBFBFBFBE, .Size = 32, .Payload = "x"});
    const std::string pastArea = EncodeCdcBlock({.Size = 16, .ByteCount = 17, .Payload = "x"});
    const std::string huge = EncodeCdcBlock({.Size = 2048, .Payload = "x"});
    const std::string shortJunk(20, 'j');
    const std::vector<Case> cases = {
        // A stream searches on from the byte after the bad header's magic.
        {"stream: wrong magic", R::cfStream, {wrongMagic + good}, {R::cjBadHeader}, wrongMagic.size()},
        {"stream: payload past its area", R::cfStream, {pastArea + good}, {R::cjBadHeader}, pastArea.size()},
        {"stream: Size past the cap", R::cfStream, {huge + good}, {R::cjTooLarge}, huge.size()},
        {"stream: short junk", R::cfStream, {shortJunk, good}, {R::cjNoHeader}, shortJunk.size()},
        // Transfers: a bad one is dropped whole, the next is a header again.
        {"packets: wrong magic", R::cfPackets, {wrongMagic, good}, {R::cjBadHeader}, wrongMagic.size()},
        {"packets: payload past its area", R::cfPackets, {pastArea, good}, {R::cjBadHeader}, pastArea.size()},
        {"packets: Size past the cap", R::cfPackets, {huge.substr(0, 64), good}, {R::cjTooLarge}, 64},
        {"packets: shorter than a header", R::cfPackets, {shortJunk, good}, {R::cjNoHeader}, shortJunk.size()},
        {"packets: a transfer past the block's end",
         R::cfPackets,
         {good + "xx", good},
         {R::cjOverlong},
         good.size() + 2},
    };
    for (const Case& c : cases) {
        const Result r = Feed(c.framing, c.pieces, 960);
        EXPECT_EQ(r.Payloads, std::vector<std::string>{"ok"}) << c.name;
        EXPECT_EQ(r.Junk, c.junk) << c.name;
        EXPECT_EQ(r.JunkBytes, c.junkBytes) << c.name;
    }
}

// USB reads of one packet each: a read shorter than a packet (an empty one is a
// zero-length packet) ends the device's transfer, but the block may go on in the next
// reads (a short header packet, a body as 64 + 17 + ...). The read after a short one
// continues the open block unless it begins a valid block header: then the open block is
// dropped alone (cjCut) and that read begins the next block. After a whole packet a read
// always continues the block.
TEST(CDCBlockReader, AShortPacketCutsItsBlockOnlyWhenAHeaderFollows) {
    const std::string a = Block("first", 0x100, 128); // 160 bytes on the wire
    const std::string b = Block("next", 0x105, 32); // one packet
    // Begins like a header, but its payload lies outside its area: no header.
    const std::string fake = EncodeCdcBlock({.Size = 16, .ByteCount = 17}).substr(0, 32);
    const std::string aFake = a.substr(0, 40) + fake + a.substr(72);
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> payloads;
        std::vector<R::TJunk> junk;
        size_t junkBytes;
    };
    const std::vector<Case> cases = {
        {"header packet of 40", {a.substr(0, 40), a.substr(40, 64), a.substr(104)}, {"first"}, {}, 0},
        {"header packet of 32", {a.substr(0, 32), a.substr(32, 64), a.substr(96)}, {"first"}, {}, 0},
        {"body as 64 + 17 + ...",
         {a.substr(0, 64), a.substr(64, 17), a.substr(81, 64), a.substr(145)},
         {"first"},
         {},
         0},
        {"zero-length packet inside", {a.substr(0, 64), a.substr(64, 64), "", a.substr(128)}, {"first"}, {}, 0},
        {"a magic after a short packet that is no header",
         {aFake.substr(0, 40), aFake.substr(40, 64), aFake.substr(104)},
         {"first"},
         {},
         0},
        {"header packet of 40, then a header", {a.substr(0, 40), b}, {"next"}, {R::cjCut}, 40},
        {"cut at 64 + 17, then a header", {a.substr(0, 64), a.substr(64, 17), b}, {"next"}, {R::cjCut}, 81},
        {"zero-length packet, then a header", {a.substr(0, 64), "", b}, {"next"}, {R::cjCut}, 64},
        {"cut twice", {a.substr(0, 40), a.substr(0, 63), b}, {"next"}, {R::cjCut, R::cjCut}, 103},
        // After a whole packet the header-like read continues the block, which it overruns.
        {"a header after a whole packet", {a.substr(0, 64), a.substr(64, 64), b, b}, {"next"}, {R::cjOverlong}, 192},
    };
    for (const Case& c : cases) {
        const Result r = Feed(R::cfPackets, c.reads, 960);
        EXPECT_EQ(r.Payloads, c.payloads) << c.name;
        EXPECT_EQ(r.Junk, c.junk) << c.name;
        EXPECT_EQ(r.JunkBytes, c.junkBytes) << c.name;
    }
    // A stream has no packets: an empty chunk is nothing.
    const Result s = Feed(R::cfStream, {a.substr(0, 40), "", a.substr(40)}, 960);
    EXPECT_EQ(s.Payloads, std::vector<std::string>{"first"});
}

TEST(CDCBlockReader, WaitsForARestAndGivesUpABodyThatNeverComes) {
    for (R::TFraming framing : {R::cfStream, R::cfPackets}) {
        R reader(framing, 960);
        R::TBlock b;
        EXPECT_EQ(reader.Next(b), R::cbNeedMore);
        EXPECT_EQ(reader.Waiting(), R::cwNothing);
        const std::string block = Block("abc", 0x100, 256);
        reader.Append(block.substr(0, 64));
        EXPECT_EQ(reader.Next(b), R::cbNeedMore);
        EXPECT_EQ(reader.Waiting(), R::cwBody);
        EXPECT_EQ(reader.OpenHeader().Size, 256u);
        // The transport gives up: the held bytes come back and nothing is left.
        EXPECT_EQ(reader.Drop(), block.substr(0, 64));
        EXPECT_TRUE(reader.Empty());
        EXPECT_EQ(reader.Waiting(), R::cwNothing);
        reader.Append(Block("next", 0x103));
        ASSERT_EQ(reader.Next(b), R::cbBlock);
        EXPECT_EQ(b.Bytes, Block("next", 0x103));
    }
    // A stream waits for the rest of a started header.
    R reader(R::cfStream, 960);
    R::TBlock b;
    reader.Append(Block("abc").substr(0, 20));
    EXPECT_EQ(reader.Next(b), R::cbNeedMore);
    EXPECT_EQ(reader.Waiting(), R::cwHeader);
    EXPECT_EQ(reader.Held().size(), 20u);
}

// The first block after a resume request, however its bytes arrive, is judged against
// the resume address the last block taken gave: it continues there, repeats the last
// block, or comes from another place.
TEST(CDCBlockReader, ResumeContinuesRepeatsOrIsLost) {
    struct Case {
        const char* name;
        uint32_t readPtr; // of the first block after the resume
        TBlockResume expected;
    };
    const std::string last = Block("abcd", 0x100);
    const uint32_t resume = GetRepeatAddress(TBlockData{.ReadPtr = 0x100});
    const std::vector<Case> cases = {
        {"continues", 0x104, TBlockResume::Continues}, // 0x100 + its 4 bytes
        {"repeated", 0x100, TBlockResume::Repeated}, // ends where the last one did
        {"lost", 0x300, TBlockResume::Lost},
    };
    for (const Case& c : cases) {
        const std::string next = Block("efgh", c.readPtr);
        for (R::TFraming framing : {R::cfStream, R::cfPackets}) {
            for (size_t cut : {size_t(32), size_t(40), next.size()}) {
                R reader(framing, 960);
                R::TBlock b;
                reader.Append(last);
                ASSERT_EQ(reader.Next(b), R::cbBlock);
                EXPECT_EQ(GetRepeatAddress(b.Header), resume);
                reader.Append(next.substr(0, cut));
                R::TStep s = reader.Next(b);
                if (s == R::cbNeedMore) {
                    reader.Append(next.substr(cut));
                    s = reader.Next(b);
                }
                ASSERT_EQ(s, R::cbBlock) << c.name;
                EXPECT_EQ(CheckBlockResume(b.Header, resume), c.expected) << c.name << " " << cut;
            }
        }
    }
}

TEST(CDCBlockReader, ClearDropsTheBytesOfAConnectionThatIsGone) {
    R reader(R::cfStream, 960);
    const std::string block = Block("abc");
    reader.Append(block.substr(0, 50));
    reader.Clear();
    EXPECT_TRUE(reader.Empty());
    reader.Append(Block("new"));
    R::TBlock b;
    ASSERT_EQ(reader.Next(b), R::cbBlock);
    std::string_view p;
    ASSERT_TRUE(GetBlockPayload(b.Header, b.Body(), p));
    EXPECT_EQ(p, "new");
}
