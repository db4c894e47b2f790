// The store's hour archives that cannot be written: an archive on a full disk waits and is
// tried again only with room for it, a listed file that cannot be read is left out and
// kept, and a write that fails part-way leaves the archive there whole.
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
using ::testing::IsEmpty;
using vqtest::LogCapture;
using vqtest::ReadFile;

namespace {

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
