// The store's state file across a stop: the state a stop saves and a restart in the same
// minute, hour or a later one goes on from, restored minutes and their forms, a stop on a
// full disk that cannot save the state, state files damaged on disk or naming what they
// should not, and a state written by this library read back. After the stop and damage
// cases every hour is read back from its archive, hour by hour and as one span: every
// stored line comes back exactly once, in its own hour, and no current file is left over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string FileName(double time) { return DateTimeToArchiveTimeStr(time) + ".dat"; }

// What the disk takes at a stop. Room: everything. NoByteFree: nothing, not even the
// state file. MinuteOnly: exactly the minute in memory, then nothing (the state neither).
enum class TStop { Room, NoByteFree, MinuteOnly };

struct TRun {
    int StartH, StartM; // the clock when the store starts
    std::vector<std::array<int, 3>> Lines; // one line each, at h:m:s
    size_t FullAfter = SIZE_MAX; // the disk has no byte free after this many lines
    TStop Stop = TStop::Room;
};

class StoreState : public Store {
protected:
    StoreState() { Now = At(14, 0, 0); }

    int64_t Room = -1; // bytes the disk takes; -1: any number
    std::string BlockedArchive; // writes into an archive of this name fail
    // What each minute's file is to hold, in order; a line that ends a minute still
    // belongs to it.
    std::vector<std::pair<double, std::string>> Minutes;
    std::string Aside; // the state file while a stop cannot save it

    std::string State() const { return Cur() + "StoreData.ini"; }

    void SetUp() override {
        vq::testing::SetStoreFileWrite([this](int fd, const char* data, size_t size) -> ssize_t {
            std::error_code ec;
            const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
            if (Room == 0 || (!BlockedArchive.empty() && path.find(BlockedArchive) != std::string::npos)) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::write(fd, data, Room < 0 ? size : std::min<size_t>(size, size_t(Room)));
            if (n > 0 && Room > 0) Room -= n;
            return n;
        });
        vq::testing::SetStoreRetryClock([] { return uint64_t(1'000'000); });
    }
    void TearDown() override {
        vq::testing::SetStoreFileWrite({});
        vq::testing::SetStoreRetryClock({});
    }

    std::unique_ptr<TStoreDataClass> Start(int h, int m) {
        Now = At(h, m, 0);
        auto s = std::make_unique<TStoreDataClass>(Log.Index(), Root(), [this] { return Now; });
        s->SetEnabled(true);
        Minutes.emplace_back(Now, ""); // a start begins a minute of its own
        return s;
    }
    void Send(TStoreDataClass& s, const std::array<int, 3>& t) {
        const std::string payload(10, char('a' + Minutes.size() % 26));
        const std::string line = std::string(1, char(12)) + std::string{char(0x29), char(0x00)} + payload;
        Minutes.back().second += line;
        if (At(t[0], t[1], 0) != Minutes.back().first) Minutes.emplace_back(At(t[0], t[1], 0), "");
        Now = At(t[0], t[1], t[2]);
        s.Add(line);
    }

    // A stop that cannot save the state: the old state file stays as it was.
    void BlockState() {
        Aside = Dir.Str() + "/state-aside";
        if (fs::exists(State())) fs::rename(State(), Aside);
        fs::create_directory(State());
    }
    void UnblockState() {
        fs::remove(State());
        if (fs::exists(Aside)) fs::rename(Aside, State());
    }

    void Run(const TRun& run) {
        auto s = Start(run.StartH, run.StartM);
        for (size_t i = 0; i < run.Lines.size(); ++i) {
            if (i == run.FullAfter) Room = 0;
            Send(*s, run.Lines[i]);
        }
        if (run.Stop != TStop::Room) BlockState();
        Room = run.Stop == TStop::NoByteFree   ? 0
               : run.Stop == TStop::MinuteOnly ? 20 + int64_t(Minutes.back().second.size())
                                               : Room;
        s.reset();
        Room = -1;
        if (run.Stop != TStop::Room) UnblockState();
    }

    // A start in a later hour archives what is left; then every hour's archive holds
    // exactly the lines of its minutes, in order, apart from the lost minutes, and the
    // whole span read as one holds every line once, each record in its own hour.
    void ExpectEveryLineBackOnce(const std::vector<std::array<int, 2>>& lost) {
        Now = At(17, 10, 0);
        std::make_unique<TStoreDataClass>(Log.Index(), Root(), [this] { return Now; }).reset();
        std::map<std::string, std::string> sent;
        std::string sentSpan;
        for (const auto& [start, data] : Minutes) {
            const double minute = start;
            if (std::any_of(lost.begin(), lost.end(),
                            [&](const std::array<int, 2>& m) { return At(m[0], m[1], 0) == minute; }) ||
                data.empty())
                continue;
            sent[FileName(start).substr(0, 11) + "0000.dat"] += data;
            sentSpan += data;
        }
        // Hour by hour.
        TStoreDataLoader loader(Log.Index());
        std::map<std::string, std::string> back;
        for (const std::string& name : Names(Arc())) {
            std::vector<TStoreDataRecord> records;
            EXPECT_TRUE(loader.LoadRecords(Arc() + name, records, 100000)) << name;
            for (const auto& r : records) back[name] += r.Data;
        }
        for (const auto& [name, data] : sent)
            EXPECT_TRUE(back[name] == data)
                << name << ": " << back[name].size() / 13 << " lines back of " << data.size() / 13;
        EXPECT_EQ(back.size(), sent.size());
        // As one span, 13:00 to 16:59:59: each hour's records begin in that hour.
        std::string span;
        for (int h = 13; h <= 16; ++h) {
            const std::string name = Arc() + FileName(At(h, 0, 0));
            if (!fs::exists(name)) continue;
            TStoreRecordReader reader(Log.Index());
            ASSERT_TRUE(reader.Open(name));
            TStoreDataRecord r;
            while (reader.Next(r) == TStoreRecordReader::TNext::Record) {
                EXPECT_GE(r.Start, At(h, 0, 0)) << name;
                EXPECT_LT(r.Start, At(h, 59, 59) + 1.0 / 86400) << name;
                span += r.Data;
            }
        }
        EXPECT_TRUE(span == sentSpan) << span.size() / 13 << " lines back of " << sentSpan.size() / 13;
        EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
    }
};

// ---- A stop on a full disk

struct StopCase {
    const char* Name;
    std::vector<TRun> Runs;
    std::vector<std::array<int, 2>> Lost; // the minutes the stops could not write
    // The files of ended hours the stop could not archive and could not list (0: none).
    size_t LeftInTheFolder = 0;
};

std::vector<StopCase> StopCases() {
    using enum TStop;
    return {
        // The minute 14:57 is in its file when the disk fills; the hour ends while it is
        // full, and the stop can write neither the hour's archive nor the state.
        {"NoByteFreeAcrossAnHourEnd",
         {{14, 57, {{14, 57, 10}, {14, 58, 10}, {14, 59, 10}, {15, 0, 10}, {15, 1, 10}}, 2, NoByteFree},
          {15, 5, {{15, 5, 10}, {15, 6, 10}}}},
         {{14, 58}, {14, 59}, {15, 0}, {15, 1}},
         1},
        // The same within an hour; the store starts again in that hour.
        {"NoByteFreeRestartInTheSameHour",
         {{14, 30, {{14, 30, 10}, {14, 31, 10}, {14, 32, 10}}, 2, NoByteFree}, {14, 40, {{14, 40, 10}, {14, 41, 10}}}},
         {{14, 31}, {14, 32}}},
        // ... and in a later hour.
        {"NoByteFreeRestartInALaterHour",
         {{14, 30, {{14, 30, 10}, {14, 31, 10}, {14, 32, 10}}, 2, NoByteFree}, {15, 40, {{15, 40, 10}, {15, 41, 10}}}},
         {{14, 31}, {14, 32}}},
        // Room for the minute in memory, none for the hour's archive or the state.
        {"RoomForTheMinuteNotTheState",
         {{14, 30, {{14, 30, 10}, {14, 31, 10}, {14, 31, 40}}, SIZE_MAX, MinuteOnly},
          {14, 40, {{14, 40, 10}, {14, 41, 10}}}},
         {}},
        // A state saved earlier in the hour stays when the next stop cannot save its own:
        // it names the hour's first minutes, not those written since.
        {"AnOlderStateOfTheSameHourStays",
         {{14, 30, {{14, 30, 10}, {14, 31, 10}, {14, 31, 40}}},
          {14, 40, {{14, 40, 10}, {14, 41, 10}, {14, 41, 40}}, SIZE_MAX, MinuteOnly},
          {14, 50, {{14, 50, 10}, {14, 51, 10}}}},
         {}},
        // The stop has room for everything: as always.
        {"Room", {{14, 57, {{14, 57, 10}, {14, 58, 10}, {15, 0, 10}, {15, 1, 10}}}, {15, 5, {{15, 5, 10}}}}, {}},
    };
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class StoreFullStop : public StoreState, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoreFullStop, TheMinutesOnDiskAreArchivedWhenTheStopCouldNotSaveTheState) {
    const StopCase& c = GetParam();
    Run(c.Runs.front());
    // The log says where the files of an ended hour stay: not listed, since the state
    // could not be saved.
    EXPECT_EQ(Log.CountOf("stay listed for the restart"), 0u);
    EXPECT_EQ(Log.CountOf("stay in the current folder for the restart to archive"), c.LeftInTheFolder > 0 ? 1u : 0u);
    if (c.LeftInTheFolder > 0) {
        EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveState: " + std::to_string(c.LeftInTheFolder) +
                                 " files of an ended hour stay in the current folder for the restart to archive: "));
    }
    for (size_t i = 1; i < c.Runs.size(); ++i) Run(c.Runs[i]);
    const size_t unsaved =
        size_t(std::count_if(c.Runs.begin(), c.Runs.end(), [](const TRun& r) { return r.Stop != TStop::Room; }));
    EXPECT_EQ(Log.CountOf("ERROR: ### Store.SaveState: can't save " + State()), unsaved);
    EXPECT_EQ(Log.CountOf("stay listed for the restart"), 0u);
    ExpectEveryLineBackOnce(c.Lost);
    EXPECT_EQ(Log.CountOf("current files no state names are archived into their hours"), unsaved);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreFullStop, ::testing::ValuesIn(StopCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- A damaged state file

// The state of a stop at 14:02:40 with a line of the minute 14:02 in memory: the hour 13 ended while its archive could not be
// written (its three minutes are listed as an ended hour), the hour 14 has three minutes,
// and the stop wrote the hour 14's archive from them, keeping them listed.
class StoreSavedState : public StoreState {
protected:
    void MakeSavedState() {
        auto s = Start(13, 57);
        for (const std::array<int, 3>& t : std::vector<std::array<int, 3>>{{13, 57, 10}, {13, 58, 10}, {13, 59, 10}})
            Send(*s, t);
        BlockedArchive = FileName(At(13, 0, 0));
        for (const std::array<int, 3>& t :
             std::vector<std::array<int, 3>>{{14, 0, 10}, {14, 1, 10}, {14, 2, 10}, {14, 2, 30}})
            Send(*s, t);
        Now = At(14, 2, 40);
        s.reset();
        BlockedArchive.clear();
    }
    // A restart later in the saved hour stores two minutes and stops.
    void RunOnInTheSavedHour() {
        auto s = Start(14, 30);
        Send(*s, {14, 30, 10});
        Send(*s, {14, 31, 10});
        Now = At(14, 31, 40);
        s.reset();
    }
};

TEST_F(StoreSavedState, AStateWrittenByThisStoreIsReadAndArchivedAsBefore) {
    MakeSavedState();
    // The fixture is the state file and the folder of a stop as this store writes them.
    const std::string state = ReadFile(State());
    const std::string c = Cur(), a = Arc();
    EXPECT_EQ(state, "AutoSaveSettings=False\nCurrentStartTime=20250131_140200\nDataListCount=1\nArchivFileName=" + a +
                         "20250131_140000.dat\nArchivListCount=3\nCurrentFile1=" + c +
                         "20250131_140000.dat\nCurrentFile2=" + c + "20250131_140100.dat\nCurrentFile3=" + c +
                         "20250131_140200.dat\nEndedHourCount=1\nEndedHour1ArchivFileName=" + a +
                         "20250131_130000.dat\nEndedHour1ArchivKeep=0\nEndedHour1ArchivListCount=3\n"
                         "EndedHour1CurrentFile1=" +
                         c + "20250131_135700.dat\nEndedHour1CurrentFile2=" + c +
                         "20250131_135800.dat\nEndedHour1CurrentFile3=" + c + "20250131_135900.dat\nINI_Version=0\n");
    EXPECT_THAT(Names(Cur()),
                ElementsAre("20250131_135700.dat", "20250131_135800.dat", "20250131_135900.dat", "20250131_140000.dat",
                            "20250131_140100.dat", "20250131_140200.dat", "StoreData.ini"));
    EXPECT_THAT(Names(Arc()), ElementsAre("20250131_140000.dat"));
    const size_t mark = Log.Mark();
    RunOnInTheSavedHour();
    ExpectEveryLineBackOnce({});
    EXPECT_EQ(Log.Since(mark).find("LoadState"), std::string::npos) << Log.Since(mark);
    EXPECT_EQ(Log.Since(mark).find("ERROR"), std::string::npos) << Log.Since(mark);
}

struct DamageCase {
    const char* Name;
    // Damages the state text; {C} stands for the current folder.
    std::function<void(std::string&)> Damage;
    const char* Told; // the damage as the log tells it; empty: the state is whole
};

std::vector<DamageCase> DamageCases() {
    const auto replace = [](std::string from, std::string to) {
        return [from, to](std::string& text) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
    };
    return {
        {"CutAtHalf", [](std::string& text) { text.resize(text.size() / 2); }, ""},
        {"CutAfterTheCountLine", [](std::string& text) { text.resize(text.find("ArchivListCount=3\n") + 18); },
         "ArchivListCount=3 names 0 files"},
        {"NegativeArchivListCount", replace("ArchivListCount=3\nCurrentFile1", "ArchivListCount=-3\nCurrentFile1"),
         "ArchivListCount is no number: '-3'"},
        {"NegativeDataListCount", replace("DataListCount=1", "DataListCount=-1"), "DataListCount is no number: '-1'"},
        {"NegativeEndedHourCount", replace("EndedHourCount=1", "EndedHourCount=-1"),
         "EndedHourCount is no number: '-1'"},
        {"NegativeEndedListCount", replace("EndedHour1ArchivListCount=3", "EndedHour1ArchivListCount=-1"),
         "EndedHour1ArchivListCount is no number: '-1'"},
        {"NegativeKeep", replace("EndedHour1ArchivKeep=0", "EndedHour1ArchivKeep=-1"),
         "EndedHour1ArchivKeep is no number: '-1'"},
        {"CountLargerThanTheList", replace("ArchivListCount=3\nCurrentFile1", "ArchivListCount=4\nCurrentFile1"),
         "ArchivListCount=4 names 3 files"},
        {"CountSmallerThanTheList", replace("ArchivListCount=3\nCurrentFile1", "ArchivListCount=1\nCurrentFile1"),
         "CurrentFile2 follows ArchivListCount=1"},
        {"GarbageCount", replace("ArchivListCount=3\nCurrentFile1", "ArchivListCount=3x\nCurrentFile1"),
         "ArchivListCount is no number: '3x'"},
    };
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.Name; }

class StoreDamagedState : public StoreSavedState, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(StoreDamagedState, ARestartInTheSavedHourKeepsWhatTheArchiveHoldsAndArchivesTheFolder) {
    const DamageCase& c = GetParam();
    MakeSavedState();
    std::string state = ReadFile(State());
    c.Damage(state);
    std::ofstream(State(), std::ios::binary | std::ios::trunc) << state;
    const size_t mark = Log.Mark();
    RunOnInTheSavedHour();
    const std::string told = Log.Since(mark);
    EXPECT_NE(told.find("ERROR: ### Store.LoadState: the state file is damaged (" + std::string(c.Told)),
              std::string::npos)
        << told;
    ExpectEveryLineBackOnce({});
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreDamagedState, ::testing::ValuesIn(DamageCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same, and the stop after the restart cannot write the hour's archive: the state
// keeps the files listed, and the next start joins them into the archive once.
TEST_F(StoreSavedState, ADamagedStateAndThenAStopThatCannotArchiveTheHourDoubleNothing) {
    MakeSavedState();
    std::string state = ReadFile(State());
    state.resize(state.find("ArchivListCount=3\n") + 18);
    std::ofstream(State(), std::ios::binary | std::ios::trunc) << state;
    BlockedArchive = FileName(At(14, 0, 0));
    RunOnInTheSavedHour();
    BlockedArchive.clear();
    ExpectEveryLineBackOnce({});
}

// A start that archives the first of two ended hours saves the state again with the one
// left. A power cut before the next stop leaves that state for the next start: it is
// whole, though the hour left had fewer files than the one archived.
TEST_F(StoreState, AStateTheStartSavedAgainReadsBackWhole) {
    BlockedArchive = "MeasuringData_Archive/";
    auto s = Start(13, 57);
    for (const std::array<int, 3>& t : std::vector<std::array<int, 3>>{
             {13, 57, 10}, {13, 58, 10}, {13, 59, 10}, {14, 0, 10}, {15, 0, 10}, {15, 1, 10}})
        Send(*s, t);
    Now = At(15, 1, 20);
    s.reset(); // the hour 13 with three files and the hour 14 with one wait for their archives
    BlockedArchive = FileName(At(14, 0, 0));
    s = Start(15, 30); // the hour 13 is archived, the hour 14 still waits
    const std::string saved = ReadFile(State());
    s.reset();
    BlockedArchive.clear();
    std::ofstream(State(), std::ios::binary | std::ios::trunc) << saved; // the power cut
    const size_t mark = Log.Mark();
    Run({15, 40, {{15, 40, 10}, {15, 41, 10}}});
    EXPECT_EQ(Log.Since(mark).find("damaged"), std::string::npos) << Log.Since(mark);
    ExpectEveryLineBackOnce({});
}

} // namespace

namespace {

// ---- Restarts

TEST_F(Store, StopSavesTheStateAndTheHourSoFar) {
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c");
    AddAt(*s, At(14, 24, 7), a);
    AddAt(*s, At(14, 25, 7), b); // 14:24 written with a, b
    AddAt(*s, At(14, 25, 20), c);
    Now = At(14, 25, 30);
    s.reset();
    EXPECT_EQ(ReadFile(Cur() + "StoreData.ini"), "AutoSaveSettings=False\n"
                                                 "CurrentStartTime=20250131_142500\n"
                                                 "DataListCount=1\n"
                                                 "ArchivFileName=" +
                                                     Arc() + "20250131_140000.dat\n" +
                                                     "ArchivListCount=2\n"
                                                     "CurrentFile1=" +
                                                     Cur() + "20250131_142400.dat\n" + "CurrentFile2=" + Cur() +
                                                     "20250131_142500.dat\n" + "INI_Version=0\n");
    // The hour so far is in its archive; the minute files stay for the hour's end.
    const auto r = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Data, a + b);
    EXPECT_EQ(r[1].Data, c);
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_142400.dat", "20250131_142500.dat", "StoreData.ini"));
}

TEST_F(Store, ARestartInTheSameMinuteGoesOnWithThatMinute) {
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c"), d = Line(0x2900, "d");
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 25, 7), a);
        AddAt(*s, At(14, 25, 20), b);
        Now = At(14, 25, 30);
    }
    Now = At(14, 25, 40);
    auto s = MakeEnabled();
    AddAt(*s, At(14, 25, 50), c);
    AddAt(*s, At(14, 26, 5), d); // the minute ends: one record with every line of it
    const auto r = Records(Cur() + "20250131_142500.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Start, At(14, 25, 7));
    EXPECT_EQ(r[0].End, At(14, 26, 5));
    EXPECT_EQ(r[0].Data, a + b + c + d);
    AddAt(*s, At(15, 0, 1), a); // the hour's end: the minute is in the archive once
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Data, a + b + c + d);
    EXPECT_EQ(h[1].Data, a);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

// A restart in the same minute goes on in the form its restored lines ended with: a line
// of that form needs no marker, a line of another form gets one.
TEST_F(Store, ARestoredMinuteGoesOnInTheFormItsLinesEndedWith) {
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b");
    const std::string esp = StoredFormLine(sfEsp), coldfire = StoredFormLine(sfColdfire);
    for (const TStoredForm next : {sfEsp, sfColdfire}) {
        SCOPED_TRACE(StoredFormName(next));
        TempDir dir;
        const std::string root = dir.Str() + "/5000/";
        {
            TStoreDataClass s(Log.Index(), root, [this] { return Now; });
            s.SetEnabled(true);
            Now = At(14, 25, 7);
            s.SetForm(sfEsp);
            s.Add(a);
            Now = At(14, 25, 30);
        }
        Now = At(14, 25, 40);
        TStoreDataClass s(Log.Index(), root, [this] { return Now; });
        s.SetEnabled(true);
        Now = At(14, 25, 50);
        s.SetForm(next);
        s.Add(b);
        Now = At(14, 26, 5);
        s.SetForm(next);
        s.Add(b);
        TStoreDataLoader loader(Log.Index());
        std::vector<TStoreDataRecord> r;
        ASSERT_TRUE(loader.LoadRecords(root + "MeasuringData_Current/20250131_142500.dat", r, 10));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].Data, esp + a + (next == sfEsp ? b + b : coldfire + b + b));
    }
}

TEST_F(Store, ARestartInTheSameMinuteWithoutAnAddKeepsTheMinute) {
    const std::string a = Line(0x2900, "a");
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 25, 7), a);
        Now = At(14, 25, 30);
    }
    Now = At(14, 25, 40);
    MakeEnabled().reset(); // started and stopped again in the same minute
    Now = At(14, 25, 50);
    auto s = MakeEnabled();
    AddAt(*s, At(14, 26, 5), a);
    const auto r = Records(Cur() + "20250131_142500.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Data, a + a);
    AddAt(*s, At(15, 0, 1), a);
    EXPECT_EQ(Records(Arc() + "20250131_140000.dat").size(), 2u);
}

TEST_F(Store, ARestartInTheSameHourKeepsTheWholeHourForItsArchive) {
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c"), d = Line(0x2900, "d"),
                      e = Line(0x2900, "e");
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 10, 5), a);
        AddAt(*s, At(14, 11, 5), b); // 14:10: a, b
        AddAt(*s, At(14, 12, 5), c); // 14:11: c
        Now = At(14, 12, 30);
    }
    Now = At(14, 20, 0);
    auto s = MakeEnabled();
    // The hour so far stays readable while the store goes on.
    EXPECT_TRUE(s->ArchiveExists(At(14, 30, 0)));
    EXPECT_EQ(Records(Arc() + "20250131_140000.dat").size(), 2u);
    AddAt(*s, At(14, 20, 5), d);
    AddAt(*s, At(14, 21, 5), e); // 14:20: d, e
    AddAt(*s, At(15, 0, 10), a); // 14:21: a; the hour's end
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].Data, a + b);
    EXPECT_EQ(h[1].Data, c);
    EXPECT_EQ(h[2].Data, d + e);
    EXPECT_EQ(h[3].Data, a);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

// A minute restored at a restart keeps its file until it is written again. When the stop
// cannot write it (a full disk), the lines since the restart are lost, but the file still
// holds those of before: it stays listed for its hour, whose end archives and deletes it
// (never a file left behind in the current folder, never a record twice).
// The same when the minute is dropped past the bound while it waits.
enum class TRestoredEnd { InMemoryAtTheStop, ClosedBeforeTheStop, DroppedWhileWaiting };

class StoreRestoredLost : public StoreDisk, public ::testing::WithParamInterface<TRestoredEnd> {};

TEST_P(StoreRestoredLost, ARestoredMinuteTheStopCannotWriteKeepsItsFileListed) {
    const TRestoredEnd end = GetParam();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c"), d = Line(0x2900, "d");
    auto s = MakeEnabled();
    AddAt(*s, At(14, 25, 7), a);
    Now = At(14, 25, 30);
    s.reset(); // 14:25 is written with a, the state says to go on with it
    Now = At(14, 25, 40);
    if (end == TRestoredEnd::DroppedWhileWaiting) vq::testing::SetStoreHeldLimit(1);
    s = MakeEnabled();
    Room = 0;
    AddAt(*s, At(14, 25, 50), b);
    if (end != TRestoredEnd::InMemoryAtTheStop) AddAt(*s, At(14, 26, 10), b); // the minute ends and waits
    if (end == TRestoredEnd::DroppedWhileWaiting) AddAt(*s, At(14, 27, 10), b); // and is dropped
    s.reset();
    const std::string minute = Cur() + "20250131_142500.dat";
    if (end == TRestoredEnd::DroppedWhileWaiting) EXPECT_TRUE(Log.Contains("the oldest minute is dropped: " + minute));
    else EXPECT_TRUE(Log.Contains("minutes could not be written and are lost, the first: " + minute));
    Room = -1;
    Now = At(14, 40, 0); // the hour goes on
    s = MakeEnabled();
    AddAt(*s, At(14, 40, 10), c);
    AddAt(*s, At(15, 0, 10), d); // the hour's end
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Data, a);
    EXPECT_EQ(h.back().Data, c + d);
    EXPECT_THAT(Names(Cur()), ElementsAre("StoreData.ini"));
}

std::string RestoredEndName(const ::testing::TestParamInfo<TRestoredEnd>& info) {
    switch (info.param) {
        case TRestoredEnd::InMemoryAtTheStop: return "InMemoryAtTheStop";
        case TRestoredEnd::ClosedBeforeTheStop: return "ClosedBeforeTheStop";
        case TRestoredEnd::DroppedWhileWaiting: return "DroppedWhileWaiting";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRestoredLost,
                         ::testing::Values(TRestoredEnd::InMemoryAtTheStop, TRestoredEnd::ClosedBeforeTheStop,
                                           TRestoredEnd::DroppedWhileWaiting),
                         RestoredEndName);

// ---- State files

TEST_F(Store, ADamagedMinuteFileIsNotRestored) {
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
        Now = At(14, 25, 30);
    }
    std::ofstream(Cur() + "20250131_142500.dat", std::ios::binary | std::ios::trunc) << "short";
    Now = At(14, 25, 40);
    auto s = MakeEnabled();
    EXPECT_TRUE(Log.Contains("ERROR: ### StoreDataLoader Error on reading file: " + Cur() + "20250131_142500.dat"));
    AddAt(*s, At(14, 25, 50), Line(0x2900, "b"));
    AddAt(*s, At(14, 26, 0), Line(0x2900, "c"));
    // The new lines went into a file of their own, named after the first free second.
    EXPECT_EQ(ReadFile(Cur() + "20250131_142500.dat"), "short");
    const auto r = Records(Cur() + "20250131_142501.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Data, Line(0x2900, "b") + Line(0x2900, "c"));
    // At the hour's end the archive takes the new file once and leaves the damaged one.
    AddAt(*s, At(15, 0, 0), Line(0x2900, "d"));
    const auto h = Records(Arc() + "20250131_140000.dat");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Data, Line(0x2900, "b") + Line(0x2900, "c"));
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_142500.dat", "StoreData.ini"));
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveArchive: Can't read file: " + Cur() + "20250131_142500.dat"));
}

// A minute file whose record's last stored line lacks bytes (its length byte claims more
// than the record holds) is not taken back by a restart in its minute: its lines would
// spoil the minute's new record, which a receiver could then not frame. Lacking 0: the
// record splits exactly and the minute goes on with it.
class StoreCutMinute : public Store, public ::testing::WithParamInterface<int> {};

TEST_P(StoreCutMinute, AMinuteIsRestoredOnlyWhenItsStoredLinesAddUp) {
    const int lacking = GetParam();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b");
    {
        auto s = MakeEnabled();
        AddAt(*s, At(14, 25, 7), a);
        Now = At(14, 25, 30);
    }
    std::string cut = a;
    cut[0] = char(uint8_t(cut[0]) + lacking);
    const std::string file = Cur() + "20250131_142500.dat";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Record(At(14, 25, 7), At(14, 25, 30), cut);
    Now = At(14, 25, 40);
    auto s = MakeEnabled();
    AddAt(*s, At(14, 25, 50), b);
    AddAt(*s, At(14, 26, 0), b);
    const std::string refused = "### Store.LoadState: not restored, the stored lines of " + file + " do not add up";
    if (lacking == 0) {
        const auto r = Records(file);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].Data, a + b + b);
        EXPECT_FALSE(Log.Contains(refused));
        return;
    }
    EXPECT_TRUE(Log.Contains(refused));
    const auto old = Records(file);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].Data, cut) << "the file stays as it was";
    // The new lines went into a file of their own, named after the first free second.
    const auto r = Records(Cur() + "20250131_142501.dat");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Data, b + b);
}

INSTANTIATE_TEST_SUITE_P(Lacking, StoreCutMinute, ::testing::Values(0, 1, 2));

struct StateCase {
    const char* Name;
    std::string Key; // the entry under test
    std::string Value; // with {C} for the current folder, {A} for the archive folder, {D} for the test folder
    std::string Error; // the error line's text
};

std::vector<StateCase> StateCases() {
    const std::string outside = "not a current file of this store: ";
    return {
        {"OutsideTheFolder", "CurrentFile1", "{D}/victim/20250131_141000.dat", outside},
        {"DotDot", "CurrentFile1", "{C}../victim/20250131_141000.dat", outside},
        {"WrongPattern", "CurrentFile1", "{C}20250131_141000.txt", outside},
        {"NoSuchDay", "CurrentFile1", "{C}20250132_141000.dat", outside},
        {"Empty", "CurrentFile1", "", outside},
        {"NoDate", "CurrentFile1", "{C}2025013X_141000.dat", outside},
        {"ArchiveFolder", "CurrentFile1", "{A}20250131_141000.dat", outside},
        {"ArchiveOutside", "ArchivFileName", "{D}/victim/20250131_140000.dat", "not an archive file of this store: "},
        {"ArchiveNotAnHour", "ArchivFileName", "{A}20250131_141000.dat", "not an archive file of this store: "},
    };
}

std::string Expand(std::string text, const std::string& c, const std::string& a, const std::string& d) {
    for (const auto& [key, value] : {std::pair{"{C}", c}, std::pair{"{A}", a}, std::pair{"{D}", d}}) {
        for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, 3, value);
    }
    return text;
}

class StoreHostileState : public Store, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StoreHostileState, NamesOutsideTheStoreAreDroppedAndNeverTouched) {
    const StateCase& c = GetParam();
    // Victims: a valid-looking minute file outside and one inside under a wrong name.
    fs::create_directories(Dir.Path() / "victim");
    fs::create_directories(Cur());
    fs::create_directories(Arc());
    const std::string content = Record(At(14, 10, 0), At(14, 11, 0), Line(0x2900, "v"));
    for (const char* f : {"victim/20250131_141000.dat", "5000/MeasuringData_Current/20250131_141000.txt",
                          "5000/MeasuringData_Current/20250132_141000.dat",
                          "5000/MeasuringData_Archive/20250131_141000.dat", "victim/20250131_140000.dat"})
        vqtest::WriteFile(Dir, f, content);
    const std::string value = Expand(c.Value, Cur(), Arc(), Dir.Str());
    std::string state = "CurrentStartTime=20250131_141000\nDataListCount=0\n";
    if (c.Key == "ArchivFileName") {
        state += "ArchivFileName=" + value + "\nArchivListCount=1\nCurrentFile1=" + Cur() + "20250131_141000.dat\n";
        vqtest::WriteFile(Dir, "5000/MeasuringData_Current/20250131_141000.dat", content);
    } else {
        state += "ArchivFileName=" + Arc() + "20250131_140000.dat\nArchivListCount=1\nCurrentFile1=" + value + "\n";
    }
    WriteState(state);
    const auto before = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(Dir.Path() / "victim")) out.push_back(ReadFile(e.path()));
        return out;
    }();
    Now = At(15, 30, 0); // a later hour: listed files would be archived and deleted
    auto s = Make();
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.LoadState: " + c.Key + " dropped, " + c.Error + value));
    // The victims are as they were.
    for (const char* f : {"victim/20250131_141000.dat", "5000/MeasuringData_Current/20250131_141000.txt",
                          "5000/MeasuringData_Current/20250132_141000.dat",
                          "5000/MeasuringData_Archive/20250131_141000.dat", "victim/20250131_140000.dat"})
        EXPECT_EQ(ReadFile(Dir.Path() / f), content) << f;
    EXPECT_FALSE(Log.Contains("File deleted: " + value));
    EXPECT_FALSE(Log.Contains("SaveArchive: " + value));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreHostileState, ::testing::ValuesIn(StateCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Store, CountsThatAreNoNumbersTakeTheirDefault) {
    WriteState("CurrentStartTime=20250131_142500\nDataListCount=many\nArchivFileName=" + Arc() +
               "20250131_140000.dat\nArchivListCount=1x\nCurrentFile1=" + Cur() + "20250131_142500.dat\n");
    vqtest::WriteFile(Dir, "5000/MeasuringData_Current/20250131_142500.dat",
                      Record(At(14, 25, 0), At(14, 25, 30), Line(0x2900, "a")));
    Now = At(14, 25, 40);
    auto s = MakeEnabled();
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.LoadState: DataListCount is no number: 'many', 0 taken"));
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.LoadState: ArchivListCount is no number: '1x', 0 taken"));
    // No count, no listed file: nothing restored and nothing deleted.
    EXPECT_TRUE(fs::exists(Cur() + "20250131_142500.dat"));
}

TEST_F(Store, AHugeListCountReadsOnlyTheNamesThatAreThere) {
    WriteState("CurrentStartTime=20250131_141000\nDataListCount=0\nArchivFileName=" + Arc() +
               "20250131_140000.dat\nArchivListCount=2147483647\nCurrentFile1=" + Cur() + "20250131_141000.dat\n" +
               "CurrentFile1=" + Cur() + "20250131_141100.dat\nCurrentFile2=" + Cur() + "20250131_141000.dat\n");
    vqtest::WriteFile(Dir, "5000/MeasuringData_Current/20250131_141000.dat",
                      Record(At(14, 10, 0), At(14, 11, 0), Line(0x2900, "a")));
    Now = At(15, 30, 0);
    auto s = Make();
    // The first of two equal names counts; a name listed twice goes in once.
    EXPECT_TRUE(Log.Contains("CurrentFile2 dropped, listed twice: "));
    EXPECT_EQ(Records(Arc() + "20250131_140000.dat").size(), 1u);
}

// Every ended hour claims the largest list count: the names read stay within the lines
// the state file has, and so do the lines logged for names that are not there.
TEST_F(Store, HugeEndedHourListCountsReadOnlyTheNamesThatAreThere) {
    constexpr int CHours = 300;
    std::string state = "CurrentStartTime=20250131_141000\nDataListCount=0\nArchivListCount=0\nEndedHourCount=" +
                        std::to_string(CHours) + "\n";
    for (int j = 1; j <= CHours; ++j) {
        const std::string key = "EndedHour" + std::to_string(j);
        state += key + "ArchivFileName=" + Arc() + "20250131_130000.dat\n" + key + "ArchivListCount=2147483647\n";
    }
    state += "EndedHour1CurrentFile1=" + Cur() + "20250131_131000.dat\n";
    WriteState(state);
    vqtest::WriteFile(Dir, "5000/MeasuringData_Current/20250131_131000.dat",
                      Record(At(13, 10, 0), At(13, 11, 0), Line(0x2900, "a")));
    Now = At(14, 20, 0);
    auto s = Make();
    EXPECT_LE(Log.CountOf("dropped, not a current file of this store"), size_t(2 * CHours + 5));
    const auto h = Records(Arc() + "20250131_130000.dat");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Data, Line(0x2900, "a"));
}

TEST_F(Store, AnEmptyOrMissingStateFileRestoresNothing) {
    fs::create_directories(Cur());
    auto s = MakeEnabled();
    EXPECT_TRUE(fs::exists(Cur() + "StoreData.ini"));
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    AddAt(*s, At(14, 26, 7), Line(0x2900, "b"));
    EXPECT_EQ(Records(Cur() + "20250131_142500.dat").size(), 1u);
}

} // namespace
