// Clocks of the library: the monotonic clock for every time-out and delay, the wall
// clock only for what is shown or stored. Thread-safe; no state but a test's setting of the
// wall clock (ClockTesting.h).
#pragma once
#include <cstdint>

namespace vq::platform {

// Milliseconds / microseconds of the monotonic clock (arbitrary origin).
uint64_t MonotonicMs();
uint64_t MonotonicUs();

// Microseconds since 1970-01-01 UTC, in 64 bits also where time_t has 32 (the wall clock
// and every time text of the library go on past 2038-01-19).
int64_t WallClockUs();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

// A broken-down local time with milliseconds: the moment plus the local zone's offset from
// UTC at that moment (summer time included), as the C library's local time gives it.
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
