// The store's hours: an hour ends at the first minute of another hour (its minute 0, a
// later minute, an earlier hour the clock went back into), each hour's archive holds
// exactly its own lines, also when its end meets a full disk, comes twice or is left for a
// restart in a later hour. The hours are also read back as a receiver does: the clock set
// back across an hour's end, hours without a line in their minute 0, restarts between
// them; every hour is asked for on its own and the whole span in one walk, as the archive
// requests do. Also the bound of the minutes that wait in memory for a full disk, with the
// store's own bound in force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "StoreFixture.h"
#include "core/App_Tools.h"
#include "network/StoreData.h"
#include "network/StoreDataTesting.h"

using namespace vq;
using namespace vqtest::storefixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vqtest::LogCapture;
using vqtest::ReadFile;
namespace fs = std::filesystem;

namespace {

int64_t Secs(double dateTime) { return std::llround(dateTime * 86400.0); }
double FromSecs(int64_t secs) { return double(secs) / 86400.0; }
int64_t MinuteSecs(int64_t secs) { return secs - secs % 60; }
int64_t HourSecs(int64_t secs) { return secs - secs % 3600; }

class StoreFixture : public Store {
protected:
    StoreFixture() { Now = At(14, 0, 0); }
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

namespace {

TEST_F(Store, TheFirstRotationIntoANewHourArchivesTheHourInOrderAndDeletesItsMinuteFiles) {
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c"), d = Line(0x2900, "d");
    AddAt(*s, At(14, 58, 10), a);
    AddAt(*s, At(14, 59, 10), b); // 14:58 written with a and b
    AddAt(*s, At(15, 0, 5), c); // 14:59 written with c; the hour 14 is archived
    EXPECT_THAT(Names(Cur()), IsEmpty());
    const auto r = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Data, a + b);
    EXPECT_EQ(r[0].Start, At(14, 58, 10));
    EXPECT_EQ(r[1].Data, c);
    EXPECT_EQ(r[1].Start, At(14, 59, 10));
    EXPECT_EQ(r[1].End, At(15, 0, 5));
    EXPECT_TRUE(s->ArchiveExists(At(14, 30, 0)));
    EXPECT_FALSE(s->ArchiveExists(At(15, 30, 0)));
    EXPECT_TRUE(Log.Contains("### Store.SaveArchive: " + Arc() + "20250131_140000.dat"));
    EXPECT_TRUE(Log.Contains("### SaveArchive: File deleted: " + Cur() + "20250131_145800.dat"));
    EXPECT_THAT(Names(Arc()), ElementsAre("20250131_140000.dat"));
    // Files of the new hour go to the new hour's archive.
    AddAt(*s, At(15, 59, 0), d);
    AddAt(*s, At(16, 0, 0), d);
    const auto h15 = Records(Arc() + "20250131_150000.dat");
    ASSERT_EQ(h15.size(), 2u);
    EXPECT_EQ(h15[0].Start, At(15, 0, 5)); // the rotation at 15:00:05 began the file of 15:00
    EXPECT_EQ(h15[0].Data, d);
    EXPECT_EQ(h15[1].Data, d);
}

// The clock goes back into an hour archived already (the end of summer time) and a
// counter that repeats itself gives the second pass minutes with the same bytes as the
// first pass's: the hour's archive keeps both passes, every line of each.
TEST_F(Store, MinutesOfTheSecondPassThatRepeatTheFirstPassAreArchivedToo) {
    const std::string a = Line(0x2900, "same");
    auto s = MakeEnabled();
    for (const double t : {At(2, 58, 0), At(2, 59, 0), At(3, 0, 0), // 02:58 with two lines, 02:59 with one
                           At(2, 58, 0), // the clock goes back: 03:00 ends with this line
                           At(2, 58, 0), At(2, 59, 0), At(3, 0, 0), // 02:58 and 02:59 as before
                           At(3, 1, 0)})
        AddAt(*s, t, a);
    s.reset();
    const auto lines = [&](const std::string& name) {
        size_t n = 0;
        for (const auto& r : Records(Arc() + name)) n += r.Data.size() / a.size();
        return n;
    };
    EXPECT_EQ(lines("20250131_020000.dat"), 6u);
    EXPECT_EQ(lines("20250131_030000.dat"), 2u);
}

// The clock went back into an hour that was archived already, and the store stops and
// starts again in the later hour: the hour the restart begins keeps what its archive held.
TEST_F(Store, ARestartInALaterHourWhoseArchiveExistsKeepsItsRecords) {
    const std::string a = Line(0x2900, "a"), c = Line(0x2900, "c"), d = Line(0x2900, "d"), e = Line(0x2900, "e"),
                      f = Line(0x2900, "f");
    auto s = MakeEnabled();
    AddAt(*s, At(14, 59, 5), a);
    AddAt(*s, At(15, 0, 5), c); // the hour 14's end
    AddAt(*s, At(14, 0, 5), d); // the clock goes back: the hour 15 so far is archived
    ASSERT_EQ(Records(Arc() + "20250131_150000.dat").size(), 1u);
    Now = At(14, 0, 30);
    s.reset();
    Now = At(15, 30, 0); // the clock is right again
    s = MakeEnabled();
    AddAt(*s, At(15, 30, 5), e);
    AddAt(*s, At(16, 0, 5), f); // the hour 15's end
    const auto h = Records(Arc() + "20250131_150000.dat");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Data, d);
    EXPECT_EQ(h[1].Data, e + f);
}

struct LaterHourCase {
    const char* Name;
    bool ArchiveKept;
};

class StoreLaterHour : public Store, public ::testing::WithParamInterface<LaterHourCase> {};

TEST_P(StoreLaterHour, ARestartInALaterHourArchivesTheListedFilesAndDeletesThem) {
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b");
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 10, 5), a);
        AddAt(*s, At(14, 11, 5), b);
        Now = At(14, 11, 30);
    }
    if (!GetParam().ArchiveKept) fs::remove(Arc() + "20250131_140000.dat");
    Now = At(15, 30, 0);
    auto s = Make();
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Data, a + b);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
    // The state no longer names them: a second start finds nothing to do.
    s.reset();
    auto again = Make();
    EXPECT_EQ(Records(Arc() + "20250131_140000.dat").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreLaterHour,
                         ::testing::Values(LaterHourCase{"WithArchive", true}, LaterHourCase{"WithoutArchive", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The clock going back

struct StepCase {
    const char* Name;
    std::vector<std::array<int, 3>> Times; // hour, minute, second of each line, one after another
    size_t RestartAfter; // the store stops and starts again after this many lines (0: never)
    // The archive folder takes no byte while the store stops (a full disk).
    bool ArchiveFullAtStop;
    // After this many lines a cut record is appended to the first archive (0: never).
    size_t DamageArchiveAfter;
    // The clock when the store starts again (hour, minute, second; all 0: as it was).
    std::array<int, 3> RestartAt;
    // Every archive file after the last line, with the number of lines of each record.
    std::vector<std::pair<std::string, std::vector<size_t>>> Archives;
};

std::vector<StepCase> StepCases() {
    return {
        {"SetBackTenMinutes",
         {{14, 25, 10}, {14, 26, 10}, {14, 26, 30}, {14, 16, 10}, {14, 17, 10}, {15, 0, 10}},
         0,
         false,
         0,
         {0, 0, 0},
         {{"20250131_140000.dat", {2, 2, 1, 1}}}},
        {"BackAcrossAMinuteByFiveSeconds",
         {{14, 25, 10}, {14, 26, 3}, {14, 25, 58}, {14, 26, 10}, {15, 0, 10}},
         0,
         false,
         0,
         {0, 0, 0},
         {{"20250131_140000.dat", {2, 1, 1, 1}}}},
        // Back to the minute's start is not before it: the minute goes on.
        {"BackToTheMinuteStart",
         {{14, 25, 10}, {14, 25, 40}, {14, 25, 0}, {14, 26, 0}, {15, 0, 10}},
         0,
         false,
         0,
         {0, 0, 0},
         {{"20250131_140000.dat", {4, 1}}}},
        // 03:00 summer time is 02:00 winter time: the hour 02 comes twice, and so does 03
        // for the store (its minute 03:00 summer time was archived at the step).
        {"EndOfSummerTime",
         {{2, 58, 10}, {2, 59, 10}, {3, 0, 10}, {3, 0, 40}, {2, 0, 5}, {2, 30, 5}, {3, 0, 5}, {3, 30, 5}, {4, 0, 5}},
         0,
         false,
         0,
         {0, 0, 0},
         {{"20250131_020000.dat", {2, 1, 1, 1}}, {"20250131_030000.dat", {2, 1, 1}}}},
        // A restart in the hour that came twice keeps what its archive held before. The first
        // line after it begins the minute 03:00, which ends the hour 02: its lines go into the
        // hour 03, behind what that archive held.
        {"EndOfSummerTimeWithARestart",
         {{2, 58, 10}, {2, 59, 10}, {3, 0, 10}, {3, 0, 40}, {2, 0, 5}, {2, 30, 5}, {3, 0, 5}, {3, 30, 5}, {4, 0, 5}},
         6,
         false,
         0,
         {0, 0, 0},
         {{"20250131_020000.dat", {2, 1, 1}}, {"20250131_030000.dat", {2, 2, 1}}}},
        // The same when the stop cannot write the hour's archive: the restart still keeps
        // what the archive held before the clock went back.
        {"EndOfSummerTimeWithARestartOnAFullDisk",
         {{2, 58, 10}, {2, 59, 10}, {3, 0, 10}, {3, 0, 40}, {2, 0, 5}, {2, 30, 5}, {3, 0, 5}, {3, 30, 5}, {4, 0, 5}},
         6,
         true,
         0,
         {0, 0, 0},
         {{"20250131_020000.dat", {2, 1, 1}}, {"20250131_030000.dat", {2, 2, 1}}}},
        // The same when the store starts again two hours later: the files it archives then
        // join what the archive held.
        {"EndOfSummerTimeWithARestartLaterOnAFullDisk",
         {{2, 58, 10}, {2, 59, 10}, {3, 0, 10}, {3, 0, 40}, {2, 0, 5}, {2, 30, 5}, {4, 10, 5}, {5, 0, 5}},
         6,
         true,
         0,
         {4, 10, 0},
         {{"20250131_020000.dat", {2, 1, 1}}, {"20250131_030000.dat", {2}}, {"20250131_040000.dat", {2}}}},
        // An archive of the hour whose end is damaged keeps its whole records, and the hour
        // still ends.
        {"EndOfSummerTimeIntoADamagedArchive",
         {{2, 58, 10}, {2, 59, 10}, {3, 0, 10}, {3, 0, 40}, {2, 0, 5}, {2, 30, 5}, {3, 0, 5}, {3, 30, 5}, {4, 0, 5}},
         0,
         false,
         4,
         {0, 0, 0},
         {{"20250131_020000.dat", {2, 1, 1, 1}}, {"20250131_030000.dat", {2, 1, 1}}}},
    };
}

class StoreStepBack : public Store, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StoreStepBack, AMinuteEndsWhenTheClockGoesBackBeforeItsStartAndNoRecordIsLost) {
    const StepCase& c = GetParam();
    // A store takes the file layer when it is created: this one fails the writes into the
    // archive folder while archiveFull is set.
    bool archiveFull = false;
    if (c.ArchiveFullAtStop) {
        vq::testing::SetStoreFileWrite([this, &archiveFull](int fd, const char* data, size_t size) -> ssize_t {
            std::error_code ec;
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            if (archiveFull && !ec && path.parent_path() == fs::canonical(Arc().substr(0, Arc().size() - 1))) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size);
        });
    }
    struct TRestore {
        ~TRestore() { vq::testing::SetStoreFileWrite({}); }
    } restore;
    auto s = MakeEnabled();
    std::vector<std::string> sent;
    for (const auto& [h, m, sec] : c.Times) {
        sent.push_back(Line(0x2900, std::string(1, char('A' + sent.size()))));
        AddAt(*s, At(h, m, sec), sent.back());
        if (sent.size() == c.DamageArchiveAfter)
            std::ofstream(Arc() + c.Archives.front().first, std::ios::binary | std::ios::app) << "cut";
        if (sent.size() == c.RestartAfter) {
            archiveFull = c.ArchiveFullAtStop;
            s.reset();
            archiveFull = false;
            if (c.RestartAt != std::array<int, 3>{0, 0, 0}) Now = At(c.RestartAt[0], c.RestartAt[1], c.RestartAt[2]);
            s = MakeEnabled();
        }
    }
    s.reset();
    std::vector<std::string> names, back;
    for (const auto& [name, counts] : c.Archives) {
        names.push_back(name);
        const auto r = Records(Arc() + name);
        std::vector<size_t> got;
        for (const auto& record : r) {
            // A record ends no earlier than it begins, also when the clock went back meanwhile:
            // a request for the times between finds it.
            EXPECT_GE(record.End, record.Start) << name << " record " << got.size();
            got.push_back(record.Data.size() / 4);
            for (size_t p = 0; p < record.Data.size(); p += 4) back.push_back(record.Data.substr(p, 4));
        }
        EXPECT_EQ(got, counts) << name;
    }
    EXPECT_EQ(Names(Arc()), names);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
    // Every line came back once.
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreStepBack, ::testing::ValuesIn(StepCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- An hour's end on a full disk

// The disk from a line on: as before, room for everything, full, full for the archive
// folder or for the current folder only, or room for Bytes more bytes.
enum class TDisk { Same, Room, Full, ArchiveFull, CurrentFull, Bytes };

struct HourStep {
    int H, M, S;
    TDisk Disk = TDisk::Same;
    bool Later = false; // a second passes on the retry clock before the line
    int Archived14 = -1; // after the line the archive of the hour 14 is there (1) or not yet (0)
    int64_t Bytes = 0;
};

struct HourEndCase {
    const char* Name;
    std::vector<HourStep> Steps; // one line each (10 payload bytes)
    TDisk AtStop; // the disk when the store stops after the last line
    // The store starts again then with room, stores a line in this minute and the next and
    // stops; a start in a later hour archives what that stop listed.
    std::array<int, 2> Restart;
    std::vector<std::array<int, 2>> Lost; // the minutes whose lines the stop lost, oldest first
    size_t ListedAtStop; // the files of ended hours the stop left listed (0: none)
    size_t MinuteErrors, ArchiveErrors, WrittenAgain; // log lines before the stop's
    size_t HoursListed = 1; // the ended hours the stop left listed, when it left files listed
    // The stop could not write the archive of the hour being collected (its files stay
    // listed, as always, for the restart).
    size_t StopArchiveErrors = 0;
    size_t HeldLimit = 0; // bytes of finished minutes the store may hold; 0: its own bound
    size_t Hours = 2; // the hours whose archives hold lines in the end
};

std::vector<HourEndCase> HourEndCases() {
    using enum TDisk;
    return {
        // The minutes 14:58 and 14:59 wait across the hour's end; room comes back, and the hour
        // end is written after them, one write a report, before the minute 15:00.
        {
            .Name = "FullAcrossTheHourEnd",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {.H = 14, .M = 59, .S = 10, .Disk = Full},
                    {.H = 15, .M = 0, .S = 10, .Later = true},
                    {.H = 15, .M = 1, .S = 10, .Disk = Room, .Later = true},
                    {.H = 15, .M = 1, .S = 20, .Archived14 = 0},
                    {.H = 15, .M = 1, .S = 30, .Archived14 = 1},
                    {15, 1, 40},
                    {15, 2, 10},
                },
            .AtStop = Room,
            .Restart = {15, 5},
            .Lost = {},
            .ListedAtStop = 0,
            .MinuteErrors = 1,
            .ArchiveErrors = 0,
            .WrittenAgain = 1,
        },
        // Every minute file is written; only the hour's archive fails at its end.
        {
            .Name = "FullOnlyForTheHourEnd",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {14, 59, 10},
                    {.H = 15, .M = 0, .S = 10, .Disk = ArchiveFull, .Archived14 = 0},
                    {.H = 15, .M = 1, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 1, .S = 20, .Disk = Room, .Later = true, .Archived14 = 1},
                    {15, 1, 30},
                    {15, 2, 10},
                },
            .AtStop = Room,
            .Restart = {15, 5},
            .Lost = {},
            .ListedAtStop = 0,
            .MinuteErrors = 0,
            .ArchiveErrors = 1,
            .WrittenAgain = 1,
        },
        // Room comes back in the middle of the next hour, first for the two waiting minutes of
        // the hour 14 and not for its archive, then for everything.
        {
            .Name = "RoomBackMidNextHour",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {.H = 14, .M = 59, .S = 10, .Disk = Full},
                    {.H = 15, .M = 0, .S = 10, .Later = true},
                    {.H = 15, .M = 10, .S = 10, .Later = true},
                    {.H = 15, .M = 20, .S = 10, .Later = true},
                    {.H = 15, .M = 30, .S = 10, .Disk = Bytes, .Later = true, .Archived14 = 0, .Bytes = 2 * (20 + 13)},
                    {.H = 15, .M = 30, .S = 20, .Archived14 = 0},
                    {.H = 15, .M = 30, .S = 30, .Archived14 = 0},
                    {.H = 15,
                     .M = 30,
                     .S = 40,
                     .Disk = Room,
                     .Later = true,
                     .Archived14 = 0}, // the minutes of the hour 15 that wait go first
                    {.H = 15, .M = 30, .S = 45, .Archived14 = 0},
                    {.H = 15, .M = 30, .S = 50, .Archived14 = 0},
                    {.H = 15, .M = 30, .S = 55, .Archived14 = 1},
                    {15, 31, 10},
                    {15, 32, 10},
                },
            .AtStop = Room,
            .Restart = {15, 40},
            .Lost = {},
            .ListedAtStop = 0,
            .MinuteErrors = 1,
            .ArchiveErrors = 1,
            .WrittenAgain = 1,
        },
        // The stop finds the disk still full: the waiting minutes, the minute in memory and the
        // hour's archive cannot be written. The files of the hour 14 stay listed, and the
        // restart in the hour 15 archives them into the hour 14 alone.
        {
            .Name = "StopWhileFull",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {.H = 14, .M = 59, .S = 10, .Disk = Full},
                    {.H = 15, .M = 0, .S = 10, .Later = true},
                    {.H = 15, .M = 1, .S = 10, .Later = true},
                    {15, 1, 20},
                },
            .AtStop = Full,
            .Restart = {15, 5},
            .Lost = {{14, 58}, {14, 59}, {15, 0}, {15, 1}},
            .ListedAtStop = 1,
            .MinuteErrors = 1,
            .ArchiveErrors = 0,
            .WrittenAgain = 0,
        },
        // The stop cannot write the minutes but can write the hour's archive: it does.
        {
            .Name = "StopWithRoomForTheHourEndOnly",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {.H = 14, .M = 59, .S = 10, .Disk = Full},
                    {.H = 15, .M = 0, .S = 10, .Later = true},
                    {.H = 15, .M = 1, .S = 10, .Later = true},
                    {15, 1, 20},
                },
            .AtStop = CurrentFull,
            .Restart = {15, 5},
            .Lost = {{14, 58}, {14, 59}, {15, 0}, {15, 1}},
            .ListedAtStop = 0,
            .MinuteErrors = 1,
            .ArchiveErrors = 0,
            .WrittenAgain = 0,
        },
        // The hour's archive still fails at the stop: the minutes behind it are in their
        // files, listed for the hour 15, the hour 14 stays whole for the restart.
        {
            .Name = "StopWhileTheHourEndWaits",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {14, 59, 10},
                    {.H = 15, .M = 0, .S = 10, .Disk = ArchiveFull},
                    {.H = 15, .M = 1, .S = 10, .Later = true},
                    {.H = 15, .M = 2, .S = 10, .Later = true},
                    {15, 2, 20},
                },
            .AtStop = ArchiveFull,
            .Restart = {15, 5},
            .Lost = {},
            .ListedAtStop = 3,
            .MinuteErrors = 0,
            .ArchiveErrors = 1,
            .WrittenAgain = 0,
            .HoursListed = 1,
            .StopArchiveErrors = 1,
        },
        // Room for the minutes but not for the hour's archive, for minutes past a bound of
        // one minute: each minute behind the hour's end goes into its own file, none waits
        // in memory, none is dropped. Room comes back: the hour's archive takes its hour.
        {
            .Name = "RoomForMinutesNotForTheArchive",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {14, 59, 10},
                    {.H = 15, .M = 0, .S = 10, .Disk = ArchiveFull, .Archived14 = 0},
                    {.H = 15, .M = 1, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 2, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 3, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 4, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 5, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 6, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 6, .S = 20, .Disk = Room, .Later = true, .Archived14 = 1},
                    {15, 7, 10},
                },
            .AtStop = Room,
            .Restart = {15, 10},
            .Lost = {},
            .ListedAtStop = 0,
            .MinuteErrors = 0,
            .ArchiveErrors = 1,
            .WrittenAgain = 1,
            .HoursListed = 1,
            .StopArchiveErrors = 0,
            .HeldLimit = 400,
        },
        // The same, and the store stops while the hour's end waits: the restart archives
        // the hour 14 into its own archive, the hour 15 goes on.
        {
            .Name = "StopWithRoomForMinutesNotForTheArchive",
            .Steps =
                {
                    {14, 57, 10},
                    {14, 58, 10},
                    {14, 59, 10},
                    {.H = 15, .M = 0, .S = 10, .Disk = ArchiveFull, .Archived14 = 0},
                    {.H = 15, .M = 1, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 2, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 3, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 4, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 5, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 15, .M = 6, .S = 10, .Later = true, .Archived14 = 0},
                    {15, 6, 20},
                },
            .AtStop = ArchiveFull,
            .Restart = {15, 10},
            .Lost = {},
            .ListedAtStop = 3,
            .MinuteErrors = 0,
            .ArchiveErrors = 1,
            .WrittenAgain = 0,
            .HoursListed = 1,
            .StopArchiveErrors = 1,
            .HeldLimit = 400,
        },
        // Two hours end while their archives cannot be written: each keeps its own files, the
        // stop lists both, and the restart archives each into its own archive.
        {
            .Name = "StopWhileTwoHourEndsWait",
            .Steps =
                {
                    {14, 58, 10},
                    {14, 59, 10},
                    {.H = 15, .M = 0, .S = 10, .Disk = ArchiveFull, .Archived14 = 0},
                    {.H = 15, .M = 30, .S = 10, .Later = true},
                    {.H = 15, .M = 59, .S = 10, .Later = true},
                    {.H = 16, .M = 0, .S = 10, .Later = true},
                    {.H = 16, .M = 1, .S = 10, .Later = true, .Archived14 = 0},
                    {.H = 16, .M = 1, .S = 20, .Later = true, .Archived14 = 0},
                },
            .AtStop = ArchiveFull,
            .Restart = {16, 5},
            .Lost = {},
            .ListedAtStop = 5,
            .MinuteErrors = 0,
            .ArchiveErrors = 1,
            .WrittenAgain = 0,
            .HoursListed = 2,
            .StopArchiveErrors = 1,
            .HeldLimit = 400,
            .Hours = 3,
        },
    };
}

class StoreHourEnd : public StoreDisk, public ::testing::WithParamInterface<HourEndCase> {};

TEST_P(StoreHourEnd, EachHoursArchiveHoldsExactlyTheLinesOfItsHour) {
    const HourEndCase& c = GetParam();
    const auto disk = [this](TDisk d, int64_t bytes) {
        if (d == TDisk::Same) return;
        Room = d == TDisk::Full ? 0 : d == TDisk::Bytes ? bytes : -1;
        ArchiveFull = d == TDisk::ArchiveFull;
        CurrentFull = d == TDisk::CurrentFull;
    };
    const std::string hour14 = Arc() + "20250131_140000.dat";
    vq::testing::SetStoreHeldLimit(c.HeldLimit);
    auto s = MakeEnabled();
    for (const HourStep& step : c.Steps) {
        if (step.Later) Ms += 1000;
        disk(step.Disk, step.Bytes);
        Send(*s, step.H, step.M, step.S, 10);
        if (step.Archived14 >= 0) {
            EXPECT_EQ(fs::exists(hour14), step.Archived14 == 1) << step.H << ":" << step.M << ":" << step.S;
        }
    }
    disk(c.AtStop, 0);
    EXPECT_EQ(ErrorLines(), c.MinuteErrors);
    EXPECT_EQ(Log.CountOf("ERROR: ### Store Error on saving archive file: "), c.ArchiveErrors);
    s.reset();

    // What the stop could not write is told once: the lost minutes in one line, an hour's
    // archive left for the restart in one line.
    const auto curName = [this](const std::array<int, 2>& m) { return Cur() + FileName(At(m[0], m[1], 0)); };
    EXPECT_EQ(Log.CountOf("minutes could not be written and are lost"), c.Lost.empty() ? 0u : 1u);
    if (!c.Lost.empty()) {
        EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveState: " + std::to_string(c.Lost.size()) +
                                 " minutes could not be written and are lost, the first: " + curName(c.Lost.front())));
    }
    EXPECT_EQ(Log.CountOf("stay listed for the restart"), c.ListedAtStop > 0 ? 1u : 0u);
    if (c.ListedAtStop > 0) {
        EXPECT_TRUE(
            Log.Contains("ERROR: ### Store.SaveState: " + std::to_string(c.ListedAtStop) + " files of " +
                         (c.HoursListed == 1 ? "an ended hour" : std::to_string(c.HoursListed) + " ended hours") +
                         " stay listed for the restart to archive: Error on saving archive file: " + hour14 + "\r\n" +
                         std::strerror(ENOSPC)));
    }
    // Nothing waited in memory past the bound.
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped"), 0u);
    EXPECT_EQ(Log.CountOf("ERROR: "), c.MinuteErrors + c.ArchiveErrors + (c.Lost.empty() ? 0 : 1) +
                                          (c.ListedAtStop > 0 ? 1 : 0) + c.StopArchiveErrors);
    EXPECT_EQ(Log.CountOf("### Store.SaveToFile: current files are written again"), c.WrittenAgain);
    // The keys a reader of the hour being collected knows name that hour's files only: a
    // reader that does not know the ended hours' keys never joins them into that hour.
    {
        std::map<std::string, std::string> state;
        std::istringstream in(ReadFile(Cur() + "StoreData.ini"));
        for (std::string line; std::getline(in, line);)
            if (const size_t eq = line.find('='); eq != std::string::npos)
                state[line.substr(0, eq)] = line.substr(eq + 1);
        const std::string hour = fs::path(state["ArchivFileName"]).filename().string().substr(0, 11);
        const int listed = std::stoi(state["ArchivListCount"]);
        for (int i = 1; i <= listed; ++i)
            EXPECT_EQ(fs::path(state["CurrentFile" + std::to_string(i)]).filename().string().substr(0, 11), hour) << i;
        EXPECT_EQ(state.count("EndedHourCount") ? std::stoul(state["EndedHourCount"]) : 0u,
                  c.ListedAtStop > 0 ? c.HoursListed : 0u);
    }

    disk(TDisk::Room, 0);
    Now = At(c.Restart[0], c.Restart[1], 0);
    s = MakeEnabled();
    Minutes.emplace_back(Now, ""); // a restart begins a minute of its own
    Send(*s, c.Restart[0], c.Restart[1], 10, 10);
    Send(*s, c.Restart[0], c.Restart[1] + 1, 10, 10);
    s.reset();
    Now = At(17, 10, 0);
    Make().reset();

    // Round trip: each hour's archive holds the lines of its minutes, in order, and
    // nothing else; only the lost minutes are missing.
    std::map<std::string, std::string> sent, back;
    for (const auto& [start, data] : Minutes) {
        const double minute = start; // a lambda may not name a structured binding (clang 14)
        const bool lost = std::any_of(c.Lost.begin(), c.Lost.end(),
                                      [&](const std::array<int, 2>& m) { return At(m[0], m[1], 0) == minute; });
        if (!lost && !data.empty()) sent[FileName(start).substr(0, 11) + "0000.dat"] += data;
    }
    for (const std::string& name : Names(Arc()))
        for (const auto& record : Records(Arc() + name)) back[name] += record.Data;
    EXPECT_EQ(sent.size(), c.Hours);
    for (const auto& [name, data] : sent)
        EXPECT_TRUE(back[name] == data) << name << ": " << back[name].size() / 13 << " lines back of "
                                        << data.size() / 13;
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreHourEnd, ::testing::ValuesIn(HourEndCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StoreDisk, AnEndedHourTheRestartCannotArchiveWaitsForRoomAndTakesOnlyItsHour) {
    const std::string hour14 = Arc() + "20250131_140000.dat";
    auto s = MakeEnabled();
    Send(*s, 14, 59, 10, 10);
    ArchiveFull = true;
    Send(*s, 15, 0, 10, 10); // 14:59 is written, the hour 14's archive waits
    Ms += 1000;
    Send(*s, 15, 1, 10, 10); // 15:00 is written for the hour 15
    s.reset();
    EXPECT_THAT(ReadFile(Cur() + "StoreData.ini"), HasSubstr("EndedHour1ArchivFileName=" + hour14 + "\n"));
    // The restart still finds no room for the archive: the hour 14 waits as while running.
    Now = At(15, 5, 0);
    s = MakeEnabled();
    EXPECT_FALSE(fs::exists(hour14));
    Minutes.emplace_back(Now, "");
    Send(*s, 15, 5, 10, 10);
    EXPECT_FALSE(fs::exists(hour14)); // within the second of the failed attempt
    ArchiveFull = false;
    Ms += 1000;
    Send(*s, 15, 5, 20, 10);
    const auto h14 = Records(hour14);
    ASSERT_EQ(h14.size(), 1u);
    EXPECT_TRUE(h14[0].Data == Minutes[0].second);
    s.reset();
    EXPECT_THAT(ReadFile(Cur() + "StoreData.ini"), Not(HasSubstr("EndedHour1ArchivFileName=")));
    Now = At(17, 10, 0);
    Make().reset();
    std::string hour15;
    for (size_t i = 1; i < Minutes.size(); ++i) hour15 += Minutes[i].second;
    std::string back;
    for (const auto& r : Records(Arc() + "20250131_150000.dat")) back += r.Data;
    EXPECT_TRUE(back == hour15) << back.size() / 13 << " lines back of " << hour15.size() / 13;
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

// The clock goes back into an hour whose archive waits for room, and the store stops and
// starts again while the disk is full or takes small archives only: the hour that came
// twice keeps the records of both passes, the first pass first, whatever is written when.
enum class TArchiveDisk { Room, Full, SmallOnly };

struct TwiceCase {
    const char* Name;
    bool SecondEnd; // the clock reaches 03:00 again before the stop
    TArchiveDisk AtStop;
    TArchiveDisk AtRestart;
    int RestartHour = 0; // 0: the hour the clock is in at the stop
};

class StoreHourTwice : public StoreDisk, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(StoreHourTwice, AnHourThatCameTwiceWhileItsArchiveWaitedKeepsBothPasses) {
    const TwiceCase& c = GetParam();
    const auto disk = [this](TArchiveDisk d) {
        ArchiveFull = d == TArchiveDisk::Full;
        ArchiveWriteMax = d == TArchiveDisk::SmallOnly ? 100 : SIZE_MAX;
    };
    const std::string big = Line(0x2900, std::string(200, 'A'));
    const std::string c1 = Line(0x2900, "c"), d = Line(0x2900, "d"), e = Line(0x2900, "e"), f = Line(0x2900, "f"),
                      g = Line(0x2900, "g"), h = Line(0x2900, "h");
    auto s = MakeEnabled();
    AddAt(*s, At(2, 58, 10), big);
    AddAt(*s, At(2, 59, 10), big); // 02:58 is written
    ArchiveFull = true;
    AddAt(*s, At(3, 0, 10), c1); // 02:59 is written, the hour 02's archive waits
    AddAt(*s, At(2, 0, 5), d); // the clock goes back: 03:00 is written, the hour 02 begins again
    AddAt(*s, At(2, 30, 5), e); // 02:00 is written
    if (c.SecondEnd) AddAt(*s, At(3, 0, 5), g); // 02:30 is written, the hour 02 ends again
    disk(c.AtStop);
    s.reset();
    disk(c.AtRestart);
    const int hour = c.RestartHour > 0 ? c.RestartHour : c.SecondEnd ? 3 : 2; // the hour of the restart
    Now = At(hour, 40, 0);
    s = MakeEnabled();
    disk(TArchiveDisk::Room);
    for (int i = 0; i < 4; ++i) {
        Ms += 1000;
        AddAt(*s, At(hour, 40, 10 + i), f);
    }
    AddAt(*s, At(hour + 1, 0, 5), h); // the hour of the restart ends
    s.reset();
    Now = At(6, 0, 0);
    Make().reset();

    const auto archive = [this](const std::string& name) {
        std::string data;
        for (const auto& r : Records(Arc() + name)) data += r.Data;
        return data;
    };
    const std::string restarted = f + f + f + f + h;
    if (c.RestartHour > 0) {
        EXPECT_TRUE(archive("20250131_020000.dat") == big + big + c1 + e);
        EXPECT_TRUE(archive("20250131_030000.dat") == d);
        EXPECT_TRUE(archive(FileName(At(c.RestartHour, 0, 0))) == restarted);
    } else if (c.SecondEnd) {
        EXPECT_TRUE(archive("20250131_020000.dat") == big + big + c1 + e + g);
        EXPECT_TRUE(archive("20250131_030000.dat") == d + restarted);
    } else {
        EXPECT_TRUE(archive("20250131_020000.dat") == big + big + c1 + e + restarted);
        EXPECT_TRUE(archive("20250131_030000.dat") == d);
    }
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreHourTwice,
    ::testing::Values(TwiceCase{"FullAtStopAndRestart", false, TArchiveDisk::Full, TArchiveDisk::Full},
                      TwiceCase{"SmallOnlyAtStop", false, TArchiveDisk::SmallOnly, TArchiveDisk::Room},
                      TwiceCase{"SmallOnlyAtStopFullAtRestart", false, TArchiveDisk::SmallOnly, TArchiveDisk::Full},
                      TwiceCase{"TwoEndsSmallOnlyAtStop", true, TArchiveDisk::SmallOnly, TArchiveDisk::Room},
                      TwiceCase{"TwoEndsFullAtStopAndRestart", true, TArchiveDisk::Full, TArchiveDisk::Full},
                      TwiceCase{"TwoEndsSmallOnlyAtRestart", true, TArchiveDisk::Full, TArchiveDisk::SmallOnly},
                      TwiceCase{"SmallOnlyAtARestartInALaterHour", false, TArchiveDisk::Full, TArchiveDisk::SmallOnly,
                                4},
                      TwiceCase{"RoomAtStop", false, TArchiveDisk::Room, TArchiveDisk::Room}),
    [](const auto& info) { return std::string(info.param.Name); });

// A restart in a later hour whose archive cannot be written (the stop could not write it
// either): the hour's files wait for room as an ended hour, also across another stop,
// and are never left out of the state.
class StoreLaterHourFull : public StoreDisk, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreLaterHourFull, ARestartInALaterHourThatCannotArchiveKeepsTheHourListed) {
    const bool stopAgain = GetParam();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), x = Line(0x2900, "x");
    auto s = MakeEnabled();
    AddAt(*s, At(14, 10, 5), a);
    AddAt(*s, At(14, 11, 5), b); // 14:10 is written
    ArchiveFull = true;
    s.reset();
    Now = At(15, 30, 0);
    s = MakeEnabled();
    EXPECT_FALSE(fs::exists(Arc() + "20250131_140000.dat"));
    EXPECT_THAT(ReadFile(Cur() + "StoreData.ini"),
                HasSubstr("EndedHour1CurrentFile1=" + Cur() + "20250131_141000.dat\n"));
    if (stopAgain) {
        s.reset();
        ArchiveFull = false;
        Now = At(16, 30, 0);
        s = MakeEnabled();
    } else {
        ArchiveFull = false;
        Ms += 1000;
        AddAt(*s, At(15, 30, 10), x);
    }
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Data, a + b);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreLaterHourFull, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StopAgainBeforeRoom" : "RoomWhileRunning"; });

} // namespace
