// Feeds arbitrary bytes, cut into chunks the input chooses, to the USB report framing
// of the report reader and checks that it always gets on: every call consumes bytes,
// delivers something, or finds fewer bytes than the frame in front needs. Aborts on
// the first broken promise; crashes and out-of-bounds reads are the sanitizers' part.
//
// Input: byte 0 holds switches (bit 0: the reader starts in its format-error grace,
// bit 1: report logging). Then chunks: one length byte (1 + value mod 64), then that
// many stream bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_Report.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "USB framing check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

class FuzzDevice : public TVQ_BaseDevice {
public:
    FuzzDevice() : TVQ_BaseDevice(-1, 0, nullptr, false) {
        SetDeviceType(VQ_CDC);
        SetPeerType(ptColdfire);
        SetPortIsOpened(true);
        SetDirectWrite(true);
    }
    bool CheckDeviceClosed() override { return false; }
    bool ClosePort() override { return true; }
    bool OpenPort(std::string&) override { return true; }
    bool DeviceWrite(std::string_view) override { return true; }
};

// The bytes a frame starting at the front of the ring needs before it can be judged.
uint32_t BytesNeeded(TCircularBuffer& ring) {
    uint8_t head[2];
    if (!ring.Peek(head, 2)) return 2;
    const uint32_t length = head[1] < 4 ? head[1] + 256u : head[1];
    return length + head[0] + 1u;
}

// One framing call with the progress checks.
bool Step(TVQ_ReportDevice& reader, TCircularBuffer& ring, std::string& data) {
    const uint32_t before = ring.GetCount();
    const TVQ_Result result = reader.GetReport(data);
    const uint32_t after = ring.GetCount();
    Check(after <= before, "the framing never adds bytes");
    Check(result == VQ_No_Err || result == VQ_Err_BadFormat, "only format errors come from the bytes");
    if (result == VQ_No_Err && !data.empty()) Check(data.size() >= 2, "a delivered report holds its ID");
    if (result == VQ_Err_BadFormat) Check(after < before, "a format error costs bytes");
    const bool progress = after < before || !data.empty() || result != VQ_No_Err;
    if (!progress) Check(after < BytesNeeded(ring), "no progress although a whole frame is there");
    return progress;
}

void Drain(TVQ_ReportDevice& reader, TCircularBuffer& ring, std::string& data) {
    // Every step that does not deliver consumes at least one byte; so the bytes held
    // bound the steps.
    const uint32_t bound = 2 * ring.GetCount() + 4;
    for (uint32_t i = 0; i <= bound; ++i)
        if (!Step(reader, ring, data)) return;
    Fail("the framing does not settle (livelock)");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    auto device = std::make_shared<FuzzDevice>();
    TVQ_ReportDevice reader(device);
    reader.IgnoreNextFormatError = (bytes[0] & 1) != 0;
    reader.ReportLog = (bytes[0] & 2) != 0;
    TCircularBuffer& ring = device->ReceiveBuffer();
    std::string data;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(1 + bytes[at] % 64, size - at - 1);
        ++at;
        if (n == 0) break;
        Check(ring.Write(bytes + at, n), "the ring takes the chunk");
        at += n;
        Drain(reader, ring, data);
    }
    Drain(reader, ring, data);
    return 0;
}
