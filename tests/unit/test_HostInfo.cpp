// Local host addresses, name resolution through nslookup and ping, with fake programs:
// small scripts in a temporary folder that is the whole PATH of the test process, so no
// real resolver is asked and no real host is pinged. The system's name functions are
// replaced by test functions, and ifconfig's absolute path points into the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "HostLib.h"
#include "core/App_Tools.h"
#include "network/App_HostInfo.h"
#include "network/App_HostInfoTesting.h"
#include "network/App_Ping.h"

using namespace vq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vqtest::TempDir;

namespace {

// Every fake program lives in FBin, which is the whole of PATH. A program the test has not written
// is therefore missing, and Ran can tell afterwards which programs were started.
class HostInfo : public ::testing::Test {
protected:
    // By default the name is "testhost" and it resolves to no address at all. A lookup therefore
    // falls through to the interface listing unless a test sets other functions.
    void SetUp() override {
        const char* p = std::getenv("PATH");
        FSavedPath = p ? p : "";
        ::setenv("PATH", FBin.Str().c_str(), 1);
        // sbin-ifconfig exists only in tests that fake it, so by default ifconfig is missing too.
        vq::testing::SetIfconfigPath(FBin.Str() + "/sbin-ifconfig");
        vq::testing::SetLocalNameFunctions([] { return std::string("testhost"); },
                                           [](const std::string&) { return std::vector<std::string>{}; });
    }
    void TearDown() override {
        ::setenv("PATH", FSavedPath.c_str(), 1);
        vq::testing::SetIfconfigPath("");
        vq::testing::SetLocalNameFunctions(nullptr, nullptr);
        // The hanging-ping test sets a 200 ms grace time. -1 is set back here so that value does
        // not reach later tests.
        vq::testing::SetPingGraceMs(-1);
    }

    // A fake program: records its arguments (one a line) in <name>.args, prints the
    // given output byte for byte and exits with the given status.
    void Fake(const std::string& name, const std::string& output, int exitStatus = 0) {
        // Keeping the output in its own file, copied out by cat, keeps it byte for byte, including
        // a missing final line feed or carriage returns.
        vqtest::WriteFile(FBin, name + ".out", output);
        std::string body = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + Path(name + ".args") +
                           "'\n/bin/cat '" + Path(name + ".out") + "'\nexit " + std::to_string(exitStatus) + "\n";
        std::string path = vqtest::WriteFile(FBin, name, body);
        ::chmod(path.c_str(), 0755);
    }
    std::string Path(const std::string& name) const { return FBin.Str() + "/" + name; }
    // The script writes its .args file as its first step, so the file exists only if the program
    // was run.
    bool Ran(const std::string& name) const { return std::filesystem::exists(Path(name + ".args")); }
    // The arguments a fake program got.
    std::vector<std::string> Args(const std::string& name) const {
        // Splitting on line feeds gives one entry for each argument, because the script prints
        // each one on its own line.
        return SplitToList(vqtest::ReadFile(Path(name + ".args")), "\n");
    }

    TempDir FBin;

private:
    std::string FSavedPath;
};

// A full ip listing with a loopback, an interface carrying both IPv4 and IPv6, and a second
// interface. Only the two non-loopback IPv4 addresses may be picked from it.
const char* const CIpOutput = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
                              "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
                              "    inet 127.0.0.1/8 scope host lo\n"
                              "    inet6 ::1/128 scope host\n"
                              "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
                              "    inet 192.168.1.5/24 brd 192.168.1.255 scope global eth0\n"
                              "    inet6 fe80::a00:27ff:fe4e:66a1/64 scope link\n"
                              "3: wlan0: <BROADCAST> mtu 1500\n"
                              "    inet 10.0.0.7/8 scope global wlan0\n";

} // namespace

// ---- Parsers

TEST(HostInfoParsers, InetLinesOfIpAndIfconfig) {
    // Both the ip form ("inet a.b.c.d/n") and the two ifconfig forms ("inet addr:" and "inet
    // a.b.c.d") count. A prefix length is cut off, and a loopback address is dropped. Leading
    // whitespace and CR LF endings are allowed. The word must be "inet" exactly, so "xinet" and
    // "INET" do not count.
    struct Case {
        const char* output;
        std::vector<std::string> expected;
    } cases[] = {
        {CIpOutput, {"192.168.1.5", "10.0.0.7"}},
        {"eth0 Link encap:Ethernet\n  inet addr:192.168.1.5  Bcast:192.168.1.255  Mask:255.255.255.0\n",
         {"192.168.1.5"}},
        {"eth0: flags=4163<UP>\n        inet 192.168.1.5  netmask 255.255.255.0\n", {"192.168.1.5"}},
        {"\tinet 172.16.0.1/16\r\n inet 127.0.0.1 netmask 255.0.0.0\r\n", {"172.16.0.1"}},
        {"inet6 fe80::1/64\ninet6 2001:db8::1\n", {}}, // IPv6 lines never count
        {"inet addr:\ninet \ninet", {}}, // no digit: nothing
        {"   inet 10.1.2.3", {"10.1.2.3"}}, // last line without LF
        {"xinet 10.1.2.3\nINET 10.1.2.4\n", {}},
        {"", {}},
    };
    // The output text is printed on failure, so each row names itself.
    for (const Case& c : cases) EXPECT_EQ(ParseInetAddresses(c.output), c.expected) << c.output;
}

TEST(HostInfoParsers, NslookupAddressLines) {
    struct Case {
        const char* output;
        std::vector<std::string> expected;
    } cases[] = {
        {"Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nNon-authoritative answer:\n"
         "Name:\tdevice.lan\nAddress: 192.168.1.20\n",
         {"192.168.1.20"}},
        // A resolver elsewhere: its "address#port" line does not count as an answer.
        {"Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\tdevice.lan\nAddress: 192.168.1.20\n",
         {"192.168.1.20"}},
        // IPv6 answers are no IPv4 addresses ("fe80::1" would otherwise give "80::1").
        {"Name:\tdevice.lan\nAddress: fe80::1\nAddress: 2001:db8::5\n", {}},
        {"Address: 010.001.002.003\r\n", {"10.1.2.3"}}, // canonical form
        {"Address: 10.0.0.1\nAddress: 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        {"Addresses:  10.0.0.9\n", {"10.0.0.9"}},
        {"Address: 127.0.0.1\nAddress: 127.000.000.001\n", {}},
        {"Address: 1.2.3.4 extra\nAddress: 1.2.3\nAddress: 256.1.1.1\nAddress: none\nAddress", {}},
        {"** server can't find nothing.lan: NXDOMAIN\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNslookupAddresses(c.output), c.expected) << c.output;
}

// The name is put on the command line of nslookup and ping, so only letters, digits, '-' and '.'
// are allowed, with no leading '-' and at most 253 characters. Spaces, shell characters, '_', NUL
// and non-ASCII bytes are all refused.
TEST(HostInfoParsers, HostNames) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"device-1.lan", true},
        {"192.168.1.20", true},
        {"A", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"-x", false},
        {"a b", false},
        {"a;reboot", false},
        {"$(id)", false},
        {"a_b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"host\xE4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidHostName(c.name), c.valid) << c.name;
}

// Milliseconds are rounded to the nearest second, with halves going to the even second, and the
// result is never below 1. 2500 gives 2 and 3500 gives 4. 500 gives 0, which is raised to 1. The
// largest uint32 gives 4294967.
TEST(HostInfoParsers, PingWaitSecondsRoundToEven) {
    struct Case {
        uint32_t ms, seconds;
    } cases[] = {{0, 1},
                 {400, 1},
                 {499, 1},
                 {500, 1},
                 {1000, 1},
                 {1499, 1},
                 {1500, 2},
                 {2500, 2},
                 {2501, 3},
                 {3500, 4},
                 {4500, 4},
                 {10000, 10},
                 {4294967295u, 4294967u}};
    for (const Case& c : cases) EXPECT_EQ(PingWaitSeconds(c.ms), c.seconds) << c.ms;
}

// A reply is shown by any non-empty second line. The text itself is not checked, as "one\ntwo"
// passes, while an empty second line does not.
TEST(HostInfoParsers, PingReplyNeedsASecondLine) {
    struct Case {
        const char* output;
        bool reply;
    } cases[] = {
        {"PING h (10.0.0.2) 56(84) bytes of data.\n64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.3 ms\n", true},
        {"PING h (10.0.0.2) 56(84) bytes of data.\n", false},
        {"PING h\n\n--- h ping statistics ---\n", false},
        {"", false},
        {"one\ntwo", true},
    };
    for (const Case& c : cases) EXPECT_EQ(PingOutputShowsReply(c.output), c.reply) << c.output;
}

// ---- Name resolution

TEST_F(HostInfo, NslookupGetsTheNameAsItsOnlyArgument) {
    Fake("nslookup", "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nName:\tdevice.lan\nAddress: 192.168.1.20\n");
    // error starts as "old", so the check below proves that a success clears it.
    std::string error = "old";
    auto list = ResolveHostByNslookup("device.lan", error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, ElementsAre("192.168.1.20"));
    EXPECT_EQ(error, "");
    // The name is the only argument nslookup gets, with no options in front.
    EXPECT_THAT(Args("nslookup"), ElementsAre("device.lan"));
}

TEST_F(HostInfo, AResolverElsewhereStillGivesOneEntry) {
    // The server's own "Address:" line has "#53" on it, so it is not taken as an answer. Only the
    // one entry is left.
    Fake("nslookup", "Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\tdevice.lan\nAddress: 192.168.1.20\n");
    std::string error;
    auto list = ResolveHostByNslookup("device.lan", error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, ElementsAre("192.168.1.20"));
}

TEST_F(HostInfo, NamesThatAreNoHostNamesNeverReachNslookup) {
    Fake("nslookup", "Address: 10.0.0.1\n");
    // Each of these names either fails IsValidHostName or would be read by nslookup as an option
    // or by a shell as a command.
    for (const std::string& name :
         std::vector<std::string>{"-type=any", "a b", "x;touch y", "$(reboot)", "", std::string(254, 'h')}) {
        std::string error;
        EXPECT_FALSE(ResolveHostByNslookup(name, error).has_value()) << name;
        EXPECT_EQ(error, "Error: invalid host name") << name;
    }
    // No .args file means nslookup was never started for any of the names.
    EXPECT_FALSE(Ran("nslookup"));
}

// No fake nslookup exists, so the result is empty with no list at all, and the error names the
// missing program.
TEST_F(HostInfo, MissingNslookupIsReported) {
    std::string error;
    EXPECT_FALSE(ResolveHostByNslookup("device.lan", error).has_value());
    EXPECT_EQ(error, "Error: executable nslookup not found");
}

TEST_F(HostInfo, AFailingNslookupGivesAnEmptyList) {
    // An exit status of 1 is not an error in itself. The list exists and is empty, and error stays
    // empty.
    Fake("nslookup", "** server can't find device.lan: NXDOMAIN\n", 1);
    std::string error;
    auto list = ResolveHostByNslookup("device.lan", error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, IsEmpty());
    EXPECT_EQ(error, "");
}

// ---- Local host and addresses

TEST_F(HostInfo, AddressesOfTheHostNameLeaveOutLoopbackAndAny) {
    // The fake ip exists only so Ran can show that it was not needed.
    Fake("ip", CIpOutput);
    std::string seen;
    vq::testing::SetLocalNameFunctions(
        [] { return std::string("myhost"); },
        [&](const std::string& name) {
            seen = name;
            return std::vector<std::string>{"127.0.0.1", "192.168.2.9", "0.0.0.0", "127.0.1.1", "10.9.8.7"};
        });
    std::string host, error;
    auto list = GetLocalHostAndIPs(host, error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, ElementsAre("192.168.2.9", "10.9.8.7"));
    EXPECT_EQ(host, "myhost");
    // The resolver is asked for exactly the name the host name function returned.
    EXPECT_EQ(seen, "myhost");
    EXPECT_EQ(error, "");
    EXPECT_FALSE(Ran("ip"));
}

TEST_F(HostInfo, ANameOnlyOnLoopbackFallsBackToTheInterfaceListing) {
    Fake("ip", CIpOutput);
    vq::testing::SetLocalNameFunctions([] { return std::string("myhost"); },
                                       [](const std::string&) { return std::vector<std::string>{"127.0.1.1"}; });
    std::string host, error;
    auto list = GetLocalHostAndIPs(host, error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, ElementsAre("192.168.1.5", "10.0.0.7"));
    EXPECT_EQ(error, "");
    // ip is run with the single argument "address".
    EXPECT_THAT(Args("ip"), ElementsAre("address"));
}

TEST_F(HostInfo, IfconfigAtItsPathStandsInForAMissingIp) {
    // ip is absent from PATH, so the listing comes from ifconfig at its absolute path. Its
    // loopback entry is left out.
    Fake("sbin-ifconfig", "eth0 Link encap:Ethernet\n  inet addr:192.168.1.5  Bcast:192.168.1.255\n"
                          "lo Link encap:Local Loopback\n  inet addr:127.0.0.1  Mask:255.0.0.0\n");
    std::string host, error;
    auto list = GetLocalHostAndIPs(host, error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, ElementsAre("192.168.1.5"));
    EXPECT_EQ(error, "");
    // ifconfig is run with no arguments.
    EXPECT_THAT(Args("sbin-ifconfig"), ElementsAre());
}

TEST_F(HostInfo, NeitherIpNorIfconfigLeavesAnEmptyListAndTheIfconfigError) {
    // An ifconfig on PATH does not count: ifconfig is run only by its absolute path.
    Fake("ifconfig", "inet 192.168.1.5 netmask 255.255.255.0\n");
    std::string host, error;
    auto list = GetLocalHostAndIPs(host, error);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, IsEmpty());
    EXPECT_EQ(error, "Error: executable ifconfig not found");
    // The host name still comes back when no address is found.
    EXPECT_EQ(host, "testhost");
    EXPECT_FALSE(Ran("ifconfig"));
}

TEST_F(HostInfo, AnExceptionBecomesOneErrorLine) {
    vq::testing::SetLocalNameFunctions(
        [] { return std::string("myhost"); },
        [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("lookup\r\nfailed"); });
    std::string host, error;
    auto list = GetLocalHostAndIPs(host, error);
    ASSERT_TRUE(list.has_value()); // the list existed already
    EXPECT_THAT(*list, IsEmpty());
    // The error is the exception's type in parentheses, then ": " and the message.
    EXPECT_EQ(error, "(std::runtime_error): lookup  failed");
    EXPECT_EQ(host, "myhost");

    // The host name function itself throws, so there is no host to look up and no list is
    // returned.
    vq::testing::SetLocalNameFunctions([]() -> std::string { throw std::runtime_error("no name"); }, nullptr);
    EXPECT_FALSE(GetLocalHostAndIPs(host, error).has_value());
    EXPECT_EQ(error, "(std::runtime_error): no name");
}

// ---- Ping

TEST_F(HostInfo, PingGetsItsOptionsAsSeparateArguments) {
    struct Case {
        uint32_t ms;
        const char* seconds;
    } cases[] = {{400, "1"}, {1500, "2"}, {2500, "2"}, {7000, "7"}};
    Fake("ping", "PING 10.0.0.2\n64 bytes from 10.0.0.2\n");
    for (const Case& c : cases) {
        std::string out;
        EXPECT_TRUE(PingHost("10.0.0.2", c.ms, out));
        // Each option and its value is a separate argument, and the host comes last. The host is
        // never put inside a shell string.
        EXPECT_THAT(Args("ping"), ElementsAre("-c", "1", "-W", c.seconds, "10.0.0.2")) << c.ms;
    }
}

// A reply needs an exit status of 0 and a non-empty second line. out always gets ping's whole
// output, even when the answer is no.
TEST_F(HostInfo, PingAnswersFromExitStatusAndOutput) {
    struct Case {
        std::string output;
        int status;
        bool reply;
    } cases[] = {
        {"PING device.lan (10.0.0.2)\n64 bytes from 10.0.0.2: icmp_seq=1\n", 0, true},
        {"PING device.lan (10.0.0.2) with a reply but one line\n", 0, false},
        {"PING device.lan (10.0.0.2)\n\n", 0, false},
        {"PING device.lan (10.0.0.2)\n64 bytes from 10.0.0.2: icmp_seq=1\n", 1, false},
        {"", 2, false},
    };
    for (const Case& c : cases) {
        Fake("ping", c.output, c.status);
        std::string out = "old";
        EXPECT_EQ(PingHost("device.lan", 1500, out), c.reply) << c.output << c.status;
        EXPECT_EQ(out, c.output);
    }
}

TEST_F(HostInfo, MissingPingIsNoReply) {
    std::string out = "old";
    // Without a ping program there is no reply, and out is cleared from "old" to empty.
    EXPECT_FALSE(PingHost("10.0.0.2", 1500, out));
    EXPECT_EQ(out, "");
}

TEST_F(HostInfo, HostsThatAreNoHostNamesAreNeverPinged) {
    Fake("ping", "PING\n64 bytes\n");
    // "-f" and "-c1000" would be read as options, and the others hold spaces or shell characters.
    // All of them are refused before ping would start.
    for (std::string host : std::vector<std::string>{"-f", "-c1000", "a b", "10.0.0.2;reboot", "", "$(id)"}) {
        std::string out;
        EXPECT_FALSE(PingHost(host, 1500, out)) << host;
    }
    EXPECT_FALSE(Ran("ping"));
}

TEST_F(HostInfo, AHangingPingIsKilledAfterItsWaitAndGraceTime) {
    // exec makes sleep take over the script's process, so killing the process ends the sleep too,
    // not just a shell waiting for it.
    std::string path = vqtest::WriteFile(FBin, "ping", "#!/bin/sh\necho PING\nexec /bin/sleep 60\n");
    ::chmod(path.c_str(), 0755);
    // With 400 ms giving a 1 s wait and 200 ms of grace, the ping is killed after about 1.2 s. The
    // 30 s bound leaves room for a loaded machine.
    vq::testing::SetPingGraceMs(200);
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(PingHost("10.0.0.2", 400, out));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // The line printed before the hang is kept in out.
    EXPECT_EQ(out, "PING\n");
}
