// The source's tools data, its command limit and login command, on a scripted device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ScriptedDevice.h"
#include "api/VQ_Source.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::ScriptedDevice;

namespace {

// Builds a scripted device of the given type and shares it, so a test can attach it to a source
// and still feed it or read its counters. Without DirectWrite, commands stay pending in the
// device's queue.
std::shared_ptr<ScriptedDevice> Device(TVQ_DeviceType type = VQ_CDC, bool direct = false) {
    ScriptedDevice::Options o;
    o.Type = type;
    o.DirectWrite = direct;
    return std::make_shared<ScriptedDevice>(o);
}

} // namespace

TEST(SourceTools, ToolsDataIsHandedOutInExportSizedPieces) {
    TSourceItem source(0, nullptr, false);
    auto device = Device();
    source.AttachDevice(device);
    std::string bytes;
    // 1300 bytes of i * 7, cut to char, so every byte value appears and the hex text is long
    // enough to need several pieces.
    for (int i = 0; i < 1300; ++i) bytes.push_back(char(i * 7));
    ASSERT_TRUE(device->FeedTools(bytes));
    std::string all, text;
    // At two hex digits a byte, 1300 bytes give 2600 characters. Pieces of at most 1022 characters
    // need three calls, because two calls reach only 2044.
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(source.GetToolsData(text), VQ_No_Err);
        EXPECT_LE(text.size(), 1022u) << "fits 1023 bytes with its NUL";
        all += text;
    }
    EXPECT_EQ(all, StrToHex(bytes)) << "nothing dropped, nothing repeated";
    // Once everything has been handed out, a further call still succeeds and returns empty text.
    ASSERT_EQ(source.GetToolsData(text), VQ_No_Err);
    EXPECT_EQ(text, "");
}

TEST(SourceTools, CommandLimitCountsPendingCommands) {
    TSourceItem source(0, nullptr, false);
    source.AttachDevice(Device(VQ_CDC, false)); // no direct writes: commands wait in the queue
    // A limit of 2 still takes three commands: the check lets limit + 1 wait before refusing.
    source.SetCommandLimit(2);
    for (int i = 0; i < 3; ++i) {
        std::string cmd = "\x01";
        EXPECT_EQ(source.SendCommand(cmd), VQ_No_Err) << i; // up to limit + 1 may wait
    }
    std::string cmd = "\x01";
    // The refused command is rewritten in place into the message, ending with the command's bytes
    // in hex.
    EXPECT_EQ(source.SendCommand(cmd), VQ_CmdIgnored);
    EXPECT_EQ(cmd, "Command FiFo full, Command ignored: 01");
    EXPECT_EQ(source.GetPendingCmdsCount(), 3u);
    // A limit of 0 takes the command although three are already pending.
    source.SetCommandLimit(0);
    cmd = "\x01";
    EXPECT_EQ(source.SendCommand(cmd), VQ_No_Err);
}

TEST(SourceTools, DeviceQueriesFollowTheAttachedDevice) {
    TSourceItem source(0, nullptr, false);
    // With no device attached, the type and user ID queries give 255.
    EXPECT_EQ(source.GetDeviceType(), 255);
    EXPECT_EQ(source.GetUserID(), 255);
    auto device = Device(VQ_BinFile);
    device->SetCFUserID(3);
    device->SetHardFeature(0x4000);
    source.AttachDevice(device);
    EXPECT_EQ(source.GetDeviceType(), VQ_BinFile);
    EXPECT_TRUE(source.IsFileDevice());
    EXPECT_EQ(source.GetUserID(), 3);
    EXPECT_EQ(source.GetHardFeature(), 0x4000);
    ASSERT_TRUE(device->Feed("abcd"));
    // The buffer amount is the count of fed bytes not yet read: "abcd" gives 4.
    EXPECT_EQ(source.GetBufferAmount(), 4);
    source.CloseConnection();
    EXPECT_EQ(device->CloseCalls(), 1);
    EXPECT_FALSE(source.HasConnection());
}

TEST(SourceLogin, CommandCarriesMaskedUserAndRandomInTheLoginOrder) {
    // The login command is ten bytes: the two header bytes, then the XOR-masked user interleaved
    // with the random value, high byte first.
    const std::string cmd = BuildLoginCommand(0x01020304, 0xA1B2C3D4);
    ASSERT_EQ(cmd.size(), 10u);
    EXPECT_EQ(uint8_t(cmd[0]), 0x85);
    EXPECT_EQ(uint8_t(cmd[1]), 0x12);
    const uint32_t masked = 0x01020304u ^ 0x5A17C3E9u;
    // Masked and random bytes alternate: masked bits 31..24, random 0xA1, masked bits 23..16,
    // random 0xB2, and so on down to the low bytes.
    const uint8_t expected[8] = {uint8_t(masked >> 24), 0xA1, uint8_t(masked >> 16), 0xB2,
                                 uint8_t(masked >> 8),  0xC3, uint8_t(masked),       0xD4};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(cmd[2 + i]), expected[i]) << i;
}
