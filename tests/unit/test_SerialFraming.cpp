// Serial report framing of the report reader, driven through the real reader over a
// scripted device that stands for a counter on a serial line: the test feeds the
// counter's bytes and checks the reports and every byte the reader writes back
// (acknowledges, negative acknowledges, command bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "FrameEncoder.h"
#include "FramingStreams.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/App_Tools.h"
#include "devices/VQ_Report.h"
#include "platform/Clock.h"

using namespace vq;

using vqtest::Bytes;
using vqtest::Count32;
using vqtest::EncodeSerialReportFrame;
using vqtest::EncodeTransmitFrame;
using vqtest::LogCapture;
using vqtest::Pattern;
using vqtest::ScriptedDevice;
using vqtest::UsbReport;

namespace {

std::string Hex(std::string_view hex) {
    std::string s;
    for (char c : hex)
        if (c != ' ') s.push_back(c);
    return HexToStr(s);
}

struct Taken {
    TVQ_Result Result = VQ_No_Err;
    std::string Data;
    bool operator==(const Taken&) const = default;
};

void PrintTo(const Taken& t, std::ostream* os) {
    *os << "{" << ResultToStr(t.Result) << ", " << (t.Result == VQ_No_Err ? StrToHex(t.Data) : t.Data) << "}";
}

Taken Good(std::string report) { return {VQ_No_Err, std::move(report)}; }
Taken Bad(std::string text) { return {VQ_Err_BadFormat, std::move(text)}; }

const std::string CIllegalBE = "SerialGetReport: received illegal $BE";

std::string Frame(uint16_t id, std::string payload = Bytes({1, 2, 3}), uint8_t end = 0xBF) {
    return EncodeSerialReportFrame({.Id = id, .Payload = std::move(payload), .End = end});
}

struct Fixture {
    Fixture() {
        Device = std::make_shared<ScriptedDevice>(ScriptedDevice::Options{
            .LogIndex = Log.Index(), .Type = VQ_Serial, .Peer = ptColdfire, .DirectWrite = false});
        Reader = TVQ_ReportDevice::Create(Device);
    }
    // The counter echoes every byte the reader writes while a command is under way;
    // echo maps the byte written to the bytes sent back.
    void EchoCommands(std::function<std::string(uint8_t)> echo = {}) {
        Device->SetWriteHook([this, echo](std::string_view bytes) {
            if (Reader->ReadMode.load() != rxCommand) return;
            Device->Feed(echo ? echo(uint8_t(bytes[0])) : std::string(bytes));
        });
    }
    // A counter that echoes command bytes and sends the next of frames only when the last
    // one has been acknowledged.
    void CounterSends(std::vector<std::string> frames) {
        auto pending = std::make_shared<std::deque<std::string>>(frames.begin(), frames.end());
        Device->SetWriteHook([this, pending](std::string_view bytes) {
            const uint8_t b = uint8_t(bytes[0]);
            if (Reader->ReadMode.load() == rxCommand) {
                Device->Feed(bytes);
            } else if ((b == 0xBD || b == 0xBF) && !pending->empty()) {
                Device->Feed(pending->front());
                pending->pop_front();
            }
        });
        Device->Feed(pending->front());
        pending->pop_front();
    }
    uint32_t Buffered() { return Device->ReceiveBuffer().GetCount(); }
    Taken Read() {
        Taken t;
        t.Result = Reader->GetReport(t.Data);
        return t;
    }
    // Calls until one neither delivers anything, nor consumes a byte, nor writes one.
    std::vector<Taken> Drain() {
        std::vector<Taken> out;
        for (int guard = 0; guard < 100000; ++guard) {
            const uint32_t before = Buffered();
            const size_t written = Device->WrittenCount();
            Taken t = Read();
            const bool delivered = !t.Data.empty() || t.Result != VQ_No_Err;
            if (delivered) out.push_back(std::move(t));
            if (!delivered && Buffered() == before && Device->WrittenCount() == written) return out;
        }
        ADD_FAILURE() << "the framing never settled";
        return out;
    }
    std::vector<Taken> Replay(std::string_view stream) {
        EXPECT_TRUE(Device->Feed(stream));
        return Drain();
    }
    // Every byte the reader wrote, in order.
    std::string Writes() {
        std::string s;
        for (const std::string& w : Device->Written()) s += w;
        return s;
    }
    void Queue(std::string cmd) { ASSERT_EQ(Reader->SendCommand(cmd), VQ_No_Err); }
    // As if the last byte had come more than a second ago.
    void SilenceOver() { Reader->LastRxTime = vq::platform::MonotonicMs() - 1500; }

    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// ---- Golden streams: bytes in; reports, errors and the bytes written back out.

struct GoldenCase {
    const char* Name;
    std::string Stream;
    std::vector<Taken> Expected;
    std::string Writes;
};

std::vector<GoldenCase> GoldenCases() {
    const std::string next = Frame(0x0900, "next");
    const Taken nextTaken = Good(UsbReport(0x0900, "next"));
    return {
        {"good frames are acknowledged with their own end byte",
         Frame(0x0900) + Frame(0x0D00, "a", 0xBD),
         {Good(UsbReport(0x0900, Bytes({1, 2, 3}))), Good(UsbReport(0x0D00, "a"))},
         Hex("BF BD")},
        {"frame written out by hand", Hex("06 09 00 01 02 EE BF"), {Good(Hex("09 00 01 02"))}, Hex("BF")},
        {"escaped report and checksum bytes",
         Hex("09 7F 21 BC C0 BC C1 BC C2 BC C3 A3 BC C2 BD"),
         {Good(Hex("7F 21 BC BD BE BF A3"))},
         Hex("BD")},
        {"the length byte is escaped like the rest",
         Frame(0x7F21, Pattern(185)) + next,
         {Good(UsbReport(0x7F21, Pattern(185))), nextTaken},
         Hex("BF BF")},
        {"length byte 4: the report ID alone", Frame(0x7F21, ""), {Good(Hex("7F 21"))}, Hex("BF")},
        {"length byte 2 stands for 258",
         Frame(0x7F21, Pattern(254)),
         {Good(UsbReport(0x7F21, Pattern(254)))},
         Hex("BF")},
        {"length byte 3 stands for 259",
         Frame(0x7F21, Pattern(255)),
         {Good(UsbReport(0x7F21, Pattern(255)))},
         Hex("BF")},
        {"checksum error: negative acknowledge, no report",
         EncodeSerialReportFrame({.Id = 0x0900, .Payload = "x", .CheckSum = 0x11}) + next,
         {nextTaken},
         Hex("BE BF")},
        {"length error on 0xBD: negative acknowledge 0xBC",
         EncodeSerialReportFrame({.Id = 0x0900, .Payload = "x", .Length = 9, .End = 0xBD}) + next,
         {nextTaken},
         Hex("BC BF")},
        {"an end byte alone, equal to the last one, gets the last acknowledge again",
         next + "\xBF" + EncodeSerialReportFrame({.Id = 0x0900, .Payload = "x", .CheckSum = 0}) + "\xBF\xBF",
         {nextTaken},
         Hex("BF BF BE BE BE")},
        {"an end byte alone, different from the last one, gets the negative acknowledge",
         "\xBD" + next + "\xBD",
         {nextTaken},
         Hex("BC BF BC")},
        {"an illegal 0xBE is reported; the frame goes on around it",
         Hex("06 09 00 BE 01 02 EE BF"),
         {Bad(CIllegalBE), Good(Hex("09 00 01 02"))},
         Hex("BF")},
        {"garbage before a frame costs one negative acknowledge", Hex("11 22 33 BF") + next, {nextTaken}, Hex("BE BF")},
        {"more than 260 bytes without an end byte fail the length check",
         std::string(300, '\x11') + "\xBF" + next,
         {nextTaken},
         Hex("BE BF")},
        // Escape quirks: the counter never sends these, and the reader takes them as they
        // come.
        {"an escape before a byte outside C0..C3 still subtracts 4",
         Hex("06 09 00 BC 05 02 EE BF"),
         {Good(Hex("09 00 01 02"))},
         Hex("BF")},
        {"two escapes in a row subtract 4 once",
         Hex("06 09 00 BC BC C1 02 32 BF"),
         {Good(Hex("09 00 BD 02"))},
         Hex("BF")},
        {"an escape before a lone end byte carries over to the next frame's length byte",
         Hex("BC BF 0A 09 00 01 02 EE BF"),
         {Good(Hex("09 00 01 02"))},
         Hex("BE BF")},
    };
}

} // namespace

TEST(SerialFraming, GoldenStreams) {
    for (const GoldenCase& c : GoldenCases()) {
        Fixture f;
        EXPECT_EQ(f.Replay(c.Stream), c.Expected) << c.Name;
        EXPECT_EQ(StrToHex(f.Writes()), StrToHex(c.Writes)) << c.Name;
        EXPECT_EQ(f.Buffered(), 0u) << c.Name;
    }
}

TEST(SerialFraming, GoldenStreamsCutIntoRandomChunksGiveTheSameAnswers) {
    for (const GoldenCase& c : GoldenCases()) {
        for (unsigned seed = 1; seed <= 8; ++seed) {
            Fixture f;
            const std::vector<Taken> got = vqtest::FeedInRandomPieces(
                c.Stream, seed, [&](std::string_view piece) { return f.Device->Feed(piece); },
                [&] { return f.Drain(); });
            EXPECT_EQ(got, c.Expected) << c.Name << ", seed " << seed;
            EXPECT_EQ(StrToHex(f.Writes()), StrToHex(c.Writes)) << c.Name << ", seed " << seed;
        }
    }
}

TEST(SerialFraming, ErrorLinesAndByteTrace) {
    Fixture f;
    f.Replay(EncodeSerialReportFrame({.Id = 0x0900, .Payload = "x", .Length = 9, .End = 0xBD}));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].SerialGetReport LEN or CHK error: LenFound=5 LenClaimed=9 "
                               "ChkFound=0 ChkClaimed=118"));
    EXPECT_TRUE(f.Log.Contains("{LABC}"));
    f.Replay(Hex("06 09 00 BE"));
    EXPECT_TRUE(f.Log.Contains("### SerialGetReport: received illegal $BE"));
    f.Replay(Hex("01 02 EE BF") + "\xBF" + Frame(0x0900, "a", 0xBD));
    EXPECT_TRUE(f.Log.Contains("0102EEBF{LaBF}"));
    EXPECT_TRUE(f.Log.Contains("BF{lABF}"));
    EXPECT_TRUE(f.Log.Contains("{LaBD}"));
}

TEST(SerialFraming, TooLongAFrameIsLoggedOnce) {
    Fixture f;
    EXPECT_EQ(f.Replay(std::string(600, '\x11') + "\xBF"), std::vector<Taken>{});
    EXPECT_EQ(f.Log.CountOf(".SerialGetReport too many bytes received: "), 1u);
    EXPECT_TRUE(f.Log.Contains(".SerialGetReport too many bytes received: 261, maximal length: 260"));
    EXPECT_TRUE(f.Log.Contains("LenFound=600 LenClaimed=17"));
}

TEST(SerialFraming, AFloodWithoutEndBytesIsTakenInBoundedCalls) {
    Fixture f;
    ASSERT_TRUE(f.Device->Feed(std::string(10000, '\x11')));
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(f.Buffered(), 10000u - 4096u);
    EXPECT_EQ(f.Drain(), std::vector<Taken>{});
    EXPECT_EQ(f.Buffered(), 0u);
    EXPECT_EQ(f.Replay("\xBF" + Frame(0x0900)), (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
    EXPECT_EQ(StrToHex(f.Writes()), "BEBF");
}

// ---- The device's identity, report count and time

TEST(SerialFraming, VersionReportGoesToTheDevice) {
    const std::string text = "VERSION ZUB: 123US CF 2021-03-04 x / 210304.01 / 0012ABCD / 10.0.0.5 / User2";
    Fixture f;
    EXPECT_EQ(f.Replay(Frame(0x7001, text)), (std::vector<Taken>{Good(UsbReport(0x7001, text))}));
    TVQ_BaseDevice& d = *f.Device;
    EXPECT_EQ(d.FirmwareVersion(), 123);
    EXPECT_EQ(d.GetFPGAVersion(), "210304.01");
    EXPECT_EQ(d.GetSerialNumberValue(), 0x0012ABCD);
    EXPECT_EQ(d.GetCFUserID(), 2);

    // A second version report is taken as well; the "none" serial number keeps the known one.
    f.Replay(Frame(0x7001, "VERSION ZUB: 124US CF 2022-01-01 x / 220101.02 / 0FFFFFFF / a / b"));
    EXPECT_EQ(d.FirmwareVersion(), 124);
    EXPECT_EQ(d.GetFPGAVersion(), "220101.02");
    EXPECT_EQ(d.GetSerialNumberValue(), 0x0012ABCD);
}

TEST(SerialFraming, GoodReportsAreCountedAndKeepTheDeviceTime) {
    Fixture f;
    f.Replay(Frame(0x7016, Count32(36000)) + Frame(0x0900) + Frame(0x0900) +
             EncodeSerialReportFrame({.Id = 0x0900, .CheckSum = 0}));
    EXPECT_EQ(f.Device->ReceivedCount(), 3);
    EXPECT_EQ(f.Reader->DeviceMs(), 3601000);
}

// ---- Negative acknowledge, silence and repeat

TEST(SerialFraming, NegativeAcknowledgeMakesTheCounterRepeatItsFrame) {
    Fixture f;
    const std::string good = Frame(0x0900, "abc");
    // The counter repeats its frame on every negative acknowledge.
    f.Device->SetWriteHook([&](std::string_view b) {
        if (uint8_t(b[0]) == 0xBE) f.Device->Feed(good);
    });
    std::string broken = good;
    broken[3] = 'X'; // a byte changed on the line
    EXPECT_EQ(f.Replay(broken), (std::vector<Taken>{Good(UsbReport(0x0900, "abc"))}));
    EXPECT_EQ(StrToHex(f.Writes()), "BEBF");
}

TEST(SerialFraming, SilenceDropsThePartialFrameAndAsksForARepeatOncePerSecond) {
    Fixture f;
    const std::string good = Frame(0x0900, "abc");
    // The first call on a quiet line only starts the watch.
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_NE(f.Reader->LastRxTime, 0u);
    EXPECT_EQ(f.Writes(), "");

    // The frame's tail got lost on the line.
    f.Replay(good.substr(0, 4));
    EXPECT_EQ(f.Writes(), "");
    f.SilenceOver();
    f.Device->SetWriteHook([&](std::string_view b) {
        if (uint8_t(b[0]) == 0xBC) f.Device->Feed(good);
    });
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(StrToHex(f.Writes()), "BC");
    EXPECT_TRUE(f.Reader->SerialFrame.empty());
    EXPECT_TRUE(f.Log.Contains("<BC>"));
    // The repeated frame arrives whole and is not mixed with the dropped part.
    EXPECT_EQ(f.Drain(), (std::vector<Taken>{Good(UsbReport(0x0900, "abc"))}));
    EXPECT_EQ(StrToHex(f.Writes()), "BCBF");

    // Without a repeat: at most one 0xBC a second.
    f.Device->SetWriteHook({});
    f.SilenceOver();
    for (int i = 0; i < 5; ++i) f.Read();
    EXPECT_EQ(StrToHex(f.Writes()), "BCBFBC");
}

// ---- Commands: byte by byte with echo, held-back acknowledge

TEST(SerialFraming, CommandGoesOutByteByByteInPlaceOfTheAcknowledge) {
    const struct {
        std::string Cmd;
        bool BufferCleared;
    } cases[] = {
        {Bytes({0x22, 0x05, 0x07}), false},
        {Bytes({0x81}), true}, // the version command drops the device's buffered data
        {Bytes({0x85, 0x60}), false}, // 0x85 commands do not
        {Bytes({0x90, 0x01}), true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.Queue(c.Cmd);
        EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
        ASSERT_TRUE(f.Device->Feed(Frame(0x0900)));
        // The report comes with the call that sends the first command byte.
        EXPECT_EQ(f.Read(), Good(UsbReport(0x0900, Bytes({1, 2, 3})))) << StrToHex(c.Cmd);
        EXPECT_EQ(f.Writes(), c.Cmd.substr(0, 1));
        EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
        EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);

        f.EchoCommands();
        f.Device->Feed(c.Cmd.substr(0, 1)); // the echo of the first byte
        EXPECT_EQ(f.Read(), Good(""));
        EXPECT_EQ(StrToHex(f.Writes()), StrToHex(c.Cmd + "\xBF")) << "held-back acknowledge last";
        EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
        EXPECT_EQ(f.Reader->TakeCmdBufferCleared(), c.BufferCleared) << StrToHex(c.Cmd);
        EXPECT_EQ(f.Replay(Frame(0x0900, "b")), (std::vector<Taken>{Good(UsbReport(0x0900, "b"))}));
        EXPECT_EQ(StrToHex(f.Writes()), StrToHex(c.Cmd + "\xBF\xBF"));
    }
}

TEST(SerialFraming, CommandsQueuedTogetherGoOneAfterAnotherReport) {
    Fixture f;
    f.Queue(Bytes({0x22, 0x05}));
    f.Queue(Bytes({0x33}));
    f.CounterSends({Frame(0x0900, "a"), Frame(0x0900, "b"), Frame(0x0900, "c")});
    EXPECT_EQ(f.Drain(), (std::vector<Taken>{Good(UsbReport(0x0900, "a")), Good(UsbReport(0x0900, "b")),
                                             Good(UsbReport(0x0900, "c"))}));
    EXPECT_EQ(StrToHex(f.Writes()), "2205BF33BFBF");
}

TEST(SerialFraming, WrongEchoStartsTheCommandAgain) {
    Fixture f;
    f.Queue(Bytes({0x22, 0x05}));
    bool spoilt = false;
    // The first echo comes back wrong; the echo is only compared when it is complete.
    f.EchoCommands([&](uint8_t b) { return std::string(1, char(spoilt ? b : (spoilt = true, b + 1))); });
    EXPECT_EQ(f.Replay(Frame(0x0900)), (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
    EXPECT_EQ(StrToHex(f.Writes()), "22052205BF");
    EXPECT_TRUE(f.Log.Contains(" EchoErr->{22}"));
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
}

TEST(SerialFraming, StaleBytesBeforeTheEchoDoNotKeepTheCommandFromSettling) {
    // Noise on the line, or echoes of an earlier try, wait in front of the echoes. Were
    // each of them answered with a new try, every try's echo would meet the answer to the
    // byte before it and the exchange would flood the line for ever.
    for (const std::string& stale : {Hex("11"), Hex("11 12 13"), Pattern(40)}) {
        Fixture f;
        f.Queue(Bytes({0x22, 0x05}));
        f.Replay(Frame(0x0900));
        EXPECT_EQ(StrToHex(f.Writes()), "22");
        f.EchoCommands();
        ASSERT_TRUE(f.Device->Feed(stale + Hex("22")));
        for (int call = 0; call < 20 && f.Reader->ReadMode.load() == rxCommand; ++call) f.Read();
        EXPECT_EQ(f.Reader->ReadMode.load(), rxData) << StrToHex(stale);
        EXPECT_EQ(f.Buffered(), 0u);
        EXPECT_LE(f.Writes().size(), 8u) << StrToHex(f.Writes());
        EXPECT_EQ(StrToHex(f.Writes().substr(f.Writes().size() - 3)), "2205BF");
        EXPECT_TRUE(f.Log.Contains(" EchoErr->{22}"));
        EXPECT_EQ(f.Replay(Frame(0x0900, "b")), (std::vector<Taken>{Good(UsbReport(0x0900, "b"))}));
    }
}

TEST(SerialFraming, RepeatedEndByteDuringACommandIsIgnored) {
    Fixture f;
    f.Queue(Bytes({0x22, 0x05}));
    f.Replay(Frame(0x0900));
    EXPECT_EQ(StrToHex(f.Writes()), "22");
    // The counter sends its end byte again before the echo.
    f.Replay(Hex("BF 22"));
    EXPECT_EQ(StrToHex(f.Writes()), "2205");
    EXPECT_TRUE(f.Log.Contains("ProcessCommandSerial Ignore LastEOL [BF]"));
    f.Replay(Hex("05"));
    EXPECT_EQ(StrToHex(f.Writes()), "2205BF");
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
}

TEST(SerialFraming, EchoOfACommandByteEqualToTheLastEndByteIsDroppedTooAndTheCommandRestartsAfterASecond) {
    // Odd but kept: the echo filter cannot tell a repeated end byte from the echo of a
    // command byte of the same value, so such a command never completes by its echo.
    // A second without any byte starts the command again instead of waiting for ever.
    Fixture f;
    f.Queue(Bytes({0x85, 0xBF}));
    f.Replay(Frame(0x0900));
    f.Replay(Hex("85 BF"));
    EXPECT_EQ(StrToHex(f.Writes()), "85BF");
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    EXPECT_EQ(f.Reader->SerialEcho, Hex("85"));
    // Within the second: the reader waits for the echo.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(StrToHex(f.Writes()), "85BF");
    f.SilenceOver();
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(StrToHex(f.Writes()), "85BF85");
    EXPECT_TRUE(f.Reader->SerialEcho.empty());
    EXPECT_TRUE(f.Log.Contains(".ProcessCommandSerial no echo for 1 s -> {85}"));
}

TEST(SerialFraming, NoCommandUnderWayMeansBackToFrames) {
    {
        // Command mode set from outside, with no command under way: the call goes back
        // to frames instead of waiting for an echo that never comes.
        Fixture f;
        f.Reader->ReadMode = rxCommand;
        ASSERT_TRUE(f.Device->Feed(Frame(0x0900)));
        EXPECT_EQ(f.Read(), Good(""));
        EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
        EXPECT_EQ(f.Drain(), (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
        EXPECT_EQ(StrToHex(f.Writes()), "BF");
    }
    {
        // An empty command has no first byte to send: it is dropped and the frame is
        // acknowledged.
        Fixture f;
        f.Queue("");
        EXPECT_EQ(f.Replay(Frame(0x0900)).size(), 1u);
        EXPECT_EQ(StrToHex(f.Writes()), "BF");
        EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
        EXPECT_EQ(f.Reader->QueuedCommandCount(), 0);
        EXPECT_TRUE(f.Log.Contains(".SerialGetReport empty command dropped"));
    }
}

TEST(SerialFraming, CommandDelayHoldsTheCommandUntilReport7901) {
    Fixture f;
    f.EchoCommands();
    f.Device->SetDelayNextCmdMs(60000);
    f.Queue(Bytes({0x33}));
    EXPECT_EQ(f.Replay(Frame(0x0900)).size(), 1u);
    EXPECT_EQ(StrToHex(f.Writes()), "BF");
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 1);
    // Report 0x7901 ends the delay, so the command takes its acknowledge's place.
    EXPECT_EQ(f.Replay(Frame(0x7901, "x")).size(), 1u);
    EXPECT_EQ(StrToHex(f.Writes()), "BF33BF");
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].SerialGetReport 7901 -> reset cmd delay"));
}

// ---- Failures: closed port, failed writes

TEST(SerialFraming, ClosedPortAnswersWithItsErrorAndSendsNothing) {
    for (bool duringCommand : {false, true}) {
        Fixture f;
        if (duringCommand) {
            f.Queue(Bytes({0x22, 0x05}));
            f.Replay(Frame(0x0900));
        }
        const std::string before = f.Writes();
        f.Device->SetClosed(true, VQ_DeviceNotConnected, "gone");
        f.SilenceOver();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Read(), (Taken{VQ_DeviceNotConnected, "gone"})) << duringCommand;
        EXPECT_EQ(f.Writes(), before);
    }
}

TEST(SerialFraming, FailedWritesReturnTheWriteErrorWithTheDeviceText) {
    const struct {
        TVQ_Result DeviceError;
        TVQ_Result Result;
        std::string Text;
    } cases[] = {
        {VQ_System_Err, VQ_WriteError, "SerialWrite failed"},
        {VQ_Err_DataTransferInterrupted, VQ_Err_DataTransferInterrupted, "interrupted"},
        {VQ_No_Err, VQ_WriteError, "serial write failed"}, // the device gave no reason
    };
    for (const auto& c : cases) {
        for (int where = 0; where < 3; ++where) {
            Fixture f;
            std::string stream = Frame(0x0900);
            std::string line = ".SerialGetReport LastEOL=BF";
            if (where == 1) {
                stream = EncodeSerialReportFrame({.Id = 0x0900, .CheckSum = 0});
                line = ".SerialGetReport LastAckn BE";
            } else if (where == 2) {
                f.Queue(Bytes({0x22}));
                line = ".SerialGetReport Cmd[1] 22";
            }
            f.Device->FailWrites(true, c.DeviceError, c.Text);
            ASSERT_TRUE(f.Device->Feed(stream));
            EXPECT_EQ(f.Read(), (Taken{c.Result, c.Text})) << where;
            EXPECT_TRUE(f.Log.Contains("ERROR: TVQ_ReportDevice[0]" + line)) << where;
            EXPECT_EQ(f.Device->GetDeviceError(), VQ_No_Err) << "reported once";
        }
    }
}

// ---- Hand-over to the ESP framing

TEST(SerialFraming, AnEspPeerHandsOverToTheEspFraming) {
    const std::string frame =
        EncodeTransmitFrame({.Type = 'p', .Info = 0x7F21, .Payload = vqtest::PrefixedText("hello")});
    // What the ESP framing makes of the frame by itself.
    std::string expected;
    {
        ScriptedDevice::Options o;
        o.Type = VQ_CDC;
        o.Peer = ptESP;
        auto device = std::make_shared<ScriptedDevice>(o);
        auto reader = TVQ_ReportDevice::Create(device);
        ASSERT_TRUE(reader->GetReportFunction() == &TVQ_ReportDevice::GetESPReport);
        device->Feed(frame);
        reader->GetReport(expected);
    }
    ASSERT_FALSE(expected.empty());

    Fixture f;
    f.Device->SetPeerType(ptESP);
    ASSERT_TRUE(f.Device->Feed(frame));
    EXPECT_EQ(f.Read(), Good(expected));
    EXPECT_TRUE(f.Reader->GetReportFunction() == &TVQ_ReportDevice::GetESPReport);
    EXPECT_TRUE(f.Reader->ProcessCommandFunction() == &TVQ_ReportDevice::BaseProcessCommand);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].SerialGetReport umschalten auf ESP"));
    EXPECT_EQ(f.Writes(), "") << "no acknowledges to an ESP peer";
}
