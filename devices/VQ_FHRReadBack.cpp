/*
 * Reads a device's FHR settings back in four blocks and decodes each answer into the settings
 * entries. Read and ReadLocked send the read command for block FReadCount + 1 through the reader,
 * then record that block in FLastReadCount. Check7902ReportLocked decodes each answer and stores
 * its six entries. After blocks 1 to 3 it raises FReadCount and calls ReadLocked again for the
 * next block; block 4 yields the report line, and EndLocked resets the counters and drops the
 * reader. The public calls take the recursive lock and the Locked variants expect it held, which
 * lets an answer ask for the next block while still inside the lock.
 */
#include "devices/VQ_FHRReadBack.h"

#include <algorithm>
#include <bit>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_CommandQueue.h"
#include "platform/Lock.h"

namespace vq {

namespace {

// An FHR block: the block number, then six entries of A, B (Doubles) and the flag.
constexpr size_t CFHREntrySize = 17;
constexpr size_t CFHREntriesPerBlock = 6;
// 1 + 6 * 17 = 103 bytes; anything past this in a payload is ignored.
constexpr size_t CFHRBlockUsed = 1 + CFHREntriesPerBlock * CFHREntrySize; // 103
// The device's FHR memory sits in flash only when bit 14 of the feature word is set.
constexpr uint16_t CFeatureFHRFlash = 1u << 14;

// The caller keeps pos + 4 within s (see the loop that prints words).
uint32_t ReadBE32(std::string_view s, size_t pos) {
    return uint32_t(uint8_t(s[pos])) << 24 | uint32_t(uint8_t(s[pos + 1])) << 16 | uint32_t(uint8_t(s[pos + 2])) << 8 |
           uint32_t(uint8_t(s[pos + 3]));
}

// The bytes are assembled least significant first into an integer, so the result does not depend
// on the host's byte order before the bits become a double.
double ReadLEDouble(std::string_view s, size_t pos) {
    uint64_t bits = 0;
    for (size_t b = 0; b < 8; ++b) bits |= uint64_t(uint8_t(s[pos + b])) << (8 * b);
    return std::bit_cast<double>(bits);
}

} // namespace

// The incoming settings replace the entries, but the number format already held is put back before
// Update runs.
void TVQ_FHRReadBack::SetWritten(const vq::TFHRSettings& settings) {
    vq::platform::TLockGuard g(FLock);
    const TFormatSettings fs = FSettings.FormatSettings;
    FSettings = settings;
    FSettings.FormatSettings = fs;
    FSettings.Update();
}

vq::TFHRSettings TVQ_FHRReadBack::Settings() const {
    vq::platform::TLockGuard g(FLock);
    return FSettings;
}

// The reader is cleared only while it is still the one stored, so a reader installed by a later
// Read stays.
void TVQ_FHRReadBack::ForgetReader(ICommandQueue* reader) {
    ICommandQueue* expected = reader;
    FReader.compare_exchange_strong(expected, nullptr);
}

bool TVQ_FHRReadBack::Read(TVQ_BaseDevice& device, ICommandQueue* reader) {
    vq::platform::TLockGuard g(FLock);
    return ReadLocked(device, reader);
}

// Block 0 comes next, no block counts as last sent, and with FReader null an answer asks for no
// further block.
void TVQ_FHRReadBack::EndLocked() {
    FReadCount.store(0);
    FLastReadCount.store(-1);
    FReader.store(nullptr);
}

// FReadCount holds the number of blocks already read, so the block sent is count + 1 (count 2 asks
// for block 3); the reader is stored first and cleared again on the error paths.
bool TVQ_FHRReadBack::ReadLocked(TVQ_BaseDevice& device, ICommandQueue* reader) {
    const int32_t logIndex = device.LogIndex;
    FReader.store(reader);
    const int32_t count = FReadCount.load();
    LogWriteLn(logIndex, "TVQ_BaseDevice.ReadFHRData: FHRReadCount=" + IntStr(count));
    if (count < 0 || count > 3) {
        LogError(logIndex, "TVQ_BaseDevice.ReadFHRData failed: invalid FHRReadCount=" + IntStr(count));
        EndLocked();
        return false;
    }
    if (!reader) {
        LogError(logIndex, "TVQ_BaseDevice.ReadFHRData failed: no report reader");
        EndLocked();
        return false;
    }
    const char block = char(count + 1);
    std::string cmd;
    // ESP peers get a four-byte command with the block number appended; other peers get a two-byte
    // command.
    if (device.PeerType() == ptESP) {
        cmd = "\x85"
              "Eb";
        cmd.push_back(block);
    } else {
        cmd.push_back('\x03');
        cmd.push_back(block);
    }
    // FLastReadCount is set after every send, including failed ones, so retrying a failed send
    // also counts as a repeat.
    if (FLastReadCount.load() == count) {
        LogError(logIndex, "TVQ_BaseDevice.ReadFHRData repeat FHRReadCount=" + IntStr(count));
        // A delay that still waits for the answer to the lost read would hold the
        // repeated read back for good.
        if (device.GetDelayNextCmdMs() == 1) device.SetDelayNextCmdMs(0);
    }
    // The log line shows the original command next to whatever the reader left in sent.
    std::string sent = cmd;
    const TVQ_Result r = reader->SendCommand(sent);
    FLastReadCount.store(count);
    // On failure the reader and counters stay as they are, so the next Read asks for the same
    // block again.
    if (r != VQ_No_Err) {
        LogError(logIndex, "TVQ_BaseDevice.ReadFHRData failed cmd=" + CommandLogHex(cmd) + ": " + sent);
        return false;
    }
    return true;
}

std::string TVQ_FHRReadBack::ResultLocked() {
    FSettings.Update();
    return "7902; " + FSettings.ToStr();
}

std::string TVQ_FHRReadBack::Check7902Report(TVQ_BaseDevice& device, std::string_view data) {
    vq::platform::TLockGuard g(FLock);
    return Check7902ReportLocked(device, data);
}

std::string TVQ_FHRReadBack::Check7902ReportLocked(TVQ_BaseDevice& device, std::string_view data) {
    const int32_t logIndex = device.LogIndex;
    LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report " + StrToHex(data));
    FSettings.FormatSettings = device.GetFormatSettings();
    std::string result;
    // An empty or all-zero block: the FHR memory holds nothing; the read-back ends here.
    auto emptyMemory = [&](std::string_view what) VQ_REQUIRES(FLock) {
        FSettings.Clear();
        result = ResultLocked();
        EndLocked();
        LogWriteLn(logIndex, std::string("TVQ_BaseDevice.Check7902Report ").append(what).append(result));
        device.SetDelayNextCmdMs(0);
    };
    // An empty payload gives -1 and ends in the hex branch with the bare line "7902;".
    const int s = data.empty() ? -1 : int(uint8_t(data[0]));
    if (s == 0xFF) {
        if ((device.HardFeature() & CFeatureFHRFlash) == 0) {
            emptyMemory("empty Flash Result=");
        } else if (ICommandQueue* reader = FReader.load()) {
            // A flash device answers FF while its memory is busy: ask again.
            LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report repeat read " + IntStr(FReadCount.load()));
            device.SetDelayNextCmdMs(0);
            ReadLocked(device, reader);
        } else {
            // The answer to a read the host sent itself: nothing to repeat, but the delay
            // that waited for it must end or no further command would go out.
            device.SetDelayNextCmdMs(0);
        }
    } else if (s >= 1 && s <= 4) {
        LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report slice=" + IntStr(s));
        device.SetDelayNextCmdMs(0);
        // Block 1 clears first, so entries from an earlier read do not survive into this one.
        if (s == 1) FSettings.Clear();
        // Entries go to index (s - 1) * 6 + j, e.g. block 3, entry 2 lands at 14; only whole
        // 17-byte entries are read, so a 50-byte payload fills entries 0 and 1 and leaves the
        // others as they were.
        const size_t used = std::min(data.size(), CFHRBlockUsed);
        for (size_t j = 0; j < CFHREntriesPerBlock; ++j) {
            const size_t pos = 1 + j * CFHREntrySize;
            if (pos + CFHREntrySize > used) break;
            vq::TFHRSetting& e = FSettings.Entries[size_t(s - 1) * CFHREntriesPerBlock + j];
            e.A = ReadLEDouble(data, pos);
            e.B = ReadLEDouble(data, pos + 8);
            e.Enabled = data[pos + 16] != 0;
        }
        if (s == 4) {
            result = ResultLocked();
            EndLocked();
            LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report Result=" + result);
        } else if (ICommandQueue* reader = FReader.load()) {
            // FReadCount = s makes block s + 1 the next one; with no reader left the read-back
            // stops here with this block stored.
            FReadCount.store(s);
            LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report next read " + IntStr(s));
            ReadLocked(device, reader);
        }
    } else if (!data.empty() && data.find_first_not_of('\0', 1) == std::string_view::npos) {
        emptyMemory("empty FRAM Result=");
    } else {
        // Any other memory block: shown as big-endian words.
        result = "7902;";
        // Trailing bytes short of a whole word are not shown, e.g. a 10-byte payload prints two
        // words.
        for (size_t pos = 0; pos + 4 <= data.size(); pos += 4) result += " " + IntToHex(ReadBE32(data, pos), 8);
        LogWriteLn(logIndex, "TVQ_BaseDevice.Check7902Report Result=" + result);
        device.SetDelayNextCmdMs(0);
    }
    return result;
}

} // namespace vq
