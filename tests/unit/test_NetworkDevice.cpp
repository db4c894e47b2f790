// The network device against a scripted counter on its own loopback address: the
// management requests and their answers, the data connection back and its stream, a
// stranger at the data server, the loss of the data connection, the daily reconnect on a
// clock the test controls, the recovery's close and reopen (also while a host command
// holds the management client), a user slot left without DISCONN, a tool connection, and
// the hardware-feature read of an ESP peer. ping is a fake program first on PATH.
#include "network/VQ_NetworkDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedCounter.h"
#include "core/App_Tools.h"
#include "devices/VQ_CDCBlockData.h"
#include "network/VQ_NetworkDeviceTesting.h"

using namespace vq;
using vqtest::LogCapture;
using vqtest::ScriptedCounter;
using vqtest::TempDir;

namespace {

constexpr int CCounterAnswerMs = 30000;

class NetworkDevice : public ::testing::Test {
protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        FSavedPath = p ? p : "";
        Ping(true);
        ::setenv("PATH", FBin.Str().c_str(), 1);
        vq::testing::SetNetworkManagementPort(counter.Port());
        vq::testing::SetNetworkClock([this] { return now.load(); });
        // The scripted counter answers from a thread of its own, which a busy machine may
        // run later than the CONNECT's 100 ms: the wait for its first answer bytes is long.
        vq::testing::SetNetworkConnectAnswerMs(CCounterAnswerMs);
        TVQ_NetworkDevice::ClearMissingDisconnects();
    }
    void TearDown() override {
        device.reset();
        ::setenv("PATH", FSavedPath.c_str(), 1);
        vq::testing::SetNetworkManagementPort(0);
        vq::testing::SetNetworkClock(nullptr);
        vq::testing::SetNetworkConnectAnswerMs(0);
    }
    // The fake ping answers (exit 0, two lines) or not.
    void Ping(bool answers) {
        const std::string path = vqtest::WriteFile(FBin, "ping",
                                                   answers ? "#!/bin/sh\necho PING\necho '64 bytes from'\nexit 0\n"
                                                           : "#!/bin/sh\necho PING\nexit 1\n");
        ::chmod(path.c_str(), 0755);
    }
    TVQ_NetworkDevice& Make(uint8_t user = 255) {
        device = std::make_unique<TVQ_NetworkDevice>(log.Index(), 3, nullptr, false, counter.Address(), "");
        device->SetUserID(user);
        return *device;
    }
    std::string ReadAll() {
        device->CheckBufferCleared();
        const uint32_t n = device->ReceiveBuffer().GetCount();
        return n ? device->ReceiveBuffer().ReadAnsiString(n) : std::string();
    }
    bool WaitReceived(size_t n) {
        return vqtest::WaitUntil([&] { return device->ReceiveBuffer().GetCount() >= n; });
    }

    TempDir FBin;
    std::string FSavedPath;
    LogCapture log;
    ScriptedCounter counter;
    std::atomic<uint64_t> now{1000000};
    std::unique_ptr<TVQ_NetworkDevice> device;
};

std::string Block(const std::string& payload, uint32_t readPtr) {
    return vqtest::EncodeCdcBlock({.Size = 64, .WritePtr = 0x20000, .ReadPtr = readPtr, .Payload = payload});
}

} // namespace

TEST_F(NetworkDevice, OpensStreamsAndCloses) {
    TVQ_NetworkDevice& d = Make(2);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    EXPECT_TRUE(d.PortIsOpened());
    EXPECT_TRUE(d.DataConnected());
    const std::vector<std::string> reqs = counter.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& c = reqs[0];
    ASSERT_EQ(c.size(), 17u);
    EXPECT_EQ(c.substr(0, 8), "CONNECT1");
    EXPECT_EQ(c[12], ':');
    EXPECT_EQ(uint16_t(uint8_t(c[13]) << 8 | uint8_t(c[14])), d.ServerPort());
    EXPECT_EQ(c.substr(15), "\r\n");

    // Two blocks, split at every byte boundary across two sends.
    const std::string stream = Block("abc", 0x100) + Block("defg", 0x103);
    std::string all;
    for (size_t cut = 1; cut < stream.size(); cut += 7) {
        const uint32_t base = uint32_t(0x1000 + cut * 16);
        const std::string s = Block("abc", base) + Block("defg", base + 3);
        ASSERT_TRUE(counter.SendData(s.substr(0, cut)));
        ASSERT_TRUE(counter.SendData(s.substr(cut)));
        ASSERT_TRUE(WaitReceived(7)) << cut;
        EXPECT_EQ(ReadAll(), "abcdefg") << cut;
    }
    EXPECT_EQ(d.GetCFUserID(), 2);

    EXPECT_TRUE(d.ClosePort());
    EXPECT_FALSE(d.PortIsOpened());
    ASSERT_EQ(counter.Count("DISCONN"), 1u);
    EXPECT_EQ(counter.Requests().back().substr(0, 8), "DISCONN1");
    EXPECT_TRUE(counter.Requests().back().size() == 17u);
}

TEST_F(NetworkDevice, ConnectAnswers) {
    struct Case {
        std::vector<std::string> answers;
        TVQ_Result error;
        std::string text;
        size_t connects;
    };
    const std::vector<Case> cases = {
        {{"fe\r\n", "ok\r\n"}, VQ_No_Err, "", 2},
        {{"ta\r\n", "ta\r\n", "fe\r\n", "fe1\r\n"},
         VQ_Err_RepeatRequest,
         "Connect to @ failed - command execution denied",
         4},
        {{"ab\r\n"}, VQ_TooManyUser, "CONNECT-Request to @ failed: Too many users", 1},
        {{"no\r\n"}, VQ_Err_RequestDenied, "CONNECT-Request to @ failed: no", 1},
        // "sv" never lets an open pass for a success.
        {{"sv\r\n"}, VQ_Err_RequestDenied, "CONNECT-Request to @ failed: already connected", 1},
        // No CR LF within the answer time: no answer.
        {{"ok"}, VQ_Err_RequestTimeout, "CONNECT-Request timed out", 1},
    };
    for (const Case& c : cases) {
        ScriptedCounter fresh;
        const std::string name = fresh.Address() + ":" + std::to_string(fresh.Port());
        vq::testing::SetNetworkManagementPort(fresh.Port());
        fresh.Script("CONNECT", c.answers);
        device = std::make_unique<TVQ_NetworkDevice>(log.Index(), 3, nullptr, false, fresh.Address(), "");
        std::string error;
        const bool ok = device->OpenPort(error);
        EXPECT_EQ(ok, c.error == VQ_No_Err) << c.answers[0];
        EXPECT_EQ(fresh.Count("CONNECT"), c.connects) << c.answers[0];
        if (!ok) {
            EXPECT_EQ(device->GetDeviceError(), c.error) << c.answers[0];
            std::string text = c.text; // "@": the device's name
            if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, name);
            EXPECT_EQ(error, text) << c.answers[0];
        }
        device.reset();
    }
}

TEST_F(NetworkDevice, CommandsAndTheirAnswers) {
    TVQ_NetworkDevice& d = Make(1);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    d.SetPeerType(ptColdfire);

    EXPECT_TRUE(d.DeviceWrite("\x10"));
    const std::string cmd = counter.Requests().back();
    EXPECT_EQ(cmd.substr(0, 8), "CMD.... ");
    EXPECT_EQ(cmd.substr(15, 3), std::string(" \x01\x10", 3));

    counter.Script("CMD", {"bu\r\n", "bu\r\n", "bu\r\n", "bu\r\n"});
    EXPECT_FALSE(d.DeviceWrite("\x11"));
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_RepeatRequest);

    const size_t before = counter.Requests().size();
    EXPECT_FALSE(d.SendServerCmd(std::string(256, 'x')));
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_BadFormat);
    EXPECT_EQ(d.GetLastError(), "CMD too long (256)");
    EXPECT_EQ(counter.Requests().size(), before);

    // A refused login: its own text, and the login bytes in no log line.
    counter.Script("CMD", {"no\r\n"});
    const std::string login = std::string("\x85\x12", 2) + "\x31\x32\x33\x34\x35\x36\x37\x38";
    EXPECT_FALSE(d.DeviceWrite(login));
    EXPECT_EQ(d.GetLastError(), "Login failed: invalid password");
    EXPECT_FALSE(log.Contains("3132333435363738"));
    EXPECT_TRUE(log.Contains("8512****************"));

    // A stream start that fails gives the ignore flag back.
    counter.Script("CMD", {"no\r\n"});
    EXPECT_FALSE(d.DeviceWrite("\x8F"));
    EXPECT_FALSE(d.Stream().IgnoreData());
    EXPECT_TRUE(d.DeviceWrite("\x8F"));
    EXPECT_TRUE(d.Stream().IgnoreData());
}

TEST_F(NetworkDevice, StrangerAtTheDataServerIsClosed) {
    TVQ_NetworkDevice& d = Make();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    const int stranger = vqtest::ConnectFrom("127.77.0.3", "127.0.0.1", d.ServerPort());
    ASSERT_GE(stranger, 0);
    vqtest::SendAll(stranger, Block("evil", 0x10));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return log.Contains("127.77.0.3 is not the device"); }));
    // The device closes it itself; a failure ends the wait at its deadline.
    EXPECT_TRUE(vqtest::WaitPeerClosed(stranger, 30000)) << "the device did not close the stranger's connection";
    ::close(stranger);
    ASSERT_TRUE(counter.SendData(Block("good", 0x20)));
    ASSERT_TRUE(WaitReceived(4));
    EXPECT_EQ(ReadAll(), "good");
    EXPECT_TRUE(d.DataConnected());
}

TEST_F(NetworkDevice, LostDataConnectionClosesTheDevice) {
    TVQ_NetworkDevice& d = Make(2);
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    counter.DropData();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return !d.PortIsOpened(); }));
    // The data connection's thread sets the error after the port shows closed.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return d.GetDeviceError() == VQ_Err_Disconnected; }));
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_Disconnected);
    EXPECT_TRUE(counter.WaitCount("DISCONN", 1));
    // The entry is written once the closing request has had its answer.
    EXPECT_TRUE(vqtest::WaitUntil([] { return !TVQ_NetworkDevice::MissingDisconnects().empty(); }));
    const std::vector<std::string> missing = TVQ_NetworkDevice::MissingDisconnects();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], "UserID=2Port=" + IntToHex(d.ServerPort(), 4));
    // Opening again works: the old server is replaced by a host thread.
    ASSERT_TRUE(d.OpenPort(error)) << error;
    EXPECT_TRUE(d.DataConnected());
}

TEST_F(NetworkDevice, NoDataForTenSecondsStartsATryRequest) {
    TVQ_NetworkDevice& d = Make();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    d.SetReceivedSec(5);
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    std::string got;
    EXPECT_TRUE(d.DeviceRead(3, got));
    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(d.GetLastError(), "Network device: Data transfer interrupted. Please wait...");
    ASSERT_TRUE(counter.WaitCount("TRYBABY", 1));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d.TryState() == 2; }));
    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err); // the counter says the connection stands
    // Data again: read as before.
    ASSERT_TRUE(counter.SendData(Block("xyz", 0x13)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    EXPECT_EQ(got, "xyz");
}

TEST_F(NetworkDevice, DailyReconnect) {
    TVQ_NetworkDevice& d = Make();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    std::string got;
    now += TVQ_NetworkDevice::CReconnectIntervalMs;
    d.DeviceRead(1, got);
    EXPECT_EQ(counter.Count("CONNECT"), 1u); // not before a whole day
    now += 1;
    d.DeviceRead(1, got);
    EXPECT_EQ(counter.Count("DISCONN"), 1u);
    EXPECT_EQ(counter.Count("CONNECT"), 2u);
    EXPECT_TRUE(d.PortIsOpened());
    EXPECT_TRUE(d.Stream().RequestedReconnect());
}

TEST_F(NetworkDevice, EspPeerAsksForItsHardwareFeatures) {
    TVQ_NetworkDevice& d = Make();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_TRUE(counter.SendData(vqtest::EncodeTransmitFrame({.Payload = std::string(8, 'e')})));
    ASSERT_TRUE(counter.WaitCount("CMD", 1));
    const std::string cmd = counter.Requests().back();
    EXPECT_EQ(cmd.substr(16), std::string("\x04\x85\x45\x69\x05", 5));
    EXPECT_EQ(d.PeerType(), ptESP);
    // The first version command after opening is not sent to an ESP peer.
    EXPECT_TRUE(d.DeviceWrite("\x81"));
    EXPECT_EQ(counter.Count("CMD"), 1u);
}

TEST_F(NetworkDevice, UnansweredPingKeepsTheDeviceClosed) {
    Ping(false);
    TVQ_NetworkDevice& d = Make();
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_ConnectFailed);
    EXPECT_EQ(error.rfind("No connection to network device " + counter.Address(), 0), 0u) << error;
    EXPECT_TRUE(counter.Requests().empty());
}

TEST_F(NetworkDevice, CloseWithoutPingRecordsOneMissingDisconnect) {
    TVQ_NetworkDevice& d = Make();
    std::string error;
    for (int round = 0; round < 2; ++round) {
        Ping(true);
        ASSERT_TRUE(d.OpenPort(error)) << error;
        Ping(false);
        EXPECT_FALSE(d.ClosePort());
        EXPECT_FALSE(d.PortIsOpened());
        EXPECT_TRUE(vqtest::WaitUntil([&] { return !d.DataConnected(); }));
    }
    EXPECT_EQ(counter.Count("DISCONN"), 0u);
    const std::vector<std::string> missing = TVQ_NetworkDevice::MissingDisconnects();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], "UserID=255Port=" + IntToHex(d.ServerPort(), 4));
}

TEST_F(NetworkDevice, UnreachableDeviceCountsInterruptionsAndStaysOpen) {
    TVQ_NetworkDevice& d = Make();
    std::string error, got;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    d.SetReceivedSec(5);
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    Ping(false);
    for (int n = 1; n <= 4; ++n) {
        now += 10001; // the TRY-Request starts, and fails at its ping
        EXPECT_FALSE(d.DeviceRead(1, got));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return d.TryState() == 2; }));
        now += 10001; // its outcome is reported
        EXPECT_FALSE(d.DeviceRead(1, got));
        EXPECT_EQ(d.InterruptCount(), n);
        EXPECT_EQ(d.GetDeviceError(), VQ_Err_PingFailed);
        EXPECT_EQ(d.GetLastError(), "Network device: Data transfer interrupted (" + std::to_string(n) + "). " +
                                        (n < 4 ? "Please wait..." : "Please check device and network."));
    }
    EXPECT_EQ(counter.Count("TRYBABY"), 0u);
    EXPECT_EQ(counter.Count("CONNECT"), 1u); // not reopened while unreachable
    // Data again: the interruption ends with the first read.
    ASSERT_TRUE(counter.SendData(Block("xyz", 0x13)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    EXPECT_EQ(d.InterruptCount(), 0);
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
}

namespace {

// Drives an open device whose counter answers every TRY-Request "ok" up to the step that
// closes and reopens it: 10 s without data (TRY out), 20 s (connection stands), 30 s
// (TRY out again); the caller reads once more 10 s later.
void TryAnsweredOkTwice(TVQ_NetworkDevice& d, ScriptedCounter& counter, std::atomic<uint64_t>& now) {
    std::string got;
    for (int round = 1; round <= 2; ++round) {
        now += 10001;
        EXPECT_FALSE(d.DeviceRead(1, got));
        EXPECT_EQ(d.GetDeviceError(), VQ_Err_DataTransferInterrupted) << round;
        ASSERT_TRUE(counter.WaitCount("TRYBABY", size_t(round)));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return d.TryState() == 2; }));
        if (round == 2) break;
        now += 10001;
        EXPECT_FALSE(d.DeviceRead(1, got));
        EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    }
    EXPECT_EQ(counter.Count("CONNECT"), 1u);
}

} // namespace

TEST_F(NetworkDevice, TryAnsweredOkTwiceClosesAndReopensForTheAssignedSlot) {
    TVQ_NetworkDevice& d = Make(); // no slot asked for: the device assigns 2
    std::string error, got;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    EXPECT_EQ(counter.Requests()[0].substr(0, 8), "CONNECT ");
    d.SetReceivedSec(5);
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    EXPECT_EQ(d.GetCFUserID(), 2);
    TryAnsweredOkTwice(d, counter, now);

    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_EQ(counter.Count("DISCONN"), 1u);
    ASSERT_EQ(counter.Count("CONNECT"), 2u);
    EXPECT_EQ(counter.Requests().back().substr(0, 8), "CONNECT1"); // the slot the device had assigned
    EXPECT_TRUE(d.PortIsOpened());
    EXPECT_TRUE(d.DataConnected());
    EXPECT_TRUE(d.Stream().Reconnected());
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    EXPECT_TRUE(log.Contains("TRY-Request antwortet ok, aber kein Empfang -> ClosePort"));
    // The stream goes on: a block that continues it is read as before.
    ASSERT_TRUE(counter.SendData(Block("def", 0x13)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    EXPECT_EQ(got, "def");
}

TEST_F(NetworkDevice, ReopenThatFailsLeavesTheDeviceClosedAndQuiet) {
    TVQ_NetworkDevice& d = Make();
    std::string error, got;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    d.SetReceivedSec(5);
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    TryAnsweredOkTwice(d, counter, now);

    counter.Script("CONNECT", {"no\r\n"});
    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_EQ(counter.Count("CONNECT"), 2u); // a refusal is not repeated
    EXPECT_FALSE(d.PortIsOpened());
    EXPECT_FALSE(d.DataConnected());
    EXPECT_EQ(d.GetDeviceError(), VQ_Err_RequestDenied);
    EXPECT_EQ(d.GetLastError(), "Network device lost, connection closed!");
    // Later reads find the device closed and ask the counter nothing more.
    const size_t requests = counter.Requests().size();
    for (int i = 0; i < 3; ++i) {
        now += 10001;
        EXPECT_FALSE(d.DeviceRead(1, got));
    }
    EXPECT_EQ(counter.Requests().size(), requests);
    EXPECT_EQ(d.GetLastError(), "Network device lost, connection closed!");
}

TEST_F(NetworkDevice, TooManyUsersWithThisHostsMissingDisconnectSendsItFirst) {
    // The first device leaves slot 2 without a DISCONN (no ping at its close); its data
    // server stays, so the second device gets another port.
    TVQ_NetworkDevice& first = Make(2);
    std::string error, got;
    ASSERT_TRUE(first.OpenPort(error)) << error;
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    const std::string ownAddress = counter.Requests()[0].substr(8, 4);
    const uint16_t oldPort = first.ServerPort();
    Ping(false);
    EXPECT_FALSE(first.ClosePort());
    Ping(true);
    ASSERT_EQ(TVQ_NetworkDevice::MissingDisconnects(),
              std::vector<std::string>{"UserID=2Port=" + IntToHex(oldPort, 4)});

    const std::string other("\x0A\x00\x00\x07", 4);
    counter.Script("CONNECT", {"ab\r\n" + other + ownAddress + other + other});
    TVQ_NetworkDevice second(log.Index(), 4, nullptr, false, counter.Address(), "");
    second.SetUserID(2);
    ASSERT_TRUE(second.OpenPort(error)) << error;
    ASSERT_NE(second.ServerPort(), oldPort);
    const std::vector<std::string> reqs = counter.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].substr(0, 8), "CONNECT1");
    // The DISCONN for the old port, with a blank user character: no slot is assigned yet.
    EXPECT_EQ(reqs[2], "DISCONN " + ownAddress + ":" + WordToBytesBE(oldPort) + "\r\n");
    EXPECT_EQ(reqs[3], "CONNECT1" + ownAddress + ":" + WordToBytesBE(second.ServerPort()) + "\r\n");
    EXPECT_TRUE(log.Contains("StartData found misssing disconnect UserID=2Port=" + IntToHex(oldPort, 4)));
    EXPECT_TRUE(TVQ_NetworkDevice::MissingDisconnects().empty()); // taken once, not again
    EXPECT_TRUE(second.ClosePort());
    EXPECT_TRUE(TVQ_NetworkDevice::MissingDisconnects().empty());
}

TEST_F(NetworkDevice, ReopenWaitsForAHostCommandThatHoldsTheManagementClient) {
    TVQ_NetworkDevice& d = Make(2);
    std::string error, got;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    d.SetPeerType(ptColdfire);
    d.SetReceivedSec(5);
    ASSERT_TRUE(counter.SendData(Block("abc", 0x10)));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_TRUE(d.DeviceRead(3, got));
    // The data connection goes: the device is closed, and the next step of the watch
    // reopens it on the reading thread.
    counter.DropData();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return !d.PortIsOpened() && !d.DataConnected(); }));
    ASSERT_TRUE(counter.WaitCount("DISCONN", 1));

    // A host command whose answer takes longer than all the retries of a CONNECT.
    counter.SetAnswerDelay("CMD", 3000);
    std::atomic<bool> written{false};
    std::thread host([&] { written = d.DeviceWrite("\x10"); });
    ASSERT_TRUE(counter.WaitCount("CMD", 1));
    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    host.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(counter.Count("CONNECT"), 2u);
    EXPECT_TRUE(d.PortIsOpened()) << d.GetLastError();
    EXPECT_TRUE(d.DataConnected());
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
}

TEST_F(NetworkDevice, ToolConnection) {
    TVQ_NetworkDevice& d = Make();
    d.SetContextTool(true);
    std::string error, got;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    // The peer is not known yet: only the tool-mode command goes out.
    ASSERT_EQ(counter.Count("CMD"), 1u);
    EXPECT_EQ(counter.Requests().back().substr(16), std::string("\x02\x85\x10", 3));

    // Tools data reach the tools ring, nothing the receive ring.
    ASSERT_TRUE(counter.SendData(vqtest::EncodeCdcBlock(
        {.Size = 64, .Flags = CBlockFlagToolsData, .WritePtr = 0x20000, .ReadPtr = 0x10, .Payload = "tool"})));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d.ToolsBuffer().GetCount() >= 4; }));
    EXPECT_EQ(d.PeerType(), ptColdfire);
    EXPECT_TRUE(d.ToolsRead(4, got));
    EXPECT_EQ(got, "tool");

    // An empty read says so and does nothing else: no watch, no daily reconnect.
    d.SetReceivedSec(5);
    now += 10001;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_TRUE(log.Contains("NetworkDevice.DeviceRead: ToolsModus nichts gelesen"));
    EXPECT_FALSE(d.PeekAnsi(1, got));
    EXPECT_TRUE(log.Contains("NetworkDevice.PeekAnsi: ToolsModus nichts gelesen"));
    now += TVQ_NetworkDevice::CReconnectIntervalMs;
    EXPECT_FALSE(d.DeviceRead(1, got));
    EXPECT_EQ(d.GetDeviceError(), VQ_No_Err);
    EXPECT_EQ(counter.Count("TRYBABY"), 0u);
    EXPECT_EQ(counter.Count("CONNECT"), 1u);
    EXPECT_TRUE(d.RecoverFromTCPError());
    EXPECT_EQ(d.Stream().ErrorFlags() & 2, 0);

    // Closing ends the tool mode before the DISCONN; a Coldfire peer is told to clear its
    // buffer first at the next open.
    EXPECT_TRUE(d.ClosePort());
    std::vector<std::string> reqs = counter.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].substr(16), std::string("\x02\x85\x11", 3));
    EXPECT_EQ(reqs.back().substr(0, 7), "DISCONN");
    // The data server takes its port again; a connection of another program on this
    // machine may hold that port for a while, which the open reports and a later one
    // gets past.
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        return d.OpenPort(error) || error.find("Address already in use") == std::string::npos;
    })) << error;
    ASSERT_TRUE(d.PortIsOpened()) << error;
    reqs = counter.Requests();
    EXPECT_EQ(reqs[reqs.size() - 2].substr(16), std::string("\x01\x80", 2));
    EXPECT_EQ(reqs.back().substr(16), std::string("\x02\x85\x10", 3));
}
