// The device-kind table: one consistent row per device type, and a neutral answer for
// values outside the type range.
#include "devices/VQ_DeviceKinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "devices/VQ_Report.h"

using namespace vq;

TEST(DeviceKinds, EveryTypeHasOneConsistentRow) {
    std::set<std::string_view> names;
    for (uint8_t t = 0; t < CDeviceTypeCount; ++t) {
        const TVQ_DeviceKind& k = DeviceKind(t);
        const std::string what(DeviceTypeToString(t));
        EXPECT_EQ(k.Type, t) << what;
        EXPECT_EQ(k.Name, DeviceTypeToString(t)) << what;
        EXPECT_TRUE(names.insert(k.Name).second) << "name used twice: " << what;
        // A reader either reads and commands the kind or refuses both.
        EXPECT_EQ(k.Framing == nullptr, k.Command == nullptr) << what;
        EXPECT_TRUE(!k.EspFraming || k.Framing) << what;
        // A replayed recording is a file, and the reader can read it.
        EXPECT_TRUE(!k.ReplaysRecording || (k.IsFile && k.Framing)) << what;
        // Files have no user slots and record nothing of their own.
        EXPECT_FALSE(k.IsFile && (k.TakesUserID || k.ChecksUserSlots || k.RecordsRaw)) << what;
        // Whoever checks the user slots has handed the slot to the device first.
        EXPECT_TRUE(!k.ChecksUserSlots || k.TakesUserID) << what;
        EXPECT_TRUE(!k.WritesCalibration || k.WritesSettings) << what;
    }
}

TEST(DeviceKinds, ValuesOutsideTheRangeHaveNoKind) {
    for (int t : {13, 100, 255}) {
        const TVQ_DeviceKind& k = DeviceKind(uint8_t(t));
        EXPECT_EQ(k.Framing, nullptr) << t;
        EXPECT_EQ(k.Command, nullptr) << t;
        EXPECT_TRUE(k.Name.empty()) << t;
        EXPECT_FALSE(k.IsFile || k.IsSerialPort || k.RecordsRaw || k.TakesHostIO || k.WritesSettings) << t;
        EXPECT_FALSE(IsFileType(uint8_t(t))) << t;
        // The name text keeps its fallback.
        EXPECT_EQ(DeviceTypeToString(uint8_t(t)), "VQ_Serial") << t;
    }
}
