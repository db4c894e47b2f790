// Feeds arbitrary report strings to the report decoders with arbitrary settings of
// their sink and peer kinds, draining packed reports as the source's read does. Besides the
// sanitizers' checks it verifies the fixed layout of measurement lines: the 4-digit ID
// and 27 characters per channel field. Aborts on the first broken promise.
//
// Input: byte 0 settings (peer kind, raw mode, QOR mode, 7016 switch, first-7900 flag,
// decimal separator), byte 1 decoder and state (binary, simulator, FPGA, text; ignore
// window; time stamps running; user id), then reports, each preceded by its length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_DecodeContext.h"
#include "devices/VQ_Report.h"
#include "devices/VQ_ReportProcessing.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "report decoder check failed: %s: [%s]\n", what, line.c_str());
    std::abort();
}

class TFuzzDevice : public TVQ_BaseDevice {
public:
    explicit TFuzzDevice(int32_t logIndex) : TVQ_BaseDevice(logIndex, 0, nullptr, false) {}
    bool CheckDeviceClosed() override { return false; }
    bool ClosePort() override { return true; }
    bool OpenPort(std::string&) override { return true; }
    bool DeviceWrite(std::string_view) override { return true; }
};

// The source's side: settings from the input, call-backs that keep nothing.
class TFuzzSink : public IDecodeSink {
public:
    explicit TFuzzSink(int32_t logIndex) : Log(logIndex) {}
    int32_t LogIndex() const override { return Log; }
    const std::string& LogPrefix() const override { return Prefix; }
    char GetDecimalSeparator() const override { return Separator; }
    TFormatSettings GetFormatSettings() const override {
        TFormatSettings fs;
        fs.DecimalSeparator = Separator;
        fs.ThousandSeparator = Separator == ',' ? '.' : ',';
        return fs;
    }
    int32_t GetQORMode() const override { return QORMode; }
    bool GetSend7016() const override { return Send7016; }
    int32_t GetCalibFactorFloatToInt() const override { return 1000; }
    bool GetRawMode() const override { return RawMode; }
    bool GetReportLog() const override { return false; }
    bool LoopForEver() const override { return false; }
    void WriteReportData(std::string_view) override {}
    void ReSync() override {}
    void SetReferenceClockError(bool) override {}
    void SetIsQORonly(bool) override {}

    int32_t Log;
    std::string Prefix = "Fuzz[1]";
    char Separator = '.';
    int32_t QORMode = 0;
    bool Send7016 = false;
    bool RawMode = false;
};

struct TWorld {
    TWorld() : Sink((LogUnitInitialize(), CreateLogger())) {
        Device = std::make_shared<TFuzzDevice>(Sink.Log);
        Reader = std::make_shared<TVQ_ReportDevice>(Device);
    }
    TFuzzSink Sink;
    TDecodeState State;
    std::shared_ptr<TFuzzDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
    std::string Line;
};

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A measurement line of modes 0 to 5: the ID and fields of 27 characters each.
void CheckMeasurementLine(const TDecodeState& s, const std::string& line) {
    if (line.empty() || !s.IsDataReport || line == "7FF0; unsupported mode") return;
    if (((s.CurrentID >> 12) & 7) == 6) return; // raw words
    if (line.size() < 4) Fail("measurement line without its ID", line);
    for (size_t i = 0; i < 4; ++i)
        if (!IsUpperHex(line[i])) Fail("ID not in upper-case hex", line);
    if ((line.size() - 4) % 27 != 0) Fail("field of another width than 27", line);
    for (size_t at = 4; at < line.size(); at += 27)
        if (line[at] != ';') Fail("field without its ';'", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld* world = new TWorld();
    if (size < 2) return 0;
    TFuzzSink& k = world->Sink;
    TDecodeState& s = world->State;
    TFuzzDevice& d = *world->Device;
    const TDecodeContext c{s, *world->Reader, k};
    std::string& line = world->Line;

    const uint8_t settings = data[0];
    const uint8_t mode = data[1];
    d.SetPeerType(TVQ_PeerType(settings % 3));
    k.RawMode = (settings & 0x04) != 0;
    // The source takes QOR modes 0 to 2 only.
    if (const int32_t qor = (settings >> 3) & 3; qor <= 2) k.QORMode = qor;
    k.Send7016 = (settings & 0x20) != 0;
    k.Separator = (settings & 0x80) ? ',' : '.';
    d.SetUserID((mode & 0x40) ? 2 : 255);

    // Every input starts from a fresh decoder state.
    s.ResetPhaseData();
    s.First7900Received = (settings & 0x40) != 0;
    s.PackedCount = 0;
    s.PackedData.clear();
    s.ignoreDataPerSecondCounter = (mode >> 2) & 3;
    s.DataPerSecond = (mode >> 4) & 3;
    if (mode & 0x80) {
        s.FirstDataReceived = true;
        s.FirstTimestampReceived = true;
        s.FirstCheckFlag = false;
    }
    d.SetReceivedSec(0);

    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t at = 0;
    while (at < rest.size()) {
        const size_t len = uint8_t(rest[at++]);
        const std::string_view report = rest.substr(at, len);
        at += report.size();
        switch (mode & 3) {
            case 0: ProcessBinReport(c, report, line); break;
            case 1: ProcessDemoReport(c, report, line); break;
            case 2: ProcessFPGAReport(c, report, line); break;
            default: ProcessTxtReport(c, report); continue;
        }
        // The simulator's flash text passes as it came, without a header.
        if (report.substr(0, 4) != "7902" || (mode & 3) != 1) CheckMeasurementLine(s, line);
        for (int records = 0; s.PackedCount != 0; ++records) {
            if (records > 16) Fail("packed report never drains", line);
            ProcessPackedReport(c, line);
            CheckMeasurementLine(s, line);
        }
    }
    return 0;
}
