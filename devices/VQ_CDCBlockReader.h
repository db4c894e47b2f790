// The one reader of CDC blocks (32-byte header, then the data area, see VQ_CDCBlockData)
// in the bytes a Coldfire counter sends, used by the USB thread and by the network
// device's data stream. A transport only moves bytes into it (Append) and takes out, step
// by step, whole blocks and the bytes that are no block (Next); what a step means for its
// logs, its error state and the routing of the payload stays with the transport.
//
// Two framings:
// - Stream (a network data connection): blocks follow each other in any split of the
//   bytes. Bytes that cannot begin a header are junk up to the next magic; a started
//   magic at the end of the held bytes is kept. A header at a magic that is not valid, or
//   whose Size passes the cap, drops at least that magic's first byte and the search goes
//   on. A block ends after its Size bytes; what follows is the next block's.
// - Packets (USB bulk reads): each Append is one read, of one packet at most (a
//   zero-length packet is appended as an empty read), and a block begins at the start of
//   a read and ends with one. A read that cannot start a block (shorter than a header,
//   not a valid header, a Size above the cap) is dropped whole, and the next read is taken
//   as a header again; a read that runs past the block's end drops the block. A read
//   shorter than a packet (the device ended its transfer there) may still be followed by
//   the rest of the block: the header packet may be short, and so may a packet of the
//   body. So the read after a short one continues the open block, unless it begins a valid
//   block header: then the open block was cut, it is dropped alone (cjCut), and that read
//   begins the next block. Call Next until it needs more before the next read is
//   appended.
//
// Every Next either returns a block, returns junk (at least one byte), or needs more
// bytes: no livelock whatever the input. The held bytes never exceed what was appended
// and not yet returned; a block is never waited for past 32 + cap bytes.
//
// Threads: none of its own; one reading thread owns an instance.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/VQ_CDCBlockData.h"

namespace vq {

class TVQ_CDCBlockReader {
public:
    enum TFraming : uint8_t { cfStream, cfPackets };
    enum TStep : uint8_t {
        cbNeedMore, // nothing to return until more bytes arrive (Waiting says for what)
        cbBlock, // a whole valid block: header and wire bytes given
        cbJunk, // bytes that are no block, dropped (LastJunk says why)
    };
    // Why a junk step dropped its bytes.
    enum TJunk : uint8_t {
        cjNoHeader, // stream: fewer bytes than a header and no magic's start among them;
        // packets: a transfer shorter than a header
        cjBadHeader, // a header whose magic is wrong or whose payload lies outside its area
        cjTooLarge, // a valid header whose Size passes the cap
        cjOverlong, // packets: a transfer ran past the block's end (header given)
        cjCut, // packets: a block cut by a short read, the read behind it a valid header
        // (the cut block's header given)
    };
    // What a step that needs more bytes waits for.
    enum TWait : uint8_t {
        cwNothing, // no byte held
        cwHeader, // the rest of a started header (stream)
        cwBody, // the rest of a block whose header was taken
    };

    // One step's result. The views point into the reader and stay valid until the next
    // Append, Drop or Clear.
    struct TBlock {
        TBlockData Header; // block, cjBadHeader, cjTooLarge, cjOverlong; else zero
        std::string_view Bytes; // block: its 32 + Size wire bytes; junk: the dropped bytes
        std::string_view HeaderBytes() const { return Bytes.substr(0, CBlockHeaderSize); }
        // The data area after the header (a block's Size bytes).
        std::string_view Body() const { return Bytes.size() > CBlockHeaderSize ? Bytes.substr(CBlockHeaderSize) : ""; }
    };

    // maxBody: the largest Size taken as a block; packet: the size of a whole packet (packets).
    TVQ_CDCBlockReader(TFraming framing, uint32_t maxBody, uint32_t packet = 64)
        : FFraming(framing), FMaxBody(maxBody), FPacket(packet) {}

    void Append(std::string_view bytes);
    // One step; block is filled for cbBlock and cbJunk.
    TStep Next(TBlock& block);

    TJunk LastJunk() const { return FLastJunk; }
    TWait Waiting() const;
    // The bytes held for the next step (a started header or block).
    std::string_view Held() const { return std::string_view(FHeld).substr(FPos); }
    bool Empty() const { return FPos >= FHeld.size(); }
    // The header of the block whose rest is awaited (Waiting() == cwBody).
    const TBlockData& OpenHeader() const { return FOpenHeader; }
    // Gives up the block whose rest is awaited (a body that never arrives): its held bytes,
    // header first, which are dropped.
    std::string Drop();
    // Drops every held byte (a connection that is gone).
    void Clear();

    uint32_t MaxBody() const { return FMaxBody; }

private:
    TStep NextInStream(TBlock& block);
    TStep NextInPackets(TBlock& block);
    TStep Junk(TBlock& block, TJunk why, size_t n);

    const TFraming FFraming;
    const uint32_t FMaxBody;
    const uint32_t FPacket;
    std::string FHeld;
    size_t FPos = 0; // bytes of FHeld already returned
    bool FOpen = false; // a header was taken; its block is being completed
    TBlockData FOpenHeader;
    TJunk FLastJunk = cjNoHeader;
    bool FLastShort = false; // packets: the last read was shorter than a packet
    size_t FCutAt = 0; // packets: when not 0, the open block ends here in FHeld (cut)
};

} // namespace vq
