// Feeds arbitrary bytes, cut into reads the input chooses, to the CDC block reader that
// the USB thread and the network stream share, and checks what it promises:
// - every step returns a block, drops at least one byte, or waits; the steps after a read
//   are at most one more than the bytes held;
// - a block is a whole valid header with its Size bytes, within the cap;
// - the blocks, the dropped bytes and the held bytes are the input, in order: nothing is
//   lost, repeated or invented;
// - the held bytes never exceed a header or a block within the cap;
// - in a stream, the blocks, the dropped bytes and the held bytes do not depend on the
//   split;
// - in transfers, a block is cut (dropped unfinished) only when the read before was
//   shorter than a packet and the read behind begins a valid block header.
// Aborts on the first broken promise; crashes and out-of-bounds reads are the
// sanitizers' part.
//
// Input: byte 0 holds switches (bit 0: transfers as the USB thread reads them, else a
// stream; bit 1: a cap of 96 bytes instead of the transport's). Then reads: one length
// byte (1 + value mod 64; in transfers bit 7 set: the read follows a silence that gave up
// the block being completed, bit 6 set: a zero-length packet comes before the read), then
// that many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_CDCBlockReader.h"

using namespace vq;

namespace {

using R = TVQ_CDCBlockReader;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "CDC block reader check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

struct Run {
    Run(R::TFraming framing, uint32_t cap) : Reader(framing, cap) {}
    R Reader;
    std::string Appended; // every byte given to the reader
    std::string Out; // every byte it gave back (blocks, junk, dropped), in order
    std::vector<std::string> Blocks;
    size_t JunkBytes = 0;
    bool LastShort = false; // transfers: the last read was shorter than a packet

    void Read(std::string_view bytes, bool giveUp) {
        if (giveUp && Reader.Waiting() == R::cwBody) Out += Reader.Drop();
        const bool afterShort = LastShort;
        LastShort = bytes.size() < 64;
        Reader.Append(bytes);
        Appended.append(bytes);
        const size_t held = Reader.Held().size();
        size_t steps = 0;
        R::TBlock b;
        for (R::TStep s; (s = Reader.Next(b)) != R::cbNeedMore;) {
            Check(++steps <= held + 1, "steps without progress");
            if (s == R::cbJunk) {
                Check(!b.Bytes.empty(), "a junk step dropped nothing");
                JunkBytes += b.Bytes.size();
                if (Reader.LastJunk() == R::cjCut) {
                    TBlockData next;
                    Check(afterShort && ReadBlockHeader(Reader.Held(), next) == 0 &&
                              Reader.Held().size() == bytes.size(),
                          "a block cut but not by a short read with a header behind");
                }
            } else {
                TBlockData h;
                Check(ReadBlockHeader(b.Bytes, h) == 0, "a block without a valid header");
                Check(h == b.Header, "the header given is not the block's");
                Check(h.Size <= Reader.MaxBody(), "a block past the cap");
                Check(b.Bytes.size() == GetBlockWireSize(h), "a block of the wrong length");
                std::string_view payload;
                Check(GetBlockPayload(h, b.Body(), payload), "a block whose payload cannot be cut");
                Blocks.emplace_back(b.Bytes);
            }
            Out.append(b.Bytes);
        }
        const std::string_view rest = Reader.Held();
        Check(Out.size() + rest.size() == Appended.size(), "bytes lost or invented");
        Check(std::string_view(Appended).substr(0, Out.size()) == Out, "bytes given back out of order");
        Check(std::string_view(Appended).substr(Out.size()) == rest, "held bytes are not the input's rest");
        switch (Reader.Waiting()) {
            case R::cwNothing: Check(rest.empty(), "bytes held while waiting for nothing"); break;
            case R::cwHeader: Check(rest.size() < CBlockHeaderSize, "more than a header held"); break;
            case R::cwBody:
                Check(rest.size() < GetBlockWireSize(Reader.OpenHeader()), "a whole block held");
                Check(Reader.OpenHeader().Size <= Reader.MaxBody(), "waiting for a block past the cap");
                break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t switches = data[0];
    const R::TFraming framing = (switches & 1) ? R::cfPackets : R::cfStream;
    const uint32_t cap = (switches & 2) ? 96 : framing == R::cfPackets ? 960 : 0x80000;

    Run split(framing, cap);
    for (size_t pos = 1; pos < size;) {
        const uint8_t head = data[pos++];
        const size_t len = std::min<size_t>(1 + head % 64, size - pos);
        if (framing == R::cfPackets && (head & 0x40)) split.Read({}, false);
        split.Read(std::string_view(reinterpret_cast<const char*>(data + pos), len),
                   framing == R::cfPackets && (head & 0x80));
        pos += len;
    }

    if (framing == R::cfStream) {
        Run once(framing, cap);
        once.Read(split.Appended, false);
        Check(once.Blocks == split.Blocks, "blocks depend on the split");
        Check(once.JunkBytes == split.JunkBytes, "dropped bytes depend on the split");
        Check(once.Reader.Held() == split.Reader.Held(), "held bytes depend on the split");
    }
    return 0;
}
