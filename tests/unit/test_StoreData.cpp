// The measurement-data store on real folders with a clock the test sets: the files' names
// and folders, the lock file, and reading records back (the loader and the record reader).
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
using ::testing::IsEmpty;
using vqtest::LogCapture;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

TEST_F(Store, FileNamesFollowTheMinuteAndTheHour) {
    auto s = Make();
    EXPECT_EQ(s->RootPath(), Root());
    // A minute file takes its minute with the seconds set to zero. An archive takes its hour, so
    // 14:25:37 maps to 20250131_140000.dat.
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
    // HOME and "VQ" are joined with no separator: "/home/op" becomes "/home/opVQ", and with HOME
    // unset only "VQ" is left.
    EXPECT_EQ(DefaultBasePath(), "/home/opVQ");
    unsetenv("HOME");
    EXPECT_EQ(DefaultBasePath(), "VQ");
    if (saved) setenv("HOME", saved->c_str(), 1);
}

TEST_F(Store, EnablingCreatesTheFoldersAndTheLockFileWithTheProgramPath) {
    {
        // The inner scope ends the store's life, so the lock file's removal can be checked after
        // it.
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

TEST_F(Store, NothingIsStoredWhileDisabledOrForAnEmptyLine) {
    auto s = Make();
    // A store from Make() is not enabled, so Add stores nothing and does not even create the
    // current folder.
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    AddAt(*s, At(14, 27, 7), Line(0x2900, "a"));
    EXPECT_FALSE(fs::exists(Cur()));
    s->SetEnabled(true);
    // Once enabled, empty lines still produce no minute file, even across the minute change at
    // 14:30.
    AddAt(*s, At(14, 28, 7), "");
    AddAt(*s, At(14, 30, 7), "");
    EXPECT_THAT(Names(Cur()), IsEmpty());
}

// ---- The lock file

TEST_F(Store, ALockFileOfAnotherProgramRefusesTheStore) {
    fs::create_directories(Root());
    // A lock file naming another program makes the constructor throw. The lock is left untouched.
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
    // A lock naming this program counts as stale: the constructor deletes it, and enabling writes
    // it again.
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
    // The other program takes the lock while the store is disabled, and SetEnabled(true) does not
    // overwrite it.
    vqtest::WriteFile(Dir, "5000/" + CLockName, "/opt/other/program");
    s->SetEnabled(true);
    EXPECT_EQ(ReadFile(Root() + CLockName), "/opt/other/program"); // not overwritten
    Now = At(14, 27, 0);
    // The refusal is repeated on every Add, and nothing is written into the other program's
    // folder.
    EXPECT_THROW(s->Add(Line(0x2900, "b")), std::runtime_error);
    EXPECT_THROW(s->Add(Line(0x2900, "b")), std::runtime_error);
    // Destroying the refused store leaves the other program's lock in place.
    s.reset();
    // The other program's lock stays; nothing was written into its folder.
    EXPECT_EQ(ReadFile(Root() + CLockName), "/opt/other/program");
    EXPECT_THAT(Names(Cur()), IsEmpty());
}

TEST_F(Store, AnAddAfterReEnablingRenewsTheOwnLock) {
    auto s = MakeEnabled();
    s->SetEnabled(false);
    // Disabling keeps the own lock. The next Add goes through CheckExclusive, which deletes and
    // rewrites it.
    EXPECT_TRUE(fs::exists(Root() + CLockName)); // kept while disabled
    s->SetEnabled(true);
    AddAt(*s, At(14, 25, 7), Line(0x2900, "a"));
    EXPECT_TRUE(Log.Contains("### Store.CheckExclusive: Delete own old exclusive file "));
    EXPECT_EQ(ReadFile(Root() + CLockName), GetProgramPath());
}

// ---- Reading records: the loader and the record reader

struct FileCase {
    const char* Name;
    std::string Bytes;
    bool Ok;
    // How many whole records come before the end of the file or before the damage.
    size_t Records; // whole records before the end or the damage
};

std::vector<FileCase> FileCases() {
    // As the last case shows with LE(…, 8) + LE(…, 8) + LE(…, 4), a record is a start, an end and
    // a length, making 20 header bytes, followed by its data.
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

    // Preset to -1 to show that a failed count resets it to 0.
    int32_t count = -1;
    EXPECT_EQ(loader.CountRecords(name, count), c.Ok);
    EXPECT_EQ(count, c.Ok ? int32_t(c.Records) : 0);
    std::vector<TStoreDataRecord> loaded;
    EXPECT_EQ(loader.LoadRecords(name, loaded, 1000), c.Ok);

    TStoreRecordReader reader(log.Index());
    // Open succeeds on a damaged file too; the damage only shows when Next reaches it.
    ASSERT_TRUE(reader.Open(name));
    std::vector<TStoreDataRecord> read;
    TStoreDataRecord r;
    TStoreRecordReader::TNext next;
    while ((next = reader.Next(r)) == TStoreRecordReader::TNext::Record) read.push_back(r);
    EXPECT_EQ(next, c.Ok ? TStoreRecordReader::TNext::End : TStoreRecordReader::TNext::Failed);
    // After End or Failed, every further Next gives the same answer.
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
        // The loader returns no records for a damaged file, whereas the reader yields the whole
        // records that come before the damage.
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
    // A maximum index of 1 loads indexes 0 and 1, which is two of the three records. A maximum of
    // -1 loads none and still reports success.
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
    // A missing file, a symbolic link to a valid file, and a folder are all refused alike, and
    // each is logged.
    for (const std::string& name : {dir.Str() + "/missing.dat", dir.Str() + "/link.dat", dir.Str()}) {
        std::string text = "old";
        int32_t count = 5;
        EXPECT_FALSE(loader.LoadFile(name, text)) << name;
        // A failed LoadFile clears the text rather than keeping "old".
        EXPECT_EQ(text, "");
        EXPECT_FALSE(loader.CountRecords(name, count)) << name;
        EXPECT_FALSE(reader.Open(name)) << name;
        TStoreDataRecord r;
        // A reader whose Open failed gives Failed from Next.
        EXPECT_EQ(reader.Next(r), TStoreRecordReader::TNext::Failed);
        EXPECT_TRUE(log.Contains("ERROR: ### StoreDataLoader Error on reading file: " + name + "\r\n"));
    }
}

TEST(StoreReader, ReadersOfOneFileKeepTheirOwnPlace) {
    LogCapture log;
    TempDir dir;
    const std::string name = vqtest::WriteFile(dir, "x.dat", Record(1, 2, "a") + Record(3, 4, "bb"));
    // Two readers of one file each keep their own place: the second starts at "a" after the first
    // has read both records.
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

} // namespace
