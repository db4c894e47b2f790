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

#include "FramingProgress.h"

namespace {

using fuzzcheck::Fail;

fuzzcheck::Reading Open(TVQ_DeviceType type) {
    vqtest::ScriptedDevice::Options o;
    o.Type = type;
    return fuzzcheck::Open(o, type == VQ_Simul);
}

std::vector<std::string> Run(TVQ_DeviceType type, std::string_view stream, size_t piece) {
    return fuzzcheck::Run(Open(type), stream, piece, {64u, 4096u, CCircularBufferSize});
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
