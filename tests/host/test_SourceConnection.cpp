// Opening and closing a source's connection through the exports: how connection
// strings are split and which device they choose, file devices, failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "HostLib.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

// A library with source 1 logging into a temporary folder.
class SourceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, "src"), nullptr);
    }
    void TearDown() override { lib.Multi_CloseConnection(1); }

    std::string Log() const { return ReadFile(dir.Path() / "VQ_DLL_LOG_src.txt"); }

    // Opens conn on source 1; returns the result and leaves the buffer text in text.
    int32_t Open(const std::string& conn, std::string& text) {
        // Opens with the false flag passed to vqtest::OpenConnection, and text receives whatever
        // the library left in the connection buffer, which is an error message on failure.
        return vqtest::OpenConnection(lib, 1, conn, false, &text);
    }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        return vqtest::WriteFile(dir, name, bytes);
    }

    TempDir dir;
    HostLib lib;
};

} // namespace

// Each case opens source 1 in turn without closing in between, and the log only grows, so a find()
// anywhere in it matches this case's line or an earlier one with the same text.
TEST_F(SourceFixture, ConnectionStringsAreSplitAsLogged) {
    struct Case {
        std::string conn;
        std::string splitLine; // "" when the split itself fails
    };
    // Outer spaces are trimmed, the ZUB2:/ and HOST:/ prefixes are dropped, and the last colon
    // splits port from baud ("a:b:c" gives Port=a:b, Baud=c). UserID 7 is rejected and keeps the
    // default 255, while 258 logs as 2, which is 258 mod 256. ":abc" fails because nothing
    // precedes the colon.
    const std::vector<Case> cases = {
        {"  ZUB2:/HOST:/name:5000 USERID=2 WAIT_INTERVAL  ", "UserID=2, Port=name, Baud=5000"},
        {"COM7 USERID=7", "UserID=255, Port=COM7, Baud="},
        {"COM7 USERID=258", "UserID=2, Port=COM7, Baud="},
        {"5000 WAIT_INTERVAL", "UserID=255, Port=5000, Baud="},
        {"dev LOOP_FOR_EVER:9600", "UserID=255, Port=dev, Baud=9600"},
        {"/dev/ttyX:fast", "UserID=255, Port=/dev/ttyX, Baud=fast"},
        {"a:b:c", "UserID=255, Port=a:b, Baud=c"},
        {":abc", ""},
    };
    for (const auto& c : cases) {
        std::string text;
        Open(c.conn, text);
        const std::string log = Log();
        // An empty splitLine marks a case where the split fails, so the buffer must hold the error
        // instead of a split line.
        if (c.splitLine.empty()) {
            EXPECT_NE(log.find("SplitConnectionString: Invalid connection string: " + c.conn), std::string::npos)
                << c.conn;
            EXPECT_EQ(text, "Invalid connection string: " + c.conn);
        } else {
            // The trailing "\r\n" ends the match at the line's end, so a longer Baud value would
            // not pass.
            EXPECT_NE(log.find("Multi_OpenConnection_i: " + c.splitLine + "\r\n"), std::string::npos) << c.conn;
        }
    }
    // Rejected UserIDs and the WAIT_INTERVAL / LOOP_FOR_EVER keywords log their own lines, checked
    // once after all cases.
    const std::string log = Log();
    EXPECT_NE(log.find("TSourceItem[1].SplitConnectionString: invalid UserID 7"), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].SplitConnectionString: WAIT INTERVALL"), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].SplitConnectionString: LOOP FOR EVER"), std::string::npos);
}

// A non-numeric UserID value is not consumed: the conversion error is logged, the UserID stays
// 255, and the "x" ends up in the port as "COM3 x".
TEST_F(SourceFixture, UserIdWithoutDigitsIsLoggedAndIgnored) {
    std::string text;
    Open("COM3 USERID=x", text);
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: TSourceItem[1].SplitConnectionString extract UserID failed"), std::string::npos);
    EXPECT_NE(log.find("EXCEP: EConvertError"), std::string::npos);
    EXPECT_NE(log.find("UserID=255, Port=COM3 x, Baud="), std::string::npos);
}

// The deliverable enumerates the machine's own serial ports: the lookup's answer for a
// name that is not among them depends on whether any exist.
std::string LocalLookupFailure(const std::string& name) {
    // The error_code overloads keep a missing /dev entry from throwing, so an absent path just
    // counts as no port.
    std::error_code ec;
    bool any = std::filesystem::exists("/dev/ttyS0", ec) || std::filesystem::exists("/dev/ttyS1", ec);
    if (std::filesystem::is_directory("/dev/serial/by-path", ec))
        any = any ||
              std::filesystem::directory_iterator("/dev/serial/by-path", ec) != std::filesystem::directory_iterator();
    // The by-path folder counts only when it has at least one entry, since an empty iterator
    // equals the end iterator.
    return any ? "VQ Device " + name + " not found" : "No VQ Devices found";
}

// PATH is replaced by the temp folder alone, so only the fake nslookup can be run. Only EXPECT
// macros follow, so the restore at the end is always reached.
TEST_F(SourceFixture, DeviceChoiceFailures) {
    // A fake nslookup alone on PATH that finds no name: no real resolver is asked.
    TempDir bin;
    const std::string fake =
        vqtest::WriteFile(bin, "nslookup", "#!/bin/sh\necho \"** server can't find $1\"\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", bin.Str().c_str(), 1);
    struct Case {
        std::string conn;
        int32_t result;
        std::string text; // expected start of the error text
    };
    // "1.2.3" has three octets and 70000 is above the 65535 port limit. The ARCHIVE cases step
    // from a missing start time, to a malformed one, to a valid start followed by a bad end after
    // the semicolon. That last expectation is only a prefix.
    const std::vector<Case> cases = {
        {"TCP:1.2.3:5000", 0, "Invalid TCP-Server address: TCP:1.2.3:5000"},
        {"TCP:1.2.3.4:70000", 0, "Invalid TCP-Server address: TCP:1.2.3.4:70000"},
        {"ARCHIVE:1.2.3.4:5000", 0, "TCP-Archive StartTime missing: ARCHIVE:1.2.3.4:5000"},
        {"ARCHIVE:1.2.3.4:5000 2025", 0, "Invalid TCP-Archive StartTime: ARCHIVE:1.2.3.4:5000 2025"},
        {"ARCHIVE:1.2.3.4:5000 20250101_120000;x", 0, "Invalid TCP-Archive EndTime: "},
        {"HOST:/name:abc", 0, "Invalid server port: HOST:/name:abc"},
        {"HOST:/-bad", 0, "VQ Device -bad not found"},
        {"HOST:/a;b", 0, "VQ Device a;b not found"},
        // Every name given with the host prefix is a network device's, the simulator's too.
        // (nslookup here is a fake that finds no name.)
        {"HOST:/DemoData", 0, "VQ Device DemoData not found"},
        {"HOST:/DemoData:5000", 0, "VQ Device DemoData not found"},
        {"1.2.3.4:abc", 0, LocalLookupFailure("1.2.3.4:abc")},
        {"nosuchdevice", 0, LocalLookupFailure("nosuchdevice:")},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(Open(c.conn, text), c.result) << c.conn;
        // rfind at position 0 tests only whether text starts with the expected message.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.conn << " -> " << text;
        // Every failed open must leave the source without a device, whatever stage rejected it.
        EXPECT_EQ(lib.Multi_IsFileDevice(1), 0);
        EXPECT_EQ(lib.Multi_GetActualDevice(1), nullptr);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("TSourceItem[1].OpenConnection hostname not found -bad"), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].OpenConnection hostname not found DemoData"), std::string::npos);
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(SourceFixture, RecordedFilesOpenAndClose) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Binary, report, raw and plain files all open as file devices; the name patterns only change
    // how the content is read, not whether the open succeeds.
    const std::vector<Case> cases = {
        {"20250101_120000_x_VQ_BinaryData.bin", std::string("\x70\x01\x00\x00", 4)},
        {"20250101_120000_x_VQ_ReportData.txt", "7015;1\r\n"},
        {"capture_VQ_RawData.bin", std::string("\x01\x02", 2)},
        {"plain.dat", "abc"},
    };
    // Starts at 0 so the first serial passes the increasing check against any positive value.
    int32_t lastSerial = 0;
    for (const auto& c : cases) {
        const std::string path = WriteFile(c.name, c.bytes);
        std::string text;
        // LOOP_FOR_EVER is appended to every path, and the whole string must still open as a file.
        ASSERT_EQ(Open(path + " LOOP_FOR_EVER", text), 1) << c.name << ": " << text;
        EXPECT_EQ(text, path + " LOOP_FOR_EVER") << "success leaves the buffer as written";
        EXPECT_EQ(lib.Multi_IsFileDevice(1), 1) << c.name;
        EXPECT_EQ(lib.Multi_IsSerialDevice(1), 0);
        EXPECT_NE(lib.Multi_GetActualDevice(1), nullptr);
        // Each file open yields a serial above 0x11000000, and each one is larger than the last
        // within the same library.
        const int32_t serial = lib.Multi_GetSerialNumber(1);
        EXPECT_GT(serial, 0x11000000) << c.name;
        EXPECT_GT(serial, lastSerial) << "file serial numbers count up";
        lastSerial = serial;
        lib.Multi_CloseConnection(1);
        EXPECT_EQ(lib.Multi_IsFileDevice(1), 0);
        EXPECT_EQ(lib.Multi_GetActualDevice(1), nullptr);
        // After closing, the serial query reports -1 rather than the last device's number.
        EXPECT_EQ(lib.Multi_GetSerialNumber(1), -1);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Multi_CloseConnection(1)"), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].CloseConnection\r\n"), std::string::npos);
    EXPECT_NE(log.find("TSourceItem[1].OpenConnection END"), std::string::npos);
}

TEST_F(SourceFixture, ClosingAClosedSourceWritesNothing) {
    // The first close makes sure the source is closed before the snapshot; only the second call is
    // measured.
    lib.Multi_CloseConnection(1);
    const std::string before = Log();
    lib.Multi_CloseConnection(1);
    const std::string after = Log();
    // Only the export's own line is added, no ".CloseConnection" of the source.
    EXPECT_EQ(after.find("TSourceItem[1].CloseConnection"), std::string::npos);
    // The log still grows, which shows the export logs its own entry even when the source does
    // nothing.
    EXPECT_GT(after.size(), before.size());
}

TEST_F(SourceFixture, OpeningAgainReplacesTheConnection) {
    const std::string a = WriteFile("a_VQ_BinaryData.bin", std::string("\x70\x01", 2));
    const std::string b = WriteFile("b_VQ_BinaryData.bin", std::string("\x70\x01", 2));
    std::string text;
    ASSERT_EQ(Open(a, text), 1);
    void* first = lib.Multi_GetActualDevice(1);
    const int32_t serialA = lib.Multi_GetSerialNumber(1);
    // Opening b without a close in between must replace a, shown by a different serial and a
    // device still present.
    ASSERT_EQ(Open(b, text), 1);
    EXPECT_NE(lib.Multi_GetSerialNumber(1), serialA);
    EXPECT_NE(lib.Multi_GetActualDevice(1), nullptr);
    (void)first;
    // A failing open leaves the source closed.
    EXPECT_EQ(Open("nosuchdevice", text), 0);
    EXPECT_EQ(lib.Multi_GetActualDevice(1), nullptr);
}

TEST_F(SourceFixture, CommandsNeedAConnection) {
    // One byte, 0x01, is sent. The buffer is overwritten in place with the refusal, which shows
    // the command as hex "01".
    char cmd[1024] = {0x01};
    EXPECT_EQ(lib.Multi_SendCommand(1, cmd, 1), 11);
    EXPECT_STREQ(cmd, "No connection, Command ignored: 01");
    char tools[1024];
    // Without a connection, tools data returns only the short message.
    EXPECT_EQ(lib.Multi_GetToolsData(1, tools), 7);
    EXPECT_STREQ(tools, "No connection");
    EXPECT_EQ(lib.Multi_GetPendingCmdsCount(1), 0);
}

TEST_F(SourceFixture, LoginBytesNeverReachTheLog) {
    // Without a connection the login is refused; the host gets the full command, the
    // log only a masked dump.
    char text[1024] = "";
    // The answer's hex part is 20 characters long. The log shows the first 4 and replaces the
    // remaining 16 with asterisks.
    EXPECT_EQ(lib.Multi_RemoteLogin(1, 1234, text), 11);
    const std::string answer = text;
    ASSERT_EQ(answer.rfind("No connection, Command ignored: 8512", 0), 0u) << answer;
    EXPECT_EQ(answer.size(), std::strlen("No connection, Command ignored: ") + 20);
    const std::string log = Log();
    EXPECT_NE(log.find("No connection, Command ignored: 8512****************"), std::string::npos);
    // The last 16 characters of the host's answer must appear nowhere in the log, not just be
    // absent from the masked line.
    EXPECT_EQ(log.find(answer.substr(answer.size() - 16)), std::string::npos);
}
