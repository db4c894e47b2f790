// The source's report read on a scripted USB device: synthetic reports for a cleared or
// overflowing receive buffer, their order with the report they interrupt, and the
// results that close the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FrameEncoder.h"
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
