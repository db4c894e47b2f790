// The store's state file across a stop: a stop on a full disk that cannot save the state,
// a state file damaged on disk, and a state written by this library read back. After each
// case every hour is read back from its archive, hour by hour and as one span: every
// stored line comes back exactly once, in its own hour, and no current file is left over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

#include "HostLib.h"
#include "LogCapture.h"
#include "core/App_Tools.h"
#include "network/StoreData.h"
#include "network/StoreDataTesting.h"

using namespace vq;
using ::testing::ElementsAre;
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

// 2025-01-31 at h:m:s, local date-time.
double At(int h, int m, int s) {
    double dt = 0;
    EXPECT_TRUE(TryEncodeDateTime(2025, 1, 31, h, m, s, 0, dt));
    return dt;
}

std::string FileName(double time) { return DateTimeToArchiveTimeStr(time) + ".dat"; }

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// What the disk takes at a stop. Room: everything. NoByteFree: nothing, not even the
// state file. MinuteOnly: exactly the minute in memory, then nothing (the state neither).
enum class TStop { Room, NoByteFree, MinuteOnly };

struct TRun {
    int StartH, StartM; // the clock when the store starts
    std::vector<std::array<int, 3>> Lines; // one line each, at h:m:s
    size_t FullAfter = SIZE_MAX; // the disk has no byte free after this many lines
    TStop Stop = TStop::Room;
};

class StoreState : public ::testing::Test {
protected:
    LogCapture Log;
    TempDir Dir;
    double Now = At(14, 0, 0);
    int64_t Room = -1; // bytes the disk takes; -1: any number
    std::string BlockedArchive; // writes into an archive of this name fail
    // What each minute's file is to hold, in order; a line that ends a minute still
    // belongs to it.
    std::vector<std::pair<double, std::string>> Minutes;
    std::string Aside; // the state file while a stop cannot save it

    std::string Root() const { return Dir.Str() + "/5000/"; }
    std::string Cur() const { return Root() + "MeasuringData_Current/"; }
    std::string Arc() const { return Root() + "MeasuringData_Archive/"; }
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

} // namespace
