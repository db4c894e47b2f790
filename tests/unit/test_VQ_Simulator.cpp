/*
 * Checks the simulated device by driving it the way a host would: opening and closing its port,
 * writing command bytes, configuring channels, and reading the frames it writes into its receive
 * ring. Sim owns a log capture and one device, parses complete frames off the ring into Frames,
 * and waits for or searches frames by kind and id. Tests record an index into Frames before a
 * command and look for its answer from there. The status-report switch, the host FHR settings and
 * the memory image are process-wide functions, so a test that changes them must set them back. A
 * device must be opened before DeviceWrite accepts commands.
 */
#include "devices/VQ_Simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "HostLib.h"
#include "LogCapture.h"

using namespace vq;

using vqtest::LogCapture;
using vqtest::WaitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since t on the steady clock, truncated by duration_cast; used for the timing
// bounds below.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Builds command strings from byte values, e.g. B({0x25}); the result concatenates with
// std::string, as in MemWrite.
constexpr auto& B = vqtest::Bytes;

// Deterministic 128-byte block: byte i is (5i + seed) mod 256, so seed 2 gives 2, 7, 12, … and
// each seed gives a block distinct from the others.
std::string Data128(int seed) {
    std::string s;
    for (int i = 0; i < 128; ++i) s.push_back(char((i * 5 + seed) & 0xFF));
    return s;
}

// Memory-write command: two fixed bytes, the 32-bit address most significant byte first, then the
// data; 0x7E100 becomes 00 07 E1 00.
std::string MemWrite(uint32_t address, const std::string& data) {
    return B({0x85, 0x23, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
              int(address & 0xFF)}) +
           data;
}

// One frame as the simulator wrote it.
struct Frame {
    // True for frames starting FB FB FB FB (values), false for FB FB FB FC message frames.
    bool IsData = false;
    uint16_t Id = 0; // data: header word (byte 4 high, byte 5 low)
    std::string Payload; // message frames
    // Data frames only: one double per count in header byte 6.
    std::vector<double> Values;
    // When the frame was taken off the ring, not when it was generated, so timings based on it
    // include drain latency.
    Clock::time_point Seen;

    // First four payload bytes, big-endian; needs at least four. The logged frame FBFBFBFC 7015 04
    // 00000001 gives 1.
    uint32_t TimeStamp() const {
        return uint32_t(uint8_t(Payload[0])) << 24 | uint32_t(uint8_t(Payload[1])) << 16 |
               uint32_t(uint8_t(Payload[2])) << 8 | uint8_t(Payload[3]);
    }
};

// Builds the 64-bit pattern from p[7] down to p[0], so p[0] ends up least significant, then
// reinterprets it as a double; the result does not depend on host byte order.
double DoubleLE(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    return std::bit_cast<double>(bits);
}

// Takes one whole frame off the ring; false when none is complete yet. A frame start
// that is not FB FB FB FB / FB FB FB FC fails the test.
bool TakeFrame(TCircularBuffer& ring, Frame& f) {
    // Four start bytes, a two-byte id and a one-byte count. Peek does not consume, so an
    // incomplete frame stays on the ring for the next call.
    uint8_t head[7];
    if (!ring.Peek(head, sizeof head)) return false;
    const bool data = head[0] == 0xFB && head[1] == 0xFB && head[2] == 0xFB && head[3] == 0xFB;
    const bool message = head[0] == 0xFB && head[1] == 0xFB && head[2] == 0xFB && head[3] == 0xFC;
    EXPECT_TRUE(data || message) << "bad frame start";
    // Emptying the ring ends Drain's loop instead of failing again on the same bytes.
    if (!data && !message) {
        ring.Clear();
        ring.CheckBufferCleared();
        return false;
    }
    // A data header with count 04 needs 7 + 32 = 39 bytes; a time-stamp message with count 04
    // needs 7 + 4 = 11.
    const size_t size = 7 + (data ? 8u * head[6] : head[6]);
    std::vector<uint8_t> all(size);
    // False while the whole frame has not arrived yet; the next call peeks the header again.
    if (!ring.Read(all.data(), size)) return false;
    // Drain moves f away after each frame, so it is reset here; nothing from an earlier frame
    // carries over.
    f = Frame{};
    f.IsData = data;
    f.Id = uint16_t(head[4] << 8 | head[5]);
    f.Seen = Clock::now();
    if (data)
        for (size_t k = 0; k < head[6]; ++k) f.Values.push_back(DoubleLE(all.data() + 7 + 8 * k));
    else f.Payload.assign(reinterpret_cast<const char*>(all.data()) + 7, head[6]);
    return true;
}

// Log is declared first, so it exists when Dev's initializer calls Log.Index(). Members are
// destroyed in reverse order, so the device goes before its log.
struct Sim {
    LogCapture Log;
    std::unique_ptr<TVQ_SimulDevice> Dev = std::make_unique<TVQ_SimulDevice>(Log.Index(), 1, nullptr, false);
    // Every frame drained so far, in arrival order and never cleared; indexes into it are how
    // tests say "after this command".
    std::vector<Frame> Frames;

    void Open() {
        // Preset to a non-empty value so the check below shows that OpenPort empties it.
        std::string error = "x";
        ASSERT_TRUE(Dev->OpenPort(error));
        EXPECT_EQ(error, "");
    }
    // An ASSERT inside a void helper returns only from the helper, so the test body goes on after
    // a failed write.
    void Write(const std::string& cmd) { ASSERT_TRUE(Dev->DeviceWrite(cmd)) << Dev->GetLastError(); }
    // Writes and drains: every frame arriving later belongs to a period after the
    // command (a period is written whole before a command can be applied).
    void Send(const std::string& cmd) {
        Write(cmd);
        Drain();
    }
    // Takes every complete frame; a partly written one stays on the ring.
    void Drain() {
        Frame f;
        while (TakeFrame(Dev->ReceiveBuffer(), f)) Frames.push_back(std::move(f));
    }
    // Drains until pred holds (generous deadline).
    bool Until(const std::function<bool()>& pred, int timeoutMs = 15000) {
        // Drains on every poll, so pred always sees frames written up to that moment.
        return WaitUntil(
            [&] {
                Drain();
                return pred();
            },
            timeoutMs);
    }
    // Data frames match whatever their id; message frames must match id. Counting starts at
    // `from`, so DataCount(a) - DataCount(b) counts the data frames between indexes a and b.
    size_t Count(bool data, uint16_t id = 0, size_t from = 0) const {
        size_t n = 0;
        for (size_t i = from; i < Frames.size(); ++i)
            if (Frames[i].IsData == data && (data || Frames[i].Id == id)) ++n;
        return n;
    }
    size_t DataCount(size_t from = 0) const { return Count(true, 0, from); }
    // Index of the first frame from `from` on that matches; npos when none.
    size_t Find(bool data, uint16_t id, size_t from = 0) const {
        // Same matching rule as Count.
        for (size_t i = from; i < Frames.size(); ++i)
            if (Frames[i].IsData == data && (data || Frames[i].Id == id)) return i;
        return std::string::npos;
    }
    // Waits for the next frame of the kind from Frames.size() on, or from `since` when
    // given; returns its index. An answer that only a command brings is looked for from
    // before that command's Send: on a busy machine it may come before Send's drain.
    size_t Next(bool data, uint16_t id = 0, size_t since = std::string::npos) {
        const size_t from = since != std::string::npos ? since : Frames.size();
        // EXPECT rather than ASSERT: on timeout the failure is recorded and the Find below returns
        // npos, which callers check with ASSERT_NE. The id is printed in hex.
        EXPECT_TRUE(Until([&] { return Find(data, id, from) != std::string::npos; })) << std::hex << id;
        return Find(data, id, from);
    }
};

// Turns the status reports off for one test and on again afterwards.
struct FDIOff {
    FDIOff() { SetSimulFDIEnabled(false); }
    ~FDIOff() { SetSimulFDIEnabled(true); }
};

// Message-frame ids as they appear in header bytes 4 and 5.
constexpr uint16_t IdTime = 0x7015, IdFDI = 0x7100, IdMode = 0x7020, IdVersion = 0x7001, IdResync = 0x7F51,
                   IdCalib = 0x7901, IdFHR = 0x7902;

} // namespace

TEST(SimulDevice, CreateGivesIdentityAndConsecutiveSerialNumbers) {
    LogCapture log;
    // Devices numbered 1 and 2 get consecutive serial numbers above CSimulSerialBase.
    TVQ_SimulDevice a(log.Index(), 1, nullptr, false);
    TVQ_SimulDevice b(log.Index(), 2, nullptr, false);
    EXPECT_EQ(a.DeviceType(), VQ_Simul);
    EXPECT_TRUE(a.DemoData());
    EXPECT_EQ(a.PeerType(), ptUnknown);
    EXPECT_FALSE(a.DirectWrite());
    EXPECT_GT(a.GetSerialNumberValue(), CSimulSerialBase);
    EXPECT_EQ(b.GetSerialNumberValue(), a.GetSerialNumberValue() + 1);
    EXPECT_FALSE(a.PortIsOpened());
    EXPECT_FALSE(a.IsConnected());
    EXPECT_EQ(a.ToString(), "TVQ_SimulDevice");
    EXPECT_EQ(a.ActiveChannels(), 4);
    EXPECT_EQ(a.GateIndex(), 9);
    EXPECT_EQ(a.WaitMs(), 1000);
    EXPECT_EQ(a.Channel(24).Base, 10000000.0);
    EXPECT_EQ(a.Channel(24).StdDev, 0.001);
    // The only lines of creating: one demo-data switch per device.
    EXPECT_EQ(log.CountOf("TVQ_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer"), 2u);
    EXPECT_FALSE(log.Contains("TVQ_SimulDevice"));
}

TEST(SimulDevice, ClosedDeviceRefusesCommandsAndReportsClosed) {
    Sim s;
    // A closed device refuses every command and sets the not-connected error.
    EXPECT_FALSE(s.Dev->DeviceWrite(B({0x01})));
    EXPECT_EQ(s.Dev->GetDeviceError(), VQ_DeviceNotConnected);
    EXPECT_EQ(s.Dev->GetLastError(), "SimulDevice closed");
    EXPECT_TRUE(s.Log.Contains("ERROR: TVQ_SimulDevice.DeviceWrite: no thread"));
    // A refused write is not logged as a command.
    EXPECT_FALSE(s.Log.Contains("TVQ_SimulDevice.DeviceWrite 01"));

    // Clearing first shows that CheckDeviceClosed sets the error again by itself.
    s.Dev->ClearDeviceError();
    EXPECT_TRUE(s.Dev->CheckDeviceClosed());
    EXPECT_EQ(s.Dev->GetDeviceError(), VQ_DeviceNotConnected);
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.CheckDeviceClosed: SimulDevice closed"));
    // Closing a closed device logs nothing.
    EXPECT_TRUE(s.Dev->ClosePort());
    EXPECT_FALSE(s.Log.Contains("TVQ_SimulDevice.ClosePort"));

    // Opening makes CheckDeviceClosed report false.
    s.Open();
    EXPECT_FALSE(s.Dev->CheckDeviceClosed());
}

TEST(SimulDevice, DefaultsGiveTimeStampThenOneDataReportPerSecond) {
    Sim s;
    s.Dev->SetLowLevelLog(true);
    s.Open();
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.OpenPort"));
    // Logged twice by the time Open returns; it shows the defaults: one time stamp per data report
    // and none of the reverse.
    EXPECT_EQ(s.Log.CountOf("TVQ_SimulThread.SetWaitMs: WaitMs=1000, TimestampPerData=1, DataPerTimestamp=0"), 2u);
    EXPECT_EQ(s.Dev->WaitMs(), 1000);
    EXPECT_EQ(s.Dev->ActiveChannels(), 4);
    ASSERT_TRUE(s.Until([&] { return s.DataCount() >= 2; }));

    // TS 1 | TS 2, FDI, data | TS 3, FDI, data; no mode report (the interval is unchanged).
    ASSERT_GE(s.Frames.size(), 7u);
    const auto& f = s.Frames;
    // Expected order of the first seven frames; the data id 0x0900 goes with gate index 9.
    const std::pair<bool, uint16_t> shape[] = {{false, IdTime}, {false, IdTime}, {false, IdFDI}, {true, 0x0900},
                                               {false, IdTime}, {false, IdFDI},  {true, 0x0900}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(f[i].IsData, shape[i].first) << i;
        EXPECT_EQ(f[i].Id, shape[i].second) << i;
    }
    // Time stamps count up from 1 after opening, one per simulated second.
    EXPECT_EQ(f[0].TimeStamp(), 1u);
    EXPECT_EQ(f[1].TimeStamp(), 2u);
    EXPECT_EQ(f[4].TimeStamp(), 3u);
    EXPECT_EQ(f[2].Payload, " FFFFFFFE");
    EXPECT_EQ(f[5].Payload, " FFFFFFFB");
    ASSERT_EQ(f[3].Values.size(), 4u);
    // Values accumulate: 1 s at 10 MHz adds 10,000,000 per report, so the second report reads
    // 20,000,000.
    for (double v : f[3].Values) EXPECT_NEAR(v, 10000000.0, 1.0);
    for (double v : f[6].Values) EXPECT_NEAR(v, 20000000.0, 1.0);

    EXPECT_TRUE(s.Log.Contains("TVQ_SimulThread.Execute: first timestamp"));
    // The logged hex is the whole frame: start bytes, id 7015, count 04, stamp 00000001.
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.GenerateTimeStamp FBFBFBFC70150400000001"));
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.GenerateFDI FBFBFBFC7100092046464646464646"));
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.GenerateData FBFBFBFB090004"));
}

TEST(SimulThread, SetWaitMsDividesTimeStampsAndData) {
    LogCapture log;
    TVQ_SimulDevice dev(log.Index(), 1, nullptr, false);
    // Constructed but never started, so SetWaitMs is checked alone.
    TVQ_SimulThread t(dev); // never started
    struct Row {
        int32_t Ms, WaitMs, SleepMs, DataPerTs, TsPerData;
    };
    // Below 1000 ms the thread sleeps WaitMs and sends 1000 / WaitMs data reports per time stamp.
    // From 1000 ms on it sleeps 1000 ms and sends one data report every WaitMs / 1000 time stamps,
    // e.g. 5000 gives 5. Values of 0 or below become 1 ms.
    const Row rows[] =
        {
            {1, 1, 1, 1000, 0},          {2, 2, 2, 500, 0},
            {5, 5, 5, 200, 0},           {10, 10, 10, 100, 0},
            {20, 20, 20, 50, 0},         {50, 50, 50, 20, 0},
            {100, 100, 100, 10, 0},      {200, 200, 200, 5, 0},
            {500, 500, 500, 2, 0},       {1000, 1000, 1000, 0, 1},
            {2000, 2000, 1000, 0, 2},    {5000, 5000, 1000, 0, 5},
            {10000, 10000, 1000, 0, 10}, {20000, 20000, 1000, 0, 20},
            {0, 1, 1, 1000, 0}, // never sent by the device; taken as the shortest interval
            {-5, 1, 1, 1000, 0},
        };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Ms);
        t.SetWaitMs(r.Ms);
        EXPECT_EQ(t.WaitMs(), r.WaitMs);
        EXPECT_EQ(t.SleepMs(), r.SleepMs);
        EXPECT_EQ(t.DataPerTimestamp(), r.DataPerTs);
        EXPECT_EQ(t.TimestampPerData(), r.TsPerData);
    }
    EXPECT_TRUE(log.Contains("TVQ_SimulThread.SetWaitMs: WaitMs=50, TimestampPerData=0, DataPerTimestamp=20"));
    EXPECT_TRUE(log.Contains("TVQ_SimulThread.SetWaitMs: WaitMs=20000, TimestampPerData=20, DataPerTimestamp=0"));
}

TEST(SimulDevice, FastIntervalSendsModeReportAndTwentyDataPerTimeStamp) {
    Sim s;
    s.Open();
    s.Write(B({0x25}));
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.DeviceWrite 25"));
    // Command 25 sets 50 ms, so 1000 / 50 = 20 data reports per time stamp.
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulThread.SetWaitMs: WaitMs=50, TimestampPerData=0, DataPerTimestamp=20"));
    EXPECT_EQ(s.Dev->GateIndex(), 5);
    EXPECT_EQ(s.Dev->WaitMs(), 50);
    ASSERT_TRUE(s.Until([&] { return s.Count(false, IdTime) >= 3; }));

    // Three consecutive time stamps bound two whole simulated seconds.
    const size_t ts1 = s.Find(false, IdTime), ts2 = s.Find(false, IdTime, ts1 + 1),
                 ts3 = s.Find(false, IdTime, ts2 + 1);
    // Exactly 20 data periods per simulated second, each led by its status report.
    EXPECT_EQ(s.DataCount(ts1) - s.DataCount(ts2), 20u);
    EXPECT_EQ(s.DataCount(ts2) - s.DataCount(ts3), 20u);
    EXPECT_EQ(s.Count(false, IdFDI, ts1) - s.Count(false, IdFDI, ts2), 20u);
    // The changed interval is announced once, before the first data report.
    const size_t mode = s.Find(false, IdMode);
    ASSERT_NE(mode, std::string::npos);
    EXPECT_EQ(s.Count(false, IdMode), 1u);
    EXPECT_LT(mode, s.Find(true, 0));
    // The mode report's first byte matches the high byte of the data id 0x0500 checked below.
    EXPECT_EQ(s.Frames[mode].Payload, B({0x05, 0x00}));
    // Phase mode: 50 ms of a 10 MHz signal per period, accumulated.
    const size_t d1 = s.Find(true, 0), d2 = s.Find(true, 0, d1 + 1);
    EXPECT_EQ(s.Frames[d1].Id, 0x0500);
    EXPECT_NEAR(s.Frames[d1].Values[0], 500000.0, 0.5);
    EXPECT_NEAR(s.Frames[d2].Values[0], 1000000.0, 0.5);
}

TEST(SimulDevice, DataRateFollowsIntervalWithoutBursts) {
    Sim s;
    s.Open();
    // Only the first data frame is awaited; timing starts from when it was seen.
    s.Write(B({0x23})); // 10 ms
    size_t first = 0;
    ASSERT_TRUE(s.Until([&] { return (first = s.Find(true, 0)) != std::string::npos; }));
    const Clock::time_point t0 = s.Frames[first].Seen;
    // The predicate depends on time alone, so this drains for about a second; the result is not
    // needed.
    s.Until([&] { return MsSince(t0) >= 1000; });
    const double elapsed = double(MsSince(t0));
    // After 1000 ms, 100 periods are due, so between 25 and 103 reports must have arrived.
    const double periods = elapsed / 10.0;
    const double delivered = double(s.DataCount(first + 1));
    // Absolute deadlines never run ahead of the schedule; the lower bound only catches
    // a generator that stalls, not a slow machine.
    EXPECT_LE(delivered, periods + 3) << elapsed;
    EXPECT_GE(delivered, periods / 4) << elapsed;
}

TEST(SimulDevice, StatusReportsFollowTheProcessSwitch) {
    Sim s;
    s.Open();
    s.Write(B({0x24})); // 20 ms
    {
        FDIOff off;
        EXPECT_FALSE(SimulFDIEnabled());
        // With the switch off, data reports come without status reports.
        ASSERT_TRUE(s.Until([&] { return s.DataCount() >= 5; }));
        EXPECT_EQ(s.Count(false, IdFDI), 0u);
    }
    EXPECT_TRUE(SimulFDIEnabled());
    // Frames from here on were drained after the switch was restored; a period already under way
    // may still lack its report, hence the search for the first one.
    const size_t from = s.Frames.size();
    ASSERT_TRUE(s.Until([&] { return s.DataCount(from) >= 5; }));
    // From the first period with the switch on, every data report has its own.
    const size_t firstFDI = s.Find(false, IdFDI, from);
    ASSERT_NE(firstFDI, std::string::npos);
    for (size_t i = firstFDI + 1; i < s.Frames.size(); ++i) {
        if (!s.Frames[i].IsData) continue;
        EXPECT_FALSE(s.Frames[i - 1].IsData) << i;
        EXPECT_EQ(s.Frames[i - 1].Id, IdFDI) << i;
    }
    EXPECT_EQ(s.Frames[firstFDI].Payload, " FFFFFFFE"); // the word starts its sequence
}

TEST(SimulDevice, ModeCommandsChangeValuesAndRawDataIsRefused) {
    Sim s;
    s.Open();
    s.Write(B({0x25}));
    // Frequency mode: the mode report and the data id both carry 35, and Mode() becomes 3.
    s.Send(B({0x43})); // frequency
    size_t mode = s.Next(false, IdMode);
    ASSERT_NE(mode, std::string::npos);
    EXPECT_EQ(s.Frames[mode].Payload, B({0x35, 0x00}));
    size_t d = s.Next(true);
    ASSERT_NE(d, std::string::npos);
    EXPECT_EQ(s.Frames[d].Id, 0x3500);
    // Every channel at the default 10 MHz gives the same value.
    for (double v : s.Frames[d].Values) EXPECT_NEAR(v, 10000.0, 0.01);
    EXPECT_EQ(s.Dev->Mode(), 3);

    s.Send(B({0x44})); // phase difference
    mode = s.Next(false, IdMode);
    ASSERT_NE(mode, std::string::npos);
    EXPECT_EQ(s.Frames[mode].Payload, B({0x45, 0x00}));
    d = s.Next(true);
    ASSERT_NE(d, std::string::npos);
    // Phase difference: the first channel reads exactly 0 and the others, at the same default
    // frequency, stay near 0.
    EXPECT_EQ(s.Frames[d].Values[0], 0.0);
    for (size_t k = 1; k < s.Frames[d].Values.size(); ++k) EXPECT_LT(std::fabs(s.Frames[d].Values[k]), 0.1);

    // Raw-data mode is refused with VQ_CmdIgnored; Mode() stays 4 from the previous command.
    EXPECT_FALSE(s.Dev->DeviceWrite(B({0x46})));
    EXPECT_EQ(s.Dev->GetDeviceError(), VQ_CmdIgnored);
    EXPECT_EQ(s.Dev->GetLastError(), "Unsupported command mode raw data");
    EXPECT_EQ(s.Dev->Mode(), 4);

    s.Dev->ClearDeviceError();
    // An unknown command is logged as an error and leaves the gate index at 5.
    EXPECT_FALSE(s.Dev->DeviceWrite(B({0x2E})));
    EXPECT_EQ(s.Dev->GetDeviceError(), VQ_CmdIgnored);
    EXPECT_EQ(s.Dev->GetLastError(), "Unknown command 2E");
    EXPECT_TRUE(s.Log.Contains("ERROR: TVQ_SimulDevice.DeviceWrite: Unknown command 2E"));
    EXPECT_EQ(s.Dev->GateIndex(), 5);

    s.Dev->ClearDeviceError();
    const size_t mark = s.Log.Mark();
    // An unsupported but known command sets the error text without logging an ERROR line.
    EXPECT_FALSE(s.Dev->DeviceWrite(B({0x0A})));
    EXPECT_EQ(s.Dev->GetLastError(), "Unsupported command 0A");
    EXPECT_EQ(s.Log.Since(mark).find("ERROR"), std::string::npos);

    // Scrambler 1 goes into the low header byte; commands without effect are accepted.
    s.Write(B({0x5E}));
    s.Write(B({0x10, 0x01, 0x02, 0x03}));
    // Send drains first, so the next data frame comes from a period after all three commands.
    s.Send(B({0x00}));
    d = s.Next(true);
    ASSERT_NE(d, std::string::npos);
    // The high byte 45 is the phase-difference mode; scrambler 1 puts 10 into the low byte.
    EXPECT_EQ(s.Frames[d].Id, 0x4510);
    EXPECT_EQ(s.Dev->Scrambler(), 1);
}

TEST(SimulDevice, AnswersComeThroughTheMemoryImage) {
    Sim s;
    s.Open();
    s.Write(B({0x24})); // 20 ms
    ASSERT_NE(s.Next(true), std::string::npos);

    const std::string fhr2 = Data128(2), calib = Data128(3);
    vq::TFHRSettings settings;
    settings.Entries[0] = {12.5, 3.0, 1.0, true};
    settings.Entries[5] = {7.0, 1.0, 1.0, true};
    // The 512-byte form; block1 is its first 128 bytes, which "read block 1" must return.
    const std::array<uint8_t, 512> form = settings.ToBytes();
    const std::string block1(reinterpret_cast<const char*>(form.data()), 128);

    struct Step {
        const char* Name;
        std::function<void()> Act;
        uint16_t Id;
        std::string Payload;
    };
    // Each step's answer is looked for from before its Send, as Next requires. Writes at a block
    // start are answered with the written block, reads with the stored one, and both version
    // commands give the same text.
    const Step steps[] = {
        {"version", [&] { s.Send(B({0x01})); }, IdVersion, "VERSION Simulator: 3.0 221214"},
        {"version, bit 7 set", [&] { s.Send(B({0x81})); }, IdVersion, "VERSION Simulator: 3.0 221214"},
        {"re-sync", [&] { s.Send(B({0x0F})); }, IdResync, "Measurement re-synchronized"},
        {"write FHR block 2", [&] { s.Send(MemWrite(0x7E100, fhr2)); }, IdFHR, fhr2},
        {"read FHR block 2",
         [&] {
             s.Send(B({0x03, 0x02}));
         },
         IdFHR, fhr2},
        {"write calibration", [&] { s.Send(MemWrite(0x7E000, calib)); }, IdCalib, calib},
        {"read calibration", [&] { s.Send(B({0x02})); }, IdCalib, calib},
        {"host FHR, read block 1",
         [&] {
             SetSimulatorFHR(settings);
             s.Send(B({0x03, 0x01}));
         },
         IdFHR, block1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        const size_t since = s.Frames.size();
        step.Act();
        const size_t i = s.Next(false, step.Id, since);
        ASSERT_NE(i, std::string::npos);
        EXPECT_EQ(s.Frames[i].Payload, step.Payload);
    }
    // The image offset is the address minus 0x7E000: FHR block n starts at 128·n, so block 1
    // (0x7E080) is at 128, and the form set by the host sits at 128..639.
    const auto image = SimulMemorySnapshot();
    EXPECT_TRUE(std::equal(form.begin(), form.end(), image.begin() + 128));

    // Two blocks written together come back one per period.
    const std::string b1 = Data128(10), b3 = Data128(30);
    const size_t since = s.Frames.size();
    // Write without draining, so both writes are queued before any answer is looked for.
    s.Write(MemWrite(0x7E080, b1));
    s.Send(MemWrite(0x7E180, b3));
    const size_t first = s.Next(false, IdFHR, since);
    ASSERT_NE(first, std::string::npos);
    const size_t second = s.Next(false, IdFHR, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(s.Frames[first].Payload, b1);
    EXPECT_EQ(s.Frames[second].Payload, b3);
    // The two answers come in different periods, with at least one data report between them.
    EXPECT_GE(s.DataCount(first) - s.DataCount(second), 1u);

    // A write that is not at a block start changes the image and sends nothing back.
    const std::string odd = Data128(77);
    // 0x7E040 is offset 64, halfway into a block.
    s.Send(MemWrite(0x7E040, odd));
    const size_t from = s.Frames.size();
    ASSERT_TRUE(s.Until([&] { return s.DataCount(from) >= 3; }));
    // Three data periods pass without an answer of either kind.
    EXPECT_EQ(s.Count(false, IdFHR, from) + s.Count(false, IdCalib, from), 0u);
    const auto after = SimulMemorySnapshot();
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), reinterpret_cast<const char*>(after.data()) + 64));
}

TEST(SimulDevice, ChannelsAreReachedThroughTheDeviceContract) {
    Sim s;
    TVQ_BaseDevice& base = *s.Dev;
    // Channel configuration is reachable through the base-class pointer, without naming the
    // simulator type.
    TVQ_ChannelConfig* channels = base.ChannelConfig();
    ASSERT_NE(channels, nullptr);
    channels->ConfigChannel(5, 2000000.0, 0.25);
    EXPECT_EQ(s.Dev->Channel(5).Base, 2000000.0);
    EXPECT_EQ(s.Dev->Channel(5).StdDev, 0.25);
}

TEST(SimulDevice, ChannelConfiguration) {
    Sim s;
    s.Open();
    s.Write(B({0x24})); // 20 ms
    ASSERT_TRUE(s.Until([&] { return s.DataCount() >= 3; }));
    // Once the port is closed, no period adds to the accumulators, so the values below stay fixed.
    s.Dev->ClosePort(); // freezes the accumulators

    const size_t mark = s.Log.Mark();
    // Only channels 1 to 24 are configurable; 25 and 0 are ignored without a log line, and channel
    // 24 keeps its default.
    s.Dev->ConfigChannel(25, 1.0, 1.0);
    s.Dev->ConfigChannel(0, 1.0, 1.0);
    EXPECT_EQ(s.Log.Since(mark), "");
    EXPECT_EQ(s.Dev->Channel(24).Base, 10000000.0);

    // A new noise alone keeps the noise-free phase accumulated so far.
    const TVQ_SimulChannel before = s.Dev->Channel(1);
    ASSERT_GE(before.ReportCount, 3);
    s.Dev->ConfigChannel(1, 10000000.0, 0.5);
    // 10 MHz over 20 ms adds 200,000 per report, so 3 reports give exactly 600,000.
    EXPECT_EQ(s.Dev->Channel(1).PhaseAccum, double(before.ReportCount) * 200000.0);
    EXPECT_EQ(s.Dev->Channel(1).ReportCount, before.ReportCount);
    EXPECT_EQ(s.Dev->Channel(1).StdDev, 0.5);
    // A new base restarts the phase.
    s.Dev->ConfigChannel(2, 5000000.0, 0.001);
    EXPECT_EQ(s.Dev->Channel(2).PhaseAccum, 0.0);
    EXPECT_EQ(s.Dev->Channel(2).ReportCount, 0);
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.ConfigChannel 2, base=5000000, stdDe=0.001"));

    // Noise of 0, below 0 and not finite, and a channel beyond the active ones.
    s.Dev->ConfigChannel(3, 10000000.0, 0.0);
    s.Dev->ConfigChannel(4, 10000000.0, -1.0);
    s.Dev->ConfigChannel(1, 10000000.0, std::nan(""));
    s.Dev->ConfigChannel(12, 1000.0, 0.0);
    // Reopening keeps the channel settings; command 3F 0C makes 12 channels active.
    s.Open();
    s.Write(B({0x3F, 0x0C}));
    const size_t from = s.Frames.size();
    ASSERT_TRUE(s.Until([&] {
        for (size_t i = from; i < s.Frames.size(); ++i)
            if (s.Frames[i].IsData && s.Frames[i].Values.size() == 12) return true;
        return false;
    }));
    const Frame* f = nullptr;
    // Keeps the last 12-value frame, the one with the most periods since reopening.
    for (size_t i = from; i < s.Frames.size(); ++i)
        if (s.Frames[i].IsData && s.Frames[i].Values.size() == 12) f = &s.Frames[i];
    ASSERT_TRUE(f);
    EXPECT_EQ(s.Dev->ActiveChannels(), 12);
    const auto& v = f->Values;
    // A NaN noise makes channel 1 report NaN.
    EXPECT_TRUE(std::isnan(v[0]));
    // Channel 3 has zero noise, so its value is an exact multiple of 200,000.
    const double n = std::round(v[2] / 200000.0); // periods since the reopening
    ASSERT_GE(n, 1.0);
    EXPECT_EQ(v[2], n * 200000.0); // no noise: exact
    // Channel 2 at 5 MHz adds 100,000 per 20 ms period.
    EXPECT_NEAR(v[1], n * 100000.0, 1.0); // 5 MHz
    // A negative noise still gives finite values close to the noise-free ones.
    EXPECT_TRUE(std::isfinite(v[3]));
    EXPECT_NEAR(v[3], n * 200000.0, 1000.0);
    // Channels that just became active accumulate from then on.
    const double m = std::round(v[11] / 20.0);
    EXPECT_GE(m, 1.0);
    EXPECT_LE(m, n);
    EXPECT_EQ(v[11], m * 20.0); // 1 kHz, no noise
    // Channel 5 was never configured here, so it still uses the 10 MHz default.
    EXPECT_NEAR(v[4], std::round(v[4] / 200000.0) * 200000.0, 1.0); // a default channel
}

TEST(SimulDevice, CloseIsPromptAndSettingsSurviveReopening) {
    Sim s;
    s.Open();
    ASSERT_TRUE(s.Until([&] { return s.Count(false, IdTime) >= 1; }));
    // The thread now sleeps towards its next second; closing cuts that short.
    Clock::time_point t = Clock::now();
    EXPECT_TRUE(s.Dev->ClosePort());
    // The thread sleeps up to 1000 ms per second at this interval, yet closing takes under 500 ms.
    EXPECT_LT(MsSince(t), 500);
    EXPECT_FALSE(s.Dev->PortIsOpened());
    EXPECT_TRUE(s.Log.Contains("TVQ_SimulDevice.ClosePort"));
    EXPECT_FALSE(s.Dev->DeviceWrite(B({0x01})));

    // Reopening continues the time-stamp count; the interval stays.
    s.Dev->ClearDeviceError();
    s.Open();
    // Command 20 sets 1 ms.
    s.Write(B({0x20})); // 1 ms
    const size_t ts = s.Next(false, IdTime);
    ASSERT_NE(ts, std::string::npos);
    // Stamp 1 was sent before closing, so after reopening the count goes on at 2.
    EXPECT_EQ(s.Frames[ts].TimeStamp(), 2u);
    ASSERT_TRUE(s.Until([&] { return s.DataCount() >= 20; }));
    t = Clock::now();
    s.Dev->ClosePort();
    EXPECT_LT(MsSince(t), 500);
    // Nothing is written once ClosePort returned; what is buffered can still be read.
    const uint32_t left = s.Dev->ReceiveBuffer().GetCount();
    EXPECT_EQ(s.Dev->ReceiveBuffer().GetCount(), left);
    // The device counts as connected while buffered frames remain.
    EXPECT_EQ(s.Dev->IsConnected(), left > 0);

    s.Open();
    // The 1 ms interval set before closing is kept after reopening.
    EXPECT_EQ(s.Dev->WaitMs(), 1);
    // Three real opens so far; the repeated call below adds none.
    EXPECT_EQ(s.Log.CountOf("TVQ_SimulDevice.OpenPort"), 3u);
    std::string error;
    EXPECT_TRUE(s.Dev->OpenPort(error)); // already open: nothing happens
    EXPECT_EQ(s.Log.CountOf("TVQ_SimulDevice.OpenPort"), 3u);
    // Destroying an open device stops and joins its thread.
    t = Clock::now();
    s.Dev.reset();
    EXPECT_LT(MsSince(t), 500);
}

TEST(SimulDevice, ConcurrentHostsReaderAndGenerator) {
    Sim s;
    s.Open();
    s.Write(B({0x20})); // 1 ms
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    // Cycles through interval, channel-count, mode, version, read and memory-write commands, so
    // every setting changes while frames are generated.
    hosts.emplace_back([&] {
        const std::string cmds[] = {B({0x25}), B({0x20}),       B({0x3F, 0x10}),
                                    B({0x31}), B({0x43}),       B({0x40}),
                                    B({0x01}), B({0x03, 0x03}), MemWrite(0x7E080, Data128(4)),
                                    B({0x5F})};
        for (int i = 0; !stop.load(); ++i) {
            (void)s.Dev->DeviceWrite(cmds[size_t(i) % std::size(cmds)]);
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // load, not a wait
        }
    });
    hosts.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Channels 1 to 24, bases 1e6 to 1e6 + 6 and noise 0, 0.01 or 0.02 in turn.
            s.Dev->ConfigChannel(1 + i % 24, 1e6 + i % 7, 0.01 * (i % 3));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Flips the process-wide FHR settings, the status-report switch and image reads at a faster
    // pace.
    hosts.emplace_back([&] {
        vq::TFHRSettings fhr;
        for (int i = 0; !stop.load(); ++i) {
            fhr.Entries[size_t(i % 24)].A = i;
            SetSimulatorFHR(fhr);
            SetSimulFDIEnabled(i % 2 == 0);
            (void)SimulMemorySnapshot();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The switch is process-wide, so it is left on for later tests.
        SetSimulFDIEnabled(true);
    });
    // The reader checks every frame start while the settings change underneath.
    EXPECT_TRUE(s.Until([&] { return s.DataCount() >= 300; }));
    // Hosts are stopped and joined before closing, so no write races the close.
    stop.store(true);
    for (auto& h : hosts) h.join();
    s.Dev->ClosePort();
    s.Drain();
    // After the final drain nothing is left: every byte written belonged to a complete frame with
    // a valid start.
    EXPECT_EQ(s.Dev->ReceiveBuffer().GetCount(), 0u);
}
