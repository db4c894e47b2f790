// The one reader of ESP transmit-report frames ("ZUB2", see VQ_TransmitReport) in the
// byte stream of a USB bulk pipe, a serial line or a network data connection. A
// transport only moves bytes into it (Append) and takes out, step by step, whole frames
// and the junk between them (Next); it decides what a step means for its own logs and
// recovery. The frame kinds (Classify) and the hardware-feature word live here too, so
// the three transports route a frame the same way.
//
// Resynchronisation: bytes that cannot begin a frame are junk; a started magic at the
// end of the held bytes ("Z", "ZU", "ZUB") is kept for the next bytes, so junk of any
// length costs only the junk. A header with more than 24 values at a magic drops that
// one byte and the search goes on. A whole frame whose bytes do not add up (a bad
// checksum) and that holds the magic again further in, whole or begun in its last 1 to 3
// bytes, is a frame cut by junk or a restart: the bytes before that magic are junk, so
// such a cut costs at most the frame it cut. A bad checksum without the magic inside is
// still a frame (the caller may say so in its log), with one exception:
//
// Counters whose frames add up. Some counters never fill in the checksum, or fill it in
// for some kinds of report frame only; for such a kind a frame that does not add up is a
// frame like any other. Each kind of report frame (measurements, messages, 100 ms counter
// frames, heartbeats) keeps its own record: once the counter's frames of a kind have
// added up CSumRun times in a row since the reader was started, the counter has shown
// that it sums that kind, and from then on, until Restart, a frame of that kind that does
// not add up is junk (ejBadSum), so a frame cut and followed by junk never reaches the
// host with invented values. Frames of other kinds between them neither break nor build
// a kind's run: a kind the counter does not sum keeps its frames, and keeps no other kind
// from being judged. A run of that length never comes by chance from a counter that does
// not sum a kind (each frame adds up by chance once in 256). Tools, NVS and debug frames
// are neither counted nor dropped.
//
// Every Next either returns a frame, returns junk (at least one byte), or needs more
// bytes: no livelock whatever the input. Held bytes never exceed what was appended and
// not yet returned; with appends of at most n bytes they stay below n + 208.
//
// Threads: none of its own; one reading thread owns an instance.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/VQ_TransmitReport.h"

namespace vq {

class TVQ_EspFrameReader {
public:
    enum TStep : uint8_t {
        esNeedMore, // nothing to return until more bytes arrive (Missing says how many at least)
        esFrame, // a whole frame: bytes and record given
        esJunk, // bytes that are no frame, dropped
    };
    // Why a junk step dropped its bytes.
    enum TJunk : uint8_t {
        ejNoMagic, // no magic in the held bytes (a started one at the end is kept)
        ejBeforeMagic, // the bytes before a magic
        ejTooManyValues, // a magic whose header says more than 24 values: its first byte
        ejCutFrame, // a frame with a bad checksum and the magic again inside (or begun at its end): up to it
        ejBadSum, // a report frame that does not add up, of a kind whose frames the counter
        // has shown it sums: the frame (its record given too)
    };
    // Report frames of one kind adding up in a row that show the counter sums that kind.
    static constexpr uint32_t CSumRun = 8;

    void Append(std::string_view bytes) { FHeld.append(bytes); }
    // Drops every held byte (a connection that is gone); what was learned of the
    // counter's checksums stays.
    void Clear() { FHeld.clear(); }
    // Drops every held byte and forgets the checksums: a new connection, which may bring
    // another counter.
    void Restart() {
        Clear();
        FSums = {};
    }
    const std::string& Held() const { return FHeld; }
    bool Empty() const { return FHeld.empty(); }
    // The bytes still missing before the next step can return a frame: the rest of a
    // header (16) or of the frame its header announces. At least 1 while a step needs more.
    size_t Missing() const;

    // One step; out and frame are filled for esFrame (frame) and esJunk (out only; frame
    // too for ejBadSum).
    TStep Next(std::string& out, TTransmitReport& frame);
    TJunk LastJunk() const { return FLastJunk; }
    // The first four held bytes when a junk step began (for "Magic missing found=" lines).
    const std::string& LastJunkStart() const { return FLastJunkStart; }

private:
    std::string FHeld;
    TJunk FLastJunk = ejNoMagic;
    std::string FLastJunkStart;
    // What the counter has shown of its checksums, per kind of report frame.
    struct TSumRecord {
        uint32_t Run = 0; // frames of the kind that added up in a row
        bool Shown = false; // the run reached CSumRun once
    };
    enum TSumKind : uint8_t { skData, skMessage, skCounter, skHeartbeat, skCount };
    std::array<TSumRecord, skCount> FSums{};
};

// What a whole frame is for the host, the first row that fits:
enum class TEspFrameKind : uint8_t {
    HardFeatureAsReport, // a 'q' frame of firmware up to 108 answering the hardware-feature
    // request while the host wants that answer as a report (option 7019)
    HardFeatureTools, // the same answer taken as the word only (no option 7019)
    Tools, // 'q' and 'v' replies, NVS records other than 'b' while no answer is awaited
    Debug, // '~': the stream debug log only
    BufferCleared, // status 255: the device dropped its buffer
    HardFeatureNVS, // the NVS answer 'i' 5 of newer firmware; a report only with option 7019
    Data, // everything else goes to the report reader
};

// awaited: the hardware-feature answer is expected; firmware: the device's firmware
// version (108 and lower answer with a 'q' frame); opt7019: the host wants the answer as
// a report. A hardware-feature NVS frame counts as the answer whether awaited or not.
TEspFrameKind ClassifyEspFrame(const TTransmitReport& frame, bool awaited, int32_t firmware, bool opt7019);
// The hardware-feature word: the first four payload bytes, least significant first
// (fewer bytes: the missing ones are 0).
uint32_t EspHardFeatureWord(std::string_view payload);

} // namespace vq
