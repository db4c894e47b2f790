// USB report framing of the report reader, driven through the real reader over a
// scripted device (and once over a binary recording replayed by the file device). The
// byte streams come from the test's own frame encoder or are written out by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "Bytes.h"
#include "FrameEncoder.h"
#include "FramingStreams.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/App_Tools.h"
#include "devices/VQ_FileDevices.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::tAllocs;
using vqtest::tCountAllocs;

using vqtest::Bytes;
using vqtest::Count32;
using vqtest::EncodeUsbReportFrame;
using vqtest::LogCapture;
using vqtest::Pattern;
using vqtest::ScriptedDevice;
using vqtest::UsbFrame;
using vqtest::UsbReport;

namespace {

// Reference to the helper that turns spaced hex text such as "00 06 BF" into raw bytes. The golden
// cases and error tests use it to write frames out by hand.
constexpr auto& Hex = vqtest::FromHex;

std::string Cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) s += p;
    return s;
}

// What one framing call gave: result, data, and the device time right after it.
struct Taken {
    // The result of the framing call. With VQ_Err_BadFormat, Data holds the error text instead of
    // a report.
    TVQ_Result Result = VQ_No_Err;
    std::string Data;
    // Device time in milliseconds, read from the reader after the call. It stays -1 until a time
    // stamp frame has set it, which is why the golden cases without one expect -1.
    int64_t DeviceMs = -1;
    // All three fields are compared, so a case fails on a wrong device time as well as on wrong
    // data.
    bool operator==(const Taken&) const = default;
};

// Lets gtest print a Taken. Data is shown as hex for good results, because reports are binary, and
// as plain text for errors, because there it is the message.
void PrintTo(const Taken& t, std::ostream* os) {
    *os << "{" << ResultToStr(t.Result) << ", " << (t.Result == VQ_No_Err ? StrToHex(t.Data) : t.Data) << ", "
        << t.DeviceMs << "}";
}

// An expected good result; ms defaults to -1, the device time before any time stamp.
Taken Good(std::string report, int64_t ms = -1) { return {VQ_No_Err, std::move(report), ms}; }
Taken Bad(std::string text, int64_t ms = -1) { return {VQ_Err_BadFormat, std::move(text), ms}; }

// Texts that GetReport hands back in Data together with VQ_Err_BadFormat for each kind of framing
// fault.
const std::string CChecksumError = "GetReport: CheckSum error";
const std::string CIllegalBE = "GetReport: received illegal $BE";
const std::string CInnerEnd = "GetReport: unexpected end character received";

// Device is a template parameter so that a test can swap in a ScriptedDevice subclass, such as
// RefillingDevice, and still reach its extra members through Device_.
template <class Device = ScriptedDevice> struct UsbFixture {
    // ignoreFirstFormatError sets the reader's grace flag, under which the first format error is
    // dropped silently. With directWrite false, commands are queued and go out between reports
    // instead of at once.
    explicit UsbFixture(bool ignoreFirstFormatError = false, bool directWrite = true) {
        Device_ = std::make_shared<Device>(ScriptedDevice::Options{
            .LogIndex = Log.Index(), .Type = VQ_CDC, .Peer = ptColdfire, .DirectWrite = directWrite});
        Reader = TVQ_ReportDevice::Create(Device_);
        Reader->IgnoreNextFormatError = ignoreFirstFormatError;
    }
    // Bytes still waiting in the device's receive ring. Drain and the tests use it to see whether
    // a call consumed anything.
    uint32_t Buffered() { return Device_->ReceiveBuffer().GetCount(); }
    Taken Read() {
        Taken t;
        t.Result = Reader->GetReport(t.Data);
        t.DeviceMs = Reader->DeviceMs();
        return t;
    }
    // Framing calls until one neither delivers anything nor consumes a byte; returns
    // what the calls delivered (reports and errors).
    std::vector<Taken> Drain() {
        std::vector<Taken> out;
        for (int guard = 0; guard < 1000000; ++guard) {
            const uint32_t before = Buffered();
            Taken t = Read();
            // A call counts as delivering when it returned a report or any non-OK result. An empty
            // OK result means nothing was complete.
            const bool delivered = !t.Data.empty() || t.Result != VQ_No_Err;
            if (delivered) out.push_back(std::move(t));
            // Stops only when a call neither delivered nor consumed. A call that just skipped
            // bytes, for example past a dropped frame, is therefore followed by another call.
            if (!delivered && Buffered() == before) return out;
        }
        // The guard bounds a reader that keeps consuming or erroring forever. Without it such a
        // fault would hang the test instead of failing it.
        ADD_FAILURE() << "the framing never settled";
        return out;
    }
    // Feed fails the test if the device refuses the bytes. The drained results are returned even
    // then.
    std::vector<Taken> Replay(std::string_view stream) {
        EXPECT_TRUE(Device_->Feed(stream));
        return Drain();
    }

    LogCapture Log;
    std::shared_ptr<Device> Device_;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};
using Fixture = UsbFixture<>;

// A frame of the part of the reader's contract that does not care about the content.
std::string Meas(uint16_t id = 0x0900, std::string payload = Bytes({1, 2, 3})) {
    // The default payload {1, 2, 3} gives a 5-byte report: 2 ID bytes plus the payload.
    return EncodeUsbReportFrame({.Id = id, .Payload = std::move(payload)});
}

// ---- Golden streams: bytes in, reports, errors and device times out.

struct GoldenCase {
    // Printed with every failed expectation so that the failing case can be found.
    const char* Name;
    std::string Stream;
    std::vector<Taken> Expected;
};

std::vector<GoldenCase> GoldenCases() {
    // A good frame placed after a broken one. Getting it back shows the reader found the start of
    // the next frame again.
    const std::string next = Meas(0x0900, "next");
    const Taken nextTaken = Good(UsbReport(0x0900, "next"));
    // The length of a frame is payload plus 4, here 6, and the checksum makes the sum 0: 6 + 0x09
    // + 0x00 + 1 + 2 = 18, so the byte is uint8_t(-18) = 0xEE. Adding 0x80 gives 0x6E, which is
    // wrong only in the top bit.
    const uint8_t sum0900 = uint8_t(-(6 + 0x09 + 0x00 + 1 + 2)); // checksum of Meas(0x0900, {1, 2})
    // Each case lists every result of draining the whole stream. The chunking test below replays
    // the same cases piece by piece and expects the same list.
    return {
        {"escaped 0xBE in the payload, as the counter sends it",
         Hex("01 06 12 34 BC C2 01 F5 BF"),
         {Good(Hex("12 34 BE 01"))}},
        {"escaped checksum byte", Hex("01 06 7F 21 41 5C BC C1 BF"), {Good(Hex("7F 21 41 5C"))}},
        {"an escape byte behind an escape byte takes its place",
         Hex("02 06 12 34 BC BC C2 01 F5 BF"),
         {Good(Hex("12 34 BE 01"))}},
        {"all four escaped values",
         Meas(0x7F21, Bytes({0xBC, 0xBD, 0xBE, 0xBF, 0x41})),
         {Good(UsbReport(0x7F21, Bytes({0xBC, 0xBD, 0xBE, 0xBF, 0x41})))}},
        {"end byte 0xBD ends a frame too",
         EncodeUsbReportFrame({.Id = 0x0900, .Payload = "a", .End = 0xBD}) + next,
         {Good(UsbReport(0x0900, "a")), nextTaken}},
        {"length byte 1 stands for 257", Meas(0x7F21, Pattern(253)), {Good(UsbReport(0x7F21, Pattern(253)))}},
        {"length byte 0 stands for 256", Meas(0x7F21, Pattern(252)), {Good(UsbReport(0x7F21, Pattern(252)))}},
        {"length byte 0xBC is taken as sent",
         Meas(0x7F21, Pattern(184)) + next,
         {Good(UsbReport(0x7F21, Pattern(184))), nextTaken}},
        {"lost-data IDs need only the low 7 bits of the sum at 0",
         EncodeUsbReportFrame({.Id = 0x8900, .Payload = Bytes({1, 2})}) +
             EncodeUsbReportFrame(
                 {.Id = 0x8900, .Payload = Bytes({1, 2}), .CheckSum = uint8_t(-(6 + 0x89 + 3) + 0x80)}),
         {Good(UsbReport(0x8900, Bytes({1, 2}))), Good(UsbReport(0x8900, Bytes({1, 2})))}},
        {"other IDs need the full sum at 0",
         EncodeUsbReportFrame({.Id = 0x0900, .Payload = Bytes({1, 2}), .CheckSum = uint8_t(sum0900 + 0x80)}) + next,
         {Bad(CChecksumError), nextTaken}},
        {"a checksum error drops everything up to the next end byte",
         EncodeUsbReportFrame({.Id = 0x0900, .Payload = "x", .CheckSum = 0x00, .End = std::nullopt}) +
             Hex("11 22 00 05") + "\xBF" + next,
         {Bad(CChecksumError), nextTaken}},
        {"an unescaped 0xBE is illegal; the rest of its frame is dropped",
         Hex("00 06 09 00 BE 01 40 BF") + next,
         {Bad(CIllegalBE), nextTaken}},
        {"an end byte inside the block ends that frame",
         EncodeUsbReportFrame({.Id = 0x0900, .Payload = "ab", .Length = 6 + 3}) + next,
         {Bad(CInnerEnd), nextTaken}},
        {"a frame shorter than its ID is a checksum error, whatever its sum",
         Hex("00 04 BC C0 40 BF") + next,
         {Bad(CChecksumError), nextTaken}},
        {"a block ending in an escape byte is a checksum error",
         Hex("00 04 12 34 BC BF") + next,
         {Bad(CChecksumError), nextTaken}},
        {"a frame without its end byte is still taken; the next frame follows",
         EncodeUsbReportFrame({.Id = 0x0900, .Payload = "a", .End = std::nullopt}) + next,
         {Good(UsbReport(0x0900, "a")), nextTaken}},
        {"time stamps set the device time, measurements advance it",
         Cat({Meas(0x7016, Count32(36000)), Meas(0x0900), Meas(0x0900), Meas(0x0900), Meas(0x7F21, "msg"),
              Meas(0x7015, Count32(5)), Meas(0x8900), Meas(0x0500), Meas(0x0902)}),
         {Good(UsbReport(0x7016, Count32(36000)), 3600000), Good(UsbReport(0x0900, Bytes({1, 2, 3})), 3600000),
          Good(UsbReport(0x0900, Bytes({1, 2, 3})), 3601000), Good(UsbReport(0x0900, Bytes({1, 2, 3})), 3602000),
          Good(UsbReport(0x7F21, "msg"), 3602000), Good(UsbReport(0x7015, Count32(5)), 5000),
          Good(UsbReport(0x8900, Bytes({1, 2, 3})), 5000), Good(UsbReport(0x0500, Bytes({1, 2, 3})), 5050),
          // Gate 9 with bit 1 is index 22: no table entry, the time stays.
          Good(UsbReport(0x0902, Bytes({1, 2, 3})), 5050)}},
        {"a time stamp too short for its count leaves the time",
         Meas(0x7016, Count32(10)) + Meas(0x7016, Bytes({0, 0, 1})) + Meas(0x0900) + Meas(0x0900),
         {Good(UsbReport(0x7016, Count32(10)), 1000), Good(UsbReport(0x7016, Bytes({0, 0, 1})), 1000),
          Good(UsbReport(0x0900, Bytes({1, 2, 3})), 1000), Good(UsbReport(0x0900, Bytes({1, 2, 3})), 2000)}},
    };
}

} // namespace

// Each case gets a fresh fixture, so no reader state carries over between cases. A non-empty ring
// afterwards would mean bytes were left unread.
TEST(UsbFraming, GoldenStreams) {
    for (const GoldenCase& c : GoldenCases()) {
        Fixture f;
        EXPECT_EQ(f.Replay(c.Stream), c.Expected) << c.Name;
        EXPECT_EQ(f.Buffered(), 0u) << c.Name;
    }
}

// Seeds 1 to 8 give eight different cuttings of each golden stream. A frame split across feeds
// must give the same reports, errors and device times as the whole stream.
TEST(UsbFraming, GoldenStreamsCutIntoRandomChunksGiveTheSameReports) {
    for (const GoldenCase& c : GoldenCases()) {
        for (unsigned seed = 1; seed <= 8; ++seed) {
            Fixture f;
            const std::vector<Taken> got = vqtest::FeedInRandomPieces(
                c.Stream, seed, [&](std::string_view piece) { return f.Device_->Feed(piece); },
                [&] { return f.Drain(); });
            EXPECT_EQ(got, c.Expected) << c.Name << ", seed " << seed;
        }
    }
}

// Checks the log lines written for a checksum error, an unescaped 0xBE and an end byte inside the
// block, all on one reader in that order.
TEST(UsbFraming, ErrorTextsAndLogLines) {
    Fixture f;
    f.Replay(EncodeUsbReportFrame({.Id = 0x0900, .Payload = Bytes({1, 2}), .CheckSum = 0x11}));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.CHK error: Len=6 ChkFound="));
    EXPECT_TRUE(f.Log.Contains(" ChkClaimed=11"));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.missingBF \374berlesen (0): "));
    f.Replay(Hex("00 06 09 00 BE 01 40 BF"));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.unerlaubtes $BE empfangen ! ####"));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.missingBF \374berlesen (2): 0140"));
    f.Replay(EncodeUsbReportFrame({.Id = 0x0900, .Payload = "ab", .Length = 9}) + Meas());
    EXPECT_TRUE(
        f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############"));
}

// After the checksum error, the reader drops the 10000 filler bytes while looking for an end byte.
// It never takes more than 4096 per call: 4096, 4096 and then 1808, which adds up to 10000.
TEST(UsbFraming, LongRunWithoutEndByteIsDroppedInBoundedSteps) {
    Fixture f;
    const std::string bad = EncodeUsbReportFrame({.Id = 0x0900, .Payload = "b", .CheckSum = 0, .End = std::nullopt});
    // The frame has checksum 0 and no end byte, so the filler run follows it directly. The 0xBF
    // ends the run, and the good frame after it must still be read.
    ASSERT_TRUE(f.Device_->Feed(bad + std::string(10000, '\x11') + "\xBF" + Meas()));
    EXPECT_EQ(f.Read(), Bad(CChecksumError));
    const uint32_t before = f.Buffered();
    EXPECT_EQ(f.Read(), Good(""));
    // The first skipping step takes exactly the 4096-byte limit and returns nothing.
    EXPECT_EQ(before - f.Buffered(), 4096u);
    // Still set between steps, so the next call goes on skipping instead of reading the filler as
    // a frame.
    EXPECT_TRUE(f.Reader->missingBF);
    EXPECT_EQ(f.Drain(), (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
    // Two full steps of 4096 bytes and then the last 1808 bytes.
    EXPECT_EQ(f.Log.CountOf(".USBGetReport.missingBF \374berlesen (4096): "), 2u);
    EXPECT_TRUE(f.Log.Contains(".USBGetReport.missingBF \374berlesen (1808): "));
}

TEST(UsbFraming, StreamStartingInsideAFrameGivesOneSilentErrorThenFrames) {
    // A fresh USB reader expects to start inside a frame: the first format error is
    // dropped without a word to the host.
    Fixture f(/*ignoreFirstFormatError=*/true);
    // These three bytes stand in for the end of a frame that was already under way. Under the
    // grace, this fragment's format error yields no result at all.
    const std::string tail = Hex("03 22 BF"); // the end of a frame sent before the reader started
    const std::string bad = EncodeUsbReportFrame({.Id = 0x0900, .Payload = "b", .CheckSum = 0x00});
    const auto got = f.Replay(tail + Meas(0x0900, Pattern(40)) + bad + Meas(0x0900, "c"));
    EXPECT_EQ(got, (std::vector<Taken>{Good(UsbReport(0x0900, Pattern(40))), Bad(CChecksumError),
                                       Good(UsbReport(0x0900, "c"))}));
    // The dropped error is still logged, exactly once.
    EXPECT_EQ(f.Log.CountOf(".USBGetReport.IgnoreNextFormatError"), 1u);
    // The good frame after the fragment ends the grace, which is why the later checksum error is
    // reported.
    EXPECT_FALSE(f.Reader->IgnoreNextFormatError.load());
}

TEST(UsbFraming, FirstGoodFrameEndsTheGraceForFormatErrors) {
    Fixture f(/*ignoreFirstFormatError=*/true);
    const std::string bad = EncodeUsbReportFrame({.Id = 0x0900, .Payload = "b", .CheckSum = 0x00});
    EXPECT_EQ(f.Replay(Meas() + bad),
              (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3}))), Bad(CChecksumError)}));
}

TEST(UsbFraming, AnIllegalBEIsReportedEvenDuringTheGrace) {
    Fixture f(/*ignoreFirstFormatError=*/true);
    // An illegal 0xBE is returned at once and does not use up the grace: the flag is still set
    // afterwards.
    EXPECT_EQ(f.Replay(Hex("00 06 09 00 BE 01 40 BF")), (std::vector<Taken>{Bad(CIllegalBE)}));
    EXPECT_TRUE(f.Reader->IgnoreNextFormatError.load());
}

// A receive-buffer overflow means bytes were lost. The reader then treats the stream like a fresh
// one, so the next format error is dropped silently again.
TEST(UsbFraming, OverflowStartsANewGrace) {
    Fixture f;
    f.Device_->SetDeviceError(VQ_Err_ReceiveBufferOverflow, "overflow");
    // The device error comes first and is reported once ...
    EXPECT_EQ(f.Drain(), (std::vector<Taken>{{VQ_Err_ReceiveBufferOverflow, "overflow", -1}}));
    // ... then the stream is taken to start inside a frame again.
    const std::string bad = EncodeUsbReportFrame({.Id = 0x0900, .Payload = "b", .CheckSum = 0x00});
    EXPECT_EQ(f.Replay(bad + Meas()), (std::vector<Taken>{Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
}

TEST(UsbFraming, IncompleteFrameWaitsAndConsumesNothing) {
    const std::string frame = Meas(0x7F21, Pattern(30));
    // The cut points are 1 byte, 2 bytes, and all but the last 2 bytes. Each case checks that a
    // partial frame gives an empty OK result, leaves all n bytes in the ring, and becomes one
    // report once the rest arrives.
    for (size_t n : {size_t(1), size_t(2), frame.size() - 2}) {
        Fixture g;
        ASSERT_TRUE(g.Device_->Feed(std::string_view(frame).substr(0, n)));
        const Taken t = g.Read();
        EXPECT_EQ(t, Good(""));
        EXPECT_EQ(g.Buffered(), n);
        ASSERT_TRUE(g.Device_->Feed(std::string_view(frame).substr(n)));
        EXPECT_EQ(g.Drain(), (std::vector<Taken>{Good(UsbReport(0x7F21, Pattern(30)))}));
    }
}

TEST(UsbFraming, EndByteArrivingAfterItsFrameIsDroppedByTheNextCall) {
    Fixture f;
    // ReportLog is on so that the reader writes its ignoreNextBF log line.
    f.Reader->ReportLog = true;
    EXPECT_EQ(f.Replay(EncodeUsbReportFrame({.Id = 0x0900, .Payload = "a", .End = std::nullopt})),
              (std::vector<Taken>{Good(UsbReport(0x0900, "a"))}));
    // A frame taken without its end byte makes the reader expect a late 0xBF at the start of the
    // next call.
    EXPECT_TRUE(f.Reader->ignoreNextBF);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.ignoreNextBF\n") ||
                f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.ignoreNextBF\r\n"));
    // The late 0xBF is dropped and the frame after it is read normally. No log line says a byte
    // was kept.
    EXPECT_EQ(f.Replay("\xBF" + Meas(0x0900, "b")), (std::vector<Taken>{Good(UsbReport(0x0900, "b"))}));
    EXPECT_FALSE(f.Reader->ignoreNextBF);
    EXPECT_FALSE(f.Log.Contains("NICHT"));

    // Not an end byte: it stays and starts the next frame.
    f.Replay(EncodeUsbReportFrame({.Id = 0x0900, .Payload = "c", .End = std::nullopt}));
    // Here the next byte is not 0xBF. It stays in the ring as the first byte of this frame, and
    // the kept byte is logged with its hex value.
    EXPECT_EQ(f.Replay(Meas(0x0900, "d")), (std::vector<Taken>{Good(UsbReport(0x0900, "d"))}));
    EXPECT_TRUE(f.Log.Contains(".USBGetReport.ignoreNextBF: NICHT \374berlesen=00"));
}

TEST(UsbFraming, ByteAfterAFrameThatIsNoEndByteIsLoggedAndKept) {
    Fixture f;
    EXPECT_EQ(f.Replay(EncodeUsbReportFrame({.Id = 0x0900, .Payload = "a", .End = std::nullopt}) + Meas()),
              (std::vector<Taken>{Good(UsbReport(0x0900, "a")), Good(UsbReport(0x0900, Bytes({1, 2, 3})))}));
    // The same keeping happens within one drain: the frame's missing end byte does not cost the
    // next frame.
    EXPECT_TRUE(f.Log.Contains(".USBGetReport n\344chstes Zeichen kein BF: 00"));
}

TEST(UsbFraming, ReportLogShowsTheFrameWithItsEndByte) {
    Fixture f;
    f.Reader->ReportLog = true;
    const std::string frame = Meas(0x0900, "a");
    f.Replay(frame);
    // The logged hex of the frame includes its end byte.
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0]               " + UsbFrameToHex(frame)));
}

TEST(UsbFraming, DeviceErrorWhileBytesAreMissing) {
    Fixture f;
    // The device reports closed with no bytes buffered, so the read returns the device's error and
    // text instead of an empty result.
    f.Device_->SetClosed(true, VQ_DeviceNotConnected, "gone");
    EXPECT_EQ(f.Read(), (Taken{VQ_DeviceNotConnected, "gone", -1}));
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport.DeviceError(VQ_DeviceNotConnected)=gone"));
    // Reported once: the next call finds the error cleared (the scripted device sets it
    // again on its next empty read).
    f.Device_->SetClosed(false);
    // The error is not repeated once the device is open again.
    EXPECT_EQ(f.Read(), Good(""));
}

TEST(UsbFraming, DeviceErrorTakesPrecedenceOverAFormatError) {
    Fixture f;
    // The fed frame has a bad checksum, and the device error is set before the read.
    ASSERT_TRUE(f.Device_->Feed(EncodeUsbReportFrame({.Id = 0x0900, .Payload = "b", .CheckSum = 0x00})));
    f.Device_->SetDeviceError(VQ_HardwareFault, "broken");
    EXPECT_EQ(f.Read(), (Taken{VQ_HardwareFault, "broken", -1}));
    // The read returned the device error rather than the checksum error, yet missingBF shows the
    // bad frame was still dropped and the reader is looking for an end byte.
    EXPECT_TRUE(f.Reader->missingBF);
}

TEST(UsbFraming, QueuedCommandGoesOutBetweenReports) {
    // Commands are queued here, not written directly.
    Fixture f(false, /*directWrite=*/false);
    std::string cmd = Bytes({0x22, 0x05});
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    ASSERT_TRUE(f.Device_->Feed(Meas() + Meas()));
    EXPECT_EQ(f.Read(), Good(UsbReport(0x0900, Bytes({1, 2, 3}))));
    // After a report, the reader switches to rxCommand. The next call then writes the queued
    // command instead of reading a frame.
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(f.Device_->Written(), (std::vector<std::string>{Bytes({0x22, 0x05})}));
    // The command has gone out and the reader is back to reading data. The second frame waited in
    // the ring meanwhile.
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_EQ(f.Read(), Good(UsbReport(0x0900, Bytes({1, 2, 3}))));
}

TEST(UsbFraming, QueuedCommandGoesOutAlsoWhenNoFrameIsThere) {
    Fixture f(false, /*directWrite=*/false);
    std::string cmd = Bytes({0x01});
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    // With no frame in the ring, the first call still switches to rxCommand, and the second call
    // writes the command.
    EXPECT_EQ(f.Read(), Good(""));
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    f.Read();
    EXPECT_EQ(f.Device_->WrittenCount(), 1u);
}

// Each switch happens inside a USB framing call. The reader replaces its own report function, and
// the log records the switch.
TEST(UsbFraming, SwitchesToSimulatorOrEspFraming) {
    {
        Fixture f;
        f.Device_->SetDemoData(true);
        f.Read();
        EXPECT_TRUE(f.Reader->GetReportFunction() == &TVQ_ReportDevice::DemoGetReport);
        EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport umschalten auf Demodaten"));
    }
    {
        Fixture f;
        f.Device_->SetPeerType(ptESP);
        f.Read();
        EXPECT_TRUE(f.Reader->GetReportFunction() == &TVQ_ReportDevice::GetESPReport);
        EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport umschalten auf ESP"));
    }
}

namespace {

// Replaces the ring's bytes between the reader's two peeks of one frame: the ring was
// cleared, the clearing was reported, and new bytes arrived, all while the reader was
// between its peeks.
class RefillingDevice : public ScriptedDevice {
public:
    using ScriptedDevice::ScriptedDevice;
    // Bytes that replace the ring's contents on the reader's second peek. Empty means the peeks
    // pass through unchanged.
    std::optional<std::string> Replacement;
    // Counts every peek of the device. The switch happens only on the second one and only once,
    // because Replacement is reset after use.
    bool PeekData(int32_t count, std::string& data) override {
        if (++FPeeks == 2 && Replacement) {
            ReceiveBuffer().Clear();
            // Marks the clearing as reported, as the device would, before the new bytes arrive.
            ReceiveBuffer().CheckBufferCleared();
            Feed(*Replacement);
            Replacement.reset();
        }
        return ScriptedDevice::PeekData(count, data);
    }

private:
    // Counts peeks over the device's whole life, not per frame.
    int FPeeks = 0;
};

} // namespace

TEST(UsbFraming, BufferClearedBetweenPeeksConsumesNothing) {
    // directWrite is false so that a command is queued. The test can then check that a call that
    // read nothing does not turn to it.
    UsbFixture<RefillingDevice> f(false, /*directWrite=*/false);
    std::string cmd = Bytes({0x22});
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    const std::string second = Meas(0x7F21, Pattern(20));
    f.Device_->Replacement = second;
    ASSERT_TRUE(f.Device_->Feed(Meas(0x0900, "a")));
    // The frame length seen on the first peek no longer matches the ring. The reader logs this,
    // consumes nothing and returns no report.
    EXPECT_EQ(f.Read(), Good(""));
    // Only the replacement frame remains: the cleared bytes are gone and none of the new ones were
    // taken.
    EXPECT_EQ(f.Buffered(), second.size());
    EXPECT_TRUE(f.Log.Contains(".USBGetReport.escLenStr(0005) stimmt nicht mehr. Wurde Puffer gel\xF6scht? s="));
    // That call read nothing, so it does not turn to the queued command.
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_EQ(f.Read(), Good(UsbReport(0x7F21, Pattern(20))));
}

// ---- Version reports and the device's identity

namespace {

const std::string CVersionText = "VERSION ZUB: 123US CF 2021-03-04 x / 210304.01 / 0012ABCD / 10.0.0.5 / User2";

} // namespace

TEST(UsbFraming, VersionReportGoesToTheDevice) {
    Fixture f;
    // The version report is delivered to the host like any other report. It also sets the device's
    // identity, checked below.
    EXPECT_EQ(f.Replay(Meas(0x7001, CVersionText)), (std::vector<Taken>{Good(UsbReport(0x7001, CVersionText))}));
    TVQ_BaseDevice& d = *f.Device_;
    // Each value comes from a part of CVersionText: 123 from the number after the colon,
    // FPGAVersion from the second slash field, the serial from the third, and the user ID from the
    // trailing "User2".
    EXPECT_EQ(d.FirmwareVersion(), 123);
    EXPECT_EQ(d.GetFPGAVersion(), "210304.01");
    EXPECT_EQ(d.GetSerialNumberValue(), 0x0012ABCD);
    EXPECT_EQ(d.HardFeature(), 0x0007);
    EXPECT_EQ(d.GetCFUserID(), 2);
    EXPECT_TRUE(f.Reader->VersionReceived());
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport FirmwareVersion=123, Feature=0007, "
                               "Date=2021-03-04, FPGAVersion=210304.01"));
}

TEST(UsbFraming, SecondVersionReportIsDroppedUntilTheVersionCommand) {
    Fixture f;
    const std::string first = Meas(0x7001, CVersionText);
    const std::string other = Meas(0x7001, "VERSION ZUB: 124US CF 2022-01-01 x / 220101.02 / 0012ABCE / a / b");
    f.Replay(first);
    // A second version report is not delivered at all and does not change the firmware version. It
    // only appears in the log, as hex.
    EXPECT_EQ(f.Replay(other), std::vector<Taken>{});
    EXPECT_EQ(f.Device_->FirmwareVersion(), 123);
    EXPECT_TRUE(f.Log.Contains(".USBGetReport Ignore multiple version string: " + UsbFrameToHex(other)));

    std::string cmd = Bytes({0x81});
    // After this command has been sent, the next version report is taken again and updates both
    // the firmware version and the serial number.
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    EXPECT_EQ(f.Replay(other).size(), 1u);
    EXPECT_EQ(f.Device_->FirmwareVersion(), 124);
    EXPECT_EQ(f.Device_->GetSerialNumberValue(), 0x0012ABCE);
}

TEST(UsbFraming, VersionWithoutSerialNumberKeepsTheKnownOne) {
    const struct {
        const char* Text;
        int32_t Serial;
    } cases[] = {
        {"VERSION ZUB: 39US CF d x / 210304.01 / 0012ABCD / z", 0x5555}, // too old to carry one
        {"VERSION ZUB: 45US CF d x / 210304.01 / 0FFFFFFF / z", 0x5555}, // the "none" value
        {"VERSION ZUB: 45US CF d x / 210304.01 / 00000777 / z", 0x0777},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The known serial number is set first, so each case shows whether the report replaced it.
        f.Device_->SetSerialNumberValue(0x5555);
        f.Replay(Meas(0x7001, c.Text));
        EXPECT_EQ(f.Device_->GetSerialNumberValue(), c.Serial) << c.Text;
    }
}

TEST(UsbFraming, Report7901EndsTheCommandDelay) {
    Fixture f;
    f.Device_->SetDelayNextCmdMs(60000);
    // Makes sure a delay is pending before the reports arrive.
    ASSERT_NE(f.Device_->GetDelayNextCmdMs(), 0);
    f.Replay(Meas(0x7902, "x"));
    // A 0x7902 report leaves the delay pending. Only 0x7901 clears it, as checked next.
    EXPECT_NE(f.Device_->GetDelayNextCmdMs(), 0);
    f.Replay(Meas(0x7901, "x"));
    EXPECT_EQ(f.Device_->GetDelayNextCmdMs(), 0);
    EXPECT_TRUE(f.Log.Contains("TVQ_ReportDevice[0].USBGetReport 7901 -> reset cmd delay"));
}

// ---- Encoders

TEST(UsbFraming, LibraryFramesAreReadBack) {
    // The frames the library builds itself (read-error notice, 0x7021) and its encoder
    // in general agree with the counter's frames for ordinary lengths.
    for (size_t n : {size_t(2), size_t(3), size_t(50), size_t(183), size_t(191), size_t(255)}) {
        // A report of n bytes has an n - 2 byte payload. None of the listed sizes puts the length
        // byte, n + 2, into 0xBC to 0xBF, so the two encoders must agree byte for byte.
        const std::string report = UsbReport(0x7F21, Pattern(n - 2));
        EXPECT_EQ(EncodeUsbFrame(report), EncodeUsbReportFrame({.Id = 0x7F21, .Payload = Pattern(n - 2)})) << n;
    }
    Fixture f;
    // The two frames the library builds itself, read back through the real reader.
    const auto got = f.Replay(BuildUsbReadErrorFrame() + BuildReport7021Frame(0x123456));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Good("\x7F\x21Read error on USB. USB frames lost"));
    // The three bytes after the ID carry the value 0x123456, most significant byte first.
    EXPECT_EQ(got[1], Good(Hex("70 21 12 34 56")));
}

TEST(UsbFraming, LengthByteInTheEscapeRangeIsNeverUnescaped) {
    // The counters send the length byte as it is. The library's own encoder escapes a
    // length of 0xBC..0xBF (reports of 186 to 189 bytes), which the reader does not
    // undo: such a frame is not read as its report. The library never builds frames
    // that long.
    const std::string report = UsbReport(0x7F21, Pattern(184));
    const std::string libraryFrame = EncodeUsbFrame(report);
    // A 186-byte report has length 188 = 0xBC, which the library's encoder escapes.
    ASSERT_EQ(uint8_t(libraryFrame[1]), 0xBC);
    Fixture f;
    // Three good frames follow, so whatever the reader makes of the escaped length, later reads
    // happen. No result may equal the report.
    for (const Taken& t : f.Replay(libraryFrame + Meas() + Meas() + Meas())) EXPECT_NE(t.Data, report);
}

// ---- Many frames: chunking, replay from a file, allocation

namespace {

struct Stream {
    std::string Bytes;
    // Only frames of kinds 0 to 5 plus the final frame are listed. The broken kinds add bytes but
    // no report.
    std::vector<std::string> GoodReports; // the good frames' reports, in order
};

// Good frames of every kind mixed with broken frames that end in an end byte.
Stream MixedStream(unsigned seed, size_t frames, bool withBroken) {
    std::mt19937 rng(seed);
    Stream s;
    auto payload = [&](size_t max) {
        std::string p(rng() % (max + 1), '\0');
        // About a quarter of the payload bytes come from 0xBC to 0xBF, so escaping is exercised
        // often.
        for (char& c : p) c = char(rng() % 4 == 0 ? 0xBC + rng() % 4 : rng() % 256);
        return p;
    };
    for (size_t i = 0; i < frames; ++i) {
        const unsigned kind = rng() % (withBroken ? 10 : 6);
        UsbFrame fr;
        switch (kind) {
            case 0: fr = {.Id = 0x7016, .Payload = Count32(rng())}; break;
            // IDs with the top bit set and a high byte from 0x80 to 0x8D.
            case 1: fr = {.Id = uint16_t(0x8000 | (rng() % 14) << 8), .Payload = payload(40)}; break;
            case 2: fr = {.Id = 0x7F21, .Payload = payload(300)}; break;
            case 3: fr = {.Id = 0x0D00, .Payload = payload(20), .End = 0xBD}; break;
            // A frame without its end byte is still a good frame and its report counts.
            case 4: fr = {.Id = 0x0900, .Payload = payload(20), .End = std::nullopt}; break;
            case 5: fr = {.Id = uint16_t((rng() % 16) << 8), .Payload = payload(60)}; break;
            case 6: // checksum error
                fr = {.Id = 0x0900, .Payload = "bad"};
                // The checksum is 1 off from the value that makes the sum 0, where the length is 7
                // for the 3-byte payload.
                fr.CheckSum = uint8_t(-(7 + 0x09 + 'b' + 'a' + 'd') + 1);
                break;
            case 7: // unescaped 0xBE
                s.Bytes += Hex("00 06 09 00 BE 01 40 BF");
                continue;
            case 8: // too long: the end byte lies inside the block
                fr = {.Id = 0x0900, .Payload = "ab", .Length = 9};
                break;
            default: // too short for its ID
                s.Bytes += Hex("00 04 BC C0 40 BF");
                continue;
        }
        // Caps the payload at 255 bytes, so payload plus 4, the frame length, stays at most 259.
        if (fr.Payload.size() + 4 > 259) fr.Payload.resize(255);
        s.Bytes += EncodeUsbReportFrame(fr);
        // Kinds below 6 are the good ones. Broken kinds 6 to 9 only add bytes.
        if (kind < 6) s.GoodReports.push_back(UsbReport(fr.Id, fr.Payload));
    }
    s.Bytes += Meas(0x0900, "last"); // no broken frame waits at the end for bytes
    s.GoodReports.push_back(UsbReport(0x0900, "last"));
    return s;
}

// Keeps only the good results' data, dropping errors, for comparison with a stream's GoodReports.
std::vector<std::string> GoodOnes(const std::vector<Taken>& taken) {
    std::vector<std::string> out;
    for (const Taken& t : taken)
        if (t.Result == VQ_No_Err) out.push_back(t.Data);
    return out;
}

} // namespace

TEST(UsbFraming, RandomChunkingGivesTheSameReportsAndTimes) {
    // The whole-stream result is the reference for the chunked runs, errors and device times
    // included, not only the good reports.
    const Stream s = MixedStream(7, 600, /*withBroken=*/true);
    Fixture whole;
    const std::vector<Taken> reference = whole.Replay(s.Bytes);
    EXPECT_EQ(GoodOnes(reference), s.GoodReports);

    for (unsigned seed = 1; seed <= 20; ++seed) {
        Fixture f;
        std::mt19937 rng(seed);
        std::vector<Taken> got;
        for (size_t at = 0; at < s.Bytes.size();) {
            // Odd seeds cut the stream into 1 to 7 byte pieces and even seeds into 1 to 300 byte
            // pieces. The ring is drained after each piece.
            const size_t n = std::min<size_t>(s.Bytes.size() - at, 1 + rng() % (seed % 2 ? 7 : 300));
            ASSERT_TRUE(f.Device_->Feed(std::string_view(s.Bytes).substr(at, n)));
            at += n;
            for (Taken& t : f.Drain()) got.push_back(std::move(t));
        }
        ASSERT_EQ(got, reference) << "seed " << seed;
    }
}

TEST(UsbFraming, BinaryRecordingReplayedByTheFileDevice) {
    // More than the receive ring holds, so frames straddle the refills of the ring.
    const Stream s = MixedStream(11, 30000, /*withBroken=*/false);
    // CCircularBufferSize is the size of the receive ring. Being larger, the stream forces refills
    // from the file in the middle of frames.
    ASSERT_GT(s.Bytes.size(), size_t(CCircularBufferSize));
    vqtest::TempDir dir;
    const std::string path = (dir.Path() / "usb_stream.bin").string();
    std::ofstream(path, std::ios::binary) << s.Bytes;

    LogCapture log;
    auto device = std::make_shared<TVQ_FileDeviceItem>(log.Index(), 0, nullptr, false, path);
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    auto reader = TVQ_ReportDevice::Create(device);
    // Selects USB framing directly on the file device.
    reader->SetGetReportFunction(&TVQ_ReportDevice::USBGetReport);

    std::vector<std::string> got;
    TVQ_Result result = VQ_No_Err;
    std::string data;
    // Reads until the first non-OK result. Since the stream holds only good frames, that must be
    // the file's end.
    for (int guard = 0; guard < 1000000 && result == VQ_No_Err; ++guard) {
        result = reader->GetReport(data);
        if (result == VQ_No_Err && !data.empty()) got.push_back(data);
    }
    EXPECT_EQ(result, VQ_Err_EndOfFile) << data;
    EXPECT_EQ(got.size(), s.GoodReports.size());
    EXPECT_TRUE(got == s.GoodReports);
}

TEST(UsbFraming, SteadyStateReadsAllocateNothing) {
    std::string stream;
    for (int i = 0; i < 400; ++i) {
        const uint16_t ids[] = {0x7016, 0x0900, 0x8D00, 0x7F21, 0x0500};
        stream += EncodeUsbReportFrame(
            {.Id = ids[i % 5], .Payload = Pattern(size_t(4 + i % 200)), .End = i % 2 ? 0xBF : 0xBD});
    }
    Fixture f;
    ASSERT_TRUE(f.Device_->Feed(stream));
    std::string data;
    data.reserve(512);
    // The first 200 reads cover every payload size once. Buffers that grow on demand have reached
    // their largest size before counting starts.
    for (int i = 0; i < 200; ++i) f.Reader->GetReport(data); // every frame size once: the reader's buffers grow
    size_t reports = 0;
    // Allocations are counted only in the second 200 reads. Each of those must return a report and
    // none may allocate.
    tAllocs = 0;
    tCountAllocs = true;
    for (int i = 0; i < 200; ++i) {
        f.Reader->GetReport(data);
        reports += data.empty() ? 0 : 1;
    }
    tCountAllocs = false;
    EXPECT_EQ(reports, 200u);
    EXPECT_EQ(tAllocs, 0);
}

TEST(UsbFraming, BlockingReaderWithATransportThreadFeeding) {
    // The transport's thread writes the stream in pieces while the reader, in blocking
    // mode, waits on the receive event between frames.
    const Stream s = MixedStream(5, 300, /*withBroken=*/false);
    LogCapture log;
    ScriptedDevice::Options o;
    o.LogIndex = log.Index();
    o.Type = VQ_CDC;
    o.Peer = ptColdfire;
    // The device is created closed. Blocking mode and the 20 ms read timeout are set first, and
    // only then is it opened.
    o.Opened = false;
    auto device = std::make_shared<ScriptedDevice>(o);
    device->SetBlockingIO(true);
    device->SetReadTimeoutMs(20);
    device->SetOpened(true);
    auto reader = TVQ_ReportDevice::Create(device);
    // No grace, so any format error would show as a failed expectation instead of being dropped.
    reader->IgnoreNextFormatError = false;

    std::mt19937 rng(3);
    int delay = 0;
    for (size_t at = 0; at < s.Bytes.size();) {
        const size_t n = std::min<size_t>(s.Bytes.size() - at, 1 + rng() % 200);
        // Each piece of 1 to 200 bytes is fed after its delay. The delay grows by 0 to 2 per
        // piece, so pieces arrive spread out over time.
        device->FeedAfter(delay, s.Bytes.substr(at, n));
        delay += int(rng() % 3);
        at += n;
    }
    std::vector<std::string> got;
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops once every report has arrived or after 30 seconds, so a lost frame fails the test
    // instead of hanging it.
    while (got.size() < s.GoodReports.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(reader->GetReport(data), VQ_No_Err) << data;
        if (!data.empty()) got.push_back(data);
    }
    // All pieces must have been fed without a failure, and the reports must match the stream's
    // good reports in order.
    EXPECT_TRUE(device->WaitFed());
    EXPECT_EQ(device->FeedFailures(), 0);
    EXPECT_TRUE(got == s.GoodReports) << got.size() << " of " << s.GoodReports.size();
}
