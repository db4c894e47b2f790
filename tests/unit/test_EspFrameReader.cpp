// The one reader of ESP transmit frames that every transport feeds: junk is dropped and
// a started magic kept, so junk costs only itself whatever its length and whatever the
// pieces the bytes come in; a header with too many values is junk; a frame cut by junk
// or a restart (its bytes do not add up and the magic comes again inside, whole or begun
// at its end) costs only itself.
#include "devices/VQ_EspFrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameEncoder.h"

using namespace vq;
using vqtest::EncodeTransmitFrame;

namespace {

std::string Frame(uint32_t k, size_t values = 1) {
    return EncodeTransmitFrame(
        {.Type = 'p', .Info = 0x7EFF, .BufferPtr = 0x100 + 8 * k, .Payload = std::string(8 * values, char('a' + k))});
}

// The frames and the junk bytes the reader gives for stream fed in pieces of piece bytes.
std::vector<std::string> Read(const std::string& stream, size_t piece, size_t* junk = nullptr) {
    TVQ_EspFrameReader reader;
    std::vector<std::string> frames;
    std::string out;
    TTransmitReport f;
    for (size_t at = 0; at < stream.size(); at += piece) {
        reader.Append(std::string_view(stream).substr(at, piece));
        for (TVQ_EspFrameReader::TStep s; (s = reader.Next(out, f)) != TVQ_EspFrameReader::esNeedMore;) {
            if (s == TVQ_EspFrameReader::esFrame) frames.push_back(out);
            else if (junk) *junk += out.size();
        }
        EXPECT_LT(reader.Held().size(), TTransmitReport::MaxFrameSize);
    }
    return frames;
}

} // namespace

TEST(EspFrameReader, JunkOfAnyLengthCostsOnlyItselfInEveryPiecing) {
    for (size_t values : {1u, 2u}) {
        for (size_t n = 0; n <= 40; ++n) {
            // Junk that ends like a magic's beginning tests the kept start too.
            std::string junk(n, '\x55');
            if (n >= 3) junk.replace(n - 3, 3, "ZUB");
            const std::string stream = Frame(0, values) + junk + Frame(1, values) + junk + Frame(2, values);
            for (size_t piece : {size_t(1), size_t(7), size_t(16), size_t(50), stream.size()}) {
                size_t dropped = 0;
                EXPECT_EQ(Read(stream, piece, &dropped),
                          (std::vector<std::string>{Frame(0, values), Frame(1, values), Frame(2, values)}))
                    << n << " " << piece;
                EXPECT_EQ(dropped, 2 * n) << n << " " << piece;
            }
        }
    }
}

TEST(EspFrameReader, AStreamStartingInsideAFrameLosesOnlyThatFrame) {
    const std::string whole = Frame(0, 3) + Frame(1) + Frame(2);
    for (size_t at = 1; at < Frame(0, 3).size(); ++at)
        EXPECT_EQ(Read(whole.substr(at), 13), (std::vector<std::string>{Frame(1), Frame(2)})) << at;
}

TEST(EspFrameReader, TooManyValuesAndCutFramesAreJunk) {
    std::string bad = Frame(0);
    bad[5] = char(25);
    EXPECT_EQ(Read(bad + Frame(1), 5), (std::vector<std::string>{Frame(1)}));
    // A frame broken off by junk: read to its length it takes in the next frame's magic,
    // its bytes do not add up, so the bytes up to that magic are junk.
    const std::string cut = Frame(0, 4).substr(0, 20) + "junk";
    EXPECT_EQ(Read(cut + Frame(1) + Frame(2), 9), (std::vector<std::string>{Frame(1), Frame(2)}));
    // A bad checksum without a magic inside is still a frame (the caller logs it).
    std::string sum = Frame(3);
    sum[15] = char(sum[15] + 1);
    EXPECT_EQ(Read(sum, 4), (std::vector<std::string>{sum}));
}

// A frame cut n bytes short, read to its length, takes in the first n bytes of the next
// frame's magic: 1 to 3 of them are a magic begun at its end, 4 a whole one inside. A
// 16-byte idle frame cut after 12 to 15 bytes is the same. Either way its bytes do not add
// up, the cut frame is junk, and the frame behind it is read. A header saying 25 values
// followed after 6 to 15 bytes by a frame: only its first byte may go, or that frame's
// magic would go with it. Read in single bytes, a step sees no byte behind the cut frame.
TEST(EspFrameReader, ACutFrameOrABadHeaderCostsOnlyItself) {
    struct Row {
        const char* Name;
        size_t N;
        std::string Cut;
    };
    std::vector<Row> rows;
    const std::string frame = Frame(5, 2);
    for (size_t n = 1; n <= 4; ++n) rows.push_back({"frame cut short", n, frame.substr(0, frame.size() - n)});
    const std::string idle = EncodeTransmitFrame({.Type = '}', .Info = 7, .BufferPtr = 0x1234});
    for (size_t n = 12; n <= 15; ++n) rows.push_back({"idle frame cut", n, idle.substr(0, n)});
    const std::string bad = EncodeTransmitFrame({.Type = 'p', .ValueCount = 25, .Info = 0x7EFF});
    for (size_t n : {6, 15}) rows.push_back({"header saying 25 values", n, bad.substr(0, n)});
    for (const Row& r : rows) {
        const std::string stream = Frame(0) + r.Cut + Frame(1) + Frame(2);
        for (size_t piece : {size_t(1), size_t(7), size_t(16), stream.size()}) {
            size_t dropped = 0;
            EXPECT_EQ(Read(stream, piece, &dropped), (std::vector<std::string>{Frame(0), Frame(1), Frame(2)}))
                << r.Name << " " << r.N << ", pieces of " << piece;
            EXPECT_EQ(dropped, r.Cut.size()) << r.Name << " " << r.N << ", pieces of " << piece;
        }
    }
}

TEST(EspFrameReader, FrameKinds) {
    TTransmitReport f;
    auto kind = [&](uint8_t type, uint16_t info, bool awaited, int32_t fw, bool opt) {
        f = TTransmitReport{};
        f.Type = type;
        f.Info = info;
        return ClassifyEspFrame(f, awaited, fw, opt);
    };
    const uint16_t answer = (5 << 8) | 'i';
    EXPECT_EQ(kind('q', 0, true, 108, true), TEspFrameKind::HardFeatureAsReport);
    EXPECT_EQ(kind('q', 0, true, 108, false), TEspFrameKind::HardFeatureTools);
    EXPECT_EQ(kind('q', 0, true, 109, false), TEspFrameKind::Tools);
    EXPECT_EQ(kind('v', 0, false, 120, false), TEspFrameKind::Tools);
    EXPECT_EQ(kind('x', answer, false, 120, false), TEspFrameKind::Tools);
    EXPECT_EQ(kind('x', answer, true, 120, false), TEspFrameKind::HardFeatureNVS);
    EXPECT_EQ(kind('x', 'b', false, 120, false), TEspFrameKind::Data);
    EXPECT_EQ(kind('~', 0, false, 120, false), TEspFrameKind::Debug);
    EXPECT_EQ(kind('s', 255, false, 120, false), TEspFrameKind::BufferCleared);
    EXPECT_EQ(kind(0x29, 0, true, 120, false), TEspFrameKind::Data);
    EXPECT_EQ(EspHardFeatureWord(std::string("\x78\x56\x34\x12\x99", 5)), 0x12345678u);
    EXPECT_EQ(EspHardFeatureWord("\x01"), 1u);
}

// Some counters never fill in the checksum, or fill it in for some kinds of report frame
// only, so a frame whose bytes do not add up is a frame like any other, until the
// counter's frames of its kind have added up CSumRun times in a row: from then on (until
// Restart, a new connection) a frame of that kind that does not add up is dropped, so a
// frame cut and followed by junk (no magic inside) never reaches the host. Each kind
// keeps its own run: measurements, messages, 100 ms counter frames and heartbeats; a
// frame of the kind that does not add up begins it anew, frames of other kinds neither
// break nor build it; tools, NVS and debug frames neither count nor are dropped. Clear
// (bytes of a connection that is gone) keeps what was learned.
TEST(EspFrameReader, AFrameThatDoesNotAddUpIsDroppedOnlyOnceTheCountersFramesOfItsKindAddedUp) {
    // A script: 'p' message, 'd' measurement, 'r' 100 ms counter frame, '}' heartbeat, 'q'
    // tools reply, '~' debug frame, each adding up, or in upper case ('P', 'D', 'R', 'H',
    // 'Q', 'T') not; 'c' Clear, 's' Restart. Digits repeat the next letter.
    struct Row {
        const char* Script;
        std::string Dropped; // the frames dropped, by their position among the frames
    };
    const std::vector<Row> rows = {
        {"7pPp", ""}, // one short of the run: passed on
        {"8pPp", "8"},
        {"8pPPP", "89A"}, // once shown, for good
        {"4pP4pP", ""},
        {"4pP8pP", "D"}, // D: position 13
        {"7dD", ""}, // each kind on its own boundary
        {"8dD", "8"},
        {"7rR", ""},
        {"8rR", "8"},
        {"7}H", ""},
        {"8}H", "8"},
        {"2d2r2}2pDRHP", ""}, // eight report frames, but two of each kind
        {"8d8r8}8pDRHP", "WXYZ"},
        {"3d3p2rD", ""}, // other kinds do not build a kind's run
        {"7p1dP", ""},
        {"4d4P4dD", "C"}, // nor break it: the messages pass, the measurement is dropped
        {"dPdPdPdPdPdPdPD", ""}, // messages that never add up between measurements that do
        {"dPdPdPdPdPdPdPdPD", "G"},
        {"8d4P4pD", "G"}, // measurements shown: messages that never add up still pass
        {"8pDdDP", "B"},
        {"8~P", ""}, // debug frames teach nothing
        {"8qP", ""}, // nor do tools replies
        {"8p8~8qTQP", "Q"}, // Q: position 26 (bad debug and tools frames pass)
        {"4p4~4pP", "C"}, // debug frames do not break the run
        {"8pcP", "8"}, // a connection gone: still learned
        {"8psP", ""}, // a new connection: learned anew
        {"8d8psDP", ""},
        {"8d8pcDP", "GH"},
    };
    for (const Row& r : rows) {
        for (size_t piece : {size_t(1), size_t(7), size_t(300)}) {
            TVQ_EspFrameReader reader;
            std::string dropped;
            size_t position = 0;
            size_t repeat = 0;
            std::string out;
            TTransmitReport f;
            for (const char* s = r.Script; *s; ++s) {
                const char c = *s;
                if (c >= '0' && c <= '9') {
                    repeat = size_t(c - '0');
                    continue;
                }
                for (size_t n = std::max<size_t>(repeat, 1); n > 0; --n) {
                    if (c == 'c' || c == 's') {
                        c == 'c' ? reader.Clear() : reader.Restart();
                        continue;
                    }
                    const char lower = char(std::tolower(c));
                    const uint8_t type = lower == 'p'   ? 'p'
                                         : lower == 'd' ? 0x29
                                         : lower == 'r' ? 'r'
                                         : lower == 'q' ? 'q'
                                         : lower == 't' ? '~'
                                         : c == '~'     ? '~'
                                                        : '}';
                    std::string frame = EncodeTransmitFrame(
                        {.Type = type, .Info = 100, .BufferPtr = uint32_t(8 * position), .Payload = "12345678"});
                    if (std::isupper(uint8_t(c))) frame[15] = char(frame[15] + 1);
                    for (size_t at = 0; at < frame.size(); at += piece) {
                        reader.Append(std::string_view(frame).substr(at, piece));
                        for (TVQ_EspFrameReader::TStep st;
                             (st = reader.Next(out, f)) != TVQ_EspFrameReader::esNeedMore;) {
                            ASSERT_EQ(out, frame) << r.Script;
                            if (st == TVQ_EspFrameReader::esJunk) {
                                EXPECT_EQ(reader.LastJunk(), TVQ_EspFrameReader::ejBadSum) << r.Script;
                                EXPECT_EQ(f.Type, type) << r.Script;
                                dropped += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[position];
                            }
                        }
                    }
                    ++position;
                }
                repeat = 0;
            }
            EXPECT_EQ(dropped, r.Dropped) << r.Script << ", pieces of " << piece;
        }
    }
}
