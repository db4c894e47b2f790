// Test helper: reads a report reader until it waits, keeping what each call yielded.
// Header-only.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "core/App_Tools.h"
#include "devices/VQ_Report.h"

using namespace vq;

namespace vqtest {

// What one framing call yielded: a report, or an error with its text.
struct Step {
    TVQ_Result Result;
    std::string Data;
    bool operator==(const Step&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "{" << int(s.Result) << ", " << StrToHex(s.Data) << "}";
}

// Reads until a call neither takes bytes nor yields anything; returns every call that
// yielded a report or an error.
inline std::vector<Step> Drain(TVQ_ReportDevice& r, int maxCalls = 100000) {
    std::vector<Step> out;
    TCircularBuffer& ring = r.Device().ReceiveBuffer();
    for (int i = 0, idle = 0; i < maxCalls && idle < 2; ++i) {
        const uint32_t before = ring.GetCount();
        std::string data;
        const TVQ_Result res = r.GetReport(data);
        if (res != VQ_No_Err || !data.empty()) out.push_back({res, data});
        idle = (res == VQ_No_Err && data.empty() && ring.GetCount() == before) ? idle + 1 : 0;
    }
    return out;
}

} // namespace vqtest
