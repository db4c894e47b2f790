// Report reading of recorded files, TCP devices, archives and the simulator.
// Not in the library yet: the reader answers with a format error and a text.
#include "devices/VQ_Report.h"

TVQ_Result TVQ_ReportDevice::FileGetBinReport(std::string& data) {
    return NotFramedYet("FileGetBinReport", data);
}

TVQ_Result TVQ_ReportDevice::FileGetTextReport(std::string& data) {
    return NotFramedYet("FileGetTextReport", data);
}

TVQ_Result TVQ_ReportDevice::TCPGetReport(std::string& data) {
    return NotFramedYet("TCPGetReport", data);
}

TVQ_Result TVQ_ReportDevice::ArchiveGetReport(std::string& data) {
    return NotFramedYet("ArchiveGetReport", data);
}

TVQ_Result TVQ_ReportDevice::DemoGetReport(std::string& data) {
    return NotFramedYet("DemoGetReport", data);
}
