// Measurement lines cost no heap allocation once the caller's line has grown: this
// executable counts every operator new of the thread while a report is decoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "AllocCounter.h"
#include "FakeDecodeSink.h"
#include "LogCapture.h"
#include "ScriptedDevice.h"
#include "core/LogUnit.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_ReportProcessing.h"

using namespace vq;

namespace {

// Builds a report as its two ID bytes, high byte first, followed by the payload; for example,
// 0x1902 gives the bytes 0x19 0x02 and then the payload.
std::string Rep(uint16_t id, const std::string& payload) {
    std::string s;
    s.push_back(char(id >> 8));
    s.push_back(char(id & 0xFF));
    return s + payload;
}

std::string Repeat(const std::string& value, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += value;
    return s;
}

// Returns the double's 8 raw bytes in the machine's own byte order, so the decoders read the value
// back bit for bit.
std::string Dbl(double v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}

// Measures the steady state of report decoding, where the first decoding has already grown the
// output line and later decodings must not allocate.
class SteadyState : public ::testing::Test {
protected:
    void SetUp() override {
        Sink.KeepLines = false;
        Use(ptColdfire);
        // Each test starts from a state where a first time stamp has already been received.
        State.FirstTimestampReceived = true;
    }
    // Replaces both the device and the reader, so a test that switches peer type decodes through a
    // reader bound to the new device.
    void Use(TVQ_PeerType peer) {
        vqtest::ScriptedDevice::Options o;
        o.Peer = peer;
        o.LogIndex = Capture.Index();
        Device = std::make_shared<vqtest::ScriptedDevice>(o);
        Reader = std::make_shared<TVQ_ReportDevice>(Device);
    }
    // Each call builds a new context, but it refers to the fixture's own state, reader and sink,
    // so state carries over between decodings.
    TDecodeContext Ctx() { return TDecodeContext{State, *Reader, Sink}; }
    // Allocations of the second and third decoding (the first grows the line).
    long Count(const std::function<void(std::string&)>& decode) {
        std::string line;
        decode(line);
        // The counter starts only after the first decoding, so the growth of the line is not
        // counted.
        vqtest::AllocCount count;
        decode(line);
        decode(line);
        const long allocations = count.Stop();
        // A non-empty line shows the decoder wrote output, so a count of zero does not come from a
        // decoding that did nothing.
        EXPECT_FALSE(line.empty());
        return allocations;
    }

    vqtest::LogCapture Capture;
    vqtest::FakeDecodeSink Sink{Capture.Index()};
    TDecodeState State;
    std::shared_ptr<vqtest::ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
};

TEST_F(SteadyState, ColdfireMeasurementLines) {
    const std::string value = "\x12\x34\x56\x78\x9A\xBC\xDE";
    Sink.RawMode = true;
    // Each report carries 24 copies of the 7-byte value, 168 payload bytes in all.
    for (uint16_t id : {0x0000, 0x1902, 0x2300, 0x3A02, 0x4000, 0x5300, 0x6000}) {
        const std::string report = Rep(id, Repeat(value, 24));
        EXPECT_EQ(Count([&](std::string& l) { ProcessBinReport(Ctx(), report, l); }), 0) << id;
    }
}

TEST_F(SteadyState, PackedRecords) {
    // The lambda keeps taking packed records until PackedCount reaches zero, so every record of
    // the report is counted.
    const std::string report = "\xF3\x23\x00" + Repeat("\x12\x34\x56\x78\x9A\xBC\xDE", 4 * 24);
    EXPECT_EQ(Count([&](std::string& l) {
                  ProcessBinReport(Ctx(), report, l);
                  while (State.PackedCount != 0) ProcessPackedReport(Ctx(), l);
              }),
              0);
}

TEST_F(SteadyState, EspFrequencyAndSimulatorAndFpgaLines) {
    Use(ptESP);
    const std::string report = Rep(0x2300, Repeat(Dbl(12345678.125), 24));
    EXPECT_EQ(Count([&](std::string& l) { ProcessBinReport(Ctx(), report, l); }), 0);
    const std::string demo = Rep(0x2900, Repeat(Dbl(-1234.5678), 24));
    EXPECT_EQ(Count([&](std::string& l) { ProcessDemoReport(Ctx(), demo, l); }), 0);
    // Each record is 8 bytes of 0x01 followed by a double, 16 bytes; 24 records make 384 payload
    // bytes.
    const std::string fpga = Rep(0x0900, Repeat(std::string(8, '\x01') + Dbl(0.25), 24));
    EXPECT_EQ(Count([&](std::string& l) { ProcessFPGAReport(Ctx(), fpga, l); }), 0);
}

TEST_F(SteadyState, SecondTimeStamps) {
    // The length is given explicitly so that the leading zero bytes stay in the payload.
    const std::string report = Rep(0x7015, std::string("\x00\x00\x01\x00", 4));
    EXPECT_EQ(Count([&](std::string& l) { ProcessBinReport(Ctx(), report, l); }), 0);
}

} // namespace

namespace {

// The counter sees allocations at all: the ESP phase decoder logs channel 1 of every
// report, and log lines are built on the heap.
TEST_F(SteadyState, CounterSeesTheLoggingOfEspPhase) {
    Use(ptESP);
    const std::string report = Rep(0x0000, Repeat(Dbl(12.5), 2));
    EXPECT_GT(Count([&](std::string& l) { ProcessBinReport(Ctx(), report, l); }), 0);
}

} // namespace
