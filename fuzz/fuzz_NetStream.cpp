// Feeds arbitrary bytes, cut into chunks the input chooses, to the decoder of a network
// counter's data stream and checks what it promises: every call makes progress (the kept
// bytes never exceed one block or one frame, and never grow by more than the chunk
// added), and the rings come out the same as when the whole stream is fed at once.
// Aborts on the first broken promise; crashes and out-of-bounds reads are the
// sanitizers' part.
//
// Input: byte 0 holds switches (bit 0: the peer is Coldfire from the start, bit 1: ESP,
// neither: the decoder settles it; bit 2: data ignored until the buffer is cleared).
// Then chunks: one length byte (1 + value mod 64), then that many stream bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_TransmitReport.h"
#include "network/VQ_NetworkStream.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "network stream check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

class FuzzDevice : public TVQ_BaseDevice {
public:
    explicit FuzzDevice(TVQ_PeerType peer) : TVQ_BaseDevice(-1, 0, nullptr, false) {
        SetDeviceType(VQ_Remote);
        SetPeerType(peer);
        SetPortIsOpened(true);
    }
    bool CheckDeviceClosed() override { return false; }
    bool ClosePort() override { return true; }
    bool OpenPort(std::string&) override { return true; }
    bool DeviceWrite(std::string_view) override { return true; }
};

constexpr uint32_t CDrainAt = 0x40000;

struct Run {
    explicit Run(TVQ_PeerType peer, bool ignore) : Device(peer) { Stream.SetIgnoreData(ignore); }
    FuzzDevice Device;
    TVQ_NetworkStream Stream{Device, "TVQ_NetworkDevice", [] { return uint64_t(1); }};
    std::string Received, Tools;
    bool Cleared = false; // the device cleared the receive ring at some point

    // Takes the rings' bytes out once they fill up, so they never overflow. Kept in the
    // rings otherwise: a channel-selection frame goes in at the ring's last frame end, so
    // taking bytes out early would move it.
    void DrainWhenFull() {
        if (Device.ReceiveBuffer().GetCount() > CDrainAt || Device.ToolsBuffer().GetCount() > CDrainAt) Drain();
    }
    void Drain() {
        Cleared = Device.CheckBufferCleared() || Cleared;
        const uint32_t n = Device.ReceiveBuffer().GetCount();
        if (n) Received += Device.ReceiveBuffer().ReadAnsiString(n);
        const uint32_t t = Device.ToolsBuffer().GetCount();
        if (t) Tools += Device.ToolsBuffer().ReadAnsiString(t);
    }
};

constexpr size_t CMaxKept = std::max<size_t>(CMaxNetBlockSize + 32, TTransmitReport::MaxFrameSize);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t switches = data[0];
    const TVQ_PeerType peer = (switches & 1) ? ptColdfire : (switches & 2) ? ptESP : ptUnknown;
    const bool ignore = switches & 4;

    std::vector<std::string_view> chunks;
    std::string whole;
    for (size_t pos = 1; pos < size;) {
        const size_t len = std::min<size_t>(1 + data[pos] % 64, size - pos - 1);
        ++pos;
        chunks.emplace_back(reinterpret_cast<const char*>(data + pos), len);
        whole.append(chunks.back());
        pos += len;
    }

    Run split(peer, ignore);
    for (std::string_view chunk : chunks) {
        const size_t before = split.Stream.RemainderSize();
        split.Stream.Feed(chunk);
        const size_t after = split.Stream.RemainderSize();
        Check(after <= before + chunk.size(), "kept bytes grow by more than the chunk");
        Check(after <= CMaxKept, "kept bytes exceed one block or frame");
        split.DrainWhenFull();
    }
    split.Drain();

    // Split invariance: unless the ring was cleared (the split run had taken bytes out
    // before) or could have overflowed in one piece.
    Run once(peer, ignore);
    once.Stream.Feed(whole);
    once.Drain();
    if (whole.size() < 32768 && !split.Cleared && !once.Cleared) {
        Check(once.Device.PeerType() == split.Device.PeerType(), "peer depends on the split");
        Check(once.Received == split.Received, "received bytes depend on the split");
        Check(once.Tools == split.Tools, "tools bytes depend on the split");
        Check(once.Stream.RemainderSize() == split.Stream.RemainderSize(), "kept bytes depend on the split");
    }
    return 0;
}
