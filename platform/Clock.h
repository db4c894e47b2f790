// Clocks of the library: the monotonic clock for every time-out and delay, the wall
// clock only for what is shown or stored. Thread-safe, no state.
#pragma once
#include <cstdint>

namespace vq::platform {

// Milliseconds / microseconds of the monotonic clock (arbitrary origin).
uint64_t MonotonicMs();
uint64_t MonotonicUs();

// Microseconds since 1970-01-01 UTC.
int64_t WallClockUs();

// A broken-down local time with milliseconds.
struct TLocalTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TLocalTime LocalTimeFromWallUs(int64_t wallUs);
TLocalTime LocalNow();

// Local date-time as a day count since 1899-12-30 plus the fraction of the day
// (the date-time form the library keeps and compares).
double LocalNowDateTime();
// The same form for a moment given as microseconds since 1970-01-01 UTC.
double LocalDateTimeFromWallUs(int64_t wallUs);

} // namespace vq::platform
