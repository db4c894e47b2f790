// Time and command-frame helpers of the device layer. No state; any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace vq {

// Milliseconds as a day-fraction date-time span (ms / 86,400,000).
double MsToDateTime(int64_t ms);
// Whole milliseconds between two date-times, absolute, fraction cut off; INT64_MAX when
// the span is not finite or does not fit.
int64_t MilliSecondsBetween(double a, double b);
// MilliSecondsBetween the date-time and the current local date-time.
int64_t MilliSecondsSince(double dateTime);
// True for a command (without its length byte) that the device answers with tools
// data: 0x85 followed by 0x38-0x3E, 0x40-0x42 or 0x44.
bool IsToolsDataCommand(std::string_view command);

} // namespace vq
