// The time texts after 2038-01-19, where a 32-bit time_t no longer reaches: with the wall
// clock set to a moment in 2040, the log stamps and file names, a recording's name, the
// time prefix of a client's lines and the store's minute and hour files read that moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "api/VQ_Source.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "network/StoreData.h"
#include "network/VQ_TcpDataClient.h"
#include "platform/Clock.h"
#include "platform/ClockTesting.h"

using namespace vq;
using ::testing::Contains;
using ::testing::HasSubstr;
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Central European time with its summer time, as a rule that holds for every year (no
// zone files needed): 2040-04-05 is summer time (UTC+2).
constexpr const char* CZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Microseconds since 1970-01-01 UTC of a UTC moment.
int64_t UtcUs(int year, int month, int day, int h, int m, int s, int ms = 0) {
    double dt = 0;
    EXPECT_TRUE(TryEncodeDateTime(year, month, day, h, m, s, 0, dt));
    const int64_t days = int64_t(dt) - 25569;
    return ((days * 86400 + (h * 60 + m) * 60 + s) * 1000 + ms) * 1000;
}

// 2040-04-05 10:14:15.678 UTC, 12:14:15.678 local. A 32-bit time_t holds it as a moment in
// February 1904, which has neither this date nor summer time.
const int64_t CMoment = UtcUs(2040, 4, 5, 10, 14, 15, 678);

// Sets the local zone (TZ) while it lives, then puts the one before back.
class TZone {
public:
    explicit TZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) FOld = tz;
        Set(zone);
    }
    ~TZone() { Set(FOld ? FOld->c_str() : nullptr); }
    TZone(const TZone&) = delete;
    TZone& operator=(const TZone&) = delete;

    static void Set(const char* zone) {
        if (zone) setenv("TZ", zone, 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> FOld;
};

// The local zone and the wall clock of the tests below; both are put back afterwards.
class WallClock2040 : public ::testing::Test {
protected:
    void SetUp() override { vq::testing::SetWallClockUs(CMoment); }
    void TearDown() override { vq::testing::ResetWallClock(); }

private:
    TZone FZone{CZone};
};

// "YYYY-MM-DD hh:nn:ss.zzz" of broken-down local time.
std::string Text(const vq::platform::TLocalTime& t) {
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                  t.Millisecond);
    return b;
}

// The lines of a file, CR LF removed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", from)) {
        out.push_back(text.substr(from, p - from));
        from = p + 2;
    }
    return out;
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

} // namespace

// Local time of moments on both sides of the last second a signed 32-bit count holds, past the
// unsigned one, across 2040's summer-time changes and a year's end, before 1970 and today;
// both forms, the broken-down one and the day count since 1899-12-30.
TEST(LocalTime, MomentsAroundAndBeyond2038) {
    struct Case {
        const char* Zone;
        int64_t Us;
        const char* Local;
    };
    const Case cases[] = {
        {"UTC0", UtcUs(2038, 1, 19, 3, 14, 7, 999), "2038-01-19 03:14:07.999"},
        {"UTC0", UtcUs(2038, 1, 19, 3, 14, 8), "2038-01-19 03:14:08.000"},
        {"UTC0", UtcUs(2106, 2, 7, 6, 28, 16), "2106-02-07 06:28:16.000"},
        {CZone, UtcUs(2040, 3, 25, 0, 59, 59, 999), "2040-03-25 01:59:59.999"},
        {CZone, UtcUs(2040, 3, 25, 1, 0, 0), "2040-03-25 03:00:00.000"},
        {CZone, UtcUs(2040, 10, 28, 0, 59, 59), "2040-10-28 02:59:59.000"},
        {CZone, UtcUs(2040, 10, 28, 1, 0, 0), "2040-10-28 02:00:00.000"},
        {CZone, UtcUs(2040, 12, 31, 23, 0, 0, 1), "2041-01-01 00:00:00.001"},
        {CZone, CMoment, "2040-04-05 12:14:15.678"},
        {"UTC0", -500000, "1969-12-31 23:59:59.500"},
        {CZone, UtcUs(2025, 1, 31, 13, 25, 0), "2025-01-31 14:25:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Zone) + " " + c.Local);
        TZone zone(c.Zone);
        EXPECT_EQ(Text(vq::platform::LocalTimeFromWallUs(c.Us)), c.Local);
        EXPECT_EQ(Text(DecodeDateTime(vq::platform::LocalDateTimeFromWallUs(c.Us))), c.Local);
    }
}

// Where the C library's time_t reaches, the local time is the C library's own, second for
// second, in the zones of the rows: moments every 7 hours and 13 seconds for two years around
// now, which meet every hour of the day and every summer-time change on the way.
TEST(LocalTime, TheCLibrarysOwnWhereItsTimeReaches) {
    const char* zones[] = {CZone, "UTC0", "NST+3:30NDT,M3.2.0,M11.1.0", "Europe/Berlin", "America/New_York", nullptr};
    const int64_t now = int64_t(std::time(nullptr));
    for (const char* z : zones) {
        SCOPED_TRACE(z ? z : "(system zone)");
        TZone zone(z);
        for (int64_t t = now - 366 * 86400; t < now + 366 * 86400; t += 7 * 3600 + 13) {
            const time_t tt = time_t(t);
            tm parts{};
            ASSERT_NE(localtime_r(&tt, &parts), nullptr);
            char want[40];
            std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d.250", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
            const int64_t us = t * 1000000 + 250000;
            ASSERT_EQ(Text(vq::platform::LocalTimeFromWallUs(us)), want) << t;
            ASSERT_EQ(Text(DecodeDateTime(vq::platform::LocalDateTimeFromWallUs(us))), want) << t;
        }
    }
}

// The time column of a line, the date of the opening line, a stamped file name and the name
// of an exception dump.
TEST_F(WallClock2040, LogStampsAndLogFileNamesRead2040) {
    LogUnitInitialize();
    TempDir dir;
    const int32_t idx = CreateLogger();
    LogSetLimit(idx, logCreateNew, 0);
    LogOpen(idx, (dir.Path() / "stamped.txt").string());
    const std::string file = LogGetFileName(idx);
    EXPECT_EQ(file, (dir.Path() / "stamped_20400405_121415.txt").string());
    LogWriteLn(idx, "a line");
    LogOpen(idx, "");
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 13), "12:14:15.678 ");
    EXPECT_EQ(lines[0].substr(22), "05.04.2040 12:14:15 Log file opened: " + file);
    EXPECT_THAT(lines, Contains(HasSubstr("Log file closed, 05.04.2040 12:14:15")));

    LogSetPath(idx, dir.Str());
    LogSetRingEnabled(idx, true);
    LogException(idx, "dumped", std::runtime_error("fault"));
    const std::string dump = "ExceptionLog_" + std::to_string(idx) + "_20400405_121415.678.txt";
    EXPECT_THAT(Names(dir.Path()), Contains(dump));
}

TEST_F(WallClock2040, RecordingNameAndTimePrefixRead2040) {
    TempDir dir;
    TSourceItem source(1, nullptr, false);
    ASSERT_EQ(source.SetOutputPath(dir.Str()), "");
    ASSERT_TRUE(source.StartSaveReportData("rec"));
    source.StopSaveReportData();
    EXPECT_THAT(Names(dir.Path()), Contains("20400405_121415_rec_VQ_ReportData.txt"));
    EXPECT_EQ(FormatDateTimePattern("yyyy-mm-dd hh:nn:ss.zzz", NowLocalTime()), "2040-04-05 12:14:15.678");
}

// A line in the last minute of an hour and one in the next hour: the minute's record goes
// into the hour's archive file, both named and stamped in 2040.
TEST_F(WallClock2040, StoreFilesAndRecordsRead2040) {
    LogCapture log;
    TempDir dir;
    const std::string root = dir.Str() + "/5000/";
    {
        TStoreDataClass store(log.Index(), root);
        store.SetEnabled(true);
        vq::testing::SetWallClockUs(UtcUs(2040, 4, 5, 10, 59, 30, 250));
        store.Add(std::string("\x02\x70\x00", 3));
        vq::testing::SetWallClockUs(UtcUs(2040, 4, 5, 11, 0, 5));
        store.Add(std::string("\x02\x70\x01", 3));
    }
    const std::string archive = root + "MeasuringData_Archive/20400405_120000.dat";
    ASSERT_THAT(Names(root + "MeasuringData_Archive"), Contains("20400405_120000.dat"));
    TStoreDataLoader loader(log.Index());
    std::vector<TStoreDataRecord> records;
    ASSERT_TRUE(loader.LoadRecords(archive, records, 10));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(DateTimeToArchiveTimeStr(records[0].Start), "20400405_125930");
    EXPECT_EQ(DateTimeToArchiveTimeStr(records[0].End), "20400405_130005");
    EXPECT_THAT(ReadFile(root + "MeasuringData_Current/StoreData.ini"), HasSubstr("20400405_130000"));
}
