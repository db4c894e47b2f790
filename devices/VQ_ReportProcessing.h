// The report decoders: plain functions that turn the binary report strings of the
// framing functions into the report lines the host fetches. They run on the reading
// thread and keep their state in the source (TSourceItem's decoder fields) and in the
// report reader (device time, identity). Each writes its line into `line` (its
// capacity is reused; an empty line means nothing is reported for this report).
#pragma once
#include <string>
#include <string_view>

class TSourceItem;
class TVQ_ReportDevice;

// Every device kind but the simulator and the FPGA kinds.
void ProcessBinReport(TSourceItem& source, TVQ_ReportDevice& reader, std::string_view report, std::string& line);
// The simulator (and USB devices that send simulator data).
void ProcessDemoReport(TSourceItem& source, TVQ_ReportDevice& reader, std::string_view report, std::string& line);
// Device types 11 and 12.
void ProcessFPGAReport(TSourceItem& source, TVQ_ReportDevice& reader, std::string_view report, std::string& line);
// The next record of a packed report kept in the source.
void ProcessPackedReport(TSourceItem& source, TVQ_ReportDevice& reader, std::string& line);
// Data and time-stamp bookkeeping of a line that arrived as text; the line is unchanged.
void ProcessTxtReport(TSourceItem& source, TVQ_ReportDevice& reader, std::string_view line);
