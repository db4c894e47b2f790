// Feeds arbitrary bytes, cut into chunks the input chooses, to the serial report
// framing of the report reader, and checks that it always gets on: every call consumes
// bytes, delivers something, or has taken every byte there is and waits for more.
// Commands may be queued, and the far end may echo the command bytes, so the command
// exchange is driven by garbage as well. Without commands, the reports and the bytes
// written back must not depend on how the bytes arrive. Aborts on the first broken
// promise; crashes and out-of-bounds reads are the sanitizers' part.
//
// Input: byte 0 holds switches (bit 0: two commands queued before the first byte,
// bit 1: the far end echoes command bytes, bit 2: a command delay runs, bit 3: report
// logging). Then chunks: one length byte (1 + value mod 64), then that many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_Report.h"
#include "tests/support/ScriptedDevice.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "serial framing check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

struct Run {
    std::vector<std::string> Reports;
    std::string Written;
};

struct Reading {
    explicit Reading(uint8_t switches) {
        vqtest::ScriptedDevice::Options o;
        o.Type = VQ_Serial;
        o.Peer = ptColdfire;
        o.DirectWrite = false;
        Device = std::make_shared<vqtest::ScriptedDevice>(o);
        Reader = TVQ_ReportDevice::Create(Device);
        Reader->ReportLog = (switches & 8) != 0;
        if (switches & 1) {
            for (std::string cmd : {std::string("\x22\x05", 2), std::string("\x81", 1)})
                Check(Reader->SendCommand(cmd) == VQ_No_Err, "a command is queued");
        }
        if (switches & 2) {
            Device->SetWriteHook([this](std::string_view bytes) {
                if (Reader->ReadMode.load() != rxCommand) return;
                Echoed += bytes.size();
                Device->Feed(bytes);
            });
        }
        if (switches & 4) Device->SetDelayNextCmdMs(600000);
    }

    // One call with the progress checks; false when it neither took nor gave anything.
    bool Step(Run& run) {
        TCircularBuffer& ring = Device->ReceiveBuffer();
        const uint32_t before = ring.GetCount();
        const size_t echoedBefore = Echoed;
        const size_t writtenBefore = Device->WrittenCount();
        std::string data;
        const TVQ_Result result = Reader->GetReport(data);
        const uint32_t after = ring.GetCount();
        const size_t echoed = Echoed - echoedBefore;
        Check(after <= before + echoed, "the framing never adds bytes");
        Check(result == VQ_No_Err || result == VQ_Err_BadFormat, "only format errors come from the bytes");
        if (result == VQ_No_Err && !data.empty()) {
            Check(data.size() >= 2, "a delivered report holds its ID");
            run.Reports.push_back(data);
        }
        const bool took = after < before + echoed;
        const bool gave = result != VQ_No_Err || !data.empty() || Device->WrittenCount() != writtenBefore;
        if (!took && !gave) Check(after == 0, "no progress although bytes are there");
        return took || gave;
    }

    void Drain(Run& run) {
        // Every step takes a byte or gives something, and what it gives is bounded by the
        // bytes (one answer per end byte, one error per 0xBE, a few echo rounds per
        // command): the bytes held bound the steps.
        const uint64_t bound = 8 * uint64_t(Device->ReceiveBuffer().GetCount()) + 64;
        for (uint64_t i = 0; i <= bound; ++i)
            if (!Step(run)) return;
        Fail("the framing does not settle (livelock)");
    }

    std::shared_ptr<vqtest::ScriptedDevice> Device;
    std::shared_ptr<TVQ_ReportDevice> Reader;
    size_t Echoed = 0;
};

Run Feed(uint8_t switches, const std::vector<std::string_view>& chunks) {
    Reading r(switches);
    Run run;
    for (std::string_view chunk : chunks) {
        if (chunk.empty()) continue;
        Check(r.Device->Feed(chunk), "the ring takes the chunk");
        r.Drain(run);
    }
    r.Drain(run);
    Check(r.Device->ReceiveBuffer().GetCount() == 0, "every byte is taken in the end");
    for (const std::string& w : r.Device->Written()) run.Written += w;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const uint8_t switches = bytes[0];
    std::vector<std::string_view> chunks;
    std::string whole;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(1 + bytes[at] % 64, size - at - 1);
        ++at;
        if (n == 0) break;
        chunks.emplace_back(reinterpret_cast<const char*>(bytes) + at, n);
        whole.append(chunks.back());
        at += n;
    }
    const Run pieces = Feed(switches, chunks);
    if ((switches & 1) == 0) {
        const Run once = Feed(switches, {std::string_view(whole)});
        Check(once.Reports == pieces.Reports, "reports depend on how the bytes arrive");
        Check(once.Written == pieces.Written, "answers depend on how the bytes arrive");
    }
    return 0;
}
