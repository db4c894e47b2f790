// Report reading of ESP peers (transmit-report frames).
// Not in the library yet: the reader answers with a format error and a text.
#include "devices/VQ_Report.h"

TVQ_Result TVQ_ReportDevice::GetESPReport(std::string& data) {
    return NotFramedYet("GetESPReport", data);
}
