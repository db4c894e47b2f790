#include "platform/Clock.h"

#include <ctime>

namespace vq::platform {

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000u; }

int64_t WallClockUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + int64_t(ts.tv_nsec) / 1000;
}

TLocalTime LocalTimeFromWallUs(int64_t wallUs) {
    time_t secs = time_t(wallUs / 1000000);
    int64_t rest = wallUs % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --secs;
    }
    tm parts{};
    localtime_r(&secs, &parts);
    TLocalTime t;
    t.Year = parts.tm_year + 1900;
    t.Month = parts.tm_mon + 1;
    t.Day = parts.tm_mday;
    t.Hour = parts.tm_hour;
    t.Minute = parts.tm_min;
    t.Second = parts.tm_sec;
    t.Millisecond = int(rest / 1000);
    return t;
}

TLocalTime LocalNow() { return LocalTimeFromWallUs(WallClockUs()); }

double LocalDateTimeFromWallUs(int64_t us) {
    time_t secs = time_t(us / 1000000);
    tm parts{};
    localtime_r(&secs, &parts);
    // Shift to local time with the zone offset of that moment.
    int64_t localUs = us + int64_t(parts.tm_gmtoff) * 1000000;
    // 25569 days lie between 1899-12-30 and 1970-01-01.
    return 25569.0 + double(localUs) / 86400e6;
}

double LocalNowDateTime() { return LocalDateTimeFromWallUs(WallClockUs()); }

} // namespace vq::platform
