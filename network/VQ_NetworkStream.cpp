/*
 * Decodes a counter's data connection chunk by chunk. Feed joins the kept bytes with the new chunk
 * under FLock. It settles the peer family once through CheckPeer, then passes the bytes to
 * ProcessCDCBlocks for Coldfire or ProcessTransmitReports for ESP. Each of those loops over its
 * reader: every step yields a complete unit, junk to log, or a need for more bytes, which ends the
 * chunk. Complete units are checked for repeats, reconnects and buffer-cleared marks before their
 * bytes reach the receive or tools ring, while FLastDataMs and FErrorFlags tell the host thread
 * when data last came and whether a block was resent.
 */
#include "network/VQ_NetworkStream.h"

#include <algorithm>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_CDCBlockData.h"
#include "devices/VQ_EspFrameReader.h"
#include "devices/VQ_TransmitReport.h"

namespace vq {

namespace {

// Leading bytes of a CDC block header; CheckPeer compares a short tail against them to decide
// whether it may still grow into a header.
constexpr std::string_view CBlockMagicBytes = "\xBF\xBF\xBF\xBF";
// Written to the stream log whenever the receive ring is emptied, so the logged stream shows where
// bytes were dropped.
constexpr std::string_view CBufferClearedLine =
    "############################ BUFFER CLEARED ############################";
// Used both as the device error text and as the error log line when the receive ring refuses a
// write.
constexpr std::string_view COverflowText = "NetworkDevice: Receive buffer overflow, buffer cleared";

// text is a proper beginning of magic (or magic itself).
bool BeginsLike(std::string_view text, std::string_view magic) {
    // Compares only the shorter length, so a tail of 2 bytes matching the first 2 bytes of a
    // 4-byte magic counts; an empty text always matches.
    const size_t n = std::min(text.size(), magic.size());
    return text.substr(0, n) == magic.substr(0, n);
}

} // namespace

// clockMs is called without a check for each unit of data, so it must not be empty.
TVQ_NetworkStream::TVQ_NetworkStream(TVQ_BaseDevice& device, std::string logName, std::function<uint64_t()> clockMs)
    : FDevice(device), FLogName(std::move(logName)), FClockMs(std::move(clockMs)) {}

// Device lines go to the device's log index; the stream lines below (headers, hex frames, column
// headers) go to the next index.
void TVQ_NetworkStream::Log(std::string_view line) { LogWriteLn(FDevice.LogIndex, line); }
void TVQ_NetworkStream::LogErr(std::string_view line) { LogError(FDevice.LogIndex, line); }
void TVQ_NetworkStream::StreamLog(std::string_view line) { LogWriteLn(FDevice.LogIndex + 1, line); }
void TVQ_NetworkStream::StreamErr(std::string_view line) { LogError(FDevice.LogIndex + 1, line); }

// Empties all three holders together; the peer type stored on the device is left as it is.
void TVQ_NetworkStream::ClearRemainder() {
    platform::TLockGuard g(FLock);
    FRemainder.clear();
    FEsp.Restart();
    FCdc.Clear();
}

// Sums the bytes still waiting before the family is settled and in both readers.
size_t TVQ_NetworkStream::RemainderSize() const {
    platform::TLockGuard g(FLock);
    return FRemainder.size() + FEsp.Held().size() + FCdc.Held().size();
}

void TVQ_NetworkStream::Feed(std::string_view chunk) {
    platform::TLockGuard g(FLock);
    std::string data;
    // The swap leaves FRemainder empty, so it only holds bytes again if CheckPeer puts a tail
    // back.
    data.swap(FRemainder);
    // The total in the log adds the readers' held bytes, which the readers join with this chunk
    // themselves.
    if (!data.empty() || !FEsp.Empty() || !FCdc.Empty()) {
        data.append(chunk);
        Log(FLogName + ".ServerExecute: prepend remaining data, total length=" +
            IntStr(int64_t(data.size() + FEsp.Held().size() + FCdc.Held().size())));
    } else {
        data.assign(chunk);
    }
    // Runs only until the family is settled; it may drop junk from the front, or move everything
    // into FRemainder and leave data empty.
    if (FDevice.PeerType() == ptUnknown) CheckPeer(data);
    if (data.empty()) return;
    // A family settled by CheckPeer in this same call lets the rest of the chunk be decoded at
    // once; while the type is still unknown the bytes are not decoded.
    switch (FDevice.PeerType()) {
        case ptColdfire: ProcessCDCBlocks(data); break;
        case ptESP: ProcessTransmitReports(data); break;
        default: break;
    }
}

// Drops bytes from the front until they begin a CDC header or a transmit report. A
// beginning that may still become one (a part of a magic, a header not complete yet) is
// kept for the next chunk.
void TVQ_NetworkStream::CheckPeer(std::string& data) {
    // pos counts the bytes to drop. Example: two junk bytes followed by a full block header stop
    // the scan at pos 2, and the erase leaves data starting at the header.
    size_t pos = 0;
    while (pos < data.size()) {
        const std::string_view rest = std::string_view(data).substr(pos);
        TBlockData h;
        // A parsed header counts only with a size within CMaxNetBlockSize, so bytes that look like
        // a header with a huge size do not fix the family.
        if (ReadBlockHeader(rest, h) == 0 && h.Size <= CMaxNetBlockSize) {
            FDevice.SetPeerType(ptColdfire);
            if (FDevice.LowLevelLog()) Log(FLogName + ".CheckPeer: Coldfire");
            StreamLog(CBlockDataColumnHeader);
            break;
        }
        TTransmitReport t;
        if (t.FromBytes(rest, true)) {
            FDevice.SetPeerType(ptESP);
            if (FDevice.LowLevelLog()) Log(FLogName + ".CheckPeer: ESP");
            StreamLog(TTransmitReport::CColumnHeader);
            // The pending flag is set before FOnEspPeer starts the hardware-feature request, so an
            // answer arriving at once is classified as that answer.
            FSkipFirstVersionCmd.store(true, std::memory_order_release);
            FDevice.ReceiveBuffer().SetNoEOL();
            FHardFeaturePending.store(true, std::memory_order_release);
            if (FOnEspPeer) FOnEspPeer();
            break;
        }
        // A tail shorter than a header that matches the start of a magic cannot be judged yet and
        // waits whole for the next chunk.
        const bool mayBeCdc = rest.size() < CBlockHeaderSize && BeginsLike(rest, CBlockMagicBytes);
        const bool mayBeEsp = rest.size() < TTransmitReport::HeaderSize && BeginsLike(rest, TTransmitReport::CMagic);
        if (mayBeCdc || mayBeEsp) {
            // Copied before data.clear(), since rest views data's own bytes.
            FRemainder.assign(rest);
            data.clear();
            return;
        }
        if (FDevice.LowLevelLog()) Log(FLogName + ".CheckPeer: unknown=" + StrToHex(rest.substr(0, 32)));
        // Any byte that begins neither kind of unit clears the version-skip flag.
        FSkipFirstVersionCmd.store(false, std::memory_order_release);
        ++pos;
    }
    // Reached with pos at the start of the settled unit, or with every byte scanned as junk and so
    // all of them erased.
    data.erase(0, pos);
}

// The counter reports a cleared buffer: the ring is emptied, ignoring data ends, and the ring's
// received-data-ignored mark is set so readers learn bytes were dropped.
void TVQ_NetworkStream::BufferCleared() {
    FDevice.ReceiveBuffer().Clear();
    StreamErr(CBufferClearedLine);
    if (FIgnoreData.load(std::memory_order_acquire)) Log("### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
    FIgnoreData.store(false, std::memory_order_release);
    FDevice.ReceiveBuffer().SetReceivedDataIgnored();
}

// On a full ring the device error is set, the ring emptied and the bytes written again, so the
// newest bytes are kept at the cost of everything older.
void TVQ_NetworkStream::StoreData(std::string_view bytes) {
    if (bytes.empty()) return;
    TCircularBuffer& rx = FDevice.ReceiveBuffer();
    if (!rx.WriteString(bytes)) {
        FDevice.SetDeviceError(VQ_Err_ReceiveBufferOverflow, COverflowText);
        LogErr(COverflowText);
        rx.Clear();
        StreamErr(CBufferClearedLine);
        rx.WriteString(bytes);
    }
}

void TVQ_NetworkStream::StoreTools(std::string_view bytes) {
    if (!bytes.empty()) FDevice.ToolsBuffer().WriteString(bytes);
}

// Splits after each 0xBF byte, one stream log line per piece. Example: bytes 01 BF 02 give a line
// for 01 BF and one for 02.
void TVQ_NetworkStream::LogFrames(std::string_view payload) {
    size_t start = 0;
    while (start < payload.size()) {
        size_t end = payload.find('\xBF', start);
        end = end == std::string_view::npos ? payload.size() : end + 1;
        StreamLog(StrToHex(payload.substr(start, end - start)));
        start = end;
    }
}

// After a reopen: true when the block is to be dropped as one received before.
bool TVQ_NetworkStream::HandleReconnectedBlock(const TBlockData& h) {
    // r becomes the device's repeat address on every path except a repeated block.
    const uint32_t r = GetRepeatAddress(h);
    // exchange reads and clears the requested flag in one step; otherwise FReconnected is cleared,
    // so the reconnect check ends with this block.
    if (FRequestedReconnect.exchange(false)) {
        Log("### CDC-Header-Block after requested reconnect ");
    } else {
        FReconnected.store(false, std::memory_order_release);
        Log("### CDC-Header-Block after reconnect ");
    }
    // Compared with the repeat address from before the reopen: Continues takes the block, Repeated
    // drops it as delivered already, Lost falls through to report lost data.
    switch (CheckBlockResume(h, uint32_t(FDevice.RepeatAddr()))) {
        case TBlockResume::Continues:
            Log("### CDC-Header-Block fits");
            FDevice.SetRepeatAddr(int32_t(r));
            return false;
        case TBlockResume::Repeated: return true;
        case TBlockResume::Lost: break;
    }
    const std::string text =
        RepeatAddressMatches(h) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
    FDevice.SetDeviceError(VQ_Err_Reconnected, text);
    LogErr("### NetworkDevice after reconnect: " + text);
    FDevice.ReceiveBuffer().Clear();
    StreamErr(CBufferClearedLine);
    // The ignored-data mark is set here only when the block lacks the buffer-cleared mark; a block
    // carrying it reaches BufferCleared, which sets it there.
    if (!IsBlockBufferCleared(h)) FDevice.ReceiveBuffer().SetReceivedDataIgnored();
    FDevice.SetRepeatAddr(int32_t(r));
    // A block after lost data is still kept and stored.
    return false;
}

void TVQ_NetworkStream::ProcessCDCBlocks(std::string& data) {
    // All bytes move into the reader; the loop runs until it needs more.
    FCdc.Append(data);
    data.clear();
    TVQ_CDCBlockReader::TBlock block;
    for (;;) {
        const TVQ_CDCBlockReader::TStep step = FCdc.Next(block);
        // The held bytes stay in the reader for the next chunk; only the log line depends on
        // whether a header or a body is awaited.
        if (step == TVQ_CDCBlockReader::cbNeedMore) {
            const std::string_view rest = FCdc.Held();
            if (FCdc.Waiting() == TVQ_CDCBlockReader::cwHeader) {
                Log("### NetworkDevice: CDC-Header-Block too small, Length=" + IntStr(int64_t(rest.size())) +
                    " -> remaining data ###");
            } else if (FCdc.Waiting() == TVQ_CDCBlockReader::cwBody) {
                if (FDevice.LowLevelLog())
                    LogErr("### NetworkDevice: too less data received, Length=" + IntStr(int64_t(rest.size())) +
                           " -> remaining data: " + StrToHex(rest));
                else
                    LogErr("### NetworkDevice: too less data received, Length=" + IntStr(int64_t(rest.size())) +
                           " -> remaining data ###");
            }
            return;
        }
        // Junk is logged and the loop continues with the bytes after it.
        if (step == TVQ_CDCBlockReader::cbJunk) {
            const std::string removed = StrToHex(block.Bytes);
            if (FCdc.LastJunk() == TVQ_CDCBlockReader::cjNoHeader)
                LogErr("### NetworkDevice CDC-Header-Block has bad format: ignore=" + removed);
            else
                LogErr("### NetworkDevice CDC-Header-Block has bad format: ignore=" + removed +
                       " bad header=" + BlockDataToHex(block.Header));
            StreamErr("bad CDC block=" + removed);
            continue;
        }
        const TBlockData& h = block.Header;
        const std::string headerHex = BlockDataToHex(h);
        if (FDevice.LowLevelLog()) {
            Log("### CDC-Header-Block: " + headerHex + " ###");
            Log(BlockDataToStr(h));
        }
        StreamLog(headerHex);
        const uint8_t user = GetBlockUserID(h);
        if (user != FDevice.GetCFUserID()) {
            Log("### NetworkDevice: CF-UserID=" + IntStr(user));
            FDevice.SetCFUserID(user);
        }
        FDevice.SetTransmitBufferAmount(int32_t(GetUserBufferAmount(h)));
        std::string_view payload;
        GetBlockPayload(h, block.Body(), payload);

        // Outside a reconnect each block simply advances the repeat address; after a reopen
        // HandleReconnectedBlock decides, and a repeated block's payload is only logged.
        if (!FReconnected.load(std::memory_order_acquire) && !FRequestedReconnect.load(std::memory_order_acquire)) {
            FDevice.SetRepeatAddr(int32_t(GetRepeatAddress(h)));
        } else if (HandleReconnectedBlock(h)) {
            if (FDevice.LowLevelLog()) Log("### CDC-Header-Block repeated -> ignore " + StrToHex(payload));
            LogFrames(payload);
            continue;
        }

        // Handled before this block's payload is stored, so the payload lands in the freshly
        // emptied ring.
        if (IsBlockBufferCleared(h)) {
            Log("### NetworkDevice Buffer cleared ###");
            BufferCleared();
        }
        uint32_t selection = 0;
        // Channel selection data becomes a report frame put into the receive ring, with the same
        // overflow handling as StoreData.
        if (GetChannelSelectionData(h, selection)) {
            const std::string frame = BuildReport7021Frame(selection);
            if (!FDevice.ReceiveBuffer().InsertAnsiString(frame)) {
                FDevice.SetDeviceError(VQ_Err_ReceiveBufferOverflow, COverflowText);
                LogErr(COverflowText);
                FDevice.ReceiveBuffer().Clear();
                StreamErr(CBufferClearedLine);
                FDevice.ReceiveBuffer().InsertAnsiString(frame);
            }
            FDevice.WriteBinaryData(frame);
            Log("### NetworkDevice ChannelSelectionData added: " + StrToHex(frame));
        }
        // A header identical to the previous block's is taken as a resend: its payload is dropped
        // and bit 0 of FErrorFlags is set until a later block with payload resets the flags.
        if (headerHex == FLastBlockHex) {
            LogErr("### NetworkDevice: received same block -> ignore it");
            if (!FDevice.LowLevelLog()) LogErr("### NetworkDevice: blockData=" + FLastBlockHex);
            LogErr("### NetworkDevice: Data=" + StrToHex(payload));
            LogFrames(payload);
            FErrorFlags.fetch_or(1);
            continue;
        }
        FLastBlockHex = headerHex;
        // An empty block still updates FLastBlockHex but neither resets the error flags nor counts
        // as data for the receive watch.
        if (payload.empty()) continue;
        FErrorFlags.store(0, std::memory_order_release);
        FLastDataMs.store(FClockMs(), std::memory_order_release);
        const bool tools = HasToolsData(h);
        // Time stamps are checked only in report data and only while the start state is unknown.
        if (!tools && FDevice.GetDeviceStartState() == ds_unknown) FDevice.CheckTimeStampBytes(payload);
        if (tools) {
            if (FDevice.LowLevelLog()) {
                Log("NetworkDevice ToolsData Received(" + IntStr(int64_t(payload.size())) + "): " + StrToHex(payload));
                StreamLog("Tools  " + StrToHex(payload));
            }
            StoreTools(payload);
        } else if (FIgnoreData.load(std::memory_order_acquire)) {
            Log("NetworkDevice: IgnoreDataUntilStreamInterrupted (" + IntStr(int64_t(payload.size())) +
                "): " + StrToHex(payload));
            FDevice.ReceiveBuffer().SetReceivedDataIgnored();
            LogFrames(payload);
        } else {
            StoreData(payload);
            LogFrames(payload);
            FDevice.WriteBinaryData(payload);
            if (FDevice.LowLevelLog())
                Log("NetworkDevice Received(" + IntStr(int64_t(payload.size())) + "): " + StrToHex(payload));
        }
    }
}

void TVQ_NetworkStream::ProcessTransmitReports(std::string& data) {
    FEsp.Append(data);
    data.clear();
    std::string bytes;
    TTransmitReport t;
    for (;;) {
        switch (FEsp.Next(bytes, t)) {
            case TVQ_EspFrameReader::esJunk: {
                // A frame with a bad checksum is logged as stream hex and dropped; other junk logs
                // what stood where the magic was expected.
                if (FEsp.LastJunk() == TVQ_EspFrameReader::ejBadSum) {
                    LogErr("### NetworkDevice: TransmitReport CheckSum failed " + t.CheckSumText() + " -> ignore");
                    StreamLog(StrToHex(bytes));
                    break;
                }
                const std::string& found = FEsp.LastJunkStart();
                LogErr("### NetworkDevice: TransmitReport Magic missing found=" + found + "=0x" + StrToHex(found) +
                       " expected=" + std::string(TTransmitReport::CMagic));
                LogErr("### NetworkDevice: ansi=" + StrToHex(bytes));
                switch (FEsp.LastJunk()) {
                    case TVQ_EspFrameReader::ejNoMagic:
                        LogErr("### NetworkDevice: TransmitReport no Magic found");
                        break;
                    case TVQ_EspFrameReader::ejCutFrame:
                        // Positions are 1-based: after 3 skipped bytes the magic is reported on
                        // position 4.
                        LogErr("### NetworkDevice: TransmitReport cut, Magic on pos=" +
                               IntStr(int64_t(bytes.size() + 1)));
                        break;
                    default:
                        Log("### NetworkDevice: TransmitReport Magic on pos=" + IntStr(int64_t(bytes.size() + 1)));
                        break;
                }
                StreamLog(StrToHex(bytes));
                break;
            }
            case TVQ_EspFrameReader::esFrame:
                if (FDevice.LowLevelLog())
                    Log("NetworkDevice Received(" + IntStr(int64_t(bytes.size())) + "): " + StrToHex(bytes));
                Log("### Transmit-Report: " + t.ToStr(FDevice.FlagVersion()));
                HandleTransmitFrame(t, bytes);
                break;
            case TVQ_EspFrameReader::esNeedMore: {
                const std::string& rest = FEsp.Held();
                // Nothing held ends the chunk quietly; under 4 bytes is a partial magic; otherwise
                // a started frame, e.g. 50 held and 30 missing log needed=80.
                if (rest.empty()) return;
                if (rest.size() < 4) {
                    LogErr("### NetworkDevice: TransmitReport Magic Rest=" + StrToHex(rest));
                    return;
                }
                std::string line =
                    "### NetworkDevice: TransmitReport too small, Length=" + IntStr(int64_t(rest.size())) +
                    " needed=" + IntStr(int64_t(rest.size() + FEsp.Missing())) + " -> remaining data ###";
                if (FDevice.LowLevelLog()) line += ": " + StrToHex(rest);
                Log(line);
                return;
            }
        }
    }
}

void TVQ_NetworkStream::HandleTransmitFrame(const TTransmitReport& t, std::string_view frame) {
    // The frame's role depends on whether a hardware-feature answer is pending, the firmware
    // version and Opt7019; debug and buffer-cleared frames return before counting as data.
    const TEspFrameKind kind = ClassifyEspFrame(t, FHardFeaturePending.load(std::memory_order_acquire),
                                                FDevice.FirmwareVersion(), FDevice.Opt7019());
    if (kind == TEspFrameKind::HardFeatureAsReport) Log("response to readHardFeature");
    if (kind == TEspFrameKind::Debug) {
        if (FDevice.LowLevelLog()) Log("Debug" + t.ValuesToStr());
        LogWriteLn(FDevice.LogIndex + 2, t.ToStr(FDevice.FlagVersion()));
        return;
    }
    if (kind == TEspFrameKind::BufferCleared) {
        Log("### NetworkDevice TransmitReport BufferCleared ###");
        BufferCleared();
        return;
    }
    const bool tools = kind == TEspFrameKind::Tools || kind == TEspFrameKind::HardFeatureTools;
    if (tools && FDevice.LowLevelLog()) Log("Tools: tReport=" + t.ToStr(FDevice.FlagVersion()));
    if (!tools) {
        const uint8_t user = t.GetUserID();
        // A user ID above 4 is logged and not taken over by the device.
        if (user <= 4) {
            if (user != FDevice.GetCFUserID()) {
                Log("### NetworkDevice: CF-UserID=" + IntStr(user));
                FDevice.SetCFUserID(user);
            }
        } else {
            LogErr("### NetworkDevice: TransmitReport invalid userId=0x" + IntToHex(user, 2));
        }
    }
    StreamLog(t.ToColumnStr());
    // Every frame past this point, tools frames included, resets the error flags and the receive
    // watch.
    FErrorFlags.store(0, std::memory_order_release);
    FLastDataMs.store(FClockMs(), std::memory_order_release);

    const std::string payloadText = t.GetPayloadText();
    // Clearing the pending flag makes later frames classify without the request.
    auto hardFeature = [&](std::string_view text) {
        const uint32_t h = EspHardFeatureWord(text);
        Log("NetworkDevice HardFeature Received 0x" + IntToHex(h, 8));
        FDevice.SetHardFeature32(h);
        FHardFeaturePending.store(false, std::memory_order_release);
    };
    if (tools) {
        if (FDevice.LowLevelLog())
            Log("NetworkDevice ToolsData Received(" + IntStr(int64_t(t.ValuesSize())) + "->" +
                IntStr(int64_t(payloadText.size())) + "): " + StrToHex(payloadText));
        if (kind == TEspFrameKind::HardFeatureTools) {
            hardFeature(payloadText);
        } else {
            StoreTools(payloadText);
        }
        return;
    }
    if (kind == TEspFrameKind::HardFeatureNVS) {
        if (!FDevice.LowLevelLog())
            Log("NetworkDevice Received(" + IntStr(int64_t(frame.size())) + "): " + StrToHex(frame));
        hardFeature(payloadText);
        // A hardware-feature frame read from NVS also reaches the receive ring only with Opt7019
        // set.
        if (!FDevice.Opt7019()) return;
    }
    if (FIgnoreData.load(std::memory_order_acquire)) {
        FDevice.ReceiveBuffer().SetReceivedDataIgnored();
        return;
    }
    // For an ESP peer the whole frame, not just its payload, goes into the receive ring.
    StoreData(frame);
    FDevice.WriteBinaryData(frame);
}

} // namespace vq
