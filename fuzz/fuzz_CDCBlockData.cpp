// Feeds arbitrary bytes to the CDC block header functions as a stream of blocks and
// checks what they claim against the bytes: a header judged valid never places its
// payload outside its data area, a block judged complete is really there, and a cut
// payload is exactly the bytes the header names. Aborts on the first broken promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/VQ_CDCBlockData.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "CDC block check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

uint32_t WordBE(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

std::string EncodeHeader(const TBlockData& h) {
    std::string out;
    for (uint32_t w : {h.Magic, h.Size, h.ByteCount, h.Offset, h.Flags, h.WritePtr, h.ReadPtr, h.Reserved})
        for (int i = 3; i >= 0; --i) out.push_back(char(uint8_t(w >> (8 * i))));
    return out;
}

void CheckHeader(std::string_view bytes) {
    TBlockData h;
    const int32_t res = ReadBlockHeader(bytes, h);
    if (bytes.size() < CBlockHeaderSize) {
        Check(res == 1 && h == TBlockData{}, "short input must give 1 and a zero header");
        Check(CheckBlockComplete(bytes) == 1, "short input is incomplete");
        return;
    }
    Check(res == (IsValidBlockHeader(h) ? 0 : -1), "ReadBlockHeader result");
    Check(h.Magic == WordBE(bytes, 0) && h.Size == WordBE(bytes, 4) && h.Reserved == WordBE(bytes, 28),
          "words are big-endian");
    Check(EncodeHeader(h) == bytes.substr(0, CBlockHeaderSize), "header round trip");

    const bool valid = res == 0;
    if (valid) {
        Check(h.Magic == CBlockMagic, "valid header with a wrong magic");
        Check(uint64_t(GetBlockOffset(h)) + h.ByteCount <= h.Size, "valid header places payload past its area");
    }
    Check(GetBlockOffset(h) <= h.Size - 1u, "masked offset");

    // Everything else must answer without touching anything.
    const uint8_t user = GetBlockUserID(h);
    Check(user >= 1 && user <= 4, "user id 1 to 4");
    const uint32_t ringMask = IsNewBlockLayout(h) ? 0x7FFFF : 0x1FFFF;
    Check(GetUserBufferAmount(h) <= ringMask, "buffer amount within the ring");
    Check((GetRepeatAddress(h) & ~0x300FFFFFu) == 0, "repeat address bits");
    (void)RepeatAddressMatches(h);
    uint32_t sel = 0;
    Check(GetChannelSelectionData(h, sel) == bool(h.Flags & CBlockFlagChannelSel), "channel selection bit");
    Check(BlockDataToHex(h).size() == 78, "hex text length");
    Check(BlockDataToStr(h).rfind("CDC ByteCount=", 0) == 0, "text form");

    // The payload cut from a separately read body.
    const std::string_view body = bytes.substr(CBlockHeaderSize);
    std::string_view payload;
    if (GetBlockPayload(h, body, payload)) {
        Check(valid, "payload of an invalid header");
        Check(payload.size() == h.ByteCount, "payload length");
        Check(payload.data() == body.data() + GetBlockOffset(h), "payload position");
    } else {
        Check(payload.empty(), "refused payload must be empty");
        Check(!valid || uint64_t(GetBlockOffset(h)) + h.ByteCount > body.size(), "payload refused needlessly");
    }

    const int32_t complete = CheckBlockComplete(bytes);
    Check(complete == (valid ? (bytes.size() >= GetBlockWireSize(h) ? 0 : 1) : -1), "CheckBlockComplete");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string stream(reinterpret_cast<const char*>(data), size);
    // Walk the input as a stream of blocks, as the network device does with its data.
    for (;;) {
        CheckHeader(stream);
        const std::string before = stream;
        const int32_t complete = CheckBlockComplete(stream);
        const std::string payload = ExtractBlockPayload(stream);
        if (complete != 0) {
            Check(payload.empty() && stream == before, "nothing may be cut from an incomplete block");
            break;
        }
        TBlockData h;
        ReadBlockHeader(before, h);
        const size_t wire = size_t(GetBlockWireSize(h));
        Check(stream == std::string_view(before).substr(wire), "the whole block is removed");
        Check(payload == std::string_view(before).substr(CBlockHeaderSize + GetBlockOffset(h), h.ByteCount),
              "payload bytes");
    }
    return 0;
}
