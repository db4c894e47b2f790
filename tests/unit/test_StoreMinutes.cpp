// The store's minute files on real folders with a clock the test sets: one record a minute,
// the form of its lines, and a minute whose file cannot be written (a full disk): it waits,
// is tried again at most once a second, and what waits is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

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
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

TEST_F(Store, AMinuteFileHoldsOneRecordWithEveryLineOfItsMinute) {
    auto s = MakeEnabled();
    const std::string l1 = Line(0x2900, "abc"), l2 = Line(0x2900, "de"), l3 = Line(0x7015, std::string(5, '\0'));
    AddAt(*s, At(14, 25, 7), l1);
    AddAt(*s, At(14, 25, 40), l2);
    EXPECT_FALSE(fs::exists(Cur() + "20250131_142500.dat")); // still in memory
    AddAt(*s, At(14, 26, 2), l3);
    const auto r = Records(Cur() + "20250131_142500.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Start, At(14, 25, 7));
    EXPECT_EQ(r[0].End, At(14, 26, 2));
    EXPECT_EQ(r[0].Data, l1 + l2 + l3);
    // The exact bytes on disk, and no temporary file left beside them.
    EXPECT_EQ(ReadFile(Cur() + "20250131_142500.dat"), Record(At(14, 25, 7), At(14, 26, 2), l1 + l2 + l3));
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_142500.dat"));
    EXPECT_TRUE(Log.Contains("### Store.SaveToFile: " + Cur() + "20250131_142500.dat"));
    // The next line starts the file of 14:26.
    const std::string l4 = Line(0x2900, "x");
    AddAt(*s, At(14, 26, 30), l4);
    AddAt(*s, At(14, 27, 0), l4);
    const auto next = Records(Cur() + "20250131_142600.dat");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Start, At(14, 26, 2)); // begun by the rotation
    EXPECT_EQ(next[0].Data, l4 + l4);
}

// The form of the stored lines: a record of lines of another form than Coldfire reports
// begins with the form's marker, a change of form within a record is marked where it
// happens, and a record of Coldfire reports alone is written as before (no marker).
TEST_F(Store, RecordsSayHowTheirLinesDecode) {
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c");
    const std::string esp = StoredFormLine(sfEsp), coldfire = StoredFormLine(sfColdfire);
    const std::string text = StoredFormLine(sfText), simulator = StoredFormLine(sfSimulator);
    using TLines = std::vector<std::pair<TStoredForm, std::string>>;
    struct TCase {
        const char* Name;
        // The lines of two records, in order; the last line of each comes in the next
        // minute and ends the record it still belongs to.
        TLines Record1, Record2;
        std::string Data1, Data2;
    };
    const std::vector<TCase> cases = {
        {"Coldfire only", {{sfColdfire, a}, {sfColdfire, b}}, {{sfColdfire, c}, {sfColdfire, a}}, a + b, c + a},
        {"ESP only: every record begins with its marker",
         {{sfEsp, a}, {sfEsp, b}},
         {{sfEsp, c}, {sfEsp, a}},
         esp + a + b,
         esp + c + a},
        {"ESP, then Coldfire within a record",
         {{sfEsp, a}, {sfColdfire, b}},
         {{sfColdfire, c}, {sfColdfire, a}},
         esp + a + coldfire + b,
         c + a},
        {"Coldfire, then ESP within a record",
         {{sfColdfire, a}, {sfEsp, b}},
         {{sfEsp, c}, {sfColdfire, a}},
         a + esp + b,
         esp + c + coldfire + a},
        {"text and simulator",
         {{sfText, a}, {sfText, b}},
         {{sfSimulator, b}, {sfText, c}},
         text + a + b,
         simulator + b + text + c},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        TempDir dir;
        TStoreDataClass s(Log.Index(), dir.Str() + "/5000/", [this] { return Now; });
        s.SetEnabled(true);
        int minute = 25;
        for (const TLines* lines : {&k.Record1, &k.Record2}) {
            for (size_t i = 0; i < lines->size(); ++i) {
                const bool last = i + 1 == lines->size();
                Now = At(14, last ? minute + 1 : minute, int(i) + 1);
                s.SetForm((*lines)[i].first);
                s.Add((*lines)[i].second);
            }
            ++minute;
        }
        const std::string cur = dir.Str() + "/5000/MeasuringData_Current/";
        TStoreDataLoader loader(Log.Index());
        std::vector<TStoreDataRecord> r1, r2;
        ASSERT_TRUE(loader.LoadRecords(cur + "20250131_142500.dat", r1, 10));
        ASSERT_TRUE(loader.LoadRecords(cur + "20250131_142600.dat", r2, 10));
        ASSERT_EQ(r1.size(), 1u);
        ASSERT_EQ(r2.size(), 1u);
        EXPECT_EQ(r1[0].Data, k.Data1);
        EXPECT_EQ(r2[0].Data, k.Data2);
    }
}

// ---- Write failures

TEST_F(StoreDisk, AFullDiskIsTriedAtMostOnceASecondWithOneLineWhenWritingFailsAndOneWhenItWorks) {
    auto s = MakeEnabled();
    Room = 0;
    Send(*s, 14, 25, 7, 10);
    Send(*s, 14, 26, 0, 10); // the minute 14:25 is over: the first attempt fails
    EXPECT_EQ(Writes, 1);
    EXPECT_EQ(ErrorLines(), 1u);
    // Many reports and two more minute ends within the same second: no further attempt.
    for (int m = 26; m <= 28; ++m)
        for (int i = 0; i < 100; ++i) Send(*s, 14, m, i * 59 / 99, 10);
    EXPECT_EQ(Writes, 1);
    EXPECT_EQ(ErrorLines(), 1u);
    struct Step {
        uint64_t Ms;
        int Writes;
    };
    for (const Step& step : {Step{999, 1}, Step{1, 2}, Step{500, 2}, Step{499, 2}, Step{1, 3}}) {
        Ms += step.Ms;
        Send(*s, 14, 28, 59, 10);
        EXPECT_EQ(Writes, step.Writes) << "after " << step.Ms << " ms more";
    }
    EXPECT_EQ(ErrorLines(), 1u);
    ExpectWritten(0, 0);
    // Room again: from the next attempt on every report writes one waiting minute into its
    // own file, so the backlog never costs one report more than a minute's write.
    Room = -1;
    Ms += 1000;
    for (size_t n = 1; n <= 4; ++n) {
        Send(*s, 14, 29, int(n) - 1, 10);
        ExpectWritten(0, n);
    }
    ASSERT_EQ(Minutes.size(), 5u);
    EXPECT_EQ(ErrorLines(), 1u);
    EXPECT_EQ(Log.CountOf("### Store.SaveToFile: current files are written again, 4 minutes written late"), 1u);
    EXPECT_EQ(Log.CountOf("### Store.SaveToFile: current files are written again"), 1u);
    // A later failure is told again, once.
    Room = 0;
    Send(*s, 14, 30, 0, 10);
    EXPECT_EQ(ErrorLines(), 2u);
    EXPECT_TRUE(Log.Contains("ERROR: ### Store Error on saving current file: " + Cur() + "20250131_142900.dat\r\n" +
                             std::strerror(ENOSPC)));
}

struct RoomCase {
    const char* Name;
    size_t Minutes; // room for the records of this many minutes,
    int Short; // less this many bytes
    size_t Written;
};

class StoreRoom : public StoreDisk, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(StoreRoom, WhenRoomComesBackTheWholeMinutesThatFitAreWritten) {
    const RoomCase& c = GetParam();
    auto s = MakeEnabled();
    Room = 0;
    const int lines[] = {3, 5, 2};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < lines[j]; ++i) Send(*s, 14, 25 + j, 10 + i, 100);
    Send(*s, 14, 28, 0, 100); // ends the third minute
    ASSERT_EQ(Minutes.size(), 4u);
    ExpectWritten(0, 0);
    int64_t room = -c.Short;
    for (size_t j = 0; j < c.Minutes; ++j) room += RecordSize(j);
    Room = room;
    Ms += 1000;
    for (int i = 0; i < 3; ++i) Send(*s, 14, 28, 10 + i, 100);
    ExpectWritten(0, c.Written);
    // All the room back: the rest follows, each minute once and whole.
    Room = -1;
    Ms += 1000;
    for (int i = 0; i < 3; ++i) Send(*s, 14, 28, 20 + i, 100);
    ExpectWritten(0, 3);
    EXPECT_EQ(ErrorLines(), 1u);
    EXPECT_EQ(Log.CountOf("### Store.SaveToFile: current files are written again"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRoom,
                         ::testing::Values(RoomCase{"OneByteShortOfTheFirst", 1, 1, 0}, RoomCase{"TheFirst", 1, 0, 1},
                                           RoomCase{"OneByteShortOfTwo", 2, 1, 1}, RoomCase{"TheFirstTwo", 2, 0, 2},
                                           RoomCase{"All", 3, 0, 3}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The bound's tests: minutes of 20 lines of 200 bytes, of which the store may hold three
// and a half.
constexpr int CLines = 20;
constexpr size_t CMinuteBytes = CLines * 203;
constexpr size_t CBound = 3 * CMinuteBytes + CMinuteBytes / 2;

TEST_F(StoreDisk, PastTheBoundTheOldestWaitingMinuteIsDroppedAndItsHourEndStays) {
    vq::testing::SetStoreHeldLimit(CBound);
    auto s = MakeEnabled();
    const auto minute = [&](int h, int m) {
        for (int i = 0; i < CLines; ++i) Send(*s, h, m, i, 200);
    };
    minute(14, 56);
    Send(*s, 14, 57, 0, 200); // 14:56 is written
    Room = 0;
    for (int i = 1; i < CLines; ++i) Send(*s, 14, 57, i, 200);
    for (int m : {58, 59}) minute(14, m);
    for (int m : {0, 1, 2}) minute(15, m);
    Send(*s, 15, 3, 0, 200); // ends 15:02: six minutes wait, three fit
    ASSERT_EQ(Minutes.size(), 8u);
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped: "), 3u);
    for (int m : {57, 58, 59})
        EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveToFile: more than " + std::to_string(CBound) +
                                 " bytes wait for the disk, the oldest minute is dropped: " + Cur() + "20250131_14" +
                                 std::to_string(m) + "00.dat (" + std::to_string(CMinuteBytes) + " bytes)"));
    Room = -1;
    Ms += 1000;
    // One write a report: the hour 14's end, then the three minutes.
    for (int i = 0; i < 4; ++i) Send(*s, 15, 3, 10 + i, 200);
    // The hour 14 ended behind its dropped last minute: its archive holds what was written.
    const auto h14 = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h14.size(), 1u);
    EXPECT_TRUE(h14[0].Data == Minutes[0].second);
    ExpectWritten(4, 7);
}

TEST_F(StoreDisk, AnHourEndThatWaitsStaysWhileTheMinutesBehindItAreBounded) {
    vq::testing::SetStoreHeldLimit(CBound);
    auto s = MakeEnabled();
    const auto minute = [&](int h, int m) {
        for (int i = 0; i < CLines; ++i) Send(*s, h, m, i, 200);
    };
    minute(14, 58);
    minute(14, 59);
    ArchiveFull = true;
    Send(*s, 15, 0, 0, 200); // 14:59 is written, the hour 14's end waits
    Room = 0; // and now the minutes cannot be written either
    for (int i = 1; i < CLines; ++i) Send(*s, 15, 0, i, 200);
    for (int m = 1; m < 6; ++m) minute(15, m);
    Send(*s, 15, 6, 0, 200); // ends 15:05: six minutes wait behind the hour's end, three fit
    ASSERT_EQ(Minutes.size(), 9u);
    EXPECT_EQ(Log.CountOf("ERROR: ### Store Error on saving archive file: "), 1u);
    EXPECT_EQ(ErrorLines(), 1u);
    EXPECT_EQ(Log.CountOf("the oldest minute is dropped: "), 3u);
    for (int m : {0, 1, 2})
        EXPECT_TRUE(Log.Contains("the oldest minute is dropped: " + Cur() + FileName(At(15, m, 0)) + " ("));
    ExpectWritten(0, 2); // 14:58 and 14:59, waiting for their archive
    ArchiveFull = false;
    Room = -1;
    Ms += 1000;
    for (int i = 0; i < 4; ++i) Send(*s, 15, 6, 10 + i, 200); // 15:03 to 15:05, then the hour's end
    const auto h14 = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h14.size(), 2u);
    EXPECT_TRUE(h14[0].Data == Minutes[0].second);
    EXPECT_TRUE(h14[1].Data == Minutes[1].second);
    ExpectWritten(5, 8);
}

struct StopCase {
    const char* Name;
    bool DiskBack;
};

class StoreStopWaiting : public StoreDisk, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoreStopWaiting, TheStopWritesTheWaitingMinutesAtOnceOrTellsThemLost) {
    auto s = MakeEnabled();
    Room = 0;
    for (int m : {25, 26, 27}) Send(*s, 14, m, 10, 10);
    Send(*s, 14, 27, 20, 10);
    if (GetParam().DiskBack) Room = -1;
    s.reset(); // no time passed on the retry clock
    if (!GetParam().DiskBack) {
        EXPECT_TRUE(Log.Contains(
            "ERROR: ### Store.SaveState: 3 minutes could not be written and are lost, the first: " + Cur() +
            "20250131_142500.dat\r\n" + std::strerror(ENOSPC)));
        // One line for all of them, the minute in memory too.
        EXPECT_EQ(Log.CountOf("ERROR: "), 2u);
        return;
    }
    for (size_t i = 0; i < 3; ++i) {
        const auto r = Records(Cur() + FileName(Minutes[i].first));
        ASSERT_EQ(r.size(), 1u) << i;
        EXPECT_TRUE(r[0].Data == Minutes[i].second) << i;
    }
    EXPECT_THAT(ReadFile(Cur() + "StoreData.ini"), HasSubstr("ArchivListCount=3\n"));
    EXPECT_FALSE(Log.Contains("are lost"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreStopWaiting,
                         ::testing::Values(StopCase{"DiskBack", true}, StopCase{"DiskStillFull", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StoreDisk, AMinuteFileThatCannotBeWrittenKeepsItsLinesForALaterAttempt) {
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c");
    AddAt(*s, At(14, 25, 7), a);
    // The current folder is gone and a file has its name: nothing can be written there.
    fs::remove_all(Cur());
    vqtest::WriteFile(Dir, "5000/MeasuringData_Current", "x");
    AddAt(*s, At(14, 26, 7), b);
    EXPECT_TRUE(Log.Contains("ERROR: ### Store Error on saving current file: " + Cur() + "20250131_142500.dat\r\n"));
    fs::remove(Root() + "MeasuringData_Current");
    fs::create_directories(Cur());
    Ms += 1000;
    AddAt(*s, At(14, 26, 30), c);
    // The minute keeps its own lines; the line after the failure belongs to the next one.
    const auto r = Records(Cur() + "20250131_142500.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Data, a + b);
    EXPECT_EQ(r[0].Start, At(14, 25, 7));
    EXPECT_EQ(r[0].End, At(14, 26, 7));
    AddAt(*s, At(14, 27, 0), c);
    const auto next = Records(Cur() + "20250131_142600.dat");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Data, c + c);
}

TEST_F(Store, ALinkInPlaceOfAMinuteFileIsNeitherFollowedNorReplaced) {
    auto s = MakeEnabled();
    const std::string victim = vqtest::WriteFile(Dir, "victim.dat", "untouched");
    fs::create_symlink(victim, Cur() + "20250131_142500.dat");
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    AddAt(*s, At(14, 26, 7), Line(0x2900, "b"));
    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(Cur() + "20250131_142500.dat"));
    EXPECT_EQ(Records(Cur() + "20250131_142501.dat").size(), 1u);
}

} // namespace
