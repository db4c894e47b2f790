// Test helper for host tests that replay binary recordings through the loaded library:
// the frames such a recording holds, and a fixture with source 1 writing its log and
// files to a fresh folder. Header-only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FrameEncoder.h"
#include "HostLib.h"

namespace vqtest {

// The frames a test writes into a recording, and what it reads back.
namespace recording {

// A 32-bit value, highest byte first.
inline std::string BE32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// One report as a USB frame of a binary recording.
inline std::string Frame(uint16_t id, std::string_view payload = {}) {
    return EncodeUsbReportFrame({.Id = id, .Payload = std::string(payload)});
}

// A measurement report with one Coldfire value (exponent 1, mantissa last).
inline std::string Measurement(uint16_t id, char last = 1) {
    return Frame(id, std::string("\x10\x00\x00\x00\x00\x00", 6) + last);
}

// count measurements with mantissa 1, or with mantissas 1, 2, 3... when countUp.
inline std::string Measurements(uint16_t id, int count, bool countUp = false) {
    std::string s;
    for (int i = 0; i < count; ++i) s += Measurement(id, countUp ? char(i + 1) : char(1));
    return s;
}

// One Multi_GetReportEx: its result, the line and the device time.
struct Read {
    int32_t result;
    std::string line;
    int64_t ms;
};

} // namespace recording

// Source 1 of the loaded library, its output folder dir and its log named after logName.
class RecordingSource : public ::testing::Test {
protected:
    explicit RecordingSource(std::string logName) : FLogName(std::move(logName)) {}
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, FLogName.c_str()), nullptr);
    }
    void TearDown() override { lib.Multi_CloseConnection(1); }

    std::string Log() const { return ReadFile(dir.Path() / ("VQ_DLL_LOG_" + FLogName + ".txt")); }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        return vqtest::WriteFile(dir, name, bytes);
    }

    int32_t Open(const std::string& conn) { return OpenConnection(lib, 1, conn); }

    // The next report; the device time is 0x5A5A5A5A when the call left it alone.
    recording::Read Next() {
        char line[1024];
        std::memset(line, '#', sizeof line);
        int64_t ms = 0x5A5A5A5A;
        const int32_t r = lib.Multi_GetReportEx(1, line, &ms);
        return {r, std::string(line, strnlen(line, sizeof line)), ms};
    }

    TempDir dir;
    HostLib lib;

private:
    std::string FLogName;
};

} // namespace vqtest
