/*
 * Converts between milliseconds and day-fraction date-times, and recognises the device commands
 * that are answered with tools data.
 */
#include "core/App_Helpers.h"

#include <cmath>
#include <limits>

#include "core/App_Tools.h"

namespace vq {

// Example: 43,200,000 ms is 0.5 day.
double MsToDateTime(int64_t ms) { return double(ms) / 86400000.0; }

// NaN also fails the comparison below, so it gives the maximum as well.
int64_t MilliSecondsBetween(double a, double b) {
    double ms = std::fabs(a - b) * 86400000.0;
    // 2^63: the first value that no longer fits.
    if (!(ms < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
    return int64_t(ms);
}

int64_t MilliSecondsSince(double dateTime) { return MilliSecondsBetween(NowLocalTime(), dateTime); }

bool IsToolsDataCommand(std::string_view command) {
    if (command.size() < 2 || uint8_t(command[0]) != 0x85) return false;
    uint8_t c = uint8_t(command[1]);
    return (c >= 0x38 && c <= 0x3E) || (c >= 0x40 && c <= 0x42) || c == 0x44;
}

} // namespace vq
