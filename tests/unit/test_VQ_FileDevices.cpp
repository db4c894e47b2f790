/*
 * Tests the file-replay device on real files in a temp folder. It covers the type chosen from the
 * file name, the made-up serial number, and open failures for a missing file, a folder or an empty
 * file. It also covers chunked binary replay up to end of file, looping, and line reads of report
 * text under the 700-byte piece limit. Then come the replay wait with and without blocking and its
 * cancel, then reset, close and reopen, and finally the report reader refusing a raw recording.
 * FileFixture owns the log capture and the folder, and its Open writes the file, builds and opens
 * the device, and keeps the open result and error.
 */
#include "devices/VQ_FileDevices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "HostLib.h"
#include "LogCapture.h"
#include "devices/VQ_Report.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::TempDir;
using vqtest::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, used to bound how long a wait took.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Byte i is (i*7+seed) mod 256; for example seed 5 and i 3 give 26.
std::string Bytes(size_t n, int seed = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char((i * 7 + size_t(seed)) % 256));
    return s;
}

struct FileFixture {
    LogCapture Log;
    TempDir Dir;
    // Loop and blocking are set before OpenPort, so the open already runs with them.
    std::unique_ptr<TVQ_FileDeviceItem> Open(const std::string& name, const std::string& bytes, bool loop = false,
                                             bool blocking = false) {
        auto d = std::make_unique<TVQ_FileDeviceItem>(Log.Index(), 3, nullptr, false, WriteFile(Dir, name, bytes));
        d->SetLoopForEver(loop);
        d->SetBlockingIO(blocking);
        std::string error;
        Opened = d->OpenPort(error);
        OpenError = error;
        return d;
    }
    bool Opened = false;
    std::string OpenError;
};

} // namespace

// The file-name ending decides the type. "_VQ_ReportData.txt" gives text, "_VQ_BinaryData.bin"
// gives binary, "_VQ_RawData.bin" gives raw, and any other name gives binary. The fourth name
// holds the raw marker but ends with the report suffix, and it is read as text.
TEST(FileDevice, KindByFileName) {
    FileFixture f;
    const std::pair<const char*, TVQ_DeviceType> cases[] = {
        {"20240101_120000_a_VQ_ReportData.txt", VQ_TxtFile},
        {"20240101_120000_a_VQ_BinaryData.bin", VQ_BinFile},
        {"x_VQ_RawData.bin", VQ_RawFile},
        {"VQ_RawData.bin_VQ_ReportData.txt", VQ_TxtFile},
        {"other.dat", VQ_BinFile},
    };
    for (auto [name, type] : cases) {
        auto d = f.Open(name, "1234\r\n");
        EXPECT_EQ(d->DeviceType(), type) << name;
        EXPECT_TRUE(d->DirectWrite());
        EXPECT_EQ(d->ToString(), "VQ_File: Filename=" + d->FileName());
    }
}

// Made-up serial numbers lie between 0x11000000 and 0x12000000, each new device takes the next
// one, and the number is logged as 8 hex digits.
TEST(FileDevice, SerialNumbersCountUpAcrossDevices) {
    FileFixture f;
    auto a = f.Open("a.bin", "x");
    auto b = f.Open("b.bin", "y");
    const int32_t sa = a->GetSerialNumberValue();
    EXPECT_GT(sa, 0x11000000);
    EXPECT_LT(sa, 0x12000000);
    EXPECT_EQ(b->GetSerialNumberValue(), sa + 1);
    EXPECT_TRUE(f.Log.Contains("TVQ_FileDeviceItem.Create SerialNumberValue=" + IntToHex(uint32_t(sa), 8)));
}

// A missing file still yields a device: construction already sets VQ_DeviceNotFound and a serial
// number, and OpenPort fails with the system's message appended to the path.
TEST(FileDevice, MissingFileGivesADeviceThatDoesNotOpen) {
    FileFixture f;
    const std::string path = (f.Dir.Path() / "missing.bin").string();
    TVQ_FileDeviceItem d(f.Log.Index(), 0, nullptr, false, path);
    EXPECT_EQ(d.GetDeviceError(), VQ_DeviceNotFound);
    EXPECT_NE(d.GetSerialNumberValue(), -1);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
    EXPECT_FALSE(d.PortIsOpened());
    EXPECT_EQ(error, "Cannot open file \"" + path + "\". No such file or directory");
    EXPECT_TRUE(f.Log.Contains("TVQ_FileDeviceItem.Create filename=" + path));
    EXPECT_TRUE(f.Log.Contains("ERROR: FileDeviceItem: Cannot open file"));
}

// A folder path is treated like a missing file.
TEST(FileDevice, DirectoryIsNoRecording) {
    FileFixture f;
    TVQ_FileDeviceItem d(f.Log.Index(), 0, nullptr, false, f.Dir.Str());
    EXPECT_EQ(d.GetDeviceError(), VQ_DeviceNotFound);
    std::string error;
    EXPECT_FALSE(d.OpenPort(error));
}

// An empty file fails to open with the EOF error in both loop modes, so looping does not turn it
// into an endless replay.
TEST(FileDevice, EmptyFileFailsWithEndOfFile) {
    for (bool loop : {false, true}) {
        FileFixture f;
        auto d = f.Open("empty.bin", "", loop);
        EXPECT_FALSE(f.Opened);
        EXPECT_EQ(f.OpenError, "File " + d->FileName() + " EOF reached");
        EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
        EXPECT_TRUE(f.Log.Contains("### Failed Open FileDevice "));
    }
}

// 24500 bytes are two full 10240-byte chunks plus 4020. Twenty-four peek-and-confirm steps of 1000
// take 24000, and the 25th peek fails because only 500 remain.
TEST(FileDevice, BinaryFileIsReplayedThenEnds) {
    FileFixture f;
    const std::string content = Bytes(24500); // more than one 10240-byte chunk
    auto d = f.Open("rec_VQ_BinaryData.bin", content);
    ASSERT_TRUE(f.Opened) << f.OpenError;
    EXPECT_TRUE(d->PortIsOpened());
    EXPECT_TRUE(f.Log.Contains("### Opened FileDevice "));
    EXPECT_TRUE(f.Log.Contains("FileDevice.ReadFileIntoBuffer: 24500 Bytes aus Datei lesen"));

    std::string got, piece;
    while (d->PeekData(1000, piece)) {
        ASSERT_TRUE(d->ConfirmPeekedData(1000));
        got += piece;
    }
    // Fewer bytes than asked at the end: the tail stays for an exact read.
    ASSERT_TRUE(d->DeviceRead(500, piece));
    got += piece;
    EXPECT_EQ(got, content);

    // The end of the file is reported through the device error, the port closes.
    EXPECT_FALSE(d->DeviceRead(1, piece));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_EQ(d->GetLastError(), "File " + d->FileName() + " EOF reached");
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_TRUE(f.Log.Contains("FileDevice.ReadFileIntoBuffer: EOF"));
    EXPECT_TRUE(f.Log.Contains("FileDeviceItem.SetEOF File "));
    EXPECT_TRUE(f.Log.Contains("### Close FileDevice "));
}

// Each of the three rounds gets the same 8 bytes again, with no error and the port still open.
TEST(FileDevice, LoopForEverStartsAgainWithoutEndOfFile) {
    FileFixture f;
    const std::string content = "ABCDEFGH";
    auto d = f.Open("loop.bin", content, true);
    ASSERT_TRUE(f.Opened);
    std::string s;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(d->DeviceRead(8, s) || d->DeviceRead(8, s)) << round; // refill happens on demand
        EXPECT_EQ(s, content);
        EXPECT_EQ(d->GetDeviceError(), VQ_No_Err);
    }
    EXPECT_TRUE(d->PortIsOpened());
}

// For report text, DeviceRead ignores the count and returns one line without its CR LF. An empty
// line also returns false but leaves no error, so only GetDeviceError tells it apart from the end
// of the file.
TEST(FileDevice, ReportLinesAreReadLineByLine) {
    FileFixture f;
    auto d = f.Open("x_VQ_ReportData.txt", "7016 00000001\r\n0900 1.5;2.5\r\n\r\n7000 last\r\n");
    ASSERT_TRUE(f.Opened);
    std::string line;
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, "7016 00000001");
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, "0900 1.5;2.5");
    EXPECT_FALSE(d->DeviceRead(0, line)); // an empty line
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err);
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, "7000 last");
    EXPECT_FALSE(d->DeviceRead(0, line));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_TRUE(f.Log.Contains("FileDeviceItem.ReadRawLine failed: EOF"));

    // Lines only: peeks give nothing, confirms drop nothing.
    std::string s;
    EXPECT_FALSE(d->PeekData(1, s));
    uint8_t c;
    EXPECT_FALSE(d->PeekChar(c));
    EXPECT_FALSE(d->ConfirmPeekedData(1));
}

// A 1500-byte line comes as 700, 700 and 100 bytes, and the next line then comes whole.
TEST(FileDevice, LongLinesComeInPiecesOf700) {
    FileFixture f;
    const std::string longLine(1500, 'L');
    auto d = f.Open("long_VQ_ReportData.txt", longLine + "\r\nnext\r\n");
    ASSERT_TRUE(f.Opened);
    std::string line;
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, std::string(700, 'L'));
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, std::string(700, 'L'));
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, std::string(100, 'L'));
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, "next");
}

// A 699-byte line plus CR LF crosses the 700 limit. The read still returns the 699 bytes, and the
// next read gives "next" with no empty line from the split line end.
TEST(FileDevice, LineEndCutByThePieceLimitStaysOneLineEnd) {
    FileFixture f;
    const std::string l699(699, 'a');
    auto d = f.Open("cut_VQ_ReportData.txt", l699 + "\r\nnext\r\n");
    ASSERT_TRUE(f.Opened);
    std::string line;
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, l699);
    ASSERT_TRUE(d->DeviceRead(0, line));
    EXPECT_EQ(line, "next");
}

// With a 60 s wait and no blocking, reads, peeks and PeekChar return false at once, well under 5
// s, and each logs the remaining wait.
TEST(FileDevice, ReplayWaitWithoutBlockingReturnsNothing) {
    FileFixture f;
    auto d = f.Open("wait.bin", "0123456789");
    ASSERT_TRUE(f.Opened);
    d->SetWaitMs(60000);
    std::string s;
    const auto t0 = Clock::now();
    EXPECT_FALSE(d->DeviceRead(2, s));
    EXPECT_FALSE(d->PeekData(2, s));
    uint8_t c;
    EXPECT_FALSE(d->PeekChar(c));
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_TRUE(f.Log.Contains("FileDevice.SetWaitMs 60000, LastTick="));
    EXPECT_TRUE(f.Log.Contains("FileDevice.DeviceRead remaining wait [ms] "));

    // Without a wait the file is replayed at once.
    d->SetWaitMs(0);
    EXPECT_TRUE(d->DeviceRead(2, s));
    EXPECT_EQ(s, "01");
}

// With blocking, DeviceRead sleeps out the 80 ms wait before reading; the check uses 60 ms to
// allow for timer slack. The wait is used up afterwards.
TEST(FileDevice, ReplayWaitWithBlockingSleepsThenReads) {
    FileFixture f;
    auto d = f.Open("waitb.bin", "0123456789", false, true);
    ASSERT_TRUE(f.Opened);
    ASSERT_TRUE(d->BlockingIO());
    d->SetWaitMs(80);
    std::string s;
    const auto t0 = Clock::now();
    EXPECT_TRUE(d->DeviceRead(3, s));
    EXPECT_EQ(s, "012");
    EXPECT_GE(MsSince(t0), 60);
    EXPECT_TRUE(f.Log.Contains("FileDevice.DeviceRead BlockingIO wait [ms] "));
    EXPECT_EQ(d->RemainingWaitMs(), 0);
}

// Drives the device only through the base contract. The poll waits for the blocking-wait log line
// so Cancel lands during the 60 s sleep. The read then returns its bytes long before 30 s, so
// Cancel ends the wait and not the read.
TEST(FileDevice, CancelThroughTheBaseEndsABlockingReplayWait) {
    FileFixture f;
    auto d = f.Open("cancel.bin", "0123456789", false, true);
    ASSERT_TRUE(f.Opened);
    TVQ_BaseDevice& base = *d;
    EXPECT_EQ(base.ChannelConfig(), nullptr);
    base.SetWaitMs(60000); // the replay pace, through the device contract
    std::string s;
    bool read = false;
    const auto t0 = Clock::now();
    std::thread reader([&] { read = base.DeviceRead(3, s); });
    // Cancel once the read is inside its wait.
    while (!f.Log.Contains("FileDevice.DeviceRead BlockingIO wait [ms] ") && MsSince(t0) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base.Cancel();
    reader.join();
    EXPECT_LT(MsSince(t0), 30000);
    EXPECT_TRUE(read);
    EXPECT_EQ(s, "012");
}

TEST(FileDevice, ResetDeviceReplaysFromTheStartWithoutDuplicates) {
    FileFixture f;
    const std::string content = Bytes(3000, 5);
    auto d = f.Open("reset.bin", content);
    ASSERT_TRUE(f.Opened);
    std::string s;
    ASSERT_TRUE(d->DeviceRead(1234, s));

    // After 1234 of 3000 bytes were read, a reset leaves exactly 3000 bytes buffered: the file
    // from the start, without the leftover 1766 bytes alongside it.
    d->ResetDevice();
    EXPECT_TRUE(d->PortIsOpened());
    EXPECT_TRUE(f.Log.Contains("TVQ_FileDeviceItem.ResetDevice"));
    EXPECT_EQ(d->GetBufferAmount(), 3000);
    EXPECT_FALSE(d->CheckBufferCleared());
    ASSERT_TRUE(d->DeviceRead(3000, s));
    EXPECT_EQ(s, content);
    EXPECT_FALSE(d->DeviceRead(1, s));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_EndOfFile);
}

// A command is accepted with true, and the buffered bytes stay at 2.
TEST(FileDevice, CommandsAreAcceptedAndDropped) {
    FileFixture f;
    auto d = f.Open("cmd.bin", "xy");
    EXPECT_TRUE(d->DeviceWrite("\x01"));
    EXPECT_EQ(d->GetBufferAmount(), 2);
}

TEST(FileDevice, ClosePortTwiceAndSetEOFWithoutFile) {
    FileFixture f;
    auto d = f.Open("close.bin", "abc");
    ASSERT_TRUE(f.Opened);
    // The second close also returns true and only logs that the port is already closed.
    EXPECT_TRUE(d->ClosePort());
    EXPECT_TRUE(d->ClosePort());
    EXPECT_TRUE(f.Log.Contains("FileDevice.ClosePort already closed"));
    // Buffered bytes of a closed file can still be read.
    EXPECT_TRUE(d->IsConnected());
    EXPECT_EQ(d->DeviceReadStr(3), "abc");
    // SetEOF on a closed file returns true and sets the "already closed" text.
    EXPECT_TRUE(d->SetEOF());
    EXPECT_EQ(d->GetLastError(), "File " + d->FileName() + " already closed");
}

TEST(FileDevice, ReopenAfterCloseStartsAgain) {
    FileFixture f;
    auto d = f.Open("reopen.bin", "abc");
    ASSERT_TRUE(f.Opened);
    d->ClosePort();
    // Emptying the buffer first shows that the reopen reads the file again from the start.
    d->ReceiveBuffer().Skip(3);
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    EXPECT_EQ(d->DeviceReadStr(3), "abc");
}

// A raw recording has no report framing, so the report reader built on it reports BadFormat with a
// text that names the device type.
TEST(FileDevice, RawRecordingHasNoReportFraming) {
    FileFixture f;
    auto raw = f.Open("a_VQ_RawData.bin", "0123");
    ASSERT_TRUE(f.Opened);
    std::shared_ptr<TVQ_BaseDevice> shared(std::move(raw));
    auto reader = TVQ_ReportDevice::Create(shared);
    EXPECT_FALSE(reader->HasFraming());
    std::string data;
    EXPECT_EQ(reader->GetReport(data), VQ_Err_BadFormat);
    EXPECT_EQ(data, "GetReport: no report framing for device type VQ_RawFile");
}
