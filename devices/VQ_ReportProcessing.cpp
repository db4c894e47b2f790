#include "devices/VQ_ReportProcessing.h"

#include "api/App_Tools.h"
#include "api/VQ_Source.h"

namespace {

// Until the decoders of each report kind are in place: the ID in 4 hexadecimal
// digits, ";" and the payload in hexadecimal.
void HexLine(TSourceItem& source, std::string_view report, std::string& line) {
    line.clear();
    if (report.size() < 2) return;
    const int id = (uint8_t(report[0]) << 8) | uint8_t(report[1]);
    source.CurrentID = id;
    line = IntToHex(uint32_t(id), 4);
    line += ';';
    line += StrToHex(report.substr(2));
}

} // namespace

void ProcessBinReport(TSourceItem& source, TVQ_ReportDevice&, std::string_view report, std::string& line) {
    HexLine(source, report, line);
}

void ProcessDemoReport(TSourceItem& source, TVQ_ReportDevice&, std::string_view report, std::string& line) {
    HexLine(source, report, line);
}

void ProcessFPGAReport(TSourceItem& source, TVQ_ReportDevice&, std::string_view report, std::string& line) {
    HexLine(source, report, line);
}

void ProcessPackedReport(TSourceItem& source, TVQ_ReportDevice&, std::string& line) {
    line.clear();
    source.PackedCount = 0;
}

void ProcessTxtReport(TSourceItem&, TVQ_ReportDevice&, std::string_view) {}
