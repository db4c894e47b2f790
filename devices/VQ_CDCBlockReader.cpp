#include "devices/VQ_CDCBlockReader.h"

#include <algorithm>

namespace vq {

namespace {

constexpr std::string_view CBlockMagicBytes = "\xBF\xBF\xBF\xBF";

// Length of the longest end of text (at most three bytes) that begins the magic.
size_t PartialMagicAtEnd(std::string_view text) {
    for (size_t n = std::min(text.size(), CBlockMagicBytes.size() - 1); n > 0; --n)
        if (text.substr(text.size() - n) == CBlockMagicBytes.substr(0, n)) return n;
    return 0;
}

// text is a beginning of the magic (or the magic itself, or more).
bool BeginsLikeMagic(std::string_view text) {
    const size_t n = std::min(text.size(), CBlockMagicBytes.size());
    return text.substr(0, n) == CBlockMagicBytes.substr(0, n);
}

} // namespace

void TVQ_CDCBlockReader::Append(std::string_view bytes) {
    // Returned bytes go only here, so views handed out stay valid until now.
    FHeld.erase(0, FPos);
    FCutAt = FCutAt > FPos ? FCutAt - FPos : 0;
    FPos = 0;
    if (FFraming == cfPackets) {
        TBlockData h;
        if (FOpen && FLastShort && FCutAt == 0 && ReadBlockHeader(bytes, h) == 0) FCutAt = FHeld.size();
        FLastShort = bytes.size() < FPacket;
    }
    FHeld.append(bytes);
}

void TVQ_CDCBlockReader::Clear() {
    FHeld.clear();
    FPos = 0;
    FOpen = false;
    FOpenHeader = TBlockData{};
    FLastShort = false;
    FCutAt = 0;
}

std::string TVQ_CDCBlockReader::Drop() {
    std::string out(Held());
    Clear();
    return out;
}

TVQ_CDCBlockReader::TWait TVQ_CDCBlockReader::Waiting() const {
    if (FOpen) return cwBody;
    return Empty() ? cwNothing : cwHeader;
}

TVQ_CDCBlockReader::TStep TVQ_CDCBlockReader::Junk(TBlock& block, TJunk why, size_t n) {
    FLastJunk = why;
    block.Bytes = Held().substr(0, n);
    FPos += n;
    FOpen = false;
    return cbJunk;
}

TVQ_CDCBlockReader::TStep TVQ_CDCBlockReader::Next(TBlock& block) {
    block = TBlock{};
    if (Empty()) {
        // Packets: an open block with nothing of its body yet cannot happen (its header is held).
        FOpen = false;
        return cbNeedMore;
    }
    return FFraming == cfStream ? NextInStream(block) : NextInPackets(block);
}

TVQ_CDCBlockReader::TStep TVQ_CDCBlockReader::NextInStream(TBlock& block) {
    const std::string_view rest = Held();
    TBlockData h;
    const int32_t res = ReadBlockHeader(rest, h);
    if (res == 1 && !BeginsLikeMagic(rest)) {
        // Too short for a header and no start of one: junk up to a magic's beginning
        // (never all of rest: rest itself would begin like the magic).
        const size_t at = rest.find(CBlockMagicBytes);
        const size_t keep = at != std::string_view::npos ? rest.size() - at : PartialMagicAtEnd(rest);
        return Junk(block, cjNoHeader, rest.size() - keep);
    }
    if (res == 1) {
        FOpen = false;
        return cbNeedMore;
    }
    if (res != 0 || h.Size > FMaxBody) {
        // Not a header: skip to the next magic. A magic at the start of a bad header is
        // itself skipped, so the search always moves on; a part of a magic at the end
        // stays for the next bytes.
        const size_t from = rest.substr(0, CBlockMagicBytes.size()) == CBlockMagicBytes ? 1 : 0;
        size_t next = rest.find(CBlockMagicBytes, from);
        if (next == std::string_view::npos) next = rest.size() - PartialMagicAtEnd(rest.substr(from));
        next = std::max<size_t>(next, 1);
        const TStep step = Junk(block, res != 0 ? cjBadHeader : cjTooLarge, next);
        block.Header = h;
        return step;
    }
    const uint64_t wire = GetBlockWireSize(h);
    if (rest.size() < wire) {
        FOpen = true;
        FOpenHeader = h;
        return cbNeedMore;
    }
    FOpen = false;
    block.Header = h;
    block.Bytes = rest.substr(0, size_t(wire));
    FPos += size_t(wire);
    return cbBlock;
}

TVQ_CDCBlockReader::TStep TVQ_CDCBlockReader::NextInPackets(TBlock& block) {
    if (FCutAt != 0) {
        // The open block ends where the header read behind its short read begins.
        const TBlockData h = FOpenHeader;
        const TStep step = Junk(block, cjCut, FCutAt - FPos);
        FCutAt = 0;
        block.Header = h;
        return step;
    }
    const std::string_view rest = Held();
    if (!FOpen) {
        TBlockData h;
        const int32_t res = ReadBlockHeader(rest, h);
        if (res == 1) return Junk(block, cjNoHeader, rest.size());
        if (res != 0 || h.Size > FMaxBody) {
            const TStep step = Junk(block, res != 0 ? cjBadHeader : cjTooLarge, rest.size());
            block.Header = h;
            return step;
        }
        FOpen = true;
        FOpenHeader = h;
    }
    const uint64_t wire = GetBlockWireSize(FOpenHeader);
    if (rest.size() < wire) return cbNeedMore;
    const TBlockData h = FOpenHeader;
    if (rest.size() > wire) {
        const TStep step = Junk(block, cjOverlong, rest.size());
        block.Header = h;
        return step;
    }
    FOpen = false;
    block.Header = h;
    block.Bytes = rest;
    FPos += rest.size();
    return cbBlock;
}

} // namespace vq
