// Which device a connection string's port and baud texts choose: the forms are tried
// in order, checked, and made; failures come with their text.
#include "api/VQ_DeviceChoice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "devices/VQ_BaseDevice.h"
#include "transports/VQ_LocalDevice.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::TempDir;
using vqtest::WriteFile;

// This executable's serial enumeration looks into an empty folder: nothing is attached.
std::string vq::SerialEnumerationRoot() {
    static auto* root = new TempDir();
    return root->Str();
}

namespace {

struct Case {
    std::string port;
    std::string baud;
    bool host;
    std::string form; // the row that matched, "" for none
    TVQ_Result result;
    std::string text; // the error text, or the made device's ToString
    bool endAtOnce;
};

} // namespace

TEST(DeviceChoice, FormsAreTriedInOrder) {
    LogCapture log;
    TempDir dir;
    // A fake nslookup first and alone on PATH: "name" has one address, "twice" two,
    // every other name none. No real resolver is asked.
    TempDir bin;
    const std::string fake =
        WriteFile(bin, "nslookup",
                  "#!/bin/sh\ncase \"$1\" in\n"
                  "name) printf 'Server: 127.0.0.53\\nAddress: 127.0.0.53#53\\n\\nName: name\\nAddress: "
                  "10.1.2.3\\n';;\n"
                  "twice) printf 'Address: 10.1.2.3\\nAddress: 10.1.2.4\\n';;\n"
                  "*) echo \"** server can't find $1\"; exit 1;;\nesac\n");
    ::chmod(fake.c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", bin.Str().c_str(), 1);
    const std::string file = WriteFile(dir, "rec_VQ_BinaryData.bin", "\x70\x01");
    const std::vector<Case> cases = {
        {"TCP:1.2.3.4", "5000", false, "TCP", VQ_No_Err, "VQ_TCP_Device: Receiver=VQ_TcpReceiver: Peer=1.2.3.4:5000",
         false},
        {"tcp:1.2.3.4", "5000", true, "TCP", VQ_No_Err, "VQ_TCP_Device: Receiver=VQ_TcpReceiver: Peer=1.2.3.4:5000",
         false},
        {"TCP:1.2.3", "5000", false, "TCP", VQ_Err_BadFormat, "Invalid TCP-Server address: ", true},
        {"TCP:1.2.3.4", "", false, "TCP", VQ_Err_BadFormat, "Invalid TCP-Server address: ", true},
        {"ARCHIVE:1.2.3.4", "5000 20250101_120000;20250102_120000", false, "ARCHIVE", VQ_No_Err,
         "VQ_TCP_Archive: Receiver=VQ_TcpReceiver: Peer=1.2.3.4:5000", false},
        {"ARCHIVE:1.2.3.4", "5000", false, "ARCHIVE", VQ_Err_BadFormat, "TCP-Archive StartTime missing: ", true},
        {"ARCHIVE:1.2.3.4", " 20250101_120000", false, "ARCHIVE", VQ_Err_BadFormat,
         "TCP-Archive StartTime missing: ", true},
        {"ARCHIVE:1.2.3.4", "x 20250101_120000", false, "ARCHIVE", VQ_Err_BadFormat,
         "Invalid TCP-Server address: ", true},
        {"ARCHIVE:1.2.3.4", "5000 2025", false, "ARCHIVE", VQ_Err_BadFormat, "Invalid TCP-Archive StartTime: ", true},
        {"ARCHIVE:1.2.3.4", "5000 20250101_120000;x", false, "ARCHIVE", VQ_Err_BadFormat,
         "Invalid TCP-Archive EndTime: ", true},
        // DemoData names the simulator, but with "HOST:/" it is a host name.
        {"DemoData", "", false, "DemoData", VQ_No_Err, "TVQ_SimulDevice", false},
        {"DemoData", "123", false, "DemoData", VQ_No_Err, "TVQ_SimulDevice", false},
        {"DemoData", "", true, "HOST", VQ_DeviceNotFound, "VQ Device DemoData not found", false},
        {"DemoData", "123", true, "HOST", VQ_DeviceNotFound, "VQ Device DemoData not found", false},
        {"demodata", "", false, "", VQ_DeviceNotFound, "No VQ Devices found", false},
        {file, "", false, "file", VQ_No_Err, "VQ_File: Filename=" + file, false},
        // With "HOST:/" a file's name is a host name.
        {file, "", true, "HOST", VQ_DeviceNotFound, "VQ Device " + file + " not found", true},
        // A host name is resolved (here by the fake nslookup) to exactly one address.
        {"name", "5000", true, "HOST", VQ_No_Err, "VQ_Network: Device=10.1.2.3:1024, PeerType=unknown", false},
        {"twice", "5000", true, "HOST", VQ_DeviceNotFound, "VQ Device twice not found", false},
        {"name", "abc", true, "HOST", VQ_Err_BadFormat, "Invalid server port: ", true},
        {"1.2.3.4", "", false, "IPv4", VQ_No_Err, "VQ_Network: Device=1.2.3.4:1024, PeerType=unknown", false},
        {"1.2.3.4", "5000", false, "IPv4", VQ_No_Err, "VQ_Network: Device=1.2.3.4:1024, PeerType=unknown", false},
        // An address with a bad port is looked up as a local device and as a file.
        {"1.2.3.4", "abc", false, "", VQ_DeviceNotFound, "No VQ Devices found", false},
        {"nosuchdevice", "", false, "", VQ_DeviceNotFound, "No VQ Devices found", false},
    };
    for (const Case& c : cases) {
        TDeviceRequest r;
        r.LogIndex = log.Index();
        r.Index = 4;
        r.LogPrefix = "TSourceItem[4]";
        r.Port = c.port;
        r.Baud = c.baud;
        r.HasHostPrefix = c.host;
        const TDeviceChoice choice = ChooseDevice(r);
        const std::string what = c.port + " / " + c.baud + (c.host ? " (HOST:/)" : "");
        EXPECT_EQ(choice.Form, c.form) << what;
        EXPECT_EQ(choice.EndAtOnce, c.endAtOnce) << what;
        if (c.result == VQ_No_Err) {
            ASSERT_NE(choice.Device, nullptr) << what;
            EXPECT_EQ(choice.Device->ToString(), c.text) << what;
            EXPECT_EQ(choice.Device->LogIndex, log.Index()) << what;
            EXPECT_EQ(choice.Device->Index, 4) << what;
            EXPECT_FALSE(choice.Device->PortIsOpened()) << what;
        } else {
            EXPECT_EQ(choice.Device, nullptr) << what;
            EXPECT_EQ(choice.Result, c.result) << what;
            EXPECT_EQ(choice.ErrorText, c.text) << what;
        }
    }
    EXPECT_TRUE(log.Contains("Created TcpDevice: VQ_TCP_Device: Receiver=VQ_TcpReceiver: Peer=1.2.3.4:5000"));
    EXPECT_TRUE(log.Contains("Created TcpArchive: VQ_TCP_Archive: Receiver=VQ_TcpReceiver: Peer=1.2.3.4:5000"));
    EXPECT_TRUE(log.Contains("ERROR: TSourceItem[4].OpenConnection hostname not found " + file));
    EXPECT_TRUE(log.Contains("TSourceItem[4].OpenConnection hostname name -> 10.1.2.3"));
    EXPECT_TRUE(log.Contains("ERROR: TSourceItem[4].OpenConnection hostname not found twice"));
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(DeviceChoice, FileDeviceTakesTheLoopFlag) {
    LogCapture log;
    TempDir dir;
    for (bool loop : {false, true}) {
        TDeviceRequest r;
        r.LogIndex = log.Index();
        r.Port = WriteFile(dir, "loop.bin", "\x70\x01");
        r.LoopForEver = loop;
        const TDeviceChoice choice = ChooseDevice(r);
        ASSERT_NE(choice.Device, nullptr);
        EXPECT_TRUE(IsFileType(choice.Device->DeviceType()));
        std::string error;
        ASSERT_TRUE(choice.Device->OpenPort(error)) << error;
        // The whole file is read; a looping replay starts again instead of ending.
        std::string bytes;
        ASSERT_TRUE(choice.Device->DeviceRead(2, bytes));
        EXPECT_EQ(choice.Device->CheckDeviceClosed(), !loop) << loop;
    }
}
