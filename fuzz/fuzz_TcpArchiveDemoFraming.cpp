// Feeds arbitrary byte streams to the TCP, archive and simulator framings of the
// report reader, once whole and once in pieces. Aborts when
// - a call neither takes bytes, nor yields a report or an error, nor waits for bytes
//   that have not arrived (checked at the end: zero bytes are added until the framing
//   moves again; a framing that still does not move is stuck);
// - calls keep yielding without taking bytes;
// - the reports of the two runs differ (how the bytes arrive must not change them);
// and, through the sanitizers, on any crash or bad memory access.
//
// Input: byte 0 picks the framing, byte 1 the piece size; the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_Report.h"
#include "tests/support/ScriptedDevice.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "framing check failed: %s\n", what);
    std::abort();
}

// Calls in a row that yield without taking bytes (saved reports, at most).
constexpr int CMaxYieldsWithoutBytes = 4;

struct Reading {
    std::shared_ptr<vqtest::ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
    std::vector<std::string> Reports;
};

Reading Open(TVQ_DeviceType type) {
    vqtest::ScriptedDevice::Options o;
    o.Type = type;
    Reading r;
    r.Device = std::make_shared<vqtest::ScriptedDevice>(o);
    if (type == VQ_Simul) r.Device->SetDemoData(true);
    r.Reader = TVQ_ReportDevice::Create(r.Device);
    return r;
}

// One call: did it take bytes, did it yield?
struct Call {
    bool Took = false;
    bool Yielded = false;
};

Call Step(Reading& r, bool keep) {
    TCircularBuffer& ring = r.Device->ReceiveBuffer();
    const uint32_t before = ring.GetCount();
    std::string data;
    const TVQ_Result result = r.Reader->GetReport(data);
    const uint32_t after = ring.GetCount();
    if (after > before) Fail("the framing put bytes back");
    if (keep && result == VQ_No_Err && !data.empty()) r.Reports.push_back(data);
    return {after < before, result != VQ_No_Err || !data.empty()};
}

// Reads until the framing waits.
void Drain(Reading& r, bool keep) {
    int yieldsWithoutBytes = 0;
    // Every call takes a byte or yields a bounded number of times in a row.
    const uint64_t limit = uint64_t(r.Device->ReceiveBuffer().GetCount()) * (CMaxYieldsWithoutBytes + 2) + 64;
    for (uint64_t i = 0; i < limit; ++i) {
        const Call c = Step(r, keep);
        if (c.Took) {
            yieldsWithoutBytes = 0;
        } else if (c.Yielded) {
            if (++yieldsWithoutBytes > CMaxYieldsWithoutBytes) Fail("yields without taking bytes");
        } else {
            return;
        }
    }
    Fail("too many calls");
}

// The framing stopped: it must be waiting for bytes. Zero bytes, more and more of them,
// must make it move.
void CheckWaiting(Reading& r) {
    TCircularBuffer& ring = r.Device->ReceiveBuffer();
    for (uint32_t size : {64u, 4096u, CCircularBufferSize}) {
        const uint32_t room = ring.GetFreeSpace();
        const uint32_t n = size < room ? size : room;
        if (n == 0) break;
        if (!r.Device->Feed(std::string(n, '\0'))) Fail("feed refused");
        for (int i = 0; i < 4; ++i) {
            const Call c = Step(r, false);
            if (c.Took || c.Yielded) return;
        }
    }
    Fail("stuck: neither takes bytes nor waits for them");
}

std::vector<std::string> Run(TVQ_DeviceType type, std::string_view stream, size_t piece) {
    Reading r = Open(type);
    for (size_t p = 0; p < stream.size(); p += piece) {
        if (!r.Device->Feed(stream.substr(p, piece))) Fail("feed refused");
        Drain(r, true);
    }
    Drain(r, true);
    std::vector<std::string> reports = std::move(r.Reports);
    if (r.Device->ReceiveBuffer().GetCount() > 0) CheckWaiting(r);
    return reports;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const TVQ_DeviceType kinds[] = {VQ_TCP_Device, VQ_TCP_Archive, VQ_Simul};
    const TVQ_DeviceType type = kinds[data[0] % 3];
    const size_t piece = data[1] % 32 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::vector<std::string> whole = Run(type, stream, stream.size() + 1);
    const std::vector<std::string> pieces = Run(type, stream, piece);
    if (whole != pieces) Fail("reports depend on how the bytes arrive");
    return 0;
}
