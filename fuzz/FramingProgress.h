// Shared checks of the framing fuzz targets: a report reader over a scripted device is
// fed a stream (whole or in pieces) and read until it waits. Aborts when
// - a call puts bytes back, or holds back more reports than allowed;
// - calls keep yielding without taking bytes;
// - at the end a framing neither takes bytes nor waits for them (zero bytes, more and
//   more of them, must make it move).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_Report.h"
#include "tests/support/ScriptedDevice.h"

using namespace vq;

namespace fuzzcheck {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "framing check failed: %s\n", what);
    std::abort();
}

// Calls in a row that yield without taking bytes (saved reports, at most).
constexpr int CMaxYieldsWithoutBytes = 4;

struct Reading {
    std::shared_ptr<vqtest::ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
    std::vector<std::string> Reports;
    size_t MaxSavedReports = SIZE_MAX;
};

inline Reading Open(const vqtest::ScriptedDevice::Options& options, bool demoData = false) {
    Reading r;
    r.Device = std::make_shared<vqtest::ScriptedDevice>(options);
    if (demoData) r.Device->SetDemoData(true);
    r.Reader = TVQ_ReportDevice::Create(r.Device);
    return r;
}

// One call: did it take bytes, did it yield?
struct Call {
    bool Took = false;
    bool Yielded = false;
};

inline Call Step(Reading& r, bool keep) {
    TCircularBuffer& ring = r.Device->ReceiveBuffer();
    const uint32_t before = ring.GetCount();
    std::string data;
    const TVQ_Result result = r.Reader->GetReport(data);
    const uint32_t after = ring.GetCount();
    if (after > before) Fail("the framing put bytes back");
    if (r.Reader->SavedReportCount() > r.MaxSavedReports) Fail("too many reports held back");
    if (keep && result == VQ_No_Err && !data.empty()) r.Reports.push_back(data);
    return {after < before, result != VQ_No_Err || !data.empty()};
}

// Reads until the framing waits.
inline void Drain(Reading& r, bool keep) {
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

// The framing stopped: it must be waiting for bytes.
inline void CheckWaiting(Reading& r, std::initializer_list<uint32_t> feedSizes) {
    TCircularBuffer& ring = r.Device->ReceiveBuffer();
    for (uint32_t size : feedSizes) {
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

// Feeds stream in pieces, reading after each; returns the reports.
inline std::vector<std::string> Run(Reading r, std::string_view stream, size_t piece,
                                    std::initializer_list<uint32_t> feedSizes) {
    for (size_t p = 0; p < stream.size(); p += piece) {
        if (!r.Device->Feed(stream.substr(p, piece))) Fail("feed refused");
        Drain(r, true);
    }
    Drain(r, true);
    std::vector<std::string> reports = std::move(r.Reports);
    if (r.Device->ReceiveBuffer().GetCount() > 0) CheckWaiting(r, feedSizes);
    return reports;
}

} // namespace fuzzcheck
