// The network counter's data stream: the family is settled from the first bytes, CDC
// blocks and transmit reports reach the rings whatever the split of the chunks, bad
// bytes are skipped with progress, and the device's signals (buffer cleared, tools data,
// repeated blocks, hardware-feature word, channel selection) are followed.
#include "network/VQ_NetworkStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/App_Tools.h"
#include "core/CircularBuffer.h"
#include "devices/VQ_CDCBlockData.h"
#include "devices/VQ_TransmitReport.h"

using namespace vq;
using vqtest::CdcBlock;
using vqtest::EncodeCdcBlock;
using vqtest::EncodeTransmitFrame;
using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::TransmitFrame;

namespace {

// Fixture shared by the stream tests. Its members are built in declaration order, so the log
// exists before the device takes its index, and the device and the clock value exist before the
// stream is given them. Moving a member above one it uses would hand it an unbuilt object.
struct Rig {
    LogCapture log;
    ScriptedDevice device{{.LogIndex = log.Index()}};
    uint64_t now = 5000;
    int espPeers = 0;
    // The stream asks for the time through this lambda, so a test can change now between feeds. No
    // test here changes it, which is why every LastDataMs check expects 5000.
    TVQ_NetworkStream stream{device, "TVQ_NetworkDevice", [this] { return now; }};
    Rig() {
        // Counts how often the stream reports an ESP peer, so a test can check that three frames
        // give only one report.
        stream.SetOnEspPeer([this] { ++espPeers; });
    }
    // The reader first takes the buffer-cleared mark, then the bytes.
    std::string Received() {
        // The read drains the whole receive ring, so a later call returns only bytes fed after
        // this one.
        device.CheckBufferCleared();
        return device.ReceiveBuffer().ReadAnsiString(device.ReceiveBuffer().GetCount());
    }
    // Drains the tools ring the same way, with no buffer-cleared check.
    std::string Tools() { return device.ToolsBuffer().ReadAnsiString(device.ToolsBuffer().GetCount()); }
};

// Builds one 64-byte-area CDC block. Callers step readPtr by each payload's length so that
// successive blocks continue one another.
std::string Block(std::string payload, uint32_t flags = 0, uint32_t readPtr = 0x100) {
    return EncodeCdcBlock({.Size = 64, .Flags = flags, .WritePtr = 0x20000, .ReadPtr = readPtr, .Payload = payload});
}

} // namespace

TEST(NetworkStream, CdcStreamGivesTheSameBytesInEverySplit) {
    // The read pointers continue the stream: 8 bytes at 0x100 give 0x108, 3 more give 0x10B, and
    // the 5 tools bytes give 0x110.
    const std::string stream = Block(std::string("\x02\x70\x16\x00\x00\x00\x01\x03", 8), 0, 0x100) +
                               Block("abc", 0, 0x108) + Block("TOOLS", CBlockFlagToolsData, 0x10B) +
                               Block("xyz", 0, 0x110);
    for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        // cut2 is either cut1 itself, giving two pieces and one empty feed, or 37 bytes further on
        // modulo size+1, giving three pieces. For example, with size N and cut1 = N-10, cut2 is
        // (N+27)%(N+1) = 26, so a = 26 and b = N-10.
        for (size_t cut2 : {cut1, (cut1 + 37) % (stream.size() + 1)}) {
            const size_t a = std::min(cut1, cut2), b = std::max(cut1, cut2);
            Rig r;
            r.stream.Feed(std::string_view(stream).substr(0, a));
            r.stream.Feed(std::string_view(stream).substr(a, b - a));
            r.stream.Feed(std::string_view(stream).substr(b));
            ASSERT_EQ(r.device.PeerType(), ptColdfire) << a << "," << b;
            // The tools block's payload is missing here: it reaches only the tools ring.
            ASSERT_EQ(r.Received(), std::string("\x02\x70\x16\x00\x00\x00\x01\x03", 8) + "abcxyz") << a << "," << b;
            ASSERT_EQ(r.Tools(), "TOOLS") << a << "," << b;
            // Nothing is held back once the last block is complete, whatever the cuts.
            ASSERT_EQ(r.stream.RemainderSize(), 0u);
            EXPECT_EQ(r.device.GetCFUserID(), 2);
            EXPECT_EQ(r.stream.LastDataMs(), 5000u);
        }
    }
}

TEST(NetworkStream, TransmitReportsGiveTheSameFramesInEverySplit) {
    const std::string f1 = EncodeTransmitFrame({.UserID = 3, .Payload = std::string(16, 'a')});
    // A 'q' frame's prefixed text goes to the tools ring. The frames around it reach the receive
    // ring whole, headers included, as f1 + f3.
    const std::string f2 = EncodeTransmitFrame({.Type = 'q', .Payload = vqtest::PrefixedText("tool")});
    const std::string f3 = EncodeTransmitFrame({.UserID = 3, .Payload = std::string(8, 'b')});
    const std::string stream = f1 + f2 + f3;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Rig r;
        r.device.SetFirmwareVersionNumber(120);
        r.stream.Feed(std::string_view(stream).substr(0, cut));
        r.stream.Feed(std::string_view(stream).substr(cut));
        ASSERT_EQ(r.device.PeerType(), ptESP) << cut;
        ASSERT_EQ(r.Received(), f1 + f3) << cut;
        ASSERT_EQ(r.Tools(), "tool") << cut;
        EXPECT_EQ(r.espPeers, 1);
        EXPECT_EQ(r.device.GetCFUserID(), 3);
        EXPECT_TRUE(r.stream.SkipFirstVersionCmd());
    }
}

TEST(NetworkStream, AShortTailOfJunkAndAStartedMagicKeepsTheMagic) {
    // A chunk ends in fewer than four bytes: junk, then the first bytes of a frame's magic.
    const std::string first = EncodeTransmitFrame({.UserID = 1, .Payload = std::string(8, 'a')});
    const std::string second = EncodeTransmitFrame({.UserID = 1, .Payload = std::string(8, 'b')});
    // Junk of one or two bytes is followed by a magic prefix. The prefix is kept short enough that
    // junk and prefix together stay under four bytes: (1,1), (1,2) and (2,1).
    for (const std::string junk : {"\x01", "\x01\x02"}) {
        for (size_t started = 1; started + junk.size() < 4; ++started) {
            Rig r;
            r.stream.Feed(first);
            ASSERT_EQ(r.device.PeerType(), ptESP);
            r.stream.Feed(junk + second.substr(0, started));
            // The junk is dropped and only the started magic is held.
            EXPECT_EQ(r.stream.RemainderSize(), started) << junk.size() << "," << started;
            r.stream.Feed(second.substr(started));
            EXPECT_EQ(r.Received(), first + second) << junk.size() << "," << started;
            EXPECT_EQ(r.stream.RemainderSize(), 0u);
        }
    }
}

TEST(NetworkStream, JunkBeforeTheFirstHeaderIsDroppedAndAStartedMagicKept) {
    Rig r;
    // Ten bytes that hold no header are dropped at once. The family stays unknown.
    r.stream.Feed("0123456789");
    EXPECT_EQ(r.device.PeerType(), ptUnknown);
    EXPECT_EQ(r.stream.RemainderSize(), 0u);
    // The first 20 bytes of a header wait for the rest instead of being dropped.
    const std::string block = Block("abc");
    r.stream.Feed(block.substr(0, 20));
    EXPECT_EQ(r.stream.RemainderSize(), 20u);
    r.stream.Feed(block.substr(20));
    EXPECT_EQ(r.device.PeerType(), ptColdfire);
    EXPECT_EQ(r.Received(), "abc");
}

TEST(NetworkStream, BadCdcHeadersAreSkippedWithProgress) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Each bad case is followed by this good block, so reading "ok" with no remainder shows the
    // parser skipped past the bad bytes rather than stalling on them.
    const std::string good = Block("ok");
    const std::vector<Case> cases = {
        {"payload past its area", EncodeCdcBlock({.Size = 16, .ByteCount = 17, .Payload = "x"})},
        {"size beyond the cap", EncodeCdcBlock({.Size = 0xFFFFFFF0, .ByteCount = 4, .WithBody = false})},
        {"junk", std::string(40, 'j')},
    };
    for (const Case& c : cases) {
        Rig r;
        // The family is set beforehand rather than settled from the bad bytes.
        r.device.SetPeerType(ptColdfire);
        r.stream.Feed(c.bytes + good);
        EXPECT_EQ(r.Received(), "ok") << c.name;
        EXPECT_EQ(r.stream.RemainderSize(), 0u) << c.name;
        EXPECT_TRUE(r.log.Contains("CDC-Header-Block has bad format")) << c.name;
    }
}

TEST(NetworkStream, RepeatedBlockIsDroppedAndBufferClearedEndsTheIgnore) {
    Rig r;
    r.device.SetPeerType(ptColdfire);
    const std::string b = Block("one", 0, 0x200);
    // Both copies carry read pointer 0x200. The second copy is dropped and bit 0 of the error
    // flags is set.
    r.stream.Feed(b + b);
    EXPECT_EQ(r.Received(), "one");
    EXPECT_EQ(r.stream.ErrorFlags() & 1, 1);
    EXPECT_TRUE(r.log.Contains("### NetworkDevice: received same block -> ignore it"));
    r.stream.SetIgnoreData(true);
    // While the ignore flag is set, a block's payload is dropped.
    r.stream.Feed(Block("dropped", 0, 0x300));
    EXPECT_EQ(r.Received(), "");
    // A block flagged as buffer-cleared ends the ignore, and its own payload is kept.
    r.stream.Feed(Block("kept", CBlockFlagBufferCleared, 0x400));
    EXPECT_FALSE(r.stream.IgnoreData());
    EXPECT_EQ(r.Received(), "kept");
}

TEST(NetworkStream, BlockAfterAReopenIsCheckedForLostData) {
    Rig r;
    r.device.SetPeerType(ptColdfire);
    r.stream.Feed(Block("abcd", 0, 0x100));
    // The first block's read pointer, 0x100, is kept as the repeat address.
    EXPECT_EQ(r.device.RepeatAddr(), 0x100);
    r.Received();
    r.stream.SetReconnected(true);
    r.stream.Feed(Block("efgh", 0, 0x104)); // 0x100 + 4: fits
    EXPECT_EQ(r.Received(), "efgh");
    EXPECT_TRUE(r.log.Contains("### CDC-Header-Block fits"));
    r.stream.SetReconnected(true);
    // 0x200 is neither the repeat address 0x100 nor the continuation 0x108 after "efgh". The block
    // is reported as lost data and the reconnected flag is reset.
    r.stream.Feed(Block("gap!", 0, 0x200)); // neither fits nor repeats
    EXPECT_EQ(r.device.GetDeviceError(), VQ_Err_Reconnected);
    EXPECT_EQ(r.device.GetLastError(), "Data lost! Data transfer restarted");
    EXPECT_FALSE(r.stream.Reconnected());
}

TEST(NetworkStream, TransmitHeadersWithTooManyValuesAreJunk) {
    Rig r;
    r.device.SetPeerType(ptESP);
    std::string bad = EncodeTransmitFrame({.Payload = std::string(8, 'z')});
    // Byte 5 of the header is overwritten, turning the frame into junk.
    bad[5] = char(200); // more values than a frame can hold
    const std::string good = EncodeTransmitFrame({.Payload = std::string(8, 'g')});
    r.stream.Feed("abc" + bad + good);
    EXPECT_EQ(r.Received(), good);
    EXPECT_EQ(r.stream.RemainderSize(), 0u);
    // The log line shows the bytes found where a magic was expected, starting with the "abc" fed
    // first.
    EXPECT_TRUE(r.log.Contains("### NetworkDevice: TransmitReport Magic missing found=abcZ"));
}

TEST(NetworkStream, HardFeatureWordOfAnEspPeer) {
    for (bool opt7019 : {false, true}) {
        Rig r;
        r.device.SetOpt7019(opt7019);
        r.device.SetFirmwareVersionNumber(108);
        // The payload bytes 78 56 34 12 are read lowest first, giving 0x12345678.
        const std::string q = EncodeTransmitFrame({.Type = 'q', .Payload = vqtest::PrefixedText("\x78\x56\x34\x12")});
        r.stream.Feed(EncodeTransmitFrame({.Payload = std::string(8, 'd')}));
        // A first data frame leaves a hard-feature word pending.
        ASSERT_TRUE(r.stream.HardFeaturePending());
        r.Received();
        r.stream.Feed(q);
        if (opt7019) {
            // With opt7019 set, the 'q' frame is passed to the receive ring whole and the word
            // stays pending.
            EXPECT_EQ(r.Received(), q);
            EXPECT_TRUE(r.stream.HardFeaturePending());
        } else {
            EXPECT_EQ(r.device.HardFeature32(), 0x12345678u);
            EXPECT_FALSE(r.stream.HardFeaturePending());
            EXPECT_EQ(r.Tools(), "");
        }
    }
}

TEST(NetworkStream, Status255ClearsTheBufferAndTheIgnore) {
    Rig r;
    r.device.SetPeerType(ptESP);
    r.stream.Feed(EncodeTransmitFrame({.Payload = std::string(8, 'o')}));
    r.stream.SetIgnoreData(true);
    // The status frame with info 255 empties the receive ring, dropping the earlier 'o' frame, and
    // ends the ignore.
    r.stream.Feed(EncodeTransmitFrame({.Type = 's', .Info = 255}));
    EXPECT_FALSE(r.stream.IgnoreData());
    EXPECT_EQ(r.device.ReceiveBuffer().GetCount(), 0u);
    const std::string next = EncodeTransmitFrame({.Payload = std::string(8, 'n')});
    r.stream.Feed(next);
    EXPECT_EQ(r.Received(), next);
}

TEST(NetworkStream, ChannelSelectionBecomesAReportAtTheLastFrameEnd) {
    const std::string frame = BuildReport7021Frame(0x0A0B0C);
    // The channel value is shifted 8 bits up, so it sits above the channel-selection flag bits.
    const uint32_t flags = CBlockFlagChannelSel | (0x0A0B0Cu << 8);
    struct Case {
        const char* name;
        std::string before; // in the receive ring when the block comes
        std::string expected;
        bool overflow;
    };
    // Nearly fills the ring and ends in a frame end; the case expects an overflow.
    const std::string full = std::string(CCircularBufferSize - 4, 'x') + "\xBF";
    const std::vector<Case> cases = {
        {"empty ring", "", frame + "pay", false},
        {"behind a whole frame, before its unfinished successor",
         "f1\xBF"
         "ha",
         "f1\xBF" + frame + "ha" + "pay", false},
        {"ring full: cleared, then the report and the payload", full, frame + "pay", true},
    };
    for (const Case& c : cases) {
        Rig r;
        r.device.SetPeerType(ptColdfire);
        if (!c.before.empty()) {
            // These bytes go straight into the device's ring, as if already received before the
            // block.
            ASSERT_TRUE(r.device.Feed(c.before)) << c.name;
        }
        r.stream.Feed(Block("pay", flags));
        EXPECT_EQ(r.Received(), c.expected) << c.name;
        EXPECT_TRUE(r.log.Contains("### NetworkDevice ChannelSelectionData added: " + StrToHex(frame))) << c.name;
        // The overflow case also reports the ring as cleared. Its expected output holds only the
        // report and the payload.
        EXPECT_EQ(r.device.GetDeviceError(), c.overflow ? VQ_Err_ReceiveBufferOverflow : VQ_No_Err) << c.name;
        if (c.overflow) {
            EXPECT_EQ(r.device.GetLastError(), "NetworkDevice: Receive buffer overflow, buffer cleared");
        }
    }
}
