// The measurement-data store on real folders with a clock the test sets: minute files,
// hour archives, the lock file, restarts, write failures, damaged files and state files
// that name what they should not.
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
#include "core/App_Tools.h"
#include "network/StoreData.h"
#include "network/StoreDataTesting.h"

using namespace vq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string CLockName = "Measuring Data Write Access is exclusive";

// 2025-01-31 (or another day) at h:m:s, local date-time.
double At(int h, int m, int s, int day = 31) {
    double dt = 0;
    EXPECT_TRUE(TryEncodeDateTime(2025, 1, day, h, m, s, 0, dt));
    return dt;
}

// A stored line: length byte, report ID high byte first, payload.
std::string Line(uint16_t id, const std::string& payload) {
    std::string report{char(id >> 8), char(id & 0xFF)};
    report += payload;
    return std::string(1, char(report.size())) + report;
}

std::string LE(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char(uint8_t(v >> (8 * i))));
    return s;
}

std::string Record(double start, double end, const std::string& data) {
    return LE(std::bit_cast<uint64_t>(start), 8) + LE(std::bit_cast<uint64_t>(end), 8) + LE(data.size(), 4) + data;
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class Store : public ::testing::Test {
protected:
    LogCapture Log;
    TempDir Dir;
    double Now = At(14, 25, 0);

    std::string Root() const { return Dir.Str() + "/5000/"; }
    std::string Cur() const { return Root() + "MeasuringData_Current/"; }
    std::string Arc() const { return Root() + "MeasuringData_Archive/"; }

    std::unique_ptr<TStoreDataClass> Make() {
        return std::make_unique<TStoreDataClass>(Log.Index(), Root(), [this] { return Now; });
    }
    std::unique_ptr<TStoreDataClass> MakeEnabled() {
        auto s = Make();
        s->SetEnabled(true);
        return s;
    }
    void AddAt(TStoreDataClass& s, double t, const std::string& line) {
        Now = t;
        s.Add(line);
    }
    std::vector<TStoreDataRecord> Records(const std::string& file) {
        TStoreDataLoader loader(Log.Index());
        std::vector<TStoreDataRecord> r;
        EXPECT_TRUE(loader.LoadRecords(file, r, 1000)) << file;
        return r;
    }
    void WriteState(const std::string& text) {
        fs::create_directories(Cur());
        fs::create_directories(Arc());
        std::ofstream(Cur() + "StoreData.ini", std::ios::binary) << text;
    }
};

TEST_F(Store, FileNamesFollowTheMinuteAndTheHour) {
    auto s = Make();
    EXPECT_EQ(s->RootPath(), Root());
    EXPECT_EQ(s->CurrentFileNameOf(At(14, 25, 0)), Cur() + "20250131_142500.dat");
    EXPECT_EQ(s->ArchiveFileNameOf(At(14, 25, 37)), Arc() + "20250131_140000.dat");
    EXPECT_FALSE(s->ArchiveExists(At(14, 25, 0)));
    EXPECT_TRUE(Log.Contains("### Store.RootPath=" + Root()));
    // A root without the final '/' gets one.
    TStoreDataClass other(Log.Index(), Dir.Str() + "/6000", [this] { return Now; });
    EXPECT_EQ(other.RootPath(), Dir.Str() + "/6000/");
}

TEST_F(Store, DefaultBasePathIsHomeFollowedByVQWithoutSeparator) {
    const char* old = std::getenv("HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(DefaultBasePath(), "/home/opVQ");
    unsetenv("HOME");
    EXPECT_EQ(DefaultBasePath(), "VQ");
    if (saved) setenv("HOME", saved->c_str(), 1);
}

TEST_F(Store, EnablingCreatesTheFoldersAndTheLockFileWithTheProgramPath) {
    {
        auto s = MakeEnabled();
        EXPECT_TRUE(fs::is_directory(Cur()));
        EXPECT_TRUE(fs::is_directory(Arc()));
        EXPECT_EQ(ReadFile(Root() + CLockName), GetProgramPath());
        EXPECT_TRUE(Log.Contains("### Store.Archivepath created: " + Arc()));
        EXPECT_TRUE(Log.Contains("### Store.Currentpath created: " + Cur()));
        EXPECT_TRUE(Log.Contains("### Store.LockExclusive File created: " + Root() + CLockName));
    }
    EXPECT_FALSE(fs::exists(Root() + CLockName));
    EXPECT_TRUE(Log.Contains("### Store.UnLockExclusive File deleted: " + Root() + CLockName));
    // The state of a store that never stored anything: no minute, no archive.
    EXPECT_EQ(ReadFile(Cur() + "StoreData.ini"),
              "AutoSaveSettings=False\nDataListCount=0\nArchivListCount=0\nINI_Version=0\n");
}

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

TEST_F(Store, NothingIsStoredWhileDisabledOrForAnEmptyLine) {
    auto s = Make();
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    AddAt(*s, At(14, 27, 7), Line(0x2900, "a"));
    EXPECT_FALSE(fs::exists(Cur()));
    s->SetEnabled(true);
    AddAt(*s, At(14, 28, 7), "");
    AddAt(*s, At(14, 30, 7), "");
    EXPECT_THAT(Names(Cur()), IsEmpty());
}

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

} // namespace

namespace {

// ---- The lock file

TEST_F(Store, ALockFileOfAnotherProgramRefusesTheStore) {
    fs::create_directories(Root());
    vqtest::WriteFile(Dir, "5000/" + CLockName, "/opt/other/program");
    try {
        Make();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("Storage Root Directory " + Root() + " is already used by /opt/other/program").c_str());
    }
    EXPECT_TRUE(
        Log.Contains("ERROR: ### Store.Storage Root Directory " + Root() + " is already used by /opt/other/program"));
    EXPECT_EQ(ReadFile(Root() + CLockName), "/opt/other/program");
}

TEST_F(Store, ALockFileOfThisProgramIsTakenOver) {
    fs::create_directories(Root());
    vqtest::WriteFile(Dir, "5000/" + CLockName, GetProgramPath());
    auto s = Make();
    EXPECT_TRUE(Log.Contains("### Store.CheckExclusive: Delete own old exclusive file " + GetProgramPath()));
    EXPECT_FALSE(fs::exists(Root() + CLockName));
    s->SetEnabled(true);
    EXPECT_EQ(ReadFile(Root() + CLockName), GetProgramPath());
}

TEST_F(Store, AnAddAfterReEnablingRefusesAFolderAnotherProgramTookMeanwhile) {
    auto s = MakeEnabled();
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    s->SetEnabled(false);
    vqtest::WriteFile(Dir, "5000/" + CLockName, "/opt/other/program");
    s->SetEnabled(true);
    EXPECT_EQ(ReadFile(Root() + CLockName), "/opt/other/program"); // not overwritten
    Now = At(14, 27, 0);
    EXPECT_THROW(s->Add(Line(0x2900, "b")), std::runtime_error);
    EXPECT_THROW(s->Add(Line(0x2900, "b")), std::runtime_error);
    s.reset();
    // The other program's lock stays; nothing was written into its folder.
    EXPECT_EQ(ReadFile(Root() + CLockName), "/opt/other/program");
    EXPECT_THAT(Names(Cur()), IsEmpty());
}

TEST_F(Store, AnAddAfterReEnablingRenewsTheOwnLock) {
    auto s = MakeEnabled();
    s->SetEnabled(false);
    EXPECT_TRUE(fs::exists(Root() + CLockName)); // kept while disabled
    s->SetEnabled(true);
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    EXPECT_TRUE(Log.Contains("### Store.CheckExclusive: Delete own old exclusive file "));
    EXPECT_EQ(ReadFile(Root() + CLockName), GetProgramPath());
}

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

// ---- Write failures

// The store's files on a disk the test fills: Room bytes may still be written (negative:
// no limit); a write past them writes what fits and the next fails with ENOSPC. While
// ArchiveFull (CurrentFull) is set, nothing more goes into the archive (current) folder.
// Ms is the clock that spaces the store's retries; Writes counts the store's file writes.
class StoreDisk : public Store {
protected:
    int64_t Room = -1;
    bool ArchiveFull = false;
    bool CurrentFull = false;
    // A single write larger than this into the archive folder finds no room (a nearly full
    // disk that takes a small archive but not a large one).
    size_t ArchiveWriteMax = SIZE_MAX;
    int Writes = 0;
    uint64_t Ms = 1'000'000;

    // Whether fd is a file in folder (a path ending with "/").
    static bool In(int fd, const std::string& folder) {
        std::error_code ec;
        const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        return !ec && path.parent_path() == fs::canonical(folder.substr(0, folder.size() - 1), ec);
    }

    void SetUp() override {
        vq::testing::SetStoreFileWrite([this](int fd, const char* data, size_t size) -> ssize_t {
            ++Writes;
            if (((ArchiveFull || size > ArchiveWriteMax) && In(fd, Arc())) || (CurrentFull && In(fd, Cur()))) {
                errno = ENOSPC;
                return -1;
            }
            if (Room < 0) return ::write(fd, data, size);
            if (Room == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::write(fd, data, std::min<size_t>(size, size_t(Room)));
            if (n > 0) Room -= n;
            return n;
        });
        vq::testing::SetStoreRetryClock([this] { return Ms; });
    }
    void TearDown() override {
        vq::testing::SetStoreFileWrite({});
        vq::testing::SetStoreRetryClock({});
        vq::testing::SetStoreHeldLimit(0);
    }
    size_t ErrorLines() const { return Log.CountOf("ERROR: ### Store Error on saving current file: "); }

    // What each minute's file is to hold, in order; a line that ends a minute still
    // belongs to it. The last minute is the one in memory.
    std::vector<std::pair<double, std::string>> Minutes;

    void Send(TStoreDataClass& s, int h, int m, int sec, size_t payload) {
        const std::string line = Line(0x2900, std::string(payload, char('a' + Minutes.size() % 26)));
        if (Minutes.empty()) Minutes.emplace_back(At(h, m, 0), "");
        Minutes.back().second += line;
        if (At(h, m, 0) != Minutes.back().first) Minutes.emplace_back(At(h, m, 0), "");
        AddAt(s, At(h, m, sec), line);
    }
    static std::string FileName(double minute) { return DateTimeToArchiveTimeStr(minute) + ".dat"; }
    int64_t RecordSize(size_t minute) const { return 20 + int64_t(Minutes[minute].second.size()); }

    // Exactly the minutes [first, end) are in their files, each whole and with its own lines.
    void ExpectWritten(size_t first, size_t end) {
        std::vector<std::string> names;
        for (size_t i = first; i < end; ++i) {
            names.push_back(FileName(Minutes[i].first));
            const auto r = Records(Cur() + names.back());
            ASSERT_EQ(r.size(), 1u) << names.back();
            EXPECT_TRUE(r[0].Data == Minutes[i].second) << names.back();
        }
        EXPECT_EQ(Names(Cur()), names);
    }
};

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

TEST_F(StoreDisk, PastTheBoundTheOldestWaitingMinuteIsDroppedAndItsHourEndStays) {
    // Minutes of 20 lines of 200 bytes; the store may hold three and a half of them.
    constexpr int CLines = 20;
    constexpr size_t CMinuteBytes = CLines * 203;
    vq::testing::SetStoreHeldLimit(3 * CMinuteBytes + CMinuteBytes / 2);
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
        EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveToFile: more than " +
                                 std::to_string(3 * CMinuteBytes + CMinuteBytes / 2) +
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
    // Minutes of 20 lines of 200 bytes; the store may hold three and a half of them.
    constexpr int CLines = 20;
    constexpr size_t CMinuteBytes = CLines * 203;
    vq::testing::SetStoreHeldLimit(3 * CMinuteBytes + CMinuteBytes / 2);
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
        {"FullAcrossTheHourEnd",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10, Full},
          {15, 0, 10, Same, true},
          {15, 1, 10, Room, true},
          {15, 1, 20, Same, false, 0},
          {15, 1, 30, Same, false, 1},
          {15, 1, 40},
          {15, 2, 10}},
         Room,
         {15, 5},
         {},
         0,
         1,
         0,
         1},
        // Every minute file is written; only the hour's archive fails at its end.
        {"FullOnlyForTheHourEnd",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10},
          {15, 0, 10, ArchiveFull, false, 0},
          {15, 1, 10, Same, true, 0},
          {15, 1, 20, Room, true, 1},
          {15, 1, 30},
          {15, 2, 10}},
         Room,
         {15, 5},
         {},
         0,
         0,
         1,
         1},
        // Room comes back in the middle of the next hour, first for the two waiting minutes of
        // the hour 14 and not for its archive, then for everything.
        {"RoomBackMidNextHour",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10, Full},
          {15, 0, 10, Same, true},
          {15, 10, 10, Same, true},
          {15, 20, 10, Same, true},
          {15, 30, 10, Bytes, true, 0, 2 * (20 + 13)},
          {15, 30, 20, Same, false, 0},
          {15, 30, 30, Same, false, 0},
          {15, 30, 40, Room, true, 0}, // the minutes of the hour 15 that wait go first
          {15, 30, 45, Same, false, 0},
          {15, 30, 50, Same, false, 0},
          {15, 30, 55, Same, false, 1},
          {15, 31, 10},
          {15, 32, 10}},
         Room,
         {15, 40},
         {},
         0,
         1,
         1,
         1},
        // The stop finds the disk still full: the waiting minutes, the minute in memory and the
        // hour's archive cannot be written. The files of the hour 14 stay listed, and the
        // restart in the hour 15 archives them into the hour 14 alone.
        {"StopWhileFull",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10, Full},
          {15, 0, 10, Same, true},
          {15, 1, 10, Same, true},
          {15, 1, 20}},
         Full,
         {15, 5},
         {{14, 58}, {14, 59}, {15, 0}, {15, 1}},
         1,
         1,
         0,
         0},
        // The stop cannot write the minutes but can write the hour's archive: it does.
        {"StopWithRoomForTheHourEndOnly",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10, Full},
          {15, 0, 10, Same, true},
          {15, 1, 10, Same, true},
          {15, 1, 20}},
         CurrentFull,
         {15, 5},
         {{14, 58}, {14, 59}, {15, 0}, {15, 1}},
         0,
         1,
         0,
         0},
        // The hour's archive still fails at the stop: the minutes behind it are in their
        // files, listed for the hour 15, the hour 14 stays whole for the restart.
        {"StopWhileTheHourEndWaits",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10},
          {15, 0, 10, ArchiveFull},
          {15, 1, 10, Same, true},
          {15, 2, 10, Same, true},
          {15, 2, 20}},
         ArchiveFull,
         {15, 5},
         {},
         3,
         0,
         1,
         0,
         1,
         1},
        // Room for the minutes but not for the hour's archive, for minutes past a bound of
        // one minute: each minute behind the hour's end goes into its own file, none waits
        // in memory, none is dropped. Room comes back: the hour's archive takes its hour.
        {"RoomForMinutesNotForTheArchive",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10},
          {15, 0, 10, ArchiveFull, false, 0},
          {15, 1, 10, Same, true, 0},
          {15, 2, 10, Same, true, 0},
          {15, 3, 10, Same, true, 0},
          {15, 4, 10, Same, true, 0},
          {15, 5, 10, Same, true, 0},
          {15, 6, 10, Same, true, 0},
          {15, 6, 20, Room, true, 1},
          {15, 7, 10}},
         Room,
         {15, 10},
         {},
         0,
         0,
         1,
         1,
         1,
         0,
         400},
        // The same, and the store stops while the hour's end waits: the restart archives
        // the hour 14 into its own archive, the hour 15 goes on.
        {"StopWithRoomForMinutesNotForTheArchive",
         {{14, 57, 10},
          {14, 58, 10},
          {14, 59, 10},
          {15, 0, 10, ArchiveFull, false, 0},
          {15, 1, 10, Same, true, 0},
          {15, 2, 10, Same, true, 0},
          {15, 3, 10, Same, true, 0},
          {15, 4, 10, Same, true, 0},
          {15, 5, 10, Same, true, 0},
          {15, 6, 10, Same, true, 0},
          {15, 6, 20}},
         ArchiveFull,
         {15, 10},
         {},
         3,
         0,
         1,
         0,
         1,
         1,
         400},
        // Two hours end while their archives cannot be written: each keeps its own files, the
        // stop lists both, and the restart archives each into its own archive.
        {"StopWhileTwoHourEndsWait",
         {{14, 58, 10},
          {14, 59, 10},
          {15, 0, 10, ArchiveFull, false, 0},
          {15, 30, 10, Same, true},
          {15, 59, 10, Same, true},
          {16, 0, 10, Same, true},
          {16, 1, 10, Same, true, 0},
          {16, 1, 20, Same, true, 0}},
         ArchiveFull,
         {16, 5},
         {},
         5,
         0,
         1,
         0,
         2,
         1,
         400,
         3},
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

TEST_F(StoreDisk, AnArchiveThatCannotBeWrittenWaitsAndTakesOnlyItsHour) {
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, "a"), b = Line(0x2900, "b"), c = Line(0x2900, "c");
    const std::string hour14 = Arc() + "20250131_140000.dat";
    AddAt(*s, At(14, 59, 7), a);
    fs::create_directories(hour14); // a folder in the archive's place
    AddAt(*s, At(15, 0, 7), b);
    EXPECT_TRUE(Log.Contains("ERROR: ### Store Error on saving archive file: " + hour14 + "\r\n"));
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_145900.dat")); // kept
    EXPECT_THAT(Names(Arc()), ElementsAre("20250131_140000.dat")); // no temporary file left
    fs::remove(hour14);
    AddAt(*s, At(15, 0, 30), c); // within the second: not tried again
    EXPECT_FALSE(fs::exists(hour14));
    Ms += 1000;
    AddAt(*s, At(15, 0, 40), c); // the hour's end that waited
    AddAt(*s, At(15, 59, 7), c);
    AddAt(*s, At(16, 0, 7), c);
    const auto h14 = Records(hour14);
    ASSERT_EQ(h14.size(), 1u); // 14:59 alone
    EXPECT_EQ(h14[0].Data, a + b);
    const auto h15 = Records(Arc() + "20250131_150000.dat");
    ASSERT_EQ(h15.size(), 2u); // 15:00 and 15:59
    EXPECT_EQ(h15[0].Data, c + c + c);
    EXPECT_EQ(h15[1].Data, c);
    EXPECT_THAT(Names(Cur()), IsEmpty());
    EXPECT_EQ(Log.CountOf("Error on saving archive file"), 1u);
    EXPECT_EQ(Log.CountOf("### Store.SaveToFile: current files are written again, 0 minutes written late, 1 hour "
                          "archives written late"),
              1u);
}

// An hour's archive that failed is tried again only when the archive folder has room for
// it (or the file system does not say): an attempt against a full disk would copy the
// hour's files on the reading thread once a second.
struct ArchiveRoomCase {
    const char* Name;
    int64_t FreeLessNeed; // free bytes minus the bytes of the hour's files; INT64_MIN: not said
    bool Written; // at the retry
};

class StoreArchiveRoom : public StoreDisk, public ::testing::WithParamInterface<ArchiveRoomCase> {
protected:
    int64_t Free = -1;
    void SetUp() override {
        StoreDisk::SetUp();
        vq::testing::SetStoreFreeSpace([this](const std::string&) { return Free; });
    }
    void TearDown() override {
        vq::testing::SetStoreFreeSpace({});
        StoreDisk::TearDown();
    }
};

TEST_P(StoreArchiveRoom, AnArchiveThatFailedIsTriedAgainOnlyWithRoomForIt) {
    const ArchiveRoomCase& c = GetParam();
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, std::string(300, 'a')), b = Line(0x2900, "b"), d = Line(0x2900, "d");
    const std::string hour14 = Arc() + "20250131_140000.dat";
    AddAt(*s, At(14, 58, 7), a);
    AddAt(*s, At(14, 59, 7), a);
    ArchiveFull = true;
    AddAt(*s, At(15, 0, 7), b); // 14:59 written, the hour's archive fails
    ASSERT_FALSE(fs::exists(hour14));
    ASSERT_EQ(Log.CountOf("Error on saving archive file"), 1u);
    int64_t need = 0;
    std::vector<std::string> lines; // each record's lines, as the hour's minute files hold them
    for (const std::string& name : Names(Cur())) {
        need += int64_t(fs::file_size(Cur() + name));
        for (const auto& r : Records(Cur() + name)) lines.push_back(r.Data);
    }
    ASSERT_GT(need, 600);
    ASSERT_EQ(lines.size(), 2u);
    ArchiveFull = false; // a write would work now; the folder's free bytes decide whether it is tried
    Free = c.FreeLessNeed == INT64_MIN ? -1 : std::max<int64_t>(0, need + c.FreeLessNeed);
    Ms += 1000;
    const int writes = Writes;
    AddAt(*s, At(15, 0, 40), d);
    EXPECT_EQ(fs::exists(hour14), c.Written);
    if (!c.Written) {
        EXPECT_EQ(Writes, writes); // nothing copied
        EXPECT_THAT(Names(Arc()), IsEmpty()); // no temporary file either
        Free = need; // room comes back
        Ms += 1000;
        AddAt(*s, At(15, 0, 50), d);
        EXPECT_TRUE(fs::exists(hour14));
    }
    const auto h14 = Records(hour14);
    ASSERT_EQ(h14.size(), 2u);
    EXPECT_EQ(h14[0].Data, lines[0]);
    EXPECT_EQ(h14[1].Data, lines[1]);
    EXPECT_EQ(lines[0] + lines[1], a + a + b);
    EXPECT_EQ(Log.CountOf("Error on saving archive file"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreArchiveRoom,
                         ::testing::Values(ArchiveRoomCase{"OneByteShort", -1, false},
                                           ArchiveRoomCase{"ExactlyEnough", 0, true},
                                           ArchiveRoomCase{"NoRoomAtAll", INT64_MIN + 1, false},
                                           ArchiveRoomCase{"NotSaid", INT64_MIN, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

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

TEST_F(Store, AListedFileThatCannotBeReadIsLeftOutOfTheArchiveAndKept) {
    auto s = MakeEnabled();
    const std::string a = Line(0x2900, "a");
    AddAt(*s, At(14, 58, 7), a);
    AddAt(*s, At(14, 59, 7), a);
    // The written minute file is damaged: its length runs past its end.
    const std::string bad = Cur() + "20250131_145800.dat";
    std::string bytes = ReadFile(bad);
    bytes.resize(bytes.size() - 1);
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
    AddAt(*s, At(15, 0, 7), a);
    EXPECT_TRUE(Log.Contains("ERROR: ### Store.SaveArchive: Can't read file: " + bad));
    EXPECT_EQ(Records(Arc() + "20250131_140000.dat").size(), 1u);
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_145800.dat"));
}

// Files of this process may grow to at most Bytes while it lives: a write past that fails
// with EFBIG (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &FOld), 0);
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = FOld;
        lower.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = SIG_DFL;
};

TEST_F(StoreDisk, AnArchiveWriteThatFailsPartWayLeavesTheExistingArchiveWhole) {
    // The hour's archive written before (by a stop in the middle of the hour, whose state is
    // gone): no listed file holds its records, so the hour keeps them in front.
    fs::create_directories(Arc());
    const std::string archive = Arc() + "20250131_140000.dat";
    const std::string old = Record(At(14, 10, 0), At(14, 11, 0), Line(0x2900, "old"));
    std::ofstream(archive, std::ios::binary) << old;
    auto s = MakeEnabled();
    // Two minutes of 40 KiB each are written while files may still grow freely.
    const std::string big = Line(0x2900, std::string(250, 'x'));
    for (int minute : {57, 58})
        for (int i = 0; i < 160; ++i) AddAt(*s, At(14, minute, 1), big);
    AddAt(*s, At(14, 59, 1), Line(0x2900, "c"));
    ASSERT_EQ(Names(Cur()), (std::vector<std::string>{"20250131_145700.dat", "20250131_145800.dat"}));
    {
        // The joined hour needs about 80 KiB: its writing stops part-way through the
        // second minute file.
        FileSizeLimit limit(64 * 1024);
        AddAt(*s, At(15, 0, 1), Line(0x2900, "d"));
    }
    EXPECT_TRUE(Log.Contains("ERROR: ### Store Error on saving archive file: " + archive + "\r\n"));
    const std::string after = ReadFile(archive);
    EXPECT_TRUE(after == old) << after.size() << " bytes under the archive's name";
    EXPECT_THAT(Names(Arc()), ElementsAre("20250131_140000.dat")); // nothing half-written left beside it
    EXPECT_THAT(Names(Cur()), ElementsAre("20250131_145700.dat", "20250131_145800.dat", "20250131_145900.dat"));
    // Once files may grow again, the hour's end that waited writes the whole hour 14 in one go.
    Ms += 1000;
    AddAt(*s, At(15, 0, 30), Line(0x2900, "e"));
    const auto h = Records(archive);
    ASSERT_EQ(h.size(), 4u); // the old record, 14:57, 14:58 and 14:59
    std::string all, expected = Line(0x2900, "old");
    for (const auto& r : h) all += r.Data;
    for (int i = 0; i < 320; ++i) expected += big;
    for (const char* l : {"c", "d"}) expected += Line(0x2900, l);
    EXPECT_TRUE(all == expected);
    EXPECT_THAT(Names(Cur()), IsEmpty());
}

} // namespace

namespace {

// ---- Reading records: the loader and the record reader

struct FileCase {
    const char* Name;
    std::string Bytes;
    bool Ok;
    size_t Records; // whole records before the end or the damage
};

std::vector<FileCase> FileCases() {
    const std::string one = Record(At(14, 0, 1), At(14, 1, 0), Line(0x2900, "abc"));
    const std::string empty = Record(At(14, 2, 0), At(14, 3, 0), "");
    return {
        {"Empty", "", true, 0},
        {"OneRecord", one, true, 1},
        {"ThreeRecords", one + empty + one, true, 3},
        {"HeaderCutShort", one + one.substr(0, 19), false, 1},
        {"OneByteMore", one + "x", false, 1},
        {"LengthPastTheEnd", one + Record(0, 0, "abcd").substr(0, 23), false, 1},
        {"LengthFarPastTheEnd", LE(0, 8) + LE(0, 8) + LE(0xFFFFFFFFu, 4) + "abc", false, 0},
    };
}

class StoreFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(StoreFiles, LoaderAndReaderReadTheSameRecordsAndRefuseDamage) {
    LogCapture log;
    TempDir dir;
    const FileCase& c = GetParam();
    const std::string name = vqtest::WriteFile(dir, "20250131_140000.dat", c.Bytes);
    TStoreDataLoader loader(log.Index());

    int32_t count = -1;
    EXPECT_EQ(loader.CountRecords(name, count), c.Ok);
    EXPECT_EQ(count, c.Ok ? int32_t(c.Records) : 0);
    std::vector<TStoreDataRecord> loaded;
    EXPECT_EQ(loader.LoadRecords(name, loaded, 1000), c.Ok);

    TStoreRecordReader reader(log.Index());
    ASSERT_TRUE(reader.Open(name));
    std::vector<TStoreDataRecord> read;
    TStoreDataRecord r;
    TStoreRecordReader::TNext next;
    while ((next = reader.Next(r)) == TStoreRecordReader::TNext::Record) read.push_back(r);
    EXPECT_EQ(next, c.Ok ? TStoreRecordReader::TNext::End : TStoreRecordReader::TNext::Failed);
    EXPECT_EQ(reader.Next(r), next); // stays at its end
    ASSERT_EQ(read.size(), c.Records);
    if (c.Ok) {
        ASSERT_EQ(loaded.size(), read.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(loaded[i].Start, read[i].Start);
            EXPECT_EQ(loaded[i].End, read[i].End);
            EXPECT_EQ(loaded[i].Data, read[i].Data);
        }
    } else {
        EXPECT_THAT(loaded, IsEmpty());
        EXPECT_TRUE(log.Contains("ERROR: ### StoreDataLoader Error on reading file: " + name + "\r\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFiles, ::testing::ValuesIn(FileCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(StoreLoader, LoadRecordsStopsAfterMaxIndexPlusOne) {
    LogCapture log;
    TempDir dir;
    const std::string one = Record(At(14, 0, 1), At(14, 1, 0), "a");
    const std::string name = vqtest::WriteFile(dir, "x.dat", one + one + one);
    TStoreDataLoader loader(log.Index());
    std::vector<TStoreDataRecord> r;
    EXPECT_TRUE(loader.LoadRecords(name, r, 1));
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(loader.LoadRecords(name, r, -1));
    EXPECT_THAT(r, IsEmpty());
}

TEST(StoreLoader, MissingFilesAndLinksAreNotRead) {
    LogCapture log;
    TempDir dir;
    const std::string target = vqtest::WriteFile(dir, "target.dat", Record(0, 0, "a"));
    fs::create_symlink(target, dir.Path() / "link.dat");
    TStoreDataLoader loader(log.Index());
    TStoreRecordReader reader(log.Index());
    for (const std::string& name : {dir.Str() + "/missing.dat", dir.Str() + "/link.dat", dir.Str()}) {
        std::string text = "old";
        int32_t count = 5;
        EXPECT_FALSE(loader.LoadFile(name, text)) << name;
        EXPECT_EQ(text, "");
        EXPECT_FALSE(loader.CountRecords(name, count)) << name;
        EXPECT_FALSE(reader.Open(name)) << name;
        TStoreDataRecord r;
        EXPECT_EQ(reader.Next(r), TStoreRecordReader::TNext::Failed);
        EXPECT_TRUE(log.Contains("ERROR: ### StoreDataLoader Error on reading file: " + name + "\r\n"));
    }
}

TEST(StoreReader, ReadersOfOneFileKeepTheirOwnPlace) {
    LogCapture log;
    TempDir dir;
    const std::string name = vqtest::WriteFile(dir, "x.dat", Record(1, 2, "a") + Record(3, 4, "bb"));
    TStoreRecordReader first(log.Index()), second(log.Index());
    ASSERT_TRUE(first.Open(name));
    ASSERT_TRUE(second.Open(name));
    TStoreDataRecord r;
    ASSERT_EQ(first.Next(r), TStoreRecordReader::TNext::Record);
    EXPECT_EQ(r.Data, "a");
    ASSERT_EQ(first.Next(r), TStoreRecordReader::TNext::Record);
    EXPECT_EQ(r.Data, "bb");
    EXPECT_EQ(r.Start, 3);
    ASSERT_EQ(second.Next(r), TStoreRecordReader::TNext::Record);
    EXPECT_EQ(r.Data, "a");
    EXPECT_EQ(first.Next(r), TStoreRecordReader::TNext::End);
    // Opened again, a reader starts over.
    ASSERT_TRUE(first.Open(name));
    ASSERT_EQ(first.Next(r), TStoreRecordReader::TNext::Record);
    EXPECT_EQ(r.Data, "a");
}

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
