// Test helper: the source's side of the report decoders, as plain fields. Settings are
// set by the test; every call-back is recorded. Header-only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/VQ_DecodeContext.h"

namespace vqtest {

class FakeDecodeSink : public vq::IDecodeSink {
public:
    explicit FakeDecodeSink(int32_t logIndex = -1, std::string prefix = "Sink[1]")
        : Log(logIndex), Prefix(std::move(prefix)) {}

    int32_t LogIndex() const override { return Log; }
    const std::string& LogPrefix() const override { return Prefix; }
    char GetDecimalSeparator() const override { return Separator; }
    vq::TFormatSettings GetFormatSettings() const override {
        vq::TFormatSettings fs;
        fs.DecimalSeparator = Separator;
        fs.ThousandSeparator = Separator == ',' ? '.' : ',';
        return fs;
    }
    int32_t GetQORMode() const override { return QORMode; }
    bool GetSend7016() const override { return Send7016; }
    int32_t GetCalibFactorFloatToInt() const override { return CalibFactor; }
    bool GetRawMode() const override { return RawMode; }
    bool GetReportLog() const override { return ReportLog; }
    bool LoopForEver() const override { return Loop; }

    void WriteReportData(std::string_view line) override {
        ++Written;
        if (KeepLines) Recorded.emplace_back(line);
    }
    void ReSync() override { ++ReSyncs; }
    void SetReferenceClockError(bool flag) override { ClockErrors.push_back(flag); }
    void SetIsQORonly(bool flag) override { QORonly.push_back(flag); }

    // Settings.
    int32_t Log;
    std::string Prefix;
    char Separator = '.';
    int32_t QORMode = 0;
    bool Send7016 = false;
    int32_t CalibFactor = 1000;
    bool RawMode = false;
    bool ReportLog = false;
    bool Loop = false;
    // What the decoders handed back. KeepLines off: lines are only counted (no heap use).
    bool KeepLines = true;
    size_t Written = 0;
    std::vector<std::string> Recorded;
    int ReSyncs = 0;
    std::vector<bool> ClockErrors;
    std::vector<bool> QORonly;
};

} // namespace vqtest
