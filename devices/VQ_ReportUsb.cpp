// USB report framing of the report reader (Coldfire peers on USB and the network).
// Not in the library yet: the reader answers with a format error and a text.
#include "devices/VQ_Report.h"

TVQ_Result TVQ_ReportDevice::USBGetReport(std::string& data) {
    return NotFramedYet("USBGetReport", data);
}
