// The store's hours as a receiver reads them back: the clock set back across an hour's
// end, hours without a line in their minute 0, restarts between them; every hour is asked
// for on its own and the whole span in one walk, as the archive requests do. Also the
// bound of the minutes that wait in memory for a full disk, with the store's own bound in
// force.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "core/App_Tools.h"
#include "network/StoreData.h"
#include "network/StoreDataTesting.h"

using namespace vq;
using vqtest::LogCapture;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// 2025-01-31 at h:m:s, local date-time.
double At(int h, int m, int s) {
    double dt = 0;
    EXPECT_TRUE(TryEncodeDateTime(2025, 1, 31, h, m, s, 0, dt));
    return dt;
}

int64_t Secs(double dateTime) { return std::llround(dateTime * 86400.0); }
double FromSecs(int64_t secs) { return double(secs) / 86400.0; }
int64_t MinuteSecs(int64_t secs) { return secs - secs % 60; }
int64_t HourSecs(int64_t secs) { return secs - secs % 3600; }

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class StoreFixture : public ::testing::Test {
protected:
    LogCapture Log;
    TempDir Dir;
    double Now = At(14, 0, 0);

    std::string Root() const { return Dir.Str() + "/5000/"; }
    std::string Cur() const { return Root() + "MeasuringData_Current/"; }
    std::string Arc() const { return Root() + "MeasuringData_Archive/"; }

    std::unique_ptr<TStoreDataClass> MakeEnabled() {
        auto s = std::make_unique<TStoreDataClass>(Log.Index(), Root(), [this] { return Now; });
        s->SetEnabled(true);
        return s;
    }
};

// ---- Hours read back

// Lines every 10 seconds from From to To (hour, minute, second). Before the run's first
// line the store stops and starts again at RestartAt, when given.
struct TRun {
    std::array<int, 3> From, To;
    std::optional<std::array<int, 3>> RestartAt = std::nullopt;
};

struct THoursCase {
    const char* Name;
    std::vector<TRun> Runs;
};

std::vector<THoursCase> HoursCases() {
    return {
        // The hour 20 is archived at 21:00; the clock goes back into it and runs on across
        // 21:00 again.
        {"BackAcrossTheHourTo2057", {{{20, 58, 30}, {21, 0, 40}}, {{20, 57, 0}, {21, 2, 0}}}},
        {"BackAcrossTheHourTo2030", {{{20, 58, 30}, {21, 0, 40}}, {{20, 30, 0}, {21, 1, 0}}}},
        // Back onto a minute 0 (the end of summer time): that minute ends the hour anyway.
        {"BackAcrossTheHourTo2000", {{{20, 58, 30}, {21, 0, 40}}, {{20, 0, 0}, {21, 1, 0}}}},
        // The clock goes back by less than a minute across the hour's end.
        {"BackAcrossTheHourBySeconds", {{{20, 58, 30}, {21, 0, 10}}, {{20, 59, 50}, {21, 1, 0}}}},
        // No line in the minute 0 of the next hour, or of the next two.
        {"GapOverTheFullHour", {{{20, 40, 0}, {20, 45, 5}}, {{21, 10, 0}, {21, 12, 0}}}},
        {"GapOverTwoFullHours", {{{20, 40, 0}, {20, 45, 5}}, {{22, 10, 0}, {22, 12, 0}}}},
        // The gap ends in the minute 0: that minute ends the hour as always.
        {"GapEndingInMinute0", {{{20, 40, 0}, {20, 45, 5}}, {{21, 0, 5}, {21, 2, 0}}}},
        // A restart in the hour, and its first line comes after the hour's minute 0.
        {"RestartThenNoLineInMinute0", {{{20, 40, 0}, {20, 45, 0}}, {{21, 10, 0}, {21, 12, 0}, std::array{20, 50, 0}}}},
        // The store stops right after the hour's end and starts again in the hour before
        // (the clock set back while it was down).
        {"RestartAfterTheClockWentBackAcrossTheHour",
         {{{20, 58, 30}, {21, 0, 0}}, {{20, 57, 0}, {21, 1, 0}, std::array{20, 57, 0}}}},
        // The same with the minute 21:00 in memory at the stop: it goes on after the restart.
        {"RestartInAMinuteTheClockLeft",
         {{{20, 58, 30}, {21, 0, 40}}, {{20, 57, 0}, {21, 1, 0}, std::array{20, 57, 0}}}},
    };
}

class StoreHours : public StoreFixture, public ::testing::WithParamInterface<THoursCase> {
protected:
    // The stored lines the store was handed, and for each the start of the hour whose
    // archive is to give it back: the hour of the minute it went into. A line goes into
    // the minute being collected; one of another minute (later, or earlier: the clock
    // went back) ends that minute, and the next line begins the minute of its own time.
    // A restart goes on with the minute in memory when the clock is not past it, else
    // its first line begins a minute.
    std::vector<std::pair<std::string, int64_t>> Sent;
    int64_t Minute = -1; // -1: none open
    size_t InMinute = 0;

    void Expect(int64_t t, const std::string& line) {
        if (Minute < 0) Minute = MinuteSecs(t);
        Sent.emplace_back(line, HourSecs(Minute));
        ++InMinute;
        if (t >= Minute + 60 || t < Minute) {
            Minute = MinuteSecs(t);
            InMinute = 0;
        }
    }
    void ExpectRestart(int64_t t) {
        if (InMinute == 0 || Minute <= MinuteSecs(t) - 60) Minute = -1;
    }

    // The lines of the records of the archive of time's hour whose end is not before time,
    // as the server answers a request for time; none when that hour has no archive.
    std::vector<std::string> Request(int64_t time, int64_t spanEnd) {
        std::vector<std::string> lines;
        const std::string name = Arc() + DateTimeToArchiveTimeStr(FromSecs(HourSecs(time))) + ".dat";
        if (!fs::exists(name)) return lines;
        TStoreRecordReader reader(Log.Index());
        EXPECT_TRUE(reader.Open(name));
        TStoreDataRecord record;
        for (TStoreRecordReader::TNext n; (n = reader.Next(record)) != TStoreRecordReader::TNext::End;) {
            EXPECT_EQ(n, TStoreRecordReader::TNext::Record);
            if (n != TStoreRecordReader::TNext::Record) break;
            // The receiver keeps the records that begin before the span's end.
            if (Secs(record.End) < time || Secs(record.Start) > spanEnd) continue;
            for (size_t p = 0; p < record.Data.size(); p += size_t(uint8_t(record.Data[p])) + 1)
                lines.push_back(record.Data.substr(p, size_t(uint8_t(record.Data[p])) + 1));
        }
        return lines;
    }
};

TEST_P(StoreHours, EveryHourGivesBackItsOwnLinesAndTheSpanAllOfThemOnce) {
    auto s = MakeEnabled();
    for (const TRun& run : GetParam().Runs) {
        const int64_t from = Secs(At(run.From[0], run.From[1], run.From[2]));
        const int64_t to = Secs(At(run.To[0], run.To[1], run.To[2]));
        if (run.RestartAt) {
            s.reset();
            const int64_t at = Secs(At((*run.RestartAt)[0], (*run.RestartAt)[1], (*run.RestartAt)[2]));
            Now = FromSecs(at);
            s = MakeEnabled();
            ExpectRestart(at);
        }
        for (int64_t t = from; t <= to; t += 10) {
            const size_t n = Sent.size();
            const std::string line{char(4), char(0x29), char(0x00), char(n >> 8), char(n & 0xFF)};
            Expect(t, line);
            Now = FromSecs(t);
            s->Add(line);
        }
    }
    s.reset(); // the stop writes the archive of the hour being collected

    std::map<int64_t, std::vector<std::string>> sent;
    for (const auto& [line, hour] : Sent) sent[hour].push_back(line);
    const int64_t first = sent.begin()->first, last = sent.rbegin()->first, end = last + 3599;
    std::vector<std::string> archives;
    for (const auto& [hour, lines] : sent) archives.push_back(DateTimeToArchiveTimeStr(FromSecs(hour)) + ".dat");
    EXPECT_EQ(Names(Arc()), archives);

    // Every hour on its own: exactly its lines, each once.
    std::vector<std::string> all;
    for (int64_t hour = first; hour <= last; hour += 3600) {
        std::vector<std::string> back = Request(hour, end);
        std::vector<std::string> want = sent.count(hour) ? sent[hour] : std::vector<std::string>{};
        std::sort(back.begin(), back.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(back.size(), want.size()) << DateTimeToArchiveTimeStr(FromSecs(hour));
        EXPECT_TRUE(back == want) << DateTimeToArchiveTimeStr(FromSecs(hour));
        all.insert(all.end(), want.begin(), want.end());
    }
    EXPECT_EQ(all.size(), Sent.size());

    // The span in one walk: its start, then the start of every later hour up to its end.
    std::vector<std::string> span;
    for (int64_t t = first; t <= end; t = HourSecs(t) + 3600) {
        const std::vector<std::string> back = Request(t, end);
        span.insert(span.end(), back.begin(), back.end());
    }
    std::vector<std::string> want;
    for (const auto& [line, hour] : Sent) want.push_back(line);
    std::sort(span.begin(), span.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(span.size(), want.size());
    EXPECT_TRUE(span == want);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreHours, ::testing::ValuesIn(HoursCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The bound of minutes waiting for the disk

// With the store's own bound in force: a full disk keeps 32 MiB of finished minutes in
// memory (each counted with 256 bytes beside its data), and past that drops the oldest.
class StoreOwnBound : public StoreFixture {
protected:
    bool Full = true;
    void SetUp() override {
        vq::testing::SetStoreHeldLimit(0);
        vq::testing::SetStoreFileWrite([this](int fd, const char* data, size_t size) -> ssize_t {
            if (Full) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size);
        });
        vq::testing::SetStoreRetryClock([this] { return Ms; });
    }
    void TearDown() override {
        vq::testing::SetStoreFileWrite({});
        vq::testing::SetStoreRetryClock({});
    }
    uint64_t Ms = 1'000'000;
};

TEST_F(StoreOwnBound, AFullDiskHolds32MiBOfMinutesAndThenDropsTheOldest) {
    constexpr size_t CBound = size_t(32) << 20;
    // A minute of 4095 stored lines of 256 bytes counts 1 MiB with its 256 bytes beside.
    constexpr size_t CLines = 4095;
    const std::string line = std::string(1, char(255)) + std::string("\x29\x00", 2) + std::string(253, 'v');
    ASSERT_EQ((CLines * line.size() + 256) * 32, CBound);
    auto s = MakeEnabled();
    const auto minute = [&](int m) {
        Now = At(14, 10 + m, 10);
        for (size_t i = 0; i + 1 < CLines; ++i) s->Add(line);
        Now = At(14, 11 + m, 0); // ends the minute
        s->Add(line);
    };
    const std::string first = Cur() + DateTimeToArchiveTimeStr(At(14, 10, 0)) + ".dat";
    for (int m = 0; m < 32; ++m) minute(m);
    // The first minute's file failed once; no other attempt within the second.
    EXPECT_EQ(Log.CountOf("ERROR: ### Store Error on saving current file: "), 1u);
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped"), 0u) << "32 MiB wait";
    minute(32);
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped"), 1u) << "a minute past 32 MiB";
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveToFile: more than 33554432 bytes wait for the disk, the oldest "
                             "minute is dropped: " +
                             first + " (1048320 bytes)"));
    // Room again: every minute held is written, one a report.
    Full = false;
    Ms += 1000;
    Now = At(14, 43, 10);
    for (int i = 0; i < 40; ++i) s->Add(line);
    std::vector<std::string> want;
    for (int m = 1; m <= 32; ++m) want.push_back(DateTimeToArchiveTimeStr(At(14, 10 + m, 0)) + ".dat");
    EXPECT_EQ(Names(Cur()), want);
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped"), 1u);
}

} // namespace
