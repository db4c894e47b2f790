// A network counter through the exports of the loaded library: opened by address and by
// host name, its CDC blocks read as report lines, a command sent as a CMD-Request, and
// closed with a DISCONN; a tool connection with its tools data; the channel selection of
// a block read as its own report and kept from the host. The counter is scripted on its
// own loopback address; its management port reaches the library through
// VQ_NETWORK_MANAGEMENT_PORT, and ping and nslookup are fake programs alone on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EspStreamCases.h"
#include "FakeNetworkPrograms.h"
#include "FrameEncoder.h"
#include "HostLib.h"
#include "ScriptedCounter.h"

using vqtest::HostLib;
using vqtest::ScriptedCounter;
using vqtest::TempDir;

namespace {

class NetworkExports : public ::testing::Test {
protected:
    void SetUp() override {
        programs.Fake("ping", "echo PING\necho '64 bytes from'\n");
        programs.Fake("nslookup", "if [ \"$1\" = counter ]; then echo 'Name: counter'; echo 'Address: " +
                                      counter.Address() + "'; else exit 1; fi\n");
        programs.Install(counter.Port());
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, "net"), nullptr);
    }
    void TearDown() override {
        lib.Multi_CloseConnection(1);
        programs.Restore();
    }
    // Reads until a line beginning with prefix comes (or the deadline passes).
    std::string ReadLine(const std::string& prefix) {
        std::string found;
        vqtest::WaitUntil([&] {
            char line[1024] = {};
            lib.Multi_GetReport(1, line);
            if (std::string(line).rfind(prefix, 0) == 0) found = line;
            return !found.empty();
        });
        return found;
    }
    std::string Log() const { return vqtest::ReadFile(dir.Path() / "VQ_DLL_LOG_net.txt"); }

    vqtest::FakeNetworkPrograms programs;
    TempDir dir;
    ScriptedCounter counter;
    HostLib lib{VQ_LIB_TEST_FLAVOUR_PATH};
};

std::string StampBlock(uint32_t count, uint32_t readPtr) {
    const std::string be{char(count >> 24), char(count >> 16), char(count >> 8), char(count)};
    const std::string frame = vqtest::EncodeUsbReportFrame({.Id = 0x7015, .Payload = be});
    return vqtest::EncodeCdcBlock({.Size = 64, .WritePtr = 0x20000, .ReadPtr = readPtr, .Payload = frame});
}

} // namespace

TEST_F(NetworkExports, ByAddressReportsCommandsAndClose) {
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    ASSERT_EQ(counter.Count("CONNECT"), 1u);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
    ASSERT_TRUE(counter.SendData(StampBlock(10, 0x100)));
    EXPECT_FALSE(ReadLine("7015").empty());

    char cmd[1024] = {'\x01', 0};
    EXPECT_EQ(lib.Multi_SendCommand(1, cmd, 1), 1) << cmd;
    ASSERT_TRUE(counter.WaitCount("CMD", 1));

    lib.Multi_CloseConnection(1);
    EXPECT_EQ(counter.Count("DISCONN"), 1u);
}

// A counter whose data connection comes back seconds after its answer (a machine that
// runs it late): the test flavour's answer time also covers the wait for the connection
// back, so the first CONNECT is the only one and the opening succeeds.
TEST_F(NetworkExports, DataConnectionBackLaterThanTheOpeningsSecondStillOpens) {
    counter.SetConnectBackDelay(6000);
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    EXPECT_TRUE(counter.DataUp());
    EXPECT_EQ(counter.Count("CONNECT"), 1u);
    EXPECT_EQ(Log().find("Please check firewall settings"), std::string::npos);
}

TEST_F(NetworkExports, ByHostNameResolvedOnce) {
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, "HOST:/counter", true, &text), 1) << text;
    EXPECT_NE(Log().find("OpenConnection hostname counter -> " + counter.Address()), std::string::npos);
    EXPECT_EQ(counter.Count("CONNECT"), 1u);
    EXPECT_NE(vqtest::OpenConnection(lib, 1, "HOST:/nosuch", true, &text), 1);
    EXPECT_EQ(text, "VQ Device nosuch not found");
}

TEST_F(NetworkExports, ToolConnectionDeliversToolsData) {
    char conn[1024] = {};
    std::snprintf(conn, sizeof conn, "%s", counter.Address().c_str());
    ASSERT_EQ(lib.Multi_OpenConnectionTool(1, conn, 1), 1) << conn;
    ASSERT_EQ(counter.Count("CMD"), 1u);
    EXPECT_EQ(counter.Requests().back().substr(16), std::string("\x02\x85\x10", 3)); // tool mode on
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
    ASSERT_TRUE(counter.SendData(
        vqtest::EncodeCdcBlock({.Size = 64, .Flags = 0x02, .WritePtr = 0x20000, .ReadPtr = 0x10, .Payload = "tool"})));
    std::string tools;
    EXPECT_TRUE(vqtest::WaitUntil([&] {
        char data[1024] = {};
        if (lib.Multi_GetToolsData(1, data) == 1) tools += data;
        return tools.size() >= 8;
    }));
    EXPECT_EQ(tools, "746F6F6C");

    lib.Multi_CloseConnection(1);
    const std::vector<std::string> reqs = counter.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].substr(16), std::string("\x02\x85\x11", 3)); // tool mode off
    EXPECT_EQ(reqs.back().substr(0, 7), "DISCONN");
}

TEST_F(NetworkExports, ChannelSelectionOfABlockIsReadButNotReported) {
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
    const std::string be{0, 0, 0, 10};
    const std::string stamp = vqtest::EncodeUsbReportFrame({.Id = 0x7015, .Payload = be});
    ASSERT_TRUE(counter.SendData(vqtest::EncodeCdcBlock(
        {.Size = 64, .Flags = 0x04 | (0x00000Fu << 8), .WritePtr = 0x20000, .ReadPtr = 0x100, .Payload = stamp})));
    // The report is made and read, but never handed to the host; the block's own report is.
    EXPECT_FALSE(ReadLine("7015").empty());
    const std::string log = Log();
    EXPECT_NE(log.find("### NetworkDevice ChannelSelectionData added: "), std::string::npos);
    EXPECT_NE(log.find("Do NOT report ChannelSelection data to app"), std::string::npos);
}

namespace {

// Bytes no counter sends: control bytes and bytes above 0x7E, longer than any answer word.
std::string Garbage() {
    std::string g;
    for (int i = 0; i < 200; ++i) g.push_back(char(1 + (i * 37) % 255));
    for (char& c : g)
        if (c == '\r' || c == '\n') c = '\x7F';
    return g;
}

TEST_F(NetworkExports, GarbageAnswerReachesTheHostOnlyAsAShortPrintableExcerpt) {
    counter.Script("CONNECT", std::vector<std::string>(20, Garbage() + "\r\n"));
    std::string text;
    ASSERT_NE(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    EXPECT_NE(text.find("failed"), std::string::npos) << text;
    EXPECT_LE(text.size(), 200u) << text.size();
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
}

} // namespace

namespace {

// The library loaded with VQ_TCP_BIND=127.0.0.1: the device's data server listens on
// that address only, and the counter still connects back to it there.
class NetworkExportsBound : public NetworkExports {
protected:
    static void SetUpTestSuite() { ::setenv("VQ_TCP_BIND", "127.0.0.1", 1); }
    static void TearDownTestSuite() { ::unsetenv("VQ_TCP_BIND"); }
};

TEST_F(NetworkExportsBound, DataServerListensOnlyOnTheChosenAddress) {
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
    const std::string log = Log();
    const size_t at = log.find(" Server started on port: ");
    ASSERT_NE(at, std::string::npos);
    const uint16_t dataPort = uint16_t(std::stoi(log.substr(at + 25)));
    const int near = vqtest::ConnectFrom("127.0.0.1", "127.0.0.1", dataPort);
    EXPECT_GE(near, 0);
    const int wide = vqtest::ConnectFrom("127.0.0.2", "127.0.0.2", dataPort);
    EXPECT_LT(wide, 0) << "the data server listens beyond 127.0.0.1";
    for (int fd : {near, wide})
        if (fd >= 0) ::close(fd);
}

} // namespace

namespace {

// The library loaded with VQ_TCP_BIND=127.0.0.2, an address other than the route's source
// (127.0.0.1): the device's data server listens there only, and the management requests
// leave from there, so the counter is told to connect back to where the server listens.
class NetworkExportsBoundElsewhere : public NetworkExports {
protected:
    static void SetUpTestSuite() { ::setenv("VQ_TCP_BIND", "127.0.0.2", 1); }
    static void TearDownTestSuite() { ::unsetenv("VQ_TCP_BIND"); }
};

TEST_F(NetworkExportsBoundElsewhere, CounterConnectsBackToTheChosenAddressAndStreams) {
    std::string text;
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, counter.Address(), true, &text), 1) << text;
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
    ASSERT_EQ(counter.Count("CONNECT"), 1u);
    // The request names the chosen address (4 raw bytes, then ':').
    EXPECT_NE(counter.Requests().front().find(std::string("\x7F\x00\x00\x02:", 5)), std::string::npos);
    ASSERT_TRUE(counter.SendData(StampBlock(10, 0x100)));
    EXPECT_FALSE(ReadLine("7015").empty());
    lib.Multi_CloseConnection(1);
    EXPECT_EQ(counter.Count("DISCONN"), 1u);
}

} // namespace

// ESP streams as the host reads them from a network counter: junk of 0 to 40 bytes before
// frames, two-value frames (a multiple of 16 bytes), a stream that starts anywhere inside
// a frame, and debug frames between the data, sent in chunks of 50 bytes from the
// connection's first byte on. Every data frame arrives once and in order; the shared rows
// of cut frames lose only those (see EspStreamCases.h).
TEST_F(NetworkExports, EspStreamCases) {
    constexpr size_t CFrames = 12;
    for (const vqtest::EspStreamCase& c : vqtest::EspStreamCaseTable()) {
        SCOPED_TRACE(vqtest::EspStreamCaseName(c));
        // The opening pings the counter through a child process. Under the ARM emulator
        // a child of a process with many threads now and then hangs before it can start
        // ping; the opening then ends at ping's time-out as "No connection", and the host
        // opens again, as a host would.
        std::string text;
        int32_t opened = 0;
        for (int attempt = 0; attempt < 3 && opened != 1; ++attempt) {
            text.clear();
            opened = vqtest::OpenConnection(lib, 1, counter.Address(), true, &text);
            if (text.find("No connection to network device") == std::string::npos) break;
        }
        ASSERT_EQ(opened, 1) << text;
        ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.DataUp(); }));
        auto readLines = [&](std::vector<std::string>& lines, size_t count) {
            vqtest::WaitUntil([&] {
                char line[1024] = {};
                lib.Multi_GetReport(1, line);
                if (vqtest::IsEspCaseLine(line)) lines.emplace_back(line);
                return lines.size() >= count;
            });
        };
        // Junk goes before frames 0, 4 and 8: the stream may begin with it.
        const vqtest::EspStream stream = vqtest::BuildEspStream(c, CFrames, 0);
        const std::vector<std::string>& expected = stream.Lines;
        for (size_t at = 0; at < stream.Bytes.size(); at += 50)
            ASSERT_TRUE(counter.SendData(stream.Bytes.substr(at, 50)));
        std::vector<std::string> lines;
        readLines(lines, expected.size());
        EXPECT_EQ(lines, expected);
        lib.Multi_CloseConnection(1);
        ASSERT_TRUE(vqtest::WaitUntil([&] { return !counter.DataUp(); }));
    }
}
