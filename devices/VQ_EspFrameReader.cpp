/*
 * Frames are cut out of a growing byte buffer one step at a time. Next tests the held bytes in a
 * fixed order: the magic prefix, then the header, then the whole frame, then the checksum. Any
 * bytes it drops are handed back as junk. Two helpers support this: a byte-sum test, and a search
 * for a magic that has only begun at the end of the buffer. The per-kind checksum runs in FSums
 * are kept between calls until Restart. The classification of a finished frame and the extraction
 * of the feature word do not depend on the reader's state.
 */
#include "devices/VQ_EspFrameReader.h"

#include <algorithm>

namespace vq {

namespace {

constexpr std::string_view CMagic = TTransmitReport::CMagic;

// Length of the longest end of text (at most 3 bytes) that begins the magic.
size_t StartedMagicAtEnd(std::string_view text) {
    // The search starts at the longest length, so the longest match wins. It stops one byte short
    // of the whole magic, because a whole magic is found with find. For example, text ending "xZU"
    // returns 2.
    for (size_t n = std::min(text.size(), CMagic.size() - 1); n > 0; --n)
        if (text.substr(text.size() - n) == CMagic.substr(0, n)) return n;
    return 0;
}

// For example, the bytes 0x10 and 0xF0 sum to 0x100 and add up.
bool AddsUp(std::string_view frame) {
    unsigned sum = 0;
    for (char c : frame) sum += uint8_t(c);
    return (sum & 0xFF) == 0;
}

} // namespace

size_t TVQ_EspFrameReader::Missing() const {
    // For example, with 10 bytes held, 6 more complete the header.
    if (FHeld.size() < TTransmitReport::HeaderSize) return TTransmitReport::HeaderSize - FHeld.size();
    TTransmitReport h;
    if (!h.FromBytes(FHeld, true)) return 1; // junk: the next step drops it
    const size_t size = h.FrameSize();
    // When the whole frame is already held, 1 is returned, because a call to Next can take a step
    // at once.
    return FHeld.size() < size ? size - FHeld.size() : 1;
}

TVQ_EspFrameReader::TStep TVQ_EspFrameReader::Next(std::string& out, TTransmitReport& frame) {
    out.clear();
    if (FHeld.empty()) return esNeedMore;
    // The lambda keeps the first four held bytes before erasing any. Every call passes n of at
    // least 1.
    auto junk = [&](size_t n, TJunk why) {
        FLastJunk = why;
        FLastJunkStart.assign(FHeld, 0, std::min<size_t>(4, FHeld.size()));
        out.assign(FHeld, 0, n);
        FHeld.erase(0, n);
        return esJunk;
    };
    const std::string_view held(FHeld);
    // Only as many bytes as are held are compared, so a held "ZU" passes this test and then waits
    // for more bytes.
    if (held.substr(0, std::min(held.size(), CMagic.size())) !=
        CMagic.substr(0, std::min(held.size(), CMagic.size()))) {
        const size_t at = held.find(CMagic);
        if (at != std::string_view::npos) return junk(at, ejBeforeMagic);
        const size_t keep = StartedMagicAtEnd(held);
        // If the held bytes were all a started magic, they would have passed the prefix test. So
        // keep is smaller than size, and at least one byte is dropped.
        return junk(held.size() - keep, ejNoMagic);
    }
    if (held.size() < TTransmitReport::HeaderSize) return esNeedMore;
    TTransmitReport header;
    // Dropping a single byte lets the next call search for a magic from byte 1.
    if (!header.FromBytes(held, true)) return junk(1, ejTooManyValues);
    const size_t size = header.FrameSize();
    if (held.size() < size) return esNeedMore;
    const std::string_view bytes = held.substr(0, size);
    const bool addsUp = AddsUp(bytes);
    if (!addsUp) {
        // The next frame's magic, whole inside or begun in the last bytes: a frame cut
        // 1 to 3 bytes short ends with "Z", "ZU" or "ZUB" of the magic behind it.
        size_t inner = bytes.find(CMagic, 1);
        // When no magic lies inside or begins at the end, inner equals the frame size and the
        // frame is kept.
        if (inner == std::string_view::npos) inner = bytes.size() - StartedMagicAtEnd(bytes);
        if (inner < bytes.size()) return junk(inner, ejCutFrame);
    }
    frame = TTransmitReport{};
    frame.FromBytes(bytes);
    // The frames the report reader takes as reports, by kind: what a counter sums.
    const TSumKind kind = frame.IsDataReport()     ? skData
                          : frame.IsMessage()      ? skMessage
                          : frame.IsCounter100ms() ? skCounter
                          : frame.IsTypeBrace()    ? skHeartbeat
                                                   : skCount;
    if (kind != skCount) {
        TSumRecord& sums = FSums[kind];
        if (addsUp) {
            // Run stops at 8. The eighth frame in a row that adds up sets Shown, and Shown stays
            // set until Restart.
            if (sums.Run < CSumRun && ++sums.Run == CSumRun) sums.Shown = true;
        } else {
            sums.Run = 0;
            if (sums.Shown) return junk(size, ejBadSum);
        }
    }
    out.assign(bytes);
    FHeld.erase(0, size);
    return esFrame;
}

TEspFrameKind ClassifyEspFrame(const TTransmitReport& frame, bool awaited, int32_t firmware, bool opt7019) {
    // The order of the tests matters. An awaited 'q' frame from firmware 108 is the
    // hardware-feature answer, while the same frame from firmware 109 falls to Tools.
    const bool oldAnswer = frame.IsTypeQ() && awaited && firmware <= 108;
    if (oldAnswer) return opt7019 ? TEspFrameKind::HardFeatureAsReport : TEspFrameKind::HardFeatureTools;
    if (frame.IsTypeQorV()) return TEspFrameKind::Tools;
    // An NVS frame that is awaited falls through to the later rows.
    if (frame.IsNVS() && !frame.IsNVSLetterB() && !awaited) return TEspFrameKind::Tools;
    if (frame.IsTypeTilde()) return TEspFrameKind::Debug;
    if (frame.IsStatus255()) return TEspFrameKind::BufferCleared;
    if (frame.IsHardFeatureNVS()) return TEspFrameKind::HardFeatureNVS;
    return TEspFrameKind::Data;
}

uint32_t EspHardFeatureWord(std::string_view payload) {
    uint32_t h = 0;
    // For example, the payload bytes 01 02 give 0x0201.
    for (size_t i = 0; i < 4 && i < payload.size(); ++i) h |= uint32_t(uint8_t(payload[i])) << (8 * i);
    return h;
}

} // namespace vq
