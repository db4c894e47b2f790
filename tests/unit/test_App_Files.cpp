// Opening a file for exclusive writing: what it takes over, what it refuses, and that a
// refused file is left as it was.
#include "core/App_Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "HostLib.h"

using namespace vq;
namespace fs = std::filesystem;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Case {
    const char* Name;
    TFileCreation Creation;
    std::function<void(const fs::path& dir)> Plant; // what lies at "f" before the open
    bool Opens;
    std::string Why; // the error text of a refusal
};

} // namespace

TEST(OpenExclusiveWrite, TakesOverRegularFilesAndRefusesEverythingElse) {
    const std::vector<Case> cases = {
        {"new name", TFileCreation::MayExist, [](const fs::path&) {}, true, ""},
        {"new name, must be new", TFileCreation::MustBeNew, [](const fs::path&) {}, true, ""},
        {"existing file is started empty", TFileCreation::MayExist, [](const fs::path& d) { Put(d / "f", "old"); },
         true, ""},
        {"existing file, must be new", TFileCreation::MustBeNew, [](const fs::path& d) { Put(d / "f", "old"); }, false,
         "the name exists already"},
        {"link to a file", TFileCreation::MayExist,
         [](const fs::path& d) {
             Put(d / "victim", "keep");
             fs::create_symlink(d / "victim", d / "f");
         },
         false, "a symbolic link is in place of the file"},
        {"dangling link", TFileCreation::MayExist, [](const fs::path& d) { fs::create_symlink(d / "target", d / "f"); },
         false, "a symbolic link is in place of the file"},
        {"dangling link, must be new", TFileCreation::MustBeNew,
         [](const fs::path& d) { fs::create_symlink(d / "target", d / "f"); }, false, "the name exists already"},
        {"pipe", TFileCreation::MayExist, [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "f").c_str(), 0600), 0); },
         false, ""}, // refused at once, without waiting for a reader
        {"folder", TFileCreation::MayExist, [](const fs::path& d) { fs::create_directory(d / "f"); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        c.Plant(dir.Path());
        std::string why = "unchanged";
        const int fd = OpenExclusiveWrite((dir.Path() / "f").string(), c.Creation, why);
        EXPECT_EQ(fd >= 0, c.Opens) << why;
        if (fd >= 0) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ASSERT_EQ(::write(fd, "new", 3), 3);
            ::close(fd);
            EXPECT_EQ(ReadFile(dir.Path() / "f"), "new");
        } else if (!c.Why.empty()) {
            EXPECT_EQ(why, c.Why);
        } else {
            EXPECT_FALSE(why.empty());
        }
        // Nothing behind a link is touched or created.
        if (fs::exists(dir.Path() / "victim")) {
            EXPECT_EQ(ReadFile(dir.Path() / "victim"), "keep");
        }
        EXPECT_FALSE(fs::exists(dir.Path() / "target"));
    }
}

TEST(OpenExclusiveWrite, AFileInUseIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const std::string name = (dir.Path() / "log.txt").string();
    std::string why;
    const int first = OpenExclusiveWrite(name, TFileCreation::MayExist, why);
    ASSERT_GE(first, 0) << why;
    ASSERT_EQ(::write(first, "first writer\n", 13), 13);

    // A second writer of the same process (its own open file) is refused: nothing is cut.
    EXPECT_EQ(OpenExclusiveWrite(name, TFileCreation::MayExist, why), -1);
    EXPECT_EQ(why, "the file is in use by another writer");
    ASSERT_EQ(::write(first, "still first\n", 12), 12);
    EXPECT_EQ(ReadFile(name), "first writer\nstill first\n");

    // Once the first writer is gone, the file is free again and starts empty.
    ::close(first);
    const int second = OpenExclusiveWrite(name, TFileCreation::MayExist, why);
    ASSERT_GE(second, 0) << why;
    EXPECT_EQ(ReadFile(name), "");
    ::close(second);
}
