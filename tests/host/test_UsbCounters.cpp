// USB CDC counters on an emulated USB bus, driven through the exports of the built
// library: enumeration, opening and closing, CDC blocks routed by user slot, commands,
// format errors, overflow and recordings. Without the emulation the program exits with 77.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveRoundTrip.h"
#include "EspStreamCases.h"
#include "FrameEncoder.h"
#include "HostLib.h"
#include "UsbCounterFrames.h"
#include "UsbEmulation.h"
#include "UsbHostFixture.h"

using namespace vqtest;

namespace {

constexpr uint8_t CIn = 0x82;
constexpr uint8_t CColdfireOut = 0x03;
constexpr uint8_t CEspOut = 0x02;

constexpr uint32_t CFlagMultiUSB = 0x20;
constexpr uint32_t CFlagToolsData = 0x02;

// Report lines of a source until count lines arrived or the deadline passed; results other
// than 1 are collected in results.
std::vector<std::string> Lines(HostLib& lib, int32_t id, size_t count, std::vector<int32_t>* results = nullptr,
                               int timeoutMs = 15000) {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
            char line[1024];
            const int32_t r = lib.Multi_GetReport(id, line);
            if (r != 1 && results) results->push_back(r);
            if (line[0]) lines.emplace_back(line);
            return lines.size() >= count;
        },
        timeoutMs);
    return lines;
}

class UsbCounters : public UsbHostTest {};

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

TEST_F(UsbCounters, EnumerationListsTheMakersCountersByName) {
    UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    UsbEmulation::Add(EspCdcRecord("00C0FFEE"));
    // A counter whose strings cannot be read is left out without an error.
    UsbEmulation::Add(EspCdcRecord("Mute", 0x303A, 0x4001)).SetStringsStall(true);
    char list[1024] = {};
    EXPECT_EQ(Lib.Multi_EnumerateDevices(list, 2), 0);
    EXPECT_STREQ(list, "Lab,USB: 00C0FFEE");
    // Serial ports only: the USB counters are not named.
    EXPECT_EQ(Lib.Multi_EnumerateDevices(list, 1), 0);
    EXPECT_EQ(std::string(list).find("Lab"), std::string::npos);
}

TEST_F(UsbCounters, ColdfireBlocksBecomeReportLinesAndCloseSendsStop) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(dev.WaitOut(CColdfireOut, 1));
    EXPECT_EQ(dev.Out(CColdfireOut)[0], Entry("\xBE"));
    dev.PushIn(CIn, Block(1, Stamp(1) + Stamp(2)));
    dev.PushIn(CIn, Block(1, Stamp(3)));
    EXPECT_EQ(Lines(Lib, id, 3), (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3)}));
    Lib.Multi_CloseConnection(id);
    const std::vector<std::string> out = dev.Out(CColdfireOut);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.back(), Entry(std::string("\x85\x60", 2)));
    // The device is free again: a new connection opens it.
    const int32_t again = Open("Lab");
    EXPECT_GE(again, 0);
}

TEST_F(UsbCounters, SecondColdfireConnectionNeedsTheSharedUseFlagThenSlotsRouteToFourSources) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t a = Open("Lab");
    ASSERT_GE(a, 0);
    std::string text;
    EXPECT_EQ(Open("Lab USERID=2", &text), -100) << "refused: the device is not shared";
    EXPECT_NE(text.find("USB device is already in use"), std::string::npos) << text;

    // The device announces shared use in its blocks.
    dev.PushIn(CIn, Block(1, Stamp(10), CFlagMultiUSB));
    ASSERT_EQ(Lines(Lib, a, 1), std::vector<std::string>{StampLine(10)});
    const int32_t b = Open("Lab USERID=2");
    const int32_t c = Open("Lab USERID=3");
    const int32_t d = Open("Lab USERID=4");
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    ASSERT_GE(d, 0);
    for (uint8_t slot = 4; slot >= 1; --slot) dev.PushIn(CIn, Block(slot, Stamp(100 * slot), CFlagMultiUSB));
    EXPECT_EQ(Lines(Lib, a, 1), std::vector<std::string>{StampLine(100)});
    EXPECT_EQ(Lines(Lib, b, 1), std::vector<std::string>{StampLine(200)});
    EXPECT_EQ(Lines(Lib, c, 1), std::vector<std::string>{StampLine(300)});
    EXPECT_EQ(Lines(Lib, d, 1), std::vector<std::string>{StampLine(400)});

    // A command of slot 3 goes out behind the selection of slot 3; the next one of the
    // same slot needs none.
    const size_t before = dev.Out(CColdfireOut).size();
    char cmd[] = "\x21";
    ASSERT_EQ(Lib.Multi_SendCommand(c, cmd, 1), 1);
    ASSERT_TRUE(dev.WaitOut(CColdfireOut, before + 2));
    ASSERT_EQ(Lib.Multi_SendCommand(c, cmd, 1), 1);
    ASSERT_TRUE(dev.WaitOut(CColdfireOut, before + 3));
    const std::vector<std::string> out = dev.Out(CColdfireOut);
    ASSERT_EQ(out.size(), before + 3);
    EXPECT_EQ(out[before], Entry("\x85\x2A"));
    EXPECT_EQ(out[before + 1], Entry("\x21"));
    EXPECT_EQ(out[before + 2], Entry("\x21"));

    // The owner leaves first; the others keep their slots.
    Lib.Multi_CloseConnection(a);
    dev.PushIn(CIn, Block(2, Stamp(201), CFlagMultiUSB));
    EXPECT_EQ(Lines(Lib, b, 1), std::vector<std::string>{StampLine(201)});
}

TEST_F(UsbCounters, MalformedHeadersAreReportedOnceAndReadingResynchronises) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    dev.PushIn(CIn, std::string(64, char(0x11))); // no header
    CdcBlock huge;
    huge.Size = 0x10000; // a body that cannot fit the read buffer
    huge.Payload = "x";
    huge.WithBody = false;
    huge.WritePtr = 0x100;
    dev.PushIn(CIn, EncodeCdcBlock(huge) + std::string(32, '\0'));
    dev.PushIn(CIn, std::string(20, char(0xBF))); // shorter than a header
    dev.PushIn(CIn, Block(1, Stamp(7)));
    const std::vector<std::string> lines = Lines(Lib, id, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 4), "7F21") << lines[0];
    EXPECT_NE(lines[0].find("Read error on USB"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], StampLine(7));
}

// A report that straddles two blocks with a broken packet between them: the read-error
// report goes where a report begins, never into the one still arriving.
TEST_F(UsbCounters, ReadErrorReportNeverSplitsAReportAcrossBlocks) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    const std::string eight = Stamp(8);
    const size_t half = eight.size() / 2;
    dev.PushIn(CIn, Block(1, Stamp(7) + eight.substr(0, half)));
    dev.PushIn(CIn, std::string(64, char(0x11))); // no header
    dev.PushIn(CIn, Block(1, eight.substr(half)));
    dev.PushIn(CIn, Block(1, Stamp(9)));
    const std::vector<std::string> lines = Lines(Lib, id, 4);
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    std::vector<std::string> stamps;
    size_t notices = 0;
    for (const std::string& l : lines) {
        if (l.rfind("7F21", 0) == 0) ++notices;
        else stamps.push_back(l);
    }
    EXPECT_EQ(notices, 1u) << testing::PrintToString(lines);
    EXPECT_EQ(stamps, (std::vector<std::string>{StampLine(7), StampLine(8), StampLine(9)}));
}

TEST_F(UsbCounters, BodyThatNeverArrivesIsDroppedAndTheNextBlockRead) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    // Header packet of a 256-byte body, then silence: the rest never comes.
    const std::string cut = Block(1, Stamp(1), 0, 256).substr(0, 64);
    dev.PushIn(CIn, cut);
    ASSERT_TRUE(WaitUntil([&] { return dev.PendingIn(CIn) == 0; }));
    // The thread gives the body up after its tolerated empty reads; a block pushed while
    // it still waits would count as body, so the next block follows the error report.
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitUntil(
        [&] {
            dev.PushIn(CIn, Block(1, Stamp(2)));
            char line[1024];
            for (int i = 0; i < 20; ++i) {
                Lib.Multi_GetReport(id, line);
                if (line[0]) lines.emplace_back(line);
            }
            return !lines.empty() && lines.back() == StampLine(2) &&
                   std::any_of(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("7F21", 0) == 0; });
        },
        20000));
}

TEST_F(UsbCounters, FullReceiveBufferIsClearedAndReportedAsOverflow) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    // More than the 1 MiB ring of stamps, never read meanwhile.
    std::string payload;
    for (int i = 0; i < 512 / 10; ++i) payload += Stamp(uint32_t(i));
    const std::string block = Block(1, payload, 0, 512);
    for (int i = 0; i < 2560; ++i) dev.PushIn(CIn, block); // 2560 * 510 bytes of payload
    // The emulation hands over about one packet per millisecond, far slower under the sanitizers.
    ASSERT_TRUE(WaitUntil([&] { return dev.PendingIn(CIn) == 0; }, 240000));
    // Once the host has read what is left, it hears that the buffer overflowed (7F23).
    bool overflow = false;
    WaitUntil(
        [&] {
            char line[1024];
            for (int i = 0; i < 1000 && !overflow; ++i) {
                EXPECT_EQ(Lib.Multi_GetReport(id, line), 1) << line;
                if (std::strncmp(line, "7F23", 4) == 0) overflow = true;
            }
            return overflow;
        },
        60000);
    EXPECT_TRUE(overflow);
}

TEST_F(UsbCounters, CloseWhileTheThreadReadsAStream) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    for (int round = 0; round < 3; ++round) {
        const int32_t id = Open("Lab");
        ASSERT_GE(id, 0);
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                if (dev.PendingIn(CIn) < 4096) dev.PushIn(CIn, Block(1, Stamp(n)));
                else std::this_thread::yield();
            }
        });
        EXPECT_EQ(Lines(Lib, id, 5).size(), 5u);
        Lib.Multi_CloseConnection(id);
        stop.store(true);
        pusher.join();
    }
}

namespace {

// Records through Multi_StartSaveBinaryData; returns the file's path.
std::string RecordTwoBlocks(HostLib& lib, EmulatedUsbDevice& dev, int32_t id, const TempDir& dir, const char* name,
                            const std::string& first, const std::string& second, std::vector<std::string>& live) {
    EXPECT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
    EXPECT_EQ(lib.Multi_StartSaveBinaryData(id, name), 1);
    dev.PushIn(CIn, first);
    dev.PushIn(CIn, second);
    live = Lines(lib, id, 3);
    EXPECT_EQ(lib.Multi_StopSaveBinaryData(id), 1);
    lib.Multi_CloseConnection(id);
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().string().find("VQ_BinaryData.bin") != std::string::npos) return e.path().string();
    return std::string();
}

} // namespace

TEST_F(UsbCounters, RawRecordingReplaysThroughTheFileDeviceToTheSameLines) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    TempDir dir;
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    std::vector<std::string> live;
    const std::string file =
        RecordTwoBlocks(Lib, dev, id, dir, "usb", Block(1, Stamp(1) + Stamp(2)), Block(1, Stamp(3)), live);
    ASSERT_EQ(live, (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3)}));
    ASSERT_FALSE(file.empty());
    const int32_t replay = Open(file);
    ASSERT_GE(replay, 0);
    EXPECT_EQ(Lines(Lib, replay, 3), live);
}

TEST_F(UsbCounters, RecordingNamedRawKeepsTheWholeBlocksAsReceived) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    TempDir dir;
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    const std::string first = Block(1, Stamp(1) + Stamp(2));
    const std::string second = Block(1, Stamp(3));
    std::vector<std::string> live;
    const std::string file = RecordTwoBlocks(Lib, dev, id, dir, "Raw", first, second, live);
    EXPECT_EQ(live.size(), 3u);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(ReadFile(file), first + second);
}

TEST_F(UsbCounters, ColdfireFramAccessHoldsTheNextCommandUntilTheDeviceAnswers) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    const int32_t id = Open("Lab");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(dev.WaitOut(CColdfireOut, 1));
    char fram[] = "\x02";
    ASSERT_EQ(Lib.Multi_SendCommand(id, fram, 1), 1);
    ASSERT_TRUE(dev.WaitOut(CColdfireOut, 2));
    EXPECT_EQ(dev.Out(CColdfireOut)[1], Entry("\x02"));
    // A Coldfire peer's delay after a memory access outlasts its 20 ms: the next command
    // waits for the device's 7901 answer, whatever else it sends meanwhile.
    char next[] = "\x21";
    ASSERT_EQ(Lib.Multi_SendCommand(id, next, 1), 1);
    dev.PushIn(CIn, Block(1, Stamp(1)));
    EXPECT_EQ(Lines(Lib, id, 1), std::vector<std::string>{StampLine(1)});
    for (int i = 0; i < 20; ++i) {
        char line[1024];
        Lib.Multi_GetReport(id, line);
    }
    EXPECT_EQ(dev.Out(CColdfireOut).size(), 2u);
    dev.PushIn(CIn, Block(1, EncodeUsbReportFrame(UsbFrame{.Id = 0x7901, .Payload = std::string(4, '\0')})));
    ASSERT_TRUE(WaitUntil([&] {
        char line[1024];
        Lib.Multi_GetReport(id, line);
        return dev.Out(CColdfireOut).size() >= 3;
    }));
    EXPECT_EQ(dev.Out(CColdfireOut)[2], Entry("\x21"));
}

TEST_F(UsbCounters, EspFramesGoToTheConnectionOfTheirUserSlot) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(EspCdcRecord("ESP1_Bench"));
    TempDir dir;
    const int32_t a = Open("Bench");
    ASSERT_GE(a, 0);
    // The opening command, then the hardware-feature request of the first connection.
    ASSERT_TRUE(dev.WaitOut(CEspOut, 2));
    EXPECT_EQ(dev.Out(CEspOut)[0], Entry("\xBE"));
    EXPECT_EQ(dev.Out(CEspOut)[1], Entry(std::string("\x85"
                                                     "Ei\x05",
                                                     4)));
    const int32_t b = Open("Bench USERID=2");
    ASSERT_GE(b, 0) << "an ESP counter is shared";
    ASSERT_TRUE(dev.WaitOut(CEspOut, 3));
    EXPECT_EQ(dev.Out(CEspOut)[2], Entry(std::string("\xBE\x01", 2)));
    ASSERT_EQ(Lib.Multi_SetOutputPath(b, dir.Str().c_str()), nullptr);
    ASSERT_EQ(Lib.Multi_StartSaveBinaryData(b, "esp"), 1);

    std::string forB;
    uint32_t ptr = 0;
    // Bytes before the first magic are skipped quietly.
    dev.PushIn(CIn, std::string("\x01\x02\x03", 3));
    for (int i = 0; i < 6; ++i) {
        const uint8_t user = uint8_t(1 + i % 2);
        const std::string frame = EncodeTransmitFrame(
            TransmitFrame{.BufferPtr = ptr, .UserID = user, .Payload = DoublesLE({1.0 + i, 2.0, 3.0})});
        ptr += 2 * (3 + 2);
        if (user == 2) forB += frame;
        dev.PushIn(CIn, frame);
    }
    ASSERT_TRUE(WaitUntil([&] { return dev.PendingIn(CIn) == 0; }));
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) file = e.path().string();
    // The thread records as it receives; stopped before the silent counter's thread gives up
    // (a counter that fell silent closes its connections).
    WaitUntil([&] { return ReadFile(file) == forB; });
    ASSERT_EQ(Lib.Multi_StopSaveBinaryData(b), 1);
    EXPECT_EQ(ReadFile(file), forB);
    Lines(Lib, a, 3, nullptr, 2000);
    Lines(Lib, b, 3, nullptr, 2000);
}

// ESP streams as the host reads them from a USB counter: junk of 0 to 40 bytes before
// frames (a started magic is kept, so junk costs only itself, also when it splits a
// magic across two reads), a stream that begins anywhere inside a frame, two-value frames
// (a multiple of 16 bytes), and debug frames between the data (written to the stream
// debug log, not stored). Every data frame arrives once and in order; the shared rows of
// cut frames lose only those (see EspStreamCases.h).
TEST_F(UsbCounters, EspStreamCases) {
    constexpr size_t CFrames = 12;
    for (const EspStreamCase& c : EspStreamCaseTable()) {
        SCOPED_TRACE(EspStreamCaseName(c));
        EmulatedUsbDevice& dev = UsbEmulation::Add(EspCdcRecord("ESP1_Bench"));
        const int32_t id = Open("Bench");
        ASSERT_GE(id, 0) << OpenText;
        ASSERT_TRUE(dev.WaitOut(CEspOut, 2));
        if (c.Debug) {
            ASSERT_EQ(Lib.Multi_DebugStream(id, 1, ("s" + std::to_string(id)).c_str()), nullptr);
        }
        const EspStream stream = BuildEspStream(c, CFrames, 2);
        const std::vector<std::string>& expected = stream.Lines;
        // Reads of 50 bytes: frame and magic boundaries fall anywhere.
        for (size_t at = 0; at < stream.Bytes.size(); at += 50) dev.PushIn(CIn, stream.Bytes.substr(at, 50));
        std::vector<std::string> lines;
        WaitUntil(
            [&] {
                char line[1024];
                Lib.Multi_GetReport(id, line);
                if (IsEspCaseLine(line)) lines.emplace_back(line);
                return lines.size() >= expected.size();
            },
            15000);
        EXPECT_EQ(lines, expected) << Log(id);
        if (c.Debug) {
            // The stream logs carry the time of their opening in their names.
            std::string debugLog;
            const std::string prefix = "VQ_StreamDbg_LOG_s" + std::to_string(id) + "_";
            for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
                if (e.path().filename().string().rfind(prefix, 0) == 0) debugLog = e.path().string();
            EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadFile(debugLog), "Magic: ZUB2 Type: 0x7E") == 4; }, 5000))
                << ReadFile(debugLog);
        }
        Lib.Multi_CloseConnection(id);
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbCounters, ToolModeWorksOnTheCallingThreadAndStandsAlone) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    UsbEmulation::Add(ColdfireCdcRecord("77_Other"));
    const int32_t id = Lib.CreateMultiSource();
    char conn[1024] = "Lab";
    ASSERT_EQ(Lib.Multi_OpenConnectionTool(id, conn, 1), 1) << conn;
    // Written on the calling thread: there when the export returns.
    ASSERT_EQ(dev.Out(CColdfireOut).size(), 1u);
    EXPECT_EQ(dev.Out(CColdfireOut)[0], Entry("\x85\x10"));

    // A tools command, its answer read by the host's own calls.
    char cmd[] = "\x85\x39\x00\x00\x00\x10";
    ASSERT_EQ(Lib.Multi_SendCommand(id, cmd, 6), 1);
    ASSERT_EQ(dev.Out(CColdfireOut).size(), 2u);
    dev.PushIn(CIn, Block(1, "ABC", CFlagToolsData));
    std::string tools;
    ASSERT_TRUE(WaitUntil([&] {
        char line[1024];
        Lib.Multi_GetReport(id, line);
        char data[1024];
        Lib.Multi_GetToolsData(id, data);
        tools += data;
        return !tools.empty();
    }));
    EXPECT_EQ(tools, "414243");

    // While a USB thread exists no other tool-mode connection opens.
    const int32_t other = Lib.CreateMultiSource();
    char otherConn[1024] = "Other";
    EXPECT_EQ(Lib.Multi_OpenConnectionTool(other, otherConn, 1), 0);
    EXPECT_NE(std::string(otherConn).find("No other USB connection allowed"), std::string::npos) << otherConn;
}

TEST_F(UsbCounters, OpeningCommandThatCannotBeWrittenLeavesNothingAttached) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("1A2B_Lab"));
    dev.SetOutAccepting(CColdfireOut, false);
    const int32_t id = Lib.CreateMultiSource();
    char conn[1024] = "Lab";
    EXPECT_NE(Lib.Multi_OpenConnectionTool(id, conn, 1), 1);
    EXPECT_STREQ(conn, "Can not write to device");
    // No thread stayed behind: a tool-mode opening (refused while any USB thread exists)
    // succeeds once the device takes data again.
    dev.SetOutAccepting(CColdfireOut, true);
    char again[1024] = "Lab";
    EXPECT_EQ(Lib.Multi_OpenConnectionTool(id, again, 1), 1) << again;
}

// What a USB counter delivered comes back through the archive: the source's archive is on
// while it is read, then a source of a second library instance reads the span through
// "ARCHIVE:", and every line of an ID the archive keeps comes back as it was delivered. A
// Coldfire counter's reports, and an ESP counter's (which the archive gave back decoded as
// a Coldfire counter's until its records said how they decode).
enum class UsbPeer { Coldfire, Esp };

class UsbCountersArchive : public UsbHostTest, public ::testing::WithParamInterface<UsbPeer> {};

TEST_P(UsbCountersArchive, WhatTheCounterDeliveredComesBackThroughTheArchive) {
    const bool esp = GetParam() == UsbPeer::Esp;
    EmulatedUsbDevice& dev = UsbEmulation::Add(esp ? EspCdcRecord("ESP1_Bench") : ColdfireCdcRecord("1A2B_Lab"));
    HostLib reader{VQ_LIB_CDECL_PATH};
    ASSERT_TRUE(reader.Loaded()) << reader.Error();
    const int32_t rid = reader.CreateMultiSource();
    ASSERT_EQ(reader.Multi_SetOutputPath(rid, Dir.Str().c_str()), nullptr);
    // The source is made with its archive on and its server running before it opens.
    const int32_t id = Lib.CreateMultiSource();
    ASSERT_EQ(Lib.Multi_SetOutputPath(id, Dir.Str().c_str()), nullptr);
    char archive[1024];
    std::snprintf(archive, sizeof archive, "%s/archive/", Dir.Str().c_str());
    ASSERT_EQ(Lib.Multi_SetupArchive(id, archive), 1);
    ASSERT_EQ(Lib.Multi_EnableArchive(id, 1), 1);
    uint16_t port = 0;
    ASSERT_EQ(Lib.Multi_StartTcpServer(id, &port), 1);
    const std::time_t from = std::time(nullptr);
    ASSERT_EQ(OpenConnection(Lib, id, esp ? "Bench" : "Lab", false, &OpenText), 1) << OpenText;
    constexpr int CSeconds = 6;
    if (esp) {
        ASSERT_TRUE(dev.WaitOut(CEspOut, 2)); // the opening command and the feature request
        uint32_t ptr = 0;
        auto frame = [&](TransmitFrame f) {
            f.BufferPtr = ptr;
            ptr += 2 * (uint32_t((f.Payload.size() + 7) / 8) + 2);
            return EncodeTransmitFrame(f);
        };
        const std::string version = "HF1 / 1234ABCD 2 / FW: A-1.14 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";
        std::string stream = frame({.Type = 'p', .Info = 0x7001, .Payload = PrefixedText(version)});
        for (int k = 0; k < CSeconds; ++k) {
            const uint16_t t = uint16_t(k * 1000 + 999);
            stream += frame({.Type = 0x29, .Info = t, .Payload = DoublesLE({10001.125 + k, 2500.125 - k})});
        }
        dev.PushIn(CIn, stream);
    } else {
        ASSERT_TRUE(dev.WaitOut(CColdfireOut, 1));
        std::string frames;
        for (int k = 1; k <= CSeconds; ++k)
            frames += Stamp(uint32_t(k)) +
                      EncodeUsbReportFrame({.Id = 0x2900, .Payload = std::string("\x10\0\0\0\0\0", 6) + char(k)});
        dev.PushIn(CIn, Block(1, frames));
    }
    std::vector<std::string> live;
    size_t data = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            int32_t result = 0;
            const std::string l = vqtest::archive::ReadLine(Lib, id, &result);
            if (!l.empty() && result == 1) {
                live.push_back(l);
                data += l.rfind("2900", 0) == 0;
            }
            return data >= size_t(CSeconds);
        },
        60000))
        << ::testing::PrintToString(live);
    const std::vector<std::string> expected = vqtest::archive::Kept(live);
    std::vector<std::string> back;
    ASSERT_NO_FATAL_FAILURE(vqtest::archive::ReadBack(Lib, id, port, reader, rid, from, back));
    EXPECT_EQ(back, expected);
    reader.Multi_CloseConnection(rid);
    Lib.Multi_StopTcpServer(id);
}

INSTANTIATE_TEST_SUITE_P(Peers, UsbCountersArchive, ::testing::Values(UsbPeer::Coldfire, UsbPeer::Esp),
                         [](const auto& info) { return std::string(info.param == UsbPeer::Esp ? "Esp" : "Coldfire"); });

int main(int argc, char** argv) { return RunUsbHostTests(argc, argv); }
