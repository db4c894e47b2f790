// Device time of the report reader: the counter's own time in ms, so that each report
// handed to the host can carry the time at which it was measured.
//
// Time-stamp reports set it (0x7016 counts 100 ms steps, 0x7015 seconds); every
// measurement report after the first one behind a time stamp advances it by the
// measurement interval of its gate index. The gate index is that of the measurement
// header word (bits 8-11, extended by 13 when bit 1 is set); an index without a table
// entry adds nothing. Until the first time stamp (or ReSync) the time stays at -1.
//
// Reading thread only; FDeviceMs is atomic because the source hands it to the host.
#include <array>
#include <charconv>
#include <limits>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_ByteReader.h"
#include "devices/VQ_Header.h"
#include "devices/VQ_Report.h"

namespace vq {

namespace {

constexpr uint16_t CId100ms = 0x7016;
constexpr uint16_t CId1s = 0x7015;

std::string TimeStr(int64_t ms) { return Int64ToStrSep(ms, '.'); }

bool IsTimeStamp(uint16_t id) { return id == CId100ms || id == CId1s; }

// Four hexadecimal digits (either case); false for anything else.
bool TryHexId(std::string_view text, uint16_t& id) {
    if (text.size() != 4) return false;
    const auto r = std::from_chars(text.data(), text.data() + 4, id, 16);
    return r.ec == std::errc() && r.ptr == text.data() + 4;
}

} // namespace

int32_t TVQ_ReportDevice::MeasurementIntervalMs(uint16_t id) { return MeasIntervalMsOfGate(TVQHeader(id).GateIndex); }

void TVQ_ReportDevice::TakeDeviceTime(uint16_t id, uint32_t count, std::string_view logName) {
    // The 100 ms counter is 32 bits wide and wraps; the time in ms is formed from the
    // count in 64 bits and never does.
    int64_t ms = 0;
    if (id == CId100ms) {
        FTime.Counter100ms = count;
        ms = int64_t(count) * 100;
    } else {
        FTime.Counter100ms = count * 10u;
        ms = int64_t(count) * 1000;
    }
    FDeviceMs.store(ms);
    FTime.MeasSinceTimestamp = 0;
    if (FDevice->LowLevelLog())
        LogWriteLn(LogIndex, LogPrefix + std::string(logName) + (id == CId100ms ? " 7016=" : " 7015=") + IntStr(count) +
                                 " FDeviceMs=" + TimeStr(ms));
}

void TVQ_ReportDevice::CountMeasurement(uint16_t id, std::string_view logName) {
    if (FDeviceMs.load() == -1) return;
    const int32_t interval = MeasurementIntervalMs(id);
    // No table entry (-1): the report counts, the time stays.
    if (FTime.MeasSinceTimestamp > 0 && interval > 0) FDeviceMs.fetch_add(interval);
    if (FTime.MeasSinceTimestamp < std::numeric_limits<int32_t>::max()) ++FTime.MeasSinceTimestamp;
    if (FDevice->LowLevelLog())
        LogWriteLn(LogIndex, LogPrefix + std::string(logName) + " Measurement ms=" + TimeStr(interval) +
                                 " FDeviceMs=" + TimeStr(FDeviceMs.load()));
}

void TVQ_ReportDevice::CheckTimestamps(std::string_view report, int32_t start) {
    if (start < 1) return;
    TByteReader r(report);
    r.Skip(uint64_t(start - 1));
    const uint16_t word = uint16_t(r.U8() << 8);
    const uint16_t id = uint16_t((word | r.U8()) & 0x7FFF);
    if (!r.Ok()) return;
    if (IsTimeStamp(id)) {
        const uint32_t count = r.U32BE();
        if (!r.Ok()) {
            // Too short to hold its count: which count it meant is unknown, so the
            // time stays as it was.
            LogError(LogIndex, LogPrefix + ".CheckTimestamps " + IntToHex(id, 4) +
                                   " too short: " + StrToHex(report.substr(size_t(start - 1))));
            return;
        }
        TakeDeviceTime(id, count, ".CheckTimestamps");
    } else if (id < 0x7000) {
        CountMeasurement(id, ".CheckTimestamps");
    }
}

void TVQ_ReportDevice::CheckTimestampsTextReport(std::string_view line) {
    uint16_t id = 0;
    // Lines that do not start with a report ID (blank or foreign lines) are no reports.
    if (line.size() < 4 || !TryHexId(line.substr(0, 4), id)) return;
    id &= 0x7FFF;
    if (IsTimeStamp(id)) {
        uint32_t count = 0;
        const std::string_view text = Trim(line.size() > 5 ? line.substr(5) : std::string_view());
        if (!TryDecimalToUInt32(text, count)) {
            LogError(LogIndex, LogPrefix + ".CheckTimestampsTextReport invalid count: " + std::string(line));
            return;
        }
        TakeDeviceTime(id, count, ".CheckTimestampsTextReport");
    } else if (id < 0x7000) {
        CountMeasurement(id, ".CheckTimestampsTextReport");
    }
}

} // namespace vq
