// The source's report read on a scripted USB device: synthetic reports for a cleared or
// overflowing receive buffer, their order with the report they interrupt, the results
// that close the connection, and what the source does for the report decoders (its
// side of their interface: recording, reference clock, QOR-only flag).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "ScriptedDevice.h"
#include "api/VQ_Source.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::EncodeUsbReportFrame;
using vqtest::ScriptedDevice;
using vqtest::UsbFrame;

namespace {

struct Fixture {
    Fixture() {
        ScriptedDevice::Options o;
        o.Type = VQ_CDC;
        o.Peer = ptColdfire;
        Device = std::make_shared<ScriptedDevice>(o);
        Source.AttachDevice(Device);
        // The reader drops the first format error of a USB stream silently; start clean.
        Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7EFF, "start"}));
        Read();
    }
    // One read as the report export does it.
    TVQ_Result Read() {
        TGetReportItem order;
        Source.ExecuteGetReportItem(order);
        Line = order.Text;
        return order.Result;
    }
    TSourceItem Source{0, nullptr, false};
    std::shared_ptr<ScriptedDevice> Device;
    std::string Line;
};

} // namespace

TEST(SourceReports, ClearedBufferGivesReport7022BeforeTheNextReport) {
    Fixture f;
    ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7EFF, "next"})));
    f.Device->ReceiveBuffer().SetReceivedDataIgnored(); // data was thrown away
    ASSERT_EQ(f.Read(), VQ_No_Err);
    EXPECT_EQ(f.Line, "7022; Buffer cleared");
    ASSERT_EQ(f.Read(), VQ_No_Err);
    EXPECT_EQ(f.Line.substr(0, 4), "7EFF") << f.Line;
}

TEST(SourceReports, OverflowGivesReport7F23Once) {
    Fixture f;
    ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7EFF, "after"})));
    f.Device->SetDeviceError(VQ_Err_ReceiveBufferOverflow, "overflow");
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(f.Read(), VQ_No_Err);
        if (!f.Line.empty()) lines.push_back(f.Line);
    }
    ASSERT_EQ(lines.size(), 2u);
    size_t overflow = 0, report = 0;
    for (const auto& l : lines) {
        if (l.rfind("7F23", 0) == 0) ++overflow;
        if (l.rfind("7EFF", 0) == 0) ++report;
    }
    EXPECT_EQ(overflow, 1u);
    EXPECT_EQ(report, 1u) << "the report is not lost";
}

TEST(SourceReports, FatalResultsCloseWhenTheReadIsCollected) {
    struct Case {
        TVQ_Result error;
        const char* line;
        bool closes;
    };
    const Case cases[] = {
        {VQ_WriteError, "No connection to device. Port closed", true},
        {VQ_Err_ServerDown, "No connection to server. Please check if server is running", true},
        {VQ_Err_Disconnected, "No connection to device. Port closed", true},
        {VQ_DeviceNotConnected, "No connection to USB device. Please check connector", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.Device->SetDeviceError(c.error, "scripted");
        EXPECT_EQ(f.Read(), c.error);
        EXPECT_EQ(f.Line, c.line);
        EXPECT_TRUE(f.Source.HasConnection()) << "the read itself never frees the connection";
        f.Source.FinishRead();
        EXPECT_EQ(f.Source.HasConnection(), !c.closes) << c.line;
    }
}

TEST(SourceReports, RecordingGetsEveryDecodedLine) {
    Fixture f;
    vqtest::TempDir dir;
    ASSERT_EQ(f.Source.SetOutputPath(dir.Str()), "");
    ASSERT_TRUE(f.Source.StartSaveReportData("dec"));
    for (uint16_t id : {0x7003, 0x7021, 0x7000}) {
        ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{id, ""})));
        ASSERT_EQ(f.Read(), VQ_No_Err);
    }
    ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7EFF, "a\r\nb"})));
    ASSERT_EQ(f.Read(), VQ_No_Err);
    f.Source.StopSaveReportData();
    std::string recorded;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().string().find("_dec_VQ_ReportData.txt") != std::string::npos)
            recorded = vqtest::ReadFile(e.path());
    // An empty line is recorded as well; CR and LF inside a line become blanks.
    EXPECT_EQ(recorded, "7003; Block done\r\n\r\n7000;\r\n7EFF: a  b\r\n");
}

TEST(SourceReports, ReferenceClockMessagesReachTheDevice) {
    Fixture f;
    TDecodeState& state = f.Source.DecodeState();
    state.PhaseWhole[0] = 5;
    state.HeaderID = 0x0900;
    ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7FF9, "err"})));
    ASSERT_EQ(f.Read(), VQ_No_Err);
    EXPECT_TRUE(f.Device->ReferenceClockError());
    EXPECT_EQ(state.PhaseWhole[0], 5);
    // Clearing the error starts the phase over.
    ASSERT_TRUE(f.Device->Feed(EncodeUsbReportFrame(UsbFrame{0x7FF8, "ok"})));
    ASSERT_EQ(f.Read(), VQ_No_Err);
    EXPECT_EQ(f.Line, "7FF8: ok");
    EXPECT_FALSE(f.Device->ReferenceClockError());
    EXPECT_EQ(state.PhaseWhole[0], 0);
    EXPECT_EQ(state.HeaderID, CNoDataID);
}

TEST(SourceReports, QORonlyFlagChangesAreKept) {
    TSourceItem source(0, nullptr, false);
    EXPECT_FALSE(source.IsQORonly());
    source.SetIsQORonly(true);
    EXPECT_TRUE(source.IsQORonly());
    source.SetIsQORonly(false);
    EXPECT_FALSE(source.IsQORonly());
}
