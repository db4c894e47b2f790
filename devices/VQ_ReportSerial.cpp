// Serial report framing of the report reader: escaped frames with length, checksum and
// end byte, acknowledged byte by byte, commands sent in place of an acknowledge.
// Not in the library yet: the reader answers with a format error and a text.
#include "devices/VQ_Report.h"

namespace vq {

TVQ_Result TVQ_ReportDevice::SerialGetReport(std::string& data) { return NotFramedYet("SerialGetReport", data); }

TVQ_Result TVQ_ReportDevice::ProcessCommandSerial(std::string& errorMsg) { return BaseProcessCommand(errorMsg); }

} // namespace vq
