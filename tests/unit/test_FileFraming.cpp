// Framing of recorded files, TCP device lines, TCP archives and simulator frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "ReaderDrain.h"
#include "ScriptedDevice.h"
#include "core/App_Tools.h"
#include "devices/VQ_FileDevices.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_Simulator.h"
#include "devices/VQ_StoredForm.h"

using namespace vq;

using vqtest::tAllocs;
using vqtest::tCountAllocs;

using vqtest::Bytes;
using vqtest::DoublesLE;
using vqtest::Drain;
using vqtest::LogCapture;
using vqtest::ScriptedDevice;
using vqtest::Step;

namespace {

using R = TVQ_ReportDevice;

// Keeps only the data of steps that ended in VQ_No_Err, dropping every error step, so runs whose
// error steps differ can still be compared by the lines they delivered.
std::vector<std::string> GoodReports(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const Step& s : steps)
        if (s.Result == VQ_No_Err) out.push_back(s.Data);
    return out;
}

// The stream fed in pieces of `chunk` bytes, read empty after each piece.
std::vector<Step> FeedInChunks(TVQ_ReportDevice& r, ScriptedDevice& d, const std::string& stream, size_t chunk) {
    // Each pass feeds the next piece and drains the reader before feeding more, so the reader sees
    // records cut at every offset; substr clamps the last piece, so a stream of 10 bytes fed in
    // pieces of 3 goes in as 3, 3, 3 and 1.
    std::vector<Step> out;
    for (size_t p = 0; p < stream.size(); p += chunk) {
        EXPECT_TRUE(d.Feed(std::string_view(stream).substr(p, chunk)));
        for (Step& s : Drain(r)) out.push_back(std::move(s));
    }
    return out;
}

// Builds a scripted device of the given type and a report reader on it; the device gets the
// capture's log index, so the reader's log lines can be checked through Log.
struct Fixture {
    explicit Fixture(TVQ_DeviceType type) {
        ScriptedDevice::Options o;
        o.LogIndex = Log.Index();
        o.Type = type;
        Device = std::make_shared<ScriptedDevice>(o);
        // Demo data is switched on before the reader is created; with it off, the simulator type
        // goes over to the USB framing on its first read.
        if (type == VQ_Simul) Device->SetDemoData(true);
        Reader = TVQ_ReportDevice::Create(Device);
    }
    LogCapture Log;
    std::shared_ptr<ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// Big-endian 32-bit value as four bytes, most significant first: 36000 = 0x00008CA0 gives 00 00 8C
// A0.
std::string BE32(uint32_t v) {
    return Bytes({int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF});
}

} // namespace

// ==== TCP device records

namespace {

// 300 bytes, more than one byte could count, so its record needs a three-digit decimal length.
const std::string CLongLine(300, 'x');

// Records, each good one followed by one kind of damage.
std::string TcpGoldenStream() {
    using vqtest::EncodeTcpRecord;
    // Four good records come through: "7016 36000", "0900; 1.5", "ab" and the long line; every
    // other piece is damage the reader must name and skip.
    return EncodeTcpRecord("7016 36000") + "xy" + // garbage between records
           EncodeTcpRecord("0900; 1.5") +
           "\x01"
           "1234567"
           "\x02"
           "x" + // length of 7 digits
           EncodeTcpRecord("ab") +
           "\x01"
           "1a"
           "\x02"
           "zz" + // length not decimal
           EncodeTcpRecord("") +
           EncodeTcpRecord(CLongLine); // empty line: no report
}

} // namespace

TEST(TcpFraming, GoldenStreamDeliversLinesAndNamesEachDamage) {
    Fixture f(VQ_TCP_Device);
    const std::string stream = TcpGoldenStream();
    ASSERT_TRUE(f.Device->Feed(stream));
    // Every damaged place gives one VQ_Err_BadFormat step whose data is this prefix followed by
    // the bytes found at the damage.
    const std::string err = "GetReport: Format error, no TCP string: ";
    // The empty record gives no step at all, so the long line follows the third error directly.
    const std::vector<Step> expected = {
        {VQ_No_Err, "7016 36000"},
        {VQ_Err_BadFormat, err + "xy\x01"
                                 "9\x02"
                                 "090"},
        {VQ_No_Err, "0900; 1.5"},
        {VQ_Err_BadFormat, err + "\x01"
                                 "1234567"},
        {VQ_No_Err, "ab"},
        {VQ_Err_BadFormat, err + "\x01"
                                 "1a\x02"
                                 "zz\x01"
                                 "0"},
        {VQ_No_Err, CLongLine},
    };
    EXPECT_EQ(Drain(*f.Reader), expected);
    // Even with damage along the way, every byte of the stream is taken by the end.
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
    // The flag for skipped bytes is set while garbage is passed over and must be clear again once
    // a good record has followed.
    EXPECT_FALSE(f.Reader->missingBF);
    // The lines are report lines: the time stamp line set the device time.
    EXPECT_EQ(f.Reader->DeviceMs(), 3600000);
    // These log texts fix the wording and values of each diagnostic, so changing a message or its
    // counters breaks this check.
    EXPECT_TRUE(f.Log.Contains(".TCPGetReport.FormatError i01=3, i02=5, s=xy"));
    EXPECT_TRUE(f.Log.Contains(".TCPGetReport.FormatError sub(len)=1a"));
    EXPECT_TRUE(f.Log.Contains(".TCPGetReport.missingBF \xFC"
                               "berlesen (1): y"));
}

TEST(TcpFraming, AnyChunkingDeliversTheSameLines) {
    Fixture whole(VQ_TCP_Device);
    ASSERT_TRUE(whole.Device->Feed(TcpGoldenStream()));
    const std::vector<std::string> expected = GoodReports(Drain(*whole.Reader));
    ASSERT_EQ(expected.size(), 4u);
    // Chunk 1 splits every separator and length digit; the other sizes cut records at many
    // different offsets.
    for (size_t chunk : {1u, 2u, 3u, 5u, 8u, 13u}) {
        Fixture f(VQ_TCP_Device);
        EXPECT_EQ(GoodReports(FeedInChunks(*f.Reader, *f.Device, TcpGoldenStream(), chunk)), expected)
            << "chunk " << chunk;
        // After the last piece nothing may be left buffered, whatever the piece size.
        EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
    }
}

TEST(TcpFraming, RecordIsTakenOnlyWhenAllOfItIsThere) {
    Fixture f(VQ_TCP_Device);
    // A short record is complete as soon as its separator and its line are there.
    ASSERT_TRUE(f.Device->Feed("\x01"
                               "2\x02"
                               "ab"));
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "ab");

    // Five bytes buffered: the start byte, "5", the separator and "ab"; the line announces five
    // bytes but only two are there.
    ASSERT_TRUE(f.Device->Feed("\x01"
                               "5\x02"
                               "ab"));
    // Asked three times, the reader must each time deliver nothing and leave all five bytes in
    // place rather than consuming a partial record.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
        EXPECT_EQ(data, "");
        EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 5u) << "nothing taken while the line is incomplete";
    }
    ASSERT_TRUE(f.Device->Feed("cde"));
    // With "cde" the five announced bytes are there and the record is taken as one line.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "abcde");
    EXPECT_FALSE(f.Log.Contains("Format error"));
}

TEST(TcpFraming, IncompleteRecordOnAClosedPortIsDroppedOnce) {
    Fixture f(VQ_TCP_Device);
    ASSERT_TRUE(f.Device->Feed("\x01"
                               "9\x02"
                               "abc"));
    // On a closed port no more bytes can come, so the incomplete record is reported instead of
    // waited for.
    f.Device->SetOpened(false);
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat);
    EXPECT_EQ(data, "GetReport: Format error, not enough bytes: \x01"
                    "9\x02"
                    "abc");
    // The error empties the buffer, so the next call finds nothing and the same tail is not
    // reported twice.
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "");
}

TEST(TcpFraming, LostConnectionIsReportedWhileWaiting) {
    Fixture f(VQ_TCP_Device);
    // The device's own error code and text are passed through unchanged.
    f.Device->SetClosed(true, VQ_Err_ServerDown, "server gone");
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_ServerDown);
    EXPECT_EQ(data, "server gone");
}

TEST(TcpFraming, QueuedCommandGoesOutAfterARead) {
    Fixture f(VQ_TCP_Device);
    // With direct writes off, SendCommand only queues the command; it is written by the reader
    // later.
    f.Device->SetDirect(false);
    std::string cmd = "\x44";
    ASSERT_EQ(f.Reader->SendCommand(cmd), VQ_No_Err);
    ASSERT_TRUE(f.Device->Feed(vqtest::EncodeTcpRecord("ab")));
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "ab");
    // After a read, a waiting command turns the reader to command mode.
    EXPECT_EQ(f.Reader->ReadMode.load(), rxCommand);
    // This call writes the queued command and turns back to data mode; exactly one write of the
    // command must have happened.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(f.Device->Written(), std::vector<std::string>{"\x44"});
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
}

TEST(TcpFraming, LinesWrittenByATransportThreadArriveWholeAndInOrder) {
    Fixture f(VQ_TCP_Device);
    // The port is closed while blocking I/O and the 20 ms read timeout are set, then opened again
    // with them.
    f.Device->SetOpened(false);
    f.Device->SetBlockingIO(true);
    f.Device->SetReadTimeoutMs(20);
    f.Device->SetOpened(true);
    std::vector<std::string> lines;
    std::string stream;
    for (int i = 0; i < 60; ++i) {
        // std::to_string prints six decimals, for example "0900; 1.250000"; the lines differ in
        // length, so the 7-byte pieces cut records at shifting offsets.
        lines.push_back("0900; " + std::to_string(i * 1.25));
        stream += vqtest::EncodeTcpRecord(lines.back());
    }
    // The transport writes pieces that cut records anywhere.
    for (size_t p = 0; p < stream.size(); p += 7) f.Device->FeedAfter(int(p / 7), stream.substr(p, 7));
    std::vector<std::string> got;
    // The deadline ends the loop if lines never arrive, so a lost line fails the comparison
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < lines.size() && std::chrono::steady_clock::now() < deadline) {
        std::string data;
        ASSERT_EQ(f.Reader->GetReport(data), VQ_No_Err) << data;
        // Reads that time out without a whole record give empty data and are skipped.
        if (!data.empty()) got.push_back(data);
    }
    EXPECT_EQ(got, lines);
    EXPECT_TRUE(f.Device->WaitFed());
}

// ==== TCP archive records

namespace {

// Binary reports: a 2-byte big-endian ID followed by the body; CMeas1 is 2 + 8 = 10 bytes.
const std::string CStamp = Bytes({0x70, 0x16}) + BE32(36000);
const std::string CMeas1 = Bytes({0x09, 0x00}) + DoublesLE({1.5});
const std::string CMeas2 = Bytes({0x09, 0x00}) + DoublesLE({2.5});
// 2 ID bytes plus 253 filler bytes make a 255-byte report, the largest one used here.
const std::string CMaxReport = Bytes({0x7F, 0x21}) + std::string(253, 'm');

std::string ArchiveGoldenStream() {
    using vqtest::EncodeArchiveRecord;
    // The empty record in second place gives no report, so four reports come out of five records.
    return EncodeArchiveRecord(CStamp) + EncodeArchiveRecord("") + EncodeArchiveRecord(CMeas1) +
           EncodeArchiveRecord(CMeas2) + EncodeArchiveRecord(CMaxReport);
}

} // namespace

TEST(ArchiveFraming, GoldenStreamDeliversEachReportAndKeepsTheDeviceTime) {
    Fixture f(VQ_TCP_Archive);
    ASSERT_TRUE(f.Device->Feed(ArchiveGoldenStream()));
    const std::vector<Step> expected = {
        {VQ_No_Err, CStamp}, {VQ_No_Err, CMeas1}, {VQ_No_Err, CMeas2}, {VQ_No_Err, CMaxReport}};
    EXPECT_EQ(Drain(*f.Reader), expected);
    // Time stamp 36,000 x 100 ms; the first measurement keeps it, the second adds 1 s.
    EXPECT_EQ(f.Reader->DeviceMs(), 3601000);
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
}

TEST(ArchiveFraming, AnyChunkingDeliversTheSameReportsWithoutFormatErrors) {
    for (size_t chunk : {1u, 2u, 7u, 100u}) {
        Fixture f(VQ_TCP_Archive);
        const std::vector<Step> steps = FeedInChunks(*f.Reader, *f.Device, ArchiveGoldenStream(), chunk);
        const std::vector<std::string> expected = {CStamp, CMeas1, CMeas2, CMaxReport};
        EXPECT_EQ(GoodReports(steps), expected) << "chunk " << chunk;
        // As many steps as good reports means no error step appeared while a record was still
        // split.
        EXPECT_EQ(steps.size(), expected.size()) << "no error while a record is split";
        EXPECT_FALSE(f.Log.Contains("Format error"));
    }
}

TEST(ArchiveFraming, TailOfAClosedArchiveIsAFormatError) {
    Fixture f(VQ_TCP_Archive);
    // Only the first four bytes of CMeas1's record are fed, too few for its 10-byte report.
    ASSERT_TRUE(f.Device->Feed(vqtest::EncodeArchiveRecord(CMeas1).substr(0, 4)));
    std::string data;
    // While the port is open the partial record is waited for: no error, no data.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "");
    f.Device->SetOpened(false);
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat);
    // The expected 10 is CMeas1's length: 2 ID bytes plus one 8-byte double.
    EXPECT_EQ(data, "GetReport: Format error, not enough bytes. Expected: 10");
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
}

TEST(ArchiveFraming, DeviceErrorComesBeforeTheTail) {
    Fixture f(VQ_TCP_Archive);
    ASSERT_TRUE(f.Device->Feed(vqtest::EncodeArchiveRecord(CMeas1).substr(0, 4)));
    // The device is closed with an error while a partial record is buffered; the device's error
    // wins over the format error for the tail.
    f.Device->SetClosed(true, VQ_Err_EndOfFile, "End of archive data");
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_EndOfFile);
    EXPECT_EQ(data, "End of archive data");
}

// The form markers of a stored stream: no line of their own; each names how the reports
// after it decode (the reader's StoredForm, and DecodesEsp for the decoder). In the text
// form a stored line is a report line, a 255-byte piece goes on in the next stored line.
// A 0x7FEC report whose text names no form is a report like any other, also one that
// begins with a marker's whole text (a counter's own message).
TEST(ArchiveFraming, FormMarkersChooseTheFormAndTextLinesComeWhole) {
    using vqtest::EncodeArchiveRecord;
    // Begins with ID 0x7FEC and the text of the ESP marker, yet must be delivered as an ordinary
    // report.
    const std::string lookAlike = Bytes({0x7F, 0xEC}) + "Stored reports: ESP counter";
    std::vector<std::string> textLines;
    for (size_t length : {4u, 254u, 255u, 256u, 510u, 511u}) {
        // The substr keeps exactly `length` bytes, so the lines are 4, 254, 255, 256, 510 and 511
        // bytes long, around one and two whole 255-byte pieces; the 4-byte one is just "2900".
        std::string l = "2900;" + std::string(length, 'v');
        textLines.push_back(l.substr(0, length));
    }
    // The markers run ESP, text, simulator, Coldfire; the reader starts in the Coldfire form, so
    // the first CMeas1 decodes as Coldfire.
    std::string stream = EncodeArchiveRecord(CMeas1) + StoredFormLine(sfEsp) + EncodeArchiveRecord(CMeas2) +
                         EncodeArchiveRecord(lookAlike) + StoredFormLine(sfText);
    for (const std::string& l : textLines) stream += StoredTextLines(l);
    stream += StoredFormLine(sfSimulator) + EncodeArchiveRecord(CMeas1) + StoredFormLine(sfColdfire) +
              EncodeArchiveRecord(CMeas2);
    for (size_t chunk : {1u, 3u, 256u, 100000u}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Fixture f(VQ_TCP_Archive);
        ASSERT_EQ(f.Reader->StoredForm(), sfColdfire);
        std::vector<std::pair<std::string, TStoredForm>> got;
        std::vector<bool> esp;
        size_t at = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Eleven reports are expected: three before the text form, six text lines and two after.
        while (got.size() < 11 && std::chrono::steady_clock::now() < deadline) {
            // One piece is fed per pass until the whole stream is in; with chunk 100000 all of it
            // goes in on the first pass.
            if (at < stream.size()) {
                ASSERT_TRUE(f.Device->Feed(stream.substr(at, chunk)));
                at += chunk;
            }
            std::string data;
            ASSERT_EQ(f.Reader->GetReport(data), VQ_No_Err) << data;
            // Markers give no report of their own and incomplete records give nothing, so empty
            // data is passed over.
            if (data.empty()) continue;
            got.emplace_back(data, f.Reader->StoredForm());
            esp.push_back(f.Reader->DecodesEsp());
        }
        std::vector<std::pair<std::string, TStoredForm>> expected = {
            {CMeas1, sfColdfire}, {CMeas2, sfEsp}, {lookAlike, sfEsp}};
        for (const std::string& l : textLines) expected.emplace_back(l, sfText);
        expected.emplace_back(CMeas1, sfSimulator);
        expected.emplace_back(CMeas2, sfColdfire);
        EXPECT_EQ(got, expected);
        // Only the two reports after the ESP marker, CMeas2 and the look-alike, decode as ESP.
        EXPECT_EQ(esp, (std::vector<bool>{false, true, true, false, false, false, false, false, false, false, false}));
        EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
    }
}

// The stored lines of a report line: only lines of the IDs the archive keeps, cut into
// pieces of 255 bytes and a last shorter one (empty when the line is a whole number of
// pieces long).
TEST(StoredForm, ReportLinesAreStoredInPiecesOnlyForTheIDsTheArchiveKeeps) {
    struct TCase {
        std::string Line;
        // Lines whose ID the archive does not keep produce no stored bytes at all.
        std::vector<size_t> Pieces; // lengths; none: not stored
    };
    const std::vector<TCase> cases = {
        {"2900; 1", {7}},
        {"7015; 1", {7}},
        {"7900; 1", {7}},
        {"7F51: text", {10}},
        {"a900; 1", {7}}, // bit 15 is not counted
        {"F100; 1", {7}}, // a packed report
        {"7016; 15", {}},
        {"7001VERSION", {}},
        {"7000;", {}},
        {"$7FFA: UserID 2 already in use", {}},
        {"29", {}},
        {std::string(254, '1'), {254}},
        {std::string(255, '1'), {255, 0}},
        {std::string(256, '1'), {255, 1}},
        {std::string(510, '1'), {255, 255, 0}},
        {std::string(511, '1'), {255, 255, 1}},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Line.substr(0, 40) + " (" + std::to_string(k.Line.size()) + ")");
        const std::string stored = StoredTextLines(k.Line);
        std::vector<size_t> pieces;
        std::string joined;
        // Walks the stored bytes as a length byte followed by that many bytes, collecting each
        // length and joining the pieces back into the line.
        for (size_t at = 0; at < stored.size(); at += 1 + uint8_t(stored[at])) {
            pieces.push_back(uint8_t(stored[at]));
            joined += stored.substr(at + 1, uint8_t(stored[at]));
        }
        EXPECT_EQ(pieces, k.Pieces);
        // The line must come back whole only where it was stored.
        if (!k.Pieces.empty()) {
            EXPECT_EQ(joined, k.Line);
        }
    }
}

// ==== Simulator frames

namespace {

const std::string CVersionText = "VERSION Simulator: 3.0 221214";
const std::string CResyncText = "Measurement re-synchronized";
// Eight payload bytes; the 0x7902 report is turned into the text "7902; 05000001 AABBCCDD", the
// payload in hex as two groups of four bytes.
const std::string C7902Payload = Bytes({0x05, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD});

std::string DemoGoldenStream() {
    using vqtest::DemoFrame;
    using vqtest::EncodeDemoFrame;
    // Each frame carries an ID and a body; some are marked as messages.
    return EncodeDemoFrame({.Message = true, .Id = 0x7015, .Body = BE32(5)}) +
           EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({1.5, 2.5})}) +
           EncodeDemoFrame({.Message = true, .Id = 0x7001, .Body = CVersionText}) +
           EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({3.5, 4.5})}) +
           EncodeDemoFrame({.Message = true, .Id = 0x7F51, .Body = CResyncText}) +
           EncodeDemoFrame({.Message = true, .Id = 0x7902, .Body = C7902Payload});
}

// Each report is the ID as two big-endian bytes followed by the body, except 0x7902, which comes
// out as a text line.
std::vector<Step> DemoGoldenReports() {
    return {
        {VQ_No_Err, Bytes({0x70, 0x15}) + BE32(5)},      {VQ_No_Err, Bytes({0x09, 0x00}) + DoublesLE({1.5, 2.5})},
        {VQ_No_Err, Bytes({0x70, 0x01}) + CVersionText}, {VQ_No_Err, Bytes({0x09, 0x00}) + DoublesLE({3.5, 4.5})},
        {VQ_No_Err, Bytes({0x7F, 0x51}) + CResyncText},  {VQ_No_Err, "7902; 05000001 AABBCCDD"},
    };
}

} // namespace

TEST(DemoFraming, GoldenStreamDeliversIdAndBody) {
    Fixture f(VQ_Simul);
    ASSERT_TRUE(f.Device->Feed(DemoGoldenStream()));
    EXPECT_EQ(Drain(*f.Reader), DemoGoldenReports());
    // 0x7015: 5 s; the first measurement keeps it, the next adds its 1 s.
    EXPECT_EQ(f.Reader->DeviceMs(), 6000);
    // The simulated counter's feature word: model bit 0, feature bits 2 and 14.
    EXPECT_EQ(f.Reader->Identity().Feature, 0x4005);
    // The reader also passes the feature word on to the device.
    EXPECT_EQ(f.Device->HardFeature(), 0x4005);
    EXPECT_TRUE(f.Log.Contains(".DemoGetReport " + CVersionText));
    EXPECT_TRUE(f.Log.Contains(".DemoGetReport -> 7902=7902; 05000001 AABBCCDD"));
}

TEST(DemoFraming, AnyChunkingDeliversTheSameReports) {
    for (size_t chunk : {1u, 3u, 6u, 7u, 50u}) {
        Fixture f(VQ_Simul);
        const std::vector<Step> steps = FeedInChunks(*f.Reader, *f.Device, DemoGoldenStream(), chunk);
        // Whole steps are compared, errors included, so no piece size may cause an error step.
        EXPECT_EQ(steps, DemoGoldenReports()) << "chunk " << chunk;
    }
}

TEST(DemoFraming, NoiseBeforeAFrameIsSkippedInBoundedSteps) {
    Fixture f(VQ_Simul);
    const std::string frame = vqtest::EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({1.5})});
    ASSERT_TRUE(f.Device->Feed(std::string(300, '\x11') + frame));
    std::string data;
    // The false start is named and dropped.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat);
    EXPECT_EQ(data, "");
    EXPECT_TRUE(f.Reader->missingKennung);
    // The first four noise bytes, read where a marker should be, are logged in hex.
    EXPECT_TRUE(f.Log.Contains(".DemoGetReport falsche Kennung: 11111111"));
    // No marker in the next 260 bytes, and none can begin at their end: all go.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, "");
    // The first call dropped one byte (300 to 299) and this one 260 more, leaving 39 noise bytes
    // before the frame.
    EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 299u - 260u + frame.size());
    EXPECT_TRUE(f.Log.Contains(".DemoGetReport missingKennung \xFC"
                               "berlesen (260): 1111"));
    // The marker is found behind the rest of the noise, and the frame read at once.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err);
    EXPECT_EQ(data, Bytes({0x09, 0x00}) + DoublesLE({1.5}));
    // Once a frame is read, the flag for a missing marker is clear again.
    EXPECT_FALSE(f.Reader->missingKennung);
}

TEST(DemoFraming, StreamsThatLookLikeMarkersNeverStall) {
    const std::string frame = vqtest::EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({1.5})});
    // Runs of 0xFB before a frame: the marker is the run's last four bytes.
    const std::string noises[] = {
        Bytes({0xFB, 0xFB, 0xFB, 0x00}),
        Bytes({0xFB, 0xFB, 0xFB}),
        Bytes({0xFB, 0xFB, 0xFB, 0xFD, 0xFB}),
        Bytes({0xFB, 0xFB, 0xFB, 0xFC}),
        Bytes({0x11, 0x11, 0x11, 0x11, 0x11, 0xFB, 0xFB}),
        std::string(600, '\xFB'),
        Bytes({0xFB}),
    };
    for (const std::string& noise : noises) {
        for (size_t chunk : {1u, 4u, 1000u}) {
            Fixture f(VQ_Simul);
            const std::vector<Step> steps = FeedInChunks(*f.Reader, *f.Device, noise + frame, chunk);
            const std::vector<std::string> expected = {Bytes({0x09, 0x00}) + DoublesLE({1.5})};
            // StrToHex shows which noise failed, since most of it is unprintable.
            EXPECT_EQ(GoodReports(steps), expected) << StrToHex(noise) << " chunk " << chunk;
            // Each noise must be consumed completely, with no byte left that could stall the next
            // read.
            EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), 0u);
        }
    }
}

TEST(DemoFraming, DeviceWithoutDemoDataGoesOverToTheUsbFraming) {
    Fixture f(VQ_Simul);
    f.Device->SetDemoData(false);
    std::string data;
    // The result of this read is ignored; only the switch of the framing function is checked.
    f.Reader->GetReport(data);
    EXPECT_TRUE(f.Reader->GetReportFunction() == &R::USBGetReport);
    EXPECT_TRUE(f.Log.Contains(".DemoGetReport umschalten auf CDC-Daten"));
}

TEST(DemoFraming, SimulatorStreamIsFramed) {
    LogCapture log;
    // A real simulator device rather than a scripted one, read with blocking I/O and a 50 ms
    // timeout.
    auto device = std::make_shared<TVQ_SimulDevice>(log.Index(), 0, nullptr, false);
    device->SetBlockingIO(true);
    device->SetReadTimeoutMs(50);
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    auto reader = TVQ_ReportDevice::Create(device);
    std::string cmd = "\x01";
    ASSERT_EQ(reader->SendCommand(cmd), VQ_No_Err);
    bool stamp = false, measurement = false, version = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a time stamp, a measurement and the version have all been seen, or the 20 s
    // deadline passes.
    while (!(stamp && measurement && version) && std::chrono::steady_clock::now() < deadline) {
        std::string data;
        ASSERT_EQ(reader->GetReport(data), VQ_No_Err) << data;
        // Reports shorter than the two ID bytes are passed over; the ID is rebuilt big-endian from
        // the first two bytes.
        if (data.size() < 2) continue;
        const uint16_t id = uint16_t(uint8_t(data[0]) << 8 | uint8_t(data[1]));
        // 6 bytes: 2 ID bytes and a 4-byte time stamp.
        if (id == 0x7015) stamp = data.size() == 6;
        // 2 ID bytes plus four 8-byte doubles, 34 bytes.
        if (id == 0x0900) measurement = data.size() == 2 + 4 * 8;
        if (id == 0x7001) version = data == "\x70\x01" + CVersionText;
    }
    EXPECT_TRUE(stamp);
    EXPECT_TRUE(measurement);
    EXPECT_TRUE(version);
    // The real simulator reports the same feature word, 0x4005, as the scripted one.
    EXPECT_EQ(device->HardFeature(), 0x4005);
    device->ClosePort();
}

// ==== Steady state allocates nothing

TEST(FramingSteadyState, ReadingAllocatesNothing) {
    struct Case {
        TVQ_DeviceType Type;
        std::string Record;
    };
    const Case cases[] = {
        {VQ_TCP_Device, vqtest::EncodeTcpRecord("0900; 1234.5; 678.9")},
        {VQ_TCP_Archive, vqtest::EncodeArchiveRecord(CMeas1)},
        {VQ_Simul, vqtest::EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({1.5, 2.5})})},
    };
    for (const Case& c : cases) {
        Fixture f(c.Type);
        std::string stream;
        // 200 records, more than the 1 + 150 reads below, so every counted read finds a whole
        // record waiting.
        for (int i = 0; i < 200; ++i) stream += c.Record;
        ASSERT_TRUE(f.Device->Feed(stream));
        std::string data;
        // One read before counting, so any first-time growth of buffers or of `data` happens
        // outside the count.
        ASSERT_EQ(f.Reader->GetReport(data), VQ_No_Err);
        ASSERT_FALSE(data.empty());
        tAllocs = 0;
        tCountAllocs = true;
        // Only allocations made while tCountAllocs is set are counted; this loop must make none.
        for (int i = 0; i < 150; ++i) f.Reader->GetReport(data);
        tCountAllocs = false;
        EXPECT_EQ(tAllocs, 0u) << DeviceTypeToString(c.Type);
        EXPECT_FALSE(data.empty());
    }
}

// ==== Recorded files through the file device

namespace {

struct FileFixture {
    FileFixture(const std::string& name, const std::string& content, bool loop = false) {
        // Dir is declared before Path and is built first, so the temporary directory exists when
        // the path is made.
        Path = (Dir.Path() / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before the
        // device opens the file.
        std::ofstream(Path, std::ios::binary) << content;
        Device = std::make_shared<TVQ_FileDeviceItem>(Log.Index(), 0, nullptr, false, Path);
        // Looping is set before OpenPort, so it holds from the first read.
        Device->SetLoopForEver(loop);
        std::string error;
        EXPECT_TRUE(Device->OpenPort(error)) << error;
        Reader = TVQ_ReportDevice::Create(Device);
    }
    // The reports of up to `count` calls; a call may find the buffer just being
    // refilled from the file and yield nothing, so a few more calls are allowed.
    std::vector<std::string> Read(size_t count) {
        std::vector<std::string> out;
        // At most count + 4 calls, so a reader that delivers nothing cannot loop for ever.
        for (size_t i = 0; i < count + 4 && out.size() < count; ++i) {
            std::string data;
            EXPECT_EQ(Reader->GetReport(data), VQ_No_Err) << i << ": " << data;
            if (!data.empty()) out.push_back(data);
        }
        return out;
    }
    vqtest::TempDir Dir;
    LogCapture Log;
    std::string Path;
    std::shared_ptr<TVQ_FileDeviceItem> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

// The ending of the file name selects the kind of recording, as the raw file below, named
// _VQ_RawData.bin, is read as VQ_RawFile.
const char* CTextFile = "20240101_120000_test_VQ_ReportData.txt";
const char* CBinFile = "20240101_120000_test_VQ_BinaryData.bin";

std::string UsbRecording() {
    using vqtest::EncodeUsbReportFrame;
    return EncodeUsbReportFrame({.Id = 0x7016, .Payload = BE32(36000)}) +
           EncodeUsbReportFrame({.Id = 0x0900, .Payload = DoublesLE({1.5})}) +
           EncodeUsbReportFrame({.Id = 0x0900, .Payload = DoublesLE({2.5})});
}

// The reports the three frames of UsbRecording must yield, in the same order.
std::vector<std::string> UsbRecordingReports() {
    return {vqtest::UsbReport(0x7016, BE32(36000)), vqtest::UsbReport(0x0900, DoublesLE({1.5})),
            vqtest::UsbReport(0x0900, DoublesLE({2.5}))};
}

// Serial frames: length, report, checksum, end byte; nothing a USB reader accepts.
std::string SerialFrame(const std::string& report) {
    // The length byte counts the report plus 2: a 6-byte report gives 8.
    std::string body = char(uint8_t(report.size() + 2)) + report;
    unsigned sum = 0;
    for (char c : body) sum += uint8_t(c);
    // The checksum is the negated sum, so body and checksum together add up to 0 modulo 256.
    body.push_back(char(uint8_t(-sum)));
    std::string out;
    for (char c : body) {
        // Bytes 0xBC to 0xBF are escaped as 0xBC followed by the byte plus 4, so 0xBE is sent as
        // BC C2; only the final 0xBF is sent raw.
        if (uint8_t(c) >= 0xBC && uint8_t(c) <= 0xBF) out += Bytes({0xBC, uint8_t(c) + 4});
        else out.push_back(c);
    }
    return out + "\xBF";
}

} // namespace

TEST(FileFraming, ReportLineFileIsReplayedLineByLine) {
    // Lines end in CRLF; the reports come without the line end.
    FileFixture f(CTextFile, "7001VERSION ZUB: 123US CF D1 x\r\n7016 36000\r\n0900; 1.5\r\n0900; 2.5\r\n");
    const std::vector<std::string> expected = {"7001VERSION ZUB: 123US CF D1 x", "7016 36000", "0900; 1.5",
                                               "0900; 2.5"};
    EXPECT_EQ(f.Read(4), expected);
    // The firmware number is read from the version line.
    EXPECT_EQ(f.Device->FirmwareVersion(), 123);
    // 3,600,000 ms from the time stamp plus 1000 ms for the second measurement.
    EXPECT_EQ(f.Reader->DeviceMs(), 3601000);
    EXPECT_TRUE(f.Log.Contains(".FileGetTextReport FirmwareVersion=123, Feature=0007, Date=D1"));

    std::string data;
    // Without looping, the read after the last line gives the device's end-of-file error with the
    // file's path.
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_EndOfFile);
    EXPECT_EQ(data, "File " + f.Path + " EOF reached");
    EXPECT_TRUE(
        f.Log.Contains(".FileGetTextReport.DeviceError(" + std::string(ResultToStr(VQ_Err_EndOfFile)) + ")=File "));
}

TEST(FileFraming, ReportLineFileLoopsForEver) {
    FileFixture f(CTextFile, "0900; 1.5\r\n0900; 2.5\r\n", true);
    const std::vector<std::string> expected = {"0900; 1.5", "0900; 2.5", "0900; 1.5",
                                               "0900; 2.5", "0900; 1.5", "0900; 2.5"};
    // Six reads wrap around the two-line file three times.
    EXPECT_EQ(f.Read(6), expected);
}

TEST(FileFraming, ReportLineFileKeepsCommandsQueued) {
    FileFixture f(CTextFile, "0900; 1.5\r\n0900; 2.5\r\n");
    {
        // A command that waits (the queue is not empty) stays waiting: recordings
        // take no commands, and this framing never turns to command mode.
        auto queue = f.Reader->LockCmdList();
        queue.PushFront("\x44");
    }
    f.Read(2);
    EXPECT_EQ(f.Reader->ReadMode.load(), rxData);
    EXPECT_EQ(f.Reader->QueuedCommandCount(), 1);
}

TEST(FileFraming, UsbRecordingIsRecognisedByItsFirstReport) {
    FileFixture f(CBinFile, UsbRecording());
    // The binary file is first read as unknown binary, then switched to USB framing once its first
    // report fits.
    EXPECT_EQ(f.Read(3), UsbRecordingReports());
    EXPECT_TRUE(f.Reader->GetReportFunction() == &R::USBGetReport);
    EXPECT_TRUE(f.Log.Contains(".FileGetBinReport: Bin\xE4rdaten von USB oder seriell?"));
    EXPECT_TRUE(f.Log.Contains(".FileGetBinReport: Umschalten auf USB-Bin\xE4rdaten"));
    EXPECT_EQ(f.Reader->DeviceMs(), 3601000);
    std::string data;
    EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_EndOfFile);
}

TEST(FileFraming, UsbRecordingLoopsForEver) {
    FileFixture f(CBinFile, UsbRecording(), true);
    std::vector<std::string> expected = UsbRecordingReports();
    for (const std::string& r : UsbRecordingReports()) expected.push_back(r);
    // Six reads wrap around the three-frame recording twice.
    EXPECT_EQ(f.Read(6), expected);
}

TEST(FileFraming, SerialRecordingsAreReadAgainFromTheirStart) {
    const std::string frame = SerialFrame(Bytes({0x70, 0x16}) + BE32(1));
    std::string longRecording;
    for (int i = 0; i < 50; ++i) longRecording += SerialFrame(Bytes({0x09, 0x00}) + DoublesLE({1.5 + i}));
    const std::string firstOfLong = SerialFrame(Bytes({0x09, 0x00}) + DoublesLE({1.5}));
    // FirstFrame is the byte length of the first frame, so the rest of the recording is the
    // content size minus it.
    const struct {
        std::string Content;
        size_t FirstFrame;
        std::string FirstReport;
    } cases[] = {
        {frame, frame.size(), Bytes({0x70, 0x16}) + BE32(1)},
        {frame + frame, frame.size(), Bytes({0x70, 0x16}) + BE32(1)},
        {longRecording, firstOfLong.size(), Bytes({0x09, 0x00}) + DoublesLE({1.5})},
    };
    // A short recording is read to its end by the USB tries; it must still be rewound.
    for (const auto& c : cases) {
        // Single frame, two frames and 50 frames: short recordings are read to their end by the
        // USB tries, the long one is not.
        FileFixture f(CBinFile, c.Content);
        std::string data;
        EXPECT_EQ(f.Reader->GetReport(data), VQ_No_Err) << data;
        EXPECT_TRUE(f.Reader->GetReportFunction() == &R::SerialGetReport) << c.Content.size();
        EXPECT_TRUE(f.Log.Contains(".FileGetBinReport: Umschalten auf serielle Bin\xE4rdaten"));
        // The switch to the serial framing must leave the file open.
        EXPECT_TRUE(f.Device->PortIsOpened());
        // The serial framing starts over at the recording's first frame.
        EXPECT_EQ(data, c.FirstReport) << c.Content.size();
        // After the first report only the frames behind it are buffered, showing that reading
        // restarted at the file's start.
        EXPECT_EQ(f.Device->ReceiveBuffer().GetCount(), c.Content.size() - c.FirstFrame)
            << "the rest of the recording buffered again";
        // Reaching the end during the USB tries must leave no end-of-file error behind.
        EXPECT_EQ(f.Device->GetDeviceError(), VQ_No_Err);
    }
}

TEST(FileFraming, RawRecordingHasNoFraming) {
    FileFixture f("20240101_120000_test_VQ_RawData.bin", "\x01\x02\x03");
    for (int i = 0; i < 3; ++i) {
        std::string data;
        // Every call fails the same way, because this kind of recording has no report framing.
        EXPECT_EQ(f.Reader->GetReport(data), VQ_Err_BadFormat);
        EXPECT_EQ(data, "GetReport: no report framing for device type VQ_RawFile");
    }
    // The error is returned on every call but logged only once.
    EXPECT_EQ(f.Log.CountOf("no report framing for device type VQ_RawFile"), 1u);
}
