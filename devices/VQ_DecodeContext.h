// What the report decoders work on: their own state (TDecodeState, owned by the source
// that reads the reports), the report reader of the open connection, and the narrow
// interface (IDecodeSink) through which they read the source's settings and hand back
// lines and events. The three together are a TDecodeContext.
//
// Threads: the state and the decoders belong to the reading thread (the opening, which
// excludes the read, resets the state as well). The settings a sink answers may be
// changed by host threads meanwhile; a sink reads them atomically.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/App_Tools.h"

namespace vq {

class TVQ_ReportDevice;

constexpr int32_t CNoDataID = 0x10000; // LastDataID / HeaderID before any report

// The report decoders' state between reports.
struct TDecodeState {
    // The report in hand: its ID, whether it is packed and whether it is a measurement.
    int32_t CurrentID = 0;
    bool PackedReport = false;
    bool IsDataReport = false;
    // The last measurement or time-stamp ID, and the last measurement's header word
    // (bit 15 cleared); CNoDataID while there was none.
    int32_t LastDataID = CNoDataID;
    int32_t HeaderID = CNoDataID;
    // A valid QOR line was delivered: later sync errors are reported.
    bool First7900Received = false;

    // Records of a packed report still to be delivered.
    std::string PackedData;
    int32_t PackedCount = 0;
    int32_t PackedRecordLen = 0;

    // Continuous phase per channel: whole cycles and the last value, exponent and
    // flags of the Coldfire decoder, the last value of the ESP decoder.
    std::array<int64_t, 24> PhaseWhole{};
    std::array<double, 24> LastValue{};
    std::array<int32_t, 24> LastExp{};
    std::array<int32_t, 24> LastFlags{};
    std::array<double, 24> LastESPValue{};

    // Time-stamp and data-rate checks.
    bool FirstTimestampReceived = false;
    bool FirstDataReceived = false;
    bool FirstCheckFlag = true;
    uint32_t timestampCounter = 0;
    uint32_t dataCounter = 0;
    uint32_t LastDataCounter = 0;
    uint32_t DataPerSecond = 0;
    uint32_t ignoreDataPerSecondCounter = 0;

    // Phase continuity, the last IDs and the data/time-stamp checks start over.
    void ResetPhaseData();
    // The data/time-stamp checks start over.
    void ResetDataTimestampChecks();
    // CurrentID is a measurement, a time stamp or a repeated second.
    bool IsDataOrTimestampReport() const;
    // Measurement interval in ms of HeaderID's gate bits 8-11; -1 without a table entry.
    int32_t GetMeasIntervalMs() const;
};

// What the decoders ask of the source whose reports they decode.
class IDecodeSink {
public:
    // The log the decoders write to, and the prefix of lines that start with ".".
    virtual int32_t LogIndex() const = 0;
    virtual const std::string& LogPrefix() const = 0;

    // ---- Settings (host threads may change them during a read).
    virtual char GetDecimalSeparator() const = 0;
    virtual TFormatSettings GetFormatSettings() const = 0;
    // 0 by length, 1 or 2 a fixed form of the QOR sync data.
    virtual int32_t GetQORMode() const = 0;
    // 100 ms time stamps are delivered as such (else as "7000;").
    virtual bool GetSend7016() const = 0;
    virtual int32_t GetCalibFactorFloatToInt() const = 0;
    virtual bool GetRawMode() const = 0;
    // Every report line goes to the log as well.
    virtual bool GetReportLog() const = 0;
    // A file replay starts over at its end: its first data check never ends.
    virtual bool LoopForEver() const = 0;

    // ---- Call-backs.
    // A decoded line for the report-data recording.
    virtual void WriteReportData(std::string_view line) = 0;
    // The device restarted its time: the reader's device time starts at 0.
    virtual void ReSync() = 0;
    // The device reports its reference clock failing (true) or working again (false).
    virtual void SetReferenceClockError(bool flag) = 0;
    // A version report tells whether the device measures QOR only.
    virtual void SetIsQORonly(bool flag) = 0;

protected:
    ~IDecodeSink() = default;
};

// One decoder call's view: state, reader and sink.
struct TDecodeContext {
    TDecodeState& State;
    TVQ_ReportDevice& Reader;
    IDecodeSink& Sink;
};

} // namespace vq
