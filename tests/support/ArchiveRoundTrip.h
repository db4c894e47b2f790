// Test helper for host tests that read a source live and then back through "ARCHIVE:":
// the lines the archive keeps of what a source delivered, and the read back. Header-only.
//
// The read back closes the live source and stops its TCP server (the stop writes the
// hour's archive file), starts the server again on its port (the archive request needs
// it) and reads the span from the given hour through an "ARCHIVE:" source of a second
// library instance until the archive's end (result 7).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "HostLib.h"

namespace vqtest::archive {

// "YYYYMMDD_HHnnss" of a local time.
inline std::string TimeText(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// The start of the hour of a local time.
inline std::time_t HourStart(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return std::mktime(&tm);
}

// The lines of the IDs the archive keeps: below 0x7000, 0x7900, 0x7015 and 0x7F00 and up
// (bit 15 not counted unless the top four bits are all set); lines without an ID are none.
inline std::vector<std::string> Kept(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& l : lines) {
        if (l.size() < 4) continue;
        const std::string digits = l.substr(0, 4);
        if (digits.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
        unsigned id = unsigned(std::strtoul(digits.c_str(), nullptr, 16));
        if ((id & 0xF000) != 0xF000) id &= 0x7FFF;
        if (id < 0x7000 || id == 0x7900 || id == 0x7015 || id >= 0x7F00) kept.push_back(l);
    }
    return kept;
}

// One line of source id with its result.
inline std::string ReadLine(HostLib& lib, int32_t id, int32_t* result = nullptr) {
    char buf[1024];
    const int32_t r = lib.Multi_GetReport(id, buf);
    if (result) *result = r;
    return buf;
}

// Source `id` of `lib` ran live with its archive on and its server on `port`; `reader`'s
// source readerId reads the span from the hour `from` began on. Fails the test when the
// server cannot start again or the archive's end never comes.
inline void ReadBack(HostLib& lib, int32_t id, uint16_t port, HostLib& reader, int32_t readerId, std::time_t from,
                     std::vector<std::string>& lines) {
    lib.Multi_CloseConnection(id);
    ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    uint16_t again = port;
    ASSERT_EQ(lib.Multi_StartTcpServer(id, &again), 1);
    ASSERT_EQ(again, port);
    const std::string conn = "ARCHIVE:127.0.0.1:" + std::to_string(port) + " " + TimeText(HourStart(from)) + ";" +
                             TimeText(std::time(nullptr) + 3600);
    std::string text;
    ASSERT_EQ(OpenConnection(reader, readerId, conn, false, &text), 1) << text;
    int32_t result = 1;
    std::string trace;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string l = ReadLine(reader, readerId, &result);
            if (!l.empty() && result == 1) lines.push_back(l);
            else if (result != 1) trace += std::to_string(result) + ":" + l + "|";
            return result == 7;
        },
        60000))
        << "the end of the archive is never reported: " << trace;
}

} // namespace vqtest::archive
