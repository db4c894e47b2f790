// What the archive gives back of every kind of source, tried as a user would: a source
// with its archive on (Multi_SetupArchive, Multi_EnableArchive, Multi_StartTcpServer) is
// read live, then a source of a second library instance reads the same span through
// "ARCHIVE:" and the two are compared line for line: every line of an ID the archive
// keeps comes back as it was delivered. Stopping the server writes the hour's archive
// file; the server is started again on its port to answer the archive request.
//
// Also: records of a file written before records said how they decode (no form marker)
// decode as Coldfire reports, also behind a record of another form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveRoundTrip.h"
#include "FakeNetworkPrograms.h"
#include "FrameEncoder.h"
#include "HostLib.h"
#include "ScriptedCounter.h"

using vqtest::HostLib;
using vqtest::OpenConnection;
using vqtest::ReadFile;
using vqtest::ScriptedCounter;
using vqtest::TempDir;
using vqtest::WaitUntil;
using vqtest::archive::Kept;

namespace {

// The kinds of source the fixtures here can build.
enum class TKind { Simulator, NetworkEsp, NetworkColdfire, BinaryRecording, TextRecording, TcpSource };

struct TKindCase {
    const char* Name;
    TKind Kind;
};

class ArchiveRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The network counter's management port and the programs its opening runs.
        programs.Fake("ping", "echo PING\necho '64 bytes from'\n");
        programs.Install(counter.Port());
        ASSERT_TRUE(a.Loaded()) << a.Error();
        ASSERT_TRUE(b.Loaded()) << b.Error();
        sa = a.CreateMultiSource();
        sb = b.CreateMultiSource();
        ASSERT_EQ(a.Multi_SetOutputPath(sa, dir.Str().c_str()), nullptr);
        ASSERT_EQ(b.Multi_SetOutputPath(sb, dir.Str().c_str()), nullptr);
        ASSERT_EQ(a.Multi_Debug(sa, 1, "A"), nullptr);
        ASSERT_EQ(b.Multi_Debug(sb, 1, "B"), nullptr);
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
        ASSERT_EQ(a.Multi_SetupArchive(sa, archive), 1);
        ASSERT_EQ(a.Multi_EnableArchive(sa, 1), 1);
        FFrom = std::time(nullptr);
        ASSERT_EQ(a.Multi_StartTcpServer(sa, &port), 1);
    }
    void TearDown() override {
        b.Multi_CloseConnection(sb);
        a.Multi_CloseConnection(sa);
        if (sOther != 0) {
            a.Multi_CloseConnection(sOther);
            a.Multi_StopTcpServer(sOther);
        }
        a.Multi_StopTcpServer(sa);
        programs.Restore();
    }
    static std::string Read(HostLib& lib, int32_t id, int32_t* result = nullptr) {
        return vqtest::archive::ReadLine(lib, id, result);
    }
    // Reads source sa until done(lines) or the end of a recording (result 7).
    template <class Done> void ReadLive(std::vector<std::string>& lines, Done done) {
        int32_t result = 1;
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string l = Read(a, sa, &result);
                if (!l.empty() && result == 1) lines.push_back(l);
                return result == 7 || done(lines);
            },
            60000))
            << lines.size() << " lines";
    }
    static size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    void ReadBack(std::vector<std::string>& lines) { vqtest::archive::ReadBack(a, sa, port, b, sb, FFrom, lines); }

    // ---- The kinds

    void LiveSimulator(std::vector<std::string>& lines) {
        ASSERT_EQ(OpenConnection(a, sa, "DemoData"), 1);
        ReadLive(lines, [](const std::vector<std::string>& l) { return CountPrefix(l, "7015") >= 3; });
    }

    // An ESP counter on the network: its version, then per second its 100 ms counter and
    // a frequency report of two values or a phase report of one, in turn (FPGA times at
    // the end of each second).
    void LiveNetworkEsp(std::vector<std::string>& lines) {
        std::string text;
        ASSERT_EQ(OpenConnection(a, sa, counter.Address(), true, &text), 1) << text;
        ASSERT_TRUE(WaitUntil([&] { return counter.DataUp(); }));
        const std::string version = "HF1 / 1234ABCD 2 / FW: A-1.14 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";
        std::string stream =
            vqtest::EncodeTransmitFrame({.Type = 'p', .Info = 0x7001, .Payload = vqtest::PrefixedText(version)});
        constexpr int CSeconds = 8;
        for (int k = 0; k < CSeconds; ++k) {
            const uint16_t t = uint16_t(k * 1000 + 999);
            stream += vqtest::EncodeTransmitFrame({.Type = 'r', .Info = t, .Flags = uint32_t(10 * (k + 1))});
            if (k % 2 == 0)
                stream += vqtest::EncodeTransmitFrame(
                    {.Type = 0x29, .Info = t, .Payload = vqtest::DoublesLE({10001.125 + k, 2500.125 - k})});
            else
                stream += vqtest::EncodeTransmitFrame(
                    {.Type = 0x09, .Info = t, .Payload = vqtest::DoublesLE({1235.25 + 0.5 * k})});
        }
        ASSERT_TRUE(counter.SendData(stream));
        ReadLive(lines, [&](const std::vector<std::string>& l) { return CountPrefix(l, "0900") >= CSeconds / 2; });
        ASSERT_EQ(CountPrefix(lines, "2900"), size_t(CSeconds / 2));
    }

    // A Coldfire counter on the network: one CDC block of report frames.
    void LiveNetworkColdfire(std::vector<std::string>& lines) {
        std::string text;
        ASSERT_EQ(OpenConnection(a, sa, counter.Address(), true, &text), 1) << text;
        ASSERT_TRUE(WaitUntil([&] { return counter.DataUp(); }));
        std::string frames;
        for (int k = 1; k <= 4; ++k) {
            frames += vqtest::EncodeUsbReportFrame({.Id = 0x7015, .Payload = std::string{0, 0, 0, char(k)}});
            frames += vqtest::EncodeUsbReportFrame(
                {.Id = 0x2900, .Payload = std::string("\x10\x00\x00\x00\x00\x00", 6) + char(k)});
        }
        ASSERT_TRUE(
            counter.SendData(vqtest::EncodeCdcBlock({.WritePtr = 0x20000, .ReadPtr = 0x100, .Payload = frames})));
        ReadLive(lines, [](const std::vector<std::string>& l) { return CountPrefix(l, "2900") >= 4; });
    }

    // A binary recording of a Coldfire counter's USB stream.
    void LiveBinaryRecording(std::vector<std::string>& lines) {
        std::string stream;
        for (int k = 1; k <= 5; ++k) {
            stream += vqtest::EncodeUsbReportFrame({.Id = 0x7015, .Payload = std::string{0, 0, 0, char(k)}});
            stream += vqtest::EncodeUsbReportFrame(
                {.Id = 0x2900, .Payload = std::string("\x10\x00\x00\x00\x00\x00", 6) + char(k)});
            stream += vqtest::EncodeUsbReportFrame(
                {.Id = 0x0900, .Payload = std::string("\x10\x00\x00\x00\x00\x00", 6) + char(2 * k)});
        }
        ASSERT_EQ(OpenConnection(a, sa, vqtest::WriteFile(dir, "rec_VQ_BinaryData.bin", stream)), 1);
        ReadLive(lines, [](const std::vector<std::string>&) { return false; });
    }

    // A recording of report lines, with lines around the length of a stored piece (255).
    void LiveTextRecording(std::vector<std::string>& lines) {
        auto longLine = [](size_t length) {
            std::string l = "0900;";
            while (l.size() < length) l += "        1235.25000000000;";
            return l.substr(0, length);
        };
        std::string file;
        for (const std::string& l : {std::string("2900;         10001.12500000000;          2500.12500000000"),
                                     std::string("7015; 1"), std::string("7016; 15"), longLine(254), longLine(255),
                                     longLine(256), std::string("7015; 2"), longLine(509), longLine(510), longLine(511),
                                     std::string("7F51: Measurement re-synchronized"), std::string("7015; 3")})
            file += l + "\r\n";
        ASSERT_EQ(OpenConnection(a, sa, vqtest::WriteFile(dir, "20240326_100000_rec_VQ_ReportData.txt", file)), 1);
        ReadLive(lines, [](const std::vector<std::string>&) { return false; });
        ASSERT_EQ(CountPrefix(lines, "7015"), 3u);
    }

    // Another source of the same instance runs the simulator with a TCP server; source sa
    // reads its lines through "TCP:".
    void LiveTcpSource(std::vector<std::string>& lines) {
        sOther = a.CreateMultiSource();
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/other/", dir.Str().c_str());
        ASSERT_EQ(a.Multi_SetupArchive(sOther, archive), 1);
        ASSERT_EQ(OpenConnection(a, sOther, "DemoData"), 1);
        uint16_t otherPort = 0;
        ASSERT_EQ(a.Multi_StartTcpServer(sOther, &otherPort), 1);
        std::string text;
        ASSERT_EQ(OpenConnection(a, sa, "TCP:127.0.0.1:" + std::to_string(otherPort), false, &text), 1) << text;
        ASSERT_TRUE(WaitUntil(
            [&] {
                Read(a, sOther);
                const std::string l = Read(a, sa);
                if (!l.empty()) lines.push_back(l);
                return CountPrefix(lines, "7015") >= 3;
            },
            60000))
            << lines.size();
    }

    void Live(TKind kind, std::vector<std::string>& lines) {
        switch (kind) {
            case TKind::Simulator: return LiveSimulator(lines);
            case TKind::NetworkEsp: return LiveNetworkEsp(lines);
            case TKind::NetworkColdfire: return LiveNetworkColdfire(lines);
            case TKind::BinaryRecording: return LiveBinaryRecording(lines);
            case TKind::TextRecording: return LiveTextRecording(lines);
            case TKind::TcpSource: return LiveTcpSource(lines);
        }
    }

    vqtest::FakeNetworkPrograms programs;
    TempDir dir;
    ScriptedCounter counter;
    HostLib a{VQ_LIB_TEST_FLAVOUR_PATH};
    HostLib b{VQ_LIB_CDECL_PATH};
    int32_t sa = 0;
    int32_t sb = 0;
    int32_t sOther = 0;
    uint16_t port = 0;
    std::time_t FFrom = 0;
};

class ArchiveRoundTripKinds : public ArchiveRoundTrip, public ::testing::WithParamInterface<TKindCase> {};

TEST_P(ArchiveRoundTripKinds, TheArchiveGivesBackWhatTheSourceDelivered) {
    std::vector<std::string> live, back;
    ASSERT_NO_FATAL_FAILURE(Live(GetParam().Kind, live));
    const std::vector<std::string> expected = Kept(live);
    ASSERT_GE(expected.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(ReadBack(back));
    EXPECT_EQ(back, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveRoundTripKinds,
                         ::testing::Values(TKindCase{"Simulator", TKind::Simulator},
                                           TKindCase{"NetworkEsp", TKind::NetworkEsp},
                                           TKindCase{"NetworkColdfire", TKind::NetworkColdfire},
                                           TKindCase{"BinaryRecording", TKind::BinaryRecording},
                                           TKindCase{"TextRecording", TKind::TextRecording},
                                           TKindCase{"TcpSource", TKind::TcpSource}),
                         [](const auto& info) { return std::string(info.param.Name); });

// An archive record: start and end (binary64 date-times), length (32 bits), data;
// little-endian. Start and end on 2024-03-26 at 10:minute.
std::string Record(int minute, const std::string& data) {
    const double start = 45377.0 + 10.0 / 24 + minute / 1440.0, end = start + 1.0 / 1440;
    std::string out(20, '\0');
    std::memcpy(out.data(), &start, 8);
    std::memcpy(out.data() + 8, &end, 8);
    const uint32_t n = uint32_t(data.size());
    std::memcpy(out.data() + 16, &n, 4);
    return out + data;
}

// A stored line: its length byte, then the bytes.
std::string Stored(const std::string& bytes) { return std::string(1, char(bytes.size())) + bytes; }
// A form marker as a source writes it: message report 0x7FEC with the form's name.
std::string Marker(const std::string& name) {
    return Stored("\x7F\xEC"
                  "Stored reports: " +
                  name);
}

// Records without a marker (as every record was written before there were markers) are
// Coldfire reports, also right behind a record of another form: each record starts in
// the Coldfire form.
TEST_F(ArchiveRoundTrip, RecordsWithoutAMarkerDecodeAsColdfireReportsBehindAnyOther) {
    const std::filesystem::path folder = dir.Path() / "archive" / std::to_string(port) / "MeasuringData_Archive";
    std::filesystem::create_directories(folder);
    const std::string coldfire = Stored(std::string("\x29\x00\x10\x00\x00\x00\x00\x00\x01", 9));
    const std::string esp = Stored(std::string("\x29\x00", 2) + vqtest::DoublesLE({10001.125, 2500.125}));
    std::ofstream(folder / "20240326_100000.dat", std::ios::binary)
        << Record(1, Stored(std::string("\x70\x15\0\0\0\x01", 6)) + coldfire) << Record(2, Marker("ESP") + esp)
        << Record(3, coldfire) << Record(4, Marker("report lines") + Stored("7015; 9")) << Record(5, coldfire);
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, "ARCHIVE:127.0.0.1:" + std::to_string(port) + " 20240326_100000;20240326_103000",
                             false, &text),
              1)
        << text;
    std::vector<std::string> lines;
    int32_t result = 1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string l = Read(b, sb, &result);
            if (!l.empty() && result == 1) lines.push_back(l);
            return result == 7;
        },
        60000));
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "7015; 1");
    const std::string coldfireLine = lines[1];
    EXPECT_EQ(coldfireLine.rfind("2900;", 0), 0u);
    EXPECT_EQ(lines[2], "2900;            10.00112500000;             2.50012500000");
    EXPECT_EQ(lines[3], coldfireLine);
    EXPECT_EQ(lines[4], "7015; 9");
    EXPECT_EQ(lines[5], coldfireLine);
    // No marker comes as a line of its own.
    for (const std::string& l : lines) EXPECT_EQ(l.find("Stored reports"), std::string::npos) << l;
}

} // namespace
