// The local-device lists and the enumeration's error text, alone and from several
// threads at once.
#include "transports/VQ_LocalDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "devices/VQ_BaseDevice.h"

using namespace vq;

TEST(LocalDevice, NothingIsFoundWithoutTransports) {
    ClearLocalDevices();
    std::string error = "old";
    EXPECT_EQ(FindLocalDevice("/dev/ttyUSB0", error), nullptr);
    EXPECT_EQ(error, "No VQ Devices found");
    // The lookup enumerated by itself, with every flag: CAN is not supported.
    EXPECT_EQ(EnumerateErrorText(), "CAN devices not supported");

    std::string list = "old";
    ClearEnumerateErrorText();
    EXPECT_EQ(EnumerateLocalDevices(3, list), 0);
    EXPECT_EQ(list, "");
    EXPECT_EQ(EnumerateErrorText(), "");
    EXPECT_EQ(EnumerateLocalDevices(7, list), 4);
    AppendEnumerateError("Buffer too small");
    EXPECT_EQ(EnumerateErrorText(), "CAN devices not supported; Buffer too small");

    RemoveFromInUseList(nullptr); // nothing to remove, no failure
    ClearLocalDevices();
    EXPECT_EQ(EnumerateErrorText(), "");
}

TEST(LocalDevice, ListsAreSafeFromSeveralThreads) {
    ClearLocalDevices();
    constexpr int CThreads = 4;
    constexpr int CRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < CThreads; ++t) {
        threads.emplace_back([t] {
            std::string text;
            for (int i = 0; i < CRounds; ++i) {
                switch ((i + t) % 4) {
                    case 0: EnumerateLocalDevices(0xFF, text); break;
                    case 1: FindLocalDevice("COM" + std::to_string(i), text); break;
                    case 2: AppendEnumerateError("e"); break;
                    default: text = EnumerateErrorText(); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every piece is there, whole: 50 own ones and 50 enumerations per thread (one more
    // when a lookup came first and enumerated by itself).
    const std::string text = EnumerateErrorText();
    size_t own = 0, can = 0, other = 0;
    for (size_t from = 0; from <= text.size();) {
        size_t to = text.find("; ", from);
        if (to == std::string::npos) to = text.size();
        const std::string piece = text.substr(from, to - from);
        if (piece == "e") ++own;
        else if (piece == "CAN devices not supported") ++can;
        else ++other;
        from = to + 2;
    }
    EXPECT_EQ(own, size_t(CThreads * CRounds / 4));
    EXPECT_GE(can, size_t(CThreads * CRounds / 4));
    EXPECT_LE(can, size_t(CThreads * CRounds / 4 + 1));
    EXPECT_EQ(other, 0u);
    ClearLocalDevices();
}
