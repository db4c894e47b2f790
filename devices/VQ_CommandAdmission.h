// Command admission: which device commands a source lets through to its device, by the
// device's kind, peer, hardware-feature word and firmware, with the refusal texts.
// A plain function of its arguments; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VQ_CommonTypes.h"
#include "devices/VQ_BaseDevice.h"

namespace vq {

// What the admission check needs to know of the open device.
struct TCommandContext {
    TVQ_DeviceType DeviceType = VQ_Serial;
    TVQ_PeerType PeerType = ptUnknown;
    uint16_t HardFeature = 0;
    int32_t FirmwareVersion = -1; // the report reader's; -1 unknown, 0 never refuses
    bool RawMode = false;
};

// Decides whether a device command may be sent. Returns true when accepted; else
// reason holds the refusal text (without the command dump). logLine is set when the
// refusal has a log line of its own (to follow the source's log prefix).
bool CheckDeviceCommand(std::string_view cmd, const TCommandContext& ctx, std::string& reason, std::string& logLine);

} // namespace vq
