// Multi_GetHostAndIPs: the host name and its IPv4 addresses in three 80-byte texts, cut
// with result 6, and result 0 with nothing written when they cannot be had. The system's
// name functions are replaced and "ip" is a fake program alone on PATH, so no resolver
// is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostLib.h"
#include "network/App_HostInfoTesting.h"
#include "vq_multisource.h"

using vqtest::TempDir;

namespace {

// PATH points only at a temporary folder, and the ifconfig path points at a file that never exists
// there. The export therefore runs only the fake programs a test writes. TearDown puts PATH and
// the replaced functions back.
class HostExport : public ::testing::Test {
protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        // An unset PATH is saved as an empty string, so TearDown always has a value to set.
        FSavedPath = p ? p : "";
        ::setenv("PATH", FBin.Str().c_str(), 1);
        vq::testing::SetIfconfigPath(FBin.Str() + "/no-ifconfig");
    }
    void TearDown() override {
        ::setenv("PATH", FSavedPath.c_str(), 1);
        vq::testing::SetIfconfigPath("");
        // This undoes the test functions set through Names or a test body, so that no test's host
        // name carries over into the next one.
        vq::testing::SetLocalNameFunctions(nullptr, nullptr);
    }
    // The lambdas capture copies of the host name and address list, so they stay valid after Names
    // returns.
    void Names(std::string host, std::vector<std::string> ips) {
        vq::testing::SetLocalNameFunctions([host] { return host; }, [ips](const std::string&) { return ips; });
    }
    // The here-document is quoted, so the shell prints the output without expanding anything. The
    // output must end in a line feed, or EOF would not start a line of its own.
    void FakeIp(const std::string& output) {
        const std::string path = vqtest::WriteFile(FBin, "ip", "#!/bin/sh\n/bin/cat <<'EOF'\n" + output + "EOF\n");
        ::chmod(path.c_str(), 0755);
    }

    TempDir FBin;
    std::string FSavedPath;
    // Each buffer has the 80 bytes the export is allowed to write into.
    char host[80], ips[80], error[80];
};

} // namespace

TEST_F(HostExport, NameAndAddressesAreJoined) {
    Names("testhost", {"10.0.0.5", "127.0.1.1", "192.168.1.9"});
    ASSERT_EQ(Multi_GetHostAndIPs(host, ips, error), 1);
    EXPECT_STREQ(host, "testhost");
    EXPECT_STREQ(ips, "10.0.0.5,192.168.1.9");
    EXPECT_STREQ(error, "");
}

TEST_F(HostExport, InterfaceListingWhenTheNameGivesOnlyLoopback) {
    Names("testhost", {"127.0.1.1"});
    FakeIp("1: lo\n    inet 127.0.0.1/8 scope host lo\n2: eth0\n    inet 10.1.2.3/24 brd 10.1.2.255\n"
           "    inet6 fe80::1/64\n");
    ASSERT_EQ(Multi_GetHostAndIPs(host, ips, error), 1);
    EXPECT_STREQ(ips, "10.1.2.3");
    // Neither ip nor ifconfig: an empty list and the error text.
    ::unlink((FBin.Str() + "/ip").c_str());
    ASSERT_EQ(Multi_GetHostAndIPs(host, ips, error), 1);
    EXPECT_STREQ(ips, "");
    EXPECT_STREQ(error, "Error: executable ifconfig not found");
}

TEST_F(HostExport, LongTextsAreCutWithResultSix) {
    struct Case {
        size_t length;
        int32_t result;
    };
    // A 79-character name and its terminating NUL fit into 80 bytes, so the result is 1. At 80
    // characters or more the name is cut to 79 and the result is 6.
    for (const Case c : {Case{79, 1}, Case{80, 6}, Case{200, 6}}) {
        Names(std::string(c.length, 'h'), {"10.0.0.5"});
        char big[96];
        // The buffer is filled with X first, so a stray write past 80 bytes would show at big[80].
        std::memset(big, 'X', sizeof big);
        EXPECT_EQ(Multi_GetHostAndIPs(big, ips, error), c.result) << c.length;
        EXPECT_EQ(std::strlen(big), std::min<size_t>(c.length, 79)) << c.length;
        EXPECT_EQ(big[80], 'X') << "no more than 80 bytes written";
    }
}

TEST_F(HostExport, FailureWritesNothing) {
    // The host name function throws. The result is 0, and host keeps its earlier text because
    // nothing is written.
    vq::testing::SetLocalNameFunctions([]() -> std::string { throw std::runtime_error("no name"); },
                                       [](const std::string&) { return std::vector<std::string>{}; });
    std::strcpy(host, "untouched");
    EXPECT_EQ(Multi_GetHostAndIPs(host, ips, error), 0);
    EXPECT_STREQ(host, "untouched");
}
