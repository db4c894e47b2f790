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

std::shared_ptr<TVQ_SerialDevice> Make(const std::string& path, int32_t baud = 115200) {
    return TVQ_SerialDevice::CreateWithPath(-1, 1, nullptr, false, path, baud);
}

// Reads until count bytes came or the deadline passed.
std::string ReadAll(TVQ_SerialDevice& d, size_t count, int timeoutMs = 10000) {
    std::string out, piece;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        if (d.DeviceRead(1, piece)) out += piece;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

// Reads what the receive buffer holds into frames until it holds count bytes.
bool ReadFrames(TVQ_SerialDevice& d, std::string& frames, size_t count) {
    return vqtest::WaitUntil([&] {
        std::string piece;
        if (d.DeviceRead(1, piece)) frames += piece;
        return frames.size() >= count;
    });
}

// Opens an ESP counter on the pty and lets it be detected with its first frame (kept in
// frames); the hardware-feature request has gone out.
void OpenEsp(TVQ_SerialDevice& d, vqtest::Pty& pty, const std::string& first, std::string& frames) {
    std::string error;
    ASSERT_TRUE(d.OpenPort(error)) << error;
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));
    ASSERT_TRUE(pty.Send(first));
    std::string got;
    d.DeviceRead(int32_t(first.size()), got);
    frames += got;
    ASSERT_EQ(d.PeerType(), ptESP);
    ASSERT_EQ(StrToHex(pty.Receive(5)), "0485456905");
    ASSERT_TRUE(ReadFrames(d, frames, first.size()));
}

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
        vqtest::Pty pty;
        ASSERT_TRUE(pty.Ok());
        auto d = Make(pty.Slave());
        d->SetBlockingIO(true);
        std::string error;
        ASSERT_TRUE(d->OpenPort(error)) << error;
        EXPECT_EQ(d->ToString(), "VQ_Serial: , Path=" + pty.Slave() + ", PortIsOpened");
        EXPECT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));
        ASSERT_TRUE(pty.Send(c.Sent));
        EXPECT_EQ(ReadAll(*d, c.Read.size()), c.Read);
        EXPECT_EQ(d->PeerType(), ptColdfire);
        // Commands go out unchanged.
        EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x60", 2)));
        EXPECT_EQ(pty.Receive(2), std::string("\x85\x60", 2));
        EXPECT_TRUE(d->ClosePort());
        EXPECT_TRUE(d->IsPortClosed());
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
    vqtest::TempDir dir;
    const fs::path link = dir.Path() / "ttyCounter";
    auto pty = std::make_unique<vqtest::Pty>();
    ASSERT_TRUE(pty->Ok());
    fs::create_symlink(pty->Slave(), link);
    auto d = Make(link.string());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    EXPECT_EQ(pty->Receive(2).size(), 2u);
    ASSERT_TRUE(pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);

    pty->CloseMaster(); // unplugged
    std::string piece;
    EXPECT_FALSE(d->DeviceRead(1, piece));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_TRUE(d->IsPortClosed());
    EXPECT_FALSE(d->DeviceRead(1, piece)); // starts the re-open pause
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);

    pty = std::make_unique<vqtest::Pty>(); // plugged in again
    ASSERT_TRUE(pty->Ok());
    fs::remove(link);
    fs::create_symlink(pty->Slave(), link);
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        d->CheckDeviceClosed();
        return !d->IsPortClosed();
    }));
    ASSERT_TRUE(pty->Send(std::string("\x08\x71\xBF", 3)));
    EXPECT_EQ(ReadAll(*d, 3), std::string("\x08\x71\xBF", 3));
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_EQ(d->GetLastError(), "Data transmission recovered");
}

// A write to a port whose counter has gone is the write error 5 and starts recovery.
TEST(SerialDevice, WriteToAVanishedPortStartsRecovery) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    pty.CloseMaster();
    EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x60", 2)));
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_TRUE(d->IsPortClosed());
}

// No report within a second after opening: the counter does not send measurement data.
TEST(SerialDevice, SilentPortIsAHardwareFault) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    EXPECT_FALSE(d->CheckDeviceClosed());
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->CheckDeviceClosed(); }));
    EXPECT_EQ(d->GetDeviceError(), VQ_HardwareFault);
    EXPECT_EQ(d->PeerType(), ptUnknown);
}

// The bytes a Coldfire peer sends are recorded raw.
TEST(SerialDevice, RecordsTheReceivedBytes) {
    vqtest::TempDir dir;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    const std::string file = (dir.Path() / "x_VQ_BinaryData.bin").string();
    ASSERT_TRUE(d->SaveBinaryData(file));
    const std::string bytes("\x08\x70\x01\x02\xBD", 5);
    ASSERT_TRUE(pty.Send(bytes));
    EXPECT_EQ(ReadAll(*d, bytes.size()), bytes);
    EXPECT_TRUE(d->StopSaveBinaryData());
    EXPECT_EQ(vqtest::ReadFile(file), bytes);
}

// The whole Coldfire road over the port: a counter thread on the master end sends the
// next piece of its script whenever the reader acknowledges (0xBF, 0xBD) or refuses
// (0xBE) and echoes every other byte; the report reader frames what the device reads.
TEST(SerialDevice, ColdfireFramesAcknowledgesAndEchoedCommands) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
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
    auto reader = TVQ_ReportDevice::Create(d);
    std::string cmd("\x85\x60", 2);
    ASSERT_EQ(reader->SendCommand(cmd), VQ_No_Err);
    std::vector<std::string> reports;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.size() < 2 && std::chrono::steady_clock::now() < end) {
        std::string data;
        if (reader->GetReport(data) == VQ_No_Err && !data.empty()) reports.push_back(data);
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
// at closing.
TEST(SerialDevice, EspFramesGoThroughTheSerialThread) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));

    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    // At the buffer position that follows f1: the silent line before it starts a recovery
    // that this frame ends.
    const std::string f2 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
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
    EXPECT_EQ(StrToHex(pty.Receive(5)), "0485456905");
    EXPECT_TRUE(d->DeviceWrite(std::string("\x80\x01", 2))); // dropped
    EXPECT_TRUE(d->DeviceWrite(std::string("\x81", 1)));
    EXPECT_EQ(StrToHex(pty.Receive(2)), "0181");

    ASSERT_TRUE(pty.Send(tooMany + f2 + shortAnswer));
    std::string frames = got;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece;
        return frames.size() >= f1.size() + f2.size();
    }));
    EXPECT_EQ(frames, f1 + f2);
    EXPECT_EQ(d->HardFeature32(), 0u); // the short answer is none
    ASSERT_TRUE(pty.Send(answer));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return d->HardFeature32() == 0x12345678u; }));

    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(StrToHex(pty.Receive(3)), "028560");
    EXPECT_EQ(d->GetPendingCmdsCount(), 0);
    EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x60", 2))); // no thread after closing
}

// An ESP counter unplugged and plugged in again behind the same name: the port is opened
// again with a new serial thread, frames that do not carry the resume address are
// dropped, the resume command goes out once, and the frame at the resume address ends
// the recovery: nothing is lost or duplicated in the receive buffer.
TEST(SerialDevice, EspResumesAfterThePortReturns) {
    vqtest::TempDir dir;
    const fs::path link = dir.Path() / "ttyEsp";
    auto pty = std::make_unique<vqtest::Pty>();
    ASSERT_TRUE(pty->Ok());
    fs::create_symlink(pty->Slave(), link);
    ListedPort listed(link.string());
    auto d = Make(link.string());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_EQ(pty->Receive(2).size(), 2u);

    // Two values: the next frame is expected at 0x100 + 2 * (2 + 2) = 0x108.
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    const std::string later = vqtest::EncodeTransmitFrame({.BufferPtr = 0x200, .Payload = std::string(8, 'x')});
    const std::string resumed = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
    ASSERT_TRUE(pty->Send(f1));
    std::string frames;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece;
        return frames.size() >= f1.size();
    }));
    EXPECT_EQ(StrToHex(pty->Receive(5)), "0485456905");

    pty->CloseMaster(); // unplugged
    pty = std::make_unique<vqtest::Pty>();
    ASSERT_TRUE(pty->Ok());
    fs::remove(link);
    fs::create_symlink(pty->Slave(), link);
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
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece; // the host's reads drive the re-open
        if (asked.empty() && !pty->Send(later)) return false;
        asked += pty->Receive(7 - asked.size(), 300);
        return asked.size() >= 7;
    }));
    EXPECT_EQ(StrToHex(asked), "0604730000"
                               "0108");
    ASSERT_TRUE(pty->Send(resumed));
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece;
        return frames.size() >= f1.size() + resumed.size();
    }));
    EXPECT_EQ(frames, f1 + resumed);
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_TRUE(d->ClosePort());
}

// A raw recording of a Coldfire counter's bytes is replayed by the file device: the
// same reports come out.
TEST(SerialDevice, RawRecordingReplaysThroughTheFileDevice) {
    vqtest::TempDir dir;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    const std::string file = (dir.Path() / "20261214_120000_x_VQ_BinaryData.bin").string();
    ASSERT_TRUE(d->SaveBinaryData(file));
    const std::string f1 = vqtest::EncodeSerialReportFrame({.Id = 0x0900, .Payload = "abc", .End = 0xBF});
    const std::string f2 = vqtest::EncodeSerialReportFrame({.Id = 0x0901, .Payload = "de", .End = 0xBF});
    ASSERT_TRUE(pty.Send(f1 + f2));
    auto reader = TVQ_ReportDevice::Create(d);
    std::vector<std::string> live;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string data;
        if (reader->GetReport(data) == VQ_No_Err && !data.empty()) live.push_back(data);
        return live.size() >= 2;
    }));
    EXPECT_TRUE(d->StopSaveBinaryData());
    EXPECT_EQ(vqtest::ReadFile(file), f1 + f2);

    auto replay = std::make_shared<TVQ_FileDeviceItem>(-1, 3, nullptr, false, file);
    ASSERT_TRUE(replay->OpenPort(error)) << error;
    auto replayReader = TVQ_ReportDevice::Create(replay);
    std::vector<std::string> replayed;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string data;
        if (replayReader->GetReport(data) == VQ_No_Err && !data.empty()) replayed.push_back(data);
        return replayed.size() >= 2;
    }));
    EXPECT_EQ(replayed, live);
    EXPECT_EQ(replayed[0], vqtest::UsbReport(0x0900, "abc"));
}

// A counter that takes nothing more: once the line's buffer is full, a write that gets
// nothing taken within the write time-out is the error 13 and starts recovery.
TEST(SerialDevice, WriteTimeOutWithNothingTakenStartsRecovery) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = Make(pty.Slave());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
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
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    // Two values: the next frame is expected at 0x100 + 2 * (2 + 2) = 0x108.
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    const std::string later = vqtest::EncodeTransmitFrame({.BufferPtr = 0x200, .Payload = std::string(8, 'x')});
    const std::string resumed = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);

    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
    EXPECT_TRUE(log.Contains("TVQ_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=00108"));
    EXPECT_FALSE(d->IsPortClosed());

    const std::string resume = "06047300000108";
    ASSERT_TRUE(pty.Send(later));
    EXPECT_EQ(StrToHex(pty.Receive(7)), resume);
    ASSERT_TRUE(pty.Send(resumed.substr(0, 16))); // the resumed frame breaks off
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] { return log.Contains("TVQ_SerialDevice.ESPRead: BufferPtr=RepeatAddr -> repeat resumption address"); }));
    ASSERT_TRUE(pty.Send(later));
    EXPECT_EQ(StrToHex(pty.Receive(7)), resume);

    const size_t mark = log.Mark();
    ASSERT_TRUE(pty.Send(resumed));
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + resumed.size()));
    EXPECT_EQ(frames, f1 + resumed);
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    // Silence again: ignored once, then the next recovery.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
    const std::string after = log.Since(mark);
    const size_t ignored = after.find("TVQ_SerialDevice.SerialReadAnsi ignore empty report");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_NE(after.find("-> recover needed RepeatAddr=0010E", ignored), std::string::npos);
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(log.CountOf("VQ_SerialThread.Execute started"), 1u);
}

// During a recovery of a silent ESP line the port is looked for among the serial ports
// every 2 s; once it is no longer listed the port is closed, and the host's next check
// opens it again with a new serial thread.
TEST(SerialDevice, EspRecoveryClosesAPortThatIsNoLongerListed) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);

    EXPECT_TRUE(vqtest::WaitUntil([&] { return log.Contains("TVQ_SerialDevice.SerialReadAnsi timeout check port"); }));
    EXPECT_FALSE(d->IsPortClosed()); // still listed
    listed.Remove();
    EXPECT_TRUE(
        vqtest::WaitUntil([&] { return log.Contains("TVQ_SerialDevice.SerialReadAnsi unknown port " + pty.Slave()); }));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return log.Contains("### CloseSerialPort ###"); }));
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        d->CheckDeviceClosed();
        return log.Contains("TVQ_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
    }));
    const std::string resumed = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
    ASSERT_TRUE(pty.Send(resumed));
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + resumed.size()));
    EXPECT_EQ(frames, f1 + resumed);
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err_Recovered);
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(log.CountOf("VQ_SerialThread.Execute started"), 2u);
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
        vqtest::LogCapture log;
        vqtest::Pty pty;
        ASSERT_TRUE(pty.Ok());
        ListedPort listed(pty.Slave());
        auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
        d->SetOpt7019(c.Opt7019);
        const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
        const std::string q = vqtest::EncodeTransmitFrame({.Type = 'q', .Payload = payload});
        const std::string f2 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
        std::string frames;
        OpenEsp(*d, pty, f1, frames);
        d->SetFirmwareVersionNumber(c.Firmware);
        ASSERT_TRUE(pty.Send(q + f2));
        const std::string expected = c.AsReport ? f1 + q + f2 : f1 + f2;
        ASSERT_TRUE(ReadFrames(*d, frames, expected.size()));
        EXPECT_EQ(frames, expected);
        EXPECT_EQ(d->HardFeature32(), c.HardFeature);
        EXPECT_EQ(log.Contains("response to readHardFeature"), c.AsReport);
        EXPECT_EQ(d->ToolsBuffer().ReadAnsiString(d->ToolsBuffer().GetCount()), c.Tools);
        EXPECT_TRUE(d->ClosePort());
    }
}

// Switching a known ESP counter to tool mode closes and opens it again: the old serial
// thread is ended before the new one starts, and commands go out once.
TEST(SerialDevice, ToolModeReopenOfAnEspCounterKeepsOneThread) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);

    d->SetContextTool(true);
    EXPECT_EQ(StrToHex(pty.Receive(3)), "028560"); // the stop command at closing
    EXPECT_TRUE(d->PortIsOpened());
    EXPECT_TRUE(vqtest::WaitUntil([&] { return log.CountOf("VQ_SerialThread.Execute started") == 2; }));
    EXPECT_EQ(log.CountOf("VQ_SerialThread.Execute terminated"), 1u);
    EXPECT_TRUE(d->DeviceWrite(std::string("\x81", 1))); // the first version command is dropped again
    EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x10", 2)));
    EXPECT_EQ(StrToHex(pty.Receive(3)), "028510");
    EXPECT_EQ(pty.Receive(1, 300), ""); // once
    const std::string f2 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
    ASSERT_TRUE(pty.Send(f2));
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + f2.size()));
    EXPECT_EQ(frames, f1 + f2);
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(StrToHex(pty.Receive(6)), "028511028560"); // tool mode: download end first
}

// A read on a released port that is not being recovered waits out the read time-out,
// as a silent port does, and logs its lines once.
TEST(SerialDevice, ReadWithoutAPortWaitsOutItsTimeOut) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    d->SetBlockingIO(true);
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_TRUE(pty.Send(std::string("\x08\x70\xBD", 3)));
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
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    // At the resume address of the recovery that the silence starts.
    const std::string next = vqtest::EncodeTransmitFrame({.BufferPtr = 0x108, .Payload = std::string(8, 'b')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);

    // Ten bytes of noise, then a magic with a type and a value count of 0, then silence.
    ASSERT_TRUE(pty.Send(std::string(10, '\x55') + "ZUB2" + std::string("\x01\x00", 2)));
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return log.Contains("TVQ_SerialDevice.SerialReadAnsi too less bytes, expected=10 received=0"); }));
    ASSERT_TRUE(pty.Send(next));
    ASSERT_TRUE(ReadFrames(*d, frames, f1.size() + next.size()));
    EXPECT_EQ(frames, f1 + next);
    EXPECT_TRUE(log.Contains("TVQ_SerialDevice.ESPRead: TransmitReport Magic on pos=11"));
    EXPECT_TRUE(log.Contains("TVQ_SerialDevice.ESPRead Header failed -> ignore FremainingData=5A5542320100"));
    EXPECT_TRUE(d->ClosePort());
}

// A port handle that goes bad under the running serial thread (operating-system code 9,
// the handle no longer valid): the failed read is logged, the thread ends with its
// TERMINATED line and is not started again, and the error stays for the host to see.
// Commands written to the line go to the stream log too.
TEST(SerialDevice, EspThreadEndsWhenItsPortHandleGoesBad) {
    vqtest::LogCapture log;
    vqtest::LogCapture stream;
    ASSERT_EQ(stream.Index(), log.Index() + 1);
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);
    EXPECT_TRUE(log.Contains("{0485456905}"));
    EXPECT_TRUE(stream.Contains("{0485456905}"));

    int fd = -1;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == pty.Slave()) fd = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    // No file is opened from here until the thread has ended, so the number stays unused.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->GetDeviceError() == VQ_System_Err && d->GetOSErrorCode() == 9; }));
    // The failed read was the thread's last use of the handle: files may open again.
    const std::string terminated = "############################## TERMINATED ##############################";
    ASSERT_TRUE(vqtest::WaitUntil([&] { return stream.Contains(terminated); }));
    EXPECT_TRUE(d->ClosePort());

    EXPECT_EQ(d->GetDeviceError(), VQ_System_Err);
    EXPECT_EQ(d->GetOSErrorCode(), 9);
    EXPECT_TRUE(log.Contains("Serial read failed"));
    EXPECT_EQ(log.CountOf("TVQ_SerialDevice.SerialReadAnsi connection closed -> terminate thread"), 1u);
    EXPECT_EQ(stream.CountOf(terminated), 1u);
    EXPECT_EQ(log.CountOf("VQ_SerialThread.Execute started"), 1u);
    EXPECT_EQ(log.CountOf("VQ_SerialThread.Execute terminated"), 1u);
}

// Closing an ESP device whose thread has ended (here: its port was no longer listed and
// could not be opened again) still sends the stop command, which fails with its line.
TEST(SerialDevice, EspClosingWithoutAThreadTriesTheStopCommand) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);
    listed.Remove();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return log.Contains("### CloseSerialPort ###"); }));
    pty.CloseMaster();
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        d->CheckDeviceClosed();
        return log.Contains("TVQ_SerialDevice.CheckDeviceClosed -> ReOpen");
    }));
    EXPECT_TRUE(d->IsPortClosed());

    const size_t mark = log.Mark();
    EXPECT_TRUE(d->ClosePort());
    const std::string closing = log.Since(mark);
    const size_t stop = closing.find("TVQ_SerialDevice.ClosePort ESP -> send stop cmd");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(closing.find("TVQ_SerialDevice.DeviceWrite: thread terminated", stop), std::string::npos);
    EXPECT_NE(closing.find("### Device Closed "), std::string::npos);
}

// Opening again ends a recovery that an earlier connection left unfinished: the first
// whole read on the new port is plain data, not a recovered transmission.
TEST(SerialDevice, OpeningAgainForgetsAnUnfinishedRecovery) {
    vqtest::TempDir dir;
    const fs::path link = dir.Path() / "ttyCf";
    auto pty = std::make_unique<vqtest::Pty>();
    ASSERT_TRUE(pty->Ok());
    fs::create_symlink(pty->Slave(), link);
    auto d = Make(link.string());
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_TRUE(pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3).size(), 3u);
    ASSERT_EQ(d->PeerType(), ptColdfire);
    pty->CloseMaster();
    EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x60", 2)));
    ASSERT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);

    pty = std::make_unique<vqtest::Pty>();
    ASSERT_TRUE(pty->Ok());
    fs::remove(link);
    fs::create_symlink(pty->Slave(), link);
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_TRUE(pty->Send(std::string("\x08\x70\xBD", 3)));
    EXPECT_EQ(ReadAll(*d, 3), std::string("\x08\x70\xBD", 3));
    EXPECT_EQ(d->GetDeviceError(), VQ_No_Err);
    EXPECT_TRUE(d->ClosePort());
}

// The answer to the hardware-feature request is no report frame: it is taken also during
// a recovery, and its control word moves neither the resume address nor the user id.
TEST(SerialDevice, EspHardFeatureAnswerIsTakenDuringARecoveryAndKeepsTheResumeAddress) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    std::string frames;
    OpenEsp(*d, pty, f1, frames);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->GetDeviceError() == VQ_Err_DataTransferInterrupted; }));
    ASSERT_EQ(d->RepeatAddr(), 0x108);
    ASSERT_EQ(d->GetCFUserID(), 1);

    const std::string answer = vqtest::EncodeTransmitFrame({.Type = 'x',
                                                            .Info = uint16_t((5 << 8) | 'i'),
                                                            .BufferPtr = 0x300,
                                                            .UserID = 3,
                                                            .Payload = std::string("\x04\x78\x56\x34\x12", 5)});
    ASSERT_TRUE(pty.Send(answer));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return d->HardFeature32() == 0x12345678u; }));
    EXPECT_EQ(d->RepeatAddr(), 0x108);
    EXPECT_EQ(d->GetCFUserID(), 1);
    EXPECT_EQ(d->GetDeviceError(), VQ_Err_DataTransferInterrupted);
    EXPECT_FALSE(log.Contains("set resumption address"));
    EXPECT_TRUE(d->ClosePort());
}

// Bytes before the magic in the first frame are dropped at detection, and the bytes read
// to fill the header again are logged as the detection's own.
TEST(SerialDevice, EspDetectionRefillsTheHeaderAfterLeadingBytes) {
    vqtest::LogCapture log;
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    ListedPort listed(pty.Slave());
    auto d = TVQ_SerialDevice::CreateWithPath(log.Index(), 1, nullptr, false, pty.Slave(), 115200);
    d->SetLowLevelLog(true);
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    ASSERT_EQ(pty.Receive(2), std::string("\x01\xBE", 2));
    const std::string f1 = vqtest::EncodeTransmitFrame({.BufferPtr = 0x100, .Payload = std::string(16, 'a')});
    ASSERT_TRUE(pty.Send("\x11\x22" + f1));
    std::string frames;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        std::string piece;
        if (d->DeviceRead(1, piece)) frames += piece;
        return frames.size() >= f1.size();
    }));
    EXPECT_EQ(frames, f1);
    EXPECT_TRUE(log.Contains("TVQ_SerialDevice.CheckPeer: ESP delete 2 byte(s) leading magic "));
    EXPECT_TRUE(log.Contains("TVQ_SerialDevice.CheckPeer ESP Received(2): " + StrToHex(f1.substr(14, 2))));
    EXPECT_TRUE(d->ClosePort());
}
