// The device identity keeps its compound values whole when a transport thread and the
// reading thread set them at the same time, and numbers the library makes up itself
// are stored without a log line.
#include "devices/VQ_DeviceIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

using namespace vq;

using vqtest::LogCapture;

TEST(DeviceIdentityParts, CompoundValuesStayWholeUnderConcurrentSetters) {
    LogCapture log;
    TVQ_DeviceIdentity id(log.Index());
    constexpr int CRounds = 300;
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 3; ++t) {
        writers.emplace_back([&id, t] {
            for (int i = 0; i < CRounds; ++i) {
                id.SetHardFeature32((t + 1) * 0x00010001u + uint32_t(i % 2));
                id.SetFirmwareVersionNumber(t == 0 ? 110 : 120, ptESP);
                id.SetFPGAVersion(i % 2 ? "230415.1A" : "FFFFFF.FF", ptESP);
            }
        });
    }
    std::thread reader([&id] {
        for (int i = 0; i < CRounds; ++i) {
            (void)id.FPGAVersion();
            (void)id.ConnectedUsers();
            (void)id.HardFeature();
        }
    });
    for (auto& w : writers) w.join();
    reader.join();
    // The last setter of each pair decided both halves.
    EXPECT_EQ(id.HardFeature(), uint16_t(id.HardFeature32() & 0xFFFF));
    EXPECT_EQ(id.FlagVersion(), id.FirmwareVersion() >= 114);
    EXPECT_EQ(id.FPGAType(), id.FPGAVersion() == "230415.1A" ? ft_MicroSemi : ft_unknown);
}

TEST(DeviceIdentityParts, MadeUpSerialNumbersAreStoredQuietly) {
    LogCapture log;
    TVQ_DeviceIdentity id(log.Index());
    EXPECT_EQ(id.CreateDeviceInfo(ptUnknown), nullptr);
    id.StoreSerialNumber(0x11000001, false);
    EXPECT_EQ(id.SerialNumberValue(), 0x11000001);
    EXPECT_FALSE(id.SerialNumberSet());
    EXPECT_FALSE(log.Contains("SetSerialNumberValue"));
    id.StoreSerialNumber(0x0777, true);
    EXPECT_TRUE(id.SerialNumberSet());
    id.ClearSerialNumberSet();
    EXPECT_FALSE(id.SerialNumberSet());
    const auto info = id.CreateDeviceInfo(ptESP);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Id, 0x0777);
    EXPECT_EQ(info->PeerType, ptESP);
}
