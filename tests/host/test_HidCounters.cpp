// HID counters on an emulated USB bus, driven through the exports of the built library:
// input reports become report lines, commands go out as SET_REPORT output reports, and a
// counter that is unplugged while it streams is brought back by the next read once it is
// plugged in again, at its old or at a new address, without a report lost or read twice.
// Without the emulation the program exits with 77.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FrameEncoder.h"
#include "HidReports.h"
#include "HostLib.h"
#include "UsbEmulation.h"
#include "UsbHostFixture.h"

using namespace vqtest;

namespace {

constexpr uint8_t CIn = 0x81;

// A one-second time stamp report as a USB report frame; its line is "7015; <n>".
std::string Stamp(uint32_t n) { return EncodeUsbReportFrame(UsbFrame{.Id = 0x7015, .Payload = HidBigEndian32(n)}); }
std::string StampLine(uint32_t n) { return "7015; " + std::to_string(n); }

// The device's buffer pointers advance with the data it sends.
struct HidStream {
    uint32_t Ptr = 0;
    std::string Report(const std::string& data) {
        Ptr += uint32_t(data.size());
        return HidInputReport(data, Ptr, Ptr);
    }
};

// SET_REPORT output reports the device received, in order.
std::vector<std::string> OutputReports(const EmulatedUsbDevice& dev) {
    std::vector<std::string> out;
    for (const auto& c : dev.Controls())
        if (c.RequestType == 0x21 && c.Request == 0x09 && c.Value == 0x0200) out.push_back(c.Data);
    return out;
}

bool HasOutput(const EmulatedUsbDevice& dev, const std::string& cmd) {
    const auto out = OutputReports(dev);
    return std::find(out.begin(), out.end(), HidOutputReports(cmd)) != out.end();
}

class HidCounters : public UsbHostTest {
protected:
    HidCounters() : UsbHostTest("hid") {}
    // Reads until count lines arrived or the deadline passed; every result and line is kept.
    std::vector<std::string> Lines(int32_t id, size_t count, int timeoutMs = 20000) {
        std::vector<std::string> lines;
        WaitUntil(
            [&] {
                char line[1024];
                const int32_t r = Lib.Multi_GetReport(id, line);
                Results.push_back(r);
                if (line[0]) {
                    if (r == 1) lines.emplace_back(line);
                    else Others.emplace_back(line);
                }
                return lines.size() >= count;
            },
            timeoutMs);
        return lines;
    }
    std::vector<int32_t> Results;
    std::vector<std::string> Others;
};

} // namespace

TEST_F(HidCounters, ReportsBecomeLinesAndCommandsGoOutAsOutputReports) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
    const int32_t id = Open("Hid");
    ASSERT_GE(id, 0);
    // The opening command 0x01 as one 128-byte output report with report id 0.
    ASSERT_TRUE(dev.WaitControls(1));
    ASSERT_FALSE(OutputReports(dev).empty());
    EXPECT_EQ(OutputReports(dev)[0], HidOutputReports("\x01"));
    EXPECT_GE(dev.ResetCount(), 1) << "the counter is reset when it is opened";

    HidStream s;
    dev.PushIn(CIn, s.Report(Stamp(1) + Stamp(2)));
    dev.PushIn(CIn, s.Report(Stamp(3)));
    EXPECT_EQ(Lines(id, 3), (std::vector<std::string>{StampLine(1), StampLine(2), StampLine(3)}));

    char cmd[] = "\x21";
    ASSERT_EQ(Lib.Multi_SendCommand(id, cmd, 1), 1);
    EXPECT_TRUE(WaitUntil([&] {
        char line[1024];
        Lib.Multi_GetReport(id, line); // queued commands go out between reads
        return HasOutput(dev, "\x21");
    }));

    Lib.Multi_CloseConnection(id);
    ASSERT_FALSE(OutputReports(dev).empty());
    EXPECT_EQ(OutputReports(dev).back(), HidOutputReports(std::string("\x85\x60", 2))) << "the stop command";
    // The counter is free again.
    EXPECT_GE(Open("Hid"), 0);
}

TEST_F(HidCounters, LongMessageSpansTwoReports) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
    const int32_t id = Open("Hid");
    ASSERT_GE(id, 0);
    std::string stream;
    for (uint32_t n = 1; n <= 19; ++n) stream += Stamp(n);
    ASSERT_EQ(stream.size(), 190u);
    // usb_len 198: the first report carries 126 data bytes, the second the other 64.
    std::string first = std::string(1, char(198)) + stream.substr(0, 126) + "L";
    std::string second = stream.substr(126);
    second.resize(119, '\0');
    second += HidBigEndian32(190) + HidBigEndian32(190) + "L";
    dev.PushIn(CIn, first + second);
    const auto lines = Lines(id, 19);
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines.front(), StampLine(1));
    EXPECT_EQ(lines.back(), StampLine(19));
}

namespace {

// The resume commands 0x85 'r' the device received, in order.
std::vector<std::string> ResumeReports(const EmulatedUsbDevice& dev) {
    std::vector<std::string> out;
    for (const auto& r : OutputReports(dev))
        if (r.substr(0, 3) == "\x03\x85r") out.push_back(r);
    return out;
}

// The device side of a streaming counter: numbered stamps, one per report, from next on,
// while streaming is set. Like a real counter it obeys every resume command 0x85 'r' n,
// also one the host sends on its own (a recovery after the counter fell silent for longer
// than the host waits for a report, as it may on a busy machine): it drops what it had
// queued and streams on at n + 1.
struct StreamingCounter {
    EmulatedUsbDevice& Dev;
    std::atomic<uint32_t> Next{1};
    std::atomic<bool> Streaming{true};
    std::atomic<bool> Stop{false};
    // The last stamp it sends: long enough that the counter does not fall silent (and the host
    // recover it) before the test pulls it, also when the test thread waits long for a core.
    uint32_t Last = 250;
    HidStream S;
    std::thread Pusher;

    void Start() {
        Pusher = std::thread([this] {
            size_t resumes = 0;
            while (!Stop.load()) {
                if (const auto r = ResumeReports(Dev); r.size() > resumes) {
                    resumes = r.size();
                    Dev.DropIn(CIn);
                    Next.store(uint32_t(uint8_t(r.back()[3])) + 1);
                    Streaming.store(true);
                }
                const uint32_t n = Next.load();
                if (Streaming.load() && Dev.Plugged() && n <= Last && Dev.PendingIn(CIn) < 512) {
                    Dev.PushIn(CIn, S.Report(Stamp(n)));
                    Next.store(n + 1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    void Join() {
        Stop.store(true);
        if (Pusher.joinable()) Pusher.join();
    }
    ~StreamingCounter() { Join(); }
};

} // namespace

// Twice in a row: the first data after a resume end it, so the second loss is resumed the
// same way and not taken for a resume that failed.
TEST_F(HidCounters, UnpluggedWhileStreamingAndPluggedInAgainResumesWithoutLossOrRepeat) {
    struct Case {
        const char* name;
        int newAddress; // 0: the same
        int losses;
    };
    for (const Case c : {Case{"same address", 0, 1}, Case{"new address", 40, 1}, Case{"twice", 0, 2}}) {
        SCOPED_TRACE(c.name);
        EmulatedUsbDevice& dev = UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
        const int32_t id = Open("Hid");
        ASSERT_GE(id, 0);
        StreamingCounter counter{dev};
        counter.Start();
        std::vector<std::string> lines = Lines(id, 10);
        ASSERT_EQ(lines.size(), 10u);

        for (int loss = 0; loss < c.losses; ++loss) {
            // Pulled while it streams: the host hears that the counter is gone and keeps reading.
            counter.Streaming.store(false);
            dev.Unplug();
            Results.clear();
            Others.clear();
            const auto gone = Lines(id, 1000, 0); // what was read before the loss
            lines.insert(lines.end(), gone.begin(), gone.end());
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto more = Lines(id, 1000, 0);
                    lines.insert(lines.end(), more.begin(), more.end());
                    return std::count(Results.begin(), Results.end(), 7) > 0;
                },
                20000));
            EXPECT_NE(std::find(Others.begin(), Others.end(), "No connection to USB device. Please check connector"),
                      Others.end());

            // Plugged in again: the next reads reopen it and ask it to resume after the last
            // second the host has seen.
            const uint32_t seen = uint32_t(lines.size());
            const size_t resumes = ResumeReports(dev).size();
            dev.Replug(c.newAddress);
            ASSERT_TRUE(WaitUntil([&] {
                const auto more = Lines(id, 1000, 0);
                lines.insert(lines.end(), more.begin(), more.end());
                return ResumeReports(dev).size() > resumes;
            })) << Log(id);
            // The counter streams on from there by itself.
            const std::string resume = ResumeReports(dev).back();
            EXPECT_EQ(resume, HidOutputReports(std::string{char(0x85), 'r', char(seen & 0xFF)}));
            if (loss + 1 < c.losses) {
                const auto some = Lines(id, 10);
                lines.insert(lines.end(), some.begin(), some.end());
            }
        }
        const auto rest = Lines(id, counter.Last - uint32_t(lines.size()));
        lines.insert(lines.end(), rest.begin(), rest.end());
        counter.Join();

        std::vector<std::string> expected;
        for (uint32_t n = 1; n <= counter.Last; ++n) expected.push_back(StampLine(n));
        EXPECT_EQ(lines, expected) << Log(id);
        EXPECT_EQ(Log(id).find("Data lost!"), std::string::npos);
        Lib.Multi_CloseConnection(id);
        UsbEmulation::RemoveAll();
    }
}

TEST_F(HidCounters, RecoveryThatCannotReopenReportsTheOpeningError) {
    EmulatedUsbDevice& dev = UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
    const int32_t id = Open("Hid");
    ASSERT_GE(id, 0);
    HidStream s;
    dev.PushIn(CIn, s.Report(Stamp(1)));
    ASSERT_EQ(Lines(id, 1), std::vector<std::string>{StampLine(1)});
    // Silent now, and another program takes its interface: the reopening of the recovery
    // that the next reads start fails, and the host hears why.
    dev.SetClaimedElsewhere(0, true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            Lines(id, 1, 0);
            return std::any_of(Others.begin(), Others.end(), [](const std::string& l) {
                return l.find("Error open VQ device \"Hid\"") != std::string::npos;
            });
        },
        20000))
        << Log(id);
    // Freed again: the next reads bring it back.
    dev.SetClaimedElsewhere(0, false);
    dev.PushIn(CIn, s.Report(Stamp(2)));
    EXPECT_EQ(Lines(id, 1), std::vector<std::string>{StampLine(2)});
}

TEST_F(HidCounters, CounterThatNeverSentATimeStampIsNotRecovered) {
    UsbEmulation::Add(HidCounterRecord("0000AB12_Hid"));
    const int32_t id = Open("Hid");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            Lines(id, 1, 0);
            return !Others.empty();
        },
        20000));
    EXPECT_EQ(Others[0],
              "UsbDevice does not send measurement data: Please check measurement hardware! Connection closed");
}

int main(int argc, char** argv) { return RunUsbHostTests(argc, argv); }
