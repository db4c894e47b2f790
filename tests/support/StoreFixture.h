// Test helpers for the measurement-data store's tests: a store on a real folder with a
// clock the test sets (Store), and the same on a disk the test fills (StoreDisk), with
// stored lines and records built from readable descriptions. Header-only.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "core/App_Tools.h"
#include "network/StoreData.h"
#include "network/StoreDataTesting.h"

namespace vqtest::storefixture {

namespace fs = std::filesystem;
using vq::TStoreDataClass;
using vq::TStoreDataLoader;
using vq::TStoreDataRecord;

inline const std::string CLockName = "Measuring Data Write Access is exclusive";

// 2025-01-31 (or another day) at h:m:s, local date-time.
inline double At(int h, int m, int s, int day = 31) {
    double dt = 0;
    EXPECT_TRUE(vq::TryEncodeDateTime(2025, 1, day, h, m, s, 0, dt));
    return dt;
}

// A stored line: length byte, report ID high byte first, payload.
inline std::string Line(uint16_t id, const std::string& payload) {
    std::string report{char(id >> 8), char(id & 0xFF)};
    report += payload;
    return std::string(1, char(report.size())) + report;
}

inline std::string LE(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char(uint8_t(v >> (8 * i))));
    return s;
}

inline std::string Record(double start, double end, const std::string& data) {
    return LE(std::bit_cast<uint64_t>(start), 8) + LE(std::bit_cast<uint64_t>(end), 8) + LE(data.size(), 4) + data;
}

inline std::vector<std::string> Names(const fs::path& dir) {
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
    static std::string FileName(double minute) { return vq::DateTimeToArchiveTimeStr(minute) + ".dat"; }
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

} // namespace vqtest::storefixture
