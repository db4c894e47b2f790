// The report decoders: plain functions that turn the binary report strings of the
// framing functions into the report lines the host fetches. They run on the reading
// thread and work on a TDecodeContext: their state (TDecodeState), the report reader
// (device time, identity) and the source's settings and call-backs (IDecodeSink).
// Each writes its line into `line` (its capacity is reused; an empty line means
// nothing is reported for this report).
//
// A binary report string is the 2-byte report ID (high byte first) and its payload.
// Every read of its bytes is bounds-checked: a field whose bytes are missing is left
// out of the line, and a report shorter than its ID yields an empty line and changes
// nothing. Measurement lines are formatted without heap allocation once `line` has
// grown to its working size (only the log line that the ESP phase decoder writes for
// every report allocates); numbers never depend on the C locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "devices/VQ_DecodeContext.h"

namespace vq {

// ---- Entry points called by the source's report read ----------------------------------

// Every device kind but the simulator and the FPGA kinds (ESP peers included).
void ProcessBinReport(const TDecodeContext& c, std::string_view report, std::string& line);
// The simulator (and USB devices that send simulator data).
void ProcessDemoReport(const TDecodeContext& c, std::string_view report, std::string& line);
// Device types 11 and 12.
void ProcessFPGAReport(const TDecodeContext& c, std::string_view report, std::string& line);
// The next record of a packed report kept in the state.
void ProcessPackedReport(const TDecodeContext& c, std::string& line);
// Data and time-stamp bookkeeping of a line that arrived as text; the line is unchanged.
// A line whose first 4 characters are not hexadecimal digits changes nothing.
void ProcessTxtReport(const TDecodeContext& c, std::string_view line);

// ---- Steps of the binary decoders ------------------------------------------------------

// Takes the header of a Coldfire or simulator report: sets CurrentID, PackedReport,
// IsDataReport and HeaderID, resets the checks on lost data and, for a packed report,
// keeps its records in the state (PackedData, PackedCount, PackedRecordLen). Returns
// the payload: the bytes after the ID, cut to 24 values of 7 bytes (8 bytes with
// eightByteValues or an ESP peer); for a packed report a view of PackedData.
std::string_view CheckHeader(const TDecodeContext& c, std::string_view report, bool eightByteValues);
// The header of an ESP report: never packed, never cut; bit 15 marks a message.
std::string_view CheckESPHeader(const TDecodeContext& c, std::string_view report);
// The line of a Coldfire payload (report without its ID) for CurrentID: a packed
// record, a measurement or a message line.
void ProcessBinData(const TDecodeContext& c, std::string_view payload, std::string& line);
// The same for ESP peers (8-byte values, ESP message texts).
void ProcessESPBinData(const TDecodeContext& c, std::string_view payload, std::string& line);

// ---- Measurement values ----------------------------------------------------------------
// Each appends one field per value of payload to line (which already holds the ID);
// id is the measurement's report ID (mode in bits 12-14, gate in bits 8-11 and 1).
// Coldfire values are 7 bytes, ESP values 8; trailing bytes are ignored. The phase
// decoders keep per-channel state in the decode state and take at most 24 values. The raw
// decoders replace the whole line by "7FF0; unsupported mode" unless the sink is in raw mode.

// The measurement decoder of the mode of id (0-6); mode 7 appends nothing.
void AppendMeasurementValues(const TDecodeContext& c, int32_t id, std::string_view payload, bool esp,
                             std::string& line);
void ReadPhase(const TDecodeContext& c, int32_t id, std::string_view payload, std::string& line);
void ReadFrequency(int32_t id, std::string_view payload, char decimalSeparator, std::string& line);
void ReadDifference(int32_t id, std::string_view payload, char decimalSeparator, std::string& line);
void ReadRaw(const TDecodeContext& c, std::string_view payload, std::string& line);
void ReadESPPhase(const TDecodeContext& c, std::string_view payload, std::string& line);
void ReadESPFrequency(std::string_view payload, char decimalSeparator, std::string& line);
void ReadESPDifference(std::string_view payload, char decimalSeparator, std::string& line);
void ReadESPRaw(const TDecodeContext& c, std::string_view payload, std::string& line);

// Gate index of the value scaling: bits 8-11 of the ID, plus 14 when bit 1 is set
// (0 to 29). Not the measurement header word's gate index (TVQHeader::GateIndex, which
// adds 13 and serves the interval and data-rate checks).
int32_t ValueScaleGateIndex(int32_t id);
// Binary offset O and gate time D (ms) of a scaling gate index. The tables have 21
// entries (0 to 20); higher indices take the last entry.
struct TValueScale {
    int32_t Offset;
    double GateMs;
};
TValueScale ValueScaleOfGate(int32_t scaleGateIndex);

// ---- Simulator and FPGA --------------------------------------------------------------

// One field per 8-byte little-endian Double of a simulator measurement: 15 decimals for
// the frequency modes (id 0x2000 to 0x3FFF), 11 otherwise.
void ReadDemoValues(int32_t id, std::string_view payload, char decimalSeparator, std::string& line);

// The line of an FPGA measurement report: id in 4 hex digits, then ";" and the Phase of
// each whole 16-byte record after the 2 ID bytes (8 decimals, the given format).
void FpgaReportToText(uint16_t id, std::string_view report, const TFormatSettings& fs, std::string& line);
std::string FpgaReportToText(uint16_t id, std::string_view report, const TFormatSettings& fs);

// ---- Text pieces of report lines, appended without allocating beyond the line's growth.
namespace ReportText {
// value in upper-case hexadecimal, at least `digits` digits.
void AppendHex(std::string& line, uint64_t value, int digits);
void AppendDecimal(std::string& line, int64_t value);
// value in fixed notation with `places` decimals and sep as decimal separator,
// right-aligned in `width` characters (longer texts are not cut). Non-finite values
// show as "NAN", "INF" or "-INF".
void AppendFixed(std::string& line, double value, int places, size_t width, char sep);
} // namespace ReportText

} // namespace vq
