#include "platform/Clock.h"

#include <atomic>
#include <climits>
#include <ctime>

#include "platform/ClockTesting.h"

// Debian 12's armhf time_t holds 32 bits: its clock_gettime fails after 2038-01-19 03:14:07
// UTC and its localtime_r cannot be given a later moment. Building with 64-bit time_t is not
// open to us, as libusb's interface there takes the 32-bit form. The C library (2.34 and
// later) has the 64-bit calls all the same (they are what a 64-bit time_t build calls under
// the usual names); the two the wall clock needs are declared here under names of our own,
// with the 64-bit timespec's layout. The library reads the wall clock and the local time
// only through this file.
#if defined(__GLIBC__) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#if __GLIBC_PREREQ(2, 34)
#define VQ_CLOCK_TIME64_CALLS 1
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the 64-bit timespec below is the little-endian one");
namespace {
struct TTimeSpec64 {
    int64_t Seconds;
    int32_t Nanoseconds;
    int32_t Padding;
};
} // namespace
extern "C" int ClockGetTime64(clockid_t clock, TTimeSpec64* ts) __asm__("__clock_gettime64");
extern "C" tm* LocalTime64(const int64_t* seconds, tm* parts) __asm__("__localtime64_r");
#endif
#endif

namespace vq::platform {

namespace {

// The moment a test set the wall clock to; CNoSetting while the system's clock holds.
constexpr int64_t CNoSetting = INT64_MIN;
std::atomic<int64_t> GSetWallUs{CNoSetting};

// The system's wall clock: microseconds since 1970-01-01 UTC.
int64_t SystemWallClockUs() {
#ifdef VQ_CLOCK_TIME64_CALLS
    TTimeSpec64 ts{};
    ClockGetTime64(CLOCK_REALTIME, &ts);
    return ts.Seconds * 1000000 + ts.Nanoseconds / 1000;
#else
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + int64_t(ts.tv_nsec) / 1000;
#endif
}

// How far the local zone is ahead of UTC at a moment (seconds since 1970-01-01 UTC), summer
// time included; 0 when the C library cannot tell.
int64_t LocalOffsetSeconds(int64_t utcSeconds) {
    tm parts{};
#ifdef VQ_CLOCK_TIME64_CALLS
    if (!LocalTime64(&utcSeconds, &parts)) return 0;
#else
    const time_t t = time_t(utcSeconds);
    if (!localtime_r(&t, &parts)) return 0;
#endif
    return int64_t(parts.tm_gmtoff);
}

// Whole seconds (rounded down) and the microseconds left over.
void SplitSeconds(int64_t us, int64_t& seconds, int64_t& rest) {
    seconds = us / 1000000;
    rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
}

} // namespace

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000u; }

int64_t WallClockUs() {
    if (const int64_t set = GSetWallUs.load(std::memory_order_relaxed); set != CNoSetting) return set;
    return SystemWallClockUs();
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(y + (month <= 2));
}

TLocalTime LocalTimeFromWallUs(int64_t wallUs) {
    int64_t secs = 0, rest = 0;
    SplitSeconds(wallUs, secs, rest);
    const int64_t local = secs + LocalOffsetSeconds(secs);
    int64_t days = local / 86400;
    int64_t secOfDay = local % 86400;
    if (secOfDay < 0) {
        secOfDay += 86400;
        --days;
    }
    TLocalTime t;
    CivilFromDays(days, t.Year, t.Month, t.Day);
    t.Hour = int(secOfDay / 3600);
    t.Minute = int(secOfDay / 60 % 60);
    t.Second = int(secOfDay % 60);
    t.Millisecond = int(rest / 1000);
    return t;
}

TLocalTime LocalNow() { return LocalTimeFromWallUs(WallClockUs()); }

double LocalDateTimeFromWallUs(int64_t us) {
    int64_t secs = 0, rest = 0;
    SplitSeconds(us, secs, rest);
    const int64_t localUs = us + LocalOffsetSeconds(secs) * 1000000;
    // 25569 days lie between 1899-12-30 and 1970-01-01.
    return 25569.0 + double(localUs) / 86400e6;
}

double LocalNowDateTime() { return LocalDateTimeFromWallUs(WallClockUs()); }

} // namespace vq::platform

namespace vq::testing {

void SetWallClockUs(int64_t wallUs) { vq::platform::GSetWallUs.store(wallUs, std::memory_order_relaxed); }

void ResetWallClock() { vq::platform::GSetWallUs.store(vq::platform::CNoSetting, std::memory_order_relaxed); }

} // namespace vq::testing
