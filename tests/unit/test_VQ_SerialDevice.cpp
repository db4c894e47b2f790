// The serial device on a pseudo-terminal pair: the test holds the master end and plays
// the counter.
#include "transports/VQ_SerialDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "Pty.h"
#include "core/App_Tools.h"
#include "devices/VQ_FileDevices.h"
#include "devices/VQ_Report.h"
#include "transports/VQ_LocalDevice.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {
std::string GRoot; // the folder the serial enumeration takes as "/"; empty: the real one
} // namespace

std::string vq::SerialEnumerationRoot() { return GRoot; }

namespace {

// Lists a port in the serial enumeration while it lives (a silent ESP line checks that
// its port is still listed).
class ListedPort {
public:
    explicit ListedPort(const std::string& path) {
        fs::create_directories(FRoot.Path() / "dev/serial/by-path");
        fs::create_symlink(path, FRoot.Path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
        GRoot = FRoot.Str();
    }
    ~ListedPort() { GRoot.clear(); }
    void Remove() { fs::remove(FRoot.Path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"); }

private:
    vqtest::TempDir FRoot;
};

std::shared_ptr<TVQ_SerialDevice> Make(const std::string& path, int32_t baud = 115200, int32_t logIndex = -1) {
    return TVQ_SerialDevice::CreateWithPath(logIndex, 1, nullptr, false, path, baud);
}

// Takes an ESP counter's hardware-feature request off the front of the commands it heard;
// true when there was one.
bool TakeHardFeatureRequest(std::string& heard) {
    const std::string request("\x04\x85\x45\x69\x05", 5);
    if (heard.compare(0, request.size(), request) != 0) return false;
    heard.erase(0, request.size());
    return true;
}

void OpenThePort(TVQ_SerialDevice& d) {
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
}

// Reads what the receive buffer holds into frames until it holds count bytes.
bool ReadFrames(TVQ_SerialDevice& d, std::string& frames, size_t count) {
    return vqtest::WaitUntil([&] {
        std::string piece;
        if (d.DeviceRead(1, piece)) frames += piece;
        return frames.size() >= count;
    });
}

// Reads until count bytes came or the deadline passed.
std::string ReadAll(TVQ_SerialDevice& d, size_t count) {
    std::string out;
    ReadFrames(d, out, count);
    return out;
}

// Takes the reader's reports until count came.
bool TakeReports(TVQ_ReportDevice& reader, std::vector<std::string>& reports, size_t count) {
    return vqtest::WaitUntil([&] {
        std::string data;
        if (reader.GetReport(data) == VQ_No_Err && !data.empty()) reports.push_back(data);
        return reports.size() >= count;
    });
}

// An ESP frame of size payload bytes at a buffer position.
std::string EspFrame(uint32_t bufferPtr, size_t size, char fill) {
    return vqtest::EncodeTransmitFrame({.BufferPtr = bufferPtr, .Payload = std::string(size, fill)});
}

// The next command an ESP counter hears on the pty, as hexadecimal, past the resume
// commands ("06 04 73" and the address) that come between: a line silent for a read
// time-out (which a busy machine may give any time the test does not send) starts a
// recovery, which asks for the resume. Their number goes into resumes.
std::string NextCommandPastResumes(vqtest::Pty& pty, int& resumes) {
    for (;;) {
        const std::string length = pty.Receive(1);
        if (length.empty()) return std::string();
        const std::string command = length + pty.Receive(uint8_t(length[0]));
        if (command.size() == 7 && command.compare(0, 3, "\x06\x04\x73") == 0) {
            ++resumes;
            continue;
        }
        return StrToHex(command);
    }
}

// Opens an ESP counter on the pty and lets it be detected with its first frame (kept in
// frames); the hardware-feature request has gone out.
void OpenEsp(TVQ_SerialDevice& d, vqtest::Pty& pty, const std::string& first, std::string& frames) {
    OpenThePort(d);
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));
    ASSERT_TRUE(pty.Send(first));
    std::string got;
    d.DeviceRead(int32_t(first.size()), got);
    frames += got;
    ASSERT_EQ(d.PeerType(), ptESP);
    ASSERT_EQ(StrToHex(pty.Receive(5)), "0485456905");
    ASSERT_TRUE(ReadFrames(d, frames, first.size()));
}

// A counter on the master end of a pseudo-terminal, the device on the slave end.
struct PtyLine {
    explicit PtyLine(int32_t logIndex = -1) : d(Make(pty.Slave(), 115200, logIndex)) {}
    void Open() {
        ASSERT_TRUE(pty.Ok());
        OpenThePort(*d);
    }

    vqtest::Pty pty;
    std::shared_ptr<TVQ_SerialDevice> d;
};

// An ESP counter on a listed pseudo-terminal, the device logging to log (and its stream
// log to stream when asked for). Open lets the counter be detected with f1: two values at
// 0x100, so the next frame is expected at 0x108.
struct EspLine {
    explicit EspLine(bool withStream = false) : stream(withStream ? std::make_unique<vqtest::LogCapture>() : nullptr) {}
    void Open() {
        ASSERT_TRUE(pty.Ok());
        OpenEsp(*d, pty, f1, frames);
    }

    vqtest::LogCapture log;
    std::unique_ptr<vqtest::LogCapture> stream;
    vqtest::Pty pty;
    ListedPort listed{pty.Slave()};
    std::shared_ptr<TVQ_SerialDevice> d = Make(pty.Slave(), 115200, log.Index());
    const std::string f1 = EspFrame(0x100, 16, 'a');
    std::string frames; // what the device has read
};

// A counter behind a fixed name (a link to its pseudo-terminal): a port that keeps its
// name when the counter is unplugged and plugged in again.
struct LinkedPty {
    explicit LinkedPty(const char* name) : link((dir.Path() / name).string()) {}
    // A new pseudo-terminal behind the name: the counter plugged in (again).
    void Plug() {
        pty = std::make_unique<vqtest::Pty>();
        ASSERT_TRUE(pty->Ok());
        fs::remove(link);
        fs::create_symlink(pty->Slave(), link);
    }

    vqtest::TempDir dir;
    std::string link;
    std::unique_ptr<vqtest::Pty> pty;
};

} // namespace

TEST(SerialDevice, TextFormAndSameness) {
    auto a = Make("/dev/ttyUSB0");
    EXPECT_EQ(a->ToString(), "VQ_Serial: , Path=/dev/ttyUSB0"); // the empty part is the established form
    EXPECT_EQ(Make("/dev/ttyUSB0", 9600)->ToString(), "VQ_Serial: , Path=/dev/ttyUSB0, Baud=9600");
    EXPECT_EQ(Make("\\\\.\\COM3")->GetDeviceName(), "COM3");
    EXPECT_TRUE(a->IsSameDevice(a.get()));
    EXPECT_TRUE(a->IsSameDevice(Make("/dev/ttyUSB0", 9600).get()));
    EXPECT_FALSE(a->IsSameDevice(Make("/dev/ttyusb0").get()));
    EXPECT_FALSE(a->IsSameDevice(nullptr));
    auto copy = TVQ_SerialDevice::CreateCopy(-1, 2, nullptr, false, *a, 57600);
    EXPECT_EQ(copy->PortPath(), "/dev/ttyUSB0");
    EXPECT_EQ(copy->Baud(), 57600);
}

TEST(SerialDevice, OpensSendsTheOpenCommandAndFindsAColdfirePeer) {
    struct TCase {
        const char* Name;
        std::string Sent;
        std::string Read; // what the reader gets, byte by byte
    };
    const std::string sixteen = "0123456789ABCDEF";
    const TCase cases[] = {
        {"frame end decides early", std::string("\x08\x70\xBD", 3), std::string("\x08\x70\xBD", 3)},
        {"leading 0x01 is dropped", std::string("\x01\x08\x70\xBF", 4), std::string("\x08\x70\xBF", 3)},
        {"sixteen bytes without the magic", sixteen, sixteen},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PtyLine line;
        line.d->SetBlockingIO(true);
        ASSERT_NO_FATAL_FAILURE(line.Open());
        EXPECT_EQ(line.d->ToString(), "VQ_Serial: , Path=" + line.pty.Slave() + ", PortIsOpened");
        EXPECT_EQ(line.pty.Receive(2), std::string("\x01\xBE", 2));
        ASSERT_TRUE(line.pty.Send(c.Sent));
        EXPECT_EQ(ReadAll(*line.d, c.Read.size()), c.Read);
        EXPECT_EQ(line.d->PeerType(), ptColdfire);
        // Commands go out unchanged.
        EXPECT_TRUE(line.d->DeviceWrite(std::string("\x85\x60", 2)));
        EXPECT_EQ(line.pty.Receive(2), std::string("\x85\x60", 2));
        EXPECT_TRUE(line.d->ClosePort());
        EXPECT_TRUE(line.d->IsPortClosed());
    }
}

TEST(SerialDevice, OpenFailureNamesThePort) {
    auto d = Make("/nonexistent/ttyX");
    std::string error;
    EXPECT_FALSE(d->OpenPort(error));
    EXPECT_EQ(error.rfind("Error open Serial Device /nonexistent/ttyX", 0), 0u) << error;
    EXPECT_EQ(d->GetDeviceError(), VQ_System_Err);
}

// The port vanishes (the counter is unplugged) and returns behind the same name: the
// reads report the interruption, the port is opened again and reading goes on.
TEST(SerialDevice, RecoversWhenThePortReturns) {
    LinkedPty port("ttyCounter");
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    auto d = Make(port.link);
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    EXPECT_EQ(port.pty->Receive(2).size(), 2u);
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);

    port.pty->CloseMaster(); // unplugged
    std::string piece;
    EXPECT_FALSE(d->DeviceRead(1, piece));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_TRUE(d->IsPortClosed());
    EXPECT_FALSE(d->DeviceRead(1, piece)); // starts the re-open pause
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);

    ASSERT_NO_FATAL_FAILURE(port.Plug()); // plugged in again
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        d->CheckDeviceClosed();
        return !d->IsPortClosed();
    }));
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x71\xBF", 3)));
    EXPECT_EQ(ReadAll(*d, 3), std::string("\x08\x71\xBF", 3));
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_EQ(d->GetLastError(), "Data transmission recovered");
}

// A write to a port whose counter has gone is the write error 5 and starts recovery.
TEST(SerialDevice, WriteToAVanishedPortStartsRecovery) {
    PtyLine line;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    line.pty.CloseMaster();
    EXPECT_FALSE(line.d->DeviceWrite(std::string("\x85\x60", 2)));
    EXPECT_EQ(line.d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_TRUE(line.d->IsPortClosed());
}

// No report within a second after opening: the counter does not send measurement data.
TEST(SerialDevice, SilentPortIsAHardwareFault) {
    PtyLine line;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    EXPECT_FALSE(line.d->CheckDeviceClosed());
    ASSERT_TRUE(vqtest::WaitUntil([&] { return line.d->CheckDeviceClosed(); }));
    EXPECT_EQ(line.d->GetDeviceError(), VQ_HardwareFault);
    EXPECT_EQ(line.d->PeerType(), ptUnknown);
}

// The bytes a Coldfire peer sends are recorded raw.
TEST(SerialDevice, RecordsTheReceivedBytes) {
    vqtest::TempDir dir;
    PtyLine line;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    const std::string file = (dir.Path() / "x_VQ_BinaryData.bin").string();
    ASSERT_TRUE(line.d->SaveBinaryData(file));
    const std::string bytes("\x08\x70\x01\x02\xBD", 5);
    ASSERT_TRUE(line.pty.Send(bytes));
    EXPECT_EQ(ReadAll(*line.d, bytes.size()), bytes);
    EXPECT_TRUE(line.d->StopSaveBinaryData());
    EXPECT_EQ(vqtest::ReadFile(file), bytes);
}

// The whole Coldfire road over the port: a counter thread on the master end sends the
// next piece of its script whenever the reader acknowledges (0xBF, 0xBD) or refuses
// (0xBE) and echoes every other byte; the report reader frames what the device reads.
TEST(SerialDevice, ColdfireFramesAcknowledgesAndEchoedCommands) {
    PtyLine line;
    vqtest::Pty& pty = line.pty;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));

    const std::string f1 = vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "abc", .End = 0xBF});
    const std::string f2 = vqtest::EncodeSerialReportFrame({.Id = 0x0901, .Payload = "de", .End = 0xBF});
    std::atomic<bool> stop{false};
    std::atomic<bool> counterDone{false};
    std::string received; // every byte the reader wrote, owned by the counter thread
    std::thread counter([&] {
        std::deque<std::string> script = {f1, f2};
        pty.Send(std::string("\x11\x22\x33\xBF", 4)); // garbage: refused once
        while (!stop.load() && received.size() < 5) {
            const std::string b = pty.Receive(1, 50);
            if (b.empty()) continue;
            received += b;
            const uint8_t c = uint8_t(b[0]);
            if (c == 0xBF || c == 0xBD || c == 0xBE) {
                if (!script.empty()) {
                    pty.Send(script.front());
                    script.pop_front();
                }
            } else {
                pty.Send(b); // command byte echoed
            }
        }
        counterDone.store(true);
    });
    auto reader = TVQ_ReportDevice::Create(line.d);
    std::string cmd("\x85\x60", 2);
    ASSERT_EQ(reader->SendCommand(cmd), VQ_No_Err);
    std::vector<std::string> reports;
    TakeReports(*reader, reports, 2); // how many came is checked below, after the counter ended
    // The counter ends by itself after the five bytes it expects.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return counterDone.load(); }));
    stop.store(true);
    counter.join();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], vqtest::UsbReport(0x0900, "abc"));
    EXPECT_EQ(reports[1], vqtest::UsbReport(0x0901, "de"));
    // Refusal, the command byte by byte with its echoes, the held-back acknowledge, the
    // acknowledge of the second frame.
    EXPECT_EQ(StrToHex(received), "BE8560BFBF");
}

// An ESP peer: detection past leading garbage, the serial thread with its queue (the
// hardware-feature request, the dropped first version command, length-prefixed
// commands), frames into the receive buffer, a header with more values than a frame can
// hold searched past, a hardware-feature answer too short to count, and the stop command
// at closing. Between the commands, resume commands of a recovery that a silent line
// started may come; they are not what this test looks at.
TEST(SerialDevice, EspFramesGoThroughTheSerialThread) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = Make(pty.Slave());
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));

    const std::string f1 = EspFrame(0x100, 16, 'a');
    // At the buffer position that follows f1: the silent line before it starts a recovery
    // that this frame ends.
    const std::string f2 = EspFrame(0x108, 8, 'b');
    std::string tooMany = vqtest::EncodeTransmitFrame({.ValueCount = 30, .Payload = ""}).substr(0, 16);
    // Its payload text: a length byte, then the bytes.
    const uint16_t hfInfo = uint16_t((5 << 8) | 'i');
    const std::string shortAnswer =
        vqtest::EncodeTransmitFrame({.Type = 'x', .Info = hfInfo, .Payload = std::string("\x02\x78\x56", 3)});
    const std::string answer =
        vqtest::EncodeTransmitFrame({.Type = 'x', .Info = hfInfo, .Payload = std::string("\x04\x78\x56\x34\x12", 5)});

    ASSERT_TRUE(pty.Send("\x11\x22" + f1));
    std::string got;
    d->DeviceRead(int32_t(f1.size()), got); // detects the peer
    ASSERT_EQ(d->PeerType(), ptESP);
    int resumes = 0;
    EXPECT_EQ(NextCommandPastResumes(pty, resumes), "0485456905");
    EXPECT_TRUE(d->DeviceWrite(std::string("\x80\x01", 2))); // dropped
    EXPECT_TRUE(d->DeviceWrite(std::string("\x81", 1)));
    EXPECT_EQ(NextCommandPastResumes(pty, resumes), "0181");

    ASSERT_TRUE(pty.Send(tooMany + f2 + shortAnswer));
    std::string frames = got;
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + f2.size()));
    EXPECT_EQ(frames, f1 + f2);
    EXPECT_EQ(d->HardFeature32(), 0u); // the short answer is none
    ASSERT_TRUE(pty.Send(answer));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return d->HardFeature32() == 0x12345678u; }));

    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(NextCommandPastResumes(pty, resumes), "028560");
    EXPECT_EQ(d->GetPendingCmdsCount(), 0);
    EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x60", 2))); // no thread after closing
}

// An ESP counter unplugged and plugged in again behind the same name: the port is opened
// again with a new serial thread, frames that do not carry the resume address are
// dropped, the resume command goes out once, and the frame at the resume address ends
// the recovery: nothing is lost or duplicated in the receive buffer.
TEST(SerialDevice, EspResumesAfterThePortReturns) {
    vqtest::LogCapture log;
    LinkedPty port("ttyEsp");
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    ListedPort listed(port.link);
    auto d = Make(port.link, 115200, log.Index());
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_EQ(port.pty->Receive(2).size(), 2u);

    // Two values: the next frame is expected at 0x100 + 2 * (2 + 2) = 0x108.
    const std::string f1 = EspFrame(0x100, 16, 'a');
    const std::string later = EspFrame(0x200, 8, 'x');
    const std::string resumed = EspFrame(0x108, 8, 'b');
    ASSERT_TRUE(port.pty->Send(f1));
    std::string frames;
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size()));
    EXPECT_EQ(StrToHex(port.pty->Receive(5)), "0485456905");

    port.pty->CloseMaster(); // unplugged
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    bool interrupted = false;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece;
        interrupted = interrupted || d->GetDeviceError() == VQ_Err_DataTransferInterrupted;
        return interrupted && !d->IsPortClosed();
    }));

    // Beyond the resume address: dropped, resume asked for. Bytes sent before the port is
    // open again may be lost with the old line, so the frame goes again until the answer comes.
    std::string asked;
    bool askedAgain = false;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece; // the host's reads drive the re-open
        if (asked.empty() && !port.pty->Send(later)) return false;
        asked += port.pty->Receive(7 - asked.size(), 300);
        askedAgain = TakeHardFeatureRequest(asked) || askedAgain;
        return asked.size() >= 7;
    }));
    EXPECT_EQ(StrToHex(asked), "0604730000"
                               "0108");
    // Its answer never came: asked again at the reopen, before the resume command or, when
    // the new thread met the frame first, behind it.
    // More resume commands may come before it: the frame beyond the address went more than
    // once.
    if (!askedAgain) {
        int resumes = 0;
        askedAgain = NextCommandPastResumes(*port.pty, resumes) == "0485456905";
    }
    EXPECT_TRUE(askedAgain);
    ASSERT_TRUE(port.pty->Send(resumed));
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + resumed.size())) << log.Text();
    EXPECT_EQ(frames, f1 + resumed);
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_TRUE(d->ClosePort());
}

// Frames beyond the resume address that come right behind each other, so that the second
// is looked at in the same millisecond as the resume command the first one sent: that is
// no time for the resume to take, so it neither ends the recovery as failed nor drops
// anything. Several replugs, as each gives one such moment.
TEST(SerialDevice, EspFramesRightBehindTheResumeCommandWaitForItsAnswer) {
    vqtest::LogCapture log;
    LinkedPty port("ttyEsp");
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    ListedPort listed(port.link);
    auto d = Make(port.link, 115200, log.Index());
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_EQ(port.pty->Receive(2).size(), 2u);
    const std::string f1 = EspFrame(0x100, 16, 'a');
    ASSERT_TRUE(port.pty->Send(f1));
    std::string frames;
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size()));
    EXPECT_EQ(StrToHex(port.pty->Receive(5)), "0485456905");

    std::string expected = f1;
    uint32_t resumeAt = 0x108; // one value more per frame: 2 * (1 + 2) further each time
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("replug " + std::to_string(round));
        port.pty->CloseMaster(); // unplugged
        ASSERT_NO_FATAL_FAILURE(port.Plug());
        const std::string beyond = EspFrame(0x1F000, 8, 'x');
        const std::string resumed = EspFrame(resumeAt, 8, char('b' + round));
        std::string asked;
        ASSERT_TRUE(vqtest::WaitUntil([&] {
            std::string piece;
            if (d->DeviceRead(1, piece)) frames += piece; // the host's reads drive the re-open
            if (asked.empty() && !d->IsPortClosed() && !port.pty->Send(beyond + beyond + beyond)) return false;
            asked += port.pty->Receive(7 - asked.size(), 300);
            TakeHardFeatureRequest(asked); // asked again at each reopen: never answered here
            return asked.size() >= 7;
        })) << log.Text();
        char command[15];
        std::snprintf(command, sizeof command, "06047300%06X", resumeAt);
        EXPECT_EQ(StrToHex(asked), command);
        ASSERT_TRUE(port.pty->Send(resumed));
        expected += resumed;
        ASSERT_TRUE(ReadFrames(*d, frames, expected.size())) << log.Text();
        EXPECT_EQ(frames, expected);
        EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
        EXPECT_FALSE(log.Contains("resumption failed")) << log.Text();
        resumeAt += 6;
    }
    EXPECT_TRUE(d->ClosePort());
}

// A raw recording of a Coldfire counter's bytes is replayed by the file device: the
// same reports come out.
TEST(SerialDevice, RawRecordingReplaysThroughTheFileDevice) {
    vqtest::TempDir dir;
    PtyLine line;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    const std::string file = (dir.Path() / "20261214_120000_x_VQ_BinaryData.bin").string();
    ASSERT_TRUE(line.d->SaveBinaryData(file));
    const std::string f1 = vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "abc", .End = 0xBF});
    const std::string f2 = vqtest::EncodeSerialReportFrame({.Id = 0x0901, .Payload = "de", .End = 0xBF});
    ASSERT_TRUE(line.pty.Send(f1 + f2));
    auto reader = TVQ_ReportDevice::Create(line.d);
    std::vector<std::string> live;
    ASSERT_TRUE(TakeReports(*reader, live, 2));
    EXPECT_TRUE(line.d->StopSaveBinaryData());
    EXPECT_EQ(vqtest::ReadFile(file), f1 + f2);

    auto replay = std::make_shared<TVQ_FileDeviceItem>(-1, 3, nullptr, false, file);
    std::string error;
    ASSERT_TRUE(replay->OpenPort(error)) << error;
    auto replayReader = TVQ_ReportDevice::Create(replay);
    std::vector<std::string> replayed;
    ASSERT_TRUE(TakeReports(*replayReader, replayed, 2));
    EXPECT_EQ(replayed, live);
    EXPECT_EQ(replayed[0], vqtest::UsbReport(0x0900, "abc"));
}

// A counter that takes nothing more: once the line's buffer is full, a write that gets
// nothing taken within the write time-out is the error 13 and starts recovery.
TEST(SerialDevice, WriteTimeOutWithNothingTakenStartsRecovery) {
    PtyLine line;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    auto& d = line.d;
    const std::string big(1 << 20, 'x');
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) failed = !d->DeviceWrite(big); // fills the line, then nothing goes
    ASSERT_TRUE(failed);
    if (!d->IsPortClosed()) {
        EXPECT_FALSE(d->DeviceWrite(big));
    }
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_TRUE(d->IsPortClosed());
}

// An ESP counter that falls silent on a port that is still there: the empty read starts a
// recovery and the thread keeps reading; a frame elsewhere asks for the resume once, a
// frame at the resume address that breaks off asks again, the whole frame there ends the
// recovery, and the one empty read after it is no interruption.
TEST(SerialDevice, EspSilenceIsRecoveredByTheResumeAddress) {
    EspLine esp;
    const std::string later = EspFrame(0x200, 8, 'x');
    const std::string resumed = EspFrame(0x108, 8, 'b');
    ASSERT_NO_FATAL_FAILURE(esp.Open());

    ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
    EXPECT_TRUE(esp.log.Contains("TVQ_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=00108"));
    EXPECT_FALSE(esp.d->IsPortClosed());

    const std::string resume = "06047300000108";
    ASSERT_TRUE(esp.pty.Send(later));
    EXPECT_EQ(StrToHex(esp.pty.Receive(7)), resume);
    ASSERT_TRUE(esp.pty.Send(resumed.substr(0, 16))); // the resumed frame breaks off
    EXPECT_TRUE(vqtest::WaitUntil([&] {
        return esp.log.Contains("TVQ_SerialDevice.ESPRead: BufferPtr=RepeatAddr -> repeat resumption address");
    }));
    ASSERT_TRUE(esp.pty.Send(later));
    EXPECT_EQ(StrToHex(esp.pty.Receive(7)), resume);

    const size_t mark = esp.log.Mark();
    ASSERT_TRUE(esp.pty.Send(resumed));
    ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, esp.f1.size() + resumed.size()));
    EXPECT_EQ(esp.frames, esp.f1 + resumed);
    EXPECT_EQ(esp.d->GetDeviceError(), VQ_No_Err_Recovered);
    // Silence again: ignored once, then the next recovery.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
    const std::string after = esp.log.Since(mark);
    const size_t ignored = after.find("TVQ_SerialDevice.SerialReadAnsi ignore empty report");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_NE(after.find("-> recover needed RepeatAddr=0010E", ignored), std::string::npos);
    EXPECT_TRUE(esp.d->ClosePort());
    EXPECT_EQ(esp.log.CountOf("VQ_SerialThread.Execute started"), 1u);
}

// During a recovery of a silent ESP line the port is looked for among the serial ports
// every 2 s; once it is no longer listed the port is closed, and the host's next check
// opens it again with a new serial thread.
TEST(SerialDevice, EspRecoveryClosesAPortThatIsNoLongerListed) {
    EspLine esp;
    ASSERT_NO_FATAL_FAILURE(esp.Open());

    EXPECT_TRUE(
        vqtest::WaitUntil([&] { return esp.log.Contains("TVQ_SerialDevice.SerialReadAnsi timeout check port"); }));
    EXPECT_FALSE(esp.d->IsPortClosed()); // still listed
    esp.listed.Remove();
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] { return esp.log.Contains("TVQ_SerialDevice.SerialReadAnsi unknown port " + esp.pty.Slave()); }));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return esp.log.Contains("### CloseSerialPort ###"); }));
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        esp.d->CheckDeviceClosed();
        return esp.log.Contains("TVQ_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
    }));
    const std::string resumed = EspFrame(0x108, 8, 'b');
    ASSERT_TRUE(esp.pty.Send(resumed));
    ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, esp.f1.size() + resumed.size()));
    EXPECT_EQ(esp.frames, esp.f1 + resumed);
    EXPECT_EQ(esp.d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_TRUE(esp.d->ClosePort());
    EXPECT_EQ(esp.log.CountOf("VQ_SerialThread.Execute started"), 2u);
}

// Firmware up to 108 answers the hardware-feature request with a 'q' frame: its first
// four payload bytes are the word, unless the host wants the answer as a report
// (option 7019); newer firmware's 'q' frames are tool data.
TEST(SerialDevice, OldFirmwareAnswersTheHardFeatureWithAQFrame) {
    struct TCase {
        const char* Name;
        int32_t Firmware;
        bool Opt7019;
        uint32_t HardFeature;
        bool AsReport;
        std::string Tools;
    };
    const std::string payload("\x04\x78\x56\x34\x12", 5);
    const TCase cases[] = {
        {"old firmware", 108, false, 0x12345678u, false, ""},
        {"old firmware, answer as report", 108, true, 0, true, ""},
        {"new firmware", 109, false, 0, false, payload.substr(1)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EspLine esp;
        esp.d->SetOpt7019(c.Opt7019);
        const std::string q = vqtest::EncodeTransmitFrame({.Type = 'q', .Payload = payload});
        const std::string f2 = EspFrame(0x108, 8, 'b');
        ASSERT_NO_FATAL_FAILURE(esp.Open());
        esp.d->SetFirmwareVersionNumber(c.Firmware);
        ASSERT_TRUE(esp.pty.Send(q + f2));
        const std::string expected = c.AsReport ? esp.f1 + q + f2 : esp.f1 + f2;
        ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, expected.size()));
        EXPECT_EQ(esp.frames, expected);
        EXPECT_EQ(esp.d->HardFeature32(), c.HardFeature);
        EXPECT_EQ(esp.log.Contains("response to readHardFeature"), c.AsReport);
        EXPECT_EQ(esp.d->ToolsBuffer().ReadAnsiString(esp.d->ToolsBuffer().GetCount()), c.Tools);
        EXPECT_TRUE(esp.d->ClosePort());
    }
}

// Switching a known ESP counter to tool mode closes and opens it again: the old serial
// thread is ended before the new one starts, and commands go out once.
TEST(SerialDevice, ToolModeReopenOfAnEspCounterKeepsOneThread) {
    EspLine esp;
    ASSERT_NO_FATAL_FAILURE(esp.Open());

    esp.d->SetContextTool(true);
    EXPECT_EQ(StrToHex(esp.pty.Receive(3)), "028560"); // the stop command at closing
    EXPECT_TRUE(esp.d->PortIsOpened());
    EXPECT_TRUE(vqtest::WaitUntil([&] { return esp.log.CountOf("VQ_SerialThread.Execute started") == 2; }));
    EXPECT_EQ(esp.log.CountOf("VQ_SerialThread.Execute terminated"), 1u);
    EXPECT_TRUE(esp.d->DeviceWrite(std::string("\x81", 1))); // the first version command is dropped again
    EXPECT_TRUE(esp.d->DeviceWrite(std::string("\x85\x10", 2)));
    EXPECT_EQ(StrToHex(esp.pty.Receive(3)), "028510");
    EXPECT_EQ(esp.pty.Receive(1, 300), ""); // once
    const std::string f2 = EspFrame(0x108, 8, 'b');
    ASSERT_TRUE(esp.pty.Send(f2));
    ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, esp.f1.size() + f2.size()));
    EXPECT_EQ(esp.frames, esp.f1 + f2);
    EXPECT_TRUE(esp.d->ClosePort());
    EXPECT_EQ(StrToHex(esp.pty.Receive(6)), "028511028560"); // tool mode: download end first
}

// A read on a released port that is not being recovered waits out the read time-out,
// as a silent port does, and logs its lines once.
TEST(SerialDevice, ReadWithoutAPortWaitsOutItsTimeOut) {
    vqtest::LogCapture log;
    PtyLine line(log.Index());
    auto& d = line.d;
    d->SetBlockingIO(true);
    ASSERT_NO_FATAL_FAILURE(line.Open());
    ASSERT_TRUE(line.pty.Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);
    ASSERT_TRUE(d->ClosePort());
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::string piece;
        EXPECT_FALSE(d->DeviceRead(1, piece));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    }
    EXPECT_EQ(log.CountOf("TVQ_SerialDevice.SerialReadAnsi connection closed"), 1u);
    EXPECT_EQ(log.CountOf("Serial read failed"), 1u);
}

// A magic whose header breaks off before a silent read: the held bytes are dropped at
// once, so the next frame is read whole and not joined to them.
TEST(SerialDevice, EspMagicFollowedBySilenceIsDroppedBeforeTheNextFrame) {
    EspLine esp;
    // At the resume address of the recovery that the silence starts.
    const std::string next = EspFrame(0x108, 8, 'b');
    ASSERT_NO_FATAL_FAILURE(esp.Open());

    // Ten bytes of noise, then a magic with a type and a value count of 0, then silence.
    ASSERT_TRUE(esp.pty.Send(std::string(10, '\x55') + "ZUB2" + std::string("\x01\x00", 2)));
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return esp.log.Contains("TVQ_SerialDevice.SerialReadAnsi too less bytes, expected=10 received=0"); }));
    ASSERT_TRUE(esp.pty.Send(next));
    ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, esp.f1.size() + next.size()));
    EXPECT_EQ(esp.frames, esp.f1 + next);
    EXPECT_TRUE(esp.log.Contains("TVQ_SerialDevice.ESPRead: TransmitReport Magic on pos=11"));
    EXPECT_TRUE(esp.log.Contains("TVQ_SerialDevice.ESPRead Header failed -> ignore FremainingData=5A5542320100"));
    EXPECT_TRUE(esp.d->ClosePort());
}

// A port handle that goes bad under the running serial thread (operating-system code 9,
// the handle no longer valid): the failed read is logged, the thread ends with its
// TERMINATED line and is not started again, and the error stays for the host to see.
// Commands written to the line go to the stream log too.
TEST(SerialDevice, EspThreadEndsWhenItsPortHandleGoesBad) {
    EspLine esp(true);
    ASSERT_EQ(esp.stream->Index(), esp.log.Index() + 1);
    ASSERT_NO_FATAL_FAILURE(esp.Open());
    EXPECT_TRUE(esp.log.Contains("{0485456905}"));
    EXPECT_TRUE(esp.stream->Contains("{0485456905}"));

    int fd = -1;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == esp.pty.Slave()) fd = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(fd, 0);
    // The handle's number now names a file open for writing only: a read fails with code 9
    // as on a closed handle, and no file that another thread opens meanwhile (a port
    // listing, a log) can take the number over.
    const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    ASSERT_EQ(::dup2(writeOnly, fd), fd);
    ::close(writeOnly);
    ASSERT_TRUE(
        vqtest::WaitUntil([&] { return esp.d->GetDeviceError() == VQ_System_Err && esp.d->GetOSErrorCode() == 9; }));
    // The failed read was the thread's last use of the handle: files may open again.
    const std::string terminated = "############################## TERMINATED ##############################";
    ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.stream->Contains(terminated); }));
    EXPECT_TRUE(esp.d->ClosePort());

    EXPECT_EQ(esp.d->GetDeviceError(), VQ_System_Err);
    EXPECT_EQ(esp.d->GetOSErrorCode(), 9);
    EXPECT_TRUE(esp.log.Contains("Serial read failed"));
    EXPECT_EQ(esp.log.CountOf("TVQ_SerialDevice.SerialReadAnsi connection closed -> terminate thread"), 1u);
    EXPECT_EQ(esp.stream->CountOf(terminated), 1u);
    EXPECT_EQ(esp.log.CountOf("VQ_SerialThread.Execute started"), 1u);
    EXPECT_EQ(esp.log.CountOf("VQ_SerialThread.Execute terminated"), 1u);
}

// Closing an ESP device whose thread has ended (here: its port was no longer listed and
// could not be opened again) still sends the stop command, which fails with its line.
TEST(SerialDevice, EspClosingWithoutAThreadTriesTheStopCommand) {
    EspLine esp;
    ASSERT_NO_FATAL_FAILURE(esp.Open());
    esp.listed.Remove();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.log.Contains("### CloseSerialPort ###"); }));
    esp.pty.CloseMaster();
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        esp.d->CheckDeviceClosed();
        return esp.log.Contains("TVQ_SerialDevice.CheckDeviceClosed -> ReOpen");
    }));
    EXPECT_TRUE(esp.d->IsPortClosed());

    const size_t mark = esp.log.Mark();
    EXPECT_TRUE(esp.d->ClosePort());
    const std::string closing = esp.log.Since(mark);
    const size_t stop = closing.find("TVQ_SerialDevice.ClosePort ESP -> send stop cmd");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(closing.find("TVQ_SerialDevice.DeviceWrite: thread terminated", stop), std::string::npos);
    EXPECT_NE(closing.find("### Device Closed "), std::string::npos);
}

// Opening again ends a recovery that an earlier connection left unfinished: the first
// whole read on the new port is plain data, not a recovered transmission.
TEST(SerialDevice, OpeningAgainForgetsAnUnfinishedRecovery) {
    LinkedPty port("ttyCf");
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    auto d = Make(port.link);
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);
    ASSERT_EQ(d->PeerType(), ptColdfire);
    port.pty->CloseMaster();
    EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x60", 2)));
    ASSERT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);

    ASSERT_NO_FATAL_FAILURE(port.Plug());
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3), std::string("\x08\x70\xBD", 3));
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err);
    EXPECT_TRUE(d->ClosePort());
}

// A Coldfire counter's frames arriving faster than they are framed: the device reads what
// the port holds at once and hands it to the framing byte by byte, across its reads of
// up to 4096 bytes, in order; every frame is acknowledged and every byte recorded.
TEST(SerialDevice, ColdfireFramesArrivingAtOnceAreFramedInOrder) {
    vqtest::TempDir dir;
    PtyLine line;
    line.d->SetBlockingIO(true);
    ASSERT_NO_FATAL_FAILURE(line.Open());
    ASSERT_EQ(line.pty.Receive(2), std::string("\x01\xBE", 2));
    const std::string file = (dir.Path() / "x_VQ_BinaryData.bin").string();
    ASSERT_TRUE(line.d->SaveBinaryData(file));
    constexpr int CFrames = 40; // about 7 KB: more than one read ahead
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < CFrames; ++i) {
        std::string payload;
        for (int b = 0; b < 24 * 7; ++b) payload.push_back(char((i * 31 + b * 7) & 0xFF)); // escapes too
        stream += vqtest::EncodeSerialReportFrame({.Id = uint16_t(0x2300 + (i & 0xFF)), .Payload = payload});
        expected.push_back(vqtest::UsbReport(uint16_t(0x2300 + (i & 0xFF)), payload));
    }
    ASSERT_TRUE(line.pty.Send(stream));
    auto reader = TVQ_ReportDevice::Create(line.d);
    std::vector<std::string> reports;
    EXPECT_TRUE(TakeReports(*reader, reports, CFrames));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(line.pty.Receive(CFrames), std::string(CFrames, '\xBF'));
    EXPECT_TRUE(line.d->StopSaveBinaryData());
    EXPECT_EQ(vqtest::ReadFile(file), stream);
    EXPECT_TRUE(line.d->ClosePort());
}

// Bytes read ahead from the port go with the opening they came from: after the port
// is opened again, the framing gets what the port gives from then on.
TEST(SerialDevice, BytesReadAheadAreDroppedWhenThePortOpensAgain) {
    LinkedPty port("ttyCf");
    ASSERT_NO_FATAL_FAILURE(port.Plug());
    auto d = Make(port.link);
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);
    ASSERT_EQ(d->PeerType(), ptColdfire);
    // One read takes all six bytes; the framing has asked for three of them.
    ASSERT_TRUE(port.pty->Send(std::string("\x08\x70\xBD\x11\x22\x33", 6)));
    EXPECT_EQ(ReadAll(*d, 3), std::string("\x08\x70\xBD", 3));
    EXPECT_TRUE(d->ClosePort());

    ASSERT_NO_FATAL_FAILURE(port.Plug());
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*d));
    ASSERT_TRUE(port.pty->Send(std::string("\x44\x55", 2)));
    EXPECT_EQ(ReadAll(*d, 2), std::string("\x44\x55", 2));
    EXPECT_TRUE(d->ClosePort());
}

// The answer to the hardware-feature request is a frame of the counter's ring like any
// other: taken where the stream goes on, it moves the resume address past it (a replug
// right after it resumes behind it). During a recovery it is taken wherever it lies, and
// the resume address stays where the stream broke off.
TEST(SerialDevice, EspHardFeatureAnswerMovesTheResumeAddressAndIsTakenDuringARecovery) {
    auto answerAt = [](uint32_t ptr) {
        return vqtest::EncodeTransmitFrame({.Type = 'x',
                                            .Info = uint16_t((5 << 8) | 'i'),
                                            .BufferPtr = ptr,
                                            .Payload = std::string("\x04\x78\x56\x34\x12", 5)});
    };
    for (bool recovering : {false, true}) {
        SCOPED_TRACE(recovering ? "during a recovery, elsewhere" : "where the stream goes on");
        EspLine esp;
        ASSERT_NO_FATAL_FAILURE(esp.Open());
        if (recovering) {
            ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
        }
        ASSERT_EQ(esp.d->RepeatAddr(), 0x108);
        ASSERT_TRUE(esp.pty.Send(answerAt(recovering ? 0x300 : 0x108)));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return esp.d->HardFeature32() == 0x12345678u; }));
        // One value: the next frame starts 2 * (1 + 2) words further. The word is taken
        // before the frame's place in the ring is followed: wait for the address too.
        const int32_t expected = recovering ? 0x108 : 0x10E;
        EXPECT_TRUE(vqtest::WaitUntil([&] { return esp.d->RepeatAddr() == expected; }));
        EXPECT_EQ(esp.d->RepeatAddr(), expected);
        EXPECT_TRUE(esp.d->ClosePort());
    }
}

// Bytes before the magic in the first frame are dropped at detection, and the bytes read
// to fill the header again are logged as the detection's own.
TEST(SerialDevice, EspDetectionRefillsTheHeaderAfterLeadingBytes) {
    EspLine esp;
    ASSERT_TRUE(esp.pty.Ok());
    esp.d->SetLowLevelLog(true);
    ASSERT_NO_FATAL_FAILURE(OpenThePort(*esp.d));
    ASSERT_EQ(esp.pty.Receive(2), std::string("\x01\xBE", 2));
    ASSERT_TRUE(esp.pty.Send("\x11\x22" + esp.f1));
    ASSERT_TRUE(ReadFrames(*esp.d, esp.frames, esp.f1.size()));
    EXPECT_EQ(esp.frames, esp.f1);
    EXPECT_TRUE(esp.log.Contains("TVQ_SerialDevice.CheckPeer: ESP delete 2 byte(s) leading magic "));
    EXPECT_TRUE(esp.log.Contains("TVQ_SerialDevice.CheckPeer ESP Received(2): " + StrToHex(esp.f1.substr(14, 2))));
    EXPECT_TRUE(esp.d->ClosePort());
}
