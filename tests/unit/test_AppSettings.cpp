// The name=value settings file: accessors and their defaults, load and save, and files
// that are broken or unusual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "HostLib.h"
#include "core/App_Tools.h"
#include "network/App_Settings.h"

using namespace vq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vqtest::TempDir;

namespace {

// The names in a folder.
std::vector<std::string> Names(const TempDir& dir) {
    // Sorted, so that ElementsAre sees the same order whatever order the folder listing returns.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(AppSettings, ANewObjectSavedAtOnceWritesAutoSaveAndVersion) {
    TempDir dir;
    TAppSettings s;
    // A new object holds exactly one line, AutoSaveSettings=False, and AutoSave() reads it as
    // false.
    EXPECT_FALSE(s.AutoSave());
    EXPECT_THAT(s.Lines(), ElementsAre("AutoSaveSettings=False"));
    ASSERT_TRUE(s.SaveAs(dir.Str() + "/x.ini")) << s.LastError();
    // Saving adds an INI_Version line after the lines; Lines() itself never showed it. SaveAs also
    // takes the name as the object's file name.
    EXPECT_EQ(vqtest::ReadFile(dir.Path() / "x.ini"), "AutoSaveSettings=False\nINI_Version=0\n");
    EXPECT_EQ(s.FileName(), dir.Str() + "/x.ini");
}

TEST(AppSettings, LoadingAMissingFileCreatesItEmpty) {
    TempDir dir;
    TAppSettings s;
    const std::string name = dir.Str() + "/StoreData.ini";
    // A missing file counts as a success: it is created with no bytes and the lines are emptied.
    // Loaded() stays false, while a file that existed and was read reads as Loaded() in the later
    // test.
    ASSERT_TRUE(s.LoadFromFile(name)) << s.LastError();
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(std::filesystem::file_size(name), 0u);
    EXPECT_THAT(s.Lines(), IsEmpty()); // the AutoSaveSettings line is gone
    EXPECT_FALSE(s.Loaded());
    EXPECT_EQ(s.FileName(), name);
}

TEST(AppSettings, ReadAccessorsAddMissingNamesWithTheirDefaults) {
    TAppSettings s;
    // Clear removes the AutoSaveSettings line, so Lines() shows only what the getters below add.
    s.Clear();
    EXPECT_EQ(s.GetInt("DataListCount", 0), 0);
    EXPECT_EQ(s.GetInt("Negative", -7), -7);
    EXPECT_TRUE(s.GetBool("Flag", true));
    EXPECT_FALSE(s.GetBool("Other", false));
    EXPECT_EQ(s.GetString("Path", "/data/x"), "/data/x");
    EXPECT_EQ(s.GetString("ArchivFileName", ""), ""); // empty defaults add nothing
    // Each getter appends name=default in call order, bools as True or False. The empty string
    // default of ArchivFileName is the one case that added nothing.
    EXPECT_THAT(s.Lines(), ElementsAre("DataListCount=0", "Negative=-7", "Flag=True", "Other=False", "Path=/data/x"));
    // Present names are read, not added again.
    EXPECT_EQ(s.GetInt("DataListCount", 5), 0);
    // The lookup ignores case: "path" finds Path=/data/x and returns its value, not the new
    // default. The count stays at five.
    EXPECT_EQ(s.GetString("path", "other"), "/data/x");
    EXPECT_EQ(s.Count(), 5u);
}

TEST(AppSettings, WriteAccessorsChangeOnlyWhatDiffers) {
    TAppSettings s;
    s.Clear();
    EXPECT_TRUE(s.SetString("A", "1"));
    // SetString returns true both when it writes and when the value is already there.
    EXPECT_TRUE(s.SetString("A", "1"));
    EXPECT_TRUE(s.SetString("B", ""));
    // An empty value for a name that is not present adds no line. For the present N, later, it
    // writes N= instead.
    EXPECT_THAT(s.Lines(), ElementsAre("A=1"));
    s.SetInt("N", 12);
    s.SetBool("F", true);
    // The line keeps its place but takes the spelling of the new name: A=1 becomes a=2.
    s.SetString("a", "2"); // same name in another case: the line is rewritten
    s.SetString("N", "");
    EXPECT_THAT(s.Lines(), ElementsAre("a=2", "N=", "F=True"));
}

TEST(AppSettings, NamesAreFoundWithoutRegardToCaseAndTheFirstLineWins) {
    TempDir dir;
    // comment line has no '=' and so is no name. KEY=2 repeats Key in another case. =nameless has
    // an empty name. other=x=y splits at its first '='.
    std::string file = vqtest::WriteFile(dir, "s.ini", "comment line\nKey=1\nKEY=2\n=nameless\nother=x=y\n");
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(file));
    EXPECT_TRUE(s.Loaded());
    // Index 1 is Key=1: the first of the two matching lines wins.
    EXPECT_EQ(s.IndexOfName("key"), 1);
    EXPECT_EQ(s.GetString("kEy", "d"), "1");
    EXPECT_EQ(s.GetString("OTHER", "d"), "x=y"); // the value is everything after the first '='
    EXPECT_EQ(s.IndexOfName("comment line"), -1);
    s.SetString("kEy", "3");
    // Only the first matching line is rewritten, taking the caller's spelling. KEY=2 and the lines
    // that are not names are kept as they were.
    EXPECT_THAT(s.Lines(), ElementsAre("comment line", "kEy=3", "KEY=2", "=nameless", "other=x=y"));
}

TEST(AppSettings, BoolAndIntValues) {
    TAppSettings s;
    struct BoolCase {
        const char* value;
        bool result;
    } bools[] = {{"True", true}, {"true", false}, {"TRUE", false}, {"1", false}, {"", false}, {"True ", false}};
    for (const BoolCase& c : bools) {
        s.SetString("B", c.value);
        // The default passed is the opposite of the expected result, so a pass shows that the
        // stored text decided. Only the exact text True is true; other case, 1 and a trailing
        // blank all read as false.
        EXPECT_EQ(s.GetBool("B", !c.result), c.result) << c.value;
    }
    struct IntCase {
        const char* value;
        bool ok;
        int32_t result;
    } ints[] = {{"0", true, 0},
                {"-12", true, -12},
                {"+5", true, 5},
                {"2147483647", true, 2147483647},
                {"-2147483648", true, INT32_MIN},
                {"2147483648", false, 0},
                {"99999999999", false, 0},
                {"abc", false, 0},
                {" 5", false, 0},
                {"5x", false, 0},
                {"", false, 0}, // present with an empty value
                {"-", false, 0}};
    for (const IntCase& c : ints) {
        s.SetString("I", c.value);
        int32_t v = 0;
        // TryGetInt takes an optional sign and decimal digits within int32 only. No blank, suffix
        // or empty value: 2147483648 and " 5" fail, and v then holds the default, 77.
        EXPECT_EQ(s.TryGetInt("I", 77, v), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(v, c.result) << c.value;
            EXPECT_EQ(s.GetInt("I", 77), c.result);
        } else {
            EXPECT_EQ(v, 77) << c.value;
            try {
                // On the same bad text GetInt throws EConvertError instead of returning the
                // default. Its message quotes the text.
                s.GetInt("I", 77);
                ADD_FAILURE() << "no error for " << c.value;
            } catch (const EConvertError& e) {
                EXPECT_EQ(std::string(e.what()), "'" + std::string(c.value) + "' is not a valid integer value");
            }
        }
    }
}

TEST(AppSettings, LinesEndInLfCrLfOrCr) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a=1\r\nb=2\rc=3\nd=4", {"a=1", "b=2", "c=3", "d=4"}},
        {"a=1\n", {"a=1"}},
        {"\n", {""}},
        {"a\n\nb\r\r\n", {"a", "", "b", ""}},
        {"\r\n\r\n", {"", ""}},
        {"", {}},
    };
    // CR LF counts as one break, and a lone CR or LF as one each. A final break adds no empty
    // line, so "\n" gives one empty line and "a\n\nb\r\r\n" gives a, empty, b, empty.
    for (const Case& c : cases) EXPECT_EQ(SplitSettingsLines(c.text), c.lines) << c.text;
}

TEST(AppSettings, SavedFilesLoadBackToTheSameLines) {
    TempDir dir;
    const std::string file = dir.Str() + "/StoreData.ini";
    TAppSettings s;
    s.SetString("CurrentStartTime", "20250131_142500");
    s.SetInt("DataListCount", 3);
    s.SetString("CurrentFile1", "/data/MeasuringData_Current/20250131_142400.dat");
    s.SetVersion(4);
    ASSERT_TRUE(s.SaveAs(file));
    // SetVersion fills the INI_Version line that Save appends last. Nothing is sorted: the lines
    // keep the order in which they were set.
    EXPECT_EQ(vqtest::ReadFile(file), "AutoSaveSettings=False\nCurrentStartTime=20250131_142500\nDataListCount=3\n"
                                      "CurrentFile1=/data/MeasuringData_Current/20250131_142400.dat\nINI_Version=4\n");
    TAppSettings t;
    ASSERT_TRUE(t.LoadFromFile(file));
    // After loading, INI_Version is an ordinary line. Lines() match because s appended none to its
    // own list.
    EXPECT_EQ(t.Lines(), s.Lines());
    EXPECT_EQ(t.GetInt("DataListCount", 0), 3);
    EXPECT_EQ(t.GetInt("INI_Version", -1), 4);
}

TEST(AppSettings, NamesAndValuesThatWouldBreakTheFileAreRefused) {
    TempDir dir;
    TAppSettings s;
    s.Clear();
    // A name with '=', an empty name, or a CR or LF in a name or value is refused with false.
    // Otherwise one call could write a second line into the file.
    EXPECT_FALSE(s.SetString("a=b", "1"));
    EXPECT_FALSE(s.SetString("", "1"));
    EXPECT_FALSE(s.SetString("line\nbreak", "1"));
    EXPECT_FALSE(s.SetString("v", "1\nInjected=2"));
    EXPECT_FALSE(s.SetString("v", "1\r2"));
    // A name that could not be stored returns the default and adds nothing.
    EXPECT_EQ(s.GetString("x\ny", "default"), "default");
    EXPECT_THAT(s.Lines(), IsEmpty());
    ASSERT_TRUE(s.SaveAs(dir.Str() + "/s.ini"));
    TAppSettings t;
    ASSERT_TRUE(t.LoadFromFile(dir.Str() + "/s.ini"));
    // Only the appended version line comes back, so none of the refused pairs reached the file.
    EXPECT_THAT(t.Lines(), ElementsAre("INI_Version=0"));
}

TEST(AppSettings, SavingReplacesTheFileInOneStepAndKeepsItsMode) {
    TempDir dir;
    const std::string file = vqtest::WriteFile(dir, "s.ini", "Old=1\n");
    ::chmod(file.c_str(), 0600);
    // This reader stays on the old file. If Save rewrote that file in place, the reader would see
    // the new text.
    std::ifstream oldReader(file, std::ios::binary); // still open on the old file
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(file));
    s.SetString("Old", "2");
    ASSERT_TRUE(s.Save()) << s.LastError();
    std::string seenByOldReader((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seenByOldReader, "Old=1\n"); // the old file was never rewritten in place
    // The new text is written to another file that takes the name. So the old reader still sees
    // Old=1, and the mode set to 0600 is carried over.
    EXPECT_EQ(vqtest::ReadFile(file), "Old=2\nINI_Version=0\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(Names(dir), ElementsAre("s.ini")); // no temporary file left
}

TEST(AppSettings, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    TAppSettings s;
    // The target is a folder: the rename fails after the temporary file was written.
    std::filesystem::create_directory(dir.Path() / "folder.ini");
    // The temporary file is written, but the rename onto the folder fails. The error names the
    // target, and the temporary file is removed.
    EXPECT_FALSE(s.SaveAs(dir.Str() + "/folder.ini"));
    EXPECT_THAT(s.LastError(), ::testing::StartsWith("Can't write " + dir.Str() + "/folder.ini: "));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "folder.ini"));
    EXPECT_THAT(Names(dir), ElementsAre("folder.ini"));
    // A folder that does not exist.
    EXPECT_FALSE(s.SaveAs(dir.Str() + "/missing/s.ini"));
    EXPECT_FALSE(s.LastError().empty());
    // No file name at all.
    TAppSettings none;
    // An object that never loaded or saved has no file name, so Save fails.
    EXPECT_FALSE(none.Save());
}

TEST(AppSettings, BinaryGarbageAndOverlongLinesLoad) {
    TempDir dir;
    std::string garbage;
    // Arbitrary bytes with no meaning of their own, only there to be unreadable. NUL bytes and a 3
    // MiB line follow, and the last line has no break.
    for (int i = 0; i < 4096; ++i) garbage.push_back(char((i * 37 + 11) & 0xFF));
    garbage += std::string("\0Name=\0value\n", 13);
    garbage += "Long=" + std::string(3u << 20, 'x') + "\n"; // one 3 MiB line
    garbage += "Key=ok";
    const std::string file = vqtest::WriteFile(dir, "g.ini", garbage);
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(file)) << s.LastError();
    EXPECT_TRUE(s.Loaded());
    // The lines after the garbage are still found: Key=ok without a final break, and the whole
    // long value.
    EXPECT_EQ(s.GetString("Key", ""), "ok");
    EXPECT_EQ(s.GetString("Long", "").size(), 3u << 20);
    int32_t v = 0;
    // ok is no integer, so TryGetInt fails and gives back the default 9.
    EXPECT_FALSE(s.TryGetInt("Key", 9, v));
    EXPECT_EQ(v, 9);
}

TEST(AppSettings, FilesThatCannotBeLoadedLeaveTheLines) {
    TempDir dir;
    const std::string big = dir.Str() + "/big.ini";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate makes a file one byte over CMaxSettingsFileSize without writing its data, so
        // the size limit is reached cheaply.
        ASSERT_EQ(::ftruncate(fd, off_t(CMaxSettingsFileSize) + 1), 0); // sparse
        ::close(fd);
    }
    std::filesystem::create_directory(dir.Path() / "folder.ini");
    for (const std::string& name : {big, dir.Str() + "/folder.ini", dir.Str() + "/missing/s.ini"}) {
        TAppSettings s;
        s.SetString("Keep", "1");
        EXPECT_FALSE(s.LoadFromFile(name)) << name;
        EXPECT_FALSE(s.LastError().empty()) << name;
        // A file too large, a folder and a name in a missing folder all fail with an error text.
        // In each case the lines from before the call stay as they were.
        EXPECT_THAT(s.Lines(), ElementsAre("AutoSaveSettings=False", "Keep=1")) << name;
        EXPECT_FALSE(s.Loaded());
    }
}
